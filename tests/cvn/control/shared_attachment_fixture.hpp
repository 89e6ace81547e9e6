// Tests of attaching to a shared instance: a deterministic runtime with the real routing actor
// behind a tap that records, at its virtual instant, every message the code under test sends the
// actor (and can hold or drop the barrier query, or close the channel), and the fake daemon (the
// peer script's daemon mode) that attaching clients talk to.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::control::shared_attachment_fixture {

using namespace std::chrono_literals;
using transport::TransportMessage;

// What the tap does besides recording.
enum class TapPolicy {
  Forward,             // everything goes on to the actor
  HoldBarrier,         // the barrier query is kept unanswered (its reply channel stays open)
  DropBarrier,         // the barrier query is dropped (its reply channel with it)
  CloseAfterRegister,  // the channel closes once a registration has gone through
};

struct TapRecord {
  platform::Instant at;
  std::string what;      // the message's name; an interface event by its inner message's name
  std::uint64_t id = 0;  // the interface a restored notice or an inbound packet names
  Bytes packet;          // an inbound packet's bytes
};

struct TapState {
  TapPolicy policy = TapPolicy::Forward;
  std::vector<TapRecord> records;
  std::vector<TransportMessage> held;

  std::vector<TapRecord> of(std::string_view what) const {
    std::vector<TapRecord> out;
    for (const auto& r : records)
      if (r.what == what) out.push_back(r);
    return out;
  }
  // Every recorded name, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.what);
    return out;
  }
};

inline asio::awaitable<void> run_tap(std::shared_ptr<TapState> st, platform::mpsc::Receiver<TransportMessage> rx,
                                     transport::TransportMessageSender actor, const platform::Clock* clock) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    const TransportMessage* inner = &*m;
    if (auto* ev = std::get_if<TransportMessage::InterfaceEvent>(&m->value)) inner = ev->inner.get();
    TapRecord record{clock->now(), std::string(inner->name()), 0, {}};
    if (auto* r = std::get_if<TransportMessage::SharedConnectionRestored>(&inner->value)) record.id = r->interface_id;
    if (auto* in = std::get_if<TransportMessage::Inbound>(&inner->value)) {
      record.id = in->packet.interface_id;
      record.packet = Bytes(in->packet.raw->begin(), in->packet.raw->end());
    }
    st->records.push_back(record);
    if (record.what == "Rpc" && st->policy == TapPolicy::HoldBarrier) {
      st->held.push_back(std::move(*m));
      continue;
    }
    if (record.what == "Rpc" && st->policy == TapPolicy::DropBarrier) continue;
    if (auto sent = co_await actor.send(std::move(*m)); !sent) co_return;
    if (st->policy == TapPolicy::CloseAfterRegister && record.what == "RegisterInterface") co_return;
  }
}

// The peer script as a child process, and everything it has printed so far.
struct FakeDaemon {
  std::optional<platform::ChildProcess> child;
  std::optional<platform::ChildStdout> out;
  std::string text;

  FakeDaemon() = default;
  // A moved-from daemon holds nothing (a moved-from process handle must not be signalled).
  FakeDaemon(FakeDaemon&& o) noexcept
      : child(std::exchange(o.child, std::nullopt)), out(std::exchange(o.out, std::nullopt)), text(std::move(o.text)) {}
  FakeDaemon& operator=(FakeDaemon&& o) noexcept {
    kill();
    child = std::exchange(o.child, std::nullopt);
    out = std::exchange(o.out, std::nullopt);
    text = std::move(o.text);
    return *this;
  }
  ~FakeDaemon() { kill(); }
  void kill() {
    if (child) (void)child->kill();
  }
};

