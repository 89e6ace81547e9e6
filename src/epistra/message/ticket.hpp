// Reply tickets: the ticket record and its field-12 encoding, the router's ticket store, the
// outbound intent that makes an issued ticket durable before its draft may be signed, and the
// router's ticket steps. Owned by epistra_message; the router holds the store and calls these.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/message/draft.hpp"

namespace epistra::message {

class EpMessage;

inline constexpr std::uint8_t kTicketFieldId = 12;
inline constexpr std::size_t kTicketTokenBytes = 16;
inline constexpr std::uint64_t kTicketExpirySeconds = 1'814'400;  // 21 days
inline constexpr double kTicketRenewSeconds = 1'209'600.0;        // re-used while more than 14 days are left
inline constexpr double kTicketOfferInterval = 86'400.0;          // none offered again within a day of a delivery
inline constexpr double kTicketGraceSeconds = 432'000.0;          // issued tickets kept 5 days past expiry
inline constexpr std::uint32_t kInboundStampRounds = 3000;
// Nesting bound when reading a field-12 value.
inline constexpr std::size_t kTicketFieldDepth = 1024;

struct Ticket {
  TicketToken token{};
  Hash16 destination_hash{};  // issued: whom it was given to; learned: the source that sent it
  double expires = 0.0;       // wall seconds

  // The value of field 12, always 28 bytes: [expires as float 64, token as bin].
  Bytes encode_field() const;
  // The tolerant reverse; an unusable or expired value gives nothing.
  static std::optional<Ticket> decode_field(ByteSpan bytes, const Hash16& destination_hash, double now);

  // A NaN expiry never compares equal.
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// A detached copy of the store, shared read-only with the writer that saves it.
struct TicketStoreSnapshot {
  std::uint8_t version = 1;
  std::vector<Ticket> outbound;
  std::vector<Ticket> inbound;
  std::map<Hash16, double> last_deliveries;

  friend bool operator==(const TicketStoreSnapshot&, const TicketStoreSnapshot&) = default;
};

// Learned tickets kept at most: one per source, and sources cost a peer nothing to make.
inline constexpr std::size_t kMaxLearnedTickets = 16'384;

// One per router, used only by the router's task. Issued tickets and delivery times come from this
// node's own sends and only `cull` shrinks them; learned tickets come from peers' messages and stop
// at `kMaxLearnedTickets` sources (a known source still renews its ticket).
class TicketStore {
 public:
  // Keeps `ticket` as the one learned from `source`; false when it is a new source and the table
  // is full.
  bool learn(const Hash16& source, const Ticket& ticket);
  std::optional<Ticket> issue_for(const Hash16& destination, std::uint64_t expiry, double now);
  // Tokens of unexpired issued tickets for the source, in issue order.
  std::vector<TicketToken> inbound_tokens(const Hash16& source, double now) const;
  void cull(double now);
  TicketStoreSnapshot snapshot() const;
  void replace_snapshot(const TicketStoreSnapshot& snapshot);
  // The older file form: every ticket becomes issued and learned at once.
  void replace_legacy(const std::vector<Ticket>& tickets);

  const std::vector<Ticket>& inbound() const { return inbound_; }
  const std::map<Hash16, Ticket>& outbound() const { return outbound_; }
  const std::map<Hash16, double>& last_deliveries() const { return last_deliveries_; }
  std::map<Hash16, Ticket>& outbound() { return outbound_; }
  std::map<Hash16, double>& last_deliveries() { return last_deliveries_; }

 private:
  std::vector<Ticket> inbound_;
  std::map<Hash16, Ticket> outbound_;
  std::map<Hash16, double> last_deliveries_;
};

// A store snapshot numbered by the process-wide ticket revision counter (see persist.hpp for the
// writer that keeps saves of one file in revision order).
struct TicketPersistenceSnapshot {
  std::shared_ptr<const TicketStoreSnapshot> snapshot;
  std::uint64_t revision = 0;

  // Draws the next revision (the first of a process is 1).
  static TicketPersistenceSnapshot capture(TicketStoreSnapshot snapshot);
  // Writes `<dir>/available_tickets` unless a newer revision was started for that file; with a
  // signing intent, succeeds only when the saved or newer file holds that ticket.
  std::expected<void, cvn::platform::IoError> save(const std::string& dir,
                                                   const std::optional<Ticket>& signing_intent) const;
};

class TicketPreparationError {
 public:
  enum class Kind { AddedAfterSigning, PersistencePending, Encode };
  explicit TicketPreparationError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  // "failed to encode EPISTRA reply ticket: <text>" for Encode; the fixed texts otherwise.
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
};

// The result of preparing a draft. With a snapshot it also holds the ticket and the barrier the
// draft carries; without one there is nothing to persist.
class OutboundTicketIntent {
 public:
  OutboundTicketIntent() = default;
  OutboundTicketIntent(Ticket ticket, TicketBarrierRef barrier, TicketPersistenceSnapshot snapshot)
      : ticket_(ticket), barrier_(std::move(barrier)), snapshot_(std::move(snapshot)) {}

  const std::optional<Ticket>& ticket() const { return ticket_; }
  const TicketBarrierRef& barrier() const { return barrier_; }
  const std::optional<TicketPersistenceSnapshot>& snapshot() const { return snapshot_; }

  // Saves the snapshot with the ticket as its signing intent, then clears the draft's mark when it
  // is this intent's barrier; the draft must be the one this intent was prepared for.
  static std::expected<void, cvn::platform::IoError> persist(OutboundTicketIntent intent, const std::string& state_dir,
                                                             EpMessageDraft& draft);

 private:
  std::optional<Ticket> ticket_;
  TicketBarrierRef barrier_;
  std::optional<TicketPersistenceSnapshot> snapshot_;
};

// The router's ticket steps, over its store and its weak reference to the latest barrier.
namespace ticket {

// The recipient's learned ticket into the draft's `outbound_ticket` (when it has none).
void apply_outbound_ticket(const TicketStore& store, EpMessageDraft& draft, double now);
// The reply ticket into field 12 when the draft asks for one; refused while an earlier prepared
// draft's ticket is not yet durable.
std::expected<OutboundTicketIntent, TicketPreparationError> issue_reply_ticket(TicketStore& store,
                                                                               std::weak_ptr<const TicketBarrier>& latest,
                                                                               EpMessageDraft& draft, double now);
// Both, in the router's order (the stamp-cost step falls between them and cannot fail).
std::expected<OutboundTicketIntent, TicketPreparationError> prepare_outbound(TicketStore& store,
                                                                             std::weak_ptr<const TicketBarrier>& latest,
                                                                             EpMessageDraft& draft, double now);
// Stores the ticket an inbound message carries under its source; true when one was stored.
bool learn_from_inbound(TicketStore& store, const EpMessage& message, double now);
// A 16-byte stamp only as a ticket stamp of an unexpired issued ticket, a 32-byte one only as work.
bool validate_stamp_with_tickets(const TicketStore& store, const MessageId& message_id, ByteSpan stamp,
                                 std::uint8_t target_cost, const Hash16& source, double now);
// A delivered message that carried field 12 (any value): no ticket is offered to its
// destination for a day.
void record_delivery(TicketStore& store, const EpMessage& message, double now);

}  // namespace ticket

}  // namespace epistra::message
