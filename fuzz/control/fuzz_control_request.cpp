// What link peers ask the control plane's responders, one selector byte first:
//   0: "/status" request data (whether the link count is wanted);
//   1: "/path" request data: a command, a destination filter, a hop limit;
//   2: a packet received for the probe destination, answered with a proof or ignored.
// A decoded path request names a UTF-8 command; a probe proof is addressed to the packet's
// truncated hash and carries a signature of its full hash that the probe identity verifies.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../input.hpp"
#include "cvn/control/probe.hpp"
#include "cvn/control/remote_management_schema.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

namespace {

using cvn::fuzz::check;

struct Probe {
  cvn::identity::Identity identity;
  cvn::identity::Destination destination;
};

// A fixed identity: its 64 private-key bytes are 1, 2, .. 64.
const Probe& probe() {
  static const Probe p = [] {
    std::array<std::uint8_t, 64> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    auto identity = cvn::identity::Identity::from_private_key(key);
    check(identity.has_value());
    auto destination = cvn::identity::Destination::create(identity->clone(), cvn::identity::Direction::Inbound,
                                                          cvn::identity::DestinationType::Single,
                                                          std::string(cvn::control::probe::kAppName));
    check(destination.has_value());
    destination->proof_strategy = cvn::identity::ProofStrategy::ProveAll;
    return Probe{std::move(*identity), std::move(*destination)};
  }();
  return p;
}

void probe_packet(cvn::ByteSpan raw) {
  auto proof = cvn::control::probe::proof_for_packet(probe().destination, probe().identity, raw);
  if (!proof) return;
  auto header = cvn::wire::PacketHeader::unpack(raw);
  check(header.has_value() && header->first.packet_type == cvn::wire::PacketType::Data);
  const auto [full, truncated] = cvn::wire::hash::packet_hash_pair(raw, header->first.header_type());
  check(proof->truncated == truncated);
  check(proof->packet.size() == cvn::control::probe::kProofPacketSize);
  auto answer = cvn::wire::PacketHeader::unpack(proof->packet);
  check(answer.has_value() && answer->first.packet_type == cvn::wire::PacketType::Proof);
  check(answer->first.destination_hash == truncated.bytes);
  check(probe().identity.verify(full, cvn::ByteSpan(proof->packet).subspan(answer->second)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace schema = cvn::control::remote_management_schema;
  static const bool quiet = [] {
    cvn::platform::log::set_level(cvn::platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  if (size > 64 * 1024) return 0;
  cvn::fuzz::Input in(data, size);
  const std::uint8_t selector = in.u8();
  const auto rest = in.rest();
  switch (selector % 3) {
    case 0:
      (void)schema::decode_status_request(rest);
      break;
    case 1:
      if (auto request = schema::decode_path_request(rest)) {
        check(cvn::platform::utf8::valid(request->command));
        check(request->command.size() < rest.size());
      }
      break;
    default:
      probe_packet(rest);
      break;
  }
  return 0;
}
