// Control requests per second over the abstract local carrier: connect, the two-way challenge, one
// link-count request answered by a routing actor's query loop, close. Next to it, in the same
// binary, the raw socket round trip of the same shape: connect, the same request frame written, an
// answer of the same size read back from an echo listener, close.
//
// On a shared machine the two, run one after the other, see different loads, and their ratio moved
// from 0.13 to 1.2 between runs. `BM_RpcAgainstRawPaired` measures them in pairs instead: a short
// burst of control exchanges and one of raw round trips, back to back (which goes first alternates),
// with every thread of the process held to the same CPUs, one or two (the idlest when it starts, or
// `CVN_BENCH_CPUS=a,b`). A pair's ratio is the control rate over the raw rate; the counters give the
// median over all pairs and its spread, and each pair's ratio goes to stderr.
// `BM_RpcAgainstRawPairedOtherProcess` pairs them the same way with the client half in a process of
// its own, as the status tool and attached programs are.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvn/crypto/random.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/control/control_listeners.hpp"
#include "cvn/rpc/client.hpp"

namespace {

using namespace cvn;
using namespace std::chrono_literals;
using transport::TransportMessage;

const Bytes kKey = Bytes(32, 0x5a);

std::string fresh_name(const char* what) {
  Bytes r(6);
  crypto::fill_random(r);
  return std::string(1, '\0') + "cvn/bench-" + what + "-" + platform::hex::encode(r) + "/rpc";
}

asio::awaitable<void> answer_link_count(platform::mpsc::Receiver<TransportMessage> rx) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    if (auto* rpc = std::get_if<TransportMessage::Rpc>(&m->value))
      (void)std::move(rpc->reply).send(transport::TransportQueryResponse::Count{4});
  }
}

// A control server on a fresh abstract socket whose transport answers every request with a link
// count of 4; stopped and joined when it goes.
struct LinkCountServer {
  LinkCountServer(platform::Runtime& rt, const char* what) : LinkCountServer(rt, fresh_name(what)) {}
  LinkCountServer(platform::Runtime& rt, std::string name) : socket(std::move(name)) {
    auto [tx, rx] = platform::mpsc::channel<TransportMessage>(4096).value();
    rt.spawn(answer_link_count(std::move(rx))).detach();
    server.emplace(rt.spawn(control::unix_control_listener_task(
        socket, crypto::SecretBytes(kKey), control::rpc_server::RpcBackend{tx, std::nullopt}, stop)));
  }
  LinkCountServer(const LinkCountServer&) = delete;
  LinkCountServer& operator=(const LinkCountServer&) = delete;
  ~LinkCountServer() {
    stop.trigger();
    (void)server->join_blocking();
  }
  std::string socket;
  platform::ShutdownSignal stop;
  std::optional<platform::JoinHandle<void>> server;
};

// Reads one request frame and answers with `answer`, once per connection.
asio::awaitable<void> echo_listener(platform::UnixListener listener, Bytes answer) {
  for (;;) {
    auto s = co_await listener.accept();
    if (!s) co_return;
    auto frame = co_await rpc::read_mp_frame(*s, rpc::kRequestFrameLimit);
    if (frame) (void)co_await s->write_all(answer);
  }
}

// The request frame of a link-count request and the frame of its answer, as a control server sends it.
Bytes link_count_request_frame() {
  return rpc::encode_frame(rpc::encode_request(rpc::RpcRequest::GetLinkCount{}).value()).value();
}
Bytes link_count_answer_frame() {
  return rpc::encode_frame(rpc::encode_response(rpc::RpcResponse::IntResult{4}).value()).value();
}

// A listener on a fresh abstract socket that answers every connection's request frame with a
// control server's link-count answer: the raw round trip of the same payload.
struct RawEchoServer {
  RawEchoServer(platform::Runtime& rt, const char* what) : RawEchoServer(rt, fresh_name(what)) {}
  RawEchoServer(platform::Runtime& rt, std::string name)
      : socket(std::move(name)),
        request(link_count_request_frame()),
        answer(link_count_answer_frame()),
        echo(rt.spawn(echo_listener(rt.block_on(platform::UnixListener::bind(socket)).value(), answer))) {}
  RawEchoServer(const RawEchoServer&) = delete;
  RawEchoServer& operator=(const RawEchoServer&) = delete;
  ~RawEchoServer() { echo.abort(); }
  std::string socket;
  Bytes request;
  Bytes answer;
  platform::JoinHandle<void> echo;
};

