// The exactly-once admission commit on real directories: every outcome and its files (compared by
// inode, so a reconciled archive counts as untouched), the hooks owed, the receipt bounds at their
// edges, and a commit killed at every flush and rename. Wire images come from an independent
// Python writer, which also computes their message ids.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/kill_loop.hpp"
#include "cvn/test/support.hpp"
#include "killing_ops.hpp"
#include "epistra/relay/admission_store/store.hpp"

namespace epistra::relay::admission_commit_test {
namespace {

using namespace epistra::relay::admission_store;
using admission::DurableDisposition;
using cvn::Bytes;
namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
using D = DurableDisposition;

// One admissible message: the encoded bytes and the message id the Python side computed for them.
// Tests refer to messages by index into a vector of these.
struct Wire {
  cvn::SharedBytes bytes;
  Id32 id{};
};

// Runs the script and reads its output as whitespace-separated pairs of hex words, the wire image
// first and its id second. The size check at the end catches output that stops early or holds a
// word that breaks the pairing, which the loop alone would accept silently.
std::vector<Wire> python_wires(int seed, int count, int content) {
  auto py = cvn::test::run_python("admission_crosscheck.py",
                                  "wires " + std::to_string(seed) + " " + std::to_string(count) + " " +
                                      std::to_string(content));
  EXPECT_EQ(py.exit_code, 0) << py.output;
  std::vector<Wire> out;
  std::istringstream in(py.output);
  for (std::string w, id; in >> w >> id;) {
    Wire x{cvn::make_shared_bytes(hex::decode(w).value()), {}};
    const Bytes b = hex::decode(id).value();
    std::copy(b.begin(), b.end(), x.id.begin());
    out.push_back(std::move(x));
  }
  EXPECT_EQ(out.size(), static_cast<std::size_t>(count));
  return out;
}

// Repeats one byte through each field, so two scopes differ as soon as one of the three numbers
// differs. scope_of(1, 1, 10) and scope_of(1, 2, 10) are the same transient id received by one
// identity from two nodes.
AdmissionScope scope_of(std::uint8_t identity, std::uint8_t node, std::uint8_t transient) {
  AdmissionScope s;
  s.identity.fill(identity);
  s.node.fill(node);
  s.transient_id.fill(transient);
  return s;
}

// Fills in only what a caller of the store supplies. The wire hashes stay unset here; prepare()
// adds the received one, and the tests check it there.
AdmissionRecord record_of(const AdmissionScope& scope, const Id32& message_id, D d, std::uint64_t at) {
  AdmissionRecord r;
  r.scope = scope;
  r.message_id = message_id;
  r.disposition = d;
  r.committed_at = at;
  return r;
}

// name -> inode of every file in the state directory and the inbox.
std::map<std::string, ino_t> commit_listing(const fs::path& storage, const fs::path& inbox) {
  // Keyed by bare file name across both directories. The extensions keep them apart: archives end
  // in .epm, state files in .intent, .commit or .deleted.
  std::map<std::string, ino_t> out;
  for (const fs::path& dir : {storage / "download-admission-v1", inbox}) {
    // A directory that does not exist yet counts as empty, so a listing can be taken before
    // anything has been written.
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st{};
      EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
      out[e.path().filename().string()] = st.st_ino;
    }
  }
  return out;
}

// Files new or replaced between two listings (a removal would show as well).
std::set<std::string> commit_written(const std::map<std::string, ino_t>& before,
                                     const std::map<std::string, ino_t>& after) {
  std::set<std::string> out;
  for (const auto& [name, ino] : after) {
    auto it = before.find(name);
    // A file replaced by renaming a new one over it keeps its name but gets another inode, so it
    // counts as written even when its contents are identical.
    if (it == before.end() || it->second != ino) out.insert(name);
  }
  for (const auto& [name, ino] : before) {
    // The minus sign marks a removal. No expected set contains such a name, so a file that
    // disappears during a commit makes the comparison fail.
    if (!after.contains(name)) out.insert("-" + name);
  }
  return out;
}

// Intent and commit share a stem derived from the scope, while an archive is named by message id.
// Two scopes admitting one message therefore have separate state files but one archive.
std::string intent_name(const AdmissionScope& s) { return hex::encode(admission_id(s)) + ".intent"; }
std::string commit_name(const AdmissionScope& s) { return hex::encode(admission_id(s)) + ".commit"; }
std::string archive_name(const Id32& id) { return hex::encode(id) + ".epm"; }

// A hook's event id is the admission id of its scope, so this tells which scope owes the hook, not
// merely that the message has one outstanding.
bool hook_owed(const FileAdmissionStore& store, const AdmissionScope& s) {
  for (const auto& [event, path] : store.pending_hooks()) {
    if (event == admission_id(s)) return true;
  }
  return false;
}

// The rows run in order against one store and build on each other: "repeat" needs "new message"
// before it, and "receipt replaced by a commit" needs the discard. Moving or removing a row
// changes what later ones should expect.
TEST(AdmissionCommit, EveryOutcomeWithItsFilesAndHooks) {
  cvn::test::TempDir tmp;
  const fs::path storage = tmp.path() / "epistra", inbox = tmp.path() / "messages";
  const auto w = python_wires(87, 8, 300);
  const Id16 idA = scope_of(1, 0, 0).identity;
  // A tombstone for identity A and message 3, read at open.
  fs::create_directories(storage / "download-admission-v1");
  cvn::test::put_file(storage / "download-admission-v1" / (hex::encode(idA) + "-" + hex::encode(w[3].id) + ".deleted"),
                      encode(UserDeletedMessage{kStoreVersion, idA, w[3].id, 10}));
  // An archive under message 4's name holding message 5.
  fs::create_directories(inbox);
  cvn::test::put_file(inbox / archive_name(w[4].id), *w[5].bytes);
  auto store = FileAdmissionStore::open(storage.string(), inbox.string()).value();

  const AdmissionScope s0 = scope_of(1, 1, 10), s0_other_node = scope_of(1, 2, 10), s2 = scope_of(1, 1, 12),
                       s3 = scope_of(1, 1, 13), s4 = scope_of(1, 1, 14), s6 = scope_of(1, 1, 16),
                       s7 = scope_of(1, 1, 17);
  // One commit and what must follow from it. `said` is the disposition requested and `got` the one
  // returned; they differ when the store finds a duplicate or a tombstone.
  struct Row {
    const char* what;
    AdmissionScope scope;
    int wire;
    // Differs from `wire` in one row only, where message 2's bytes are offered under message 6's
    // id to provoke the identity mismatch.
    int id;  // the record's message id: that of this wire
    D said;
    bool hook;
    std::uint64_t at;
    std::optional<D> got;  // none: refused with `error`
    std::string error;
    std::set<std::string> written;
    bool owes_hook;
  };
  const std::string i0 = intent_name(s0), c0 = commit_name(s0);
  // The last row turns s0 from committed to discarded: its intent and commit are rewritten and its
  // hook is no longer owed, but the archive stays, since "-" plus its name is not in the expected
  // set.
  const std::vector<Row> rows{
      {"new message", s0, 0, 0, D::Committed, true, 100, D::Committed, "", {i0, c0, archive_name(w[0].id)}, true},
      {"repeat", s0, 0, 0, D::Committed, true, 200, D::Duplicate, "", {}, true},
      {"other bytes, same scope", s0, 1, 1, D::Committed, true, 200, std::nullopt,
       "ciphertext TID receipt wire mismatch", {}, true},
      {"id of another message", s7, 2, 6, D::Committed, true, 200, std::nullopt,
       "admission message identity mismatch", {}, false},
      {"same message from another node", s0_other_node, 0, 0, D::Committed, true, 300, D::Duplicate, "",
       {intent_name(s0_other_node), commit_name(s0_other_node)}, false},
      {"policy discard", s2, 2, 2, D::PolicyDiscard, true, 400, D::PolicyDiscard, "",
       {intent_name(s2), commit_name(s2)}, false},
      {"receipt replaced by a commit", s2, 2, 2, D::Committed, true, 500, D::Committed, "",
       {intent_name(s2), commit_name(s2), archive_name(w[2].id)}, true},
      {"tombstoned", s3, 3, 3, D::Committed, true, 600, D::UserDeleted, "", {intent_name(s3), commit_name(s3)}, false},
      {"archive of another message", s4, 4, 4, D::Committed, true, 700, std::nullopt,
       "existing archive has a different message ID", {}, false},
      {"no hook asked", s6, 6, 6, D::Committed, false, 800, D::Committed, "",
       {intent_name(s6), commit_name(s6), archive_name(w[6].id)}, false},
      {"commit then discard", s0, 0, 0, D::PolicyDiscard, true, 900, D::PolicyDiscard, "", {i0, c0}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Taken before prepare(), so a file written by either prepare() or commit() shows up in the
    // difference.
    const auto before = commit_listing(storage, inbox);
    const std::size_t count = store.admission_count();
    const auto held = store.admission(r.scope);
    auto prepared = store.prepare(record_of(r.scope, w[r.id].id, r.said, r.at), w[r.wire].bytes, r.hook);
    // The hash is already there before commit(), also in the rows that are refused later. Refusals
    // come out of commit(), not out of prepare().
    EXPECT_EQ(prepared.record().received_wire_hash, cvn::crypto::sha256(*w[r.wire].bytes));
    auto got = std::move(prepared).commit();
    // Checked before the branch on the outcome, so refused rows are also held to their empty set
    // of written files.
    EXPECT_EQ(commit_written(before, commit_listing(storage, inbox)), r.written);
    EXPECT_EQ(hook_owed(store, r.scope), r.owes_hook);
    if (!r.got) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), admission_store::other(r.error));
      // A refusal must leave earlier state alone. For "other bytes, same scope" `held` is the
      // admission made at time 100; for s4 and s7 it is empty and must stay empty.
      EXPECT_EQ(store.admission_count(), count);
      EXPECT_EQ(store.admission(r.scope), held);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->record.disposition, *r.got);
    const auto now = store.admission(r.scope);
    ASSERT_TRUE(now);
    if (r.written.empty()) {
      // The repeat path: the held record, marked Duplicate, and the first commit's time.
      EXPECT_EQ(got->record.committed_at, held->intent.record.committed_at);
      // Duplicate is only the answer given to the caller here. The stored record keeps its
      // Committed disposition and its time of 100, although the repeat came with 200.
      EXPECT_EQ(now, held);
    } else {
      // With files written, the stored record equals the returned one. For the second node that
      // means Duplicate itself is what gets stored, at time 300.
      EXPECT_EQ(now->intent.record, got->record);
      EXPECT_EQ(got->record.committed_at, r.at);
    }
  }

  // The second node shares the first archive and records the digest of what it found.
  const auto shared = store.admission(s0_other_node).value().intent;
  EXPECT_EQ(shared.body_path, (inbox / archive_name(w[0].id)).string());
  EXPECT_EQ(shared.record.stored_message_wire_hash, cvn::crypto::sha256(*w[0].bytes));
  // The hook was asked for in that row too, but the first node's admission had already taken it
  // on, so one message does not run it twice.
  EXPECT_FALSE(shared.hook_event);
  // The tombstoned message has no archive and is a have for 90 days.
  EXPECT_FALSE(fs::exists(inbox / archive_name(w[3].id)));
  // The two sides of the expiry edge. A receipt from time 600 is still listed one unit before 600
  // + kReceiptLifetime and gone exactly at it.
  for (const std::uint64_t at : {600 + kReceiptLifetime - 1, 600 + kReceiptLifetime}) {
    const auto haves = store.durable_haves(idA, s3.node, at);
    const bool listed = std::ranges::find(haves, DurableHave{s3.transient_id, 600 + kReceiptLifetime}) != haves.end();
    EXPECT_EQ(listed, at < 600 + kReceiptLifetime) << at;
  }
  // Every archive is the bytes its records name, and the whole store reads back the same.
  auto reopened = FileAdmissionStore::open(storage.string(), inbox.string()).value();
  EXPECT_EQ(reopened.admission_count(), store.admission_count());
  // s4 and s7 are left out because their rows were refused, so there is no admission to read back
  // and value() would fail.
  for (const AdmissionScope& s : {s0, s0_other_node, s2, s3, s6}) {
    const auto c = reopened.admission(s).value();
    EXPECT_EQ(c, store.admission(s).value());
    if (!c.intent.body_path) continue;
    // Hashes the archive with a separate tool rather than the library's own sha256. The first 64
    // characters of the output are the hex digest; the file name follows.
    auto sum = cvn::test::run_command("sha256sum '" + *c.intent.body_path + "'");
    EXPECT_EQ(sum.output.substr(0, 64), hex::encode(*c.intent.record.stored_message_wire_hash));
  }
}

