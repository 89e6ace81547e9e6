// The Ferrox modem's port syntax, command sequences, report decoding, protocol state and frame
// handling: pure code, checked against golden bytes and tables of reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cvn/interface/ferrox/port_config.hpp"
#include "cvn/interface/ferrox/port_open_error.hpp"
#include "cvn/interface/ferrox/tcp_port.hpp"
#include "cvn/interface/ferrox/write_failure.hpp"
#include "cvn/interface/ferrox_protocol.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::interface::ferrox_protocol_test {
namespace {

namespace log = platform::log;
using Ev = FerroxReadinessEvidence;
using R = FerroxApplyResult::Kind;
using K = FerroxFrameKind;

// Bytes travel through the tables as hex text, so a failing golden comparison prints two readable
// strings rather than two byte vectors.
std::string hex(const Bytes& b) { return platform::hex::encode(b); }
// Dereferences the decode result unchecked, so each literal passed in has to be valid hex. An
// empty string stands for a frame without payload.
Bytes bytes(std::string_view h) { return *platform::hex::decode(h); }

// The scheme matches in any letter case but needs both slashes: "tcp:/host" falls through to a
// serial path, and so does the empty string. A host without a port gets 7633. An unbracketed
// "fe80::1" is taken whole as the host and gains brackets, because its last colon group must not
// be read as a port. "+80" is normalised to 80, while a lone "+", a minus sign, trailing letters
// and values above 65535 are refused.
TEST(FerroxPort, ParsesSerialPathsAndTcpAddresses) {
  const struct {
    const char* port;
    const char* outcome;  // "serial <path>", "tcp <address>" or the error text
  } cases[] = {
      {"/dev/ttyUSB0", "serial /dev/ttyUSB0"},
      {"", "serial "},
      {"tcp:/host", "serial tcp:/host"},
      {"TCP://host:80", "tcp host:80"},
      {"Tcp://host:80", "tcp host:80"},
      {"tcp://host:80", "tcp host:80"},
      {"tcp://", "missing TCP host"},
      {"tcp://:80", "missing TCP host"},
      {"tcp://host:", "missing TCP port"},
      {"tcp://host:70000", "invalid TCP port: 70000"},
      {"tcp://host:+80", "tcp host:80"},
      {"tcp://host:-1", "invalid TCP port: -1"},
      {"tcp://host:8x", "invalid TCP port: 8x"},
      {"tcp://host:+", "invalid TCP port: +"},
      {"tcp://host:65535", "tcp host:65535"},
      {"tcp://host", "tcp host:7633"},
      {"tcp://fe80::1", "tcp [fe80::1]:7633"},
      {"tcp://[::1]", "tcp [::1]:7633"},
      {"tcp://[::1]:4000", "tcp [::1]:4000"},
      {"tcp://[::1]x", "unexpected text after bracketed TCP host"},
      {"tcp://[::1", "missing closing ']' in IPv6 TCP host"},
      {"tcp://[]:80", "missing TCP host"},
      {"tcp://[::1]:99999", "invalid TCP port: 99999"},
  };
  // Serial, TCP and error results are flattened into one string, so a row that lands in the wrong
  // category fails on its prefix as well as on its text.
  for (const auto& c : cases) {
    const auto r = ferrox::PortConfig::parse(c.port, 57600);
    std::string got;
    if (!r) {
      got = r.error();
    } else if (const auto* s = std::get_if<ferrox::PortConfig::Serial>(&r->value)) {
      got = "serial " + s->path;
      // The baud rate is no part of the port string. It comes from the second argument of parse
      // and has to reach the Serial alternative unchanged.
      EXPECT_EQ(s->baud, 57600u);
    } else {
      got = "tcp " + std::get<ferrox::PortConfig::Tcp>(r->value).address;
    }
    EXPECT_EQ(got, c.outcome) << c.port;
  }
}

// Only the name and port are given, so the tests lean on the constructor's defaults: 868000000 Hz,
// 125000 Hz bandwidth, spreading factor 7, coding rate 5 and TX power 14. Changing a default
// breaks the golden init bytes and the matching reports in the state tests.
FerroxConfig modem() { return FerroxConfig("modem", "/dev/ttyACM0"); }

// Each frame is a command byte and its payload between two c0 delimiters. Init switches the radio
// off (06 00), sends the settings and any airtime limits, switches it on (06 01), then repeats
// frequency, bandwidth and TX power. The repeated TX power matters to FerroxProtocolState, which
// does not count a TX power report that came before radio-on.
TEST(FerroxSequences, GoldenBytes) {
  FerroxConfig limited = modem();
  // Limits go out in hundredths of a percent as two big-endian bytes: 12.5 becomes 1250, or 04e2,
  // and 100 becomes 10000, or 2710. An unset limit produces no frame at all, so a config with
  // neither yields an empty sequence.
  limited.airtime_limit_short = 12.5F;
  limited.airtime_limit_long = 100.0F;
  FerroxConfig escaped = modem();
  // Inside a frame c0 is sent as db dc and db as db dd, since a bare c0 would end the frame early.
  // The payload 33 c0 a1 db therefore grows to 33 db dc a1 db dd.
  escaped.frequency = 0x33C0A1DB;  // two bytes that need escaping
  // 1000 percent would be 100000 hundredths, more than 16 bits hold. The result must stick at
  // ffff; plain truncation would send 86a0, a much lower limit.
  escaped.airtime_limit_short = 1000.0F;  // clamped
  const struct {
    const char* what;
    Bytes got;
    const char* want;
  } cases[] = {
      {"detect", ferrox::build_detect_sequence(), "c00873c0c05000c0c04800c0c04900c0"},
      {"detach", ferrox::build_detach_sequence(), "c00600c0c00affc0"},
      {"no limits", ferrox::build_airtime_sequence(modem()), ""},
      {"limits", ferrox::build_airtime_sequence(limited), "c00b04e2c0c00c2710c0"},
      {"init", ferrox::build_init_sequence(modem()),
       "c00600c0" "c00133bca100c0" "c0020001e848c0" "c00407c0" "c00505c0" "c0030ec0" "c00601c0"
       "c00133bca100c0" "c0020001e848c0" "c0030ec0"},
      {"init with limits", ferrox::build_init_sequence(limited),
       "c00600c0" "c00133bca100c0" "c0020001e848c0" "c00407c0" "c00505c0" "c0030ec0" "c00b04e2c0c00c2710c0"
       "c00601c0" "c00133bca100c0" "c0020001e848c0" "c0030ec0"},
      {"escaped", ferrox::build_radio_configuration_sequence_before_on(FerroxRadioSettings::from(escaped),
                                                                       ferrox::build_airtime_sequence(escaped)),
       "c00600c0" "c00133dbdca1dbddc0" "c0020001e848c0" "c00407c0" "c00505c0" "c0030ec0" "c00bffffc0" "c00601c0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.what;
  // Four frames of four bytes each: delimiter, command, one payload byte, delimiter.
  EXPECT_EQ(ferrox::build_detect_sequence().size(), 16u);
}

// Decoding is strict about length but differs by kind on values. Detect turns any byte shown here
// other than 46 into 0, and Ready turns the nonzero 07 into 1, while RadioState, Reset and
// DeviceError refuse a value they don't know. A command outside the protocol set yields the
// default-constructed error, with no frame kind or lengths filled in.
TEST(FerroxProtocolFrame, DecodesEveryKindAndRefusesOtherLengthsAndValues) {
  using E = FerroxDecodeError::Kind;
  const struct {
    std::uint8_t command;
    const char* payload;
    // Empty means that decoding must fail, and only then is the error column compared. For a
    // length mismatch that column holds the kind, the expected length and the actual one, so
    // "4600" for Detect gives 1 and 2.
    std::optional<FerroxProtocolFrame> frame;
    FerroxDecodeError error;
  } cases[] = {
      {0x01, "33bca100", FerroxProtocolFrame{K::Frequency, 868000000}, {}},
      {0x02, "0001e848", FerroxProtocolFrame{K::Bandwidth, 125000}, {}},
      {0x03, "0e", FerroxProtocolFrame{K::TxPower, 14}, {}},
      {0x04, "07", FerroxProtocolFrame{K::SpreadingFactor, 7}, {}},
      {0x05, "05", FerroxProtocolFrame{K::CodingRate, 5}, {}},
      {0x06, "01", FerroxProtocolFrame{K::RadioState, 1}, {}},
      {0x06, "00", FerroxProtocolFrame{K::RadioState, 0}, {}},
      {0x06, "02", std::nullopt, {E::InvalidValue, K::RadioState}},
      {0x08, "46", FerroxProtocolFrame{K::Detect, 1}, {}},
      {0x08, "47", FerroxProtocolFrame{K::Detect, 0}, {}},
      {0x08, "4600", std::nullopt, {E::LengthMismatch, K::Detect, 1, 2}},
      {0x0F, "07", FerroxProtocolFrame{K::Ready, 1}, {}},
      {0x0F, "", std::nullopt, {E::LengthMismatch, K::Ready, 1, 0}},
      {0x50, "0134", FerroxProtocolFrame{K::FirmwareVersion, 1, 52}, {}},
      {0x50, "01", std::nullopt, {E::LengthMismatch, K::FirmwareVersion, 2, 1}},
      {0x55, "f8", FerroxProtocolFrame{K::Reset}, {}},
      {0x55, "f7", std::nullopt, {E::InvalidValue, K::Reset}},
      {0x90, "01", FerroxProtocolFrame{K::DeviceError}, {}},
      {0x90, "02", std::nullopt, {E::InvalidValue, K::DeviceError}},
      {0x01, "33bca1", std::nullopt, {E::LengthMismatch, K::Frequency, 4, 3}},
      {0x00, "01", std::nullopt, {}},
      {0x07, "01", std::nullopt, {}},
      {0x81, "01", std::nullopt, {}},  // a port nibble is not masked off
  };
  for (const auto& c : cases) {
    const auto d = FerroxProtocolFrame::decode(c.command, bytes(c.payload));
    SCOPED_TRACE(std::to_string(c.command) + " " + c.payload);
    if (c.frame) {
      // ASSERT leaves the test before the dereference below could touch an empty result, so the
      // rows after a failing one do not run.
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(*d, *c.frame);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error(), c.error);
    }
  }
}

FerroxRadioSettings radio() { return FerroxRadioSettings::from(modem()); }

// One report after another into one state: what each returns, and readiness after it.
TEST(FerroxProtocolState, FoldsReportsAndDecidesReadiness) {
  // The steps share one state and build on each other, so inserting, removing or moving a row
  // changes what the later rows must expect. Missing evidence is named in a fixed order:
  // detection, firmware, frequency, bandwidth, spreading factor, coding rate, TX power.
  const FerroxApplyResult unchanged{.kind = R::Unchanged};
  auto changed = [](Ev e) { return FerroxApplyResult{.kind = R::Changed, .evidence = e}; };
  auto waiting = [](Ev e) { return FerroxReadiness{.kind = FerroxReadiness::Kind::WaitingFor, .evidence = e}; };
  auto mismatch = [](Ev e) { return FerroxReadiness{.kind = FerroxReadiness::Kind::Mismatch, .evidence = e}; };
  const FerroxReadiness ready{.kind = FerroxReadiness::Kind::Ready};
  const struct {
    std::uint8_t command;
    const char* payload;
    // Changed does not simply mean a new value. The first 0e after radio-on counts as Changed
    // although the power is the same, because it now confirms the setting with the radio on.
    // Conversely 0f 05 after 0f 01 is Unchanged, since both decode to ready.
    FerroxApplyResult result;
    // A malformed or unknown report leaves readiness as it was. A device error holds until the 55
    // f8 reset, which drops the collected reports and starts again at detection.
    FerroxReadiness after;
    // A rejection code appears only when the TX power has been confirmed with the radio on. The
    // last step shows the difference: firmware 1.51 is already unsupported, yet there is no code,
    // because the reset discarded the earlier TX power report.
    std::optional<std::uint8_t> rejection;
  } steps[] = {
      {0x08, "00", changed(Ev::Detection), waiting(Ev::Detection), {}},
      {0x08, "46", changed(Ev::Detection), waiting(Ev::Firmware), {}},
      {0x08, "46", unchanged, waiting(Ev::Firmware), {}},
      {0x50, "0134", changed(Ev::Firmware), waiting(Ev::Frequency), {}},
      {0x01, "33bca164", changed(Ev::Frequency), waiting(Ev::Bandwidth), {}},  // +100 Hz
      {0x02, "0001e848", changed(Ev::Bandwidth), waiting(Ev::SpreadingFactor), {}},
      {0x04, "07", changed(Ev::SpreadingFactor), waiting(Ev::CodingRate), {}},
      {0x05, "05", changed(Ev::CodingRate), waiting(Ev::TransmitPower), {}},
      // Before radio-on a matching TX power keeps readiness waiting.
      {0x03, "0e", changed(Ev::TransmitPower), waiting(Ev::TransmitPower), {}},
      {0x06, "01", changed(Ev::RadioState), waiting(Ev::TransmitPower), {}},
      // The same value again, now with the radio on, completes it.
      {0x03, "0e", changed(Ev::TransmitPower), ready, {}},
      {0x03, "0e", unchanged, ready, {}},
      {0x0F, "01", {.kind = R::Ready, .ready = true}, ready, {}},
      {0x0F, "05", unchanged, ready, {}},
      {0x0F, "00", {.kind = R::Ready, .ready = false}, ready, {}},
      {0x01, "33bca165", changed(Ev::Frequency), mismatch(Ev::Frequency), 2},  // +101 Hz
      {0x01, "33bca09c", changed(Ev::Frequency), ready, {}},                   // -100 Hz
      {0x04, "08", changed(Ev::SpreadingFactor), mismatch(Ev::SpreadingFactor), 4},
      {0x04, "07", changed(Ev::SpreadingFactor), ready, {}},
      {0x03, "0d", changed(Ev::TransmitPower), mismatch(Ev::TransmitPower), 6},
      {0x03, "0e", changed(Ev::TransmitPower), ready, {}},
      // Offline clears the TX power flag: waiting again, and no rejection is definitive.
      {0x06, "00", changed(Ev::RadioState), waiting(Ev::TransmitPower), {}},
      {0x03, "0e", unchanged, waiting(Ev::TransmitPower), {}},
      {0x06, "01", changed(Ev::RadioState), waiting(Ev::TransmitPower), {}},
      {0x03, "0e", changed(Ev::TransmitPower), ready, {}},
      {0x06, "02", {.kind = R::InvalidValue, .frame = K::RadioState}, ready, {}},
      {0x08, "4646", {.kind = R::LengthMismatch, .frame = K::Detect, .expected = 1, .actual = 2}, ready, {}},
      {0x23, "64", {.kind = R::NotProtocolFrame}, ready, {}},
      {0x55, "00", {.kind = R::InvalidValue, .frame = K::Reset}, ready, {}},
      {0x90, "01", {.kind = R::DeviceError}, {.kind = FerroxReadiness::Kind::DeviceError}, {}},
      {0x90, "01", unchanged, {.kind = FerroxReadiness::Kind::DeviceError}, {}},
      {0x55, "f8", {.kind = R::Reset}, waiting(Ev::Detection), {}},
      {0x08, "46", changed(Ev::Detection), waiting(Ev::Firmware), {}},
      {0x50, "0133", changed(Ev::Firmware), {.kind = FerroxReadiness::Kind::FirmwareUnsupported, .major = 1, .minor = 51}, {}},
  };
  FerroxProtocolState state(radio());
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    // The index is part of the trace because several rows carry the same command and payload and
    // differ only in their place in the sequence.
    SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(s.command) + " " + s.payload);
    EXPECT_EQ(state.apply_frame(s.command, bytes(s.payload)), s.result);
    EXPECT_EQ(state.readiness(), s.after);
    EXPECT_EQ(state.definitive_rejection(), s.rejection);
  }
  EXPECT_EQ(state.radio_state(), FerroxRadioState::NotReported);  // the reset forgot it
  // The 0f 00 step had left a ready value of false; after the reset there is no value at all,
  // which is a different answer from not ready.
  EXPECT_FALSE(state.ready().has_value());
}

