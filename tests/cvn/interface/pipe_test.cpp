// The pipe interface against real child processes, on the deterministic runtime.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/pipe.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::interface::pipe_test {
namespace {

using namespace std::chrono_literals;
using Fixture = test::InterfaceFixture;
namespace log = platform::log;

// Every process whose parent is this test process, zombies included (state 'Z').
std::vector<std::pair<pid_t, char>> children_of_self() {
  std::vector<std::pair<pid_t, char>> out;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories under /proc have numeric names, so entries such as "meminfo" are passed
    // over and std::stol below gets a number. The cast matters because isdigit is undefined for
    // negative char values.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name sits in parentheses and may itself hold blanks or ')', so the fields are
    // read from behind the last one: "12 (a) b) S 7" gives state 'S' and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the process went meanwhile
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    // A failed read leaves 0 here, which cannot equal this process's own pid, so a broken entry is
    // not taken for a child.
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) out.emplace_back(static_cast<pid_t>(std::stol(name)), state);
  }
  return out;
}

// The delay is in seconds: 3.0 in a test below corresponds to advancing the clock by 3s.
PipeInterfaceConfig config(std::string command, double delay = 5.0) {
  return PipeInterfaceConfig{.name = "pipe", .command = std::move(command), .respawn_delay = delay};
}

// A coroutine, so that Runtime::current() is looked up inside a task of the fixture's runtime. The
// 5 is the interface id that packets_of(5) later selects by.
asio::awaitable<InterfaceHandle> spawn(PipeInterfaceConfig c, transport::TransportMessageSender main) {
  co_return pipe::spawn_pipe_interface(std::move(c), std::move(main), 5, platform::Runtime::current()->clock());
}

// Teardown as interface registration does it: offline, then the task is stopped.
void tear_down(InterfaceHandle& h) {
  h.online->exchange(false);
  h.task.abort();
}

// Quotes and backslashes are ordinary characters here, so an argument holding a blank cannot be
// passed. Runs of white space count as one separator, and a blank command gives an empty list.
TEST(PipeInterface, CommandSplitsAtWhiteSpaceOnly) {
  struct Case {
    const char* command;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"cat", {"cat"}},
      {"  a \t b\n\nc  ", {"a", "b", "c"}},
      {"sh -c \"echo one two\"", {"sh", "-c", "\"echo", "one", "two\""}},
      {"a\\ b 'c d'", {"a\\", "b", "'c", "d'"}},
      {" \t\r\n ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pipe::split_command(c.command), c.words) << c.command;
}

TEST(PipeInterface, EchoingChildReturnsEveryPacketAndLeavesNoProcessAfterTeardown) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  auto h = f.in_task(spawn(config("cat"), f.main));
  ASSERT_TRUE(test::register_handle(f.main, h));
  EXPECT_EQ(h.bitrate, 1'000'000u);
  EXPECT_EQ(h.mtu, 1064u);
  EXPECT_EQ(h.packet_capacity.clear_mtu, 500u);
  EXPECT_FALSE(h.packet_capacity.link_mtu_growth);
  EXPECT_TRUE(h.online->load());

  // Plain bytes, bytes that need escaping, and a packet longer than one 2,048-byte read.
  const std::vector<Bytes> sent = {Bytes(10, 0x41), Bytes{hdlc::FLAG, hdlc::ESC, 0x00}, Bytes(3000, 0x7E)};
  // The counters are in wire bytes, not payload bytes. The three frames take 10 + 2 = 12, 2 + 2 +
  // 1 + 2 = 7 and 2 * 3000 + 2 = 6002 bytes, as a flag or escape byte doubles and each frame has
  // two flags.
  std::uint64_t framed = 0;
  for (const auto& p : sent) {
    framed += hdlc::frame(p).size();
    ASSERT_TRUE(h.outbound_queue.try_send(make_shared_bytes(p)));
  }
  ASSERT_TRUE(f.rt.run_until([&] { return f.actor.inbound.size() == sent.size(); }, 0ms));
  EXPECT_EQ(f.actor.packets_of(5), sent);
  EXPECT_EQ(h.tx_bytes->load(), framed);
  EXPECT_EQ(h.rx_bytes->load(), framed);
  EXPECT_EQ(sink.count("PipeInterface: subprocess spawned"), 1u);
  // Shows that the child really is visible in /proc, without which the empty list after teardown
  // would prove nothing.
  ASSERT_EQ(children_of_self().size(), 1u);

  tear_down(h);
  // Zombies are listed too, so this waits until the child has been reaped and not merely killed.
  EXPECT_TRUE(f.rt.run_until([] { return children_of_self().empty(); }, 0ms))
      << "a child or zombie is left after teardown";
  EXPECT_EQ(sink.count("PipeInterface: subprocess spawned"), 1u);
}