// Receipt commit files written straight to the state directory: `count` of one identity at `at`.
void commit_put_receipts(const fs::path& state, std::uint8_t identity, std::size_t count, std::uint64_t at,
                         std::size_t& serial) {
  // `serial` belongs to the caller and runs on across calls, so no two receipts of the whole set
  // share a transient id. No intent is written beside the commit file, and the store is expected
  // to load it all the same.
  for (std::size_t i = 0; i < count; ++i, ++serial) {
    AdmissionCommit c;
    c.intent.record.scope.identity.fill(identity);
    // Spreads the serial over the first eight bytes, lowest first: 258 becomes 2, 1 and then
    // zeros.
    for (std::size_t b = 0; b < 8; ++b) c.intent.record.scope.transient_id[b] = static_cast<std::uint8_t>(serial >> (8 * b));
    c.intent.record.message_id = c.intent.record.scope.transient_id;
    c.intent.record.disposition = D::PolicyDiscard;
    c.intent.record.committed_at = at;
    c.intent.admission_id = admission_id(c.intent.record.scope);
    const Bytes bytes = encode(c).value();
    std::ofstream(state / (hex::encode(c.intent.admission_id) + ".commit"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

TEST(AdmissionCommit, ReceiptBoundsInTotalAndPerIdentity) {
  // 65,536 files: on tmpfs, where their flushes cost nothing.
  std::string tmpl = "/dev/shm/cvn-receipts-XXXXXX";
  // mkdtemp() replaces the X's in the string itself, so `tmpl` holds the real path only after this
  // call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  // Removes the directory also when an ASSERT returns early. It is declared before the store and
  // therefore destroyed after it. The error_code overload keeps the destructor from throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{root};
  const fs::path storage = root / "epistra", inbox = root / "messages", state = storage / "download-admission-v1";
  fs::create_directories(state);
  // Has to be larger than kReceiptLifetime, or the unsigned subtraction that makes the expired
  // receipt would wrap round to a time far in the future.
  const std::uint64_t now = 10'000'000;
  std::size_t serial = 0;
  // Identity 1: 16,383 live and one too old to count; identities 2-4: 16,383 each; identity 5: two.
  commit_put_receipts(state, 1, 16'383, now - 1, serial);
  commit_put_receipts(state, 1, 1, now - kReceiptLifetime, serial);
  for (std::uint8_t id = 2; id <= 4; ++id) commit_put_receipts(state, id, 16'383, now, serial);
  commit_put_receipts(state, 5, 2, now, serial);
  auto store = FileAdmissionStore::open(storage.string(), inbox.string()).value();
  // 4 x 16,383 + 1 + 2 = 65,535. The expired receipt is still loaded and counted here; it only
  // stops counting towards the bounds.
  ASSERT_EQ(store.admission_count(), 65'535u);

  const auto w = python_wires(88, 4, 10);
  struct Step {
    std::uint8_t identity;
    bool accepted;
  };
  // 65,534 live: identity 1 takes its 16,384th, not its 16,385th; identity 5 takes the 65,536th
  // in all, and the next is refused.
  const std::vector<Step> steps{{1, true}, {1, false}, {5, true}, {5, false}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const AdmissionScope scope = scope_of(steps[i].identity, 9, static_cast<std::uint8_t>(200 + i));
    auto got = store.prepare(record_of(scope, w[i].id, D::PolicyDiscard, now), w[i].bytes, false).commit();
    if (steps[i].accepted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->record.disposition, D::PolicyDiscard);
      EXPECT_TRUE(fs::exists(state / commit_name(scope)) && fs::exists(state / intent_name(scope)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), AdmissionError::Kind::DispositionLedgerFull);
      EXPECT_EQ(got.error().message(), "durable disposition ledger is full");
      // The bound has to be checked before the intent is written. A leftover intent would be
      // rolled forward at the next open and bring the refused receipt back.
      EXPECT_FALSE(fs::exists(state / commit_name(scope)) || fs::exists(state / intent_name(scope)));
      EXPECT_FALSE(store.admission(scope));
    }
  }
  // A commit with an archive is no receipt and is not bounded by them.
  auto committed = store.prepare(record_of(scope_of(5, 9, 250), w[3].id, D::Committed, now), w[3].bytes, false).commit();
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(committed->record.disposition, D::Committed);
}

// "flush X" and "rename X Y" for every flush and rename, files named by kind ("intent~" is the
// durable writer's temporary file of an intent), directories by name.
std::string commit_label(const fs::path& p) {
  std::string name = p.filename().string();
  // The temporary suffix is cut off before the extension is read: "ab.intent.tmp-7" becomes
  // "ab.intent" and then "intent~". Names with none of the three known extensions are taken for
  // directories.
  const bool temporary = name.find(".tmp-") != std::string::npos;
  if (temporary) name = name.substr(0, name.find(".tmp-"));
  const std::string ext = fs::path(name).extension().string();
  std::string kind = ext == ".intent" ? "intent" : ext == ".commit" ? "commit" : ext == ".epm" ? "archive" : "dir " + name;
  return temporary ? kind + "~" : kind;
}

// Wraps the real operations, so files are written as usual. The lambdas copy `base` because they
// outlive this function; `trace` is only pointed to and must outlive the store.
strict::DurableOps commit_recording_ops(std::vector<std::string>* trace) {
  strict::DurableOps ops = strict::DurableOps::system();
  const auto base = strict::DurableOps::system();
  ops.fsync = [base, trace](const cvn::platform::Fd& fd) {
    // A descriptor carries no name, so its /proc link is read. The link gives the file's name at
    // that moment, which tells a flush before the rename from one after it.
    trace->push_back("flush " + commit_label(fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()))));
    return base.fsync(fd);
  };
  ops.rename = [base, trace](const std::string& from, const std::string& to) {
    trace->push_back("rename " + commit_label(from) + " " + commit_label(to));
    return base.rename(from, to);
  };
  return ops;
}

TEST(AdmissionCommit, WritesIntentThenArchiveThenCommitEachFlushedAndRenamed) {
  cvn::test::TempDir tmp;
  const auto w = python_wires(91, 1, 100);
  std::vector<std::string> trace;
  auto store = FileAdmissionStore::open((tmp.path() / "epistra").string(), (tmp.path() / "messages").string(),
                                        commit_recording_ops(&trace))
                   .value();
  // Drops whatever opening the store flushed or renamed, leaving the commit's own steps.
  trace.clear();
  ASSERT_TRUE(store.prepare(record_of(scope_of(1, 1, 1), w[0].id, D::Committed, 1), w[0].bytes, true).commit());
  // Each file's data is flushed before the rename, so its final name cannot show partial contents,
  // and the directory after it, so the new name lasts. The intent comes first because recovery
  // starts from it; the commit comes last so that it never names an archive that is not yet in
  // place.
  const std::vector<std::string> want{
      "flush intent~",  "rename intent~ intent",   "flush dir download-admission-v1", "flush intent",
      "flush archive~", "rename archive~ archive", "flush dir messages",              "flush archive",
      "flush commit~",  "rename commit~ commit",   "flush dir download-admission-v1", "flush commit",
  };
  EXPECT_EQ(trace, want);
}

// Measures how many steps an undisturbed commit takes, then repeats it once per step in a fresh
// directory with a child that dies at that step. The parent predicts from the files left behind
// what reopening must show.
TEST(AdmissionCommitCrash, KilledAtEachFlushAndRenameComesBackAsItsRow) {
  const auto w = python_wires(89, 1, 200);
  const AdmissionScope scope = scope_of(3, 1, 30);
  struct Case {
    const char* what;
    D said;
    bool archive_before;  // the same message already archived (from another node)
  };
  const std::vector<Case> cases{
      {"new message", D::Committed, false}, {"archive present", D::Committed, true}, {"receipt", D::PolicyDiscard, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto build = [&](const fs::path& root) {
      fs::create_directories(root / "messages");
      if (c.archive_before) cvn::test::put_file(root / "messages" / archive_name(w[0].id), *w[0].bytes);
    };
    auto commit_once = [&](const FileAdmissionStore& store) {
      return store.prepare(record_of(scope, w[0].id, c.said, 1000), w[0].bytes, true).commit();
    };
    int steps = 0;
    {
      cvn::test::TempDir tmp;
      build(tmp.path());
      int counter = 0;
      // The counter only goes up from zero, so it does not reach this target and the run finishes.
      const int never = -1;
      auto store = FileAdmissionStore::open((tmp.path() / "epistra").string(), (tmp.path() / "messages").string(),
                                            test_ops::killing_ops(&counter, &never))
                       .value();
      // Steps taken while opening are not counted. The child resets its counter at the same point,
      // so a step number means the same in both.
      counter = 0;
      ASSERT_TRUE(commit_once(store));
      steps = counter;
    }
    // Guards against counting almost nothing, which would let the kill loop pass without testing
    // anything.
    ASSERT_GT(steps, 3);
    // Once a kill at some step leaves an admission that survives, a kill at any later step must
    // leave one too.
    bool was_visible = false;
    for (int kill_at = 1; kill_at <= steps; ++kill_at) {
      SCOPED_TRACE(kill_at);
      cvn::test::TempDir tmp;
      build(tmp.path());
      const fs::path storage = tmp.path() / "epistra", inbox = tmp.path() / "messages";
      const pid_t child = ::fork();
      ASSERT_NE(child, -1);
      // The child leaves through _exit(), so it does not run the destructor of the TempDir the
      // parent still needs. Either exit code means it was not killed, and the parent's signal
      // check fails.
      if (child == 0) {
        int counter = 0;
        int target = -1;
        auto store = FileAdmissionStore::open(storage.string(), inbox.string(), test_ops::killing_ops(&counter, &target));
        if (!store) ::_exit(3);
        counter = 0;
        // Armed only after the open; set earlier, the kill could hit the store's setup instead of
        // the commit.
        target = kill_at;
        (void)commit_once(*store);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

      // The row by what is on disk: an intent with its archive (or none needed) is rolled forward.
      const bool intent = fs::exists(storage / "download-admission-v1" / intent_name(scope));
      const bool archive = fs::exists(inbox / archive_name(w[0].id));
      // A new message killed at its fifth step, the flush of the archive's temporary file, has an
      // intent but no archive and must not appear. With the archive already there, or for a
      // receipt, the intent alone decides.
      const bool expect_visible = intent && (c.said != D::Committed || archive);
      auto reopened = FileAdmissionStore::open(storage.string(), inbox.string());
      ASSERT_TRUE(reopened) << reopened.error().message();
      const auto held = reopened->admission(scope);
      ASSERT_EQ(held.has_value(), expect_visible);
      EXPECT_TRUE(expect_visible || !was_visible) << "visibility went back";
      was_visible = expect_visible;
      if (held) {
        EXPECT_FALSE(held->hook_completed);
        // A recovered commit still owes its hook, as the process died before running it. A message
        // archived earlier comes back as Duplicate and owes none.
        EXPECT_EQ(hook_owed(*reopened, scope), c.said == D::Committed && !c.archive_before);
        EXPECT_EQ(held->intent.record.disposition,
                  c.said != D::Committed ? c.said : (c.archive_before ? D::Duplicate : D::Committed));
      }
      // Committing again ends it, with one archive at most.
      auto again = commit_once(*reopened);
      ASSERT_TRUE(again) << again.error().message();
      if (c.said == D::Committed) {
        // A retry is a Duplicate if recovery kept the admission or the archive was there
        // beforehand. Otherwise the killed attempt left nothing that counts, and this is the first
        // real commit.
        const D want = held || c.archive_before ? D::Duplicate : D::Committed;
        EXPECT_EQ(again->record.disposition, want);
        EXPECT_EQ(cvn::test::get_file(inbox / archive_name(w[0].id)), *w[0].bytes);
      } else {
        // Repeating a receipt returns its own disposition, not Duplicate.
        EXPECT_EQ(again->record.disposition, c.said);
      }
      std::size_t archives = 0;
      // A temporary file left by the kill is not counted: the extension of "x.epm.tmp-7" is
      // ".tmp-7".
      for (const auto& e : fs::directory_iterator(inbox)) archives += e.path().extension() == ".epm";
      EXPECT_EQ(archives, c.said == D::Committed ? 1u : 0u);
    }
    // At least one kill has to have left a surviving admission, or the checks on `held` never ran.
    EXPECT_TRUE(was_visible);
  }
}

// A stream of commits as the daemon's download stages make them: new messages, the same from a
// second node, repeats, receipts and a tombstoned message.
struct StreamItem {
  AdmissionScope scope;
  int wire;
  D said;
};

std::vector<StreamItem> commit_stream() {
  std::vector<StreamItem> out;
  // Message i gives items 3i to 3i+2: node 1, node 2, node 1 again. Items 0 and 2 share a scope,
  // so one of them has to find the other's admission.
  for (std::uint8_t i = 0; i < 4; ++i) {
    out.push_back({scope_of(4, 1, i), i, D::Committed});
    out.push_back({scope_of(4, 2, i), i, D::Committed});
    out.push_back({scope_of(4, 1, i), i, D::Committed});
  }
  out.push_back({scope_of(4, 1, 50), 4, D::PolicyDiscard});
  out.push_back({scope_of(4, 1, 51), 5, D::PolicyDiscard});
  out.push_back({scope_of(4, 1, 60), 6, D::Committed});  // tombstoned
  return out;
}

// Commits the stream from four threads and reports each returned record as (item, disposition);
// then waits to be killed. `ready` goes before the stream, so the kills aim at the commits.
[[noreturn]] void commit_stream_child(const fs::path& storage, const fs::path& inbox, const std::vector<Wire>& w,
                                      const std::function<void()>& ready,
                                      const std::function<void(const std::uint8_t (&)[2])>& ack) {
  auto store = FileAdmissionStore::open(storage.string(), inbox.string());
  if (!store) ::_exit(3);
  ready();
  const auto stream = commit_stream();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes items t, t+4, t+8 and so on, so the three items of one message go to three
      // different threads and can race.
      for (std::size_t k = t; k < stream.size(); k += 4) {
        const StreamItem& it = stream[k];
        auto got = store->prepare(record_of(it.scope, w[it.wire].id, it.said, 5000), w[it.wire].bytes, true).commit();
        // Ends the whole process, not just this thread, so a failed commit cannot pass unnoticed
        // as a missing report.
        if (!got) ::_exit(5);
        const std::uint8_t msg[2] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(got->record.disposition)};
        // Sent only after commit() has returned. The parent treats a report as a promise that the
        // admission survives, so sending it earlier would make the test demand too much.
        ack(msg);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The process must stay alive until the signal comes; pause() returns after a handled signal,
  // hence the loop.
  for (;;) ::pause();
}

TEST(AdmissionCommitCrash, StreamFromFourThreadsKilledAtRandomMomentsLosesNoAcknowledgedAdmission) {
  const auto w = python_wires(90, 7, 2000);
  const auto stream = commit_stream();
  const Id16 identity = scope_of(4, 0, 0).identity;
  auto build = [&](const fs::path& root) {
    const fs::path state = root / "epistra" / "download-admission-v1";
    fs::create_directories(state);
    cvn::test::put_file(state / (hex::encode(identity) + "-" + hex::encode(w[6].id) + ".deleted"),
                        encode(UserDeletedMessage{kStoreVersion, identity, w[6].id, 10}));
  };
  // One child left to finish: how long a whole stream takes after the store is open, the kills'
  // spread.
  std::chrono::microseconds spread{0};
  {
    cvn::test::TempDir tmp;
    build(tmp.path());
    int ack[2];
    ASSERT_EQ(::pipe(ack), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ack[0]);
      // Four threads share this pipe. Writes this small are atomic on a pipe, so two reports
      // cannot mix their bytes.
      const auto send = [&](const std::uint8_t (&msg)[2]) {
        if (::write(ack[1], msg, 2) != 2) ::_exit(6);
      };
      const std::uint8_t ready_msg[2] = {0xff, 0xff};
      commit_stream_child(tmp.path() / "epistra", tmp.path() / "messages", w, [&] { send(ready_msg); }, send);
    }
    ASSERT_GT(child, 0);
    ::close(ack[1]);
    std::uint8_t msg[2];
    // The parent has closed its write end, so if the child dies the read returns 0 and the
    // assertion fails instead of blocking.
    ASSERT_EQ(::read(ack[0], msg, 2), 2);  // the store is open
    const auto t0 = std::chrono::steady_clock::now();
    // One report per item, in whatever order the threads finish.
    for (std::size_t n = 0; n < stream.size(); ++n) ASSERT_EQ(::read(ack[0], msg, 2), 2);
    spread = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ack[0]);
  }

  // One directory for the whole loop, emptied and set up again after each round's checks.
  cvn::test::TempDir tmp;
  const fs::path storage = tmp.path() / "epistra", inbox = tmp.path() / "messages";
  build(tmp.path());
  // The longest delay is the time of a whole stream, so kills can fall anywhere from its start to
  // about its end.
  const cvn::test::KillLoop loop{.rounds = 200, .seed = 87, .max_delay = spread};
  cvn::test::run_kill_loop(
      loop,
      [&](const cvn::test::KillChild& child) {
        commit_stream_child(storage, inbox, w, [&] { child.ready(); }, [&](const std::uint8_t (&msg)[2]) {
          // The length is given explicitly because the first byte is 0 for item 0 and would end a
          // C string.
          child.report(std::string_view(reinterpret_cast<const char*>(msg), 2));
        });
      },
      [&](int round, const std::string& reports) {
        SCOPED_TRACE(round);
        ASSERT_EQ(reports.size() % 2, 0u);
        std::map<std::size_t, D> acked;
        for (std::size_t i = 0; i < reports.size(); i += 2) {
          // Goes through uint8_t first, since a plain char may be negative and would become a huge
          // index.
          acked[static_cast<std::uint8_t>(reports[i])] = static_cast<D>(static_cast<std::uint8_t>(reports[i + 1]));
        }

        auto store = FileAdmissionStore::open(storage.string(), inbox.string());
        ASSERT_TRUE(store) << store.error().message();
        for (const auto& [k, d] : acked) {
          const auto held = store->admission(stream[k].scope);
          ASSERT_TRUE(held) << "acknowledged item " << k << " lost";
          const D now = held->intent.record.disposition;
          // Item 2 may be answered Duplicate while the record in its scope, made by item 0, says
          // Committed. The reverse, acknowledged as Committed but stored as Duplicate, is a
          // failure.
          EXPECT_TRUE(now == d || (d == D::Duplicate && now == D::Committed)) << k;
        }
        // Every archive is whole; none for receipts or the tombstoned message.
        if (fs::exists(inbox)) {
          for (const auto& e : fs::directory_iterator(inbox)) {
            if (e.path().extension() != ".epm") continue;
            const auto named =
                std::ranges::find_if(w, [&](const Wire& x) { return e.path().filename() == archive_name(x.id); });
            ASSERT_NE(named, w.end()) << e.path();
            // Only messages 0 to 3 are ever archived: 4 and 5 are receipts and 6 is tombstoned.
            EXPECT_LT(named - w.begin(), 4);
            EXPECT_EQ(cvn::test::get_file(e.path()), *named->bytes);
          }
        }
        // The stream again: an acknowledged commit is a duplicate now, and each message ends
        // committed in exactly one scope.
        for (std::size_t k = 0; k < stream.size(); ++k) {
          const StreamItem& it = stream[k];
          auto got =
              store->prepare(record_of(it.scope, w[it.wire].id, it.said, 6000), w[it.wire].bytes, true).commit();
          ASSERT_TRUE(got) << k << ": " << got.error().message();
          // Items without a report are not checked for their disposition, since the kill may have
          // come before or after their admission became durable.
          if (acked.contains(k) && acked[k] == D::Committed) {
            EXPECT_EQ(got->record.disposition, D::Duplicate) << k;
          }
        }
        // Which node wins depends on the threads and the moment of the kill. One must be Committed
        // and the other Duplicate, so the sum is 1; 2 would mean the message was admitted twice.
        for (int i = 0; i < 4; ++i) {
          int committed = 0;
          for (std::uint8_t node : {1, 2}) {
            committed += store->admission(scope_of(4, node, static_cast<std::uint8_t>(i)))->intent.record.disposition ==
                         D::Committed;
          }
          EXPECT_EQ(committed, 1) << i;
        }
        EXPECT_EQ(store->admission(scope_of(4, 1, 60))->intent.record.disposition, D::UserDeleted);

        // Without this the next round would find the admissions of this one, and its commits would
        // be mere repeats.
        for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
        build(tmp.path());
      });
}

}  // namespace
}  // namespace epistra::relay::admission_commit_test
