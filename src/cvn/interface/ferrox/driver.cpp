// The Ferrox modem's spawn and its driver: one task that owns the connection, reads and folds the
// modem's reports, keeps the online flag equal to the modem's readiness and reconnects every 5 s.
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <utility>

#include "cvn/interface/background_announce.hpp"
#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/ferrox/port_config.hpp"
#include "cvn/interface/ferrox/port_open_error.hpp"
#include "cvn/interface/ferrox/writer.hpp"
#include "cvn/interface/ferrox_protocol.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface::ferrox {

namespace log = platform::log;

namespace {

using StopReceiver = platform::mpsc::Receiver<std::monostate>;
using Admission = FerroxCapabilityAdmissionError;

// Aborts the task it holds when dropped.
class FerroxTaskGuard {
 public:
  explicit FerroxTaskGuard(platform::JoinHandle<void> task) : task_(std::move(task)) {}
  FerroxTaskGuard(FerroxTaskGuard&&) noexcept = default;
  // Deleted because a defaulted assignment would replace the held task without the abort that the
  // destructor gives it.
  FerroxTaskGuard& operator=(FerroxTaskGuard&&) = delete;
  // Asks for the abort but does not wait; use `abort_and_wait` where the task must be over before
  // the next step.
  ~FerroxTaskGuard() { task_.abort(); }
  asio::awaitable<void> abort_and_wait() {
    task_.abort();
    // The join result is dropped, since an aborted task is the expected outcome here. The
    // destructor's later abort then meets a task that has already ended.
    if (task_.valid()) (void)co_await task_.join();
  }

 private:
  platform::JoinHandle<void> task_;
};

bool sync_ferrox_interface_online(std::atomic<bool>& online, const FerroxProtocolState& state) {
  // The exchange returns the previous flag, which lets a caller notice a change; the calls in
  // `run_generation` ignore it.
  return online.exchange(state.readiness().kind == FerroxReadiness::Kind::Ready);
}

// A stop message waiting right now; an empty or closed channel is none.
bool stop_waiting(StopReceiver* stop) { return stop && stop->try_recv().has_value(); }

// A stop message or the channel closing.
bool stop_or_closed(StopReceiver& stop) {
  auto r = stop.try_recv();
  // Unlike `stop_waiting`, this treats a closed channel as a stop; an empty one is still no stop.
  return r || r.error() == platform::TryRecvError::Closed;
}

// The port, opened as the settings say; none when a stop came first (a serial open is too quick to
// race, so only TCP connects are raced).
asio::awaitable<std::optional<std::expected<FerroxStream, FerroxPortOpenError>>> open_configured_ferrox_stream(
    const std::string& name, const PortConfig& port, const FerroxConfig& config, StopReceiver* stop) {
  using R = std::expected<FerroxStream, FerroxPortOpenError>;
  // Two layers: an empty optional means that a stop won, while a filled one holds either the
  // stream or the open error.
  std::optional<R> out;
  if (const auto* serial = std::get_if<PortConfig::Serial>(&port.value)) {
    log::info("Ferrox serial interface opening", {{"name", name}, {"port", serial->path}, {"baud", serial->baud}});
    auto s = FerroxStream::open_serial_port(serial->path, serial->baud);
    if (!s) {
      // The failure class travels as a plain number here; the callers cast `failure_class()` back
      // to `FerroxPortFailure` when they publish it.
      co_return R(std::unexpected(FerroxPortOpenError(static_cast<std::uint8_t>(serial_port_failure(s.error())),
                                                      "ferrox serial open", s.error().description())));
    }
    out.emplace(std::move(*s));
  } else {
    const std::string address = std::get<PortConfig::Tcp>(port.value).address;
    log::info("Ferrox TCP interface connecting", {{"name", name}, {"addr", address}});
    // The address is captured by value because the blocking connect can outlive this coroutine
    // when a stop wins the race.
    auto job = platform::Runtime::current()->spawn_blocking([address] { return FerroxStream::connect_tcp(address); });
    std::optional<platform::JoinResult<std::expected<FerroxStream, platform::IoError>>> joined;
    if (stop) {
      // The stop is listed first in a fixed order. When it wins, the connect job is left unjoined
      // and its result is not used.
      platform::Selector select(platform::SelectOrder::Fixed);
      auto won = co_await select(*stop, job);
      if (won.index() == 0) co_return std::nullopt;
      joined.emplace(std::move(std::get<1>(won)));
    } else {
      // The first open, made by the spawn, passes no stop receiver and waits for the connect to
      // finish.
      joined.emplace(co_await job.join());
    }
    // The job can fail in two places: in running at all, checked here, or in the connect itself,
    // checked below. Both are reported as `kOther`, with different texts.
    if (!*joined) {
      co_return R(std::unexpected(FerroxPortOpenError(FerroxPortOpenError::kOther, "ferrox tcp spawn", joined->error().message())));
    }
    auto& connected = **joined;
    if (!connected) {
      co_return R(std::unexpected(FerroxPortOpenError(FerroxPortOpenError::kOther, "ferrox tcp connect", connected.error().message())));
    }
    out.emplace(std::move(*connected));
  }
  log::info("Ferrox interface opened", {{"name", name},
                                       {"endpoint", (*out)->description()},
                                       {"freq", config.frequency},
                                       {"bw", config.bandwidth},
                                       {"sf", static_cast<std::uint32_t>(config.spreading_factor)}});
  co_return out;
}

// The generation a start-up hands to the read loop.
struct FerroxGeneration {
  FerroxStream stream;
  FerroxGenerationWriter writer;
  // When empty, `run_generation` builds a fresh state from the configured settings.
  std::optional<FerroxProtocolState> state;  // from a capability check
  // The preflight's outcome; 0 after a plain start-up, where it is not read.
  std::uint8_t capability = 0;
};

// How a start-up ended when it did not give a generation.
struct StartFailure {
  enum class Kind : std::uint8_t {
    Stopped,          // before admission (or during a plain start-up)
    StoppedAdmitted,  // after admission, before the init sequence
    Transport,        // a write or read failed; `text`
    Admission,        // `admission`, the time-out included
  };
  Kind kind = Kind::Transport;
  std::string text;
  // Set whenever `kind` is `Admission`, as `admission_failure` fills both; the callers dereference
  // it on that promise.
  std::optional<Admission> admission;
  // Filled in by `close_writer`. During a reconnect it outranks a transport or admission failure
  // and ends the driver.
  bool fatal_writer = false;  // finishing the writer found it ended abnormally
  // Changes just the log text of a failed reconnect; the attempt is retried like any other
  // transport failure.
  bool writer_start = false;  // the writer itself could not be started
};

// Built outside the coroutines: braced temporaries inside a coroutine body are not safe with every
// compiler this builds with.
StartFailure start_failure(StartFailure::Kind kind, std::string text = {}) {
  StartFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return f;
}
StartFailure writer_start_failure(const platform::IoError& error) {
  StartFailure f = start_failure(StartFailure::Kind::Transport, "ferrox writer clone: " + error.message());
  f.writer_start = true;
  return f;
}
StartFailure admission_failure(Admission error) {
  StartFailure f;
  f.kind = StartFailure::Kind::Admission;
  f.admission.emplace(std::move(error));
  return f;
}
FerroxGeneration make_generation(FerroxStream stream, FerroxGenerationWriter writer, std::optional<FerroxProtocolState> state,
                           std::uint8_t capability) {
  return FerroxGeneration{std::move(stream), std::move(writer), std::move(state), capability};
}

transport::TransportMessage inbound_message(FerroxResponse response, std::uint64_t id) {
  transport::PacketMetrics metrics;
  // A metric that the response lacks stays at its default instead of being set to a made-up
  // reading.
  if (response.rssi) metrics.rssi = static_cast<float>(*response.rssi);
  if (response.snr) metrics.snr = static_cast<float>(*response.snr);
  return transport::TransportMessage::Inbound{
      transport::InboundPacket{metrics, make_shared_bytes(std::move(response.packet)), id}};
}

// What outlives a single connection. Each generation and each reconnect attempt works from this
// one object, and the interface handle shares its online flag and byte counters, so the totals
// carry on across reconnects.
struct FerroxDriverShared {
  FerroxConfig config;
  PortConfig port;
  transport::InterfaceTransportSender sender;
  SharedFlag port_usable;
  SharedFlag online;
  SharedCounter rx_bytes;
  SharedCounter tx_bytes;
  SharedOutboundReceiver outbound;
  transport::BackgroundAnnounceReceiver background;
  std::optional<FerroxBeacon> beacon;
  // Not owned: it points at the clock passed to the spawn, which must outlive the driver task.
  const platform::Clock* clock = nullptr;

