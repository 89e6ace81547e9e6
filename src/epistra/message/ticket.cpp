// Reply tickets: field-12 codec, the store's issue/re-use/clean-up rules, the intent and the
// router's ticket steps.
#include "epistra/message/ticket.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::message {

namespace {

namespace mp = cvn::platform::msgpack;
using cvn::platform::IoError;

}  // namespace

// Writes a two-element array of expiry and token. The destination is not part of the field, so
// decode_field has to be given it.
Bytes Ticket::encode_field() const {
  mp::Writer w;
  w.array_header(2).f64(expires).bin(token);
  return w.take();
}

// Reads the field strictly in its shape but loosely in its types: the expiry may be a float or an
// integer and the token binary or a string. A ticket that is returned has a finite expiry later
// than now.
std::optional<Ticket> Ticket::decode_field(ByteSpan bytes, const Hash16& destination_hash, double now) {
  mp::PullReader r(bytes, mp::Limits{bytes.size(), kTicketFieldDepth});
  auto head = r.next(0);
  if (!head || head->type != mp::Value::Type::Array || head->count != 2) return std::nullopt;
  auto when = r.next(1);
  if (!when) return std::nullopt;
  double expires = 0.0;
  switch (when->type) {
    case mp::Value::Type::Float32:
    case mp::Value::Type::Float64: expires = *when->scalar.as_f64(); break;
    case mp::Value::Type::Int:
      // Integers are read as unsigned first, so large positive values are not lost; a negative one
      // is then read as signed.
      if (auto u = when->scalar.as_u64()) {
        expires = static_cast<double>(*u);
      } else {
        expires = static_cast<double>(*when->scalar.as_i64());
      }
      break;
    default: return std::nullopt;
  }
  auto token = r.next(1);
  if (!token || (token->type != mp::Value::Type::Bin && token->type != mp::Value::Type::Str)) return std::nullopt;
  // Bytes left over after the array make the field invalid. The exact token length is also what
  // the fixed-size copy below relies on.
  if (r.pos() != bytes.size() || token->bytes.size() != kTicketTokenBytes) return std::nullopt;
  // An infinite expiry would otherwise pass the comparison, and cull would never drop such a
  // ticket.
  if (!std::isfinite(expires) || !(expires > now)) return std::nullopt;
  Ticket ticket;
  std::copy_n(token->bytes.begin(), kTicketTokenBytes, ticket.token.begin());
  ticket.destination_hash = destination_hash;
  ticket.expires = expires;
  return ticket;
}

// --- store ---------------------------------------------------------------------------------------

std::optional<Ticket> TicketStore::issue_for(const Hash16& destination, std::uint64_t expiry, double now) {
  // Nothing is issued while the last delivery of a ticket to this destination lies within the
  // offer interval. That time comes from ticket::record_delivery, not from issuing, so a ticket
  // that was issued but not delivered does not start the interval.
  if (auto last = last_deliveries_.find(destination);
      last != last_deliveries_.end() && now - last->second < kTicketOfferInterval) {
    return std::nullopt;
  }
  for (const Ticket& t : inbound_) {
    // A ticket with enough time left is handed out again unchanged. One closer to its end is left
    // in place and a new one is added beside it, so both tokens are accepted until the older one
    // expires.
    if (t.destination_hash == destination && t.expires - now > kTicketRenewSeconds) return t;
  }
  Ticket fresh;
  cvn::crypto::fill_random(fresh.token);
  fresh.destination_hash = destination;
  fresh.expires = now + static_cast<double>(expiry);
  inbound_.push_back(fresh);
  return fresh;
}

// One source can have several valid tokens at the same time, which is why a list is returned. The
// grace period used in cull does not count here: an expired token is left out at once.
std::vector<TicketToken> TicketStore::inbound_tokens(const Hash16& source, double now) const {
  std::vector<TicketToken> tokens;
  for (const Ticket& t : inbound_) {
    if (t.destination_hash == source && t.expires > now) tokens.push_back(t.token);
  }
  return tokens;
}

