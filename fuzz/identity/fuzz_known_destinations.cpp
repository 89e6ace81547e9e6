// Hostile stored files into the loaders of known destinations, ratchet rings, received ratchets and
// ratchet control state: never a crash, and whatever loads saves and loads back the same.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/identity/announce_state.hpp"
#include "cvn/identity/known_destinations.hpp"
#include "cvn/identity/ratchet.hpp"

namespace {

using namespace cvn::identity;

// Built once, on the first call, from a key that is the same in every run, so a saved input gives
// the same result when replayed. The bytes step by 7 and wrap at 256: 1, 8, 15, and at index 37
// the sum 260 becomes 4.
const Identity& fixed_identity() {
  static const Identity id = [] {
    std::array<std::uint8_t, 64> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return *Identity::from_private_key(key);
  }();
  return id;
}

bool same(const KnownDestination& a, const KnownDestination& b) {
  // Compares bit patterns because a NaN timestamp never equals itself under ==, which would abort
  // on a faithful round trip.
  return std::bit_cast<std::uint64_t>(a.timestamp) == std::bit_cast<std::uint64_t>(b.timestamp) &&
         a.packet_hash == b.packet_hash && a.public_key == b.public_key && a.app_data == b.app_data &&
         a.retained == b.retained;
}

void known_destinations(cvn::ByteSpan input) {
  auto table = KnownDestinations::from_bytes(input);
  if (!table) {
    // Only the empty content is an empty table without being a layout.
    if (input.empty()) std::abort();
    return;
  }
  // Equal sizes plus a match for each hash prove the same set of entries, whatever their order.
  auto again = KnownDestinations::from_bytes(table->to_bytes());
  if (!again || again->entries().size() != table->entries().size()) std::abort();
  for (const auto& [hash, entry] : table->entries()) {
    auto it = again->entries().find(hash);
    if (it == again->entries().end() || !same(it->second, entry)) std::abort();
  }
}

void ratchet_ring(cvn::ByteSpan input) {
  auto decoded = RatchetRing::decode_file(input);
  if (!decoded) return;
  if (decoded->ring.keys().size() > kRatchetRetainedCount) std::abort();
  // Packing has to come before the last step, which moves the decoded value away. That step's
  // result is ignored, since either answer is acceptable for arbitrary bytes.
  auto packed = pack_ratchet_keys(decoded->ring.keys());
  if (!packed) std::abort();
  (void)RatchetRing::verify_decoded(std::move(*decoded), fixed_identity());
}

void received_ratchet(cvn::ByteSpan input) {
  auto r = ReceivedRatchet::from_bytes(input);
  if (!r) return;
  auto again = ReceivedRatchet::from_bytes(r->to_bytes());
  if (!again || again->ratchet() != r->ratchet() || again->received() != r->received()) std::abort();
}

void control_state(cvn::ByteSpan input) {
  std::array<std::uint8_t, 16> dest{};
  dest.fill(0x42);
  auto s = RatchetControlState::decode_verified(input, fixed_identity(), cvn::wire::DestHash(dest));
  if (!s) return;
  auto image = s->to_signed_bytes(fixed_identity());
  if (!image) std::abort();
  // Signing and both decodes use the same identity and destination, so a refusal here can't come
  // from mismatched arguments.
  auto again = RatchetControlState::decode_verified(*image, fixed_identity(), cvn::wire::DestHash(dest));
  if (!again || *again != *s) std::abort();
}

}  // namespace

// Every loader gets the whole input, with no selector byte, so a stored file works unchanged as a
// seed. A rejection only leaves that helper, and the next one still runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cvn::ByteSpan input(data, size);
  known_destinations(input);
  ratchet_ring(input);
  received_ratchet(input);
  control_state(input);
  return 0;
}
