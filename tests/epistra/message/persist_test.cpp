// The router's state files: every file as Python's msgpack reads it and back, the ticket file's
// forms written by Python, the size bound and the value check of every loader, the writers' bound,
// the ticket writer's revision order (also with threads saving at once), path registry and quota,
// and ticket saves killed at random moments. Also a node policy written positionally here and
// written as maps by Python's msgpack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvn/platform/hex.hpp"
#include "cvn/test/kill_loop.hpp"
#include "cvn/test/support.hpp"
#include "values.hpp"
#include "epistra/message/persist.hpp"
#include "epistra/message/router.hpp"

namespace epistra::message::persist_test {
namespace {

using test_values::f64_bits;
using test_values::filled_hash;

namespace hex = cvn::platform::hex;
using cvn::Bytes;

TEST(AdvertisedNodePolicyRecord, WrittenArrayAndPythonMapsReadBackEqual) {
  const AdvertisedNodePolicy policy{12, 256.5, 1'700'000'000.25};
  const Bytes written = policy.encode();
  EXPECT_EQ(hex::encode(written), "930ccb4070080000000000cb41d954fc40100000");
  auto back = AdvertisedNodePolicy::decode(written);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, policy);

  auto forms = cvn::test::run_python("propagation_crosscheck.py", "policy-forms 12 256.5 1700000000.25");
  ASSERT_EQ(forms.exit_code, 0) << forms.output;
  std::istringstream lines(forms.output);
  std::string name, form_hex;
  int seen = 0;
  while (lines >> name >> form_hex) {
    SCOPED_TRACE(name);
    ++seen;
    auto bytes = hex::decode(form_hex);
    ASSERT_TRUE(bytes);
    auto read = AdvertisedNodePolicy::decode(*bytes);
    if (name == "missing") {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "missing field `transfer_limit_kb`");
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    const AdvertisedNodePolicy expected =
        name == "integers" ? AdvertisedNodePolicy{12, 256.0, 1'700'000'000.0} : policy;
    EXPECT_EQ(*read, expected);
  }
  EXPECT_EQ(seen, 6);

  // Refused: an array of another length, a cost beyond a byte, text for a number, trailing bytes.
  for (const char* bad : {"920ccb4070080000000000", "93cd0100cb4070080000000000cb41d954fc40100000",
                          "930ca178cb41d954fc40100000", "930ccb4070080000000000cb41d954fc4010000000"}) {
    auto refused = AdvertisedNodePolicy::decode(*hex::decode(bad));
    EXPECT_FALSE(refused) << bad;
  }
}

namespace fs = std::filesystem;
namespace mp = cvn::platform::msgpack;
using Kind = cvn::platform::IoError::Kind;

constexpr double kNow = 1'700'000'000.0;

// Token i..i+15 (so bytes below and above 0x80), given to 0x80 + i.
Ticket numbered_ticket(std::uint8_t i, double expires) {
  Ticket t;
  for (std::size_t k = 0; k < 16; ++k) t.token[k] = static_cast<std::uint8_t>(i + k);
  t.destination_hash = filled_hash(static_cast<std::uint8_t>(0x80 + i));
  t.expires = expires;
  return t;
}

std::string ticket_line(const char* kind, const Ticket& t) {
  return std::string(kind) + " " + hex::encode(t.token) + " " + hex::encode(t.destination_hash) + " " +
         f64_bits(t.expires);
}

TEST(RouterStateFiles, WrittenFilesReadByPythonAndLoadedBack) {
  cvn::test::TempDir tmp;
  const std::string dir = (tmp.path() / "router" / "state").string();

  // Nothing there yet: every loader gives its default.
  auto none = persist::load_tickets(dir);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->form, PersistedTickets::Form::Snapshot);
  EXPECT_EQ(none->snapshot, TicketStoreSnapshot{});
  EXPECT_EQ(*persist::load_node_stats(dir), PersistedNodeStats{});
  EXPECT_TRUE(persist::load_stamp_costs(dir)->empty());
  EXPECT_TRUE(persist::load_node_policies(dir)->empty());
  EXPECT_TRUE(persist::load_local_deliveries(dir)->empty());
  EXPECT_TRUE(persist::load_locally_processed(dir)->empty());

  TicketStoreSnapshot tickets;
  tickets.outbound = {numbered_ticket(0x70, kNow + 1.5)};
  tickets.inbound = {numbered_ticket(1, kNow + 0.25), numbered_ticket(0x7f, kNow + 99.0)};
  tickets.last_deliveries = {{filled_hash(0x11), kNow - 5.0}, {filled_hash(0xee), kNow - 6.5}};
  const PersistedNodeStats stats{1, 300, 70'000, 5'000'000'000ULL};
  const persist::StampCosts costs{{filled_hash(0x01), {12, kNow}}, {filled_hash(0xfe), {255, kNow + 0.5}}};
  const persist::NodePolicies policies{{filled_hash(0x42), {16, 256.5, kNow}}};
  MessageId id_a{}, id_b{};
  id_a.fill(0x7f);
  id_b.fill(0x80);
  const persist::MessageTimes deliveries{{id_a, kNow}, {id_b, kNow + 1.0}};
  const persist::MessageTimes processed{{id_b, kNow + 2.0}};

  // The tokens let their holders skip stamps, so the ticket file is the owner's alone whatever the
  // umask; the directories it needed follow the umask.
  const mode_t umask_before = ::umask(022);
  const bool saved = TicketPersistenceSnapshot::capture(tickets).save(dir, std::nullopt).has_value();
  ::umask(umask_before);
  ASSERT_TRUE(saved);
  EXPECT_EQ(fs::status(dir + "/available_tickets").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp.path() / "router").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  ASSERT_TRUE(persist::save_node_stats(dir, stats));
  ASSERT_TRUE(persist::save_stamp_costs(dir, costs));
  ASSERT_TRUE(persist::save_node_policies(dir, policies));
  ASSERT_TRUE(persist::write_mpk(dir + "/local_deliveries", deliveries));
  ASSERT_TRUE(persist::write_mpk(dir + "/locally_processed", processed));

  std::string expected = "tickets 1 1 2 2\n" + ticket_line("outbound", tickets.outbound[0]) + "\n" +
                         ticket_line("inbound", tickets.inbound[0]) + "\n" + ticket_line("inbound", tickets.inbound[1]);
  for (const auto& [h, when] : tickets.last_deliveries) expected += "\ndelivered " + hex::encode(h) + " " + f64_bits(when);
  expected += "\nstats 1 300 70000 5000000000";
  for (const auto& [h, e] : costs) {
    expected += "\ncost " + hex::encode(h) + " " + std::to_string(e.cost) + " " + f64_bits(e.recorded_at);
  }
  expected += "\npolicy " + hex::encode(filled_hash(0x42)) + " 16 " + f64_bits(256.5) + " " + f64_bits(kNow);
  for (const auto& [id, when] : deliveries) expected += "\nlocal_deliveries " + hex::encode(id) + " " + f64_bits(when);
  expected += "\nlocally_processed " + hex::encode(id_b) + " " + f64_bits(kNow + 2.0);
  auto py = cvn::test::run_python("router_state_crosscheck.py", "check " + dir);
  ASSERT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(cvn::test::trimmed(py.output), expected);

  auto t = persist::load_tickets(dir);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->snapshot, tickets);
  EXPECT_EQ(*persist::load_node_stats(dir), stats);
  EXPECT_EQ(*persist::load_stamp_costs(dir), costs);
  EXPECT_EQ(*persist::load_node_policies(dir), policies);
  EXPECT_EQ(*persist::load_local_deliveries(dir), deliveries);
  EXPECT_EQ(*persist::load_locally_processed(dir), processed);
}

TEST(RouterStateFiles, TicketFileFormsWrittenByPython) {
  auto forms = cvn::test::run_python("router_state_crosscheck.py", "ticket-forms");
  ASSERT_EQ(forms.exit_code, 0) << forms.output;
  const Ticket t1 = numbered_ticket(1, 1'700'000'000.5);
  const Ticket t2 = numbered_ticket(2, 1'800'000'000.0);
  TicketStoreSnapshot map_inbound;
  map_inbound.inbound = {t1};
  TicketStoreSnapshot positions = map_inbound;
  positions.last_deliveries = {{filled_hash(0x81), 12.5}};
  TicketStoreSnapshot bin_names = map_inbound;
  bin_names.outbound = {t2};
  TicketStoreSnapshot version5;
  version5.version = 5;
  const std::map<std::string, TicketStoreSnapshot> snapshots{
      {"empty", {}}, {"version5", version5}, {"map_inbound", map_inbound}, {"map_positions", positions},
      {"map_bin_names", bin_names}, {"snapshot_ticket_maps", bin_names}};

  std::istringstream lines(forms.output);
  std::string name, form_hex;
  int seen = 0;
  while (lines >> name >> form_hex) {
    SCOPED_TRACE(name);
    ++seen;
    auto got = persist::decode_tickets(*hex::decode(form_hex));
    if (name.starts_with("refuse_")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Kind::InvalidData);
      EXPECT_EQ(got.error().message(), "data match none of the forms of PersistedTickets");
    } else if (name == "legacy") {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->form, PersistedTickets::Form::Legacy);
      EXPECT_EQ(got->legacy, (std::vector<Ticket>{t1, t2}));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->form, PersistedTickets::Form::Snapshot);
      EXPECT_EQ(got->snapshot, snapshots.at(name));
    }
  }
  EXPECT_EQ(seen, 13);
}

