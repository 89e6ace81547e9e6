// The record codec: reading records from maps or arrays over the pull reader, writing byte fields.
#include "epistra/message/record_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "cvn/platform/utf8.hpp"

namespace epistra::message::record_codec {

using Item = mp::PullReader::Item;
using Type = mp::Value::Type;
using Kind = RecordError::Kind;

namespace {

// What an unexpected value was, for "invalid type" texts.
std::string codec_describe(const Item& item) {
  // An integer prints through its unsigned value when it has one and through the signed one
  // otherwise, so -3 gives "integer `-3`". The signed-form suffix matters where the encoding
  // itself is refused: without it, a key rejected for its encoding would read like a perfectly
  // good index.
  switch (item.type) {
    case Type::Nil: return "nil";
    case Type::Bool: return fmt::format("boolean `{}`", *item.scalar.as_bool());
    case Type::Int: {
      const std::string value = item.scalar.as_u64() ? std::to_string(*item.scalar.as_u64())
                                                      : std::to_string(*item.scalar.as_i64());
      return item.signed_form ? fmt::format("integer `{}` in signed form", value) : fmt::format("integer `{}`", value);
    }
    case Type::Float32:
    case Type::Float64: return fmt::format("floating point `{}`", *item.scalar.as_f64());
    case Type::Str: return "string";
    case Type::Bin: return "byte array";
    case Type::Array: return "sequence";
    case Type::Map: return "map";
    case Type::Ext: return "extension";
  }
  // Reached only if the type holds a value outside the enumeration; the switch has no default, so
  // a compiler can warn when a new type is left out.
  return "value";
}

RecordError codec_invalid_type(const Item& item, std::string_view expected) {
  return RecordError(Kind::InvalidType, fmt::format("invalid type: {}, expected {}", codec_describe(item), expected));
}

// The sizes are compared first because std::equal is given no end for name. The cast to unsigned
// matters where char is signed: without it a byte of 0x80 or more in a name would never match.
bool codec_name_is(cvn::ByteSpan bytes, std::string_view name) {
  return bytes.size() == name.size() && std::equal(bytes.begin(), bytes.end(), name.begin(),
                                                   [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); });
}

}  // namespace

// Every reader failure becomes a Syntax error. An input that stops early and a header that claims
// more than is left get the same text, since both mean that the data ran out.
RecordError RecordError::from_msgpack(const mp::MsgpackError& e) {
  using MK = mp::MsgpackError::Kind;
  switch (e.kind()) {
    case MK::Truncated:
    case MK::LengthExceedsInput: return RecordError(Kind::Syntax, "unexpected end of data");
    case MK::DepthExceeded: return RecordError(Kind::Syntax, "depth limit exceeded");
    default: return RecordError(Kind::Syntax, e.message());
  }
}

// Only views are kept, so the input must outlive the reader. input_ and reader_ cover the same
// bytes, which lets take_nil use the reader's position as an index into input_.
RecordReader::RecordReader(cvn::ByteSpan input, std::size_t max_depth)
    : input_(input), reader_(input, mp::Limits{input.size(), max_depth}), size_(input.size()) {}

RecordError RecordReader::missing(std::string_view field) {
  return RecordError(Kind::MissingField, fmt::format("missing field `{}`", field));
}

// read_struct raises this before the repeated value is read. A field given once by name and once
// by position also counts as repeated, since read_key turns both keys into the same index.
RecordError RecordReader::duplicate(std::string_view field) {
  return RecordError(Kind::DuplicateField, fmt::format("duplicate field `{}`", field));
}

// Reads only the header and leaves the entries or elements to read_struct. A map is accepted with
// any count, because absent and unknown fields only show up once its keys are read.
Result<RecordReader::StructForm> RecordReader::open_struct(std::size_t depth, const StructShape& shape) {
  // Fields seen are kept as bits of one word.
  if (shape.fields.size() > 64) std::abort();
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  const std::size_t fields = shape.fields.size();
  if (item->type == Type::Map) return StructForm{true, item->count};
  if (item->type != Type::Array) return std::unexpected(codec_invalid_type(*item, fmt::format("struct {}", shape.name)));
  // An array has no keys, so its elements fill the fields from the front and a short one leaves
  // out the last fields. With three fields, two elements pass only if the shape has defaults, and
  // then read_struct calls back for fields 0 and 1 alone. The optional bits of read_struct play no
  // part here: they excuse fields missing from a map, not from an array.
  if (item->count < fields && !shape.defaults) {
    return std::unexpected(RecordError(
        Kind::InvalidLength,
        fmt::format("invalid length {}, expected struct {} with {} element{}", item->count, shape.name, fields,
                    fields == 1 ? "" : "s")));
  }
  // Too many elements are refused even when the shape has defaults, since there is no field to
  // hand the extra ones to.
  if (item->count > fields) {
    return std::unexpected(RecordError(
        Kind::LengthMismatch,
        fmt::format("array length mismatch: {} items, struct {} has {} element{}", item->count, shape.name, fields,
                    fields == 1 ? "" : "s")));
  }
  return StructForm{false, item->count};
}

