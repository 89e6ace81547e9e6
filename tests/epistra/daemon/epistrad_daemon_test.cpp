// The built daemon on a real stack runtime: how it stops on SIGTERM and SIGINT, with its output
// gone, and how it ends when the stack cannot start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "epistra/message/persist.hpp"

namespace epistrad_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;

// The path comes from a macro that must be defined when this test is compiled.
const std::string kEpistrad = EPISTRAD_BINARY;

// The tag separates the tests of one process and the process id separates test runs going on at
// once, so their stacks do not share an instance name. With tag "term" and process 1234 this gives
// epd-term-1234.
std::string daemon_instance(std::string_view tag) { return fmt::format("epd-{}-{}", tag, ::getpid()); }

// Lays out one daemon's directory and its stack's configuration side by side under a temporary
// directory. An object must outlive the daemon run that uses its paths.
struct DaemonDirs {
  // The body may call stack() and daemon() although tmp is declared last, because members are
  // initialised before the constructor body runs.
  explicit DaemonDirs(std::string_view tag) {
    cvn::test::write_cvnd_config(stack(), cvn::test::cvnd_node_config(daemon_instance(tag)));
    fs::create_directories(daemon());
    // Two lines have the 32 characters of a hash and one does not, which is why the log is
    // expected to report 2 ignored destinations.
    const std::string ignored = std::string(32, 'a') + "\nnot a hash\n" + std::string(32, 'b') + "\n";
    cvn::test::put_file(daemon() / "ignored",
                        cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(ignored.data()), ignored.size()));
  }
  fs::path daemon() const { return tmp.path() / "epistrad"; }
  fs::path stack() const { return tmp.path() / "stack"; }
  // Points the daemon at the prepared stack configuration, so it does not depend on one belonging
  // to the user.
  std::vector<std::string> extra() const { return {"--cvnconfig", stack().string()}; }
  cvn::test::TempDir tmp;
};

// Each signal gets its own directories and runtime, so the files checked at the end cannot be left
// over from the other pass.
TEST(EpistradDaemon, SigtermAndSigintBothShutDownInOrderAndSaveTheState) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    DaemonDirs dirs(signo == SIGTERM ? "term" : "int");
    Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
    // The lambda captures nothing and takes its inputs as parameters, which are copied into the
    // coroutine frame; captures would live in the closure object instead. Inside it the checks are
    // EXPECT, since ASSERT expands to a plain return, which a coroutine may not contain.
    rt.block_on([](const DaemonDirs* d, int sig) -> asio::awaitable<void> {
      CvndNode node;
      EXPECT_TRUE(co_await node.start(kEpistrad, d->daemon(), d->extra()));
      // The signal must wait for this line; sent earlier, it would test an interrupted start-up
      // instead of a normal stop.
      EXPECT_TRUE(co_await node.wait_for("EPISTRA Daemon running. Press Ctrl+C to stop.")) << node.output();
      EXPECT_EQ(co_await node.stop(sig), exited(0)) << node.output();
      const std::string& out = node.output();
      EXPECT_NE(out.find("Cvn initialized: mode="), std::string::npos) << out;
      EXPECT_NE(out.find("Loaded 2 ignored destination(s) from ignored"), std::string::npos) << out;
      const auto down = out.find("EPISTRA Daemon shutting down");
      const auto stopped = out.find("EPISTRA Daemon stopped");
      // Both lines must be shown to exist before their order means anything: a missing "stopped"
      // would give npos, the largest value, and pass the comparison below.
      EXPECT_NE(down, std::string::npos) << out;
      EXPECT_NE(stopped, std::string::npos) << out;
      EXPECT_LT(down, stopped);
      // These two texts would report state that was not saved, which the exit status of 0 alone
      // might not reveal.
      EXPECT_EQ(out.find("did not commit"), std::string::npos) << out;
      EXPECT_EQ(out.find("Failed to save router state"), std::string::npos) << out;
    }(&dirs, signo));
    // The files are looked at after the process has ended, when nothing can still be writing them.
    EXPECT_TRUE(fs::is_regular_file(dirs.daemon() / "storage/epistra/propagation_node_policies_v1"));
    EXPECT_TRUE(fs::is_regular_file(dirs.daemon() / "storage/epistra/node_stats"));
    EXPECT_TRUE(fs::is_regular_file(dirs.daemon() / "storage/epistra/ratchets/ring"));
  }
}

