// The bounded MessagePack reader (a small pull parser written for hostile input), the writers over
// msgpack-cxx's packer, and the field readers.
#include "cvn/platform/msgpack.hpp"

#include <msgpack/pack.hpp>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cvn/platform/log.hpp"

namespace cvn::platform::msgpack {

// --- errors ---------------------------------------------------------------------------------------

std::string MsgpackError::message() const {
  // Field errors name the field and carry no position; the other kinds give a byte offset. A
  // string at offset 3 that wants 5 bytes reads "truncated MessagePack input at offset 3 (needs 5
  // bytes)", and a bad field "field has the wrong type: " plus the detail.
  std::string text;
  switch (kind_) {
    case Kind::Truncated: text = "truncated MessagePack input"; break;
    case Kind::TooLarge: text = "MessagePack value exceeds the byte limit"; break;
    case Kind::DepthExceeded: text = "MessagePack nesting exceeds the depth limit"; break;
    case Kind::LengthExceedsInput: text = "MessagePack length exceeds the remaining input"; break;
    case Kind::InvalidMarker: text = "invalid MessagePack marker byte"; break;
    case Kind::TrailingBytes: text = "trailing bytes after MessagePack value"; break;
    case Kind::MissingField: text = "missing field"; break;
    case Kind::WrongType: text = "field has the wrong type"; break;
  }
  if (kind_ == Kind::MissingField || kind_ == Kind::WrongType) {
    if (!detail_.empty()) text += ": " + detail_;
  } else {
    text += " at offset " + std::to_string(offset_);
    if (!detail_.empty()) text += " (" + detail_ + ")";
  }
  return text;
}

// --- Value ----------------------------------------------------------------------------------------

Value::Type Value::type() const {
  // The numbers follow the order of the alternatives in `v_`, so a change to that order must be
  // repeated here. Signed and unsigned storage, 2 and 3, both report Int.
  switch (v_.index()) {
    case 0: return Type::Nil;
    case 1: return Type::Bool;
    case 2:
    case 3: return Type::Int;
    case 4: return Type::Float32;
    case 5: return Type::Float64;
    case 6: return Type::Str;
    case 7: return Type::Bin;
    case 8: return Type::Array;
    case 9: return Type::Map;
    default: return Type::Ext;
  }
}

std::optional<bool> Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// An unsigned value is returned if it fits: 2^63 - 1 does, 2^63 gives nothing.
std::optional<std::int64_t> Value::as_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;  // held signed only when negative
}

// Widening a float to double is exact, so both widths are accepted. Integers are not; `as<double>`
// adds those.
std::optional<double> Value::as_f64() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* f = std::get_if<float>(&v_)) return static_cast<double>(*f);
  return std::nullopt;
}

// A stored double is refused rather than narrowed, which keeps the two widths distinct.
std::optional<float> Value::as_f32() const {
  if (auto* f = std::get_if<float>(&v_)) return *f;
  return std::nullopt;
}

// The view points into this Value and is valid just as long as the stored string is. `as_bin`
// works the same way.
std::optional<std::string_view> Value::as_str() const {
  if (auto* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  return std::nullopt;
}

std::optional<ByteSpan> Value::as_bin() const {
  if (auto* b = std::get_if<Bytes>(&v_)) return ByteSpan(*b);
  return std::nullopt;
}

const Value::Array* Value::as_array() const { return std::get_if<Array>(&v_); }
const Value::Map* Value::as_map() const { return std::get_if<Map>(&v_); }
const Value::Ext* Value::as_ext() const { return std::get_if<Ext>(&v_); }
Value::Array* Value::as_array() { return std::get_if<Array>(&v_); }
Value::Map* Value::as_map() { return std::get_if<Map>(&v_); }

// Returns the first match if a key is repeated. Keys that are not strings yield an empty optional,
// which never equals `key`; `get_field` also matches binary keys.
const Value* Value::find(std::string_view key) const {
  const Map* m = as_map();
  if (m == nullptr) return nullptr;
  for (const auto& [k, v] : *m) {
    if (k.as_str() == key) return &v;
  }
  return nullptr;
}

// Floats are compared by bits, so a NaN equals an identical NaN, while 0.0 and -0.0 differ. The
// stored alternative must match as well: a float32 1.0 is not equal to a float64 1.0. Arrays and
// maps come back here for their elements.
bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (auto* f = std::get_if<float>(&a.v_)) {
    return std::bit_cast<std::uint32_t>(*f) == std::bit_cast<std::uint32_t>(std::get<float>(b.v_));
  }
  if (auto* d = std::get_if<double>(&a.v_)) {
    return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(std::get<double>(b.v_));
  }
  return a.v_ == b.v_;
}

