/*
 * Drives the runner by hand through the results and events that link delivery hands it, on a
 * runtime whose clock the tests advance themselves. Delivery results go straight to
 * `handle_link_delivery_result`, and the tests then look at the router's queue, the path requests
 * and the log. For backchannel sends a test takes both outer roles: it queues commands as the
 * manager would, lets the runner drain them, and answers on the engine's side of the channel. Work
 * that the runner starts in the background shows only after `run_until_idle`, which is why it
 * stands before most checks.
 */
#include "epistra/daemon/delivery_results.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner_rig.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/backchannel.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/daemon/send.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"
#include "epistra/message/draft.hpp"

namespace delivery_results_test {
namespace {

namespace fs = std::filesystem;
namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
namespace msg = epistra::message;
using cvn::linkengine::LinkManagerCommand;
using cvn::linkengine::LinkSendError;
using cvn::transport::TransportMessage;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;
using epistra::delivery::BackchannelSendCommand;
using epistra::delivery::BackchannelSendReceipt;
using epistra::delivery::BackchannelSendReply;
using epistra::delivery::DeliveryResult;
using namespace std::chrono_literals;

// One text serves several causes below: a full engine channel, no free permit, an engine that
// stays silent for 10 seconds, and an engine that drops its reply.
constexpr std::string_view kTransportText = "transport channel is full or closed";

// A runner over the fake link actor on the deterministic runtime.
struct ResultRig {
  // The storage namespace has to exist before the runner is created in it. GoogleTest's ASSERT
  // macros cannot be used in a constructor, so a failure here leaves `runner` null and the tests
  // check it before use. Running until idle first lets start-up work finish, so that it does not
  // mix with what a test sets off.
  ResultRig() {
    EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value());
    auto made = runner_rig::create_runner(f, dir());
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    f.rt.run_until_idle();
    if (made) runner = std::move(*made);
  }

  fs::path dir() const { return tmp.path() / "epistrad"; }

  // Builds a complete signed message from the daemon's own destination, signed with the rig's
  // `key`. With `to_daemon` it is also addressed to the daemon, as the inbound test needs;
  // otherwise it goes to a destination of sixteen 0x42 bytes. `attempts` presets the delivery
  // count, so a case can start just below or at the retry limit without real attempts.
  msg::EpMessage message(std::uint32_t attempts, bool to_daemon = false) {
    std::array<std::uint8_t, 16> to{};
    to.fill(0x42);
    if (to_daemon) to = runner->delivery_destination().bytes;
    auto draft = msg::EpMessageDraft::create_with_limits(to, runner->delivery_destination().bytes, cvn::Bytes{'t'},
                                                         cvn::Bytes{'c'}, msg::kMethodDirect, msg::kDefaultMaxBytes,
                                                         msg::kDefaultMaxFields, f.clock());
    EXPECT_TRUE(draft.has_value());
    auto signed_message = msg::sign(std::move(*draft), key);
    EXPECT_TRUE(signed_message.has_value());
    auto finished = msg::SignedEpMessage::finalize(std::move(*signed_message), msg::RecipientStamp::none());
    EXPECT_TRUE(finished.has_value());
    finished->metadata().delivery_attempts = attempts;
    return std::move(*finished);
  }

  // Returns null when the message is not queued. The pointer refers to an element of the router's
  // queue, so fetch it again after anything that may change the queue.
  const msg::EpMessage* queued(const msg::MessageId& id) const {
    for (const auto& m : runner->router().outbound_queue()) {
      if (m.message_id() == id) return &m;
    }
    return nullptr;
  }