TEST(RouterStateFiles, SizeBoundValueCheckAndWriterBound) {
  cvn::test::TempDir tmp;
  const std::string dir = tmp.path().string();
  const std::string stats_path = dir + "/node_stats";
  // A valid node statistics file of exactly the bound: the four counters and an unknown key whose
  // bin value fills the rest.
  auto stats_file = [](std::size_t total) {
    mp::Writer head;
    head.map_header(5);
    const char* names[] = {"client_propagation_messages_received", "client_propagation_messages_served",
                           "unpeered_propagation_incoming", "unpeered_propagation_rx_bytes"};
    for (std::uint64_t i = 0; i < 4; ++i) head.str(names[i]).uint64(i + 1);
    head.str("padding");
    Bytes out = head.take();
    const std::size_t bin = total - out.size() - 5;  // after a bin 32 header
    out.reserve(total + 1);
    out.push_back(0xc6);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bin >> shift));
    out.resize(total, 0x5a);
    return out;
  };
  Bytes exact = stats_file(persist::kMaxStateFileBytes);
  ASSERT_EQ(exact.size(), 67'108'864u);
  cvn::test::put_file(stats_path, exact);
  auto loaded = persist::load_node_stats(dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, (PersistedNodeStats{1, 2, 3, 4}));
  exact.push_back(0xc0);
  cvn::test::put_file(stats_path, exact);
  exact = Bytes();
  auto over = persist::load_node_stats(dir);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::InvalidData);
  EXPECT_EQ(over.error().message(), "router state exceeds bounded capacity");

  // One trailing byte after a valid value, a value nested 64 deep, a missing counter.
  Bytes valid = persist::encode_node_stats({5, 6, 7, 8});
  Bytes trailing = valid;
  trailing.push_back(0x00);
  Bytes deep(64, 0x91);
  deep.push_back(0xc0);
  mp::Writer three;
  three.map_header(3).str("client_propagation_messages_received").uint64(1);
  three.str("client_propagation_messages_served").uint64(1).str("unpeered_propagation_incoming").uint64(1);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {"trailing byte", trailing, "unpack failed: trailing field bytes"},
      {"64 levels", deep, ""},
      {"missing counter", three.take(), "missing field `unpeered_propagation_rx_bytes`"},
      {"empty file", Bytes{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvn::test::put_file(stats_path, c.bytes);
    auto r = persist::load_node_stats(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidData);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  // The same steps guard every loader: a trailing byte after the ticket file fails the same way.
  Bytes tickets_trailing = persist::encode_tickets({});
  tickets_trailing.push_back(0x00);
  cvn::test::put_file(tmp.path() / "available_tickets", tickets_trailing);
  auto t = persist::load_tickets(dir);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "unpack failed: trailing field bytes");

  // The writers refuse what the loaders would refuse, and leave the previous file.
  TicketStoreSnapshot small;
  small.inbound = {numbered_ticket(0x80, kNow)};
  ASSERT_TRUE(TicketPersistenceSnapshot::capture(small).save(dir, std::nullopt));
  const Bytes before = cvn::test::get_file(tmp.path() / "available_tickets");
  TicketStoreSnapshot huge;
  // 80 bytes each (array header, two 16-byte fields of 35 bytes, a float 64), so just over the bound.
  Ticket wide;
  wide.token.fill(0xff);
  wide.destination_hash = filled_hash(0xff);
  huge.inbound.assign(persist::kMaxStateFileBytes / 80 + 1, wide);
  auto refused = TicketPersistenceSnapshot::capture(std::move(huge)).save(dir, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidData);
  EXPECT_EQ(refused.error().message(), "router state exceeds bounded capacity");
  EXPECT_EQ(cvn::test::get_file(tmp.path() / "available_tickets"), before);
}

