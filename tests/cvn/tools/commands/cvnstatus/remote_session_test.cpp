// The remote session without a remote node: its time limit, request data and error texts, each way
// opening can fail, and a session opened on a stack started in this process.
#include "cvn/tools/commands/cvnstatus/remote_session.hpp"
#include "cvn/tools/commands/cvnstatus/cvnstatus.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/linkengine/destination_resolver.hpp"
#include "cvn/test/support.hpp"

namespace cvn::tools::cvnstatus::remote_session_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linkengine::LinkClientError;

constexpr const char* kNode = "00112233445566778899aabbccddeeff";

TEST(RemoteTimeout, DefaultThirtySecondsAndAHugeWaitStaysRepresentable) {
  EXPECT_EQ(remote_timeout(std::nullopt), 30s);
  EXPECT_EQ(remote_timeout(0), 0s);
  EXPECT_EQ(remote_timeout(7), 7s);
  EXPECT_EQ(remote_timeout(UINT64_MAX), kLongestRemoteWait);
  EXPECT_EQ(remote_timeout(static_cast<std::uint64_t>(kLongestRemoteWait.count()) + 1), kLongestRemoteWait);
  // The link client turns the wait into a deadline, and its steps turn what is left into deadlines
  // again: both must exist, far from an immediate time-out.
  const auto now = platform::system_clock().now();
  const auto deadline = linkengine::destination_resolver::deadline_after(now, remote_timeout(UINT64_MAX));
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GT(*deadline, now + 24h * 365 * 99);
  EXPECT_TRUE(linkengine::destination_resolver::deadline_after(*deadline, *deadline - now).has_value());
}

TEST(RemoteRequest, OneElementArrayWithTheLinkCountFlag) {
  EXPECT_EQ(status_request_data(false), (Bytes{0x91, 0xC2}));
  EXPECT_EQ(status_request_data(true), (Bytes{0x91, 0xC3}));
}

TEST(RemoteErr, TimeoutAndUnknownNodeHaveTheirOwnTexts) {
  struct Case {
    LinkClientError error;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {LinkClientError::Timeout{"response"}, "timeout while waiting for response"},
           {LinkClientError::Timeout{"link proof"}, "timeout while waiting for link proof"},
           {LinkClientError::IdentityUnknown{},
            "remote node not discovered (no announce received). Verify the transport hash and that the local cvnd "
            "has connectivity."},
           {LinkClientError::TransportUnavailable{}, "transport channel closed or full"},
           {LinkClientError::EstablishmentFailed{"x"}, "link establishment failed: x"},
       }) {
    EXPECT_EQ(remote_err(c.error), c.text);
  }
}

// A refusal is silence: the line after a time-out names the identity when the link was made and
// the question went unanswered, and the path or the hash when the node never answered at all.
TEST(RemoteErr, TimeOutHintByStep) {
  const wire::IdentityHash presented(std::array<std::uint8_t, 16>{0xAB, 0xCD});
  const std::string refused = remote_timeout_hint("response", presented);
  EXPECT_NE(refused.find("may not allow identity " + presented.to_hex() + " (its remote_management_allowed)"),
            std::string::npos)
      << refused;
  for (std::string_view step : {"link proof", "link request admission", "overall query"}) {
    const std::string silent = remote_timeout_hint(step, presented);
    EXPECT_NE(silent.find("no path to it"), std::string::npos) << silent;
    EXPECT_NE(silent.find("storage/remote_management_identity"), std::string::npos) << silent;
    EXPECT_EQ(silent.find(presented.to_hex()), std::string::npos) << silent;
  }
}

struct Printed {
  std::uint8_t status = 255;
  std::string out;
  std::string err;
};

