// The built status tool as a process: exit statuses and texts of the command line, the local query
// against the fake daemon of rpc_peer.py (answering, silent, absent) and the monitor's screen
// clearing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"

namespace cvn::tools::cvnstatus::cvnstatus_process_test {
namespace {

namespace fs = std::filesystem;

const std::string kKeyHex = "70726f636573732074657374206b6579";  // "process test key"
const std::string kClear = "\x1b[2J\x1b[H";

using Outcome = test::ToolRun;
using Peer = test::PeerProcess;

asio::awaitable<Peer> spawn_peer(std::vector<std::string> args, std::string ready) {
  std::vector<std::string> argv{"/usr/bin/python3", CVN_TEST_TOOLS_DIR "/rpc_peer.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::spawn_peer_within(std::move(argv), std::move(ready));
}

// The tool with its standard error in a file and no input, within the bound of the shared runner.
asio::awaitable<Outcome> run_tool(std::vector<std::string> args, fs::path err_file) {
  args.insert(args.begin(), CVNSTATUS_BINARY);
  return test::run_tool_within(std::move(args), std::move(err_file));
}

// One configuration directory and control name per test.
class StatusProcess : public ::testing::Test {
 protected:
  StatusProcess() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    instance_ = std::string("p51-") + info->name() + "-" + std::to_string(::getpid());
    write_config("  rpc_key = " + kKeyHex + "\n");
  }

  const std::string& instance() const { return instance_; }
  std::string home() const { return (dir_.path() / "home").string(); }
  std::string control_name() const { return "\\0cvn/" + instance_ + "/rpc"; }

  void write_config(const std::string& corvane_lines) {
    fs::create_directories(home());
    const std::string text = "[corvane]\n  instance_name = " + instance_ + "\n" + corvane_lines;
    test::put_file(fs::path(home()) / "config",
                   ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  Peer start_daemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"daemon", kKeyHex, instance_};
    args.insert(args.end(), extra.begin(), extra.end());
    return rt_.block_on(spawn_peer(std::move(args), "ready\n"));
  }
  bool peer_says(Peer& p, const std::string& needle) { return rt_.block_on(test::peer_says_within(p, needle)); }

  // The tool with "-c <home>" first.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", home()});
    return rt_.block_on(run_tool(std::move(args), dir_.path() / "stderr"));
  }

