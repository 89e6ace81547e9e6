// The built daemon's one-shot send. Mostly between two namespaces joined by a veth pair: B a
// running daemon whose stack serves TCP and whose hook copies each saved message out, A only
// `--send` through a stack that is B's client. Each run of A has a daemon directory of its own, so
// it starts without B's key and learns it through its own path request. The faults found before
// anything is sent, and an interrupt during the start-up, need a single daemon only; an interrupt
// while the stack itself is starting is raised inside a death test's child, at the stack's pause.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/netns.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"
#include "cvn/test/tool_process.hpp"
#include "epistra/daemon/entry.hpp"
#include "epistra/daemon/epistrad_cli.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"

namespace epistrad_send_test {
namespace {

namespace fs = std::filesystem;
using cvn::test::put_text;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;

const std::string kEpistrad = EPISTRAD_BINARY;

// The daemon's own `config`: the given sections, in the daemon directory.
void write_epistrad_config(const fs::path& dir, std::string_view text) {
  fs::create_directories(dir);
  put_text(dir / "config", text);
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What A printed: its log and result lines on standard output, its errors on standard error.
struct SendRun {
  int status = -1;
  std::string out;
  std::string err;
};

class SendPair {
 public:
  SendPair() : ns_a_("esa"), ns_b_("esb"), veth_(ns_a_, ns_b_) {}

  // Empty when the pair is ready; the reason to skip otherwise.
  std::string unavailable() const {
    if (!ns_a_.made() || !ns_b_.made()) return "cannot make network namespaces here (ip netns add failed)";
    if (!veth_.made()) return "cannot join the namespaces with a veth pair";
    return {};
  }

  const cvn::test::NetNamespace& ns_a() const { return ns_a_; }
  const cvn::test::NetNamespace& ns_b() const { return ns_b_; }
  fs::path root() const { return tmp_.path(); }
  fs::path received() const { return tmp_.path() / "received"; }
  fs::path daemon_b() const { return tmp_.path() / "epistrad-b"; }
  fs::path stack_b() const { return tmp_.path() / "stack-b"; }

  // B's directories: a TCP server on its veth end, the hook and the extra `[epistra]` lines.
  void prepare_b(std::string_view epistra_lines = "") const {
    cvn::test::write_cvnd_config(
        stack_b(), cvn::test::cvnd_node_config(
                       fmt::format("eps-b-{}-{}", ::getpid(), ++instances_), "",
                       fmt::format("  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                                   "    listen_ip = {}\n    listen_port = 4243\n",
                                   veth_.b_address())));
    fs::create_directories(received());
    const fs::path hook = tmp_.path() / "hook.sh";
    put_text(hook, fmt::format("#!/bin/sh\ncp \"$1\" '{}/'\necho \"$1\" >> '{}/paths'\n", received().string(),
                               tmp_.path().string()));
    fs::permissions(hook, fs::perms::owner_all);
    write_epistrad_config(daemon_b(), fmt::format("[epistra]\n  announce_at_start = yes\n  on_inbound = {}\n{}",
                                                  hook.string(), epistra_lines));
  }

  std::vector<std::string> b_args() const { return {"--cvnconfig", stack_b().string()}; }

  // B's delivery destination, as lower-case hex.
  std::string b_destination() const {
    auto identity = cvn::identity::Identity::from_file((daemon_b() / "identity").string());
    if (!identity) return {};
    return cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity->hash()).to_hex();
  }

  // A fresh daemon directory and stack for one run of A (client of B's server); its argv.
  std::vector<std::string> a_argv(const std::string& tag, const std::vector<std::string>& send_args) const {
    const fs::path stack = tmp_.path() / ("stack-a-" + tag);
    cvn::test::write_cvnd_config(
        stack, cvn::test::cvnd_node_config(fmt::format("eps-a-{}-{}", ::getpid(), ++instances_), "",
                                           fmt::format("  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                                       "    target_host = {}\n    target_port = 4243\n",
                                                       veth_.b_address())));
    // Announcing at start waits for the interface, so the path request finds the link up.
    write_epistrad_config(daemon_a(tag), "[epistra]\n  announce_at_start = yes\n");
    std::vector<std::string> argv{kEpistrad, "--config", daemon_a(tag).string(), "--cvnconfig", stack.string()};
    argv.insert(argv.end(), send_args.begin(), send_args.end());
    return argv;
  }
  fs::path daemon_a(const std::string& tag) const { return tmp_.path() / ("epistrad-a-" + tag); }

  asio::awaitable<SendRun> run_a(std::string tag, std::vector<std::string> send_args) const {
    auto r = co_await cvn::test::run_tool_within(a_argv(tag, send_args), tmp_.path() / ("err-" + tag), &ns_a_);
    co_return SendRun{r.status, std::move(r.out), std::move(r.err)};
  }

 private:
  cvn::test::NetNamespace ns_a_;
  cvn::test::NetNamespace ns_b_;
  cvn::test::VethPair veth_;
  cvn::test::TempDir tmp_;
  mutable int instances_ = 0;
};

// The saved message files B's hook copied out, newest last.
std::vector<fs::path> received_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  std::sort(out.begin(), out.end(), [](const fs::path& l, const fs::path& r) {
    return fs::last_write_time(l) < fs::last_write_time(r);
  });
  return out;
}

bool is_message_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() != 68 || path.extension() != ".epm") return false;
  return name.substr(0, 64).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The `--send` arguments of each run of A (built outside the coroutines: braced lists of strings
// inside a coroutine body do not compile with every supported compiler).
std::vector<std::string> send_args(std::string_view row, const std::string& dest, const fs::path& body = {}) {
  if (row == "plain") return {"--send", dest, "hello"};
  if (row == "fields") return {"--send", dest, "hi", "--send-fields-json", R"({"1":"aGVsbG8=","42":"AAECA/8="})"};
  if (row == "json") return {"--send", dest, "x", "--send-fields-json", "{"};
  if (row == "empty") return {"--send", dest};
  if (row == "timeout") return {"--send", dest, "x", "--send-timeout-secs", "0"};
  if (row == "direct") {
    return {"--send", dest, "--send-method", "direct", "--send-file", body.string(), "--send-timeout-secs", "60"};
  }
  if (row == "file-wins") return {"--send", dest, "not this text", "--send-file", body.string()};
  return {"--send", dest, "nobody reads this"};
}

// Failures that end the send with status 1 after the complete start-up.
struct Failing {
  std::string tag;
  std::string after;     // a log line the failure comes after
  std::string expected;  // in A's log or standard error
};
std::vector<Failing> failing_rows() {
  return {
      {"json", "sending message...", "--send-fields-json: "},
      {"empty", "EPISTRA router initialized", "--send requires CONTENT unless --send-file is provided"},
      {"timeout", "message send timed out before delivery completed",
       "Error: send timed out (delivery was not confirmed)\n"},
  };
}

struct ResourceRow {
  std::string tag;
  std::string b_lines;
  int status;
  std::string a_expected;  // on A's standard output (status 0) or standard error (1)
  std::string b_expected;
};
std::vector<ResourceRow> resource_rows() {
  return {
      {"taken", "  delivery_transfer_max_accepted_size = 1000\n", 0, "Message sent to ",
       "resource transfer completed on link"},
      {"refused", "  delivery_transfer_max_accepted_size = 1\n", 1, "Error: link delivery failed: resource rejected\n",
       ""},
  };
}

const std::array<int, 2> kSignals{SIGINT, SIGTERM};

TEST(EpistradSend, AMessageReachesTheOtherDaemonSignedWithItsFieldsAndTheFailuresEndWithStatusOne) {
  SendPair pair;
  if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
  pair.prepare_b();
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const SendPair* p) -> asio::awaitable<void> {
    CvndNode b;
    if (!co_await b.start(kEpistrad, p->daemon_b(), p->b_args(), &p->ns_b())) co_return;
    EXPECT_TRUE(co_await b.wait_for("Startup announce sent", 60s)) << b.output();
    const std::string dest = p->b_destination();
    EXPECT_EQ(dest.size(), 32u);

    // A plain send: A learns B's key through its path request, B's hook gets the message file.
    const SendRun plain = co_await p->run_a("plain", send_args("plain", dest));
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("Message sent to " + dest + "\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("no announce received"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("sending anyway"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("EPISTRA Daemon stopped"), std::string::npos) << plain.out;
    auto files = received_files(p->received());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() == 1) {
      EXPECT_TRUE(is_message_file_name(files[0])) << files[0];
      const cvn::Bytes paths = cvn::test::get_file(p->root() / "paths");
      const std::string hooked(paths.begin(), paths.end());
      EXPECT_NE(hooked.find("storage/messages/" + files[0].filename().string()), std::string::npos) << hooked;
      const auto check = cvn::test::run_python("epistra_send_check.py",
                                               fmt::format("verify '{}' '{}' {}", files[0].string(),
                                                           (p->daemon_a("plain") / "identity").string(), dest));
      // Besides the content, only the reply ticket every send carries (field 12).
      EXPECT_EQ(check.output.rfind("verified\ncontent 68656c6c6f\nfield 12 [", 0), 0u) << check.output;
    }

    // The destination in brackets and upper case, with two custom fields.
    const std::string bracketed = "<" + upper(dest) + ">";
    const SendRun fielded = co_await p->run_a("fields", send_args("fields", bracketed));
    EXPECT_EQ(fielded.status, 0) << fielded.out << fielded.err;
    EXPECT_NE(fielded.out.find("Message sent to " + upper(dest) + "\n"), std::string::npos) << fielded.out;
    EXPECT_NE(fielded.out.find("attaching custom fields to --send"), std::string::npos) << fielded.out;
    files = received_files(p->received());
    EXPECT_EQ(files.size(), 2u);
    if (files.size() == 2) {
      const auto check = cvn::test::run_python("epistra_send_check.py",
                                               fmt::format("verify '{}' '{}' {}", files[1].string(),
                                                           (p->daemon_a("fields") / "identity").string(), dest));
      EXPECT_NE(check.output.find("verified\ncontent 6869\n"), std::string::npos) << check.output;
      EXPECT_NE(check.output.find("field 1 68656c6c6f\n"), std::string::npos) << check.output;
      EXPECT_NE(check.output.find("field 42 00010203ff\n"), std::string::npos) << check.output;
    }

    // Failures that end the send with status 1 after the complete start-up; nothing more arrives.
    const std::vector<Failing> failing = failing_rows();
    for (const auto& f : failing) {
      // (No scoped trace: the coroutine may resume on another thread; the run's output names it.)
      const SendRun run = co_await p->run_a(f.tag, send_args(f.tag, dest));
      EXPECT_EQ(run.status, 1) << f.tag << ": " << run.out << run.err;
      const std::string all = run.out + run.err;
      const auto after = run.out.find(f.after);
      EXPECT_NE(after, std::string::npos) << run.out;
      EXPECT_NE(all.find(f.expected), std::string::npos) << f.tag << ": " << all;
      if (run.out.find(f.expected) != std::string::npos) {
        EXPECT_GT(run.out.find(f.expected), after) << run.out;
      }
      EXPECT_EQ(run.out.find("Message sent to"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("EPISTRA Daemon stopped"), std::string::npos) << run.out;
    }
    EXPECT_EQ(received_files(p->received()).size(), 2u);

    // A sent message whose router state A cannot keep at shutdown: printed as sent, status 1. Its
    // content is the file's, not the text given beside it.
    fs::create_directories(p->daemon_a("unsaved") / "storage/epistra/local_deliveries");
    put_text(p->root() / "wins.txt", "file");
    const SendRun unsaved = co_await p->run_a("unsaved", send_args("file-wins", dest, p->root() / "wins.txt"));
    EXPECT_EQ(unsaved.status, 1) << unsaved.out << unsaved.err;
    EXPECT_NE(unsaved.out.find("Message sent to " + dest + "\n"), std::string::npos) << unsaved.out;
    EXPECT_LT(unsaved.out.find("Message sent to "), unsaved.out.find("EPISTRA Daemon stopped")) << unsaved.out;
    files = received_files(p->received());
    EXPECT_EQ(files.size(), 3u);
    if (files.size() == 3) {
      const auto check = cvn::test::run_python("epistra_send_check.py",
                                               fmt::format("verify '{}' '{}' {}", files[2].string(),
                                                           (p->daemon_a("unsaved") / "identity").string(), dest));
      EXPECT_EQ(check.output.rfind("verified\ncontent 66696c65\n", 0), 0u) << check.output;
    }

    EXPECT_EQ(co_await b.stop(SIGINT), exited(0)) << b.output();
  }(&pair));
}

