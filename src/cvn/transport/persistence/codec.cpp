/*
 * Turns routing records into MessagePack and back, and moves whole state files between memory and
 * disk. On the way out, encoded bytes pass one gate that turns away targets found too large at
 * load time, then go to the atomic writer; the load side fills that process-wide list, so a
 * refusal takes effect only once the file has been read. On the way in, the typed readers pull one
 * item at a time, with the caller passing the nesting depth along. They share the place in the
 * input, so calls must follow the order of the encoded data. File failures come back as
 * PersistenceError, decoding failures as message text.
 */
#include "cvn/transport/persistence/codec.hpp"

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/utf8.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace cvn::transport::persistence {

namespace msgpack = platform::msgpack;
using ItemType = msgpack::Value::Type;

// MessagePack stores 0 to 127 as the byte itself and 128 to 255 as 0xCC followed by the byte. The
// two bytes 05 C8 therefore become 92 05 CC C8: an array header for two elements, then one and two
// bytes.
void write_byte_array(msgpack::Writer& w, ByteSpan bytes) {
  w.array_header(static_cast<std::uint32_t>(bytes.size()));
  // Up to two bytes per element, gathered in a block so each is not a call of its own.
  std::array<std::uint8_t, 128> block{};
  std::size_t used = 0;
  for (std::uint8_t b : bytes) {
    // Room for a full two-byte element is required before each one, whichever form it takes. With
    // 127 places used, 127 + 2 exceeds 128, so the block is emptied first and the writes below
    // cannot run past it.
    if (used + 2 > block.size()) {
      w.raw(ByteSpan(block.data(), used));
      used = 0;
    }
    if (b >= 0x80) block[used++] = 0xCC;
    block[used++] = b;
  }
  // Writes the part-filled last block; without it the header would announce more elements than
  // follow. Empty input leaves just the header.
  if (used > 0) w.raw(ByteSpan(block.data(), used));
}

// An empty byte string and an absent one stay distinct: the first is an array of zero elements,
// the second nil.
void write_optional_byte_array(msgpack::Writer& w, const std::optional<Bytes>& bytes) {
  if (bytes) {
    write_byte_array(w, *bytes);
  } else {
    w.nil();
  }
}

namespace {

// The routing state files this process refused for their size. One that could not be read must not
// be replaced by the smaller live tables, so it stays for its owner to look at.
struct OversizedStateFiles {
  std::mutex mu;
  // Entries are added and not taken out, so a refusal lasts as long as the process, even if the
  // file shrinks or is deleted meanwhile.
  std::set<std::string> paths;
};

// Initialisation of a function-local static is thread-safe, so the first load and the first save
// may race to get here; afterwards the mutex guards the set.
OversizedStateFiles& oversized_state_files() {
  static auto* files = new OversizedStateFiles();  // never destroyed: saves may run during exit
  return *files;
}

// Normalising works on the text alone: "a/./t" and "a/x/../t" both give "a/t", but links are not
// resolved and a relative path does not match its absolute form. Load and save must therefore name
// a file the same way for the refusal to be found.
std::string state_file_key(const std::filesystem::path& path) { return path.lexically_normal().string(); }

bool refused_for_size(const std::filesystem::path& path) {
  OversizedStateFiles& files = oversized_state_files();
  std::lock_guard lock(files.mu);
  return files.paths.contains(state_file_key(path));
}

// Puts the path on the list that `refused_for_size` consults and builds the error for the caller.
// The inner block ends the lock before the log call, so other saves do not wait on logging.
PersistenceError refuse_oversized(const std::filesystem::path& path) {
  {
    OversizedStateFiles& files = oversized_state_files();
    std::lock_guard lock(files.mu);
    files.paths.insert(state_file_key(path));
  }
  platform::log::warn("routing state file over its size limit; not loaded and left as it is",
                      {{"path", path.string()}, {"limit", kRoutingStateFileLimit}});
  return PersistenceError(PersistenceError::Io{platform::IoError(
      platform::IoError::Kind::InvalidData, "file exceeds " + std::to_string(kRoutingStateFileLimit) + "-byte limit")});
}

}  // namespace

// The refusal is checked before the writer is called, so a refused target is not touched at all.
// `atomic_write` and `write_value_file` both come through here and keep the same rule.
std::expected<void, PersistenceError> write_encoded(const std::filesystem::path& target, ByteSpan encoded) {
  if (refused_for_size(target)) {
    return std::unexpected(PersistenceError(PersistenceError::Io{platform::IoError(
        platform::IoError::Kind::InvalidData, "left as it is: the file was over its size limit when loaded")}));
  }
  if (auto w = identity::persistence::atomic_write(target.string(), encoded); !w) {
    return std::unexpected(PersistenceError(PersistenceError::Io{w.error()}));
  }
  return {};
}

std::expected<void, PersistenceError> write_value_file(const std::filesystem::path& target,
                                                       const msgpack::Value& value) {
  return write_encoded(target, msgpack::encode(value));
}

std::expected<Bytes, PersistenceError> read_whole_file(const std::filesystem::path& path) {
  // The size first, so an oversized file is refused without reading it; the bounded read still
  // catches one that grows meanwhile.
  if (auto st = platform::file::stat(path.string()); st && st->size > kRoutingStateFileLimit) {
    return std::unexpected(refuse_oversized(path));
  }
  auto bytes = identity::persistence::read_file_bounded(path.string(), kRoutingStateFileLimit);
  // InvalidData alone does not put a file on the refused list, since that would block its saves
  // for the rest of the run. The size is taken again, and only one above the limit counts; a file
  // of exactly the limit is accepted.
  if (!bytes && bytes.error().kind() == platform::IoError::Kind::InvalidData &&
      platform::file::stat(path.string()).value_or(platform::FileStatus{}).size > kRoutingStateFileLimit) {
    return std::unexpected(refuse_oversized(path));
  }
  if (!bytes) return std::unexpected(PersistenceError(PersistenceError::Io{bytes.error()}));
  // The read succeeded but holds no content object, which stands for a missing file; it becomes a
  // NotFound error so that callers get either bytes or an error.
  if (!*bytes) {
    return std::unexpected(PersistenceError(
        PersistenceError::Io{platform::IoError(platform::IoError::Kind::NotFound, "No such file or directory (os error 2)")}));
  }
  return std::move(**bytes);
}

// The reader keeps a view of the input, not a copy, so the caller's buffer must outlive it.
NativeReader::NativeReader(ByteSpan input)
    : input_(input), reader_(input, msgpack::Limits{input.size(), kNativeNestingLimit}) {}

// Error offsets count from where the current `reader_` starts, so `base_` is added before
// comparing with the whole input. With 50 bytes of input and `base_` at 40, a truncation at offset
// 10 is at the very end and gives the marker message, while one at offset 8 gives the other.
std::string NativeReader::translate(const msgpack::MsgpackError& e) const {
  using Kind = msgpack::MsgpackError::Kind;
  switch (e.kind()) {
    case Kind::Truncated:
      // Only a marker read starts at the very end of the input.
      return base_ + e.offset() >= input_.size() ? "I/O error while reading marker byte: failed to fill whole buffer"
                                         : "I/O error while reading non-marker bytes: failed to fill whole buffer";
    case Kind::LengthExceedsInput:
      // A container announcing more elements than bytes remain runs out where an element begins.
      return "I/O error while reading marker byte: failed to fill whole buffer";
    case Kind::DepthExceeded: return "depth limit exceeded";
    case Kind::InvalidMarker: return "wrong msgpack marker Reserved(0xc1)";
    default: return joined("uncategorized error: ", e.message());
  }
}

// `at` must be the start of an item and at most the input's size. Setting `base_` together with a
// reader that starts from zero keeps `position()` equal to the true place in `input_`.
void NativeReader::move_to(std::size_t at) {
  // The reader keeps nothing but its place (the depth comes with each call), so a fresh one over
  // the rest of the input carries on where the scan stopped.
  base_ = at;
  const ByteSpan rest = input_.subspan(at);
  reader_ = msgpack::PullReader(rest, msgpack::Limits{rest.size(), kNativeNestingLimit});
}

// Expects the array header to be consumed already and `count` to be its length. For the elements
// 05 CC C8 CD 00 07, the scan takes 5 and 200, stops at CD, and the reader then yields 7 from the
// three-byte form. On failure `out` is partly filled and must be discarded.
NativeReader::Result<void> NativeReader::read_byte_elements(std::size_t depth, std::uint64_t count, Bytes& out) {
  out.resize(static_cast<std::size_t>(count));
  std::size_t at = position();
  std::uint64_t i = 0;
  const std::size_t end = input_.size();
  for (; i < count && at < end; ++i) {
    const std::uint8_t m = input_[at];
    if (m < 0x80) {
      out[i] = m;
      at += 1;
    } else if (m == 0xCC && at + 1 < end) {
      out[i] = input_[at + 1];
      at += 2;
    } else {
      break;
    }
  }
  // The reader must catch up with the scan before it is used again, or it would decode the scanned
  // elements a second time.
  if (at != position()) move_to(at);
  // Once the scan has stopped, the remaining elements all go through the reader, which refuses
  // values over 255 and items that are not integers. They sit one level below the array, hence
  // `depth + 1`.
  for (; i < count; ++i) {
    auto b = read_uint(depth + 1, 0xFF, "u8");
    if (!b) return std::unexpected(std::move(b.error()));
    out[i] = static_cast<std::uint8_t>(*b);
  }
  return {};
}

// Takes the item for good: there is no peeking or stepping back, so a caller must decide
// everything from the item returned. For an array or map this is just the head, and the elements
// are still to be read.
NativeReader::Result<msgpack::PullReader::Item> NativeReader::next(std::size_t depth) {
  auto item = reader_.next(depth);
  if (!item) return std::unexpected(translate(item.error()));
  return std::move(*item);
}

NativeReader::Result<void> NativeReader::skip(std::size_t depth) {
  if (auto r = reader_.skip(depth); !r) return std::unexpected(translate(r.error()));
  return {};
}

namespace {

std::string describe_item(const msgpack::PullReader::Item& item) {
  switch (item.type) {
    case ItemType::Nil: return "nil";
    case ItemType::Bool: return *item.scalar.as_bool() ? "boolean `true`" : "boolean `false`";
    case ItemType::Int: {
      std::string out("integer `");
      // The unsigned view is tried first, as it covers the values above the signed range; a
      // negative number has none and falls to the signed one.
      if (auto u = item.scalar.as_u64()) {
        out.append(std::to_string(*u));
      } else {
        out.append(std::to_string(*item.scalar.as_i64()));
      }
      return out.append("`");
    }
    case ItemType::Float32:
    case ItemType::Float64: {
      std::array<char, 40> text{};
      // Seventeen significant digits identify a double exactly, so 0.1 shows as
      // 0.10000000000000001. The longest such text is 24 characters, well within the 40.
      std::snprintf(text.data(), text.size(), "%.17g", *item.scalar.as_f64());
      return std::string("floating point `").append(text.data()).append("`");
    }
    case ItemType::Str: return "a string";
    case ItemType::Bin: return "a byte array";
    case ItemType::Array: return "a sequence";
    case ItemType::Map: return "a map";
    case ItemType::Ext: return "an extension value";
  }
  return "a value";
}

// For an item of the right type whose value is out of range, where `invalid_type` is for the wrong
// type: 300 read as a u8 gives "invalid value: integer `300`, expected u8".
std::string invalid_value(const msgpack::PullReader::Item& item, std::string_view expected) {
  return describe_item(item).insert(0, "invalid value: ").append(", expected ").append(expected);
}

}  // namespace

std::string NativeReader::invalid_type(const msgpack::PullReader::Item& item, std::string_view expected) {
  return describe_item(item).insert(0, "invalid type: ").append(", expected ").append(expected);
}

std::string NativeReader::record_name(const RecordShape& shape) { return joined("struct ", shape.name); }

// Names the full number of fields, even where fewer would have been accepted: 2 elements for a
// record of 5 fields with 4 required reads "invalid length 2, expected struct ... with 5
// elements".
std::string NativeReader::invalid_length(std::uint64_t count, const RecordShape& shape) {
  std::string out("invalid length ");
  out.append(std::to_string(count)).append(", expected struct ").append(shape.name).append(" with ");
  return out.append(std::to_string(shape.fields.size())).append(" elements");
}

std::string NativeReader::incorrect_length(std::size_t fields) {
  return joined("array had incorrect length, expected ", std::to_string(fields));
}

std::string NativeReader::duplicate_field(std::string_view name) {
  return std::string("duplicate field `").append(name).append("`");
}

std::string NativeReader::missing_field(std::string_view name) {
  return std::string("missing field `").append(name).append("`");
}

std::string NativeReader::byte_as_element(std::uint8_t byte, std::string_view expected) {
  std::string out("invalid type: integer `");
  return out.append(std::to_string(byte)).append("`, expected ").append(expected);
}

// Consumes the whole key, so the reader stands at its value afterwards, and the caller must read
// or skip that value. In a record of 4 fields, the integer key 2 gives 2, while 9, -1 or an
// unknown name gives 4, which `read_record` takes as a field to skip.
NativeReader::Result<std::size_t> NativeReader::read_key(std::size_t depth, const RecordShape& shape) {
  auto key = next(depth);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::size_t none = shape.fields.size();
  switch (key->type) {
    case ItemType::Str:
    case ItemType::Bin: {
      const std::string_view text(reinterpret_cast<const char*>(key->bytes.data()), key->bytes.size());
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i] == text) return i;
      }
      return none;
    }
    case ItemType::Int: {
      auto u = key->scalar.as_u64();
      return u && *u < none ? static_cast<std::size_t>(*u) : none;
    }
    case ItemType::Array:
    case ItemType::Map: {
      // A key that is itself a container names no field; its elements go with it.
      const std::uint64_t inner = key->type == ItemType::Array ? key->count : key->count * 2;
      if (inner > 0) {
        if (auto r = reader_.skip(depth + 1, inner); !r) return std::unexpected(translate(r.error()));
      }
      return none;
    }
    default: return none;
  }
}

