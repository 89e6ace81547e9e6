/*
 * Checks EpistradRunner from start-up to its announce handling, on a fake link actor and a manual
 * clock. The construction tests lay out a daemon directory, create the runner and compare what is
 * on disk, what the actor received and what was logged. The announce tests go both ways:
 * AnnounceFeed pushes events that the runner drains into its hop, key, ratchet and node policy
 * tables, while outgoing announces are read back from the actor. Sending passes through a queue,
 * so tests run the runtime until idle before they look at the actor.
 */
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner_rig.hpp"
#include "cvn/crypto/ed25519.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/name_hash.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/draft.hpp"
#include "epistra/message/handlers.hpp"

namespace runner_test {
namespace {

namespace fs = std::filesystem;
namespace log = cvn::platform::log;
namespace mpsc = cvn::platform::mpsc;
using cvn::identity::Identity;
using cvn::transport::AnnounceHandlerEvent;
using cvn::transport::TransportMessage;
using cvn::wire::DestHash;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradRunner;
using epistra::daemon::RunnerError;

using Created = std::expected<std::unique_ptr<EpistradRunner>, RunnerError>;

// A daemon directory with its storage namespace ready, and a fake routing actor on a deterministic
// runtime whose manual clock the runner reads.
struct RunnerRig {
  // Only the namespace is prepared here, not the runner, so a test can still place identity or key
  // files in dir() before it calls create() or runner().
  RunnerRig() { EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(dir()).has_value()); }

  fs::path dir() const { return tmp.path() / "epistrad"; }

  // Hands back the raw result and does not run the runtime afterwards, for tests that expect the
  // start to fail.
  Created create(DaemonConfig config = DaemonConfig{}) {
    return runner_rig::create_runner(f, dir(), std::move(config));
  }

  // For tests that need a working runner: a failure is recorded here and null returned, so callers
  // still have to check for null before using it. The runtime is drained so that start-up messages
  // have reached the actor.
  std::unique_ptr<EpistradRunner> runner(DaemonConfig config = DaemonConfig{}) {
    auto made = create(std::move(config));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    f.rt.run_until_idle();
    return made ? std::move(*made) : nullptr;
  }

  // Selects by the packet's destination, which tells delivery, propagation and control announces
  // apart. The pointers refer to what the actor has recorded, so fetch them anew after more
  // traffic has run.
  std::vector<const TransportMessage::Outbound*> outbound_to(const DestHash& destination) {
    std::vector<const TransportMessage::Outbound*> out;
    for (const auto* m : f.actor.all<TransportMessage::Outbound>()) {
      if (m->packet.destination == destination) out.push_back(m);
    }
    return out;
  }