// 20 KiB sent directly travel as a link resource to a B that takes transfers of up to 1 MB; a B
// that takes at most 1000 bytes (the default) refuses it, and A reports the failed link delivery.
TEST(EpistradSend, ADirectResourceIsDeliveredAndARefusedOneFailsTheSend) {
  SendPair pair;
  if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path file = pair.root() / "body.txt";
  put_text(file, std::string(20 * 1024, 'r'));
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const SendPair* p, fs::path body) -> asio::awaitable<void> {
    const std::vector<ResourceRow> rows = resource_rows();
    std::string dest_of_taken;
    for (const auto& row : rows) {
      p->prepare_b(row.b_lines);
      CvndNode b;
      if (!co_await b.start(kEpistrad, p->daemon_b(), p->b_args(), &p->ns_b())) co_return;
      EXPECT_TRUE(co_await b.wait_for("Startup announce sent", 60s)) << b.output();
      const std::string dest = p->b_destination();
      if (row.status == 0) dest_of_taken = dest;
      const SendRun run = co_await p->run_a(row.tag, send_args("direct", dest, body));
      EXPECT_EQ(run.status, row.status) << row.tag << ": " << run.out << run.err;
      EXPECT_NE((row.status == 0 ? run.out : run.err).find(row.a_expected), std::string::npos) << run.out << run.err;
      if (!row.b_expected.empty()) {
        EXPECT_TRUE(co_await b.wait_for(row.b_expected, 10s)) << b.output();
      }
      EXPECT_EQ(co_await b.stop(SIGINT), exited(0)) << b.output();
    }
    const auto files = received_files(p->received());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() == 1) {
      const auto check = cvn::test::run_python(
          "epistra_send_check.py", fmt::format("verify '{}' '{}' {}", files[0].string(),
                                               (p->daemon_a("taken") / "identity").string(), dest_of_taken));
      std::string content_hex;
      for (int i = 0; i < 20 * 1024; ++i) content_hex += "72";
      EXPECT_EQ(check.output.rfind("verified\ncontent " + content_hex + "\nfield 12 [", 0), 0u) << check.output;
    }
  }(&pair, file));
}

