// Backchannel delivery against a scripted daemon that takes the manager's commands and answers
// them on time, late or never, and reports wait windows, proofs and conclusions by direct calls.
#include "epistra/delivery/link_delivery/manager.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/transport/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace epistra::delivery::backchannel_test {
namespace {

using namespace std::chrono_literals;
using Hash = std::array<std::uint8_t, 32>;
using Kind = BackchannelProofKey::Kind;

// Builds the same message for the same number and a different one for another, because the number
// is written into the leading bytes and again near the end. Tests rely on this to rebuild message
// 1 and compare its id with the one in a result.
EpMessage backchannel_message(std::uint32_t n) {
  Bytes wire(96, 0x11);
  wire[0] = static_cast<std::uint8_t>(n);
  wire[1] = static_cast<std::uint8_t>(n >> 8);
  wire.insert(wire.end(), {0x94, 0xcb, 0x41, 0xd9, 0, 0, 0, 0, static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n), 0xc4, 0x00, 0xc4, 0x03, 'a', 'b', 'c', 0x80});
  auto message = EpMessage::unpack(wire);
  EXPECT_TRUE(message.has_value());
  return std::move(*message);
}

// The salt keeps groups of hashes apart: hash_of(3, 1) and hash_of(3, 2) never meet, so one test
// can fill several tables with the same counter.
Hash hash_of(std::uint32_t n, std::uint8_t salt = 0) {
  Hash h{};
  h[0] = static_cast<std::uint8_t>(n);
  h[1] = static_cast<std::uint8_t>(n >> 8);
  h[2] = salt;
  h[31] = 0xAB;
  return h;
}

// The cancellation is built from a flag the test also holds, so a cancel by the manager becomes
// visible here. The flag must be declared first, since the cancellation's initialiser uses it.
struct Handle {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  transport::LinkEndpointDispatchCancellation cancellation{flag};
  bool cancelled() const { return flag->load(); }
};

// The message daemon's side: it takes commands from the channel it created and answers them.
class ScriptedDaemon {
 public:
  // The sending end goes to the manager and the receiving end stays here. The slot count limits
  // how many commands may wait untaken before a start is refused as full.
  explicit ScriptedDaemon(LinkDeliveryManager& manager, std::size_t slots = kBackchannelTableLimit) {
    auto [tx, rx] = platform::mpsc::channel<BackchannelSendCommand>(slots).value();
    manager.set_cancellation_aware_backchannel_sender(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  // Appends to the earlier commands, so an index given to receipt, error or close stays valid over
  // later calls. The return value counts the newly taken ones.
  std::size_t take() {
    std::size_t n = 0;
    while (auto command = rx_->try_recv()) {
      commands.push_back(std::move(*command));
      ++n;
    }
    return n;
  }
  // False when the manager no longer takes the answer.
  bool receipt(std::size_t i, Kind kind, const Hash& hash) {
    // The reply sender is moved out and used up, so each command can be answered once, be it by
    // receipt, error or close. The link id is still readable because just the reply was moved.
    return std::move(commands.at(i).reply).send(BackchannelSendReceipt{kind, commands[i].link_id, hash}).has_value();
  }
  bool error(std::size_t i, BackchannelSendError error) {
    return std::move(commands.at(i).reply).send(std::unexpected(std::move(error))).has_value();
  }
  void close(std::size_t i) {
    // Moving the sender into a local destroys it unsent at the end of the function, which the
    // manager sees as a closed reply.
    auto gone = std::move(commands.at(i).reply);
    (void)gone;
  }
  // Destroys the receiver, so that the next command the manager tries to send finds the channel
  // closed.
  void stop() { rx_.reset(); }

  std::vector<BackchannelSendCommand> commands;

 private:
  std::optional<platform::mpsc::Receiver<BackchannelSendCommand>> rx_;
};

// A manager with one registered peer, and time that moves only when a test advances it. The clock
// and the actor channel are declared before the manager because its constructor takes both.
struct Backchannel {
  platform::ManualClock clock;
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<transport::TransportMessage>> actor =
      platform::mpsc::channel<transport::TransportMessage>(16).value();
  LinkDeliveryManager manager{actor.first, std::nullopt, std::nullopt, clock};
  wire::DestHash peer{std::array<std::uint8_t, 16>{0xD1, 0xD2}};
  wire::LinkId link{std::array<std::uint8_t, 16>{0x1A, 0x1B}};

  Backchannel() { manager.register_backchannel(peer, link); }
  bool registered() const { return manager.backchannel_link_snapshot(peer).has_value(); }
};

// An empty string stands for a delivery, which has no reason.
std::string reason_of(const DeliveryResult& r) {
  if (const auto* f = r.get<DeliveryResult::Failed>()) return f->reason;
  if (const auto* j = r.get<DeliveryResult::Rejected>()) return j->reason;
  return "";
}

// ------------------------------------------------------------------ starts and replies

TEST(Backchannel, StartQueuesOneCommandWithTheMessageAndAReceiptMakesItPending) {
  Backchannel b;
  ScriptedDaemon daemon(b.manager);
  EpMessage message = backchannel_message(1);
  auto report = b.manager.start_backchannel_delivery(message, b.peer);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->link_id, b.link);
  // A start that awaits its receipt counts as queued and as pending at once. The receipt ends the
  // queued state, while pending lasts until the message has its result.
  EXPECT_EQ(report->queued, 1u);
  EXPECT_EQ(report->pending, 1u);
  EXPECT_EQ(b.manager.pending_count(), 1u);
  ASSERT_EQ(daemon.take(), 1u);
  EXPECT_EQ(daemon.commands[0].link_id, b.link);
  EXPECT_EQ(daemon.commands[0].payload, Bytes(message.wire().begin(), message.wire().end()));

  ASSERT_TRUE(daemon.receipt(0, Kind::Packet, hash_of(1)));
  // The tick picks up the receipt and turns the start into a delivery that waits for a proof, so
  // there is no result to report yet.
  EXPECT_TRUE(b.manager.tick().empty());
  auto snapshot = b.manager.backchannel_link_snapshot(b.peer);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->queued, 0u);
  EXPECT_EQ(snapshot->pending, 1u);
  EXPECT_EQ(b.manager.pending_count(), 1u);
  // A proof for another hash does nothing; the sent one's completes it.
  EXPECT_FALSE(b.manager.handle_backchannel_packet_proof(b.link, hash_of(2)).has_value());
  auto delivered = b.manager.handle_backchannel_packet_proof(b.link, hash_of(1));
  ASSERT_TRUE(delivered.has_value());
  ASSERT_NE(delivered->get<DeliveryResult::Delivered>(), nullptr);
  EXPECT_EQ(delivered->get<DeliveryResult::Delivered>()->message_id, message.message_id());
  EXPECT_EQ(b.manager.pending_count(), 0u);
  EXPECT_TRUE(b.registered());
}

