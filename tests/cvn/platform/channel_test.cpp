/*
 * Pins down how the mpsc, oneshot and watch channels behave at their edges: full, closed, one side
 * gone, deadline reached. Tests that never await need no runtime. Those that must catch a task
 * while it is parked use the deterministic runtime and move it by hand with run_until_idle() or
 * advance(); the others run on threads and join. One end is dropped by moving it into a local of
 * an inner block, because the structured binding itself would live until the scope ends.
 */
#include "cvn/platform/channel.hpp"

#include "cvn/test/runtime.hpp"
#include "cvn/platform/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace cvn::platform::channel_test {
namespace {

using cvn::test::small_runtime;

TEST(Mpsc, ZeroCapacityRefused) {
  auto r = mpsc::channel<int>(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ChannelError::Kind::ZeroCapacity);
}

TEST(Mpsc, TrySendFullAndClosedGiveValueBack) {
  auto [tx, rx] = mpsc::channel<std::unique_ptr<int>>(1).value();
  EXPECT_EQ(tx.max_capacity(), 1u);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
  EXPECT_EQ(tx.len(), 1u);
  EXPECT_EQ(tx.capacity(), 0u);
  // A refused value comes back inside the error. With a move-only type such as unique_ptr it would
  // otherwise be lost to the caller.
  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(*full.error().value(), 2);
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(*closed.error().value(), 3);
  // Closing the receiver still lets it drain what was buffered.
  EXPECT_EQ(*rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Mpsc, TryRecvEmptyThenClosedAfterLastSenderAndDrain) {
  auto [tx, rx] = mpsc::channel<int>(4).value();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // A second sender keeps the channel open after the first is gone. Closed is reported only once
  // both are gone and the buffer is empty.
  auto tx2 = tx;
  ASSERT_TRUE(tx2.try_send(5).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // tx2 still alive
  ASSERT_TRUE(tx2.try_send(6).has_value());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().value(), 6);  // buffered items outlive the senders
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Mpsc, SenderSeesReceiverDrop) {
  auto [tx, rx] = mpsc::channel<int>(2).value();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(tx.try_send(1).error().is_closed());
}

TEST(Mpsc, ReceiverSeesWhenNothingMoreCanArrive) {
  {
    auto [tx, rx] = mpsc::channel<int>(2).value();
    // The permit takes one of the two slots and the item sent next takes the other. Once the
    // sender is dropped, the permit alone keeps the channel open.
    auto permit = tx.try_reserve();
    ASSERT_TRUE(tx.try_send(1).has_value());
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.is_closed());  // the reserved slot may still be sent
    { auto gone = std::move(*permit); }
    // On the receiver, is_closed() means that nothing more can arrive, not that nothing is left to
    // take.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv().value(), 1);  // buffered items stay receivable
  }
  {
    auto [tx, rx] = mpsc::channel<int>(2).value();
    EXPECT_FALSE(rx.is_closed());
    rx.close();
    EXPECT_TRUE(rx.is_closed());
  }
}

TEST(Mpsc, ReserveHoldsSlotUntilSentOrReleased) {
  auto [tx, rx] = mpsc::channel<int>(1).value();
  auto permit = tx.try_reserve();
  ASSERT_TRUE(permit.has_value());
  // Capacity counts slots that are neither filled nor reserved, so a permit with no item behind it
  // already makes a one-slot channel full for try_send and try_reserve alike.
  EXPECT_EQ(tx.capacity(), 0u);
  EXPECT_TRUE(tx.try_send(1).error().is_full());
  EXPECT_EQ(tx.try_reserve().error(), ReserveError::Full);
  permit->release();
  EXPECT_EQ(tx.capacity(), 1u);
  auto p2 = tx.try_reserve();
  ASSERT_TRUE(p2.has_value());
  // A permit keeps the channel open after every sender is gone.
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // The permit sends into the slot it holds, though no sender is left. It is spent by this, so
  // after the item is taken the channel reads as Closed.
  p2->send(9);
  EXPECT_EQ(rx.try_recv().value(), 9);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Mpsc, DroppedPermitReleasesSlot) {
  auto [tx, rx] = mpsc::channel<int>(1).value();
  { auto p = tx.try_reserve(); }
  EXPECT_TRUE(tx.try_send(1).has_value());
  rx.close();
  // The single slot is still filled by the item above, yet the answer is Closed and not Full:
  // closing takes precedence.
  EXPECT_EQ(tx.try_reserve().error(), ReserveError::Closed);
}

TEST(Mpsc, WaitingRecvCompletesClosedWhenLastSenderDestroyed) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto [tx, rx] = mpsc::channel<int>(1).value();
  // The lambda captures nothing on purpose. It is a temporary that dies with this statement, while
  // parameters are kept in the coroutine's frame until the task ends.
  auto h = rt.spawn([](mpsc::Receiver<int>& r) -> asio::awaitable<bool> {
    auto v = co_await r.recv();
    co_return !v.has_value();
  }(rx));
  rt.run_until_idle();  // the recv is parked
  EXPECT_FALSE(h.is_finished());
  // The copy has to exist before the first sender goes, or the parked recv would end one step too
  // early.
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  rt.run_until_idle();
  EXPECT_FALSE(h.is_finished());
  { auto gone = std::move(tx2); }
  rt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

// A sender's wait for the queue to be emptied ends only when the receiver has taken the last item
// (an item sent meanwhile counts too), or at once when the receiver is gone.
TEST(Mpsc, EmptiedWaitsForTheReceiverToTakeEveryItem) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto [tx, rx] = mpsc::channel<int>(4).value();
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto h = rt.spawn([](mpsc::Sender<int> s) -> asio::awaitable<void> { co_await s.emptied(); }(tx));
  rt.run_until_idle();
  EXPECT_FALSE(h.is_finished());
  ASSERT_TRUE(rx.try_recv());
  rt.run_until_idle();
  EXPECT_FALSE(h.is_finished()) << "one item still buffered";
  // The queue runs through 2, 1, 2, 1, 0 items, and the wait may end only at 0. Counting just the
  // items present when the wait began would end it at the second 1.
  ASSERT_TRUE(tx.try_send(3));
  ASSERT_TRUE(rx.try_recv());
  rt.run_until_idle();
  EXPECT_FALSE(h.is_finished()) << "the item sent meanwhile";
  ASSERT_TRUE(rx.try_recv());
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());

  // An item has to be buffered again, or the new wait would have nothing to wait for. It is never
  // taken, so only the loss of the receiver can end this one.
  ASSERT_TRUE(tx.try_send(4));
  auto gone = rt.spawn([](mpsc::Sender<int> s) -> asio::awaitable<void> { co_await s.emptied(); }(tx));
  rt.run_until_idle();
  EXPECT_FALSE(gone.is_finished());
  { auto dropped = std::move(rx); }
  rt.run_until_idle();
  EXPECT_TRUE(gone.is_finished());
}

