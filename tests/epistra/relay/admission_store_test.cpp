// The download admission store on real directories: every state of an admission's files built by
// an independent Python writer and opened, the records re-encoded by Python, anchors, bounds,
// tombstones, durable haves and receipt pruning at the lifetime, and pruning killed mid-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"
#include "killing_ops.hpp"
#include "epistra/relay/admission_store/store.hpp"

namespace epistra::relay::admission_store_test {
namespace {

using namespace epistra::relay::admission_store;
using admission::DurableDisposition;
using cvn::Bytes;
namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
namespace log = cvn::platform::log;

// Text of the two log messages the store is expected to give, compared whole against captured
// records. In the state test the first is looked up with `.intent` paths and the second with
// `.commit` paths, so a change of wording in the store has to be repeated here.
constexpr std::string_view kUncommitted = "uncommitted admission preserved without purge authority";
constexpr std::string_view kUnavailable = "unavailable admission preserved without purge authority";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Rebuilds a scope from the hex the Python script prints. The copy takes its length from the
// decoded bytes, so the arguments have to be 32, 32 and 64 hex digits to fill the 16, 16 and 32
// byte ids.
AdmissionScope scope_from(const std::string& identity, const std::string& node, const std::string& transient) {
  AdmissionScope s;
  auto copy = [](const std::string& h, auto& out) {
    const Bytes b = hex::decode(h).value();
    std::copy(b.begin(), b.end(), out.begin());
  };
  copy(identity, s.identity);
  copy(node, s.node);
  copy(transient, s.transient_id);
  return s;
}

// An admission written as the commit path writes it: archive (unless a receipt), then intent.
struct Written {
  AdmissionIntent intent;
  std::string intent_path;
};

// `n` seeds the identity, the transient id and the wire bytes, so calls with different `n` can
// share one storage directory without colliding. With n = 1 the identity is sixteen bytes of 1,
// the transient id is filled with 101 and the wire is 41 bytes of 1. The node is 7 throughout,
// which lets a test ask for several identities under one node.
Written put_admission(const fs::path& storage, const fs::path& inbox, std::uint8_t n, DurableDisposition d,
                      std::uint64_t committed_at) {
  const fs::path state = storage / "download-admission-v1";
  fs::create_directories(state);
  fs::create_directories(inbox);
  AdmissionIntent in;
  in.record.scope.identity.fill(n);
  in.record.scope.node.fill(7);
  in.record.scope.transient_id.fill(static_cast<std::uint8_t>(n + 100));
  const Bytes wire(40 + n, n);
  in.record.message_id = cvn::crypto::sha256(wire);
  in.record.received_wire_hash = cvn::crypto::sha256(wire);
  in.record.disposition = d;
  in.record.committed_at = committed_at;
  in.admission_id = admission_id(in.record.scope);
  // The enumerators run Committed, Duplicate, PolicyDiscard, UserDeleted, so this comparison picks
  // the first two. They get an archive named after the message id, its hash and a hook event. The
  // other two are receipts: their body path, stored hash and hook event stay unset.
  if (d < DurableDisposition::PolicyDiscard) {
    const fs::path body = inbox / (hex::encode(in.record.message_id) + ".epm");
    cvn::test::put_file(body, wire);
    in.body_path = body.string();
    in.record.stored_message_wire_hash = cvn::crypto::sha256(wire);
    // The hook event equals the admission id, which is why tests can look up an owed hook by the
    // id of its scope and complete it with the same value.
    in.hook_event = in.admission_id;
  }
  const fs::path path = state / (hex::encode(in.admission_id) + ".intent");
  cvn::test::put_file(path, encode(in).value());
  return {in, path.string()};
}

// Returns the script's lines that do not start with "ok ", so an empty vector means that it
// objected to nothing. The exit code is checked apart from that, because a script that died early
// could also print no complaint. It is an EXPECT since gtest's fatal assertions cannot be used in
// a function that returns a value.
std::vector<std::string> python_verify(const fs::path& storage, const fs::path& inbox, const fs::path& anchor) {
  auto py = cvn::test::run_python("admission_crosscheck.py",
                                  "store-verify " + storage.string() + " " + inbox.string() + " " + anchor.string());
  EXPECT_EQ(py.exit_code, 0) << py.output;
  std::vector<std::string> bad;
  std::istringstream in(py.output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ok ", 0) != 0) bad.push_back(line);
  }
  return bad;
}

// Python prepares one admission for each row, a single open has to sort them all out, and the
// result is then checked four ways: what the store returns, what it logged, what is left on disk
// and what Python reads back.
TEST(AdmissionStoreState, EveryRowOfPythonsStateTableOpensAsDescribed) {
  cvn::test::TempDir tmp;
  const fs::path storage = tmp.path() / "epistra";
  const fs::path inbox = tmp.path() / "messages";
  auto py = cvn::test::run_python("admission_crosscheck.py", "store-state " + storage.string() + " " + inbox.string());
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::map<std::string, AdmissionScope> rows;
  std::istringstream lines(py.output);
  for (std::string row, i, n, t; lines >> row >> i >> n >> t;) rows[row] = scope_from(i, n, t);
  // Matches the thirteen rows of the table below. A row the script renamed would still pass here,
  // but `rows.at` would then throw at the lookup.
  ASSERT_EQ(rows.size(), 13u);
  const fs::path state = storage / "download-admission-v1";
  // Both listings have to be taken before the open, because the open itself writes commit files
  // and removes an archive.
  const std::set<std::string> before = names_in(state);
  const std::set<std::string> archives_before = names_in(inbox);

  // The sink has to exist before the open, since the warnings checked further down are logged
  // while the store loads.
  log::MemorySink sink(log::Level::Warn);
  auto store = FileAdmissionStore::open(storage.string(), inbox.string());
  ASSERT_TRUE(store) << store.error().message();

  auto path_of = [&](const std::string& row, const char* ext) {
    return (state / (hex::encode(admission_id(rows.at(row))) + ext)).string();
  };
  // (row, visible, committed_at when visible, hook still owed)
  struct Row {
    const char* name;
    bool visible;
    std::uint64_t committed_at;
    bool hook_owed;
  };
  // The time tells which file won where the two differ: in `commit_and_failing_intent` the 999 has
  // to come from the commit, as the intent is refused with a warning. A tombstone hides a
  // committed message but leaves a receipt visible. Eight rows are visible, the number
  // `admission_count` has to give.
  const std::vector<Row> table{
      {"nothing", false, 0, false},
      {"intent_rolls_forward", true, 1000, true},
      {"intent_receipt_rolls_forward", true, 1000, false},
      {"intent_archive_differs", false, 0, false},
      {"intent_archive_missing", false, 0, false},
      {"commit_with_same_intent", true, 1000, false},
      {"commit_only", true, 1000, true},
      {"commit_and_newer_intent", true, 1000, true},
      {"commit_and_failing_intent", true, 999, true},
      {"commit_fails_intent_fails", false, 0, false},
      {"commit_fails_intent_passes", true, 1000, true},
      {"tombstoned_committed", false, 0, false},
      {"tombstoned_receipt", true, 1000, false},
  };
  std::set<std::string> hooks;
  for (const auto& [event, path] : store->pending_hooks()) hooks.insert(hex::encode(event));
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    auto got = store->admission(rows.at(r.name));
    // Fatal on a mismatch, so that past the `continue` below `got` is known to hold a value.
    ASSERT_EQ(got.has_value(), r.visible);
    // Checked before hidden rows are skipped, so a row that is not visible is also shown to owe no
    // hook.
    EXPECT_EQ(hooks.contains(hex::encode(admission_id(rows.at(r.name)))), r.hook_owed);
    if (!got) continue;
    EXPECT_EQ(got->intent.record.committed_at, r.committed_at);
    // This holds for rows that began with nothing but an intent too: rolling forward means that a
    // commit file was written, not just that the admission was loaded into memory.
    EXPECT_TRUE(fs::exists(path_of(r.name, ".commit")));
  }
  EXPECT_EQ(store->admission_count(), 8u);