TEST(Backchannel, RepliesOnTimeLateClosedOrFailedEndTheStartWithTheirTexts) {
  enum class Reply { PacketAtTen, PacketLate, ResourceLate, AfterTheTimeout, Closed, NotActive, Other };
  struct Case {
    const char* name;
    Reply reply;
    // Texts are compared exactly, as they are the reason carried by the failed result.
    std::string text;  // empty: the reply is used
    bool registered;
  };
  for (const Case& c : {Case{"packet receipt at 10 s", Reply::PacketAtTen, "", true},
                        Case{"packet receipt later", Reply::PacketLate, "backchannel send command timeout", false},
                        Case{"resource receipt later", Reply::ResourceLate, "backchannel send command timeout", false},
                        Case{"receipt after the timeout was seen", Reply::AfterTheTimeout,
                             "backchannel send command timeout", false},
                        Case{"reply closed", Reply::Closed, "backchannel send command closed", false},
                        Case{"error reply", Reply::NotActive, "link is not active", false},
                        Case{"error reply with its own text", Reply::Other, "no route today", false}}) {
    SCOPED_TRACE(c.name);
    Backchannel b;
    ScriptedDaemon daemon(b.manager);
    Handle handle;
    ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(1), b.peer).has_value());
    ASSERT_EQ(daemon.take(), 1u);
    // The link engine reports the packet's window and handle before the receipt comes.
    EXPECT_TRUE(b.manager.observe_backchannel_packet_wait(b.link, hash_of(1), b.clock.now(), 30s, false,
                                                          handle.cancellation));
    std::vector<DeliveryResult> results;
    switch (c.reply) {
      case Reply::PacketAtTen:
        // Exactly 10 s still counts as on time; the cases below add one nanosecond to cross the
        // limit.
        b.clock.advance(10s);
        ASSERT_TRUE(daemon.receipt(0, Kind::Packet, hash_of(1)));
        break;
      case Reply::PacketLate:
      case Reply::ResourceLate:
        // No tick has run yet, so the manager still holds its end and the send succeeds. The next
        // tick nevertheless reports the timeout, because the receipt arrived past the limit.
        b.clock.advance(10s + 1ns);
        ASSERT_TRUE(daemon.receipt(0, c.reply == Reply::PacketLate ? Kind::Packet : Kind::Resource, hash_of(1)));
        break;
      case Reply::AfterTheTimeout:
        b.clock.advance(10s + 1ns);
        // Here the tick sees the timeout first and gives up the reply. The daemon then learns from
        // the failed send that nobody waits for the packet and has to abandon it, which cancels
        // its handle.
        results = b.manager.tick();
        EXPECT_FALSE(daemon.receipt(0, Kind::Packet, hash_of(1)));  // given back to the daemon
        EXPECT_TRUE(b.manager.abandon_backchannel_packet(b.link, hash_of(1)));
        break;
      case Reply::Closed: daemon.close(0); break;
      case Reply::NotActive:
        // An error without its own text is reported by the wording of its kind, whereas the Other
        // kind below passes its text through.
        ASSERT_TRUE(daemon.error(0, BackchannelSendError(BackchannelSendError::Kind::LinkNotActive)));
        break;
      case Reply::Other:
        ASSERT_TRUE(daemon.error(0, BackchannelSendError(BackchannelSendError::Kind::Other, "no route today")));
        break;
    }
    // In the case that already ticked above, the one result was collected there and this tick must
    // add none. Joining both lists lets a single size check cover all cases.
    auto more = b.manager.tick();
    results.insert(results.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    EXPECT_EQ(b.registered(), c.registered);
    if (c.text.empty()) {
      EXPECT_TRUE(results.empty());
      EXPECT_FALSE(handle.cancelled());
      auto delivered = b.manager.handle_backchannel_packet_proof(b.link, hash_of(1));
      ASSERT_TRUE(delivered.has_value());
      EXPECT_NE(delivered->get<DeliveryResult::Delivered>(), nullptr);
      continue;
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(reason_of(results[0]), c.text);
    EXPECT_EQ(results[0].get<DeliveryResult::Failed>()->message.message_id(), backchannel_message(1).message_id());
    // The packet's handle is cancelled once nothing waits for it: at once when the start is gone,
    // while a failed start is kept for a late reply only when that reply is given back.
    EXPECT_EQ(handle.cancelled(), c.reply != Reply::Closed);
    const auto cancels = b.manager.take_backchannel_resource_cancellations();
    // A resource named by a late receipt belongs to a message that has already failed, so the
    // manager asks for its transfer to be cancelled. Packets are stopped through their handle and
    // make no such request.
    if (c.reply == Reply::ResourceLate) {
      EXPECT_EQ(cancels, (std::vector<BackchannelResourceCancelRequest>{{b.link, hash_of(1)}}));
    } else {
      EXPECT_TRUE(cancels.empty());
    }
    // The message had its one result: later proofs find nothing.
    EXPECT_FALSE(b.manager.handle_backchannel_packet_proof(b.link, hash_of(1)).has_value());
    // The jump goes past the 130 s for which a failed start is kept, to show that its removal does
    // not produce a second result.
    b.clock.advance(200s);
    EXPECT_TRUE(b.manager.tick().empty());
    EXPECT_EQ(b.manager.pending_count(), 0u);
  }
}