  cvn::test::TempDir tmp;
  // Tests declare the runner after the rig, so the runner is destroyed first, while this runtime
  // and its clock still exist.
  cvn::test::LinkEngineFixture f{64};
};

std::string hex_of(cvn::ByteSpan bytes) { return cvn::platform::hex::encode(bytes); }

TEST(RunnerConstruction, FirstStartWritesTheIdentityRegistersDeliveryAndASecondStartLoadsIt) {
  RunnerRig rig;
  log::MemorySink sink;
  // The sink is set up before this call because the records checked below are written while the
  // runner is being created.
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(sink.count("No identity found, generating new one"), 1u);
  ASSERT_TRUE(fs::is_regular_file(rig.dir() / "identity"));
  // Reading the file back separately shows that the identity in memory is the one a later start
  // will find, not merely that some file was written.
  const auto on_disk = Identity::from_file((rig.dir() / "identity").string());
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->hash(), runner->identity().hash());
  // The three addresses come from one identity hash under three different names, so losing the
  // identity file would change them all.
  EXPECT_EQ(runner->delivery_destination(),
            cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", on_disk->hash()));
  EXPECT_EQ(runner->propagation_destination(),
            cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", on_disk->hash()));
  EXPECT_EQ(runner->control_destination(),
            cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation.control", on_disk->hash()));

  // With the relay node off by default, delivery is the one destination announced to the actor as
  // registered, although the propagation and control hashes are already computed.
  const auto registered = rig.f.actor.all<TransportMessage::RegisterDestination>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]->app_name, "epistra.delivery");
  EXPECT_EQ(registered[0]->destination, runner->delivery_destination());
  ASSERT_TRUE(sink.find("Crypto state loaded").has_value());
  EXPECT_EQ(sink.find("Crypto state loaded")->field("ratchet_keys"), "1");

  // Without a relay node nothing can ever send on these.
  auto& rx = runner->receivers();
  EXPECT_TRUE(rx.propagation_packets.is_closed());
  EXPECT_TRUE(rx.propagation_accounting.is_closed());
  EXPECT_TRUE(rx.served_messages.is_closed());
  EXPECT_TRUE(rx.control_commands.is_closed());
  // The runner keeps these senders; the pool waits for work.
  EXPECT_FALSE(rx.validation_results.is_closed());
  EXPECT_FALSE(rx.packet_validation_results.is_closed());
  EXPECT_FALSE(rx.store_commits.is_closed());
  ASSERT_TRUE(runner->packet_validation_pool().has_value());
  EXPECT_FALSE(runner->packet_validation_pool()->is_finished());
  // The delivery link manager holds its outputs open.
  EXPECT_FALSE(rx.link_packets.is_closed());
  EXPECT_FALSE(rx.inbound_raw.is_closed());

  const auto first = runner->identity().hash();
  // The first runner is destroyed and its tasks are given time to end before a second one opens
  // the same directory.
  runner.reset();
  rig.f.rt.run_until_idle();
  // Cleared so that the counts below describe the second start alone; the first one did log that
  // it generated an identity.
  sink.clear();
  auto again = rig.runner();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->identity().hash(), first);
  EXPECT_EQ(sink.count("Loading identity from " + (rig.dir() / "identity").string()), 1u);
  EXPECT_EQ(sink.count("No identity found, generating new one"), 0u);
}

TEST(RunnerConstruction, AClosedActorChannelFailsTheRegistration) {
  RunnerRig rig;
  // Stopping the actor and then running the runtime closes the receiving end, so the registration
  // made during creation finds a closed channel.
  rig.f.actor.stop();
  rig.f.rt.run_until_idle();
  auto made = rig.create();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "delivery destination registration could not be queued: channel closed");
  // The message text adds context, while the underlying error type stays available to callers who
  // need to tell causes apart.
  EXPECT_TRUE(made.error().is<cvn::platform::IoError>());
  rig.f.rt.run_until_idle();  // the tasks started so far end with their channels
}

TEST(RunnerConstruction, KnownIdentitiesAreWholeEightyByteRecords) {
  RunnerRig rig;
  cvn::Bytes file;
  // Each record is 16 bytes of destination hash followed by 64 bytes of key. The key bytes count
  // up from `r`, so a reader that starts at the wrong offset or mixes up the records gives visibly
  // wrong values.
  for (std::uint8_t r : {0x11, 0x22}) {
    for (int i = 0; i < 16; ++i) file.push_back(r);
    for (int i = 0; i < 64; ++i) file.push_back(static_cast<std::uint8_t>(r + i));
  }
  file.insert(file.end(), 10, 0x99);  // a trailing piece shorter than a record
  // Two records of 80 bytes make 160, and the 10 extra bytes make 170. The tail must be dropped
  // without spoiling the two whole records.
  ASSERT_EQ(file.size(), 170u);
  fs::create_directories(rig.dir() / "storage/epistra/ratchets");
  cvn::test::put_file(rig.dir() / "storage/epistra/ratchets/known_identities", file);
  log::MemorySink sink;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  ASSERT_EQ(runner->known_identities().size(), 2u);
  // Keys of the map are hex text, so sixteen bytes of 0x22 become thirty-two '2' characters. The
  // first and last key bytes, 0x22 and 0x22 + 63 = 0x61, pin both ends of the record.
  const auto& key = runner->known_identities().at(std::string(32, '2') );
  EXPECT_EQ(key[0], 0x22);
  EXPECT_EQ(key[63], 0x22 + 63);
  EXPECT_TRUE(runner->known_identities().contains("11111111111111111111111111111111"));
  EXPECT_EQ(sink.find("Crypto state loaded")->field("known_identities"), "2");
}