// A second signal during the shutdown finds it triggered; a signal during the start-up announce's
// wait for an interface cancels the announce, and the daemon still shuts down in order.
TEST(EpistradDaemon, LaterSignalsChangeNothingAndOneDuringTheStartupWaitCancelsTheAnnounce) {
  DaemonDirs dirs("twice");
  const std::string config = "[epistra]\n  announce_at_start = yes\n";
  cvn::test::put_file(dirs.daemon() / "config",
                      cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(config.data()), config.size()));
  // A stack with no interface at all: the shared instance's listener would be online at once and
  // the announce would go out before the signals, so the wait (30 s) would never be interrupted.
  cvn::test::write_cvnd_config(dirs.stack(),
                               "[corvane]\n  share_instance = no\n\n[logging]\n  loglevel = 4\n\n[interfaces]\n");
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const DaemonDirs* d) -> asio::awaitable<void> {
    CvndNode node;
    EXPECT_TRUE(co_await node.start(kEpistrad, d->daemon(), d->extra()));
    // This line shows that the daemon has entered the wait that the signals are meant to
    // interrupt.
    EXPECT_TRUE(co_await node.wait_for("Waiting for interfaces to come online before announcing...")) << node.output();
    // The signals go straight to the process, back to back, so the later ones can arrive while the
    // first is being handled. The kernel may merge the two SIGINTs if the first is still pending,
    // but SIGTERM remains a separate second signal.
    const auto pid = static_cast<pid_t>(node.child().id());
    ::kill(pid, SIGINT);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGINT);
    // No further signal is sent here; the ones above have to be enough to end the daemon.
    EXPECT_EQ(co_await node.finish(), exited(0)) << node.output();
    const std::string& out = node.output();
    // The wait has three possible ends: cancelled, an interface came up, or time ran out. The
    // first must be logged and the other two must not.
    EXPECT_NE(out.find("Startup announce cancelled by shutdown"), std::string::npos) << out;
    EXPECT_EQ(out.find("Startup announce sent"), std::string::npos) << out;
    EXPECT_EQ(out.find("No online interface detected"), std::string::npos) << out;
    const auto down = out.find("EPISTRA Daemon shutting down");
    EXPECT_NE(down, std::string::npos) << out;
    // The search resumes one character past the first match, so it finds a second shutdown message
    // if a repeated signal started the sequence again.
    EXPECT_EQ(out.find("EPISTRA Daemon shutting down", down + 1), std::string::npos) << out;
    EXPECT_NE(out.find("EPISTRA Daemon stopped"), std::string::npos) << out;
  }(&dirs));
}

TEST(EpistradDaemon, WithItsOutputGoneSigintStillEndsWithZero) {
  DaemonDirs dirs("closed");
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const DaemonDirs* d) -> asio::awaitable<void> {
    CvndNode node;
    EXPECT_TRUE(co_await node.start(kEpistrad, d->daemon(), d->extra()));
    EXPECT_TRUE(co_await node.wait_for("EPISTRA Daemon running. Press Ctrl+C to stop.")) << node.output();
    // From here on the daemon has nobody reading its output. Writing to a pipe without a reader
    // raises SIGPIPE, which by default kills the process, so a normal exit with 0 shows that the
    // shutdown messages did not cut the shutdown short.
    node.close_output();
    EXPECT_EQ(co_await node.stop(SIGINT), exited(0));
  }(&dirs));
}

TEST(EpistradDaemon, AStackThatCannotStartEndsWithOne) {
  DaemonDirs dirs("bad");
  // A regular file stands where the stack's configuration directory should be, so the failure does
  // not depend on permissions and also occurs when the tests run as root.
  const fs::path not_a_dir = dirs.tmp.path() / "stack-file";
  cvn::test::put_file(not_a_dir, cvn::Bytes{'x'});
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const DaemonDirs* d, fs::path stack_file) -> asio::awaitable<void> {
    CvndNode node;
    // Replaces the usual dirs.extra(), which would name the valid stack directory.
    const std::vector<std::string> extra{std::string("--cvnconfig"), stack_file.string()};
    EXPECT_TRUE(co_await node.start(kEpistrad, d->daemon(), extra));
    // The daemon has to end by itself, so no signal is sent.
    EXPECT_EQ(co_await node.finish(), exited(1)) << node.output();
    EXPECT_NE(node.output().find("Failed to initialize Cvn: "), std::string::npos) << node.output();
  }(&dirs, fs::path(not_a_dir)));
}