TEST(Mpsc, SendWaitsForSpaceAndKeepsOrder) {
  Runtime rt(small_runtime());
  auto [tx, rx] = mpsc::channel<int>(2).value();
  // 2000 items through two slots make the producer wait for space again and again. Being static,
  // `n` is usable in both lambdas without a capture.
  static constexpr int n = 2000;
  auto producer = rt.spawn([](mpsc::Sender<int> s) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) EXPECT_TRUE((co_await s.send(i)).has_value());
  }(tx));
  { auto gone = std::move(tx); }
  // The test's own sender is gone by now, so the loop ends when the producer's copy dies with its
  // coroutine. If the test kept its sender, blocking_recv would wait forever and the join below
  // would hang.
  std::thread consumer([&rx] {
    int expect = 0;
    while (auto v = rx.blocking_recv()) EXPECT_EQ(*v, expect++);
    EXPECT_EQ(expect, n);
  });
  consumer.join();
  EXPECT_TRUE(producer.join_blocking().has_value());
}

TEST(Mpsc, SendUntilTimesOutAtTheDeadlineAndGivesValueBack) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto& clock = rt.manual_clock();
  auto [tx, rx] = mpsc::channel<std::string>(1).value();
  ASSERT_TRUE(tx.try_send("first").has_value());
  // The deadline is a fixed instant taken before the task starts, so it falls at 999 ms + 1 ms of
  // the two advances, whenever the task first runs.
  auto deadline = clock.now() + std::chrono::seconds(1);
  auto h = rt.spawn([](mpsc::Sender<std::string>& s, ManualClock& c, Instant d) -> asio::awaitable<std::string> {
    auto r = co_await s.send_until("second", d, c);
    if (r) co_return "sent";
    EXPECT_EQ(r.error().kind(), SendTimeoutError<std::string>::Kind::Timeout);
    // The unsent string is moved out of the error and returned, so the test can see that the
    // caller gets it back whole.
    co_return std::move(r.error()).into_value();
  }(tx, clock, deadline));
  rt.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(h.is_finished());
  rt.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(h.is_finished());
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "second");
  // The buffer holds only "first"; "second" never entered it.
  EXPECT_EQ(rx.try_recv().value(), "first");
  // The timed-out sender left no claim on the slot.
  EXPECT_TRUE(tx.try_send("third").has_value());
}

