// Outbound messages before and after signing: `EpMessageDraft` (parts, fields and limits that every
// change is checked against), `sign`, and `SignedEpMessage` with its recipient stamp and `finalize`.
// Owned by epistra_message; the daemon's send path builds drafts, the router stamps and queues them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/message/error.hpp"
#include "epistra/message/field.hpp"
#include "epistra/message/message.hpp"

namespace cvn::crypto {
class Ed25519PrivateKey;
}

namespace epistra::message {

// The marker a draft holds while its reply ticket is not yet durable. It has no content: the
// issuer keeps a weak reference to the latest one and recognises its own by pointer identity.
struct TicketBarrier {};
using TicketBarrierRef = std::shared_ptr<const TicketBarrier>;

using Hash16 = std::array<std::uint8_t, 16>;
using TicketToken = std::array<std::uint8_t, 16>;

// Destination, source and signature before the payload.
inline constexpr std::size_t kWireHeaderBytes = 96;

class SignedEpMessage;

class EpMessageDraft {
 public:
  // Under the default limits (134,217,727 bytes, 4096 fields).
  static std::expected<EpMessageDraft, MessageError> create(
      std::span<const std::uint8_t, 16> destination, std::span<const std::uint8_t, 16> source, ByteSpan title,
      ByteSpan content, std::uint8_t method, const cvn::platform::Clock& clock = cvn::platform::system_clock());
  static std::expected<EpMessageDraft, MessageError> create_with_limits(
      std::span<const std::uint8_t, 16> destination, std::span<const std::uint8_t, 16> source, ByteSpan title,
      ByteSpan content, std::uint8_t method, std::size_t max_bytes, std::size_t max_fields,
      const cvn::platform::Clock& clock = cvn::platform::system_clock());

  // Both leave the draft exactly as it was when they fail.
  std::expected<void, MessageError> set_field(std::uint8_t id, ByteSpan value);
  std::expected<void, MessageError> set_msgpack_field(std::uint8_t id, ByteSpan encoded);

  // 96 + the encoded payload's length, within the draft's limits.
  std::expected<std::size_t, MessageError> checked_wire_len() const;
  // Appends [timestamp, title, content, fields] exactly as it is signed.
  std::expected<void, MessageError> write_payload(Bytes& out) const;

  // Holds `barrier` (releasing an earlier one); `sign` refuses while one is held.
  void mark_ticket_pending(TicketBarrierRef barrier) { pending_ticket_ = std::move(barrier); }
  // Clears the mark when it is `barrier` itself (the issuer's own marker); true when it did.
  bool clear_ticket_pending(const TicketBarrier* barrier);
  const TicketBarrierRef& pending_ticket() const { return pending_ticket_; }

  const Hash16& destination_hash() const { return destination_; }
  const Hash16& source_hash() const { return source_; }
  ByteSpan title() const { return title_; }
  ByteSpan content() const { return content_; }
  double timestamp() const { return timestamp_; }
  const std::map<FieldId, FieldValue>& fields() const { return fields_; }
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t max_fields() const { return max_fields_; }
  MessageMetadata& metadata() { return metadata_; }
  const MessageMetadata& metadata() const { return metadata_; }

  // Set by the router: the cost the recipient asks for, whether to issue a reply ticket into
  // field 12, and the recipient's ticket (which, when present, stamps instead of proof of work).
  std::optional<std::uint8_t> recipient_stamp_cost;
  bool include_ticket = false;
  std::optional<TicketToken> outbound_ticket;

 private:
  EpMessageDraft() = default;
  std::expected<void, MessageError> set_value(FieldId id, FieldValue value);
  template <class W>
  std::expected<void, MessageError> write_payload_to(W& w) const;

  MessageMetadata metadata_;
  Bytes title_;
  Bytes content_;
  Hash16 destination_{};
  Hash16 source_{};
  double timestamp_ = 0.0;
  std::map<FieldId, FieldValue> fields_;
  std::size_t max_bytes_ = kDefaultMaxBytes;
  std::size_t max_fields_ = kDefaultMaxFields;
  TicketBarrierRef pending_ticket_;

  friend std::expected<SignedEpMessage, MessageError> sign(EpMessageDraft draft,
                                                           const cvn::crypto::Ed25519PrivateKey& key);
};

// A signed message waiting for its recipient stamp.
class SignedEpMessage {
 public:
  const EpMessage& message() const { return message_; }
  EpMessage& message() { return message_; }
  std::optional<std::uint8_t> recipient_stamp_cost;
  std::optional<TicketToken> outbound_ticket;

  // A ticket stamp when the recipient's ticket is known (no search), else a proof-of-work stamp
  // at the asked cost (3000 rounds over the message id), else none.
  std::expected<RecipientStamp, MessageError> generate_recipient_stamp() const;
  // The message with the stamp as its fifth payload element; the id stays the same.
  static std::expected<EpMessage, MessageError> finalize(SignedEpMessage signed_message, const RecipientStamp& stamp);

 private:
  explicit SignedEpMessage(EpMessage message) : message_(std::move(message)) {}
  EpMessage message_;

  friend std::expected<SignedEpMessage, MessageError> sign(EpMessageDraft draft,
                                                           const cvn::crypto::Ed25519PrivateKey& key);
};

// Encodes, signs and re-parses the draft under its own limits; state 1, the draft's metadata.
std::expected<SignedEpMessage, MessageError> sign(EpMessageDraft draft, const cvn::crypto::Ed25519PrivateKey& key);

}  // namespace epistra::message
