/*
 * Carries an interface's packets through a command's stdin and stdout, and starts the command
 * again after a delay when its output ends. spawn_pipe_interface launches main_task, which makes
 * one Run per subprocess. Going out, packets pass from the interface's shared queue through the
 * relay into that run's writer queue, and writer_task frames them for stdin; coming in,
 * read_output deframes stdout and delivers to the transport. The end of stdout, not of the writer,
 * ends a run. The `online` flag and byte counters are shared with the returned handle.
 */
#include "cvn/interface/pipe.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "cvn/interface/hdlc.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::pipe {

namespace log = platform::log;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Held by value in main_task's frame, so it lives as long as the task. `clock` is a plain pointer
// to the caller's object, which has to outlive the task.
struct PipeContext {
  PipeInterfaceConfig config;
  std::uint64_t interface_id;
  transport::InterfaceTransportSender sender;
  SharedFlag online;
  SharedCounter rx_bytes;
  SharedCounter tx_bytes;
  // Outlives the single run: packets queued while no subprocess is up wait here for the next run's
  // relay.
  SharedOutboundReceiver outbound;
  const platform::Clock* clock;
};

asio::awaitable<void> reap(platform::ChildProcess child) { (void)co_await child.wait(); }

// One subprocess run: the child and the two tasks that feed it. Whatever is still running when the
// run goes is stopped, also when the interface's task is stopped in the middle of a run, so no
// subprocess outlives its interface or stays unreaped.
struct Run {
  std::optional<platform::ChildProcess> child;
  platform::JoinHandle<void> relay;
  platform::JoinHandle<void> writer;

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    // A destructor cannot await, so the tasks are only told to stop. After an early return of
    // main_task these handles may still be empty.
    relay.abort();
    writer.abort();
    if (!child) return;
    (void)child->kill();
    // The reaper's wait keeps the runtime aware of the exit; without a runtime the handle's own
    // background reaping collects the child.
    platform::spawn_detached_if_current(reap(std::move(*child)));
  }

  // The orderly end: the relay, then the writer, then the subprocess, each waited for.
  asio::awaitable<void> stop() {
    // The join makes sure this relay has let go of the shared outbound receiver before the next
    // run's relay asks for it.
    relay.abort();
    if (relay.valid()) (void)co_await relay.join();
    writer.abort();
    if (writer.valid()) (void)co_await writer.join();
    if (!child) co_return;
    // Waiting only after a kill that went through keeps stop() from hanging on a child that still
    // runs.
    if (child->kill()) (void)co_await child->wait();
    child.reset();  // a child the signal missed is reaped in the background
  }
};

asio::awaitable<void> writer_task(platform::ChildStdin in, OutboundReceiver queue, SharedFlag online,
                                  SharedCounter tx_bytes) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) co_return;
    if (!online->load()) co_return;
    const Bytes frame = hdlc::frame(**packet);
    // Counts whole frames, HDLC overhead included, and does so before the write, so a frame whose
    // write fails is counted too.
    tx_bytes->fetch_add(frame.size(), std::memory_order_relaxed);
    if (auto w = co_await in.write_all(frame); !w) {
      log::warn("PipeInterface: write error", {{"error", w.error().message()}});
      co_return;
    }
  }
}

// Reads the subprocess's output until it ends; false when the actor's channel closed.
asio::awaitable<bool> read_output(platform::ChildStdout& out, const PipeContext& c) {
  // New for each run, so half a frame left by a dead subprocess is not joined to the next one's
  // output; within a run it carries partial frames from read to read.
  FrameStream frames(StreamFraming::Hdlc);
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (;;) {
    auto n = co_await out.read(buf);
    if (!n) {
      log::warn("PipeInterface: read error", {{"error", n.error().message()}});
      co_return true;
    }
    if (*n == 0) {
      log::info("PipeInterface: subprocess stdout EOF");
      co_return true;
    }
    c.rx_bytes->fetch_add(*n, std::memory_order_relaxed);
    if (!co_await deframe_and_deliver(frames, ByteSpan(buf.data(), *n), c.sender)) {
      log::warn("transport channel closed", {{"id", c.interface_id}});
      co_return false;
    }
  }
}

