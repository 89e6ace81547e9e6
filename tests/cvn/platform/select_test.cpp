/*
 * Checks which source a select picks, and that a source which loses a pass, or whose select is
 * cancelled, keeps its item. The race tests set a subject source against a noise channel fed by
 * its own thread. When the consumer takes the last subject item it sets `subject_done`; the feeder
 * then stops and drops its sender, and the consumer drains the noise until the channel closes.
 * That chain fixes the order of the clean-up: the consumer has to finish, or be aborted with the
 * flag set by hand, before the noise thread can be joined.
 */
#include "cvn/platform/select.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/timer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace cvn::platform::select_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::small_runtime;

// A source that always has an item.
struct AlwaysReady {
  int id;
  using select_item = int;
  using select_arm = detail::EcArm;
  // Yields a value on each call, so a pass over these sources has no reason to wait and
  // select_start can stay empty.
  std::optional<int> select_try() { return id; }
  void select_start(select_arm&, const std::shared_ptr<detail::SelectWaker>&) {}
};

TEST(Select, RandomStartServesSixReadySourcesEvenly) {
  Runtime rt(small_runtime());
  std::array<int, 6> served{};
  rt.block_on([](std::array<int, 6>& counts) -> asio::awaitable<void> {
    AlwaysReady a{0}, b{1}, c{2}, d{3}, e{4}, f{5};
    // The fixed seed makes the counts below repeatable.
    Selector sel(SelectOrder::RandomStart, 20240601);
    for (int pass = 0; pass < 60000; ++pass) {
      auto r = co_await sel(a, b, c, d, e, f);
      ++counts[r.index()];
    }
  }(served));
  // 60000 passes over 6 sources give 10000 each on average; the bounds allow 5 per cent either
  // way.
  for (int n : served) {
    EXPECT_GE(n, 9500);
    EXPECT_LE(n, 10500);
  }
}

TEST(Select, FixedOrderPrefersFirstReadySource) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx1, rx1] = mpsc::channel<int>(4).value();
    auto [tx2, rx2] = mpsc::channel<int>(4).value();
    (void)tx1.try_send(1);
    (void)tx2.try_send(2);
    // Both channels hold an item, so only the argument order decides.
    auto r = co_await select(rx1, rx2);
    EXPECT_EQ(r.index(), 0u);
    r = co_await select(rx1, rx2);
    EXPECT_EQ(r.index(), 1u);  // the first is empty now; the second's item was kept
    EXPECT_EQ(std::get<1>(r), 2);
  }());
}

TEST(Select, ClosedChannelIsReadyWithNothing) {
  Runtime rt(small_runtime());
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1).value();
    ShutdownSignal never;
    { auto gone = std::move(tx); }
    // The sole sender was moved into `gone` and destroyed, which closed the channel. `never` is
    // not triggered, so only `rx` can end the wait.
    auto r = co_await select(never, rx);
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) {
      EXPECT_FALSE(std::get<1>(r).has_value());
    }
  }());
}

// --- randomised races: a subject source against a noisy channel, under cancellation ----------

constexpr int kNoiseChannel = 64;

// Runs the consumer loop: selects (subject, noise) with a random start, every fourth pass inside a
// zero timeout so the select is also cancelled while armed. `take` handles a subject item and
// returns true when the subject is complete. Checks every noise item arrives once, in order.
template <class Subject, class Take>
asio::awaitable<void> race(Subject& subject, mpsc::Receiver<int>& noise, std::atomic<bool>& subject_done,
                           std::uint64_t seed, Take take) {
  Selector sel(SelectOrder::RandomStart, seed);
  // The next noise value due. It is reset to the received value plus one, so a single gap gives
  // one failure and not one for each later item.
  int expect_noise = 0;
  bool noise_closed = false;
  bool done = false;
  auto handle = [&](auto& r) {
    if (r.index() == 0) {
      if (take(std::get<0>(r))) {
        done = true;
        subject_done = true;
      }
    } else {
      auto& n = std::get<1>(r);
      if (!n) {
        noise_closed = true;
      } else {
        EXPECT_EQ(*n, expect_noise);
        expect_noise = *n + 1;
      }
    }
  };
  // Both conditions are needed: items still queued when the subject completes must be checked as
  // well.
  for (std::uint64_t pass = 0; !done || !noise_closed; ++pass) {
    // The subject is left out from here on. A finished channel may be closed, hence ready with
    // nothing, and would call `take` again after it had reported completion.
    if (done) {  // only the noise is left: drain it
      auto n = co_await noise.recv();
      if (!n) {
        noise_closed = true;
      } else {
        EXPECT_EQ(*n, expect_noise);
        expect_noise = *n + 1;
      }
      continue;
    }
    // Passes 3, 7, 11 and so on are cut short. If such a select had taken noise item 5 and then
    // been dropped, the next one handled would be 6 while 5 was expected.
    if (pass % 4 == 3) {
      auto r = co_await timeout(Duration::zero(), sel(subject, noise));
      if (r) handle(*r);
    } else {
      auto r = co_await sel(subject, noise);
      handle(r);
    }
  }
}