void BM_RpcGetLinkCountOverAbstractSocket(benchmark::State& state) {
  platform::log::set_level(platform::log::Level::Error);
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  const LinkCountServer server(rt, "rpc");
  const std::string& socket = server.socket;
  rt.block_on([]() -> asio::awaitable<void> { co_await platform::sleep(50ms); }());
  for (auto _ : state) {
    auto r = rt.block_on([](std::string socket) -> asio::awaitable<bool> {
      Bytes path(socket.begin(), socket.end());
      rpc::RpcRequest request = rpc::RpcRequest::GetLinkCount{};
      auto answer = co_await rpc::connect_unix_and_request(std::move(path), kKey, std::move(request), 5s);
      co_return answer.has_value();
    }(socket));
    if (!r) state.SkipWithError("exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawRoundTripOverAbstractSocket(benchmark::State& state) {
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 1});
  const RawEchoServer raw(rt, "raw");
  const std::string& socket = raw.socket;
  const Bytes& request = raw.request;
  const Bytes& answer = raw.answer;
  for (auto _ : state) {
    auto ok = rt.block_on([](std::string socket, Bytes request, std::size_t size) -> asio::awaitable<bool> {
      auto s = co_await platform::UnixStream::connect(socket);
      if (!s || !co_await s->write_all(request)) co_return false;
      Bytes back(size);
      auto got = co_await rpc::detail::fill(*s, back);
      co_return got.has_value();
    }(socket, request, answer.size()));
    if (!ok) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// --- paired ------------------------------------------------------------------------------------

// Sets the affinity of every thread the process has now; threads started later inherit the
// caller's.
bool pin_every_thread(const cpu_set_t& set) {
  bool all = true;
  std::error_code e;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", e)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
    if (sched_setaffinity(tid, sizeof set, &set) != 0) all = false;
  }
  return all && !e;
}

std::size_t thread_count() {
  std::error_code e;
  std::size_t n = 0;
  const std::filesystem::directory_iterator end;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", e); !e && it != end; it.increment(e)) ++n;
  return n;
}

// Idle ticks of each CPU so far, from /proc/stat.
std::vector<long long> idle_ticks() {
  std::vector<long long> idle;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line);
    std::string name;
    long long user = 0, nice = 0, system = 0, idle_now = 0;
    fields >> name >> user >> nice >> system >> idle_now;
    const auto cpu = static_cast<std::size_t>(std::strtol(name.c_str() + 3, nullptr, 10));
    if (idle.size() <= cpu) idle.resize(cpu + 1, 0);
    idle[cpu] = idle_now;
  }
  return idle;
}

// `CVN_BENCH_CPUS` ("3,7"), else the `count` CPUs of those allowed that were idlest over 200 ms.
cpu_set_t bench_cpus(const cpu_set_t& allowed, std::size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (const char* given = std::getenv("CVN_BENCH_CPUS"); given != nullptr && *given != '\0') {
    std::istringstream list(given);
    std::string one;
    while (std::getline(list, one, ',')) CPU_SET(static_cast<int>(std::strtol(one.c_str(), nullptr, 10)), &set);
    return set;
  }
  const auto before = idle_ticks();
  std::this_thread::sleep_for(200ms);
  const auto after = idle_ticks();
  std::vector<std::pair<long long, int>> ranked;
  for (std::size_t cpu = 0; cpu < std::min(before.size(), after.size()); ++cpu)
    if (CPU_ISSET(static_cast<int>(cpu), &allowed)) ranked.emplace_back(after[cpu] - before[cpu], static_cast<int>(cpu));
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < std::min(count, ranked.size()); ++i) CPU_SET(ranked[i].second, &set);
  if (CPU_COUNT(&set) == 0) return allowed;
  return set;
}

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `count` control exchanges in a row; the seconds they took, or a negative figure on a failure.
asio::awaitable<double> rpc_burst(std::string socket, int count) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    Bytes path(socket.begin(), socket.end());
    rpc::RpcRequest request = rpc::RpcRequest::GetLinkCount{};
    auto answer = co_await rpc::connect_unix_and_request(std::move(path), kKey, std::move(request), 5s);
    if (!answer) co_return -1.0;
  }
  co_return seconds_since(start);
}

