// MessagePack for every record, table file and control payload: the owning dynamic `Value`, the one
// bounded reader, exact writers and tolerant field readers for records stored as maps or arrays.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/platform/bytes.hpp"

namespace cvn::platform::msgpack {

class MsgpackError {
 public:
  enum class Kind {
    Truncated,         // the input ends inside a value
    TooLarge,          // the value does not fit the byte bound
    DepthExceeded,     // arrays/maps nested deeper than the nesting bound
    LengthExceedsInput,  // a length header announces more than the input could hold
    InvalidMarker,     // 0xc1, never used by the format
    TrailingBytes,     // bytes after the one value that was expected
    MissingField,      // field readers: no such field
    WrongType,         // field readers: the field has another type or is out of range
  };

  MsgpackError(Kind kind, std::size_t offset, std::string detail = {})
      : kind_(kind), offset_(offset), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // Byte offset in the input where decoding failed (0 for field readers).
  std::size_t offset() const { return offset_; }
  std::string message() const;

  friend bool operator==(const MsgpackError&, const MsgpackError&) = default;

 private:
  Kind kind_;
  std::size_t offset_;
  std::string detail_;
};

class Value {
 public:
  enum class Type : std::uint8_t { Nil, Bool, Int, Float32, Float64, Str, Bin, Array, Map, Ext };

  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;  // in encoded order, duplicates kept
  struct Ext {
    std::int8_t type = 0;
    Bytes data;
    friend bool operator==(const Ext&, const Ext&) = default;
  };

  Value() = default;  // nil
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers: non-negative values are held unsigned, negative ones signed, so a value compares
  // equal however it was built or encoded.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) {
    if constexpr (std::is_signed_v<T>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(Ext e) : v_(std::move(e)) {}

  static Value bin(ByteSpan b) { return Value(Bytes(b.begin(), b.end())); }
  static Value str(std::string_view s) { return Value(s); }
  static Value f32(float f) { return Value(f); }
  static Value f64(double d) { return Value(d); }
  static Value ext(std::int8_t type, ByteSpan data) { return Value(Ext{type, Bytes(data.begin(), data.end())}); }

  Type type() const;
  bool is_nil() const { return type() == Type::Nil; }
  bool is_int() const { return type() == Type::Int; }
  bool is_str() const { return type() == Type::Str; }
  bool is_bin() const { return type() == Type::Bin; }
  bool is_array() const { return type() == Type::Array; }
  bool is_map() const { return type() == Type::Map; }

  std::optional<bool> as_bool() const;
  // The integer if it fits the asked type.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // float32 or float64 widened; integers are not numbers here.
  std::optional<double> as_f64() const;
  std::optional<float> as_f32() const;  // only a float32
  std::optional<std::string_view> as_str() const;
  std::optional<ByteSpan> as_bin() const;
  const Array* as_array() const;
  const Map* as_map() const;
  const Ext* as_ext() const;
  Array* as_array();
  Map* as_map();

  // In a map: the value of the first entry whose key is the string `key`.
  const Value* find(std::string_view key) const;

  // Structural: same type and same contents; floats compare by bit pattern, maps in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::string, Bytes, Array, Map, Ext>
      v_;
};

std::string_view to_string(Value::Type type);

// --- the bounded reader -------------------------------------------------------------------------

struct Limits {
  std::size_t max_bytes;  // the encoded value may use at most this many bytes
  std::size_t max_depth;  // arrays/maps nested at most this deep (a top-level array is depth 1)
};

struct Decoded {
  Value value;
  std::size_t consumed;  // bytes the value used
};

// The whole input must be exactly one value.
std::expected<Value, MsgpackError> decode(ByteSpan input, Limits limits);
// One value at the start of `input`; what follows it is left to the caller.
std::expected<Decoded, MsgpackError> decode_prefix(ByteSpan input, Limits limits);

// --- the pull reader ---------------------------------------------------------------------------

// Reads one item at a time without building a tree, for inputs whose decoded tree would be many
// times their size: a container gives its header (type and element count) and its elements follow
// as further items. The same checks as `decode`: lengths against the remaining input before any use,
// the nesting bound, the byte bound (`TooLarge` when a value runs past it).
class PullReader {
 public:
  struct Item {
    Value::Type type = Value::Type::Nil;
    std::uint64_t count = 0;  // Array: elements; Map: entries (each a key item then a value item)
    ByteSpan bytes;           // Str, Bin, Ext: the content, a view into the input
    std::int8_t ext_type = 0;
    Value scalar;  // Nil, Bool, Int, Float32, Float64: the value
    bool signed_form = false;  // Int: written in a signed encoding (0xd0-0xd3 or a negative fixint)
  };

