// Three built daemons on loopback TCP: relay R (its stack runs transport and serves TCP), sender A
// and recipient C, both clients of R naming it as their outbound node. A and C first run beside R
// so that A learns C's key and R's terms; later runs of A only `--send` through R, and C downloads
// what waits for it there, admits each message once and runs its hook with the admission's event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/interface.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"
#include "epistra/relay/admission_store/store.hpp"

namespace epistrad_download_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;

const std::string kEpistrad = EPISTRAD_BINARY;

void put_text(const fs::path& path, std::string_view text) {
  cvn::test::put_file(path, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string destination_of(const fs::path& daemon_dir, std::string_view aspect) {
  auto identity = cvn::identity::Identity::from_file((daemon_dir / "identity").string());
  if (!identity) return {};
  return cvn::identity::Destination::hash_from_name_and_identity(aspect, identity->hash()).to_hex();
}

std::size_t files_ending(const fs::path& dir, std::string_view suffix) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().ends_with(suffix)) ++n;
  }
  return n;
}

bool is_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// One run of C's hook, as its line in the hook's log: the event id and the message file.
struct HookRun {
  std::string event;
  fs::path file;
};

// Every daemon's directories below one temporary directory, R's port, and C's hook.
class Trio {
 public:
  fs::path root() const { return tmp_.path(); }
  fs::path daemon(std::string_view who) const { return tmp_.path() / ("epistrad-" + std::string(who)); }
  fs::path stack(std::string_view who) const { return tmp_.path() / ("stack-" + std::string(who)); }
  fs::path hook_log() const { return tmp_.path() / "hooked"; }
  // How many runs of the hook exit with status 3 before it succeeds.
  void fail_hook_times(int n) const { put_text(tmp_.path() / "fail", std::to_string(n) + "\n"); }

  // R's stack and daemon directories; its identity (and so its node hash) is made at its first start.
  void prepare_relay(std::uint16_t port) {
    port_ = port;
    cvn::test::write_cvnd_config(
        stack("r"), cvn::test::cvnd_node_config(fmt::format("epd-r-{}-{}", ::getpid(), ++instances_),
                                                "  enable_transport = yes\n",
                                                fmt::format("  [[Server]]\n    type = TCPServerInterface\n"
                                                            "    enabled = yes\n    listen_ip = 127.0.0.1\n"
                                                            "    listen_port = {}\n",
                                                            port_)));
    fs::create_directories(daemon("r"));
    // No announce of R's own: A learns the node's terms from the answer to its path request.
    put_text(daemon("r") / "config", "[propagation]\n  enable_node = yes\n");
  }

  // A's and C's directories, naming R's node (known once R has started once).
  void prepare_clients() const {
    const std::string node = node_hex();
    const fs::path hook = tmp_.path() / "hook.sh";
    // The hook prints its run on the daemon's standard output, so tests wait on C's log for it.
    put_text(hook, fmt::format("#!/bin/sh\n"
                               "echo \"$EPISTRA_EVENT_ID $1\" >> '{0}/hooked'\n"
                               "n=$(cat '{0}/fail' 2>/dev/null || echo 0)\n"
                               "if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > '{0}/fail'; echo \"hook failing $EPISTRA_EVENT_ID\"; exit 3; fi\n"
                               "echo \"hook ran $EPISTRA_EVENT_ID total $(wc -l < '{0}/hooked')\"\n",
                               tmp_.path().string()));
    fs::permissions(hook, fs::perms::owner_all);
    for (const std::string who : {"a", "c"}) {
      cvn::test::write_cvnd_config(
          stack(who), cvn::test::cvnd_node_config(fmt::format("epd-{}-{}-{}", who, ::getpid(), ++instances_), "",
                                                  fmt::format("  [[Client]]\n    type = TCPClientInterface\n"
                                                              "    enabled = yes\n    target_host = 127.0.0.1\n"
                                                              "    target_port = {}\n",
                                                              port_)));
      fs::create_directories(daemon(who));
      const std::string hook_line = who == "c" ? "  on_inbound = " + hook.string() + "\n" : "";
      // Transfers of up to 100 kB: ten messages come in one download instead of three.
      put_text(daemon(who) / "config", fmt::format("[epistra]\n  announce_at_start = yes\n"
                                                   "  delivery_transfer_max_accepted_size = 100\n{}[propagation]\n"
                                                   "  outbound_node = {}\n",
                                                   hook_line, node));
    }
  }

