// The actor outbox against a real bounded channel: order kept across a full channel, the limit of
// the local queue, a closed channel, and discarding staged messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "epistra/propagation/actor_outbox.hpp"

namespace epistra::propagation::actor_outbox_test {
namespace {

namespace transport = cvn::transport;
namespace platform = cvn::platform;
using transport::TransportMessage;

// A message that carries a number, read back from the channel to check the order.
TransportMessage numbered(std::uint16_t n) {
  // Splits the number big-endian over the first two hash bytes: 257 becomes 1 and 1, so numbers
  // above 255 stay distinct when number_of puts them together again.
  cvn::wire::DestHash hash;
  hash.bytes[0] = static_cast<std::uint8_t>(n >> 8);
  hash.bytes[1] = static_cast<std::uint8_t>(n);
  return TransportMessage(TransportMessage::DeregisterDestination{hash});
}

// Gives -1 for a message of another kind; numbered can only produce 0 to 65535, so the two cannot
// be confused.
int number_of(const TransportMessage& message) {
  const auto* dereg = std::get_if<TransportMessage::DeregisterDestination>(&message.value);
  if (dereg == nullptr) return -1;
  return (dereg->destination.bytes[0] << 8) | dereg->destination.bytes[1];
}

// Takes messages until try_recv yields nothing, without waiting, so it also frees the channel
// slots that a later flush needs.
std::vector<int> drain(platform::mpsc::Receiver<TransportMessage>& rx) {
  std::vector<int> got;
  while (auto message = rx.try_recv()) got.push_back(number_of(*message));
  return got;
}

// Holds both channel ends in optionals so that a test can destroy the receiver alone, which closes
// the channel while the outbox still has its sender.
struct Actor {
  explicit Actor(std::size_t capacity) {
    auto pair = platform::mpsc::channel<TransportMessage>(capacity);
    tx.emplace(std::move(pair->first));
    rx.emplace(std::move(pair->second));
  }
  std::optional<transport::TransportMessageSender> tx;
  std::optional<platform::mpsc::Receiver<TransportMessage>> rx;
};

// With two slots, 1 and 2 go straight to the channel and 3 and 4 wait in the outbox.
TEST(ActorOutbox, StagesWhileTheChannelIsFullAndFlushesInOrder) {
  Actor actor(2);
  ActorOutbox outbox(*actor.tx);
  EXPECT_EQ(outbox.send(numbered(1)), OutboxAnswer::Sent);
  EXPECT_EQ(outbox.send(numbered(2)), OutboxAnswer::Sent);
  EXPECT_EQ(outbox.send(numbered(3)), OutboxAnswer::Staged);
  EXPECT_EQ(outbox.send(numbered(4)), OutboxAnswer::Staged);
  EXPECT_EQ(outbox.staged(), 2u);

  // One slot frees: a new message must not overtake the staged ones even though a slot is free.
  ASSERT_TRUE(actor.rx->try_recv());
  EXPECT_EQ(outbox.send(numbered(5)), OutboxAnswer::Staged);
  // Taking message 1 freed one slot, so the flush moves only 3 across; 4 and 5 stay behind and the
  // answer is Waiting.
  EXPECT_EQ(outbox.flush(), OutboxFlush::Waiting);
  EXPECT_EQ(outbox.staged(), 2u);
  EXPECT_EQ(drain(*actor.rx), (std::vector<int>{2, 3}));

  // The drain emptied both slots, which is just enough for 4 and 5.
  EXPECT_EQ(outbox.flush(), OutboxFlush::Drained);
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(drain(*actor.rx), (std::vector<int>{4, 5}));
  // Once nothing is staged, a send goes directly to the channel again.
  EXPECT_EQ(outbox.send(numbered(6)), OutboxAnswer::Sent);
  EXPECT_EQ(drain(*actor.rx), (std::vector<int>{6}));
}

TEST(ActorOutbox, RefusesTheMessageAfterTheLimitAndKeepsTheQueue) {
  Actor actor(1);
  ActorOutbox outbox(*actor.tx);
  ASSERT_EQ(outbox.send(numbered(0)), OutboxAnswer::Sent);
  // Message 0 fills the single slot, so each of these is staged. The limit counts staged messages
  // only, not the one in the channel.
  for (std::uint16_t n = 1; n <= kActorOutboxLimit; ++n) ASSERT_EQ(outbox.send(numbered(n)), OutboxAnswer::Staged);
  EXPECT_EQ(outbox.staged(), kActorOutboxLimit);
  EXPECT_EQ(outbox.send(numbered(257)), OutboxAnswer::Refused);
  EXPECT_EQ(outbox.staged(), kActorOutboxLimit);

  // Everything staged still arrives, in order, and the refused message never does.
  std::vector<int> got;
  // Each pass empties the one slot and lets the flush refill it with one message. The last flush
  // empties the outbox but leaves its message in the channel, hence the drain after the loop.
  while (!outbox.empty()) {
    for (int n : drain(*actor.rx)) got.push_back(n);
    outbox.flush();
  }
  for (int n : drain(*actor.rx)) got.push_back(n);
  // One message from the channel plus the full queue; a refused message that slipped through would
  // make this one larger.
  ASSERT_EQ(got.size(), kActorOutboxLimit + 1);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
}

TEST(ActorOutbox, AClosedChannelRefusesAndAFlushDropsEverythingStaged) {
  Actor actor(1);
  ActorOutbox outbox(*actor.tx);
  ASSERT_EQ(outbox.send(numbered(1)), OutboxAnswer::Sent);
  // The reply sender moves into a staged message, so its receiver shows whether that message was
  // really destroyed.
  auto [reply_tx, reply_rx] = platform::oneshot::channel<std::expected<void, transport::LinkRequestDispatchError>>();
  ASSERT_EQ(outbox.send(TransportMessage(TransportMessage::SendLinkRequest{{}, std::move(reply_tx)})),
            OutboxAnswer::Staged);
  ASSERT_EQ(outbox.send(numbered(2)), OutboxAnswer::Staged);

  // Destroying the receiver closes the channel, and the flush then has nowhere to deliver the two
  // staged messages.
  actor.rx.reset();
  EXPECT_EQ(outbox.flush(), OutboxFlush::Closed);
  EXPECT_TRUE(outbox.empty());
  // The dropped request's reply can never come.
  auto reply = reply_rx.try_recv();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), platform::oneshot::TryRecvError::Closed);

