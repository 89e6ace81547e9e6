// What the structured fuzz targets share: a reader that splits one input into fields (running out
// gives zeros and empty spans, so every input is a valid script), and the abort on a broken
// invariant.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace cvn::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }
  std::uint8_t u8() {
    if (rest_.empty()) return 0;
    const std::uint8_t v = rest_.front();
    rest_ = rest_.subspan(1);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::uint32_t u32() { return (static_cast<std::uint32_t>(u16()) << 16) | u16(); }
  // Up to `n` bytes.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // A field of u16 length, then that many bytes (fewer at the end).
  std::span<const std::uint8_t> sized() { return bytes(u16()); }
  std::span<const std::uint8_t> rest() { return bytes(rest_.size()); }
  static std::string_view text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace cvn::fuzz