std::string_view to_string(Value::Type type) {
  switch (type) {
    case Value::Type::Nil: return "nil";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int: return "int";
    case Value::Type::Float32: return "float32";
    case Value::Type::Float64: return "float64";
    case Value::Type::Str: return "str";
    case Value::Type::Bin: return "bin";
    case Value::Type::Array: return "array";
    case Value::Type::Map: return "map";
    case Value::Type::Ext: return "ext";
  }
  return "nil";
}

// --- reader ---------------------------------------------------------------------------------------

namespace {

using Kind = MsgpackError::Kind;

// Recursive descent; the recursion is bounded by `max_depth`. Every length header is checked
// against the bytes that remain before anything is allocated for it, and containers grow only as
// elements actually decode, so memory stays proportional to the input.
class Parser {
 public:
  Parser(ByteSpan in, std::size_t max_depth) : in_(in), max_depth_(max_depth) {}

  // Reads one value starting at `pos_` and leaves `pos_` just after it. `depth` is the number of
  // containers already around the value, 0 at the top. `start` remembers the marker's position, so
  // that errors can point at the value and not somewhere inside it.
  std::expected<Value, MsgpackError> parse(std::size_t depth) {
    if (pos_ >= in_.size()) return fail(Kind::Truncated);
    const std::size_t start = pos_;
    const std::uint8_t m = in_[pos_++];

    // Small values live in the marker itself: 0x05 is 5, and 0xff read as a signed byte is -1,
    // 0xe0 being -32.
    if (m <= 0x7f) return Value(static_cast<std::uint64_t>(m));
    if (m >= 0xe0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    // The low bits of these markers hold the length: 0x82 is a map of 2 entries, 0x93 an array of
    // 3 elements and 0xa5 a string of 5 bytes.
    if ((m & 0xf0) == 0x80) return parse_map(m & 0x0f, depth, start);
    if ((m & 0xf0) == 0x90) return parse_array(m & 0x0f, depth, start);
    if ((m & 0xe0) == 0xa0) return parse_str(m & 0x1f, start);

    switch (m) {
      case 0xc0: return Value();
      case 0xc2: return Value(false);
      case 0xc3: return Value(true);
      case 0xc4:
      case 0xc5:
      case 0xc6: {
        // Consecutive markers double the width of the length field, so the shift gives 1, 2 or 4
        // bytes for 0xc4, 0xc5 and 0xc6. The same trick serves the other marker families below.
        auto n = read_uint(std::size_t{1} << (m - 0xc4));
        if (!n) return std::unexpected(n.error());
        auto bytes = take(*n, start);
        if (!bytes) return std::unexpected(bytes.error());
        return Value::bin(*bytes);
      }
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        auto n = read_uint(std::size_t{1} << (m - 0xc7));
        if (!n) return std::unexpected(n.error());
        return parse_ext(*n, start);
      }
      case 0xca: {
        auto u = read_uint(4);
        if (!u) return std::unexpected(u.error());
        // The bits are reinterpreted, not converted, so NaN payloads and the sign of zero are
        // carried over.
        return Value(std::bit_cast<float>(static_cast<std::uint32_t>(*u)));
      }
      case 0xcb: {
        auto u = read_uint(8);
        if (!u) return std::unexpected(u.error());
        return Value(std::bit_cast<double>(*u));
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        auto u = read_uint(std::size_t{1} << (m - 0xcc));
        if (!u) return std::unexpected(u.error());
        return Value(*u);
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const std::size_t width = std::size_t{1} << (m - 0xd0);
        auto u = read_uint(width);
        if (!u) return std::unexpected(u.error());
        // Sign-extend from the field's width.
        const unsigned shift = static_cast<unsigned>(64 - 8 * width);
        // Moves the field's sign bit to the top and shifts back arithmetically. For 0xd0 0xff the
        // width is 1 and the shift 56, and the result is -1, not 255.
        const auto i = static_cast<std::int64_t>(*u << shift) >> shift;
        return Value(i);
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      // Fixed-size extensions have no length field; the marker implies 1, 2, 4, 8 or 16 bytes of
      // data.
      case 0xd8: return parse_ext(std::size_t{1} << (m - 0xd4), start);
      case 0xd9:
      case 0xda:
      case 0xdb: {
        auto n = read_uint(std::size_t{1} << (m - 0xd9));
        if (!n) return std::unexpected(n.error());
        return parse_str(*n, start);
      }
      case 0xdc:
      case 0xdd: {
        auto n = read_uint(m == 0xdc ? 2 : 4);
        if (!n) return std::unexpected(n.error());
        return parse_array(*n, depth, start);
      }
      case 0xde:
      case 0xdf: {
        auto n = read_uint(m == 0xde ? 2 : 4);
        if (!n) return std::unexpected(n.error());
        return parse_map(*n, depth, start);
      }
      // 0xc1 is the one marker that no branch above handles, hence the fixed detail text.
      default: return std::unexpected(MsgpackError(Kind::InvalidMarker, start, "0xc1"));
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  std::unexpected<MsgpackError> fail(Kind kind, std::size_t at, std::string detail = {}) const {
    return std::unexpected(MsgpackError(kind, at, std::move(detail)));
  }
  std::unexpected<MsgpackError> fail(Kind kind) const { return fail(kind, pos_); }

  std::size_t remaining() const { return in_.size() - pos_; }

  // Big-endian: bytes 0x01 0x00 give 256. `width` is at most 8 in all calls. On truncation `pos_`
  // is not moved.
  std::expected<std::uint64_t, MsgpackError> read_uint(std::size_t width) {
    if (remaining() < width) return fail(Kind::Truncated);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += width;
    return v;
  }

  std::expected<ByteSpan, MsgpackError> take(std::uint64_t n, std::size_t start) {
    // Compares with what is left instead of adding to `pos_`, so a huge announced length cannot
    // wrap around. The comparison is in 64 bits, before the cast to `size_t`.
    if (n > remaining()) return fail(Kind::Truncated, start, "needs " + std::to_string(n) + " bytes");
    // A view into the input, not a copy; the callers copy what they keep.
    ByteSpan out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::expected<Value, MsgpackError> parse_str(std::uint64_t n, std::size_t start) {
    auto bytes = take(n, start);
    if (!bytes) return std::unexpected(bytes.error());
    return Value(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

  std::expected<Value, MsgpackError> parse_ext(std::uint64_t n, std::size_t start) {
    // The type byte comes before the data and is not counted in `n`, so it needs its own check.
    if (remaining() < 1) return fail(Kind::Truncated);
    const auto type = static_cast<std::int8_t>(in_[pos_++]);
    auto bytes = take(n, start);
    if (!bytes) return std::unexpected(bytes.error());
    return Value::ext(type, *bytes);
  }

  std::expected<Value, MsgpackError> parse_array(std::uint64_t n, std::size_t depth, std::size_t start) {
    // The limit counts nested containers, and scalars are not checked. With a limit of 2, `[[1]]`
    // decodes; in `[[[1]]]` the innermost array arrives at depth 2, and 3 > 2 fails.
    if (depth + 1 > max_depth_) return fail(Kind::DepthExceeded, start);
    // Every element takes at least one byte.
    if (n > remaining()) {
      return fail(Kind::LengthExceedsInput, start, "array of " + std::to_string(n) + " elements");
    }
    Value::Array items;
    items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kReserveCap)));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto v = parse(depth + 1);
      if (!v) return std::unexpected(v.error());
      items.push_back(std::move(*v));
    }
    return Value(std::move(items));
  }

  std::expected<Value, MsgpackError> parse_map(std::uint64_t n, std::size_t depth, std::size_t start) {
    if (depth + 1 > max_depth_) return fail(Kind::DepthExceeded, start);
    // Every entry takes at least two bytes.
    if (n > remaining() / 2) {
      return fail(Kind::LengthExceedsInput, start, "map of " + std::to_string(n) + " entries");
    }
    Value::Map entries;
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kReserveCap)));
    for (std::uint64_t i = 0; i < n; ++i) {
      // Key and value are parsed in wire order. Keys may be of any type, and repeated keys are all
      // kept.
      auto k = parse(depth + 1);
      if (!k) return std::unexpected(k.error());
      auto v = parse(depth + 1);
      if (!v) return std::unexpected(v.error());
      entries.emplace_back(std::move(*k), std::move(*v));
    }
    return Value(std::move(entries));
  }

