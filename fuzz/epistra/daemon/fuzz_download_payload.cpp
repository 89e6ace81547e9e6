// A payload as the outbound relay node could hand it over. The first byte chooses the form (bit 0:
// the rest as the payload itself, or the rest as plaintext sealed to the daemon behind its
// destination) and the size limit (bits 1 to 3). A decoded message must be the daemon's, within
// the limit; a sealed plaintext can only fail to parse.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/identity/destination.hpp"
#include "epistra/daemon/downloads.hpp"

namespace {

const cvn::identity::Identity& daemon_identity() {
  static const cvn::identity::Identity identity = [] {
    std::array<std::uint8_t, 64> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto made = cvn::identity::Identity::from_private_key(key);
    if (!made) std::abort();
    return std::move(*made);
  }();
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using epistra::daemon::SuppressionReason;
  if (size == 0) return 0;
  const bool sealed = (data[0] & 0x01) != 0;
  const std::size_t limit = std::size_t{64} << ((data[0] >> 1) & 0x07);
  const cvn::ByteSpan rest(data + 1, size - 1);
  const auto& identity = daemon_identity();
  static const auto delivery =
      cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity.hash());

  cvn::Bytes payload;
  if (sealed) {
    auto ciphertext = identity.encrypt(rest);
    if (!ciphertext) std::abort();
    payload.assign(delivery.bytes.begin(), delivery.bytes.end());
    payload.insert(payload.end(), ciphertext->begin(), ciphertext->end());
  } else {
    payload.assign(rest.begin(), rest.end());
  }
  const auto decoded = epistra::daemon::decode_download_payload(payload, identity,
                                                                delivery, {}, limit,
                                                                epistra::daemon::kDownloadFieldLimit);
  if (!decoded) {
    if (sealed && decoded.error() != SuppressionReason::Malformed) std::abort();
    if (!sealed && rest.size() <= 16 && decoded.error() != SuppressionReason::WrongDestination) std::abort();
    return 0;
  }
  const auto wire = decoded->wire();
  if (wire.size() > limit || !std::equal(delivery.bytes.begin(), delivery.bytes.end(), wire.begin())) std::abort();
  if (sealed && !std::equal(rest.begin(), rest.end(), wire.begin() + 16, wire.end())) std::abort();
  return 0;
}