  EXPECT_EQ(outbox.send(numbered(3)), OutboxAnswer::Refused);
  EXPECT_TRUE(outbox.empty());
  // With nothing staged, a flush reports Drained even though the channel is closed.
  EXPECT_EQ(outbox.flush(), OutboxFlush::Drained);
}

TEST(ActorOutbox, DiscardsOnlyThePickedStagedMessagesInOrder) {
  Actor actor(1);
  ActorOutbox outbox(*actor.tx);
  ASSERT_EQ(outbox.send(numbered(1)), OutboxAnswer::Sent);
  for (std::uint16_t n = 2; n <= 6; ++n) ASSERT_EQ(outbox.send(numbered(n)), OutboxAnswer::Staged);
  // Picks 3 and 5 out of the staged 2 to 6. Message 1 is odd too, but it is already in the channel
  // and out of reach, as the final drain shows.
  EXPECT_EQ(outbox.discard_staged_if([](const TransportMessage& m) { return number_of(m) % 2 == 1; }), 2u);
  ASSERT_EQ(outbox.staged(), 3u);
  std::vector<int> left;
  for (const auto& m : outbox.staged_messages()) left.push_back(number_of(m));
  EXPECT_EQ(left, (std::vector<int>{2, 4, 6}));
  outbox.clear();
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(drain(*actor.rx), (std::vector<int>{1}));
}

}  // namespace
}  // namespace epistra::propagation::actor_outbox_test