// Gives an index into shape.fields, with the field count standing for an unknown key. An unknown
// key is no error: read_struct sees an index past the end and skips the value that follows. Since
// keys may be positions, reordering a shape's fields changes the meaning of maps that use them, as
// it does for arrays.
Result<std::size_t> RecordReader::read_key(std::size_t depth, const StructShape& shape) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  const std::size_t fields = shape.fields.size();
  switch (item->type) {
    case Type::Str:
    case Type::Bin:
      for (std::size_t i = 0; i < fields; ++i) {
        if (codec_name_is(item->bytes, shape.fields[i])) return i;
      }
      return fields;
    case Type::Int:
      // A position is an unsigned integer; a signed encoding is refused even for a value >= 0.
      if (!item->signed_form) {
        const std::uint64_t position = *item->scalar.as_u64();
        // The comparison is made in 64 bits before the cast, so a huge position cannot be narrowed
        // into a valid index.
        return position < fields ? static_cast<std::size_t>(position) : fields;
      }
      [[fallthrough]];
    default: return std::unexpected(codec_invalid_type(*item, "field identifier"));
  }
}

Result<void> RecordReader::skip(std::size_t depth) {
  if (auto r = reader_.skip(depth); !r) return std::unexpected(RecordError::from_msgpack(r.error()));
  return {};
}

// Unlike a key, a value may come in a signed encoding: 5 stored in signed form passes. With max
// 255, both 300 and -1 give InvalidValue rather than InvalidType, because -1 has no unsigned
// value. Callers rely on the bound when they narrow the result.
Result<std::uint64_t> RecordReader::read_uint(std::size_t depth, std::uint64_t max, std::string_view type_name) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  if (item->type != Type::Int) return std::unexpected(codec_invalid_type(*item, type_name));
  auto value = item->scalar.as_u64();
  if (!value || *value > max) {
    return std::unexpected(RecordError(Kind::InvalidValue, fmt::format("invalid value: {}, expected {}",
                                                                       codec_describe(*item), type_name)));
  }
  return *value;
}

// Integers are accepted too. The unsigned value is tried first, so the signed branch only serves
// negative numbers. Integers of magnitude above 2^53 may be rounded, as a double cannot hold all
// of them.
Result<double> RecordReader::read_f64(std::size_t depth) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  switch (item->type) {
    case Type::Float32:
    case Type::Float64: return *item->scalar.as_f64();
    case Type::Int:
      if (auto u = item->scalar.as_u64()) return static_cast<double>(*u);
      return static_cast<double>(*item->scalar.as_i64());
    default: return std::unexpected(codec_invalid_type(*item, "f64"));
  }
}

Result<bool> RecordReader::read_bool(std::size_t depth) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  if (item->type != Type::Bool) return std::unexpected(codec_invalid_type(*item, "a boolean"));
  return *item->scalar.as_bool();
}

Result<std::string> RecordReader::read_text(std::size_t depth) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  return text_from(*item);
}

Result<std::string> RecordReader::read_path(std::size_t depth) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  // Must come before text_from, which also takes a bin but insists on UTF-8. Here the bytes are
  // kept as they are, so callers must not assume that a path is valid text.
  if (item->type == Type::Bin) return std::string(item->bytes.begin(), item->bytes.end());
  if (item->type != Type::Str) return std::unexpected(codec_invalid_type(*item, "a path"));
  return text_from(*item);
}

Result<std::optional<std::string>> RecordReader::read_optional_text(std::size_t depth) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  // Nil has to be caught before text_from, which would refuse it as a type error. An empty string
  // is still a value and stays distinct from none.
  if (item->type == Type::Nil) return std::optional<std::string>();
  auto text = text_from(*item);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Works on an item already taken from the reader, so callers can first check for nil or a bin. The