  // Nested headers could each announce up to the rest of the input; reserving only this much up
  // front keeps allocation tied to elements that really decode.
  static constexpr std::uint64_t kReserveCap = 256;

  ByteSpan in_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

}  // namespace

// Decodes one value from the front and reports how many bytes it used, so a caller can go on from
// there. Bytes after the value are not an error here, unlike in `decode`.
std::expected<Decoded, MsgpackError> decode_prefix(ByteSpan input, Limits limits) {
  const bool clipped = input.size() > limits.max_bytes;
  // The parser sees at most `max_bytes`. An input longer than that can still succeed if its first
  // value ends inside the window.
  Parser p(clipped ? input.first(limits.max_bytes) : input, limits.max_depth);
  auto v = p.parse(0);
  if (!v) {
    // Running out of the clipped window means the value is larger than the bound, not cut short.
    const auto k = v.error().kind();
    if (clipped && (k == Kind::Truncated || k == Kind::LengthExceedsInput)) {
      return std::unexpected(MsgpackError(Kind::TooLarge, v.error().offset(),
                                          "limit " + std::to_string(limits.max_bytes) + " bytes"));
    }
    return std::unexpected(v.error());
  }
  return Decoded{std::move(*v), p.pos()};
}

std::expected<Value, MsgpackError> decode(ByteSpan input, Limits limits) {
  // The whole input has to be the value, so too long an input is refused before any parsing. This
  // also means that `decode_prefix` never clips when called from here.
  if (input.size() > limits.max_bytes) {
    return std::unexpected(MsgpackError(Kind::TooLarge, 0,
                                        std::to_string(input.size()) + " bytes, limit " +
                                            std::to_string(limits.max_bytes)));
  }
  auto d = decode_prefix(input, limits);
  if (!d) return std::unexpected(d.error());
  // The offset reported is that of the first surplus byte: for 0x01 0x02 one byte is consumed, and
  // the error is at offset 1.
  if (d->consumed != input.size()) return std::unexpected(MsgpackError(Kind::TrailingBytes, d->consumed));
  return std::move(d->value);
}