// Creates the parent directories first, so callers can write into a tree that does not exist yet;
// existing directories are no error.
void put_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  cvn::test::put_file(path, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// State files that are there but cannot be read at start-up (a damaged ticket file, which also
// keeps the router's later files unread; damaged node policies; known identities past the read
// limit) are all left as they were by the shutdown, and the daemon still ends with 0.
TEST(EpistradDaemon, StateFilesThatCouldNotBeReadAreLeftAsFoundOnShutdown) {
  DaemonDirs dirs("unread");
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  // One start and stop cycle, used for a clean tree and for a damaged one. The lambda itself
  // captures by reference, but the coroutine inside receives what it needs as parameters.
  auto run_once = [&](bool expect_warnings) {
    rt.block_on([](const DaemonDirs* d, bool warned) -> asio::awaitable<void> {
      CvndNode node;
      EXPECT_TRUE(co_await node.start(kEpistrad, d->daemon(), d->extra()));
      EXPECT_TRUE(co_await node.wait_for("EPISTRA Daemon running. Press Ctrl+C to stop.")) << node.output();
      EXPECT_EQ(co_await node.stop(SIGTERM), exited(0)) << node.output();
      const std::string& out = node.output();
      for (const char* text : {"router state left as found on shutdown", "propagation node policies left as found",
                               "known identities could not be read"}) {
        // Compares presence with expectation, so the clean run fails if a warning appears and the
        // damaged run fails if one is absent.
        EXPECT_EQ(out.find(text) != std::string::npos, warned) << text << "\n" << out;
      }
    }(&dirs, expect_warnings));
  };
  run_once(false);  // lays out the storage tree

  const fs::path storage = dirs.daemon() / "storage/epistra";
  const std::string garbage = "\xc1 not a state file";
  put_text(storage / "available_tickets", garbage);
  put_text(storage / "propagation_node_policies_v1", garbage);
  // This file is valid, unlike the ones around it. Its counts are nonzero so that a shutdown
  // writing fresh counters over it would show up as a change.
  epistra::message::PersistedNodeStats stats;
  stats.client_propagation_messages_received = 41;
  stats.client_propagation_messages_served = 7;
  ASSERT_TRUE(epistra::message::persist::save_node_stats(storage.string(), stats).has_value());
  const fs::path known = storage / "ratchets/known_identities";
  put_text(known, std::string(80, 'k'));
  // The size becomes 68157440 bytes. The first 80 stay as written, and the rest reads as zeros
  // without taking up that much disk space.
  fs::resize_file(known, 65 * 1024 * 1024);  // sparse: past the read limit
  // The contents are taken after the damage is done and before the second run, so the comparisons
  // below measure that run alone.
  const cvn::Bytes tickets_before = cvn::test::get_file(storage / "available_tickets");
  const cvn::Bytes policies_before = cvn::test::get_file(storage / "propagation_node_policies_v1");
  const cvn::Bytes stats_before = cvn::test::get_file(storage / "node_stats");

  run_once(true);
  EXPECT_EQ(cvn::test::get_file(storage / "available_tickets"), tickets_before);
  EXPECT_EQ(cvn::test::get_file(storage / "propagation_node_policies_v1"), policies_before);
  EXPECT_EQ(cvn::test::get_file(storage / "node_stats"), stats_before);
  // Comparing the size avoids reading 65 MiB; a rewritten list would not be expected to have
  // exactly this length.
  EXPECT_EQ(fs::file_size(known), 65u * 1024 * 1024);
  auto loaded = epistra::message::persist::load_node_stats(storage.string());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, stats);
}

