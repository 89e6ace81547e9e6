// Channels: envelopes, the send window, in-order delivery with early and duplicate envelopes,
// sequence wrap, resend timing and retries, the refusal of a channel without link keys, and a long
// run over a lossy, reordering path that wraps the sequence numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "cvn/crypto/sha.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/protocol/channel.hpp"

namespace cvn::protocol::channel_test {
namespace {

using namespace std::chrono_literals;

class TestMessage final : public MessageBase {
 public:
  TestMessage(std::uint16_t type, Bytes payload) : type_(type), payload_(std::move(payload)) {}
  std::uint16_t message_type() const override { return type_; }
  Bytes pack() const override { return payload_; }

 private:
  std::uint16_t type_;
  Bytes payload_;
};

constexpr std::uint16_t kType = 0x0101;

Bytes envelope(std::uint16_t type, std::uint16_t sequence, Bytes payload = {0xAB}) {
  return Envelope::pack(TestMessage(type, std::move(payload)), sequence).packed;
}

link::LinkKeys test_keys() {
  const auto a = crypto::X25519PrivateKey::generate();
  const auto b = crypto::X25519PrivateKey::generate();
  return link::LinkKeys::derive(a, b.public_key(), wire::LinkId{}, 1).value();
}

std::vector<std::uint16_t> sequences_of(const std::vector<ChannelMessage>& messages) {
  std::vector<std::uint16_t> out;
  for (const auto& m : messages) out.push_back(static_cast<std::uint16_t>(m.payload[0] << 8 | m.payload[1]));
  return out;
}

// Payload carrying its sequence, so tests can read the delivery order back.
Bytes numbered(std::uint16_t sequence) {
  return envelope(kType, sequence, Bytes{static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)});
}

TEST(ChannelEnvelope, LayoutAndRegistration) {
  Bytes payload(300, 0x55);
  const Bytes packed = envelope(0x1234, 0xBEEF, payload);
  ASSERT_EQ(packed.size(), 306u);
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 6), (Bytes{0x12, 0x34, 0xBE, 0xEF, 0x01, 0x2C}));
  // The length field is taken modulo 65,536.
  const Bytes huge = envelope(1, 0, Bytes(65536 + 3, 0));
  EXPECT_EQ(huge[4], 0x00);
  EXPECT_EQ(huge[5], 0x03);

  platform::ManualClock clock;
  Channel ch(0.1, clock);
  auto reserved = ch.register_message_type(0xF000);
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().message(), "invalid message type: 0xF000 (reserved for system use)");
  EXPECT_FALSE(ch.register_message_type(0xFFFF).has_value());
  EXPECT_TRUE(ch.register_message_type(0xEFFF).has_value());
  EXPECT_TRUE(ch.register_message_type(0xEFFF).has_value());

  auto unknown = ch.receive(envelope(0x0007, 0));
  EXPECT_EQ(unknown.error().message(), "unknown message type: 0x0007");
  EXPECT_EQ(ch.receive(Bytes{0xEF, 0xFF, 0, 0, 0}).error().message(), "invalid envelope");
  auto ok = ch.receive(envelope(0xEFFF, 0, {}));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_TRUE((*ok)[0].payload.empty());
}

TEST(ChannelSend, WindowAndSizeLimit) {
  platform::ManualClock clock;
  Channel ch(0.1, clock);
  EXPECT_EQ(ch.window(), 2u);
  EXPECT_EQ(ch.window_max(), 5u);
  EXPECT_EQ(ch.window_flexibility(), 4u);
  EXPECT_EQ(Channel(1.46, clock).window_max(), 1u);
  EXPECT_EQ(Channel(std::nan(""), clock).window(), 2u);  // read as 1 s: fast
  EXPECT_EQ(Channel(-5.0, clock).window(), 2u);

  const TestMessage m(kType, Bytes(10, 1));
  // 432 bytes packed against a limit of 431: refused, and the sequence is not used up.
  auto big = ch.send_tracked_with_max_envelope(TestMessage(kType, Bytes(426, 0)), true, 431);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "packed channel message is 432 bytes; Link MDU is 431");
  EXPECT_EQ(ch.send_tracked_with_max_envelope(m, true, 431)->first, 0);
  EXPECT_EQ(ch.send_tracked_with_max_envelope(TestMessage(kType, Bytes(426, 0)), false, 431)->first, 1);
  auto full = ch.send_tracked_with_max_envelope(m, false, 0);
  EXPECT_EQ(full.error().message(), "channel not ready to send");

  // Delivery frees the window and grows it.
  ch.delivered(0, 0.1);
  EXPECT_EQ(ch.window(), 3u);
  EXPECT_EQ(ch.pending(), 1u);
  EXPECT_EQ(ch.send_tracked_with_max_envelope(m, false, 0)->first, 2);
}

