/*
 * Drives a daemon runner in-process through the life of an opportunistic message: sealed and sent,
 * held while its delivery proof is awaited, then completed by that proof or given back to the
 * router for a retry. `pending_opportunistic_deliveries` links the stages: a send adds an entry,
 * and a matching proof or a passed retry time removes it. The proof and retry tests plant entries
 * with `keep` and then feed the proof channel or move the clock. The send test starts from an
 * outbound action and reads what reached the transport channel, the router's queue and the log. An
 * entry must be in place before its proof is drained, since a proof without a match is only
 * logged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner_rig.hpp"
#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/identity/ratchet.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/outbound.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/draft.hpp"

namespace opportunistic_test {
namespace {

namespace fs = std::filesystem;
namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
namespace msg = epistra::message;
using cvn::linkengine::DestinationDeliveryProof;
using cvn::transport::TransportMessage;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;
using epistra::daemon::PendingOpportunisticDelivery;
using namespace std::chrono_literals;

// The runner rig with the proof channel swapped for one whose sender the test holds.
struct ProofRig : runner_rig::RunnerRig {
  // Replaces the runner's own proof receiver, so the proofs it drains are the ones a test puts in
  // through `proofs`. When the base rig has no runner the swap is skipped, and each test stops at
  // its check for a null `runner`.
  ProofRig() {
    auto channel = mpsc::channel<DestinationDeliveryProof>(64);
    EXPECT_TRUE(channel.has_value());
    proofs.emplace(std::move(channel->first));
    if (runner) runner->receivers().delivery_proofs = std::move(channel->second);
  }

  // A message as the router holds it once sent; `delivered` counts its completions.
  msg::EpMessage message(std::uint8_t method, std::uint8_t to_fill, std::size_t content_len = 4) {
    // Starts from the base rig's message and marks it as sent, the state in which the runner holds
    // a message that awaits its proof. The retry test relies on this to see the state change back
    // to outbound.
    msg::EpMessage out = RunnerRig::message(method, dest(to_fill), content_len);
    out.metadata().state = msg::kStateSent;
    // The callback holds its own reference to the shared map, so the count stays valid however
    // often the message is moved between the pending map and the router. It counts under the id of
    // the message it is given, so a second completion would show as 2.
    out.metadata().delivered_callback = [count = delivered](const msg::EpMessage& m) {
      ++(*count)[cvn::platform::hex::encode(m.message_id())];
    };
    return out;
  }

  // Keeps a pending delivery under a receipt id made of `id_fill`; returns the message's id.
  msg::MessageId keep(std::uint8_t id_fill, double retry_at, std::uint8_t method = msg::kMethodOpportunistic) {
    // The map key is made of the fill byte and is not the message's own id, so a test can write
    // the matching proof text with `id_text` without knowing the message. The real send path uses
    // the message id as the key.
    msg::MessageId id{};
    id.fill(id_fill);
    auto m = message(method, id_fill);
    // Read before the message is moved into the map on the next line.
    const auto message_id = m.message_id();
    // A second call with the same `id_fill` replaces the earlier entry, so a test with several
    // deliveries needs a different fill for each.
    runner->pending_opportunistic_deliveries.insert_or_assign(id, PendingOpportunisticDelivery{std::move(m), retry_at});
    return message_id;
  }

  // A message that never completed has no entry in the map, which reads as zero.
  std::size_t completions(const msg::MessageId& message_id) const {
    const auto it = delivered->find(cvn::platform::hex::encode(message_id));
    return it == delivered->end() ? 0 : it->second;
  }

  // Looks in the router's outbound queue only; a message still awaiting its proof in the pending
  // map gives false.
  bool queued(const msg::MessageId& message_id) const { return RunnerRig::queued(message_id) != nullptr; }

  // Empty until the constructor body has made the channel, hence the optional.
  std::optional<mpsc::Sender<DestinationDeliveryProof>> proofs;
  std::shared_ptr<std::map<std::string, std::size_t>> delivered = std::make_shared<std::map<std::string, std::size_t>>();
};

// Hex of an id whose bytes all equal `fill`, cut to `digits`. The full text has 64 digits, so 0xa1
// with 62 gives 31 whole bytes, while 63 leaves a lone "a" at the end.
std::string id_text(std::uint8_t fill, std::size_t digits, bool upper = false) {
  msg::MessageId id{};
  id.fill(fill);
  std::string text = cvn::platform::hex::encode(id).substr(0, digits);
  if (upper) {
    // `toupper` is undefined for negative values, which a plain `char` can hold, so each one goes
    // through `unsigned char`.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

using runner_rig::records_of;

// The runner's log texts for the outcomes of a proof and for a retry; the tests tell the outcomes
// apart by them, so a change of wording in the runner must be made here too.
constexpr std::string_view kConfirmed = "opportunistic message delivery confirmed";
constexpr std::string_view kMalformed = "ignored malformed destination delivery-proof id";
constexpr std::string_view kBadLength = "ignored destination delivery-proof id with invalid length";
constexpr std::string_view kNoMatch = "delivery proof does not match an in-flight opportunistic message";
constexpr std::string_view kRetry = "opportunistic delivery still awaiting proof; scheduling retry";

// Each row plants one delivery under 0xa1, due 10 seconds ahead so that no retry interferes, and
// drains a single proof. Only a well-formed, matching id may complete it; otherwise the entry must
// stay pending.
TEST(OpportunisticProofs, EachProofTextCompletesOrIsLoggedAsTheTableSays) {
  struct Row {
    std::string name;
    std::string text;
    std::optional<cvn::platform::Duration> rtt;
    bool completes;
    std::string_view line;
    log::Level level;
    std::optional<std::string> rtt_ms;
  };
  // An odd number of digits or a non-hex digit is malformed, even at the right length, as with "g"
  // plus 63 digits. Text that decodes to a byte count other than 32 is a length error: 0, 31 and
  // 33 bytes here. Upper case matches because ids are compared as bytes. Rows with a 250 ms round
  // trip but no `rtt_ms` show that the time is logged only for a confirmed delivery.
  const std::vector<Row> rows{
      {"lower case with a round trip", id_text(0xa1, 64), 1750ms, true, kConfirmed, log::Level::Info, "1750"},
      {"upper case, no round trip", id_text(0xa1, 64, true), std::nullopt, true, kConfirmed, log::Level::Info,
       std::nullopt},
      {"63 digits", id_text(0xa1, 63), 250ms, false, kMalformed, log::Level::Warn, std::nullopt},
      {"62 digits", id_text(0xa1, 62), 250ms, false, kBadLength, log::Level::Warn, std::nullopt},
      {"66 digits", id_text(0xa1, 64) + "a1", std::nullopt, false, kBadLength, log::Level::Warn, std::nullopt},
      {"a non-hex digit", "g" + id_text(0xa1, 63), std::nullopt, false, kMalformed, log::Level::Warn, std::nullopt},
      {"empty", "", std::nullopt, false, kBadLength, log::Level::Warn, std::nullopt},
      {"unknown id", id_text(0xb2, 64), 250ms, false, kNoMatch, log::Level::Debug, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig per row keeps one row's completion or leftover entry out of the next.
    ProofRig rig;
    ASSERT_NE(rig.runner, nullptr);
    const auto message_id = rig.keep(0xa1, rig.now() + 10.0);
    log::MemorySink sink;
    ASSERT_TRUE(rig.proofs->try_send(DestinationDeliveryProof{row.text, row.rtt}).has_value());
    rig.runner->drain_destination_delivery_proofs();

    EXPECT_EQ(rig.completions(message_id), row.completes ? 1u : 0u);
    EXPECT_EQ(rig.runner->pending_opportunistic_deliveries.size(), row.completes ? 0u : 1u);
    const auto lines = records_of(sink, row.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, row.level);
    // The log carries the proof's text as it came in, with its upper case or its wrong length, not
    // a normalised id.
    EXPECT_EQ(lines[0].field("msg_id"), row.text);
    EXPECT_EQ(lines[0].field("rtt_ms"), row.rtt_ms);
    // A proof never hands its message back to the router.
    EXPECT_FALSE(rig.queued(message_id));
  }
}

// A single drain must work through the whole channel: neither a repeated proof nor a malformed one
// may stop it before the proofs behind them.
TEST(OpportunisticProofs, TwoProofsForOneIdCompleteItOnceAndAnEmptyChannelEndsTheDrain) {
  ProofRig rig;
  ASSERT_NE(rig.runner, nullptr);
  const auto first = rig.keep(0xa1, rig.now() + 10.0);
  const auto second = rig.keep(0xc3, rig.now() + 10.0);
  log::MemorySink sink;
  // In order: the first proof completes 0xa1 and removes its entry, the upper-case repeat finds no
  // match, the 63-digit text is malformed, and the last completes 0xc3.
  for (const auto& text : {id_text(0xa1, 64), id_text(0xa1, 64, true), id_text(0xa1, 63), id_text(0xc3, 64)}) {
    ASSERT_TRUE(rig.proofs->try_send(DestinationDeliveryProof{text, std::nullopt}).has_value());
  }
  rig.runner->drain_destination_delivery_proofs();
  EXPECT_EQ(rig.completions(first), 1u);
  EXPECT_EQ(rig.completions(second), 1u);
  EXPECT_EQ(records_of(sink, kConfirmed).size(), 2u);
  ASSERT_EQ(records_of(sink, kNoMatch).size(), 1u);
  // The logged text is the upper-case one, so it was the second proof for the id that found
  // nothing, not the first.
  EXPECT_EQ(records_of(sink, kNoMatch)[0].field("msg_id"), id_text(0xa1, 64, true));
  EXPECT_EQ(records_of(sink, kMalformed).size(), 1u);
  EXPECT_TRUE(rig.runner->pending_opportunistic_deliveries.empty());
  rig.runner->drain_destination_delivery_proofs();  // nothing left: returns at once
  EXPECT_EQ(records_of(sink, kConfirmed).size(), 2u);
}

// Fixes the boundary of the retry time: a delivery is due once `retry_at` is at or before the
// tick's now, so the one set to exactly `now` goes along with the overdue one.
TEST(OpportunisticRetries, ADeliveryDueAtTheTicksNowGoesBackToTheRouterInThatTick) {
  ProofRig rig;
  ASSERT_NE(rig.runner, nullptr);
  const double now = rig.now();
  const auto overdue = rig.keep(0x01, now - 1.0);
  const auto exactly = rig.keep(0x02, now);
  const auto later = rig.keep(0x03, now + 10.0);
  log::MemorySink sink;
  rig.runner->tick();

  EXPECT_TRUE(rig.queued(overdue));
  EXPECT_TRUE(rig.queued(exactly));
  EXPECT_FALSE(rig.queued(later));
  ASSERT_EQ(rig.runner->pending_opportunistic_deliveries.size(), 1u);
  const auto retries = records_of(sink, kRetry);
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].level, log::Level::Debug);
  EXPECT_EQ(retries[0].field("msg_id"), id_text(0x01, 64));
  EXPECT_EQ(retries[1].field("msg_id"), id_text(0x02, 64));
  EXPECT_EQ(retries[1].field("attempts"), "1");
  // The messages were kept as sent, so a retry has to set the state back to outbound before the
  // router can send them again.
  for (const auto& m : rig.runner->router().outbound_queue()) EXPECT_EQ(m.metadata().state, msg::kStateOutbound);
  EXPECT_FALSE(rig.runner->latest_outbound_failure.has_value());

  // A tick short of the third's retry time leaves it; the next one past it takes it.
  rig.f.clock().advance_secs(9.5);
  // The clock stands 9.5 seconds on, half a second short of the third delivery's 10; the further
  // second below takes it to 10.5.
  rig.runner->tick();
  EXPECT_FALSE(rig.queued(later));
  rig.f.clock().advance_secs(1.0);
  rig.runner->tick();
  EXPECT_TRUE(rig.queued(later));
  EXPECT_TRUE(rig.runner->pending_opportunistic_deliveries.empty());
}

// Once a retry has taken a message out of the pending map, a proof for the earlier send no longer
// completes it: the proof is logged at debug level and the message stays queued for its next
// attempt.
TEST(OpportunisticRetries, ALateProofFindsNothingAndTheRequeuedMessageGoesOn) {
  ProofRig rig;
  ASSERT_NE(rig.runner, nullptr);
  // Due at once, so the first tick requeues it before the proof is sent.
  const auto message_id = rig.keep(0xa1, rig.now());
  rig.runner->tick();
  ASSERT_TRUE(rig.queued(message_id));

  log::MemorySink sink;
  ASSERT_TRUE(rig.proofs->try_send(DestinationDeliveryProof{id_text(0xa1, 64), 40ms}).has_value());
  // The proof is drained by the tick itself here, not by a direct call as in the proof tests.
  rig.runner->tick();
  const auto late = records_of(sink, kNoMatch);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].level, log::Level::Debug);
  EXPECT_EQ(late[0].field("msg_id"), id_text(0xa1, 64));
  EXPECT_EQ(rig.completions(message_id), 0u);
  EXPECT_TRUE(rig.queued(message_id));
}

TEST(OpportunisticRetries, ARefusedRetryDropsTheMessageAndBecomesTheLatestFailure) {
  ProofRig rig;
  ASSERT_NE(rig.runner, nullptr);
  // Set beforehand to show that a later failure overwrites an earlier one.
  rig.runner->latest_outbound_failure = "an earlier failure";
  // The router gives up a propagated message while no outbound node is set.
  const auto refused = rig.keep(0x07, rig.now(), msg::kMethodPropagated);
  log::MemorySink sink;
  // Called directly instead of through `tick`, so that the single log record expected below comes
  // from the retry step alone.
  rig.runner->retry_due_opportunistic_deliveries(rig.now());

  const std::string reason =
      "failed to schedule opportunistic retry: attempt to send propagated message with no outbound propagation node "
      "configured";
  EXPECT_EQ(rig.runner->latest_outbound_failure, reason);
  EXPECT_FALSE(rig.queued(refused));
  // The entry leaves the pending map although the router refused the message, so the same retry
  // does not fail again on each later tick.
  EXPECT_TRUE(rig.runner->pending_opportunistic_deliveries.empty());
  const auto warnings = records_of(sink, "");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field("msg_id"), id_text(0x07, 64));
  EXPECT_EQ(warnings[0].field("reason"), reason);
}


// --- sending ---------------------------------------------------------------------------------

constexpr std::uint8_t kTo = 0xd1;
// 99 bytes in all. Packet lengths therefore go in steps of 16 from there: a plaintext of 384 to
// 399 bytes pads to 400 and gives 499, and one of 400 to 415 pads to 416 and gives 515. No length
// falls on 500 itself.
constexpr std::size_t kSealedOverhead = 19 + 32 + 16 + 32;  // header, ephemeral key, IV, MAC

// The opportunistic packet of a message: header and ciphertext, the plaintext padded to 16 bytes.
std::size_t packet_len_of(const msg::EpMessage& m) { return kSealedOverhead + ((m.wire().size() - 16) / 16 + 1) * 16; }

// One send and its single expected outcome: `sent`, `to_link`, or, with both false, back in the
// router's queue. `due_in`, `warning` and `error` are read only for the requeued rows.
struct SendRow {
  std::string name;
  bool key_known;
  bool ratchet;
  bool oversized;
  std::optional<std::size_t> free_slots;  // nullopt: the channel has room
  std::uint32_t attempts_before;
  // What comes of it: sent, or back in the router due this many seconds ahead, with the warning.
  bool sent;
  double due_in;
  std::string_view warning;
  std::optional<std::string> error;
  bool path_request;
  bool to_link;  // handed to the link delivery manager
};

// Each row hands one action to the runner and then checks three places where the message can end
// up: the pending map, the router's queue and the link delivery manager.
TEST(OpportunisticSends, EachActionIsSentRequeuedOrHandedOnAsTheTableSays) {
  // The same hex text is the key for both the known identities and the stored ratchets, and the
  // `dest` field expected in the log.
  const std::string dest_hex = cvn::platform::hex::encode(std::array<std::uint8_t, 16>{
      kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo, kTo});
  // The two slot rows show that a send reserves the receipt first and the packet second: with no
  // slot the receipt fails, with one the packet does. Rows that ask for a path are due again after
  // 7 seconds, the other requeued ones after 10. The last row starts with 4 attempts, so this send
  // is the fifth and is deferred without trying a link.
  const std::vector<SendRow> rows{
      {"largest packet that fits", true, false, false, std::nullopt, 1, true, 10.0, "", std::nullopt, false, false},
      {"to a stored ratchet", true, true, false, std::nullopt, 1, true, 10.0, "", std::nullopt, false, false},
      {"one free slot", true, false, false, 1, 1, false, 10.0, "transport backpressure deferred opportunistic message",
       "packet reservation failed: no available capacity", false, false},
      {"no free slot", true, false, false, 0, 1, false, 10.0, "transport backpressure deferred opportunistic message",
       "receipt reservation failed: no available capacity", false, false},
      {"unknown key", false, false, false, std::nullopt, 1, false, 7.0, "destination key unknown, re-queuing",
       "no identity key for destination " + dest_hex, true, false},
      {"smallest packet over the limit", true, false, true, std::nullopt, 1, false, 0.0, "", std::nullopt, false, true},
      // Too few slots for the link request: the path request takes the one left.
      {"over the limit, link start refused", true, false, true, 1, 1, false, 7.0,
       "failed to start oversized direct link delivery", "transport full", true, false},
      {"oversized on its fifth attempt", true, false, true, std::nullopt, 4, false, 10.0,
       "oversized direct delivery attempt budget reached; deferring terminal failure", std::nullopt, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProofRig rig;
    ASSERT_NE(rig.runner, nullptr);
    const auto recipient = cvn::identity::Identity::generate();
    const auto ratchet_key = cvn::crypto::X25519PrivateKey::generate();
    if (row.key_known) rig.runner->known_identities()[dest_hex] = recipient.get_public_key();
    if (row.ratchet) {
      rig.runner->received_ratchets().insert_or_assign(
          dest_hex, cvn::identity::ReceivedRatchet(ratchet_key.public_key(), rig.f.clock()));
    }
    // The largest message whose packet stays within 500 bytes, or the smallest past it.
    std::size_t content = 4;
    while (packet_len_of(rig.message(msg::kMethodOpportunistic, kTo, content + 1)) <= 500) ++content;
    // One more byte of content passes a padding step, which takes the packet from 499 to 515 bytes
    // and over the limit.
    if (row.oversized) ++content;
    auto m = rig.message(msg::kMethodOpportunistic, kTo, content);
    m.metadata().delivery_attempts = row.attempts_before;
    const auto message_id = m.message_id();
    // Copied before the message is moved into the action. The first 16 bytes, the destination
    // hash, are left out because the packet header carries them already.
    const cvn::Bytes plaintext(m.wire().begin() + 16, m.wire().end());
    const std::size_t expected_len = packet_len_of(m);
    ASSERT_EQ(expected_len, row.oversized ? 515u : 499u);  // padding steps over 500 and 501

    std::vector<cvn::platform::mpsc::Permit<TransportMessage>> taken;
    if (row.free_slots) {
      // The transport actor is held while the slots are counted. The loop then reserves until the
      // channel refuses, and dropping `free_slots` of the permits leaves exactly that many open.
      rig.f.actor.hold();
      for (;;) {
        auto slot = rig.f.main.try_reserve();
        if (!slot) break;
        taken.push_back(std::move(*slot));
      }
      for (std::size_t i = 0; i < *row.free_slots; ++i) taken.pop_back();
    }
    // Marks where this send's messages begin, so anything the actor collected during set-up is not
    // counted.
    const std::size_t seen = rig.f.actor.messages.size();
    const double now = rig.now();
    std::vector<msg::OutboundAction> actions;
    actions.push_back(msg::OutboundAction{msg::OutboundAction::Opportunistic{std::move(m), {}}});
    std::get<msg::OutboundAction::Opportunistic>(actions.back().value).destination_hash.fill(kTo);
    log::MemorySink sink;
    rig.runner->execute_encrypted_actions(std::move(actions));

    if (row.free_slots) {
      // A refused send leaves every free slot as it found it.
      std::size_t free = 0;
      // Counts what is free by reserving again until refused. With one slot and no path request
      // the count must still be 1, so the receipt's reservation was given back when the packet's
      // failed. A path request stays in the channel and takes its slot, which turns 1 into 0.
      for (;;) {
        auto slot = rig.f.main.try_reserve();
        if (!slot) break;
        ++free;
        taken.push_back(std::move(*slot));
      }
      EXPECT_EQ(free, *row.free_slots - (row.path_request ? 1 : 0));
      // The test's permits go back before the actor is released, and the run below lets it collect
      // whatever the send left in the channel.
      taken.clear();
      rig.f.actor.release();
    }
    rig.f.rt.run_until_idle();
    std::vector<const TransportMessage*> fresh;
    for (std::size_t i = seen; i < rig.f.actor.messages.size(); ++i) fresh.push_back(&rig.f.actor.messages[i]);
    std::size_t receipts = 0, packets = 0, path_requests = 0;
    for (const auto* t : fresh) {
      receipts += std::holds_alternative<TransportMessage::RegisterReceipt>(t->value);
      packets += std::holds_alternative<TransportMessage::Outbound>(t->value);
      path_requests += std::holds_alternative<TransportMessage::RequestPath>(t->value);
    }
    EXPECT_EQ(path_requests, row.path_request ? 1u : 0u);
    EXPECT_EQ(rig.queued(message_id), !row.sent && !row.to_link);
    // The manager may be null when no link delivery was started, which counts as nothing pending.
    auto* manager = rig.runner->link_delivery();
    EXPECT_EQ(manager != nullptr ? manager->pending_count() : 0u, row.to_link ? 1u : 0u);
    EXPECT_EQ(rig.runner->pending_opportunistic_deliveries.size(), row.sent ? 1u : 0u);

    if (row.sent) {
      ASSERT_EQ(fresh.size(), 2u);
      const auto* receipt = std::get_if<TransportMessage::RegisterReceipt>(&fresh[0]->value);
      const auto* outbound = std::get_if<TransportMessage::Outbound>(&fresh[1]->value);
      ASSERT_NE(receipt, nullptr);  // the receipt goes first
      ASSERT_NE(outbound, nullptr);
      const cvn::Bytes& packet = *outbound->packet.raw;
      ASSERT_EQ(packet.size(), expected_len);
      // Two zero bytes, the 16 bytes of the destination and another zero byte make up the 19-byte
      // header; the ciphertext starts at offset 19.
      EXPECT_EQ(packet[0], 0x00);
      EXPECT_EQ(packet[1], 0x00);
      for (std::size_t i = 2; i < 18; ++i) EXPECT_EQ(packet[i], kTo);
      EXPECT_EQ(packet[18], 0x00);
      EXPECT_EQ(outbound->packet.destination.to_hex(), dest_hex);
      // Both hashes are worked out again from the raw packet, so the receipt is tied to the very
      // bytes that were sent.
      const auto [full, truncated] = cvn::wire::hash::packet_hash_pair(cvn::ByteSpan(packet), cvn::wire::HeaderType::Header1);
      EXPECT_EQ(receipt->message_id, cvn::platform::hex::encode(message_id));
      // The receipt lasts 15 seconds and the retry comes after 10, so a proof can still arrive
      // when the message is already back with the router.
      EXPECT_EQ(receipt->timeout, std::optional<cvn::platform::Duration>(15s));
      EXPECT_EQ(receipt->hash, truncated);
      EXPECT_EQ(receipt->packet_hash, full);
      EXPECT_EQ(receipt->destination.to_hex(), dest_hex);
      // The identity's public key is expected in the ratchet row too, although the packet itself
      // is sealed to the ratchet.
      EXPECT_EQ(receipt->destination_public_key, recipient.get_public_key());

      const auto& pending = rig.runner->pending_opportunistic_deliveries.begin()->second;
      // The pending key is the message id, and the receipt carries the same id as hex text, which
      // is the form in which the drain looks up a proof.
      EXPECT_EQ(rig.runner->pending_opportunistic_deliveries.begin()->first, message_id);
      EXPECT_EQ(pending.message.metadata().delivery_attempts, row.attempts_before + 1);
      EXPECT_DOUBLE_EQ(pending.retry_at, now + 10.0);
      EXPECT_DOUBLE_EQ(pending.message.metadata().next_attempt, now + 10.0);
      ASSERT_EQ(records_of(sink, "message sent; awaiting delivery proof").size(), 1u);

      // An independent opening with the recipient's key (the ratchet's, when one is held) finds the
      // message without its destination hash.
      std::string secret_hex;
      // Only the secret differs between the two cases: the ratchet's own, or the first 32 bytes of
      // the identity's private key. The identity hash passed to the script is the same in both.
      if (row.ratchet) {
        secret_hex = cvn::platform::hex::encode(ratchet_key.secret_bytes());
      } else {
        const auto secret = recipient.get_private_key();
        ASSERT_TRUE(secret.has_value());
        secret_hex = cvn::platform::hex::encode(secret->span().first(32));
      }
      const auto opened = cvn::test::run_python(
          "token_crosscheck.py", "identity-decrypt " + secret_hex + " " + cvn::platform::hex::encode(recipient.hash().bytes) +
                                     " " + cvn::platform::hex::encode(cvn::ByteSpan(packet).subspan(19)));
      ASSERT_EQ(opened.exit_code, 0) << opened.output;
      auto text = opened.output;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      EXPECT_EQ(text, cvn::platform::hex::encode(plaintext));
    } else if (row.to_link) {
      // An oversized message leaves no receipt and no packet behind, just one link request, and
      // its delivery is tracked by the link manager instead of the pending map.
      EXPECT_EQ(receipts, 0u);
      EXPECT_EQ(packets, 0u);
      std::size_t link_requests = 0;
      for (const auto* t : fresh) link_requests += std::holds_alternative<TransportMessage::SendLinkRequest>(t->value);
      EXPECT_EQ(link_requests, 1u);
      ASSERT_EQ(records_of(sink, "packet exceeds MTU; routing to link delivery").size(), 1u);
      EXPECT_TRUE(records_of(sink, "failed to start oversized direct link delivery").empty());
    } else {
      EXPECT_EQ(receipts, 0u);
      EXPECT_EQ(packets, 0u);
      const msg::EpMessage* back = nullptr;
      for (const auto& q : rig.runner->router().outbound_queue()) {
        if (q.message_id() == message_id) back = &q;
      }
      ASSERT_NE(back, nullptr);
      // A deferred send still counts as an attempt, so a message that keeps being refused uses up
      // its attempts.
      EXPECT_EQ(back->metadata().delivery_attempts, row.attempts_before + 1);
      EXPECT_DOUBLE_EQ(back->metadata().next_attempt, now + row.due_in);
      const auto warnings = records_of(sink, row.warning);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, log::Level::Warn);
      EXPECT_EQ(warnings[0].field("dest"), dest_hex);
      // For the row on its fifth attempt the expected value is empty: nothing failed there, so the
      // warning carries no `error` field.
      EXPECT_EQ(warnings[0].field("error"), row.error);
      // The size is logged before the link is tried or the attempt budget stops it, so this line
      // appears in the refused rows as well, with a length of 515.
      if (row.oversized) {
        const auto mtu = records_of(sink, "packet exceeds MTU; routing to link delivery");
        ASSERT_EQ(mtu.size(), 1u);
        EXPECT_EQ(mtu[0].field("packet_len"), std::to_string(expected_len));
      }
    }
  }
}

}  // namespace
}  // namespace opportunistic_test