TEST(Backchannel, AFailedStartIsKeptUntilOneHundredThirtyWholeSeconds) {
  Backchannel b;
  ScriptedDaemon daemon(b.manager);
  ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(1), b.peer).has_value());
  ASSERT_EQ(daemon.take(), 1u);
  daemon.close(0);
  ASSERT_EQ(b.manager.tick().size(), 1u);
  // The failure withdrew the registration, and the starts below need one.
  b.manager.register_backchannel(b.peer, b.link);
  // The failed start and 255 given-up packets fill the bounded tables.
  b.clock.advance(100s);
  // One failed start and 255 given-up packets make 256, the limit they share. Adding the packets
  // 100 s later means they are just 30 s old when the start reaches its 130 s.
  for (std::uint32_t i = 0; i < 255; ++i) {
    ASSERT_TRUE(b.manager.cancel_backchannel_packet_key({Kind::Packet, b.link, hash_of(i, 9)}, std::nullopt));
  }
  // The failed start is now 129.9 s old and still holds its place, so the next start is refused.
  b.clock.advance(29'900ms);
  EXPECT_TRUE(b.manager.tick().empty());
  auto refused = b.manager.start_backchannel_delivery(backchannel_message(2), b.peer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error.message(), "backchannel command channel full");
  // A refused start hands the message back, so the caller can send it some other way.
  EXPECT_EQ(refused.error().message->message_id(), backchannel_message(2).message_id());
  EXPECT_TRUE(b.registered());  // a full table keeps the registration
  b.clock.advance(100ms);
  EXPECT_TRUE(b.manager.tick().empty());
  // At 130 s the failed start is gone, and the single place it frees is enough for the new one.
  EXPECT_EQ(b.manager.backchannel_table_sizes().starts, 0u);
  EXPECT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(2), b.peer).has_value());
}

// ------------------------------------------------------------------ early records