// The program "true" ends at once, so each start runs through spawn, end of output, reaping and
// the respawn wait. The log counts mark how far that cycle has come.
TEST(PipeInterface, ExitingChildIsStartedAgainAfterTheDelayUntilOffline) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  auto h = f.in_task(spawn(config("true", 3.0), f.main));
  ASSERT_TRUE(f.rt.run_until([&] { return sink.count("PipeInterface: respawning subprocess") == 1; }, 0ms));
  EXPECT_EQ(sink.count("PipeInterface: subprocess spawned"), 1u);
  EXPECT_EQ(sink.count("PipeInterface: subprocess stdout EOF"), 1u);
  EXPECT_EQ(sink.find("PipeInterface: respawning subprocess")->field("delay"), "3");
  EXPECT_TRUE(children_of_self().empty()) << "the ended child is reaped before the wait";

  // One millisecond short of the delay nothing may start; the last millisecond then completes it.
  f.rt.advance(3s - 1ms);
  EXPECT_EQ(sink.count("PipeInterface: subprocess spawned"), 1u);
  f.rt.advance(1ms);
  ASSERT_TRUE(f.rt.run_until([&] { return sink.count("PipeInterface: respawning subprocess") == 2; }, 0ms));
  EXPECT_EQ(sink.count("PipeInterface: subprocess spawned"), 2u);

  // Offline during the wait: nothing starts again.
  h.online->exchange(false);
  // The task is not aborted here, so it has to see the flag and finish by itself once the wait is
  // over.
  f.rt.advance(3s);
  EXPECT_TRUE(h.task.is_finished());
  EXPECT_EQ(sink.count("PipeInterface: subprocess spawned"), 2u);
  EXPECT_TRUE(children_of_self().empty());
}

// A failed start is retried like an ended child: the first try comes at once, the following ones 2
// seconds apart, and the interface stays online meanwhile.
TEST(PipeInterface, MissingProgramIsTriedAgainEveryDelay) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  auto h = f.in_task(spawn(config("/nonexistent/cvn-no-such-program --flag", 2.0), f.main));
  f.rt.run_until_idle();
  const char* failed = "PipeInterface: failed to spawn subprocess";
  ASSERT_EQ(sink.count(failed), 1u);
  // Counting starts at 2 because the first try has already been logged. The fourth comes 6 seconds
  // after the first.
  for (std::size_t tries = 2; tries <= 4; ++tries) {
    f.rt.advance(2s - 1ms);
    EXPECT_EQ(sink.count(failed), tries - 1);
    f.rt.advance(1ms);
    EXPECT_EQ(sink.count(failed), tries);
  }
  EXPECT_EQ(sink.count("PipeInterface: subprocess spawned"), 0u);
  EXPECT_TRUE(h.online->load());
  tear_down(h);
}