  std::string node_hex() const { return destination_of(daemon("r"), "epistra.propagation"); }
  std::string c_hex() const { return destination_of(daemon("c"), "epistra.delivery"); }

  // The daemon's arguments after `--config DIR`: its own stack, and debug lines for A and C. R's
  // log is read only now and then, so it keeps to the default level, which does not fill the pipe
  // in between.
  std::vector<std::string> args(std::string_view who) const {
    if (who == "r") return {"--cvnconfig", stack(who).string()};
    return {"-vv", "--cvnconfig", stack(who).string()};
  }

  // `epistrad -c A --send <C> text --send-method propagated`.
  std::vector<std::string> send_argv(const std::string& text) const {
    return {kEpistrad, "-vv", "--config", daemon("a").string(), "--cvnconfig", stack("a").string(),
            "--send",  c_hex(), text, "--send-method", "propagated", "--send-timeout-secs", "60"};
  }

  std::vector<HookRun> hook_runs() const {
    std::vector<HookRun> out;
    std::istringstream lines(file_text(hook_log()));
    std::string event;
    std::string file;
    while (lines >> event >> file) out.push_back({event, file});
    return out;
  }

  fs::path messages_dir() const { return daemon("c") / "storage" / "messages"; }
  fs::path admission_dir() const { return daemon("c") / "storage" / "epistra" / "download-admission-v1"; }

 private:
  cvn::test::TempDir tmp_;
  std::uint16_t port_ = 0;
  mutable int instances_ = 0;
};

// R started, then A and C beside it until A holds C's key and R's terms and C holds R's key; A and
// C stopped in order, which saves what they learned. R is left running.
asio::awaitable<bool> start_and_introduce(Trio& trio, CvndNode& relay) {
  trio.prepare_relay(co_await cvn::test::free_tcp_port());
  if (!co_await relay.start(kEpistrad, trio.daemon("r"), trio.args("r"))) co_return false;
  const bool ready = co_await relay.wait_for("propagation sync server ready for offer/get requests", 60s);
  EXPECT_TRUE(ready) << relay.output();
  if (!ready) co_return false;
  trio.prepare_clients();
  CvndNode a;
  CvndNode c;
  if (!co_await a.start(kEpistrad, trio.daemon("a"), trio.args("a"))) co_return false;
  EXPECT_TRUE(co_await a.wait_for("Startup announce sent", 60s)) << a.output();
  if (!co_await c.start(kEpistrad, trio.daemon("c"), trio.args("c"))) co_return false;
  EXPECT_TRUE(co_await c.wait_for("Startup announce sent", 60s)) << c.output();
  // A asks for the node's path at its first tick, and the answer gives it the node's terms; C's
  // announce reaches A through R. The whole log is searched, so the order in which the two come
  // does not matter.
  EXPECT_TRUE(co_await a.wait_for("recorded propagation node policy from announce dest=" + trio.node_hex(), 30s))
      << a.output();
  EXPECT_TRUE(co_await a.wait_for("learned identity key from announce dest=" + trio.c_hex(), 60s)) << a.output();
  // C too asks for the node's path, so that its later runs know the node's key and download at once.
  EXPECT_TRUE(co_await c.wait_for("learned identity key from announce dest=" + trio.node_hex(), 60s)) << c.output();
  EXPECT_EQ(co_await a.stop(SIGINT), exited(0)) << a.output();
  EXPECT_EQ(co_await c.stop(SIGINT), exited(0)) << c.output();
  co_return !::testing::Test::HasFailure();
}