// Feeds the noise channel until the subject is complete, then closes it.
std::thread noise_thread(mpsc::Sender<int> tx, std::atomic<bool>& subject_done) {
  // The thread owns the sender, so its exit closes the channel. It holds the flag by reference and
  // must be joined before the flag goes away.
  return std::thread([tx = std::move(tx), &subject_done]() mutable {
    int i = 0;
    while (!subject_done.load()) {
      // A full channel refuses the item, and the loop then tries the same number again after
      // another look at the flag. Waiting inside a send could leave the thread stuck once the
      // consumer is gone, and counting up only on success keeps the sequence free of gaps.
      auto r = tx.try_send(i);
      if (r) ++i; else std::this_thread::yield();
    }
  });
}

// Waits (bounded) until `cond` holds; false when it never does (a lost item).
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the clock, so one that holds is accepted even past the
  // deadline.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct RaceFixture : ::testing::Test {
  // Declared first and so destroyed last, after the channel ends. Tests still join their tasks in
  // the body, because the tasks also refer to the body's locals.
  Runtime rt{small_runtime()};
  std::atomic<bool> subject_done{false};
  mpsc::Sender<int> noise_tx;
  mpsc::Receiver<int> noise_rx;
  // channel() returns both ends as one pair, so this delegates to a constructor that can split it
  // into two members.
  RaceFixture() : RaceFixture(mpsc::channel<int>(kNoiseChannel).value()) {}
  explicit RaceFixture(std::pair<mpsc::Sender<int>, mpsc::Receiver<int>> p)
      : noise_tx(std::move(p.first)), noise_rx(std::move(p.second)) {}
};

TEST_F(RaceFixture, BoundedChannelLosesNothing) {
  // Eight slots for 5000 items make the producer run into a full channel again and again.
  auto [tx, rx] = mpsc::channel<int>(8).value();
  constexpr int n = 5000;
  auto noise = noise_thread(std::move(noise_tx), subject_done);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.blocking_send(i).has_value());
  });
  int next = 0;
  auto h = rt.spawn(race(rx, noise_rx, subject_done, 1, [&next](std::optional<int>& v) {
    EXPECT_TRUE(v.has_value());
    if (v) {
      EXPECT_EQ(*v, next);
      ++next;
    }
    // True on the last item itself, so race stops selecting on `rx` before the producer's closing
    // could show up as an empty optional.
    return next == n;
  }));
  producer.join();
  ASSERT_TRUE(h.join_blocking().has_value());
  noise.join();
  EXPECT_EQ(next, n);
}

TEST_F(RaceFixture, UnboundedChannelLosesNothing) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  constexpr int n = 5000;
  auto noise = noise_thread(std::move(noise_tx), subject_done);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(tx.send(i).has_value());
      // The pauses give the consumer a chance to catch up, so selects meet an empty channel as
      // well as a filled one.
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  int next = 0;
  auto h = rt.spawn(race(rx, noise_rx, subject_done, 2, [&next](std::optional<int>& v) {
    if (v) {
      EXPECT_EQ(*v, next);
      ++next;
    }
    return next == n;
  }));
  producer.join();
  ASSERT_TRUE(h.join_blocking().has_value());
  noise.join();
}

TEST_F(RaceFixture, NotifyPermitIsNeverLost) {
  Notify notify;
  constexpr int rounds = 3000;
  std::atomic<int> acked{0};
  auto noise = noise_thread(std::move(noise_tx), subject_done);
  auto h = rt.spawn(race(notify, noise_rx, subject_done, 3, [&acked](std::monostate) {
    return ++acked == rounds;
  }));
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    notify.notify_one();
    // Each permit is acknowledged before the next is given; otherwise a later permit could hide
    // the loss of an earlier one.
    ok = eventually([&] { return acked.load() > i; });
  }
  EXPECT_TRUE(ok) << "a notify permit was lost";
  // After a loss, race would wait for the missing item for ever. The flag stops the noise thread
  // and the abort ends the consumer, so both joins below can return.
  if (!ok) subject_done = true, h.abort();
  (void)h.join_blocking();
  noise.join();
}

