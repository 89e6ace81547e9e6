// Relay store operations on real files: the order of flushes, renames and removals of publication
// and retirement, the edge cases of each operation, injected flush and rename failures, a full file
// system, and verified reads racing a retirement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "cvn/platform/log.hpp"
#include "store_fixture.hpp"

namespace epistra::relay::propagation_store_v2::operations_test {
namespace {

using namespace store_fixture;
using Kind = IoError::Kind;
namespace log = cvn::platform::log;

// The altered-format case and the injected failures both look for this exact text in the log.
constexpr std::string_view kCleanupWarning = "committed relay deletion retains pending cleanup evidence";

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Real operations that note each flush and rename with the objects directory as it is just before.
struct Recorder {
  // The functions returned by ops() keep a pointer to the recorder, so it has to stay alive and in
  // place for as long as they are used. The store is held by reference as well.
  const Store& store;
  struct Step {
    std::string what;  // "flush <name>" or "rename <target name>"
    std::set<std::string> present;
  };
  std::vector<Step> steps;

  strict::DurableOps ops() {
    const auto& sys = strict::DurableOps::system();
    return strict::DurableOps{
        .fsync =
            [this, &sys](const cvn::platform::Fd& fd) {
              std::error_code ec;
              // A flush receives just a descriptor. The link under /proc/self/fd gives back the
              // path it was opened with, from which the step's name is taken.
              auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
              // A path ending in a slash has an empty file name, so the name of its parent path is
              // used: "/a/objects/" is noted as "flush objects".
              steps.push_back({"flush " + (p.filename().empty() ? p.parent_path().filename() : p.filename()).string(),
                               store.names()});
              return sys.fsync(fd);
            },
        .rename =
            [this, &sys](const std::string& from, const std::string& to) {
              // The listing is taken before the rename, so a target that is new does not yet
              // appear in its own step.
              steps.push_back({"rename " + name_of(to), store.names()});
              return sys.rename(from, to);
            },
        .statfs_type = sys.statfs_type,
    };
  }
  // Index of the first step matching `pred`, or steps.size().
  std::size_t first(const std::function<bool(const Step&)>& pred) const {
    // Returning steps.size() for no match lets callers compare positions directly; they must rule
    // that value out before using it as an index.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (pred(steps[i])) return i;
    }
    return steps.size();
  }
};

std::string hex(const Id32& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : id) {
    // The high half of each byte comes first, so 0x0f becomes "0f" and a leading zero is kept.
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

TEST(RelayStoreOperations, PublishThenRetireWriteAndRemoveInCommitOrder) {
  Store store;
  const Message m = message(1);
  const std::string object = store.path(m.name());
  const std::string index = hex(m.manifest.transient_id) + ".active";

  Recorder pub{store, {}};
  auto published = publish_object(object, m.manifest, m.bytes, pub.ops());
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->object, object);
  EXPECT_EQ(store.names(), (std::set<std::string>{m.name(), m.name() + ".entry", index}));
  // Object, manifest, index: each renamed into place, then the directory flushed before the next.
  std::vector<std::string> renames;
  // Each rename must have a following step, and that step must be the flush of the directory.
  // Without it the next file could become durable before the one it depends on.
  for (std::size_t i = 0; i < pub.steps.size(); ++i) {
    if (!pub.steps[i].what.starts_with("rename ")) continue;
    // The prefix "rename " is seven characters long, so the rest is the bare target name.
    renames.push_back(pub.steps[i].what.substr(7));
    ASSERT_LT(i + 1, pub.steps.size());
    EXPECT_EQ(pub.steps[i + 1].what, "flush objects") << "after " << pub.steps[i].what;
  }
  EXPECT_EQ(renames, (std::vector<std::string>{m.name(), m.name() + ".entry", index}));

  EXPECT_EQ(read_validated_file_bounded(object, kMaxObjectBytes), m.bytes);
  EXPECT_TRUE(verify_committed_object(object));
  EXPECT_EQ(indexed_object(store.path(index)), object);

  // A second admission of the same message writes nothing and returns the committed one.
  const Message again = admission_of(m.bytes);
  auto second = publish_object(store.path(again.name()), again.manifest, again.bytes);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->object, object);
  // The returned manifest is that of the first admission as well, so the caller gets a path and a
  // manifest that belong together.
  EXPECT_EQ(second->manifest, m.manifest);
  EXPECT_EQ(store.names(), (std::set<std::string>{m.name(), m.name() + ".entry", index}));

