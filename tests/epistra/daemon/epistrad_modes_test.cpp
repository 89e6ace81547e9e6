// The built `epistrad` in its one-shot modes: the control query's checks before anything is read,
// the query up to its request on a stack runtime of its own, and the offline relay store
// maintenance on a legacy store made here, with the process listing replaced by an empty one so
// that daemons of other tests on the machine do not stop it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"
#include "epistra/daemon/relay_maintenance.hpp"

namespace epistrad_modes_test {
namespace {

namespace fs = std::filesystem;
using cvn::test::ToolRun;

// The path is fixed when the test is built, through a macro that has to be a string literal.
const std::string kEpistrad = EPISTRAD_BINARY;

// The parent directories come first, so a caller may name a nested path such as `sub/bb` in a
// store that has no `sub` yet. Directories that already exist are left as they are.
void put_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  cvn::test::put_file(path, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Each call has a runtime of its own and blocks until the tool's result is there. That suits plain
// test bodies; the coroutine further down awaits `run_tool_within` through `RelayDirs::ask`
// instead.
ToolRun run(std::vector<std::string> argv, const fs::path& err) {
  cvn::platform::Runtime rt(cvn::platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  return rt.block_on(cvn::test::run_tool_within(std::move(argv), err));
}

// `head` is taken by value, so the caller's list stays unchanged and calls can be nested. The tail
// goes last, so a case's own options follow the common ones.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A daemon directory with an identity and an unreadable `config` (which no check may read), and a
// stack directory of its own instance without interfaces.
struct QueryDirs {
  // `tmp` is constructed before this body runs, so the path helpers work here. The checks are
  // EXPECT because ASSERT returns from its function in a way a constructor does not allow.
  QueryDirs() {
    fs::create_directories(daemon());
    EXPECT_TRUE(cvn::identity::Identity::generate().to_file((daemon() / "identity").string()));
    // The section header has no closing bracket, so a run that did read this file would have a
    // parse error to report.
    put_text(daemon() / "config", "[epistra\n");
    // The process id in the instance name keeps test processes running at the same time apart. The
    // empty `[interfaces]` section is what leaves the queries below waiting for an interface in
    // vain.
    cvn::test::write_cvnd_config(stack(), "[corvane]\n  share_instance = no\n  instance_name = epq-" +
                                              std::to_string(::getpid()) + "\n[logging]\n  loglevel = 4\n\n[interfaces]\n");
  }
  fs::path daemon() const { return tmp.path() / "epistrad"; }
  fs::path stack() const { return tmp.path() / "stack"; }
  fs::path err() const { return tmp.path() / "stderr"; }
  cvn::test::TempDir tmp;
};

// The cases also pin the order of the checks. With a missing directory, a bad `--sync` hash still
// gives 203, so that hash is parsed before the directory is looked at. In the directory without an
// identity, a bad `--remote` hash gives 202, so the identity file is looked for before that hash
// is parsed.
TEST(EpistradControlQuery, RefusedBeforeAnyConfigurationIsRead) {
  QueryDirs dirs;
  const std::string d = dirs.daemon().string();
  const std::string missing = (dirs.tmp.path() / "missing").string();
  const fs::path no_identity = dirs.tmp.path() / "bare";
  fs::create_directories(no_identity);
  // Thirty digits are an even number of valid ones, so only the length check can refuse them. A
  // space before `hash32` makes 33 characters, and there the odd count is reported rather than the
  // space.
  const std::string hash30(30, 'a');
  const std::string hash32(32, 'b');
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-c", missing, "--sync", "abc"}, 203, "Invalid peer destination hash: Odd number of digits\n"},
      {{"-c", d, "--break", "zz"}, 203, "Invalid peer destination hash: Invalid character 'z' at position 0\n"},
      {{"-c", d, "--sync", hash30}, 203,
       "Invalid peer destination hash: Destination hash length must be 32 characters\n"},
      {{"-c", d, "--sync", " " + hash32}, 203, "Invalid peer destination hash: Odd number of digits\n"},
      {{"-c", d, "--status", "--remote", hash30}, 203,
       "Invalid remote destination hash: Destination hash length must be 32 characters\n"},
      {{"-c", no_identity.string(), "--status", "--remote", hash30}, 202,
       "Identity file not found in specified configuration directory, exiting now\n"},
      {{"-c", d, "--peers", "--identity", (dirs.tmp.path() / "nobody").string()}, 202,
       "Identity file not found in specified configuration directory, exiting now\n"},
      {{"-c", missing, "--status"}, 201, "Specified configuration directory does not exist, exiting now\n"},
      // The losing options' texts are never parsed.
      {{"-c", missing, "--status", "--sync", "x"}, 201, "Specified configuration directory does not exist, exiting now\n"},
      {{"-c", missing, "--sync", hash32, "--break", "x"}, 201,
       "Specified configuration directory does not exist, exiting now\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // With `-q` the refusal is all that is expected on the output, so it can be compared whole.
    const ToolRun r = run(with({kEpistrad, "-q"}, c.args), dirs.err());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Neither storage nor the configuration was touched: with `-v` no loading is logged.
  const ToolRun logged = run({kEpistrad, "-vv", "-c", d, "--status", "--remote", hash30}, dirs.err());
  // Status 203 shows that this run got as far as the remote hash, past the identity check, so the
  // missing log line below is not owed to an earlier exit.
  EXPECT_EQ(logged.status, 203);
  EXPECT_EQ(logged.out.find("Could not load config"), std::string::npos) << logged.out;
  EXPECT_FALSE(fs::exists(dirs.daemon() / "storage"));
}

// Zero, negative, not-a-number and infinite timeouts must all end the same way, with status 200
// and the message about the interface, and none may hang or be refused as an argument.
TEST(EpistradControlQuery, EndsOnItsOwnStackWithoutAnInterface) {
  QueryDirs dirs;
  const std::string d = dirs.daemon().string();
  const std::vector<std::string> stack{"--cvnconfig", dirs.stack().string()};
  const std::string none = "No online Corvane interface became available, exiting now\n";
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--status", "--timeout", "0"}, 200},
      {{"--sync", std::string(32, 'c'), "--timeout", "-3"}, 200},
      {{"--peers", "--timeout", "nan"}, 200},
      // Infinite: capped, so the wait for an interface still ends after its 5 s.
      {{"--break", std::string(32, 'c'), "--timeout", "inf"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const ToolRun r = run(with(with({kEpistrad, "-c", d}, stack), c.args), dirs.err());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // These runs have no `-q`, so log lines come before the message and only the end of the output
    // is compared.
    EXPECT_TRUE(r.out.ends_with(none)) << r.out;
    // The stack did start, so status 200 comes from the wait for an interface and not from a check
    // made before it.
    EXPECT_NE(r.out.find("Cvn initialized: mode=Standalone"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dirs.daemon() / "storage"));

  // This file exists, so the query passes the check that gives 202 for a missing identity and
  // fails on loading it, with status 4.
  put_text(dirs.tmp.path() / "broken_identity", "not an identity");
  const ToolRun unreadable = run(with(with({kEpistrad, "-c", d}, stack),
                                      {"--status", "--identity", (dirs.tmp.path() / "broken_identity").string()}),
                                 dirs.err());
  EXPECT_EQ(unreadable.status, 4) << unreadable.out;
  EXPECT_TRUE(unreadable.out.ends_with("Could not load the Primary Identity from " +
                                       (dirs.tmp.path() / "broken_identity").string() + "\n"))
      << unreadable.out;

  // A regular file stands where the stack's directory should be, so the stack cannot start and the
  // query ends with 1 instead of reaching the wait for an interface.
  put_text(dirs.tmp.path() / "stack_file", "x");
  const ToolRun no_stack =
      run({kEpistrad, "-c", d, "--cvnconfig", (dirs.tmp.path() / "stack_file").string(), "--status"}, dirs.err());
  EXPECT_EQ(no_stack.status, 1) << no_stack.out;
  EXPECT_NE(no_stack.out.find("Failed to initialize Cvn: "), std::string::npos) << no_stack.out;
}

// A relay node's directory whose `control_allowed` names the asker's identity, the asker's and a
// stranger's directories, all on one stack configuration.
struct RelayDirs {
  RelayDirs() {
    cvn::test::write_cvnd_config(stack(), cvn::test::cvnd_node_config("epr-" + std::to_string(::getpid())));
    auto relay_id = cvn::identity::Identity::generate();
    auto asker_id = cvn::identity::Identity::generate();
    // The directories have to exist before the identities are written into them.
    for (const auto& dir : {relay(), asker(), stranger()}) fs::create_directories(dir);
    EXPECT_TRUE(relay_id.to_file((relay() / "identity").string()));
    EXPECT_TRUE(asker_id.to_file((asker() / "identity").string()));
    EXPECT_TRUE(cvn::identity::Identity::generate().to_file((stranger() / "identity").string()));
    // Only the asker's hash is listed. The stranger is left out on purpose, so that its question
    // can be denied.
    put_text(relay() / "config",
             "[epistra]\n  announce_at_start = yes\n[propagation]\n  enable_node = yes\n  control_allowed = " +
                 asker_id.hash().to_hex() + "\n");
    // Computed from the relay's identity, so the test knows the relay's delivery hash without
    // reading it from the log. The questions pass it as `--remote`.
    delivery = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", relay_id.hash()).to_hex();
  }
  fs::path relay() const { return tmp.path() / "relay"; }
  fs::path asker() const { return tmp.path() / "asker"; }
  fs::path stranger() const { return tmp.path() / "stranger"; }
  fs::path stack() const { return tmp.path() / "stack"; }
  // Not a coroutine itself: braced lists inside one do not compile with this compiler.
  asio::awaitable<ToolRun> ask(const fs::path& dir, const std::vector<std::string>& args) const {
    // All questions name the same stderr file, so they are to be asked one after another.
    return cvn::test::run_tool_within(with({kEpistrad, "-q", "-c", dir.string(), "--cvnconfig", stack().string()}, args),
                                      tmp.path() / "stderr");
  }
  cvn::test::TempDir tmp;
  std::string delivery;
};

// Builds the argument list in a plain function, because the coroutine below cannot use a braced
// list. Literals and strings may be mixed, as each is converted to a string.
template <class... T>
std::vector<std::string> words(const T&... w) {
  return std::vector<std::string>{std::string(w)...};
}

// The checks are EXPECT throughout, since ASSERT contains a plain `return`, which a coroutine may
// not have. A failed check therefore does not stop the steps after it.
asio::awaitable<void> ask_running_relay(const RelayDirs* d) {
  const std::string header = "\nEPISTRA Propagation Node running on <";
  cvn::test::CvndNode node;
  std::vector<std::string> extra(1, "--cvnconfig");
  extra.push_back(d->stack().string());
  EXPECT_TRUE(co_await node.start(kEpistrad, d->relay(), extra));
  // No question is asked before this line is logged. The announce is then looked up in the output
  // read so far, so it has to be logged before the daemon reports itself running.
  EXPECT_TRUE(co_await node.wait_for("EPISTRA Daemon running. Press Ctrl+C to stop.")) << node.output();
  EXPECT_NE(node.output().find("Startup announce sent (interface online)"), std::string::npos) << node.output();

  // Asked from the relay's own directory and so with its own identity, which is answered although
  // `control_allowed` does not list it.
  const ToolRun status = co_await d->ask(d->relay(), words("--status"));
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find(header), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(">, uptime is "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nMessagestore contains 0 messages, 0 B (0% utilised of 500.00 MB)\n"), std::string::npos)
      << status.out;

  const ToolRun peers = co_await d->ask(d->relay(), words("--peers"));
  EXPECT_EQ(peers.status, 0) << peers.out;
  const auto at = peers.out.find(header);
  EXPECT_NE(at, std::string::npos) << peers.out;
  if (at != std::string::npos) {
    // The header starts with a newline, so the search begins behind it. In an output of 60
    // characters the next newline must be at 58 and the last at 59; a peer listed after the header
    // would move the end further away.
    EXPECT_EQ(peers.out.find('\n', at + header.size()), peers.out.size() - 2) << peers.out;  // header, one empty line
  }

  // The hash is well formed, so it passes the parsing that gives 203, and the answer 206 is about
  // the peer itself.
  const ToolRun sync = co_await d->ask(d->relay(), words("--sync", std::string(32, 'd')));
  EXPECT_EQ(sync.status, 206);
  EXPECT_EQ(sync.out, "The requested peer was not found\n");

  // Without `--remote` the target would be the stranger's own identity: it names the node.
  const ToolRun denied = co_await d->ask(
      d->relay(), words("--status", "--identity", (d->stranger() / "identity").string(), "--remote", d->delivery));
  EXPECT_EQ(denied.status, 204) << denied.out;
  EXPECT_EQ(denied.out, "Access denied\n");

  // The same remote question as the denied one, now from an identity that `control_allowed` lists.
  const ToolRun remote = co_await d->ask(d->asker(), words("--status", "--remote", d->delivery));
  EXPECT_EQ(remote.status, 0) << remote.out;
  EXPECT_NE(remote.out.find(header), std::string::npos) << remote.out;

  EXPECT_EQ(co_await node.stop(SIGINT), cvn::test::exited(0)) << node.output();
}

// The questions a running relay node answers over its control destination.
TEST(EpistradControlQuery, AsksARunningRelayNode) {
  // The coroutine holds a pointer to `dirs`, which stays valid because `block_on` returns only
  // after the coroutine has ended.
  RelayDirs dirs;
  cvn::platform::Runtime rt(cvn::platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on(ask_running_relay(&dirs));
}

// A daemon directory whose relay store is a legacy tree, and a `ps` that lists nothing.
struct LegacyStore {
  // The default tree has two files of 3 and 4 bytes, the 2 and 7 that the tests pass to `ready`.
  // One lies in a subdirectory, so that the migration has a nested path to keep.
  explicit LegacyStore(const std::map<std::string, std::string>& files = {{"aa", "abc"}, {"sub/bb", "defg"}}) {
    fs::create_directories(store());
    for (const auto& [path, text] : files) put_text(store() / path, text);
    put_text(tmp.path() / "bin" / "ps", "#!/bin/sh\nexit 0\n");
    // The script must be executable, or the search through PATH would pass over it and find the
    // system's `ps`.
    fs::permissions(tmp.path() / "bin" / "ps", fs::perms::owner_all);
  }
  fs::path daemon() const { return tmp.path() / "epistrad"; }
  fs::path store() const { return daemon() / "storage/epistra/messagestore"; }
  fs::path err() const { return tmp.path() / "stderr"; }
  // `env` changes PATH for this one command and puts the directory of the empty `ps` first. The
  // system directories stay behind it for other tools.
  std::vector<std::string> command(const std::vector<std::string>& extra) const {
    return with({"env", "PATH=" + (tmp.path() / "bin").string() + ":/usr/bin:/bin", kEpistrad, "-q", "-c",
                 daemon().string(), "--migrate-propagation-store", "--relay-writers-stopped"},
                extra);
  }
  // The expected text has the store's canonical path, which differs from the plain one where the
  // temporary directory is reached through a symbolic link. `fs::canonical` throws on a missing
  // path, so the store's path must exist whenever this is called, after a migration too.
  std::string ready(int files, int bytes) const {
    return "Relay store v2 ready at " + fs::canonical(store()).string() + ".v2. Preserved " + std::to_string(files) +
           " legacy files (" + std::to_string(bytes) + " bytes) in quarantine.\n";
  }
  cvn::test::TempDir tmp;
};

// Expected only at the end of a run that succeeds as a whole; a run whose recovery step fails
// prints the ready line without it.
const std::string kAdvice = std::string(epistra::daemon::kRelayMaintenanceAdvice) + "\n";

TEST(EpistradRelayMaintenance, MigratesALegacyStoreAndStops) {
  LegacyStore s;
  const std::string ready = s.ready(2, 7);
  const ToolRun r = run(s.command({}), s.err());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ready + kAdvice);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_regular_file(fs::canonical(s.store()).string() + ".legacy-quarantine/sub/bb"));
  EXPECT_TRUE(fs::is_directory(fs::canonical(s.store()).string() + ".v2/objects"));
  // Neither the daemon's storage namespace nor its configuration came into it.
  EXPECT_FALSE(fs::exists(s.daemon() / "storage/.epistrad-namespace-ready"));
  EXPECT_FALSE(fs::exists(s.daemon() / "config"));

  // Again: the finished migration is verified and reported the same way.
  const ToolRun again = run(s.command({}), s.err());
  // The counts are still 2 files and 7 bytes, although the files were moved into quarantine by the
  // first run.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, ready + kAdvice);
}

// All cases share one store: the first run migrates it and the later ones find it migrated. Each
// prints the ready line before its recovery step fails, so a bad digest does not undo or hold back
// the migration.
TEST(EpistradRelayMaintenance, RecoveryStepsFailAfterTheMigration) {
  LegacyStore s;
  const std::string manifest = (s.tmp.path() / "manifest").string();
  put_text(manifest, "anything");
  const std::string fail = "Relay migration unavailable: ";
  const struct {
    // The digits are decoded before the length is checked: 63 digits fail as an odd number, 62
    // decode but are too few, and `zz` after 62 digits is refused at position 62 although the
    // length is right. The last digest is well formed, so that run goes on to need the
    // configuration.
    std::string digest;
    std::string err;  // a prefix
  } cases[] = {
      {std::string(63, 'a'), fail + "Odd number of digits\n"},
      {std::string(62, 'a'), fail + "recovery manifest SHA-256 must be 64 hexadecimal characters\n"},
      {std::string(62, 'a') + "zz", fail + "Invalid character 'z' at position 62\n"},
      {std::string(64, 'a'), fail},  // no `config`: no built-in fall-back here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    const ToolRun r = run(s.command({"--recover-propagation-manifest", manifest, "--recovery-manifest-sha256", c.digest}),
                          s.err());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, s.ready(2, 7));
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // The first newline is also the last character, so the error is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST(EpistradRelayMaintenance, AHeldStoreLockRefusesTheMode) {
  LegacyStore s;
  const std::string lock = fs::canonical(s.store()).string() + ".store-lock";
  // `flock` creates the lock file if needed, holds the lock while the command runs and passes on
  // its exit status. The status 1 checked below is thus the daemon's own, and it reports the held
  // lock instead of waiting for it.
  const ToolRun r = run(with({"flock", lock}, s.command({})), s.err());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Relay migration unavailable: file is locked by another owner\n");
  EXPECT_TRUE(fs::is_regular_file(s.store() / "sub/bb"));  // the legacy tree is left alone
}

TEST(EpistradRelayMaintenance, ImportsAnApprovedManifestUnderTheConfiguredCosts) {
  cvn::test::TempDir fixture;
  auto py = cvn::test::run_python("recovery_fixture.py", "build '" + fixture.path().string() + "' 2");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::map<std::string, std::string> files;
  std::istringstream lines(py.output);
  // Each line of the script has four words, and the loop ends at the first that does not. Only the
  // path is used; the other three are read to get to the next line. Reading by words requires
  // paths without spaces.
  for (std::string path, size, tid, value; lines >> path >> size >> tid >> value;) {
    const auto bytes = cvn::test::get_file(fixture.path() / "legacy" / path);
    files[path] = std::string(bytes.begin(), bytes.end());
  }
  // The messages expected below count three entries, so a fixture of another size stops the test
  // here.
  ASSERT_EQ(files.size(), 3U);
  LegacyStore s(files);
  std::size_t total = 0;
  for (const auto& [path, text] : files) total += text.size();
  const std::string manifest = (fixture.path() / "manifest_map").string();
  auto sum = cvn::test::run_command("sha256sum '" + manifest + "'");
  ASSERT_EQ(sum.exit_code, 0);
  // `sha256sum` prints the 64 digits first and the file's name after them.
  const std::string digest = sum.output.substr(0, 64);
  // A cost of 2 without flexibility accepts the fixture's stamps, which the default costs refuse
  // further down.
  put_text(s.daemon() / "config", "[propagation]\n  propagation_stamp_cost = 2\n  propagation_stamp_cost_flexibility = 0\n");

  const std::vector<std::string> import{"--recover-propagation-manifest", manifest, "--recovery-manifest-sha256", digest};
  const ToolRun r = run(s.command(import), s.err());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string ready = s.ready(3, static_cast<int>(total));
  EXPECT_EQ(r.out, ready + "Recovered 3 verified opaque entries; 0 were already present.\n" + kAdvice);
  // Upper-case digits name the same digest; what was imported is now already there.
  std::string upper = digest;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may have.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const ToolRun again = run(s.command({"--recover-propagation-manifest", manifest, "--recovery-manifest-sha256", upper}),
                            s.err());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, ready + "Recovered 0 verified opaque entries; 3 were already present.\n" + kAdvice);

  // The default costs (13 at least) refuse stamps of 2: nothing is published, the error is shown.
  LegacyStore strict(files);
  // The file has to exist, since a missing `config` is an error of its own in this mode. Without a
  // `[propagation]` section the default costs apply.
  put_text(strict.daemon() / "config", "[epistra]\n");
  const ToolRun refused = run(strict.command(import), strict.err());
  EXPECT_EQ(refused.status, 1);
  // The migration is complete and reported even though the import after it is refused.
  EXPECT_EQ(refused.out, strict.ready(3, static_cast<int>(total)));
  EXPECT_TRUE(refused.err.starts_with("Relay migration unavailable: ")) << refused.err;
}

}  // namespace
}  // namespace epistrad_modes_test