TEST(Mpsc, SendUntilSucceedsWhenSpaceFrees) {
  Runtime rt(Runtime::Deterministic{.seed = 1});
  auto& clock = rt.manual_clock();
  auto [tx, rx] = mpsc::channel<int>(1).value();
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto h = rt.spawn([](mpsc::Sender<int>& s, ManualClock& c) -> asio::awaitable<bool> {
    auto r = co_await s.send_until(2, c.now() + std::chrono::seconds(1), c);
    co_return r.has_value();
  }(tx, clock));
  rt.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(rx.try_recv().value(), 1);
  // Time stays at 500 ms here. The freed slot alone has to complete the send, well before its
  // deadline at 1 s.
  rt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST(Mpsc, UnboundedNeverWaitsAndClosesBothWays) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  // Sending on an unbounded channel returns its result directly and is not awaited, so 10000 items
  // can pile up with no one reading.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  EXPECT_EQ(tx.len(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv().value(), i);
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(1).error().value, 1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Oneshot, States) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Pending);
    EXPECT_FALSE(tx.is_closed());
    // Sending uses up the sender, hence the move. The value can be taken once; a second try finds
    // the channel Closed, not Pending.
    ASSERT_TRUE(std::move(tx).send(3).has_value());
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = std::move(tx).send(std::make_unique<int>(4));
    ASSERT_FALSE(r.has_value());
    // The error is the unsent value itself, so one dereference reaches the int.
    EXPECT_EQ(*r.error(), 4);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(std::move(tx).send(1).error(), 1);
  }
}

TEST(Oneshot, AwaitedRecvSeesValueOrClosed) {
  Runtime rt(small_runtime());
  auto [tx, rx] = oneshot::channel<int>();
  auto [tx2, rx2] = oneshot::channel<int>();
  auto h = rt.spawn([](oneshot::Receiver<int> a, oneshot::Receiver<int> b) -> asio::awaitable<std::pair<int, bool>> {
    auto v = co_await a.recv();
    auto c = co_await b.recv();
    // -1 stands for a missing value, so {8, true} proves both outcomes: a value on the first
    // channel and a closed second one.
    co_return std::pair{v.value_or(-1), !c.has_value()};
  }(std::move(rx), std::move(rx2)));
  ASSERT_TRUE(std::move(tx).send(8).has_value());
  { auto gone = std::move(tx2); }
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 8);
  EXPECT_TRUE(r->second);
}

// A blocking job (or any plain thread) waits for a reply sent from a task, and learns of a sender
// that went away without answering.
TEST(Oneshot, BlockingRecvFromABlockingJob) {
  Runtime rt(small_runtime());
  auto [tx, rx] = oneshot::channel<int>();
  auto [tx2, rx2] = oneshot::channel<int>();
  // Both receivers move into the job. The first wait yields 11; the second ends in Closed when the
  // replier drops its sender unused, which gives {11, true}.
  auto job = rt.spawn_blocking([a = std::move(rx), b = std::move(rx2)]() mutable {
    auto v = a.blocking_recv();
    auto c = b.blocking_recv();
    return std::pair{v.value_or(-1), !c.has_value() && c.error() == oneshot::RecvError::Closed};
  });
  auto replier = rt.spawn([](oneshot::Sender<int> t, oneshot::Sender<int> gone) -> asio::awaitable<void> {
    (void)std::move(t).send(11);
    { auto dropped = std::move(gone); }
    co_return;
  }(std::move(tx), std::move(tx2)));
  auto r = job.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, 11);
  EXPECT_TRUE(r->second);
  EXPECT_TRUE(replier.join_blocking().has_value());
}

TEST(Watch, LatestValueChangedAndClosed) {
  Runtime rt(small_runtime());
  auto [tx, rx] = watch::channel<int>(0);
  // The initial value counts as already seen.
  EXPECT_FALSE(rx.has_changed().value());
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(tx.send(2).has_value());
  EXPECT_TRUE(rx.has_changed().value());
  EXPECT_EQ(rx.borrow_and_update(), 2);  // intermediate values are skipped
  EXPECT_FALSE(rx.has_changed().value());
  // A new subscriber starts with the current value, 2, as seen. Its first changed() therefore
  // waits for 3; otherwise the task could return 2.
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto h = rt.spawn([](watch::Receiver<int> r) -> asio::awaitable<int> {
    // The value 3 may be sent and the sender dropped before this task first runs. An unseen value
    // must still be reported before the closing is.
    EXPECT_TRUE((co_await r.changed()).has_value());
    int v = r.borrow();
    auto closed = co_await r.changed();
    EXPECT_FALSE(closed.has_value());
    co_return v;
  }(std::move(rx2)));
  ASSERT_TRUE(tx.send(3).has_value());
  { auto gone = std::move(tx); }
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(rx.has_changed().value(), true);  // 3 not yet seen by the first receiver
}

TEST(Watch, SendWithoutReceiversGivesValueBack) {
  auto [tx, rx] = watch::channel<int>(0);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(5).error(), 5);
  // The refused 5 was not stored, as the old value returned here is still 0. Unlike send,
  // send_replace stores its value even with no receiver.
  EXPECT_EQ(tx.send_replace(6), 0);
  EXPECT_EQ(tx.borrow(), 6);
}

}  // namespace
}  // namespace cvn::platform::channel_test
