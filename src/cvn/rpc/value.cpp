// MessagePack reading and writing of control RPC values.
#include "cvn/rpc/value.hpp"

#include <bit>
#include <cstdio>
#include <limits>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/utf8.hpp"

namespace cvn::rpc {
namespace {

// Converts RpcValue trees to and from MessagePack and gives typed access to decoded dictionaries.
// Decoding shares one cursor by reference: read_exact checks the bounds and advances it, the
// number, string and binary readers build on that, and decode_msgpack_value picks a reader by the
// type byte, recursing through arrays and maps with a growing depth. Encoding visits the value and
// appends to the output, with the shortest header for a length and the narrowest form for an
// integer. Failures come back as RpcError, and may leave the cursor advanced or part of a value
// already written.
std::unexpected<RpcError> ser(std::string text) { return std::unexpected(RpcError::serialization(std::move(text))); }

// Appends the low `width` bytes of v, highest first: 0x0102 with width 2 starts at shift 8 and
// gives 01, then 02. Bits above the width are dropped, so the caller must choose a width that
// holds the value.
void put_be(Bytes& out, std::uint64_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The span from read_exact is only a view into buf, so the bytes are copied to let the value
// outlive the buffer.
std::expected<RpcValue, RpcError> decode_bin(ByteSpan buf, std::size_t& cursor, std::size_t len) {
  auto b = read_exact(buf, cursor, len);
  if (!b) return std::unexpected(b.error());
  return RpcValue::bytes(Bytes(b->begin(), b->end()));
}

std::expected<RpcValue, RpcError> str_value(ByteSpan buf, std::size_t& cursor, std::size_t len) {
  auto s = decode_msgpack_str(buf, cursor, len);
  if (!s) return std::unexpected(s.error());
  return RpcValue::str(std::move(*s));
}

// Calls f with the result's value, or passes its error on without calling f. The argument r is
// evaluated before f runs, so when r reads a length and f reads the payload, the cursor already
// stands behind the length. The return type is that of f, which must be a std::expected with the
// same error type.
template <class F>
auto then(auto r, F f) -> decltype(f(*r)) {
  if (!r) return std::unexpected(r.error());
  return f(*r);
}

}  // namespace

std::string int128_to_string(Int128 v) {
  // The loop below yields no digits for zero, so zero needs its own answer.
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Work on the magnitude as unsigned, so the most negative value has one too.
  __extension__ typedef unsigned __int128 U128;
  // Unsigned subtraction wraps modulo 2^128: -5 converts to 2^128 - 5, and 0 minus that is 5.
  // Negating v itself would overflow for -2^127, which has no positive counterpart in the signed
  // type.
  U128 m = neg ? U128(0) - static_cast<U128>(v) : static_cast<U128>(v);
  std::string digits;
  while (m != 0) {
    // Digits come out lowest first and are put in front: 42 gives "2", then "42".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return neg ? "-" + digits : digits;
}

// Builds text keys only, and keeps the pairs in the given order without merging equal keys.
// Elements of an initializer_list are const, so the values are copied.
RpcValue RpcValue::dict(std::initializer_list<std::pair<const char*, RpcValue>> pairs) {
  Dict d;
  d.reserve(pairs.size());
  for (const auto& [k, v] : pairs) d.push_back(RpcDictEntry{RpcDictKey::str(k), v});
  return dict(std::move(d));
}

bool operator==(const RpcValue& a, const RpcValue& b) {
  // Different kinds are never equal, so integer 1 differs from float 1.0. This test also
  // guarantees that b holds a float when it is dereferenced below.
  if (a.v.index() != b.v.index()) return false;
  if (const auto* x = a.as_float()) {
    // Bit equality, so a round trip of NaN compares equal.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.as_float());
  }
  // Lists and dictionaries compare element by element and come back to these operators, so nested
  // floats are compared by bits too. Dictionaries with the same pairs in another order are
  // unequal.
  return a.v == b.v;
}

bool operator==(const RpcDictEntry& a, const RpcDictEntry& b) { return a.key == b.key && a.value == b.value; }

std::string to_string(const RpcValue& v) {
  struct Text {
    std::string operator()(const RpcValue::None&) const { return "None"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Int128 i) const { return int128_to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      // Seventeen significant digits are enough to tell any two doubles apart; 0.1 is shown as
      // 0.10000000000000001. The longest such text is far shorter than the buffer.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    std::string operator()(const Bytes& b) const { return "b\"" + platform::hex::encode(b) + "\""; }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const RpcValue::List& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + to_string(l[i]);
      return out + "]";
    }
    std::string operator()(const RpcValue::Dict& d) const {
      std::string out = "{";
      for (std::size_t i = 0; i < d.size(); ++i) {
        // A key is either text or bytes; bytes are shown as hex behind a b, so the two kinds stay
        // distinguishable in the output.
        const auto& k = d[i].key.v;
        std::string key = std::holds_alternative<std::string>(k) ? "\"" + std::get<std::string>(k) + "\""
                                                                  : "b\"" + platform::hex::encode(std::get<Bytes>(k)) + "\"";
        out += (i ? ", " : "") + key + ": " + to_string(d[i].value);
      }
      return out + "}";
    }
  };
  return std::visit(Text{}, v.v);
}

// --- decoding ----------------------------------------------------------------------------------

std::expected<ByteSpan, RpcError> read_exact(ByteSpan buf, std::size_t& cursor, std::size_t n) {
  // Must come before the next test: with a huge n, cursor + n could wrap to a small number and
  // pass as in range. The subtraction cannot wrap, since cursor is at most the type's maximum.
  if (n > std::numeric_limits<std::size_t>::max() - cursor) return deserialization_error("msgpack length overflow");
  // Reading exactly to the end is allowed: with 10 bytes and the cursor at 8, n = 2 passes and n =
  // 3 fails. Neither failure moves the cursor.
  if (cursor + n > buf.size()) return deserialization_error("truncated msgpack");
  auto s = buf.subspan(cursor, n);
  cursor += n;
  return s;
}

namespace {
// Reads sizeof(T) bytes as a big-endian unsigned number, the reverse of put_be.
template <class T>
std::expected<T, RpcError> read_be(ByteSpan buf, std::size_t& cursor) {
  auto b = read_exact(buf, cursor, sizeof(T));
  if (!b) return std::unexpected(b.error());
  T v = 0;
  // Each step moves the earlier bytes up by eight bits, so 01 02 becomes 0x0102. The cast is
  // needed because narrow types are widened to int by the shift.
  for (auto byte : *b) v = static_cast<T>((v << 8) | byte);
  return v;
}
}  // namespace

std::expected<std::uint8_t, RpcError> read_u8(ByteSpan buf, std::size_t& cursor) {
  return read_be<std::uint8_t>(buf, cursor);
}
std::expected<std::uint16_t, RpcError> read_u16_be(ByteSpan buf, std::size_t& cursor) {
  return read_be<std::uint16_t>(buf, cursor);
}
std::expected<std::uint32_t, RpcError> read_u32_be(ByteSpan buf, std::size_t& cursor) {
  return read_be<std::uint32_t>(buf, cursor);
}
std::expected<std::uint64_t, RpcError> read_u64_be(ByteSpan buf, std::size_t& cursor) {
  return read_be<std::uint64_t>(buf, cursor);
}

// The length counts bytes, not characters. The cursor has already passed the text when UTF-8 is
// checked, so invalid text leaves it behind the string.
std::expected<std::string, RpcError> decode_msgpack_str(ByteSpan buf, std::size_t& cursor, std::size_t len) {
  auto b = read_exact(buf, cursor, len);
  if (!b) return std::unexpected(b.error());
  if (!platform::utf8::valid(*b)) return deserialization_error("unpacked string is invalid utf-8");
  return std::string(b->begin(), b->end());
}

std::expected<RpcValue, RpcError> decode_msgpack_array(ByteSpan buf, std::size_t& cursor, std::size_t count,
                                                       std::size_t depth) {
  RpcValue::List items;
  // The count comes from the header and can claim up to 4294967295 items in a few bytes. Capping
  // the reservation makes memory beyond the cap grow only with items that were really decoded;
  // longer arrays still work, as the vector grows.
  items.reserve(std::min(count, kMaxPreallocatedEntries));
  for (std::size_t i = 0; i < count; ++i) {
    // Every item is one level deeper than its array, scalars included. The first failing item ends
    // the whole array.
    auto item = decode_msgpack_value(buf, cursor, depth + 1);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return RpcValue::list(std::move(items));
}

std::expected<RpcValue, RpcError> decode_msgpack_map(ByteSpan buf, std::size_t& cursor, std::size_t count,
                                                     std::size_t depth) {
  RpcValue::Dict pairs;
  pairs.reserve(std::min(count, kMaxPreallocatedEntries));
  for (std::size_t i = 0; i < count; ++i) {
    // A key is decoded as a full value and then narrowed to text or bytes, so a map with an
    // integer key, for example, is rejected as a whole.
    auto key = decode_msgpack_value(buf, cursor, depth + 1);
    if (!key) return std::unexpected(key.error());
    RpcDictKey k;
    if (auto* s = std::get_if<std::string>(&key->v))
      k = RpcDictKey::str(std::move(*s));
    else if (auto* b = std::get_if<Bytes>(&key->v))
      k = RpcDictKey::bytes(std::move(*b));
    else
      return deserialization_error("dictionary key is not a string or bytes");
    // The value follows its key directly on the wire, so it can be read only after the key has
    // been consumed.
    auto value = decode_msgpack_value(buf, cursor, depth + 1);
    if (!value) return std::unexpected(value.error());
    // Repeated keys are all kept, in wire order; dict_get later returns the first of them.
    pairs.push_back(RpcDictEntry{std::move(k), std::move(*value)});
  }
  return RpcValue::dict(std::move(pairs));
}

std::expected<RpcValue, RpcError> decode_msgpack_value(ByteSpan buf, std::size_t& cursor, std::size_t depth) {
  // Bounds the recursion, and with it the stack used by deeply nested input. A depth equal to the
  // limit is still accepted.
  if (depth > kMaxDecodeDepth) return deserialization_error("msgpack nesting too deep");
  auto tb = read_u8(buf, cursor);
  if (!tb) return std::unexpected(tb.error());
  const std::uint8_t t = *tb;
  // The type byte is the number itself, 0 to 127.
  if (t <= 0x7F) return RpcValue::integer(t);
  // Also a number in one byte, read as signed: 0xFF is -1 and 0xE0 is -32.
  if (t >= 0xE0) return RpcValue::integer(static_cast<std::int8_t>(t));
  // The low four bits carry the count, so 0x83 is a map of 3 pairs. Arrays work the same way, and
  // short strings use five bits: 0xA5 is a string of 5 bytes.
  if (t >= 0x80 && t <= 0x8F) return decode_msgpack_map(buf, cursor, t & 0x0F, depth);
  if (t >= 0x90 && t <= 0x9F) return decode_msgpack_array(buf, cursor, t & 0x0F, depth);
  if (t >= 0xA0 && t <= 0xBF) return str_value(buf, cursor, t & 0x1F);
  // For the unsigned forms only. Widening an unsigned value keeps it positive, so eight FF bytes
  // give 18446744073709551615 and not -1.
  auto int_of = [](auto r) -> std::expected<RpcValue, RpcError> {
    if (!r) return std::unexpected(r.error());
    return RpcValue::integer(static_cast<Int128>(*r));
  };
  switch (t) {
    case 0xC0: return RpcValue::none();
    case 0xC2: return RpcValue::boolean(false);
    case 0xC3: return RpcValue::boolean(true);
    case 0xC4: return then(read_u8(buf, cursor), [&](auto n) { return decode_bin(buf, cursor, n); });
    case 0xC5: return then(read_u16_be(buf, cursor), [&](auto n) { return decode_bin(buf, cursor, n); });
    case 0xC6: return then(read_u32_be(buf, cursor), [&](auto n) { return decode_bin(buf, cursor, n); });
    // A 32-bit float is widened to double, which is exact. The encoder writes doubles only, so
    // such a value takes nine bytes when it is encoded again.
    case 0xCA:
      return then(read_u32_be(buf, cursor), [](std::uint32_t bits) -> std::expected<RpcValue, RpcError> {
        return RpcValue::real(static_cast<double>(std::bit_cast<float>(bits)));
      });
    case 0xCB:
      return then(read_u64_be(buf, cursor), [](std::uint64_t bits) -> std::expected<RpcValue, RpcError> {
        return RpcValue::real(std::bit_cast<double>(bits));
      });
    case 0xCC: return int_of(read_u8(buf, cursor));
    case 0xCD: return int_of(read_u16_be(buf, cursor));
    case 0xCE: return int_of(read_u32_be(buf, cursor));
    case 0xCF: return int_of(read_u64_be(buf, cursor));
    // The signed forms are read as unsigned bits and cast to the signed type of the same width
    // before widening: 0x80 becomes -128, where widening it directly would give 128.
    case 0xD0:
      return then(read_u8(buf, cursor), [](auto u) -> std::expected<RpcValue, RpcError> {
        return RpcValue::integer(static_cast<std::int8_t>(u));
      });
    case 0xD1:
      return then(read_u16_be(buf, cursor), [](auto u) -> std::expected<RpcValue, RpcError> {
        return RpcValue::integer(static_cast<std::int16_t>(u));
      });
    case 0xD2:
      return then(read_u32_be(buf, cursor), [](auto u) -> std::expected<RpcValue, RpcError> {
        return RpcValue::integer(static_cast<std::int32_t>(u));
      });
    case 0xD3:
      return then(read_u64_be(buf, cursor), [](auto u) -> std::expected<RpcValue, RpcError> {
        return RpcValue::integer(static_cast<std::int64_t>(u));
      });
    case 0xD9: return then(read_u8(buf, cursor), [&](auto n) { return str_value(buf, cursor, n); });
    case 0xDA: return then(read_u16_be(buf, cursor), [&](auto n) { return str_value(buf, cursor, n); });
    case 0xDB: return then(read_u32_be(buf, cursor), [&](auto n) { return str_value(buf, cursor, n); });
    // Depth is passed on unchanged here, because the array and map readers add the level
    // themselves for their items.
    case 0xDC: return then(read_u16_be(buf, cursor), [&](auto n) { return decode_msgpack_array(buf, cursor, n, depth); });
    case 0xDD: return then(read_u32_be(buf, cursor), [&](auto n) { return decode_msgpack_array(buf, cursor, n, depth); });
    case 0xDE: return then(read_u16_be(buf, cursor), [&](auto n) { return decode_msgpack_map(buf, cursor, n, depth); });
    case 0xDF: return then(read_u32_be(buf, cursor), [&](auto n) { return decode_msgpack_map(buf, cursor, n, depth); });
    // Reached by 0xC1 and by the extension types 0xC7 to 0xC9 and 0xD4 to 0xD8. Their payload is
    // not skipped, so the decode stops here.
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "unsupported msgpack type code 0x%02x", t);
      return deserialization_error(text);
    }
  }
}

// --- encoding ----------------------------------------------------------------------------------

std::expected<void, RpcError> encode_msgpack_bytes(ByteSpan b, Bytes& out) {
  // The size picks the narrowest length field: 255 bytes start with C4 FF, and 256 bytes with C5
  // 01 00. An oversized input fails before anything is appended.
  const std::size_t n = b.size();
  if (n < 0x100) {
    out.push_back(0xC4);
    put_be(out, n, 1);
  } else if (n < 0x10000) {
    out.push_back(0xC5);
    put_be(out, n, 2);
  } else if (n <= 0xFFFF'FFFF) {
    out.push_back(0xC6);
    put_be(out, n, 4);
  } else {
    return ser("huge binary string");
  }
  out.insert(out.end(), b.begin(), b.end());
  return {};
}

std::expected<void, RpcError> encode_msgpack_string(std::string_view s, Bytes& out) {
  const std::size_t n = s.size();
  // Strings have one more form than binary data, with the length inside the type byte: 31 bytes
  // give 0xBF, while 32 bytes need D9 20.
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xA0 + n));
  } else if (n < 0x100) {
    out.push_back(0xD9);
    put_be(out, n, 1);
  } else if (n < 0x10000) {
    out.push_back(0xDA);
    put_be(out, n, 2);
  } else if (n <= 0xFFFF'FFFF) {
    out.push_back(0xDB);
    put_be(out, n, 4);
  } else {
    return ser("huge string");
  }
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