// --- pull reader ----------------------------------------------------------------------------------

PullReader::PullReader(ByteSpan input, Limits limits)
    : in_(input.size() > limits.max_bytes ? input.first(limits.max_bytes) : input),
      clipped_(input.size() > limits.max_bytes),
      max_bytes_(limits.max_bytes),
      max_depth_(limits.max_depth) {}

// Errors that depend on the end of the input go through here, so that each caller need not think
// about clipping. Depth and marker errors are built directly, because the window does not change
// their meaning.
std::unexpected<MsgpackError> PullReader::fail(Kind kind, std::size_t at, std::string detail) const {
  // Running out of the clipped window means the value is larger than the bound, not cut short.
  if (clipped_ && (kind == Kind::Truncated || kind == Kind::LengthExceedsInput)) {
    return std::unexpected(MsgpackError(Kind::TooLarge, at, "limit " + std::to_string(max_bytes_) + " bytes"));
  }
  return std::unexpected(MsgpackError(kind, at, std::move(detail)));
}

// Like the parser's version, but a truncated field is reported at the value's marker, `start`.
std::expected<std::uint64_t, MsgpackError> PullReader::read_uint(std::size_t width, std::size_t start) {
  if (in_.size() - pos_ < width) return fail(Kind::Truncated, start);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in_[pos_ + i];
  pos_ += width;
  return v;
}

