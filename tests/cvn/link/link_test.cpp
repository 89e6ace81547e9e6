// The link as a state machine: handshake through Link objects (and against a Python initiator),
// handshake refusals, keepalive, stale and close timings on a manual clock, identification and
// packet proofs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "link_fixture.hpp"

namespace cvn::link::link_test {
namespace {

using namespace std::chrono_literals;
using platform::hex::encode;
using test_support::LinkFixture;
namespace msgpack = platform::msgpack;

// Runs of spaces and newlines count as one separator, so no empty words come out, and a last word
// without a newline is still kept.
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  for (char c : s) {
    if (c == ' ' || c == '\n') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// Two links without keys do not count as equal: both must hold keys, so a handshake that derived
// nothing cannot pass this check.
bool same_keys(const std::optional<LinkKeys>& a, const std::optional<LinkKeys>& b) {
  return a && b && std::ranges::equal(a->token_key(), b->token_key());
}


class LinkTest : public LinkFixture {};

TEST_F(LinkTest, HandshakeReachesActiveWithEqualKeys) {
  platform::log::MemorySink sink(platform::log::Level::Debug);
  Link initiator = Link::new_initiator(dest_hash, 1, clock);
  EXPECT_EQ(initiator.state(), LinkState::Pending);
  ASSERT_EQ(initiator.handshake_payload().size(), 67u);
  EXPECT_EQ(Bytes(initiator.handshake_payload().end() - 3, initiator.handshake_payload().end()),
            (Bytes{0x20, 0x01, 0xF4}));
  // The initiator does not know the responder's ephemeral key until the proof arrives, so there is
  // nothing to derive from and encrypt has to fail.
  EXPECT_FALSE(initiator.session_keys().has_value());
  EXPECT_EQ(initiator.encrypt(Bytes{1}).error().message(), "encryption failed");

  auto responder = Link::new_responder(initiator.handshake_payload(), dest_key, dest_hash, 1, clock).value();
  // The request already carries the initiator's key, so the responder has session keys at once. It
  // still waits in Handshake until the RTT packet shows that the initiator has them too.
  EXPECT_EQ(responder.state(), LinkState::Handshake);
  EXPECT_EQ(responder.link_id(), initiator.link_id());
  ASSERT_EQ(responder.handshake_payload().size(), 99u);
  EXPECT_EQ(responder.establishment_cost(), 67u + 99u);
  EXPECT_TRUE(responder.session_keys().has_value());

  // The initiator measures its RTT from its creation to the accepted proof, so this advance
  // becomes the 300 ms checked below.
  clock.advance(300ms);
  auto rtt_packet = initiator.validate_proof(responder.handshake_payload(), dest_key.public_key(), dest_public());
  ASSERT_TRUE(rtt_packet.has_value()) << rtt_packet.error().message();
  EXPECT_EQ(initiator.state(), LinkState::Active);
  EXPECT_EQ(initiator.rtt(), std::optional<platform::Duration>(300ms));
  EXPECT_EQ(initiator.mdu(), 431u);
  EXPECT_EQ(initiator.establishment_cost(), 67u + 99u);
  // The rate is cost over RTT: 166 bytes in 0.3 s, about 553 bytes per second.
  EXPECT_DOUBLE_EQ(initiator.establishment_rate().value(), 166.0 / 0.3);
  auto active = sink.find("link state -> Active (initiator)");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->field("rtt_ms"), "300");
  EXPECT_EQ(active->field("link_id"), initiator.link_id().to_hex());

  // The RTT plaintext is one float 64.
  auto rtt_plain = responder.decrypt(*rtt_packet).value();
  ASSERT_EQ(rtt_plain.size(), 9u);
  // 0xCB is the MessagePack marker for a float 64, and 8 bytes of value follow it, which makes the
  // 9 bytes checked above.
  EXPECT_EQ(rtt_plain[0], 0xCB);

  // The packet reports 300 ms, but 400 ms have now passed since the responder was created, so the
  // two sources give different values.
  clock.advance(100ms);
  ASSERT_TRUE(responder.receive_rtt_packet(*rtt_packet).has_value());
  EXPECT_EQ(responder.state(), LinkState::Active);
  EXPECT_EQ(responder.rtt(), std::optional<platform::Duration>(400ms));  // measured beats reported
  // Only the responder adds the RTT packet to its cost. Its 9 bytes of plaintext become a 64-byte
  // token, so the sum is 230 here against 166 at the initiator.
  EXPECT_EQ(responder.establishment_cost(), 67u + 99u + rtt_packet->size());
  EXPECT_TRUE(sink.find("link state -> Active (responder)").has_value());

  EXPECT_TRUE(same_keys(initiator.session_keys(), responder.session_keys()));
  // The peer key the initiator keeps is the destination's long-term key, the one it checked the
  // proof with.
  EXPECT_EQ(initiator.peer_ed25519_public(), dest_public());
  auto token = initiator.encrypt(Bytes{7, 8, 9}).value();
  EXPECT_EQ(responder.decrypt(token).value(), (Bytes{7, 8, 9}));
}

// Python plays the initiator from its own secret: it checks our proof's signature over the link id
// it computed itself, derives the keys independently and sends the RTT packet.
TEST_F(LinkTest, ResponderAgreesWithIndependentInitiator) {
  const auto secret = crypto::X25519PrivateKey::generate();
  const auto seed = crypto::Ed25519PrivateKey::generate();
  // The script builds the request from the two secrets and prints it as hex in the first word of
  // its output.
  auto req = test::run_python("link_crosscheck.py",
                              "request " + encode(secret.secret_bytes()) + " " + encode(seed.seed()));
  ASSERT_EQ(req.exit_code, 0) << req.output;
  const Bytes request = platform::hex::decode(split_words(req.output).at(0)).value();
  ASSERT_EQ(request.size(), 67u);

  auto responder = Link::new_responder(request, dest_key, dest_hash, 2, clock).value();
  // The responder measures 2 s, less than the 5000 s the script is told to report, so the reported
  // value is the one that meets the cap.
  clock.advance(2s);
  // The arguments are the initiator's secret, the destination hash, the request, our proof, the
  // destination's public key and the RTT to report in seconds.
  auto fin = test::run_python("link_crosscheck.py", "finish " + encode(secret.secret_bytes()) + " " +
                                                        encode(dest_hash.bytes) + " " + encode(request) + " " +
                                                        encode(responder.handshake_payload()) + " " +
                                                        encode(dest_public()) + " 5000");
  ASSERT_EQ(fin.exit_code, 0) << fin.output;
  const auto words = split_words(fin.output);
  // The three words are the link id, the two key halves joined together, and the encrypted RTT
  // packet.
  ASSERT_EQ(words.size(), 3u) << fin.output;
  EXPECT_EQ(words[0], responder.link_id().to_hex());
  const auto keys = responder.session_keys().value();
  EXPECT_EQ(words[1], encode(keys.first_half()) + encode(keys.second_half()));

  ASSERT_TRUE(responder.receive_rtt_packet(platform::hex::decode(words[2]).value()).has_value());
  EXPECT_EQ(responder.state(), LinkState::Active);
  EXPECT_EQ(responder.rtt(), std::optional<platform::Duration>(720s));  // 5000 s reported, capped

  // A proof damaged in transit is refused there.
  Bytes bad(responder.handshake_payload().begin(), responder.handshake_payload().end());
  // Byte 3 lies in the signature, which fills the first 64 bytes, so the proof keeps its length
  // and its key and only the signature check can fail.
  bad[3] ^= 1;
  auto refused = test::run_python("link_crosscheck.py", "finish " + encode(secret.secret_bytes()) + " " +
                                                            encode(dest_hash.bytes) + " " + encode(request) + " " +
                                                            encode(bad) + " " + encode(dest_public()) + " 1");
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
}

TEST_F(LinkTest, ResponderRefusesBadRequests) {
  Link initiator = Link::new_initiator(dest_hash, 1, clock);
  Bytes request(initiator.handshake_payload().begin(), initiator.handshake_payload().end());

  // Replaces the three signalling bytes behind the two keys. The keys stay valid, so each refusal
  // below comes from the trailer alone.
  auto with_trailer = [&](std::array<std::uint8_t, 3> t) {
    Bytes r = request;
    std::copy(t.begin(), t.end(), r.begin() + 64);
    return r;
  };
  auto mode0 = Link::new_responder(with_trailer({0x00, 0x01, 0xF4}), dest_key, dest_hash, 1, clock);
  EXPECT_EQ(mode0.error().message(), "unsupported encryption mode: 0");
  EXPECT_TRUE(mode0.error().is<HandshakeError::UnsupportedMode>());
  auto mtu499 = Link::new_responder(with_trailer({0x20, 0x01, 0xF3}), dest_key, dest_hash, 1, clock);
  ASSERT_TRUE(mtu499.error().is<HandshakeError::Signalling>());
  EXPECT_TRUE(mtu499.error().get<HandshakeError::Signalling>()->error.is<wire::LinkSignallingError::InvalidMtu>());
  EXPECT_EQ(Link::new_responder(Bytes(10), dest_key, dest_hash, 1, clock).error().message(),
            "handshake data too short");
  EXPECT_EQ(Link::new_responder(Bytes(66), dest_key, dest_hash, 1, clock).error().message(),
            "invalid handshake data length: 66");

  // MTU 0 is accepted and the proof still signals MTU 500; a 64-byte request gives the same id.
  auto mtu0 = Link::new_responder(with_trailer({0x20, 0x00, 0x00}), dest_key, dest_hash, 1, clock);
  ASSERT_TRUE(mtu0.has_value());
  EXPECT_EQ(Bytes(mtu0->handshake_payload().end() - 3, mtu0->handshake_payload().end()), (Bytes{0x20, 0x01, 0xF4}));
  auto legacy = Link::new_responder(ByteSpan(request).first(64), dest_key, dest_hash, 1, clock);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->link_id(), initiator.link_id());
  // The cost follows the bytes really received: 64 for a request without a trailer, and 99 for the
  // proof, which carries one all the same.
  EXPECT_EQ(legacy->establishment_cost(), 64u + 99u);