// A send interrupted during its queue drain, by SIGINT and in another run by SIGTERM: the shutdown
// runs in order and the status is 1. The recipient is not there and unknown, so the wait ends with
// its warning and the message is queued anyway.
TEST(EpistradSend, ASignalDuringTheQueueDrainEndsTheSendWithStatusOne) {
  SendPair pair;
  if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const SendPair* p) -> asio::awaitable<void> {
    for (const int signo : kSignals) {
      const std::string tag = signo == SIGINT ? "int" : "term";
      auto argv = p->a_argv(tag, send_args("unknown", std::string(32, 'c')));
      // No one serves A's interface here: announcing at start would wait 30 s for it.
      write_epistrad_config(p->daemon_a(tag), "[epistra]\n  announce_at_start = no\n");
      CvndNode a;
      const std::vector<std::string> extra(argv.begin() + 3, argv.end());
      if (!co_await a.start(kEpistrad, p->daemon_a(tag), extra, &p->ns_a())) co_return;
      EXPECT_TRUE(co_await a.wait_for("no announce received for destination in 15s; sending anyway", 60s))
          << a.output();
      EXPECT_EQ(co_await a.stop(signo), exited(1)) << "signal " << signo << ": " << a.output();
      const std::string& out = a.output();
      const auto interrupted = out.find("message send interrupted by shutdown");
      const auto down = out.find("EPISTRA Daemon shutting down");
      const auto stopped = out.find("EPISTRA Daemon stopped");
      EXPECT_NE(interrupted, std::string::npos) << "signal " << signo << ": " << out;
      EXPECT_NE(stopped, std::string::npos) << out;
      EXPECT_LT(interrupted, down) << out;
      EXPECT_LT(down, stopped) << out;
      EXPECT_EQ(out.find("Message sent to"), std::string::npos) << out;
    }
  }(&pair));
}

