// The control RPC's own dynamically typed value and its MessagePack codec: strict on input (no
// extension types, a nesting bound, UTF-8 text, no trusted counts), smallest forms on output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/rpc/error.hpp"

namespace cvn::rpc {

// Wide enough for every unsigned and every signed 64-bit value.
__extension__ typedef __int128 Int128;

std::string int128_to_string(Int128 v);

// The key of a dictionary pair: text or a byte string.
struct RpcDictKey {
  using Variant = std::variant<std::string, Bytes>;
  Variant v;

  static RpcDictKey str(std::string s) { return RpcDictKey{std::move(s)}; }
  static RpcDictKey bytes(Bytes b) { return RpcDictKey{std::move(b)}; }
  const std::string* as_str() const { return std::get_if<std::string>(&v); }
  friend bool operator==(const RpcDictKey&, const RpcDictKey&) = default;
};

struct RpcDictEntry;

struct RpcValue {
  struct None {
    friend bool operator==(None, None) { return true; }
  };
  using List = std::vector<RpcValue>;
  using Dict = std::vector<RpcDictEntry>;
  // Order: None, Bool, Int, Float, Bytes, Str, List, Dict.
  using Variant = std::variant<None, bool, Int128, double, Bytes, std::string, List, Dict>;
  Variant v;

  static RpcValue none();
  static RpcValue boolean(bool b);
  static RpcValue integer(Int128 i);
  static RpcValue real(double d);
  static RpcValue bytes(Bytes b);
  static RpcValue str(std::string s);
  static RpcValue list(List l);
  static RpcValue dict(Dict d);
  // A dictionary with text keys, in the order given.
  static RpcValue dict(std::initializer_list<std::pair<const char*, RpcValue>> pairs);

  bool is_none() const { return std::holds_alternative<None>(v); }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const Int128* as_int() const { return std::get_if<Int128>(&v); }
  const double* as_float() const { return std::get_if<double>(&v); }
  const Bytes* as_bytes() const { return std::get_if<Bytes>(&v); }
  const std::string* as_str() const { return std::get_if<std::string>(&v); }
  const List* as_list() const { return std::get_if<List>(&v); }
  const Dict* as_dict() const { return std::get_if<Dict>(&v); }
};

struct RpcDictEntry {
  RpcDictKey key;
  RpcValue value;
};

// Defined here, where every alternative is complete.
inline RpcValue RpcValue::none() { return RpcValue{Variant(std::in_place_type<None>)}; }
inline RpcValue RpcValue::boolean(bool b) { return RpcValue{Variant(std::in_place_type<bool>, b)}; }
inline RpcValue RpcValue::integer(Int128 i) { return RpcValue{Variant(std::in_place_type<Int128>, i)}; }
inline RpcValue RpcValue::real(double d) { return RpcValue{Variant(std::in_place_type<double>, d)}; }
inline RpcValue RpcValue::bytes(Bytes b) { return RpcValue{Variant(std::in_place_type<Bytes>, std::move(b))}; }
inline RpcValue RpcValue::str(std::string s) {
  return RpcValue{Variant(std::in_place_type<std::string>, std::move(s))};
}
inline RpcValue RpcValue::list(List l) { return RpcValue{Variant(std::in_place_type<List>, std::move(l))}; }
inline RpcValue RpcValue::dict(Dict d) { return RpcValue{Variant(std::in_place_type<Dict>, std::move(d))}; }

bool operator==(const RpcValue& a, const RpcValue& b);
bool operator==(const RpcDictEntry& a, const RpcDictEntry& b);
// A diagnostic text form (tests and logs).
std::string to_string(const RpcValue& v);

inline constexpr std::size_t kMaxDecodeDepth = 128;
// Arrays and maps reserve at most this many entries before they have been read.
inline constexpr std::size_t kMaxPreallocatedEntries = 1024;

// --- decoding: a whole buffer and a cursor that advances as bytes are consumed -------------------
std::expected<ByteSpan, RpcError> read_exact(ByteSpan buf, std::size_t& cursor, std::size_t n);
std::expected<std::uint8_t, RpcError> read_u8(ByteSpan buf, std::size_t& cursor);
std::expected<std::uint16_t, RpcError> read_u16_be(ByteSpan buf, std::size_t& cursor);
std::expected<std::uint32_t, RpcError> read_u32_be(ByteSpan buf, std::size_t& cursor);
std::expected<std::uint64_t, RpcError> read_u64_be(ByteSpan buf, std::size_t& cursor);

std::expected<RpcValue, RpcError> decode_msgpack_value(ByteSpan buf, std::size_t& cursor, std::size_t depth);
std::expected<RpcValue, RpcError> decode_msgpack_map(ByteSpan buf, std::size_t& cursor, std::size_t count,
                                                     std::size_t depth);
std::expected<RpcValue, RpcError> decode_msgpack_array(ByteSpan buf, std::size_t& cursor, std::size_t count,
                                                       std::size_t depth);
std::expected<std::string, RpcError> decode_msgpack_str(ByteSpan buf, std::size_t& cursor, std::size_t len);

// --- encoding: appends to `out`; on failure the caller discards `out` ---------------------------
std::expected<void, RpcError> encode_msgpack_value(const RpcValue& v, Bytes& out);
std::expected<void, RpcError> encode_msgpack_bytes(ByteSpan b, Bytes& out);
std::expected<void, RpcError> encode_msgpack_string(std::string_view s, Bytes& out);
std::expected<void, RpcError> encode_msgpack_seq_header(std::size_t count, std::uint8_t fix_base,
                                                        std::uint8_t type16, std::string_view kind, Bytes& out);

// --- accessors for the records ------------------------------------------------------------------
// The value of the first pair whose key is text equal to `name`.
const RpcValue* dict_get(const RpcValue::Dict& d, std::string_view name);
// A copy of the byte string under the first text key `name`: "missing {}" or "{} is not bytes".
std::expected<Bytes, RpcError> dict_bytes(const RpcValue::Dict& d, std::string_view name);
// Bool as 0/1, Int within the signed 64-bit range; "integer out of range: {}" or "expected integer".
std::expected<std::int64_t, RpcError> legacy_required_int(const RpcValue& v);
// A float, or an int converted to the nearest float; nothing for other values.
std::optional<double> legacy_f64(const RpcValue& v);

}  // namespace cvn::rpc