TEST(ChannelReceive, AHandlerMayAddHandlersWhileItRuns) {
  platform::ManualClock clock;
  Channel ch(0.1, clock);
  ASSERT_TRUE(ch.register_message_type(kType));
  int first = 0;
  int added = 0;
  ch.add_message_handler([&](std::uint16_t, ByteSpan) {
    ++first;
    // Enough handlers to make the list move while this one still runs.
    for (int i = 0; i < 64; ++i) ch.add_message_handler([&](std::uint16_t, ByteSpan) {
      ++added;
      return true;
    });
    return false;
  });
  EXPECT_EQ(ch.receive(numbered(0))->size(), 1u);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(added, 0);  // handlers added during a delivery take part from the next message on
  EXPECT_EQ(ch.receive(numbered(1))->size(), 1u);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(added, 1);
}

TEST(ChannelReceive, OrderEarlyDuplicatesAndWindow) {
  platform::ManualClock clock;
  Channel ch(0.1, clock);
  ASSERT_TRUE(ch.register_message_type(kType));
  int handled = 0;
  ch.add_message_handler([&](std::uint16_t, ByteSpan) {
    ++handled;
    return true;
  });
  ch.add_message_handler([&](std::uint16_t, ByteSpan) -> bool {
    ADD_FAILURE() << "a handled message is not offered further";
    return false;
  });

  EXPECT_TRUE(ch.receive(numbered(2))->empty());
  EXPECT_TRUE(ch.receive(numbered(1))->empty());
  EXPECT_TRUE(ch.receive(numbered(2))->empty());  // already held
  EXPECT_EQ(sequences_of(*ch.receive(numbered(0))), (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(handled, 3);
  EXPECT_TRUE(ch.receive(numbered(1))->empty());  // already delivered
  EXPECT_EQ(ch.next_expected(), 3);

  EXPECT_TRUE(ch.receive(numbered(3 + 49))->empty());  // beyond the window: dropped
  EXPECT_EQ(ch.held(), 0u);
  EXPECT_TRUE(ch.receive(numbered(3 + 48))->empty());  // at its edge: held
  EXPECT_EQ(ch.held(), 1u);
}

TEST(ChannelReceive, SequenceWrapsAt65536) {
  platform::ManualClock clock;
  Channel ch(0.1, clock);
  ASSERT_TRUE(ch.register_message_type(kType));
  for (std::uint32_t s = 0; s < 65530; ++s) ASSERT_EQ(ch.receive(numbered(static_cast<std::uint16_t>(s)))->size(), 1u);
  ASSERT_EQ(ch.next_expected(), 65530);

  EXPECT_TRUE(ch.receive(numbered(3))->empty());  // wrapped, held
  EXPECT_TRUE(ch.receive(numbered(40))->empty());  // 46 ahead across the wrap: held
  EXPECT_TRUE(ch.receive(numbered(43))->empty());  // 49 ahead: dropped
  EXPECT_EQ(ch.held(), 2u);
  for (std::uint16_t s : {65535, 0, 1, 2, 65531, 65532, 65533, 65534}) EXPECT_TRUE(ch.receive(numbered(s))->empty());
  EXPECT_EQ(sequences_of(*ch.receive(numbered(65530))),
            (std::vector<std::uint16_t>{65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3}));
  EXPECT_EQ(ch.next_expected(), 4);
  EXPECT_EQ(ch.held(), 1u);  // 40 still waits
}

TEST(ChannelWindow, FastAndMediumDeliveriesRaiseTheWindow) {
  platform::ManualClock clock;
  struct Case {
    double rtt;
    std::size_t max;
    std::size_t min;
  };
  for (const Case c : {Case{0.1, 48, 16}, Case{0.5, 12, 5}}) {
    Channel ch(c.rtt, clock);
    for (int i = 0; i < 9; ++i) ch.delivered(0, c.rtt);
    EXPECT_EQ(ch.window_max(), 5u) << c.rtt;
    ch.delivered(0, c.rtt);
    EXPECT_EQ(ch.window_max(), c.max) << c.rtt;
    EXPECT_EQ(ch.window_min(), c.min) << c.rtt;
  }
  // A slow delivery breaks the streak.
  Channel ch(0.1, clock);
  for (int i = 0; i < 9; ++i) ch.delivered(0, 0.1);
  ch.delivered(0, 0.9);
  ch.delivered(0, 0.1);
  EXPECT_EQ(ch.window_max(), 5u);
  // Not a usable RTT: no window change at all.
  const auto before = ch.window();
  ch.delivered(0, std::nan(""));
  EXPECT_EQ(ch.window(), before);
}

TEST(ChannelTimeout, DurationsAndRetries) {
  platform::ManualClock clock;
  Channel ch(0.2, clock);
  ASSERT_TRUE(ch.send_tracked_with_max_envelope(TestMessage(kType, {1}), false, 0).has_value());
  EXPECT_EQ(ch.timeout_duration(1), 1250ms);
  EXPECT_EQ(ch.timeout_duration(0), 1250ms);
  EXPECT_EQ(ch.timeout_duration(5), std::chrono::microseconds(6328125));
  EXPECT_EQ(ch.timeout_duration(9), ch.timeout_duration(5));
  EXPECT_GE(Channel(0.0, clock).timeout_duration(1), 25ms);

  EXPECT_TRUE(ch.timed_out_sequences().empty());
  clock.advance(1250ms);
  EXPECT_EQ(ch.timed_out_sequences(), std::vector<std::uint16_t>{0});
  EXPECT_FALSE(ch.timeout(77)->has_value());  // no such envelope

  // Tries 2 to 5 resend the same envelope and shrink the window; the next timeout closes.
  const Bytes first = ch.outgoing().front().packed;
  for (int i = 0; i < 4; ++i) {
    auto again = ch.timeout(0);
    ASSERT_TRUE(again.has_value()) << i;
    EXPECT_EQ(**again, first);
    EXPECT_TRUE(ch.timed_out_sequences().empty());
  }
  EXPECT_EQ(ch.outgoing().front().tries, 5u);
  auto last = ch.timeout(0);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message(), "max retries exceeded");
  EXPECT_FALSE(ch.is_open());
  EXPECT_EQ(ch.send_tracked_with_max_envelope(TestMessage(kType, {1}), false, 0).error().message(),
            "channel is closed");
  EXPECT_EQ(ch.receive(numbered(0)).error().message(), "channel is closed");
}

// Envelopes proved out of order do not count as pending, but the sender never runs more than the
// receive window ahead of its oldest undelivered envelope: the receiver would drop what lies beyond.
TEST(ChannelSend, StaysWithinTheReceiveWindowOfTheOldestUndelivered) {
  platform::ManualClock clock;
  Channel ch(0.1, clock);
  for (int i = 0; i < 100 && ch.window() < 48; ++i) ch.delivered(0, 0.1);
  ASSERT_EQ(ch.window(), 48u);
  const TestMessage m(kType, {1});
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(ch.send_tracked_with_max_envelope(m, false, 0).has_value()) << i;
  for (std::uint16_t s = 1; s < 48; ++s) ch.delivered(s, 0.1);  // all but 0
  ASSERT_EQ(ch.pending(), 1u);
  ASSERT_EQ(ch.send_tracked_with_max_envelope(m, false, 0)->first, 48);  // 48 ahead of 0: in window
  EXPECT_TRUE(ch.send_tracked_with_max_envelope(m, false, 0).error().is<ChannelError::NotReady>());
  ch.delivered(0, 0.1);
  EXPECT_EQ(ch.send_tracked_with_max_envelope(m, false, 0)->first, 49);
}

TEST(ChannelTimeout, ResendShrinksWindow) {
  platform::ManualClock clock;
  Channel ch(0.1, clock);
  for (int i = 0; i < 10; ++i) ch.delivered(0, 0.1);  // window max 48, min 16
  ASSERT_EQ(ch.window(), 5u);
  ASSERT_EQ(ch.window_min(), 16u);
  ASSERT_TRUE(ch.send_tracked_with_max_envelope(TestMessage(kType, {1}), false, 0).has_value());
  ASSERT_TRUE(ch.timeout(0).has_value());
  EXPECT_EQ(ch.window(), 5u);  // not above the minimum
  EXPECT_EQ(ch.window_max(), 47u);
}

TEST(LinkChannelTest, WithoutKeysItActsClosed) {
  platform::ManualClock clock;
  auto ch = LinkChannel::new_encrypted_with_mdu(wire::LinkId{}, 431, std::nullopt, 0.1, clock);
  ASSERT_TRUE(ch.register_message_type(kType));
  EXPECT_EQ(ch.prepare_send_tracked(TestMessage(kType, {1})).error().message(), "channel is closed");
  // A plaintext envelope is not accepted as if it had been authenticated.
  EXPECT_EQ(ch.receive_data(numbered(0)).error().message(), "channel is closed");
  EXPECT_EQ(ch.timeout(0).error().message(), "channel is closed");
  EXPECT_EQ(ch.channel().next_sequence(), 0);
}

TEST(LinkChannelTest, EncryptsTracksHashesAndResends) {
  platform::ManualClock clock;
  auto keys = test_keys();
  auto sender = LinkChannel::new_encrypted_with_mdu(wire::LinkId{}, 431, keys.clone(), 0.1, clock);
  auto receiver = LinkChannel::new_encrypted_with_mdu(wire::LinkId{}, 431, keys.clone(), 0.1, clock);
  ASSERT_TRUE(receiver.register_message_type(kType));

  auto big = sender.prepare_send_tracked(TestMessage(kType, Bytes(426, 0)));
  EXPECT_TRUE(big.error().is<ChannelError::MessageTooLarge>());
  auto sent = sender.prepare_send_tracked(TestMessage(kType, {9, 9}));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->second, 0);
  EXPECT_EQ(sent->first.size(), 16u + 16u + 32u);  // 8-byte envelope, encrypted

  const PacketHashBytes h1 = crypto::sha256(sent->first);
  sender.track_outbound_packet_hash(h1, sent->second);
  clock.advance(sender.channel().timeout_duration(1));
  ASSERT_EQ(sender.timed_out_sequences(), std::vector<std::uint16_t>{0});
  auto resend = sender.timeout(0);
  ASSERT_TRUE(resend.has_value() && resend->has_value());
  EXPECT_NE(**resend, sent->first);  // a fresh IV
  const PacketHashBytes h2 = crypto::sha256(**resend);
  sender.track_outbound_packet_hash(h2, 0);
  EXPECT_EQ(sender.tracked_packets(), 2u);

  // Both copies decrypt to the same envelope; the second is a duplicate.
  EXPECT_EQ(receiver.receive_data(sent->first)->size(), 1u);
  EXPECT_TRUE(receiver.receive_data(**resend)->empty());
  Bytes tampered = sent->first;
  tampered[20] ^= 1;
  EXPECT_EQ(receiver.receive_data(tampered).error().message(), "channel is closed");

  // A proof of either packet delivers the envelope and forgets both hashes.
  EXPECT_FALSE(sender.delivered_by_packet_hash(PacketHashBytes{}, 0.1).has_value());
  EXPECT_EQ(sender.delivered_by_packet_hash(h2, 2000.0), std::optional<std::uint16_t>(0));
  EXPECT_EQ(sender.tracked_packets(), 0u);
  EXPECT_EQ(sender.channel().pending(), 0u);
  EXPECT_EQ(sender.channel().rtt(), 720.0);
  EXPECT_FALSE(sender.delivered_by_packet_hash(h1, 0.1).has_value());
}