// A recipient that never answers and whose key A does not know: the wait ends with its warning,
// the message is queued anyway, and the router's give-up is the send's failure.
TEST(EpistradSend, AnUnknownRecipientIsSentToAnywayAndFailsOnceTheAttemptsAreExhausted) {
  SendPair pair;
  if (const auto why = pair.unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto argv = pair.a_argv("gone", send_args("unknown", std::string(32, 'd')));
  write_epistrad_config(pair.daemon_a("gone"), "[epistra]\n  announce_at_start = no\n");
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on([](const SendPair* p, std::vector<std::string> args) -> asio::awaitable<void> {
    auto r = co_await cvn::test::run_tool_within(std::move(args), p->root() / "err-gone", &p->ns_a());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto waited = r.out.find("no announce received for destination in 15s; sending anyway");
    const auto requeued = r.out.find("re-queuing EPISTRA message after path request");
    EXPECT_NE(waited, std::string::npos) << r.out;
    EXPECT_NE(requeued, std::string::npos) << r.out;
    EXPECT_LT(waited, requeued) << r.out;
    EXPECT_EQ(r.err, "Error: link delivery failed: delivery attempts exhausted\n");
    EXPECT_NE(r.out.find("EPISTRA Daemon stopped"), std::string::npos) << r.out;
  }(&pair, std::move(argv)));
}

// Faults of the content and the destination, each found after the complete start-up of a daemon
// without interfaces: status 1, the fault's log line, nothing sent.
struct InputFault {
  std::string tag;
  std::vector<std::string> send;
  std::string expected;
};
std::vector<InputFault> input_faults(const fs::path& dir) {
  const std::string dest(32, 'e');
  return {
      {"missing-file", {"--send", dest, "--send-file", (dir / "absent.txt").string()}, "failed to read --send-file"},
      {"not-utf8", {"--send", dest, "--send-file", (dir / "latin1.txt").string()},
       "stream did not contain valid UTF-8"},
      {"short-hash", {"--send", "abc", "text"}, "destination hash must be 32 hex characters"},
      {"not-hex", {"--send", std::string(31, 'e') + "g", "text"}, "invalid destination hash: "},
  };
}

TEST(EpistradSend, ContentAndDestinationFaultsEndTheSendWithStatusOne) {
  cvn::test::TempDir tmp;
  put_text(tmp.path() / "latin1.txt", "caf\xe9");
  const auto rows = input_faults(tmp.path());
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    const fs::path daemon = tmp.path() / ("epistrad-" + row.tag);
    const fs::path stack = tmp.path() / ("stack-" + row.tag);
    cvn::test::write_cvnd_config(stack, cvn::test::cvnd_node_config(fmt::format("eps-{}-{}", row.tag, ::getpid())));
    write_epistrad_config(daemon, "[epistra]\n  announce_at_start = no\n");
    std::vector<std::string> argv{kEpistrad, "--config", daemon.string(), "--cvnconfig", stack.string()};
    argv.insert(argv.end(), row.send.begin(), row.send.end());
    const auto r = rt.block_on(cvn::test::run_tool_within(argv, tmp.path() / ("err-" + row.tag)));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto fault = r.out.find(row.expected);
    EXPECT_NE(fault, std::string::npos) << r.out;
    EXPECT_GT(fault, r.out.find("EPISTRA router initialized")) << r.out;
    EXPECT_EQ(r.out.find("sending message..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("EPISTRA Daemon stopped"), std::string::npos) << r.out;
  }
}

// A stack of its own with no interface at all (not even the shared instance's listener, which is
// online from the moment it listens), so the start-up announce really waits for one.
constexpr std::string_view kLoneStack = "[corvane]\n  share_instance = no\n\n[logging]\n  loglevel = 4\n\n[interfaces]\n";

struct Interrupted {
  std::optional<cvn::platform::ExitStatus> status;
  std::string out;
};

// A one-shot send to an unknown recipient on a stack of the given configuration, interrupted with
// SIGINT once its log shows `moment`.
Interrupted interrupt_send_at(const fs::path& root, std::string_view stack_config, std::string moment) {
  const fs::path daemon = root / "epistrad";
  const fs::path stack = root / "stack";
  cvn::test::write_cvnd_config(stack, stack_config);
  write_epistrad_config(daemon, "[epistra]\n  announce_at_start = yes\n");
  std::vector<std::string> extra{"--cvnconfig", stack.string()};
  const auto send = send_args("unknown", std::string(32, 'f'));
  extra.insert(extra.end(), send.begin(), send.end());
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  return rt.block_on([](fs::path dir, std::vector<std::string> args, std::string at) -> asio::awaitable<Interrupted> {
    CvndNode a;
    if (!co_await a.start(kEpistrad, dir, args)) co_return Interrupted{};
    EXPECT_TRUE(co_await a.wait_for(at)) << a.output();
    auto status = co_await a.stop(SIGINT);
    co_return Interrupted{status, a.output()};
  }(daemon, std::move(extra), std::move(moment)));
}

// An interrupt while the start-up waits for an interface: no send starts, and the daemon's ordinary
// shutdown ends the process with status 0.
TEST(EpistradSend, AnInterruptDuringTheStartUpMeansNoSendAndStatusZero) {
  cvn::test::TempDir tmp;
  // The wait lasts 30 s: the interrupt lands in it however late the signal comes.
  const Interrupted run = interrupt_send_at(tmp.path(), kLoneStack, "Waiting for interfaces to come online before announcing...");
  EXPECT_EQ(run.status, exited(0)) << run.out;
  EXPECT_NE(run.out.find("Cvn initialized: mode=Standalone, interfaces=0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Startup announce cancelled by shutdown"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Startup announce sent"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("No online interface detected"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("sending message..."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("EPISTRA Daemon stopped"), std::string::npos) << run.out;
}

// On a stack that serves the shared instance its listener is an online interface, so the start-up
// announce goes out at once and the send begins: an interrupt then falls in the wait for the
// recipient's key, which ends the send with status 1 and nothing composed or queued.
TEST(EpistradSend, AnInterruptDuringTheRecipientWaitSendsNothingAndEndsWithOne) {
  cvn::test::TempDir tmp;
  // The recipient wait lasts 15 s for a key nobody announces.
  const Interrupted run =
      interrupt_send_at(tmp.path(), cvn::test::cvnd_node_config(fmt::format("eps-wait-{}", ::getpid())),
                        "sending message...");
  EXPECT_EQ(run.status, exited(1)) << run.out;
  const auto announced = run.out.find("Startup announce sent (interface online)");
  const auto sending = run.out.find("sending message...");
  const auto interrupted = run.out.find("message send interrupted by shutdown");
  const auto down = run.out.find("EPISTRA Daemon shutting down");
  EXPECT_LT(announced, sending) << run.out;
  EXPECT_LT(sending, interrupted) << run.out;
  EXPECT_LT(interrupted, down) << run.out;
  EXPECT_NE(run.out.find("EPISTRA Daemon stopped"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Startup announce cancelled by shutdown"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("sending anyway"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Message sent to"), std::string::npos) << run.out;
}

// Mirrors the log to standard error (where the death test reads it) and interrupts the process
// the moment a line holds `trigger`; removes `scratch` once the stack start is reported, since
// the process ends there without unwinding.
class InterruptingWriter final : public cvn::platform::log::Writer {
 public:
  InterruptingWriter(std::string trigger, fs::path scratch) : trigger_(std::move(trigger)), scratch_(std::move(scratch)) {}
  std::expected<void, cvn::platform::IoError> write_all(cvn::ByteSpan line) override {
    const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    if (text.find(trigger_) != std::string_view::npos) (void)::raise(SIGINT);
    if (text.find("Failed to initialize Cvn") != std::string_view::npos) {
      std::error_code ignored;
      fs::remove_all(scratch_, ignored);
    }
    return {};
  }

 private:
  std::string trigger_;
  fs::path scratch_;
};

// The daemon's start-up with `send` on a fresh stack directory holding `stack_config` (none: the
// stack writes its default and pauses before starting anything), SIGINT coming the moment a log
// line holds `interrupt_at`. Ends the process itself; 4 and 5 mean the start-up went on past the
// stack.
[[noreturn]] void start_daemon_on(const std::vector<std::string>& send, std::optional<std::string_view> stack_config,
                                  const std::string& interrupt_at) {
  const fs::path root = fs::temp_directory_path() / fmt::format("epistrad-pause-{}", ::getpid());
  const epistra::daemon::ConfigDirs dirs{root / "epistrad", root / "stack"};
  write_epistrad_config(dirs.daemon_dir, "[epistra]\n  announce_at_start = yes\n");
  fs::create_directories(dirs.stack_dir);
  if (stack_config) put_text(dirs.stack_dir / "config", *stack_config);
  auto args = epistra::daemon::Args::try_parse(send);
  if (!args) std::_Exit(3);
  cvn::platform::log::init_writer(std::make_shared<InterruptingWriter>(interrupt_at, root), false, false);
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  const int status = rt.block_on(epistra::daemon::run_daemon(*args, dirs));
  std::_Exit(status == 0 ? 4 : 5);
}

[[noreturn]] void start_interrupted_in_the_stack_pause(const std::vector<std::string>& send) {
  start_daemon_on(send, std::nullopt, "created default Corvane config; continuing after first-run grace period");
}

// A stack that refuses its own configuration drains what it started, which triggers the stack's
// stop signal although nobody sent one.
[[noreturn]] void start_on_a_stack_that_fails(const std::vector<std::string>& send) {
  start_daemon_on(send,
                  "[corvane]\n  panic_on_interface_error = yes\n[interfaces]\n  [[Broken]]\n"
                  "    type = NoSuchInterface\n    enabled = yes\n",
                  "a line no start-up logs");
}

// An interrupt while the stack is still starting is a stop, not a failed start: the send never
// begins and the process ends with status 0, as for an interrupt later in the start-up.
TEST(EpistradSendDeathTest, AnInterruptDuringTheStackStartMeansNoSendAndStatusZero) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto send = send_args("unknown", std::string(32, 'f'));
  EXPECT_EXIT(start_interrupted_in_the_stack_pause(send), ::testing::ExitedWithCode(0),
              "received shutdown signal.*Failed to initialize Cvn: .*runtime shutdown during start-up");
  GTEST_FLAG_SET(death_test_style, style);
}

// A stack that fails on its own is a failed start, with status 1, although its drain stopped it.
TEST(EpistradSendDeathTest, AStackThatFailsOnItsOwnEndsWithStatusOne) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto send = send_args("unknown", std::string(32, 'f'));
  EXPECT_EXIT(start_on_a_stack_that_fails(send), ::testing::ExitedWithCode(1),
              "Failed to initialize Cvn: .*unknown interface type: NoSuchInterface");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace epistrad_send_test
