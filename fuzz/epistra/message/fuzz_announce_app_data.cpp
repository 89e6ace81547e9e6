// Arbitrary bytes as the announce data of a delivery destination and of a propagation node. A
// decoded name is valid UTF-8, at most 128 characters and already in its sanitised form; what the
// propagation decoder accepts survives its own encoder unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cvn/platform/utf8.hpp"
#include "epistra/message/handlers.hpp"
#include "epistra/message/presentation.hpp"

namespace {

void check_name(const std::string& name) {
  if (name.empty() || !cvn::platform::utf8::valid(name)) std::abort();
  std::size_t chars = 0;
  for (unsigned char c : name) chars += (c & 0xc0) != 0x80;
  if (chars > epistra::message::kAnnounceNameMaxChars) std::abort();
  if (epistra::message::sanitize_name(name, epistra::message::kAnnounceNameMaxChars) != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace handlers = epistra::message::handlers;
  const cvn::ByteSpan input(data, size);
  if (auto delivery = handlers::parse_announce_app_data(input)) {
    if (delivery->display_name) check_name(*delivery->display_name);
  }
  if (auto node = handlers::parse_pn_announce_data(input)) {
    auto again = handlers::parse_pn_announce_data(handlers::get_propagation_node_app_data(*node));
    if (!again || !(*again == *node)) std::abort();
  }
  return 0;
}