std::expected<ByteSpan, MsgpackError> PullReader::take(std::uint64_t n, std::size_t start) {
  if (n > in_.size() - pos_) return fail(Kind::Truncated, start, "needs " + std::to_string(n) + " bytes");
  ByteSpan out = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

// Reads one item without descending. Scalars come back complete, strings, binary and extensions
// with their data; for a container just the header is consumed and `count` is set. The caller then
// reads the elements with further calls at `depth + 1`, twice `count` of them for a map.
std::expected<PullReader::Item, MsgpackError> PullReader::next(std::size_t depth) {
  if (pos_ >= in_.size()) return fail(Kind::Truncated, pos_);
  const std::size_t start = pos_;
  const std::uint8_t m = in_[pos_++];
  Item item;
  // The helpers move `item` out, so any extra field such as `signed_form` has to be set before
  // they are called.
  auto scalar = [&](Value v) -> std::expected<Item, MsgpackError> {
    item.type = v.type();
    item.scalar = std::move(v);
    return std::move(item);
  };
  auto container = [&](Value::Type type, std::uint64_t n) -> std::expected<Item, MsgpackError> {
    if (depth + 1 > max_depth_) return std::unexpected(MsgpackError(Kind::DepthExceeded, start));
    // Every element takes at least one byte, every map entry two.
    const std::uint64_t room = in_.size() - pos_;
    // Checked before the count is handed out, so a caller may rely on the count being no more than
    // the remaining bytes could hold.
    if (type == Value::Type::Array ? n > room : n > room / 2) {
      return fail(Kind::LengthExceedsInput, start,
                  (type == Value::Type::Array ? "array of " : "map of ") + std::to_string(n) +
                      (type == Value::Type::Array ? " elements" : " entries"));
    }
    item.type = type;
    item.count = n;
    return std::move(item);
  };
  auto bytes = [&](Value::Type type, std::uint64_t n) -> std::expected<Item, MsgpackError> {
    auto b = take(n, start);
    if (!b) return std::unexpected(b.error());
    item.type = type;
    item.bytes = *b;
    return std::move(item);
  };
  auto ext = [&](std::uint64_t n) -> std::expected<Item, MsgpackError> {
    if (pos_ >= in_.size()) return fail(Kind::Truncated, pos_);
    // Stored before `bytes` runs, since that helper fills in the rest and returns the item.
    item.ext_type = static_cast<std::int8_t>(in_[pos_++]);
    return bytes(Value::Type::Ext, n);
  };

  if (m <= 0x7f) return scalar(Value(static_cast<std::uint64_t>(m)));
  if (m >= 0xe0) {
    // Records how the number was written, not its sign: 0xd0 0x05 also sets the flag further down,
    // though its value is 5.
    item.signed_form = true;
    return scalar(Value(static_cast<std::int64_t>(static_cast<std::int8_t>(m))));
  }
  if ((m & 0xf0) == 0x80) return container(Value::Type::Map, m & 0x0f);
  if ((m & 0xf0) == 0x90) return container(Value::Type::Array, m & 0x0f);
  if ((m & 0xe0) == 0xa0) return bytes(Value::Type::Str, m & 0x1f);
  switch (m) {
    case 0xc0: return scalar(Value());
    case 0xc2: return scalar(Value(false));
    case 0xc3: return scalar(Value(true));
    case 0xc4:
    case 0xc5:
    case 0xc6:
    case 0xd9:
    case 0xda:
    case 0xdb: {
      // The two families share one body. Markers up to 0xc6 are binary and 0xd9 onward are
      // strings, and each subtracts its own base to get a width of 1, 2 or 4.
      const bool bin = m <= 0xc6;
      auto n = read_uint(std::size_t{1} << (bin ? m - 0xc4 : m - 0xd9), start);
      if (!n) return std::unexpected(n.error());
      return bytes(bin ? Value::Type::Bin : Value::Type::Str, *n);
    }
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      auto n = read_uint(std::size_t{1} << (m - 0xc7), start);
      if (!n) return std::unexpected(n.error());
      return ext(*n);
    }
    case 0xca: {
      auto u = read_uint(4, start);
      if (!u) return std::unexpected(u.error());
      return scalar(Value(std::bit_cast<float>(static_cast<std::uint32_t>(*u))));
    }
    case 0xcb: {
      auto u = read_uint(8, start);
      if (!u) return std::unexpected(u.error());
      return scalar(Value(std::bit_cast<double>(*u)));
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      auto u = read_uint(std::size_t{1} << (m - 0xcc), start);
      if (!u) return std::unexpected(u.error());
      return scalar(Value(*u));
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const std::size_t width = std::size_t{1} << (m - 0xd0);
      auto u = read_uint(width, start);
      if (!u) return std::unexpected(u.error());
      // The same sign extension as in the parser: 0xd1 0xff 0x80 has width 2 and shift 48, and
      // gives -128.
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);
      item.signed_form = true;
      return scalar(Value(static_cast<std::int64_t>(*u << shift) >> shift));
    }
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return ext(std::size_t{1} << (m - 0xd4));
    case 0xdc:
    case 0xdd: {
      auto n = read_uint(m == 0xdc ? 2 : 4, start);
      if (!n) return std::unexpected(n.error());
      return container(Value::Type::Array, *n);
    }
    case 0xde:
    case 0xdf: {
      auto n = read_uint(m == 0xde ? 2 : 4, start);
      if (!n) return std::unexpected(n.error());
      return container(Value::Type::Map, *n);
    }
    default: return std::unexpected(MsgpackError(Kind::InvalidMarker, start, "0xc1"));
  }
}

