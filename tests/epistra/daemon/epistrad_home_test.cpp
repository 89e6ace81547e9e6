// The run command's daemon: `epistrad` started with the arguments `scripts/run-epistrad.sh` passes,
// read from the script itself, on a fresh home in a namespace of its own (so its shared instance
// meets no other program of the host).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/config/config.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"

namespace epistrad_home_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;

const std::string kEpistrad = EPISTRAD_BINARY;
const std::string kScript = std::string(CVN_SOURCE_DIR) + "/scripts/run-epistrad.sh";
constexpr std::string_view kHome = "build/epistrad-home";

std::string home_file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The words of the script's `exec` line between the program and the passed-on arguments, the
// home directory replaced by `home`; empty when the line is not of that form.
std::vector<std::string> script_arguments(const fs::path& home) {
  std::istringstream lines(home_file_text(kScript));
  std::vector<std::string> words;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("exec ", 0) != 0) continue;
    words.clear();
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
  }
  if (words.size() < 3 || words[1] != "build/release/src/epistra/daemon/epistrad" || words.back() != "\"$@\"") {
    return {};
  }
  std::vector<std::string> out;
  for (std::size_t i = 2; i + 1 < words.size(); ++i) {
    std::string word = words[i];
    if (word.rfind(kHome, 0) == 0) word = home.string() + word.substr(kHome.size());
    out.push_back(word);
  }
  return out;
}

TEST(EpistradHome, TheRunCommandsDaemonStartsOnAFreshHomeAndAnInterruptStopsIt) {
  cvn::test::NetNamespace ns("erh");
  if (!ns.made()) GTEST_SKIP() << "cannot make network namespaces here (ip netns add failed)";
  cvn::test::TempDir tmp;
  const fs::path home = tmp.path() / "epistrad-home";
  fs::create_directories(home);  // as the script does
  const std::vector<std::string> args = script_arguments(home);
  ASSERT_FALSE(args.empty()) << "the script's exec line changed: " << kScript;
  // Everything the daemon keeps stays under the home: its own directory and the stack's.
  for (const auto& word : args) {
    if (word.rfind("--", 0) == 0) continue;
    EXPECT_EQ(word.rfind(home.string(), 0), 0u) << word;
  }
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const cvn::test::NetNamespace* ns, std::vector<std::string> args) -> asio::awaitable<void> {
    // `CvndNode::start` puts `--config DIR` first: the script's own first two words are those.
    EXPECT_EQ(args.size(), 4u);
    EXPECT_EQ(args.front(), "--config");
    if (args.size() < 2 || args.front() != "--config") co_return;
    CvndNode daemon;
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (!co_await daemon.start(kEpistrad, args[1], rest, ns)) co_return;
    EXPECT_TRUE(co_await daemon.wait_for("EPISTRA router initialized", 60s)) << daemon.output();
    EXPECT_EQ(co_await daemon.stop(SIGINT), exited(0)) << daemon.output();
    EXPECT_NE(daemon.output().find("EPISTRA Daemon stopped"), std::string::npos) << daemon.output();
  }(&ns, args));
  // The first start filled the stack's directory with its built-in default and made the daemon's
  // identity, both under the home.
  EXPECT_EQ(home_file_text(home / "stack/config"), std::string(cvn::config::kDefaultConfigText));
  EXPECT_TRUE(cvn::identity::Identity::from_file((home / "daemon/identity").string()).has_value());
}

}  // namespace
}  // namespace epistrad_home_test