// result is a copy and does not depend on the input's lifetime.
Result<std::string> RecordReader::text_from(const Item& item) {
  if (item.type != Type::Str && item.type != Type::Bin) return std::unexpected(codec_invalid_type(item, "a string"));
  if (!cvn::platform::utf8::valid(item.bytes)) {
    return std::unexpected(RecordError(Kind::InvalidValue, "invalid value: bytes that are no UTF-8, expected a string"));
  }
  return std::string(item.bytes.begin(), item.bytes.end());
}

Result<void> RecordReader::read_bytes(std::size_t depth, std::span<std::uint8_t> out, BinLength bin) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  return bytes_from(*item, depth, out, bin);
}

// When nil gives false, out is left untouched, so the caller must look at the result before using
// the buffer.
Result<bool> RecordReader::read_optional_bytes(std::size_t depth, std::span<std::uint8_t> out, BinLength bin) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  if (item->type == Type::Nil) return false;
  if (auto r = bytes_from(*item, depth, out, bin); !r) return std::unexpected(r.error());
  return true;
}

// The item is only the header when the value is an array; its elements are still unread, which is
// why depth is passed along. On failure the contents of out must not be used, since an array may
// have filled part of it already.
Result<void> RecordReader::bytes_from(const Item& item, std::size_t depth, std::span<std::uint8_t> out,
                                      BinLength bin) {
  if (item.type == Type::Bin && bin == BinLength::Refused) {
    return std::unexpected(codec_invalid_type(item, fmt::format("an array of {} bytes", out.size())));
  }
  if (item.type == Type::Bin) {
    const std::size_t n = item.bytes.size();
    // A longer bin is refused unless the record says otherwise: cutting it would let a corrupt
    // record pass as a shorter, plausible one.
    if (n < out.size() || (bin == BinLength::Exact && n > out.size())) {
      return std::unexpected(
          RecordError(Kind::InvalidLength, fmt::format("invalid length {}, expected {} bytes", n, out.size())));
    }
    std::copy_n(item.bytes.begin(), out.size(), out.begin());
    return {};
  }
  if (item.type != Type::Array) return std::unexpected(codec_invalid_type(item, "a byte array"));
  // The bin setting does not loosen this: an array must match the field's size exactly, even under
  // AtLeast.
  if (item.count != out.size()) {
    return std::unexpected(RecordError(
        Kind::InvalidLength, fmt::format("invalid length {}, expected an array of {} bytes", item.count, out.size())));
  }
  for (auto& b : out) {
    // The limit of 255 makes the narrowing below lossless.
    auto v = read_uint(depth + 1, 255, "u8");
    if (!v) return std::unexpected(v.error());
    b = static_cast<std::uint8_t>(*v);
  }
  return {};
}

// Accepts the name or the unsigned index of a variant. Indexes follow the order of the variants
// list, so reordering it changes what stored indexes mean.
Result<std::size_t> RecordReader::variant_identifier(const Item& item,
                                                     std::span<const std::string_view> variants) const {
  if (item.type == Type::Str || item.type == Type::Bin) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (codec_name_is(item.bytes, variants[i])) return i;
    }
    std::string expected;
    for (const auto& v : variants) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", v);
    // The name comes from the input and may be a bin of any bytes, so it goes through display_text
    // before it enters the message. With variants a and b, the text ends in "expected one of `a`,
    // `b`".
    const std::string name = cvn::platform::utf8::display_text(std::string_view(
        reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size()));
    return std::unexpected(RecordError(
        Kind::UnknownVariant, fmt::format("unknown variant `{}`, expected {}{}", name,
                                          variants.size() == 1 ? "" : "one of ", expected)));
  }
  if (item.type == Type::Int && !item.signed_form) {
    const std::uint64_t index = *item.scalar.as_u64();
    if (index < variants.size()) return static_cast<std::size_t>(index);
    return std::unexpected(RecordError(
        Kind::InvalidValue,
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, variants.size())));
  }
  return std::unexpected(codec_invalid_type(item, "variant identifier"));
}

