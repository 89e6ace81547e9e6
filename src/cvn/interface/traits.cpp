/*
 * Carries the parts that interface media share: mode and error conversion, the hand-off of
 * accepted connections, and packet flow in both directions. Inbound, a read's bytes pass through a
 * frame stream and each finished frame goes to the routing actor; a false result tells the caller
 * to stop reading. Outbound, a relay moves packets from a client's lasting queue into the writer
 * queue of one connection. Several coroutines take arguments by reference, so the caller keeps
 * those alive until the await ends.
 */
#include "cvn/interface/traits.hpp"

#include <utility>

namespace cvn::interface {

InterfaceError::InterfaceError(Variant v) : v_(std::move(v)) {}
InterfaceError::InterfaceError(const InterfaceError&) = default;
InterfaceError& InterfaceError::operator=(const InterfaceError&) = default;
InterfaceError::InterfaceError(InterfaceError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
InterfaceError& InterfaceError::operator=(InterfaceError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
InterfaceError::~InterfaceError() = default;

std::string_view to_string(InterfaceMode mode) {
  switch (mode) {
    case InterfaceMode::Full: return "Full";
    case InterfaceMode::PointToPoint: return "PointToPoint";
    case InterfaceMode::AccessPoint: return "AccessPoint";
    case InterfaceMode::Roaming: return "Roaming";
    case InterfaceMode::Boundary: return "Boundary";
    case InterfaceMode::Gateway: return "Gateway";
    case InterfaceMode::Internal: return "Internal";
  }
  return "Full";
}

// Values 1 to 7 are cast unchanged, while 0 or 8 gives Full; the range has to follow the
// enumerators if modes are added.
InterfaceMode interface_mode_from_value(std::uint8_t value) {
  if (value >= 1 && value <= 7) return static_cast<InterfaceMode>(value);
  return InterfaceMode::Full;
}

transport::InterfaceMode to_transport_mode(InterfaceMode mode) {
  using T = transport::InterfaceMode;
  switch (mode) {
    case InterfaceMode::Full: return T::Full;
    case InterfaceMode::PointToPoint: return T::PointToPoint;
    case InterfaceMode::AccessPoint: return T::AccessPoint;
    case InterfaceMode::Roaming: return T::Roaming;
    case InterfaceMode::Boundary: return T::Boundary;
    case InterfaceMode::Gateway: return T::Gateway;
    case InterfaceMode::Internal: return T::Internal;
  }
  return T::Full;
}

std::string InterfaceError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Offline>) {
          return "interface offline";
        } else if constexpr (std::is_same_v<V, SendFailed>) {
          return "send failed: " + v.text;
        } else if constexpr (std::is_same_v<V, Detached>) {
          return "interface detached";
        } else if constexpr (std::is_same_v<V, Config>) {
          return "invalid configuration: " + v.text;
        } else if constexpr (std::is_same_v<V, Unavailable>) {
          return "unavailable: " + v.text;
        } else {
          // Only Io is left here; a new alternative without its own branch would also land here
          // and compile only with a fitting error member.
          return "I/O error: " + v.error.message();
        }
      },
      v_);
}

namespace traits {

asio::awaitable<bool> handoff_accepted_interface(InterfaceHandle handle, AcceptedSender& accepted) {
  // Until the pump has the handle, nobody else can end the connection: when this wait is
  // abandoned (the accept loop aborted while the channel is full), the child goes with it.
  struct Unclaimed {
    InterfaceHandle* handle;
    ~Unclaimed() {
      if (handle == nullptr) return;
      if (handle->online) handle->online->exchange(false);
      handle->task.abort();
    }
  } unclaimed{&handle};
  // Reserving first keeps the handle in this coroutine during the wait; once a slot is held,
  // nothing suspends before the send.
  auto permit = co_await accepted.reserve();
  if (permit) {
    // Cleared before the move, so that the guard's destructor does not act on a moved-from handle.
    unclaimed.handle = nullptr;
    permit->send(std::move(handle));
    co_return false;
  }
  // The pump has ended: the connection never reaches the actor.
  unclaimed.handle = nullptr;
  if (handle.online) handle.online->exchange(false);
  if (handle.task.valid()) {
    handle.task.abort();
    (void)co_await handle.task.join();
  }
  co_return true;
}

}  // namespace traits

asio::awaitable<bool> deliver_inbound(const transport::InterfaceTransportSender& sender, SharedBytes packet) {
  transport::TransportMessage msg =
      transport::TransportMessage::Inbound{transport::InboundPacket{{}, std::move(packet), sender.interface_id()}};
  auto sent = co_await sender.send(std::move(msg));
  co_return sent.has_value();
}

asio::awaitable<bool> deframe_and_deliver(FrameStream& frames, ByteSpan got,
                                          const transport::InterfaceTransportSender& sender,
                                          std::function<void(const Bytes&)> on_frame) {
  frames.push(got);
  // If one push completes three frames and the channel closes at the second, on_frame has seen
  // two, one was delivered and the third is never cut out. on_frame runs before the move because
  // the move gives the frame's bytes away.
  while (auto frame = frames.next()) {
    if (on_frame) on_frame(*frame);
    if (!co_await deliver_inbound(sender, make_shared_bytes(std::move(*frame)))) co_return false;
  }
  co_return true;
}

asio::awaitable<void> outbound_relay(SharedOutboundReceiver outbound, transport::InterfaceOutboundSender writer) {
  // Locking for the whole run makes a second relay on the same receiver wait until this one ends,
  // so two connections never split the packets between them.
  auto guard = co_await outbound->lock();
  for (;;) {
    auto packet = co_await guard->recv();
    if (!packet) break;
    auto sent = co_await writer.send(std::move(*packet));
    if (!sent) break;  // the connection's writer has ended; this packet is dropped
  }
}

}  // namespace cvn::interface