TEST(RunnerConstruction, OnlyTheOlderLayoutIdentityIsLoadedAndNothingWritten) {
  RunnerRig rig;
  const Identity older = Identity::generate();
  // Just the older location holds an identity here; the usual path stays empty, which in the first
  // test led to a new one being generated.
  fs::create_directories(rig.dir() / ".epistra");
  ASSERT_TRUE(older.to_file((rig.dir() / ".epistra/identity").string()).has_value());
  log::MemorySink sink;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->identity().hash(), older.hash());
  // The older file is used where it lies: it is neither copied nor moved to the newer path.
  EXPECT_FALSE(fs::exists(rig.dir() / "identity"));
  EXPECT_EQ(sink.count("Loading identity from " + (rig.dir() / ".epistra/identity").string()), 1u);
}

// Anything at the identity path that is not plainly missing fails the start and stays as it was: a
// fresh identity there would silently change the daemon's address.
TEST(RunnerConstruction, AnIdentityThatCannotBeReadFailsAndIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases{
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
      {"damaged file", [](const fs::path& p) { cvn::test::put_file(p, cvn::Bytes(10, 0x42)); }},
      {"unreadable",
       [](const fs::path& p) {
         if (::geteuid() == 0) {
           fs::create_directory(p);  // root reads any file; a directory cannot be read as one
         } else {
           cvn::test::put_file(p, cvn::Bytes(64, 0x42));
           ::chmod(p.c_str(), 0);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerRig rig;
    const fs::path path = rig.dir() / "identity";
    c.make(path);
    // symlink_status looks at the entry itself, so a dangling link is seen as a link here and must
    // still be one after the failed start.
    const auto before = fs::symlink_status(path).type();
    log::MemorySink sink;
    auto made = rig.create();
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().is<cvn::identity::IdentityError>()) << made.error().message();
    EXPECT_EQ(sink.count("No identity found, generating new one"), 0u);
    EXPECT_EQ(fs::symlink_status(path).type(), before);
    // The contents can be compared only when running as root: then the damaged file is the one
    // regular file among the cases, since the unreadable case is a directory. For other users the
    // unreadable case is a regular file too, and it could not be opened.
    if (before == fs::file_type::regular && ::geteuid() == 0) {
      EXPECT_EQ(cvn::test::get_file(path), cvn::Bytes(10, 0x42));
    }
    // The identity is loaded before the delivery destination is registered, so a failed load
    // leaves the actor untouched.
    EXPECT_EQ(rig.f.actor.count<TransportMessage::RegisterDestination>(), 0u);
  }
}

// --- announces ---

DaemonConfig node_terms() {
  // The sizes and costs all differ from one another, so a test that reads them back from an
  // announce would notice two swapped fields.
  DaemonConfig config;
  config.enable_node = true;
  config.propagation_message_max_accepted_size = 300;
  config.propagation_sync_max_accepted_size = 5000;
  config.propagation_stamp_cost = 21;
  config.propagation_stamp_cost_flexibility = 4;
  config.peering_cost = 22;
  config.node_name = "relay one";
  return config;
}

TEST(Announces, NodeAndControlPacketsVerifyIndependentlyAndCarryTheConfiguredTerms) {
  RunnerRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  const auto identity = Identity::from_file((rig.dir() / "identity").string());
  ASSERT_TRUE(identity.has_value());
  const DaemonConfig config = node_terms();
  // The packets are built with the identity read from disk and not the runner's own object, which
  // also shows that the saved file can sign for the runner's addresses.
  auto node = epistra::daemon::create_propagation_announce_packet_for(*identity, runner->propagation_destination(),
                                                                      config, rig.f.clock());
  auto control = epistra::daemon::create_control_announce_packet(*identity, runner->control_destination(),
                                                                 rig.f.clock());
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE(control.has_value());
  for (const auto& [packet, dest] : {std::pair{*node, runner->propagation_destination()},
                                     std::pair{*control, runner->control_destination()}}) {
    // Two leading bytes, a 16-byte destination and one more byte make the 19 bytes before the
    // payload. The payload is at least 148 bytes long even when it carries no application data.
    ASSERT_GE(packet.size(), 19u + 148u);
    EXPECT_EQ(packet[0], 0x01);
    EXPECT_EQ(packet[1], 0x00);
    EXPECT_TRUE(std::equal(dest.bytes.begin(), dest.bytes.end(), packet.begin() + 2));
    EXPECT_EQ(packet[18], 0x00);
    const cvn::Bytes payload(packet.begin() + 19, packet.end());
    // A separate Python program verifies the payload, so an error shared by the C++ code that
    // writes and reads announces would not pass unnoticed. It has to name the signing identity as
    // well as accept the signature.
    auto py = cvn::test::run_python("announce_crosscheck.py", "verify " + dest.to_hex() + " " + hex_of(payload) + " 0");
    EXPECT_EQ(py.exit_code, 0) << py.output;
    EXPECT_EQ(cvn::test::trimmed(py.output), "valid " + identity->hash().to_hex());
  }
  EXPECT_EQ(control->size(), 19u + 148u);  // no application data

  // Whatever follows the 19 bytes of header and the 148 fixed bytes of payload is application
  // data, which here holds the node's terms.
  const cvn::Bytes app(node->begin() + 19 + 148, node->end());
  auto py = cvn::test::run_python("epistra_announce_crosscheck.py", "pn " + hex_of(app));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  // The announce carries whole seconds, so the clock's fraction is cut off. The manual clock has
  // not moved since the packet was built, which makes an exact comparison possible.
  const auto wall = static_cast<std::uint64_t>(rig.f.clock().now_f64());
  const std::string name(config.node_name->begin(), config.node_name->end());
  EXPECT_EQ(py.output, "timebase " + std::to_string(wall) +
                           "\nstate True\ntransfer 300\nsync 5000\ncosts 21 4 22\nmeta 1=" +
                           hex_of(cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) +
                           "\n");
}

// Feeds announces to the runner through a subscription over a channel the test holds.
struct AnnounceFeed {
  // Installs a subscription whose sending end stays with the test. Events wait in the channel
  // until the runner drains them, so a test decides exactly when they take effect.
  explicit AnnounceFeed(RunnerRig& rig, EpistradRunner& runner) {
    auto [tx, rx] = mpsc::channel<AnnounceHandlerEvent>(256).value();
    events = std::move(tx);
    std::vector<cvn::node::AnnounceSubscription> subs;
    subs.emplace_back(7, std::move(rx), std::make_shared<std::atomic<std::uint64_t>>(0), rig.f.main);
    runner.install_announce_subscriptions(std::move(subs));
  }
  // Optional so that a test can destroy the sender with reset(), which closes the channel under a
  // runner that is still subscribed.
  std::optional<mpsc::Sender<AnnounceHandlerEvent>> events;
};

// Builds the least an event needs: destination and key are both filled with `seed`, with no link
// between them. The aspect's name hash decides whether it counts as a delivery or a propagation
// announce. Tests add application data and a ratchet where they matter.
AnnounceHandlerEvent announce_event(std::string_view aspect, std::uint8_t seed, std::uint8_t hops) {
  AnnounceHandlerEvent e;
  e.destination.bytes.fill(seed);
  e.name_hash = cvn::identity::name_hash::name_hash(aspect);
  e.public_key.fill(seed);
  e.hops = hops;
  return e;
}

TEST(Announces, DrainLearnsHopsKeysRatchetsOnceAndNodeTerms) {
  RunnerRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  AnnounceFeed feed(rig, *runner);
  log::MemorySink sink;

  // A queued direct message to 0x44, not yet due.
  const auto key = cvn::crypto::Ed25519PrivateKey::generate();
  std::array<std::uint8_t, 16> to{};
  to.fill(0x44);
  auto draft = epistra::message::EpMessageDraft::create_with_limits(
      to, runner->delivery_destination().bytes, cvn::Bytes{'t'}, cvn::Bytes(4, 'c'), epistra::message::kMethodDirect,
      epistra::message::kDefaultMaxBytes, epistra::message::kDefaultMaxFields, rig.f.clock());
  ASSERT_TRUE(draft.has_value());
  auto signed_message = epistra::message::sign(std::move(*draft), key);
  ASSERT_TRUE(signed_message.has_value());
  auto queued = epistra::message::SignedEpMessage::finalize(std::move(*signed_message),
                                                            epistra::message::RecipientStamp::none());
  ASSERT_TRUE(queued.has_value());
  ASSERT_TRUE(runner->router().try_send(std::move(*queued)).has_value());

  auto alice = announce_event("epistra.delivery", 0x11, 0);
  // Carries the display name and a stamp cost of 9, which the router is later asked for by
  // destination.
  alice.app_data = epistra::message::handlers::get_announce_app_data("Alice", 9);
  std::array<std::uint8_t, 32> first{};
  first.fill(0xa1);
  alice.ratchet = first;
  auto undecodable = announce_event("epistra.delivery", 0x44, 3);
  // Application data that cannot be decoded must not cost the rest of the announce: its hops and
  // key are still learned and the waiting message is still released.
  undecodable.app_data = cvn::Bytes{0xc1};
  auto relay = announce_event("epistra.propagation", 0x55, 2);
  const auto terms = epistra::daemon::propagation_node_announce_data(node_terms(), rig.f.clock());
  relay.app_data = epistra::message::handlers::get_propagation_node_app_data(terms);

  for (const auto& e : {alice, undecodable, relay}) ASSERT_TRUE(feed.events->try_send(e).has_value());
  const auto handled = runner->drain_announce_events();
  rig.f.rt.run_until_idle();  // the ratchet file's write
  // One drain takes all waiting events and returns their destinations in order of arrival,
  // including the one whose application data was unusable.
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[0], alice.destination);
  EXPECT_EQ(handled[1], undecodable.destination);
  EXPECT_EQ(handled[2], relay.destination);

  // A hop count of 0 is stored as 1, while 3 is stored unchanged.
  EXPECT_EQ(runner->hop_counts().at(alice.destination), 1);
  EXPECT_EQ(runner->hop_counts().at(undecodable.destination), 3);
  EXPECT_EQ(runner->router().get_stamp_cost(alice.destination.bytes), 9);
  EXPECT_EQ(sink.find("announce display name")->field("name"), "Alice");
  const auto eligible = sink.find("delivery announce made pending outbound messages eligible");
  ASSERT_TRUE(eligible.has_value());
  EXPECT_EQ(eligible->field("dest"), undecodable.destination.to_hex());
  // The queue holds a single message, addressed to 0x44, so exactly one becomes eligible. Alice's
  // announce has nothing waiting and does not produce a record of this kind.
  EXPECT_EQ(eligible->field("triggered"), "1");

  // Policies are keyed by the raw destination bytes, unlike identities and ratchets, which are
  // keyed by hex text. The recorded time can be compared exactly because the manual clock has
  // stood still.
  const auto& policy = runner->node_policies().at(relay.destination.bytes);
  EXPECT_EQ(policy.stamp_cost, 21);
  EXPECT_EQ(policy.transfer_limit_kb, 300.0);
  EXPECT_EQ(policy.recorded_at, rig.f.clock().now_f64());
  EXPECT_EQ(runner->router().get_stamp_cost(relay.destination.bytes), 21);
  EXPECT_EQ(runner->known_identities().size(), 3u);
  EXPECT_EQ(sink.count("learned identity key from announce"), 3u);

  const fs::path ratchet_file = rig.dir() / "storage/epistra/ratchets/received" / (alice.destination.to_hex() + ".ratchet");
  ASSERT_TRUE(fs::is_regular_file(ratchet_file));
  const cvn::Bytes written = cvn::test::get_file(ratchet_file);
  EXPECT_EQ(sink.count("learned ratchet from announce"), 1u);

  // The same key and ratchet again, later: nothing is stored or written anew.
  rig.f.clock().advance_secs(60);
  ASSERT_TRUE(feed.events->try_send(alice).has_value());
  runner->drain_announce_events();
  rig.f.rt.run_until_idle();
  EXPECT_EQ(sink.count("learned ratchet from announce"), 1u);
  EXPECT_EQ(sink.count("learned identity key from announce"), 3u);
  EXPECT_EQ(cvn::test::get_file(ratchet_file), written);

  // A changed ratchet is stored with the new time and written again.
  first.fill(0xa2);
  alice.ratchet = first;
  ASSERT_TRUE(feed.events->try_send(alice).has_value());
  runner->drain_announce_events();
  rig.f.rt.run_until_idle();
  EXPECT_EQ(sink.count("learned ratchet from announce"), 2u);
  const auto& held = runner->received_ratchets().at(alice.destination.to_hex());
  EXPECT_EQ(held.ratchet()[0], 0xa2);
  // The receive time is that of the changed ratchet, 60 seconds after the first one, not the time
  // this destination was first heard.
  EXPECT_EQ(held.received(), rig.f.clock().now_f64());
  auto reread = cvn::identity::ReceivedRatchet::load(ratchet_file.string());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->ratchet()[0], 0xa2);

  // A closed subscription yields nothing more.
  feed.events.reset();
  EXPECT_TRUE(runner->drain_announce_events().empty());
}