  // The warnings name their files and the reason.
  auto warned = [&](std::string_view message, const std::string& path) -> std::string {
    for (const auto& rec : sink.records()) {
      if (rec.message == message && rec.field("path") == path) return rec.field("error").value_or("");
    }
    return "none";
  };
  const std::string not_committed = "admission was not committed: ";
  EXPECT_EQ(warned(kUncommitted, path_of("intent_archive_differs", ".intent")),
            not_committed + "admission archive content mismatch");
  // `rfind` with position 0 tests for a prefix, so the rest of the system's error text is left
  // open.
  EXPECT_EQ(warned(kUncommitted, path_of("intent_archive_missing", ".intent")).rfind(not_committed + "No such file", 0), 0u);
  EXPECT_EQ(warned(kUncommitted, path_of("commit_and_failing_intent", ".intent")),
            not_committed + "unknown admission journal version or identity");
  EXPECT_NE(warned(kUnavailable, path_of("commit_fails_intent_fails", ".commit")), "none");
  EXPECT_NE(warned(kUncommitted, path_of("commit_fails_intent_fails", ".intent")), "none");
  EXPECT_NE(warned(kUnavailable, path_of("commit_fails_intent_passes", ".commit")), "none");
  EXPECT_EQ(warned(kUncommitted, path_of("tombstoned_committed", ".intent")),
            not_committed + "message was explicitly deleted");
  // Seven is the sum of the cases above: one warning each for `intent_archive_differs`,
  // `intent_archive_missing`, `commit_and_failing_intent`, `commit_fails_intent_passes` and
  // `tombstoned_committed`, and two for `commit_fails_intent_fails`. An extra warning of either
  // kind, say for a healthy row, would break the total.
  EXPECT_EQ(sink.count(kUncommitted) + sink.count(kUnavailable), 7u);

