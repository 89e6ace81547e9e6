// Field values of outbound messages: raw bytes (written as bin) or one already encoded MessagePack
// value (written unchanged), and the exact writers a draft's payload is built and counted with.
// Owned by epistra_message; drafts hold fields, the router stores the reply ticket through them.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "epistra/message/error.hpp"
#include "epistra/message/reader.hpp"

namespace epistra::message {

// Exactly one complete MessagePack value (nesting at most 64 levels) and nothing after it.
class EncodedFieldValue {
 public:
  static std::expected<EncodedFieldValue, MessageError> create(ByteSpan bytes);
  ByteSpan bytes() const { return bytes_; }

 private:
  explicit EncodedFieldValue(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

class FieldValue {
 public:
  static FieldValue raw(ByteSpan bytes) { return FieldValue(Bytes(bytes.begin(), bytes.end()), false); }
  static FieldValue encoded(EncodedFieldValue value) {
    ByteSpan b = value.bytes();
    return FieldValue(Bytes(b.begin(), b.end()), true);
  }
  // True: `bytes` is a MessagePack value written as it is; false: raw bytes written as bin.
  bool is_encoded() const { return encoded_; }
  ByteSpan bytes() const { return bytes_; }
  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  FieldValue(Bytes bytes, bool encoded) : bytes_(std::move(bytes)), encoded_(encoded) {}
  Bytes bytes_;
  bool encoded_ = false;
};

// Stores nothing; adds up what is written, failing rather than wrapping round.
class CountingWriter {
 public:
  std::expected<void, MessageError> write(ByteSpan bytes);
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// Appends to a byte vector; never fails.
class VectorWriter {
 public:
  explicit VectorWriter(Bytes& out) : out_(&out) {}
  std::expected<void, MessageError> write(ByteSpan bytes) {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  Bytes* out_;
};

// A failure of encoding as `PackFailed` with its text ("length overflow", "number too large to fit
// in target type", ...).
MessageError packed(std::string_view text);

// Bin header in its smallest form, then the bytes; lengths of 2^32 or more cannot be written.
std::expected<void, MessageError> write_bin(CountingWriter& w, ByteSpan bytes);
std::expected<void, MessageError> write_bin(VectorWriter& w, ByteSpan bytes);
// Map header in its smallest form.
std::expected<void, MessageError> write_map_header(CountingWriter& w, std::uint64_t count);
std::expected<void, MessageError> write_map_header(VectorWriter& w, std::uint64_t count);
// A field id in its smallest integer form; outside -2^63 .. 2^64-1 it cannot be written.
std::expected<void, MessageError> write_field_id(CountingWriter& w, FieldId id);
std::expected<void, MessageError> write_field_id(VectorWriter& w, FieldId id);

}  // namespace epistra::message