// `count` raw round trips of the same payload in a row: connect, the request frame written, the
// answer read back.
asio::awaitable<double> raw_burst(std::string socket, Bytes request, std::size_t answer_size, int count) {
  const auto start = std::chrono::steady_clock::now();
  Bytes back(answer_size);
  for (int i = 0; i < count; ++i) {
    auto s = co_await platform::UnixStream::connect(socket);
    if (!s || !co_await s->write_all(request)) co_return -1.0;
    if (!co_await rpc::detail::fill(*s, back)) co_return -1.0;
  }
  co_return seconds_since(start);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Pairs of bursts, back to back and alternating which goes first; `rpc_once` and `raw_once` run a
// burst of `burst` requests and return its seconds (negative on a failure). Sets the counters and
// writes each pair's ratio to stderr.
template <class Rpc, class Raw>
void run_pairs(benchmark::State& state, const cpu_set_t& cpus, int burst, Rpc rpc_once, Raw raw_once) {
  std::vector<double> ratios, rpc_rates, raw_rates;
  (void)rpc_once();  // warm both paths: the first connections fault in pages and grow buffers
  (void)raw_once();
  bool rpc_first = true;
  for (auto _ : state) {
    double rpc_s = 0, raw_s = 0;
    if (rpc_first) {
      rpc_s = rpc_once();
      raw_s = raw_once();
    } else {
      raw_s = raw_once();
      rpc_s = rpc_once();
    }
    rpc_first = !rpc_first;
    if (rpc_s <= 0 || raw_s <= 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    ratios.push_back(raw_s / rpc_s);
    rpc_rates.push_back(burst / rpc_s);
    raw_rates.push_back(burst / raw_s);
  }
  std::fprintf(stderr, "pairs on CPUs %s, %d requests a burst; control/raw rate per pair:", cpu_list(cpus).c_str(),
               burst);
  for (std::size_t i = 0; i < ratios.size(); ++i) std::fprintf(stderr, "%s%.3f", i % 16 == 0 ? "\n  " : " ", ratios[i]);
  std::fprintf(stderr, "\n");
  state.counters["pairs"] = static_cast<double>(ratios.size());
  state.counters["ratio_median"] = quantile(ratios, 0.5);
  state.counters["ratio_p10"] = quantile(ratios, 0.1);
  state.counters["ratio_p90"] = quantile(ratios, 0.9);
  state.counters["rpc_per_s"] = quantile(rpc_rates, 0.5);
  state.counters["raw_per_s"] = quantile(raw_rates, 0.5);
}

// Holds every thread of the process to the CPUs the benchmark's second argument asks for while it
// lives, and gives them back after.
class PinnedCpus {
 public:
  explicit PinnedCpus(benchmark::State& state) {
    CPU_ZERO(&original_);
    CPU_ZERO(&cpus_);
    if (sched_getaffinity(0, sizeof original_, &original_) != 0) {
      state.SkipWithError("sched_getaffinity failed");
      return;
    }
    cpus_ = bench_cpus(original_, static_cast<std::size_t>(state.range(1)));
    // Threads started later take the caller's affinity as they start.
    ok_ = pin_every_thread(cpus_);
    if (!ok_) state.SkipWithError("sched_setaffinity failed");
  }
  PinnedCpus(const PinnedCpus&) = delete;
  PinnedCpus& operator=(const PinnedCpus&) = delete;
  ~PinnedCpus() { (void)pin_every_thread(original_); }
  bool ok() const { return ok_; }
  const cpu_set_t& cpus() const { return cpus_; }
  void again() const { (void)pin_every_thread(cpus_); }

 private:
  cpu_set_t original_;
  cpu_set_t cpus_;
  bool ok_ = false;
};

// One iteration is one pair of bursts of `state.range(0)` requests each, on a runtime of
// `state.range(1)` worker threads held to as many CPUs. On one, every hand-over between the two ends
// is a turn of the same thread, and the ratio is one of CPU costs; on two, wake-ups count as well.
void BM_RpcAgainstRawPaired(benchmark::State& state) {
  platform::log::set_level(platform::log::Level::Error);
  const int burst = static_cast<int>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  const PinnedCpus pinned(state);
  if (!pinned.ok()) return;
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = threads, .blocking_threads = 1});
  const LinkCountServer server(rt, "paired-rpc");
  const RawEchoServer raw(rt, "paired-raw");
  rt.block_on([]() -> asio::awaitable<void> { co_await platform::sleep(50ms); }());
  pinned.again();
  run_pairs(
      state, pinned.cpus(), burst, [&] { return rt.block_on(rpc_burst(server.socket, burst)); },
      [&] { return rt.block_on(raw_burst(raw.socket, raw.request, raw.answer.size(), burst)); });
}

