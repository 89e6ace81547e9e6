// Field values and the exact writers of outbound payloads.
#include "epistra/message/field.hpp"

#include <array>
#include <limits>
#include <string>

namespace epistra::message {
namespace field_detail {

// Both texts reach the caller inside a `PackFailed` error, made by `packed`.
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

// `marker` then `width` big-endian bytes of `v`.
std::array<std::uint8_t, 9> be_with_marker(std::uint8_t marker, std::uint64_t v, std::size_t width,
                                           std::size_t& len) {
  // Nine bytes hold the marker and the widest value, eight bytes; only the first `len` of them are
  // meant to be written.
  std::array<std::uint8_t, 9> b{};
  b[0] = marker;
  // Most significant byte first: 300 (0x012c) at width 2 is shifted by 8, then by 0, giving 01 2c.
  // A negative id passed as its two's complement bits keeps its low bytes.
  for (std::size_t i = 0; i < width; ++i) b[1 + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
  len = 1 + width;
  return b;
}

// Shared by bin and map headers. The tests run from the shortest form to the longest, so the first
// match is the smallest, and a count past 32 bits fails before anything is written.
template <class W>
std::expected<void, MessageError> header(W& w, std::uint64_t n, std::uint8_t fix_base, std::uint64_t fix_limit,
                                         std::uint8_t m8, std::uint8_t m16, std::uint8_t m32) {
  std::size_t len = 0;
  std::array<std::uint8_t, 9> b{};
  if (n < fix_limit) {
    // The count fits in the low bits that the base leaves clear: 0x80 with 3 entries becomes 0x83.
    b[0] = static_cast<std::uint8_t>(fix_base | n);
    len = 1;
  } else if (m8 != 0 && n < 0x100) {
    b = be_with_marker(m8, n, 1, len);
  } else if (n < 0x10000) {
    b = be_with_marker(m16, n, 2, len);
  } else if (n <= 0xffffffffULL) {
    b = be_with_marker(m32, n, 4, len);
  } else {
    return std::unexpected(packed(kTooLarge));
  }
  return w.write(ByteSpan(b.data(), len));
}

// The header goes first, so a length that cannot be expressed fails with the writer untouched.
template <class W>
std::expected<void, MessageError> bin(W& w, ByteSpan bytes) {
  // No fix form for bin: a "fix limit" of 0 skips it.
  if (auto r = header(w, bytes.size(), 0, 0, 0xc4, 0xc5, 0xc6); !r) return r;
  return w.write(bytes);
}

// The range is tested before the casts, which would otherwise drop high bits and write a different
// id. Examples: 5 becomes 05, 200 becomes cc c8, and -33 becomes d0 df.
template <class W>
std::expected<void, MessageError> field_id(W& w, FieldId id) {
  if (id > kFieldIdMax) return std::unexpected(packed(kTooLarge));
  if (id < kFieldIdMin) return std::unexpected(packed(kTooSmall));
  std::size_t len = 0;
  std::array<std::uint8_t, 9> b{};
  if (id >= 0) {
    const auto u = static_cast<std::uint64_t>(id);
    if (u < 0x80) {
      b[0] = static_cast<std::uint8_t>(u);
      len = 1;
    } else if (u < 0x100) {
      b = be_with_marker(0xcc, u, 1, len);
    } else if (u < 0x10000) {
      b = be_with_marker(0xcd, u, 2, len);
    } else if (u <= 0xffffffffULL) {
      b = be_with_marker(0xce, u, 4, len);
    } else {
      b = be_with_marker(0xcf, u, 8, len);
    }
  } else {
    const auto s = static_cast<std::int64_t>(id);
    const auto bits = static_cast<std::uint64_t>(s);
    if (s >= -32) {
      // For -32 to -1 the low byte of the two's complement is already the one-byte form: e0 to ff.
      b[0] = static_cast<std::uint8_t>(bits);
      len = 1;
    } else if (s >= -128) {
      b = be_with_marker(0xd0, bits, 1, len);
    } else if (s >= -32768) {
      b = be_with_marker(0xd1, bits, 2, len);
    } else if (s >= std::numeric_limits<std::int32_t>::min()) {
      b = be_with_marker(0xd2, bits, 4, len);
    } else {
      b = be_with_marker(0xd3, bits, 8, len);
    }
  }
  return w.write(ByteSpan(b.data(), len));
}

}  // namespace field_detail

// Walks over one value with a separate cursor, so `bytes` still spans the whole input for the
// copy. Any remainder is an error: 01 02 holds two integers and fails with "trailing field bytes".
std::expected<EncodedFieldValue, MessageError> EncodedFieldValue::create(ByteSpan bytes) {
  Cursor cursor = bytes;
  if (auto r = skip_msgpack_value(cursor, 0); !r) return std::unexpected(r.error());
  if (!cursor.empty()) return std::unexpected(MessageError::unpack_failed("trailing field bytes"));
  return EncodedFieldValue(Bytes(bytes.begin(), bytes.end()));
}

std::expected<void, MessageError> CountingWriter::write(ByteSpan bytes) {
  // Compares with the room that is left, because the unsigned sum itself would wrap round. On
  // failure the count stays as it was.
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - count_)
    return std::unexpected(packed("serialized length overflow"));
  count_ += bytes.size();
  return {};
}

MessageError packed(std::string_view text) { return MessageError::pack_failed(std::string(text)); }

// Both overloads run the same template, which keeps a counted length equal to the bytes a
// `VectorWriter` appends. Another writer type needs its own overloads here, since the templates
// are defined only in this source file.
std::expected<void, MessageError> write_bin(CountingWriter& w, ByteSpan bytes) { return field_detail::bin(w, bytes); }
std::expected<void, MessageError> write_bin(VectorWriter& w, ByteSpan bytes) { return field_detail::bin(w, bytes); }
// MessagePack maps have no 8-bit header, hence the 0 for that marker: 15 entries still take one
// byte, while 16 become de 00 10.
std::expected<void, MessageError> write_map_header(CountingWriter& w, std::uint64_t count) {
  return field_detail::header(w, count, 0x80, 16, 0, 0xde, 0xdf);
}
std::expected<void, MessageError> write_map_header(VectorWriter& w, std::uint64_t count) {
  return field_detail::header(w, count, 0x80, 16, 0, 0xde, 0xdf);
}
std::expected<void, MessageError> write_field_id(CountingWriter& w, FieldId id) { return field_detail::field_id(w, id); }
std::expected<void, MessageError> write_field_id(VectorWriter& w, FieldId id) { return field_detail::field_id(w, id); }

}  // namespace epistra::message
