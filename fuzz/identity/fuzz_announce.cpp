// Hostile announces through unpacking, signature check and destination binding: never a crash,
// unpacked payloads pack back to the same bytes, and only a correctly signed announce verifies.
// Input: one byte whose low bit is the context flag, 16 bytes of destination hash, the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/identity/announce.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::identity;
  if (size < 17) return 0;
  const bool context_flag = (data[0] & 1) != 0;
  cvn::wire::DestHash destination;
  std::copy_n(data + 1, 16, destination.bytes.begin());
  const cvn::ByteSpan payload(data + 17, size - 17);

  auto unpacked = AnnounceData::unpack(payload, context_flag);
  if (!unpacked) {
    const auto* short_one = std::get_if<AnnounceError::TooShort>(&unpacked.error().variant());
    if (short_one == nullptr || short_one->length != payload.size()) std::abort();
    if (payload.size() >= (context_flag ? kAnnounceMinSizeWithRatchet : kAnnounceMinSize)) std::abort();
    return 0;
  }
  const cvn::Bytes packed = unpacked->pack();
  if (!std::equal(packed.begin(), packed.end(), payload.begin(), payload.end())) std::abort();

  auto announcer = unpacked->verify_signature(destination);
  if (!announcer) return 0;
  if (announcer->get_public_key() != unpacked->public_key) std::abort();
  (void)unpacked->validate_destination_binding(destination, *announcer);
  (void)unpacked->validate_destination_binding(destination, *announcer, PublicKeyBytes{});
  return 0;
}
