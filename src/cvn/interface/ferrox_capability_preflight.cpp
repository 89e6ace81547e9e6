// The Ferrox capability preflight: admission texts and the bounded observer.
#include "cvn/interface/ferrox_capability_preflight.hpp"

#include <limits>

#include "cvn/interface/ferrox/config.hpp"

namespace cvn::interface {

namespace {

// Decides from a modem's first answers whether the configured radio settings may be used with it.
// observe_read takes the stream chunk by chunk, counts it against fixed limits and cuts it into
// frames; capability answers go to take_capability, while data frames are skipped and most others
// update state_. The outcome reads 255 until detection, firmware and capability are known. A
// refusal comes back as an admission error that carries its own text and log word, and
// into_protocol_state finally turns what was learnt into a fresh protocol state.
constexpr std::uint8_t kPreflightCapabilityCommand = 0x51;
constexpr std::uint8_t kPreflightDeviceErrorCommand = 0x90;

// Adds without wrapping: by is compared with the room left, so a counter 3 below the maximum and a
// step of 5 give the maximum. A wrapped counter would drop below its limit and let the input go
// on.
void preflight_count(std::size_t& counter, std::size_t by = 1) {
  counter = by > std::numeric_limits<std::size_t>::max() - counter ? std::numeric_limits<std::size_t>::max()
                                                                    : counter + by;
}

}  // namespace

std::string FerroxRadioAdmissionError::message() const {
  switch (kind) {
    // With no generic error stored, the text ends after the colon instead of reading an empty
    // optional.
    case Kind::Generic: return "generic Ferrox radio settings are invalid: " + (generic ? generic->message() : "");
    case Kind::FrequencyOutsideModel:
      return "frequency " + std::to_string(frequency) + " Hz is outside verified model range " +
             std::to_string(lowest) + "..=" + std::to_string(highest) + " Hz";
    case Kind::TxPowerAboveModel:
      return "TX power " + std::to_string(tx_power) + " dBm exceeds verified model maximum " +
             std::to_string(maximum) + " dBm";
  }
  // Reached only when kind holds a value outside its enumerators, since each enumerator returns
  // above.
  return {};
}

// limit_ is 0 unless the constructor was given one, so only the three limit kinds print it.
// InputLimit serves two bounds, and the number tells them apart: 1024 for one chunk, 4096 for the
// whole input.
std::string FerroxCapabilityAdmissionError::message() const {
  const std::string n = std::to_string(limit_);
  switch (kind_) {
    case Kind::RadioSettingsRejected: return "Ferrox radio settings were rejected: " + (radio_ ? radio_->message() : "");
    case Kind::ResponseTimeout: return "Ferrox capability response timed out";
    case Kind::ReadLimit: return "Ferrox capability preflight exceeded its bounded read count (" + n + ")";
    case Kind::InputLimit: return "Ferrox capability preflight exceeded its bounded input size (" + n + " bytes)";
    case Kind::FrameLimit: return "Ferrox capability preflight exceeded its bounded frame count (" + n + ")";
    case Kind::MalformedProtocol: return "Ferrox capability preflight received a malformed protocol frame";
    case Kind::DeviceError: return "Ferrox reported a device error during capability preflight";
    case Kind::DetectionRejected: return "Ferrox detection was not confirmed during capability preflight";
    case Kind::UnsupportedFirmware: return "Ferrox firmware is unsupported";
    case Kind::DuplicateEeprom: return "Ferrox returned more than one EEPROM capability response";
    case Kind::InvalidCapabilityImage:
      return "invalid Ferrox EEPROM capability image: " + (image_ ? image_->message() : "");
  }
  return {};
}

// The views point at string literals, so they stay valid after the error object is gone.
std::string_view FerroxCapabilityAdmissionError::log_class() const {
  switch (kind_) {
    case Kind::RadioSettingsRejected: return "radio_settings_rejected";
    case Kind::ResponseTimeout: return "response_timeout";
    case Kind::ReadLimit: return "read_limit";
    case Kind::InputLimit: return "input_limit";
    case Kind::FrameLimit: return "frame_limit";
    case Kind::MalformedProtocol: return "malformed_protocol";
    case Kind::DeviceError: return "device_error";
    case Kind::DetectionRejected: return "detection_rejected";
    case Kind::UnsupportedFirmware: return "unsupported_firmware";
    case Kind::DuplicateEeprom: return "duplicate_eeprom";
    case Kind::InvalidCapabilityImage: return "invalid_capability_image";
  }
  return "unknown";
}

FerroxCapabilityPreflight::FerroxCapabilityPreflight(FerroxRadioSettings configured, FerroxCapabilityTable table)
    : state_(configured), configured_(configured), table_(table) {
  state_.disable_radio_on_tracking();
}

// Returns an error to refuse, or nothing after storing the outcome in capability_. A refusal
// leaves capability_ at 255.
std::optional<FerroxCapabilityAdmissionError> FerroxCapabilityPreflight::take_capability(ByteSpan image) {
  using Admission = FerroxCapabilityAdmissionError;
  using Radio = FerroxRadioAdmissionError;
  // An accepted answer has set the outcome to 0, 1 or 2, so anything but 255 means that this is a
  // second one.
  if (capability_.outcome != kOutcomeUnknown) return Admission(Admission::Kind::DuplicateEeprom);
  auto found = ferrox::classify_ferrox_eeprom_image(image, table_);
  if (!found) return Admission(found.error());
  // Checked before the identity is looked at, so a modem that is not locked or not listed still
  // needs settings that are valid in general.
  if (auto generic = configured_.validate(); !generic) {
    return Admission(Radio{.kind = Radio::Kind::Generic, .generic = generic.error()});
  }
  if (!found->locked) {
    capability_ = {kOutcomeNotLocked, 0, 0};
    return std::nullopt;
  }
  if (const auto& row = found->row) {
    // Both ends of the range are admitted: a frequency equal to min_frequency or max_frequency
    // passes.
    if (configured_.frequency < row->min_frequency || configured_.frequency > row->max_frequency) {
      return Admission(Radio{.kind = Radio::Kind::FrequencyOutsideModel,
                             .frequency = configured_.frequency,
                             .lowest = row->min_frequency,
                             .highest = row->max_frequency});
    }
    if (configured_.tx_power > row->max_tx_power) {
      return Admission(
          Radio{.kind = Radio::Kind::TxPowerAboveModel, .tx_power = configured_.tx_power, .maximum = row->max_tx_power});
    }
    capability_ = {kOutcomeVerified, found->product, found->model};
  } else {
    // A locked identity without a table row is admitted, but no model limits were applied to it;
    // product and model are kept for the caller.
    capability_ = {kOutcomeNotListed, found->product, found->model};
  }
  return std::nullopt;
}

std::expected<FerroxPreflightProgress, FerroxCapabilityAdmissionError> FerroxCapabilityPreflight::observe_read(
    ByteSpan chunk) {
  using Admission = FerroxCapabilityAdmissionError;
  // The read is counted before anything else, so empty chunks use up the allowance too. Read 128
  // passes and read 129 is refused.
  preflight_count(reads_);
  if (reads_ > kMaxReads) return std::unexpected(Admission(Admission::Kind::ReadLimit, kMaxReads));
  if (chunk.size() > kMaxChunk) return std::unexpected(Admission(Admission::Kind::InputLimit, kMaxChunk));
  preflight_count(bytes_, chunk.size());
  if (bytes_ > kMaxInput) return std::unexpected(Admission(Admission::Kind::InputLimit, kMaxInput));
  std::size_t pos = 0;
  // frames_ is a member and keeps its state between calls, while pos belongs to this chunk alone.
  while (auto frame = frames_.next(chunk, pos)) {
    preflight_count(frame_count_);
    if (frame_count_ > kMaxFrames) return std::unexpected(Admission(Admission::Kind::FrameLimit, kMaxFrames));
    const auto& [command, payload] = *frame;
    // Data frames are dropped here, but they have already counted towards kMaxFrames.
    if (command == kiss::CMD_DATA) continue;
    if (command == kPreflightCapabilityCommand) {
      if (auto refused = take_capability(payload)) return std::unexpected(std::move(*refused));
      continue;
    }
    if (command == kPreflightDeviceErrorCommand) return std::unexpected(Admission(Admission::Kind::DeviceError));
    const auto applied = state_.apply_frame(command, payload);
    if (applied.kind == FerroxApplyResult::Kind::LengthMismatch ||
        applied.kind == FerroxApplyResult::Kind::InvalidValue) {
      return std::unexpected(Admission(Admission::Kind::MalformedProtocol));
    }
  }
  // An empty optional does not equal false, so a modem that has not answered yet passes on; only a
  // reported negative detection is refused.
  if (state_.detected() == false) return std::unexpected(Admission(Admission::Kind::DetectionRejected));
  const auto firmware = state_.firmware();
  if (firmware && !ferrox::firmware_supported(firmware->first, firmware->second)) {
    return std::unexpected(Admission(Admission::Kind::UnsupportedFirmware));
  }
  // capability_ is held back until detection and firmware are in. If the capability answer comes
  // first with outcome 0, the caller still gets 255 from the line below until both others have
  // arrived.
  if (state_.detected() == true && firmware) return capability_;
  return FerroxPreflightProgress{};
}

// Replays the two facts as frames into a new state instead of handing out state_, so settings the
// modem reported during the preflight do not carry over.
FerroxProtocolState FerroxCapabilityPreflight::into_protocol_state() && {
  FerroxProtocolState fresh(configured_);
  if (state_.detected() == true) (void)fresh.apply_frame(0x08, Bytes{0x46});
  if (const auto firmware = state_.firmware()) (void)fresh.apply_frame(0x50, Bytes{firmware->first, firmware->second});
  return fresh;
}

namespace ferrox {

// The command byte must equal kPreflightCapabilityCommand, under which observe_read looks for the
// answer.
Bytes build_ferrox_capability_request() { return kiss::frame_with_command(0x51, Bytes{0x00}); }

}  // namespace ferrox

}  // namespace cvn::interface