// Announces cost a peer nothing: each table learned from them stops at its bound, a known
// destination still renews, and nothing is written for a refused ratchet.
TEST(Announces, LearnedTablesStopAtTheirBound) {
  RunnerRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  AnnounceFeed feed(rig, *runner);
  constexpr std::size_t bound = epistra::daemon::kMaxAnnounceLearnedEntries;
  auto known = announce_event("epistra.propagation", 0x01, 2);
  std::array<std::uint8_t, 64> key{};
  // Fills the four tables directly up to their bound. Byte 0 is 0xee, so no entry collides with
  // the fresh destination of 0x66 bytes, and the index goes into the last four bytes, high byte
  // first: 258 gives 0, 0, 1, 2.
  for (std::size_t i = 0; i < bound; ++i) {
    DestHash d;
    d.bytes[0] = 0xee;
    d.bytes[12] = static_cast<std::uint8_t>(i >> 24);
    d.bytes[13] = static_cast<std::uint8_t>(i >> 16);
    d.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    d.bytes[15] = static_cast<std::uint8_t>(i);
    // The first entry doubles as the known destination, so its later announce has an existing row
    // to renew in each table.
    if (i == 0) known.destination = d;
    // The old values differ from what the announce brings, 3 hops against 2 and a stamp cost of 1
    // against 21, so a skipped renewal would show.
    runner->hop_counts()[d] = 3;
    runner->known_identities()[d.to_hex()] = key;
    std::array<std::uint8_t, 32> r{};
    runner->received_ratchets().insert_or_assign(d.to_hex(), cvn::identity::ReceivedRatchet(r, rig.f.clock()));
    runner->node_policies()[d.bytes] = epistra::message::AdvertisedNodePolicy{1, 1.0, 0.0};
  }
  const auto terms = epistra::daemon::propagation_node_announce_data(node_terms(), rig.f.clock());
  auto fresh = announce_event("epistra.propagation", 0x66, 1);
  fresh.app_data = epistra::message::handlers::get_propagation_node_app_data(terms);
  std::array<std::uint8_t, 32> ratchet{};
  ratchet.fill(0x5e);
  fresh.ratchet = ratchet;
  known.app_data = fresh.app_data;
  known.ratchet = ratchet;
  log::MemorySink sink;
  // The unknown destination goes first, so it is refused while the tables are full, and the known
  // one must still be handled after that refusal.
  ASSERT_TRUE(feed.events->try_send(fresh).has_value());
  ASSERT_TRUE(feed.events->try_send(known).has_value());
  // Both count as handled: being refused a place in the tables does not remove an announce from
  // the returned list.
  EXPECT_EQ(runner->drain_announce_events().size(), 2u);
  rig.f.rt.run_until_idle();

  EXPECT_EQ(runner->hop_counts().size(), bound);
  EXPECT_EQ(runner->known_identities().size(), bound);
  EXPECT_EQ(runner->received_ratchets().size(), bound);
  EXPECT_EQ(runner->node_policies().size(), bound);
  EXPECT_FALSE(runner->hop_counts().contains(fresh.destination));
  EXPECT_FALSE(runner->known_identities().contains(fresh.destination.to_hex()));
  // One record for each table that refused the fresh destination: hops, identities, ratchets and
  // node policies. The known destination adds none, since a renewal needs no new room.
  EXPECT_EQ(sink.count("announce learning table full"), 4u);
  // The known destination renews everywhere.
  EXPECT_EQ(runner->hop_counts().at(known.destination), 2);
  EXPECT_EQ(runner->known_identities().at(known.destination.to_hex()), known.public_key);
  EXPECT_EQ(runner->received_ratchets().at(known.destination.to_hex()).ratchet(), ratchet);
  EXPECT_EQ(runner->node_policies().at(known.destination.bytes).stamp_cost, 21);
  const fs::path received = rig.dir() / "storage/epistra/ratchets/received";
  EXPECT_TRUE(fs::exists(received / (known.destination.to_hex() + ".ratchet")));
  // The ratchet file is checked as well as the map, because refusing the entry in memory but still
  // writing it would let the directory grow without limit.
  EXPECT_FALSE(fs::exists(received / (fresh.destination.to_hex() + ".ratchet")));
}