  Recorder ret{store, {}};
  ASSERT_TRUE(retire_object(object, ret.ops()));
  EXPECT_TRUE(store.names().empty());
  const std::size_t first_rename = ret.first([](const Recorder::Step& s) { return s.what.starts_with("rename "); });
  ASSERT_LT(first_rename, ret.steps.size());
  EXPECT_EQ(ret.steps[first_rename].what, "rename " + m.name() + ".delete") << "the deletion record comes first";
  const std::size_t record_renamed = first_rename;
  // The first step after the record's rename at which a file is no longer there.
  auto gone = [&](const std::string& n) {
    // Each listing shows the directory before its step, so a removal becomes visible at the next
    // flush or rename. The search starts after the record's rename, and steps.size() means no
    // listing lacked the file.
    for (std::size_t i = record_renamed + 1; i < ret.steps.size(); ++i) {
      if (!ret.steps[i].present.contains(n)) return i;
    }
    return ret.steps.size();
  };
  const std::size_t format_flushed = ret.first([](const Recorder::Step& s) { return s.what == "flush FORMAT"; });
  // The strict comparisons demand a recorded step between two removals. If the index and the
  // object vanished between the same two steps, both positions would be equal and the check would
  // fail.
  EXPECT_LT(record_renamed, gone(index));
  EXPECT_LT(gone(index), gone(m.name()));
  EXPECT_LT(gone(m.name()), gone(m.name() + ".entry"));
  EXPECT_LT(gone(m.name() + ".entry"), format_flushed);
  // At the flush of FORMAT the record must still be listed. If no step follows its removal, gone
  // returns steps.size(), which still satisfies this; the empty directory was checked above.
  EXPECT_LT(format_flushed, gone(m.name() + ".delete")) << "the record goes last";

  // Fully retired, nothing is left to resume from.
  auto twice = retire_object(object);
  ASSERT_FALSE(twice);
  // With no record and no manifest left, a repeated retirement is an error rather than a silent
  // success, so callers that retry must expect NotFound.
  EXPECT_EQ(twice.error().kind(), Kind::NotFound);
}

