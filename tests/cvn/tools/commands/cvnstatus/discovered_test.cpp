// The discovered-interface listing: its formatters as tables, the configuration entry's refusal of
// control characters, and golden table, detail and JSON output over records Python wrote.
#include "cvn/tools/commands/cvnstatus/discovered.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "cvn/config/settings.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/discovery/storage.hpp"

namespace cvn::tools::cvnstatus::discovered_test {
namespace {

namespace fs = std::filesystem;
using transport::DiscoveredInterface;

// Fixed "now" in whole seconds. Records and expected ages are offsets from it, so no result
// depends on when the test runs. It is also the age of timestamp 0: 2,000,000,000 / 86,400 is
// 23148.1, hence "23148d" in the age table.
constexpr std::uint64_t kNow = 2'000'000'000;
// The two ids are reused so that a record's network id either equals its transport id or differs
// from it, which decides whether the detail view prints a Network ID line.
const std::string kT1 = "00112233445566778899aabbccddeeff";
const std::string kT2 = "ffeeddccbbaa99887766554433221100";

TEST(DiscoveredFormat, NumbersAgesLocationsAndCuts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Whole values keep a ".0", so 52.0 does not turn into an integer. The switch to exponent form
  // is pinned on both sides: 0.00001 is written out but 1e-6 is not, and 123456789012345.6 is
  // written out but 1e16 is not. Exponents carry no plus sign or leading zero.
  const std::vector<std::pair<double, std::string>> numbers{
      {52.0, "52.0"},     {13.405, "13.405"}, {1e-6, "1e-6"},   {0.00001, "0.00001"},
      {1.5e16, "1.5e16"}, {1e16, "1e16"},     {-0.5, "-0.5"},   {0.0, "0.0"},
      {123456789012345.6, "123456789012345.6"}, {-2.5e-7, "-2.5e-7"}, {1e300, "1e300"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(json_number(v), text) << text;

  // Ages round down to the largest whole unit, so each pair sits on either side of a boundary:
  // 3599 s is 59m and 3600 s is 1h. Anything under a minute is 0s. A time 50 s in the future also
  // gives 0s; a plain unsigned subtraction would wrap to an enormous age.
  const std::vector<std::pair<std::uint64_t, std::string>> ages{
      {kNow - 59, "0s"}, {kNow - 60, "1m"}, {kNow - 3599, "59m"}, {kNow - 3600, "1h"},
      {kNow - 86'399, "23h"}, {kNow - 86'400, "1d"}, {kNow + 50, "0s"}, {0, "23148d"}};
  for (const auto& [then, text] : ages) EXPECT_EQ(age_label(kNow, then), text) << then;

  // NaN counts as missing. A missing coordinate shows as N/A in its own place as long as some
  // other value is present, and a single N/A stands for a location with nothing usable. Heights
  // are rounded to whole metres with ties going to the even number: 34.5 gives 34 while 35.5 gives
  // 36.
  const struct {
    std::optional<double> lat, lon, height;
    std::string text;
  } places[] = {
      {52.52, 13.405, std::nullopt, "52.5200, 13.4050"},
      {52.52, 13.405, 34.4, "52.5200, 13.4050, 34m h"},
      {52.52, 13.405, 34.5, "52.5200, 13.4050, 34m h"},
      {52.52, 13.405, 35.5, "52.5200, 13.4050, 36m h"},
      {std::nullopt, std::nullopt, 35.5, "N/A, N/A, 36m h"},
      {nan, 13.405, std::nullopt, "N/A, 13.4050"},
      {nan, std::nullopt, nan, "N/A"},
      {std::nullopt, std::nullopt, std::nullopt, "N/A"},
  };
  for (const auto& p : places) EXPECT_EQ(location_summary(p.lat, p.lon, p.height), p.text) << p.text;

  // The limit includes the three dots: 26 characters cut to 25 keep 22 of their own. Text of
  // exactly 25 is left alone.
  EXPECT_EQ(truncate_ascii(std::string(26, 'n'), 25), std::string(22, 'n') + "...");
  EXPECT_EQ(truncate_ascii(std::string(25, 'n'), 25), std::string(25, 'n'));
  // Five two-byte characters against a limit of 4 keep 4 - 3 = 1 character. Counting bytes would
  // keep one byte and split the first character.
  EXPECT_EQ(truncate_ascii("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3\xa9...");  // characters, not bytes
}

TEST(DiscoveredFormat, ConfigurationEntryLeavesOutLinesWithControlCharacters) {
  DiscoveredInterface r;
  r.info.interface_type = "FerroxInterface";
  r.info.name = "Valley";
  r.info.frequency = 868'000'000;
  // Copied as it stands, this value would end its own line and open a second section with its own
  // type inside the entry.
  r.info.modulation = "LoRa\n[[Pipe]]\ntype = PipeInterface";
  // DEL (0x7f) lies above the printable ASCII range but is refused like the controls below 0x20.
  r.info.ifac_netname = "mesh\x7f";
  r.info.reachable_on = "host\xc2\x85";  // C1 is not a line break to the configuration reader
  // Only the offending lines disappear; the rest of the entry stays usable. Neither the modulation
  // nor the network name is shortened or escaped into it.
  EXPECT_EQ(discovered_config_entry(r),
            "[[Valley]]\ntype = FerroxInterface\ninterface_enabled = True\ntransport = False\n"
            "target_host = host\xc2\x85\nfrequency = 868000000");
  // The name forms the section header, so it cannot be dropped like another line: the keys below
  // would be left without a section. The whole entry becomes empty instead.
  r.info.name = "Val\nley";
  EXPECT_EQ(discovered_config_entry(r), "");
  // The JSON keeps the key with an empty string here, whereas fields the record lacks come out as
  // null.
  EXPECT_NE(discovered_json(r).find("\"config_entry\":\"\""), std::string::npos);
}

class DiscoveredListing : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so dir_ already exists when store_dir() uses
  // it.
  DiscoveredListing() { fs::create_directories(store_dir()); }
  fs::path store_dir() const { return dir_.path() / "storage" / "discovery" / "interfaces"; }

  // Path and JSON are passed in single quotes, so neither may contain one. A failed assertion
  // returns from this helper only; the calling test carries on without the record.
  void record(const std::string& json) {
    auto r = test::run_python("discovery_crosscheck.py", "record '" + store_dir().string() + "' '" + json + "'");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }

  // Status, standard output and standard error of one listing.
  std::tuple<int, std::string, std::string> list(Args args) {
    std::ostringstream out, err;
    Console console{out, err};
    const int status = print_discovered_interfaces(dir_.path(), settings_, args, console, clock_);
    return {status, out.str(), err.str()};
  }

  // Written in the order the listings show them: value 20 first, then the two of value 12, the
  // more recently heard one ahead.
  void three_records() {
    // The name has 26 characters, one more than the table column holds. Of the two ifac fields,
    // only the network name appears in the expected output.
    record("{\"name\":\"Hilltop relay of the north\",\"transport\":true,\"transport_id\":\"" + kT1 +
           "\",\"network_id\":\"" + kT1 + "\",\"hops\":1,\"value\":20,\"last_heard\":" + std::to_string(kNow - 59) +
           ",\"discovered\":" + std::to_string(kNow - 86'400) +
           ",\"latitude\":52.52,\"longitude\":13.405,\"reachable_on\":\"relay.example\",\"port\":4242,"
           "\"ifac_netname\":\"mesh\",\"ifac_netkey\":\"secret\"}");
    // The doubled backslash leaves a JSON escape, so the stored modulation holds a real line
    // break. Each output form has to deal with it in its own way.
    record("{\"name\":\"Valley radio\",\"type\":\"FerroxInterface\",\"transport_id\":\"" + kT1 +
           "\",\"network_id\":\"" + kT2 + "\",\"hops\":0,\"value\":12,\"last_heard\":" + std::to_string(kNow - 3599) +
           ",\"discovered\":" + std::to_string(kNow - 3599) +
           ",\"latitude\":52.52,\"longitude\":13.405,\"height\":34.5,\"frequency\":868000000,\"bandwidth\":125000,"
           "\"sf\":8,\"cr\":5,\"modulation\":\"LoRa\\n[[evil]]\",\"channel\":3}");
    record("{\"name\":\"Only height\",\"type\":\"KISSInterface\",\"transport_id\":\"" + kT2 + "\",\"network_id\":\"" +
           kT2 + "\",\"hops\":2,\"value\":12,\"last_heard\":" + std::to_string(kNow - 7200) +
           ",\"discovered\":" + std::to_string(kNow - 7200) + ",\"height\":35.5}");
  }

  config::CorvaneConfig settings_;
  // The extra 0.75 s checks that fractions are not rounded up: a record heard 59.75 s ago must
  // still read 0s, and one at 3599.75 s must read 59m, not 1h.
  platform::ManualClock clock_{static_cast<double>(kNow) + 0.75};
  test::TempDir dir_;
};

TEST_F(DiscoveredListing, GoldenTableDetailsAndJson) {
  three_records();
  Args table;
  table.discovered = true;
  EXPECT_EQ(list(table),
            std::make_tuple(0,
                            std::string("Name                      Type               Status     Last Heard   Value    "
                                        "Location\n") +
                                std::string(92, '-') +
                                "\n"
                                "Hilltop relay of the n... TCPServer          available  0s           20       "
                                "52.5200, 13.4050\n"
                                "Valley radio              Ferrox             available  59m          12       "
                                "52.5200, 13.4050, 34m h\n"
                                "Only height               KISS               available  2h           12       "
                                "N/A, N/A, 36m h\n",
                            std::string()));

  Args details;
  details.discovered_details = true;
  // Lines for absent fields are left out, and Network ID appears only for the second record, where
  // it differs from the transport id. The line break in the modulation is shown as \x0a, while the
  // configuration entry below omits that line. The separator stands between records, not after the
  // last.
  const std::string want_details =
      "Name         : Hilltop relay of the north\n"
      "Type         : TCPServerInterface\n"
      "Status       : available\n"
      "Transport    : Enabled\n"
      "Transport ID : " + kT1 + "\n"
      "Distance     : 1 hop\n"
      "Discovered   : 1d ago\n"
      "Last Heard   : 0s ago\n"
      "Location     : 52.5200, 13.4050\n"
      "Address      : relay.example\n"
      "Port         : 4242\n"
      "Stamp Value  : 20\n"
      "\nConfiguration Entry:\n"
      "  [[Hilltop relay of the north]]\n"
      "  type = TCPServerInterface\n"
      "  interface_enabled = True\n"
      "  transport = True\n"
      "  target_host = relay.example\n"
      "  target_port = 4242\n"
      "  ifac_netname = mesh\n"
      "\n================================\n\n"
      "Name         : Valley radio\n"
      "Type         : FerroxInterface\n"
      "Status       : available\n"
      "Transport    : Disabled\n"
      "Transport ID : " + kT1 + "\n"
      "Network ID   : " + kT2 + "\n"
      "Distance     : 0 hops\n"
      "Discovered   : 59m ago\n"
      "Last Heard   : 59m ago\n"
      "Location     : 52.5200, 13.4050, 34m h\n"
      "Frequency    : 868000000 Hz\n"
      "Bandwidth    : 125000 Hz\n"
      "Sprd. Factor : 8\n"
      "Coding Rate  : 5\n"
      "Modulation   : LoRa\\x0a[[evil]]\n"
      "Channel      : 3\n"
      "Stamp Value  : 12\n"
      "\nConfiguration Entry:\n"
      "  [[Valley radio]]\n"
      "  type = FerroxInterface\n"
      "  interface_enabled = True\n"
      "  transport = False\n"
      "  frequency = 868000000\n"
      "  bandwidth = 125000\n"
      "  spreading_factor = 8\n"
      "  coding_rate = 5\n"
      "  channel = 3\n"
      "\n================================\n\n"
      "Name         : Only height\n"
      "Type         : KISSInterface\n"
      "Status       : available\n"
      "Transport    : Disabled\n"
      "Transport ID : " + kT2 + "\n"
      "Distance     : 2 hops\n"
      "Discovered   : 2h ago\n"
      "Last Heard   : 2h ago\n"
      "Location     : N/A, N/A, 36m h\n"
      "Stamp Value  : 12\n"
      "\nConfiguration Entry:\n"
      "  [[Only height]]\n"
      "  type = KISSInterface\n"
      "  interface_enabled = True\n"
      "  transport = False\n";
  EXPECT_EQ(std::get<1>(list(details)), want_details);
  details.discovered = true;
  EXPECT_EQ(std::get<1>(list(details)), want_details);  // -D over -d

  Args json;
  json.json = true;
  json.discovered_details = true;  // -j over -D
  const auto [status, text, err] = list(json);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  // Unlike the text views, JSON carries raw timestamps rather than ages, and the full name and
  // type.
  const std::string first =
      "{\"bandwidth\":null,\"channel\":null,\"config_entry\":\"[[Hilltop relay of the north]]\\ntype = "
      "TCPServerInterface\\ninterface_enabled = True\\ntransport = True\\ntarget_host = relay.example\\ntarget_port = "
      "4242\\nifac_netname = mesh\",\"cr\":null,\"discovered\":" + std::to_string(kNow - 86'400) +
      ",\"frequency\":null,\"heard_count\":1,\"height\":null,\"hops\":1,\"last_heard\":" + std::to_string(kNow - 59) +
      ",\"latitude\":52.52,\"longitude\":13.405,\"modulation\":null,\"name\":\"Hilltop relay of the north\","
      "\"network_id\":\"" + kT1 + "\",\"port\":4242,\"reachable_on\":\"relay.example\",\"sf\":null,\"status\":"
      "\"available\",\"transport\":true,\"transport_id\":\"" + kT1 + "\",\"type\":\"TCPServerInterface\",\"value\":20}";
  EXPECT_TRUE(text.starts_with("[" + first + ",{\"bandwidth\":125000,\"channel\":3,")) << text;
  // JSON escaping preserves the modulation's line break, so a reader gets the original value back.
  EXPECT_NE(text.find("\"modulation\":\"LoRa\\n[[evil]]\""), std::string::npos) << text;
  // The height stays exact here; the 36m of the text views is rounding for display only.
  EXPECT_NE(text.find("\"height\":35.5,"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}]\n")) << text;

  // Keys come out sorted, as jq sees them.
  const fs::path json_file = dir_.path() / "listing.json";
  test::put_file(json_file, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::string keys =
      "[\"bandwidth\",\"channel\",\"config_entry\",\"cr\",\"discovered\",\"frequency\",\"heard_count\",\"height\","
      "\"hops\",\"last_heard\",\"latitude\",\"longitude\",\"modulation\",\"name\",\"network_id\",\"port\","
      "\"reachable_on\",\"sf\",\"status\",\"transport\",\"transport_id\",\"type\",\"value\"]";
  // keys_unsorted keeps the order found in the file. Plain keys would sort them itself and hide a
  // wrong order.
  auto jq = test::run_command("jq -c 'map(keys_unsorted)' '" + json_file.string() + "'");
  EXPECT_EQ(jq.exit_code, 0) << jq.output;
  // All three objects have the same 23 keys, whichever fields their records set.
  EXPECT_EQ(test::trimmed(jq.output), "[" + keys + "," + keys + "," + keys + "]");

  // The filter picks names case-insensitively; nothing kept prints the empty forms.
  Args filtered = table;
  filtered.filter = "VALLEY";
  EXPECT_EQ(std::get<1>(list(filtered)).find("Hilltop"), std::string::npos);
  filtered.filter = "nothing";
  // An empty result is not an error: status 0, with the message on standard output. With JSON
  // chosen it is still a valid array.
  EXPECT_EQ(list(filtered), std::make_tuple(0, std::string("No discovered interfaces.\n"), std::string()));
  filtered.json = true;
  EXPECT_EQ(list(filtered), std::make_tuple(0, std::string("[]\n"), std::string()));
}

TEST_F(DiscoveredListing, AStoreThatCannotBeOpenedIsReported) {
  // The constructor made this directory. Putting a regular file in its place means nothing can
  // exist beneath that path, a failure that does not depend on the user's permissions.
  fs::remove_all(dir_.path() / "storage" / "discovery");
  test::put_file(dir_.path() / "storage" / "discovery", Bytes{'x'});
  Args args;
  args.discovered = true;
  const auto [status, out, err] = list(args);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(err.starts_with("cvnstatus: could not open discovery store: io: ")) << err;
  // The first line break is also the last character, so the report is a single line.
  EXPECT_EQ(err.find('\n'), err.size() - 1);
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::discovered_test