  // Builds the context for a new writer. Plain start-ups pass true for `idle_probe`; strict ones
  // pass false and switch it on once the modem is admitted.
  FerroxWriterContext writer_context(bool idle_probe) const {
    return FerroxWriterContext{sender.interface_id(), beacon, tx_bytes, port_usable, online, idle_probe,
                               config.flow_control};
  }
};

asio::awaitable<void> close_writer(FerroxGenerationWriter writer, StartFailure& failure, const platform::Clock& clock) {
  // Consumes the writer and records in the caller's failure whether it ended abnormally. The
  // caller must await this before moving the failure out, or the flag is lost.
  failure.fatal_writer = co_await finish_ferrox_writer(std::move(writer), clock);
}

// Detect and init as start-up writes; with a stop receiver a stop ends it first.
asio::awaitable<std::expected<FerroxGeneration, StartFailure>> start_ferrox_generation(const FerroxDriverShared& sh, FerroxStream stream,
                                                                                 StopReceiver* stop) {
  const platform::Clock& clock = *sh.clock;
  // The writer is made from the stream first, while this function still holds it; the read loop
  // later moves the stream into a blocking job for every read.
  auto writer = spawn_ferrox_generation_writer(stream, sh.writer_context(true), clock);
  if (!writer) co_return std::unexpected(writer_start_failure(writer.error()));
  // Sent in this order, and the first write that fails or is stopped ends the start-up, so the
  // init sequence does not go out after a failed detect.
  const std::pair<Bytes, FerroxWritePhase> writes[] = {{build_detect_sequence(), FerroxWritePhase::Detect},
                                                       {build_init_sequence(sh.config), FerroxWritePhase::Init}};
  for (const auto& [bytes, phase] : writes) {
    // The outer result is empty when a stop came; the inner one tells whether the write itself
    // worked.
    auto r = co_await request_ferrox_startup_write_unless_stopped(stop, *writer->control, bytes, phase, clock);
    if (!r) {
      // The detach request goes through the writer's control channel, so it must be sent before
      // the writer is closed.
      StartFailure f = start_failure(StartFailure::Kind::Stopped);
      (void)co_await send_detach_request(sh.sender.interface_id(), *writer->control, clock);
      co_await close_writer(std::move(*writer), f, clock);
      co_return std::unexpected(std::move(f));
    }
    if (!*r) {
      // A failed write closes the writer without a detach request, unlike the stop above.
      StartFailure f = start_failure(StartFailure::Kind::Transport, "ferrox writer startup: " + r->error().message());
      co_await close_writer(std::move(*writer), f, clock);
      co_return std::unexpected(std::move(f));
    }
  }
  co_return make_generation(std::move(stream), std::move(*writer), std::nullopt, 0);
}

// The capability check over the stream: reads until the preflight admits or refuses the modem, the
// 5 s deadline passes or a stop arrives.
asio::awaitable<std::expected<FerroxCapabilityPreflight, StartFailure>> run_ferrox_capability_preflight(
    const FerroxDriverShared& sh, std::optional<FerroxStream>& stream, StopReceiver* stop, std::uint8_t& capability) {
  const platform::Clock& clock = *sh.clock;
  // Set once for the whole check, so partial answers do not extend it. It is tested between reads,
  // so a read already running can finish past it.
  const auto deadline = platform::saturating_add(clock.now(), kFerroxCapabilityDeadline);
  FerroxCapabilityPreflight preflight(FerroxRadioSettings::from(sh.config));
  Bytes buffer(kStreamReadBuffer);
  for (;;) {
    // Looked at before the deadline: if both are due, the result is a stop and not a time-out,
    // which matters because a time-out is retried.
    if (stop_waiting(stop)) co_return std::unexpected(start_failure(StartFailure::Kind::Stopped));
    if (clock.now() >= deadline) {
      co_return std::unexpected(admission_failure(Admission(Admission::Kind::ResponseTimeout)));
    }
    // The blocking read runs off this task. Stream and buffer move into the job and come back with
    // its result, so one side owns them at a time.
    auto job = platform::Runtime::current()->spawn_blocking(
        [s = std::move(*stream), b = std::move(buffer)]() mutable { return read_ferrox_stream(std::move(s), std::move(b)); });
    // The moved-from stream is dropped at once, so the optional is empty while the read runs and
    // stays empty if the job itself fails.
    stream.reset();
    auto joined = co_await job.join();
    if (!joined) {
      co_return std::unexpected(start_failure(StartFailure::Kind::Transport, "ferrox capability read task: " + joined.error().message()));
    }
    if (!*joined) {
      // A failed read hands the stream back, and it returns to the caller's optional.
      stream.emplace(std::move(joined->error().stream));
      co_return std::unexpected(start_failure(StartFailure::Kind::Transport, "ferrox capability read: " + joined->error().error.message()));
    }
    FerroxRead& got = **joined;
    stream.emplace(std::move(got.stream));
    buffer = std::move(got.buffer);
    // A read without data is no error; going round again checks the stop and the deadline.
    if (got.count == 0) continue;
    auto progress = preflight.observe_read(ByteSpan(buffer).first(got.count));
    // A refusal by the preflight becomes an admission failure, which, apart from a time-out, is
    // final for the callers.
    if (!progress) co_return std::unexpected(admission_failure(progress.error()));
    // Unknown means that more bytes are needed; any other outcome admits the modem and is passed
    // out through `capability`.
    if (progress->outcome != FerroxCapabilityPreflight::kOutcomeUnknown) {
      capability = progress->outcome;
      co_return std::move(preflight);
    }
  }
}

asio::awaitable<std::expected<FerroxGeneration, StartFailure>> start_strict_ferrox_generation(const FerroxDriverShared& sh, FerroxStream stream_in,
                                                                                        StopReceiver* stop) {
  const platform::Clock& clock = *sh.clock;
  // The idle probe starts switched off, so that the capability exchange is not mixed with probes.
  auto writer = spawn_ferrox_generation_writer(stream_in, sh.writer_context(false), clock);
  if (!writer) co_return std::unexpected(writer_start_failure(writer.error()));
  // Held in an optional because the preflight empties it during each read.
  std::optional<FerroxStream> stream(std::move(stream_in));
  // Moves the writer out, so nothing may use `writer` after this call. Both lambdas capture by
  // reference and are awaited at once, while this frame still holds what they refer to.
  auto fail = [&](StartFailure f) -> asio::awaitable<std::expected<FerroxGeneration, StartFailure>> {
    co_await close_writer(std::move(*writer), f, clock);
    co_return std::unexpected(std::move(f));
  };
  // Here a value means failure and an empty result means success, so the callers can write `if
  // (auto f = ...)`.
  auto write = [&](Bytes bytes, FerroxWritePhase phase) -> asio::awaitable<std::optional<StartFailure>> {
    auto r = co_await request_ferrox_preflight_write(stop, *writer->control, std::move(bytes), phase, clock);
    if (r) co_return std::nullopt;
    if (std::holds_alternative<FerroxPreflightStop>(r.error())) co_return start_failure(StartFailure::Kind::Stopped);
    co_return start_failure(StartFailure::Kind::Transport, std::get<std::string>(r.error()));
  };
  // Detect and the capability request go first, then the answers are judged. The init sequence
  // follows admission, so a refused modem is not sent the configured settings.
  if (auto f = co_await write(build_detect_sequence(), FerroxWritePhase::Detect)) co_return co_await fail(std::move(*f));
  if (auto f = co_await write(build_ferrox_capability_request(), FerroxWritePhase::Capability)) {
    co_return co_await fail(std::move(*f));
  }
  std::uint8_t capability = 0;
  auto admitted = co_await run_ferrox_capability_preflight(sh, stream, stop, capability);
  if (!admitted) co_return co_await fail(std::move(admitted.error()));
  // The last look before init. A stop found here is reported as `StoppedAdmitted`, which gives it
  // its own log text on a reconnect.
  if (stop_waiting(stop)) {
    // Admitted: the modem has been talked to, so it is detached before the writer goes.
    (void)co_await send_detach_request(sh.sender.interface_id(), *writer->control, clock);
    co_return co_await fail(start_failure(StartFailure::Kind::StoppedAdmitted));
  }
  // Admitted, so probing may start, before the init write. If that write fails, the flag is
  // cleared again before the writer is closed.
  writer->idle_probe->store(true);
  if (auto f = co_await write(build_init_sequence(sh.config), FerroxWritePhase::Init)) {
    writer->idle_probe->store(false);
    co_return co_await fail(std::move(*f));
  }
  // The state built up during the check carries on into the read loop, so those reports need not
  // be received again.
  FerroxProtocolState state = std::move(*admitted).into_protocol_state();
  co_return make_generation(std::move(*stream), std::move(*writer), std::move(state), capability);
}

struct FerroxDriverTask {
  std::shared_ptr<const FerroxDriverShared> sh;
  std::string name;
  FerroxSnapshotPublisher publisher;
  StopReceiver stop;
  // Held with the task data, so the stop registration lasts as long as the driver task does.
  FerroxStopRegistryGuard guard;
  // The mode of the first start-up; each reconnect uses it again.
  bool strict = false;
  // The generation that the spawn has already started; empty when that failed, and the driver then
  // begins with the pause.
  std::optional<FerroxGeneration> pending;
};

// What ended a generation and what comes next.
enum class GenerationEnd : std::uint8_t { Reconnect, Done };

// Runs one connection from its start-up result to its teardown. The loop reads, folds each frame
// into the state and passes packets on; its exits set flags that the end of the function turns
// into a final status or a reconnect.
asio::awaitable<GenerationEnd> run_generation(FerroxDriverTask& d, FerroxGeneration gen) {
  const FerroxDriverShared& sh = *d.sh;
  const platform::Clock& clock = *sh.clock;
  const std::uint64_t id = sh.sender.interface_id();
  sh.port_usable->store(true);
  // Cleared first and then set from the state, so a value from an earlier generation cannot
  // linger.
  sh.online->store(false);
  FerroxProtocolState state = gen.state ? std::move(*gen.state) : FerroxProtocolState(FerroxRadioSettings::from(sh.config));
  sync_ferrox_interface_online(*sh.online, state);
  if (gen.state) {
    d.publisher.capability_connection_established(state, gen.capability);
  } else {
    d.publisher.connection_established();
  }
  // A copy: the shared receiver stays in place for the next generation.
  transport::BackgroundAnnounceReceiver background = sh.background;
  background.retire_generation();
  {
    // The lock covers just the hand-over to the writer and is released before the relay starts.
    std::lock_guard lock(gen.writer.background->mu);
    gen.writer.background->receiver = background;
  }
  // Moves outbound packets from the interface's queue to this writer. The guard aborts the relay
  // on any way out of this function.
  FerroxTaskGuard forwarder(platform::Runtime::current()->spawn(outbound_relay(sh.outbound, *gen.writer.packets)));
  // Lives across reads, so a frame cut off at the end of one read can be completed by the next.
  // Each generation gets a new one, so the tail of a lost connection is not joined to the new byte
  // stream.
  RawKissDeframer frames;
  Bytes buffer(kStreamReadBuffer);
  std::optional<FerroxStream> stream(std::move(gen.stream));
  std::optional<double> last_rssi, last_snr;
  FerroxWarningCounts warnings;
  // Set at the loop's exits. If none is set, there is no rejection and the writer ended normally,
  // the driver reconnects.
  bool stop_requested = false, transport_closed = false, read_job_failed = false;
  std::optional<std::uint8_t> rejection;

  for (;;) {
    // A waiting message ends the generation; a closed channel alone does not. The check runs
    // between reads, so a stop waits for the current read to return.
    if (d.stop.try_recv()) {
      log::info("Ferrox stop requested", {{"name", d.name}});
      stop_requested = true;
      // Offline before the detach is sent, so other holders of the flag see the interface as down
      // while the modem is being let go.
      sh.online->store(false);
      d.publisher.shutting_down(FerroxStopReason::StopRequested);
      (void)co_await send_detach_request(id, *gen.writer.control, clock);
      break;
    }
    // Covers a connection that failed on the writing side. No flag is set, so the fate of the
    // writer, learnt below, decides between reconnect and failure.
    if (gen.writer.task.is_finished() || !sh.port_usable->load()) break;
    auto job = platform::Runtime::current()->spawn_blocking(
        [s = std::move(*stream), b = std::move(buffer)]() mutable { return read_ferrox_stream(std::move(s), std::move(b)); });
    stream.reset();
    auto joined = co_await job.join();
    if (!joined) {
      log::warn("Ferrox read task panicked", {{"error", joined.error().message()}});
      // A read job that breaks down ends the driver as failed, whereas the read error below leads
      // to a reconnect.
      read_job_failed = true;
      break;
    }
    if (!*joined) {
      log::warn("Ferrox read error", {{"error", joined->error().error.message()}});
      break;  // the stream goes with the failure
    }
    FerroxRead& got = **joined;
    stream.emplace(std::move(got.stream));
    buffer = std::move(got.buffer);
    if (got.count == 0) continue;
    const ByteSpan bytes = ByteSpan(buffer).first(got.count);
    std::size_t pos = 0;
    // One read can hold several frames; `pos` carries the place in the buffer from one call to the
    // next.
    while (auto frame = frames.next(bytes, pos)) {
      const std::uint8_t command = frame->first;
      const Bytes& payload = frame->second;
      // The state, the online flag and the published snapshot are updated before the frame's
      // packet is sent on, so a receiver of the packet finds them current.
      const FerroxApplyResult effect = state.apply_frame(command, payload);
      sync_ferrox_interface_online(*sh.online, state);
      d.publisher.protocol_effect(state, effect);
      // The same frame is read a second time for what concerns traffic: a packet to deliver or a
      // permit to send.
      FerroxResponse response = process_ferrox_response(command, payload, id, last_rssi, last_snr, warnings);
      if (response.kind == FerroxResponse::Kind::Packet) {
        // Counted here because the next line moves the response, and with it the packet, away.
        sh.rx_bytes->fetch_add(response.packet.size());
        transport::TransportMessage msg = inbound_message(std::move(response), id);
        if (!co_await sh.sender.send(std::move(msg))) {
          log::warn("transport channel closed", {{"id", id}});
          // The `break` leaves just the frame loop; this flag ends the read loop below. The
          // remaining frames of this read are dropped.
          transport_closed = true;
          break;
        }
      } else if (response.kind == FerroxResponse::Kind::ReadyPermit) {
        gen.writer.ready_permit->store(response.ready);
      }
    }
    if (transport_closed) {
      sh.online->store(false);
      d.publisher.shutting_down(FerroxStopReason::TransportClosed);
      break;
    }
    // Checked after all frames of a read, so packets in the same read are still delivered. A retry
    // would send the same configured settings, so a rejection ends the driver.
    if (auto rejected = state.definitive_rejection()) {
      log::warn("Ferrox rejected the configured settings", {{"name", d.name}, {"rejected", static_cast<std::uint32_t>(*rejected)}});
      sh.online->store(false);
      rejection = rejected;
      (void)co_await send_detach_request(id, *gen.writer.control, clock);
      break;
    }
  }

  // Teardown order matters: the flags go down first, then the writer is cancelled, the relay is
  // waited for, and its packet channel is dropped before the writer is finished.
  sh.port_usable->store(false);
  sh.online->store(false);
  gen.writer.cancel();
  co_await forwarder.abort_and_wait();
  gen.writer.packets.reset();
  gen.writer.ready_permit.reset();
  const bool fatal = co_await finish_ferrox_writer(std::move(gen.writer), clock);
  // The order sets the priority: a writer that ends abnormally during a requested stop is still
  // reported as `StopRequested`, not as `DriverFailed`.
  if (rejection) {
    d.publisher.stopped_for_configuration_rejection(*rejection);
  } else if (stop_requested) {
    d.publisher.stopped(FerroxStopReason::StopRequested);
  } else if (transport_closed) {
    d.publisher.stopped(FerroxStopReason::TransportClosed);
  } else if (fatal || read_job_failed) {
    d.publisher.stopped(FerroxStopReason::DriverFailed);
  } else {
    d.publisher.connection_lost();
    log::info("Ferrox reconnecting", {{"name", d.name}});
    co_return GenerationEnd::Reconnect;
  }
  co_return GenerationEnd::Done;
}

void stop_now(FerroxDriverTask& d, std::string_view message) {
  log::info(message, {{"name", d.name}});
  // No connection is open at this point, so both states are published back to back with no
  // teardown between them.
  d.publisher.shutting_down(FerroxStopReason::StopRequested);
  d.publisher.stopped(FerroxStopReason::StopRequested);
}

// One reconnect attempt: a generation, or none with `done` set when the driver is to end.
asio::awaitable<std::optional<FerroxGeneration>> reconnect_ferrox(FerroxDriverTask& d, bool& done) {
  const FerroxDriverShared& sh = *d.sh;
  if (d.stop.try_recv()) {
    stop_now(d, "Ferrox stop requested before reconnect");
    done = true;
    co_return std::nullopt;
  }
  d.publisher.reconnect_started();
  auto opened = co_await open_configured_ferrox_stream(d.name, sh.port, sh.config, &d.stop);
  // An empty result means that a stop won the TCP race. A serial open is not raced, so the stop
  // channel is checked afterwards, and its closing counts as well.
  if (!opened || (std::holds_alternative<PortConfig::Serial>(sh.port.value) && stop_or_closed(d.stop))) {
    stop_now(d, "Ferrox stop requested during reconnect open");
    done = true;
    co_return std::nullopt;
  }
  if (!*opened) {
    sh.port_usable->store(false);
    sh.online->store(false);
    d.publisher.port_open_failed(static_cast<FerroxPortFailure>(opened->error().failure_class()));
    log::warn("Ferrox reconnect failed", {{"name", d.name}, {"error", opened->error().message()}});
    // `done` stays false, so the driver pauses and tries again; a device that is unplugged for a
    // while is picked up once it returns.
    co_return std::nullopt;
  }
  std::optional<std::expected<FerroxGeneration, StartFailure>> attempt;
  // A strict driver checks the capability anew on each reconnect, so another modem on the same
  // port is not taken on the strength of the first check.
  if (d.strict) {
    attempt.emplace(co_await start_strict_ferrox_generation(sh, std::move(**opened), &d.stop));
  } else {
    attempt.emplace(co_await start_ferrox_generation(sh, std::move(**opened), &d.stop));
  }
  std::expected<FerroxGeneration, StartFailure>& started = *attempt;
  if (started) co_return std::move(*started);
  StartFailure& f = started.error();
  using K = StartFailure::Kind;
  // Tested before `fatal_writer`, so a stop is reported as a stop even if the writer ended badly
  // while closing.
  if (f.kind == K::Stopped || f.kind == K::StoppedAdmitted) {
    log::info(f.kind == K::StoppedAdmitted ? "Ferrox stop requested during admitted reconnect init"
              : d.strict                   ? "Ferrox stop requested during capability preflight"
                                           : "Ferrox stop requested during reconnect startup",
              {{"name", d.name}});
    d.publisher.shutting_down(FerroxStopReason::StopRequested);
    d.publisher.stopped(FerroxStopReason::StopRequested);
    done = true;
    co_return std::nullopt;
  }
  if (f.fatal_writer) {
    d.publisher.stopped(FerroxStopReason::DriverFailed);
    done = true;
    co_return std::nullopt;
  }
  if (f.kind == K::Transport) {
    d.publisher.connection_attempt_failed();
    log::warn(d.strict && !f.writer_start ? "Ferrox reconnect capability transport failed" : "Ferrox reconnect startup failed",
              {{"name", d.name}, {"error", f.text}});
    co_return std::nullopt;
  }
  // From here the kind is `Admission`, so `admission` is set. A silent modem is retried like a
  // broken connection; an actual refusal, below, is final.
  if (f.admission->kind() == Admission::Kind::ResponseTimeout) {
    d.publisher.connection_attempt_failed();
    log::warn("Ferrox reconnect capability response timed out",
              {{"name", d.name}, {"admission_failure", std::string(f.admission->log_class())}});
    co_return std::nullopt;
  }
  sh.port_usable->store(false);
  sh.online->store(false);
  log::warn("Ferrox reconnect capability admission rejected",
            {{"name", d.name}, {"admission_failure", std::string(f.admission->log_class())}});
  // The published code comes from `ferrox_admission_code`: unsupported firmware, for example,
  // gives 7.
  d.publisher.stopped_for_admission_rejection(ferrox_admission_code(*f.admission));
  done = true;
  co_return std::nullopt;
}

// Takes the shared pointer by value, so the coroutine frame keeps the task data alive for as long
// as the driver runs.
asio::awaitable<void> run_ferrox_driver(std::shared_ptr<FerroxDriverTask> owned) {
  FerroxDriverTask& d = *owned;
  const platform::Clock& clock = *d.sh->clock;
  std::optional<FerroxGeneration> gen = std::move(d.pending);
  // Moving from an optional leaves it engaged, so the emptied generation is dropped explicitly.
  d.pending.reset();
  platform::Selector backoff(platform::SelectOrder::RandomStart);
  for (;;) {
    if (gen) {
      // Done means that the final status is already published; otherwise the loop falls through to
      // the pause.
      if (co_await run_generation(d, std::move(*gen)) == GenerationEnd::Done) co_return;
      gen.reset();
    }
    // A new pause each round, counted from the end of the last connection or attempt, so the time
    // between two attempts is 5 s plus what the attempt took.
    platform::Sleep pause = platform::Sleep::after(kFerroxReconnectPause, clock);
    // Neither side has a fixed precedence. If the pause wins while a stop is waiting,
    // `reconnect_ferrox` finds that stop before it opens the port.
    auto won = co_await backoff(d.stop, pause);
    if (won.index() == 0) {
      stop_now(d, "Ferrox stop requested during reconnect backoff");
      co_return;
    }
    // Tells the two empty results apart: true ends the driver, false means another pause and
    // attempt.
    bool done = false;
    auto next = co_await reconnect_ferrox(d, done);
    if (done) co_return;
    if (next) gen.emplace(std::move(*next));
  }
}

// Starts the driver task and builds the interface's handle.
SpawnedFerroxInterface start_ferrox_driver(std::shared_ptr<FerroxDriverShared> shared, const std::string& name,
                                           FerroxDriverObservation observation, StopReceiver stop,
                                           FerroxStopRegistryGuard guard, bool strict, std::optional<FerroxGeneration> pending,
                                           platform::mpsc::Sender<SharedBytes> queue_tx,
                                           const transport::InterfaceTransportSender& sender, std::uint64_t bitrate) {
  const FerroxConfig& config = shared->config;
  const std::uint64_t interface_id = sender.interface_id();
  // `shared` is copied, not moved, because the handle below still takes its flags and counters
  // from it.
  auto driver = std::make_shared<FerroxDriverTask>(FerroxDriverTask{shared, name, std::move(observation.publisher), std::move(stop),
                                                std::move(guard), strict, std::move(pending)});
  auto task = platform::Runtime::current()->spawn(run_ferrox_driver(std::move(driver)));
  InterfaceHandle handle{
      .parent_interface_id = std::nullopt,
      .name = name,
      .owner = sender.owner(),
      .online = shared->online,
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = bitrate,
      .rx_bytes = shared->rx_bytes,
      .tx_bytes = shared->tx_bytes,
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{kFerroxPacketMtu, kFerroxHardwareMtu, false},
      .mtu = kFerroxHardwareMtu,
      .mode = config.mode,
  };
  return SpawnedFerroxInterface{std::move(handle), std::move(observation.handle)};
}

}  // namespace