// `max` is inclusive. A negative integer has the right type but no unsigned form, so it is
// reported as an invalid value, not an invalid type.
NativeReader::Result<std::uint64_t> NativeReader::read_uint(std::size_t depth, std::uint64_t max,
                                                            std::string_view what) {
  auto item = next(depth);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type != ItemType::Int) return std::unexpected(invalid_type(*item, what));
  auto u = item->scalar.as_u64();
  if (!u || *u > max) return std::unexpected(invalid_value(*item, what));
  return *u;
}

// Integers are accepted since a whole number may be stored as one; beyond 2^53 the conversion can
// round to a nearby double.
NativeReader::Result<double> NativeReader::read_f64(std::size_t depth) {
  auto item = next(depth);
  if (!item) return std::unexpected(std::move(item.error()));
  switch (item->type) {
    case ItemType::Float32:
    case ItemType::Float64: return *item->scalar.as_f64();
    case ItemType::Int:
      if (auto u = item->scalar.as_u64()) return static_cast<double>(*u);
      return static_cast<double>(*item->scalar.as_i64());
    default: return std::unexpected(invalid_type(*item, "f64"));
  }
}

NativeReader::Result<bool> NativeReader::read_bool(std::size_t depth) {
  auto item = next(depth);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type != ItemType::Bool) return std::unexpected(invalid_type(*item, "a boolean"));
  return *item->scalar.as_bool();
}

