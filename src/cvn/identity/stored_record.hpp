// Reading the small signed records cvn_identity stores (ratchet files, control state): fields of a
// map by name or of an array by position, tolerant byte fields, and wiping decoded key material.
// Internal to cvn_identity.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/msgpack.hpp"

namespace cvn::identity::stored_record {

using platform::msgpack::Value;

// The named fields of a record, in the order of `names`; nullptr where absent. A map may hold its
// keys in any order and other keys, which are skipped; a key given twice is an error. An array gives
// its elements by position and must hold between `min_array` and names.size() of them. The first
// `required` names (never more than `min_array`) must be present: "missing field `name`" otherwise.
std::expected<std::vector<const Value*>, std::string> fields(const Value& record,
                                                             std::initializer_list<std::string_view> names,
                                                             std::size_t min_array, std::size_t required);

// A byte field: bin, str, or an array of integers 0..255.
std::optional<Bytes> as_bytes(const Value& v);

// A number field: any integer or float, as a 64-bit float.
std::optional<double> as_number(const Value& v);

// Overwrites every byte string, text and integer inside a decoded value, for values that held keys.
void wipe(Value& v);

// Zeroes a buffer's bytes and releases it.
void wipe(Bytes& bytes);

// A buffer wiped when it goes out of scope, whatever the path.
struct Wiped {
  Bytes bytes;
  ~Wiped() { wipe(bytes); }
};

// Nesting bound of every stored record's decode.
inline constexpr std::size_t kNestingBound = 1024;

// One value at the start of `content`, for records that hold keys. The whole value is checked
// before anything is built, so a decode that fails never leaves a partly built value, with some
// keys already copied into it, to be freed unwiped. The caller wipes what it gets.
std::expected<platform::msgpack::Decoded, platform::msgpack::MsgpackError> decode_secret_prefix(ByteSpan content);

// A content check that failed: `InvalidData` with a fixed text.
inline std::unexpected<platform::IoError> data_error(std::string text) {
  return std::unexpected(platform::IoError(platform::IoError::Kind::InvalidData, std::move(text)));
}
// A record that did not decode: `Other` with the decoder's text.
inline std::unexpected<platform::IoError> decode_error(std::string_view what, const std::string& why) {
  return std::unexpected(platform::IoError(platform::IoError::Kind::Other, "invalid " + std::string(what) + ": " + why));
}

}  // namespace cvn::identity::stored_record