// Readiness of one report set at a time: firmware and frequency edges, and the rejection once the
// TX power was reported with the radio on.
TEST(FerroxProtocolState, FirmwareAndFrequencyEdges) {
  // Versions compare by major number first, then minor, against the required 1.52. So 2.0 passes
  // although its minor is below 52, and 0.99 fails although its minor is above it. A reported
  // frequency of zero counts as a mismatch, not as a missing report.
  const struct {
    const char* firmware;
    const char* frequency;
    FerroxReadiness::Kind kind;
    std::optional<std::uint8_t> rejection;
  } cases[] = {
      {"0134", "33bca164", FerroxReadiness::Kind::Ready, {}},                          // 1.52, +100 Hz
      {"0200", "33bca09c", FerroxReadiness::Kind::Ready, {}},                          // 2.0, -100 Hz
      {"0133", "33bca100", FerroxReadiness::Kind::FirmwareUnsupported, 1},             // 1.51
      {"0063", "33bca100", FerroxReadiness::Kind::FirmwareUnsupported, 1},             // 0.99
      {"0134", "33bca09b", FerroxReadiness::Kind::Mismatch, 2},                        // -101 Hz
      {"0134", "00000000", FerroxReadiness::Kind::Mismatch, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.firmware) + " " + c.frequency);
    FerroxProtocolState state(radio());
    // Radio-on (06 01) has to come before the TX power report (03 0e). In the opposite order the
    // power would not count, and the state would keep waiting instead of reaching the verdict
    // under test.
    for (const auto& [cmd, payload] : std::vector<std::pair<std::uint8_t, std::string>>{
             {0x08, "46"}, {0x50, c.firmware}, {0x01, c.frequency}, {0x02, "0001e848"}, {0x04, "07"},
             {0x05, "05"}, {0x06, "01"}, {0x03, "0e"}}) {
      (void)state.apply_frame(cmd, bytes(payload));
    }
    EXPECT_EQ(state.readiness().kind, c.kind);
    EXPECT_EQ(state.definitive_rejection(), c.rejection);
  }
  // Without radio-on tracking a TX power report needs no radio-on report first.
  FerroxProtocolState untracked(radio());
  // No 06 report follows, yet a power of 15 against the configured 14 still gives a mismatch and
  // rejection 6. With tracking left on, the same reports would give no rejection.
  untracked.disable_radio_on_tracking();
  for (const auto& [cmd, payload] : std::vector<std::pair<std::uint8_t, std::string>>{
           {0x08, "46"}, {0x50, "0134"}, {0x01, "33bca100"}, {0x02, "0001e848"}, {0x04, "07"}, {0x05, "05"},
           {0x03, "0f"}}) {
    (void)untracked.apply_frame(cmd, bytes(payload));
  }
  EXPECT_EQ(untracked.readiness().kind, FerroxReadiness::Kind::Mismatch);
  EXPECT_EQ(untracked.definitive_rejection(), std::optional<std::uint8_t>(6));
  EXPECT_EQ(untracked.apply_frame(0x55, bytes("f8")).kind, R::Reset);
  // Read after the reset on purpose: a reset forgets reports, but the tracking mode must come
  // through it.
  EXPECT_EQ(untracked.radio_on_tracking(), 2);
}