// Writes only the header of an array or map, so the caller must append exactly `count` items or
// pairs next. For maps the count is in pairs, not in single values.
std::expected<void, RpcError> encode_msgpack_seq_header(std::size_t count, std::uint8_t fix_base,
                                                        std::uint8_t type16, std::string_view kind, Bytes& out) {
  if (count <= 15) {
    // Three items in an array give 0x90 + 3 = 0x93. The limit of 15 keeps the count within the low
    // four bits.
    out.push_back(static_cast<std::uint8_t>(fix_base + count));
  } else if (count <= 0xFFFF) {
    out.push_back(type16);
    put_be(out, count, 2);
  } else if (count <= 0xFFFF'FFFF) {
    // The 32-bit type code directly follows the 16-bit one for both kinds: 0xDC and 0xDD for
    // arrays, 0xDE and 0xDF for maps.
    out.push_back(static_cast<std::uint8_t>(type16 + 1));
    put_be(out, count, 4);
  } else {
    return ser("huge " + std::string(kind));
  }
  return {};
}

namespace {

// Picks the form by value, not by how the number once arrived: 5 received as CD 00 05 is written
// back as the single byte 05. The accepted range runs from the smallest int64 to the largest
// uint64.
std::expected<void, RpcError> encode_int(Int128 v, Bytes& out) {
  if (v >= 0) {
    if (v <= 0x7F) {
      out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
      out.push_back(0xCC);
      put_be(out, static_cast<std::uint64_t>(v), 1);
    } else if (v <= 0xFFFF) {
      out.push_back(0xCD);
      put_be(out, static_cast<std::uint64_t>(v), 2);
    } else if (v <= 0xFFFF'FFFF) {
      out.push_back(0xCE);
      put_be(out, static_cast<std::uint64_t>(v), 4);
    } else if (v <= static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())) {
      out.push_back(0xCF);
      put_be(out, static_cast<std::uint64_t>(v), 8);
    } else {
      return ser("huge unsigned int");
    }
    return {};
  }
  // Gives the two's complement bits, of which the branches below write the low bytes. Narrowing to
  // 64 bits loses nothing where it is called, because each of those branches has already bounded v
  // from below.
  const auto bits = [](Int128 x) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(x)); };
  // The low byte is both type and value: -32 becomes 0xE0. The next lower number, -33, needs two
  // bytes, D0 DF.
  if (v >= -32) {
    out.push_back(static_cast<std::uint8_t>(bits(v)));
  } else if (v >= -128) {
    out.push_back(0xD0);
    put_be(out, bits(v), 1);
  } else if (v >= -32768) {
    out.push_back(0xD1);
    put_be(out, bits(v), 2);
  } else if (v >= -2147483648LL) {
    out.push_back(0xD2);
    put_be(out, bits(v), 4);
  } else if (v >= static_cast<Int128>(std::numeric_limits<std::int64_t>::min())) {
    out.push_back(0xD3);
    put_be(out, bits(v), 8);
  } else {
    return ser("huge signed int");
  }
  return {};
}

}  // namespace

