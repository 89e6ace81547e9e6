// The Ferrox modem's command protocol: the command sequences the host writes, the decoding of the
// modem's reports, the per-connection protocol state with its readiness and rejection rules, and
// the handling of every received frame. Pure apart from logging; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "cvn/interface/ferrox/config.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::interface {

// What readiness waits for, in its order; also names the value a report changed and the cause of
// a rejection.
enum class FerroxReadinessEvidence : std::uint8_t {
  Detection = 0,
  Firmware = 1,
  Frequency = 2,
  Bandwidth = 3,
  SpreadingFactor = 4,
  CodingRate = 5,
  TransmitPower = 6,
  RadioState = 7,
};
std::string_view to_string(FerroxReadinessEvidence evidence);

// The reports folded into the protocol state.
enum class FerroxFrameKind : std::uint8_t {
  Frequency,        // 0x01, 4 bytes
  Bandwidth,        // 0x02, 4 bytes
  TxPower,          // 0x03, 1 byte
  SpreadingFactor,  // 0x04, 1 byte
  CodingRate,       // 0x05, 1 byte
  RadioState,       // 0x06, 1 byte: 0 or 1
  Detect,           // 0x08, 1 byte: 0x46 is detected
  Ready,            // 0x0F, 1 byte: non-zero is ready
  FirmwareVersion,  // 0x50, 2 bytes: major, minor
  Reset,            // 0x55, 1 byte: 0xF8
  DeviceError,      // 0x90, 1 byte: 0x01
};

struct FerroxDecodeError {
  enum class Kind : std::uint8_t { NotProtocolFrame, LengthMismatch, InvalidValue };
  Kind kind = Kind::NotProtocolFrame;
  FerroxFrameKind frame = FerroxFrameKind::Frequency;  // for the last two
  std::size_t expected = 0;                            // payload lengths, for a mismatch
  std::size_t actual = 0;
  friend bool operator==(const FerroxDecodeError&, const FerroxDecodeError&) = default;
};

struct FerroxProtocolFrame {
  FerroxFrameKind kind = FerroxFrameKind::Frequency;
  // Frequency, bandwidth, the one-byte values, radio state (0/1), detected and ready (0/1), the
  // firmware's major version.
  std::uint32_t value = 0;
  std::uint8_t minor = 0;  // the firmware's minor version

  // The payload's length must be the kind's exactly.
  static std::expected<FerroxProtocolFrame, FerroxDecodeError> decode(std::uint8_t command, ByteSpan payload);
  friend bool operator==(const FerroxProtocolFrame&, const FerroxProtocolFrame&) = default;
};

struct FerroxApplyResult {
  enum class Kind : std::uint8_t {
    NotProtocolFrame,
    LengthMismatch,  // `frame`, `expected`, `actual`
    InvalidValue,    // `frame`
    Changed,         // `evidence`
    Ready,           // `ready`: first seen or changed
    Reset,
    DeviceError,  // the first one only
    Unchanged,
  };
  Kind kind = Kind::Unchanged;
  FerroxFrameKind frame = FerroxFrameKind::Frequency;
  std::size_t expected = 0;
  std::size_t actual = 0;
  FerroxReadinessEvidence evidence = FerroxReadinessEvidence::Detection;
  bool ready = false;
  friend bool operator==(const FerroxApplyResult&, const FerroxApplyResult&) = default;
};

struct FerroxReadiness {
  enum class Kind : std::uint8_t {
    DeviceError,
    WaitingFor,           // `evidence`
    FirmwareUnsupported,  // `major`, `minor` found; 1.52 required
    Mismatch,             // `evidence`
    Ready,
  };
  Kind kind = Kind::Ready;
  FerroxReadinessEvidence evidence = FerroxReadinessEvidence::Detection;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  friend bool operator==(const FerroxReadiness&, const FerroxReadiness&) = default;
};

enum class FerroxRadioState : std::uint8_t { NotReported, Offline, Online };

// What the modem has reported on one connection, against the configured radio settings.
class FerroxProtocolState {
 public:
  explicit FerroxProtocolState(FerroxRadioSettings configured) : configured_(configured) {}

