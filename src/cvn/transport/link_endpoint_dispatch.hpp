// Link endpoints as their owners see them: bindings, results, lifecycle events and the non-blocking
// dispatch handle, receipt and token through which link owners bind and send without waiting.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/wire/types.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <variant>

namespace cvn::transport {

enum class LinkEndpointRole : std::uint8_t { Initiator = 0, Responder = 1 };

// The largest packet an endpoint accepts, whatever its interface could carry.
inline constexpr std::size_t kMaxLinkEndpointPacket = 500;

struct LinkEndpointBinding {
  std::optional<InterfaceRegistrationStamp> interface_owner;  // absent for the ends of an in-process link
  wire::LinkId link_id;
  std::uint64_t interface_id = 0;
  LinkEndpointRole role = LinkEndpointRole::Initiator;
  friend bool operator==(const LinkEndpointBinding&, const LinkEndpointBinding&) = default;
};

enum class LinkEndpointTerminalReason : std::uint8_t {
  Unbound = 0,
  InterfaceRemoved = 1,
  InterfaceClosed = 2,
  InterfaceOffline = 3,
  InterfaceNotOutbound = 4,
  EgressQueueExhausted = 5,
  TransportShutdown = 6,
};

// Text forms for logs.
std::string_view to_string(LinkEndpointRole role);
std::string_view to_string(LinkEndpointTerminalReason reason);

struct LinkEndpointLifecycleEvent {
  LinkEndpointBinding binding;
  LinkEndpointTerminalReason reason = LinkEndpointTerminalReason::Unbound;
  std::uint64_t dropped_packets = 0;
};

class LinkEndpointBindResult {
 public:
  struct Bound {};
  struct AlreadyBound {};
  struct Conflict {
    std::uint64_t interface_id;
    LinkEndpointRole role;
  };
  struct InterfaceUnavailable {};
  using Variant = std::variant<Bound, AlreadyBound, Conflict, InterfaceUnavailable>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkEndpointBindResult(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }

 private:
  Variant v_;
};

class LinkEndpointSendResult {
 public:
  struct Sent {};
  struct Queued {
    std::size_t depth;
  };
  struct DroppedBackpressure {};
  struct NotBound {};
  struct RoleMismatch {};
  struct InvalidPacket {};
  struct Terminated {
    LinkEndpointTerminalReason reason;
  };
  using Variant = std::variant<Sent, Queued, DroppedBackpressure, NotBound, RoleMismatch, InvalidPacket, Terminated>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkEndpointSendResult(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }

 private:
  Variant v_;
};

enum class LinkEndpointUnbindResult : std::uint8_t { Unbound = 0, NotBound = 1, RoleMismatch = 2 };

// The refusal of a local link request.
class LinkRequestDispatchError {
 public:
  struct Capacity {
    InterfaceCapacityError error;
  };
  struct InvalidRequest {};
  struct NoEligibleInterface {};
  struct TransportUnavailable {};
  using Variant = std::variant<Capacity, InvalidRequest, NoEligibleInterface, TransportUnavailable>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkRequestDispatchError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  std::string message() const;

 private:
  Variant v_;
};

// A packet offered to an endpoint, with the link id its sender addressed it to.
struct LinkEndpointPacket {
  SharedBytes raw;
  wire::LinkId link_id;
};

class LinkEndpointDispatchOutcome {
 public:
  struct Sent {
    wire::PacketHash packet_hash;
    platform::Instant sent_at;
  };
  struct Failed {
    LinkEndpointSendResult result;
  };
  struct Expired {};
  struct Cancelled {};
  using Variant = std::variant<Sent, Failed, Expired, Cancelled>;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkEndpointDispatchOutcome(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }

