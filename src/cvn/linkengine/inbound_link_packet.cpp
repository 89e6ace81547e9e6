/*
 * Counts received link packets against process-wide and per-epoch budgets and carries one verdict
 * per receipt back to the pending entry that waits for it. A reservation yields a shared lease,
 * which payload, receipt and pending entry can hold together; the budget is returned when the last
 * holder lets go. The verdict travels through a oneshot channel and may carry a second one for the
 * outcome. A shared atomic state records how the packet ended, so that a verdict arriving too late
 * can still be answered.
 */
#include "cvn/linkengine/inbound_link_packet.hpp"

#include <algorithm>
#include <limits>

namespace cvn::linkengine {

using inbound_link_packet::Counts;
using inbound_link_packet::PacketEpoch;
using inbound_link_packet::PacketLease;
using inbound_link_packet::Resolution;
using inbound_link_packet::Verdict;

std::string_view to_string(LinkPacketReceiptOutcome outcome) {
  switch (outcome) {
    case LinkPacketReceiptOutcome::Transmitted:
      return "Transmitted";
    case LinkPacketReceiptOutcome::Expired:
      return "Expired";
    case LinkPacketReceiptOutcome::Closed:
      return "Closed";
    case LinkPacketReceiptOutcome::Dropped:
      return "Dropped";
    case LinkPacketReceiptOutcome::NotTransmitted:
      return "NotTransmitted";
  }
  // Reached only by a value outside the enumerators; it reads as closed, the same fallback
  // resolve() uses for a state it cannot map.
  return "Closed";
}

std::string_view LinkPacketConfigurationError::message() const {
  switch (v_) {
    case Variant::ExactDispatchRequired:
      return "application-controlled ordinary proofs require an exact endpoint dispatch handle";
    case Variant::TypedChannelRequired:
      return "application-controlled ordinary proofs require the typed bounded inbound channel";
    case Variant::LegacyChannel:
      return "legacy tuple channel cannot carry application-controlled packet receipts";
  }
  return "";
}

std::string_view LinkPacketConfigurationError::debug_name() const {
  switch (v_) {
    case Variant::ExactDispatchRequired:
      return "ExactDispatchRequired";
    case Variant::TypedChannelRequired:
      return "TypedChannelRequired";
    case Variant::LegacyChannel:
      return "LegacyChannel";
  }
  return "";
}

namespace inbound_link_packet {

// Built on first use, and thread-safe as a function-local static. Leases get the shared pointer
// itself, so the counts stay alive for a lease that outlasts the static at process exit.
const std::shared_ptr<Counts>& process_counts() {
  static const std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  return counts;
}

PacketLease::~PacketLease() {
  // Always the process-wide lock first, then the epoch's, as in a reservation.
  std::scoped_lock lock(global_->mutex, epoch_counts_->mutex);
  // Each subtraction is capped at the current count, so an unsigned counter stops at zero instead
  // of wrapping to a huge value that would block later reservations.
  global_->packets -= std::min<std::uint64_t>(global_->packets, 1);
  global_->bytes -= std::min(global_->bytes, size_);
  epoch_counts_->packets -= std::min<std::uint64_t>(epoch_counts_->packets, 1);
  epoch_counts_->bytes -= std::min(epoch_counts_->bytes, size_);
}

std::shared_ptr<PacketEpoch> PacketEpoch::create(std::uint64_t generation) {
  auto epoch = std::make_shared<PacketEpoch>();
  epoch->generation = generation;
  return epoch;
}

// Returns null, with no counter changed, when either budget lacks room. Both locks are held from
// the checks to the additions, so two callers cannot both take the last slot.
std::shared_ptr<PacketLease> PacketEpoch::reserve(std::uint64_t size) const {
  const std::shared_ptr<Counts>& global = process_counts();
  std::lock_guard global_lock(global->mutex);
  std::lock_guard epoch_lock(counts->mutex);
  // Comparing the size with what is left avoids the sum of used and size, which could overflow.
  // With a limit of 100 and 90 used, 10 remain: a size of 10 fits and 11 is refused. A count at or
  // past its limit leaves 0, so only an empty packet would pass the byte check.
  const auto room = [](std::uint64_t limit, std::uint64_t used) { return used >= limit ? 0 : limit - used; };
  if (global->packets >= kProcessPacketLimit || counts->packets >= kEpochPacketLimit) return nullptr;
  if (size > room(kProcessByteLimit, global->bytes) || size > room(kEpochByteLimit, counts->bytes)) return nullptr;
  global->packets += 1;
  global->bytes += size;
  counts->packets += 1;
  counts->bytes += size;
  return std::make_shared<PacketLease>(global, counts, size);
}

}  // namespace inbound_link_packet

LinkPacketPayload::LinkPacketPayload(Bytes bytes, std::shared_ptr<PacketLease> lease) {
  // Read before the next line moves the bytes away.
  size_ = bytes.size();
  // Bytes and lease share one owner, so the budget stays taken for as long as any copy or slice
  // keeps the bytes alive.
  owner_ = std::make_shared<const Owner>(Owner{std::move(bytes), std::move(lease)});
}

// Copies no bytes; the view shares the owner. Out-of-range arguments are clamped: on a view with
// offset 4 and size 10, slice(8, 5) gives offset 12 and size 2, while slice(20, 5) gives offset 14
// and size 0.
LinkPacketPayload LinkPacketPayload::slice(std::size_t offset, std::size_t length) const {
  LinkPacketPayload view = *this;
  view.offset_ = offset_ + std::min(offset, size_);
  view.size_ = std::min(length, size_ - std::min(offset, size_));
  return view;
}

std::pair<LinkPacketReceipt, LinkPacketReceipt::ResolutionReceiver> LinkPacketReceipt::create(
    std::shared_ptr<PacketLease> lease, std::shared_ptr<platform::Notify> notify) {
  auto [tx, rx] = platform::oneshot::channel<Resolution>();
  LinkPacketReceipt receipt;
  receipt.resolution_tx_.emplace(std::move(tx));
  receipt.notify_ = std::move(notify);
  receipt.lease_ = std::move(lease);
  // 0 means no outcome recorded yet; a recorded one is stored as its enumerator value plus one.
  receipt.receipt_state_ = std::make_shared<std::atomic<std::uint8_t>>(0);
  return {std::move(receipt), std::move(rx)};
}

LinkPacketReceipt::LinkPacketReceipt(LinkPacketReceipt&& other) noexcept
    : resolution_tx_(std::move(other.resolution_tx_)),
      notify_(std::move(other.notify_)),
      lease_(std::move(other.lease_)),
      receipt_state_(std::move(other.receipt_state_)) {
  // Moving from an optional leaves it engaged, so it is cleared here; otherwise the destructor of
  // the moved-from receipt would take itself for unresolved and send a verdict.
  other.resolution_tx_.reset();
}

LinkPacketReceipt& LinkPacketReceipt::operator=(LinkPacketReceipt&& other) noexcept {
  if (this != &other) {
    // The receipt being overwritten is settled first, or its pending entry would get no verdict
    // from it.
    drop_unresolved();
    resolution_tx_ = std::move(other.resolution_tx_);
    other.resolution_tx_.reset();
    notify_ = std::move(other.notify_);
    lease_ = std::move(other.lease_);
    receipt_state_ = std::move(other.receipt_state_);
  }
  return *this;
}

LinkPacketReceipt::~LinkPacketReceipt() { drop_unresolved(); }

// Does nothing once a verdict was given, which lets the destructor call it unconditionally. The
// verdict carries no outcome sender, since nobody waits for the result.
void LinkPacketReceipt::drop_unresolved() {
  if (!resolution_tx_) return;
  auto tx = std::move(*resolution_tx_);
  resolution_tx_.reset();
  // Nobody may be listening any more; that is fine.
  (void)std::move(tx).send(Resolution{Verdict::DropWithoutProof, std::nullopt});
  // Notified after the send, so whoever wakes finds the verdict already in the channel.
  if (notify_) notify_->notify_one();
  lease_.reset();
}

// The sender is used up by the first verdict; a receipt without one answers closed at once. After
// a successful send, the outcome comes from the pending entry instead.
LinkPacketReceipt::OutcomeReceiver LinkPacketReceipt::resolve(Verdict verdict) {
  auto [outcome_tx, outcome_rx] = platform::oneshot::channel<LinkPacketReceiptOutcome>();
  if (resolution_tx_) {
    auto tx = std::move(*resolution_tx_);
    resolution_tx_.reset();
    auto sent = std::move(tx).send(Resolution{verdict, std::move(outcome_tx)});
    if (!sent) {
      // The manager is gone or gave up on the packet: answer from what it recorded.
      const std::uint8_t state = receipt_state_ ? receipt_state_->load(std::memory_order_acquire) : 0;
      // Undoes the plus one: state 3 becomes the enumerator with value 2. State 0, or a receipt
      // without a state, gives closed.
      const auto outcome = state >= 1 && state <= 5 ? static_cast<LinkPacketReceiptOutcome>(state - 1)
                                                    : LinkPacketReceiptOutcome::Closed;
      if (sent.error().outcome_tx) (void)std::move(*sent.error().outcome_tx).send(outcome);
    }
  } else {
    (void)std::move(outcome_tx).send(LinkPacketReceiptOutcome::Closed);
  }
  if (notify_) notify_->notify_one();
  lease_.reset();
  return std::move(outcome_rx);
}

LinkPacketReceipt::OutcomeReceiver LinkPacketReceipt::accept() && { return resolve(Verdict::Accept); }
LinkPacketReceipt::OutcomeReceiver LinkPacketReceipt::close_without_proof() && {
  return resolve(Verdict::CloseWithoutProof);
}
LinkPacketReceipt::OutcomeReceiver LinkPacketReceipt::reject_and_close() && { return resolve(Verdict::RejectAndClose); }
void LinkPacketReceipt::drop_without_proof() && {
  drop_unresolved();
  lease_.reset();
}

InboundLinkPacket InboundLinkPacket::create(std::optional<LinkPacketReceipt> receipt,
                                            std::shared_ptr<PacketLease> lease, Bytes plaintext,
                                            const wire::LinkId& link_id, const wire::DestHash& destination_hash,
                                            const wire::PacketHash& packet_hash, bool responder) {
  InboundLinkPacket packet;
  // Without a receipt the payload takes no lease, so this call's share of the budget is given up
  // before the payload is built.
  if (!receipt) lease.reset();
  packet.payload = LinkPacketPayload(std::move(plaintext), std::move(lease));
  packet.receipt = std::move(receipt);
  packet.link_id = link_id;
  packet.destination_hash = destination_hash;
  packet.packet_hash = packet_hash;
  packet.responder = responder;
  return packet;
}

PendingInboundPacket::PendingInboundPacket(platform::Instant deadline_, std::shared_ptr<PacketEpoch> epoch_,
                                           std::shared_ptr<std::atomic<std::uint8_t>> receipt_state_,
                                           std::shared_ptr<PacketLease> lease_, const wire::LinkId& link_id_,
                                           const wire::PacketHash& packet_hash_,
                                           LinkPacketReceipt::ResolutionReceiver resolution_rx_)
    : deadline(deadline_),
      epoch(std::move(epoch_)),
      receipt_state(std::move(receipt_state_)),
      lease(std::move(lease_)),
      link_id(link_id_),
      packet_hash(packet_hash_),
      resolution_rx(std::move(resolution_rx_)) {}

PendingInboundPacket& PendingInboundPacket::operator=(PendingInboundPacket&& other) noexcept {
  if (this != &other) {
    // The entry being replaced must report its end before its channels and state are overwritten.
    close_unfinished();
    dispatch = std::move(other.dispatch);
    other.dispatch.reset();
    deadline = other.deadline;
    epoch = std::move(other.epoch);
    // The move leaves the source's pointer null, which is how finish() and close_unfinished()
    // recognise a moved-from entry and leave it alone.
    receipt_state = std::move(other.receipt_state);
    lease = std::move(other.lease);
    link_id = other.link_id;
    packet_hash = other.packet_hash;
    resolution_rx = std::move(other.resolution_rx);
    other.resolution_rx.reset();
  }
  return *this;
}

PendingInboundPacket::~PendingInboundPacket() { close_unfinished(); }

namespace {

void send_outcome(std::optional<platform::oneshot::Sender<LinkPacketReceiptOutcome>>& tx,
                  LinkPacketReceiptOutcome outcome) {
  if (!tx) return;
  auto sender = std::move(*tx);
  // Cleared before sending, so a second call for the same sender does nothing and one outcome at
  // most goes out.
  tx.reset();
  (void)std::move(sender).send(outcome);
}

// Reports to a verdict that arrived but was not read yet. The receiver is closed first: a verdict
// sent from now on comes back to its receipt, which answers it from the recorded outcome, instead
// of waiting unread until the entry goes and leaving its outcome receiver without a code.
void answer_waiting_resolution(std::optional<LinkPacketReceipt::ResolutionReceiver>& rx,
                               LinkPacketReceiptOutcome outcome) {
  if (!rx) return;
  rx->close();
  auto waiting = rx->try_recv();
  // A verdict from a dropped receipt has no outcome sender and needs no answer.
  if (waiting && waiting->outcome_tx) send_outcome(waiting->outcome_tx, outcome);
}

}  // namespace

void PendingInboundPacket::finish(LinkPacketReceiptOutcome outcome,
                                  std::optional<platform::oneshot::Sender<LinkPacketReceiptOutcome>> verdict_outcome) {
  if (!receipt_state) return;  // moved from
  // Stored before the resolution channel is closed below: a verdict refused by that channel makes
  // resolve() read this state, and the release here pairs with its acquire.
  receipt_state->store(static_cast<std::uint8_t>(outcome) + 1, std::memory_order_release);
  if (dispatch) {
    // Anything but a transmission cancels the dispatch, and does so before its outcome is
    // reported.
    if (outcome != LinkPacketReceiptOutcome::Transmitted && dispatch->cancellation) dispatch->cancellation->cancel();
    send_outcome(dispatch->outcome_tx, outcome);
  }
  answer_waiting_resolution(resolution_rx, outcome);
  // Answers a verdict whose outcome sender the caller passes in; one still unread in the channel
  // was answered on the line before.
  send_outcome(verdict_outcome, outcome);
}

// Run on destruction and before being overwritten, so that waiting parties hear closed when no
// outcome was recorded.
void PendingInboundPacket::close_unfinished() {
  if (!receipt_state) return;
  const std::uint8_t state = receipt_state->load(std::memory_order_acquire);
  // States 1 to 5 mean an outcome is already recorded, and it must not be replaced by closed.
  if (state >= 1 && state <= 5) return;
  receipt_state->store(static_cast<std::uint8_t>(LinkPacketReceiptOutcome::Closed) + 1, std::memory_order_release);
  if (dispatch) {
    if (dispatch->cancellation) dispatch->cancellation->cancel();
    send_outcome(dispatch->outcome_tx, LinkPacketReceiptOutcome::Closed);
  }
  answer_waiting_resolution(resolution_rx, LinkPacketReceiptOutcome::Closed);
}

}  // namespace cvn::linkengine