TEST_F(RaceFixture, IntervalTickIsNeverLost) {
  ManualClock clock;
  Interval iv(10ms, MissedTickBehavior::Burst, clock);
  constexpr int rounds = 3000;
  std::atomic<int> ticks{0};
  auto noise = noise_thread(std::move(noise_tx), subject_done);
  // One more than `rounds`, because the first tick is due without moving the clock; the test waits
  // for it before the first advance.
  auto h = rt.spawn(race(iv, noise_rx, subject_done, 4, [&ticks](Instant) { return ++ticks == rounds + 1; }));
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 1; }));
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    clock.advance(10ms);
    // In round 0 the clock has moved by one period, so the count must go from 1 to 2, which is
    // more than i + 1 = 1.
    ok = eventually([&] { return ticks.load() > i + 1; });
  }
  EXPECT_TRUE(ok) << "an interval tick was lost";
  if (!ok) subject_done = true, h.abort();
  (void)h.join_blocking();
  noise.join();
  EXPECT_EQ(ticks.load(), rounds + 1);
}

TEST_F(RaceFixture, OneshotValueIsNeverLost) {
  constexpr int rounds = 2000;
  auto [handoff_tx, handoff_rx] = mpsc::unbounded_channel<oneshot::Sender<int>>();
  auto noise = noise_thread(std::move(noise_tx), subject_done);
  std::thread replier([rx = std::move(handoff_rx)]() mutable {
    // Senders arrive in the order of the rounds, so counting here gives round i the value i. The
    // loop ends when the task's end of the handoff channel is gone.
    int i = 0;
    while (auto s = rx.blocking_recv()) (void)std::move(*s).send(i++);
  });
  auto h = rt.spawn([](mpsc::UnboundedSender<oneshot::Sender<int>> handoff, mpsc::Receiver<int>& noise_rx,
                       std::atomic<bool>& done) -> asio::awaitable<int> {
    int got = 0;
    for (int i = 0; i < rounds; ++i) {
      auto [tx, rx] = oneshot::channel<int>();
      EXPECT_TRUE(handoff.send(std::move(tx)).has_value());
      bool have = false;
      std::atomic<bool> round_done{false};
      // Race this round's reply against the noise; the reply must arrive exactly once.
      Selector sel(SelectOrder::RandomStart, 5 + static_cast<std::uint64_t>(i));
      for (int pass = 0; !have; ++pass) {
        // The same `rx` is offered again after each pass won by the noise, so a reply taken by a
        // losing pass would leave this loop without its value. Noise items are dropped here
        // unchecked.
        auto r = co_await sel(rx, noise_rx);
        if (r.index() == 0) {
          EXPECT_TRUE(std::get<0>(r).has_value());
          if (std::get<0>(r)) {
            EXPECT_EQ(*std::get<0>(r), i);
          }
          have = true;
          ++got;
        }
      }
    }
    // Lets the feeder stop; the loop below then empties the channel until it closes.
    done = true;
    while (co_await noise_rx.recv()) {}
    co_return got;
  }(std::move(handoff_tx), noise_rx, subject_done));
  // Joined first: the coroutine owns the handoff sender and sets the flag, and the other two
  // threads end only after that.
  auto r = h.join_blocking();
  replier.join();
  noise.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, rounds);
}

TEST_F(RaceFixture, WatchChangeIsNeverLost) {
  auto [tx, rx] = watch::channel<int>(0);
  constexpr int rounds = 3000;
  std::atomic<int> seen{0};
  auto noise = noise_thread(std::move(noise_tx), subject_done);
  auto h = rt.spawn(race(rx, noise_rx, subject_done, 6, [&](std::expected<void, watch::RecvError>& c) {
    EXPECT_TRUE(c.has_value());
    // The change carries no value, so the current one is read from the receiver.
    seen = rx.borrow();
    return seen.load() == rounds;
  }));
  bool ok = true;
  // Starts at 1, since the watch already holds 0. Waiting for each value keeps a later change from
  // covering up a lost one.
  for (int i = 1; i <= rounds && ok; ++i) {
    ASSERT_TRUE(tx.send(i).has_value());
    ok = eventually([&] { return seen.load() >= i; });
  }
  EXPECT_TRUE(ok) << "a watch change was lost";
  if (!ok) subject_done = true, h.abort();
  (void)h.join_blocking();
  noise.join();
}

