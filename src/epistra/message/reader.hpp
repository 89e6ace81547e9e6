// The message layer's own zero-copy MessagePack reader: functions on a cursor (the rest of the
// input) that read one item and advance it, with lengths checked against what remains and nesting
// bounded. Owned by epistra_message; the message parser, the relay wrapper and the relay client use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "cvn/platform/bytes.hpp"
#include "epistra/message/error.hpp"

namespace epistra::message {

using cvn::ByteSpan;
using cvn::Bytes;

// A field key: the whole MessagePack integer domain, -2^63 .. 2^64-1.
__extension__ typedef __int128 FieldId;
inline constexpr FieldId kFieldIdMin = -(static_cast<FieldId>(1) << 63);
inline constexpr FieldId kFieldIdMax = (static_cast<FieldId>(1) << 64) - 1;

// The stamp slot of a message: none, a 16-byte ticket stamp or a 32-byte proof-of-work stamp.
class RecipientStamp {
 public:
  enum class Kind : std::uint8_t { None, Ticket, ProofOfWork };

  static RecipientStamp none() { return RecipientStamp(); }
  static RecipientStamp ticket(std::span<const std::uint8_t, 16> bytes);
  static RecipientStamp proof_of_work(std::span<const std::uint8_t, 32> bytes);

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  // 16 bytes for a ticket stamp, 32 for a proof-of-work stamp, none for no stamp.
  ByteSpan bytes() const;

  friend bool operator==(const RecipientStamp&, const RecipientStamp&) = default;

 private:
  Kind kind_ = Kind::None;
  std::array<std::uint8_t, 32> bytes_{};
};

// The cursor: the input not read yet. Every function below advances it past what it read; on a
// failure its position is unspecified.
using Cursor = ByteSpan;

// Values nested deeper than this fail ("MessagePack nesting exceeds limit").
inline constexpr std::size_t kMaxMsgpackDepth = 64;

std::expected<ByteSpan, MessageError> take_msgpack(Cursor& cursor, std::size_t n);
std::expected<std::uint32_t, MessageError> read_msgpack_array_len(Cursor& cursor);
std::expected<std::uint32_t, MessageError> read_msgpack_map_len(Cursor& cursor);
// float 32 (widened) or float 64.
std::expected<double, MessageError> read_msgpack_float(Cursor& cursor);
std::expected<FieldId, MessageError> read_msgpack_integer(Cursor& cursor);
std::expected<ByteSpan, MessageError> read_msgpack_binary(Cursor& cursor);
std::expected<ByteSpan, MessageError> read_msgpack_string_or_binary(Cursor& cursor);
// One well-formed value at `depth` (0 at the top); any value at depth 64 or more fails.
std::expected<void, MessageError> skip_msgpack_value(Cursor& cursor, std::size_t depth);
// `count` values at depth + 1 (the elements of a container at `depth`).
std::expected<void, MessageError> skip_msgpack_values(Cursor& cursor, std::size_t depth, std::uint64_t count);
// The content of a text or bytes value; an empty view (at the value's end) for any other value,
// which is skipped.
std::expected<ByteSpan, MessageError> read_text_range(Cursor& cursor);
// The fifth payload element.
std::expected<RecipientStamp, MessageError> read_recipient_stamp(Cursor& cursor);
// The bytes of the first four elements of a payload whose array declares five or more; nothing
// otherwise, or when those elements are not well formed.
std::optional<ByteSpan> first_four_msgpack_array_body(ByteSpan payload);

bool is_msgpack_map_marker(std::uint8_t marker);

}  // namespace epistra::message