TEST(Announces, RequiredAnnouncesCoalesceUntilTheTick) {
  RunnerRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  log::MemorySink sink(log::Level::Debug);
  const auto& mailbox = *runner->announce_mailbox();
  epistra::daemon::send_control_announce_try(*runner->announce_mailbox(), runner->identity(),
                                             runner->control_destination(), rig.f.clock());
  // One second apart, the two announces carry different times, which shows below which of them was
  // kept.
  rig.f.clock().advance_secs(1);
  epistra::daemon::send_control_announce_try(*runner->announce_mailbox(), runner->identity(),
                                             runner->control_destination(), rig.f.clock());
  EXPECT_EQ(sink.count("coalesced repeated required announce"), 1u);
  EXPECT_EQ(mailbox.pending(), 1u);
  // Built at the same clock time as the second announce, to serve as a reference. Other parts of
  // the random hash may differ between the two packets, so only the time bytes are compared.
  const auto later = epistra::daemon::create_control_announce_packet(runner->identity(), runner->control_destination(),
                                                                     rig.f.clock());
  runner->flush_required_announces();
  rig.f.rt.run_until_idle();
  EXPECT_EQ(mailbox.pending(), 0u);
  const auto sent = rig.outbound_to(runner->control_destination());
  ASSERT_EQ(sent.size(), 1u);
  // The later one: its random hash carries the later time (bytes 5..9 of it).
  ASSERT_TRUE(later.has_value());
  // After the 19-byte header come a 64-byte key, a 10-byte name hash and a 10-byte random hash.
  // Its last five bytes lie at offsets 98 to 102, from 19 + 64 + 10 + 5 up to but not including 19
  // + 84.
  EXPECT_TRUE(std::equal(sent[0]->packet.raw->begin() + 19 + 64 + 10 + 5, sent[0]->packet.raw->begin() + 19 + 84,
                         later->begin() + 19 + 64 + 10 + 5));

  // A full actor channel hands the announce back: it waits in the mailbox for the next tick.
  rig.f.actor.hold();
  rig.f.fill();
  epistra::daemon::send_control_announce_try(*runner->announce_mailbox(), runner->identity(),
                                             runner->control_destination(), rig.f.clock());
  // With the actor held and its channel full, these fillers use up the runner's own staging room
  // too. Without them the flush could stage the announce there and the mailbox would end up empty.
  for (std::size_t i = 0; i < epistra::daemon::kTransportStagingLimit; ++i) {
    ASSERT_FALSE(runner->queue_runtime_transport_recoverable(TransportMessage::Tick{}, "filler").has_value());
  }
  runner->flush_required_announces();
  EXPECT_EQ(mailbox.pending(), 1u);
  rig.f.actor.release();
}

