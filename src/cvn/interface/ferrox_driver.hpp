// The reference a radio-modem driver's owners hold to ask it to stop and to watch it: the driver's
// shared stop state (a flag raised once and the sending side of its one-slot stop channel) and the
// receiving side of its status snapshots. The spawn hands one out with the interface; the interface
// registry, teardown and the drain carry it. Also the driver's side: the snapshot publisher and
// the process-wide stop registry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "cvn/platform/channel.hpp"

namespace cvn::interface {

class FerroxProtocolState;
struct FerroxApplyResult;

enum class FerroxDriverState : std::uint8_t {
  Connecting = 0,
  Connected = 1,
  Ready = 2,
  Disconnected = 3,
  ShuttingDown = 4,
  Stopped = 5,
};

enum class FerroxStopReason : std::uint8_t {
  ConnectFailed = 0,
  ConnectionLost = 1,
  StopRequested = 2,
  TransportClosed = 3,
  DriverFailed = 4,
  RadioReset = 5,
  DeviceError = 6,
  AdmissionRejected = 7,
  ConfigurationRejected = 8,
};

// Classes of a port-open failure.
enum class FerroxPortFailure : std::uint8_t { NotFound = 0, PermissionDenied = 1, NoDevice = 2, Other = 3 };

// The driver's status. The optional codes are absent as none; the last six fields project the
// connection's protocol state (0 meaning nothing reported).
struct FerroxRuntimeSnapshot {
  std::uint64_t connection_number = 0;
  std::uint64_t reconnect_attempts = 0;
  std::uint64_t total_reconnect_attempts = 0;
  std::uint64_t connection_losses = 0;
  std::optional<std::uint8_t> admission_rejection;
  std::optional<FerroxStopReason> reason;
  std::optional<std::uint8_t> configuration_rejection;
  FerroxDriverState state = FerroxDriverState::Connecting;
  std::optional<FerroxPortFailure> port_failure;
  std::uint8_t transport = 0;  // 0 serial port, 1 TCP
  std::uint8_t capability = 0;  // 0 no capability check; else the admitted kind plus one
  std::uint8_t detection = 0;   // 1 positive, 2 negative
  std::uint8_t firmware = 0;    // 1 supported, 2 older
  std::uint8_t settings_check = 0;  // 1 all reported and matching, 2 one differs
  std::uint8_t radio_state = 0;     // 1 on, 2 off
  std::uint8_t ready = 0;           // 1 positive, 2 negative
  friend bool operator==(const FerroxRuntimeSnapshot&, const FerroxRuntimeSnapshot&) = default;
};

using FerroxSnapshotReceiver = platform::watch::Receiver<std::shared_ptr<const FerroxRuntimeSnapshot>>;
using FerroxSnapshotSender = platform::watch::Sender<std::shared_ptr<const FerroxRuntimeSnapshot>>;

// Shared by every handle of one driver and by the driver's own registration for stops.
class FerroxDriverShutdown {
 public:
  static FerroxDriverShutdown from_stop_sender(platform::mpsc::Sender<std::monostate> stop_tx) {
    return FerroxDriverShutdown(std::make_shared<Inner>(std::move(stop_tx)));
  }

  // Raises the flag; only the call that raised it posts the unit (when there is room).
  void request() const {
    if (inner_->requested.exchange(true, std::memory_order_acq_rel)) return;
    (void)inner_->stop_tx.try_send(std::monostate{});
  }
  bool requested() const { return inner_->requested.load(std::memory_order_acquire); }
  bool same(const FerroxDriverShutdown& other) const { return inner_ == other.inner_; }