  PullReader(ByteSpan input, Limits limits);

  // The next item; `depth` is the number of containers it sits in (0 at the top level), so a
  // container header here is refused when depth + 1 passes the nesting bound.
  std::expected<Item, MsgpackError> next(std::size_t depth);
  // Skips `count` whole values at `depth`, containers included, without building anything.
  std::expected<void, MsgpackError> skip(std::size_t depth, std::uint64_t count = 1);
  // Bytes consumed so far.
  std::size_t pos() const { return pos_; }

 private:
  std::unexpected<MsgpackError> fail(MsgpackError::Kind kind, std::size_t at, std::string detail = {}) const;
  std::expected<std::uint64_t, MsgpackError> read_uint(std::size_t width, std::size_t start);
  std::expected<ByteSpan, MsgpackError> take(std::uint64_t n, std::size_t start);
  // Moves past one item, building nothing; gives how many items follow inside it.
  std::expected<std::uint64_t, MsgpackError> step(std::size_t depth);

  ByteSpan in_;
  bool clipped_;
  std::size_t max_bytes_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

// --- exact writers ------------------------------------------------------------------------------

// Appends MessagePack to a byte buffer: integers in their shortest form, strings as `str`,
// bytes as `bin`, floats in exactly the width asked.
class Writer {
 public:
  Writer() = default;
  explicit Writer(Bytes initial) : out_(std::move(initial)) {}

  Writer& nil();
  Writer& boolean(bool b);
  Writer& int64(std::int64_t i);
  Writer& uint64(std::uint64_t u);
  Writer& f32(float f);
  Writer& f64(double d);
  Writer& str(std::string_view s);
  Writer& bin(ByteSpan b);
  Writer& array_header(std::uint32_t n);
  Writer& map_header(std::uint32_t n);
  Writer& ext(std::int8_t type, ByteSpan data);
  Writer& value(const Value& v);
  // Already-encoded MessagePack, embedded verbatim (payloads that must arrive unchanged).
  Writer& raw(ByteSpan encoded);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

Bytes encode(const Value& v);

// --- tolerant field readers ---------------------------------------------------------------------

// A field of a record stored either as a map keyed by name or as a positional array: the map's
// entry `name`, or the array's element `index`; nullptr when absent.
const Value* get_field(const Value& record, std::string_view name, std::size_t index);

// Typed conversions used by the field readers. Bytes accept `bin` and `str` (older writers stored
// bytes as raw strings); doubles accept floats of either width and integers.
template <class T>
std::optional<T> as(const Value& v);
template <> std::optional<bool> as<bool>(const Value& v);
template <> std::optional<std::int64_t> as<std::int64_t>(const Value& v);
template <> std::optional<std::uint64_t> as<std::uint64_t>(const Value& v);
template <> std::optional<std::uint32_t> as<std::uint32_t>(const Value& v);
template <> std::optional<std::uint16_t> as<std::uint16_t>(const Value& v);
template <> std::optional<std::uint8_t> as<std::uint8_t>(const Value& v);
template <> std::optional<double> as<double>(const Value& v);
template <> std::optional<std::string> as<std::string>(const Value& v);
template <> std::optional<Bytes> as<Bytes>(const Value& v);

// A field that must be present with the right type.
template <class T>
std::expected<T, MsgpackError> required_field(const Value& record, std::string_view name, std::size_t index) {
  const Value* f = get_field(record, name, index);
  if (f == nullptr) return std::unexpected(MsgpackError(MsgpackError::Kind::MissingField, 0, std::string(name)));
  auto t = as<T>(*f);
  if (!t) return std::unexpected(MsgpackError(MsgpackError::Kind::WrongType, 0, std::string(name)));
  return std::move(*t);
}

// A field that may be absent or nil; present with another type is an error.
template <class T>
std::expected<std::optional<T>, MsgpackError> optional_field(const Value& record, std::string_view name,
                                                             std::size_t index) {
  const Value* f = get_field(record, name, index);
  if (f == nullptr || f->is_nil()) return std::optional<T>();
  auto t = as<T>(*f);
  if (!t) return std::unexpected(MsgpackError(MsgpackError::Kind::WrongType, 0, std::string(name)));
  return t;
}

}  // namespace cvn::platform::msgpack
