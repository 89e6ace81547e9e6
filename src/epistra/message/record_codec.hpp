// The record codec of the message service's stored files: records written as maps keyed by field
// name, read from maps or arrays over the bounded pull reader. Owned by epistra_message; the relay
// store, the admission store and the router's state files use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/msgpack.hpp"

namespace epistra::message::record_codec {

namespace mp = cvn::platform::msgpack;

class RecordError {
 public:
  enum class Kind {
    Syntax,          // the bytes are no well-formed value (cut short, bad marker, too deep)
    MissingField,    // "missing field `x`"
    DuplicateField,  // "duplicate field `x`"
    InvalidLength,   // an array or bin shorter (or otherwise sized) than the field asks
    LengthMismatch,  // a record array with more items than the record has fields
    InvalidType,     // a value of a type the field does not take
    InvalidValue,    // the right type, a value out of range
    UnknownVariant,  // an enumeration name that names no variant
    TrailingBytes,   // bytes after the record
  };

  RecordError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static RecordError from_msgpack(const mp::MsgpackError& e);

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

  friend bool operator==(const RecordError&, const RecordError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, RecordError>;

// A record's name (for length errors) and its field names in field order (at most 64 fields).
struct StructShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  // Every field has a default: an array may hold fewer elements than there are fields, a map may
  // leave any out.
  bool defaults = false;
};

// How a bin value fills a fixed-size byte field: exactly its size, or at least it (first bytes taken).
// Refused: only the integer array is taken (files that never held byte fields as bin).
enum class BinLength : std::uint8_t { Exact, AtLeast, Refused };

// Reads one record from a whole input. `depth` arguments count the containers a value sits in
// (0 for the record itself); the nesting bound is the caller's.
class RecordReader {
 public:
  RecordReader(cvn::ByteSpan input, std::size_t max_depth);

  // A record as a map (keys: field name as str or bin, or the field's position as an unsigned
  // integer; unknown names and positions are skipped with their values) or as an array of exactly
  // the field count. `field(i)` reads field i's value at depth + 1, once per appearance.
  template <class F>
  Result<void> read_struct(std::size_t depth, const StructShape& shape, F&& field) {
    return read_struct(depth, shape, 0, std::forward<F>(field));
  }
  // The same, where the fields whose bits are set in `optional` may be missing from a map.
  template <class F>
  Result<void> read_struct(std::size_t depth, const StructShape& shape, std::uint64_t optional, F&& field);

  // An integer of any encoding whose value is at most `max`; `type_name` names the field's type.
  Result<std::uint64_t> read_uint(std::size_t depth, std::uint64_t max, std::string_view type_name);
  // Any number, as a 64-bit float.
  Result<double> read_f64(std::size_t depth);
  Result<bool> read_bool(std::size_t depth);
  // A str, or a bin holding UTF-8.
  Result<std::string> read_text(std::size_t depth);
  // A str holding UTF-8, or a bin of any bytes (a path as a foreign writer may store it).
  Result<std::string> read_path(std::size_t depth);
  // As read_text, or nil (none).
  Result<std::optional<std::string>> read_optional_text(std::size_t depth);
  // An array of exactly out.size() integers 0..255, or a bin (see BinLength).
  Result<void> read_bytes(std::size_t depth, std::span<std::uint8_t> out, BinLength bin = BinLength::Exact);
  // As read_bytes, or nil: gives whether bytes were read.
  Result<bool> read_optional_bytes(std::size_t depth, std::span<std::uint8_t> out, BinLength bin = BinLength::Exact);
  // A unit enumeration: its variant name (str or bin), its index as an unsigned integer, or a
  // one-entry map from either to nil. Gives the variant's index.
  Result<std::size_t> read_enum(std::size_t depth, std::span<const std::string_view> variants);
  // A nil value is taken and gives true; any other value is left to be read and gives false.
  Result<bool> take_nil(std::size_t depth);
  // The header of an array or a map: its element or entry count (they follow at depth + 1); any
  // other value is a type error (naming `expected` for a map).
  Result<std::uint64_t> read_array_len(std::size_t depth);
  Result<std::uint64_t> read_map_len(std::size_t depth, std::string_view expected = "a map");
  // A byte string of any length: a bin, or an array of integers 0..255.
  Result<cvn::Bytes> read_byte_string(std::size_t depth);
  // The record must have used the whole input.
  Result<void> finish() const;

 private:
  struct StructForm {
    bool map;
    std::uint64_t count;
  };
  Result<StructForm> open_struct(std::size_t depth, const StructShape& shape);
  // A map key: the field it names, or the field count for a key to skip.
  Result<std::size_t> read_key(std::size_t depth, const StructShape& shape);
  Result<void> skip(std::size_t depth);
  Result<std::string> text_from(const mp::PullReader::Item& item);
  Result<void> bytes_from(const mp::PullReader::Item& item, std::size_t depth, std::span<std::uint8_t> out,
                          BinLength bin);
  static RecordError missing(std::string_view field);
  static RecordError duplicate(std::string_view field);
  Result<std::size_t> variant_identifier(const mp::PullReader::Item& item,
                                         std::span<const std::string_view> variants) const;

  cvn::ByteSpan input_;
  mp::PullReader reader_;
  std::size_t size_;
};

template <class F>
Result<void> RecordReader::read_struct(std::size_t depth, const StructShape& shape, std::uint64_t optional,
                                       F&& field) {
  auto form = open_struct(depth, shape);
  if (!form) return std::unexpected(form.error());
  if (!form->map) {
    for (std::size_t i = 0; i < form->count; ++i) {
      if (auto r = field(i); !r) return r;
    }
    return {};
  }
  std::uint64_t seen = 0;
  for (std::uint64_t entry = 0; entry < form->count; ++entry) {
    auto key = read_key(depth + 1, shape);
    if (!key) return std::unexpected(key.error());
    if (*key >= shape.fields.size()) {
      if (auto r = skip(depth + 1); !r) return r;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << *key;
    if (seen & bit) return std::unexpected(duplicate(shape.fields[*key]));
    seen |= bit;
    if (auto r = field(*key); !r) return r;
  }
  for (std::size_t i = 0; i < shape.fields.size() && !shape.defaults; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (!(seen & bit) && !(optional & bit)) return std::unexpected(missing(shape.fields[i]));
  }
  return {};
}

// Writes a fixed-size byte field as an array of integers (header 0xdc for 16 and 32 bytes), each
// byte in its shortest unsigned form.
void write_byte_array(mp::Writer& w, cvn::ByteSpan bytes);

// How a record is written: a map keyed by field name (fixstr keys) in field order, or an array of
// its fields in field order.
enum class Form : std::uint8_t { Map, Array };
void write_struct_header(mp::Writer& w, Form form, std::uint32_t fields);
// The key before a field's value; nothing in array form.
void write_field_name(mp::Writer& w, Form form, std::string_view name);

}  // namespace epistra::message::record_codec
