// A control reply as a remote daemon could send it. The decoder must never fail on its own, must
// name only the accepted codes, and a map it reads must come back the same after writing it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "epistra/daemon/epistrad_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace epistra::daemon;
  const cvn::ByteSpan reply(data, size);
  const auto decoded = decode_control_response(reply);
  if (size == 0 && !decoded.is_empty()) std::abort();
  if (const auto* code = decoded.code()) {
    switch (code->code) {
      case kControlNoIdentity:
      case kControlAccessDenied:
      case kControlBadPayload:
      case kControlUnknownPeer:
      case kControlQueueClosed:
        break;
      default:
        std::abort();
    }
    const auto again = decode_control_response(encode_peer_error(code->code));
    if (again.code() == nullptr || again.code()->code != code->code) std::abort();
  }
  if (const auto* stats = decoded.stats()) {
    if (!stats->map.is_map()) std::abort();
    const auto again = decode_control_response(encode_value(stats->map));
    if (again.stats() == nullptr || !(again.stats()->map == stats->map)) std::abort();
  }
  return 0;
}