TEST(FerroxResponse, HandlesEveryReportKind) {
  log::MemorySink sink(log::Level::Debug);
  // Signal values arrive in reports of their own ahead of the packet, so they are kept across
  // calls. The next packet takes them and clears them, which is why the packet "03" further down
  // has neither.
  std::optional<double> rssi, snr;
  auto handle = [&](std::uint8_t cmd, std::string_view payload) {
    // New counts for each call make every warning the first of its kind; shared counts could let
    // thinning hide a message that a row looks for.
    ferrox::FerroxWarningCounts fresh;
    return ferrox::process_ferrox_response(cmd, bytes(payload), 4, rssi, snr, fresh);
  };
  const FerroxResponse nothing{};
  EXPECT_EQ(handle(0x00, ""), nothing);
  // 0x64 is 100, and less 157 that is -57. The SNR byte f6 below is signed, -10, and in quarter
  // steps gives -2.5. Neither is a response by itself; both surface with the packet after them.
  EXPECT_EQ(handle(0x23, "64"), nothing);  // 100 - 157
  EXPECT_EQ(handle(0x24, "f6"), nothing);  // -10 * 0.25
  EXPECT_EQ(handle(0x00, "0102"),
            (FerroxResponse{.kind = FerroxResponse::Kind::Packet, .packet = {1, 2}, .rssi = -57.0, .snr = -2.5}));
  EXPECT_EQ(handle(0x00, "03"), (FerroxResponse{.kind = FerroxResponse::Kind::Packet, .packet = {3}}));
  EXPECT_EQ(handle(0x0F, "01"), (FerroxResponse{.kind = FerroxResponse::Kind::ReadyPermit, .ready = true}));
  // More lenient than FerroxProtocolFrame::decode, which refuses an empty 0x0F with a length
  // mismatch. Here a missing byte reads as zero, hence not ready; an empty 06 likewise logs
  // offline and an empty 90 logs error code 0.
  EXPECT_EQ(handle(0x0F, ""), (FerroxResponse{.kind = FerroxResponse::Kind::ReadyPermit, .ready = false}));

  // One row per message, not per report: 0133 is listed twice because it logs both the version and
  // the warning. Battery c8 is 200 and is capped at 100. Temperature is the byte less 120, so 5a
  // gives -30, while d3 would be 91 and is dropped without a log line.
  const struct {
    std::uint8_t cmd;
    const char* payload;
    const char* message;  // "" for none
    const char* field;
    const char* value;
  } logs[] = {
      {0x06, "01", "Ferrox radio online", "id", "4"},
      {0x06, "", "Ferrox radio offline", "id", "4"},
      {0x07, "02", "Ferrox radio lock state", "locked", "true"},
      {0x08, "46", "Ferrox detected", "id", "4"},
      {0x08, "45", "", "", ""},
      {0x0B, "04e2", "Ferrox short-term airtime limit: 12.50%", "id", "4"},
      {0x0C, "2710", "Ferrox long-term airtime limit: 100.00%", "id", "4"},
      {0x0C, "27", "", "", ""},
      {0x27, "02c8", "Ferrox battery status", "battery_percent", "100"},
      {0x29, "5a", "Ferrox temperature", "temperature_c", "-30"},
      {0x29, "d3", "", "", ""},
      {0x50, "0133", "Ferrox firmware version 1.51", "minor", "51"},
      {0x50, "0133", "Ferrox firmware 1.51 below required 1.52", "id", "4"},
      {0x50, "0134", "Ferrox firmware version 1.52", "major", "1"},
      {0x90, "", "Ferrox reported error", "error_code", "0"},
      {0x48, "00", "Ferrox: ignoring KISS command", "cmd", "72"},
  };
  for (const auto& l : logs) {
    SCOPED_TRACE(std::to_string(l.cmd) + " " + l.payload);
    sink.clear();
    EXPECT_EQ(handle(l.cmd, l.payload), nothing);
    if (*l.message == '\0') {
      EXPECT_TRUE(sink.records().empty());
      continue;
    }
    const auto r = sink.find(l.message);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->field(l.field), l.value);
  }
  EXPECT_EQ(sink.count("Ferrox firmware 1.52 below required 1.52"), 0u);
}

