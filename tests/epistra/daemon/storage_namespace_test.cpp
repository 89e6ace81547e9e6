/*
 * Checks how the daemon's private directory tree is set up, verified and refused. One test starts
 * its own binary again under strace, passing the directory in an environment variable, and
 * compares the order of the directory and rename calls; the others call the functions directly.
 * Initializing a new tree writes a witness outside it, then the directories, then a ready marker,
 * and requiring is expected to fail when the marker or a directory is not as it should be. The
 * trace test needs Linux with strace and sha256sum.
 */
#include "epistra/daemon/storage_namespace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/test/support.hpp"

namespace storage_namespace_test {
namespace {

namespace fs = std::filesystem;
using epistra::daemon::EpistradPaths;
using epistra::daemon::initialize_storage_namespace;
using epistra::daemon::kNamespaceMarkerContent;
using epistra::daemon::require_storage_namespace;
using ::testing::HasSubstr;

// Shared by both halves of the trace test: the parent sets it on the child's command line and the
// child reads it back.
constexpr const char* kChildDirVariable = "EPISTRAD_NAMESPACE_TEST_DIR";

std::string text_of(const fs::path& p) {
  const auto bytes = cvn::test::get_file(p);
  return std::string(bytes.begin(), bytes.end());
}

void put_text(const fs::path& p, std::string_view text) {
  cvn::test::put_file(p, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<fs::path> namespace_dirs(const fs::path& cfg) {
  return {cfg, cfg / "storage", cfg / "storage/epistra", cfg / "storage/epistra/ratchets",
          cfg / "storage/epistra/ratchets/received"};
}

// Runs in a child under strace: the parent names the directory through the environment.
TEST(StorageNamespaceChild, InitializeNamedDirectory) {
  // In an ordinary run of the whole suite the variable is unset and the test skips itself, so it
  // does not create a tree in an unintended place.
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "only run by StorageNamespace.FreshTreeWritesWitnessDirectoriesThenMarker";
  auto made = initialize_storage_namespace(dir);
  ASSERT_TRUE(made.has_value()) << made.error().message();
}

// The traced calls that touch `root`, in order, as "mkdir <path>" or "rename <target>".
std::vector<std::string> traced_changes(const fs::path& cfg, const fs::path& root, const fs::path& trace_file) {
  // The link names the running test binary, so the child executes the same build as the parent.
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  // Leak detection is switched off because LeakSanitizer does not work in a process that is being
  // traced. The paths stand in single quotes and so must not contain one.
  const std::string cmd = std::string("env ASAN_OPTIONS=detect_leaks=0 ") + kChildDirVariable + "='" + cfg.native() +
                          "' strace -f -qq -e trace=mkdir,mkdirat,rename,renameat,renameat2 -o '" +
                          trace_file.native() + "' '" + self +
                          "' --gtest_filter=StorageNamespaceChild.InitializeNamedDirectory";
  const auto run = cvn::test::run_command(cmd);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<std::string> out;
  std::istringstream lines(text_of(trace_file));
  for (std::string line; std::getline(lines, line);) {
    // Drops calls outside `root` and calls that failed, such as a mkdir on a directory that
    // already exists, leaving the changes that took effect.
    if (line.find(root.native()) == std::string::npos || line.find("= -1") != std::string::npos) continue;
    const bool is_mkdir = line.find("mkdir") != std::string::npos;
    // The last quoted path is the one created or renamed onto.
    const auto close = line.rfind('"');
    // Searching backwards takes the last quoted string. A rename shows its source and then its
    // target, so for rename("/x/t", "/x/w") this yields /x/w.
    const auto open = line.rfind('"', close - 1);
    if (close == std::string::npos || open == std::string::npos) continue;
    out.push_back(std::string(is_mkdir ? "mkdir " : "rename ") + line.substr(open + 1, close - open - 1));
  }
  return out;
}

TEST(StorageNamespace, FreshTreeWritesWitnessDirectoriesThenMarker) {
  cvn::test::TempDir tmp;
  // Made canonical so that the paths built here match the traced ones even if the temporary
  // directory is reached through a link.
  const fs::path root = fs::canonical(tmp.path());
  const fs::path x = root / "x";
  fs::create_directory(x);
  // Neither a, b nor cfg exists yet, so the run has to create the parents too, and the witness
  // goes into x, the nearest directory already present.
  const fs::path cfg = x / "a/b/cfg";

  // The witness name contains the SHA-256 of the configuration path. printf adds no line feed,
  // which would change the hash, and the first 64 characters of the output are the digest in hex.
  const auto sum = cvn::test::run_command("printf %s '" + cfg.native() + "' | sha256sum");
  ASSERT_EQ(sum.exit_code, 0);
  const fs::path witness = x / (".epistrad-root-" + sum.output.substr(0, 64) + ".witness");

  const auto first = traced_changes(cfg, x, root / "trace1");
  ASSERT_EQ(text_of(witness), kNamespaceMarkerContent);
  ASSERT_EQ(text_of(cfg / ".epistrad-namespace-ready"), kNamespaceMarkerContent);
  // symlink_status does not follow links, so a link to a directory would not pass as a directory.
  for (const auto& d : namespace_dirs(cfg)) EXPECT_TRUE(fs::is_directory(fs::symlink_status(d))) << d;

  // The order matters as much as the set: witness first, parents before children, marker last. A
  // marker therefore appears only after the directories, and a start cut short before that point
  // leaves none.
  std::vector<std::string> expected = {"rename " + witness.native()};
  for (const fs::path& d : {x / "a", x / "a/b", cfg, cfg / "storage", cfg / "storage/epistra",
                            cfg / "storage/epistra/ratchets", cfg / "storage/epistra/ratchets/received"}) {
    expected.push_back("mkdir " + d.native());
  }
  expected.push_back("rename " + (cfg / ".epistrad-namespace-ready").native());
  EXPECT_EQ(first, expected);

  // A second start finds the marker and changes nothing.
  EXPECT_TRUE(traced_changes(cfg, x, root / "trace2").empty());
  EXPECT_TRUE(require_storage_namespace(EpistradPaths(cfg)).has_value());
}

struct FailureRow {
  const char* name;
  // Lays out the tree below the temporary root and returns the configuration directory to use.
  std::function<fs::path(const fs::path& root)> setup;
  bool through_require;  // require_storage_namespace instead of initialize_storage_namespace
  // An empty text is contained in every message, so such a row checks only that the call fails.
  const char* error;     // a part of the error's text; empty when any failure will do
};

fs::path ready_namespace(const fs::path& root) {
  const fs::path cfg = root / "cfg";
  EXPECT_TRUE(initialize_storage_namespace(cfg).has_value());
  return cfg;
}

TEST(StorageNamespace, FailureTable) {
  const std::vector<FailureRow> rows = {
      {"empty path", [](const fs::path&) { return fs::path(); }, false, "cannot make an empty path absolute"},
      {"root directory", [](const fs::path&) { return fs::path("/"); }, false,
       "daemon config directory needs an outside namespace anchor"},
      {"marker without its line feed",
       [](const fs::path& root) {
         const auto cfg = ready_namespace(root);
         // Differs from the expected content by its missing line feed alone, so the marker has to
         // match exactly and a prefix is not enough.
         put_text(cfg / ".epistrad-namespace-ready", "epistrad-private-namespace-v1");
         return cfg;
       },
       true, ""},
      {"marker without its line feed, at start-up",
       [](const fs::path& root) {
         const auto cfg = ready_namespace(root);
         put_text(cfg / ".epistrad-namespace-ready", "epistrad-private-namespace-v1");
         return cfg;
       },
       false, ""},
      {"marker missing", [](const fs::path& root) {
         // Requiring never repairs: it fails without a marker, whereas initializing the same tree
         // would build it up again.
         const auto cfg = ready_namespace(root);
         fs::remove(cfg / ".epistrad-namespace-ready");
         return cfg;
       },
       true, ""},
      {"received replaced by a link to a directory",
       [](const fs::path& root) {
         const auto cfg = ready_namespace(root);
         const auto received = cfg / "storage/epistra/ratchets/received";
         fs::remove(received);
         fs::create_directory(root / "elsewhere");
         // The target is a real directory, so a check that follows links would accept it. The
         // entry itself must be a directory.
         fs::create_directory_symlink(root / "elsewhere", received);
         return cfg;
       },
       true, "daemon namespace must contain real directories"},
      {"storage replaced by a file",
       [](const fs::path& root) {
         const auto cfg = ready_namespace(root);
         // The marker stays in place here, so start-up has to check the directories even when the
         // tree is already marked as ready.
         fs::remove_all(cfg / "storage");
         put_text(cfg / "storage", "x");
         return cfg;
       },
       false, "daemon namespace must contain real directories"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty directory, so damage done by one cannot affect the next.
    cvn::test::TempDir tmp;
    const fs::path cfg = row.setup(tmp.path());
    const auto result = row.through_require ? require_storage_namespace(EpistradPaths(cfg)) : initialize_storage_namespace(cfg);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), HasSubstr(row.error));
  }
}

// Removing the marker makes the next start write the witness again and recreate what is missing.
TEST(StorageNamespace, RemovedMarkerRecreatesMissingDirectories) {
  cvn::test::TempDir tmp;
  const fs::path cfg = ready_namespace(tmp.path());
  fs::remove(cfg / ".epistrad-namespace-ready");
  // Both have to go: the missing marker is what sends the next start down the path that creates
  // directories.
  fs::remove(cfg / "storage/epistra/ratchets/received");
  ASSERT_TRUE(initialize_storage_namespace(cfg).has_value());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(cfg / "storage/epistra/ratchets/received")));
  EXPECT_TRUE(require_storage_namespace(EpistradPaths(cfg)).has_value());
}

}  // namespace
}  // namespace storage_namespace_test
