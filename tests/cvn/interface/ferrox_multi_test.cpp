// The multi-port Ferrox modem: its host sequences, the folding of its answers into the start-up
// evidence and the checks made on that evidence.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cvn/interface/ferrox_multi/settings.hpp"
#include "cvn/platform/hex.hpp"

namespace cvn::interface::ferrox_multi_test {
namespace {

// Frames and payloads are written as hex strings so that an expected byte run can be read and
// compared as text. Sequence tests encode what a builder returns and compare it; evidence tests go
// the other way, decoding strings, folding them into a StartupEvidence and then asking the
// evidence, or the check functions that read it, for a verdict. The folding order matters, since a
// selection frame decides which port the following reports belong to.
std::string hex(const Bytes& b) { return platform::hex::encode(b); }
// Dereferences the decode result without a test, so callers must pass well-formed hex with an even
// number of digits.
Bytes bytes(std::string_view h) { return *platform::hex::decode(h); }

// Frames as "cc:payload" in hex; the outcome of the last one, and of every one before it ok.
std::string fold(StartupEvidence& ev, const std::vector<std::string>& frames) {
  // Replaced on each pass, so the text returned belongs to the last frame. A row that expects a
  // refusal therefore puts the refused frame last.
  std::string outcome = "ok";
  for (const std::string& f : frames) {
    const Bytes command = bytes(f.substr(0, 2));
    // The payload starts after the colon at a fixed offset. A string such as "71:" has nothing
    // there, which is how a frame with an empty payload is written.
    const Bytes payload = bytes(f.substr(3));
    auto r = ev.apply_frame(command[0], payload);
    outcome = r ? "ok" : r.error();
  }
  return outcome;
}

TEST(FerroxMultiSequences, GoldenBytes) {
  // Five four-byte frames, each a delimiter, a command, one byte and a closing delimiter, which
  // gives the 20 bytes checked next. Neighbouring frames do not share a delimiter.
  EXPECT_EQ(hex(ferrox_multi::build_detect_sequence()), "c00873c0c05000c0c04800c0c04900c0c07100c0");
  EXPECT_EQ(ferrox_multi::build_detect_sequence().size(), 20u);
  // The port selection comes first, then the data frame with command 00. The payload byte c0 is
  // also the frame delimiter, so it travels as dbdc while 01 passes unchanged.
  EXPECT_EQ(hex(ferrox_multi::build_subinterface_data_frame(2, bytes("c001"))), "c01f02c0c000dbdc01c0");
  // Empty data still yields both frames; the data frame is then just its delimiters and command.
  EXPECT_EQ(hex(ferrox_multi::build_subinterface_data_frame(0, {})), "c01f00c0c000c0");

  SubInterfaceConfig plain("A", 3, 868'000'000);
  // After selecting port 3 the settings go out, then radio on (0601), then frequency, bandwidth
  // and TX power once more. 868,000,000 is 33bca100 and the default bandwidth of 125,000 is
  // 0001e848. The closing TX power matters because the evidence accepts such a report as
  // confirmation once it has seen the radio on. With no airtime limits set, no 0b or 0c frame
  // appears.
  EXPECT_EQ(hex(ferrox_multi::build_subinterface_init(3, plain)),
            "c01f03c0"
            "c00133bca100c0c0020001e848c0c00407c0c00505c0c0030ec0"
            "c00601c0"
            "c00133bca100c0c0020001e848c0c0030ec0");
  SubInterfaceConfig limited = plain;
  limited.airtime_limit_short = 12.5F;
  limited.airtime_limit_long = 100.0F;
  limited.tx_power = 0xC0;  // escaped like every payload byte
  // Limits are sent in hundredths of a percent: 12.5 becomes 1250 (04e2) and 100 becomes 10000
  // (2710). The searched text also fixes their place, between the TX power and radio on.
  const std::string with_limits = hex(ferrox_multi::build_subinterface_init(3, limited));
  EXPECT_NE(with_limits.find("c003dbdcc0c00b04e2c0c00c2710c0c00601c0"), std::string::npos) << with_limits;
}

TEST(FerroxMultiSequences, AirtimeValueIsClampedAndTruncated) {
  // A percentage is multiplied by 100, cut to a whole number and held to 16 bits. 0.019 gives 1.9
  // and is sent as 1; 700 gives 70,000, above 65,535, and is sent as ffff; a negative value is
  // sent as 0. A limit set to zero still produces a frame, unlike one left unset.
  const struct {
    float percent;
    const char* frame;
  } cases[] = {{0.0F, "c00b0000c0"}, {0.019F, "c00b0001c0"}, {12.5F, "c00b04e2c0"}, {700.0F, "c00bffffc0"},
               {1000.0F, "c00bffffc0"}, {-1.0F, "c00b0000c0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    SubInterfaceConfig sub("A", 0, 868'000'000);
    sub.airtime_limit_short = c.percent;
    EXPECT_NE(hex(ferrox_multi::build_subinterface_init(0, sub)).find(c.frame), std::string::npos);
  }
}

TEST(StartupEvidence, FoldsAnswersAndRefusesBadOnes) {
  using Check = std::function<void(const StartupEvidence&)>;
  const Check none = [](const StartupEvidence&) {};
  // Each row folds its frames into fresh evidence and states the last outcome and what must remain
  // stored. The online rows depend on order: a TX power report confirms a port once radio state 1
  // has been seen for it, state 0 removes the confirmation, and repeating state 1 leaves it in
  // place.
  const struct {
    const char* name;
    std::vector<std::string> frames;
    std::string outcome;
    Check check;
  } cases[] = {
      {"list of two", {"71:03100501"}, "ok",
       [](const StartupEvidence& e) {
         // The list is read as pairs of port and type, so 03100501 means port 3 with 0x10 and port
         // 5 with 0x01. A port that was not listed reads as 0xFF.
         EXPECT_EQ(e.radio_type(3), 0x10);
         EXPECT_EQ(e.radio_type(5), 0x01);
         EXPECT_EQ(e.radio_type(4), 0xFF);
       }},
      {"odd list", {"71:031005"}, "FerroxMulti returned a malformed interface list",
       [](const StartupEvidence& e) { EXPECT_EQ(e.radio_type(3), 0xFF); }},
      {"empty list", {"71:"}, "ok", none},
      {"port 11", {"71:0b01"}, "FerroxMulti reported unsupported virtual port 11", none},
      {"unknown type, earlier pair kept", {"71:001103120501"},
       "FerroxMulti reported unknown radio type 0x12 on virtual port 3",
       [](const StartupEvidence& e) {
         // Pairs are applied one after another, so 0011 is stored before 0312 is refused, and 0501
         // is not reached. An odd-length list differs: it is refused before its first pair is
         // stored.
         EXPECT_EQ(e.radio_type(0), 0x11);
         EXPECT_EQ(e.radio_type(5), 0xFF);
       }},
      {"same type again", {"71:0310", "71:0310"}, "ok", none},
      {"changed type", {"71:0310", "71:0311"}, "FerroxMulti changed the radio type reported for virtual port 3",
       [](const StartupEvidence& e) { EXPECT_EQ(e.radio_type(3), 0x10); }},
      {"selection of 0x0B", {"1f:03", "1f:0b"}, "FerroxMulti returned an invalid virtual-port selection",
       [](const StartupEvidence& e) { EXPECT_FALSE(e.selected()); }},
      {"empty selection", {"1f:"}, "FerroxMulti returned an invalid virtual-port selection", none},
      {"reset", {"55:f8"}, "FerroxMulti reset during startup", none},
      {"other 0x55 ignored", {"55:00"}, "ok", none},
      {"hardware 1", {"90:01"}, "FerroxMulti reported a radio initialisation error", none},
      {"hardware 2", {"90:02"}, "FerroxMulti reported a radio transmission error", none},
      {"hardware other", {"90:07"}, "FerroxMulti reported a unknown hardware error", none},
      {"hardware empty", {"90:"}, "FerroxMulti reported a unknown hardware error", none},
      {"detected, then lost", {"08:46", "08:00"}, "ok", [](const StartupEvidence& e) { EXPECT_FALSE(e.detected()); }},
      {"detected", {"08:46", "50:014a"}, "ok",
       [](const StartupEvidence& e) {
         // The firmware payload is major then minor, one byte each: 014a is 1.74.
         EXPECT_TRUE(e.detected());
         EXPECT_EQ(e.firmware()->major, 1);
         EXPECT_EQ(e.firmware()->minor, 74);
       }},
      {"short firmware", {"50:01"}, "FerroxMulti returned malformed firmware evidence", none},
      {"long frequency", {"1f:01", "01:3bc0a10000"}, "FerroxMulti returned malformed frequency evidence", none},
      {"short bandwidth", {"02:0001e8"}, "FerroxMulti returned malformed bandwidth evidence", none},
      {"long TX power", {"03:0e0e"}, "FerroxMulti returned malformed TX power evidence", none},
      {"empty spreading factor", {"04:"}, "FerroxMulti returned malformed spreading factor evidence", none},
      {"long coding rate", {"05:0505"}, "FerroxMulti returned malformed coding rate evidence", none},
      {"long radio state", {"06:0101"}, "FerroxMulti returned malformed radio state evidence", none},
      {"long detection", {"08:4646"}, "FerroxMulti returned malformed detection evidence", none},
      {"reports without a selection ignored", {"01:33bca100", "02:0001e848", "04:07", "05:05", "06:01", "03:0e"}, "ok",
       [](const StartupEvidence& e) {
         // With no selection the reports have no port to belong to; they are accepted without an
         // error and leave ports 0 to 10 empty.
         for (std::uint8_t p = 0; p <= 10; ++p) EXPECT_FALSE(e.port(p).frequency || e.port(p).tx_power);
       }},
      {"reports stored for the selected port", {"1f:04", "01:33bca100", "02:0001e848", "04:07", "05:05"}, "ok",
       [](const StartupEvidence& e) {
         // Multi-byte values arrive with the high byte first: 33bca100 is 868,000,000 and 0001e848
         // is 125,000.
         EXPECT_EQ(e.port(4).frequency, 868'000'000u);
         EXPECT_EQ(e.port(4).bandwidth, 125'000u);
         EXPECT_EQ(e.port(4).spreading_factor, 7);
         EXPECT_EQ(e.port(4).coding_rate, 5);
         EXPECT_FALSE(e.port(3).frequency);
       }},
      {"TX power before radio on does not confirm", {"1f:02", "03:0e", "06:01"}, "ok",
       [](const StartupEvidence& e) { EXPECT_FALSE(e.port(2).online_confirmed); }},
      {"TX power after radio on confirms", {"1f:02", "03:0e", "06:01", "03:0e"}, "ok",
       [](const StartupEvidence& e) { EXPECT_TRUE(e.port(2).online_confirmed); }},
      {"radio off clears, a later TX power does not", {"1f:02", "06:01", "03:0e", "06:00", "03:0e"}, "ok",
       [](const StartupEvidence& e) { EXPECT_FALSE(e.port(2).online_confirmed); }},
      {"radio state 1 keeps a confirmation", {"1f:02", "06:01", "03:0e", "06:01"}, "ok",
       [](const StartupEvidence& e) { EXPECT_TRUE(e.port(2).online_confirmed); }},
      {"others ignored", {"00:0102", "07:", "0b:00", "0c:01", "0f:01", "23:64", "24:10", "48:01", "49:02", "aa:"}, "ok",
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartupEvidence ev;
    EXPECT_EQ(fold(ev, c.frames), c.outcome);
    // Runs after refused frames too, so the rows also fix what the evidence holds once an error
    // has been returned.
    c.check(ev);
  }
}

TEST(StartupEvidence, ForgettingAPortKeepsTheOthers) {
  StartupEvidence ev;
  // The second selection sends the last 03:0e to port 4, leaving port 3 with the confirmation it
  // got from its own 03:0e after 06:01.
  ASSERT_EQ(fold(ev, {"71:0310", "1f:03", "01:33bca100", "06:01", "03:0e", "1f:04", "03:0e"}), "ok");
  ASSERT_TRUE(ev.port(3).online_confirmed);
  ev.forget_port(3);
  EXPECT_FALSE(ev.port(3).frequency || ev.port(3).tx_power || ev.port(3).radio_state || ev.port(3).online_confirmed);
  EXPECT_EQ(ev.port(4).tx_power, 14);
  // The selection is dropped although it pointed at port 4, not at the forgotten port, so a new
  // selection frame is needed before further port reports are stored.
  EXPECT_FALSE(ev.selected());
  // The radio type comes from the interface list and outlives the port's settings.
  EXPECT_EQ(ev.radio_type(3), 0x10);
}

TEST(FerroxMultiStartupChecks, FirmwareAndFrequencyAgainstTheFamily) {
  // The major version is compared before the minor: 2.0 passes although 0 is below 74, and 0.99
  // fails although 99 is above it. The frequency rows sit at or just beyond the edges: 137,000,000
  // and 1,000,000,000 are accepted while 136,999,999 is refused, and 2,200,000,000 is accepted
  // while 2,600,000,001 is refused.
  const struct {
    const char* firmware;  // "major minor" payload
    const char* list;      // interface list payload
    std::uint32_t frequency;
    std::string outcome;
  } cases[] = {
      {"014a", "0310", 868'000'000, "ok"},
      {"0200", "0310", 868'000'000, "ok"},
      {"0149", "0310", 868'000'000, "FerroxMulti firmware 1.73 is below required 1.74"},
      {"0063", "0310", 868'000'000, "FerroxMulti firmware 0.99 is below required 1.74"},
      {"014a", "0320", 2'400'000'000, "ok"},
      {"014a", "0321", 868'000'000, "frequency 868000000 is outside the SX128X range reported for A"},
      {"014a", "0300", 2'400'000'000, "frequency 2400000000 is outside the SX127X range reported for A"},
      {"014a", "0311", 2'400'000'000, "frequency 2400000000 is outside the SX126X range reported for A"},
      {"014a", "0302", 137'000'000, "ok"},
      {"014a", "0310", 1'000'000'000, "ok"},
      {"014a", "0310", 136'999'999, "frequency 136999999 is outside the SX126X range reported for A"},
      {"014a", "0320", 2'200'000'000, "ok"},
      {"014a", "0321", 2'600'000'001, "frequency 2600000001 is outside the SX128X range reported for A"},
  };
  for (const auto& c : cases) {
    // Several rows expect "ok", so the list payload is added to tell them apart in a failure.
    SCOPED_TRACE(c.outcome + " " + c.list);
    FerroxMultiConfig config("M", "/dev/null");
    config.subinterfaces.emplace_back("A", 3, c.frequency);
    StartupEvidence ev;
    ASSERT_EQ(fold(ev, {"08:46", std::string("50:") + c.firmware, std::string("71:") + c.list}), "ok");
    // Holds for the rows with old firmware or a wrong frequency as well: completeness asks whether
    // the answers have arrived, and check_detection then judges them.
    EXPECT_TRUE(ferrox_multi::detection_complete(ev, config));
    const auto r = ferrox_multi::check_detection(ev, config);
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome);
  }
}

TEST(FerroxMultiStartupChecks, DetectionWaitsForEveryConfiguredPort) {
  FerroxMultiConfig config("M", "/dev/null");
  config.subinterfaces.emplace_back("A", 3, 868'000'000);
  config.subinterfaces.emplace_back("B", 5, 868'000'000);
  StartupEvidence ev;
  ASSERT_EQ(fold(ev, {"71:0310", "08:46", "50:014a"}), "ok");
  // Port 5 has no radio type yet, so detection is incomplete although the modem and its firmware
  // have answered.
  EXPECT_FALSE(ferrox_multi::detection_complete(ev, config));
  // A later list adds to the stored types, so port 3 need not be reported again.
  ASSERT_EQ(fold(ev, {"71:0501"}), "ok");
  EXPECT_TRUE(ferrox_multi::detection_complete(ev, config));
  // Completion is not permanent; a detection answer other than 46 takes it back.
  ASSERT_EQ(fold(ev, {"08:00"}), "ok");
  EXPECT_FALSE(ferrox_multi::detection_complete(ev, config));
}

TEST(FerroxMultiStartupChecks, ReportedSettingsAgainstTheSubInterface) {
  using Edit = void (*)(ferrox_multi::PortEvidence&);
  // Each edit spoils an otherwise matching report. The frequency may differ by up to 100 Hz either
  // way, so 868,000,100 passes and 868,000,101 does not; the other edited settings are refused
  // when they differ.
  const struct {
    Edit edit;
    const char* outcome;
  } cases[] = {
      {[](ferrox_multi::PortEvidence&) {}, "ok"},
      {[](ferrox_multi::PortEvidence& p) { p.frequency = 868'000'100; }, "ok"},
      {[](ferrox_multi::PortEvidence& p) { p.frequency = 867'999'900; }, "ok"},
      {[](ferrox_multi::PortEvidence& p) { p.frequency = 868'000'101; }, "A reported a different frequency"},
      {[](ferrox_multi::PortEvidence& p) { p.frequency = 867'999'899; }, "A reported a different frequency"},
      {[](ferrox_multi::PortEvidence& p) {
         // Two settings are wrong here, and the expected text shows that the bandwidth is compared
         // before the TX power.
         p.bandwidth = 250'000;
         p.tx_power = 2;
       },
       "A reported a different bandwidth"},
      {[](ferrox_multi::PortEvidence& p) { p.spreading_factor = 8; }, "A reported a different spreading factor"},
      {[](ferrox_multi::PortEvidence& p) { p.coding_rate = 6; }, "A reported a different coding rate"},
      {[](ferrox_multi::PortEvidence& p) { p.tx_power = 13; }, "A reported a different TX power"},
  };
  const SubInterfaceConfig sub("A", 3, 868'000'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Filled by position, so the values must follow the field order of PortEvidence. They equal
    // the defaults of the sub-interface above, which is why the row without an edit passes.
    ferrox_multi::PortEvidence p{868'000'000, 125'000, 7, 5, 14, 1, true};
    c.edit(p);
    const auto r = ferrox_multi::check_subinterface(p, sub);
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome);
  }
}

}  // namespace
}  // namespace cvn::interface::ferrox_multi_test
