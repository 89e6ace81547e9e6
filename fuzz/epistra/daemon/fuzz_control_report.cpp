// A statistics reply as another daemon could send it, decoded as a value and printed as the
// control query would, with each choice of sections: never a crash, and no control character but
// the line feed reaches the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/platform/msgpack.hpp"
#include "epistra/daemon/control_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = cvn::platform::msgpack::decode_prefix(cvn::ByteSpan(data, size), {size, 1024});
  if (!decoded) return 0;
  for (const bool status : {false, true}) {
    for (const bool peers : {false, true}) {
      const std::string text = epistra::daemon::format_remote_status(decoded->value, status, peers, 1.7e9);
      for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\n') || b == 0x7f) std::abort();
      }
    }
  }
  (void)epistra::daemon::value_to_display(decoded->value);
  return 0;
}
