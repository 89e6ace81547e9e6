// Drafts, signing and stamping of outbound messages. The payload is written by hand so that the
// bytes signed are exactly the form the parser reads back: bin title and content, float 64, the
// fields in ascending order, encoded field values verbatim.
#include "epistra/message/draft.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/sha.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::message {
namespace draft_detail {

// The quick size check of a new draft: 96 header bytes, the array byte, 9 timestamp bytes and two
// 2-byte bin headers.
constexpr std::uint64_t kDraftFixedBytes = 110;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Bytes reserved_bytes(std::size_t reserve) {
  Bytes b;
  b.reserve(reserve);
  return b;
}

}  // namespace draft_detail

std::expected<EpMessageDraft, MessageError> EpMessageDraft::create(std::span<const std::uint8_t, 16> destination,
                                                                   std::span<const std::uint8_t, 16> source,
                                                                   ByteSpan title, ByteSpan content,
                                                                   std::uint8_t method,
                                                                   const cvn::platform::Clock& clock) {
  return create_with_limits(destination, source, title, content, method, kDefaultMaxBytes, kDefaultMaxFields, clock);
}

// Two size checks: a cheap one that rejects oversized input before title and content are copied,
// and an exact one at the end that counts what would really be written.
std::expected<EpMessageDraft, MessageError> EpMessageDraft::create_with_limits(
    std::span<const std::uint8_t, 16> destination, std::span<const std::uint8_t, 16> source, ByteSpan title,
    ByteSpan content, std::uint8_t method, std::size_t max_bytes, std::size_t max_fields,
    const cvn::platform::Clock& clock) {
  using draft_detail::kDraftFixedBytes;
  const std::uint64_t t = static_cast<std::uint64_t>(title.size());
  const std::uint64_t c = static_cast<std::uint64_t>(content.size());
  // The first test proves that t + c fits, so the second can use the sum without wrapping.
  if (t > draft_detail::kU64Max - c || t + c > draft_detail::kU64Max - kDraftFixedBytes)
    return std::unexpected(packed("length overflow"));
  // A 5-byte title and 100-byte content need at least 215 bytes, so a limit of 200 fails here. A
  // limit of exactly 215 passes but fails the exact check, which also counts the map header.
  if (max_bytes < t + c + kDraftFixedBytes) return std::unexpected(MessageError::too_large(t + c + kDraftFixedBytes, max_bytes));
  EpMessageDraft d;
  d.metadata_.method = method;
  d.title_.assign(title.begin(), title.end());
  d.content_.assign(content.begin(), content.end());
  std::memcpy(d.destination_.data(), destination.data(), 16);
  std::memcpy(d.source_.data(), source.data(), 16);
  d.timestamp_ = now_f64(clock);
  d.max_bytes_ = max_bytes;
  d.max_fields_ = max_fields;
  if (auto len = d.checked_wire_len(); !len) return std::unexpected(len.error());
  return d;
}

// Measuring and writing share this one routine, so the length checked is the length produced. Any
// change to the layout belongs here, not in the callers.
template <class W>
std::expected<void, MessageError> EpMessageDraft::write_payload_to(W& w) const {
  // MessagePack markers: 0x94 opens an array of four, and 0xcb announces a float 64, whose eight
  // bytes fill the rest.
  std::uint8_t head[10] = {0x94, 0xcb};
  const auto bits = std::bit_cast<std::uint64_t>(timestamp_);
  // Big-endian, as MessagePack requires: i = 0 shifts by 56 and writes the top byte. A timestamp
  // of 1.0 gives 3f f0 and then six zero bytes.
  for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  if (auto r = w.write(ByteSpan(head, sizeof head)); !r) return r;
  if (auto r = write_bin(w, title_); !r) return r;
  if (auto r = write_bin(w, content_); !r) return r;
  if (auto r = write_map_header(w, fields_.size()); !r) return r;
  for (const auto& [id, value] : fields_) {
    if (auto r = write_field_id(w, id); !r) return r;
    // An encoded value goes in without a wrapper, so it must be exactly one MessagePack value or
    // the map would no longer match its header. Raw values become bin.
    auto r = value.is_encoded() ? w.write(value.bytes()) : write_bin(w, value.bytes());
    if (!r) return r;
  }
  return {};
}

