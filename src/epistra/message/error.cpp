// Display and debug texts of the message layer's error.
#include "epistra/message/error.hpp"

#include <array>

namespace epistra::message {

// The numeric value of `kind` is the index into `names`, so the table has to follow the order of
// `MessageError::Kind` exactly: `TooLarge` has the value 2 and picks the third entry. The index is
// used unchecked, so `kind` must be a declared enumerator, and a new one needs its name at the
// same position and a larger array.
std::string_view to_string(MessageError::Kind kind) {
  static constexpr std::array<std::string_view, 14> names{
      "HistoricalHashMismatch", "TicketNotCommitted", "TooLarge",       "TooManyFields", "InvalidFieldId",
      "DuplicateField",         "InvalidByte",        "InvalidSignature", "SourceMismatch", "TooShort",
      "PackFailed",             "UnpackFailed",       "NotSigned",      "InvalidUri"};
  return names[static_cast<std::size_t>(kind)];
}

// Reads only the values that the factory of this kind has set. With size 98 and limit 97,
// `TooLarge` gives "message exceeds local profile: 98 > 97".
std::string MessageError::message() const {
  switch (kind_) {
    case Kind::HistoricalHashMismatch:
      return "stored message hash differs from its historical filename; original retained";
    case Kind::TicketNotCommitted:
      return "reply ticket has not been durably committed";
    case Kind::TooLarge:
      return "message exceeds local profile: " + std::to_string(size_) + " > " + std::to_string(limit_);
    case Kind::TooManyFields:
      return "too many EPISTRA fields";
    case Kind::InvalidFieldId:
      return "field ID outside MessagePack integer domain";
    case Kind::DuplicateField:
      return "duplicate EPISTRA field ID";
    case Kind::InvalidByte:
      return "integer outside byte range";
    case Kind::InvalidSignature:
      return "invalid message signature";
    case Kind::SourceMismatch:
      return "public key does not bind claimed source";
    case Kind::TooShort:
      return "message too short: " + std::to_string(size_) + " bytes";
    case Kind::PackFailed:
      return "pack failed: " + text_;
    case Kind::UnpackFailed:
      return "unpack failed: " + text_;
    case Kind::NotSigned:
      return "message not signed";
    case Kind::InvalidUri:
      return "invalid URI: " + text_;
  }
  // Reached only when `kind_` holds a value outside the enumeration.
  return {};
}

// Starts from the `to_string` name and appends the values a variant carries. A new variant with
// data needs its own case, because `default` prints the bare name.
std::string MessageError::debug() const {
  std::string name(to_string(kind_));
  switch (kind_) {
    case Kind::TooLarge:
      return name + " { size: " + std::to_string(size_) + ", limit: " + std::to_string(limit_) + " }";
    case Kind::TooShort:
      return name + "(" + std::to_string(size_) + ")";
    case Kind::PackFailed:
    case Kind::UnpackFailed:
    case Kind::InvalidUri:
      return name + "(\"" + text_ + "\")";
    default:
      return name;
  }
}

}  // namespace epistra::message
