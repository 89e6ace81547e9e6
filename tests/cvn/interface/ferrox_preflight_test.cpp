// The Ferrox capability preflight: EEPROM images (identity and checksum made with Python's hashlib),
// admission against an injected capability row, and the bounded observer's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/ferrox_capability_preflight.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/platform/hex.hpp"

namespace cvn::interface::ferrox_preflight_test {
namespace {

using Admission = FerroxCapabilityAdmissionError;

// Product 0x10, model 0x22, nine more identity bytes, then hashlib.md5(identity).digest().
constexpr const char* kIdentityAndChecksum = "102201020304050607080918874eb5b7441488e8caf16d18b91c7e";

// Builds an image from 11 identity bytes and their 16-byte checksum, padded with zeros. Byte 155
// is the lock marker and exists once the size reaches 156, so image(155) is one byte too short to
// carry it. With a marker of 0x00 the image counts as unlocked.
Bytes image(std::size_t size = 156, std::uint8_t lock = 0x73) {
  Bytes img = *platform::hex::decode(kIdentityAndChecksum);
  img.resize(size, 0x00);
  if (size > 155) img[155] = lock;
  return img;
}

Bytes frame(std::uint8_t command, const Bytes& payload) { return kiss::frame_with_command(command, payload); }

const Bytes kDetected = frame(0x08, {0x46});
// Version 1.52, the lowest one accepted in these tests; 1.51 is refused below.
const Bytes kFirmware = frame(0x50, {0x01, 0x34});

// Goes through FerroxConfig so that the settings not passed here keep the configuration's
// defaults.
FerroxRadioSettings radio(std::uint32_t frequency = 868'000'000, std::uint8_t tx_power = 14) {
  FerroxConfig c("modem", "/dev/ttyACM0");
  c.frequency = frequency;
  c.tx_power = tx_power;
  return FerroxRadioSettings::from(c);
}

// Detection, firmware and the image in one read: the outcome, or the error's text.
std::string admit(const Bytes& img, FerroxRadioSettings settings, FerroxCapabilityTable table) {
  // A new preflight for each call, because it gathers evidence across reads and a second image
  // would count as a duplicate.
  FerroxCapabilityPreflight preflight(settings, table);
  Bytes wire = kDetected;
  wire.insert(wire.end(), kFirmware.begin(), kFirmware.end());
  const Bytes answer = frame(0x51, img);
  wire.insert(wire.end(), answer.begin(), answer.end());
  auto r = preflight.observe_read(wire);
  if (!r) return r.error().message();
  // Numbers are printed in decimal, so model 0x22 appears as 34.
  return "outcome " + std::to_string(r->outcome) + " model " + std::to_string(r->model);
}

TEST(FerroxCapability, ImagesAndModelLimits) {
  Bytes tampered = image();
  // Byte 5 lies inside the identity, so the stored checksum no longer matches while the lock
  // marker stays valid.
  tampered[5] ^= 0x01;
  Bytes unlocked_garbage = image(156, 0x00);
  // Byte 12 lies inside the checksum. The image still gives outcome 2 rather than a checksum
  // error, since the identity of an unlocked image is not verified and no model is taken from it.
  unlocked_garbage[12] ^= 0xFF;
  const FerroxCapabilityRow row{0x22, 863'000'000, 870'000'000, 22, 1};
  const FerroxCapabilityRow rows[] = {row};
  const FerroxCapabilityTable none = ferrox::shipped_capability_table();
  // Outcome 0 means a capability row was found and the settings fit it, 1 a valid image whose
  // model has no row, and 2 an unlocked image. Both frequency limits and the power limit are
  // inclusive: 870,000,000 Hz at 22 dBm passes, one hertz or one dBm more fails. The last row
  // shows that the generic range still applies when the image names no model.
  const struct {
    Bytes img;
    FerroxRadioSettings settings;
    FerroxCapabilityTable table;
    const char* outcome;
  } cases[] = {
      {image(155), radio(), none,
       "invalid Ferrox EEPROM capability image: Ferrox EEPROM image is too short (need 156 bytes, got 155)"},
      {image(), radio(), none, "outcome 1 model 34"},
      {image(200), radio(), none, "outcome 1 model 34"},
      {unlocked_garbage, radio(), none, "outcome 2 model 0"},
      {tampered, radio(), none, "invalid Ferrox EEPROM capability image: Ferrox identity checksum is invalid"},
      {image(), radio(863'000'000), rows, "outcome 0 model 34"},
      {image(), radio(870'000'000, 22), rows, "outcome 0 model 34"},
      {image(), radio(862'999'999), rows,
       "Ferrox radio settings were rejected: frequency 862999999 Hz is outside verified model range "
       "863000000..=870000000 Hz"},
      {image(), radio(870'000'001), rows,
       "Ferrox radio settings were rejected: frequency 870000001 Hz is outside verified model range "
       "863000000..=870000000 Hz"},
      {image(), radio(868'000'000, 23), rows,
       "Ferrox radio settings were rejected: TX power 23 dBm exceeds verified model maximum 22 dBm"},
      {unlocked_garbage, radio(100), rows,
       "Ferrox radio settings were rejected: generic Ferrox radio settings are invalid: 100 is outside "
       "137000000..=3000000000"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(admit(c.img, c.settings, c.table), c.outcome) << i;
  }
  // This is why the rows using the shipped table end in outcome 1 despite a valid image.
  EXPECT_FALSE(ferrox::find_capability(none, 0x22).has_value());
  EXPECT_EQ(ferrox::find_capability(rows, 0x22), row);
  EXPECT_EQ(platform::hex::encode(ferrox::build_ferrox_capability_request()), "c05100c0");
}

// Reads given one at a time; the last read's result, as the outcome or the error's log class.
TEST(FerroxCapability, PreflightRulesAndBounds) {
  // The preflights below get no capability table, so complete evidence ends in outcome 1. Outcome
  // 255 means that evidence is still missing and reading may go on.
  const Bytes answer = frame(0x51, image());
  // With its framing this stays below the 1,024-byte limit for one read, so the row tests the
  // skipping of data and not the size limit.
  const Bytes big_frame = frame(0x00, Bytes(1000, 0x01));
  auto repeat = [](const Bytes& b, std::size_t n) {
    std::vector<Bytes> out(n, b);
    return out;
  };
  // The cut falls after the opening delimiter and the command, so the decoder must carry a
  // half-received frame into the next read.
  const Bytes detect_head(kDetected.begin(), kDetected.begin() + 2), detect_tail(kDetected.begin() + 2, kDetected.end());
  Bytes many_frames;
  // A single delimiter closes one frame and opens the next, so three bytes per frame plus the
  // final C0 make 129 frames in 388 bytes. That stays far below the size limits, leaving the frame
  // count as the one bound exceeded.
  for (int i = 0; i < 129; ++i) many_frames.insert(many_frames.end(), {0xC0, 0x48, 0x00});
  many_frames.push_back(0xC0);
  // The bounds are separate. One read may hold 1,024 bytes but not 1,025; five reads of 1,024
  // reach 5,120 and pass the 4,096-byte total; empty reads still count, so the 129th fails without
  // a byte received. Zero bytes without a delimiter form no frame and leave the outcome at 255.
  // Detection, firmware and image may arrive in any order, but old firmware is refused at once,
  // without waiting for the rest.
  const struct {
    const char* what;
    std::vector<Bytes> reads;
    const char* last;  // "outcome N", or the error's log class
  } cases[] = {
      {"all in", {kDetected, kFirmware, answer}, "outcome 1"},
      {"answer first", {answer, kFirmware, kDetected}, "outcome 1"},
      {"no answer yet", {kDetected, kFirmware}, "outcome 255"},
      {"firmware 1.51 before detection", {frame(0x50, {0x01, 0x33})}, "unsupported_firmware"},
      {"firmware 2.0", {frame(0x50, {0x02, 0x00}), kDetected, answer}, "outcome 1"},
      {"second answer", {kDetected, kFirmware, answer, answer}, "duplicate_eeprom"},
      {"device error 00", {frame(0x90, {0x00})}, "device_error"},
      {"not detected", {frame(0x08, {0x47})}, "detection_rejected"},
      {"malformed report", {frame(0x01, {0x01})}, "malformed_protocol"},
      {"foreign command", {frame(0x27, {0x01}), kDetected, kFirmware, answer}, "outcome 1"},
      {"detect split over two reads", {detect_head, detect_tail, kFirmware, answer}, "outcome 1"},
      {"1,025-byte chunk", {Bytes(1025, 0x00)}, "input_limit"},
      {"1,024-byte chunk", {Bytes(1024, 0x00)}, "outcome 255"},
      {"more than 4,096 bytes", repeat(Bytes(1024, 0x00), 5), "input_limit"},
      {"128 reads", repeat(Bytes{}, 128), "outcome 255"},
      {"129th read", repeat(Bytes{}, 129), "read_limit"},
      {"129th frame", {many_frames}, "frame_limit"},
      {"a data frame is skipped", {big_frame, kDetected, kFirmware, answer}, "outcome 1"},
  };
  for (const auto& c : cases) {
    FerroxCapabilityPreflight preflight(radio());
    std::string last;
    for (const auto& read : c.reads) {
      auto r = preflight.observe_read(read);
      last = r ? "outcome " + std::to_string(r->outcome) : std::string(r.error().log_class());
      // Stopping at the first error keeps its class in last, so a read refused too early shows up
      // as a mismatch instead of being covered by a later result.
      if (!r) break;
    }
    EXPECT_EQ(last, c.last) << c.what;
  }
}

TEST(FerroxCapability, HandOverCarriesOnlyDetectionAndFirmware) {
  FerroxCapabilityPreflight preflight(radio());
  Bytes wire = kDetected;
  // Frequency, radio state and command 0F follow the firmware in the same read, so the preflight
  // does see them before the hand-over leaves them out.
  for (const Bytes& f : {kFirmware, frame(0x01, {0x33, 0xBC, 0xA1, 0x00}), frame(0x06, {0x01}), frame(0x0F, {0x01})}) {
    wire.insert(wire.end(), f.begin(), f.end());
  }
  wire.insert(wire.end(), {0xC0, 0x02, 0x00});  // a partial frame, dropped
  // No image has been sent, so a value here means the extra reports and the unfinished frame are
  // tolerated, not that admission is complete.
  ASSERT_TRUE(preflight.observe_read(wire).has_value());
  // Called on an rvalue: the hand-over uses up the preflight, which must not be read afterwards.
  const FerroxProtocolState state = std::move(preflight).into_protocol_state();
  EXPECT_EQ(state.detected(), std::optional<bool>(true));
  EXPECT_EQ(state.firmware(), std::make_optional(std::pair<std::uint8_t, std::uint8_t>{1, 52}));
  // The wire reported 868,000,000 Hz, yet the new state starts without it, and likewise with the
  // radio state not reported. Values seen during the preflight thus cannot pass for answers to
  // later configuration.
  EXPECT_FALSE(state.frequency() || state.ready());
  EXPECT_EQ(state.radio_state(), FerroxRadioState::NotReported);
  EXPECT_EQ(state.radio_on_tracking(), 0);
  // The requested settings do cross over, as they come from the constructor and not from the
  // modem.
  EXPECT_EQ(state.configured(), radio());
}

TEST(FerroxCapability, AdmissionTextsClassesAndTheSpawnErrorShapes) {
  // For the limit kinds the second argument is the number printed in the text. A wrapped parse or
  // radio error keeps its own text behind a prefix, while its log class names just the wrapper: a
  // failed checksum logs as invalid_capability_image. The log classes are compared as exact text,
  // so renaming one fails here.
  const struct {
    Admission error;
    const char* text;
    const char* log_class;
  } cases[] = {
      {Admission(Admission::Kind::ResponseTimeout), "Ferrox capability response timed out", "response_timeout"},
      {Admission(Admission::Kind::ReadLimit, 128), "Ferrox capability preflight exceeded its bounded read count (128)",
       "read_limit"},
      {Admission(Admission::Kind::InputLimit, 4096),
       "Ferrox capability preflight exceeded its bounded input size (4096 bytes)", "input_limit"},
      {Admission(Admission::Kind::FrameLimit, 128), "Ferrox capability preflight exceeded its bounded frame count (128)",
       "frame_limit"},
      {Admission(Admission::Kind::MalformedProtocol), "Ferrox capability preflight received a malformed protocol frame",
       "malformed_protocol"},
      {Admission(Admission::Kind::DeviceError), "Ferrox reported a device error during capability preflight",
       "device_error"},
      {Admission(Admission::Kind::DetectionRejected), "Ferrox detection was not confirmed during capability preflight",
       "detection_rejected"},
      {Admission(Admission::Kind::UnsupportedFirmware), "Ferrox firmware is unsupported", "unsupported_firmware"},
      {Admission(Admission::Kind::DuplicateEeprom), "Ferrox returned more than one EEPROM capability response",
       "duplicate_eeprom"},
      {Admission(FerroxCapabilityParseError{FerroxCapabilityParseError::Kind::ChecksumInvalid}),
       "invalid Ferrox EEPROM capability image: Ferrox identity checksum is invalid", "invalid_capability_image"},
      {Admission(FerroxRadioAdmissionError{.kind = FerroxRadioAdmissionError::Kind::TxPowerAboveModel,
                                           .tx_power = 30,
                                           .maximum = 20}),
       "Ferrox radio settings were rejected: TX power 30 dBm exceeds verified model maximum 20 dBm",
       "radio_settings_rejected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.log_class(), c.log_class);
  }
  // The spawn error holds one of two causes and passes on its text unchanged. The accessor for the
  // cause it holds returns a pointer and the other returns null, so callers can tell a refused
  // modem from an interface failure without parsing the message.
  const FerroxSpawnError refused(Admission(Admission::Kind::UnsupportedFirmware));
  EXPECT_EQ(refused.message(), "Ferrox firmware is unsupported");
  ASSERT_NE(refused.capability_error(), nullptr);
  EXPECT_EQ(refused.interface_error(), nullptr);
  const FerroxSpawnError offline(InterfaceError(InterfaceError::Unavailable{"radio modem media not available in this build"}));
  // The "unavailable: " prefix comes from the interface error itself.
  EXPECT_EQ(offline.message(), "unavailable: radio modem media not available in this build");
  EXPECT_NE(offline.interface_error(), nullptr);
}

}  // namespace
}  // namespace cvn::interface::ferrox_preflight_test
