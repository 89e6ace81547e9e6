// Delivery over links that peers opened to the daemon: the command the manager queues for the
// daemon, its reply, and the records the manager keeps until each message has its one result.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/message/message.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace epistra::delivery {

// Entries every bounded backchannel table holds at most; also the command channel's slots.
inline constexpr std::size_t kBackchannelTableLimit = 256;
// How long a queued command may wait for its reply, and an early record for its delivery.
inline constexpr cvn::platform::Duration kBackchannelReplyTimeout = std::chrono::seconds(10);
// A failed start is kept (for a late reply to be given back) while fewer whole seconds than this
// have passed since it was queued.
inline constexpr std::int64_t kBackchannelTombstoneSecs = 130;
inline constexpr cvn::platform::Duration kBackchannelCancellationAge = std::chrono::seconds(120);
inline constexpr cvn::platform::Duration kBackchannelDeliveryTimeout = std::chrono::seconds(360);
inline constexpr cvn::platform::Duration kBackchannelResourceGrace = std::chrono::seconds(180);
// Registered backchannels kept at most. Any peer can identify on links of its own under as many
// identities as it likes, and a registration outlives its link, so past this the oldest goes: it is
// only a way to reach that peer, whose messages then take a link of the daemon's own.
inline constexpr std::size_t kBackchannelRegistrationLimit = 4096;

// One unit sent on a backchannel: a packet or a resource, by its hash.
struct BackchannelProofKey {
  enum class Kind : std::uint8_t { Packet = 0, Resource = 1 };
  Kind kind = Kind::Packet;
  cvn::wire::LinkId link_id;
  std::array<std::uint8_t, 32> hash{};
  friend auto operator<=>(const BackchannelProofKey&, const BackchannelProofKey&) = default;
  friend bool operator==(const BackchannelProofKey&, const BackchannelProofKey&) = default;
};

struct BackchannelSendReceipt {
  BackchannelProofKey::Kind kind = BackchannelProofKey::Kind::Packet;
  cvn::wire::LinkId link_id;
  std::array<std::uint8_t, 32> hash{};
};

class BackchannelSendError {
 public:
  enum class Kind : std::uint8_t {
    LinkNotFound = 0,
    LinkNotActive = 1,
    NoSessionKeys = 2,
    Transport = 3,
    ResourceNotStarted = 4,
    Other = 5,
  };
  explicit BackchannelSendError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;  // Other
};

using BackchannelSendReply = std::expected<BackchannelSendReceipt, BackchannelSendError>;

// What the daemon hands to the link engine that owns the link; it answers the reply once.
struct BackchannelSendCommand {
  cvn::Bytes payload;
  cvn::wire::LinkId link_id;
  bool compress = true;
  cvn::platform::oneshot::Sender<BackchannelSendReply> reply;
};
using BackchannelCommandSender = cvn::platform::mpsc::Sender<BackchannelSendCommand>;

class BackchannelStartError {
 public:
  enum class Kind : std::uint8_t { LinkNotFound = 0, SenderUnavailable = 1, ChannelFull = 2, ChannelClosed = 3 };
  explicit BackchannelStartError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view message() const;
  friend bool operator==(const BackchannelStartError&, const BackchannelStartError&) = default;

 private:
  Kind kind_;
};

// A refused start: the error and the message, handed back to the caller.
struct BackchannelStartFailure {
  BackchannelStartError error;
  std::unique_ptr<epistra::message::EpMessage> message;
};

struct BackchannelStartReport {
  cvn::wire::LinkId link_id;
  cvn::wire::DestHash destination;
  std::size_t queued = 0;   // the link's starts that have not failed, this one included
  std::size_t pending = 0;  // the link's deliveries, this one included
};

struct BackchannelLinkSnapshot {
  cvn::wire::DestHash destination;
  cvn::wire::LinkId link_id;
  std::size_t queued = 0;
  std::size_t pending = 0;
};

struct BackchannelWaitWindow {
  cvn::platform::Instant since{};
  cvn::platform::Duration allowed{};
  bool admission = false;  // the packet still waits for admission to its interface
};

struct BackchannelResourceCancelRequest {
  cvn::wire::LinkId link_id;
  std::array<std::uint8_t, 32> resource_hash{};
  friend bool operator==(const BackchannelResourceCancelRequest&, const BackchannelResourceCancelRequest&) = default;
};

struct PendingBackchannelStart {
  std::optional<epistra::message::EpMessage> message;
  cvn::wire::DestHash destination;
  cvn::wire::LinkId link_id;
  cvn::platform::Instant queued_at{};
  cvn::platform::oneshot::Receiver<BackchannelSendReply> reply;
  bool reply_finished = false;  // the reply gave its last result (an answer or its closing)
  bool failed = false;          // reported Failed; kept only for a late reply to be given back
};

struct PendingBackchannelDelivery {
  epistra::message::EpMessage message;
  cvn::wire::DestHash destination;
  cvn::wire::LinkId link_id;
  std::optional<epistra::message::MessageId> message_id;
  cvn::platform::Instant registered{};
  std::optional<BackchannelWaitWindow> window;
  std::optional<cvn::transport::LinkEndpointDispatchCancellation> cancellation;
};

struct EarlyBackchannelResourceConclusion {
  std::string text;
  cvn::platform::Instant at{};
  bool failed = false;
};

// How full the bounded backchannel tables are, for logs and checks.
struct BackchannelTableSizes {
  std::size_t starts = 0;
  std::size_t deliveries = 0;
  std::size_t windows = 0;
  std::size_t packet_cancellations = 0;
  std::size_t cancelled_packets = 0;
  std::size_t early_settlements = 0;
  std::size_t early_conclusions = 0;
};

// The manager's backchannel tables.
struct BackchannelRegistration {
  cvn::wire::LinkId link_id;
  std::uint64_t order = 0;  // when registered, for the oldest to go first
};

struct BackchannelTables {
  std::map<cvn::wire::DestHash, BackchannelRegistration> links;
  std::map<std::uint64_t, cvn::wire::DestHash> registration_order;  // the same entries, oldest first
  std::uint64_t registrations = 0;
  std::optional<BackchannelCommandSender> sender;
  std::vector<PendingBackchannelStart> starts;
  std::map<BackchannelProofKey, PendingBackchannelDelivery> deliveries;
  std::map<BackchannelProofKey, BackchannelWaitWindow> windows;
  std::map<BackchannelProofKey, std::pair<cvn::transport::LinkEndpointDispatchCancellation, cvn::platform::Instant>>
      packet_cancellations;
  std::map<BackchannelProofKey, cvn::platform::Instant> cancelled_packets;
  std::map<BackchannelProofKey, cvn::platform::Instant> early_settlements;
  std::map<BackchannelProofKey, EarlyBackchannelResourceConclusion> early_conclusions;
  std::deque<BackchannelResourceCancelRequest> resource_cancels;
};

}  // namespace epistra::delivery