// Two daemons in network namespaces joined by a veth pair: A's stack serves TCP, B's is its client
// and B announces at start once its interface is online. A hears B's delivery announce and, at its
// shutdown, keeps B's key among its known identities.
TEST(EpistradPair, ADaemonHearsTheOthersStartupAnnounce) {
  cvn::test::NetNamespace ns_a("epa");
  cvn::test::NetNamespace ns_b("epb");
  // Making namespaces needs privileges that a test machine may not grant, so this is a skip and
  // not a failure. It comes before the veth pair, which needs both namespaces.
  if (!ns_a.made() || !ns_b.made()) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
  cvn::test::VethPair veth(ns_a, ns_b);
  ASSERT_TRUE(veth.made());
  cvn::test::TempDir tmp;
  const fs::path stack_a = tmp.path() / "stack-a";
  const fs::path stack_b = tmp.path() / "stack-b";
  const fs::path daemon_a = tmp.path() / "epistrad-a";
  const fs::path daemon_b = tmp.path() / "epistrad-b";
  // A listens on its own end of the link, and B's configuration below names the same address and
  // port 4242 as its target.
  cvn::test::write_cvnd_config(
      stack_a, cvn::test::cvnd_node_config(daemon_instance("pa"), "",
                                           fmt::format("  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                                       "    listen_ip = {}\n    listen_port = 4242\n",
                                                       veth.a_address())));
  cvn::test::write_cvnd_config(
      stack_b, cvn::test::cvnd_node_config(daemon_instance("pb"), "",
                                           fmt::format("  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                                       "    target_host = {}\n    target_port = 4242\n",
                                                       veth.a_address())));
  // The announce is turned on for B alone; A gets no config file, so its directory has to be
  // created separately on the next step.
  put_text(daemon_b / "config", "[epistra]\n  announce_at_start = yes\n");
  fs::create_directories(daemon_a);
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  // Filled in through a pointer by the coroutine. It stays empty if either daemon fails to start
  // or B's identity cannot be read, and the check after the run turns that into a failure.
  std::string b_delivery;
  rt.block_on([](const cvn::test::NetNamespace* na, const cvn::test::NetNamespace* nb, fs::path sa, fs::path sb,
                 fs::path da, fs::path db, std::string* b_hex) -> asio::awaitable<void> {
    CvndNode a;
    CvndNode b;
    const std::vector<std::string> extra_a{std::string("--cvnconfig"), sa.string()};
    const std::vector<std::string> extra_b{std::string("--cvnconfig"), sb.string()};
    if (!co_await a.start(kEpistrad, da, extra_a, na)) co_return;
    // A must be running before B starts, so that B finds a server to connect to and A is there to
    // hear the one announce.
    EXPECT_TRUE(co_await a.wait_for("EPISTRA Daemon running. Press Ctrl+C to stop.")) << a.output();
    if (!co_await b.start(kEpistrad, db, extra_b, nb)) co_return;
    EXPECT_TRUE(co_await b.wait_for("Startup announce sent (interface online)", 60s)) << b.output();
    // B's identity file is read from its own directory, so the test can work out the destination
    // hash independently of what either daemon logs.
    auto b_identity = cvn::identity::Identity::from_file((db / "identity").string());
    EXPECT_TRUE(b_identity.has_value());
    // An EXPECT does not stop the coroutine, so this guard keeps a failed load from being
    // dereferenced.
    if (b_identity) {
      *b_hex = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", b_identity->hash()).to_hex();
      EXPECT_TRUE(co_await a.wait_for("received announce dest=" + *b_hex, 30s)) << a.output();
    }
    // B goes first while A is still up. A is stopped after it has heard the announce, because its
    // known identities are read from disk once it has ended.
    EXPECT_EQ(co_await b.stop(SIGINT), exited(0)) << b.output();
    EXPECT_EQ(co_await a.stop(SIGTERM), exited(0)) << a.output();
    EXPECT_NE(a.output().find("EPISTRA Daemon stopped"), std::string::npos) << a.output();
  }(&ns_a, &ns_b, stack_a, stack_b, daemon_a, daemon_b, &b_delivery));
  ASSERT_FALSE(b_delivery.empty());
  const cvn::Bytes known = cvn::test::get_file(daemon_a / "storage/epistra/ratchets/known_identities");
  bool held = false;
  // The file is walked as records of 80 bytes whose first 16 are the destination hash, or 32 hex
  // characters. The bound leaves out an incomplete tail: 200 bytes would give records at 0 and 80,
  // and the last 40 bytes are not read.
  for (std::size_t at = 0; at + 80 <= known.size(); at += 80) {
    if (cvn::platform::hex::encode(cvn::ByteSpan(known.data() + at, 16)) == b_delivery) held = true;
  }
  // The size in the message tells an empty file from one that holds other identities.
  EXPECT_TRUE(held) << known.size() << " bytes";
}

}  // namespace
}  // namespace epistrad_daemon_test