std::expected<void, MessageError> EpMessageDraft::write_payload(Bytes& out) const {
  VectorWriter w(out);
  return write_payload_to(w);
}

// The payload is run through a counter and the fixed header added on top: a 104-byte payload with
// the 96-byte header gives 200.
std::expected<std::size_t, MessageError> EpMessageDraft::checked_wire_len() const {
  if (fields_.size() > max_fields_) return std::unexpected(MessageError::Kind::TooManyFields);
  CountingWriter counter;
  if (auto r = write_payload_to(counter); !r) return std::unexpected(r.error());
  if (counter.count() > draft_detail::kU64Max - kWireHeaderBytes) return std::unexpected(packed("length overflow"));
  const std::uint64_t len = counter.count() + kWireHeaderBytes;
  if (len > max_bytes_) return std::unexpected(MessageError::too_large(len, max_bytes_));
  return static_cast<std::size_t>(len);
}

std::expected<void, MessageError> EpMessageDraft::set_value(FieldId id, FieldValue value) {
  auto at = fields_.find(id);
  const bool present = at != fields_.end();
  // Only a new id counts against the limit; replacing a value is still allowed when the draft is
  // full.
  if (!present && fields_.size() >= max_fields_) return std::unexpected(MessageError::Kind::TooManyFields);
  std::optional<FieldValue> replaced;
  if (present) {
    replaced = std::move(at->second);
    at->second = std::move(value);
  } else {
    at = fields_.emplace(id, std::move(value)).first;
  }
  // Measured after the change, since the total depends on the whole map. The iterator from either
  // branch is what the rollback below works on.
  auto len = checked_wire_len();
  if (len) return {};
  // Put the draft back exactly as it was.
  if (replaced) {
    at->second = std::move(*replaced);
  } else {
    fields_.erase(at);
  }
  return std::unexpected(len.error());
}

std::expected<void, MessageError> EpMessageDraft::set_field(std::uint8_t id, ByteSpan value) {
  return set_value(id, FieldValue::raw(value));
}

std::expected<void, MessageError> EpMessageDraft::set_msgpack_field(std::uint8_t id, ByteSpan encoded) {
  auto value = EncodedFieldValue::create(encoded);
  if (!value) return std::unexpected(value.error());
  return set_value(id, FieldValue::encoded(std::move(*value)));
}

bool EpMessageDraft::clear_ticket_pending(const TicketBarrier* barrier) {
  // Matched by address, so a barrier from an earlier ticket cannot release a newer one. A null
  // barrier returns false too, even when nothing is pending.
  if (!pending_ticket_ || pending_ticket_.get() != barrier) return false;
  pending_ticket_.reset();
  return true;
}

std::expected<SignedEpMessage, MessageError> sign(EpMessageDraft draft, const cvn::crypto::Ed25519PrivateKey& key) {
  if (draft.pending_ticket_) return std::unexpected(MessageError::Kind::TicketNotCommitted);
  // Measured again because the draft may have changed since creation; the result also sizes both
  // buffers. For a 200-byte wire, the signed data takes 200 - 64 + 32 = 168 bytes: 32 of
  // addresses, 104 of payload and 32 of id.
  auto wire_len = draft.checked_wire_len();
  if (!wire_len) return std::unexpected(wire_len.error());
  // destination || source || payload || id: the signed data of a four-element payload.
  Bytes signed_data = draft_detail::reserved_bytes(*wire_len - 64 + 32);
  signed_data.insert(signed_data.end(), draft.destination_.begin(), draft.destination_.end());
  signed_data.insert(signed_data.end(), draft.source_.begin(), draft.source_.end());
  if (auto r = draft.write_payload(signed_data); !r) return std::unexpected(r.error());
  // The id must be computed before it is appended: it hashes addresses and payload only, while the
  // signature covers the id as well.
  const auto id = cvn::crypto::sha256(signed_data);
  signed_data.insert(signed_data.end(), id.begin(), id.end());
  const auto signature = key.sign(signed_data);

  Bytes wire = draft_detail::reserved_bytes(*wire_len);
  wire.insert(wire.end(), signed_data.begin(), signed_data.begin() + 32);
  wire.insert(wire.end(), signature.begin(), signature.end());
  // The signature goes between the addresses and the payload, and the trailing id is left out of
  // the wire. In the 168-byte example this copies the 104 payload bytes.
  wire.insert(wire.end(), signed_data.begin() + 32, signed_data.end() - 32);
  // Reading the result back through the parser makes anything it would reject fail here, under the
  // draft's own limits.
  auto parsed = EpMessage::unpack_owned(cvn::make_shared_bytes(std::move(wire)), draft.max_bytes_, draft.max_fields_);
  if (!parsed) return std::unexpected(parsed.error());
  // Metadata is not part of the wire, so it is carried over by hand, and the state is set
  // afterwards so that it is not overwritten.
  parsed->metadata() = std::move(draft.metadata_);
  parsed->metadata().state = kStateOutbound;
  SignedEpMessage out(std::move(*parsed));
  out.recipient_stamp_cost = draft.recipient_stamp_cost;
  out.outbound_ticket = draft.outbound_ticket;
  return out;
}

