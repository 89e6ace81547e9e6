// `MessageError`, the one error type of the whole message layer: fourteen variants with fixed
// display texts. Owned by epistra_message; every later message library returns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace epistra::message {

class MessageError {
 public:
  // In this order; the numbering is part of the type.
  enum class Kind : std::uint8_t {
    HistoricalHashMismatch,
    TicketNotCommitted,
    TooLarge,  // size, limit
    TooManyFields,
    InvalidFieldId,
    DuplicateField,
    InvalidByte,
    InvalidSignature,
    SourceMismatch,
    TooShort,      // size (the length)
    PackFailed,    // text
    UnpackFailed,  // text
    NotSigned,
    InvalidUri,  // text
  };

  // A variant without data (the ones with data have factories below).
  MessageError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  static MessageError too_large(std::uint64_t size, std::uint64_t limit) {
    MessageError e(Kind::TooLarge);
    e.size_ = size;
    e.limit_ = limit;
    return e;
  }
  static MessageError too_short(std::uint64_t length) {
    MessageError e(Kind::TooShort);
    e.size_ = length;
    return e;
  }
  static MessageError pack_failed(std::string text) { return with_text(Kind::PackFailed, std::move(text)); }
  static MessageError unpack_failed(std::string text) { return with_text(Kind::UnpackFailed, std::move(text)); }
  static MessageError invalid_uri(std::string text) { return with_text(Kind::InvalidUri, std::move(text)); }

  Kind kind() const { return kind_; }
  // TooLarge: the size and the limit; TooShort: the length (as size).
  std::uint64_t size() const { return size_; }
  std::uint64_t limit() const { return limit_; }
  // PackFailed, UnpackFailed, InvalidUri: the carried text.
  const std::string& text() const { return text_; }

  // The display text ("unpack failed: truncated MessagePack attachment field").
  std::string message() const;
  // The debug form: the variant's name, with its values ("TooLarge { size: 98, limit: 97 }").
  std::string debug() const;

  friend bool operator==(const MessageError&, const MessageError&) = default;

 private:
  static MessageError with_text(Kind kind, std::string text) {
    MessageError e(kind);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  std::string text_;
};

std::string_view to_string(MessageError::Kind kind);

}  // namespace epistra::message
