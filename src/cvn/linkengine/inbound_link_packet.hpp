// Link data handed to the application, and the receipts through which the application decides
// whether a packet is proven, dropped or ends its link. Packets that wait for a verdict hold
// memory outside the manager, so they are charged to two budgets: one for the whole process and
// one per link and endpoint generation.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/wire/types.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace cvn::linkengine {

// What finally became of a packet that waited for the application's verdict.
enum class LinkPacketReceiptOutcome : std::uint8_t {
  Transmitted = 0,
  Expired = 1,
  Closed = 2,
  Dropped = 3,
  NotTransmitted = 4,
};
std::string_view to_string(LinkPacketReceiptOutcome outcome);

class LinkPacketConfigurationError {
 public:
  enum class Variant : std::uint8_t { ExactDispatchRequired = 0, TypedChannelRequired = 1, LegacyChannel = 2 };
  static constexpr Variant ExactDispatchRequired = Variant::ExactDispatchRequired;
  static constexpr Variant TypedChannelRequired = Variant::TypedChannelRequired;
  static constexpr Variant LegacyChannel = Variant::LegacyChannel;

  LinkPacketConfigurationError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  Variant variant() const { return v_; }
  std::string_view message() const;
  std::string_view debug_name() const;
  friend bool operator==(const LinkPacketConfigurationError&, const LinkPacketConfigurationError&) = default;

 private:
  Variant v_;
};

namespace inbound_link_packet {

inline constexpr std::uint64_t kProcessPacketLimit = 256;
inline constexpr std::uint64_t kProcessByteLimit = 8 * 1024 * 1024;
inline constexpr std::uint64_t kEpochPacketLimit = 64;
inline constexpr std::uint64_t kEpochByteLimit = 2 * 1024 * 1024;
// How long a packet waits for a verdict, and a verdict's packet for its dispatch.
inline constexpr platform::Duration kReceiptDeadline = std::chrono::seconds(120);

enum class Verdict : std::uint8_t { Accept = 0, DropWithoutProof = 1, CloseWithoutProof = 2, RejectAndClose = 3 };

// The receipt's message to the manager.
struct Resolution {
  Verdict verdict = Verdict::DropWithoutProof;
  std::optional<platform::oneshot::Sender<LinkPacketReceiptOutcome>> outcome_tx;
};

// Packets and bytes charged to one budget.
struct Counts {
  std::mutex mutex;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

// The budget shared by every manager of the process, made on first use and never released.
const std::shared_ptr<Counts>& process_counts();

// One charged packet. The charge goes back when the last holder lets go: the receipt, every view
// of the payload and the manager's pending entry.
class PacketLease {
 public:
  PacketLease(std::shared_ptr<Counts> global, std::shared_ptr<Counts> epoch_counts, std::uint64_t size)
      : global_(std::move(global)), epoch_counts_(std::move(epoch_counts)), size_(size) {}
  PacketLease(const PacketLease&) = delete;
  PacketLease& operator=(const PacketLease&) = delete;
  ~PacketLease();
  std::uint64_t size() const { return size_; }

 private:
  std::shared_ptr<Counts> global_;
  std::shared_ptr<Counts> epoch_counts_;
  std::uint64_t size_;
};

// One link's budget for one endpoint generation; closed when the link closes.
struct PacketEpoch {
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::uint64_t generation = 0;
  bool open = true;

  static std::shared_ptr<PacketEpoch> create(std::uint64_t generation);
  // Charges one packet of `size` bytes to the process and to this epoch, or refuses when either
  // budget has no room. Does not look at `open`.
  std::shared_ptr<PacketLease> reserve(std::uint64_t size) const;
};

}  // namespace inbound_link_packet

// The decrypted payload of an inbound link packet. Copies and slices share one buffer; with a
// receipt, the buffer also holds the packet's budget charge until the last view goes.
class LinkPacketPayload {
 public:
  LinkPacketPayload() = default;
  LinkPacketPayload(Bytes bytes, std::shared_ptr<inbound_link_packet::PacketLease> lease);