// Reads what R has written so far, so that it never waits on a full pipe.
asio::awaitable<void> drain(CvndNode& relay) { (void)co_await relay.wait_for("\x01 nothing prints this", 50ms); }

// One propagated send of A through R; true when it exits 0 and says so.
asio::awaitable<bool> send_through_relay(const Trio& trio, CvndNode& relay, const std::string& text, int run) {
  auto r = co_await cvn::test::run_tool_within(trio.send_argv(text), trio.root() / fmt::format("err-{}", run));
  co_await drain(relay);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Message sent to " + trio.c_hex()), std::string::npos) << r.out;
  co_return r.status == 0;
}

// The hook's runs by event id.
std::map<std::string, int> runs_by_event(const std::vector<HookRun>& runs) {
  std::map<std::string, int> out;
  for (const auto& run : runs) ++out[run.event];
  return out;
}

TEST(EpistradDownload, AMessageSentThroughTheRelayIsDownloadedOnceAndHookedWithItsEvent) {
  Trio trio;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](Trio* t) -> asio::awaitable<void> {
    CvndNode relay;
    if (!co_await start_and_introduce(*t, relay)) co_return;
    if (!co_await send_through_relay(*t, relay, "hi", 0)) co_return;
    {
      CvndNode c;
      if (!co_await c.start(kEpistrad, t->daemon("c"), t->args("c"))) co_return;
      EXPECT_TRUE(co_await c.wait_for("hook ran ", 60s)) << c.output() << relay.output();
      EXPECT_EQ(co_await c.stop(SIGINT), exited(0)) << c.output();
      co_await drain(relay);
    }
    const auto runs = t->hook_runs();
    EXPECT_EQ(runs.size(), 1u) << file_text(t->hook_log());
    if (runs.size() != 1) co_return;
    EXPECT_TRUE(is_hex64(runs[0].event)) << runs[0].event;
    EXPECT_EQ(runs[0].file.parent_path(), t->messages_dir());
    EXPECT_EQ(runs[0].file.extension(), ".epm");
    EXPECT_TRUE(fs::exists(runs[0].file)) << runs[0].file;
    EXPECT_EQ(files_ending(t->messages_dir(), ".epm"), 1u);

    // Started again, C downloads from R and finds nothing new: no second file, no second hook.
    {
      CvndNode c;
      if (!co_await c.start(kEpistrad, t->daemon("c"), t->args("c"))) co_return;
      EXPECT_TRUE(co_await c.wait_for("propagation download finished", 60s)) << c.output();
      EXPECT_EQ(co_await c.stop(SIGINT), exited(0)) << c.output();
      co_await drain(relay);
      EXPECT_EQ(c.output().find("hook ran "), std::string::npos) << c.output();
    }
    EXPECT_EQ(t->hook_runs().size(), 1u) << file_text(t->hook_log());
    EXPECT_EQ(files_ending(t->messages_dir(), ".epm"), 1u);
    EXPECT_EQ(files_ending(t->admission_dir(), ".commit"), 1u);
    EXPECT_EQ(co_await relay.stop(SIGINT), exited(0)) << relay.output();
  }(&trio));
}

// SIGTERM to C after its first hook of ten downloads, then a restart: every message admitted once
// (one commit record, one message file) and hooked once with its own event.
constexpr int kMessages = 10;

