// A relay resource as a peer could push it: the first byte chooses whether an offer asked for it
// (bit 7) and the smallest stamp cost (its low two bits), the rest is the resource. The verdict
// must agree with what the wrapper holds, and every entry must be a message with its stamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "epistra/daemon/pn_validation.hpp"
#include "epistra/message/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using epistra::daemon::PnValidationOutcome;
  if (size == 0) return 0;
  const bool expected = (data[0] & 0x80) != 0;
  const std::uint8_t cost = data[0] & 0x03;
  const cvn::ByteSpan resource(data + 1, size - 1);
  constexpr std::uint64_t kLimit = 1 << 20;

  auto wrapper = epistra::message::unpack_propagation_wrapper_owned(cvn::make_shared_bytes(resource), kLimit);
  epistra::daemon::PnValidationJob job{cvn::Bytes(resource.begin(), resource.end()), 9, {}, expected};
  const auto result = epistra::daemon::validate_pn_resource_job(std::move(job), kLimit, cost);
  if (result.token != 9) std::abort();

  if (!wrapper) {
    if (result.outcome != PnValidationOutcome::Failed || !result.entries.empty() || result.rejected != 0) std::abort();
    return 0;
  }
  const std::size_t count = wrapper->entries.size();
  if (!expected && count > 1) {
    if (result.outcome != PnValidationOutcome::UnauthorizedMultiple || result.rejected != count ||
        !result.entries.empty())
      std::abort();
    return 0;
  }
  if (result.entries.size() + result.rejected != count) std::abort();
  if ((result.rejected > 0) != (result.outcome == PnValidationOutcome::InvalidStamp)) std::abort();
  if (result.rejected == 0 && result.outcome != PnValidationOutcome::Valid) std::abort();
  for (const auto& entry : result.entries) {
    if (entry.data.size() + 32 < 145 || entry.stamp_value < cost) std::abort();
  }
  return 0;
}
