// The Ferrox modem's writer: one task per connection that owns a clone of the stream and serialises
// control writes (acknowledged to whoever asked), queued packets, background announces, the
// station-ID beacon and, on TCP, idle probes. The driver starts, feeds and finishes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "cvn/interface/ferrox/stream.hpp"
#include "cvn/interface/ferrox/write_failure.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/background_egress.hpp"

namespace cvn::interface::ferrox {

inline constexpr std::size_t kFerroxPacketQueue = 256;
inline constexpr std::size_t kFerroxControlQueue = 4;
inline constexpr auto kFerroxWriterTick = std::chrono::milliseconds(10);
inline constexpr auto kFerroxBeaconCheck = std::chrono::seconds(1);
inline constexpr auto kFerroxProbeInterval = std::chrono::milliseconds(3500);
inline constexpr auto kFerroxWriterCleanup = std::chrono::milliseconds(500);
inline constexpr auto kFerroxStartupWriteDeadline = std::chrono::seconds(5);
inline constexpr auto kFerroxDetachDeadline = std::chrono::milliseconds(500);

struct FerroxBeacon {
  std::chrono::seconds interval;
  SharedBytes payload;  // the callsign
};

// What the driver hands each generation's writer.
struct FerroxWriterContext {
  std::uint64_t interface_id = 0;
  std::optional<FerroxBeacon> beacon;
  SharedCounter tx_bytes;
  SharedFlag port_usable;
  SharedFlag online;
  bool idle_probe = false;
  bool flow_control = false;
};

using FerroxWriteResult = std::expected<void, FerroxWriteFailure>;

struct FerroxControlWriteRequest {
  Bytes bytes;
  FerroxWritePhase phase = FerroxWritePhase::Detect;
  platform::oneshot::Sender<FerroxWriteResult> ack;
};
using FerroxControlSender = platform::mpsc::Sender<FerroxControlWriteRequest>;

enum class FerroxWriterExit : std::uint8_t { Detached, Cancelled, CarrierOffline, LanesClosed };
std::string_view to_string(FerroxWriterExit exit);
using FerroxWriterOutcome = std::expected<FerroxWriterExit, FerroxWriteFailure>;

// Whether the writer's blocking write may begin, and whether one runs, decided under one lock with
// the interrupt: a stop either finds the write running (and cuts it short) or comes first (and the
// write never begins), never in between, where the write would start after the interrupt looked.
class FerroxWriteGate {
 public:
  // False once stopped: the writer ends instead of writing.
  bool begin_write() {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    writing_ = true;
    return true;
  }
  void end_write() {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  // Refuses every later write; true when a write is running, to be cut short.
  bool stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    return writing_;
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  bool writing_ = false;
};

// A third handle of the stream, kept outside the writer: purging the output (serial) or shutting
// the socket down (TCP), then closing it, unblocks a write in progress on the writer's handle.
// Only a write still in progress is cut short: bytes a finished write handed over (a detach
// sequence) are left to go out. Once it has run no further write begins.
class FerroxWriteInterrupt {
 public:
  FerroxWriteInterrupt(FerroxStream handle, std::shared_ptr<FerroxWriteGate> gate)
      : handle_(std::move(handle)), gate_(std::move(gate)) {}
  FerroxWriteInterrupt(FerroxWriteInterrupt&& o) noexcept
      : handle_(std::exchange(o.handle_, std::nullopt)), gate_(std::move(o.gate_)) {}
  FerroxWriteInterrupt& operator=(FerroxWriteInterrupt&&) = delete;
  ~FerroxWriteInterrupt() { interrupt(); }
  void interrupt();

 private:
  std::optional<FerroxStream> handle_;
  std::shared_ptr<FerroxWriteGate> gate_;  // shared with the writer
};

// The slot in which the driver places the connection's background announce receiver.
struct FerroxBackgroundSlot {
  std::mutex mu;
  std::optional<transport::BackgroundAnnounceReceiver> receiver;
};

struct FerroxGenerationWriter {
  FerroxWriteInterrupt interrupt;
  std::optional<platform::mpsc::Sender<SharedBytes>> packets;
  std::optional<FerroxControlSender> control;
  platform::JoinHandle<FerroxWriterOutcome> task;
  std::shared_ptr<FerroxBackgroundSlot> background;
  SharedFlag ready_permit;
  SharedFlag cancel_flag;
  SharedFlag idle_probe;

  void cancel() const { cancel_flag->store(true); }
};

// Clones the stream twice (one for the writer task, one for the interrupt) and starts the writer on
// the current runtime; `stream` stays the reader's. A clone failure is the I/O error.
std::expected<FerroxGenerationWriter, platform::IoError> spawn_ferrox_generation_writer(
    const FerroxStream& stream, FerroxWriterContext context, const platform::Clock& clock);

// Queues a control write and waits for its acknowledgement: QueueClosed when the writer is gone,
// AcknowledgementDropped when it ended without answering.
asio::awaitable<FerroxWriteResult> request_ferrox_control_write(FerroxControlSender& control, Bytes bytes,
                                                                FerroxWritePhase phase);
// The same, giving up with DeadlineElapsed at `deadline`.
asio::awaitable<FerroxWriteResult> request_ferrox_control_write_before(FerroxControlSender& control, Bytes bytes,
                                                                       FerroxWritePhase phase,
                                                                       platform::Instant deadline,
                                                                       const platform::Clock& clock);
// With the start-up deadline of 5 s from now.
asio::awaitable<FerroxWriteResult> request_ferrox_startup_write(FerroxControlSender& control, Bytes bytes,
                                                                FerroxWritePhase phase, const platform::Clock& clock);

// A start-up write raced against the stop channel, which is polled first: none when a stop came
// first (or the channel closed).
asio::awaitable<std::optional<FerroxWriteResult>> request_ferrox_startup_write_unless_stopped(
    platform::mpsc::Receiver<std::monostate>* stop, FerroxControlSender& control, Bytes bytes, FerroxWritePhase phase,
    const platform::Clock& clock);

// A start-up write raced against the stop channel: a stop, or "ferrox capability startup: <failure>".
struct FerroxPreflightStop {};
using FerroxPreflightWriteResult = std::expected<void, std::variant<FerroxPreflightStop, std::string>>;
asio::awaitable<FerroxPreflightWriteResult> request_ferrox_preflight_write(
    platform::mpsc::Receiver<std::monostate>* stop, FerroxControlSender& control, Bytes bytes, FerroxWritePhase phase,
    const platform::Clock& clock);

// Writes the detach sequence within 500 ms and logs how it went.
asio::awaitable<FerroxWriteResult> send_detach_request(std::uint64_t interface_id, FerroxControlSender& control,
                                                       const platform::Clock& clock);

// Cancels the writer, closes its queues, interrupts a write in progress and waits at most 500 ms
// for it (then aborts it). True when it ended abnormally: failed to join or missed the deadline.
asio::awaitable<bool> finish_ferrox_writer(FerroxGenerationWriter writer, const platform::Clock& clock);

}  // namespace cvn::interface::ferrox