  // Nothing in the state directory is removed; archives go only for tombstones.
  const std::set<std::string> after = names_in(state);
  // Only the old names are looked for, because the open may add commits for the intents it rolled
  // forward.
  for (const auto& name : before) EXPECT_TRUE(after.contains(name)) << name;
  std::set<std::string> archives_gone;
  for (const auto& name : archives_before) {
    if (!fs::exists(inbox / name)) archives_gone.insert(name);
  }
  ASSERT_EQ(archives_gone.size(), 1u);
  EXPECT_EQ(std::string(*archives_gone.begin()).substr(0, 8), "7363581f");  // the tombstoned message's archive

  // Python re-encodes every record (those we rolled forward included) and finds the admission ids.
  EXPECT_EQ(python_verify(storage, inbox, tmp.path()), std::vector<std::string>{});

  // A second open sees the same admissions and now warns only for the files still failing.
  log::MemorySink again(log::Level::Warn);
  auto reopened = FileAdmissionStore::open(storage.string(), inbox.string());
  ASSERT_TRUE(reopened);
  // The first open has already turned the intents into commits, so the same eight show that
  // loading its own output neither loses nor doubles an admission.
  EXPECT_EQ(reopened->admission_count(), 8u);
}

TEST(AdmissionStoreOpen, AnchorsBoundsAndBadFiles) {
  cvn::test::TempDir tmp;
  const fs::path root = tmp.path();
  struct Anchor {
    fs::path storage, inbox, anchor;
  };
  // Three layouts with the deepest directory common to storage and inbox as the anchor: the two as
  // siblings, the inbox inside the storage directory so that the storage is itself the anchor, and
  // the two under different parents, `x` and `y`, which meet only at `c`.
  for (const Anchor& a : {Anchor{root / "a" / "epistra", root / "a" / "messages", root / "a"},
                          Anchor{root / "b", root / "b" / "messages", root / "b"},
                          Anchor{root / "c" / "x" / "epistra", root / "c" / "y" / "messages", root / "c"}}) {
    fs::create_directories(a.anchor);  // the bootstrap file goes there; the store makes the rest
    auto store = FileAdmissionStore::open(a.storage.string(), a.inbox.string());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->admission_count(), 0u);
    // Opening an empty store creates the state directory and the inbox but puts no file into the
    // state directory.
    EXPECT_TRUE(names_in(a.storage / "download-admission-v1").empty());
    EXPECT_TRUE(fs::is_directory(a.inbox));
    EXPECT_EQ(python_verify(a.storage, a.inbox, a.anchor), std::vector<std::string>{});
  }
  // The only ancestor the two paths share here is the root directory, which the store does not
  // accept as an anchor.
  EXPECT_EQ(FileAdmissionStore::open("/", "/").error().message(),
            "admission was not committed: admission state and bodies need a private common ancestor");
  // The byte 0xff cannot occur in UTF-8, so the path is refused for its encoding.
  EXPECT_EQ(FileAdmissionStore::open(std::string("/tmp/\xff"), std::string("/tmp/\xff/m")).error().message(),
            "admission was not committed: path contains invalid UTF-8 characters");