inline asio::awaitable<bool> read_until(FakeDaemon* d, std::string needle) {
  std::array<std::uint8_t, 512> buf{};
  while (d->text.find(needle) == std::string::npos) {
    auto n = co_await d->out->read(buf);
    if (!n || *n == 0) co_return false;
    d->text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return true;
}

// Until a whole line that starts with `prefix` has been printed.
inline asio::awaitable<bool> read_line(FakeDaemon* d, std::string prefix) {
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    const auto at = d->text.find(prefix);
    if (at != std::string::npos && d->text.find('\n', at) != std::string::npos) co_return true;
    auto n = co_await d->out->read(buf);
    if (!n || *n == 0) co_return false;
    d->text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

inline asio::awaitable<FakeDaemon> start_fake_daemon(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3", CVN_RPC_PEER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  FakeDaemon d;
  auto child = co_await platform::ChildProcess::spawn(argv);
  if (!child) co_return d;
  d.child.emplace(std::move(*child));
  d.out = d.child->take_stdout();
  (void)co_await read_line(&d, "greeting ");
  co_return d;
}

// Each test its own instance name, so abstract socket names never meet (also when a test is
// repeated in one process while an earlier daemon is still going away).
inline std::string unique_instance(const char* what) {
  static std::atomic<unsigned> serial{0};
  return std::string("t47-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

class AttachmentFixture : public ::testing::Test {
 public:
  static constexpr std::size_t kChannel = 16;

  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 47}};
  platform::log::MemorySink sink{platform::log::Level::Warn};
  transport::TransportActor::Created created =
      transport::TransportActor::create_with_capacity(kChannel, 1000, rt.clock());
  transport::TransportActor* actor = created.actor.get();  // valid while the actor task runs
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> tap_channel =
      platform::mpsc::channel<TransportMessage>(kChannel).value();
  transport::TransportMessageSender tx = tap_channel.first;  // what the code under test is given
  std::shared_ptr<TapState> tap = std::make_shared<TapState>();
  node::InterfaceRegistry registry{rt.clock()};
  node::InterfaceControls controls;
  platform::ShutdownSignal shutdown;
  std::shared_ptr<platform::Notify> never = std::make_shared<platform::Notify>();
  std::vector<std::unique_ptr<cvn::test::FakeInterface>> fakes;
  std::optional<platform::JoinHandle<void>> actor_task;
  std::optional<platform::JoinHandle<void>> tap_task;
  FakeDaemon daemon;

  void SetUp() override {
    actor_task = rt.spawn(transport::TransportActor::run(std::move(created.actor)));
    tap_task = rt.spawn(run_tap(tap, std::move(tap_channel.second), created.sender, &rt.clock()));
  }

  platform::Instant now() { return rt.manual_clock().now(); }

  // Runs `a` with virtual time held still (real sockets and child processes may take their time).
  template <class T>
  std::optional<T> run_still(asio::awaitable<T> a) {
    auto task = rt.spawn(std::move(a));
    if (!rt.run_until([&] { return task.is_finished(); }, 0s)) {
      task.abort();
      rt.run_until_idle();
      return std::nullopt;
    }
    auto r = task.join_blocking();
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // With virtual time held still, until `done` holds or real sockets have been quiet for 2 s.
  bool settle(const std::function<bool()>& done) { return rt.run_until(done, 0s); }
  // Moves virtual time from deadline to deadline (at most `limit` ahead); at each instant, real
  // socket work finishes with time held before time moves on.
  bool step_until(const std::function<bool()>& done, platform::Duration limit) {
    const platform::Instant end = now() + limit;
    for (;;) {
      if (settle(done)) return true;
      auto next = rt.manual_clock().next_deadline();
      if (!next || *next > end) return false;
      rt.advance(*next - now());
    }
  }

  // The fake daemon for `instance` serving `key`; `answers` control requests before it goes quiet.
  bool start_daemon(const Bytes& key, const std::string& instance, std::optional<int> answers = std::nullopt) {
    std::vector<std::string> args{"daemon", platform::hex::encode(key), instance};
    if (answers) args.push_back(std::to_string(*answers));
    auto d = run_still(start_fake_daemon(args));
    if (!d || !d->child || d->text.find("greeting ") == std::string::npos) return false;
    daemon = std::move(*d);
    return true;
  }
  // The framed length of the greeting the daemon writes on each packet connection.
  std::size_t greeting_length() const {
    const auto at = daemon.text.find("greeting ");
    return static_cast<std::size_t>(std::stoul(daemon.text.substr(at + 9)));
  }
  // Kills the daemon and waits until it has exited, so its socket names are free again.
  bool kill_daemon() {
    if (!daemon.child) return false;
    daemon.kill();
    auto exited = run_still(daemon.child->wait());
    return exited && exited->has_value();
  }
  bool daemon_says(const std::string& needle) { return run_still(read_until(&daemon, needle)).value_or(false); }

  // A spawned interface of the kind start-up adopts: an idle task, the given online flag.
  interface::InterfaceHandle fake_handle(std::uint64_t id, std::shared_ptr<std::atomic<bool>> online) {
    cvn::test::FakeInterface::Options options;
    options.name = "SharedInstanceClient";
    options.online = std::move(online);
    fakes.push_back(std::make_unique<cvn::test::FakeInterface>(id, tx, std::move(options)));
    return cvn::test::handle_from_fake(*fakes.back(), rt.spawn(idle(never)));
  }
  static asio::awaitable<void> idle(std::shared_ptr<platform::Notify> never) { co_await never->notified(); }
};

}  // namespace cvn::control::shared_attachment_fixture