// Appends to out without clearing it, so several values can be written in a row. After an error,
// out may hold the start of the value, and the caller should discard it.
std::expected<void, RpcError> encode_msgpack_value(const RpcValue& value, Bytes& out) {
  struct Enc {
    Bytes& out;
    std::expected<void, RpcError> operator()(const RpcValue::None&) const {
      out.push_back(0xC0);
      return {};
    }
    std::expected<void, RpcError> operator()(bool b) const {
      out.push_back(b ? 0xC3 : 0xC2);
      return {};
    }
    std::expected<void, RpcError> operator()(Int128 i) const { return encode_int(i, out); }
    std::expected<void, RpcError> operator()(double d) const {
      out.push_back(0xCB);
      // Writing the bit pattern preserves -0.0 and the payload of a NaN, which matches the bitwise
      // float comparison of RpcValue.
      put_be(out, std::bit_cast<std::uint64_t>(d), 8);
      return {};
    }
    std::expected<void, RpcError> operator()(const Bytes& b) const { return encode_msgpack_bytes(b, out); }
    std::expected<void, RpcError> operator()(const std::string& s) const { return encode_msgpack_string(s, out); }
    std::expected<void, RpcError> operator()(const RpcValue::List& l) const {
      // The header has to come first, since a reader needs the count before the items.
      if (auto h = encode_msgpack_seq_header(l.size(), 0x90, 0xDC, "array", out); !h) return h;
      for (const auto& item : l)
        if (auto r = encode_msgpack_value(item, out); !r) return r;
      return {};
    }
    std::expected<void, RpcError> operator()(const RpcValue::Dict& d) const {
      if (auto h = encode_msgpack_seq_header(d.size(), 0x80, 0xDE, "map", out); !h) return h;
      for (const auto& [key, val] : d) {
        // The key's kind chooses the wire type, so a text key and a byte key with the same
        // characters are encoded differently and stay distinct after decoding.
        auto k = std::holds_alternative<std::string>(key.v) ? encode_msgpack_string(std::get<std::string>(key.v), out)
                                                             : encode_msgpack_bytes(std::get<Bytes>(key.v), out);
        if (!k) return k;
        if (auto r = encode_msgpack_value(val, out); !r) return r;
      }
      return {};
    }
  };
  return std::visit(Enc{out}, value.v);
}