  // Commits of 16,384 and 16,385 bytes: an unknown key pads the record.
  const fs::path storage = root / "d" / "epistra", inbox = root / "d" / "messages";
  // Writes a commit of exactly `total` bytes that is still valid msgpack. A PolicyDiscard is used
  // because it needs no archive, which leaves the size as the one thing that differs between the
  // two calls.
  auto padded_commit = [&](std::uint8_t n, std::size_t total) {
    Written w = put_admission(storage, inbox, n, DurableDisposition::PolicyDiscard, 1000);
    // Without this the intent could stand in for a refused commit, as in the
    // `commit_fails_intent_passes` row, and the oversized admission would be visible after all.
    fs::remove(w.intent_path);
    Bytes body = encode(AdmissionCommit{w.intent, true}).value();
    body[0] = 0x83;  // a third entry
    cvn::platform::msgpack::Writer pad;
    pad.str("pad");
    // The 3 is the bin 16 marker and its two length bytes, and `pad` already holds the 4 bytes of
    // its key. If the encoded commit had 400 bytes, `fixed` would be 407 and a total of 16,384
    // would leave 15,977 zero bytes, a length that does need the 16-bit form.
    const std::size_t fixed = body.size() + pad.bytes().size() + 3;  // bin 16 header
    pad.bin(Bytes(total - fixed, 0));
    body.insert(body.end(), pad.bytes().begin(), pad.bytes().end());
    EXPECT_EQ(body.size(), total);
    const std::string path = (storage / "download-admission-v1" / (hex::encode(w.intent.admission_id) + ".commit")).string();
    cvn::test::put_file(path, body);
    return std::make_pair(w.intent.record.scope, path);
  };
  // The limit is inclusive: 16,384 bytes load and one byte more is refused.
  const auto exact = padded_commit(1, 16'384);
  const auto over = padded_commit(2, 16'385);
  // A commit filed under another admission's name.
  Written moved = put_admission(storage, inbox, 3, DurableDisposition::PolicyDiscard, 1000);
  fs::remove(moved.intent_path);
  // Sixty-four hex digits look like a real admission id, so the file is read and fails only when
  // its content is compared with its name.
  const std::string wrong = (storage / "download-admission-v1" / (std::string(64, 'a') + ".commit")).string();
  cvn::test::put_file(wrong, encode(AdmissionCommit{moved.intent, false}).value());
  // Temporary files of the durable writer and other names are passed over.
  cvn::test::put_file(storage / "download-admission-v1" / "x.commit.tmp-1-2", Bytes{1});
  cvn::test::put_file(storage / "download-admission-v1" / ".commit", Bytes{1});
  {
    log::MemorySink sink(log::Level::Warn);
    auto store = FileAdmissionStore::open(storage.string(), inbox.string());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(store->admission(exact.first));
    EXPECT_FALSE(store->admission(over.first));
    EXPECT_FALSE(store->admission(moved.intent.record.scope));
    // The two are the oversized commit and the misnamed one. The temporary file and the bare
    // `.commit` written above therefore raise no such warning.
    EXPECT_EQ(sink.count(kUnavailable), 2u);
    for (const auto& rec : sink.records()) {
      if (rec.field("path") == over.second) {
        EXPECT_EQ(rec.field("error"), "admission was not committed: admission artifact exceeds limit");
      }
      if (rec.field("path") == wrong) {
        EXPECT_EQ(rec.field("error"), "admission was not committed: commit filename mismatch");
      }
    }
    // A refused commit stays on disk, so the evidence is not lost.
    EXPECT_TRUE(fs::exists(wrong));
  }

  // Bad tombstones fail the open.
  UserDeletedMessage t;
  t.identity.fill(5);
  t.message_id.fill(6);
  // A tombstone is named by the identity and the message id in hex, 32 and 64 digits joined by a
  // dash.
  const std::string good_name = hex::encode(t.identity) + "-" + hex::encode(t.message_id) + ".deleted";
  UserDeletedMessage v2 = t;
  v2.version = 2;
  // The first has a valid body under a name with another message id, the second the right name but
  // version 2. Unlike a bad commit, which costs a warning, either one makes the whole open fail.
  const std::vector<std::pair<std::string, Bytes>> bad{
      {hex::encode(t.identity) + "-" + std::string(64, '0') + ".deleted", encode(t)},
      {good_name, encode(v2)},
  };
  for (const auto& [name, bytes] : bad) {
    // Four digits from inside the message id give each case its own directory: "0000" for the
    // first name and "6060" for the second. The bad files thus cannot affect each other's result.
    const fs::path s = root / ("t" + name.substr(60, 4)) / "epistra";
    fs::create_directories(s / "download-admission-v1");
    cvn::test::put_file(s / "download-admission-v1" / name, bytes);
    EXPECT_EQ(FileAdmissionStore::open(s.string(), (s.parent_path() / "messages").string()).error().message(),
              "admission was not committed: invalid user deletion tombstone");
  }
}

TEST(AdmissionStoreReceipts, HavesMaintainAndHooksAtTheLifetime) {
  cvn::test::TempDir tmp;
  const fs::path storage = tmp.path() / "epistra", inbox = tmp.path() / "messages";
  // Far enough from zero to leave room for earlier times, while the lifetime of 7,776,000 used
  // below is added to it to reach the edge.
  const std::uint64_t t0 = 1'000'000;
  const Written committed = put_admission(storage, inbox, 1, DurableDisposition::Committed, 5);
  const Written discard = put_admission(storage, inbox, 2, DurableDisposition::PolicyDiscard, t0);
  const Written future = put_admission(storage, inbox, 3, DurableDisposition::UserDeleted, t0 + 50'000'000);
  // Adding the lifetime to this time would overflow 64 bits. The expected expiry in the table is
  // the largest value, not a small wrapped one.
  const Written near_end = put_admission(storage, inbox, 4, DurableDisposition::PolicyDiscard, UINT64_MAX - 5);
  auto store = FileAdmissionStore::open(storage.string(), inbox.string()).value();
  const Id16 node = committed.intent.record.scope.node;

  struct Have {
    const Written* w;
    std::uint64_t now;
    // The inner optional is the expiry, and it is empty for a have that does not expire.
    std::optional<std::optional<std::uint64_t>> want;  // none: not listed
  };
  // An empty `std::optional<std::uint64_t>` fills the outer optional and so means listed without
  // expiry, while `std::nullopt` leaves the outer one empty and means not listed. The discard is
  // still listed at an age of 7,775,999 and gone at 7,776,000.
  const std::vector<Have> table{
      {&committed, UINT64_MAX, std::optional<std::uint64_t>{}},
      {&discard, t0 + 7'775'999, t0 + 7'776'000},
      {&discard, t0 + 7'776'000, std::nullopt},
      {&discard, 0, t0 + 7'776'000},  // committed in the future: age 0
      {&future, t0, t0 + 50'000'000 + 7'776'000},
      {&near_end, UINT64_MAX - 5, UINT64_MAX},
  };
  for (const Have& h : table) {
    auto haves = store.durable_haves(h.w->intent.record.scope.identity, node, h.now);
    SCOPED_TRACE(h.now);
    if (!h.want) {
      EXPECT_TRUE(haves.empty());
      continue;
    }
    ASSERT_EQ(haves.size(), 1u);
    EXPECT_EQ(haves[0], (DurableHave{h.w->intent.record.scope.transient_id, *h.want}));
  }
  // The identity has an admission, but under node 7, so asking with the zero node finds nothing.
  EXPECT_TRUE(store.durable_haves(committed.intent.record.scope.identity, Id16{}, 0).empty());

  const fs::path journal = storage / "download-admission-v1" / "receipt-pruning-v1";
  // One short of the lifetime nothing is due, and the journal is not even created.
  EXPECT_EQ(store.maintain(t0 + 7'775'999).value(), 0u);
  EXPECT_FALSE(fs::exists(journal));
  // Only the discard is pruned. The committed admission is far older but is not a receipt, and the
  // other two receipts have commit times later than this moment.
  EXPECT_EQ(store.maintain(t0 + 7'776'000).value(), 1u);
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_FALSE(store.admission(discard.intent.record.scope));
  // The intent has to go as well, because an intent without a commit is rolled forward at the next
  // open and would bring the receipt back.
  EXPECT_FALSE(fs::exists(discard.intent_path));
  EXPECT_EQ(store.admission_count(), 3u);
  EXPECT_EQ(python_verify(storage, inbox, tmp.path()), std::vector<std::string>{});

  // Hooks: an unknown event changes nothing; completing twice rewrites the same commit.
  ASSERT_EQ(store.pending_hooks().size(), 1u);
  EXPECT_EQ(store.pending_hooks()[0].second, *committed.intent.body_path);
  const std::string commit_path = (storage / "download-admission-v1" / (hex::encode(committed.intent.admission_id) + ".commit")).string();
  const Bytes before = cvn::test::get_file(commit_path);
  ASSERT_TRUE(store.complete_hook(Id32{}));
  EXPECT_EQ(cvn::test::get_file(commit_path), before);
  // The second round covers a caller that repeats a completion, for instance because it did not
  // learn of the first. It has to succeed and leave the same commit.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store.complete_hook(committed.intent.admission_id));
    EXPECT_TRUE(store.pending_hooks().empty());
    EXPECT_EQ(decode_commit(cvn::test::get_file(commit_path)).value(), (AdmissionCommit{committed.intent, true}));
  }
  // Both the completed hook and the pruned receipt have to survive in the files, not just in the
  // first store's memory.
  auto reopened = FileAdmissionStore::open(storage.string(), inbox.string()).value();
  EXPECT_TRUE(reopened.pending_hooks().empty());
  EXPECT_EQ(reopened.admission_count(), 3u);
}

// A dry run counts the steps of one `maintain`, then a fresh store is built for each step and a
// forked child is killed there. The parent reopens what the child left behind and finishes the
// pruning.
TEST(AdmissionStoreCrash, MaintainKilledAtEachFlushAndRenameLeavesEveryReceiptWholeOrGone) {
  // The receipts are committed at 1000, so their age is 19,999,000, well past the lifetime of
  // 7,776,000.
  const std::uint64_t now = 20'000'000;
  auto build = [&](const fs::path& root) {
    std::vector<AdmissionScope> receipts;
    for (std::uint8_t n = 1; n <= 2; ++n) {
      receipts.push_back(put_admission(root / "epistra", root / "messages", n, DurableDisposition::PolicyDiscard, 1000)
                             .intent.record.scope);
    }
    // A committed admission beside the two receipts, to show that an interrupted pruning does not
    // take it along.
    put_admission(root / "epistra", root / "messages", 9, DurableDisposition::Committed, 1000);
    // Roll the intents forward once, so maintain finds commits.
    EXPECT_TRUE(FileAdmissionStore::open((root / "epistra").string(), (root / "messages").string()));
    return receipts;
  };
  // How many flushes and renames one maintain makes.
  int steps = 0;
  {
    cvn::test::TempDir tmp;
    build(tmp.path());
    int counter = 0;
    // The counter only goes up from zero, so it does not reach -1 and the dry run completes.
    const int never = -1;
    auto store = FileAdmissionStore::open((tmp.path() / "epistra").string(), (tmp.path() / "messages").string(),
                                          test_ops::killing_ops(&counter, &never))
                     .value();
    // The open may have flushed and renamed as well, and those steps must not be counted as
    // `maintain`'s.
    counter = 0;
    ASSERT_EQ(store.maintain(now).value(), 2u);
    steps = counter;
  }
  // Keeps the loop below from passing without having tested anything, as it would with zero steps.
  ASSERT_GT(steps, 6);
  for (int kill_at = 1; kill_at <= steps; ++kill_at) {
    SCOPED_TRACE(kill_at);
    cvn::test::TempDir tmp;
    const auto receipts = build(tmp.path());
    const std::string storage = (tmp.path() / "epistra").string(), inbox = (tmp.path() / "messages").string();
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int counter = 0;
      // The target stays out of reach while the child opens the store. The operations hold
      // pointers to both variables, so the values set after the open take effect.
      int target = -1;
      auto store = FileAdmissionStore::open(storage, inbox, test_ops::killing_ops(&counter, &target));
      // `_exit` skips destructors and gtest's teardown. An ordinary exit path could remove the
      // temporary directory that the parent is about to inspect.
      if (!store) ::_exit(3);
      counter = 0;  // count only what maintain does
      target = kill_at;
      (void)store->maintain(now);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 3 would mean that the child could not open the store and 0 that `maintain` ended
    // before the chosen step. Neither tests a crash, so both count as failures.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto reopened = FileAdmissionStore::open(storage, inbox);
    ASSERT_TRUE(reopened) << reopened.error().message();
    std::size_t left = 0;
    for (const auto& scope : receipts) {
      if (auto c = reopened->admission(scope)) {
        ++left;
        EXPECT_EQ(c->intent.record.scope, scope);
        EXPECT_EQ(c->intent.record.disposition, DurableDisposition::PolicyDiscard);
      }
    }
    // Depending on the step, zero to two receipts are left. This second `maintain` has to prune
    // exactly those, which shows that the interrupted run blocks nothing and that its finished
    // work is not counted again.
    EXPECT_EQ(reopened->maintain(now).value(), left);
    for (const auto& scope : receipts) EXPECT_FALSE(reopened->admission(scope));
    EXPECT_EQ(reopened->admission_count(), 1u);
  }
}

}  // namespace
}  // namespace epistra::relay::admission_store_test