// The client half in a process of its own, as the status tool is, on a runtime of its own: it runs
// the bursts asked for over a socket pair (a positive count is control exchanges, a negative one raw
// round trips) and sends back the seconds each took. Forked while the benchmark process has one
// thread. A socket rather than pipes, so that a send to a child that has died is an error here and
// not a SIGPIPE that ends the whole benchmark run.
class ClientProcess {
 public:
  ClientProcess(unsigned threads, const std::string& rpc_socket, const std::string& raw_socket) {
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      int status = 0;
      try {
        serve(threads, rpc_socket, raw_socket, ends[1]);
      } catch (...) {
        status = 1;
      }
      // Neither the parent's exit handlers nor its buffered output are the child's to run.
      _exit(status);
    }
    ::close(ends[1]);
    if (pid_ < 0) {
      ::close(ends[0]);
      return;
    }
    fd_ = ends[0];
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  ~ClientProcess() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) (void)waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  double burst(int count) {
    double seconds = -1.0;
    if (send(fd_, &count, sizeof count, MSG_NOSIGNAL) != sizeof count) return -1.0;
    if (recv(fd_, &seconds, sizeof seconds, MSG_WAITALL) != sizeof seconds) return -1.0;
    return seconds;
  }

 private:
  static void serve(unsigned threads, const std::string& rpc_socket, const std::string& raw_socket, int fd) {
    platform::Runtime rt(platform::Runtime::Options{.worker_threads = threads, .blocking_threads = 1});
    const Bytes request = link_count_request_frame();
    const std::size_t answer_size = link_count_answer_frame().size();
    int count = 0;
    while (recv(fd, &count, sizeof count, MSG_WAITALL) == sizeof count) {
      const double seconds = count > 0 ? rt.block_on(rpc_burst(rpc_socket, count))
                                       : rt.block_on(raw_burst(raw_socket, request, answer_size, -count));
      if (send(fd, &seconds, sizeof seconds, MSG_NOSIGNAL) != sizeof seconds) break;
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// As `BM_RpcAgainstRawPaired`, with the client half in another process, both processes held to the
// same CPUs: each frame crosses between the two runtimes, as between the daemon and the status tool.
void BM_RpcAgainstRawPairedOtherProcess(benchmark::State& state) {
  platform::log::set_level(platform::log::Level::Error);
  const int burst = static_cast<int>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  const PinnedCpus pinned(state);
  if (!pinned.ok()) return;
  if (thread_count() != 1) {
    state.SkipWithError("the process has other threads to fork with");
    return;
  }
  const std::string rpc_socket = fresh_name("paired-rpc");
  const std::string raw_socket = fresh_name("paired-raw");
  ClientProcess client(threads, rpc_socket, raw_socket);
  if (!client.started()) {
    state.SkipWithError("fork failed");
    return;
  }
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = threads, .blocking_threads = 1});
  const LinkCountServer server(rt, rpc_socket);
  const RawEchoServer raw(rt, raw_socket);
  rt.block_on([]() -> asio::awaitable<void> { co_await platform::sleep(50ms); }());
  pinned.again();
  run_pairs(
      state, pinned.cpus(), burst, [&] { return client.burst(burst); }, [&] { return client.burst(-burst); });
}

// --- for a tracer --------------------------------------------------------------------------------

// One burst of `kTracedBurst` exchanges (or raw round trips) in one coroutine, as the paired bursts
// run them, on a runtime of `state.range(0)` worker threads: under `strace -f -c` the system calls
// of the run over `kTracedBurst` are those of one exchange, give or take the set-up's few hundred.
constexpr int kTracedBurst = 2000;

void BM_RpcBurstForTracing(benchmark::State& state) {
  platform::log::set_level(platform::log::Level::Error);
  platform::Runtime rt(
      platform::Runtime::Options{.worker_threads = static_cast<unsigned>(state.range(0)), .blocking_threads = 1});
  const LinkCountServer server(rt, "traced-rpc");
  const std::string& socket = server.socket;
  rt.block_on([]() -> asio::awaitable<void> { co_await platform::sleep(50ms); }());
  for (auto _ : state)
    if (rt.block_on(rpc_burst(socket, kTracedBurst)) <= 0) state.SkipWithError("exchange failed");
  state.SetItemsProcessed(kTracedBurst);
}

void BM_RawBurstForTracing(benchmark::State& state) {
  platform::Runtime rt(
      platform::Runtime::Options{.worker_threads = static_cast<unsigned>(state.range(0)), .blocking_threads = 1});
  const RawEchoServer raw(rt, "traced-raw");
  const std::string& socket = raw.socket;
  const Bytes& request = raw.request;
  const Bytes& answer = raw.answer;
  for (auto _ : state)
    if (rt.block_on(raw_burst(socket, request, answer.size(), kTracedBurst)) <= 0)
      state.SkipWithError("round trip failed");
  state.SetItemsProcessed(kTracedBurst);
}

// 200 pairs of 16-request bursts, on one CPU and on two.
void paired_runs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"burst", "cpus"})
      ->Args({16, 1})
      ->Args({16, 2})
      ->Iterations(200)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RpcAgainstRawPaired)->Apply(paired_runs);
BENCHMARK(BM_RpcAgainstRawPairedOtherProcess)->Apply(paired_runs);
BENCHMARK(BM_RpcGetLinkCountOverAbstractSocket)->UseRealTime();
BENCHMARK(BM_RawRoundTripOverAbstractSocket)->UseRealTime();
BENCHMARK(BM_RpcBurstForTracing)->ArgName("threads")->Arg(1)->Arg(2)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawBurstForTracing)->ArgName("threads")->Arg(1)->Arg(2)->Iterations(1)->UseRealTime();

}  // namespace
