// The configuration reader and the access-code span scan on texts that a short input expands to:
// long section and subsection names, deep nesting and many keys, the shapes that grow whatever
// the reader keeps per key. Input: records [kind][count u16][bytes u8-length]:
//   kind 0: a section header "[name]", the name being the bytes repeated to `count` characters;
//   kind 1: a subsection header one level deeper than the last ("[[name]]", "[[[name]]]", ..);
//   kind 2: `count` keys "<bytes><n> = <n>";
//   kind 3: the bytes as a raw line.
// The text stops growing at 256 KiB (a sixteenth of the reader's file limit), which keeps a run
// short and still lets one name be repeated under thousands of keys. What the reader and the scan hold after a text
// is read stays within a small multiple of the text's size.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../input.hpp"
#include "cvn/config/config.hpp"
#include "cvn/config/ifac.hpp"
#include "cvn/platform/log.hpp"

namespace {

using cvn::fuzz::check;

// What one parsed text may hold beyond the text itself: this many bytes per text byte, plus a
// constant for the containers' fixed parts.
constexpr std::size_t kHeldPerTextByte = 64;
constexpr std::size_t kHeldSlack = 1 << 20;

// A name from arbitrary bytes: printable, without the characters that end a header or a key.
std::string name_from(std::string_view bytes, std::size_t length) {
  std::string base;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7f && c != '[' && c != ']' && c != '=' && c != '#' && c != '"' && c != '\'') base.push_back(c);
  }
  if (base.empty()) base = "n";
  std::string out;
  out.reserve(length);
  while (out.size() < length) out.append(base, 0, std::min(base.size(), length - out.size()));
  return out.empty() ? base : out;
}

std::string expand(cvn::fuzz::Input& in) {
  std::string text;
  int depth = 1;
  const std::size_t limit = cvn::config::kConfigFileLimit / 16;
  while (!in.empty() && text.size() < limit) {
    const std::uint8_t kind = in.u8() % 4;
    const std::size_t count = in.u16();
    const std::string_view bytes = cvn::fuzz::Input::text(in.bytes(in.u8()));
    std::string piece;
    if (kind == 0) {
      depth = 1;
      piece = "[" + name_from(bytes, count) + "]\n";
    } else if (kind == 1) {
      depth = std::min(depth + 1, 16);
      const std::string name = name_from(bytes, count);
      piece = std::string(depth, '[') + name + std::string(depth, ']') + "\n";
    } else if (kind == 2) {
      const std::string key = name_from(bytes, 1 + bytes.size());
      for (std::size_t n = 0; n < count && text.size() + piece.size() < limit; ++n) {
        piece += key + std::to_string(n) + " = " + std::to_string(n) + "\n";
      }
    } else {
      piece = std::string(bytes) + "\n";
    }
    if (text.size() + piece.size() > limit) break;
    text += piece;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    cvn::platform::log::set_level(cvn::platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  if (size > 4096) return 0;
  cvn::fuzz::Input in(data, size);
  const std::string text = expand(in);
  const std::size_t bound = kHeldPerTextByte * text.size() + kHeldSlack;

  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  {
    auto cfg = cvn::config::Config::parse(text);
    check(__sanitizer_get_current_allocated_bytes() - before <= bound);
    if (!cfg) return 0;
  }
  auto spans = cvn::config::scan_spans(text);
  check(__sanitizer_get_current_allocated_bytes() - before <= bound);
  if (!spans) return 0;
  for (const auto& p : spans->properties) check(p.start < p.end && p.end <= text.size());
  for (const auto& s : spans->sections) check(s.start < s.header_end && s.header_end <= s.end && s.end <= text.size());
  auto plan = cvn::config::plan_ifac_unit_migration(text, {}, cvn::config::IfacSourceUnits::Bits);
  if (plan) check(plan->updated_source == text);
  return 0;
}