// One ticket is kept per source and a newer one replaces it, even when the table is full. Only a
// source not seen before is refused at the limit.
bool TicketStore::learn(const Hash16& source, const Ticket& ticket) {
  auto it = outbound_.find(source);
  if (it != outbound_.end()) {
    it->second = ticket;
    return true;
  }
  if (outbound_.size() >= kMaxLearnedTickets) return false;
  outbound_.emplace(source, ticket);
  return true;
}

// Expired learned tickets go at once, while issued ones are kept for the grace period. A delivery
// time is dropped as soon as it would no longer hold back issue_for, so removing it changes no
// decision there.
void TicketStore::cull(double now) {
  std::erase_if(outbound_, [&](const auto& entry) { return !(entry.second.expires > now); });
  std::erase_if(inbound_, [&](const Ticket& t) { return !(t.expires + kTicketGraceSeconds > now); });
  std::erase_if(last_deliveries_, [&](const auto& entry) { return !(now - entry.second < kTicketOfferInterval); });
}

TicketStoreSnapshot TicketStore::snapshot() const {
  TicketStoreSnapshot s;
  s.outbound.reserve(outbound_.size());
  // The map key is not saved. replace_snapshot rebuilds it from the ticket's destination_hash, so
  // a ticket must be stored under that same hash.
  for (const auto& [hash, t] : outbound_) s.outbound.push_back(t);
  s.inbound = inbound_;
  s.last_deliveries = last_deliveries_;
  return s;
}

void TicketStore::replace_snapshot(const TicketStoreSnapshot& snapshot) {
  outbound_.clear();
  for (const Ticket& t : snapshot.outbound) outbound_.insert_or_assign(t.destination_hash, t);
  inbound_ = snapshot.inbound;
  last_deliveries_ = snapshot.last_deliveries;
}

// The list does not say which tickets were issued and which were learned, so each one is used both
// ways. If a destination occurs more than once, the last ticket wins for sending. With no delivery
// times known, the next issue_for is not held back by the interval.
void TicketStore::replace_legacy(const std::vector<Ticket>& tickets) {
  inbound_ = tickets;
  outbound_.clear();
  for (const Ticket& t : tickets) outbound_.insert_or_assign(t.destination_hash, t);
  last_deliveries_.clear();
}

// --- errors and the intent -------------------------------------------------------------------------

std::string TicketPreparationError::message() const {
  switch (kind_) {
    case Kind::AddedAfterSigning: return "reply ticket must be added before the EPISTRA message is signed";
    case Kind::PersistencePending: return "another reply-ticket draft is awaiting durable persistence";
    case Kind::Encode: return "failed to encode EPISTRA reply ticket: " + text_;
  }
  return {};
}

// Saves the store and only then clears the draft's pending mark, so after a failed save the draft
// stays pending. An intent without a snapshot has nothing to save and succeeds.
std::expected<void, IoError> OutboundTicketIntent::persist(OutboundTicketIntent intent, const std::string& state_dir,
                                                           EpMessageDraft& draft) {
  if (!intent.snapshot_) return {};
  // The intent is consumed here: its references go whatever the outcome.
  if (auto saved = intent.snapshot_->save(state_dir, intent.ticket_); !saved) return saved;
  // issue_reply_ticket sets the snapshot and the barrier together, so one without the other is a
  // programming error.
  if (!intent.barrier_) {
    cvn::platform::log::error("broken invariant", {{"reason", "snapshot barrier"}});
    std::abort();
  }
  // The draft compares the barrier by its address, which ties an intent to the one draft it was
  // made for.
  if (!draft.clear_ticket_pending(intent.barrier_.get())) {
    return std::unexpected(IoError(IoError::Kind::Other, "reply ticket intent belongs to a different draft"));
  }
  return {};
}

// --- the router's ticket steps ---------------------------------------------------------------------