 private:
  test::TempDir dir_;
  std::string instance_;
  platform::Runtime rt_{platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(StatusProcess, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // the start of standard error
  };
  const std::string bad_sort =
      "cvnstatus: --sort must be one of rate, traffic, rx, tx, rxs, txs, announces, arx, atx, prx, ptx or held; got "
      "bogus\n";
  for (const Case& c : std::vector<Case>{
           {{"--version", "-I", "0"}, 0, "cvnstatus 1.4.0\n", ""},
           {{"--sort", "bogus"}, 2, "", bad_sort},
           {{"--sort", "bogus", "-m"}, 2, "", bad_sort},
           {{"--sort", "bogus", "-R", "00"}, 2, "", bad_sort},
           {{"-w", "1.5"}, 2, "", ""},
           {{"-I", "nan"}, 2, "", "cvnstatus: --monitor-interval must be a finite number greater than 0\n"},
           {{"-d", "-R", "00"}, 2, "", "cvnstatus: --discovered/-D is local-only and cannot be combined with --remote\n"},
           // A remote monitor that cannot open exits before the screen is cleared.
           {{"-m", "-R", "00112233445566778899aabbccddeeff"}, 2, "", "cvnstatus: --remote requires --identity <path>.\n"},
           // An empty store of discovered interfaces; the daemon is not asked.
           {{"-d"}, 0, "No discovered interfaces.\n", ""},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    if (c.status == 2) {
      EXPECT_FALSE(r.err.empty()) << c.args[0];
    }
  }
}

TEST_F(StatusProcess, DiscoveredStoreThatCannotBeOpened) {
  // A file where the store's directory belongs; the monitor clears the screen once and ends.
  const fs::path storage = fs::path(home()) / "storage";
  fs::create_directories(storage);
  test::put_file(storage / "discovery", Bytes{'x'});
  auto r = run({"-D", "-m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kClear);
  EXPECT_TRUE(r.err.starts_with("cvnstatus: could not open discovery store: io: ")) << r.err;
}

TEST_F(StatusProcess, NoDaemon) {
  const std::string refused = "cvnstatus: could not connect to local cvnd-compatible daemon at " + control_name() +
                              ": Connection refused (os error 111).\nStart cvnd with the same --config directory";
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(refused)) << r.err;

  // The monitor clears the screen once, prints the failure and ends.
  r = run({"-m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kClear);
  EXPECT_TRUE(r.err.starts_with(refused)) << r.err;
}

TEST_F(StatusProcess, ReportFromTheDaemonWithTheLargestWait) {
  Peer daemon = start_daemon();
  ASSERT_TRUE(daemon.child.has_value());
  // A wait no deadline can hold is no wait limit at all, never an immediate time-out.
  auto r = run({"-a", "-j", "-w", "18446744073709551615"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto json = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << r.out;
  EXPECT_EQ(json["interfaces"].size(), 2u) << r.out;

  r = run({"-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Corvane Status [cvnstatus 1.4.0]\n\n  AutoInterface[Default]\n")) << r.out;
}

// The daemon answers the first request only; the monitor prints that pass, clears the screen again
// and ends with the second pass's time-out after one second.
TEST_F(StatusProcess, MonitorRepeatsUntilAPassFails) {
  Peer daemon = start_daemon({"1"});
  auto r = run({"-m", "-I", "0.05", "-w", "1"});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.out.starts_with(kClear + "Corvane Status [cvnstatus 1.4.0]\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with(kClear)) << r.out;
  EXPECT_EQ(r.out.find(kClear, kClear.size()), r.out.size() - kClear.size()) << r.out;
  EXPECT_EQ(r.err, "cvnstatus: timed out while talking to local cvnd-compatible daemon at " + control_name() +
                       ": response read timeout.\nIf a process is listening there, it may not be cvnd-compatible "
                       "or may be using a different local RPC auth key. Config checked: " +
                       home() + "/config.\n");
  EXPECT_TRUE(peer_says(daemon, "control silent\n")) << daemon.text;
}

TEST_F(StatusProcess, ASilentListenerTimesOut) {
  Peer daemon = start_daemon({"0"});
  auto r = run({"-w", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("cvnstatus: timed out while talking to local cvnd-compatible daemon at " +
                                control_name() + ": response read timeout.\n"))
      << r.err;
}

// The remote modes start a stack inside the tool (standalone here, no interfaces). With no time at
// all the query is a time-out, status 124, once and as a monitor's ending pass, and the tool exits
// with its stack still winding down.
TEST_F(StatusProcess, RemoteTimeOutEndsTheToolWithItsStack) {
  write_config("  share_instance = no\n");
  const std::string id = home() + "/client_identity";
  ASSERT_TRUE(identity::Identity::generate().to_file(id).has_value());
  const std::string timed_out =
      "cvnstatus: remote query failed: timeout while waiting for overall query\n"
      "The node did not answer: there may be no path to it (is the local cvnd connected?), or the hash is not its "
      "remote management identity (cvnid -i <its configdir>/storage/remote_management_identity -p).\n";
  auto r = run({"-R", "00112233445566778899aabbccddeeff", "-i", id, "-w", "0"});
  EXPECT_EQ(r.status, 124) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, timed_out);

  r = run({"-m", "-R", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", "-i", id, "-w", "0"});
  EXPECT_EQ(r.status, 124) << r.err;
  EXPECT_EQ(r.out, kClear);
  EXPECT_EQ(r.err, timed_out);
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::cvnstatus_process_test