// A modem repeating a report the log warns of, in a loop, must not fill the log.
TEST(FerroxResponse, RepeatedWarningsAreThinned) {
  log::MemorySink sink(log::Level::Debug);
  const struct {
    std::uint8_t cmd;
    const char* payload;
    const char* message;
  } floods[] = {
      {0x06, "00", "Ferrox radio offline"},
      {0x50, "0133", "Ferrox firmware 1.51 below required 1.52"},
      {0x90, "07", "Ferrox reported error"},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.message);
    sink.clear();
    std::optional<double> rssi, snr;
    // One set of counts lasts for a whole flood, which is what lets thinning work, and each flood
    // starts with a new set. After the fourth report only doublings are logged; the next would be
    // the 1024th, beyond the 1000 sent.
    ferrox::FerroxWarningCounts warnings;
    for (int i = 0; i < 1000; ++i) (void)ferrox::process_ferrox_response(f.cmd, bytes(f.payload), 4, rssi, snr, warnings);
    // The first four, then the 8th, 16th, ..., 512th.
    EXPECT_EQ(sink.count(f.message), 4u + 7u);
    std::vector<std::string> reports;
    for (const auto& r : sink.records()) {
      // Filtering by text is needed because a firmware report also logs its version. The "reports"
      // field carries the running total, so the last warning tells how many had arrived by then,
      // including those not logged.
      if (r.message == f.message) reports.push_back(r.field("reports").value_or(""));
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "512");
  }
}