TEST(Announces, NodeAnnounceScheduleIsBoundedAndCollapsesDueEntries) {
  RunnerRig rig;
  auto runner = rig.runner();
  ASSERT_NE(runner, nullptr);
  log::MemorySink sink(log::Level::Debug);
  const double start = rig.f.clock().now_f64();
  // Each entry falls due 20 seconds after the time given. Eight fit, so the ninth call is dropped
  // and the last entry kept is the eighth: start + 7 + 20.
  for (int i = 0; i < 9; ++i) runner->schedule_node_announce(start + i);
  ASSERT_EQ(runner->scheduled_node_announces().size(), 8u);
  EXPECT_EQ(runner->scheduled_node_announces().back(), start + 7 + 20);

  // Not yet due: nothing goes out.
  runner->stage_due_node_announce(start + 19.5);
  rig.f.rt.run_until_idle();
  EXPECT_TRUE(rig.outbound_to(runner->propagation_destination()).empty());

  // The first three are due: one announce, and every due entry goes.
  runner->startup_node_announce = true;
  // At start + 22 the entries for 20, 21 and 22 are due, the last because an equal time counts.
  // They share one announce, and the five from 23 to 27 remain.
  runner->stage_due_node_announce(start + 22);
  rig.f.rt.run_until_idle();
  EXPECT_EQ(rig.outbound_to(runner->propagation_destination()).size(), 1u);
  EXPECT_EQ(runner->scheduled_node_announces().size(), 5u);
  EXPECT_EQ(sink.count("Startup propagation announce sent"), 1u);
  // All five remaining entries are overdue, yet just one more packet goes out. It is logged as an
  // ordinary announce, so the startup flag applied to the first one alone.
  runner->stage_due_node_announce(start + 100);
  rig.f.rt.run_until_idle();
  EXPECT_EQ(rig.outbound_to(runner->propagation_destination()).size(), 2u);
  EXPECT_TRUE(runner->scheduled_node_announces().empty());
  EXPECT_EQ(sink.count("propagation node announce staged"), 1u);

  // A node announce interval without the node schedules nothing.
  runner->config().pn_announce_interval = 60;
  runner->stage_periodic_announces(start + 1000);
  EXPECT_TRUE(runner->scheduled_node_announces().empty());
}

