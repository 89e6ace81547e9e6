// A control reply as a remote daemon could send it. The decoder must never fail on its own, must
// name only the accepted codes, and a map it reads must come back the same after writing it again;
// the report of a decoded map, with each choice of sections, must reach the terminal free of control
// characters other than the line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "epistra/daemon/control_report.hpp"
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
    for (const bool status : {false, true}) {
      for (const bool peers : {false, true}) {
        const std::string text = format_remote_status(stats->map, status, peers, 1.7e9);
        for (const char c : text) {
          const auto b = static_cast<unsigned char>(c);
          if ((b < 0x20 && b != '\n') || b == 0x7f) std::abort();
        }
      }
    }
  }
  return 0;
}
