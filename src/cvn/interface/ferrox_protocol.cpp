// The Ferrox modem's command sequences, report decoding, protocol state and frame handling.
#include "cvn/interface/ferrox_protocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "cvn/interface/kiss.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"

namespace cvn::interface {

namespace log = platform::log;

namespace {

// Shared by decode() and process_ferrox_response(), so the protocol state and the log agree on
// what counts as detected. It differs from the 0x73 that build_detect_sequence() sends.
constexpr std::uint8_t kFerroxDetectAnswer = 0x46;
constexpr std::uint8_t kFerroxResetNotice = 0xF8;

// The payload span only views the initializer list, which lives until the call ends. Callers pass
// the same `out` repeatedly to build a sequence, so the order of calls is the order on the wire.
void ferrox_frame_into(Bytes& out, std::uint8_t command, std::initializer_list<std::uint8_t> payload) {
  kiss::frame_with_command_into(command, ByteSpan(payload.begin(), payload.size()), out);
}

// Sends the value big-endian, the order ferrox_be32() reads back: 868,000,000 is 0x33BCA100 and
// goes out as 33 BC A1 00.
void ferrox_u32_frame_into(Bytes& out, std::uint8_t command, std::uint32_t v) {
  ferrox_frame_into(out, command,
                    {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

void ferrox_airtime_into(Bytes& out, std::uint8_t command, const std::optional<float>& limit) {
  // An unset limit sends no frame at all, which differs from a limit of 0, sent as two zero bytes.
  if (!limit) return;
  // The unit on the wire is a hundredth of a percent: 12.5 becomes 1250, sent as 04 E2. Both
  // clamps must come before the cast, because converting NaN or an out-of-range double to a 16-bit
  // integer is undefined.
  double v = static_cast<double>(*limit) * 100.0;
  if (!(v > 0.0)) v = 0.0;  // NaN too
  v = std::min(v, 65535.0);
  const auto n = static_cast<std::uint16_t>(v);
  ferrox_frame_into(out, command, {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

// Reads four bytes without checking, so the caller must have tested the length; decode() does so
// first. Widening each byte before its shift keeps the arithmetic unsigned when the top bit is
// set.
std::uint32_t ferrox_be32(ByteSpan p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The kind a report's command byte names, with its payload length.
std::optional<std::pair<FerroxFrameKind, std::size_t>> ferrox_kind_of(std::uint8_t command) {
  using K = FerroxFrameKind;
  // Commands without a case, such as data (0x00) or signal strength (0x23), are no part of the
  // protocol state; decode() reports them as NotProtocolFrame and process_ferrox_response() deals
  // with them separately.
  switch (command) {
    case 0x01: return std::pair{K::Frequency, 4};
    case 0x02: return std::pair{K::Bandwidth, 4};
    case 0x03: return std::pair{K::TxPower, 1};
    case 0x04: return std::pair{K::SpreadingFactor, 1};
    case 0x05: return std::pair{K::CodingRate, 1};
    case 0x06: return std::pair{K::RadioState, 1};
    case 0x08: return std::pair{K::Detect, 1};
    case 0x0F: return std::pair{K::Ready, 1};
    case 0x50: return std::pair{K::FirmwareVersion, 2};
    case 0x55: return std::pair{K::Reset, 1};
    case 0x90: return std::pair{K::DeviceError, 1};
    default: return std::nullopt;
  }
}

FerroxApplyResult ferrox_changed(FerroxReadinessEvidence e) {
  return {.kind = FerroxApplyResult::Kind::Changed, .evidence = e};
}

FerroxApplyResult ferrox_unchanged() { return {.kind = FerroxApplyResult::Kind::Unchanged}; }

// Stores `v` and tells whether it was new or different.
template <class T>
bool ferrox_store(std::optional<T>& slot, T v) {
  // An empty optional never equals a value, so a first report counts as a change even when it is 0
  // or false.
  if (slot == v) return false;
  slot = v;
  return true;
}

std::string ferrox_two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::string_view to_string(FerroxReadinessEvidence evidence) {
  switch (evidence) {
    case FerroxReadinessEvidence::Detection: return "Detection";
    case FerroxReadinessEvidence::Firmware: return "Firmware";
    case FerroxReadinessEvidence::Frequency: return "Frequency";
    case FerroxReadinessEvidence::Bandwidth: return "Bandwidth";
    case FerroxReadinessEvidence::SpreadingFactor: return "SpreadingFactor";
    case FerroxReadinessEvidence::CodingRate: return "CodingRate";
    case FerroxReadinessEvidence::TransmitPower: return "TransmitPower";
    case FerroxReadinessEvidence::RadioState: return "RadioState";
  }
  // Reached only by a value that is none of the enumerators, for example one cast from an integer.
  return "Unknown";
}

std::expected<FerroxProtocolFrame, FerroxDecodeError> FerroxProtocolFrame::decode(std::uint8_t command,
                                                                                  ByteSpan payload) {
  using K = FerroxFrameKind;
  using E = FerroxDecodeError::Kind;
  const auto kind = ferrox_kind_of(command);
  if (!kind) return std::unexpected(FerroxDecodeError{});
  const auto [k, length] = *kind;
  // Every index into the payload below relies on this exact match, since each listed kind has at
  // least one byte, the firmware version two, and frequency and bandwidth four.
  if (payload.size() != length) {
    return std::unexpected(FerroxDecodeError{E::LengthMismatch, k, length, payload.size()});
  }
  const std::uint8_t b = payload[0];
  FerroxProtocolFrame f{.kind = k};
  switch (k) {
    case K::Frequency:
    case K::Bandwidth: f.value = ferrox_be32(payload); break;
    case K::RadioState:
      if (b > 1) return std::unexpected(FerroxDecodeError{E::InvalidValue, k});
      f.value = b;
      break;
    // Another answer byte is not an error: it decodes to 0, is stored as "not detected", and
    // readiness() goes on waiting for Detection.
    case K::Detect: f.value = b == kFerroxDetectAnswer ? 1 : 0; break;
    case K::Ready: f.value = b != 0 ? 1 : 0; break;
    case K::FirmwareVersion:
      f.value = b;
      f.minor = payload[1];
      break;
    case K::Reset:
      if (b != kFerroxResetNotice) return std::unexpected(FerroxDecodeError{E::InvalidValue, k});
      break;
    case K::DeviceError:
      if (b != 0x01) return std::unexpected(FerroxDecodeError{E::InvalidValue, k});
      break;
    // TX power, spreading factor and coding rate pass through without a range check; readiness()
    // later compares them with the configured values.
    default: f.value = b; break;
  }
  return f;
}

FerroxApplyResult FerroxProtocolState::apply_frame(std::uint8_t command, ByteSpan payload) {
  using K = FerroxFrameKind;
  using R = FerroxApplyResult::Kind;
  using Ev = FerroxReadinessEvidence;
  // Works in three steps: decode the frame, store its value, then update the radio-on tracking.
  // The result describes the effect of this one frame, while readiness() judges everything stored
  // so far.
  auto decoded = FerroxProtocolFrame::decode(command, payload);
  if (!decoded) {
    const FerroxDecodeError& e = decoded.error();
    switch (e.kind) {
      case FerroxDecodeError::Kind::NotProtocolFrame: return {.kind = R::NotProtocolFrame};
      case FerroxDecodeError::Kind::LengthMismatch:
        return {.kind = R::LengthMismatch, .frame = e.frame, .expected = e.expected, .actual = e.actual};
      case FerroxDecodeError::Kind::InvalidValue: return {.kind = R::InvalidValue, .frame = e.frame};
    }
    return {.kind = R::NotProtocolFrame};
  }
  const FerroxProtocolFrame f = *decoded;
  // Narrowing loses nothing for the one-byte kinds and the firmware's major version. The frequency
  // and bandwidth cases use the full `f.value` instead.
  const auto byte = static_cast<std::uint8_t>(f.value);
  FerroxApplyResult result = ferrox_unchanged();
  switch (f.kind) {
    case K::Frequency:
      if (ferrox_store(frequency_, f.value)) result = ferrox_changed(Ev::Frequency);
      break;
    case K::Bandwidth:
      if (ferrox_store(bandwidth_, f.value)) result = ferrox_changed(Ev::Bandwidth);
      break;
    case K::TxPower:
      if (ferrox_store(tx_power_, byte)) result = ferrox_changed(Ev::TransmitPower);
      break;
    case K::SpreadingFactor:
      if (ferrox_store(spreading_factor_, byte)) result = ferrox_changed(Ev::SpreadingFactor);
      break;
    case K::CodingRate:
      if (ferrox_store(coding_rate_, byte)) result = ferrox_changed(Ev::CodingRate);
      break;
    case K::RadioState: {
      const auto state = f.value == 1 ? FerroxRadioState::Online : FerroxRadioState::Offline;
      if (state != radio_state_) {
        radio_state_ = state;
        result = ferrox_changed(Ev::RadioState);
      }
      break;
    }
    case K::Detect:
      if (ferrox_store(detected_, f.value == 1)) result = ferrox_changed(Ev::Detection);
      break;
    case K::Ready:
      // Has its own result kind because the ready flag is not part of the readiness evidence;
      // readiness() never looks at it.
      if (ferrox_store(ready_, f.value == 1)) result = {.kind = R::Ready, .ready = f.value == 1};
      break;
    case K::FirmwareVersion:
      if (ferrox_store(firmware_, std::pair{byte, f.minor})) result = ferrox_changed(Ev::Firmware);
      break;
    case K::Reset:
    {
      // A reset wipes every report, including a device error, and keeps only the configured
      // settings. The fresh state starts with tracking at 0, so a connection that had tracking
      // disabled must have that restored, or readiness() would begin to demand a TX power report
      // made with the radio on.
      const bool untracked = tracking_ == kTrackingUnused;
      *this = FerroxProtocolState(configured_);
      if (untracked) tracking_ = kTrackingUnused;
      result = {.kind = R::Reset};
    }
      break;
    case K::DeviceError:
      // The flag stays set until a reset report, and readiness() returns DeviceError for as long
      // as it is set. Repeated error reports therefore come back as Unchanged.
      if (!device_error_) result = {.kind = R::DeviceError};
      device_error_ = true;
      break;
  }
  // Records whether a TX power report came after the radio was reported on. Going offline or
  // resetting clears that, so the proof has to be earned again after each time the radio comes
  // back on.
  if (tracking_ != kTrackingUnused) {
    const std::uint8_t tracking_before = tracking_;
    const bool flag_before = tx_power_while_on_;
    if (f.kind == K::RadioState && f.value == 1) {
      tracking_ = 1;
    } else if ((f.kind == K::RadioState && f.value == 0) || f.kind == K::Reset) {
      tracking_ = 0;
      tx_power_while_on_ = false;
    } else if (f.kind == K::TxPower && tracking_ == 1) {
      tx_power_while_on_ = true;
    }
    // An equal value can still matter. If TX power 14 is reported before the radio is on and 14
    // again afterwards, ferrox_store() sees no change the second time, but the flag moves from
    // false to true. The result is then raised from Unchanged to Changed, so that the caller
    // learns that readiness may have moved.
    const bool moved = tracking_ != tracking_before || tx_power_while_on_ != flag_before;
    if (result.kind == R::Unchanged && moved) {
      if (f.kind == K::RadioState) result = ferrox_changed(Ev::RadioState);
      if (f.kind == K::TxPower) result = ferrox_changed(Ev::TransmitPower);
    }
  }
  return result;
}

// Walks the evidence in a fixed order and returns the first thing that is missing or wrong, so a
// later mismatch stays hidden until everything before it is satisfied. A missing value gives
// WaitingFor, a value that differs gives Mismatch.
FerroxReadiness FerroxProtocolState::readiness() const {
  using R = FerroxReadiness::Kind;
  using Ev = FerroxReadinessEvidence;
  auto waiting = [](Ev e) { return FerroxReadiness{.kind = R::WaitingFor, .evidence = e}; };
  auto mismatch = [](Ev e) { return FerroxReadiness{.kind = R::Mismatch, .evidence = e}; };
  if (device_error_) return {.kind = R::DeviceError};
  // A report of "not detected" is treated like no report: it keeps waiting and is never a
  // mismatch.
  if (!detected_ || !*detected_) return waiting(Ev::Detection);
  if (!firmware_) return waiting(Ev::Firmware);
  if (!ferrox::firmware_supported(firmware_->first, firmware_->second)) {
    return {.kind = R::FirmwareUnsupported, .major = firmware_->first, .minor = firmware_->second};
  }
  if (!frequency_) return waiting(Ev::Frequency);
  // Ordering the two values first keeps the unsigned subtraction from wrapping when the report is
  // below the configured frequency. With 868,000,000 configured, a report of 868,000,100 passes
  // and 868,000,101 is a mismatch.
  const std::uint32_t lo = std::min(*frequency_, configured_.frequency);
  const std::uint32_t hi = std::max(*frequency_, configured_.frequency);
  if (hi - lo > ferrox::kFrequencyTolerance) return mismatch(Ev::Frequency);
  if (!bandwidth_) return waiting(Ev::Bandwidth);
  if (*bandwidth_ != configured_.bandwidth) return mismatch(Ev::Bandwidth);
  if (!spreading_factor_) return waiting(Ev::SpreadingFactor);
  if (*spreading_factor_ != configured_.spreading_factor) return mismatch(Ev::SpreadingFactor);
  if (!coding_rate_) return waiting(Ev::CodingRate);
  if (*coding_rate_ != configured_.coding_rate) return mismatch(Ev::CodingRate);
  // While tracking is in use, a TX power value alone is not enough; it must have been reported
  // after the radio came on.
  if (!tx_power_ || (tracking_ != kTrackingUnused && !tx_power_while_on_)) return waiting(Ev::TransmitPower);
  if (*tx_power_ != configured_.tx_power) return mismatch(Ev::TransmitPower);
  // These two radio state checks decide only when tracking is disabled. With tracking in use, the
  // TX power condition above already implies that the last state report was online, since an
  // offline report clears the flag.
  if (radio_state_ == FerroxRadioState::Offline) return mismatch(Ev::RadioState);
  if (radio_state_ == FerroxRadioState::NotReported) return waiting(Ev::RadioState);
  return {.kind = R::Ready};
}

// Turns readiness() into a code the caller can treat as final: 1 for unsupported firmware,
// otherwise the number of the mismatched evidence, such as 2 for frequency. Missing evidence and a
// device error both give nullopt.
std::optional<std::uint8_t> FerroxProtocolState::definitive_rejection() const {
  // Until then the stored values may still be followed by newer reports as the configuration
  // proceeds, so even an unsupported firmware is held back here.
  if (tracking_ != kTrackingUnused && !tx_power_while_on_) return std::nullopt;
  const FerroxReadiness r = readiness();
  if (r.kind == FerroxReadiness::Kind::FirmwareUnsupported) {
    return static_cast<std::uint8_t>(FerroxReadinessEvidence::Firmware);
  }
  if (r.kind == FerroxReadiness::Kind::Mismatch) return static_cast<std::uint8_t>(r.evidence);
  return std::nullopt;
}

namespace ferrox {

bool firmware_supported(std::uint8_t major, std::uint8_t minor) {
  return major > kRequiredFirmwareMajor || (major == kRequiredFirmwareMajor && minor >= kRequiredFirmwareMinor);
}

// Only the answers to the first two queries feed readiness(). Replies under 0x48 or 0x49 are not
// decoded by the protocol state and do not hold it up.
Bytes build_detect_sequence() {
  Bytes out;
  ferrox_frame_into(out, 0x08, {0x73});
  ferrox_frame_into(out, 0x50, {0x00});
  ferrox_frame_into(out, 0x48, {0x00});
  ferrox_frame_into(out, 0x49, {0x00});
  return out;
}

// Returns an empty sequence when neither limit is set, which the configuration sequence then
// inserts as nothing.
Bytes build_airtime_sequence(const FerroxConfig& config) {
  Bytes out;
  ferrox_airtime_into(out, 0x0B, config.airtime_limit_short);
  ferrox_airtime_into(out, 0x0C, config.airtime_limit_long);
  return out;
}

// The order matters: the radio is switched off first and on last, so that all settings are sent in
// between.
Bytes build_radio_configuration_sequence_before_on(const FerroxRadioSettings& radio, ByteSpan airtime) {
  Bytes out;
  ferrox_frame_into(out, 0x06, {0x00});
  ferrox_u32_frame_into(out, 0x01, radio.frequency);
  ferrox_u32_frame_into(out, 0x02, radio.bandwidth);
  ferrox_frame_into(out, 0x04, {radio.spreading_factor});
  ferrox_frame_into(out, 0x05, {radio.coding_rate});
  ferrox_frame_into(out, 0x03, {radio.tx_power});
  // `airtime` must already hold complete frames, as build_airtime_sequence() makes them; it is
  // copied in as it is and not framed again.
  out.insert(out.end(), airtime.begin(), airtime.end());
  ferrox_frame_into(out, 0x06, {0x01});
  return out;
}

Bytes build_init_sequence(const FerroxConfig& config) {
  const FerroxRadioSettings radio = FerroxRadioSettings::from(config);
  Bytes out = build_radio_configuration_sequence_before_on(radio, build_airtime_sequence(config));
  // Repeated after the radio-on frame because the tracking in apply_frame() does not count a TX
  // power report that came before the radio was reported on.
  ferrox_u32_frame_into(out, 0x01, radio.frequency);
  ferrox_u32_frame_into(out, 0x02, radio.bandwidth);
  ferrox_frame_into(out, 0x03, {radio.tx_power});
  return out;
}

Bytes build_detach_sequence() {
  Bytes out;
  ferrox_frame_into(out, 0x06, {0x00});
  ferrox_frame_into(out, 0x0A, {0xFF});
  return out;
}

// Works independently of FerroxProtocolState and is more lenient about lengths: a payload longer
// than needed is accepted, and one too short is mostly ignored. `last_rssi`, `last_snr` and
// `warnings` belong to the caller and must be kept from one frame to the next.
FerroxResponse process_ferrox_response(std::uint8_t command, ByteSpan payload, std::uint64_t interface_id,
                                       std::optional<double>& last_rssi, std::optional<double>& last_snr,
                                       FerroxWarningCounts& warnings) {
  const std::string id = std::to_string(interface_id);
  FerroxResponse out;
  switch (command) {
    case 0x00:
      // An empty data frame yields no packet and leaves the stored signal readings for the next
      // one.
      if (payload.empty()) break;
      out.kind = FerroxResponse::Kind::Packet;
      out.packet.assign(payload.begin(), payload.end());
      // Taking the readings out ties them to this packet; a following packet without fresh reports
      // gets nullopt and not stale values.
      out.rssi = std::exchange(last_rssi, std::nullopt);
      out.snr = std::exchange(last_snr, std::nullopt);
      break;
    case 0x06:
      if (!payload.empty() && payload[0] == 0x01) {
        log::info("Ferrox radio online", {{"id", id}});
      } else if (transport::worth_reporting(++warnings.offline, 4)) {
        log::warn("Ferrox radio offline", {{"id", id}, {"reports", warnings.offline}});
      }
      break;
    case 0x07:
      log::debug("Ferrox radio lock state",
                 {{"id", id}, {"locked", !payload.empty() && payload[0] != 0 ? "true" : "false"}});
      break;
    case 0x08:
      if (!payload.empty() && payload[0] == kFerroxDetectAnswer) log::info("Ferrox detected", {{"id", id}});
      break;
    case 0x0B:
    case 0x0C: {
      if (payload.size() < 2) break;
      // Undoes the scaling of ferrox_airtime_into(): 04 E2 is 1250, shown as 12.50%.
      const double percent = static_cast<double>((payload[0] << 8) | payload[1]) / 100.0;
      const std::string text = std::string(command == 0x0B ? "Ferrox short-term airtime limit: "
                                                            : "Ferrox long-term airtime limit: ") +
                               ferrox_two_decimals(percent) + "%";
      log::debug(text, {{"id", id}});
      break;
    }
    case 0x0F:
      out.kind = FerroxResponse::Kind::ReadyPermit;
      // The response is a ReadyPermit even when the modem says it is not ready, or sends no byte,
      // so the caller must look at `ready` as well as the kind.
      out.ready = !payload.empty() && payload[0] != 0;
      break;
    case 0x23:
      // The byte is unsigned with an offset of 157: 57 means -100 dBm. It is only stored here and
      // leaves with the next packet.
      if (!payload.empty()) last_rssi = static_cast<double>(payload[0]) - 157.0;
      break;
    case 0x24:
      // The byte is signed, in quarter decibels: 0xF8 is -8, so -2.0 dB. Without the cast to a
      // signed type it would read as 62.
      if (!payload.empty()) last_snr = static_cast<double>(static_cast<std::int8_t>(payload[0])) * 0.25;
      break;
    case 0x27:
      if (payload.size() < 2) break;
      // A reported percentage above 100 is shown as 100.
      log::debug("Ferrox battery status", {{"id", id},
                                           {"battery_state", std::to_string(payload[0])},
                                           {"battery_percent", std::to_string(std::min<int>(payload[1], 100))}});
      break;
    case 0x29:
      // The byte is the temperature plus 120, so the accepted range 90 to 210 stands for -30 to 90
      // °C; readings outside it are dropped without a log entry.
      if (payload.empty() || payload[0] < 90 || payload[0] > 210) break;
      log::debug("Ferrox temperature", {{"id", id}, {"temperature_c", std::to_string(int{payload[0]} - 120)}});
      break;
    case 0x50: {
      if (payload.size() < 2) break;
      const std::string major = std::to_string(payload[0]);
      const std::string minor = std::to_string(payload[1]);
      log::info("Ferrox firmware version " + major + "." + minor, {{"id", id}, {"major", major}, {"minor", minor}});
      // The version test comes first, so the counter rises only for unsupported firmware. This
      // only warns; refusing the modem is left to readiness() and definitive_rejection().
      if (!firmware_supported(payload[0], payload[1]) && transport::worth_reporting(++warnings.firmware, 4)) {
        log::warn("Ferrox firmware " + major + "." + minor + " below required " +
                      std::to_string(kRequiredFirmwareMajor) + "." + std::to_string(kRequiredFirmwareMinor),
                  {{"id", id}, {"reports", warnings.firmware}});
      }
      break;
    }
    case 0x90:
      // The count goes up before the decision to stay silent. Unlike decode(), which accepts only
      // code 0x01, this logs whatever code came, with 0 standing in for an empty payload.
      if (!transport::worth_reporting(++warnings.device_error, 4)) break;
      log::warn("Ferrox reported error", {{"id", id},
                                          {"error_code", std::to_string(payload.empty() ? 0 : int{payload[0]})},
                                          {"reports", warnings.device_error}});
      break;
    default: log::debug("Ferrox: ignoring KISS command", {{"id", id}, {"cmd", std::to_string(command)}}); break;
  }
  return out;
}

}  // namespace ferrox

}  // namespace cvn::interface