TEST(Backchannel, AProofBeforeTheReceiptCompletesTheDeliveryWhenTheReceiptComes) {
  Backchannel b;
  ScriptedDaemon daemon(b.manager);
  EpMessage message = backchannel_message(1);
  ASSERT_TRUE(b.manager.start_backchannel_delivery(message, b.peer).has_value());
  ASSERT_EQ(daemon.take(), 1u);
  // No delivery has this hash yet, so there is no result. The proof is kept because a start on the
  // link still awaits its receipt and may turn out to own it.
  EXPECT_FALSE(b.manager.handle_backchannel_packet_proof(b.link, hash_of(1)).has_value());
  EXPECT_EQ(b.manager.backchannel_table_sizes().early_settlements, 1u);
  b.clock.advance(10s);
  ASSERT_TRUE(daemon.receipt(0, Kind::Packet, hash_of(1)));
  // The receipt names the hash and the kept proof matches it, so the message goes from start to
  // delivered within one tick and the early record is used up.
  auto results = b.manager.tick();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_NE(results[0].get<DeliveryResult::Delivered>(), nullptr);
  EXPECT_EQ(results[0].get<DeliveryResult::Delivered>()->message_id, message.message_id());
  EXPECT_EQ(b.manager.backchannel_table_sizes().early_settlements, 0u);
  EXPECT_EQ(b.manager.pending_count(), 0u);

  // An early conclusion settles a resource the same way; without a start, proofs are not kept.
  ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(2), b.peer).has_value());
  ASSERT_EQ(daemon.take(), 1u);
  // The flag is false here, so the conclusion means a refusal by the peer and becomes Rejected,
  // not Failed.
  EXPECT_FALSE(b.manager.handle_backchannel_resource_conclusion(b.link, hash_of(2), false, "resource rejected"));
  ASSERT_TRUE(daemon.receipt(1, Kind::Resource, hash_of(2)));
  results = b.manager.tick();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(reason_of(results[0]), "resource rejected");
  EXPECT_NE(results[0].get<DeliveryResult::Rejected>(), nullptr);
  // Both starts have ended, so nothing on the link could claim this proof and it is not stored.
  EXPECT_FALSE(b.manager.handle_backchannel_packet_proof(b.link, hash_of(3)).has_value());
  EXPECT_EQ(b.manager.backchannel_table_sizes().early_settlements, 0u);
}

TEST(Backchannel, TwoHundredFiftySixEarlyRecordsMakeRoomByEvictingTheOldest) {
  struct Case {
    const char* name;
    bool conclusions_older;
    std::size_t settlements_after;
    std::size_t conclusions_after;
  };
  // Either way 256 records exist before one more settlement arrives. On a tie a settlement is
  // evicted for the new one, 128 - 1 + 1 = 128. When the conclusions are a second older, one of
  // them goes instead, which leaves 129 and 127.
  for (const Case& c : {Case{"a tie evicts a settlement", false, 128, 128},
                        Case{"older conclusions go first", true, 129, 127}}) {
    SCOPED_TRACE(c.name);
    Backchannel b;
    ScriptedDaemon daemon(b.manager);
    // An open start is needed, because early records are not kept for a link without one. It is
    // never answered, and the test stays well inside its 10 s.
    ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(1), b.peer).has_value());
    for (std::uint32_t i = 0; i < 128; ++i) {
      EXPECT_FALSE(b.manager.handle_backchannel_resource_conclusion(b.link, hash_of(i, 1), true, "resource cancelled"));
    }
    // One second makes each conclusion older than each settlement; without it all records share
    // the same time.
    if (c.conclusions_older) b.clock.advance(1s);
    for (std::uint32_t i = 0; i < 128; ++i) {
      EXPECT_FALSE(b.manager.handle_backchannel_packet_proof(b.link, hash_of(i, 2)).has_value());
    }
    auto sizes = b.manager.backchannel_table_sizes();
    ASSERT_EQ(sizes.early_settlements + sizes.early_conclusions, 256u);
    EXPECT_FALSE(b.manager.handle_backchannel_packet_proof(b.link, hash_of(999, 3)).has_value());
    sizes = b.manager.backchannel_table_sizes();
    EXPECT_EQ(sizes.early_settlements, c.settlements_after);
    EXPECT_EQ(sizes.early_conclusions, c.conclusions_after);
  }
}

// ------------------------------------------------------------------ waits and timeouts