std::uint64_t ferrox_on_air_bitrate(std::uint8_t spreading_factor, std::uint8_t coding_rate, std::uint32_t bandwidth) {
  // Each of the three would make the result meaningless, and a zero coding rate or bandwidth would
  // put a zero divisor into the formula.
  if (spreading_factor == 0 || coding_rate == 0 || bandwidth == 0) return 0;
  const double sf = spreading_factor;
  // Bits per symbol times the code rate, divided by the symbol time in milliseconds, times 1000.
  // With 7, 5 and 125000: 7 * 0.8 / (128 / 125) * 1000 = 5468.75, returned as 5468.
  const double rate = sf * (4.0 / coding_rate) / (std::pow(2.0, sf) / (bandwidth / 1000.0)) * 1000.0;
  if (std::isnan(rate) || rate <= 0.0) return 0;
  // The constant is 2^64. Converting a double that large to 64 bits is undefined, so the result is
  // capped before the cast.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

FerroxPortFailure serial_port_failure(const platform::SerialError& error) {
  switch (error.kind()) {
    case platform::SerialError::Kind::NotFound: return FerroxPortFailure::NotFound;
    case platform::SerialError::Kind::PermissionDenied: return FerroxPortFailure::PermissionDenied;
    case platform::SerialError::Kind::NoDevice: return FerroxPortFailure::NoDevice;
    case platform::SerialError::Kind::Other: break;
  }
  return FerroxPortFailure::Other;
}

std::uint8_t ferrox_admission_code(const FerroxCapabilityAdmissionError& error) {
  using K = FerroxCapabilityAdmissionError::Kind;
  switch (error.kind()) {
    case K::ResponseTimeout: return 0;
    case K::ReadLimit: return 1;
    case K::InputLimit: return 2;
    case K::FrameLimit: return 3;
    case K::MalformedProtocol: return 4;
    case K::DeviceError: return 5;
    case K::DetectionRejected: return 6;
    case K::UnsupportedFirmware: return 7;
    case K::DuplicateEeprom: return 8;
    case K::InvalidCapabilityImage: return 9;
    case K::RadioSettingsRejected: return 10;
  }
  // Outside the range of the codes above, so an unexpected value cannot be mistaken for a known
  // refusal.
  return 255;
}

asio::awaitable<std::expected<SpawnedFerroxInterface, FerroxSpawnError>> spawn_ferrox_interface_with_driver_and_options(
    FerroxConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    FerroxStartupOptions ferrox_startup_options, const platform::Clock& clock) {
  auto failed = [](std::string text) { return FerroxSpawnError(InterfaceError(InterfaceError::SendFailed{std::move(text)})); };
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  // Runs before the port is parsed or opened, so bad settings fail the spawn without any I/O. The
  // text names the key first, as in "ferrox config txpower: 40 is outside 0..=37".
  if (auto v = config.validate(); !v) {
    co_return std::unexpected(failed("ferrox config " + std::string(to_string(v.error().field())) + ": " + v.error().message()));
  }
  auto port = PortConfig::parse(config.port, config.speed);
  if (!port) co_return std::unexpected(failed("ferrox port parse: " + port.error()));
  const bool tcp = std::holds_alternative<PortConfig::Tcp>(port->value);
  const std::string name = config.name;

  std::optional<FerroxPortFailure> open_failure;
  std::optional<FerroxStream> stream;
  {
    // No stop receiver exists yet, so the outer optional is filled and `*opened` needs no check.
    auto opened = co_await open_configured_ferrox_stream(name, *port, config, nullptr);
    if (*opened) {
      stream.emplace(std::move(**opened));
    } else {
      log::warn("Ferrox port unavailable, retrying periodically", {{"name", name}, {"error", opened->error().message()}});
      // Kept for later: the publisher that reports it is created further down.
      open_failure = static_cast<FerroxPortFailure>(opened->error().failure_class());
    }
  }

  const std::uint64_t bitrate = ferrox_on_air_bitrate(config.spreading_factor, config.coding_rate, config.bandwidth);
  log::info("Ferrox on-air bitrate calculated",
            {{"bitrate_bps", bitrate}, {"bitrate_kbps", fmt::format("{:.2f}", static_cast<double>(bitrate) / 1000.0)}});

  auto [queue_tx, queue_rx] = std::move(*platform::mpsc::channel<SharedBytes>(kFerroxOutboundQueue));
  auto background = background_announce::register_queue(queue_tx);
  if (!background) co_return std::unexpected(failed(background.error()));
  std::optional<FerroxBeacon> beacon;
  // The beacon needs both settings. A callsign of exactly 32 bytes is accepted; a longer one turns
  // off the beacon but does not fail the spawn.
  if (config.id_interval && config.id_callsign) {
    if (config.id_callsign->size() <= kFerroxCallsignMax) {
      beacon = FerroxBeacon{std::chrono::seconds(*config.id_interval),
                            make_shared_bytes(Bytes(config.id_callsign->begin(), config.id_callsign->end()))};
    } else {
      log::error(fmt::format("id_callsign exceeds {} bytes, beaconing disabled", kFerroxCallsignMax),
                 {{"name", name}, {"len", static_cast<std::uint64_t>(config.id_callsign->size())}});
    }
  }
  // Config and port are copied in, so the driver does not depend on this coroutine's locals. The
  // interface starts offline even with an open port; `run_generation` raises the flag.
  auto shared = std::make_shared<FerroxDriverShared>(FerroxDriverShared{
      .config = config,
      .port = *port,
      .sender = sender,
      .port_usable = std::make_shared<std::atomic<bool>>(stream.has_value()),
      .online = std::make_shared<std::atomic<bool>>(false),
      .rx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .tx_bytes = std::make_shared<std::atomic<std::uint64_t>>(0),
      .outbound = std::make_shared<platform::AsyncMutex<OutboundReceiver>>(std::move(queue_rx)),
      .background = std::move(*background),
      .beacon = std::move(beacon),
      .clock = &clock,
  });

  std::optional<FerroxGeneration> pending;
  if (stream) {
    std::optional<std::expected<FerroxGeneration, StartFailure>> attempt;
    if (ferrox_startup_options.strict) {
      attempt.emplace(co_await start_strict_ferrox_generation(*shared, std::move(*stream), nullptr));
    } else {
      attempt.emplace(co_await start_ferrox_generation(*shared, std::move(*stream), nullptr));
    }
    std::expected<FerroxGeneration, StartFailure>& started = *attempt;
    stream.reset();
    if (started) {
      pending.emplace(std::move(*started));
    } else {
      StartFailure& f = started.error();
      // A modem that answered and was refused fails the whole spawn. A time-out or transport
      // failure goes on instead, and the driver retries it.
      if (f.kind == StartFailure::Kind::Admission && f.admission->kind() != Admission::Kind::ResponseTimeout) {
        co_return std::unexpected(FerroxSpawnError(std::move(*f.admission)));
      }
      const std::string error =
          f.kind == StartFailure::Kind::Admission ? f.admission->message() : failed(f.text).message();
      log::warn("Ferrox startup failed, retrying periodically", {{"name", name}, {"error", error}});
    }
  }
  if (!pending) {
    // The flag was set from the successful open, so it has to come down when the start-up after it
    // failed.
    shared->port_usable->store(false);
    shared->online->store(false);
  }

  // One slot is enough, as a single message ends the driver.
  auto stop_channel = std::move(*platform::mpsc::channel<std::monostate>(1));
  auto observation = new_ferrox_driver_observation_with_shutdown(
      tcp ? 1 : 0, FerroxDriverShutdown::from_stop_sender(stop_channel.first));
  // The driver will begin with its pause, so the failure is published here: the port's failure
  // class if the open failed, a failed attempt otherwise.
  if (!pending) {
    if (open_failure) {
      observation.publisher.port_open_failed(*open_failure);
    } else {
      observation.publisher.connection_attempt_failed();
    }
  }
  // Registers a sender of the same stop channel under the interface id, next to the one in the
  // driver handle, so both routes reach the one receiver.
  FerroxStopRegistryGuard guard = register_ferrox_stop(interface_id, stop_channel.first);

  co_return start_ferrox_driver(std::move(shared), name, std::move(observation), std::move(stop_channel.second),
                                std::move(guard), ferrox_startup_options.strict, std::move(pending), std::move(queue_tx),
                                sender, bitrate);
}

}  // namespace cvn::interface::ferrox