TicketPersistenceSnapshot revision(std::uint64_t rev, std::vector<Ticket> inbound) {
  TicketStoreSnapshot s;
  s.inbound = std::move(inbound);
  return TicketPersistenceSnapshot{std::make_shared<const TicketStoreSnapshot>(std::move(s)), rev};
}

std::vector<Ticket> saved_inbound(const std::string& dir) {
  auto t = persist::load_tickets(dir);
  EXPECT_TRUE(t) << t.error().message();
  return t ? t->snapshot.inbound : std::vector<Ticket>{};
}

TEST(TicketWriter, RevisionOrderPerFile) {
  const Ticket a = numbered_ticket(1, kNow);
  const Ticket b = numbered_ticket(2, kNow);
  const Ticket c = numbered_ticket(3, kNow);
  struct Save {
    std::uint64_t rev;
    std::vector<Ticket> inbound;
    std::optional<Ticket> intent;
    std::string error;            // empty: succeeds
    std::vector<Ticket> on_disk;  // the file's inbound list afterwards
  };
  struct Case {
    const char* name;
    std::vector<Save> saves;
  };
  const std::string uncertain = "newer ticket checkpoint is uncertain and must be retried";
  const Case cases[] = {
      {"an older revision without an intent is covered by the newer file",
       {{5, {a, b}, std::nullopt, "", {a, b}}, {3, {a}, std::nullopt, "", {a, b}}}},
      {"an older revision's intent found in the newer file",
       {{5, {a, b}, b, "", {a, b}}, {3, {a}, a, "", {a, b}}}},
      {"an older revision's intent gone from the newer file",
       {{5, {b}, std::nullopt, "", {b}},
        {3, {a}, a, "newer ticket state no longer contains this signing intent", {b}}}},
      {"an intent missing from its own snapshot writes nothing",
       {{4, {a}, c, "ticket snapshot does not contain this signing intent", {}},
        {6, {b}, std::nullopt, "", {b}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cvn::test::TempDir tmp;
    const std::string dir = tmp.path().string();
    for (const Save& s : k.saves) {
      SCOPED_TRACE(s.rev);
      auto r = revision(s.rev, s.inbound).save(dir, s.intent);
      if (s.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::Other);
        EXPECT_EQ(r.error().message(), s.error);
      }
      EXPECT_EQ(saved_inbound(dir), s.on_disk);
    }
  }

  // A failed write of revision 5 (a link at the file's name, which the durable writer refuses)
  // leaves 5 uncertain: 3 is refused, 6 writes.
  cvn::test::TempDir tmp;
  const std::string dir = tmp.path().string();
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "available_tickets");
  auto failed = revision(5, {a}).save(dir, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Other);
  fs::remove(tmp.path() / "available_tickets");
  for (const auto& intent : {std::optional<Ticket>{}, std::optional<Ticket>{b}}) {
    auto older = revision(3, {b}).save(dir, intent);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().message(), uncertain);
  }
  ASSERT_TRUE(revision(6, {c}).save(dir, c));
  EXPECT_EQ(saved_inbound(dir), std::vector<Ticket>{c});

  // Two spellings of one directory share one entry: the older revision through the link does not
  // overwrite the newer one saved through the target.
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "alias");
  ASSERT_TRUE(revision(10, {a, b}).save((tmp.path() / "real").string(), std::nullopt));
  ASSERT_TRUE(revision(9, {c}).save((tmp.path() / "alias").string(), std::nullopt));
  ASSERT_TRUE(revision(8, {a}).save((tmp.path() / "alias").string(), b));
  EXPECT_EQ(saved_inbound((tmp.path() / "real").string()), (std::vector<Ticket>{a, b}));

  // A snapshot never captured (a default router state snapshot) is refused before any file is
  // written, instead of ending the process.
  const RouterStateSnapshot empty;
  auto refused = empty.save_state((tmp.path() / "real").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ticket snapshot holds no captured store");
  EXPECT_EQ(saved_inbound((tmp.path() / "real").string()), (std::vector<Ticket>{a, b}));
  EXPECT_FALSE(fs::exists(tmp.path() / "real" / persist::kStampCostsFile));
  EXPECT_FALSE(TicketPersistenceSnapshot{}.save((tmp.path() / "real").string(), std::nullopt));
}