TEST(Backchannel, PendingDeliveriesTimeOutOnTheFirstPassPastTheirLimit) {
  struct Case {
    const char* name;
    Kind kind;
    std::optional<BackchannelWaitWindow> window;  // since is relative to the registration
    // The last moment at which the delivery still waits, counted from the tick that took the
    // receipt.
    platform::Duration limit;
    std::string text;
  };
  // A packet without a window waits 360 s, and one with a window waits for as long as the window
  // allows. The admission flag changes the text of the failure, not the time. For a resource the
  // limit is longer than its window: 60 s allow 240 s.
  const std::vector<Case> cases{
      {"packet without a window", Kind::Packet, std::nullopt, 360s, "backchannel delivery timeout"},
      {"packet with a window", Kind::Packet, BackchannelWaitWindow{{}, 45s, false}, 45s, "backchannel delivery timeout"},
      {"packet awaiting admission", Kind::Packet, BackchannelWaitWindow{{}, 20s, true}, 20s,
       "Link endpoint admission timeout"},
      {"resource with a 60 s window", Kind::Resource, BackchannelWaitWindow{{}, 60s, false}, 240s,
       "backchannel delivery timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backchannel b;
    ScriptedDaemon daemon(b.manager);
    ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(1), b.peer).has_value());
    ASSERT_EQ(daemon.take(), 1u);
    ASSERT_TRUE(daemon.receipt(0, c.kind, hash_of(1)));
    EXPECT_TRUE(b.manager.tick().empty());
    // Each window starts at the time of the tick that registered the delivery, so the limits can
    // be added to it directly.
    const platform::Instant registered = b.clock.now();
    if (c.window) {
      const bool stored = c.kind == Kind::Packet
                              ? b.manager.observe_backchannel_packet_wait(b.link, hash_of(1), registered,
                                                                          c.window->allowed, c.window->admission,
                                                                          std::nullopt)
                              : b.manager.observe_backchannel_resource_wait(b.link, hash_of(1), registered,
                                                                            c.window->allowed);
      EXPECT_TRUE(stored);
      // A window older than the stored one is refused.
      EXPECT_FALSE(b.manager.observe_backchannel_resource_wait(b.link, hash_of(1), registered - 1s, 999s) &&
                   c.kind == Kind::Resource);
    }
    // At exactly the limit nothing happens; one nanosecond more ends the wait.
    b.clock.advance(c.limit);
    EXPECT_TRUE(b.manager.tick().empty());
    b.clock.advance(1ns);
    auto results = b.manager.tick();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(reason_of(results[0]), c.text);
    EXPECT_FALSE(b.registered());
    // A timed-out resource may still be in transfer, so it leaves one cancel request. A packet
    // leaves none.
    const auto cancels = b.manager.take_backchannel_resource_cancellations();
    EXPECT_EQ(cancels.size(), c.kind == Kind::Resource ? 1u : 0u);
    EXPECT_EQ(b.manager.pending_count(), 0u);
  }
}

TEST(Backchannel, AWindowOlderThanTheStoredOneIsRefused) {
  Backchannel b;
  ScriptedDaemon daemon(b.manager);
  ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(1), b.peer).has_value());
  ASSERT_EQ(daemon.take(), 1u);
  const platform::Instant now = b.clock.now();
  // Before the receipt (kept as an early window) and after it (on the delivery).
  EXPECT_TRUE(b.manager.observe_backchannel_packet_wait(b.link, hash_of(1), now, 30s, true, std::nullopt));
  EXPECT_FALSE(b.manager.observe_backchannel_packet_wait(b.link, hash_of(1), now - 1ns, 90s, false, std::nullopt));
  ASSERT_TRUE(daemon.receipt(0, Kind::Packet, hash_of(1)));
  EXPECT_TRUE(b.manager.tick().empty());
  EXPECT_FALSE(b.manager.observe_backchannel_packet_wait(b.link, hash_of(1), now - 1ns, 90s, false, std::nullopt));
  // A window with the same start time is accepted and replaces the stored one, so just an earlier
  // start is refused.
  EXPECT_TRUE(b.manager.observe_backchannel_packet_wait(b.link, hash_of(1), now, 40s, false, std::nullopt));
  // At this moment the 30 s admission window would have ended already and the refused 90 s window
  // would still run. A plain delivery timeout shows that the 40 s window is the one in force.
  b.clock.advance(40s + 1ns);
  auto results = b.manager.tick();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(reason_of(results[0]), "backchannel delivery timeout");  // the newer window, no longer admission
  // Without a start on the link, a window is not kept.
  EXPECT_FALSE(b.manager.observe_backchannel_resource_wait(b.link, hash_of(5), b.clock.now(), 30s));
}

// ------------------------------------------------------------------ bounds and registrations