  // The engine's command channel swapped for one of `slots` whose receiving end the test holds,
  // and a send-command channel of the test's, as the link delivery manager would feed it.
  void hold_engine(std::size_t slots) {
    // `slots` sets how many commands the engine side accepts before the runner finds it full.
    // Nothing empties the channel unless the test receives from `engine_rx`. The runner's previous
    // command receiver is replaced too, so from here on it sees only the commands sent through
    // `commands_tx`.
    auto engine = mpsc::channel<LinkManagerCommand>(slots);
    ASSERT_TRUE(engine.has_value());
    runner->senders().delivery_commands = std::move(engine->first);
    engine_rx.emplace(std::move(engine->second));
    auto commands = mpsc::channel<BackchannelSendCommand>(16);
    ASSERT_TRUE(commands.has_value());
    commands_tx.emplace(std::move(commands->first));
    runner->backchannel_state().commands = std::move(commands->second);
  }

  // One send command queued; the manager's end of its reply is returned.
  cvn::platform::oneshot::Receiver<BackchannelSendReply> command(std::uint8_t link_fill) {
    // Needs `hold_engine` first, which fills `commands_tx`. The command takes the sending half of
    // the reply channel with it, so dropping or answering the command is what settles `answer`.
    // `link_fill` marks the link so that commands can be told apart.
    auto [reply, answer] = cvn::platform::oneshot::channel<BackchannelSendReply>();
    cvn::wire::LinkId link;
    link.bytes.fill(link_fill);
    EXPECT_TRUE(commands_tx->try_send(BackchannelSendCommand{cvn::Bytes{1, 2, 3}, link, true, std::move(reply)}));
    return std::move(answer);
  }