  // A signer that refuses, and a signer used without a private key.
  const Signer refuse = [](ByteSpan) { return std::optional<crypto::Ed25519Signature>(); };
  // This entry point takes the destination's public key and a signing callback in place of the
  // private key. A callback that returns nothing ends the handshake with the signature error.
  auto refused = Link::new_responder_inner(request, dest_public(), dest_hash, 1, std::nullopt, refuse, clock);
  EXPECT_EQ(refused.error().message(), "invalid signature");
  std::size_t signed_length = 0;
  const Signer signer = [&](ByteSpan data) -> std::optional<crypto::Ed25519Signature> {
    signed_length = data.size();
    return dest_key.sign(data);
  };
  auto inner = Link::new_responder_inner(request, dest_public(), dest_hash, 1, std::nullopt, signer, clock);
  ASSERT_TRUE(inner.has_value());
  // 83 bytes are signed: the link id (16), the responder's X25519 key (32), the destination's
  // public key (32) and the trailer (3).
  EXPECT_EQ(signed_length, 83u);
  // nullopt was passed for the local key, so the link can answer the handshake but later needs a
  // callback to sign packet proofs.
  EXPECT_FALSE(inner->has_local_signing_key());
  // All responders here answer the same request, so the initiator, still Pending, can complete
  // with this one's proof.
  EXPECT_TRUE(initiator.validate_proof(inner->handshake_payload(), dest_key.public_key(), dest_public()).has_value());
}

TEST_F(LinkTest, InitiatorRefusesBadProofsAndChangesNothing) {
  Link initiator = Link::new_initiator(dest_hash, 1, clock);
  auto responder = Link::new_responder(initiator.handshake_payload(), dest_key, dest_hash, 1, clock).value();
  const Bytes proof(responder.handshake_payload().begin(), responder.handshake_payload().end());
  const auto key = dest_key.public_key();
  const auto other = crypto::Ed25519PrivateKey::generate();

  // In a proof the trailer starts at 96, behind the signature (64) and the X25519 key (32).
  auto with_trailer = [&](std::array<std::uint8_t, 3> t) {
    Bytes p = proof;
    std::copy(t.begin(), t.end(), p.begin() + 96);
    return p;
  };
  Bytes flipped = proof;
  flipped[10] ^= 1;
  struct Case {
    std::string name;
    Bytes proof;
    std::string error;
  };
  // The bytes 0x20 0x02 0x58 read as mode 1 and MTU 600, which gets the MTU error, while mode 0 is
  // reported as a bad signature. 95 bytes is one short of the smallest proof.
  const std::vector<Case> cases = {
      {"bad signature", flipped, "invalid signature"},
      {"mode 0", with_trailer({0x00, 0x01, 0xF4}), "invalid signature"},
      {"mtu 600", with_trailer({0x20, 0x02, 0x58}), "invalid Link MTU 600; expected zero or 500..=2097151"},
      {"short", Bytes(proof.begin(), proof.begin() + 95),
       "invalid Link signalling payload length 95; expected 96 or 99"},
  };
  // All cases share one initiator. That works only because a refused proof leaves it Pending and
  // without keys, so a bad proof cannot spoil the link for the good one used further down.
  for (const auto& c : cases) {
    auto r = initiator.validate_proof(c.proof, key, dest_public());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(initiator.state(), LinkState::Pending) << c.name;
    EXPECT_FALSE(initiator.session_keys().has_value()) << c.name;
  }
  // Signed by another key.
  EXPECT_EQ(initiator.validate_proof(proof, other.public_key(), other.public_key().to_bytes()).error().message(),
            "invalid signature");
  // A proof to a responder link.
  EXPECT_EQ(responder.validate_proof(proof, key, dest_public()).error().message(), "invalid signature");

  // A 96-byte proof is checked over 80 bytes: signed without the trailer, it is accepted.
  Bytes signed_data(initiator.link_id().bytes.begin(), initiator.link_id().bytes.end());
  // The signed data is the link id, then the responder's X25519 key from proof bytes 64 to 96,
  // then the destination's public key: 16 + 32 + 32 = 80.
  signed_data.insert(signed_data.end(), proof.begin() + 64, proof.begin() + 96);
  const auto pub = dest_public();
  signed_data.insert(signed_data.end(), pub.begin(), pub.end());
  ASSERT_EQ(signed_data.size(), 80u);
  const auto legacy_sig = dest_key.sign(signed_data);
  Bytes legacy(legacy_sig.begin(), legacy_sig.end());
  legacy.insert(legacy.end(), proof.begin() + 64, proof.begin() + 96);
  // The 99-byte proof's signature does not cover a 96-byte proof.
  EXPECT_FALSE(initiator.validate_proof(ByteSpan(proof).first(96), key, dest_public()).has_value());
  ASSERT_TRUE(initiator.validate_proof(legacy, key, dest_public()).has_value());
  // The shorter proof carries the same X25519 key as the long one, so the initiator arrives at the
  // responder's session keys.
  EXPECT_TRUE(same_keys(initiator.session_keys(), responder.session_keys()));

  // A repeated proof on the Active link changes nothing.
  auto keys_before = initiator.session_keys();
  // This proof is correctly signed and would have been accepted while the link was Pending. The
  // state alone makes it fail now, so a duplicate cannot replace the keys.
  EXPECT_EQ(initiator.validate_proof(proof, key, dest_public()).error().message(), "invalid signature");
  EXPECT_TRUE(same_keys(initiator.session_keys(), keys_before));
}

TEST_F(LinkTest, RttPacketContents) {
  struct Case {
    std::string name;
    Bytes plain;
    std::optional<platform::Duration> rtt;  // with 1 s measured
  };
  // The RTT is the larger of the reported and the measured value, at most 720 s: 0.5 against 1
  // gives 1, 3 gives 3, 5000 gives 720. A negative report loses to the measured second. Integers
  // and both float widths are read; other content leaves the RTT unset. 0xC1 is the byte
  // MessagePack never uses.
  const std::vector<Case> cases = {
      {"float", msgpack::Writer().f64(0.5).take(), 1s},
      {"reported above measured", msgpack::Writer().f64(3.0).take(), 3s},
      {"capped", msgpack::Writer().f64(5000.0).take(), 720s},
      {"negative", msgpack::Writer().f64(-2.0).take(), 1s},
      {"integer", msgpack::Writer().uint64(2).take(), 2s},
      {"float 32", msgpack::Writer().f32(1.5F).take(), 1500ms},
      {"not a number", msgpack::Writer().str("x").take(), std::nullopt},
      {"undecodable", Bytes{0xC1}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A link takes its RTT packet only in Handshake, so every case needs a new pair.
    Link initiator = Link::new_initiator(dest_hash, 1, clock);
    auto responder = Link::new_responder(initiator.handshake_payload(), dest_key, dest_hash, 1, clock).value();
    clock.advance(1s);
    // Both ends share the same keys, so the responder's own can stand for the initiator's, which
    // never completes its side here.
    const Bytes token = link_encrypt(responder.session_keys().value(), c.plain).value();
    // Even content that cannot be read activates the link: a token that decrypts is enough to show
    // that the peer holds the keys.
    ASSERT_TRUE(responder.receive_rtt_packet(token).has_value()) << c.name;
    EXPECT_EQ(responder.state(), LinkState::Active) << c.name;
    EXPECT_EQ(responder.rtt(), c.rtt) << c.name;
    EXPECT_EQ(responder.activated(), clock.now()) << c.name;
  }

  // A token that does not decrypt leaves the link in Handshake but counts its bytes.
  Link initiator = Link::new_initiator(dest_hash, 1, clock);
  auto responder = Link::new_responder(initiator.handshake_payload(), dest_key, dest_hash, 1, clock).value();
  const auto cost = responder.establishment_cost();
  EXPECT_EQ(responder.receive_rtt_packet(Bytes(64, 0)).error().message(), "invalid signature");
  EXPECT_EQ(responder.state(), LinkState::Handshake);
  // The 64 bytes are counted before decryption is known to work, so failed attempts raise the cost
  // too.
  EXPECT_EQ(responder.establishment_cost(), cost + 64);
  // RTT packets travel from initiator to responder only, so the initiator refuses to take one.
  EXPECT_EQ(initiator.receive_rtt_packet(Bytes(64, 0)).error().message(), "invalid signature");
}

TEST_F(LinkTest, EstablishmentTimeouts) {
  struct Case {
    bool initiator;
    std::uint8_t hops;
    platform::Duration timeout;
  };
  // The timeout is 6 s per hop, with 0 hops counted as 1. The responder adds 360 s: 5 hops give 30
  // s for the initiator and 390 s for the responder.
  const Case cases[] = {{true, 0, 6s}, {true, 1, 6s}, {true, 5, 30s}, {false, 1, 366s}, {false, 5, 390s}};
  for (const auto& c : cases) {
    // The initiator is made in both cases, because a responder can only be built from its payload.
    Link initiator = Link::new_initiator(dest_hash, c.hops, clock);
    Link link = c.initiator ? std::move(initiator)
                            : Link::new_responder(initiator.handshake_payload(), dest_key, dest_hash, c.hops, clock)
                                  .value();
    EXPECT_EQ(link.establishment_timeout(), c.timeout);
    clock.advance(c.timeout);
    // At exactly the timeout the link still lives; it closes one nanosecond later, since the
    // elapsed time must exceed the limit.
    EXPECT_EQ(link.tick().code(), 0);
    clock.advance(1ns);
    EXPECT_EQ(link.tick().code(), 4);
    EXPECT_EQ(link.state(), LinkState::Closed);
    EXPECT_EQ(link.close_reason(), CloseReason::Timeout);
    // Closing drops the ephemeral and the session keys, so a timed-out link cannot be completed by
    // a late proof.
    EXPECT_FALSE(link.has_ephemeral_keys());
    EXPECT_FALSE(link.session_keys().has_value());
    // The timeout is reported once; a Closed link has nothing more to report on later ticks.
    EXPECT_EQ(link.tick().code(), 0);
  }

  Link link = Link::new_initiator(dest_hash, 1, clock);
  // A negative number, NaN and a value too large for a duration return true and leave the timeout
  // at 6 s. An extension that is applied returns false, as with 10.5 s below: 6 + 10.5 = 16.5 s.
  EXPECT_TRUE(link.try_extend_establishment_timeout(-1.0));
  EXPECT_TRUE(link.try_extend_establishment_timeout(std::nan("")));
  EXPECT_TRUE(link.try_extend_establishment_timeout(1e30));
  EXPECT_EQ(link.establishment_timeout(), 6s);
  EXPECT_FALSE(link.try_extend_establishment_timeout(10.5));
  EXPECT_EQ(link.establishment_timeout(), 16500ms);
}

TEST_F(LinkTest, KeepaliveTimingFromRtt) {
  struct Case {
    platform::Duration rtt;
    platform::Duration interval;
  };
  // The intervals fit RTT x 360 / 1.75, held between 5 s and 360 s. 10 ms would give about 2 s and
  // is raised to 5 s, 1 s gives 205.7 s, and 3 s would give about 617 s and is cut to 360 s.
  const Case cases[] = {{10ms, 5s}, {1s, platform::duration_from_secs_f64(205.71428571428572)}, {3s, 360s}};
  for (const auto& c : cases) {
    KeepaliveState k(true, clock);
    k.update_from_rtt(c.rtt);
    EXPECT_NEAR(platform::duration_as_secs_f64(k.interval), platform::duration_as_secs_f64(c.interval), 1e-6);
    EXPECT_EQ(k.stale_time, 2 * k.interval);
    EXPECT_LE(k.jitter, k.interval / 10);
    const auto eff = k.effective_interval();
    // Jitter shifts the interval by up to a tenth either way but never below 5 s. With the 5 s
    // interval the result therefore lies between 5 and 5.5 s.
    EXPECT_GE(eff, std::max<platform::Duration>(k.interval - k.interval / 10, 5s));
    EXPECT_LE(eff, k.interval + k.interval / 10);
  }
}

TEST_F(LinkTest, InitiatorSendsKeepalivesOnlyWhenIdleAndResponderNever) {
  // Zero RTT: interval 5 s, stale 10 s, and creation and activation at the same instant.
  auto [initiator, responder] = establish(0ns);
  // The jitter differs from link to link, so the test reads the effective interval and steps
  // relative to it instead of using a fixed time.
  const auto eff = initiator.keepalive().effective_interval();
  ASSERT_GE(eff, 4500ms);
  ASSERT_LE(eff, 5500ms);

  clock.advance(eff - 1ms);
  EXPECT_EQ(initiator.tick().code(), 0);
  EXPECT_EQ(responder.tick().code(), 0);
  clock.advance(1ms);
  // Code 1 means a keepalive is due, and it comes at exactly the effective interval. The responder
  // has been idle just as long and reports nothing.
  EXPECT_EQ(initiator.tick().code(), 1);
  EXPECT_EQ(responder.tick().code(), 0);
  // Once, then only after a further effective interval (traffic keeps the link from going stale).
  initiator.record_inbound();
  EXPECT_EQ(initiator.tick().code(), 0);
  // Two effective intervals can reach the stale time of 10 s. Without the inbound traffic recorded
  // above, the next ticks could report a stale link instead of a keepalive.
  clock.advance(eff - 1ms);
  EXPECT_EQ(initiator.tick().code(), 0);
  clock.advance(1ms);
  EXPECT_EQ(initiator.tick().code(), 1);

  EXPECT_FALSE(initiator.should_respond_to_keepalive());
  EXPECT_TRUE(responder.should_respond_to_keepalive());  // nothing sent yet
  // With nothing sent so far the idle time is the largest duration, so the first keepalive is
  // answered whatever the interval is.
  EXPECT_EQ(responder.no_outbound_for(), platform::max_duration());
  // Any recent outbound packet already tells the peer that this end is alive, so no answer is
  // needed until a full interval has passed without sending.
  responder.record_tx(20);
  EXPECT_FALSE(responder.should_respond_to_keepalive());
  EXPECT_EQ(responder.tx_bytes(), 20u);
  EXPECT_EQ(responder.tx_packets(), 1u);
  clock.advance(responder.keepalive().interval);
  EXPECT_TRUE(responder.should_respond_to_keepalive());
  initiator.record_tx_keepalive(1);
  EXPECT_EQ(initiator.keepalive().last_keepalive_sent, clock.now());
}

TEST_F(LinkTest, StaleThenRecoveredThenClosedWithPayload) {
  auto [initiator, responder] = establish(10ms);  // stale time 10 s on both ends
  // An RTT of 10 ms lands on the 5 s lower limit for the interval, and the stale time is twice
  // that.
  ASSERT_EQ(responder.keepalive().stale_time, 10s);

  clock.advance(10s - 1ms);
  EXPECT_EQ(responder.tick().code(), 0);
  clock.advance(1ms);
  // Code 2 reports the change to Stale, and it comes at exactly the stale time, not after it.
  EXPECT_EQ(responder.tick().code(), 2);
  EXPECT_EQ(responder.state(), LinkState::Stale);

  // Inbound traffic brings the link back to Active directly, without waiting for a tick, and
  // clears the stale mark.
  responder.record_inbound();
  EXPECT_EQ(responder.state(), LinkState::Active);
  EXPECT_FALSE(responder.stale_since().has_value());

  // A proof counts as activity too.
  clock.advance(9s);
  responder.keepalive().record_proof();
  // 18 s have now passed since the last inbound packet but only 9 s since the proof, so the link
  // stays Active. One more second makes 10 and it goes stale.
  clock.advance(9s);
  EXPECT_EQ(responder.tick().code(), 0);
  clock.advance(1s);
  EXPECT_EQ(responder.tick().code(), 2);

  // Stale deadline: 4 x RTT + 5 s.
  const auto deadline = 4 * responder.rtt().value() + 5s;
  // With an RTT of 10 ms the deadline is 40 ms + 5 s = 5.04 s, counted from the tick that found
  // the link stale.
  clock.advance(deadline - 1ms);
  EXPECT_EQ(responder.tick().code(), 0);
  clock.advance(1ms);
  auto closed = responder.tick();
  ASSERT_EQ(closed.code(), 3);
  // The payload refers into closed, which must stay alive while it is used. Its plaintext is the
  // 16-byte link id: padded to 32 and with 48 bytes of framing, that makes 80.
  const Bytes& payload = closed.get<LinkTickOutcome::StaleClosed>()->close_payload;
  EXPECT_EQ(payload.size(), 80u);
  EXPECT_EQ(responder.state(), LinkState::Closed);
  EXPECT_EQ(responder.close_reason(), CloseReason::Timeout);

  // The peer closes on that payload.
  EXPECT_TRUE(initiator.receive_teardown(payload));
  // The initiator has been silent for longer than its own stale time, yet it was still open until
  // now because it was never ticked: stale and timeout changes happen only in tick.
  EXPECT_EQ(initiator.state(), LinkState::Closed);
  EXPECT_EQ(initiator.close_reason(), CloseReason::DestinationClosed);
}

TEST_F(LinkTest, StaleWithoutRttClosesAfterNineSeconds) {
  Link initiator = Link::new_initiator(dest_hash, 1, clock);
  auto responder = Link::new_responder(initiator.handshake_payload(), dest_key, dest_hash, 1, clock).value();
  // 0xC0 is MessagePack nil. It decrypts and decodes but is no number, so the link becomes Active
  // without an RTT.
  ASSERT_TRUE(responder.receive_rtt_packet(link_encrypt(responder.session_keys().value(), Bytes{0xC0}).value()));
  ASSERT_FALSE(responder.rtt().has_value());
  // Without an RTT the interval stays at 360 s, which makes the stale time 720 s.
  clock.advance(720s);
  EXPECT_EQ(responder.tick().code(), 2);
  // The wait before closing is then 9 s, the same as the formula 4 x RTT + 5 s gives for an RTT of
  // 1 s.
  clock.advance(9s - 1ns);
  EXPECT_EQ(responder.tick().code(), 0);
  clock.advance(1ns);
  EXPECT_EQ(responder.tick().code(), 3);
}

TEST_F(LinkTest, TeardownAndClose) {
  auto [initiator, responder] = establish();
  // A plaintext shorter than the link id, or another link's id, is not a teardown.
  EXPECT_FALSE(responder.receive_teardown(initiator.encrypt(Bytes(15, 0)).value()));
  EXPECT_FALSE(responder.receive_teardown(initiator.encrypt(Bytes(16, 0)).value()));
  // 80 bytes is the right size for a teardown, but these do not decrypt, so the link stays open.
  EXPECT_FALSE(responder.receive_teardown(Bytes(80, 0)));
  EXPECT_EQ(responder.state(), LinkState::Active);

  platform::log::MemorySink sink(platform::log::Level::Debug);
  // The payload is encrypted before the keys are dropped. It has to be taken from this call,
  // because a closed link cannot produce it again.
  auto payload = initiator.teardown(CloseReason::InitiatorClosed);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 80u);
  EXPECT_EQ(sink.find("link state -> Closed")->field("reason"), "InitiatorClosed");
  EXPECT_EQ(initiator.state(), LinkState::Closed);
  EXPECT_FALSE(initiator.session_keys().has_value());
  EXPECT_FALSE(initiator.peer_ed25519_public().has_value());
  // The first reason stands: a second teardown gives no payload, and neither it nor mark_closed
  // changes what was recorded.
  EXPECT_FALSE(initiator.teardown(CloseReason::Timeout).has_value());
  EXPECT_EQ(initiator.close_reason(), CloseReason::InitiatorClosed);
  initiator.mark_closed(CloseReason::Timeout);
  EXPECT_EQ(initiator.close_reason(), CloseReason::InitiatorClosed);

  EXPECT_TRUE(responder.receive_teardown(*payload));
  // The receiving end records DestinationClosed even though the initiator closed the link; the
  // sender's own reason is not part of the payload.
  EXPECT_EQ(responder.close_reason(), CloseReason::DestinationClosed);
  EXPECT_FALSE(responder.has_local_signing_key());
  EXPECT_FALSE(responder.receive_teardown(*payload));  // no keys any more
}

TEST_F(LinkTest, Identification) {
  auto [initiator, responder] = establish();
  const auto id_key = crypto::Ed25519PrivateKey::generate();
  // An identity is 64 bytes, X25519 key first and Ed25519 key second. The signature is checked
  // against the second half.
  IdentityPublicKey identity{};
  std::fill_n(identity.begin(), 32, 0x11);  // the X25519 half is carried, not checked
  const auto ed = id_key.public_key().to_bytes();
  std::copy(ed.begin(), ed.end(), identity.begin() + 32);

  auto payload = initiator.identify(identity, id_key);
  ASSERT_TRUE(payload.has_value());
  // The plaintext is the identity (64) and a signature (64). 128 is a whole number of blocks, so
  // padding adds a full one: 144.
  EXPECT_EQ(payload->size(), 16u + 144u + 32u);  // 128 bytes of plaintext
  // Identification goes one way, from initiator to responder. Used the other way round, each call
  // fails with the ordinary encryption or decryption error.
  EXPECT_EQ(responder.identify(identity, id_key).error().message(), "encryption failed");
  EXPECT_EQ(initiator.handle_identification(*payload).error().message(), "decryption failed");

  Bytes tampered = *payload;
  // Byte 40 lies in the ciphertext, so this one already fails at decryption, before any signature
  // is looked at.
  tampered[40] ^= 1;
  EXPECT_FALSE(responder.handle_identification(tampered).has_value());
  // Signed by a key other than the one carried.
  const auto other_key = crypto::Ed25519PrivateKey::generate();
  // This payload decrypts correctly, since the real initiator made it. It is refused because the
  // signature does not match the Ed25519 key it carries.
  auto forged = initiator.identify(identity, other_key).value();
  EXPECT_FALSE(responder.handle_identification(forged).has_value());
  EXPECT_FALSE(responder.identified());

  EXPECT_EQ(responder.handle_identification(*payload).value(), identity);
  EXPECT_TRUE(responder.identified());

  // A second, different identification returns the first.
  IdentityPublicKey second = identity;
  const auto other_ed = other_key.public_key().to_bytes();
  std::copy(other_ed.begin(), other_ed.end(), second.begin() + 32);
  // This one is properly signed with its own key, so only the rule that the first identity stays
  // for the life of the link can explain the result below.
  auto again = initiator.identify(second, other_key).value();
  EXPECT_EQ(responder.handle_identification(again).value(), identity);
  EXPECT_EQ(responder.remote_identity(), identity);
}

TEST_F(LinkTest, PacketProofs) {
  auto [initiator, responder] = establish(100ms);
  PacketHashBytes hash{};
  hash.fill(0x77);
  PacketHashBytes other_hash{};

  auto from_initiator = initiator.prove_packet_with_local_signer(hash).value();
  // A proof is the 32-byte packet hash followed by the 64-byte signature.
  ASSERT_EQ(from_initiator.size(), 96u);
  EXPECT_TRUE(responder.validate_peer_packet_proof(hash, from_initiator).has_value());
  auto from_responder = responder.prove_packet_with_local_signer(hash).value();
  EXPECT_TRUE(initiator.validate_packet_proof(hash, from_responder));
  // The responder's proof is the destination's signature.
  EXPECT_TRUE(dest_key.public_key().verify(hash, *reinterpret_cast<const crypto::Ed25519Signature*>(
                                                     from_responder.data() + 32)));
  const Signer signer = [&](ByteSpan d) -> std::optional<crypto::Ed25519Signature> { return dest_key.sign(d); };
  // Ed25519 signatures are deterministic, so signing through the callback with the same key gives
  // the same bytes as the local key.
  EXPECT_EQ(responder.prove_responder_packet_with(hash, signer).value(), from_responder);

  Bytes bad_sig = from_initiator;
  // Byte 50 lies behind the 32-byte hash, so the hash still matches and the failure comes from the
  // signature.
  bad_sig[50] ^= 1;
  struct Case {
    PacketHashBytes expected;
    Bytes proof;
    std::string error;
  };
  // Length, hash and signature each have their own error. In the second case the signature is good
  // for the hash it carries, but the caller expected another packet.
  const std::vector<Case> cases = {
      {hash, Bytes(95, 0x77), "invalid proof length"},
      {other_hash, from_initiator, "packet hash mismatch"},
      {hash, bad_sig, "invalid signature"},
      {hash, from_responder, "invalid signature"},  // signed by the other end's key
  };
  for (const auto& c : cases) {
    auto r = responder.validate_peer_packet_proof(c.expected, c.proof);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }

  EXPECT_TRUE(initiator.prove_responder_packet_with(hash, signer).error().is<LinkProofError::NotResponder>());
  EXPECT_TRUE(responder.encode_packet_proof(hash, std::nullopt).error().is<LinkProofError::MissingSigningKey>());

  Link pending = Link::new_initiator(dest_hash, 1, clock);
  EXPECT_EQ(pending.prove_packet_with_local_signer(hash).error().message(), "invalid link state: Pending");
  // The initiator learns the peer's key from an accepted proof, so a Pending link has nothing to
  // check against.
  EXPECT_TRUE(pending.validate_peer_packet_proof(hash, from_initiator).error().is<LinkProofError::PeerKeyUnavailable>());

  // A responder that signs through its identity has no local key; in Handshake it may still prove.
  auto inner = Link::new_responder_inner(pending.handshake_payload(), dest_public(), dest_hash, 1, std::nullopt,
                                         signer, clock)
                   .value();
  EXPECT_TRUE(inner.prove_packet_with_local_signer(hash).error().is<LinkProofError::MissingSigningKey>());
  EXPECT_TRUE(inner.prove_responder_packet_with(hash, signer).has_value());

  // The wait is 6 x RTT: 100 ms gives 600 ms. Without an RTT it is 3 s, and an RTT of zero gives
  // the lower limit of 5 ms instead of no wait at all.
  EXPECT_EQ(initiator.packet_proof_timeout(), 600ms);
  EXPECT_EQ(pending.packet_proof_timeout(), 3s);
  auto [fast, fast_responder] = establish(0ns);
  EXPECT_EQ(fast.packet_proof_timeout(), 5ms);
}

TEST_F(LinkTest, CountersAndResourceLists) {
  auto [initiator, responder] = establish();
  responder.record_rx(100);
  responder.record_rx(50);
  EXPECT_EQ(responder.rx_bytes(), 150u);
  EXPECT_EQ(responder.rx_packets(), 2u);
  clock.advance(5s);
  EXPECT_GE(responder.no_data_for(), 5s);

  ResourceHash a{};
  a.fill(1);
  ResourceHash b{};
  b.fill(2);
  // The same hash goes in twice and is also tracked as outgoing. One untrack must clear it from
  // both lists and leave b alone.
  initiator.track_incoming_resource(a);
  initiator.track_incoming_resource(a);
  initiator.track_outgoing_resource(a);
  initiator.track_outgoing_resource(b);
  initiator.untrack_resource(a);
  EXPECT_TRUE(initiator.incoming_resources().empty());
  EXPECT_EQ(initiator.outgoing_resources(), std::vector<ResourceHash>{b});
  initiator.close(CloseReason::InitiatorClosed);
  EXPECT_EQ(initiator.outgoing_resources().size(), 1u);  // lists survive the close
}

// The MDU is the largest plaintext one encrypted packet carries: zero wherever an MTU leaves no
// whole 16-byte block for it, never a wrapped size.
TEST(LinkMdu, ZeroBelowTheSmallestUsableMtu) {
  // The sizes fit this rule: take 68 from the MTU, round down to whole 16-byte blocks, and give
  // one byte to padding. 84 leaves one block and 15 bytes, 99 still one, 100 two and 31 bytes, 500
  // leaves 432 and 431 bytes. 83 leaves no whole block, so the result is 0.
  const struct {
    std::uint32_t mtu;
    std::size_t mdu;
  } cases[] = {{0, 0}, {67, 0}, {68, 0}, {75, 0}, {83, 0}, {84, 15}, {99, 15}, {100, 31}, {500, 431}};
  for (const auto& c : cases) EXPECT_EQ(link_mdu(c.mtu), c.mdu) << "mtu " << c.mtu;
}

}  // namespace
}  // namespace cvn::link::link_test