TEST(EpistradDownload, ATerminatedDownloadResumesAndAdmitsEachMessageExactlyOnce) {
  Trio trio;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](Trio* t) -> asio::awaitable<void> {
    CvndNode relay;
    if (!co_await start_and_introduce(*t, relay)) co_return;
    for (int n = 0; n < kMessages; ++n) {
      if (!co_await send_through_relay(*t, relay, fmt::format("message {}", n), n)) co_return;
    }
    {
      CvndNode c;
      if (!co_await c.start(kEpistrad, t->daemon("c"), t->args("c"))) co_return;
      EXPECT_TRUE(co_await c.wait_for("hook ran ", 60s)) << c.output() << relay.output();
      EXPECT_EQ(co_await c.stop(SIGTERM), exited(0)) << c.output();
      co_await drain(relay);
    }
    {
      CvndNode c;
      if (!co_await c.start(kEpistrad, t->daemon("c"), t->args("c"))) co_return;
      EXPECT_TRUE(co_await c.wait_for(fmt::format("total {}\n", kMessages), 150s)) << c.output() << relay.output();
      EXPECT_EQ(co_await c.stop(SIGINT), exited(0)) << c.output();
      co_await drain(relay);
    }
    const auto runs = t->hook_runs();
    const auto by_event = runs_by_event(runs);
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(kMessages)) << file_text(t->hook_log());
    EXPECT_EQ(by_event.size(), static_cast<std::size_t>(kMessages)) << file_text(t->hook_log());
    for (const auto& [event, count] : by_event) {
      EXPECT_TRUE(is_hex64(event)) << event;
      EXPECT_EQ(count, 1) << event;
    }
    std::vector<fs::path> files;
    for (const auto& run : runs) files.push_back(run.file);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(std::unique(files.begin(), files.end()), files.end()) << file_text(t->hook_log());
    EXPECT_EQ(files_ending(t->messages_dir(), ".epm"), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(files_ending(t->admission_dir(), ".commit"), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(co_await relay.stop(SIGINT), exited(0)) << relay.output();
  }(&trio));
}

// A hook that exits 3 leaves its event pending; the retry runs it with the same event id, and once
// it succeeded the store holds it completed and no later run of C hooks it again.
TEST(EpistradDownload, AFailedHookRunsAgainWithTheSameEventUntilItSucceedsAndNeverAfter) {
  Trio trio;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](Trio* t) -> asio::awaitable<void> {
    CvndNode relay;
    if (!co_await start_and_introduce(*t, relay)) co_return;
    if (!co_await send_through_relay(*t, relay, "hi", 0)) co_return;
    t->fail_hook_times(1);
    {
      CvndNode c;
      if (!co_await c.start(kEpistrad, t->daemon("c"), t->args("c"))) co_return;
      EXPECT_TRUE(co_await c.wait_for("hook failing ", 60s)) << c.output() << relay.output();
      EXPECT_TRUE(co_await c.wait_for("inbound hook failed; retained for retry", 10s)) << c.output();
      // The retry comes a minute later.
      EXPECT_TRUE(co_await c.wait_for("hook ran ", 90s)) << c.output();
      EXPECT_EQ(co_await c.stop(SIGINT), exited(0)) << c.output();
      co_await drain(relay);
    }
    auto runs = t->hook_runs();
    EXPECT_EQ(runs.size(), 2u) << file_text(t->hook_log());
    if (runs.size() != 2) co_return;
    EXPECT_TRUE(is_hex64(runs[0].event)) << runs[0].event;
    EXPECT_EQ(runs[1].event, runs[0].event);
    EXPECT_EQ(runs[1].file, runs[0].file);
    {
      auto store = epistra::relay::admission_store::FileAdmissionStore::open(
          (t->daemon("c") / "storage" / "epistra").string(), t->messages_dir().string());
      EXPECT_TRUE(store.has_value()) << store.error().message();
      if (!store) co_return;
      EXPECT_TRUE(store->pending_hooks().empty());
      EXPECT_EQ(store->admission_count(), 1u);
    }
    {
      CvndNode c;
      if (!co_await c.start(kEpistrad, t->daemon("c"), t->args("c"))) co_return;
      EXPECT_TRUE(co_await c.wait_for("propagation download finished", 60s)) << c.output();
      EXPECT_EQ(co_await c.stop(SIGINT), exited(0)) << c.output();
      co_await drain(relay);
    }
    EXPECT_EQ(t->hook_runs().size(), 2u) << file_text(t->hook_log());
    EXPECT_EQ(co_await relay.stop(SIGINT), exited(0)) << relay.output();
  }(&trio));
}

}  // namespace
}  // namespace epistrad_download_test