TEST(FerroxErrors, WriteFailureAndPortOpenTexts) {
  using F = ferrox::FerroxWriteFailure;
  using P = ferrox::FerroxWritePhase;
  const platform::IoError broken(platform::IoError::Kind::Other, "Broken pipe");
  const F shared = F::write(P::Packet, broken);
  const F copy = shared;  // several waiters see the one error
  // Compares pointers, not texts: copying a failure shares the IoError instead of duplicating it.
  EXPECT_EQ(copy.io_error().get(), shared.io_error().get());
  // The text starts with the phase in lower case. Write and flush failures append the I/O error's
  // own message, while the other kinds are built without an IoError and have fixed wording.
  const struct {
    F failure;
    const char* name;
    const char* text;
  } cases[] = {
      {shared, "Write", "packet write: Broken pipe"},
      {F::flush(P::Init, broken), "Flush", "init flush: Broken pipe"},
      {F(F::Kind::WorkerTerminated, P::Detect), "WorkerTerminated", "detect writer worker terminated"},
      {F(F::Kind::QueueClosed, P::Capability), "QueueClosed", "capability writer control queue closed"},
      {F(F::Kind::AcknowledgementDropped, P::Probe), "AcknowledgementDropped", "probe writer acknowledgement dropped"},
      {F(F::Kind::DeadlineElapsed, P::Detach), "DeadlineElapsed", "detach deadline elapsed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.kind_name(), c.name);
    EXPECT_EQ(c.failure.message(), c.text);
  }
  // The message puts "send failed: " in front of the operation and the system's reason, both of
  // which are passed in as plain text.
  const ferrox::FerroxPortOpenError open(ferrox::FerroxPortOpenError::kPathNotFound, "ferrox serial open",
                                         "No such file or directory");
  EXPECT_EQ(open.message(), "send failed: ferrox serial open: No such file or directory");
  EXPECT_EQ(open.failure_class(), 0);
}

}  // namespace
}  // namespace cvn::interface::ferrox_protocol_test
