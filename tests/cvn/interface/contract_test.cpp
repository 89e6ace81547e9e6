// The interface contract (modes, errors, hand-off of accepted connections, the outbound relay) and
// socket tuning.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cvn/interface/socket_tuning.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::contract_test {
namespace {

using namespace std::chrono_literals;
using platform::Runtime;

// Pure functions are checked against tables of cases, while the hand-off, relay and keepalive
// tests each build a deterministic Runtime with its own seed. Those tests drive coroutines with
// block_on, or with spawn followed by run_until_idle, and then inspect the outcome from plain code
// through try_recv, try_lock and shared flags. Because a handle is moved into the code under test,
// whatever a test wants to observe later (the online flag, the unwound flag, the queue's receiving
// end) has to be held outside the handle. The system lookups and the tuning test use the host's
// real loopback device and kernel sockets, so they depend on the machine they run on.
TEST(InterfaceMode, ValuesNamesAndTransportModes) {
  struct Case {
    std::uint8_t value;
    InterfaceMode mode;
    const char* name;
    transport::InterfaceMode transport;
  };
  using T = transport::InterfaceMode;
  // Values 1 to 7 each select their own mode; 0 and the first value past the range, 8, both fall
  // back to Full instead of failing.
  const Case cases[] = {
      {0, InterfaceMode::Full, "Full", T::Full},  // no mode
      {1, InterfaceMode::Full, "Full", T::Full},
      {2, InterfaceMode::PointToPoint, "PointToPoint", T::PointToPoint},
      {3, InterfaceMode::AccessPoint, "AccessPoint", T::AccessPoint},
      {4, InterfaceMode::Roaming, "Roaming", T::Roaming},
      {5, InterfaceMode::Boundary, "Boundary", T::Boundary},
      {6, InterfaceMode::Gateway, "Gateway", T::Gateway},
      {7, InterfaceMode::Internal, "Internal", T::Internal},
      {8, InterfaceMode::Full, "Full", T::Full},
  };
  for (const auto& c : cases) {
    const InterfaceMode m = interface_mode_from_value(c.value);
    // The cast to int makes a failure print the number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(m, c.mode) << int(c.value);
    EXPECT_EQ(to_string(m), c.name) << int(c.value);
    EXPECT_EQ(to_transport_mode(m), c.transport) << int(c.value);
  }
  // The numbering changes on the way to the transport: configured value 6 is Gateway, whose
  // transport number is 2, while AccessPoint is 3 on both sides. A plain numeric cast of the
  // configured value would therefore pick the wrong mode.
  EXPECT_EQ(static_cast<int>(to_transport_mode(InterfaceMode::Gateway)), 2);
  EXPECT_EQ(static_cast<int>(to_transport_mode(InterfaceMode::AccessPoint)), 3);
}

TEST(InterfaceError, PrintedForms) {
  // Texts are compared exactly, so an empty send failure keeps its colon and trailing space. The
  // errno case expects Linux's number for ECONNREFUSED, 111.
  const std::vector<std::pair<InterfaceError, std::string>> cases = {
      {InterfaceError::Offline{}, "interface offline"},
      {InterfaceError::SendFailed{"boom"}, "send failed: boom"},
      {InterfaceError::SendFailed{""}, "send failed: "},
      {InterfaceError::Detached{}, "interface detached"},
      // Found before anything runs: never worded as a failure of a running interface.
      {InterfaceError::Config{"fixed_mtu must be at least 500"}, "invalid configuration: fixed_mtu must be at least 500"},
      {InterfaceError::Unavailable{"serial media not available in this build"},
       "unavailable: serial media not available in this build"},
      {InterfaceError::Io{platform::IoError::from_errno(ECONNREFUSED)}, "I/O error: Connection refused (os error 111)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

// A handle whose task runs until aborted and records that it unwound.
struct ProbeHandle {
  InterfaceHandle handle;
  // Receiving end of the handle's outbound queue, kept apart so that a test can see it close once
  // the handle's sender is destroyed.
  OutboundReceiver queue;
  // Shared with the task's coroutine, so it can still be read after both the handle and the task
  // are gone.
  std::shared_ptr<bool> unwound = std::make_shared<bool>(false);
};

asio::awaitable<void> run_until_aborted(std::shared_ptr<bool> unwound) {
  // Built in place, with no temporary whose destructor could set the flag early. The destructor
  // runs when the coroutine frame is torn down, so an abort during the sleep is recorded too.
  struct Mark {
    std::shared_ptr<bool> flag;
    ~Mark() { *flag = true; }
  } mark{std::move(unwound)};
  co_await platform::sleep(24h * 365, Runtime::current()->clock());
}

// Has to be called from a coroutine the runtime is running, because the spawn below names no
// runtime of its own.
ProbeHandle probe_handle(std::uint64_t id) {
  auto [tx, rx] = platform::mpsc::channel<SharedBytes>(4).value();
  // The receiver mrx dies when this function returns. The sender is built only to supply the
  // handle's owner.
  auto [mtx, mrx] = platform::mpsc::channel<transport::TransportMessage>(4).value();
  transport::InterfaceTransportSender sender(id, mtx);
  ProbeHandle p{InterfaceHandle{
                    .parent_interface_id = 1,
                    .name = "probe",
                    .owner = sender.owner(),
                    .online = std::make_shared<std::atomic<bool>>(true),
                    .outbound_queue = std::move(tx),
                    .task = {},
                    .interface_id = id,
                    .bitrate = 0,
                    .rx_bytes = nullptr,
                    .tx_bytes = nullptr,
                    .inspection = {},
                    .accepts_inbound = true,
                    .allows_outbound = true,
                    .packet_capacity = {},
                    .mtu = 0,
                    .mode = InterfaceMode::Full,
                },
                std::move(rx)};
  // Spawned last because the coroutine needs the unwound flag, which exists only once p has been
  // built.
  p.handle.task = platform::spawn(run_until_aborted(p.unwound));
  return p;
}

// The handle is taken by value so that the coroutine frame owns it across the await. The sender is
// passed by pointer and must outlive the call. True means the accepted channel is closed; false
// means the handle was taken.
asio::awaitable<bool> handoff(InterfaceHandle h, AcceptedSender* accepted) {
  co_return co_await traits::handoff_accepted_interface(std::move(h), *accepted);
}

TEST(HandoffAcceptedInterface, ClosedChannelStopsAndDropsTheHandle) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto [tx, rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  { auto gone = std::move(rx); }
  auto p = rt.block_on([]() -> asio::awaitable<ProbeHandle> { co_return probe_handle(5); }());
  // Copied before the move below, which leaves p.handle without its contents.
  auto online = p.handle.online;
  EXPECT_TRUE(rt.block_on(handoff(std::move(p.handle), &tx)));
  EXPECT_FALSE(online->load());
  // Nothing runs the runtime between the hand-off and this check, so the task must already have
  // unwound by the time the hand-off returns.
  EXPECT_TRUE(*p.unwound);
  // The handle is gone, so its queue has no sender left.
  EXPECT_EQ(p.queue.try_recv().error(), platform::TryRecvError::Closed);
}

TEST(HandoffAcceptedInterface, OpenChannelTakesTheHandle) {
  Runtime rt(Runtime::Deterministic{.seed = 2});
  auto [tx, rx] = platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
  auto p = rt.block_on([]() -> asio::awaitable<ProbeHandle> { co_return probe_handle(6); }());
  EXPECT_FALSE(rt.block_on(handoff(std::move(p.handle), &tx)));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->interface_id, 6u);
  EXPECT_TRUE(got->online->load());
  EXPECT_FALSE(*p.unwound);
}

SharedBytes packet(std::uint8_t b) { return make_shared_bytes(Bytes{b}); }

// Takes what is queued now without waiting, and stops on empty and on closed alike. Each packet is
// reduced to its first byte, so packets must not be empty.
std::vector<std::uint8_t> drain(OutboundReceiver& rx) {
  std::vector<std::uint8_t> out;
  while (auto p = rx.try_recv()) out.push_back((**p)[0]);
  return out;
}

TEST(OutboundRelay, OneRelayAtATimeAndAClosedWriterDropsOnePacket) {
  Runtime rt(Runtime::Deterministic{.seed = 3});
  auto [out_tx, out_rx] = platform::mpsc::channel<SharedBytes>(16).value();
  auto shared = std::make_shared<platform::AsyncMutex<OutboundReceiver>>(std::move(out_rx));
  auto [w1_tx, w1_rx] = platform::mpsc::channel<SharedBytes>(16).value();
  auto [w2_tx, w2_rx] = platform::mpsc::channel<SharedBytes>(16).value();

  auto first = rt.spawn(outbound_relay(shared, std::move(w1_tx)));
  // Lets the first relay take the lock before the second one exists; without this step, which
  // relay wins would depend on scheduling.
  rt.run_until_idle();
  auto second = rt.spawn(outbound_relay(shared, std::move(w2_tx)));
  ASSERT_TRUE(out_tx.try_send(packet(1)));
  ASSERT_TRUE(out_tx.try_send(packet(2)));
  rt.run_until_idle();
  EXPECT_EQ(drain(w1_rx), (std::vector<std::uint8_t>{1, 2}));
  // The second relay is still waiting for the lock, so it has seen neither packet.
  EXPECT_TRUE(drain(w2_rx).empty());

  // The first connection's writer ends: the relay drops the packet it holds and lets go.
  { auto gone = std::move(w1_rx); }
  ASSERT_TRUE(out_tx.try_send(packet(3)));
  ASSERT_TRUE(out_tx.try_send(packet(4)));
  rt.run_until_idle();
  EXPECT_TRUE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  // Packet 3 was taken by the first relay, which could not deliver it and ended. That freed the
  // lock, and the second relay went on with 4.
  EXPECT_EQ(drain(w2_rx), (std::vector<std::uint8_t>{4}));
}

TEST(OutboundRelay, EndOfTheOutboundQueueEndsTheRelayAndReleasesTheLock) {
  Runtime rt(Runtime::Deterministic{.seed = 4});
  auto [out_tx, out_rx] = platform::mpsc::channel<SharedBytes>(16).value();
  auto shared = std::make_shared<platform::AsyncMutex<OutboundReceiver>>(std::move(out_rx));
  auto [w_tx, w_rx] = platform::mpsc::channel<SharedBytes>(16).value();
  auto relay = rt.spawn(outbound_relay(shared, std::move(w_tx)));
  rt.run_until_idle();
  // The relay keeps the lock even while it waits on an empty queue.
  EXPECT_FALSE(shared->try_lock().has_value());
  { auto gone = std::move(out_tx); }
  rt.run_until_idle();
  EXPECT_TRUE(relay.is_finished());
  EXPECT_TRUE(shared->try_lock().has_value());
  // The relay's end closed the writer queue too.
  EXPECT_EQ(w_rx.try_recv().error(), platform::TryRecvError::Closed);
}

platform::InterfaceAddress entry(const char* name, const char* ip, std::optional<const char*> broadcast = {}) {
  platform::InterfaceAddress e;
  e.name = name;
  e.addr = platform::IpAddr::parse(ip).value();
  if (broadcast) e.broadcast = platform::IpAddr::parse(*broadcast).value();
  return e;
}

TEST(SocketTuning, DeviceAddressSelection) {
  const std::vector<platform::InterfaceAddress> list = {
      entry("eth0", "fe80::1"),       entry("eth0", "192.0.2.5", "192.0.2.255"), entry("eth0", "2001:db8::5"),
      entry("eth0", "192.0.2.6"),     entry("v6only", "2001:db8::9"),            entry("v4only", "198.51.100.1"),
      entry("nobcast", "203.0.113.1"),
  };
  struct Case {
    const char* device;
    bool prefer_ipv6;
    std::optional<const char*> want;
  };
  // The preference is not a filter: v6only still yields its IPv6 address when IPv4 is wanted, and
  // v4only its IPv4 address when IPv6 is. Only an unknown device yields nothing.
  const Case cases[] = {
      {"eth0", false, "192.0.2.5"},     {"eth0", true, "fe80::1"},      {"v6only", false, "2001:db8::9"},
      {"v6only", true, "2001:db8::9"},  {"v4only", true, "198.51.100.1"}, {"missing", false, std::nullopt},
      {"missing", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = socket_tuning::select_device_address(list, c.device, c.prefer_ipv6);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.device;
      EXPECT_EQ(got->to_string(), *c.want) << c.device << " " << c.prefer_ipv6;
    } else {
      EXPECT_FALSE(got.has_value()) << c.device;
    }
  }
  EXPECT_EQ(socket_tuning::select_device_broadcast(list, "eth0")->to_string(), "192.0.2.255");
  EXPECT_FALSE(socket_tuning::select_device_broadcast(list, "nobcast").has_value());
  EXPECT_FALSE(socket_tuning::select_device_broadcast(list, "v6only").has_value());
  EXPECT_FALSE(socket_tuning::select_device_broadcast(list, "missing").has_value());
}

TEST(SocketTuning, SystemLookupsOnLoopbackAndAMissingDevice) {
  EXPECT_EQ(socket_tuning::iface_addr_for("lo", false)->to_string(), "127.0.0.1");
  EXPECT_EQ(tcp::address_for_device("lo", false)->to_string(), "127.0.0.1");
  // At 11 characters the name fits Linux's 15-character limit for device names, so the lookups
  // fail because the device is absent, not because the name is too long.
  const std::string missing = "cvn-no-dev0";
  EXPECT_FALSE(socket_tuning::iface_addr_for(missing, false).has_value());
  EXPECT_FALSE(tcp::address_for_device(missing, true).has_value());
  EXPECT_FALSE(socket_tuning::iface_broadcast_for(missing).has_value());
  EXPECT_FALSE(socket_tuning::iface_broadcast_for("lo").has_value());
}

TEST(SocketTuning, TunedKeepaliveAndBuffersTakeEffect) {
  Runtime rt(Runtime::Deterministic{.seed = 5});
  rt.block_on([]() -> asio::awaitable<void> {
    // Port 0 lets the kernel choose a free port, which is read back from the listener to form the
    // target.
    const std::string any = "127.0.0.1:0";
    auto listener = co_await platform::TcpListener::bind(any);
    EXPECT_TRUE(listener.has_value());
    const std::string target = "127.0.0.1:" + std::to_string(listener->local_port());
    // No accept is needed: the kernel completes the handshake for a listening socket by itself.
    auto stream = co_await platform::TcpStream::connect(target);
    EXPECT_TRUE(stream.has_value());
    tcp::set_tcp_keepalive_tuned(*stream);
    socket_tuning::set_socket_buffers(*stream, 131072);
    EXPECT_EQ(stream->keepalive().value(), (platform::TcpKeepalive{5s, 2s, 12}));
    EXPECT_EQ(stream->user_timeout().value(), 24000ms);
    // The kernel reports at least what was asked (Linux doubles it for bookkeeping).
    EXPECT_GE(stream->recv_buffer_size().value(), 131072u);
    // Linux caps a plain request at net.core.wmem_max before doubling it, so this holds while that
    // limit is at least 65536.
    EXPECT_GE(stream->send_buffer_size().value(), 131072u);
  }());
}

}  // namespace
}  // namespace cvn::interface::contract_test