// Moves past one item without building a Value and returns how many items directly inside it are
// still to be passed: 0 for a scalar or an empty container, `n` for an array, `2 * n` for a map.
// Its markers and limits have to stay in step with `next`, or skipping and reading would disagree
// about where an item ends.
std::expected<std::uint64_t, MsgpackError> PullReader::step(std::size_t depth) {
  if (pos_ >= in_.size()) return fail(Kind::Truncated, pos_);
  const std::size_t start = pos_;
  const std::uint8_t m = in_[pos_++];
  auto fixed = [&](std::size_t width) -> std::expected<std::uint64_t, MsgpackError> {
    if (in_.size() - pos_ < width) return fail(Kind::Truncated, start);
    pos_ += width;
    return 0;
  };
  auto bytes = [&](std::size_t width) -> std::expected<std::uint64_t, MsgpackError> {
    auto n = read_uint(width, start);
    if (!n) return std::unexpected(n.error());
    if (auto b = take(*n, start); !b) return std::unexpected(b.error());
    return 0;
  };
  auto ext = [&](std::uint64_t n) -> std::expected<std::uint64_t, MsgpackError> {
    if (pos_ >= in_.size()) return fail(Kind::Truncated, pos_);
    // Passes the type byte, which the length does not include.
    ++pos_;
    if (auto b = take(n, start); !b) return std::unexpected(b.error());
    return 0;
  };
  auto container = [&](bool map, std::uint64_t n) -> std::expected<std::uint64_t, MsgpackError> {
    if (depth + 1 > max_depth_) return std::unexpected(MsgpackError(Kind::DepthExceeded, start));
    const std::uint64_t room = in_.size() - pos_;
    if (map ? n > room / 2 : n > room) {
      return fail(Kind::LengthExceedsInput, start,
                  (map ? "map of " : "array of ") + std::to_string(n) + (map ? " entries" : " elements"));
    }
    // Keys and values count separately. Doubling cannot overflow, because `n` was just held to
    // half the remaining bytes.
    return map ? 2 * n : n;
  };

  // Both small integer forms are the marker alone, so nothing more has to be passed.
  if (m <= 0x7f || m >= 0xe0) return 0;
  if ((m & 0xf0) == 0x80) return container(true, m & 0x0f);
  if ((m & 0xf0) == 0x90) return container(false, m & 0x0f);
  if ((m & 0xe0) == 0xa0) {
    if (auto b = take(m & 0x1f, start); !b) return std::unexpected(b.error());
    return 0;
  }
  switch (m) {
    case 0xc0:
    case 0xc2:
    case 0xc3: return 0;
    case 0xc4:
    case 0xc5:
    case 0xc6: return bytes(std::size_t{1} << (m - 0xc4));
    case 0xd9:
    case 0xda:
    case 0xdb: return bytes(std::size_t{1} << (m - 0xd9));
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      auto n = read_uint(std::size_t{1} << (m - 0xc7), start);
      if (!n) return std::unexpected(n.error());
      return ext(*n);
    }
    case 0xca: return fixed(4);
    case 0xcb: return fixed(8);
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: return fixed(std::size_t{1} << (m - 0xcc));
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: return fixed(std::size_t{1} << (m - 0xd0));
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: return ext(std::size_t{1} << (m - 0xd4));
    case 0xdc:
    case 0xdd: {
      auto n = read_uint(m == 0xdc ? 2 : 4, start);
      if (!n) return std::unexpected(n.error());
      return container(false, *n);
    }
    case 0xde:
    case 0xdf: {
      auto n = read_uint(m == 0xde ? 2 : 4, start);
      if (!n) return std::unexpected(n.error());
      return container(true, *n);
    }
    default: return std::unexpected(MsgpackError(Kind::InvalidMarker, start, "0xc1"));
  }
}

// Skips `count` consecutive items with everything nested in them, using an explicit stack instead
// of recursion. For `[1, [2, 3]]` and a count of 1, the outer header saves 0 and sets `left` to 2;
// the inner one does the same; when `left` reaches 0 both saved zeros are popped and the loop
// ends. A count of 0 reads nothing. After an error the position stays where the failing step left
// it.
std::expected<void, MsgpackError> PullReader::skip(std::size_t depth, std::uint64_t count) {
  // Items still to skip in each container entered, innermost last; never deeper than the bound.
  std::vector<std::uint64_t> open;
  std::uint64_t left = count;
  for (;;) {
    // A loop and not an `if`, because one item can finish several enclosing containers at once.
    while (left == 0) {
      if (open.empty()) return {};
      left = open.back();
      open.pop_back();
    }
    --left;
    // Each open container adds one level to the caller's depth, so the limit applies as it does
    // when reading.
    auto inner = step(depth + open.size());
    if (!inner) return std::unexpected(inner.error());
    // An empty container returns 0 and is finished already, so it is not pushed.
    if (*inner > 0) {
      open.push_back(left);
      left = *inner;
    }
  }
}