  // Folds one report in; a frame that does not decode changes nothing.
  FerroxApplyResult apply_frame(std::uint8_t command, ByteSpan payload);
  FerroxReadiness readiness() const;
  // The firmware (1) when unsupported or the mismatched value; never while the radio-on tracking
  // still waits for a TX power report made with the radio on.
  std::optional<std::uint8_t> definitive_rejection() const;
  // Readiness then needs no TX power report made with the radio on.
  void disable_radio_on_tracking() { tracking_ = kTrackingUnused; }

  const FerroxRadioSettings& configured() const { return configured_; }
  std::optional<std::uint32_t> frequency() const { return frequency_; }
  std::optional<std::uint32_t> bandwidth() const { return bandwidth_; }
  std::optional<std::uint8_t> spreading_factor() const { return spreading_factor_; }
  std::optional<std::uint8_t> coding_rate() const { return coding_rate_; }
  std::optional<std::uint8_t> tx_power() const { return tx_power_; }
  std::optional<bool> detected() const { return detected_; }
  std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware() const { return firmware_; }
  std::optional<bool> ready() const { return ready_; }
  bool device_error() const { return device_error_; }
  FerroxRadioState radio_state() const { return radio_state_; }
  // 0: not reported online since the start, the last offline report or reset; 1: it has; 2: unused.
  std::uint8_t radio_on_tracking() const { return tracking_; }
  bool tx_power_reported_while_on() const { return tx_power_while_on_; }

 private:
  static constexpr std::uint8_t kTrackingUnused = 2;

  FerroxRadioSettings configured_;
  std::optional<std::uint32_t> frequency_;
  std::optional<std::uint32_t> bandwidth_;
  std::optional<std::uint8_t> spreading_factor_;
  std::optional<std::uint8_t> coding_rate_;
  std::optional<std::uint8_t> tx_power_;
  std::optional<bool> detected_;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware_;
  std::optional<bool> ready_;
  bool device_error_ = false;
  FerroxRadioState radio_state_ = FerroxRadioState::NotReported;
  std::uint8_t tracking_ = 0;
  bool tx_power_while_on_ = false;
};

// What one received frame asks of the driver.
struct FerroxResponse {
  enum class Kind : std::uint8_t { Nothing, Packet, ReadyPermit };
  Kind kind = Kind::Nothing;
  Bytes packet{};
  std::optional<double> rssi{};  // dBm, from the last strength report before the packet
  std::optional<double> snr{};   // dB
  bool ready = false;
  friend bool operator==(const FerroxResponse&, const FerroxResponse&) = default;
};

namespace ferrox {

inline constexpr std::uint8_t kRequiredFirmwareMajor = 1;
inline constexpr std::uint8_t kRequiredFirmwareMinor = 52;
// A reported frequency this close to the configured one counts as equal.
inline constexpr std::uint32_t kFrequencyTolerance = 100;

bool firmware_supported(std::uint8_t major, std::uint8_t minor);

// Detect, firmware query and the two other queries of the detect exchange (16 bytes).
Bytes build_detect_sequence();
// The airtime limits that are set, each as percent times 100 (clamped to 0..65,535, truncated).
Bytes build_airtime_sequence(const FerroxConfig& config);
// Radio off, frequency, bandwidth, spreading factor, coding rate, TX power, the airtime bytes,
// radio on.
Bytes build_radio_configuration_sequence_before_on(const FerroxRadioSettings& radio, ByteSpan airtime);
// The radio configuration, then frequency, bandwidth and TX power once more with the radio on.
Bytes build_init_sequence(const FerroxConfig& config);
// Radio off, then detach.
Bytes build_detach_sequence();

// The warnings a modem can send over and over, counted for one connection so that a flood of them
// leaves a trace without filling the log.
struct FerroxWarningCounts {
  std::uint64_t offline = 0;
  std::uint64_t firmware = 0;
  std::uint64_t device_error = 0;
};

// Handles one received frame: logs the modem's reports, turns a data frame into a received packet
// (taking the last strength and signal-to-noise reports with it), a ready report into a permit.
FerroxResponse process_ferrox_response(std::uint8_t command, ByteSpan payload, std::uint64_t interface_id,
                                       std::optional<double>& last_rssi, std::optional<double>& last_snr,
                                       FerroxWarningCounts& warnings);

}  // namespace ferrox

}  // namespace cvn::interface
