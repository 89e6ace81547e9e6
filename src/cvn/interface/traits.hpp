// The contract every interface medium meets: the handle a spawn returns, its mode and error types,
// the hand-off of accepted connections, inbound delivery and the outbound relay of reconnecting
// clients. Owned by cvn_interface; the handle is consumed by interface registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "cvn/interface/frame_stream.hpp"
#include "cvn/interface/interface_mode.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/variant_alternative.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

std::string_view to_string(InterfaceMode mode);
// A stored or configured mode value; 0 and unknown values give Full.
InterfaceMode interface_mode_from_value(std::uint8_t value);
// The routing core's mode for a configured one.
transport::InterfaceMode to_transport_mode(InterfaceMode mode);

class InterfaceError {
 public:
  struct Offline {};
  struct SendFailed {
    std::string text;
  };
  struct Detached {};
  struct Io {
    platform::IoError error;
  };
  // The interface's settings are wrong (found before anything starts).
  struct Config {
    std::string text;
  };
  // The medium cannot run here: not in this build, or its device is missing.
  struct Unavailable {
    std::string text;
  };
  using Variant = std::variant<Offline, SendFailed, Detached, Io, Config, Unavailable>;

  InterfaceError(Variant v);  // NOLINT(google-explicit-constructor)
  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  InterfaceError(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in traits.cpp: copying, moving and destroying visit every alternative, and every
  // fallible call passes the error on, so that code is generated once there.
  InterfaceError(const InterfaceError&);
  InterfaceError& operator=(const InterfaceError&);
  InterfaceError(InterfaceError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  InterfaceError& operator=(InterfaceError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~InterfaceError();

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using OutboundReceiver = platform::mpsc::Receiver<SharedBytes>;
// The receiving end of a reconnecting client's outbound queue, drained by one relay at a time.
using SharedOutboundReceiver = std::shared_ptr<platform::AsyncMutex<OutboundReceiver>>;

inline constexpr std::uint64_t kIpBitrate = 10'000'000;

// What a spawn hands to registration. Holds one reference to each shared piece; dropping a handle
// that was never registered closes its outbound queue (when it is the last sender) and detaches
// its task without stopping it.
struct InterfaceHandle {
  std::optional<std::uint64_t> parent_interface_id;
  std::string name;
  transport::InterfaceOwner owner;
  SharedFlag online;
  transport::InterfaceOutboundSender outbound_queue;
  platform::JoinHandle<void> task;
  std::uint64_t interface_id = 0;
  std::uint64_t bitrate = 0;
  SharedCounter rx_bytes;  // null when the medium does not count
  SharedCounter tx_bytes;
  std::function<transport::InterfaceInspectionSnapshot()> inspection;  // empty when absent
  bool accepts_inbound = true;
  bool allows_outbound = true;
  transport::InterfacePacketCapacity packet_capacity;
  std::uint32_t mtu = 0;
  InterfaceMode mode = InterfaceMode::Full;
};

using AcceptedSender = platform::mpsc::Sender<InterfaceHandle>;
using AcceptedReceiver = platform::mpsc::Receiver<InterfaceHandle>;
inline constexpr std::size_t kAcceptedChannelCapacity = 64;

// The runtime's one accepted-connection channel: server interfaces hold clones of the sender, the
// registration pump the receiver.
inline std::pair<AcceptedSender, AcceptedReceiver> make_accepted_channel() {
  return platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
}

// The runtime's one interface id counter, shared by start-up and every accept loop; ids start at 1.
inline SharedCounter make_interface_id_counter() { return std::make_shared<std::atomic<std::uint64_t>>(1); }
inline std::uint64_t next_interface_id(const SharedCounter& counter) { return counter->fetch_add(1); }

namespace traits {

// Puts an accepted connection's handle into the accepted-connection channel, waiting for a slot.
// Returns true ("stop accepting") when the channel is closed: the handle has then been taken
// offline, its task aborted and awaited, and the handle dropped.
asio::awaitable<bool> handoff_accepted_interface(InterfaceHandle handle, AcceptedSender& accepted);

}  // namespace traits

// Delivers one received packet to the routing actor, waiting while its channel is full. False
// when the actor's channel is closed (the packet is dropped).
asio::awaitable<bool> deliver_inbound(const transport::InterfaceTransportSender& sender, SharedBytes packet);

// The receive step of every stream read loop: feeds one read's bytes through the connection's
// frame stream and delivers each frame as soon as it completes, before the next is cut out, so a
// read of many small frames holds one frame at a time. `on_frame`, when set, sees each frame
// first (counters, debug lines). False when the actor's channel closed (the rest of the read is
// dropped).
asio::awaitable<bool> deframe_and_deliver(FrameStream& frames, ByteSpan got,
                                          const transport::InterfaceTransportSender& sender,
                                          std::function<void(const Bytes&)> on_frame = {});

// Drains the shared outbound receiver into one connection's writer queue until the outbound queue
// ends or the writer queue closes; holds the receiver's lock the whole time.
asio::awaitable<void> outbound_relay(SharedOutboundReceiver outbound, transport::InterfaceOutboundSender writer);

}  // namespace cvn::interface
