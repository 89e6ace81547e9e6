// Display-name sanitising over utf8proc's normalisation (the only caller of utf8proc).
#include "epistra/message/presentation.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cvn/platform/utf8.hpp"

namespace epistra::message {
namespace presentation_detail {

struct FreeWithLibc {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// NFKC of valid UTF-8 with an explicit length, so a U+0000 inside the name is a character, not
// the end. Empty when the library refuses the input (it does not for valid UTF-8).
std::string nfkc(std::string_view text) {
  if (text.empty()) return {};
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &out,
                                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                                         UTF8PROC_COMPAT));
  std::unique_ptr<std::uint8_t, FreeWithLibc> owned(out);
  if (n < 0 || out == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Characters in the compatibility decomposition (NFKD) of valid UTF-8.
std::size_t nfkd_length(std::string_view text) {
  if (text.empty()) return 0;
  const utf8proc_ssize_t n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                static_cast<utf8proc_ssize_t>(text.size()), nullptr, 0,
                                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                                                               UTF8PROC_COMPAT));
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool removed_from_names(char32_t c) {
  // Controls.
  if (c <= 0x1f || in(c, 0x7f, 0x9f)) return true;
  // Direction marks and controls.
  if (c == 0x061c || c == 0x200e || c == 0x200f || in(c, 0x202a, 0x202e) || in(c, 0x2066, 0x2069) ||
      in(c, 0x206a, 0x206f))
    return true;
  // Private use.
  if (in(c, 0xe000, 0xf8ff) || in(c, 0xf0000, 0xffffd) || in(c, 0x100000, 0x10fffd)) return true;
  // Invisible and joining characters, variation selectors.
  if (c == 0x034f || c == 0x180e || in(c, 0x200b, 0x200d) || c == 0x2060 || c == 0xfeff || in(c, 0xfe00, 0xfe0f) ||
      in(c, 0xe0100, 0xe01ef))
    return true;
  // Pictographic symbols.
  switch (c) {
    case 0x00a9: case 0x00ae: case 0x203c: case 0x2049: case 0x2122:
    case 0x2139: case 0x3030: case 0x303d: case 0x3297: case 0x3299:
      return true;
    default:
      break;
  }
  return in(c, 0x2190, 0x21ff) || in(c, 0x2300, 0x23ff) || in(c, 0x2460, 0x24ff) || in(c, 0x25a0, 0x27bf) ||
         in(c, 0x2934, 0x2935) || in(c, 0x2b00, 0x2bff) || in(c, 0x1f000, 0x1faff);
}

bool name_white_space(char32_t c) {
  return c == 0x20 || c == 0xa0 || c == 0x1680 || in(c, 0x2000, 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace presentation_detail

std::string sanitize_name_pass(std::string_view name, std::size_t max_chars) {
  namespace d = presentation_detail;
  if (max_chars == 0 || !cvn::platform::utf8::valid(name)) return {};
  const std::string normal = d::nfkc(name);
  std::string out;
  out.reserve(normal.size());
  std::size_t written = 0;
  bool separator_pending = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(normal.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(normal.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) break;  // not reached: the normal form of valid UTF-8 is valid
    const auto* start = reinterpret_cast<const char*>(p);
    p += len;
    left -= len;
    const auto c = static_cast<char32_t>(cp);
    if (d::removed_from_names(c)) continue;
    if (d::name_white_space(c)) {
      if (written > 0) separator_pending = true;
      continue;
    }
    if (separator_pending) {
      if (max_chars - written < 2) break;
      out.push_back(' ');
      ++written;
      separator_pending = false;
    }
    if (written == max_chars) break;
    out.append(start, static_cast<std::size_t>(len));
    ++written;
  }
  return out;
}

std::string sanitize_name(std::string_view name, std::size_t max_chars) {
  if (!cvn::platform::utf8::valid(name)) return {};
  std::string s = sanitize_name_pass(name, max_chars);
  // Removing a character may let its neighbours compose on the next pass, so one pass need not be
  // the last; the bound ends a text that never settles.
  const std::size_t bound = presentation_detail::nfkd_length(s) + 2;
  for (std::size_t i = 0; i < bound; ++i) {
    std::string t = sanitize_name_pass(s, max_chars);
    if (t == s) return s;
    s = std::move(t);
  }
  return {};
}

}  // namespace epistra::message
