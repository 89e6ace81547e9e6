// The built daemon on a real stack runtime: how it stops on SIGTERM and SIGINT, with its output
// gone, and how it ends when the stack cannot start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"

namespace epistrad_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;

const std::string kEpistrad = EPISTRAD_BINARY;

std::string daemon_instance(std::string_view tag) { return fmt::format("epd-{}-{}", tag, ::getpid()); }

struct DaemonDirs {
  explicit DaemonDirs(std::string_view tag) {
    cvn::test::write_cvnd_config(stack(), cvn::test::cvnd_node_config(daemon_instance(tag)));
    fs::create_directories(daemon());
    const std::string ignored = std::string(32, 'a') + "\nnot a hash\n" + std::string(32, 'b') + "\n";
    cvn::test::put_file(daemon() / "ignored",
                        cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(ignored.data()), ignored.size()));
  }
  fs::path daemon() const { return tmp.path() / "epistrad"; }
  fs::path stack() const { return tmp.path() / "stack"; }
  std::vector<std::string> extra() const { return {"--cvnconfig", stack().string()}; }
  cvn::test::TempDir tmp;
};

TEST(EpistradDaemon, SigtermAndSigintBothShutDownInOrderAndSaveTheState) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
    DaemonDirs dirs(signo == SIGTERM ? "term" : "int");
    Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
    rt.block_on([](const DaemonDirs* d, int sig) -> asio::awaitable<void> {
      CvndNode node;
      EXPECT_TRUE(co_await node.start(kEpistrad, d->daemon(), d->extra()));
      EXPECT_TRUE(co_await node.wait_for("EPISTRA Daemon running. Press Ctrl+C to stop.")) << node.output();
      EXPECT_EQ(co_await node.stop(sig), exited(0)) << node.output();
      const std::string& out = node.output();
      EXPECT_NE(out.find("Cvn initialized: mode="), std::string::npos) << out;
      EXPECT_NE(out.find("Loaded 2 ignored destination(s) from ignored"), std::string::npos) << out;
      const auto down = out.find("EPISTRA Daemon shutting down");
      const auto stopped = out.find("EPISTRA Daemon stopped");
      EXPECT_NE(down, std::string::npos) << out;
      EXPECT_NE(stopped, std::string::npos) << out;
      EXPECT_LT(down, stopped);
      EXPECT_EQ(out.find("did not commit"), std::string::npos) << out;
      EXPECT_EQ(out.find("Failed to save router state"), std::string::npos) << out;
    }(&dirs, signo));
    EXPECT_TRUE(fs::is_regular_file(dirs.daemon() / "storage/epistra/propagation_node_policies_v1"));
    EXPECT_TRUE(fs::is_regular_file(dirs.daemon() / "storage/epistra/node_stats"));
    EXPECT_TRUE(fs::is_regular_file(dirs.daemon() / "storage/epistra/ratchets/ring"));
  }
}

TEST(EpistradDaemon, WithItsOutputGoneSigintStillEndsWithZero) {
  DaemonDirs dirs("closed");
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const DaemonDirs* d) -> asio::awaitable<void> {
    CvndNode node;
    EXPECT_TRUE(co_await node.start(kEpistrad, d->daemon(), d->extra()));
    EXPECT_TRUE(co_await node.wait_for("EPISTRA Daemon running. Press Ctrl+C to stop.")) << node.output();
    node.close_output();
    EXPECT_EQ(co_await node.stop(SIGINT), exited(0));
  }(&dirs));
}

TEST(EpistradDaemon, AStackThatCannotStartEndsWithOne) {
  DaemonDirs dirs("bad");
  const fs::path not_a_dir = dirs.tmp.path() / "stack-file";
  cvn::test::put_file(not_a_dir, cvn::Bytes{'x'});
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const DaemonDirs* d, fs::path stack_file) -> asio::awaitable<void> {
    CvndNode node;
    const std::vector<std::string> extra{std::string("--cvnconfig"), stack_file.string()};
    EXPECT_TRUE(co_await node.start(kEpistrad, d->daemon(), extra));
    EXPECT_EQ(co_await node.finish(), exited(1)) << node.output();
    EXPECT_NE(node.output().find("Failed to initialize Cvn: "), std::string::npos) << node.output();
  }(&dirs, fs::path(not_a_dir)));
}

}  // namespace
}  // namespace epistrad_daemon_test
