// Destinations: hashes checked against Python's hashlib, creation rules, decryption by type,
// proofs, links, request handlers, and announce packets with their time checks and cache.
#include <gtest/gtest.h>

#include <unordered_set>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"
#include "cvn/wire/header.hpp"

namespace cvn::identity::destination_test {
namespace {

using cvn::test::trimmed;

namespace hex = platform::hex;

// Runs destinations through their whole use: hashing and creation, opening packets, proofs, links,
// request handlers and announces. A destination created with a supplied identity keeps only its
// hash, so the tests hand the identity in again on each call that decrypts, proves or announces,
// and a wrong one is refused. Settings such as `ratchets_enabled`, `proof_strategy` and the
// callbacks are changed on one object step by step, so the order of lines within a test matters.
// Announces are built by `create_announce_at`, wrapped in a packet by `announce_packet`, and kept
// for a short time when a request tag is given. Clock values are passed in as arguments, so expiry
// is tested without waiting.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes the identity by value and moves it into `create`, so callers that still need theirs pass
// `id.clone()`.
Destination make(std::optional<Identity> id, Direction dir, DestinationType type, std::string name) {
  auto d = Destination::create(std::move(id), dir, type, std::move(name));
  // The streamed message is evaluated only when the check fails, so `error()` is not called on a
  // result that holds a value.
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return std::move(*d);
}

TEST(DestinationHashes, MatchPythonHashlib) {
  const auto id = Identity::generate();
  struct Case {
    std::string name;
    std::optional<wire::IdentityHash> identity_hash;
  };
  // Cases with an identity hash are built below as outbound SINGLE, which requires an identity;
  // the others as PLAIN, which refuses one. The accented name takes several bytes per letter in
  // UTF-8, so it shows that both sides hash bytes and not characters.
  const std::vector<Case> cases = {
      {"cvntransport.path.request", std::nullopt},
      {"cvntransport.tunnel.synthesize", std::nullopt},
      {"epistra.delivery", id.hash()},
      {"example_utilities.echo.request", id.hash()},
      {"", std::nullopt},
      {"ünïcode.näme", id.hash()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hex carries the name's bytes to the script unchanged. The second argument is left out when
    // there is no identity hash, so the script hashes the name alone.
    std::string args = "'" + hex::encode(bytes_of(c.name)) + "'";
    if (c.identity_hash) args += " " + c.identity_hash->to_hex();
    auto py = test::run_python("announce_crosscheck.py", "hashes " + args);
    ASSERT_EQ(py.exit_code, 0) << py.output;
    const NameHash nh = name_hash::name_hash(c.name);
    const wire::DestHash dh = Destination::hash_from_name_and_identity(c.name, c.identity_hash);
    // The script prints the name hash, a space, then the destination hash.
    EXPECT_EQ(trimmed(py.output), hex::encode(nh) + " " + dh.to_hex());

    // A destination of the matching kind stores the same hashes.
    auto d = c.identity_hash ? make(id.clone(), Direction::Outbound, DestinationType::Single, c.name)
                             : make(std::nullopt, Direction::Inbound, DestinationType::Plain, c.name);
    EXPECT_EQ(d.hash(), dh);
    EXPECT_EQ(d.name_hash(), nh);
  }
  // The path-request destination, fixed here so a change of the hash rule shows.
  EXPECT_EQ(Destination::hash_from_name_and_identity("cvntransport.path.request", std::nullopt).to_hex(),
            "b46ede665a4814a2a4e5baae476c97c5");
}

TEST(DestinationCreate, RulesByTypeAndDirection) {
  const auto id = Identity::generate();
  const std::string hash_hex = id.hash().to_hex();

  // Inbound SINGLE without an identity makes one and keeps it, which is the case where
  // `identity()` is not null.
  auto fresh = make(std::nullopt, Direction::Inbound, DestinationType::Single, "app.aspect");
  ASSERT_NE(fresh.identity(), nullptr);
  const std::string fresh_hex = fresh.identity()->hash().to_hex();
  // The full name ends in the identity hash, but the destination hash checked below is taken over
  // the bare "app.aspect" and the identity hash, not over this longer name.
  EXPECT_EQ(fresh.full_name(), "app.aspect." + fresh_hex);
  EXPECT_EQ(fresh.identity_hash(), fresh.identity()->hash());
  EXPECT_EQ(fresh.hash(), Destination::hash_from_name_and_identity("app.aspect", fresh.identity()->hash()));

  auto given = make(id.clone(), Direction::Inbound, DestinationType::Single, "app.aspect");
  EXPECT_EQ(given.identity(), nullptr) << "a supplied identity is not stored";
  // The hash outlives the identity itself; it is what later calls compare the passed identity
  // with.
  EXPECT_EQ(given.identity_hash(), id.hash());
  EXPECT_EQ(given.full_name(), "app.aspect." + hash_hex);

  auto group = make(id.clone(), Direction::Outbound, DestinationType::Group, "grp");
  EXPECT_EQ(group.hash(), Destination::hash_from_name_and_identity("grp", id.hash()));

  auto plain = make(std::nullopt, Direction::Outbound, DestinationType::Plain, "open.thing");
  EXPECT_EQ(plain.full_name(), "open.thing");
  EXPECT_FALSE(plain.identity_hash().has_value());
  EXPECT_EQ(plain.hash(), Destination::hash_from_name_and_identity("open.thing", std::nullopt));

  // LINK takes an identity or goes without one; the two hashes differ because the identity hash
  // goes into the first alone.
  auto link_with = make(id.clone(), Direction::Outbound, DestinationType::Link, "l");
  EXPECT_EQ(link_with.hash(), Destination::hash_from_name_and_identity("l", id.hash()));
  EXPECT_EQ(link_with.identity(), nullptr);
  auto link_without = make(std::nullopt, Direction::Outbound, DestinationType::Link, "l");
  EXPECT_EQ(link_without.hash(), Destination::hash_from_name_and_identity("l", std::nullopt));

  // An outbound SINGLE stands for someone else's destination, so unlike the inbound case no
  // identity can be made up for it.
  auto out_missing = Destination::create(std::nullopt, Direction::Outbound, DestinationType::Single, "x");
  ASSERT_FALSE(out_missing.has_value());
  EXPECT_EQ(out_missing.error().message(), "outbound SINGLE destination requires an identity");
  auto plain_with = Destination::create(id.clone(), Direction::Inbound, DestinationType::Plain, "x");
  ASSERT_FALSE(plain_with.has_value());
  EXPECT_EQ(plain_with.error().message(), "PLAIN destination cannot have an identity");

  // Defaults the other tests rely on: no proofs, link requests accepted, ratchets off.
  EXPECT_EQ(fresh.proof_strategy, ProofStrategy::ProveNone);
  EXPECT_TRUE(fresh.accepts_link_requests);
  EXPECT_FALSE(fresh.ratchets_enabled);
  EXPECT_FALSE(fresh.enforce_ratchets);
  EXPECT_TRUE(fresh.links().empty());
}

TEST(DestinationDecrypt, ByType) {
  const auto id = Identity::generate();
  const auto other = Identity::generate();
  auto single = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc");
  const Bytes plain = bytes_of("hello there");
  const Bytes ct = id.encrypt(plain).value();

  // The identity is passed in because `single` holds only its hash.
  auto opened = single.decrypt_with_ratchet_id(ct, &id, std::nullopt);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->plaintext, plain);

  // The cast gives both list entries the same type; a bare `nullptr` beside `&other` would leave
  // the loop's list without one. A missing identity and a foreign one give the same error.
  for (const Identity* wrong : {&other, static_cast<const Identity*>(nullptr)}) {
    auto r = single.decrypt_with_ratchet_id(ct, wrong, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "identity does not address this destination");
  }
  Bytes damaged = ct;
  // One changed bit at the end is enough, since the ciphertext is authenticated: the result is an
  // error and not garbled plaintext.
  damaged.back() ^= 1;
  auto bad = single.decrypt_with_ratchet_id(damaged, &id, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "identity error: decryption failed");

  auto plain_dest = make(std::nullopt, Direction::Inbound, DestinationType::Plain, "p");
  // PLAIN hands the payload back as it came. The ciphertext serves here as arbitrary bytes, and no
  // identity is needed.
  EXPECT_EQ(plain_dest.decrypt_with_ratchet_id(ct, nullptr, std::nullopt).value().plaintext, ct);
  // Both are refused even though the right identity is given, so the type decides before any key
  // is tried.
  for (auto type : {DestinationType::Group, DestinationType::Link}) {
    auto d = make(id.clone(), Direction::Inbound, type, "g");
    auto r = d.decrypt_with_ratchet_id(ct, &id, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "encryption not available for this destination type");
  }
}

TEST(DestinationDecrypt, RatchetSecretsAreUsedOnlyWhenEnabled) {
  const auto id = Identity::generate();
  auto d = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc");
  std::vector<crypto::X25519PrivateKey> ring;
  ring.push_back(crypto::X25519PrivateKey::generate());
  // Encrypted to the ratchet's public key, so the identity's own key cannot open it.
  const Bytes to_ratchet = id.encrypt(bytes_of("r"), ring[0].public_key()).value();
  const Bytes to_identity = id.encrypt(bytes_of("i")).value();
  // A view of `ring`, not a copy: the vector must outlive it and must not grow while it is in use.
  const RatchetSecrets secrets = std::span<const crypto::X25519PrivateKey>(ring);

  // The secrets are passed but ignored while ratchets are off, so only the identity key is tried
  // and it does not fit.
  EXPECT_FALSE(d.decrypt_with_ratchet_id(to_ratchet, &id, secrets).has_value()) << "ratchets off";
  d.ratchets_enabled = true;
  auto r = d.decrypt_with_ratchet_id(to_ratchet, &id, secrets).value();
  // The result names the ratchet that opened the message.
  EXPECT_EQ(r.ratchet_id, ratchet_id(ring[0].public_key()));
  // When no ratchet fits, the identity key is still tried, so senders that know no ratchet can be
  // read.
  EXPECT_TRUE(d.decrypt_with_ratchet_id(to_identity, &id, secrets).has_value());
  // Takes that fallback away: the message that opened a line earlier is now refused.
  d.enforce_ratchets = true;
  EXPECT_FALSE(d.decrypt_with_ratchet_id(to_identity, &id, secrets).has_value());
}

TEST(DestinationReceive, LinkRequestsPassAndDataReachesTheCallback) {
  const auto id = Identity::generate();
  auto d = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc");
  std::vector<std::pair<Bytes, Bytes>> seen;
  // The spans own nothing, so the bytes are copied to be compared after the call has returned.
  d.set_packet_callback([&](ByteSpan plain, ByteSpan raw) { seen.emplace_back(Bytes(plain.begin(), plain.end()), Bytes(raw.begin(), raw.end())); });
  const Bytes raw = bytes_of("raw packet bytes");
  const Bytes payload = id.encrypt(bytes_of("data")).value();

  // A link request is returned as it came, without decryption, which is why a null identity is
  // accepted here.
  EXPECT_EQ(d.receive_packet_with_ratchets(wire::PacketType::LinkRequest, bytes_of("key data"), raw, nullptr, std::nullopt).value(),
            bytes_of("key data"));
  EXPECT_EQ(d.receive_packet_with_ratchets(wire::PacketType::Data, payload, raw, &id, std::nullopt).value(), bytes_of("data"));
  // A proof is decrypted and returned like data but does not reach the callback, so `seen` stays
  // at one entry.
  EXPECT_EQ(d.receive_packet_with_ratchets(wire::PacketType::Proof, payload, raw, &id, std::nullopt).value(), bytes_of("data"));
  ASSERT_EQ(seen.size(), 1u) << "only data packets reach the callback";
  EXPECT_EQ(seen[0], std::make_pair(bytes_of("data"), raw));
  // These bytes are not a ciphertext, so decryption fails and the callback must not run.
  EXPECT_FALSE(d.receive_packet_with_ratchets(wire::PacketType::Data, raw, raw, &id, std::nullopt).has_value());
  EXPECT_EQ(seen.size(), 1u);

  // A throwing callback is contained; the plaintext is still returned.
  platform::log::MemorySink sink;
  // Replaces the earlier callback, so `seen` no longer changes from here on.
  d.set_packet_callback([](ByteSpan, ByteSpan) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(d.receive_packet_with_ratchets(wire::PacketType::Data, payload, raw, &id, std::nullopt).has_value());
  EXPECT_EQ(sink.count("destination callback panicked"), 1u);
}

TEST(DestinationProofs, StrategyAndProve) {
  const auto id = Identity::generate();
  auto d = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc");
  const Bytes packet = bytes_of("packet");
  // A new destination uses ProveNone, so the answer is no before any callback is looked at.
  EXPECT_FALSE(d.should_prove(packet));
  d.proof_strategy = ProofStrategy::ProveApp;
  EXPECT_FALSE(d.should_prove(packet)) << "no callback";
  Bytes asked;
  d.set_proof_callback([&](ByteSpan p) {
    asked.assign(p.begin(), p.end());
    return true;
  });
  EXPECT_TRUE(d.should_prove(packet));
  EXPECT_EQ(asked, packet);
  // Throws an int, which a handler for std::exception alone would let through.
  d.set_proof_callback([](ByteSpan) -> bool { throw 1; });
  {
    platform::log::MemorySink sink;
    // A callback that throws counts as a no.
    EXPECT_FALSE(d.should_prove(packet));
  }
  d.proof_strategy = ProofStrategy::ProveAll;
  // ProveAll does not depend on the callback; the throwing one is still set and the answer is yes.
  EXPECT_TRUE(d.should_prove(packet));

  const Bytes packet_hash(32, 0x77);
  // 96 is the length of the 32-byte packet hash plus a 64-byte signature.
  EXPECT_EQ(d.prove(packet_hash, id, false).value().size(), 96u);
  EXPECT_EQ(d.prove(packet_hash, id, true).value(), id.prove(packet_hash, true).value());
  auto mismatch = d.prove(packet_hash, Identity::generate(), true);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().is<DestinationError::IdentityMismatch>());
  // Has the same hash as `id`, so it passes the identity check and fails only for want of a
  // private key.
  auto pub_only = d.prove(packet_hash, Identity::from_public_key(id.get_public_key()).value(), true);
  ASSERT_FALSE(pub_only.has_value());
  EXPECT_EQ(pub_only.error().message(), "identity error: decryption failed");
  auto group = make(id.clone(), Direction::Inbound, DestinationType::Group, "svc").prove(packet_hash, id, true);
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().message(), "only SINGLE destinations can be proved");
}

TEST(DestinationLinks, RequestsRemovalAndEstablishedCallback) {
  auto d = make(std::nullopt, Direction::Inbound, DestinationType::Single, "svc");
  // The rest of each array is zero, so the two ids differ in their first byte alone.
  const wire::LinkId a(std::array<std::uint8_t, 16>{1}), b(std::array<std::uint8_t, 16>{2});
  EXPECT_TRUE(d.incoming_link_request(a));
  EXPECT_TRUE(d.incoming_link_request(b));
  // Repeating a request is still answered with true; the set simply does not grow.
  EXPECT_TRUE(d.incoming_link_request(a));
  EXPECT_EQ(d.links(), (std::unordered_set<wire::LinkId>{a, b})) << "a repeated request is one link";
  d.remove_link(a);
  EXPECT_EQ(d.links(), std::unordered_set<wire::LinkId>{b});
  // Turning requests off affects new ones only: `a` is refused and the link `b` stays.
  d.accepts_link_requests = false;
  EXPECT_FALSE(d.incoming_link_request(a));
  EXPECT_EQ(d.links(), std::unordered_set<wire::LinkId>{b});

  d.on_link_established(a);  // no callback: nothing happens
  std::vector<wire::LinkId> established;
  d.set_link_established_callback([&](const wire::LinkId& id) { established.push_back(id); });
  d.on_link_established(b);
  EXPECT_EQ(established, std::vector<wire::LinkId>{b});
}

// Handlers are stored under a hash of their path, so one path has one handler and registering it
// again replaces the old one.
TEST(DestinationRequestHandlers, RegisterReplaceAndDeregister) {
  auto d = make(std::nullopt, Direction::Inbound, DestinationType::Single, "svc");
  // An empty path is refused and leaves the table unchanged.
  EXPECT_FALSE(d.register_request_handler({}, 1, std::nullopt, 0));
  EXPECT_TRUE(d.request_handlers().empty());

  const Bytes path = bytes_of("/page/index.mu");
  // The key is the truncated hash of the path bytes; computed here so the lookup below also checks
  // how the table is keyed.
  const wire::TruncatedHash key(crypto::truncated_hash(path));
  EXPECT_TRUE(d.register_request_handler(path, 1, std::nullopt, 0));
  const wire::IdentityHash allowed(std::array<std::uint8_t, 16>{9});
  // Same path with other settings. The checks below find a single entry with the new values, so
  // nothing of the first registration is left.
  EXPECT_TRUE(d.register_request_handler(path, 2, std::vector<wire::IdentityHash>{allowed}, 5));
  ASSERT_EQ(d.request_handlers().size(), 1u);
  // A reference into the table, valid only until the handler is removed; it is not used after
  // `deregister_request_handler`.
  const RequestHandler& h = d.request_handlers().at(key);
  EXPECT_EQ(h.path, path);
  EXPECT_EQ(h.allow, 2);
  EXPECT_EQ(h.option, 5);
  EXPECT_EQ(h.allowed, std::vector<wire::IdentityHash>{allowed});

  EXPECT_TRUE(d.deregister_request_handler(path));
  // The second removal finds nothing and returns false, so the result tells whether a handler was
  // there.
  EXPECT_FALSE(d.deregister_request_handler(path));
  EXPECT_TRUE(d.request_handlers().empty());
}

// Two times are involved: `now` is the clock as a double, `wire` the whole number that goes into
// the announce. Either one out of range gives the same error, and its text quotes the clock.
TEST(DestinationAnnounce, RefusesBadTimesAndWrongKinds) {
  const auto id = Identity::generate();
  auto inbound = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double now;
    std::uint64_t wire;
    std::string message;
  };
  // In the last row the clock value 12.5 is fine and the wire time is one past the largest
  // allowed, yet the message still names 12.5.
  for (const auto& c : std::vector<Case>{{-1.0, 0, "invalid announce clock value: -1"},
                                         {nan, 0, "invalid announce clock value: NaN"},
                                         {inf, 0, "invalid announce clock value: inf"},
                                         {-inf, 0, "invalid announce clock value: -inf"},
                                         {12.5, kWireTimeLimit, "invalid announce clock value: 12.5"}}) {
    SCOPED_TRACE(c.message);
    auto r = inbound.create_announce_at(id, std::nullopt, std::nullopt, c.now, std::nullopt, c.wire);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Negative zero is accepted because it does not compare less than zero; the wire time is the
  // largest that fits.
  EXPECT_TRUE(inbound.create_announce_at(id, std::nullopt, std::nullopt, -0.0, std::nullopt, kWireTimeLimit - 1));

  auto outbound = make(id.clone(), Direction::Outbound, DestinationType::Single, "svc");
  EXPECT_TRUE(outbound.create_announce_at(id, std::nullopt, std::nullopt, 1, std::nullopt, 1)
                  .error()
                  .is<DestinationError::NotInbound>());
  // An outbound PLAIN breaks both rules but reports NotSingle, so the type is checked before the
  // direction.
  for (auto dir : {Direction::Inbound, Direction::Outbound}) {
    auto plain = make(std::nullopt, dir, DestinationType::Plain, "p");
    EXPECT_TRUE(plain.create_announce_at(id, std::nullopt, std::nullopt, 1, std::nullopt, 1)
                    .error()
                    .is<DestinationError::NotSingle>());
  }
  // The hash matches the destination, so it is the missing private key that is reported.
  auto unsigned_attempt = inbound.create_announce_at(Identity::from_public_key(id.get_public_key()).value(),
                                                     std::nullopt, std::nullopt, 1, std::nullopt, 1);
  ASSERT_FALSE(unsigned_attempt.has_value());
  EXPECT_EQ(unsigned_attempt.error().message(), "identity cannot sign");

  // `announce_packet` works out the wire time from the clock. 1099511627775.0 is 2^40 - 1 and
  // fits. Adding 0.5 is refused although dropping the fraction would give a time that fits, so the
  // limit applies to the clock value itself. Doubles hold halves exactly at this size, so the two
  // calls really differ.
  ASSERT_TRUE(inbound.announce_packet(id, std::nullopt, std::nullopt, 1'099'511'627'775.0, false, std::nullopt));
  EXPECT_FALSE(inbound.announce_packet(id, std::nullopt, std::nullopt, 1'099'511'627'775.5, false, std::nullopt));
  auto too_late = inbound.announce_packet(id, std::nullopt, std::nullopt, 1'099'511'627'776.0, false, std::nullopt);
  ASSERT_FALSE(too_late.has_value());
  EXPECT_EQ(too_late.error().message(), "invalid announce clock value: 1099511627776");
}

TEST(DestinationAnnounce, PacketCarriesAValidAnnounce) {
  const auto id = Identity::generate();
  auto d = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc.node");
  const crypto::X25519PublicKey ratchet = crypto::X25519PrivateKey::generate().public_key();
  struct Case {
    std::optional<crypto::X25519PublicKey> ratchet;
    bool path_response;
    double now;
    std::uint64_t wire;
  };
  // The first row is the largest time that fits, without a ratchet. The second has a ratchet, is a
  // path response and has a fraction, which is cut off: 1700000000.25 becomes 1700000000 on the
  // wire.
  for (const auto& c : std::vector<Case>{{std::nullopt, false, 1'099'511'627'775.0, 1'099'511'627'775},
                                         {ratchet, true, 1'700'000'000.25, 1'700'000'000}}) {
    auto packet = d.announce_packet(id, bytes_of("app"), c.ratchet, c.now, c.path_response, std::nullopt).value();
    auto [header, offset] = wire::PacketHeader::unpack(packet).value();
    // 16 of these 19 bytes are the destination hash; the announce data starts right behind the
    // header.
    EXPECT_EQ(offset, 19u);
    EXPECT_EQ(header.header_type(), wire::HeaderType::Header1);
    EXPECT_EQ(header.packet_type, wire::PacketType::Announce);
    EXPECT_EQ(header.destination_type, 0);
    EXPECT_EQ(header.transport_type, 0);
    EXPECT_EQ(header.hops, 0);
    // The header's context flag is what tells a receiver that a ratchet is present, which is why
    // it is passed to `unpack` below.
    EXPECT_EQ(header.context_flag, c.ratchet.has_value());
    EXPECT_EQ(header.context, c.path_response ? wire::PacketContext::PathResponse : wire::PacketContext::None);
    EXPECT_EQ(header.dest_hash(), d.hash());

    auto a = AnnounceData::unpack(ByteSpan(packet).subspan(offset), header.context_flag).value();
    EXPECT_EQ(a.ratchet, c.ratchet);
    EXPECT_EQ(a.app_data, bytes_of("app"));
    std::uint64_t wire_time = 0;
    // Bytes 5 to 9 of the random hash hold the time, most significant byte first.
    for (int i = 5; i < 10; ++i) wire_time = wire_time << 8 | a.random_hash[i];
    EXPECT_EQ(wire_time, c.wire);
    // Verified against the hash taken from the header, as a receiver would do, since the payload
    // does not carry the destination.
    auto announcer = a.verify_signature(header.dest_hash());
    ASSERT_TRUE(announcer.has_value()) << announcer.error().message();
    EXPECT_TRUE(a.validate_destination_binding(header.dest_hash(), *announcer).has_value());
  }
}

TEST(DestinationAnnounce, DefaultAppData) {
  const auto id = Identity::generate();
  auto d = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc");
  // Builds an announce and reads its app data back from the bytes, so the checks see what a
  // receiver would get and not what was set.
  auto app_of = [&](std::optional<Bytes> supplied) {
    auto built = d.create_announce_at(id, std::move(supplied), std::nullopt, 5, std::nullopt, 5).value();
    // The flag is false because no ratchet was given to the call above.
    return AnnounceData::unpack(built.announce_data, false).value().app_data;
  };
  EXPECT_EQ(app_of(std::nullopt), std::nullopt);
  d.set_default_app_data(bytes_of("fixed"));
  EXPECT_EQ(app_of(std::nullopt), bytes_of("fixed"));
  // App data supplied with the call wins over the default.
  EXPECT_EQ(app_of(bytes_of("mine")), bytes_of("mine"));
  int calls = 0;
  // A function is asked anew for each announce and its answer is not kept: the first call yields
  // "dyn", the second nothing, so that announce goes out without app data.
  d.set_default_app_data(std::function<std::optional<Bytes>()>([&]() -> std::optional<Bytes> {
    ++calls;
    return calls == 1 ? std::optional<Bytes>(bytes_of("dyn")) : std::nullopt;
  }));
  EXPECT_EQ(app_of(std::nullopt), bytes_of("dyn"));
  EXPECT_EQ(app_of(std::nullopt), std::nullopt);
  d.set_default_app_data(Bytes{});
  EXPECT_EQ(app_of(std::nullopt), std::nullopt) << "empty app data leaves nothing after the signature";
  d.clear_default_app_data();
  EXPECT_EQ(app_of(std::nullopt), std::nullopt);
}

TEST(DestinationAnnounce, PathResponsesAreCachedForThirtySeconds) {
  const auto id = Identity::generate();
  auto d = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc");
  const crypto::X25519PublicKey ratchet = crypto::X25519PrivateKey::generate().public_key();
  const Bytes tag = bytes_of("tag-1");
  const double t0 = 1'700'000'000.0;

  // The first announce for a tag is built and stored with its time; the tests below measure age
  // from `t0`.
  auto first = d.create_announce_at(id, std::nullopt, ratchet, t0, tag, 1).value();
  // An age of exactly 30 s still counts as fresh. The stored announce is returned whole, so the
  // new wire time 2 and the missing ratchet have no effect.
  auto again = d.create_announce_at(id, std::nullopt, std::nullopt, t0 + 30, tag, 2).value();
  EXPECT_EQ(again.announce_data, first.announce_data) << "same random hash within 30 s";
  EXPECT_TRUE(again.has_ratchet);
  // Without a tag the cache is passed over and a new announce is built, with its own random bytes.
  auto untagged = d.create_announce_at(id, std::nullopt, std::nullopt, t0 + 1, std::nullopt, 1).value();
  EXPECT_NE(untagged.announce_data, first.announce_data);

  auto cached = d.cached_path_response_packet(tag, t0 + 30).value();
  ASSERT_TRUE(cached.has_value());
  auto [header, offset] = wire::PacketHeader::unpack(*cached).value();
  EXPECT_EQ(header.context, wire::PacketContext::PathResponse);
  // Set although this lookup names no ratchet: the entry remembers that its announce was built
  // with one.
  EXPECT_TRUE(header.context_flag);
  EXPECT_EQ(Bytes(cached->begin() + static_cast<std::ptrdiff_t>(offset), cached->end()), first.announce_data);
  // An unknown tag is a success that holds nothing, not an error.
  EXPECT_FALSE(d.cached_path_response_packet(bytes_of("other"), t0).value().has_value());
  // The clock is checked even for a lookup, so a bad value gives an error although the tag is
  // cached.
  EXPECT_TRUE(d.cached_path_response_packet(tag, -1).error().is<DestinationError::InvalidAnnounceTime>());

  // 31 s is past the limit, so a new announce is built, now without a ratchet, and takes the old
  // entry's place under the same tag; the size therefore stays at 1.
  auto later = d.create_announce_at(id, std::nullopt, std::nullopt, t0 + 31, tag, 3).value();
  EXPECT_NE(later.announce_data, first.announce_data);
  EXPECT_FALSE(later.has_ratchet);
  EXPECT_EQ(d.path_response_cache().size(), 1u);
  // The entry was renewed at t0 + 31, so at t0 + 62 it is again 31 s old. The lookup returns
  // nothing and also removes it, as the next line shows.
  EXPECT_FALSE(d.cached_path_response_packet(tag, t0 + 62).value().has_value());
  EXPECT_TRUE(d.path_response_cache().empty());
}

// A peer that sends many distinct request tags within 30 s cannot grow the cache without end: it
// holds at most kPathResponseCacheMax entries and the oldest go first.
TEST(DestinationAnnounce, PathResponseCacheIsBoundedOldestFirst) {
  const auto id = Identity::generate();
  auto d = make(id.clone(), Direction::Inbound, DestinationType::Single, "svc");
  const double t0 = 1'700'000'000.0;
  // The number is not padded, so in byte order "tag-10" comes before "tag-2". Evicting by key
  // order instead of by age would drop the wrong entries and fail the checks below.
  const auto tag = [](std::size_t i) { return bytes_of("tag-" + std::to_string(i)); };
  // Twenty more than fit, so tags 0 to 19 have to make room.
  const std::size_t total = kPathResponseCacheMax + 20;
  for (std::size_t i = 0; i < total; ++i) {
    // Times rise, but not in the order of the tags' bytes.
    ASSERT_TRUE(d.create_announce_at(id, std::nullopt, std::nullopt, t0 + 0.01 * static_cast<double>(i), tag(i), 1));
    // Checked after each insert, so the cache may not exceed the limit even for a moment between
    // two calls.
    ASSERT_LE(d.path_response_cache().size(), kPathResponseCacheMax);
  }
  // Still within 30 s of the earliest entries: tag 20, stored at t0 + 0.2, is 9.8 s old. An entry
  // missing below was therefore evicted and did not expire.
  const double now = t0 + 10;
  for (std::size_t i = 0; i < 20; ++i) EXPECT_FALSE(d.cached_path_response_packet(tag(i), now).value()) << i;
  for (std::size_t i = 20; i < total; ++i) EXPECT_TRUE(d.cached_path_response_packet(tag(i), now).value()) << i;
  // A tag already cached is answered from the cache and evicts nothing.
  auto again = d.create_announce_at(id, std::nullopt, std::nullopt, now, tag(20), 2).value();
  EXPECT_EQ(d.path_response_cache().size(), kPathResponseCacheMax);
  // Tag 20 is the oldest entry left, the next to go if this call had evicted anything; it is still
  // there, with the same announce.
  EXPECT_EQ(again.announce_data, d.path_response_cache().at(tag(20)).announce_data);
}

}  // namespace
}  // namespace cvn::identity::destination_test
