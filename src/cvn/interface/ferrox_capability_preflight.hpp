// The strict start-up check of a Ferrox modem: the capability request, and a bounded observer of the
// modem's answers that decides whether the configured radio settings are admitted for its model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/interface/ferrox_capabilities.hpp"
#include "cvn/interface/ferrox_protocol.hpp"
#include "cvn/interface/kiss.hpp"

namespace cvn::interface {

struct FerroxRadioAdmissionError {
  enum class Kind : std::uint8_t { Generic, FrequencyOutsideModel, TxPowerAboveModel };
  Kind kind = Kind::Generic;
  std::optional<FerroxConfigValidationError> generic{};
  std::uint32_t frequency = 0, lowest = 0, highest = 0;
  std::uint8_t tx_power = 0, maximum = 0;
  std::string message() const;
};

class FerroxCapabilityAdmissionError {
 public:
  enum class Kind : std::uint8_t {
    RadioSettingsRejected,
    ResponseTimeout,
    ReadLimit,
    InputLimit,
    FrameLimit,
    MalformedProtocol,
    DeviceError,
    DetectionRejected,
    UnsupportedFirmware,
    DuplicateEeprom,
    InvalidCapabilityImage,
  };

  explicit FerroxCapabilityAdmissionError(Kind kind, std::size_t limit = 0) : kind_(kind), limit_(limit) {}
  explicit FerroxCapabilityAdmissionError(FerroxRadioAdmissionError e)
      : kind_(Kind::RadioSettingsRejected), radio_(std::move(e)) {}
  explicit FerroxCapabilityAdmissionError(FerroxCapabilityParseError e)
      : kind_(Kind::InvalidCapabilityImage), image_(e) {}

  Kind kind() const { return kind_; }
  std::size_t limit() const { return limit_; }
  const std::optional<FerroxRadioAdmissionError>& radio() const { return radio_; }
  const std::optional<FerroxCapabilityParseError>& image() const { return image_; }
  std::string message() const;
  // The short word the driver logs as `admission_failure`.
  std::string_view log_class() const;

 private:
  Kind kind_;
  std::size_t limit_ = 0;
  std::optional<FerroxRadioAdmissionError> radio_;
  std::optional<FerroxCapabilityParseError> image_;
};

struct FerroxPreflightProgress {
  // 0 verified model, 1 model not listed, 2 identity not locked, 255 not yet known.
  std::uint8_t outcome = 255;
  std::uint8_t product = 0;
  std::uint8_t model = 0;
  friend bool operator==(const FerroxPreflightProgress&, const FerroxPreflightProgress&) = default;
};

class FerroxCapabilityPreflight {
 public:
  static constexpr std::size_t kMaxReads = 128;
  static constexpr std::size_t kMaxChunk = 1024;
  static constexpr std::size_t kMaxInput = 4096;
  static constexpr std::size_t kMaxFrames = 128;
  static constexpr std::uint8_t kOutcomeVerified = 0;
  static constexpr std::uint8_t kOutcomeNotListed = 1;
  static constexpr std::uint8_t kOutcomeNotLocked = 2;
  static constexpr std::uint8_t kOutcomeUnknown = 255;

  explicit FerroxCapabilityPreflight(FerroxRadioSettings configured,
                                     FerroxCapabilityTable table = ferrox::shipped_capability_table());

  // One chunk read from the stream: an admission error, or the outcome so far (255 until the
  // detection, a supported firmware and the capability answer are all in).
  std::expected<FerroxPreflightProgress, FerroxCapabilityAdmissionError> observe_read(ByteSpan chunk);
  // A fresh protocol state that knows only the detection and the firmware version seen here.
  FerroxProtocolState into_protocol_state() &&;

 private:
  std::optional<FerroxCapabilityAdmissionError> take_capability(ByteSpan image);

  RawKissDeframer frames_;
  FerroxProtocolState state_;
  FerroxRadioSettings configured_;
  FerroxCapabilityTable table_;
  std::size_t reads_ = 0;
  std::size_t bytes_ = 0;
  std::size_t frame_count_ = 0;
  FerroxPreflightProgress capability_;
};

namespace ferrox {

// C0 51 00 C0.
Bytes build_ferrox_capability_request();

}  // namespace ferrox

}  // namespace cvn::interface
