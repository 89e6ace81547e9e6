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
#include "cvn/platform/msgpack.hpp"

namespace cvn::identity::stored_record {

using platform::msgpack::Value;

// The named fields of a record, in the order of `names`; nullptr where absent. A map may hold its
// keys in any order and other keys, which are skipped; a key given twice is an error. An array gives
// its elements by position and must hold between `min_array` and names.size() of them.
std::expected<std::vector<const Value*>, std::string> fields(const Value& record,
                                                             std::initializer_list<std::string_view> names,
                                                             std::size_t min_array);

// A byte field: bin, str, or an array of integers 0..255.
std::optional<Bytes> as_bytes(const Value& v);

// A number field: any integer or float, as a 64-bit float.
std::optional<double> as_number(const Value& v);

// Overwrites every byte string, text and integer inside a decoded value, for values that held keys.
void wipe(Value& v);

// Zeroes a buffer's bytes and releases it.
void wipe(Bytes& bytes);

}  // namespace cvn::identity::stored_record