// --- writer ---------------------------------------------------------------------------------------

namespace {

// The stream interface that msgpack-cxx's packer expects: it calls `write` for each piece of
// output, which is appended to the borrowed buffer.
struct BytesStream {
  Bytes* out;
  void write(const char* p, std::size_t n) { out->insert(out->end(), p, p + n); }
};

// MessagePack length fields are at most 32 bits wide. Cutting a longer size down would produce a
// header that does not match its body, so the process logs the length and stops instead.
std::uint32_t checked_len(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    log::error("MessagePack item too long to encode", {{"len", n}});
    std::abort();
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

// This and the methods below append to `out_` and return the writer, so calls can be chained and
// the bytes follow call order. The packer keeps a reference to `s`, which therefore has to be a
// named local.
Writer& Writer::nil() {
  BytesStream s{&out_};
  ::msgpack::packer<BytesStream>(s).pack_nil();
  return *this;
}

Writer& Writer::boolean(bool b) {
  BytesStream s{&out_};
  if (b) {
    ::msgpack::packer<BytesStream>(s).pack_true();
  } else {
    ::msgpack::packer<BytesStream>(s).pack_false();
  }
  return *this;
}

// The packer picks the shortest form that fits, so the width of the argument is not preserved: 5
// becomes the single byte 0x05.
Writer& Writer::int64(std::int64_t i) {
  BytesStream s{&out_};
  ::msgpack::packer<BytesStream>(s).pack_int64(i);
  return *this;
}

Writer& Writer::uint64(std::uint64_t u) {
  BytesStream s{&out_};
  ::msgpack::packer<BytesStream>(s).pack_uint64(u);
  return *this;
}

// Written by hand: msgpack-cxx's packer turns whole-number floats into integers, and the width
// of a float is part of a record's format.
Writer& Writer::f32(float f) {
  // The bits go out most significant byte first: 1.0f is 0x3f800000 and is written as ca 3f 80 00
  // 00.
  const auto bits = std::bit_cast<std::uint32_t>(f);
  out_.push_back(0xca);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(bits >> shift));
  return *this;
}

Writer& Writer::f64(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  // The double's marker, followed by eight bytes in the same order; 1.0 starts cb 3f f0.
  out_.push_back(0xcb);
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(bits >> shift));
  return *this;
}

Writer& Writer::str(std::string_view str) {
  BytesStream s{&out_};
  ::msgpack::packer<BytesStream>(s).pack_str(checked_len(str.size())).pack_str_body(str.data(), checked_len(str.size()));
  return *this;
}

Writer& Writer::bin(ByteSpan b) {
  BytesStream s{&out_};
  ::msgpack::packer<BytesStream>(s)
      .pack_bin(checked_len(b.size()))
      .pack_bin_body(reinterpret_cast<const char*>(b.data()), checked_len(b.size()));
  return *this;
}

// Writes just the header. The caller must follow it with exactly `n` values, which is not checked
// here; otherwise a reader takes later values for elements or runs out of input.
Writer& Writer::array_header(std::uint32_t n) {
  BytesStream s{&out_};
  ::msgpack::packer<BytesStream>(s).pack_array(n);
  return *this;
}

// `n` counts entries, so `2 * n` values must follow, each key directly before its value.
Writer& Writer::map_header(std::uint32_t n) {
  BytesStream s{&out_};
  ::msgpack::packer<BytesStream>(s).pack_map(n);
  return *this;
}

Writer& Writer::ext(std::int8_t type, ByteSpan data) {
  BytesStream s{&out_};
  ::msgpack::packer<BytesStream>(s)
      .pack_ext(checked_len(data.size()), type)
      .pack_ext_body(reinterpret_cast<const char*>(data.data()), checked_len(data.size()));
  return *this;
}

// Inserted without inspection, so `encoded` should hold complete values. After a header, each of
// them counts as one element. The span must not point into this writer's own buffer, which may be
// reallocated during the insert.
Writer& Writer::raw(ByteSpan encoded) {
  out_.insert(out_.end(), encoded.begin(), encoded.end());
  return *this;
}