 private:
  struct Inner {
    explicit Inner(platform::mpsc::Sender<std::monostate> tx) : stop_tx(std::move(tx)) {}
    platform::mpsc::Sender<std::monostate> stop_tx;
    std::atomic<bool> requested{false};
  };
  explicit FerroxDriverShutdown(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

class FerroxDriverHandle {
 public:
  FerroxDriverHandle(FerroxDriverShutdown shutdown, FerroxSnapshotReceiver snapshots)
      : shutdown_(std::move(shutdown)), snapshots_(std::move(snapshots)) {}

  // A fresh stop state: the handle for the owners and the stop channel's receiving end for the
  // driver task, which ends when a unit arrives (or when it sees the flag). Its snapshot stays the
  // initial one: nothing publishes to it.
  static std::pair<FerroxDriverHandle, platform::mpsc::Receiver<std::monostate>> create();

  // The driver's latest status, and a receiver to wait for the next change on.
  FerroxRuntimeSnapshot snapshot() const { return *snapshots_.borrow(); }
  const FerroxSnapshotReceiver& snapshots() const { return snapshots_; }

  // Asks the driver to stop and returns at once; a second call changes nothing. Releasing a
  // handle never stops the driver.
  void request_shutdown() const { shutdown_.request(); }
  bool shutdown_requested() const { return shutdown_.requested(); }
  // Whether two handles refer to the same driver.
  bool same_driver(const FerroxDriverHandle& other) const { return shutdown_.same(other.shutdown_); }
  const FerroxDriverShutdown& shutdown() const { return shutdown_; }

 private:
  FerroxDriverShutdown shutdown_;
  FerroxSnapshotReceiver snapshots_;
};

// The driver's side of the snapshots: each operation builds the next snapshot from the current one
// and publishes it only when it differs. Counters saturate. After a `stopped` operation only the
// drop is left, and it publishes nothing; a drop without one publishes Stopped with DriverFailed.
class FerroxSnapshotPublisher {
 public:
  explicit FerroxSnapshotPublisher(FerroxSnapshotSender sender) : sender_(std::move(sender)) {}
  FerroxSnapshotPublisher(FerroxSnapshotPublisher&& o) noexcept
      : sender_(std::move(o.sender_)), connections_(o.connections_), terminal_(std::exchange(o.terminal_, true)) {}
  FerroxSnapshotPublisher& operator=(FerroxSnapshotPublisher&&) = delete;
  FerroxSnapshotPublisher(const FerroxSnapshotPublisher&) = delete;
  FerroxSnapshotPublisher& operator=(const FerroxSnapshotPublisher&) = delete;
  ~FerroxSnapshotPublisher();

  void reconnect_started();
  void connection_established();
  void capability_connection_established(const FerroxProtocolState& state, std::uint8_t capability);
  void protocol_effect(const FerroxProtocolState& state, const FerroxApplyResult& effect);
  void port_open_failed(FerroxPortFailure failure);
  void connection_attempt_failed();
  void connection_lost();
  void shutting_down(FerroxStopReason reason);
  void stopped(FerroxStopReason reason);
  void stopped_for_admission_rejection(std::uint8_t code);
  void stopped_for_configuration_rejection(std::uint8_t code);

  bool terminal() const { return terminal_; }
  FerroxRuntimeSnapshot current() const { return *sender_.borrow(); }

 private:
  void publish(const FerroxRuntimeSnapshot& next);
  FerroxRuntimeSnapshot established() const;

  FerroxSnapshotSender sender_;
  std::uint64_t connections_ = 0;
  bool terminal_ = false;
};

struct FerroxDriverObservation {
  FerroxSnapshotPublisher publisher;
  FerroxDriverHandle handle;
};

// The initial snapshot (Connecting, `transport` as given), its channel, the publisher and the handle.
FerroxDriverObservation new_ferrox_driver_observation_with_shutdown(std::uint8_t transport,
                                                                   FerroxDriverShutdown shutdown);

// Writes a connection's protocol state into a snapshot: the state (Ready when the readiness rules
// pass, else Connected), the five reported fields, and DeviceError as the reason once the modem has
// reported an error. Every other field is left as it was.
void project_ferrox_protocol_state(FerroxRuntimeSnapshot& snapshot, const FerroxProtocolState& state);

// Holds the driver's entry in the stop registry; dropping it removes the entry when it is still
// this driver's (a later driver under the same id keeps its own).
class FerroxStopRegistryGuard {
 public:
  FerroxStopRegistryGuard(std::uint64_t id, platform::mpsc::Sender<std::monostate> stop_tx)
      : id_(id), stop_tx_(std::move(stop_tx)) {}
  FerroxStopRegistryGuard(FerroxStopRegistryGuard&& o) noexcept
      : id_(o.id_), stop_tx_(std::move(o.stop_tx_)), armed_(std::exchange(o.armed_, false)) {}
  FerroxStopRegistryGuard& operator=(FerroxStopRegistryGuard&&) = delete;
  ~FerroxStopRegistryGuard();

 private:
  std::uint64_t id_;
  platform::mpsc::Sender<std::monostate> stop_tx_;
  bool armed_ = true;
};

// Records a sending side of the driver's stop channel under its interface id, replacing any entry
// of an earlier driver under that id.
FerroxStopRegistryGuard register_ferrox_stop(std::uint64_t interface_id, platform::mpsc::Sender<std::monostate> stop_tx);
// How many entries the registry holds, and whether the entry under `id` is a sender of the channel
// `stop_tx` belongs to.
std::size_t ferrox_stop_registry_len();
bool ferrox_stop_registered(std::uint64_t interface_id, const platform::mpsc::Sender<std::monostate>& stop_tx);

}  // namespace cvn::interface
