// Small values the message library's tests build again and again.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "epistra/message/ticket.hpp"

namespace epistra::message::test_values {

// A 16-byte hash of one repeated byte.
inline Hash16 filled_hash(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

// The bits of a 64-bit float as 16 lower-case hex digits, as a MessagePack float 64 carries them.
inline std::string f64_bits(double x) {
  std::uint64_t u = 0;
  std::memcpy(&u, &x, sizeof u);
  std::ostringstream s;
  s << std::hex;
  s.width(16);
  s.fill('0');
  s << u;
  return s.str();
}

}  // namespace epistra::message::test_values
