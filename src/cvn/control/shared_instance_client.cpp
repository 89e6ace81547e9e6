/*
 * Keeps a local interface attached to a shared instance over an authenticated packet stream. The
 * first successful connect spawns one client task, which runs a packet loop beside a periodic
 * control check. When either ends, the task marks the interface offline, throws away outbound
 * packets while it waits, and reconnects with growing pauses. Holders follow it through a shared
 * online flag, byte counters and a watch channel of states. Shutdown or a closed outbound queue
 * ends the task, and a guard then publishes the stopped state.
 */
#include "cvn/control/shared_instance_client.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/local.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/scoped_task.hpp"

namespace cvn::control {

// Reasons without a case of their own, such as PacketServiceUnavailable or ConnectionTimedOut,
// count as Disconnected. A new enumerator lands there too unless it is given a case.
node::SharedInstanceState shared_instance_state_for(SharedInstanceError reason) {
  switch (reason) {
    case SharedInstanceError::ControlServiceUnavailable:
    case SharedInstanceError::InterfaceStatusUnavailable:
      return node::SharedInstanceState::ControlUnavailable;
    case SharedInstanceError::RpcKeyRejected:
      return node::SharedInstanceState::KeyRejected;
    default:
      return node::SharedInstanceState::Disconnected;
  }
}

namespace shared_instance {

std::chrono::seconds next_reattach_wait(std::chrono::seconds current) {
  // Comparing with half the limit before doubling keeps the result within the limit. With a limit
  // of 60 s, for example, 16 gives 32, and 32 gives 60 rather than 64.
  return current >= kLongestReattachWait / 2 ? kLongestReattachWait : current * 2;
}

void finish_client(const interface::SharedFlag& online, node::SharedInstanceStateSender& state) {
  // The flag is written before the state is published, here and at each later change, so a holder
  // woken by the new state already reads the matching flag.
  online->store(false);
  (void)state.send_replace(node::SharedInstanceState::Stopped);
}

namespace {

using platform::IoError;
using PacketLoopResult = std::expected<void, IoError>;

// A template because the two stream types share the calls used here but no common type. It returns
// success when the queue closes, the peer closes or the actor can no longer be reached, and an
// error when the socket fails.
template <class Stream>
asio::awaitable<PacketLoopResult> packet_loop_on(Stream& stream, interface::OutboundReceiver& outbound,
                                                 const transport::InterfaceTransportSender& sender,
                                                 const interface::SharedCounter& rx_bytes,
                                                 const interface::SharedCounter& tx_bytes) {
  std::vector<std::uint8_t> buf(kClientReadBuffer);
  // Lives across reads because a frame may be split between two of them. Each attachment gets a
  // new one, so half a frame from a lost stream is never joined to bytes of the next.
  interface::HdlcDeframer deframer;
  platform::Selector selector(platform::SelectOrder::RandomStart);
  auto readable = stream.readable();
  for (;;) {
    // Either the socket has bytes (nothing is taken yet), or a packet came off the queue (or it closed).
    using Event = std::variant<std::monostate, std::optional<SharedBytes>>;
    Event event = co_await selector(platform::on(readable, [](std::monostate) -> Event { return std::monostate{}; }),
                                    platform::on(outbound, [](std::optional<SharedBytes> p) -> Event {
                                      return Event(std::in_place_index<1>, std::move(p));
                                    }));
    // Index 1 covers both a packet and a closed queue; the empty optional tells them apart.
    if (event.index() == 1) {
      auto& packet = std::get<1>(event);
      if (!packet) co_return PacketLoopResult();
      const Bytes framed = interface::hdlc::frame(**packet);
      // The write is awaited inside the loop, so nothing is read from the socket until the whole
      // frame has been written.
      if (auto w = co_await stream.write_all(framed); !w) co_return std::unexpected(w.error());
      // Counts the framed bytes, and only after a complete write. The receive counter likewise
      // takes raw bytes before deframing, so both measure stream traffic rather than packet sizes.
      tx_bytes->fetch_add(framed.size());
      continue;
    }
    auto n = stream.try_read(buf);
    if (!n) {
      // Readiness is only a hint. Finding nothing to read means waiting again, not losing the
      // attachment.
      if (n.error().kind() == IoError::Kind::WouldBlock) continue;
      co_return std::unexpected(n.error());
    }
    // Zero bytes into a non-empty buffer means the peer has closed its side.
    if (*n == 0) co_return PacketLoopResult();
    rx_bytes->fetch_add(*n);
    // One read can complete no frame, one or several. They are delivered in order, and outbound
    // packets wait until the last is handed over.
    for (auto& frame : deframer.feed(ByteSpan(buf.data(), *n))) {
      // Waits for the registration to be current and for room in the actor's channel.
      if (!co_await interface::deliver_inbound(sender, make_shared_bytes(std::move(frame)))) co_return PacketLoopResult();
    }
  }
}

// The packet loop as a task of its own: it holds the stream and the queue until it has unwound.
asio::awaitable<PacketLoopResult> shared_packet_loop(std::shared_ptr<AsyncPacketStream> stream,
                                                     std::shared_ptr<interface::OutboundReceiver> outbound,
                                                     transport::InterfaceTransportSender sender,
                                                     std::uint64_t interface_id, interface::SharedCounter rx_bytes,
                                                     interface::SharedCounter tx_bytes) {
  co_return co_await packet_loop(*stream, *outbound, std::move(sender), interface_id, std::move(rx_bytes),
                                 std::move(tx_bytes));
}

// What the client task needs for its whole life, across all attachments. It is moved into the
// coroutine frame, and the helpers started for one attachment get copies of the shared parts.
struct ClientContext {
  SharedInstanceCredentials credentials;
  platform::ShutdownSignal shutdown;
  // Shared so that successive packet loops can read the same queue. It has one reader at a time:
  // the packet loop while attached, the client task while detached.
  std::shared_ptr<interface::OutboundReceiver> outbound;
  transport::InterfaceTransportSender sender;
  std::uint64_t interface_id = 0;
  interface::SharedCounter rx_bytes;
  interface::SharedCounter tx_bytes;
  interface::SharedFlag online;
  node::SharedInstanceStateSender state;
  // Borrowed: the clock must outlive the client task.
  const platform::Clock* clock;
};

// However the client task ends (shutdown, a closed queue, or its interface's teardown aborting it),
// its holders see it stopped.
class ClientEndGuard {
 public:
  explicit ClientEndGuard(ClientContext& c) : c_(&c) {}
  ClientEndGuard(const ClientEndGuard&) = delete;
  ClientEndGuard& operator=(const ClientEndGuard&) = delete;
  ~ClientEndGuard() { finish_client(c_->online, c_->state); }