 private:
  Variant v_;
};

enum class LinkEndpointDispatchError : std::uint8_t { Full, Closed, DeadlineTooFar };

// Whether a bind's answer reached its owner. Shared by the owner's receipt and the actor.
enum class PublicationState : std::uint8_t { Pending = 0, Published = 1, Abandoned = 2 };
using PublicationFlag = std::shared_ptr<std::atomic<PublicationState>>;

// The identity of one successful bind, compared by address only.
struct LinkEndpointGenerationMarker {};
using LinkEndpointGeneration = std::shared_ptr<const LinkEndpointGenerationMarker>;

class LinkEndpointDispatchCancellation {
 public:
  explicit LinkEndpointDispatchCancellation(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void cancel() const { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// What travels with a token-sent packet.
struct LinkEndpointDispatchCompletion {
  platform::oneshot::Sender<LinkEndpointDispatchOutcome> reply;
  std::shared_ptr<std::atomic<bool>> cancellation;
  platform::Instant deadline;

  // Cancelled by the sender, or nobody waits for the outcome any more.
  bool is_cancelled() const { return cancellation->load(std::memory_order_acquire) || reply.is_closed(); }
};

struct LinkEndpointDispatchRequest;
using LinkEndpointDispatchSender = platform::mpsc::Sender<LinkEndpointDispatchRequest>;

// The sending right of one bound endpoint.
class LinkEndpointDispatchToken {
 public:
  LinkEndpointDispatchToken(LinkEndpointBinding binding, LinkEndpointDispatchSender handle,
                            LinkEndpointGeneration generation)
      : binding_(std::move(binding)), handle_(std::move(handle)), generation_(std::move(generation)) {}

  const LinkEndpointBinding& binding() const { return binding_; }
  const LinkEndpointGeneration& generation() const { return generation_; }

  using OutcomeReceiver = platform::oneshot::Receiver<LinkEndpointDispatchOutcome>;
  std::expected<std::pair<OutcomeReceiver, LinkEndpointDispatchCancellation>, LinkEndpointDispatchError>
  try_send_cancellable(SharedBytes packet, platform::Instant deadline,
                       const platform::Clock& clock = platform::system_clock()) const;
  std::expected<OutcomeReceiver, LinkEndpointDispatchError> try_send(
      SharedBytes packet, platform::Instant deadline, const platform::Clock& clock = platform::system_clock()) const;

 private:
  LinkEndpointBinding binding_;
  mutable LinkEndpointDispatchSender handle_;
  LinkEndpointGeneration generation_;
};

using LinkEndpointBindReply = std::variant<LinkEndpointDispatchToken, LinkEndpointBindResult>;

struct LinkEndpointDispatchRequest {
  struct Bind {
    LinkEndpointBinding binding;
    platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> lifecycle;
    PublicationFlag publication;
    platform::oneshot::Sender<LinkEndpointBindReply> reply;
  };
  struct Send {
    LinkEndpointBinding binding;
    LinkEndpointGeneration generation;
    LinkEndpointPacket packet;
    LinkEndpointDispatchCompletion completion;
  };
  std::variant<Bind, Send> value;
};

// The owner's answer to a bind, taken without waiting. Dropping it before the answer was taken
// abandons the bind: the actor will not bind it, or will retire what it bound.
class LinkEndpointDispatchBindReceipt {
 public:
  LinkEndpointDispatchBindReceipt(platform::oneshot::Receiver<LinkEndpointBindReply> reply, PublicationFlag flag)
      : reply_(std::move(reply)), flag_(std::move(flag)) {}
  LinkEndpointDispatchBindReceipt(LinkEndpointDispatchBindReceipt&&) noexcept = default;
  LinkEndpointDispatchBindReceipt& operator=(LinkEndpointDispatchBindReceipt&&) = delete;
  ~LinkEndpointDispatchBindReceipt();

  struct Empty {};
  struct Closed {};
  using Poll = std::variant<Empty, LinkEndpointDispatchToken, LinkEndpointBindResult, Closed>;
  Poll try_recv();

 private:
  std::optional<platform::oneshot::Receiver<LinkEndpointBindReply>> reply_;
  PublicationFlag flag_;
};

// A cloneable sender of the actor's link-endpoint dispatch channel.
class LinkEndpointDispatchHandle {
 public:
  explicit LinkEndpointDispatchHandle(LinkEndpointDispatchSender sender) : sender_(std::move(sender)) {}
  std::expected<LinkEndpointDispatchBindReceipt, LinkEndpointDispatchError> try_bind(
      LinkEndpointBinding binding, platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> lifecycle) const;
  const LinkEndpointDispatchSender& sender() const { return sender_; }

 private:
  mutable LinkEndpointDispatchSender sender_;
};

}  // namespace cvn::transport
