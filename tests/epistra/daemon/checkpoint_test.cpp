/*
 * Checks that the state files a daemon writes can be loaded again, that malformed keys are
 * handled, and that the download epochs follow their inputs. The helpers put a generation number
 * into the first bytes of each key, so a loaded file tells which write produced it. The round-trip
 * test and the kill test both rest on this: one reads back a single generation, the other compares
 * what a killed child left behind with what it had reported. The epochs are compared with a Python
 * computation and with each other after changing a single input.
 */
#include "epistra/daemon/checkpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/kill_loop.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/delivery_ratchet.hpp"
#include "epistra/message/persist.hpp"
#include "epistra/message/router.hpp"
#include "epistra/message/ticket.hpp"

namespace checkpoint_test {
namespace {

namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
namespace persist = epistra::message::persist;
using epistra::daemon::DaemonCheckpoint;
using epistra::daemon::DownloadEpochInputs;
using epistra::daemon::EpistradPaths;
using epistra::daemon::KnownIdentities;
using epistra::daemon::ReceivedRatchets;
using ::testing::HasSubstr;

// Repeats one byte 16 times, giving the 32 hex digits of a destination: 0x11 becomes 32 ones.
std::string hex16(std::uint8_t b) { return hex::encode(cvn::Bytes(16, b)); }

// Writes the generation into the first eight bytes, highest byte first, and leaves the fill in the
// rest. For generation 42 the bytes 0 to 6 are zero and byte 7 is 0x2a.
std::array<std::uint8_t, 64> public_key_of(std::uint64_t gen, std::uint8_t fill = 0x5a) {
  std::array<std::uint8_t, 64> k{};
  k.fill(fill);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(gen >> (56 - 8 * i));
  return k;
}

// The inverse of the key helpers. It reads eight bytes without checking the length, so callers
// must pass at least that many; whatever follows is ignored.
std::uint64_t gen_of(cvn::ByteSpan bytes) {
  std::uint64_t g = 0;
  for (int i = 0; i < 8; ++i) g = (g << 8) | bytes[i];
  return g;
}

// Uses the same layout as public_key_of. The manual clock fixes the received time at the given
// wall time, so a test can compare it exactly.
cvn::identity::ReceivedRatchet ratchet_of(std::uint64_t gen, double wall) {
  cvn::crypto::X25519PublicKey k{};
  k.fill(0x77);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(gen >> (56 - 8 * i));
  cvn::platform::ManualClock clock(wall);
  return cvn::identity::ReceivedRatchet(k, clock);
}

// A namespace laid out as the daemon makes it.
struct Namespace {
  cvn::test::TempDir tmp;
  fs::path cfg = tmp.path() / "cfg";
  EpistradPaths paths{cfg};
  // A constructor cannot use ASSERT, so a failed setup is recorded here and the test goes on.
  Namespace() { EXPECT_TRUE(epistra::daemon::initialize_storage_namespace(cfg).has_value()); }
};

// Every file of the checkpoint carries `gen`, so a reader can tell which persist wrote it.
DaemonCheckpoint checkpoint_of(const EpistradPaths& paths, std::uint64_t gen, double wall) {
  DaemonCheckpoint cp;
  cp.ratchets_dir = paths.ratchets_dir;
  cp.received_ratchets.emplace(hex16(0x11), ratchet_of(gen, wall));
  cp.known_identities[hex16(0x22)] = public_key_of(gen);
  cp.epistra_storage_dir = paths.epistra_storage_dir;
  cp.router_state.tickets = epistra::message::TicketPersistenceSnapshot::capture({});
  std::array<std::uint8_t, 16> d{};
  d.fill(0x33);
  // The cost is a single byte and can hold only the generation modulo 256: 1000000 is stored as
  // 64. Readers have to reduce the expected generation in the same way.
  cp.router_state.stamp_costs[d] = epistra::message::StampCostEntry{static_cast<std::uint8_t>(gen % 256), wall};
  d.fill(0x44);
  // The generation goes into the transfer limit as a double, which is exact for whole numbers of
  // the size used here.
  cp.node_policies[d] = epistra::message::AdvertisedNodePolicy{1, static_cast<double>(gen), wall};
  return cp;
}

TEST(DaemonCheckpoint, WritesEveryFileTheLoadersRead) {
  Namespace ns;
  // Whole seconds keep the exact comparison of the received time free of any question about how
  // fractions are stored.
  const double wall = std::floor(cvn::platform::now_f64());
  ASSERT_TRUE(checkpoint_of(ns.paths, 42, wall).persist().has_value());

  auto ratchet = cvn::identity::ReceivedRatchet::load((ns.paths.received_ratchets_dir / (hex16(0x11) + ".ratchet")).native());
  ASSERT_TRUE(ratchet.has_value());
  EXPECT_EQ(gen_of(ratchet->ratchet()), 42u);
  EXPECT_EQ(ratchet->received(), wall);
  const auto known = cvn::test::get_file(ns.paths.known_identities_path);
  // One entry is the 16 raw bytes of the destination followed by the 64 of the public key, hence
  // 80 bytes and the key at offset 16.
  ASSERT_EQ(known.size(), 80u);
  EXPECT_EQ(hex::encode(cvn::ByteSpan(known).first(16)), hex16(0x22));
  EXPECT_EQ(gen_of(cvn::ByteSpan(known).subspan(16)), 42u);
  epistra::message::EpmRouter router(epistra::message::RouterConfig{});
  ASSERT_TRUE(router.load_state(ns.paths.epistra_storage_dir.native()).has_value());
  auto policies = persist::load_node_policies(ns.paths.epistra_storage_dir.native());
  ASSERT_TRUE(policies.has_value());
  ASSERT_EQ(policies->size(), 1u);
  EXPECT_EQ(policies->begin()->second.transfer_limit_kb, 42.0);
}

// Each row spoils one thing in a checkpoint that is otherwise valid, so the expected message can
// only come from that change. The rows cover keys that are not hex, keys of the wrong length, and
// a directory that is not a real one.
TEST(DaemonCheckpoint, FailureTable) {
  struct Row {
    const char* name;
    std::function<void(DaemonCheckpoint&, const EpistradPaths&)> change;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"received ratchet key not hex",
       [](DaemonCheckpoint& cp, const EpistradPaths&) { cp.received_ratchets.emplace(std::string(32, 'z'), ratchet_of(1, 1)); },
       "invalid ratchet destination"},
      {"received ratchet key of 8 bytes",
       [](DaemonCheckpoint& cp, const EpistradPaths&) { cp.received_ratchets.emplace(hex16(1).substr(16), ratchet_of(1, 1)); },
       "invalid ratchet destination"},
      {"known identity key of 8 bytes",
       [](DaemonCheckpoint& cp, const EpistradPaths&) { cp.known_identities[hex16(1).substr(16)] = public_key_of(1); },
       "invalid identity destination"},
      {"known identity key of odd length",
       [](DaemonCheckpoint& cp, const EpistradPaths&) { cp.known_identities["abc"] = public_key_of(1); },
       "Odd number of digits"},
      {"received directory a link",
       [](DaemonCheckpoint&, const EpistradPaths& paths) {
         // The link leads to an existing directory in the same place, so writing through it would
         // work. The refusal must come from its being a link.
         fs::remove(paths.received_ratchets_dir);
         fs::create_directory(paths.ratchets_dir / "elsewhere");
         fs::create_directory_symlink(paths.ratchets_dir / "elsewhere", paths.received_ratchets_dir);
       },
       "daemon namespace must contain real directories"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Namespace ns;
    DaemonCheckpoint cp = checkpoint_of(ns.paths, 1, 1'700'000'000.0);
    row.change(cp, ns.paths);
    auto r = cp.persist();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr(row.error));
  }
}

// Gives each test a fresh namespace and a delivery ratchet state stored in it. The namespace and
// the identity are built by their member initializers, before the constructor body needs them.
class CryptoState : public ::testing::Test {
 protected:
  CryptoState() {
    auto s = epistra::message::DeliveryRatchetState::load_or_initialize(
        id_, cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", id_.hash()),
        ns_.paths.ratchet_ring_path.native(), ns_.paths.ratchet_control_path.native(), 1'700'000'000);
    EXPECT_TRUE(s.has_value());
    state_.emplace(std::move(*s));
  }

  Namespace ns_;
  cvn::identity::Identity id_ = cvn::identity::Identity::generate();
  // Optional because the state comes from a call that can fail, and so cannot be built in the
  // member list.
  std::optional<epistra::message::DeliveryRatchetState> state_;
};

// Unlike DaemonCheckpoint::persist, which refuses a malformed known identity, save_crypto_state
// skips it and still saves the rest. Of the three entries only the one with generation 7 has a key
// of 16 bytes in hex.
TEST_F(CryptoState, LeavesOutABadKnownIdentity) {
  KnownIdentities known = {{hex16(0x22), public_key_of(7)}, {"abcd", public_key_of(8)}, {std::string(32, 'q'), public_key_of(9)}};
  ReceivedRatchets received;
  received.emplace(hex16(0x11), ratchet_of(3, 1'700'000'000.0));
  // Removing the ring first means that its presence afterwards proves that this call wrote it.
  fs::remove(ns_.paths.ratchet_ring_path);
  ASSERT_TRUE(epistra::daemon::save_crypto_state(ns_.paths.ratchets_dir, *state_, id_, received, known).has_value());
  const auto file = cvn::test::get_file(ns_.paths.known_identities_path);
  ASSERT_EQ(file.size(), 80u);
  EXPECT_EQ(gen_of(cvn::ByteSpan(file).subspan(16)), 7u);
  EXPECT_TRUE(fs::exists(ns_.paths.ratchet_ring_path));
  EXPECT_TRUE(cvn::identity::ReceivedRatchet::load((ns_.paths.received_ratchets_dir / (hex16(0x11) + ".ratchet")).native()));
}

// A malformed received ratchet key stops the save with an error. The three keys have an odd
// length, digits outside hex, and 15 bytes instead of 16, and all give the same message.
TEST_F(CryptoState, BadReceivedRatchetKeyFails) {
  for (const std::string& key : {std::string("abc"), std::string(32, 'g'), hex16(1).substr(2)}) {
    SCOPED_TRACE(key);
    ReceivedRatchets received;
    received.emplace(key, ratchet_of(3, 1'700'000'000.0));
    auto r = epistra::daemon::save_crypto_state(ns_.paths.ratchets_dir, *state_, id_, received, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid received ratchet destination");
  }
  // This removal throws if the directory holds anything, so it also shows that the refused saves
  // left no file there. The next save has no ratchets to write and must still fail because the
  // directory is gone.
  fs::remove(ns_.paths.received_ratchets_dir);
  auto r = epistra::daemon::save_crypto_state(ns_.paths.ratchets_dir, *state_, id_, {}, {});
  ASSERT_FALSE(r.has_value());
}

// The text has to be the shortest that gives the same double back, without an exponent and without
// a trailing .0. So 1.0 becomes 1, while 0.1 + 0.2 needs all its 17 digits.
TEST(DownloadEpochs, PlainDecimal) {
  const std::vector<std::pair<double, const char*>> rows = {
      {1.0, "1"}, {0.38, "0.38"}, {1.5, "1.5"}, {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {0.0, "0"}};
  for (const auto& [value, text] : rows) EXPECT_EQ(epistra::daemon::plain_decimal(value), text) << value;
}

// Holds the inputs of the download epochs as plain fields, so a test can change one and compute
// again. The known identities are passed by pointer, and the fixture keeps them alive during the
// call.
struct EpochFixture {
  bool enforce = false;
  std::optional<std::uint8_t> cost = 8;
  std::vector<cvn::wire::IdentityHash> blackholed;
  KnownIdentities known;
  std::vector<cvn::crypto::X25519PublicKey> ratchets;
  double size = 1.0;

  epistra::relay::admission::AdmissionEpochs epochs() const {
    return epistra::daemon::download_epochs(DownloadEpochInputs{enforce, cost, blackholed, &known, ratchets, size});
  }
};

cvn::wire::IdentityHash identity_hash(std::uint8_t b) {
  cvn::wire::IdentityHash h;
  h.bytes.fill(b);
  return h;
}

cvn::crypto::X25519PublicKey ratchet_key(std::uint8_t b) {
  cvn::crypto::X25519PublicKey k{};
  k.fill(b);
  return k;
}

EpochFixture base_fixture() {
  EpochFixture f;
  // This list and the ratchets below are given in descending order, so an epoch that merely
  // followed the given order would differ from one taken over sorted values.
  f.blackholed = {identity_hash(0x90), identity_hash(0x10)};
  f.known = {{hex16(0xb0), public_key_of(1)}, {hex16(0x0a), public_key_of(2)}};
  f.ratchets = {ratchet_key(0xee), ratchet_key(0x01)};
  return f;
}

std::string list_arg(const std::vector<std::string>& items) {
  // The arguments are separated by spaces, so an empty list needs a visible mark; otherwise the
  // arguments after it would move up one place.
  if (items.empty()) return "-";
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// The Python script gets the same inputs as text and answers with one line for each of the four
// epochs, then the text the budget epoch is taken over. Lines are read in that fixed order.
TEST(DownloadEpochs, MatchHashlibOverThePreImages) {
  for (const double size : {1.0, 0.38, 1.5}) {
    SCOPED_TRACE(size);
    EpochFixture f = base_fixture();
    f.size = size;
    std::vector<std::string> blackholed, known, ratchets;
    for (const auto& h : f.blackholed) blackholed.push_back(h.to_hex());
    for (const auto& [d, k] : f.known) known.push_back(d + "=" + hex::encode(k));
    for (const auto& k : f.ratchets) ratchets.push_back(hex::encode(k));
    std::ostringstream args;
    // The size goes through plain_decimal here as well, so the script receives the decimal text
    // the daemon code would produce.
    args << (f.enforce ? 1 : 0) << ' ' << int(f.cost.value_or(0)) << ' ' << list_arg(blackholed) << ' '
         << list_arg(known) << ' ' << list_arg(ratchets) << ' ' << epistra::daemon::plain_decimal(size);
    const auto py = cvn::test::run_python("daemon_epochs_crosscheck.py", args.str());
    ASSERT_EQ(py.exit_code, 0) << py.output;
    const auto e = f.epochs();
    std::istringstream lines(py.output);
    std::string policy, keys, budget, health, budget_text;
    std::getline(lines, policy);
    std::getline(lines, keys);
    std::getline(lines, budget);
    std::getline(lines, health);
    std::getline(lines, budget_text);
    EXPECT_EQ(hex::encode(e.policy), policy);
    EXPECT_EQ(hex::encode(e.keys), keys);
    EXPECT_EQ(hex::encode(e.budget), budget);
    EXPECT_EQ(hex::encode(e.storage_health), health);
    if (size == 1.5) {
      EXPECT_THAT(budget_text, ::testing::EndsWith("1.5:268435456:134217727"));
    }
    if (size == 1.0) {
      // The 1 between the colons shows that a whole size enters the text without a fraction; 1.0
      // there would give another digest.
      EXPECT_THAT(budget_text, ::testing::EndsWith("v1:1:268435456:134217727"));
    }
  }
}

// Which input moves which epoch; reordered lists move none.
TEST(DownloadEpochs, WhichInputChangesWhichEpoch) {
  struct Row {
    const char* name;
    std::function<void(EpochFixture&)> change;
    bool policy, keys, budget;
  };
  // The three flags tell which epochs must move. Each row is compared for both directions: an
  // epoch that moves without its flag fails just as one that stays still with it.
  const std::vector<Row> rows = {
      {"enforce_stamps on", [](EpochFixture& f) { f.enforce = true; }, true, false, false},
      {"delivery stamp cost", [](EpochFixture& f) { f.cost = 9; }, true, false, false},
      {"no delivery stamp cost", [](EpochFixture& f) { f.cost.reset(); }, true, false, false},
      {"blackhole list grows", [](EpochFixture& f) { f.blackholed.push_back(identity_hash(0x50)); }, true, false, false},
      {"blackhole list reordered", [](EpochFixture& f) { std::swap(f.blackholed[0], f.blackholed[1]); }, false, false, false},
      {"known identity added", [](EpochFixture& f) { f.known[hex16(0x77)] = public_key_of(3); }, false, true, false},
      {"known identity key changed", [](EpochFixture& f) { f.known[hex16(0x0a)] = public_key_of(4); }, false, true, false},
      {"delivery ratchet rotated", [](EpochFixture& f) { f.ratchets.insert(f.ratchets.begin(), ratchet_key(0x42)); },
       false, true, false},
      {"ratchets reordered", [](EpochFixture& f) { std::swap(f.ratchets[0], f.ratchets[1]); }, false, false, false},
      {"transfer limit", [](EpochFixture& f) { f.size = 1.5; }, false, false, true},
  };
  const auto before = base_fixture().epochs();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row keeps the changes from adding up.
    EpochFixture f = base_fixture();
    row.change(f);
    const auto after = f.epochs();
    EXPECT_EQ(after.policy != before.policy, row.policy);
    EXPECT_EQ(after.keys != before.keys, row.keys);
    EXPECT_EQ(after.budget != before.budget, row.budget);
    // None of these inputs may touch the storage health epoch, so it has no column in the table.
    EXPECT_EQ(after.storage_health, before.storage_health);
  }
}

// A child persists checkpoints with ever newer content until SIGKILL; each file must then hold the
// last finished content or the one being written, and load.
TEST(DaemonCheckpoint, SurvivesSigkillAtRandomMoments) {
  Namespace ns;
  const double wall = std::floor(cvn::platform::now_f64());
  // Generation 0 is on disk before the first kill, which matches the zeros in previous. A child
  // killed at once therefore still leaves something to load and compare.
  ASSERT_TRUE(checkpoint_of(ns.paths, 0, wall).persist().has_value());
  const fs::path copies = ns.tmp.path() / "copies";
  fs::create_directory(copies);
  const fs::path ratchet_file = ns.paths.received_ratchets_dir / (hex16(0x11) + ".ratchet");

  // What each file held after the previous round.
  std::array<std::uint64_t, 4> previous{};
  std::vector<std::uint64_t> copied_gens;
  // Each round starts at its own million, so a leftover of an earlier round cannot pass for a
  // value of this one: round 0 begins at 1000000 and round 1 at 2000000.
  constexpr std::uint64_t kRoundSpan = 1'000'000;
  cvn::test::KillLoop loop;
  loop.rounds = 200;
  loop.seed = 112;
  loop.max_delay = std::chrono::microseconds(60000);
  // The child sees the value this variable had when the child was started, so the check has to
  // advance it before the next round begins.
  int round_started = 0;
  cvn::test::run_kill_loop(
      loop,
      [&](const cvn::test::KillChild& child) {
        std::uint64_t gen = static_cast<std::uint64_t>(round_started + 1) * kRoundSpan;
        child.ready();
        for (;;) {
          // _Exit ends the child without running the exit handlers and static destructors it
          // shares with the test process.
          if (!checkpoint_of(ns.paths, gen, wall).persist()) std::_Exit(3);
          // Reported only after persist has returned, so a reported generation is known to be
          // complete in each file.
          child.report(std::to_string(gen) + "\n");
          ++gen;
        }
      },
      [&](int round, const std::string& reports) {
        const std::uint64_t first = static_cast<std::uint64_t>(round + 1) * kRoundSpan;
        // Stays empty if the kill came before the first report; the two cases are judged
        // differently below.
        std::optional<std::uint64_t> last;
        std::istringstream in(reports);
        for (std::string line; std::getline(in, line);) last = std::stoull(line);

        auto ratchet = cvn::identity::ReceivedRatchet::load(ratchet_file.native());
        ASSERT_TRUE(ratchet.has_value()) << ratchet.error().message();
        const auto known = cvn::test::get_file(ns.paths.known_identities_path);
        ASSERT_EQ(known.size(), 80u);
        epistra::message::EpmRouter router(epistra::message::RouterConfig{});
        ASSERT_TRUE(router.load_state(ns.paths.epistra_storage_dir.native()).has_value());
        auto costs = persist::load_stamp_costs(ns.paths.epistra_storage_dir.native());
        ASSERT_TRUE(costs.has_value() && costs->size() == 1);
        auto policies = persist::load_node_policies(ns.paths.epistra_storage_dir.native());
        ASSERT_TRUE(policies.has_value() && policies->size() == 1);

        // The order of the entries is fixed, since the index 2 marks the stamp cost and previous
        // is compared place by place.
        const std::array<std::uint64_t, 4> now = {
            gen_of(ratchet->ratchet()), gen_of(cvn::ByteSpan(known).subspan(16)),
            static_cast<std::uint64_t>(costs->begin()->second.cost),
            static_cast<std::uint64_t>(policies->begin()->second.transfer_limit_kb)};
        for (std::size_t f = 0; f < now.size(); ++f) {
          SCOPED_TRACE(testing::Message() << "round " << round << " file " << f);
          // The stamp cost holds the generation modulo 256.
          const auto norm = [f](std::uint64_t g) { return f == 2 ? g % 256 : g; };
          if (last) {
            // The files are replaced one by one, so they may differ from each other after a kill.
            // With 1000004 as the last report, each holds 1000004 or 1000005, and the stamp cost
            // 68 or 69.
            EXPECT_TRUE(now[f] == norm(*last) || now[f] == norm(*last + 1)) << now[f] << " after " << *last;
          } else {
            // Without a report the first write of the round may have reached some files and not
            // others. The previous value was read from disk, so for the stamp cost it is already
            // reduced.
            EXPECT_TRUE(now[f] == previous[f] || now[f] == norm(first)) << now[f];
          }
        }
        previous = now;
        char name[32];
        // Three digits with leading zeros make the sorted file names follow the rounds, which is
        // the order of copied_gens. The copy is needed because the next child overwrites the file.
        std::snprintf(name, sizeof name, "%03d.ratchet", round);
        fs::copy_file(ratchet_file, copies / name);
        copied_gens.push_back(now[0]);
        round_started = round + 1;
      });
  // A failed ASSERT inside the check leaves only that lambda, not the test. Such a round adds no
  // copy, so the count catches it before the lists are compared.
  ASSERT_EQ(copied_gens.size(), 200u);

  // The independent reader agrees with every received-ratchet file left by a kill.
  const auto py = cvn::test::run_command(
      "cd '" + copies.native() + "' && /usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); "
      "import ratchet_crosscheck as r; sys.exit(max(r.cmd_received(p) for p in sorted(sys.argv[2:])))' '" +
      std::string(CVN_TEST_TOOLS_DIR) + "' *.ratchet");
  // The exit code is the largest result over all the files, so a single one that the Python reader
  // rejects is enough to fail.
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream lines(py.output);
  std::size_t i = 0;
  for (std::string line; std::getline(lines, line) && i < copied_gens.size(); ++i) {
    // The first 16 hex digits of a line are the eight bytes that hold the generation, compared
    // with the one loaded in the same round.
    EXPECT_EQ(line.substr(0, 16), hex::encode(cvn::ByteSpan(public_key_of(copied_gens[i])).first(8))) << i;
  }
  // The loop stops at the shorter of the two lists, so this catches a reader that printed too few
  // lines.
  EXPECT_EQ(i, copied_gens.size());
}

}  // namespace
}  // namespace checkpoint_test