 private:
  ClientContext* c_;
};

// Runs the packet loop and the watchdog beside the shutdown wait; the reason the attachment ended,
// or nothing at shutdown. Both helpers have unwound when this returns.
asio::awaitable<std::optional<SharedInstanceError>> run_attached(ClientContext& c,
                                                                 std::shared_ptr<AsyncPacketStream> stream) {
  node::ScopedTask<PacketLoopResult> loop(
      shared_packet_loop(std::move(stream), c.outbound, c.sender, c.interface_id, c.rx_bytes, c.tx_bytes));
  node::ScopedTask<SharedInstanceError> watchdog(control_watchdog(c.credentials, *c.clock));
  using Reason = std::optional<SharedInstanceError>;
  Reason reason = co_await platform::select(
      platform::on(c.shutdown, [](std::monostate) -> Reason { return std::nullopt; }),
      platform::on(loop.handle(),
                   [](platform::JoinResult<PacketLoopResult> r) -> Reason {
                     // Whatever ended the loop, the packet service is gone.
                     (void)node::scoped_task_value(std::move(r));
                     // A closed outbound queue also arrives here as a lost packet service. The
                     // task then detaches, and `reattach_wait` finds the queue closed and ends it.
                     return SharedInstanceError::PacketServiceUnavailable;
                   }),
      platform::on(watchdog.handle(),
                   [](platform::JoinResult<SharedInstanceError> r) -> Reason { return node::scoped_task_value(std::move(r)); }));
  // Waiting for the loop to unwind matters: it frees the outbound queue before `reattach_wait`
  // starts to read it, and drops the last reference to the old stream.
  co_await loop.stop();
  co_await watchdog.stop();
  co_return reason;
}

// Takes what is queued now without waiting. It does not report a closed queue; the next wait on
// the queue does that.
void discard_waiting_packets(interface::OutboundReceiver& outbound) {
  while (outbound.try_recv()) {
  }
}

// Only Elapsed leads to a connection attempt; the other two end the client task.
enum class ReattachWaitEnd { Shutdown, Elapsed, QueueClosed };

// Sleeps for `wait` while packets handed to the interface are thrown away.
asio::awaitable<ReattachWaitEnd> reattach_wait(ClientContext& c, std::chrono::seconds wait) {
  // Created once, outside the loop, so that dropped packets do not restart it: with a wait of 10 s
  // and a packet after 4 s, 6 s remain.
  auto sleep = platform::Sleep::after(wait, *c.clock);
  using End = std::optional<ReattachWaitEnd>;
  for (;;) {
    End end = co_await platform::select(
        platform::on(c.shutdown, [](std::monostate) -> End { return ReattachWaitEnd::Shutdown; }),
        platform::on(sleep, [](std::monostate) -> End { return ReattachWaitEnd::Elapsed; }),
        platform::on(*c.outbound, [](std::optional<SharedBytes> p) -> End {
          if (!p) return ReattachWaitEnd::QueueClosed;
          return std::nullopt;  // dropped: nothing reaches the daemon while detached
        }));
    // An empty value means that a packet was dropped and the wait goes on.
    if (end) co_return *end;
  }
}

asio::awaitable<void> client_task(ClientContext c, AsyncPacketStream first) {
  // Declared first so that it is destroyed last among the locals. The context it points to is a
  // parameter and outlives it.
  ClientEndGuard end(c);
  auto stream = std::make_shared<AsyncPacketStream>(std::move(first));
  for (;;) {
    // The pointer is moved in, which leaves the packet loop as the stream's only owner.
    auto reason = co_await run_attached(c, std::move(stream));
    if (!reason) co_return;
    // Detach: the stream went with the packet loop, the watchdog's control connection with it.
    stream.reset();
    c.online->store(false);
    // Each detach begins again with the shortest wait, whatever an earlier outage had grown it to.
    auto wait = kFirstReattachWait;
    (void)c.state.send_replace(shared_instance_state_for(*reason));
    for (;;) {
      const auto waited = co_await reattach_wait(c, wait);
      if (waited != ReattachWaitEnd::Elapsed) co_return;
      discard_waiting_packets(*c.outbound);
      // Shutdown cuts the attempt short and gives an empty outer value; the inner result is that
      // of the connect.
      auto attempt = co_await node::unless_first(c.shutdown, c.credentials.connect(*c.clock));
      if (!attempt) co_return;
      if (!*attempt) {
        // The wait grows only after a failed attempt. A rejected key is retried like any other
        // failure, and the published state follows the latest reason.
        wait = next_reattach_wait(wait);
        (void)c.state.send_replace(shared_instance_state_for(attempt->error()));
        continue;
      }
      // Nobody reads the queue during the attempt, so packets may have gathered since the first
      // discard. Without this they would go out late on the new stream.
      discard_waiting_packets(*c.outbound);
      stream = std::make_shared<AsyncPacketStream>(std::move(**attempt));
      c.online->store(true);
      (void)c.state.send_replace(node::SharedInstanceState::Connected);
      // Leaves the retry loop only; the outer loop then runs the new stream.
      break;
    }
  }
}

}  // namespace

// Chooses the concrete stream type once, before the loop starts. Stream and queue are borrowed and
// must outlive the returned coroutine; `shared_packet_loop` holds shared pointers to both for
// that.
asio::awaitable<std::expected<void, IoError>> packet_loop(AsyncPacketStream& stream,
                                                          interface::OutboundReceiver& outbound,
                                                          transport::InterfaceTransportSender sender,
                                                          std::uint64_t interface_id,
                                                          interface::SharedCounter rx_bytes,
                                                          interface::SharedCounter tx_bytes) {
  (void)interface_id;  // the sender stamps every inbound packet with it
  if (auto* u = std::get_if<platform::UnixStream>(&stream.stream()))
    co_return co_await packet_loop_on(*u, outbound, sender, rx_bytes, tx_bytes);
  co_return co_await packet_loop_on(std::get<platform::TcpStream>(stream.stream()), outbound, sender, rx_bytes,
                                    tx_bytes);
}

// Returns only when a check fails, so its end always carries a reason to detach.
asio::awaitable<SharedInstanceError> control_watchdog(SharedInstanceCredentials credentials,
                                                      const platform::Clock& clock) {
  for (;;) {
    // Sleeps first, because the connect that preceded it has just proved the control service.
    co_await platform::sleep(kControlCheckPeriod, clock);
    // Bounds the check as a whole, on top of the limits on its single steps. Running out counts as
    // ControlServiceUnavailable, while a check that ended by itself keeps its own error.
    auto checked = co_await platform::timeout(kControlCheckLimit, credentials.check_control(clock), clock);
    if (!checked) co_return SharedInstanceError::ControlServiceUnavailable;
    if (!*checked) co_return checked->error();
  }
}

asio::awaitable<std::expected<AuthenticatedClient, SharedInstanceError>> spawn_authenticated_client(
    SharedInstanceCredentials credentials, std::uint64_t interface_id, transport::TransportMessageSender transport,
    platform::ShutdownSignal shutdown, const platform::Clock& clock) {
  // The first connect is not retried: on failure or shutdown the caller gets the error and no task
  // has been started.
  auto attempt = co_await node::unless_first(shutdown, credentials.connect(clock));
  if (!attempt) co_return std::unexpected(SharedInstanceError::StartupCancelled);
  if (!*attempt) co_return std::unexpected(attempt->error());

  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  // True from the start, since the stream is already open and the key accepted.
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The handle keeps the sending end and the task the receiving end. When the last sender is gone,
  // the task sees a closed queue and ends.
  auto [queue_tx, queue_rx] = std::move(*platform::mpsc::channel<SharedBytes>(kClientOutboundQueue));
  auto [state_tx, state_rx] = platform::watch::channel(node::SharedInstanceState::Connected);
  // Taken now because the sender is moved into the client context below.
  transport::InterfaceOwner owner = sender.owner();

  // The counters and the flag are copied into the context, so task and handle share the same
  // atomics. The locals may be moved into the handle only after this.
  auto task = platform::spawn(client_task(
      ClientContext{
          .credentials = std::move(credentials),
          .shutdown = std::move(shutdown),
          .outbound = std::make_shared<interface::OutboundReceiver>(std::move(queue_rx)),
          .sender = std::move(sender),
          .interface_id = interface_id,
          .rx_bytes = rx_bytes,
          .tx_bytes = tx_bytes,
          .online = online,
          .state = std::move(state_tx),
          .clock = &clock,
      },
      std::move(**attempt)));

  co_return AuthenticatedClient{
      .handle =
          interface::InterfaceHandle{
              .parent_interface_id = std::nullopt,
              .name = std::string(kAuthenticatedClientName),
              .owner = std::move(owner),
              .online = std::move(online),
              .outbound_queue = std::move(queue_tx),
              .task = std::move(task),
              .interface_id = interface_id,
              .bitrate = interface::local::kBitrate,
              .rx_bytes = std::move(rx_bytes),
              .tx_bytes = std::move(tx_bytes),
              .inspection = {},
              .accepts_inbound = true,
              .allows_outbound = true,
              .packet_capacity = {interface::local::kPacketMtu, interface::local::kPacketMtu, true},
              .mtu = interface::local::kMtu,
              .mode = interface::InterfaceMode::Full,
          },
      .state = std::move(state_rx),
  };
}

}  // namespace shared_instance

}  // namespace cvn::control