  ByteSpan span() const { return owner_ ? ByteSpan(owner_->bytes).subspan(offset_, size_) : ByteSpan(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A view of part of the payload; the range is clamped to the payload.
  LinkPacketPayload slice(std::size_t offset, std::size_t length) const;
  Bytes to_bytes() const { return Bytes(span().begin(), span().end()); }

 private:
  struct Owner {
    Bytes bytes;
    std::shared_ptr<inbound_link_packet::PacketLease> lease;
  };
  std::shared_ptr<const Owner> owner_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// The application's handle for its verdict on one packet. Every verdict consumes it; dropping an
// unanswered receipt is the verdict "drop without proof".
class LinkPacketReceipt {
 public:
  using OutcomeReceiver = platform::oneshot::Receiver<LinkPacketReceiptOutcome>;
  using ResolutionReceiver = platform::oneshot::Receiver<inbound_link_packet::Resolution>;

  // The receipt (unresolved) and the manager's end of its verdict.
  static std::pair<LinkPacketReceipt, ResolutionReceiver> create(std::shared_ptr<inbound_link_packet::PacketLease> lease,
                                                                 std::shared_ptr<platform::Notify> notify);

  LinkPacketReceipt(LinkPacketReceipt&& other) noexcept;
  LinkPacketReceipt& operator=(LinkPacketReceipt&& other) noexcept;
  LinkPacketReceipt(const LinkPacketReceipt&) = delete;
  LinkPacketReceipt& operator=(const LinkPacketReceipt&) = delete;
  ~LinkPacketReceipt();

  // The manager proves the packet.
  OutcomeReceiver accept() &&;
  // The link is closed (with its close packet); no proof.
  OutcomeReceiver close_without_proof() &&;
  // A rejection packet is sent, then the link is closed.
  OutcomeReceiver reject_and_close() &&;
  // No proof, no report; the same as dropping the receipt.
  void drop_without_proof() &&;

  // The shared state byte: 0 while unresolved, afterwards the outcome's code plus one.
  const std::shared_ptr<std::atomic<std::uint8_t>>& receipt_state() const { return receipt_state_; }

 private:
  LinkPacketReceipt() = default;
  OutcomeReceiver resolve(inbound_link_packet::Verdict verdict);
  void drop_unresolved();

  std::optional<platform::oneshot::Sender<inbound_link_packet::Resolution>> resolution_tx_;
  std::shared_ptr<platform::Notify> notify_;
  std::shared_ptr<inbound_link_packet::PacketLease> lease_;
  std::shared_ptr<std::atomic<std::uint8_t>> receipt_state_;
};

// A link data packet as the application receives it on the typed output.
struct InboundLinkPacket {
  std::optional<LinkPacketReceipt> receipt;
  LinkPacketPayload payload;
  wire::LinkId link_id;
  wire::DestHash destination_hash;
  wire::PacketHash packet_hash{};
  bool responder = true;

  // With a receipt the payload holds a further reference to the receipt's budget charge.
  static InboundLinkPacket create(std::optional<LinkPacketReceipt> receipt,
                                  std::shared_ptr<inbound_link_packet::PacketLease> lease, Bytes plaintext,
                                  const wire::LinkId& link_id, const wire::DestHash& destination_hash,
                                  const wire::PacketHash& packet_hash, bool responder);
};

// The proof or rejection packet of a verdict, on its way through the link's endpoint.
struct PacketDispatch {
  std::optional<platform::oneshot::Sender<LinkPacketReceiptOutcome>> outcome_tx;
  std::optional<platform::oneshot::Receiver<transport::LinkEndpointDispatchOutcome>> completion;
  // The completion once it arrived and before the manager handled it (a closed completion is
  // stored as nullopt inside).
  std::optional<std::optional<transport::LinkEndpointDispatchOutcome>> arrived;
  std::optional<transport::LinkEndpointDispatchCancellation> cancellation;
  wire::PacketHash dispatched_hash{};
  std::size_t packet_len = 0;
  bool reject = false;
};

// The manager's record of an admitted packet. Ends with exactly one outcome: `finish`, or, when
// dropped unfinished (its link closed, the manager went), Closed.
class PendingInboundPacket {
 public:
  PendingInboundPacket(platform::Instant deadline, std::shared_ptr<inbound_link_packet::PacketEpoch> epoch,
                       std::shared_ptr<std::atomic<std::uint8_t>> receipt_state,
                       std::shared_ptr<inbound_link_packet::PacketLease> lease, const wire::LinkId& link_id,
                       const wire::PacketHash& packet_hash, LinkPacketReceipt::ResolutionReceiver resolution_rx);
  PendingInboundPacket(PendingInboundPacket&&) noexcept = default;
  PendingInboundPacket& operator=(PendingInboundPacket&&) noexcept;
  ~PendingInboundPacket();

  // Records the outcome and reports it to whichever outcome receiver the application holds;
  // `verdict_outcome` is the sender of a verdict read in this pass, if any.
  void finish(LinkPacketReceiptOutcome outcome,
              std::optional<platform::oneshot::Sender<LinkPacketReceiptOutcome>> verdict_outcome = std::nullopt);

  std::optional<PacketDispatch> dispatch;
  platform::Instant deadline{};
  std::shared_ptr<inbound_link_packet::PacketEpoch> epoch;
  std::shared_ptr<std::atomic<std::uint8_t>> receipt_state;
  std::shared_ptr<inbound_link_packet::PacketLease> lease;
  wire::LinkId link_id;
  wire::PacketHash packet_hash{};
  std::optional<LinkPacketReceipt::ResolutionReceiver> resolution_rx;

 private:
  void close_unfinished();
};

}  // namespace cvn::linkengine