  cvn::test::TempDir tmp;
  // Declared before `runner`, and so destroyed after it: the runner is built on this fixture's
  // runtime and channels.
  cvn::test::LinkEngineFixture f{64};
  std::unique_ptr<EpistradRunner> runner;
  cvn::crypto::Ed25519PrivateKey key = cvn::crypto::Ed25519PrivateKey::generate();
  std::optional<mpsc::Receiver<LinkManagerCommand>> engine_rx;
  std::optional<mpsc::Sender<BackchannelSendCommand>> commands_tx;
};

// Does not wait. A reply that depends on background work is seen only if the runtime has been run
// beforehand.
std::string reply_text(cvn::platform::oneshot::Receiver<BackchannelSendReply>& answer) {
  auto got = answer.try_recv();
  if (!got) return "<no reply>";
  return got->has_value() ? "<ok>" : got->error().message();
}

enum class Kind { Delivered, Rejected, Failed };

// One row of the outcome table: the first fields set up the queue and the result, the later ones
// state what must hold afterwards. `with_id` decides whether the result names its message, and
// `logged` is null where the completion line must be absent.
struct ResultCase {
  const char* name;
  Kind kind;
  bool with_id;
  bool queued_before;
  const char* reason;
  std::uint32_t attempts;
  bool queued_after;
  bool path_request;
  bool failure_text;  // the reason became the latest outbound failure
  const char* logged;
};

TEST(LinkDeliveryResult, AppliesEachOutcomeToTheRouter) {
  // The failure reason decides between retry and giving up: `link closed` is retried, `no such
  // thing` is final. The attempt count limits retries, so at 5 the message stays queued and at 6
  // it is dropped with the reason recorded. A retryable failure whose message has left the queue
  // puts it back from the copy in the result. A delivery without an id cannot be matched to a
  // message and leaves the queue alone.
  const ResultCase cases[] = {
      {"delivered without id", Kind::Delivered, false, true, "", 1, true, false, false, nullptr},
      {"delivered", Kind::Delivered, true, true, "", 1, false, false, false, "link delivery complete"},
      {"rejected", Kind::Rejected, true, true, "propagation node rejected stamp", 1, false, false, true,
       "link delivery rejected"},
      {"retryable, queued", Kind::Failed, true, true, "link closed", 5, true, true, false,
       "retrying message after link delivery failure"},
      {"retryable at six attempts", Kind::Failed, true, true, "link closed", 6, false, false, true,
       "message delivery failed"},
      {"retryable, no longer queued", Kind::Failed, true, false, "link closed", 2, true, true, false,
       "retrying message after link delivery failure"},
      {"final, no longer queued", Kind::Failed, true, false, "no such thing", 2, false, false, true,
       "message delivery failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own sink, so that the log counts below start at zero.
    log::MemorySink sink;
    ResultRig rig;
    ASSERT_TRUE(rig.runner);
    auto m = rig.message(c.attempts);
    const auto id = m.message_id();
    if (c.queued_before) {
      ASSERT_TRUE(rig.runner->router().try_send(m).has_value());
    }
    const std::optional<msg::MessageId> carried = c.with_id ? std::optional(id) : std::nullopt;
    cvn::wire::DestHash dest;
    dest.bytes.fill(0x42);
    DeliveryResult result{DeliveryResult::Delivered{{}, carried}};
    if (c.kind == Kind::Rejected) result.value = DeliveryResult::Rejected{carried, {}, dest, m, c.reason};
    if (c.kind == Kind::Failed) result.value = DeliveryResult::Failed{carried, {}, dest, m, c.reason};
    // Counted beforehand because only the increase matters; start-up may already have requested
    // paths.
    const std::size_t requests_before = rig.f.actor.count<TransportMessage::RequestPath>();

    rig.runner->handle_link_delivery_result(result);
    // The path request has to reach the fake actor before it can be counted.
    rig.f.rt.run_until_idle();

    const auto* after = rig.queued(id);
    EXPECT_EQ(after != nullptr, c.queued_after);
    // A one-shot send whose link delivery failed and is retried has not been sent: it must not
    // end with success while its message waits in the queue again.
    EXPECT_EQ(epistra::daemon::one_shot_send_settled(*rig.runner), !c.queued_after);
    // The delay is checked only for a message that was queued all along. With the clock at 1000
    // its next attempt must be 1007. The exact comparison relies on the clock standing still since
    // the result was handled.
    if (after != nullptr && c.path_request && c.queued_before) {
      EXPECT_DOUBLE_EQ(after->metadata().next_attempt, epistra::daemon::runner_wall_now(rig.f.clock()) + 7.0);
    }
    EXPECT_EQ(rig.f.actor.count<TransportMessage::RequestPath>() > requests_before, c.path_request);
    // For a retry the reason must not show up here, since the message has not finally failed.
    EXPECT_EQ(rig.runner->latest_outbound_failure == std::optional<std::string>(c.reason), c.failure_text);
    if (c.logged != nullptr) {
      EXPECT_EQ(sink.count(c.logged), 1U) << c.logged;
    } else {
      EXPECT_EQ(sink.count("link delivery complete"), 0U);
    }
  }
}

TEST(DeliveryAccounting, ResourceEventsReachTheRouterAndCompletedDataTheInboundSide) {
  namespace le = cvn::linkengine;
  cvn::wire::LinkId link;
  link.bytes.fill(0x11);
  const std::array<std::uint8_t, 32> hash{0x22};
  // Turns a conclusion into the router's numeric outcome. `std::get` throws if the event was
  // converted to another alternative, which fails the test.
  const auto outcome = [&](le::LinkResourceConclusion conclusion) {
    auto converted = epistra::daemon::router_resource_event(
        le::LinkResourceEvent{link, hash, false, le::LinkResourceEvent::Concluded{std::move(conclusion)}});
    EXPECT_TRUE(converted.has_value());
    return std::get<msg::InboundResourceEvent::Concluded>(converted->value).outcome;
  };
  EXPECT_EQ(outcome({le::LinkResourceConclusion::Completed{}}), 0);
  EXPECT_EQ(outcome({le::LinkResourceConclusion::Cancelled{}}), 1);
  EXPECT_EQ(outcome({le::LinkResourceConclusion::Rejected{}}), 2);
  EXPECT_EQ(outcome({le::LinkResourceConclusion::Failed{"broken"}}), 3);
  // With the third field true the event yields nothing for the router. The events passed to the
  // runner below have it false.
  EXPECT_FALSE(epistra::daemon::router_resource_event(
      le::LinkResourceEvent{link, hash, true, le::LinkResourceEvent::Progress{5, 10}}));

  ResultRig rig;
  ASSERT_TRUE(rig.runner);
  rig.runner->handle_delivery_accounting_event(
      le::LinkManagerAccountingEvent{le::LinkManagerAccountingEvent::ResourceEvent{
          le::LinkResourceEvent{link, hash, false, le::LinkResourceEvent::Started{100, 1}}}});
  rig.runner->handle_delivery_accounting_event(
      le::LinkManagerAccountingEvent{le::LinkManagerAccountingEvent::ResourceEvent{
          le::LinkResourceEvent{link, hash, false, le::LinkResourceEvent::Progress{40, 100}}}});
  // Closing the link makes the router hand back what it knew of the unfinished transfer. One
  // snapshot with 40 received shows that the start and the progress event both arrived under the
  // same link and hash.
  const auto snapshots = rig.runner->router().handle_inbound_resource_event(
      msg::InboundResourceEvent{msg::InboundResourceEvent::LinkClosed{link}});
  ASSERT_EQ(snapshots.size(), 1U);
  EXPECT_EQ(snapshots[0].received, 40U);

  // Completed data is a message over a link: stored, not proved.
  auto m = rig.message(0, true);
  cvn::Bytes data(m.wire().begin(), m.wire().end());
  rig.runner->handle_delivery_accounting_event(le::LinkManagerAccountingEvent{
      le::LinkManagerAccountingEvent::ResourceCompleted{data, std::nullopt, link, hash}});
  // The write has to be run and then settled before the file is looked for. The file is named
  // after the message id in hex.
  rig.f.rt.run_until_idle();
  rig.runner->settle_inbound_writes();
  EXPECT_TRUE(
      fs::is_regular_file(rig.runner->paths().messages_dir / (cvn::platform::hex::encode(m.message_id()) + ".epm")));
}

// The manager takes receipts until its table of given-up packets is full (256); one it cannot take
// is held and offered again, before any newer one. Without a manager receipts are discarded.
TEST(BackchannelReceipts, AReceiptTheManagerCannotTakeIsHeldAndOfferedBeforeNewerOnes) {
  for (const bool with_manager : {true, false}) {
    SCOPED_TRACE(with_manager);
    ResultRig rig;
    ASSERT_TRUE(rig.runner);
    if (with_manager) {
      rig.runner->attach_link_delivery(std::make_unique<epistra::delivery::LinkDeliveryManager>(
          rig.f.main, std::nullopt, std::nullopt, rig.f.clock()));
    }
    auto& receipts = rig.runner->senders().backchannel_receipts;
    // Fills the manager's table exactly. Each receipt needs its own hash to take a separate place,
    // so the index is spread over two bytes: 255 gives FF 00, and 256 would give 00 01 instead of
    // repeating 00.
    for (std::size_t i = 0; i < epistra::delivery::kBackchannelTableLimit; ++i) {
      BackchannelSendReceipt flood;
      flood.link_id.bytes.fill(0xF0);
      flood.hash[0] = static_cast<std::uint8_t>(i);
      flood.hash[1] = static_cast<std::uint8_t>(i >> 8);
      ASSERT_TRUE(receipts.try_send(flood));
    }
    rig.runner->drain_core_backchannel_send_commands();
    // All of them were accepted: none is held and the channel is empty. The next receipt is
    // therefore the first one without a place.
    EXPECT_FALSE(rig.runner->backchannel_state().held_receipt.has_value());
    EXPECT_EQ(rig.runner->receivers().backchannel_receipts.len(), 0U);

    BackchannelSendReceipt first, second;
    first.link_id.bytes.fill(1);
    second.link_id.bytes.fill(2);
    ASSERT_TRUE(receipts.try_send(first));
    ASSERT_TRUE(receipts.try_send(second));
    // The second pass shows that the held receipt is offered again and kept when refused again.
    // The newer one stays in the channel both times, so it can neither overtake the held one nor
    // replace it.
    for (int pass = 0; pass < 2; ++pass) {
      rig.runner->drain_core_backchannel_send_commands();
      const auto& held = rig.runner->backchannel_state().held_receipt;
      if (with_manager) {
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->link_id, first.link_id);
        EXPECT_EQ(rig.runner->receivers().backchannel_receipts.len(), 1U);
      } else {
        EXPECT_FALSE(held.has_value());
        EXPECT_EQ(rig.runner->receivers().backchannel_receipts.len(), 0U);
      }
    }
  }
}

TEST(BackchannelSends, CancellationsAndCommandsBehindAFullEngineChannel) {
  log::MemorySink sink;
  ResultRig rig;
  ASSERT_TRUE(rig.runner);
  // With a single slot, the announce command sent next is enough to make the engine channel full.
  rig.hold_engine(1);
  ASSERT_TRUE(rig.runner->senders().delivery_commands.try_send(LinkManagerCommand{LinkManagerCommand::Announce{}}));
  auto& cancels = rig.runner->backchannel_state().cancels;
  for (std::uint8_t i = 1; i <= 2; ++i) {
    epistra::delivery::BackchannelResourceCancelRequest request;
    request.link_id.bytes.fill(i);
    cancels.push_back(request);
  }
  auto refused = rig.command(7);
  rig.runner->drain_core_backchannel_send_commands();
  // Cancellations that do not fit stay queued in their order. The send command is treated
  // differently: it is answered with an error at once and not kept, so its sender does not wait
  // for room.
  ASSERT_EQ(cancels.size(), 2U);
  EXPECT_EQ(cancels.front().link_id.bytes[0], 1);
  EXPECT_EQ(reply_text(refused), kTransportText);
  EXPECT_EQ(sink.count("failed to queue EPISTRA daemon backchannel send command"), 1U);
  // The refused command must give its permit back, or repeated refusals would use them all up.
  EXPECT_EQ(rig.runner->backchannel_permits()->available_permits(), epistra::daemon::kBackchannelSendPermits);

  // Room for one: the oldest cancellation goes first, with no reply asked for.
  ASSERT_TRUE(rig.engine_rx->try_recv());
  // Taking out the announce command freed one slot, so this pass can forward one cancellation.
  rig.runner->drain_core_backchannel_send_commands();
  auto sent = rig.engine_rx->try_recv();
  ASSERT_TRUE(sent);
  const auto* cancel = std::get_if<LinkManagerCommand::CancelLinkResource>(&sent->value);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->link_id.bytes[0], 1);
  EXPECT_TRUE(cancel->outbound);
  EXPECT_FALSE(cancel->reply.has_value());
  // The cancellation for link 2 remains, because the first one took the only slot.
  EXPECT_EQ(cancels.size(), 1U);
}

