// Lines from the router's SAM bridge, as the I2P media read them: split into words and KEY=VALUE
// pairs, then asked for the keys and tokens the exchanges look for. Every word is a slice of the
// line without white space at either end, and a key with no '=' has an empty value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../input.hpp"
#include "cvn/interface/sam.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn;
  using fuzz::check;
  if (size > interface::i2p::kMaxSamLine) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto pairs = interface::i2p::parse_sam_reply(line);
  std::size_t text = 0;
  for (const auto& [key, value] : pairs) {
    check(!key.empty() || !value.empty() || line.find('=') != std::string_view::npos);
    check(key.find(' ') == std::string::npos && value.find(' ') == std::string::npos);
    check(line.find(key) != std::string_view::npos && line.find(value) != std::string_view::npos);
    text += key.size() + value.size();
    if (auto got = interface::i2p::sam_reply_get(pairs, key)) check(got->size() <= line.size());
  }
  check(text <= line.size());
  for (const std::string_view key : {"RESULT", "DESTINATION", "MESSAGE", "VERSION"}) {
    (void)interface::i2p::sam_reply_get(pairs, key);
  }
  (void)interface::i2p::sam_reply_has_token(pairs, "HELLO");
  (void)interface::i2p::sam_reply_has_token(pairs, "STATUS");
  return 0;
}