TEST(Announces, ControlAnnounceJoinsOnlyWithAnotherAllowedIdentity) {
  cvn::wire::IdentityHash other;
  other.bytes.fill(0x77);
  struct Case {
    const char* name;
    bool own;
    bool with_other;
    std::size_t control_announces;
  };
  // The control destination is announced only if someone other than the runner itself may use it.
  // The node announce goes out in all four cases, so a missing control announce is not due to
  // nothing being sent.
  for (const Case c : {Case{"nobody", false, false, 0}, Case{"only itself", true, false, 0},
                       Case{"another", false, true, 1}, Case{"itself and another", true, true, 1}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own rig, because the allowed identities and the actor's recorded messages
    // would otherwise carry over.
    RunnerRig rig;
    auto runner = rig.runner();
    ASSERT_NE(runner, nullptr);
    runner->config().enable_node = true;
    if (c.own) runner->control_allowed().insert(runner->identity().hash());
    if (c.with_other) runner->control_allowed().insert(other);
    const double now = rig.f.clock().now_f64();
    runner->schedule_node_announce(now);
    // Entries fall due 20 seconds after they are scheduled, and this is the first moment at which
    // the announce goes out.
    runner->stage_due_node_announce(now + 20);
    rig.f.rt.run_until_idle();
    EXPECT_EQ(rig.outbound_to(runner->propagation_destination()).size(), 1u);
    EXPECT_EQ(rig.outbound_to(runner->control_destination()).size(), c.control_announces);
  }
}

TEST(Announces, PeriodicDeliveryAnnounceFollowsItsInterval) {
  RunnerRig rig;
  DaemonConfig config;
  config.announce_interval = 600;
  auto runner = rig.runner(config);
  ASSERT_NE(runner, nullptr);
  const double start = rig.f.clock().now_f64();
  // Fixes the starting point, so that the interval is measured from a known time and not from
  // whatever start-up left behind.
  runner->last_delivery_announce = start;
  runner->stage_periodic_announces(start + 600);  // not greater than the interval
  rig.f.rt.run_until_idle();
  EXPECT_TRUE(rig.outbound_to(runner->delivery_destination()).empty());
  // The clock is moved along with the time passed in, so that both agree. 601 seconds is the first
  // whole second beyond the interval of 600.
  rig.f.clock().advance_secs(601);
  runner->stage_periodic_announces(start + 601);
  rig.f.rt.run_until_idle();
  const auto sent = rig.outbound_to(runner->delivery_destination());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(runner->last_delivery_announce, start + 601);
  // The delivery announce carries its ratchet (context flag set) and the name and cost.
  EXPECT_EQ((*sent[0]->packet.raw)[0] & 0x20, 0x20);
}

}  // namespace
}  // namespace runner_test