asio::awaitable<void> main_task(PipeContext c) {
  // Below the floor (or not a number) the floor applies.
  const double delay_secs = c.config.respawn_delay >= kMinRespawnDelay ? c.config.respawn_delay : kMinRespawnDelay;
  const platform::Duration delay = platform::duration_from_secs_f64(delay_secs);
  for (;;) {
    if (!c.online->load()) co_return;
    auto words = split_command(c.config.command);
    if (words.empty()) {
      log::error("PipeInterface: empty command");
      co_return;
    }
    auto started = co_await platform::ChildProcess::spawn(std::move(words));
    if (!started) {
      log::warn("PipeInterface: failed to spawn subprocess", {{"error", started.error().message()}});
      co_await platform::sleep(delay, *c.clock);
      continue;
    }
    log::info("PipeInterface: subprocess spawned", {{"name", c.config.name}, {"cmd", c.config.command}});
    // Declared inside the loop so that each way out of this pass, including the early returns
    // below and cancellation at an await, runs its destructor.
    Run run;
    run.child.emplace(std::move(*started));
    auto out = run.child->take_stdout();
    if (!out) {
      log::error("PipeInterface: no stdout from subprocess");
      co_return;
    }
    auto in = run.child->take_stdin();
    if (!in) {
      log::error("PipeInterface: no stdin for subprocess");
      co_return;
    }
    // A fresh queue per run: packets the relay has moved into it but the writer has not sent are
    // dropped with the run.
    auto writer_queue = platform::mpsc::channel<SharedBytes>(kWriterQueue);
    auto [writer_tx, writer_rx] = std::move(*writer_queue);  // capacity is a positive constant
    run.writer = platform::spawn(writer_task(std::move(*in), std::move(writer_rx), c.online, c.tx_bytes));
    run.relay = platform::spawn(outbound_relay(c.outbound, std::move(writer_tx)));
    const bool actor_open = co_await read_output(*out, c);
    if (!actor_open) c.online->exchange(false);
    co_await run.stop();
    // Checked before the wait so that an interface taken offline ends without it; the check at the
    // top of the loop catches a change during the wait.
    if (!actor_open || !c.online->load()) co_return;
    log::info("PipeInterface: respawning subprocess", {{"name", c.config.name}, {"delay", delay_secs}});
    co_await platform::sleep(delay, *c.clock);
  }
}

}  // namespace

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && is_space(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && !is_space(command[i])) ++i;
    // Trailing blanks give an empty last pass: for `nc` plus one space the second pass has start =
    // i = 3 and adds nothing. A blank command thus yields no words, which main_task treats as an
    // error.
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  return words;
}

InterfaceHandle spawn_pipe_interface(PipeInterfaceConfig config, transport::TransportMessageSender transport,
                                     std::uint64_t interface_id, const platform::Clock& clock) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  auto online = std::make_shared<std::atomic<bool>>(true);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto queue = platform::mpsc::channel<SharedBytes>(kOutboundQueue);
  auto [queue_tx, queue_rx] = std::move(*queue);  // capacity is a positive constant
  auto outbound = std::make_shared<platform::AsyncMutex<OutboundReceiver>>(std::move(queue_rx));
  // These copies come before `config` and `sender` are moved into the task's context, after which
  // neither may be read.
  std::string name = config.name;
  const InterfaceMode mode = config.mode;
  transport::InterfaceOwner owner = sender.owner();
  auto task = platform::spawn(
      main_task(PipeContext{std::move(config), interface_id, std::move(sender), online, rx, tx, std::move(outbound),
                            &clock}));
  return InterfaceHandle{
      .parent_interface_id = std::nullopt,
      .name = std::move(name),
      .owner = std::move(owner),
      .online = std::move(online),
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = kBitrate,
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{kPacketMtu, kHardwareMtu, false},
      .mtu = kHardwareMtu,
      .mode = mode,
  };
}

}  // namespace cvn::interface::pipe