// One row per edge case: a store set up on real files, the operation, what it returns and leaves.
TEST(RelayStoreOperations, EdgeCasesOnRealFiles) {
  // Each case receives a new store and the same message, so no case depends on what another left
  // behind.
  struct Case {
    std::string name;
    std::function<void(Store&, const Message&)> run;
  };
  auto publish = [](Store& s, const Message& m) {
    auto r = publish_object(s.path(m.name()), m.manifest, m.bytes);
    ASSERT_TRUE(r) << r.error().message();
  };
  // Both the kind and the complete text have to match, because several different refusals share
  // the kind InvalidData. The fatal assertion leaves just this helper, not the calling case.
  auto expect_text = [](const auto& result, std::string_view text) {
    ASSERT_FALSE(result) << "expected " << text;
    EXPECT_EQ(result.error().kind(), Kind::InvalidData) << result.error().message();
    EXPECT_EQ(result.error().message(), text);
  };
  auto index_of = [](Store& s, const Message& m) { return s.path(hex(m.manifest.transient_id) + ".active"); };
  // The object name is a separate argument so that a case can aim the record elsewhere while its
  // hash and transient id still fit the message.
  auto deletion_for = [](const Message& m, std::string object) {
    return DeletionRecord{2, std::move(object), m.manifest.content_hash, m.manifest.transient_id}.encode();
  };

  const std::vector<Case> cases = {
      {"publish_over_pending_deletion",
       [&](Store& s, const Message& m) {
         publish(s, m);
         // Planting the record beside the committed files gives the state of a retirement that
         // stopped right after its first rename. A new admission of the same bytes must not slip
         // in before that deletion is finished.
         cvn::test::put_file(s.path(m.name() + ".delete"), deletion_for(m, m.name()));
         const Message again = admission_of(m.bytes);
         expect_text(publish_object(s.path(again.name()), again.manifest, again.bytes),
                     "relay object has a pending durable deletion");
       }},
      {"publish_over_undecodable_index",
       [&](Store& s, const Message& m) {
         // The index exists but cannot be decoded. Publication must report that instead of
         // treating the message as absent and writing over the index.
         cvn::test::put_file(index_of(s, m), cvn::Bytes{0x93, 0x02});
         auto r = publish_object(s.path(m.name()), m.manifest, m.bytes);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind(), Kind::Other) << r.error().message();
         // The planted index is the one file left: the refused call leaves neither an object nor a
         // manifest.
         EXPECT_EQ(s.names().size(), 1u);
       }},
      {"publish_under_another_name_or_of_other_bytes",
       [&](Store& s, const Message& m) {
         // The object's name has to agree with its manifest; one extra character is enough for a
         // refusal.
         expect_text(publish_object(s.path(m.name() + "x"), m.manifest, m.bytes), "invalid relay publication");
         cvn::Bytes changed = m.bytes;
         // One flipped bit keeps the length the same, so the refusal has to come from comparing
         // the content with the manifest.
         changed[20] ^= 1;
         expect_text(publish_object(s.path(m.name()), m.manifest, changed), "invalid relay publication");
         EXPECT_TRUE(s.names().empty());
       }},
      {"retire_leaves_the_index_of_a_newer_admission",
       [&](Store& s, const Message& m) {
         publish(s, m);
         // The other admission time gives the same bytes a second object name, while the transient
         // id, and with it the index file, is shared by both admissions.
         const Message newer = admission_of(m.bytes, 1'800'000'000.0);
         // The newer admission's files, and the index moved to it, as a recovery import leaves them.
         ASSERT_TRUE(strict::durable_write(s.path(newer.name()), newer.bytes));
         // The encoded manifest is kept in a variable because the index stores the hash of exactly
         // these bytes.
         const cvn::Bytes entry = newer.manifest.encode();
         ASSERT_TRUE(strict::durable_write(s.path(newer.name() + ".entry"), entry));
         ASSERT_TRUE(strict::durable_write(index_of(s, m),
                                           ActiveIndex{2, newer.name(), cvn::crypto::sha256(entry)}.encode()));
         // Retiring the older admission may remove its own object and manifest, but the shared
         // index now names the newer one. Removing it would take a live message out of the store.
         ASSERT_TRUE(retire_object(s.path(m.name())));
         EXPECT_EQ(s.names(), (std::set<std::string>{newer.name(), newer.name() + ".entry",
                                                     hex(m.manifest.transient_id) + ".active"}));
         EXPECT_EQ(read_validated_file_bounded(s.path(newer.name()), kMaxObjectBytes), newer.bytes);
       }},
      {"reconcile_finishes_a_record_whose_files_are_gone",
       [&](Store& s, const Message& m) {
         // The record stands alone, as after a crash between the removal of the last file and that
         // of the record. Files already gone must count as done, or the record could never be
         // cleared.
         cvn::test::put_file(s.path(m.name() + ".delete"), deletion_for(m, m.name()));
         ASSERT_TRUE(reconcile_deletions(s.v2));
         EXPECT_TRUE(s.names().empty());
       }},
      {"altered_format_keeps_the_record_and_warns",
       [&](Store& s, const Message& m) {
         publish(s, m);
         // The store stays readable but its FORMAT no longer has the expected content, so the
         // check before the record's removal fails.
         cvn::test::put_file(s.v2 + "/FORMAT", cvn::Bytes{'v', '3', '\n'});
         log::MemorySink sink(log::Level::Warn);
         // The call still succeeds: the deletion is already durable by then, and the trouble with
         // the cleanup is logged instead of returned.
         ASSERT_TRUE(retire_object(s.path(m.name())));
         // The index, object and manifest are gone and the record alone is kept, so a later
         // reconciliation has something to resume from.
         EXPECT_EQ(s.names(), std::set<std::string>{m.name() + ".delete"});
         auto warning = sink.find(kCleanupWarning);
         ASSERT_TRUE(warning);
         EXPECT_EQ(warning->level, log::Level::Warn);
         EXPECT_NE(warning->field("error").value_or("").find("durable storage"), std::string::npos);
         // Reads refuse it; with FORMAT restored the next reconciliation finishes the job.
         expect_text(read_validated_file_bounded(s.path(m.name()), kMaxObjectBytes),
                     "relay object has a pending durable deletion");
         cvn::test::put_file(s.v2 + "/FORMAT", cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(kFormatText.data()),
                                                             kFormatText.size()));
         ASSERT_TRUE(reconcile_deletions(s.v2));
         EXPECT_TRUE(s.names().empty());
       }},
      {"stray_dot_delete_name_is_no_deletion_record",
       [&](Store& s, const Message& m) {
         publish(s, m);
         // Without its ".delete" ending this name is just ".", which cannot be an object. It must
         // be passed over, not decoded or allowed to stop the run.
         cvn::test::put_file(s.path("..delete"), cvn::Bytes{0x80});
         // A genuine record beside it shows that the scan carries on and finishes the real
         // deletion.
         cvn::test::put_file(s.path(m.name() + ".delete"), deletion_for(m, m.name()));
         ASSERT_TRUE(reconcile_deletions(s.v2));
         EXPECT_EQ(s.names(), std::set<std::string>{"..delete"});
       }},
      {"deletion_record_naming_elsewhere_stops_reconcile",
       [&](Store& s, const Message& m) {
         publish(s, m);
         const Message other = message(77);
         // One target leads out of the objects directory and the other is a plain name of a
         // different message. Both disagree with the record's own file name, which is what
         // decides.
         for (const std::string& target : {std::string("../x"), other.name()}) {
           cvn::test::put_file(s.path(m.name() + ".delete"), deletion_for(m, target));
           expect_text(reconcile_deletions(s.v2), "deletion record path mismatch");
         }
         // The refusal comes before any removal, so the published message keeps its object and its
         // index.
         EXPECT_TRUE(fs::exists(s.path(m.name())));
         EXPECT_TRUE(fs::exists(index_of(s, m)));
       }},
      {"verified_reads_refuse_a_small_bound_and_changed_files",
       [&](Store& s, const Message& m) {
         publish(s, m);
         const std::string object = s.path(m.name());
         // The bound is inclusive: one byte less than the object's size is refused, and exactly
         // its size is accepted on the next line.
         expect_text(read_validated_file_bounded(object, m.bytes.size() - 1), "relay object exceeds Resource capacity");
         EXPECT_EQ(read_validated_file_bounded(object, m.bytes.size()), m.bytes);
         cvn::Bytes flipped = m.bytes;
         // The size is unchanged here, so the content check alone can notice the single flipped
         // bit.
         flipped[100] ^= 0x40;
         cvn::test::put_file(object, flipped);
         expect_text(read_validated_file_bounded(object, kMaxObjectBytes),
                     "relay object changed after validated admission");
         EXPECT_FALSE(verify_committed_object(object));
         // A file one byte short gets the same refusal as one with altered content.
         cvn::test::put_file(object, cvn::ByteSpan(m.bytes).first(m.bytes.size() - 1));
         expect_text(read_validated_file_bounded(object, kMaxObjectBytes),
                     "relay object changed after validated admission");
         // One byte too many is refused with another text than one too few, because the size limit
         // of the file read stops it first.
         cvn::Bytes longer = m.bytes;
         longer.push_back(0);
         cvn::test::put_file(object, longer);
         expect_text(read_validated_file_bounded(object, kMaxObjectBytes),
                     "store record is not a bounded regular file");
       }},
      {"load_check_on_short_object_and_link",
       [&](Store& s, const Message& m) {
         const std::string object = s.path(m.name());
         EntryManifest small = m.manifest;
         // Manifest and file agree on 10 bytes, so the size comparison passes and the failure
         // comes from reading past the end, as UnexpectedEof.
         small.size = 10;
         cvn::test::put_file(object, cvn::ByteSpan(m.bytes).first(10));
         auto r = check_committed_on_load(object, small);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().kind(), Kind::UnexpectedEof);
         cvn::test::put_file(object, m.bytes);
         EXPECT_TRUE(check_committed_on_load(object, m.manifest));
         EntryManifest elsewhere = m.manifest;
         // Flipping one bit in the manifest's destination leaves the size right, which shows that
         // the load check also compares the destination held in the object.
         elsewhere.destination[0] ^= 1;
         expect_text(check_committed_on_load(object, elsewhere),
                     "relay object does not match its committed destination");
         // The link leads to a file with the right bytes and size and is refused all the same, so
         // the check does not accept an object through a symbolic link.
         fs::rename(object, object + "-target");
         fs::create_symlink(object + "-target", object);
         expect_text(check_committed_on_load(object, m.manifest), "relay object does not match its committed size");
       }},
      {"index_under_another_transient_id",
       [&](Store& s, const Message& m) {
         publish(s, m);
         const Message other = message(78);
         const std::string moved = index_of(s, other);
         // The index content is untouched and still names a valid object. Only its own file name
         // now claims another message, and that disagreement must be noticed.
         fs::rename(index_of(s, m), moved);
         expect_text(indexed_object(moved), "relay index TID mismatch");
       }},
      {"index_with_a_directory_part_or_manifest_under_a_foreign_name",
       [&](Store& s, const Message& m) {
         publish(s, m);
         // The first two values lead out of the objects directory and the last names no file at
         // all. An index may hold nothing but a plain file name.
         for (const std::string& bad : {std::string("../") + m.name(), std::string(".."), std::string("")}) {
           cvn::test::put_file(index_of(s, m), ActiveIndex{2, bad, {}}.encode());
           expect_text(indexed_object(index_of(s, m)), "invalid relay active index");
         }
         const Message foreign = message(79);
         // The copied manifest is intact in itself, but the object name that follows from it is
         // not the one it is stored under.
         fs::copy_file(s.path(m.name() + ".entry"), s.path(foreign.name() + ".entry"));
         expect_text(read_manifest(s.path(foreign.name())),
                     "relay object filename does not match its provenance record");
       }},
      {"object_path_without_a_file_name_is_a_broken_invariant",
       [&](Store& s, const Message&) {
         // In this style the child of the death test runs the test program afresh instead of going
         // on from a bare fork, which matters in a process that may have other threads.
         GTEST_FLAG_SET(death_test_style, "threadsafe");
         // A path ending in ".." names no object, and the call ends the process instead of
         // returning an error. The empty pattern accepts whatever the process prints.
         EXPECT_DEATH((void)retire_object(s.objects + "/.."), "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    c.run(store, message(5));
  }
}

// Every flush and every rename of publication and retirement failing in turn: the failure comes
// back (or, in a retirement's cleanup, is logged), and the store reopens consistent and repairable.
TEST(RelayStoreOperations, InjectedFlushAndRenameFailuresLeaveARepairableStore) {
  for (const bool retiring : {false, true}) {
    // Each pass fails one later step on a new store, and the loop ends at the first number the
    // operation does not reach.
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE((retiring ? "retire, failing step " : "publish, failing step ") + std::to_string(fail_at));
      Store store(true);
      const Message m = message(9);
      const std::string object = store.path(m.name());
      if (retiring) {
        ASSERT_TRUE(publish_object(object, m.manifest, m.bytes));
      }
      // Flushes and renames share this counter, so fail_at walks through them in the order in
      // which the operation makes them.
      int step = 0;
      const auto& sys = strict::DurableOps::system();
      const IoError eio = IoError::from_errno(EIO);
      strict::DurableOps ops{
          .fsync = [&](const cvn::platform::Fd& fd) -> std::expected<void, IoError> {
            // The equality makes a single step fail without doing the real work; later steps run
            // normally. That lets the operation's own cleanup proceed after the error.
            if (++step == fail_at) return std::unexpected(eio);
            return sys.fsync(fd);
          },
          .rename = [&](const std::string& a, const std::string& b) -> std::expected<void, IoError> {
            if (++step == fail_at) return std::unexpected(eio);
            return sys.rename(a, b);
          },
          .statfs_type = sys.statfs_type,
      };
      // A new sink for each pass keeps the warning count below limited to this one operation.
      log::MemorySink sink(log::Level::Warn);
      std::expected<void, IoError> result;
      if (retiring) {
        result = retire_object(object, ops);
      } else if (auto p = publish_object(object, m.manifest, m.bytes, ops); !p) {
        // Just the error is carried over. A successful publication leaves result at its default,
        // which is success, so both operations can be judged by the same code.
        result = std::unexpected(p.error());
      }
      // No failure was injected in this pass. An operation of 12 steps ends here at fail_at 13,
      // and the bound below demands at least 10 steps, so a loop that tested almost nothing does
      // not pass unnoticed.
      if (step < fail_at) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_GT(fail_at, 10) << "each operation flushes and renames more than this";
        break;
      }
      // A cleanup failure of a durable retirement is logged; every other failure is returned.
      if (result) {
        // Success in spite of an injected failure is allowed to a retirement alone, and then with
        // exactly one warning. A publication has to return the error.
        EXPECT_TRUE(retiring);
        EXPECT_EQ(sink.count(kCleanupWarning), 1u);
      } else {
        EXPECT_EQ(result.error().kind(), Kind::Other);
        EXPECT_NE(result.error().message().find("Input/output error"), std::string::npos) << result.error().message();
      }
      auto reopened = reopen(store);
      ASSERT_TRUE(reopened) << reopened.error();
      // Whether the message is committed depends on which step failed, so both outcomes are
      // accepted here, but its bytes must be complete if it is.
      ASSERT_LE(reopened->committed.size(), 1u);
      if (!reopened->committed.empty()) {
        EXPECT_EQ(reopened->committed.begin()->second, m.bytes);
      }
      // Repeating the operation finishes it.
      if (retiring) {
        // The reopen may already have finished the deletion. With the manifest gone, a repeated
        // call would return NotFound, so it is made only while the manifest exists.
        if (fs::exists(object + ".entry")) {
          ASSERT_TRUE(retire_object(object));
        }
        EXPECT_TRUE(reopen(store)->committed.empty());
      } else {
        // The retry comes as a new admission of the same bytes, and the store must still end with
        // one committed message, not two.
        const Message again = admission_of(m.bytes);
        ASSERT_TRUE(publish_object(store.path(again.name()), again.manifest, again.bytes));
        auto after = reopen(store);
        ASSERT_TRUE(after) << after.error();
        ASSERT_EQ(after->committed.size(), 1u);
        EXPECT_EQ(after->committed.begin()->second, m.bytes);
      }
    }
  }
}