TEST(Backchannel, RefusalsAndConclusionsKeepOrDropTheRegistration) {
  {
    SCOPED_TRACE("256 deliveries, starts and cancelled packets");
    Backchannel b;
    ScriptedDaemon daemon(b.manager);
    for (std::uint32_t i = 0; i < 100; ++i) {
      ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(i), b.peer).has_value());
    }
    ASSERT_EQ(daemon.take(), 100u);
    // Half of the starts become deliveries. The table then holds 50 deliveries and 50 starts, and
    // the 156 cancelled packets below bring it to 256.
    for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(daemon.receipt(i, Kind::Packet, hash_of(static_cast<std::uint32_t>(i))));
    EXPECT_TRUE(b.manager.tick().empty());
    for (std::uint32_t i = 0; i < 156; ++i) {
      ASSERT_TRUE(b.manager.cancel_backchannel_packet_key({Kind::Packet, b.link, hash_of(i, 7)}, std::nullopt));
    }
    auto refused = b.manager.start_backchannel_delivery(backchannel_message(500), b.peer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.message(), "backchannel command channel full");
    EXPECT_TRUE(b.registered());
    // The table is checked before a command is sent, so the refused message never reached the
    // daemon.
    EXPECT_EQ(daemon.take(), 0u);
  }
  {
    SCOPED_TRACE("full and closed command channel");
    Backchannel b;
    // Two slots and no take, so the third start meets a full channel while the tables have plenty
    // of room.
    ScriptedDaemon daemon(b.manager, 2);
    ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(1), b.peer).has_value());
    ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(2), b.peer).has_value());
    auto full = b.manager.start_backchannel_delivery(backchannel_message(3), b.peer);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().error.message(), "backchannel command channel full");
    // The error text matches that of a full table, but the effect differs: a full channel
    // withdraws the registration, and the next start finds no link.
    EXPECT_FALSE(b.registered());
    auto unregistered = b.manager.start_backchannel_delivery(backchannel_message(3), b.peer);
    ASSERT_FALSE(unregistered.has_value());
    EXPECT_EQ(unregistered.error().error.message(), "backchannel link not found");
    b.manager.register_backchannel(b.peer, b.link);
    daemon.stop();
    auto closed = b.manager.start_backchannel_delivery(backchannel_message(3), b.peer);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().error.message(), "backchannel command channel closed");
  }
  {
    SCOPED_TRACE("no sender");
    // No scripted daemon is made, so the manager has no sender. The peer is registered all the
    // same, which rules out the link not found error.
    Backchannel b;
    auto refused = b.manager.start_backchannel_delivery(backchannel_message(1), b.peer);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.message(), "backchannel sender unavailable");
  }
  // A rejection shows that the link works and keeps the registration; a failed transfer withdraws
  // it.
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "failed resource" : "rejected resource");
    Backchannel b;
    ScriptedDaemon daemon(b.manager);
    ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(1), b.peer).has_value());
    ASSERT_EQ(daemon.take(), 1u);
    ASSERT_TRUE(daemon.receipt(0, Kind::Resource, hash_of(1)));
    EXPECT_TRUE(b.manager.tick().empty());
    auto result = b.manager.handle_backchannel_resource_conclusion(b.link, hash_of(1), failed,
                                                                   failed ? "resource transfer timed out" : "resource rejected");
    ASSERT_TRUE(result.has_value());
    if (failed) {
      const auto* f = result->get<DeliveryResult::Failed>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->reason, "resource transfer timed out");
    } else {
      const auto* r = result->get<DeliveryResult::Rejected>();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->reason, "resource rejected");
      // The returned message carries the rejected state too, so the caller does not have to set
      // it.
      EXPECT_EQ(r->message.metadata().state, epistra::message::kStateRejected);
    }
    EXPECT_EQ(b.registered(), !failed);
  }
  {
    SCOPED_TRACE("256 cancelled packets");
    Backchannel b;
    // Given-up packets take places in the shared table even with no start or delivery present, so
    // they can fill it alone.
    for (std::uint32_t i = 0; i < 256; ++i) {
      ASSERT_TRUE(b.manager.cancel_backchannel_packet_key({Kind::Packet, b.link, hash_of(i)}, std::nullopt));
    }
    Handle handle;
    EXPECT_FALSE(b.manager.cancel_backchannel_packet_key({Kind::Packet, b.link, hash_of(999)}, handle.cancellation));
    // The refused call must leave the handle as it was, because the manager has not taken charge
    // of that packet.
    EXPECT_FALSE(handle.cancelled());
    // A key already given up still takes its handle.
    Handle again;
    EXPECT_TRUE(b.manager.cancel_backchannel_packet_key({Kind::Packet, b.link, hash_of(3)}, again.cancellation));
    EXPECT_TRUE(again.cancelled());
  }
}