// Zero, a fraction and a negative delay are all raised to one second, so a command that keeps
// failing cannot spin: still one try after 999 ms, the second at 1,000 ms.
TEST(PipeInterface, RespawnWaitsAtLeastOneSecond) {
  for (const double delay : {0.0, 0.25, -3.0}) {
    SCOPED_TRACE(delay);
    log::MemorySink sink(log::Level::Info);
    Fixture f;
    auto h = f.in_task(spawn(config("/nonexistent/cvn-no-such-program", delay), f.main));
    f.rt.run_until_idle();
    const char* failed = "PipeInterface: failed to spawn subprocess";
    ASSERT_EQ(sink.count(failed), 1u);
    f.rt.advance(1s - 1ms);
    EXPECT_EQ(sink.count(failed), 1u);
    f.rt.advance(1ms);
    EXPECT_EQ(sink.count(failed), 2u);
    tear_down(h);
  }
}

// A command without words is not retried: the task ends after one log line, and this path leaves
// the online flag set.
TEST(PipeInterface, BlankCommandStartsNothing) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  auto h = f.in_task(spawn(config(" \t "), f.main));
  f.rt.run_until_idle();
  EXPECT_TRUE(h.task.is_finished());
  EXPECT_EQ(sink.count("PipeInterface: empty command"), 1u);
  EXPECT_TRUE(h.online->load());
  EXPECT_TRUE(children_of_self().empty());
}

// A script file run by the shell, for children whose behaviour needs more than one word.
std::string script(const std::string& name, const std::string& body) {
  // The pid keeps simultaneous runs of the tests apart. The path goes into a command that is split
  // at white space, so it must not contain any.
  const auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".sh");
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // a shell reads it.
  std::ofstream(path) << body;
  return path.string();
}

TEST(PipeInterface, FailedWriteStillCountsItsFrameAndTheRunGoesOn) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  // The child closes its input, tells us with one frame, and keeps running.
  const std::string path = script("cvn-pipe-closed-stdin", "exec 0<&-\nprintf '\\176\\001\\176'\nexec sleep 1000\n");
  auto h = f.in_task(spawn(config("/bin/sh " + path), f.main));
  ASSERT_TRUE(test::register_handle(f.main, h));
  // The packet is printed after the input was closed, so the write below must fail. Without this
  // wait it could still land in the pipe's buffer and succeed.
  ASSERT_TRUE(f.rt.run_until([&] { return f.actor.inbound.size() == 1; }, 0ms));
  ASSERT_TRUE(h.outbound_queue.try_send(make_shared_bytes(Bytes(10, 0x42))));
  ASSERT_TRUE(f.rt.run_until([&] { return sink.count("PipeInterface: write error") == 1; }, 0ms));
  // Ten plain bytes and two flags.
  EXPECT_EQ(h.tx_bytes->load(), 12u);
  EXPECT_FALSE(h.task.is_finished());
  EXPECT_EQ(sink.count("PipeInterface: subprocess stdout EOF"), 0u);
  tear_down(h);
  EXPECT_TRUE(f.rt.run_until([] { return children_of_self().empty(); }, 0ms));
  std::filesystem::remove(path);
}

TEST(PipeInterface, ClosedActorChannelStopsTheChildAndTheInterface) {
  log::MemorySink sink(log::Level::Info);
  Fixture f;
  auto h = f.in_task(spawn(config("cat"), f.main));
  ASSERT_TRUE(test::register_handle(f.main, h));
  f.rt.run_until_idle();
  // With the actor's task gone nobody receives packets, but the interface notices this when it
  // next has one to deliver.
  f.actor_task.abort();
  f.rt.run_until_idle();
  // The child echoes this packet, and handing it on is what runs into the closed channel.
  ASSERT_TRUE(h.outbound_queue.try_send(make_shared_bytes(Bytes{1, 2, 3})));
  ASSERT_TRUE(f.rt.run_until([&] { return h.task.is_finished(); }, 0ms));
  EXPECT_EQ(sink.count("transport channel closed"), 1u);
  // No teardown was called, so the interface has cleared the flag itself.
  EXPECT_FALSE(h.online->load());
  EXPECT_TRUE(f.rt.run_until([] { return children_of_self().empty(); }, 0ms));
  EXPECT_EQ(sink.count("PipeInterface: subprocess spawned"), 1u);
}

}  // namespace
}  // namespace cvn::interface::pipe_test
