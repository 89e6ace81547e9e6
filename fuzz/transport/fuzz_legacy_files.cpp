// The compatibility-format files the routing actor reads at start: `destination_table`, `tunnels`
// and a cached announce file, each decoded from every input; what a table reader accepts is written
// again and must read back to the same bytes. The input is also taken as a cached raw packet and
// turned into a recent-announce record, which may carry a key only when the packet proves it.
#include <cstddef>
#include <cstdint>

#include "../input.hpp"
#include "cvn/transport/persistence/cached_announce.hpp"
#include "cvn/transport/persistence/legacy_tables.hpp"

namespace {

using cvn::fuzz::check;
namespace persistence = cvn::transport::persistence;

template <class Entries, class Encode, class Decode>
void legacy_round_trip(const Entries& first, Encode encode, Decode decode) {
  const cvn::Bytes bytes = encode(first);
  auto again = decode(bytes);
  check(again.has_value());
  check(again->size() == first.size());
  check(encode(*again) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cvn::ByteSpan input(data, size);

  if (auto table = persistence::decode_legacy_destination_table(input)) {
    legacy_round_trip(*table, persistence::encode_legacy_destination_table, persistence::decode_legacy_destination_table);
  } else {
    check(table.error().is<persistence::PersistenceError::Deserialization>());
  }

  if (auto tunnels = persistence::decode_legacy_tunnel_table(input)) {
    legacy_round_trip(*tunnels, persistence::encode_legacy_tunnel_table, persistence::decode_legacy_tunnel_table);
    for (const auto& t : *tunnels) (void)t.interface_hash_at(1'700'000'000.0);
  } else {
    check(tunnels.error().is<persistence::PersistenceError::Deserialization>());
  }

  if (auto cached = persistence::decode_legacy_cached_announce(input)) {
    check(cached->raw.size() <= size);
    auto again = persistence::decode_legacy_cached_announce(persistence::encode_cached_announce(cached->raw, cached->interface_name));
    check(again && again->raw == cached->raw && again->interface_name == cached->interface_name);
  } else {
    (void)cached.error().message();
  }

  // The destination a raw packet names sits after its flags and hops bytes (Header1).
  cvn::wire::DestHash destination;
  if (size >= 18) std::copy(data + 2, data + 18, destination.bytes.begin());
  const auto record = persistence::recent_announce_from_cached_packet(
      destination, 3, persistence::LegacyCachedAnnounce{cvn::Bytes(input.begin(), input.end()), std::nullopt}, 5.0);
  check(record.destination == destination && record.hops == 3 && !record.retained);
  check(!record.public_key || record.packet_hash);
  return 0;
}