class RemoteOpen : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  void write_config(const std::string& corvane_lines) {
    fs::create_directories(home());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string text = std::string("[corvane]\n  instance_name = q51-") + info->name() + "-" +
                             std::to_string(::getpid()) + "\n" + corvane_lines;
    test::put_file(home() / "config", ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // Opens a session and, when it opened, asks once; the session's signal is triggered at the end.
  Printed open_and_ask(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"-c", home().string()});
    auto args = Args::try_parse(argv);
    EXPECT_TRUE(args.has_value());
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err};
    const std::uint8_t status =
        rt_.block_on([](Args a, Console& c, bool* triggered) -> asio::awaitable<std::uint8_t> {
          auto session = co_await RemoteSession::open(a, c);
          if (!session) co_return session.error();
          const std::uint8_t st = co_await session->query_and_print(a, c);
          session->shutdown_signal().trigger();
          *triggered = session->shutdown_signal().is_triggered();
          co_return st;
        }(*args, console, &triggered_));
    return Printed{status, out.str(), err.str()};
  }

  // The tool's own remote run (`run_remote`, or `run_monitor` with -m) on this fixture's runtime.
  Printed run_whole(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"-c", home().string()});
    auto args = Args::try_parse(argv);
    EXPECT_TRUE(args.has_value());
    std::ostringstream out;
    std::ostringstream err;
    Console console{out, err};
    const bool monitor = args->monitor;
    const std::uint8_t status =
        rt_.block_on(monitor ? run_monitor(std::move(*args), console) : run_remote(std::move(*args), console));
    return Printed{status, out.str(), err.str()};
  }

  bool triggered_ = false;

 private:
  test::TempDir dir_;
  platform::Runtime rt_{platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 4}};
};

TEST_F(RemoteOpen, RefusalsBeforeTheStackStarts) {
  write_config("  share_instance = no\n");
  const std::string missing = path("no-such-identity");
  struct Case {
    std::vector<std::string> argv;
    std::uint8_t status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"-R", "0011"}, 2, "cvnstatus: --remote: expected 16 bytes (32 hex chars), got 2 bytes\n"},
           // A bad hash is reported alone, also without -i.
           {{"-R", std::string(kNode).substr(1)}, 2, "cvnstatus: --remote: invalid hex: Odd number of digits\n"},
           {{"-R", "", "-i", missing}, 2, "cvnstatus: --remote: expected 16 bytes (32 hex chars), got 0 bytes\n"},
           {{"-R", kNode}, 2, "cvnstatus: --remote requires --identity <path>.\n"},
           {{"-R", kNode, "-i", missing}, 1,
            "cvnstatus: could not load identity from " + missing + ": Io(entity not found: \""},
       }) {
    auto r = open_and_ask(c.argv);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST_F(RemoteOpen, AStackThatDoesNotStartIsReported) {
  write_config("  share_instance = perhaps\n");
  const std::string id = path("id");
  ASSERT_TRUE(identity::Identity::generate().to_file(id).has_value());
  auto r = open_and_ask({"-R", kNode, "-i", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("cvnstatus: failed to initialize Corvane runtime: Config(")) << r.err;
}

// A session on a standalone stack in this process: with no time at all the query ends at once as a
// time-out, status 124, and the session's stack is told to stop.
TEST_F(RemoteOpen, AQueryWithNoTimeLeftIsATimeout) {
  write_config("  share_instance = no\n");
  const std::string id = path("id");
  ASSERT_TRUE(identity::Identity::generate().to_file(id).has_value());
  auto r = open_and_ask({"-R", kNode, "-i", id, "-w", "0"});
  EXPECT_EQ(r.status, 124) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("cvnstatus: remote query failed: timeout while waiting for ")) << r.err;
  EXPECT_TRUE(triggered_);
}

// The tool's remote runs, once and monitored, tell their session's stack to stop before they
// return: the signal's own debug line shows it, as nothing else in the run triggers a shutdown.
TEST_F(RemoteOpen, RemoteRunsTriggerTheSessionsShutdown) {
  write_config("  share_instance = no\n");
  const std::string id = path("id");
  ASSERT_TRUE(identity::Identity::generate().to_file(id).has_value());
  for (const std::vector<std::string>& extra : std::vector<std::vector<std::string>>{{}, {"-m"}}) {
    SCOPED_TRACE(extra.empty() ? "once" : "monitor");
    platform::log::MemorySink sink(platform::log::Level::Debug);
    std::vector<std::string> argv{"-R", kNode, "-i", id, "-w", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run_whole(argv);
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_TRUE(r.err.starts_with("cvnstatus: remote query failed: timeout while waiting for ")) << r.err;
    EXPECT_EQ(sink.count("shutdown triggered, notifying waiters"), 1u);
  }
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::remote_session_test