// The writer is process-wide so that router tasks on several threads can checkpoint at once:
// whatever the interleaving of captures and saves, the file ends with the newest captured revision.
TEST(TicketWriter, ThreadsSavingAtOnceLeaveTheNewestRevision) {
  cvn::test::TempDir tmp;
  const std::string dir = tmp.path().string();
  constexpr int kThreads = 4;
  constexpr int kSavesEach = 12;
  std::mutex mu;
  std::map<std::uint64_t, Ticket> captured;  // revision -> the one ticket of its snapshot
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kSavesEach; ++n) {
          const Ticket ticket = numbered_ticket(static_cast<std::uint8_t>(t * kSavesEach + n), kNow + n);
          TicketStoreSnapshot s;
          s.inbound = {ticket};
          const auto snapshot = TicketPersistenceSnapshot::capture(std::move(s));
          auto saved = snapshot.save(dir, ticket);
          std::lock_guard lock(mu);
          captured.emplace(snapshot.revision, ticket);
          if (!saved && saved.error().message() != "newer ticket state no longer contains this signing intent") {
            failures.push_back(saved.error().message());
          }
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(captured.size(), std::size_t{kThreads * kSavesEach});
  EXPECT_EQ(saved_inbound(dir), std::vector<Ticket>{captured.rbegin()->second});
}