namespace ticket {

// Puts the token learned from the destination into the draft. A token that is already set is kept,
// and an expired one is not used.
void apply_outbound_ticket(const TicketStore& store, EpMessageDraft& draft, double now) {
  if (draft.outbound_ticket) return;
  auto it = store.outbound().find(draft.destination_hash());
  if (it != store.outbound().end() && it->second.expires > now) draft.outbound_ticket = it->second.token;
}

// Returns an empty intent when there is nothing to do: no ticket was asked for, the field is
// already set, or the store holds one back. Otherwise the draft stays pending until the returned
// intent is persisted.
std::expected<OutboundTicketIntent, TicketPreparationError> issue_reply_ticket(TicketStore& store,
                                                                               std::weak_ptr<const TicketBarrier>& latest,
                                                                               EpMessageDraft& draft, double now) {
  if (!draft.include_ticket) return OutboundTicketIntent{};
  if (draft.fields().contains(FieldId{kTicketFieldId})) return OutboundTicketIntent{};
  // Checked before the store is touched. As long as something still holds the previous barrier, no
  // further ticket is issued.
  if (!latest.expired()) return std::unexpected(TicketPreparationError(TicketPreparationError::Kind::PersistencePending));
  auto issued = store.issue_for(draft.destination_hash(), kTicketExpirySeconds, now);
  if (!issued) return OutboundTicketIntent{};
  // An issued ticket stays in the store when it cannot be written into the draft; it is simply
  // not sent.
  const Bytes field = issued->encode_field();
  if (auto set = draft.set_msgpack_field(kTicketFieldId, field); !set) {
    return std::unexpected(TicketPreparationError(TicketPreparationError::Kind::Encode, set.error().message()));
  }
  auto barrier = std::make_shared<const TicketBarrier>();
  draft.mark_ticket_pending(barrier);
  // This reference is weak, so it does not itself keep the barrier alive and block the next
  // ticket. It has to be set before the barrier is moved into the intent.
  latest = barrier;
  // The snapshot is taken after issuing, so it contains the ticket that the draft now carries.
  return OutboundTicketIntent(*issued, std::move(barrier), TicketPersistenceSnapshot::capture(store.snapshot()));
}

std::expected<OutboundTicketIntent, TicketPreparationError> prepare_outbound(TicketStore& store,
                                                                             std::weak_ptr<const TicketBarrier>& latest,
                                                                             EpMessageDraft& draft, double now) {
  apply_outbound_ticket(store, draft, now);
  return issue_reply_ticket(store, latest, draft, now);
}

// Stores the ticket under the sender's hash, since it will be used when writing back to that
// sender. False means the field is missing or invalid, the ticket has expired, or the store has no
// room for a new source.
bool learn_from_inbound(TicketStore& store, const EpMessage& message, double now) {
  auto value = message.field(FieldId{kTicketFieldId});
  if (!value) return false;
  Hash16 source{};
  std::copy_n(message.source_hash().begin(), source.size(), source.begin());
  auto learned = Ticket::decode_field(*value, source, now);
  if (!learned) return false;
  return store.learn(source, *learned);
}


// Tries the tickets given to this source first. A stamp made with one is the truncated hash of
// token and message id, takes no search, and passes whatever the target cost is.
bool validate_stamp_with_tickets(const TicketStore& store, const MessageId& message_id, ByteSpan stamp,
                                 std::uint8_t target_cost, const Hash16& source, double now) {
  for (const TicketToken& token : store.inbound_tokens(source, now)) {
    std::array<std::uint8_t, kTicketTokenBytes + 32> material{};
    std::copy(token.begin(), token.end(), material.begin());
    std::copy(message_id.begin(), message_id.end(), material.begin() + kTicketTokenBytes);
    const auto expected = cvn::crypto::truncated_hash(material);
    if (stamp.size() == expected.size() && std::equal(stamp.begin(), stamp.end(), expected.begin())) return true;
  }
  // Anything but 32 bytes is refused here, even at target cost 0, where validate_stamp itself
  // would accept any length.
  if (stamp.size() != 32) return false;
  return validate_stamp(message_id, stamp, target_cost, kInboundStampRounds);
}

// Starts the interval that issue_for checks. A message without a ticket field leaves it alone, so
// ordinary messages do not delay the next ticket.
void record_delivery(TicketStore& store, const EpMessage& message, double now) {
  if (!message.field(FieldId{kTicketFieldId})) return;
  Hash16 destination{};
  std::copy_n(message.destination_hash().begin(), destination.size(), destination.begin());
  store.last_deliveries().insert_or_assign(destination, now);
}

}  // namespace ticket

}  // namespace epistra::message