TEST(Backchannel, AFloodOfRegistrationsKeepsTheNewestAndTheOldestGoesFirst) {
  platform::log::MemorySink sink;  // each registration logs
  // Three bytes of the number are used because the flood counts from 100000, which two bytes could
  // not tell apart from smaller numbers.
  auto dest = [](std::uint32_t n) {
    return wire::DestHash{std::array<std::uint8_t, 16>{0xEE, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                                      static_cast<std::uint8_t>(n >> 16)}};
  };
  auto link = [](std::uint32_t n) {
    return wire::LinkId{std::array<std::uint8_t, 16>{0x77, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                                    static_cast<std::uint8_t>(n >> 16)}};
  };
  const auto limit = static_cast<std::uint32_t>(kBackchannelRegistrationLimit);
  {
    SCOPED_TRACE("a flood");
    Backchannel b;  // registers `peer` first
    // The fixture has already registered its peer, so limit - 1 more fill the table exactly and
    // nothing is pushed out yet.
    for (std::uint32_t i = 1; i < limit; ++i) b.manager.register_backchannel(dest(i), link(i));
    EXPECT_TRUE(b.registered());
    // Registering a known destination again replaces its link and pushes nothing out.
    b.manager.register_backchannel(b.peer, b.link);
    EXPECT_TRUE(b.manager.backchannel_link_snapshot(dest(1)).has_value());
    // Past the limit, the oldest registration goes for each new one.
    for (std::uint32_t i = 0; i < 2 * limit; ++i) b.manager.register_backchannel(dest(100'000 + i), link(100'000 + i));
    std::size_t kept = 0;
    for (std::uint32_t i = 0; i < 2 * limit; ++i) {
      kept += b.manager.backchannel_link_snapshot(dest(100'000 + i)).has_value() ? 1 : 0;
    }
    EXPECT_EQ(kept, kBackchannelRegistrationLimit);
    EXPECT_FALSE(b.registered());
    const auto newest = b.manager.backchannel_link_snapshot(dest(100'000 + 2 * limit - 1));
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->link_id, link(100'000 + 2 * limit - 1));
    // This is the last entry of the evicted half. Together with the kept count it shows that the
    // survivors are the newest ones.
    EXPECT_FALSE(b.manager.backchannel_link_snapshot(dest(100'000 + limit - 1)).has_value());
  }
  {
    SCOPED_TRACE("a withdrawn registration leaves its place free");
    Backchannel b;
    // With a single slot the second start below finds the channel full, which withdraws the peer's
    // registration and so frees one place.
    ScriptedDaemon daemon(b.manager, 1);
    for (std::uint32_t i = 1; i < limit; ++i) b.manager.register_backchannel(dest(i), link(i));
    ASSERT_TRUE(b.manager.start_backchannel_delivery(backchannel_message(1), b.peer).has_value());
    ASSERT_FALSE(b.manager.start_backchannel_delivery(backchannel_message(2), b.peer).has_value());
    EXPECT_FALSE(b.registered());
    // The free place takes this registration, so none of the other limit - 1 entries may go.
    b.manager.register_backchannel(dest(50'000), link(50'000));
    std::size_t kept = 0;
    for (std::uint32_t i = 1; i < limit; ++i) kept += b.manager.backchannel_link_snapshot(dest(i)).has_value() ? 1 : 0;
    EXPECT_EQ(kept, limit - 1);
    // The table is full again, so this one pushes out the oldest. That is now destination 1, since
    // the peer was withdrawn before, and destination 2 stays.
    b.manager.register_backchannel(dest(50'001), link(50'001));
    EXPECT_FALSE(b.manager.backchannel_link_snapshot(dest(1)).has_value());
    EXPECT_TRUE(b.manager.backchannel_link_snapshot(dest(2)).has_value());
    EXPECT_TRUE(b.manager.backchannel_link_snapshot(dest(50'000)).has_value());
    EXPECT_TRUE(b.manager.backchannel_link_snapshot(dest(50'001)).has_value());
  }
}

// ------------------------------------------------------------------ a random schedule

TEST(Backchannel, ARandomScheduleEndsEveryStartedMessageInExactlyOneResult) {
  Backchannel b;
  ScriptedDaemon daemon(b.manager);
  // The fixed seed makes a run repeatable, so a failing schedule can be played again.
  std::mt19937 rng(94095);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  std::map<MessageId, int> outcomes;  // per started message: results seen
  std::set<MessageId> started;
  struct Sent {
    Kind kind;
    Hash hash;
  };
  // An entry stays empty when the command got an error, a closed reply or no answer yet. The later
  // proofs skip such entries, as there is no hash to name.
  std::vector<std::optional<Sent>> sent;  // per command: what its receipt named
  // Commands are answered strictly in order: those below this index have had their turn, the
  // others still wait.
  std::size_t answered = 0;
  // Takes the id from whichever of the three outcomes is present and insists that the message was
  // really started, so a result for a refused message fails the test.
  auto count = [&](const DeliveryResult& r) {
    std::optional<MessageId> id;
    if (const auto* d = r.get<DeliveryResult::Delivered>()) id = d->message_id;
    if (const auto* f = r.get<DeliveryResult::Failed>()) id = f->message_id;
    if (const auto* j = r.get<DeliveryResult::Rejected>()) id = j->message_id;
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(started.contains(*id));
    ++outcomes[*id];
  };
  // Starts, deliveries and cancelled packets share one limit, and early settlements and
  // conclusions share another. Windows and packet cancellations are each held to the limit
  // separately.
  auto check_bounds = [&] {
    const auto s = b.manager.backchannel_table_sizes();
    ASSERT_LE(s.starts + s.deliveries + s.cancelled_packets, kBackchannelTableLimit + 0u);
    ASSERT_LE(s.windows, kBackchannelTableLimit);
    ASSERT_LE(s.packet_cancellations, kBackchannelTableLimit);
    ASSERT_LE(s.early_settlements + s.early_conclusions, kBackchannelTableLimit);
  };
  std::vector<Handle> handles;
  std::uint32_t next = 0;
  while (next < 1000) {
    // Some messages.
    for (int k = static_cast<int>(rng() % 4); k > 0 && next < 1000; --k) {
      // Failed sends and timeouts withdraw the registration, so it is renewed here to keep the
      // schedule from running dry.
      if (!b.registered()) b.manager.register_backchannel(b.peer, b.link);
      EpMessage message = backchannel_message(next);
      auto report = b.manager.start_backchannel_delivery(message, b.peer);
      // A refused start returns its message at once and never yields a result from a tick, so just
      // the accepted ones are tracked.
      if (report) started.insert(message.message_id());
      ++next;
    }
    daemon.take();
    // New commands get an empty entry; the existing ones are kept.
    sent.resize(daemon.commands.size());
    // The daemon answers some of the commands, in order, now or never.
    while (answered < daemon.commands.size() && chance(70)) {
      const std::size_t i = answered++;
      // Of ten values, 0 to 4 give a packet receipt, 5 to 7 a resource receipt, 8 an error and 9 a
      // closed reply.
      const int pick = static_cast<int>(rng() % 10);
      const Kind kind = pick < 5 ? Kind::Packet : Kind::Resource;
      // The hash comes from the command index, so no two commands share one and a proof can settle
      // just its own message.
      const Hash hash = hash_of(static_cast<std::uint32_t>(i), 0x77);
      if (pick < 8) {
        sent[i] = Sent{kind, hash};
        if (kind == Kind::Packet && chance(50)) {
          handles.emplace_back();
          (void)b.manager.observe_backchannel_packet_wait(b.link, hash, b.clock.now(), std::chrono::seconds(rng() % 60),
                                                          chance(30), handles.back().cancellation);
        }
        if (chance(20)) {  // the proof before the receipt
          if (auto r = kind == Kind::Packet ? b.manager.handle_backchannel_packet_proof(b.link, hash)
                                            : b.manager.handle_backchannel_resource_proof(b.link, hash)) {
            count(*r);
          }
        }
        // A refused receipt means the manager gave up on this start. The daemon must then abandon
        // the packet, as a real one would, and tries up to three times until the manager takes it.
        if (!daemon.receipt(i, kind, hash) && kind == Kind::Packet) {
          for (int tries = 0; tries < 3 && !b.manager.abandon_backchannel_packet(b.link, hash); ++tries) {
          }
        }
      } else if (pick == 8) {
        (void)daemon.error(i, BackchannelSendError(BackchannelSendError::Kind::Transport));
      } else {
        daemon.close(i);
      }
    }
    // Proofs, conclusions and windows for units already sent.
    for (std::size_t i = 0; i < answered; ++i) {
      // Old units are visited again and again, so proofs also arrive for messages that already
      // have their result. Those must return nothing, or the count would exceed one.
      if (!sent[i] || !chance(15)) continue;
      const Sent& s = *sent[i];
      std::optional<DeliveryResult> r;
      // Value 3 does nothing, and neither do 1 and 2 for a packet, since conclusions and resource
      // windows exist for resources.
      const int what = static_cast<int>(rng() % 4);
      if (what == 0) {
        r = s.kind == Kind::Packet ? b.manager.handle_backchannel_packet_proof(b.link, s.hash)
                                   : b.manager.handle_backchannel_resource_proof(b.link, s.hash);
      } else if (what == 1 && s.kind == Kind::Resource) {
        r = b.manager.handle_backchannel_resource_conclusion(b.link, s.hash, chance(50), "resource cancelled");
      } else if (what == 2 && s.kind == Kind::Resource) {
        (void)b.manager.observe_backchannel_resource_wait(b.link, s.hash, b.clock.now(), std::chrono::seconds(rng() % 90));
      }
      if (r) count(*r);
    }
    // Rounds last from 0 to just under 4 s, so a command left unanswered over several rounds
    // crosses the 10 s reply limit.
    b.clock.advance(std::chrono::milliseconds(rng() % 4000));
    for (const auto& r : b.manager.tick()) count(r);
    (void)b.manager.take_backchannel_resource_cancellations();
    // A failed ASSERT inside the lambda leaves only the lambda; this wrapper makes it stop the
    // test.
    ASSERT_NO_FATAL_FAILURE(check_bounds());
  }
  // Whatever is still open ends by its deadlines.
  for (int i = 0; i < 10; ++i) {
    // Ten passes cover 1000 s, well beyond the 10 s for a reply and the 360 s for a packet without
    // a window.
    b.clock.advance(100s);
    for (const auto& r : b.manager.tick()) count(r);
    ASSERT_NO_FATAL_FAILURE(check_bounds());
  }
  EXPECT_EQ(b.manager.pending_count(), 0u);
  // Guards against an empty success: if most starts were refused, the checks below would prove
  // little.
  EXPECT_GT(started.size(), 500u);
  // Looking up a message that never had a result creates a zero, so a lost message fails here just
  // as a doubled one does.
  for (const auto& id : started) EXPECT_EQ(outcomes[id], 1) << "a started message";
  EXPECT_EQ(outcomes.size(), started.size());
}

}  // namespace
}  // namespace epistra::delivery::backchannel_test
