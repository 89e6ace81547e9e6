// The Ferrox modem's writer task, its control requests and its end.
#include "cvn/interface/ferrox/writer.hpp"

#include <functional>
#include <utility>

#include "cvn/interface/ferrox_protocol.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/wire/header.hpp"

namespace cvn::interface::ferrox {

namespace log = platform::log;

namespace {

// A select source that may be absent; an absent one is never ready.
template <class S>
struct MaybeSource {
  S* source = nullptr;
  using select_item = typename S::select_item;
  struct select_arm {
    std::optional<typename S::select_arm> arm;
  };
  std::optional<select_item> select_try() { return source ? source->select_try() : std::nullopt; }
  void select_start(select_arm& a, const std::shared_ptr<platform::detail::SelectWaker>& w) {
    if (!source) return;
    // The arm is built only for a present source; an absent one registers nothing with the waker
    // and cannot end the wait.
    a.arm.emplace();
    source->select_start(*a.arm, w);
  }
};

// Takes the permit in one atomic step: true becomes false for a single caller, and a permit
// already gone gives false. Asking spends the permit, so the call belongs last in a condition.
bool take_permit(std::atomic<bool>& permit) {
  bool expected = true;
  return permit.compare_exchange_strong(expected, false);
}

std::expected<FerroxStream, platform::IoError> clone_stream(const FerroxStream& stream) {
  if (const auto* port = std::get_if<platform::SerialPort>(&stream.value())) {
    auto c = port->try_clone();
    if (!c) return std::unexpected(c.error().to_io_error());
    return FerroxStream(std::move(*c));
  }
  auto c = std::get<platform::BlockingTcpStream>(stream.value()).try_clone();
  if (!c) return std::unexpected(c.error());
  return FerroxStream(std::move(*c));
}

struct WriteDone {
  std::optional<FerroxStream> stream;  // absent after a failure: the handle is closed
  FerroxWriteResult result;
};

WriteDone worker_terminated(FerroxWritePhase phase) {
  return WriteDone{std::nullopt, std::unexpected(FerroxWriteFailure(FerroxWriteFailure::Kind::WorkerTerminated, phase))};
}

FerroxControlWriteRequest control_request(Bytes bytes, FerroxWritePhase phase,
                                          platform::oneshot::Sender<FerroxWriteResult> ack) {
  return FerroxControlWriteRequest{std::move(bytes), phase, std::move(ack)};
}

// One write on the blocking pool: all bytes, then the serial port's drain. Begun through the gate
// by the caller, ended here.
asio::awaitable<WriteDone> write_ferrox_operation(FerroxStream stream, SharedBytes bytes, FerroxWritePhase phase,
                                                  const SharedCounter* counter, std::size_t count_len,
                                                  FerroxWriteGate& gate) {
  const SharedCounter count_into = counter ? *counter : nullptr;
  auto job = platform::Runtime::current()->spawn_blocking(
      [s = std::move(stream), bytes, phase, count_into, count_len]() mutable -> WriteDone {
        if (auto w = s.write_all(*bytes); !w) return WriteDone{std::nullopt, std::unexpected(FerroxWriteFailure::write(phase, w.error()))};
        // Counted once all bytes are taken, before the drain, so a failed drain leaves them
        // counted.
        if (count_into) count_into->fetch_add(count_len);
        // Only a serial port is drained; for TCP a write ends when the socket has taken the bytes.
        if (auto* port = std::get_if<platform::SerialPort>(&s.value())) {
          if (auto d = port->drain(); !d) {
            return WriteDone{std::nullopt, std::unexpected(FerroxWriteFailure::flush(phase, d.error().to_io_error()))};
          }
        }
        return WriteDone{std::move(s), {}};
      });
  auto joined = co_await job.join();
  // Pairs with the caller's `begin_write`. It comes before the check below so that it also runs
  // when the job failed to join.
  gate.end_write();
  if (!joined) co_return worker_terminated(phase);
  co_return std::move(*joined);
}

// State the writer task shares with the `FerroxGenerationWriter` given to its owner. Both hold the
// same flags, gate and background slot, so a flag changed there is seen when the writer next
// checks it.
struct WriterShared {
  FerroxWriterContext ctx;
  bool tcp = false;
  std::shared_ptr<FerroxBackgroundSlot> background;
  SharedFlag ready_permit;
  SharedFlag cancel;
  SharedFlag idle_probe;
  std::shared_ptr<FerroxWriteGate> gate;
};

// The KISS data frame of an outbound packet, with the station-ID bookkeeping and its log line.
Bytes prepare_ferrox_packet(const Bytes& packet, const WriterShared& st, std::optional<platform::Instant>& first_tx,
                            const platform::Clock& clock) {
  const std::string id = std::to_string(st.ctx.interface_id);
  if (st.ctx.beacon) {
    // `first_tx` marks the first packet since the last beacon; later packets leave it alone, and a
    // packet equal to the beacon payload clears it. With an interval of 600 s, packets at 10 s and
    // 50 s make the beacon due at 610 s.
    if (packet == *st.ctx.beacon->payload) {
      first_tx.reset();
    } else if (!first_tx) {
      first_tx = clock.now();
    }
  }
  if (log::enabled(log::Level::Debug)) {
    if (auto h = wire::PacketHeader::unpack(packet)) {
      log::debug("Ferrox writing packet",
                 {{"id", id},
                  {"raw_len", static_cast<std::uint64_t>(packet.size())},
                  {"packet_type", static_cast<std::uint64_t>(h->first.packet_type)},
                  {"context", static_cast<std::uint64_t>(h->first.context)},
                  {"dest", platform::hex::encode(h->first.destination_hash)}});
    } else {
      log::debug("Ferrox writing packet", {{"id", id}, {"raw_len", static_cast<std::uint64_t>(packet.size())}});
    }
  }
  return kiss::frame(packet);
}

// One pass does at most one write, tried in this order: a control request, a background announce
// or the held packet, a probe. Each write leads back to the top, so control requests go ahead of
// queued packets. With nothing to write, the pass waits on the queues and timers. Packets need a
// usable, online port and, with flow control, a permit; control and probe writes do not. The
// result is an exit value, or the failure of the write that ended the loop. `clock` must outlive
// the coroutine.
asio::awaitable<FerroxWriterOutcome> run_ferrox_writer(FerroxStream stream_in, std::shared_ptr<WriterShared> shared,
                                                       platform::mpsc::Receiver<SharedBytes> packets,
                                                       platform::mpsc::Receiver<FerroxControlWriteRequest> control,
                                                       const platform::Clock& clock) {
  const WriterShared& st = *shared;
  const std::string id = std::to_string(st.ctx.interface_id);
  std::optional<FerroxStream> stream(std::move(stream_in));
  std::optional<platform::Instant> probe_deadline;
  if (st.tcp) probe_deadline = platform::saturating_add(clock.now(), kFerroxProbeInterval);
  std::optional<SharedBytes> pending;
  std::optional<platform::Instant> first_tx;
  bool control_open = true;
  bool packets_open = true;
  const bool flow = st.ctx.flow_control;

  // Every completed write moves the probe deadline; counted writes add the unframed length. None
  // when the interrupt has run: the writer is stopped and ends.
  auto write = [&](SharedBytes bytes, FerroxWritePhase phase,
                   std::size_t counted) -> asio::awaitable<std::optional<FerroxWriteResult>> {
    if (!st.gate->begin_write()) co_return std::nullopt;
    // The stream moves into the job and comes back only after success, so `stream` is empty after
    // a failure and the caller must end the loop before another write.
    WriteDone done = co_await write_ferrox_operation(std::move(*stream), std::move(bytes), phase,
                                                     counted ? &st.ctx.tx_bytes : nullptr, counted, *st.gate);
    stream = std::move(done.stream);
    if (done.result && st.tcp && probe_deadline) probe_deadline = platform::saturating_add(clock.now(), kFerroxProbeInterval);
    co_return done.result;
  };
  // Writes a control request and answers it; the outcome when the writer has to end.
  auto perform = [&](FerroxControlWriteRequest req) -> asio::awaitable<std::optional<FerroxWriterOutcome>> {
    // Ending here drops the request unanswered, which a waiting `control_write` reports as
    // AcknowledgementDropped.
    if (st.cancel->load()) co_return FerroxWriterOutcome(FerroxWriterExit::Cancelled);
    const FerroxWritePhase phase = req.phase;
    std::optional<FerroxWriteResult> written = co_await write(make_shared_bytes(std::move(req.bytes)), phase, 0);
    if (!written) co_return FerroxWriterOutcome(FerroxWriterExit::Cancelled);
    // The waiter gets its answer before the writer ends, so it learns the real I/O error instead
    // of a dropped acknowledgement. The send's own result is ignored, as the waiter may have given
    // up already.
    const FerroxWriteResult& r = *written;
    (void)std::move(req.ack).send(r);
    if (!r) co_return FerroxWriterOutcome(std::unexpected(r.error()));
    // A detach is the last write: whatever is still queued behind it is not written.
    if (phase == FerroxWritePhase::Detach) co_return FerroxWriterOutcome(FerroxWriterExit::Detached);
    co_return std::nullopt;
  };

  for (;;) {
    if (st.tcp) {
      // `idle_probe` can change while the writer runs: off clears the deadline, on starts a full
      // interval from now, so turning it on does not send a probe at once.
      if (!st.idle_probe->load()) {
        probe_deadline.reset();
      } else if (!probe_deadline) {
        probe_deadline = platform::saturating_add(clock.now(), kFerroxProbeInterval);
      }
    }
    if (st.cancel->load()) co_return FerroxWriterExit::Cancelled;
    if (control_open) {
      auto req = control.try_recv();
      if (req) {
        if (auto end = co_await perform(std::move(*req))) co_return std::move(*end);
        continue;
      }
      if (req.error() == platform::TryRecvError::Closed) control_open = false;
    }
    // `first_tx` is not cleared here but in `prepare_ferrox_packet`, when the beacon is framed.
    // Until then the beacon sits in `pending`, which must be empty for this test, so it is not
    // queued twice.
    if (!pending && st.ctx.beacon && first_tx && clock.now() - *first_tx >= st.ctx.beacon->interval) {
      log::debug("Ferrox station-ID beacon is due", {{"id", id}});
      pending = st.ctx.beacon->payload;
    }
    std::optional<transport::BackgroundAnnounceReceiver> background;
    {
      std::lock_guard lock(st.background->mu);
      background = st.background->receiver;
    }
    // Background announces yield to ordinary traffic: they start only when no packet is held, the
    // packet queue is empty and the receiver's `ordinary_is_empty` holds.
    if (!pending && background && packets.is_empty() && st.ctx.port_usable->load() && st.ctx.online->load() &&
        background->ordinary_is_empty()) {
      // Asking spends the permit, so the question is passed in rather than asked first, where a
      // permit would be lost when there is no announce to start.
      const std::function<bool()> may_start = [&] { return !flow || take_permit(*st.ready_permit); };
      if (auto announce = background->try_start_when(clock.now_f64(), may_start)) {
        const Bytes& raw = *announce->packet();
        auto r = co_await write(make_shared_bytes(prepare_ferrox_packet(raw, st, first_tx, clock)),
                                FerroxWritePhase::Packet, raw.size());
        if (!r) co_return FerroxWriterExit::Cancelled;
        if (!*r) co_return std::unexpected(r->error());
        continue;
      }
    }
    if (pending) {
      // The permit is asked for last, so a port that is offline does not use one up.
      const bool may_go = st.ctx.port_usable->load() && st.ctx.online->load() && (!flow || take_permit(*st.ready_permit));
      if (may_go) {
        if (st.cancel->load()) co_return FerroxWriterExit::Cancelled;
        SharedBytes packet = std::move(*pending);
        pending.reset();
        Bytes framed = prepare_ferrox_packet(*packet, st, first_tx, clock);
        const std::size_t framed_len = framed.size();
        auto r = co_await write(make_shared_bytes(std::move(framed)), FerroxWritePhase::Packet, packet->size());
        if (!r) co_return FerroxWriterExit::Cancelled;
        if (!*r) co_return std::unexpected(r->error());
        log::debug("Ferrox packet write complete", {{"id", id}, {"framed_len", static_cast<std::uint64_t>(framed_len)}});
        continue;
      }
      // Without a usable port the writer ends and the held packet goes with it. If the port is
      // only offline or a permit is missing, the packet stays in `pending` and the tick brings the
      // next try.
      if (!st.ctx.port_usable->load()) co_return FerroxWriterExit::CarrierOffline;
    }
    if (!control_open && !packets_open && !pending) co_return FerroxWriterExit::LanesClosed;
    if (probe_deadline && clock.now() >= *probe_deadline) {
      if (st.cancel->load()) co_return FerroxWriterExit::Cancelled;
      auto r = co_await write(make_shared_bytes(build_detect_sequence()), FerroxWritePhase::Probe, 0);
      if (!r) co_return FerroxWriterExit::Cancelled;
      if (!*r) co_return std::unexpected(r->error());
      log::debug("Ferrox TCP idle probe write complete", {{"id", id}});
      continue;
    }

    std::optional<platform::Sleep> probe_sleep;
    if (probe_deadline) probe_sleep.emplace(*probe_deadline, clock);
    // The tick makes the loop look again at the flags and the permit, which wake nothing when they
    // change.
    platform::Sleep tick = platform::Sleep::after(kFerroxWriterTick, clock);
    std::optional<platform::Sleep> beacon_sleep;
    if (st.ctx.beacon && !pending) beacon_sleep.emplace(platform::Sleep::after(kFerroxBeaconCheck, clock));
    MaybeSource<platform::mpsc::Receiver<FerroxControlWriteRequest>> control_src{control_open ? &control : nullptr};
    MaybeSource<platform::Sleep> probe_src{probe_sleep ? &*probe_sleep : nullptr};
    // While a packet is held the queue is not read, so further packets stay in it and count
    // against its limit.
    MaybeSource<platform::mpsc::Receiver<SharedBytes>> packet_src{!pending && packets_open ? &packets : nullptr};
    MaybeSource<platform::Sleep> beacon_src{beacon_sleep ? &*beacon_sleep : nullptr};
    platform::Selector select(platform::SelectOrder::Fixed);
    // With the fixed order, a control request wins when several sources are ready at once. The
    // probe, tick and beacon sleeps need no branch below: waking is enough, and the next pass does
    // the work.
    auto won = co_await select(control_src, probe_src, tick, packet_src, beacon_src);
    // Cancel is checked before the item is looked at, so a stop that also closes the queues ends
    // as Cancelled.
    if (st.cancel->load()) co_return FerroxWriterExit::Cancelled;
    if (won.index() == 0) {
      auto& item = std::get<0>(won);
      if (!item) {
        control_open = false;
      } else if (auto end = co_await perform(std::move(*item))) {
        co_return std::move(*end);
      }
    } else if (won.index() == 3) {
      auto& item = std::get<3>(won);
      if (!item) {
        packets_open = false;
      } else {
        pending = std::move(*item);
      }
    }
  }
}

asio::awaitable<FerroxWriterOutcome> spawn_ferrox_writer(FerroxStream stream, std::shared_ptr<WriterShared> shared,
                                                         platform::mpsc::Receiver<SharedBytes> packets,
                                                         platform::mpsc::Receiver<FerroxControlWriteRequest> control,
                                                         const platform::Clock& clock) {
  FerroxWriterOutcome out = co_await run_ferrox_writer(std::move(stream), shared, std::move(packets), std::move(control), clock);
  if (!out) {
    log::warn("Ferrox writer failed",
              {{"id", std::to_string(shared->ctx.interface_id)},
               {"phase", std::string(to_string(out.error().phase()))},
               {"failure", out.error().message()}});
    // Other holders of these two flags learn of a failed writer through them; a plain exit such as
    // Detached or Cancelled leaves them as they are.
    shared->ctx.port_usable->store(false);
    shared->ctx.online->store(false);
  }
  co_return out;
}

// Queues the request and waits for its answer, the deadline or (when given) a stop.
struct ControlOutcome {
  std::optional<FerroxWriteResult> result;  // none: stopped
};

// One `limit` covers both waits: with 3 s allowed, 1 s spent on a free slot leaves 2 s for the
// answer. The fixed order puts stop before deadline and deadline before success. Without a `stop`
// receiver the result is never empty, and the callers that pass none rely on that.
asio::awaitable<ControlOutcome> control_write(FerroxControlSender& control, Bytes bytes, FerroxWritePhase phase,
                                              std::optional<platform::Instant> deadline, const platform::Clock& clock,
                                              platform::mpsc::Receiver<std::monostate>* stop) {
  using R = FerroxWriteResult;
  auto fail = [phase](FerroxWriteFailure::Kind kind) { return ControlOutcome{R(std::unexpected(FerroxWriteFailure(kind, phase)))}; };
  std::optional<platform::Sleep> limit;
  if (deadline) limit.emplace(*deadline, clock);
  MaybeSource<platform::Sleep> limit_src{limit ? &*limit : nullptr};
  MaybeSource<platform::mpsc::Receiver<std::monostate>> stop_src{stop};
  platform::Selector select(platform::SelectOrder::Fixed);

  std::optional<platform::mpsc::Permit<FerroxControlWriteRequest>> permit;
  {
    auto slot = control.free_slot();
    auto won = co_await select(stop_src, limit_src, slot);
    // A closed stop queue counts as a stop too, since the item is not looked at.
    if (won.index() == 0) co_return ControlOutcome{};
    if (won.index() == 1) co_return fail(FerroxWriteFailure::Kind::DeadlineElapsed);
    auto& got = std::get<2>(won);
    if (!got) co_return fail(FerroxWriteFailure::Kind::QueueClosed);
    permit.emplace(std::move(*got));
  }
  auto [ack_tx, ack_rx] = platform::oneshot::channel<R>();
  permit->send(control_request(std::move(bytes), phase, std::move(ack_tx)));
  // From here on the request is queued; a stop or an elapsed deadline only ends the waiting, and
  // the writer may still write the bytes.
  auto won = co_await select(stop_src, limit_src, ack_rx);
  if (won.index() == 0) co_return ControlOutcome{};
  if (won.index() == 1) co_return fail(FerroxWriteFailure::Kind::DeadlineElapsed);
  auto& got = std::get<2>(won);
  if (!got) co_return fail(FerroxWriteFailure::Kind::AcknowledgementDropped);
  co_return ControlOutcome{std::move(*got)};
}

}  // namespace

std::string_view to_string(FerroxWriterExit exit) {
  switch (exit) {
    case FerroxWriterExit::Detached: return "Detached";
    case FerroxWriterExit::Cancelled: return "Cancelled";
    case FerroxWriterExit::CarrierOffline: return "CarrierOffline";
    case FerroxWriterExit::LanesClosed: return "LanesClosed";
  }
  return "?";
}

// Acts on its own clone of the stream, because the writer's handle is inside the blocking job
// during a write. The port is purged or the connection shut down only when `stop` returns true.
// Every path drops the handle, so a second call does nothing.
void FerroxWriteInterrupt::interrupt() {
  if (!handle_) return;
  if (!gate_ || !gate_->stop()) {
    handle_.reset();
    return;
  }
  if (auto* port = std::get_if<platform::SerialPort>(&handle_->value())) {
    if (auto r = port->purge_output(); !r) {
      log::debug("Ferrox serial output purge during writer cleanup", {{"error", r.error().description()}});
    }
  } else if (auto r = std::get<platform::BlockingTcpStream>(handle_->value()).shutdown(); !r) {
    log::debug("Ferrox TCP shutdown during writer cleanup", {{"error", r.error().message()}});
  }
  handle_.reset();
}

// Makes two clones, one for the writer and one for the interrupt, and leaves the caller's stream
// as it was. Nothing is started until both exist, so a clone failure has no task to clean up. The
// task keeps a reference to `clock`, which must outlive it.
std::expected<FerroxGenerationWriter, platform::IoError> spawn_ferrox_generation_writer(
    const FerroxStream& stream, FerroxWriterContext context, const platform::Clock& clock) {
  auto writer_stream = clone_stream(stream);
  if (!writer_stream) return std::unexpected(writer_stream.error());
  auto interrupt_stream = clone_stream(stream);
  if (!interrupt_stream) return std::unexpected(interrupt_stream.error());
  auto shared = std::make_shared<WriterShared>();
  shared->tcp = std::holds_alternative<platform::BlockingTcpStream>(stream.value());
  shared->background = std::make_shared<FerroxBackgroundSlot>();
  // Starts as true, so with flow control one packet may go at once. The writer only takes permits;
  // further ones must be set through the returned `ready_permit`.
  shared->ready_permit = std::make_shared<std::atomic<bool>>(true);
  shared->cancel = std::make_shared<std::atomic<bool>>(false);
  // Read before `context` is moved from below.
  shared->idle_probe = std::make_shared<std::atomic<bool>>(context.idle_probe);
  shared->gate = std::make_shared<FerroxWriteGate>();
  shared->ctx = std::move(context);
  auto [packet_tx, packet_rx] = std::move(*platform::mpsc::channel<SharedBytes>(kFerroxPacketQueue));
  auto [control_tx, control_rx] = std::move(*platform::mpsc::channel<FerroxControlWriteRequest>(kFerroxControlQueue));
  auto task = platform::Runtime::current()->spawn(
      spawn_ferrox_writer(std::move(*writer_stream), shared, std::move(packet_rx), std::move(control_rx), clock));
  return FerroxGenerationWriter{
      .interrupt = FerroxWriteInterrupt(std::move(*interrupt_stream), shared->gate),
      .packets = std::move(packet_tx),
      .control = std::move(control_tx),
      .task = std::move(task),
      .background = shared->background,
      .ready_permit = shared->ready_permit,
      .cancel_flag = shared->cancel,
      .idle_probe = shared->idle_probe,
  };
}

asio::awaitable<FerroxWriteResult> request_ferrox_control_write(FerroxControlSender& control, Bytes bytes,
                                                                FerroxWritePhase phase) {
  // No deadline and no stop: this waits until the writer answers or is gone, and `out.result` is
  // set in either case.
  auto out = co_await control_write(control, std::move(bytes), phase, std::nullopt, platform::system_clock(), nullptr);
  co_return std::move(*out.result);
}

asio::awaitable<FerroxWriteResult> request_ferrox_control_write_before(FerroxControlSender& control, Bytes bytes,
                                                                       FerroxWritePhase phase,
                                                                       platform::Instant deadline,
                                                                       const platform::Clock& clock) {
  auto out = co_await control_write(control, std::move(bytes), phase, deadline, clock, nullptr);
  co_return std::move(*out.result);
}

asio::awaitable<FerroxWriteResult> request_ferrox_startup_write(FerroxControlSender& control, Bytes bytes,
                                                                FerroxWritePhase phase, const platform::Clock& clock) {
  co_return co_await request_ferrox_control_write_before(
      control, std::move(bytes), phase, platform::saturating_add(clock.now(), kFerroxStartupWriteDeadline), clock);
}

asio::awaitable<std::optional<FerroxWriteResult>> request_ferrox_startup_write_unless_stopped(
    platform::mpsc::Receiver<std::monostate>* stop, FerroxControlSender& control, Bytes bytes, FerroxWritePhase phase,
    const platform::Clock& clock) {
  auto out = co_await control_write(control, std::move(bytes), phase,
                                    platform::saturating_add(clock.now(), kFerroxStartupWriteDeadline), clock, stop);
  co_return std::move(out.result);
}

asio::awaitable<FerroxPreflightWriteResult> request_ferrox_preflight_write(
    platform::mpsc::Receiver<std::monostate>* stop, FerroxControlSender& control, Bytes bytes, FerroxWritePhase phase,
    const platform::Clock& clock) {
  auto out = co_await control_write(control, std::move(bytes), phase,
                                    platform::saturating_add(clock.now(), kFerroxStartupWriteDeadline), clock, stop);
  // Must come before the next line, which reads `*out.result`. Stop and failure stay apart: one
  // gives FerroxPreflightStop, the other a text.
  if (!out.result) co_return std::unexpected(FerroxPreflightStop{});
  if (!*out.result) co_return std::unexpected("ferrox capability startup: " + out.result->error().message());
  co_return FerroxPreflightWriteResult();
}

asio::awaitable<FerroxWriteResult> send_detach_request(std::uint64_t interface_id, FerroxControlSender& control,
                                                       const platform::Clock& clock) {
  // After a successful detach write the writer ends with Detached, so this must be the last
  // request.
  FerroxWriteResult r = co_await request_ferrox_control_write_before(
      control, build_detach_sequence(), FerroxWritePhase::Detach,
      platform::saturating_add(clock.now(), kFerroxDetachDeadline), clock);
  const std::string id = std::to_string(interface_id);
  if (r) {
    log::info("Ferrox detach sequence sent", {{"id", id}});
  } else {
    log::warn("Ferrox detach sequence failed", {{"id", id}, {"failure", r.error().message()}});
  }
  co_return r;
}

// Shuts the writer down and returns whether it had to be given up: true after a time-out or a
// failed join, false when the task returned an outcome, even a write failure.
asio::awaitable<bool> finish_ferrox_writer(FerroxGenerationWriter writer, const platform::Clock& clock) {
  // Cancel is set before the queues are let go, so a writer woken by their closing finds the flag
  // and ends as Cancelled rather than LanesClosed.
  writer.cancel();
  writer.packets.reset();
  writer.control.reset();
  writer.interrupt.interrupt();
  auto joined = co_await platform::timeout(kFerroxWriterCleanup, writer.task.join(), clock);
  if (!joined) {
    log::warn("Ferrox writer did not stop within cleanup deadline");
    // The second join waits for the aborted task to end, so it is not left running behind the
    // caller.
    writer.task.abort();
    (void)co_await writer.task.join();
    co_return true;
  }
  if (!*joined) {
    log::warn("Ferrox writer task failed to join", {{"error", joined->error().message()}});
    co_return true;
  }
  const FerroxWriterOutcome& out = **joined;
  if (out) {
    log::debug("Ferrox writer stopped", {{"exit", std::string(to_string(*out))}});
  } else {
    log::debug("Ferrox writer failure observed during cleanup",
               {{"phase", std::string(to_string(out.error().phase()))}, {"failure", out.error().message()}});
  }
  co_return false;
}

}  // namespace cvn::interface::ferrox