// An exception thrown inside an operation frees the store lock on its way out.
TEST(RelayStoreOperations, AnExceptionFreesTheStoreLock) {
  Store store;
  const Message m = message(11);
  const auto& sys = strict::DurableOps::system();
  strict::DurableOps throwing{
      .fsync = [](const cvn::platform::Fd&) -> std::expected<void, IoError> { throw std::runtime_error("flush"); },
      .rename = sys.rename,
      .statfs_type = sys.statfs_type,
  };
  EXPECT_THROW((void)publish_object(store.path(m.name()), m.manifest, m.bytes, throwing), std::runtime_error);
  // Taking the lock here without waiting shows that the exception released it. It is given back at
  // once because the next publication needs it too.
  ASSERT_TRUE(store_mutation_lock().try_lock());
  store_mutation_lock().unlock();
  // The same object name is published again over whatever the interrupted call left, so the
  // remains must not block a later attempt.
  auto r = publish_object(store.path(m.name()), m.manifest, m.bytes);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(retire_object(r->object));
}

// A 64 KiB tmpfs fills up: the error comes back and the store reopens with every earlier message.
// The file system is mounted in a user and mount namespace of a rerun of this case.
TEST(RelayStoreOperations, AFullFileSystemReturnsTheErrorAndReopensConsistent) {
  // The variable is set by the command at the end of this test, so this branch runs in the rerun,
  // with the small file system already mounted.
  if (const char* dir = std::getenv("EPISTRA_RELAY_FULL_FS_DIR")) {
    const std::string v2 = std::string(dir) + "/relay.v2";
    // The store's layout and its FORMAT file are made by hand because the store must lie on the
    // mounted directory.
    fs::create_directories(v2 + "/objects");
    cvn::test::put_file(v2 + "/FORMAT", cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(kFormatText.data()),
                                                      kFormatText.size()));
    std::vector<Message> stored;
    std::optional<IoError> failure;
    // The loop offers 64 messages of 6,000 bytes, 384,000 in all, against 65,536 available, so the
    // limit is met after about ten; it stops at the first failure.
    for (std::uint32_t i = 0; i < 64 && !failure; ++i) {
      const Message m = message(100 + i, 6000);
      auto r = publish_object(v2 + "/objects/" + m.name(), m.manifest, m.bytes);
      if (r) {
        stored.push_back(m);
      } else {
        failure = r.error();
      }
    }
    ASSERT_TRUE(failure) << "64 KiB never filled";
    EXPECT_EQ(failure->kind(), Kind::Other);
    EXPECT_NE(failure->message().find("No space left on device"), std::string::npos) << failure->message();
    ASSERT_FALSE(stored.empty());
    // No deletion is pending, so reconciliation has to succeed even with the file system full.
    if (auto r = reconcile_deletions(v2); !r) FAIL() << r.error().message();
    for (const auto& m : stored) {
      EXPECT_EQ(read_validated_file_bounded(v2 + "/objects/" + m.name(), kMaxObjectBytes), m.bytes);
    }
    // A retirement needs room for its deletion record: it either finds some or returns the error,
    // and the store stays whole either way.
    auto retired = retire_object(v2 + "/objects/" + stored.front().name());
    if (!retired) {
      EXPECT_NE(retired.error().message().find("No space left on device"), std::string::npos)
          << retired.error().message();
    }
    if (auto r = reconcile_deletions(v2); !r) {
      EXPECT_NE(r.error().message().find("No space left on device"), std::string::npos) << r.error().message();
    }
    // A successful retirement removed the first message, so the check starts at 1. A failed one
    // must have left it readable, so it starts at 0.
    for (std::size_t i = retired ? 1 : 0; i < stored.size(); ++i) {
      EXPECT_EQ(read_validated_file_bounded(v2 + "/objects/" + stored[i].name(), kMaxObjectBytes), stored[i].bytes);
    }
    // Returning here keeps the rerun from mounting a file system and starting itself once more.
    return;
  }
  Store scratch;
  std::error_code ec;
  // The link gives the path of the running test program, which the command below starts again
  // inside the namespace.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const std::string mnt = (scratch.root / "mnt").string();
  fs::create_directories(mnt);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The probe tries the same mount by itself, so a system that forbids it leads to a skip and not
  // a failure. The mount disappears with its namespace when the shell ends, so nothing has to be
  // unmounted.
  auto probe = cvn::test::run_command("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs \"" + mnt + "\"' 2>&1");
  if (probe.exit_code != 0) GTEST_SKIP() << "cannot mount a tmpfs in a user namespace here: " << probe.output;
  // The filter limits the rerun to this one test, and exec makes the shell's exit code that of the
  // test program, so a failed assertion inside reaches the check below.
  auto r = cvn::test::run_command("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs \"" + mnt +
                                  "\" && EPISTRA_RELAY_FULL_FS_DIR=\"" + mnt + "\" exec \"" + self.string() +
                                  "\" --gtest_filter=" + info->test_suite_name() + "." + info->name() + "' 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Four readers beside a thread that retires and republishes: every read is the exact bytes or one
// of the refusals a concurrent retirement causes.
TEST(RelayStoreOperations, ReadersBesideARetirementSeeExactBytesOrARefusal) {
  Store store(true);
  std::vector<Message> messages;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // The sizes run from 4,096 to 4,099 bytes, so bytes taken from the wrong message would differ
    // in length as well.
    messages.push_back(message(200 + i, 4096 + i));
    ASSERT_TRUE(publish_object(store.path(messages.back().name()), messages.back().manifest, messages.back().bytes));
  }
  const std::set<std::string> refusals = {
      "relay object has a pending durable deletion", "relay object retired while being read",
      "object is not the active committed relay admission"};
  std::atomic<bool> stop{false};
  std::atomic<int> exact{0};
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  std::mutex wrong_mu;
  std::string first_wrong;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Each reader starts at a different message and then goes round all four, which spreads the
      // reads over the objects being retired.
      for (std::size_t n = static_cast<std::size_t>(t); !stop.load(); ++n) {
        const Message& m = messages[n % messages.size()];
        // The index is read anew for each attempt because every republication moves the message to
        // another object name.
        auto object = indexed_object(store.path(hex(m.manifest.transient_id) + ".active"));
        // Between a retirement and the republication there may be no usable index. Such attempts
        // are not counted at all.
        if (!object) continue;
        auto r = read_validated_file_bounded(*object, kMaxObjectBytes);
        if (r && *r == m.bytes) {
          // The object can be retired between the index lookup and the read, so the counters
          // separate complete bytes, an expected refusal including NotFound, and everything else.
          ++exact;
        } else if (!r && (refusals.contains(r.error().message()) || r.error().kind() == Kind::NotFound)) {
          ++refused;
        } else {
          ++wrong;
          std::lock_guard g(wrong_mu);
          // The first unexpected result is kept under the mutex and reported after the threads are
          // joined; later ones merely raise the count.
          if (first_wrong.empty()) first_wrong = r ? "other bytes" : r.error().message();
        }
      }
    });
  }
  // With 24 rounds over four messages, each one is retired and published again six times while the
  // readers run.
  for (int round = 0; round < 24; ++round) {
    const Message& m = messages[static_cast<std::size_t>(round) % messages.size()];
    auto object = indexed_object(store.path(hex(m.manifest.transient_id) + ".active"));
    ASSERT_TRUE(object) << object.error().message();
    ASSERT_TRUE(retire_object(*object));
    // The admission time grows by one each round, so successive admissions of the same bytes
    // differ.
    const Message again = admission_of(m.bytes, 1'700'000'000.0 + round);
    ASSERT_TRUE(publish_object(store.path(again.name()), again.manifest, again.bytes));
  }
  stop = true;
  // The joins come before the results are read, so first_wrong can be used below without its
  // mutex.
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  // At least one exact read is required, since a run in which readers met nothing but refusals
  // would prove little. The number of refusals depends on timing and is just recorded.
  EXPECT_GT(exact.load(), 0);
  RecordProperty("exact_reads", exact.load());
  RecordProperty("refused_reads", refused.load());
}

}  // namespace
}  // namespace epistra::relay::propagation_store_v2::operations_test