TEST(BackchannelSends, EachEngineAnswerBecomesTheManagersReply) {
  // What the test does in the engine's place once it has been handed the payload. `None` keeps the
  // reply channel open without using it, while `Dropped` destroys it.
  enum class Answer { None, Receipt, NotActive, NoSigningIdentity, Dropped, ReceiptAfterManagerLeft };
  struct SendCase {
    const char* name;
    Answer answer;
    std::string reply;
    std::size_t receipts;  // receipts handed back for phase 1
  };
  // The engine's own errors reach the manager with their text. A receipt that finds no one waiting
  // is not lost: it is put in the receipt channel, from which the runner offers it to the manager
  // later.
  const SendCase cases[] = {
      {"engine silent for 10 s", Answer::None, std::string(kTransportText), 0},
      {"sent as a packet", Answer::Receipt, "<ok>", 0},
      {"link not active", Answer::NotActive, "link is not active", 0},
      {"no signing identity", Answer::NoSigningIdentity, LinkSendError(LinkSendError::NoSigningIdentity{}).message(),
       0},
      {"engine dropped its reply", Answer::Dropped, std::string(kTransportText), 0},
      {"manager stopped waiting", Answer::ReceiptAfterManagerLeft, "<no reply>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultRig rig;
    ASSERT_TRUE(rig.runner);
    rig.hold_engine(4);
    auto answer = rig.command(9);
    rig.runner->drain_core_backchannel_send_commands();
    auto forwarded = rig.engine_rx->try_recv();
    ASSERT_TRUE(forwarded);
    auto* payload = std::get_if<LinkManagerCommand::SendLinkPayload>(&forwarded->value);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->data, (cvn::Bytes{1, 2, 3}));
    ASSERT_TRUE(payload->reply.has_value());
    // The permit stays taken for as long as the engine's answer is outstanding.
    EXPECT_EQ(rig.runner->backchannel_permits()->available_permits(), epistra::daemon::kBackchannelSendPermits - 1);
    // Moved into a variable that lives to the end of the loop body. In the silent case the channel
    // thus stays open, and the error must come from the time limit, not from a dropped sender.
    auto engine = std::move(*payload->reply);
    const cvn::linkengine::LinkPayloadSendReceipt receipt{cvn::linkengine::LinkPayloadSendReceipt::Packet{
        cvn::linkengine::LinkPacketSendReceipt{.packet_hash = {0x33}, .link_id = payload->link_id}}};
    switch (c.answer) {
      case Answer::None:
        break;
      case Answer::Receipt:
        (void)std::move(engine).send(receipt);
        break;
      case Answer::NotActive:
        (void)std::move(engine).send(std::unexpected(LinkSendError::LinkNotActive{}));
        break;
      case Answer::NoSigningIdentity:
        (void)std::move(engine).send(std::unexpected(LinkSendError::NoSigningIdentity{}));
        break;
      case Answer::Dropped: {
        // The sender is destroyed at the end of this block without having answered, which closes
        // the channel.
        auto gone = std::move(engine);
      } break;
      case Answer::ReceiptAfterManagerLeft:
        // The manager's end closes before the engine answers, so the receipt can no longer travel
        // back as a reply.
        answer.close();
        (void)std::move(engine).send(receipt);
        break;
    }
    // Lets the runner's waiting task start, or take the answer, before the clock is moved.
    rig.f.rt.run_until_idle();
    if (c.answer == Answer::None) {
      // Nothing may have arrived after 9 seconds; the tenth brings the error. Together the two
      // checks fix the limit from both sides.
      rig.f.rt.advance(9s);
      EXPECT_EQ(reply_text(answer), "<no reply>");
      rig.f.rt.advance(1s);
    }
    rig.f.rt.run_until_idle();
    EXPECT_EQ(reply_text(answer), c.reply);
    EXPECT_EQ(rig.runner->receivers().backchannel_receipts.len(), c.receipts);
    // Every outcome has to return the permit, including the timeout and the manager that stopped
    // waiting.
    EXPECT_EQ(rig.runner->backchannel_permits()->available_permits(), epistra::daemon::kBackchannelSendPermits);
  }
}

TEST(BackchannelSends, WithoutAPermitACommandIsRefusedAtOnce) {
  ResultRig rig;
  ASSERT_TRUE(rig.runner);
  rig.hold_engine(4);
  // Takes every permit, as if that many sends were still waiting for the engine.
  auto taken = rig.runner->backchannel_permits()->try_acquire(epistra::daemon::kBackchannelSendPermits);
  ASSERT_TRUE(taken.has_value());
  auto answer = rig.command(3);
  rig.runner->drain_core_backchannel_send_commands();
  EXPECT_EQ(reply_text(answer), kTransportText);
  // The engine channel has four free slots, so it is the missing permit alone that stopped the
  // command.
  EXPECT_FALSE(rig.engine_rx->try_recv());
  // A command whose manager already stopped waiting is dropped unsent.
  taken.reset();
  // The permits have been given back by now, so nothing but the closed reply channel can keep this
  // command from the engine.
  auto gone = rig.command(4);
  gone.close();
  rig.runner->drain_core_backchannel_send_commands();
  EXPECT_FALSE(rig.engine_rx->try_recv());
}

}  // namespace
}  // namespace delivery_results_test