// --- accessors ---------------------------------------------------------------------------------

const RpcValue* dict_get(const RpcValue::Dict& d, std::string_view name) {
  // Searches in order and returns the first match. Byte keys are skipped even when their content
  // equals the name. The pointer refers into d and is valid only while d is left unchanged.
  for (const auto& entry : d)
    if (const auto* k = entry.key.as_str(); k != nullptr && *k == name) return &entry.value;
  return nullptr;
}

// Returns a copy, so the result does not depend on the dictionary. A missing key and a value of
// the wrong kind give different error texts; a text value is not accepted as bytes.
std::expected<Bytes, RpcError> dict_bytes(const RpcValue::Dict& d, std::string_view name) {
  const RpcValue* v = dict_get(d, name);
  if (v == nullptr) return deserialization_error("missing " + std::string(name));
  const Bytes* b = v->as_bytes();
  if (b == nullptr) return deserialization_error(std::string(name) + " is not bytes");
  return *b;
}

std::expected<std::int64_t, RpcError> legacy_required_int(const RpcValue& v) {
  // A boolean is its own kind of value, so it needs this separate test to be accepted as 1 or 0.
  if (const bool* b = v.as_bool()) return *b ? 1 : 0;
  if (const Int128* i = v.as_int()) {
    // The comparison is done in 128 bits, so 2^63 is reported as out of range instead of wrapping
    // to a negative number in the cast below.
    if (*i < std::numeric_limits<std::int64_t>::min() || *i > std::numeric_limits<std::int64_t>::max())
      return deserialization_error("integer out of range: " + int128_to_string(*i));
    return static_cast<std::int64_t>(*i);
  }
  return deserialization_error("expected integer");
}

// Accepts floats and integers. Booleans give no value here, unlike in legacy_required_int, and a
// mismatch is an empty optional rather than an error.
std::optional<double> legacy_f64(const RpcValue& v) {
  if (const double* d = v.as_float()) return *d;
  // Integers beyond 2^53 in magnitude may be rounded, since a double has 53 bits of precision.
  if (const Int128* i = v.as_int()) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace cvn::rpc