// The quota counts every path this process registered; when other cases share the process (the
// binary run by hand), this one reruns itself alone.
bool ticket_reran_alone() {
  auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() == 1) return false;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const auto* info = unit->current_test_info();
  auto r = cvn::test::run_command("'" + self.string() + "' --gtest_filter=" + info->test_suite_name() + "." +
                                  info->name());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return true;
}

TEST(TicketWriter, PathQuotaOfAProcess) {
  if (ticket_reran_alone()) return;
  cvn::test::TempDir tmp;
  const Ticket a = numbered_ticket(1, kNow);
  // A save whose intent its snapshot lacks registers its path and writes nothing: a cheap way to
  // fill the registry.
  for (std::size_t i = 0; i < persist::kMaxTicketWriterPaths; ++i) {
    auto r = revision(1, {}).save((tmp.path() / std::to_string(i)).string(), a);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().message(), "ticket snapshot does not contain this signing intent") << i;
  }
  auto refused = revision(1, {a}).save((tmp.path() / "one more").string(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Other);
  EXPECT_EQ(refused.error().message(), "ticket persistence path quota exhausted");
  EXPECT_FALSE(fs::exists(tmp.path() / "one more" / "available_tickets"));
  ASSERT_TRUE(revision(2, {a}).save((tmp.path() / "0").string(), a));
  EXPECT_EQ(saved_inbound((tmp.path() / "0").string()), std::vector<Ticket>{a});
}

// A child saves ever larger ticket snapshots (1 to 40 tickets, revisions rising) until it is
// killed; whatever moment the kill hits, the file loads as one of the saved snapshots.
TEST(TicketWriter, KilledSavesLeaveASavedRevision) {
  cvn::test::TempDir tmp;
  const std::string dir = tmp.path().string();
  auto snapshot_of = [](std::uint64_t n) {
    std::vector<Ticket> inbound;
    for (std::uint64_t k = 0; k <= n % 40; ++k) inbound.push_back(numbered_ticket(static_cast<std::uint8_t>(k), kNow + k));
    return inbound;
  };
  auto save = [&](std::uint64_t n) {
    TicketStoreSnapshot s;
    s.inbound = snapshot_of(n);
    return TicketPersistenceSnapshot::capture(std::move(s)).save(dir, std::nullopt).has_value();
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t n = 0; n < 6; ++n) ASSERT_TRUE(save(n));
  const auto per_save =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0) / 6;
  const auto spread = std::clamp<std::int64_t>(3 * per_save.count(), 500, 10'000);

  // The child marks itself ready after its first save, so the kills land in the steady loop.
  cvn::test::run_kill_loop(
      cvn::test::KillLoop{.rounds = 200, .seed = 90, .max_delay = std::chrono::microseconds(spread)},
      [&](const cvn::test::KillChild& child) {
        for (std::uint64_t n = 0;; ++n) {
          if (!save(n)) return;
          if (n == 0) child.ready();
        }
      },
      [&](int round, const std::string&) {
        auto loaded = persist::load_tickets(dir);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message();
        ASSERT_EQ(loaded->form, PersistedTickets::Form::Snapshot);
        const auto& inbound = loaded->snapshot.inbound;
        ASSERT_FALSE(inbound.empty()) << "round " << round;
        EXPECT_EQ(inbound, snapshot_of(inbound.size() - 1)) << "round " << round;
      });
}

}  // namespace
}  // namespace epistra::message::persist_test
