// What every native routing table file shares: records written as positional arrays with byte
// strings as arrays of integers, the crash-safe replacement of the whole file, and a reader that
// takes records in array or map form straight from the bytes, one item at a time.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/transport/persistence/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::transport::persistence {

// Arrays and maps nest at most this deep in a routing-state file; one level more is refused.
inline constexpr std::size_t kNativeNestingLimit = 1023;

// --- writing ------------------------------------------------------------------------------------

// A byte string as an array of integers, each in its shortest form.
void write_byte_array(platform::msgpack::Writer& w, ByteSpan bytes);
// The same, or nil.
void write_optional_byte_array(platform::msgpack::Writer& w, const std::optional<Bytes>& bytes);

// Replaces `target` whole with `encoded` through the crash-safe writer; refused for a file that
// was too large to load.
std::expected<void, PersistenceError> write_encoded(const std::filesystem::path& target, ByteSpan encoded);

// Encodes a table record (`encode(record)`, found with the record) and replaces `target` with it.
template <class Record>
std::expected<void, PersistenceError> atomic_write(const std::filesystem::path& target, const Record& record) {
  return write_encoded(target, encode(record));
}

// A dynamic value in its own MessagePack forms (byte strings as bin), replacing `target`.
std::expected<void, PersistenceError> write_value_file(const std::filesystem::path& target,
                                                       const platform::msgpack::Value& value);

// The most a routing state file is read to. The largest the writer makes stay well below it: the
// hash list at its 2,000,000 entries is 64 MB, and the path table, the announce cache and the
// tunnel table at their 100,000 records (MTU-sized packets, byte strings written as arrays of up
// to two bytes per byte) stay under about 150 MB each.
inline constexpr std::uint64_t kRoutingStateFileLimit = 512ull * 1024 * 1024;

// The whole file, at most kRoutingStateFileLimit bytes; a missing file is an Io error too (callers
// look first). A longer file is refused unread ("file exceeds <limit>-byte limit", with a warning
// naming it) and from then on left as it is: no save of this process replaces it.
std::expected<Bytes, PersistenceError> read_whole_file(const std::filesystem::path& path);

// --- reading ------------------------------------------------------------------------------------

// The fields of a record: names in declaration order, how many leading ones an array must hold,
// which ones a map must hold, and what the first field expects (a bin given as a record is read
// as an array of its byte values and fails there).
struct RecordShape {
  std::string_view name;  // "PersistedPathEntry"
  std::span<const std::string_view> fields;
  std::size_t required_in_array;
  std::span<const bool> required_in_map;
  std::string_view first_field_expects;
};

class NativeReader {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;  // the decoder's message on failure

  explicit NativeReader(ByteSpan input);

  // Unsigned integers up to `max` ("u8", "u32", "u64" name them in messages).
  Result<std::uint64_t> read_uint(std::size_t depth, std::uint64_t max, std::string_view what);
  // A float of either width or any integer.
  Result<double> read_f64(std::size_t depth);
  // An array of integers 0 to 255, or a bin.
  Result<Bytes> read_bytes(std::size_t depth);
  Result<std::optional<Bytes>> read_optional_bytes(std::size_t depth);
  Result<bool> read_bool(std::size_t depth);
  // A float of either width or any integer; nil is none.
  Result<std::optional<double>> read_optional_f64(std::size_t depth);
  // A str, or a bin holding UTF-8; nil is none.
  Result<std::optional<std::string>> read_optional_str(std::size_t depth);

  // A sequence: its elements, each read by `element(depth + 1)`. `element_expects` names what an
  // element is, for a bin given in its place.
  template <class F>
  Result<void> read_sequence(std::size_t depth, std::string_view element_expects, F&& element) {
    auto head = next(depth);
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->type == platform::msgpack::Value::Type::Bin) {
      if (head->bytes.empty()) return {};
      return std::unexpected(byte_as_element(head->bytes[0], element_expects));
    }
    if (head->type != platform::msgpack::Value::Type::Array) return std::unexpected(invalid_type(*head, "a sequence"));
    for (std::uint64_t i = 0; i < head->count; ++i) {
      if (auto r = element(depth + 1); !r) return r;
    }
    return {};
  }

  // A record in array or map form: `field(index, depth + 1)` reads the value of each field the
  // input holds, once. `present` tells which fields were there (the rest keep their absent value).
  template <class F>
  Result<void> read_record(std::size_t depth, const RecordShape& shape, F&& field) {
    auto head = next(depth);
    if (!head) return std::unexpected(std::move(head.error()));
    const std::size_t n = shape.fields.size();
    switch (head->type) {
      case platform::msgpack::Value::Type::Array: {
        const std::uint64_t count = head->count;
        for (std::size_t i = 0; i < n && i < count; ++i) {
          if (auto r = field(i, depth + 1); !r) return r;
        }
        if (count < shape.required_in_array) return std::unexpected(invalid_length(count, shape));
        if (count > n) return std::unexpected(incorrect_length(n));
        return {};
      }
      case platform::msgpack::Value::Type::Map: {
        std::uint64_t seen = 0;
        for (std::uint64_t e = 0; e < head->count; ++e) {
          auto index = read_key(depth + 1, shape);
          if (!index) return std::unexpected(std::move(index.error()));
          if (*index >= n) {
            if (auto r = skip(depth + 1); !r) return r;
            continue;
          }
          if ((seen >> *index) & 1U) return std::unexpected(duplicate_field(shape.fields[*index]));
          seen |= std::uint64_t{1} << *index;
          if (auto r = field(*index, depth + 1); !r) return r;
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (shape.required_in_map[i] && ((seen >> i) & 1U) == 0) return std::unexpected(missing_field(shape.fields[i]));
        }
        return {};
      }
      case platform::msgpack::Value::Type::Bin:
        if (head->bytes.empty()) return std::unexpected(invalid_length(0, shape));
        return std::unexpected(byte_as_element(head->bytes[0], shape.first_field_expects));
      default: return std::unexpected(invalid_type(*head, record_name(shape)));
    }
  }

  Result<platform::msgpack::PullReader::Item> next(std::size_t depth);
  Result<void> skip(std::size_t depth);

 private:
  // The field a map key names: by name (str or bin) or by position; n (one past) for none.
  Result<std::size_t> read_key(std::size_t depth, const RecordShape& shape);
  std::string translate(const platform::msgpack::MsgpackError& e) const;
  // The elements of an array of `count` byte values: the plain one- and two-byte forms are taken
  // straight from the input and the reader moved past them; any other element goes through the
  // reader, which accepts or names it.
  Result<void> read_byte_elements(std::size_t depth, std::uint64_t count, Bytes& out);
  std::size_t position() const { return base_ + reader_.pos(); }
  void move_to(std::size_t at);
  static std::string record_name(const RecordShape& shape);
  static std::string invalid_type(const platform::msgpack::PullReader::Item& item, std::string_view expected);
  static std::string invalid_length(std::uint64_t count, const RecordShape& shape);
  static std::string incorrect_length(std::size_t fields);
  static std::string duplicate_field(std::string_view name);
  static std::string missing_field(std::string_view name);
  static std::string byte_as_element(std::uint8_t byte, std::string_view expected);

  ByteSpan input_;
  std::size_t base_ = 0;  // where `reader_` starts in `input_`
  platform::msgpack::PullReader reader_;
};

}  // namespace cvn::transport::persistence
