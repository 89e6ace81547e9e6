// Field access and wiping for the stored records of cvn_identity.
#include "cvn/identity/stored_record.hpp"

#include "cvn/crypto/secret.hpp"

namespace cvn::identity::stored_record {

// The result points into `record`, so it is usable only while that value stays alive and
// unchanged.
std::expected<std::vector<const Value*>, std::string> fields(const Value& record,
                                                             std::initializer_list<std::string_view> names,
                                                             std::size_t min_array, std::size_t required) {
  std::vector<const Value*> out(names.size(), nullptr);
  if (const auto* map = record.as_map()) {
    for (const auto& [key, value] : *map) {
      std::string_view name;
      // A key may be stored as text or as bin; both are compared byte for byte with the names. A
      // key of another type cannot match and is passed over.
      if (auto s = key.as_str()) {
        name = *s;
      } else if (auto b = key.as_bin()) {
        name = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
      } else {
        continue;
      }
      std::size_t i = 0;
      for (auto n : names) {
        if (n == name) {
          // A slot that is already filled shows the repeat, so only the asked-for names are
          // checked for duplicates.
          if (out[i] != nullptr) return std::unexpected("duplicate field `" + std::string(n) + "`");
          out[i] = &value;
        }
        ++i;
      }
    }
    // Walks the first `required` slots, so the error names the earliest absent field in the order
    // of `names`.
    std::size_t i = 0;
    for (auto n : names) {
      if (i == required) break;
      if (out[i] == nullptr) return std::unexpected("missing field `" + std::string(n) + "`");
      ++i;
    }
    return out;
  }
  if (const auto* array = record.as_array()) {
    // With three names and a `min_array` of 2, two or three elements pass, and one gives "invalid
    // length 1, expected 2 to 3 elements". Slots past the array's end stay nullptr.
    if (array->size() < min_array || array->size() > names.size()) {
      return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected " +
                             (min_array == names.size() ? std::to_string(min_array)
                                                        : std::to_string(min_array) + " to " +
                                                              std::to_string(names.size())) +
                             " elements");
    }
    for (std::size_t i = 0; i < array->size(); ++i) out[i] = &(*array)[i];
    return out;
  }
  return std::unexpected("expected a map or an array, found " + std::string(platform::msgpack::to_string(record.type())));
}

std::optional<Bytes> as_bytes(const Value& v) {
  if (auto b = v.as_bin()) return Bytes(b->begin(), b->end());
  if (auto s = v.as_str()) return Bytes(s->begin(), s->end());
  if (const auto* items = v.as_array()) {
    Bytes out;
    // Room for every element up front keeps push_back from reallocating, which would free an old
    // buffer with key bytes still in it.
    out.reserve(items->size());
    for (const auto& item : *items) {
      auto u = item.as_u64();
      if (!u || *u > 255) {
        // The bytes copied so far may be part of a key: for [7, 9, 300] the 7 and 9 are zeroed
        // before the buffer is freed.
        crypto::secure_zero(out.data(), out.size());
        return std::nullopt;
      }
      out.push_back(static_cast<std::uint8_t>(*u));
    }
    return out;
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded.
std::optional<double> as_number(const Value& v) {
  if (auto d = v.as_f64()) return d;
  if (auto u = v.as_u64()) return static_cast<double>(*u);
  if (auto i = v.as_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

void wipe(Value& v) {
  if (auto* items = v.as_array()) {
    for (auto& item : *items) wipe(item);
  } else if (auto* entries = v.as_map()) {
    for (auto& [key, value] : *entries) {
      // Map keys are wiped as well as values, since both can hold text or bytes.
      wipe(key);
      wipe(value);
    }
  } else if (auto b = v.as_bin()) {
    // The span views this value's own buffer, which is not const.
    crypto::secure_zero(const_cast<std::uint8_t*>(b->data()), b->size());
  } else if (auto s = v.as_str()) {
    crypto::secure_zero(const_cast<char*>(s->data()), s->size());
  } else if (v.is_int()) {
    // as_bytes accepts a key stored as an array of integers, so integers can be key material too.
    v = Value(0);
  }
}

void wipe(Bytes& bytes) {
  crypto::secure_zero(bytes.data(), bytes.size());
  // Swapping with an empty temporary frees the storage, where clear() would keep it. The buffer
  // ends empty, so wiping it again does nothing.
  Bytes().swap(bytes);
}

std::expected<platform::msgpack::Decoded, platform::msgpack::MsgpackError> decode_secret_prefix(ByteSpan content) {
  // The check and the decode share these limits, so both judge the content by the same bounds.
  const platform::msgpack::Limits limits{content.size(), kNestingBound};
  if (auto checked = platform::msgpack::PullReader(content, limits).skip(0); !checked) {
    return std::unexpected(checked.error());
  }
  return platform::msgpack::decode_prefix(content, limits);
}

}  // namespace cvn::identity::stored_record