// A ticket takes precedence over a cost, so no search runs when both are set.
std::expected<RecipientStamp, MessageError> SignedEpMessage::generate_recipient_stamp() const {
  const MessageId& id = message_.message_id();
  if (outbound_ticket) {
    // Hashing the ticket together with the message id ties the stamp to this one message; the
    // first 16 bytes of the digest are used.
    const auto digest = cvn::crypto::sha256_concat({ByteSpan(*outbound_ticket), ByteSpan(id)});
    return RecipientStamp::ticket(std::span<const std::uint8_t, 16>(digest.data(), 16));
  }
  if (recipient_stamp_cost) {
    // Nobody cancels this search; the flag only satisfies the search's signature.
    const std::atomic<bool> never(false);
    // Blocks the caller until the search ends. A cost beyond the search's limit or an exhausted
    // budget comes back empty and is reported as a failure.
    auto found = generate_stamp_cancellable(id, *recipient_stamp_cost, kMessageStampRounds, never);
    if (!found) return std::unexpected(packed("recipient stamp generation failed"));
    return RecipientStamp::proof_of_work(found->stamp);
  }
  return RecipientStamp::none();
}

std::expected<EpMessage, MessageError> SignedEpMessage::finalize(SignedEpMessage signed_message,
                                                                 const RecipientStamp& stamp) {
  EpMessage& m = signed_message.message_;
  if (stamp.is_none()) return std::move(m);
  const ByteSpan bytes = stamp.bytes();
  const std::size_t old_len = m.wire().size();
  // Two bytes of bin header come before the stamp, so a 16-byte ticket stamp adds 18 bytes and a
  // 32-byte proof of work adds 34.
  const std::size_t extra = 2 + bytes.size();
  if (old_len > std::numeric_limits<std::size_t>::max() - extra) return std::unexpected(packed("length overflow"));
  const std::size_t new_len = old_len + extra;
  // A message that fitted when signed can fail here: at 980 bytes under a limit of 1000, a ticket
  // stamp gives 998 and fits, but a proof of work gives 1014.
  if (new_len > m.max_bytes()) return std::unexpected(MessageError::too_large(new_len, m.max_bytes()));
  Bytes wire = draft_detail::reserved_bytes(new_len);
  wire.assign(m.wire().begin(), m.wire().end());
  // Turns the array of four into one of five, with the stamp as last element. The signature was
  // made over the four-element form, so it is kept as it is.
  wire[kWireHeaderBytes] = 0x95;
  wire.push_back(0xc4);
  // This bin form has a single length byte, so it can describe at most 255 bytes.
  wire.push_back(static_cast<std::uint8_t>(bytes.size()));
  wire.insert(wire.end(), bytes.begin(), bytes.end());
  auto parsed = EpMessage::unpack_owned(cvn::make_shared_bytes(std::move(wire)), m.max_bytes(), m.max_fields());
  if (!parsed) return std::unexpected(parsed.error());
  parsed->metadata() = std::move(m.metadata());
  return std::move(*parsed);
}

}  // namespace epistra::message
