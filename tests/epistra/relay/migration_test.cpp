// Offline relay store migration on real trees: a fresh store, a legacy tree of about a hundred files
// against sha256sum and an independent journal reader, the journal's read forms, the refusals with
// the disk unchanged, and children killed with SIGKILL at every flush and rename and at random
// moments, after which the tree must be whole in exactly one place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/kill_loop.hpp"
#include "cvn/test/support.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/migration.hpp"
#include "epistra/relay/propagation_store_v2/offline.hpp"
#include "killing_ops.hpp"

namespace epistra::relay::migration_test {
namespace {

using namespace epistra::relay::propagation_store_v2;
namespace fs = std::filesystem;
namespace mg = propagation_store_v2::migration;
namespace mp = cvn::platform::msgpack;
namespace strict = cvn::identity::persistence::strict;

// The empty string stands for success, so the tables and helpers below can compare one string for
// either outcome and a mismatch shows the error itself.
template <class T>
std::string outcome(const std::expected<T, IoError>& r) {
  return r ? "" : r.error().message();
}

// A listing program "ps" that lists nothing, first on PATH for the life of the object (children
// forked meanwhile inherit it).
class QuietPs {
 public:
  // The old PATH is copied into a string before it is changed, because the pointer from getenv may
  // not survive the setenv below.
  QuietPs() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    fs::create_directory(dir_.path() / "bin");
    const std::string text = "#!/bin/sh\nexit 0\n";
    cvn::test::put_file(dir_.path() / "bin" / "ps",
                        cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The search along PATH passes over a file that cannot be executed, so without this permission
    // the system's own "ps" would be run.
    fs::permissions(dir_.path() / "bin" / "ps", fs::perms::owner_all);
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  // The body runs before the members are destroyed, so PATH stops naming the directory before the
  // directory is removed.
  ~QuietPs() { ::setenv("PATH", old_path_.c_str(), 1); }
  // A copy's destructor would put the old PATH back while the first object still relies on its
  // own.
  QuietPs(const QuietPs&) = delete;
  QuietPs& operator=(const QuietPs&) = delete;

 private:
  cvn::test::TempDir dir_;
  std::string old_path_;
};

// A fresh directory holding the store root "relay" and its siblings; in memory (/dev/shm) when asked
// and there: SIGKILL leaves the page cache behind, so flushes add only time to the crash tests.
struct Base {
  fs::path dir;
  explicit Base(bool in_memory = false) {
    const fs::path at = in_memory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable string;
    // afterwards it holds the name of the new directory.
    std::string pattern = (at / "epistra-migration-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The paths under test come back in canonical form, so the base must be canonical too for
    // comparisons of text to hold where the temporary directory is reached through a link.
    dir = fs::canonical(pattern);
  }
  ~Base() {
    // The overload with an error code does not throw for a file system failure, which would end
    // the process if it left a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;
  // The root is named but not created: a test may leave it absent or make it a directory or a
  // file. The lock, journal, archive and new store are its siblings, so they fall inside `dir` and
  // go with it.
  std::string root() const { return (dir / "relay").string(); }
};

// The span borrows the characters, so the text must outlive its use.
cvn::ByteSpan bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
void put_text(const fs::path& p, std::string_view s) { cvn::test::put_file(p, bytes_of(s)); }
std::string text_of(const fs::path& p) {
  const auto b = cvn::test::get_file(p);
  return std::string(b.begin(), b.end());
}

// A tree as a list of relative paths with contents; a trailing '/' makes a directory.
using TreeShape = std::vector<std::pair<std::string, std::string>>;

// Missing parents are created along the way, so a shape may list its entries in any order and need
// not name each directory.
void make_tree(const fs::path& at, const TreeShape& shape) {
  fs::create_directories(at);
  for (const auto& [path, content] : shape) {
    if (path.ends_with('/')) {
      fs::create_directories(at / path);
    } else {
      fs::create_directories((at / path).parent_path());
      put_text(at / path, content);
    }
  }
}

std::string pattern_text(std::uint32_t seed, std::size_t size) {
  std::string out(size, '\0');
  // The bytes depend on the seed alone, so a tree can be built again exactly. The added 7 gives
  // seed 0 a starting state other than zero; a xorshift state of zero would stay zero and fill the
  // text with zero bytes.
  std::uint32_t x = seed * 2654435761U + 7;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The low eight bits of the state are kept, so the contents are arbitrary bytes and not
    // readable text.
    c = static_cast<char>(x);
  }
  return out;
}

// Two directories, three files.
TreeShape small_tree() {
  // The totals are 3 files and 3 + 9000 + 2 = 9005 bytes, which a report over this tree must show.
  // The crash test builds and migrates this tree anew for each step, so each entry added here
  // lengthens that test.
  return {{"d1/", ""}, {"d1/x", "abc"}, {"d2/", ""}, {"d2/y", pattern_text(1, 9000)}, {"z", "zz"}};
}

// Nested directories, an empty one, names that sort apart only by component (a/b before a-b) and by
// unsigned bytes (a UTF-8 name after ASCII ones), and 100 files of sizes around the hash chunk.
TreeShape hundred_tree() {
  // "empty/" is missing from the list of directories that receive files, so it stays empty and is
  // preserved only if directories are recorded in their own right.
  TreeShape out{{"empty/", ""}, {"a/b/c/", ""}, {"a-b/", ""}, {"msgs/2024/03/", ""}, {"\xc3\xa9t\xc3\xa9/", ""}};
  const std::vector<std::string> dirs{"", "a/", "a/b/", "a/b/c/", "a-b/", "msgs/", "msgs/2024/03/", "\xc3\xa9t\xc3\xa9/"};
  const std::size_t sizes[] = {0, 1, 8191, 8192, 8193, 16384, 20001};
  for (std::uint32_t i = 0; i < 100; ++i) {
    // The first seven files take the chosen sizes and the rest get spread ones: file 7 has 7 * 977
    // = 6839 bytes, and file 13 has 12701 % 12000 = 701.
    const std::size_t size = i < 7 ? sizes[i] : (i * 977) % 12000;
    // Files go round the eight directories in turn, so m6 lands in "msgs/2024/03/", where the
    // check of the journal's order looks for it.
    out.emplace_back(dirs[i % dirs.size()] + "m" + std::to_string(i), pattern_text(i, size));
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> files_and_bytes(const TreeShape& shape) {
  std::uint64_t files = 0, bytes = 0;
  for (const auto& [path, content] : shape) {
    // Directories add nothing to either total, as in the migration's own report.
    if (path.ends_with('/')) continue;
    ++files;
    bytes += content.size();
  }
  return {files, bytes};
}

// What a directory holds: relative path -> "d", "f <size> <sha256 hex>", "l <target>" or "o".
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Cutting off the directory and its slash leaves relative paths, so the same tree gives an
    // equal listing at the root, in the archive or in a copy.
    const auto rel = it->path().string().substr(dir.string().size() + 1);
    // The status is that of the entry itself, so a link is listed as a link and never as the file
    // it points to.
    const auto st = it->symlink_status();
    if (fs::is_directory(st)) {
      out[rel] = "d";
    } else if (fs::is_regular_file(st)) {
      const auto b = *cvn::platform::file::read_file(it->path().string(), std::size_t{1} << 30);
      out[rel] = "f " + std::to_string(b.size()) + " " + cvn::platform::hex::encode(cvn::crypto::sha256(b));
    } else if (fs::is_symlink(st)) {
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    } else {
      // A named pipe ends up here; it must not be opened for its contents, since a read would wait
      // for a writer.
      out[rel] = "o";
    }
  }
  return out;
}

// The `sha256sum` lines of every file under `dir`, in byte order of their paths.
std::string sha256sums(const fs::path& dir) {
  // Changing into the directory makes the printed paths relative, so the sums of the root and of
  // the archive can be compared as text. Names are separated by NUL bytes to pass through
  // unharmed, and -r keeps sha256sum from running when there are no files.
  auto r = cvn::test::run_command("cd '" + dir.string() + "' && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

// The result is taken without a check, here and in paths_of, so the root's parent must exist and
// the root must not be a link.
std::string canonical(const std::string& root) { return *canonical_legacy(root); }
mg::MigrationPaths paths_of(const std::string& root) { return *mg::paths(canonical(root)); }

// The directories that hold (a copy of) the legacy tree: R while a directory, the archive and any
// renewal path.
std::vector<fs::path> tree_places(const std::string& root) {
  std::vector<fs::path> out;
  const fs::path r(root);
  // After a finished migration the root is the guard file, not a directory, so it no longer counts
  // as a place that holds the tree.
  if (fs::is_directory(fs::symlink_status(r))) out.push_back(r);
  const std::string archive = r.filename().string() + std::string(kQuarantineSuffix);
  for (const auto& e : fs::directory_iterator(r.parent_path())) {
    const auto name = e.path().filename().string();
    // A run killed during a renewal may leave the tree under the renewal path, so names that
    // continue the archive's name with the renewal infix count as well. A plain file under such a
    // name holds no tree.
    if ((name == archive || name.starts_with(archive + std::string(mg::kRenewalInfix))) &&
        fs::is_directory(e.symlink_status())) {
      out.push_back(e.path());
    }
  }
  return out;
}

// "" when the tree is whole in exactly one place; else what is wrong.
std::string whole_once(const std::string& root, const std::map<std::string, std::string>& tree) {
  const auto places = tree_places(root);
  // No place means the tree is lost, and two mean it was copied or left half moved; either is
  // reported before any contents are compared.
  if (places.size() != 1) return std::to_string(places.size()) + " places hold the tree";
  if (listing(places[0]) != tree) return places[0].string() + " differs from the tree";
  return "";
}

// "" when the journal (if any) lists exactly the tree's entries with their sizes and hashes.
std::string journal_matches(const std::string& root, const std::map<std::string, std::string>& tree) {
  const auto p = paths_of(root);
  // A kill may land before the journal is first saved, so a missing journal is accepted here;
  // whole_once still checks the tree itself.
  if (!fs::exists(p.journal)) return "";
  auto j = mg::read_journal(canonical(root));
  if (!j) return "journal: " + j.error().message();
  std::map<std::string, std::string> listed;
  for (const auto& e : j->inventory) {
    // The text has the form that listing() produces, so the two maps compare directly: an entry
    // with a hash is a file, one without is a directory.
    listed[e.path] = e.hash ? "f " + std::to_string(e.bytes) + " " + cvn::platform::hex::encode(*e.hash) : "d";
  }
  return listed == tree ? "" : "journal inventory differs from the tree";
}

std::string offline_run(const std::string& root, const strict::DurableOps& ops = strict::DurableOps::system()) {
  // The guard lives until the function returns, so a caller may open the store or start another
  // run straight afterwards.
  auto guard = offline::begin_offline_migration(root, true);
  if (!guard) return "guard: " + guard.error().message();
  return outcome(mg::migrate_store_offline(*guard, ops));
}

// The opened store is dropped at once and its lock with it; what remains is the error text, or ""
// when the node could start.
std::string node_open(const std::string& root) { return outcome(mg::open_locked_store(root)); }

struct PythonJournal {
  std::vector<std::string> lines;
  std::vector<std::string> entry_paths;  // in file order
  bool has(const std::string& line) const { return std::ranges::find(lines, line) != lines.end(); }
};

PythonJournal python_journal(const std::string& path) {
  // The script reads the journal without the C++ decoder, so a mistake shared by the encoder and
  // the decoder here would still show.
  auto py = cvn::test::run_python("migration_crosscheck.py", "journal '" + path + "'");
  EXPECT_EQ(py.exit_code, 0) << py.output;
  PythonJournal out;
  std::istringstream in(py.output);
  for (std::string line; std::getline(in, line);) {
    out.lines.push_back(line);
    if (line.starts_with("entry ")) {
      // The six characters of "entry " are skipped; the first word after them is the path in hex,
      // which carries any byte without breaking the split into words and lines.
      std::istringstream words(line.substr(6));
      std::string hex_path;
      words >> hex_path;
      auto raw = cvn::platform::hex::decode(hex_path);
      // A path that cannot be decoded still takes its place in the list, so the positions of the
      // others stay right.
      out.entry_paths.emplace_back(raw ? std::string(raw->begin(), raw->end()) : "?");
    }
  }
  return out;
}

constexpr std::string_view kJournalKeys = "keys version,legacy,archive,v2,inventory,had_legacy,phase,renewal,renewal_sequence";

TEST(RelayMigration, FreshRootIsCreatedThenOpenedUnchanged) {
  QuietPs ps;
  Base base;
  const std::string root = base.root();
  const auto p = paths_of(root);
  // The listing outlives the scope that holds the store open, because it is compared again after
  // the lock has been released.
  std::map<std::string, std::string> after_first;
  {
    auto opened = mg::open_locked_store(root);
    ASSERT_TRUE(opened) << outcome(opened);
    EXPECT_EQ(opened->v2, p.v2);
    // The first store is still held by `opened`, so a second open must fail on the lock, even
    // within the same process.
    EXPECT_EQ(node_open(root), "file is locked by another owner");
    after_first = listing(base.dir);
  }
  EXPECT_EQ(text_of(root), mg::kGuardText);
  EXPECT_EQ(text_of(p.v2 + "/FORMAT"), kFormatText);
  EXPECT_TRUE(fs::is_directory(p.v2 + "/objects") && fs::is_empty(p.v2 + "/objects"));
  // With no legacy tree there is nothing to set aside, so no archive may appear.
  EXPECT_FALSE(fs::exists(p.archive));
  const std::set<std::string> names{"relay", "relay.migration", "relay.v2", "relay.v2/FORMAT", "relay.v2/objects",
                                    "relay.store-lock"};
  std::set<std::string> found;
  for (const auto& [name, kind] : after_first) found.insert(name);
  EXPECT_EQ(found, names);

  auto j = mg::read_journal(canonical(root));
  ASSERT_TRUE(j) << outcome(j);
  // Phase 4 is the finished state: the crash test below expects a node to open a store that has it
  // and no pending renewal.
  EXPECT_EQ(j->phase, 4);
  EXPECT_FALSE(j->had_legacy);
  EXPECT_TRUE(j->inventory.empty());
  EXPECT_FALSE(j->renewal);
  EXPECT_EQ(j->renewal_sequence, 0U);
  const auto py = python_journal(p.journal);
  EXPECT_TRUE(py.has(std::string(kJournalKeys))) << testing::PrintToString(py.lines);
  EXPECT_TRUE(py.has("same")) << testing::PrintToString(py.lines);

  EXPECT_EQ(node_open(root), "");
  // The second open must find everything in place; the listing holds sizes and hashes, so a
  // rewrite with other contents would show as well.
  EXPECT_EQ(listing(base.dir), after_first);

  // An offline run over a finished fresh store changes no journal field.
  const auto journal_bytes = cvn::test::get_file(p.journal);
  {
    auto guard = offline::begin_offline_migration(root, true);
    ASSERT_TRUE(guard) << outcome(guard);
    auto report = mg::migrate_store_offline(*guard);
    ASSERT_TRUE(report) << outcome(report);
    // The note and the store path are the same as for a legacy tree, but both counts are zero.
    EXPECT_EQ(*report, (mg::MigrationReport{p.v2, std::string(mg::kReportNote), 0, 0}));
  }
  // A fresh store has no archive to renew, so its sequence does not advance, unlike in the second
  // run over a legacy tree in the next test.
  EXPECT_EQ(cvn::test::get_file(p.journal), journal_bytes);
}

TEST(RelayMigration, LegacyTreeMovesWholeIntoTheArchive) {
  QuietPs ps;
  Base base;
  const std::string root = base.root();
  const auto p = paths_of(root);
  const TreeShape shape = hundred_tree();
  make_tree(root, shape);
  // The listing and the sums are taken before the migration, because afterwards the root is a
  // guard file and the tree lies in the archive.
  const auto tree = listing(root);
  const std::string sums = sha256sums(root);
  const auto [files, bytes] = files_and_bytes(shape);
  ASSERT_EQ(files, 100U);

  // A node start never migrates by itself: it meets the legacy tree and answers that the offline
  // migration is required.
  EXPECT_EQ(node_open(root), MigrationRequired::kText);
  {
    auto guard = offline::begin_offline_migration(root, true);
    ASSERT_TRUE(guard) << outcome(guard);
    auto report = mg::migrate_store_offline(*guard);
    ASSERT_TRUE(report) << outcome(report);
    EXPECT_EQ(*report, (mg::MigrationReport{p.v2, std::string(mg::kReportNote), files, bytes}));
    EXPECT_EQ(sha256sums(p.archive), sums);
    EXPECT_EQ(listing(p.archive), tree);
    EXPECT_EQ(text_of(root), mg::kGuardText);
    EXPECT_EQ(journal_matches(root, tree), "");

    const auto py = python_journal(p.journal);
    EXPECT_TRUE(py.has(std::string(kJournalKeys)));
    EXPECT_TRUE(py.has("same"));
    EXPECT_TRUE(py.has("had_legacy True") && py.has("phase 4") && py.has("renewal -"));
    // The script's entries are turned back into the form of listing(), so the journal is compared
    // with the disk without the C++ reader in between.
    std::map<std::string, std::string> from_python;
    for (const auto& line : py.lines) {
      if (!line.starts_with("entry ")) continue;
      std::istringstream words(line.substr(6));
      std::string hex_path, size, hash;
      words >> hex_path >> size >> hash;
      auto raw = cvn::platform::hex::decode(hex_path);
      ASSERT_TRUE(raw);
      // The script prints "-" where an entry has no hash, which marks a directory.
      from_python[std::string(raw->begin(), raw->end())] = hash == "-" ? "d" : "f " + size + " " + hash;
    }
    EXPECT_EQ(from_python, tree);
    // A path that is not in the list gets the list's length as its position; the comparison with
    // the tree just above is what shows that each path is present.
    auto at = [&](const std::string& path) {
      return std::ranges::find(py.entry_paths, path) - py.entry_paths.begin();
    };
    // Compared as whole strings, "a-b" would come first, because '-' (0x2d) is less than '/'
    // (0x2f). By components, "a" is a prefix of "a-b" and so everything below "a" precedes it.
    EXPECT_LT(at("a/b"), at("a-b"));
    EXPECT_LT(at("a/b/c"), at("a-b"));
    // The first byte of the accented name is 0xc3, which is greater than 'm' as an unsigned byte
    // but negative, and so smaller, as a signed char.
    EXPECT_LT(at("msgs/2024/03/m6"), at("\xc3\xa9t\xc3\xa9"));

    auto before = mg::read_journal(canonical(root));
    ASSERT_TRUE(before);
    // A second run under the same guard finds the work done and renews the archive, yet must
    // return the same report as the first.
    auto again = mg::migrate_store_offline(*guard);
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(*again, *report);
    auto after = mg::read_journal(canonical(root));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->renewal_sequence, before->renewal_sequence + 1);
    // With the sequence set back, one comparison covers all the other fields: a finished renewal
    // may leave no trace but the advanced number.
    after->renewal_sequence = before->renewal_sequence;
    EXPECT_EQ(*after, *before);
    EXPECT_EQ(whole_once(root, tree), "");
    auto verified = mg::verified_archive(canonical(root));
    ASSERT_TRUE(verified) << outcome(verified);
    EXPECT_EQ(verified->archive, p.archive);
    EXPECT_EQ(verified->inventory, after->inventory);
  }
  // The guard's scope has ended by now; while it was held, this open would have failed on the
  // lock.
  EXPECT_EQ(node_open(root), "");
}

TEST(RelayMigration, InventoryOfAnEmptyDirectoryAndOneFile) {
  Base base;
  make_tree(base.root(), {{"e/", ""}, {"f", "abc"}});
  auto inv = mg::inventory(base.root());
  ASSERT_TRUE(inv) << outcome(inv);
  // Paths are relative to the root. The directory is an entry of zero bytes without a hash, which
  // keeps it apart from an empty file, since a file has a hash whatever its size.
  const std::vector<mg::InventoryEntry> expected{{"e", 0, std::nullopt}, {"f", 3, cvn::crypto::sha256(bytes_of("abc"))}};
  EXPECT_EQ(*inv, expected);
  QuietPs ps;
  auto guard = offline::begin_offline_migration(base.root(), true);
  ASSERT_TRUE(guard);
  auto report = mg::migrate_store_offline(*guard);
  ASSERT_TRUE(report) << outcome(report);
  EXPECT_EQ(report->preserved_files, 1U);
  EXPECT_EQ(report->preserved_bytes, 3U);
}

// The legacy tree is only read, flushed and moved: no file in it is opened for writing, also when
// its files are read-only.
TEST(RelayMigration, LegacyFilesAreNeverOpenedForWriting) {
  QuietPs ps;
  Base base;
  const std::string root = base.root();
  make_tree(root, small_tree());
  // The owner may still read these files, which hashing needs, but an attempt to open one for
  // writing would fail for an ordinary user.
  for (const char* f : {"d1/x", "d2/y", "z"}) fs::permissions(fs::path(root) / f, fs::perms::owner_read);
  // Without the non-blocking flag the read below would wait forever in the good case, where no
  // event ever arrives.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // A watch covers one directory and not those below it, so each of the three gets its own. It
  // follows the directory itself and not its path, so it goes on working after the tree has been
  // moved to the archive.
  for (const char* d : {"", "d1", "d2"}) {
    // Moves are left out of the mask because the migration does rename the tree; what must not
    // appear are writes, new files and deletions.
    ASSERT_GE(::inotify_add_watch(watch, (fs::path(root) / d).c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE),
              0);
  }
  EXPECT_EQ(offline_run(root), "");
  // The second run covers the renewal of the archive, which reads and moves the same files again.
  EXPECT_EQ(offline_run(root), "");
  alignas(inotify_event) char events[4096];
  const ssize_t n = ::read(watch, events, sizeof events);
  // The value is saved first, because close may change errno.
  const int read_errno = errno;
  ::close(watch);
  // An empty queue gives -1 with EAGAIN; a single event would give a positive count of bytes
  // instead.
  EXPECT_EQ(n, -1) << "the tree saw " << n << " bytes of write events";
  EXPECT_EQ(read_errno, EAGAIN);
}

// The journal in the forms another writer may use: array form, bin paths, bin hashes, positions as
// keys, the optional fields left out; and what the reader refuses.
TEST(RelayMigrationJournal, ReadsEveryAcceptedFormAndRefusesTheRest) {
  mg::MigrationJournal expected;
  expected.legacy = "/srv/relay";
  expected.archive = "/srv/relay.legacy-quarantine";
  expected.v2 = "/srv/relay.v2";
  expected.inventory = {{"d", 0, std::nullopt}, {"d/f", 5, cvn::crypto::sha256(bytes_of("hello"))}};
  expected.had_legacy = true;
  expected.phase = 3;
  expected.renewal = "/srv/relay.legacy-quarantine.renewal-7";
  expected.renewal_sequence = 7;
  const auto hash = *expected.inventory[1].hash;

  enum class Path { Str, Bin };
  enum class Hash { Array, Bin, Bin33, Bin31 };
  struct Form {
    bool array = false;
    bool position_keys = false;
    Path paths = Path::Str;
    Hash hashes = Hash::Array;
    bool omit_options = false;  // renewal and the directory's hash left out of the maps
    int journal_fields = 9;     // array form: how many fields written
    bool duplicate_phase = false;
    bool bad_utf8_path = false;
  };
  // One writer serves all the forms: the header announces the number of fields, and then each
  // field writes its key, unless the form is an array, and its value. The number announced and the
  // number written must agree, or a row would be refused for broken framing and not for the reason
  // it names.
  auto build = [&](const Form& f) {
    mp::Writer w;
    auto text = [&](std::string_view s) {
      if (f.paths == Path::Bin) {
        w.bin(bytes_of(s));
      } else {
        w.str(s);
      }
    };
    auto key = [&](int pos, std::string_view name) {
      // In the array form a field is known by its place, so no key is written.
      if (f.array) return;
      if (f.position_keys) {
        w.uint64(static_cast<std::uint64_t>(pos));
      } else {
        w.str(name);
      }
    };
    auto entry = [&](const mg::InventoryEntry& e) {
      // Leaving the hash out and writing nil must both read as "no hash". The entry's map then has
      // two fields instead of three.
      const bool skip_hash = f.omit_options && !e.hash;
      if (f.array) {
        w.array_header(3);
      } else {
        w.map_header(skip_hash ? 2 : 3);
      }
      key(0, "path");
      text(e.path);
      key(1, "bytes");
      w.uint64(e.bytes);
      if (skip_hash) return;
      key(2, "hash");
      if (!e.hash) {
        w.nil();
      } else if (f.hashes == Hash::Array) {
        w.array_header(32);
        for (auto b : *e.hash) w.uint64(b);
      } else {
        cvn::Bytes b(e.hash->begin(), e.hash->end());
        // The size is cut by one or padded with a zero byte, so these rows differ from a valid
        // hash in nothing but the length that the reader must check.
        b.resize(f.hashes == Hash::Bin33 ? 33 : f.hashes == Hash::Bin31 ? 31 : 32);
        w.bin(b);
      }
    };
    // A map has nine fields by default, eight when the renewal is left out and ten when the phase
    // is repeated.
    const int fields = f.array ? f.journal_fields : (f.omit_options ? 8 : 9) + (f.duplicate_phase ? 1 : 0);
    if (f.array) {
      w.array_header(static_cast<std::uint32_t>(fields));
    } else {
      w.map_header(static_cast<std::uint32_t>(fields));
    }
    int written = 0;
    // The count advances in the array form alone. With eight fields the first eight calls return
    // true and the ninth returns false, which drops renewal_sequence; maps get true on each call.
    auto more = [&] { return !f.array || written++ < f.journal_fields; };
    if (more()) key(0, "version"), w.uint64(2);
    // The comma joins key and value under the one condition. The cast gives both arms of the
    // choice the type void, as the compiler requires.
    if (more()) key(1, "legacy"), f.bad_utf8_path ? (void)w.bin(bytes_of("/srv/\xff")) : text(expected.legacy);
    if (more()) key(2, "archive"), text(expected.archive);
    if (more()) key(3, "v2"), text(expected.v2);
    if (more()) {
      key(4, "inventory");
      w.array_header(2);
      for (const auto& e : expected.inventory) entry(e);
    }
    if (more()) key(5, "had_legacy"), w.boolean(true);
    if (more()) key(6, "phase"), w.uint64(3);
    // The repeated value equals the first, so the refusal must come from the repetition itself and
    // not from a conflict between the two.
    if (f.duplicate_phase) key(6, "phase"), w.uint64(3);
    if (!f.omit_options && more()) key(7, "renewal"), text(*expected.renewal);
    if (more()) key(8, "renewal_sequence"), w.uint64(7);
    return w.take();
  };

  const struct {
    const char* name;
    Form form;
    std::string refusal;  // empty: reads as the expected journal (minus what was left out)
  } cases[] = {
      {"map by name", {}, ""},
      {"array form", {.array = true}, ""},
      {"positions as keys", {.position_keys = true}, ""},
      {"bin paths", {.paths = Path::Bin}, ""},
      {"bin hashes of 32 bytes", {.hashes = Hash::Bin}, ""},
      {"array with bin paths and hashes", {.array = true, .paths = Path::Bin, .hashes = Hash::Bin}, ""},
      {"renewal and directory hash left out", {.omit_options = true}, ""},
      {"bin hash of 33 bytes", {.hashes = Hash::Bin33}, "invalid length 33, expected 32 bytes"},
      {"bin hash of 31 bytes", {.hashes = Hash::Bin31}, "invalid length 31, expected 32 bytes"},
      {"array of eight fields", {.array = true, .journal_fields = 8}, "?"},
      {"repeated field", {.duplicate_phase = true}, "duplicate field `phase`"},
      {"bin path not UTF-8", {.bad_utf8_path = true}, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = mg::MigrationJournal::decode(build(c.form));
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      auto want = expected;
      // A renewal that was left out reads as none. The directory's hash needs no such change,
      // because it was already absent in the expected journal.
      if (c.form.omit_options) want.renewal.reset();
      EXPECT_EQ(*got, want);
      EXPECT_EQ(got->inventory[1].hash, hash);
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().message().empty());
      // A "?" asks for some error text without fixing its words.
      if (c.refusal != "?") {
        EXPECT_EQ(got.error().message(), c.refusal);
      }
    }
  }

  // Written: a map in field order with `dc 00 20` hashes; a path that is not UTF-8 is not written.
  auto bytes = expected.encode();
  ASSERT_TRUE(bytes);
  // The comparison fails both when decoding fails and when a field differs, so it checks the whole
  // round trip.
  EXPECT_EQ(mg::MigrationJournal::decode(*bytes), expected);
  const std::string hex = cvn::platform::hex::encode(*bytes);
  EXPECT_TRUE(hex.starts_with("89a776657273696f6e02")) << hex;
  EXPECT_NE(hex.find("a468617368dc0020"), std::string::npos);
  auto broken = expected;
  broken.inventory[0].path = "d\xff";
  // The encoder must refuse this path and not replace the bad byte, since an altered name would no
  // longer match the file on disk.
  EXPECT_EQ(outcome(broken.encode()), mg::kNotUtf8);
  EXPECT_EQ(broken.encode().error().kind(), IoError::Kind::Other);
}

TEST(RelayMigration, RefusalsLeaveTheDiskAsItWas) {
  QuietPs ps;
  // A finished migration of the small tree.
  auto complete = [](const std::string& root) {
    make_tree(root, small_tree());
    ASSERT_EQ(offline_run(root), "");
  };
  // The journal changed and written back as it is, beside the crash-safe writer.
  auto rewrite_journal = [](const std::string& root, const std::function<void(mg::MigrationJournal&)>& change) {
    auto j = mg::read_journal(canonical(root));
    ASSERT_TRUE(j) << outcome(j);
    change(*j);
    auto bytes = j->encode();
    ASSERT_TRUE(bytes);
    // The file is written directly, because these rows need journals that a real run would not
    // leave behind.
    cvn::test::put_file(paths_of(root).journal, *bytes);
  };
  auto offline_act = [](const std::string& root) { return offline_run(root); };
  auto node_act = [](const std::string& root) { return node_open(root); };
  const std::string required(MigrationRequired::kText);

  // Each row prepares a disk state, makes one call and names the exact refusal. The exact text
  // matters: a setup with a second fault could be refused for the wrong reason and still look
  // right.
  const struct {
    const char* name;
    bool in_memory;
    std::function<void(const std::string& root)> setup;
    std::function<std::string(const std::string& root)> act;
    std::string text;
  } cases[] = {
      {"link inside", false,
       [](const std::string& root) {
         make_tree(root, small_tree());
         // The target exists beside the link, so the refusal is about links as such and not about
         // broken ones.
         fs::create_symlink("x", fs::path(root) / "d1" / "l");
       },
       offline_act, std::string(mg::kSymlinkInside)},
      {"special file inside", false,
       [](const std::string& root) {
         make_tree(root, small_tree());
         ASSERT_EQ(::mkfifo((root + "/d2/pipe").c_str(), 0600), 0);
       },
       offline_act, std::string(mg::kSpecialInside)},
      {"legacy root is a file", false, [](const std::string& root) { put_text(root, "old"); }, offline_act,
       std::string(mg::kNotRealDirectory)},
      {"a file appended between runs", false,
       [](const std::string& root) {
         // The journal is built by hand from a true inventory and saved through the real writer;
         // the tree is still at the root, as the move has not happened.
         make_tree(root, small_tree());
         // A first run that saved its journal and then died before the move.
         auto inv = mg::inventory(canonical(root));
         ASSERT_TRUE(inv);
         const auto p = paths_of(root);
         mg::MigrationJournal j;
         j.legacy = canonical(root);
         j.archive = p.archive;
         j.v2 = p.v2;
         j.inventory = *inv;
         j.had_legacy = true;
         ASSERT_TRUE(mg::save(j));
         // Four more bytes turn "abc" into a file of 7 bytes, so the recorded size of 3 and the
         // recorded hash are both out of date.
         std::FILE* f = std::fopen((root + "/d1/x").c_str(), "ab");
         std::fputs("more", f);
         std::fclose(f);
       },
       offline_act, std::string(mg::kInventoryChanged)},
      {"legacy tree at node start", false, [](const std::string& root) { make_tree(root, small_tree()); }, node_act,
       required},
      {"archive without journal", false,
       [](const std::string& root) {
         make_tree(root, small_tree());
         // The legacy tree is sound, but an archive that no journal accounts for may belong to
         // someone else, so the run must neither fill nor replace it.
         fs::create_directory(paths_of(root).archive);
       },
       offline_act, std::string(mg::kUnowned)},
      {"archive without journal at node start", false,
       [](const std::string& root) { fs::create_directory(paths_of(root).archive); }, node_act, required},
      {"store directory without journal", false,
       [](const std::string& root) { fs::create_directory(paths_of(root).v2); }, offline_act,
       std::string(mg::kUnowned)},
      {"both renewal paths present", false,
       [&](const std::string& root) {
         complete(root);
         std::string pending;
         rewrite_journal(root, [&](mg::MigrationJournal& j) {
           // The sequence and the pending path are raised together, so they agree with each other
           // and the journal itself is valid. What cannot be resolved is the disk, where the
           // archive and the pending path both exist.
           ++j.renewal_sequence;
           pending = j.archive + ".renewal-" + std::to_string(j.renewal_sequence);
           j.renewal = pending;
         });
         fs::create_directory(pending);
       },
       offline_act, std::string(mg::kAmbiguousRenewal)},
      {"renewal path of another sequence", false,
       [&](const std::string& root) {
         complete(root);
         // The path changes while the sequence stays as the finished run left it, so the two no
         // longer belong together.
         rewrite_journal(root, [](mg::MigrationJournal& j) { j.renewal = j.archive + ".renewal-9"; });
       },
       offline_act, std::string(mg::kRenewalMismatch)},
      {"journal of another root", false,
       [&](const std::string& root) {
         complete(root);
         rewrite_journal(root, [&](mg::MigrationJournal& j) { j.legacy = canonical(root) + "-other"; });
       },
       offline_act, std::string(mg::kJournalMismatch)},
      {"journal of version 1", false,
       [&](const std::string& root) {
         complete(root);
         rewrite_journal(root, [](mg::MigrationJournal& j) { j.version = 1; });
       },
       offline_act, std::string(mg::kJournalMismatch)},
      {"journal of 65,537 inventory entries", false,
       [&](const std::string& root) {
         complete(root);
         rewrite_journal(root, [](mg::MigrationJournal& j) {
           // One entry more than the limit of 65,536. Each gets a name of its own, so the row
           // cannot be refused for a repeated path.
           j.inventory.resize(mg::kMaxInventoryEntries + 1);
           for (std::size_t i = 0; i < j.inventory.size(); ++i) j.inventory[i] = {"n" + std::to_string(i), 0, {}};
         });
       },
       offline_act, std::string(mg::kJournalMismatch)},
      {"inventory path a/../b", false,
       [&](const std::string& root) {
         complete(root);
         // Such a path could lead out of the directory it seems to lie in, so it is refused by its
         // form, before the archive is compared.
         rewrite_journal(root, [](mg::MigrationJournal& j) { j.inventory.push_back({"a/../b", 0, {}}); });
       },
       offline_act, std::string(mg::kInvalidInventoryPath)},
      {"inventory path twice", false,
       [&](const std::string& root) {
         complete(root);
         rewrite_journal(root, [](mg::MigrationJournal& j) { j.inventory.push_back(j.inventory.front()); });
       },
       offline_act, std::string(mg::kInvalidInventoryPath)},
      {"altered guard at node start", false,
       [&](const std::string& root) {
         complete(root);
         // The replacement is still a regular file of moderate size, so it is the comparison of
         // the text that must notice the change.
         put_text(root, "EPISTRA relay store moved to v2; legacy hosting and sync may resume.\n");
       },
       node_act, std::string(mg::kPublishedMismatch)},
      {"renewal generation exhausted", false,
       [&](const std::string& root) {
         complete(root);
         // A rerun has to take the next sequence number, and the largest 64-bit value has none;
         // wrapping to 0 would use old names again.
         rewrite_journal(root, [](mg::MigrationJournal& j) { j.renewal_sequence = UINT64_MAX; });
       },
       offline_act, std::string(mg::kRenewalExhausted)},
      {"next renewal path taken", false,
       [&](const std::string& root) {
         complete(root);
         auto j = mg::read_journal(canonical(root));
         ASSERT_TRUE(j);
         // Even an empty file at the next path must stop the run, because a rename onto it could
         // destroy something the store did not create.
         put_text(j->archive + ".renewal-" + std::to_string(j->renewal_sequence + 1), "");
       },
       offline_act, std::string(mg::kRenewalTaken)},
      {"directory at R at node start", false,
       [&](const std::string& root) {
         complete(root);
         // The guard is removed and a directory takes its place, so the start must fail when it
         // reads the root as a record; an empty directory must not pass for a fresh root either.
         fs::remove(root);
         fs::create_directory(root);
       },
       node_act, "store record is not a bounded regular file"},
      {"65,537 entries on tmpfs", true,
       [](const std::string& root) {
         fs::create_directory(root);
         // The condition is "<=", so the names run from 0 to 65,536 and there is one file more
         // than the limit.
         for (std::size_t i = 0; i <= mg::kMaxInventoryEntries; ++i) {
           const int fd = ::open((root + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
           ASSERT_GE(fd, 0);
           ::close(fd);
         }
       },
       offline_act, std::string(mg::kInventoryBound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.in_memory && !fs::is_directory("/dev/shm")) {
      // A machine without the in-memory directory gets a failure and not a silent pass, so a row
      // that did not run is noticed.
      ADD_FAILURE() << "no /dev/shm here: row not run";
      continue;
    }
    Base base(c.in_memory);
    const std::string root = base.root();
    c.setup(root);
    // Without this check a half-finished setup would go on to the call and report a misleading
    // refusal.
    if (testing::Test::HasFatalFailure()) return;
    { ASSERT_TRUE(offline::lock_store(canonical(root))); }  // the lock file is the one thing a call may add
    // The listing is taken after the lock file exists, so any later difference was made by the
    // call under test.
    const auto before = listing(base.dir);
    EXPECT_EQ(c.act(root), c.text);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two listings, which hold more
    // than 65,000 entries in the last row.
    EXPECT_TRUE(listing(base.dir) == before);
  }
}

// Runs the migration of the tree at `root` and then its re-run in a child whose k-th flush or
// rename kills it; true when the child finished first.
bool run_pair_killed_at(int k, const std::string& root) {
  // The child works on its own copy of the counter but on the same disk, so the parent can inspect
  // exactly what the kill left behind.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int counter = 0;
    // Both runs share these operations and the counter, so k counts through the first run and on
    // into the second. If the first run has n steps, k = n + 1 kills at the first step of the
    // rerun.
    const auto ops = test_ops::killing_ops(&counter, &k);
    auto guard = offline::begin_offline_migration(root, true);
    // _exit skips the destructors and exit handlers inherited from the parent, such as the one
    // that would delete the tree. The codes 2, 3 and 4 tell whether the guard, the first run or
    // the second failed.
    if (!guard) ::_exit(2);
    auto first = mg::migrate_store_offline(*guard, ops);
    if (!first) ::_exit(3);
    auto second = mg::migrate_store_offline(*guard, ops);
    ::_exit(second && *second == *first ? 0 : 4);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGKILL is the expected end while k is within the steps of the pair.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return false;
  // Any other end must be exit code 0; a failure is recorded here, and the caller's loop then
  // stops as it does after a finished child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << k << ": status " << status;
  return true;
}

TEST(RelayMigrationCrash, KilledAtEveryFlushAndRenameOfARunAndARerun) {
  QuietPs ps;
  const TreeShape shape = small_tree();
  const auto [files, bytes] = files_and_bytes(shape);
  int steps = 0;
  int opened = 0;
  for (int k = 1; k < 1000; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k));
    // Each k starts from a fresh tree, so the states left by different kills never mix.
    Base base(true);
    const std::string root = base.root();
    make_tree(root, shape);
    const auto tree = listing(root);
    // The first k that no longer kills is one past the last step, so a child that finishes at k =
    // 121 means that the pair has 120 steps.
    if (run_pair_killed_at(k, root)) {
      steps = k - 1;
      break;
    }
    // The tree is checked before anything else touches the disk, because the recovery below could
    // hide damage done by the kill.
    ASSERT_EQ(whole_once(root, tree), "");
    ASSERT_EQ(journal_matches(root, tree), "");
    const auto p = paths_of(root);
    bool finished = false;
    if (fs::exists(p.journal)) {
      auto j = mg::read_journal(canonical(root));
      ASSERT_TRUE(j) << outcome(j);
      // A kill during the rerun may leave phase 4 with a renewal still pending, and such a store
      // does not count as finished.
      finished = j->phase == 4 && !j->renewal;
    }
    // The node must agree with the journal: it opens a finished store and asks for the offline
    // migration in every other state, including the one without a journal.
    const std::string node = node_open(root);
    if (finished) {
      EXPECT_EQ(node, "");
      ++opened;
    } else {
      EXPECT_EQ(node, MigrationRequired::kText);
    }
    {
      auto guard = offline::begin_offline_migration(root, true);
      ASSERT_TRUE(guard) << outcome(guard);
      auto report = mg::migrate_store_offline(*guard);
      ASSERT_TRUE(report) << outcome(report);
      // The report after a recovery must not show the interruption: it counts all 3 files and 9005
      // bytes, whatever the killed run had already done.
      EXPECT_EQ(*report, (mg::MigrationReport{p.v2, std::string(mg::kReportNote), files, bytes}));
    }
    ASSERT_EQ(whole_once(root, tree), "");
    // whole_once would also accept a renewal path, so the final place is checked on its own.
    ASSERT_EQ(tree_places(root).front(), fs::path(p.archive));
    EXPECT_EQ(node_open(root), "");
  }
  // The pair of runs is well over a hundred flushes and renames; some kills land after phase 4.
  RecordProperty("steps", steps);
  EXPECT_GT(steps, 100);
  // At least one kill must leave a finished store, or the branch above that expects the node to
  // open would never have run.
  EXPECT_GT(opened, 0);
}

TEST(RelayMigrationCrash, RandomKillsOfRunsAndRerunsKeepEveryTreeWholeInOnePlace) {
  QuietPs ps;
  Base base(true);
  const fs::path pristine = base.dir / "pristine";
  make_tree(pristine, hundred_tree());
  const auto tree = listing(pristine);
  auto root_dir = [&](int n) { return base.dir / ("r" + std::to_string(n)); };
  auto root_of = [&](int n) { return (root_dir(n) / "relay").string(); };
  // Roots are numbered without gaps from r0, so the first missing number ends the search. The
  // parent and each new child find their place from the disk alone, since a killed child can hand
  // over nothing in memory.
  auto newest = [&] {
    int n = 0;
    while (fs::exists(root_dir(n + 1))) ++n;
    return n;
  };
  fs::create_directory(root_dir(0));
  fs::copy(pristine, root_of(0), fs::copy_options::recursive);

  auto child = [&](const cvn::test::KillChild& kc) {
    kc.ready();
    // The child never ends by itself; it goes on from root to root until the kill comes, and the
    // next child takes up what is on disk.
    for (;;) {
      const int n = newest();
      // The marker is written after the rerun, so a child killed earlier makes its successor run
      // the pair again on the same root, in whatever state that root was left.
      if (!fs::exists(root_dir(n) / "done")) {
        auto guard = offline::begin_offline_migration(root_of(n), true);
        if (!guard) ::_exit(2);
        auto first = mg::migrate_store_offline(*guard);
        if (!first) ::_exit(3);
        // The report follows the return of the run, so the parent may insist on phase 4 for each
        // number it has received.
        kc.report("run " + std::to_string(n) + "\n");
        auto second = mg::migrate_store_offline(*guard);
        if (!second || !(*second == *first)) ::_exit(4);
        kc.report("rerun " + std::to_string(n) + "\n");
        put_text(root_dir(n) / "done", "");
      }
      // The next root appears whole: copied beside, then renamed into place.
      const fs::path stage = base.dir / "stage";
      // A child killed while copying leaves a partial stage behind, which must go before the next
      // copy begins.
      fs::remove_all(stage);
      fs::create_directory(stage);
      fs::copy(pristine, stage / "relay", fs::copy_options::recursive);
      // The rename makes the new root appear in one step; copied in place, a half-filled root
      // could be taken for a tree that the migration had damaged.
      fs::rename(stage, root_dir(n + 1));
    }
  };
  // Roots before the newest are no longer touched by the child, so each round starts at the newest
  // root of the round before and need not repeat the others.
  int checked_from = 0;
  // The numbers are kept across rounds, because a root acknowledged in one round must still be
  // finished when a later child has been killed at work on it.
  std::set<int> acknowledged;
  auto after = [&](int round, const std::string& reports) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::istringstream in(reports);
    // Both kinds of line end in the number of the root, so "run 3" and "rerun 3" add the same
    // entry.
    for (std::string word, n; in >> word >> n;) acknowledged.insert(std::stoi(n));
    const int last = newest();
    for (int n = checked_from; n <= last; ++n) {
      SCOPED_TRACE("root " + std::to_string(n));
      ASSERT_EQ(whole_once(root_of(n), tree), "");
      ASSERT_EQ(journal_matches(root_of(n), tree), "");
      // A finished run stays finished; a root the child has left behind rests in its archive.
      if (acknowledged.contains(n)) {
        auto j = mg::read_journal(canonical(root_of(n)));
        ASSERT_TRUE(j) << outcome(j);
        EXPECT_EQ(j->phase, 4);
      }
      if (n < last) {
        // The child moves on after both reports and the marker, so a later root on disk proves
        // that this one was acknowledged.
        EXPECT_TRUE(acknowledged.contains(n));
        EXPECT_EQ(tree_places(root_of(n)).front(), fs::path(paths_of(root_of(n)).archive));
      }
    }
    checked_from = last;
  };
  // Kills spread over twice the time of one run and re-run here, so they reach every stage however
  // fast or loaded the machine is.
  const auto started = std::chrono::steady_clock::now();
  {
    // This name is not one of the numbered roots, so newest() does not see the copy and the child
    // never works on it.
    const fs::path scratch = base.dir / "scratch";
    fs::create_directory(scratch);
    fs::copy(pristine, scratch / "relay", fs::copy_options::recursive);
    ASSERT_EQ(offline_run((scratch / "relay").string()), "");
    ASSERT_EQ(offline_run((scratch / "relay").string()), "");
  }
  const auto cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  // The fixed seed repeats the same series of random choices, but where a kill lands still depends
  // on the machine. The 200 rounds share one base directory, so damage that one kill leaves would
  // be met by the children after it.
  cvn::test::run_kill_loop({.rounds = 200, .seed = 88, .max_delay = 2 * cycle}, child, after);
  // A failed ASSERT in `after` ends that function alone, so the test has to stop here by itself.
  if (testing::Test::HasFatalFailure()) return;

  const int last = newest();
  EXPECT_GT(last, 2) << "the kills should span several roots";
  RecordProperty("roots", last);
  // The last root may be in any state a kill can leave, and one ordinary run must be enough to
  // finish it.
  EXPECT_EQ(offline_run(root_of(last)), "");
  EXPECT_EQ(whole_once(root_of(last), tree), "");
  EXPECT_EQ(node_open(root_of(last)), "");
  // The rounds skip roots that lie behind the newest, so a final pass over all of them shows that
  // later work left the earlier trees alone.
  for (int n = 0; n <= last; ++n) EXPECT_EQ(whole_once(root_of(n), tree), "") << "root " << n;
}

}  // namespace
}  // namespace epistra::relay::migration_test