// Writes a whole tree by calling itself for elements, keys and values. The dereferences are sound
// because `type()` has already established which alternative is stored.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Nil: return nil();
    case Value::Type::Bool: return boolean(*v.as_bool());
    case Value::Type::Int:
      // Unsigned is tried first because values above the signed 64-bit maximum have no `as_i64`;
      // what is left for the signed call is negative.
      if (auto u = v.as_u64()) return uint64(*u);
      return int64(*v.as_i64());
    case Value::Type::Float32: return f32(*v.as_f32());
    case Value::Type::Float64: return f64(*v.as_f64());
    case Value::Type::Str: return str(*v.as_str());
    case Value::Type::Bin: return bin(*v.as_bin());
    case Value::Type::Array:
      array_header(checked_len(v.as_array()->size()));
      for (const auto& item : *v.as_array()) value(item);
      return *this;
    case Value::Type::Map:
      map_header(checked_len(v.as_map()->size()));
      // Entries are written in stored order without sorting or removing repeats, so equal maps in
      // a different order encode differently.
      for (const auto& [k, item] : *v.as_map()) {
        value(k);
        value(item);
      }
      return *this;
    case Value::Type::Ext: return ext(v.as_ext()->type, v.as_ext()->data);
  }
  return *this;
}

Bytes encode(const Value& v) { return Writer().value(v).take(); }

// --- field readers --------------------------------------------------------------------------------

const Value* get_field(const Value& record, std::string_view name, std::size_t index) {
  // A record may be a map, searched by `name`, or an array, addressed by `index`; the argument
  // that does not apply is ignored. A null result means that the field is absent or that the
  // record is neither kind.
  if (const auto* m = record.as_map()) {
    for (const auto& [k, v] : *m) {
      if (auto s = k.as_str(); s && *s == name) return &v;
      // Keys written as raw bytes by older writers.
      if (auto b = k.as_bin();
          b && b->size() == name.size() && std::memcmp(b->data(), name.data(), name.size()) == 0) {
        return &v;
      }
    }
    return nullptr;
  }
  // An array shorter than expected reports its later fields as absent instead of reading past the
  // end.
  if (const auto* a = record.as_array()) return index < a->size() ? &(*a)[index] : nullptr;
  return nullptr;
}

template <>
std::optional<bool> as<bool>(const Value& v) {
  return v.as_bool();
}

template <>
std::optional<std::int64_t> as<std::int64_t>(const Value& v) {
  return v.as_i64();
}

template <>
std::optional<std::uint64_t> as<std::uint64_t>(const Value& v) {
  return v.as_u64();
}

namespace {
template <class T>
std::optional<T> narrow_unsigned(const Value& v) {
  auto u = v.as_u64();
  // Out-of-range numbers are refused, not wrapped: 300 as `std::uint8_t` gives nothing, where a
  // plain cast would give 44. Negative numbers already fail in `as_u64`.
  if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*u);
}
}  // namespace

template <>
std::optional<std::uint32_t> as<std::uint32_t>(const Value& v) {
  return narrow_unsigned<std::uint32_t>(v);
}

template <>
std::optional<std::uint16_t> as<std::uint16_t>(const Value& v) {
  return narrow_unsigned<std::uint16_t>(v);
}

template <>
std::optional<std::uint8_t> as<std::uint8_t>(const Value& v) {
  return narrow_unsigned<std::uint8_t>(v);
}

template <>
std::optional<double> as<double>(const Value& v) {
  // Integers are accepted as well, because a whole number may have been stored in integer form.
  // The unsigned step is reached for values above the signed maximum; integers beyond 2^53 may be
  // rounded.
  if (auto d = v.as_f64()) return d;
  if (auto i = v.as_i64()) return static_cast<double>(*i);
  if (auto u = v.as_u64()) return static_cast<double>(*u);
  return std::nullopt;
}

template <>
std::optional<std::string> as<std::string>(const Value& v) {
  // Binary data is not accepted as text, although `as<Bytes>` below does take a string.
  if (auto s = v.as_str()) return std::string(*s);
  return std::nullopt;
}

template <>
std::optional<Bytes> as<Bytes>(const Value& v) {
  // Copies the data out, so the result does not depend on the lifetime of the Value. Strings are
  // taken byte for byte.
  if (auto b = v.as_bin()) return Bytes(b->begin(), b->end());
  if (auto s = v.as_str()) return Bytes(s->begin(), s->end());
  return std::nullopt;
}

}  // namespace cvn::platform::msgpack
