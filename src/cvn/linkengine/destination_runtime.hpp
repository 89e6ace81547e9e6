// One call that gives an application an inbound destination of its own: the destination, a link
// manager configured from a few options and run on its own task with a command channel, the
// routing actor's registration, and one receiver per kind of output. Dropping the result (or
// closing it) shuts the manager down; its task then deregisters the destination.
#pragma once

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/protocol/channel.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/linkengine/inbound_link_packet.hpp"
#include "cvn/linkengine/link_manager_types.hpp"
#include "cvn/wire/types.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// The routing actor's channel, named without its messages (transport/messages.hpp).
namespace cvn::transport {
struct TransportMessage;
using TransportMessageSender = platform::mpsc::Sender<TransportMessage>;
}  // namespace cvn::transport

namespace cvn::linkengine {

struct DestinationRuntimeOptions {
  using ResourceAccept = std::function<bool(const wire::LinkId&, const protocol::ResourceAdvertisement&)>;
  using LinkIdentityGate = std::function<bool(const wire::LinkId&, const wire::IdentityHash&)>;

  // Registered on the manager, each below 0xF000.
  std::vector<std::uint16_t> channel_message_types;
  // Fixed default application data of the destination's announces.
  std::optional<Bytes> default_app_data;
  // Slots of the destination event channel and of every bounded output; at least 1.
  std::size_t event_capacity = 0;
  // Shared with the application, which may keep its own reference; called on the manager's task.
  std::shared_ptr<ResourceAccept> resource_accept;
  std::shared_ptr<LinkIdentityGate> link_identity_gate;
  bool accepts_links = true;
  // 0x21 prove nothing, 0x23 prove everything; 0x22 (the application decides) is refused.
  std::uint8_t proof_strategy = 0x21;
  // resource_strategy::kAcceptNone, kAcceptApp or kAcceptAll.
  std::uint8_t resource_strategy = resource_strategy::kAcceptNone;
};

// A data packet addressed to the destination itself: its decrypted payload and the raw packet.
struct DestinationPacket {
  Bytes data;
  Bytes packet;
};

struct DestinationHandle {
  std::string name;
  platform::mpsc::Sender<LinkManagerCommand> commands;
  wire::DestHash hash;
};

// Every bounded receiver has `event_capacity` slots.
struct DestinationEvents {
  platform::mpsc::Receiver<DestinationPacket> packets;
  platform::mpsc::Receiver<wire::LinkId> link_established;
  platform::mpsc::Receiver<std::pair<wire::LinkId, wire::IdentityHash>> link_identified;
  platform::mpsc::Receiver<std::pair<Bytes, wire::LinkId>> link_packets;
  platform::mpsc::Receiver<LinkPacketProof> packet_proofs;
  platform::mpsc::Receiver<ResourceCompletion> resource_completions;
  platform::mpsc::Receiver<LinkResourceProof> resource_proofs;
  platform::mpsc::Receiver<LinkResourceEvent> resource_events;
  platform::mpsc::Receiver<LinkChannelMessage> channel_messages;
  platform::mpsc::Receiver<wire::LinkId> link_closed;
};

class DestinationRuntimeError {
 public:
  struct LinkPacketConfiguration {
    LinkPacketConfigurationError error;
  };
  struct Destination {
    identity::DestinationError error;
  };
  struct Control {
    DestinationControlError error;
  };
  struct LinkSend {
    LinkSendError error;
  };
  struct ChannelSend {
    ChannelSendError error;
  };
  struct Channel {
    protocol::ChannelError error;
  };
  struct ZeroEventCapacity {};
  struct ManagerUnavailable {};
  using Variant = std::variant<LinkPacketConfiguration, Destination, Control, LinkSend, ChannelSend, Channel,
                               ZeroEventCapacity, ManagerUnavailable>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  DestinationRuntimeError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

class RegisteredDestination {
 public:
  // A ratchet ring file for the destination's announces, and whether inbound packets must use it.
  struct RatchetFile {
    std::string path;
    bool enforce = false;
  };
  using Registered = std::expected<RegisteredDestination, DestinationRuntimeError>;

  // (`register` is a keyword.) Waits only for room in the routing actor's channel. The manager
  // and its timers run on `clock`, which must outlive the runtime the manager's task runs on.
  static asio::awaitable<Registered> register_(transport::TransportMessageSender transport,
                                               identity::Identity identity, std::string name,
                                               DestinationRuntimeOptions options,
                                               const platform::Clock& clock = platform::system_clock());
  static asio::awaitable<Registered> register_inner(transport::TransportMessageSender transport,
                                                    identity::Identity identity, std::string name,
                                                    DestinationRuntimeOptions options,
                                                    std::optional<RatchetFile> ratchet_file,
                                                    const platform::Clock& clock = platform::system_clock());

  // Asks the manager to shut down and waits until its task has deregistered the destination.
  static asio::awaitable<void> close(RegisteredDestination destination);

  RegisteredDestination(RegisteredDestination&& other) noexcept;
  RegisteredDestination& operator=(RegisteredDestination&&) = delete;
  RegisteredDestination(const RegisteredDestination&) = delete;
  RegisteredDestination& operator=(const RegisteredDestination&) = delete;
  // Asks the manager to shut down without waiting.
  ~RegisteredDestination();

  DestinationHandle handle;
  DestinationEvents events;
  // Fired (or dropped) by the manager's task once it has ended and deregistered the destination.
  std::optional<platform::oneshot::Receiver<std::monostate>> completion;

 private:
  RegisteredDestination(DestinationHandle h, DestinationEvents e, platform::oneshot::Receiver<std::monostate> done);
  static asio::awaitable<void> close_owned(std::unique_ptr<RegisteredDestination> destination);
  // Cleared in a moved-from value, which has nothing to shut down.
  bool owns_manager_ = true;
};

}  // namespace cvn::linkengine