TEST(ChannelHandlers, ExceptionsAreContained) {
  platform::ManualClock clock;
  Channel ch(0.1, clock);
  ASSERT_TRUE(ch.register_message_type(kType));
  bool second = false;
  ch.add_message_handler([](std::uint16_t, ByteSpan) -> bool { throw std::runtime_error("boom"); });
  ch.add_message_handler([&](std::uint16_t, ByteSpan) { return second = true; });
  platform::log::MemorySink sink;
  EXPECT_EQ(ch.receive(numbered(0))->size(), 1u);
  EXPECT_TRUE(second);
  EXPECT_EQ(sink.count("channel message handler panicked"), 1u);
}

// Two ends over an in-memory path that reorders everything and loses packets and proofs, for more
// than 65,536 messages: every message arrives once, in order, across the sequence wrap.
TEST(LinkChannelRun, ReorderingLossAndSequenceWrap) {
  platform::ManualClock clock;
  auto keys = test_keys();
  auto sender = LinkChannel::new_encrypted_with_mdu(wire::LinkId{}, 431, keys.clone(), 0.05, clock);
  auto receiver = LinkChannel::new_encrypted_with_mdu(wire::LinkId{}, 431, keys.clone(), 0.05, clock);
  ASSERT_TRUE(receiver.register_message_type(kType));

  constexpr std::uint32_t kMessages = 65536 + 700;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<std::uint8_t> transmissions(65536, 0);  // per sequence, in the current lap
  auto lose = [&](std::uint16_t seq) {
    // 5% loss each way; an envelope's fourth transmission always gets through, so the run
    // never hits the retry limit by bad luck.
    return transmissions[seq] < 4 && percent(rng) < 5;
  };

  struct InFlight {
    Bytes payload;
    std::uint16_t sequence;
  };
  std::vector<InFlight> forward;
  std::vector<std::pair<PacketHashBytes, std::uint16_t>> proofs;
  std::uint32_t next_message = 0;
  std::uint32_t received = 0;
  std::uint32_t resends = 0;
  std::uint32_t dropped = 0;

  auto put = [&](Bytes payload, std::uint16_t seq) {
    sender.track_outbound_packet_hash(crypto::sha256(payload), seq);
    transmissions[seq] += 1;
    forward.push_back({std::move(payload), seq});
  };

  for (int round = 0; round < 200000 && (received < kMessages || sender.channel().pending() > 0); ++round) {
    while (next_message < kMessages) {
      Bytes body(4);
      for (int i = 0; i < 4; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(next_message >> (24 - 8 * i));
      auto sent = sender.prepare_send_tracked(TestMessage(kType, body));
      if (!sent) {
        ASSERT_TRUE(sent.error().is<ChannelError::NotReady>()) << sent.error().message();
        break;
      }
      transmissions[sent->second] = 0;
      put(std::move(sent->first), sent->second);
      ++next_message;
    }
    for (std::uint16_t seq : sender.timed_out_sequences()) {
      auto again = sender.timeout(seq);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      ASSERT_TRUE(again->has_value());
      put(std::move(**again), seq);
      ++resends;
    }

    std::ranges::shuffle(forward, rng);
    for (auto& packet : forward) {
      if (lose(packet.sequence)) {
        ++dropped;
        continue;
      }
      auto got = receiver.receive_data(packet.payload);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      for (const auto& m : *got) {
        ASSERT_EQ(m.payload.size(), 4u);
        const std::uint32_t n = static_cast<std::uint32_t>(m.payload[0]) << 24 | m.payload[1] << 16 |
                                m.payload[2] << 8 | m.payload[3];
        ASSERT_EQ(n, received) << "out of order or duplicated";
        ++received;
      }
      proofs.emplace_back(crypto::sha256(packet.payload), packet.sequence);
    }
    forward.clear();

    std::ranges::shuffle(proofs, rng);
    for (const auto& [hash, seq] : proofs) {
      if (lose(seq)) {
        ++dropped;
        continue;
      }
      sender.delivered_by_packet_hash(hash, 0.05);
    }
    proofs.clear();
    // Everything not lost was proved within the round; a long step lets lost ones time out soon.
    clock.advance(500ms);
  }

  EXPECT_EQ(received, kMessages);
  EXPECT_EQ(sender.channel().pending(), 0u);
  EXPECT_TRUE(sender.channel().is_open());
  EXPECT_EQ(receiver.channel().next_expected(), static_cast<std::uint16_t>(kMessages));
  EXPECT_EQ(sender.channel().next_sequence(), static_cast<std::uint16_t>(kMessages));
  EXPECT_GT(dropped, 1000u);
  EXPECT_GT(resends, 1000u);
  EXPECT_EQ(sender.tracked_packets(), 0u);
}

}  // namespace
}  // namespace cvn::protocol::channel_test