// Repeats the cases of `read_f64` instead of calling it, because testing for nil has already
// consumed the item.
NativeReader::Result<std::optional<double>> NativeReader::read_optional_f64(std::size_t depth) {
  auto item = next(depth);
  if (!item) return std::unexpected(std::move(item.error()));
  switch (item->type) {
    case ItemType::Nil: return std::optional<double>();
    case ItemType::Float32:
    case ItemType::Float64: return std::optional<double>(*item->scalar.as_f64());
    case ItemType::Int:
      if (auto u = item->scalar.as_u64()) return std::optional<double>(static_cast<double>(*u));
      return std::optional<double>(static_cast<double>(*item->scalar.as_i64()));
    default: return std::unexpected(invalid_type(*item, "f64"));
  }
}

// Bin content is copied into the result, while an array's elements are still unread at this point
// and are gathered by `read_byte_elements`.
NativeReader::Result<Bytes> NativeReader::read_bytes(std::size_t depth) {
  auto item = next(depth);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == ItemType::Bin) return Bytes(item->bytes.begin(), item->bytes.end());
  if (item->type != ItemType::Array) return std::unexpected(invalid_type(*item, "a byte string"));
  Bytes out;
  if (auto r = read_byte_elements(depth, item->count, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Only nil gives none; an empty bin or empty array gives a present, empty byte string.
NativeReader::Result<std::optional<Bytes>> NativeReader::read_optional_bytes(std::size_t depth) {
  auto item = next(depth);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == ItemType::Nil) return std::optional<Bytes>();
  if (item->type == ItemType::Bin) return std::optional<Bytes>(Bytes(item->bytes.begin(), item->bytes.end()));
  if (item->type != ItemType::Array) return std::unexpected(invalid_type(*item, "a byte string"));
  Bytes out;
  if (auto r = read_byte_elements(depth, item->count, out); !r) return std::unexpected(std::move(r.error()));
  return std::optional<Bytes>(std::move(out));
}

NativeReader::Result<std::optional<std::string>> NativeReader::read_optional_str(std::size_t depth) {
  auto item = next(depth);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == ItemType::Nil) return std::optional<std::string>();
  if (item->type != ItemType::Str && item->type != ItemType::Bin) return std::unexpected(invalid_type(*item, "a string"));
  // Text is checked for a str as well as a bin, since the str marker alone does not prove that its
  // bytes are UTF-8. Bad text is an error here, not an absent name.
  if (!platform::utf8::valid(item->bytes)) return std::unexpected(std::string("string found to be invalid utf8: invalid utf-8 sequence"));
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(item->bytes.data()), item->bytes.size()));
}

}  // namespace cvn::transport::persistence