Result<std::size_t> RecordReader::read_enum(std::size_t depth, std::span<const std::string_view> variants) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  // Anything but a map is a bare name or index; variant_identifier refuses the other types.
  if (item->type != Type::Map) return variant_identifier(*item, variants);
  if (item->count != 1) {
    return std::unexpected(RecordError(
        Kind::InvalidLength, fmt::format("invalid length {}, expected map with a single key", item->count)));
  }
  auto key = reader_.next(depth + 1);
  if (!key) return std::unexpected(RecordError::from_msgpack(key.error()));
  auto index = variant_identifier(*key, variants);
  if (!index) return index;
  // The value must be read even though it carries nothing: this checks that it is nil and moves
  // the reader past the map, so that the next read starts at the following value.
  auto value = reader_.next(depth + 1);
  if (!value) return std::unexpected(RecordError::from_msgpack(value.error()));
  if (value->type != Type::Nil) return std::unexpected(codec_invalid_type(*value, "unit variant"));
  return index;
}

Result<bool> RecordReader::take_nil(std::size_t depth) {
  // Looks at the marker byte (0xc0 is nil) without moving the reader, so after false the caller
  // can read the value as usual. The bounds test comes first; at the end of the input the result
  // is also false, and the caller's next read reports the error.
  if (reader_.pos() >= size_ || input_[reader_.pos()] != 0xc0) return false;
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  return true;
}

Result<std::uint64_t> RecordReader::read_array_len(std::size_t depth) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  if (item->type != Type::Array) return std::unexpected(codec_invalid_type(*item, "a sequence"));
  return item->count;
}

// The count is of entries, so the caller has to read a key and a value for each one before going
// on.
Result<std::uint64_t> RecordReader::read_map_len(std::size_t depth, std::string_view expected) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  if (item->type != Type::Map) return std::unexpected(codec_invalid_type(*item, expected));
  return item->count;
}

Result<cvn::Bytes> RecordReader::read_byte_string(std::size_t depth) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(RecordError::from_msgpack(item.error()));
  if (item->type == Type::Bin) return cvn::Bytes(item->bytes.begin(), item->bytes.end());
  if (item->type != Type::Array) return std::unexpected(codec_invalid_type(*item, "a byte array"));
  // The reader has checked the count against the remaining input (one byte per element at least).
  cvn::Bytes out;
  // Because the count is bounded by the input, a short input with a huge declared length cannot
  // force a large allocation here.
  out.reserve(static_cast<std::size_t>(item->count));
  for (std::uint64_t i = 0; i < item->count; ++i) {
    auto v = read_uint(depth + 1, 255, "u8");
    if (!v) return std::unexpected(v.error());
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  return out;
}

// Call this after the record has been read. read_struct does not check for leftovers itself, so
// without this call extra bytes go unnoticed: stopping at 10 of 12 bytes reports 2 trailing bytes.
Result<void> RecordReader::finish() const {
  if (reader_.pos() != size_) {
    return std::unexpected(
        RecordError(Kind::TrailingBytes, fmt::format("{} trailing bytes after the record", size_ - reader_.pos())));
  }
  return {};
}

void write_byte_array(mp::Writer& w, cvn::ByteSpan bytes) {
  // The header counts elements, not encoded bytes; the body can be up to twice as long as the
  // input.
  w.array_header(static_cast<std::uint32_t>(bytes.size()));
  // Each byte's shortest unsigned form (positive fixint, else uint 8), appended in one piece: large
  // state files hold hundreds of thousands of these fields.
  std::array<std::uint8_t, 128> body{};
  std::size_t used = 0;
  for (std::uint8_t b : bytes) {
    // Room for two bytes is required before each element, as it may need a prefix, so an element
    // is never split or written past the buffer. After 64 bytes of 0x80 or more the buffer is
    // full, and the 65th flushes it first.
    if (used + 2 > body.size()) {
      w.raw(cvn::ByteSpan(body.data(), used));
      used = 0;
    }
    // 0x7f is written as the single byte 7f, 0x80 as cc 80.
    if (b >= 0x80) body[used++] = 0xcc;
    body[used++] = b;
  }
  w.raw(cvn::ByteSpan(body.data(), used));
}

// The caller must then write exactly this many fields, each as write_field_name followed by its
// value.
void write_struct_header(mp::Writer& w, Form form, std::uint32_t fields) {
  if (form == Form::Map) {
    w.map_header(fields);
  } else {
    w.array_header(fields);
  }
}

// Doing nothing in array form lets one sequence of calls write both forms. The order of the calls
// matters for arrays, since the reader then identifies fields by position alone.
void write_field_name(mp::Writer& w, Form form, std::string_view name) {
  if (form == Form::Map) w.str(name);
}

}  // namespace epistra::message::record_codec