TEST_F(RaceFixture, UdpDatagramsStayInSocket) {
  constexpr int n = 3000;
  // Port 0 lets the system choose a free port, which is read back for the sender.
  auto sock = rt.block_on(UdpSocket::bind("127.0.0.1", 0));
  ASSERT_TRUE(sock.has_value()) << sock.error().message();
  std::uint16_t port = sock->local_port();
  std::atomic<int> received{0};
  auto noise = noise_thread(std::move(noise_tx), subject_done);
  // The socket was made on another task's strand; move it into the consumer task.
  auto h = rt.spawn([](UdpSocket s, mpsc::Receiver<int>& noise_rx, std::atomic<bool>& done,
                       std::atomic<int>& count) -> asio::awaitable<void> {
    // Reports readiness only; the datagram stays in the socket until try_recv, so a cancelled
    // select has nothing to lose.
    auto readable = s.readable();
    co_await race(readable, noise_rx, done, 7, [&](std::monostate) {
      std::array<std::uint8_t, 16> buf{};
      auto r = s.try_recv(buf);
      // Readiness may turn out to be stale. The count then stays as it is and race selects again.
      if (r) {
        int v = 0;
        std::memcpy(&v, buf.data(), sizeof v);
        // Datagrams carry 0, 1, 2 and so on, so the number received so far is also the next value
        // due.
        EXPECT_EQ(v, count.load());
        ++count;
      }
      return count.load() == n;
    });
  }(std::move(*sock), noise_rx, subject_done, received));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    // A small window keeps the kernel from dropping datagrams on a slow (sanitised) consumer.
    ok = eventually([&] { return i - received.load() < 32; });
    ::sendto(fd, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ok = ok && eventually([&] { return received.load() == n; });
  ::close(fd);
  EXPECT_TRUE(ok) << "datagrams went missing";
  if (!ok) subject_done = true, h.abort();
  (void)h.join_blocking();
  noise.join();
}

TEST_F(RaceFixture, TcpBytesStayInSocket) {
  constexpr int n = 20000;
  auto h = rt.spawn([](mpsc::Receiver<int>& noise_rx, mpsc::Sender<int> noise_tx,
                       std::atomic<bool>& done) -> asio::awaitable<int> {
    auto listener = co_await TcpListener::bind("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    auto port = listener->local_port();
    // Connecting before accept works in a single task because the kernel completes the connection
    // in the listener's backlog.
    auto client = co_await TcpStream::connect("127.0.0.1", port);
    EXPECT_TRUE(client.has_value());
    auto server = co_await listener->accept();
    EXPECT_TRUE(server.has_value());
    // Borrows the client stream from the coroutine frame, so it has to be joined before the frame
    // ends.
    std::thread writer([&c = *client] {
      // The client's socket is written from a plain thread without waiting.
      for (int i = 0; i < n; ++i) {
        std::size_t off = 0;
        while (off < sizeof i) {
          // A write may take only part of the integer. After 3 of 4 bytes `off` is 3, and the next
          // try sends just the last one.
          auto w = c.try_write(std::span(reinterpret_cast<const std::uint8_t*>(&i) + off, sizeof i - off));
          if (w && *w > 0) off += *w; else std::this_thread::yield();
        }
      }
    });
    // Started only once the connection is up, which is why the sender was moved into the task.
    auto noise = noise_thread(std::move(noise_tx), done);
    auto readable = server->readable();
    // TCP keeps no message borders, so an integer may be split between reads. A read of 6 bytes
    // yields one integer and leaves 2 bytes here for the next read to complete.
    std::vector<std::uint8_t> pending;
    int next = 0;
    co_await race(readable, noise_rx, done, 8, [&](std::monostate) {
      std::array<std::uint8_t, 64> buf{};
      auto r = server->try_read(buf);
      if (r) pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
      while (pending.size() >= sizeof(int)) {
        int v = 0;
        std::memcpy(&v, pending.data(), sizeof v);
        EXPECT_EQ(v, next);
        ++next;
        pending.erase(pending.begin(), pending.begin() + sizeof(int));
      }
      return next == n;
    });
    writer.join();
    noise.join();
    co_return next;
  }(noise_rx, std::move(noise_tx), subject_done));
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, n);
}

}  // namespace
}  // namespace cvn::platform::select_test
