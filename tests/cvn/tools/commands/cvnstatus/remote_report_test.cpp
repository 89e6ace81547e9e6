/*
 * Checks how cvnstatus reads and prints another node's status answer, a msgpack array with a map
 * of statistics first and perhaps a link count second. Cases build the answer from Value objects
 * and encode it, or give raw bytes where the encoding itself matters; both paths end in
 * print_bytes, which catches exit status, output and error text. One fixture of sound and odd
 * entries drives the text, selection, sort and JSON cases, and two cases call the map reader and
 * mode words directly. Unusable fields fall back to defaults, while a reply of the wrong shape is
 * refused whole.
 */
#include "cvn/tools/commands/cvnstatus/remote_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"

namespace cvn::tools::cvnstatus::remote_report_test {
namespace {

using platform::msgpack::Value;
using platform::msgpack::Writer;

constexpr double kNow = 1'700'000'000.0;

struct Printed {
  // Starts at a value that is neither the 0 of a printed report nor the 1 of a refused reply.
  int status = -1;
  std::string out;
  std::string err;
};

// Output and errors are caught apart, so a case can demand that a refused reply leaves the output
// empty. The clock stands at kNow because burst lengths are measured against it.
Printed print_bytes(ByteSpan reply, const Args& args) {
  platform::ManualClock clock(kNow);
  std::ostringstream out;
  std::ostringstream err;
  Printed p;
  p.status = print_remote_status(reply, args, out, err, clock);
  p.out = out.str();
  p.err = err.str();
  return p;
}

Printed print(const Value& reply, const Args& args = {}) {
  Bytes bytes = platform::msgpack::encode(reply);
  return print_bytes(bytes, args);
}

// Appends the pairs in the given order and keeps repeated keys, where a lookup table would merge
// them. The fixture relies on this to send "rxb" twice in one entry.
Value map(std::initializer_list<std::pair<std::string_view, Value>> pairs) {
  Value::Map m;
  for (const auto& [k, v] : pairs) m.emplace_back(Value(k), v);
  return Value(std::move(m));
}

// Five interfaces as a remote node's "/status" answer lists them, each exercising other readings.
Value five_interfaces() {
  Value::Array interfaces;
  // short_name, hash and type are sent but show up in neither report. 0.25 is exact in a 32-bit
  // float, so widening it to a double adds no stray digits and JSON prints 0.25.
  interfaces.push_back(map({
      {"name", "TCPInterface[Server 0.0.0.0:4242]"},
      {"short_name", "srv"},
      {"hash", Value::bin(Bytes(16, 0xaa))},
      {"type", "TCPServerInterface"},
      {"status", true},
      {"mode", 1},
      {"bitrate", 10'000'000},
      {"rxb", 1500},
      {"txb", 999'999},
      {"rxs", 8000},
      {"txs", 0},
      {"clients", 3},
      {"blocked_ips", 1},
      {"ifac_signature", Value::bin(Bytes{1, 2, 3, 4, 5, 6, 7, 0xfe})},
      {"ifac_size", 16},
      {"ifac_netname", "mesh\x1b[31m"},
      {"announce_queue", 1},
      {"held_announces", 2},
      {"incoming_announce_frequency", 0.5},
      {"outgoing_announce_frequency", 2.0},
      {"burst_active", true},
      {"burst_activated", kNow - 303},
      {"incoming_pr_frequency", 0},
      {"outgoing_pr_frequency", Value::f32(0.25f)},
  }));
  // status and online disagree here and status decides, so the row is down and the default
  // selection leaves it out.
  interfaces.push_back(map({
      {"name", "AutoInterfacePeer[fe80::1]"},
      {"status", false},
      {"online", true},
      {"mode", 4},
      {"bitrate", 10'000'000},
      {"rxb", 100},
      {"txb", 200},
  }));
  // Since both float rates read as 0, the text has no Rates line for this row.
  interfaces.push_back(map({
      {"name", "FerroxInterface[LoRa 868]"},
      {"status", true},
      {"mode", 3},
      {"bitrate", 1200},
      {"rxb", 2'000'000},
      {"txb", 3'000'000},
      {"rxs", 5.0},  // rates sent as floats read as 0
      {"txs", 7.0},
      {"pr_burst_active", true},
      {"pr_burst_activated", kNow + 50},  // in the future: zero elapsed
      {"incoming_pr_frequency", 1.5},
      {"outgoing_pr_frequency", 1200},
      {"blocked_ips", 0},
      {"announce_queue", 0},
  }));
  // An entry full of unusable values is still listed, with defaults in their place. status is no
  // boolean, so online decides and the row is up. Mode 8 has no word of its own and prints as
  // Full. A txb of -1 reads as 0, while a grace of -1 reads as unset and is null in JSON.
  interfaces.push_back(map({
      {"name", Value::bin(Bytes{'u', 'd', 'p'})},  // not text: unnamed
      {"status", "yes"},
      {"online", true},
      {"mode", 8},
      {"rxb", "many"},  // the first "rxb" decides, even when it is no integer
      {"rxb", 5},
      {"txb", -1},
      {"announce_rate_grace", -1},
      {"ifac_size", 8},  // a size without a signature: no access line
  }));
  // A grace of 2^33 = 8,589,934,592 does not fit 32 bits and is held at 4,294,967,295; keeping
  // just the low 32 bits would give 0. The penalty arrives as a float and still reads as 60,
  // unlike rxs and txs, where a float counts as 0.
  interfaces.push_back(map({
      {"name", "Backbone eth1"},
      {"status", true},
      {"mode", 6},
      {"bitrate", 100'000'000},
      {"rxb", UINT64_MAX},
      {"txb", 42},
      {"rxs", 1'000'000},
      {"txs", 2'400},
      {"announce_rate_target", 3600},
      {"announce_rate_penalty", 60.0},
      {"announce_rate_grace", std::uint64_t{1} << 33},
      {"incoming_announce_frequency", 1500},
      {"outgoing_announce_frequency", 0},
      {"held_announces", 1},
      {"clients", 0},
      {"ifac_signature", "sig"},  // a text signature counts by its bytes
      {"ifac_size", 2},
  }));
  interfaces.push_back(Value(17));  // not a map: skipped
  // The totals come from the node's own rxb and txb beside the list and are not summed from the
  // entries. The 7 after the map is the link count. rxs, txs and rss at this level leave no trace
  // in the expected output.
  return Value(Value::Array{map({{"interfaces", Value(std::move(interfaces))}, {"rxb", 123456}, {"txb", 654321},
                                 {"rxs", 1}, {"txs", 2}, {"rss", nullptr}}),
                            Value(7)});
}

// Remote rows have no Role, MTU or TX drops lines, which the local report prints. The totals
// 123456 and 654321 round to 123.46 KB and 654.32 KB. The unnamed row has no announce rates and so
// no Announces pair, but its Path Rqs. pair is printed at 0.0 Hz.
TEST(RemoteReport, GoldenTextWithAnnouncesPathRequestsAndTotals) {
  Args args;
  args.announce_stats = true;
  args.pr_stats = true;
  args.totals = true;
  Printed p = print(five_interfaces(), args);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out,
            "Remote Corvane Status\n"
            "\n"
            "  TCPInterface[Server 0.0.0.0:4242]\n"
            "    Network  : mesh\\x1b[31m\n"
            "    Status   : Up\n"
            "    Mode     : Full\n"
            "    Bitrate  : 10.00 Mbps\n"
            "    Clients  : 3\n"
            "    Blocked  : 1 IP\n"
            "    Access   : 128-bit IFAC by <\u2026040506" "07fe>\n"
            "    Queued   : 1 announce\n"
            "    Held     : 2 announces\n"
            "    Announces: 2.0 Hz\u2191 0.7 Hz/c\n"
            "               0.5 Hz\u2193  burst for 5m 3s\n"
            "    Path Rqs.: 0.2 Hz\u2191 0.1 Hz/c\n"
            "               0.0 Hz\u2193 \n"
            "    Traffic  : 1.50 KB rx / 1000.00 KB tx\n"
            "    Rates    : 8.00 Kbps rx / 0 bps tx\n"
            "\n"
            "  FerroxInterface[LoRa 868]\n"
            "    Status   : Up\n"
            "    Mode     : Access Point\n"
            "    Bitrate  : 1.20 Kbps\n"
            "    Path Rqs.: 1.200 KHz\u2191\n"
            "               1.5 Hz\u2193  burst for 0s\n"
            "    Traffic  : 2.00 MB rx / 3.00 MB tx\n"
            "\n"
            "  (unnamed)\n"
            "    Status   : Up\n"
            "    Mode     : Full\n"
            "    Bitrate  : 0 bps\n"
            "    Path Rqs.: 0.0 Hz\u2191\n"
            "               0.0 Hz\u2193 \n"
            "    Traffic  : 0 B rx / 0 B tx\n"
            "\n"
            "  Backbone eth1\n"
            "    Status   : Up\n"
            "    Mode     : Gateway\n"
            "    Bitrate  : 100.00 Mbps\n"
            "    Clients  : 0\n"
            "    Access   : 16-bit IFAC by <\u2026736967>\n"
            "    Held     : 1 announce\n"
            "    Announces: 0.0 Hz\u2191\n"
            "               1.500 KHz\u2193 (t:1h 0m/p:1m 0s/g:4294967295)\n"
            "    Path Rqs.: 0.0 Hz\u2191\n"
            "               0.0 Hz\u2193 \n"
            "    Traffic  : 18.45 EB rx / 42 B tx\n"
            "    Rates    : 1.00 Mbps rx / 2.40 Kbps tx\n"
            "\n"
            "  Totals:\n"
            "    RX : 123.46 KB\n"
            "    TX : 654.32 KB\n"
            "\n"
            "  Active links: 7\n");
}

// Finds interface headings by layout: a heading is indented by two spaces, a detail line by at
// least four. "Active links" and "Totals" share the heading's indent and are shut out by their
// first word, so an interface name starting that way would be lost too. "No interfaces reported."
// would pass as a name, so use this only on reports that list something.
std::vector<std::string> names_in(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ' && !line.starts_with("  Active") &&
        !line.starts_with("  Totals")) {
      names.push_back(line.substr(2));
    }
  }
  return names;
}

TEST(RemoteReport, SelectionAllFilterBurstAndSortWithReverse) {
  using Names = std::vector<std::string>;
  Args all;
  all.all = true;
  EXPECT_EQ(names_in(print(five_interfaces(), all).out),
            (Names{"TCPInterface[Server 0.0.0.0:4242]", "AutoInterfacePeer[fe80::1]", "FerroxInterface[LoRa 868]",
                   "(unnamed)", "Backbone eth1"}));
  Args filter;
  filter.filter = "INTERFACE[";
  EXPECT_EQ(names_in(print(five_interfaces(), filter).out),
            (Names{"TCPInterface[Server 0.0.0.0:4242]", "FerroxInterface[LoRa 868]"}));
  Args burst;
  burst.burst = true;
  EXPECT_EQ(names_in(print(five_interfaces(), burst).out),
            (Names{"TCPInterface[Server 0.0.0.0:4242]", "FerroxInterface[LoRa 868]"}));
  // Name matches are added to the bursting rows, so Backbone appears although it has no burst.
  burst.filter = "eth";
  EXPECT_EQ(names_in(print(five_interfaces(), burst).out),
            (Names{"TCPInterface[Server 0.0.0.0:4242]", "FerroxInterface[LoRa 868]", "Backbone eth1"}));
  Args sorted;
  sorted.all = true;
  // Orders by bitrate, highest first. The unnamed row sends none and counts as 0, so it comes
  // last.
  sorted.sort = "Rate";
  EXPECT_EQ(names_in(print(five_interfaces(), sorted).out),
            (Names{"Backbone eth1", "TCPInterface[Server 0.0.0.0:4242]", "AutoInterfacePeer[fe80::1]",
                   "FerroxInterface[LoRa 868]", "(unnamed)"}));
  sorted.reverse = true;  // ties keep their received order
  EXPECT_EQ(names_in(print(five_interfaces(), sorted).out),
            (Names{"(unnamed)", "FerroxInterface[LoRa 868]", "TCPInterface[Server 0.0.0.0:4242]",
                   "AutoInterfacePeer[fe80::1]", "Backbone eth1"}));
  // Received and sent bytes count together: LoRa has 5,000,000, the server 1,001,499, the peer
  // 300. Backbone must come first, so its sum may not wrap: UINT64_MAX + 42 cut to 64 bits would
  // be 41 and put it below the peer.
  sorted.sort = "traffic";
  sorted.reverse = false;
  EXPECT_EQ(names_in(print(five_interfaces(), sorted).out),
            (Names{"Backbone eth1", "FerroxInterface[LoRa 868]", "TCPInterface[Server 0.0.0.0:4242]",
                   "AutoInterfacePeer[fe80::1]", "(unnamed)"}));
  // Rates sent as floats count as 0 and keep their order.
  sorted.sort = "rxs";
  // In ascending order the three rows at 0 come first, then 8000, then 1,000,000. Were LoRa's 5.0
  // read as a number, it would move behind the unnamed row.
  sorted.reverse = true;
  EXPECT_EQ(names_in(print(five_interfaces(), sorted).out),
            (Names{"AutoInterfacePeer[fe80::1]", "FerroxInterface[LoRa 868]", "(unnamed)",
                   "TCPInterface[Server 0.0.0.0:4242]", "Backbone eth1"}));
}

TEST(RemoteReport, GoldenJsonWithEveryInterfaceAndTheJqKeyOrder) {
  Args args;
  args.all = true;
  args.json = true;
  args.totals = true;
  // Held counts of 2 and 1 come first, and the three rows at 0 follow in received order. all is
  // set too, so the peer takes part.
  args.sort = "held";
  Printed p = print(five_interfaces(), args);
  EXPECT_EQ(p.status, 0);
  // Serves the peer and the unnamed row, where these three are null. LoRa needs its own text
  // because its blocked_ips is 0. Unlike local JSON, mode stays a number here, such as 8 for the
  // unnamed row, and there are no role, mtu or tx_drops keys.
  const std::string common_tail = "\"clients\":null,\"blocked_ips\":null,\"announce_rate_target\":null,";
  EXPECT_EQ(
      p.out,
      "{\"interfaces\":["
      "{\"name\":\"TCPInterface[Server 0.0.0.0:4242]\",\"online\":true,\"mode\":1,\"bitrate\":10000000,"
      "\"rxb\":1500,\"txb\":999999,\"rxs\":8000,\"txs\":0,\"announce_queue\":1,\"held_announces\":2,"
      "\"incoming_announce_frequency\":0.5,\"outgoing_announce_frequency\":2,\"incoming_pr_frequency\":0,"
      "\"outgoing_pr_frequency\":0.25,\"burst_active\":true,\"burst_activated\":1699999697,"
      "\"pr_burst_active\":false,\"pr_burst_activated\":0,\"clients\":3,\"blocked_ips\":1,"
      "\"announce_rate_target\":null,\"announce_rate_grace\":null,\"announce_rate_penalty\":null,"
      "\"ifac_signature\":\"01020304050607fe\",\"ifac_size\":16,\"ifac_netname\":\"mesh\\u001b[31m\"},"
      "{\"name\":\"Backbone eth1\",\"online\":true,\"mode\":6,\"bitrate\":100000000,"
      "\"rxb\":18446744073709551615,\"txb\":42,\"rxs\":1000000,\"txs\":2400,\"announce_queue\":null,"
      "\"held_announces\":1,\"incoming_announce_frequency\":1500,\"outgoing_announce_frequency\":0,"
      "\"incoming_pr_frequency\":0,\"outgoing_pr_frequency\":0,\"burst_active\":false,\"burst_activated\":0,"
      "\"pr_burst_active\":false,\"pr_burst_activated\":0,\"clients\":0,\"blocked_ips\":null,"
      "\"announce_rate_target\":3600,\"announce_rate_grace\":4294967295,\"announce_rate_penalty\":60,"
      "\"ifac_signature\":\"736967\",\"ifac_size\":2,\"ifac_netname\":null},"
      "{\"name\":\"AutoInterfacePeer[fe80::1]\",\"online\":false,\"mode\":4,\"bitrate\":10000000,"
      "\"rxb\":100,\"txb\":200,\"rxs\":0,\"txs\":0,\"announce_queue\":null,\"held_announces\":0,"
      "\"incoming_announce_frequency\":0,\"outgoing_announce_frequency\":0,\"incoming_pr_frequency\":0,"
      "\"outgoing_pr_frequency\":0,\"burst_active\":false,\"burst_activated\":0,\"pr_burst_active\":false,"
      "\"pr_burst_activated\":0," + common_tail +
      "\"announce_rate_grace\":null,\"announce_rate_penalty\":null,\"ifac_signature\":null,\"ifac_size\":null,"
      "\"ifac_netname\":null},"
      "{\"name\":\"FerroxInterface[LoRa 868]\",\"online\":true,\"mode\":3,\"bitrate\":1200,"
      "\"rxb\":2000000,\"txb\":3000000,\"rxs\":0,\"txs\":0,\"announce_queue\":0,\"held_announces\":0,"
      "\"incoming_announce_frequency\":0,\"outgoing_announce_frequency\":0,\"incoming_pr_frequency\":1.5,"
      "\"outgoing_pr_frequency\":1200,\"burst_active\":false,\"burst_activated\":0,\"pr_burst_active\":true,"
      "\"pr_burst_activated\":1700000050,\"clients\":null,\"blocked_ips\":0,\"announce_rate_target\":null,"
      "\"announce_rate_grace\":null,\"announce_rate_penalty\":null,\"ifac_signature\":null,\"ifac_size\":null,"
      "\"ifac_netname\":null},"
      "{\"name\":\"(unnamed)\",\"online\":true,\"mode\":8,\"bitrate\":0,\"rxb\":0,\"txb\":0,\"rxs\":0,\"txs\":0,"
      "\"announce_queue\":null,\"held_announces\":0,\"incoming_announce_frequency\":0,"
      "\"outgoing_announce_frequency\":0,\"incoming_pr_frequency\":0,\"outgoing_pr_frequency\":0,"
      "\"burst_active\":false,\"burst_activated\":0,\"pr_burst_active\":false,\"pr_burst_activated\":0," +
          common_tail +
          "\"announce_rate_grace\":null,\"announce_rate_penalty\":null,\"ifac_signature\":null,\"ifac_size\":8,"
          "\"ifac_netname\":null}"
          "],\"rxb_total\":123456,\"txb_total\":654321,\"link_count\":7}\n");

  test::TempDir dir;
  auto path = dir.path() / "report.json";
  std::ofstream(path) << p.out;
  auto top = test::run_command("jq -c keys_unsorted '" + path.string() + "'");
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_EQ(test::trimmed(top.output), "[\"interfaces\",\"rxb_total\",\"txb_total\",\"link_count\"]");
  // One list left after unique means the objects agree in keys and order, even the unnamed row
  // that consists mostly of defaults.
  auto inner = test::run_command("jq -c '[.interfaces[] | keys_unsorted] | unique' '" + path.string() + "'");
  EXPECT_EQ(inner.exit_code, 0);
  EXPECT_EQ(test::trimmed(inner.output),
            "[[\"name\",\"online\",\"mode\",\"bitrate\",\"rxb\",\"txb\",\"rxs\",\"txs\",\"announce_queue\","
            "\"held_announces\",\"incoming_announce_frequency\",\"outgoing_announce_frequency\","
            "\"incoming_pr_frequency\",\"outgoing_pr_frequency\",\"burst_active\",\"burst_activated\","
            "\"pr_burst_active\",\"pr_burst_activated\",\"clients\",\"blocked_ips\",\"announce_rate_target\","
            "\"announce_rate_grace\",\"announce_rate_penalty\",\"ifac_signature\",\"ifac_size\",\"ifac_netname\"]]");
}

TEST(RemoteReport, SmallestReplyAndTheLinkCountElement) {
  // A one-element array holding an empty map. It sends no interfaces, no byte counts and no link
  // count, yet it is a valid answer: the totals read as 0 and the link line is left out.
  const Bytes smallest{0x91, 0x80};
  Args totals;
  totals.totals = true;
  Printed p = print_bytes(smallest, totals);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out,
            "Remote Corvane Status\n\n  No interfaces reported.\n  Totals:\n    RX : 0 B\n    TX : 0 B\n\n");
  Args json;
  json.json = true;
  EXPECT_EQ(print_bytes(smallest, json).out, "{\"interfaces\":[]}\n");

  Value stats = map({});
  EXPECT_NE(print(Value(Value::Array{stats, Value(7)})).out.find("  Active links: 7\n"), std::string::npos);
  // Only a non-negative integer counts as a link count. A negative number, a text or a float, even
  // 7.0, drops the line, and the report still succeeds.
  for (const Value& second : {Value(-1), Value("7"), Value(7.0)}) {
    Printed q = print(Value(Value::Array{stats, second}));
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out.find("Active links"), std::string::npos);
  }
  // Bytes after the first value are ignored; "interfaces" of another type is an empty list.
  Bytes trailing{0x92, 0x81, 0xaa, 'i', 'n', 't', 'e', 'r', 'f', 'a', 'c', 'e', 's', 0x2a, 0x03, 0xff, 0xc1};
  // The map gives the integer 42 as "interfaces" and 3 follows as the link count. The last two
  // bytes are not read, although 0xc1 alone is refused as malformed in the next test. link_count
  // is printed here without totals being asked for.
  Printed r = print_bytes(trailing, json);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"interfaces\":[],\"link_count\":3}\n");
}

TEST(RemoteReport, RefusesMalformedRepliesWithTheirTexts) {
  // Where prefix ends in a newline it is the whole message, because the checks below allow just
  // one newline and want it at the end. For malformed replies it is only the start, and the detail
  // after the colon is left open.
  struct Case {
    Bytes reply;
    std::string prefix;
  };
  // Parentheses make 1024 copies of the one-element array header, and the empty array at the end
  // makes 1025 levels, which decoding refuses. With one level fewer the reply decodes and fails at
  // a later check, because its first element is an array and not a map.
  Bytes deep(1024, 0x91);
  deep.push_back(0x90);
  Bytes deepest_accepted(1023, 0x91);
  deepest_accepted.push_back(0x90);
  // The texts follow the order of the checks: decoding, then an array outside, then a map as its
  // first element. {0x92, 0x80} promises two elements and ends after one; {0xdc, 0xff, 0xff}
  // promises 65,535 and holds none. A map in second place, as in {0x92, 0x90, 0x80}, does not make
  // up for a wrong first element.
  const std::vector<Case> cases = {
      {{}, "cvnstatus: malformed response: "},
      {{0xc1}, "cvnstatus: malformed response: "},
      {{0x92, 0x80}, "cvnstatus: malformed response: "},
      {{0xdc, 0xff, 0xff}, "cvnstatus: malformed response: "},
      {deep, "cvnstatus: malformed response: "},
      {{0x80}, "cvnstatus: response is not a msgpack array\n"},
      {{0x07}, "cvnstatus: response is not a msgpack array\n"},
      {{0xc0}, "cvnstatus: response is not a msgpack array\n"},
      {{0x90}, "cvnstatus: response missing stats dict\n"},
      {{0x91, 0x01}, "cvnstatus: response missing stats dict\n"},
      {{0x92, 0x90, 0x80}, "cvnstatus: response missing stats dict\n"},
      {deepest_accepted, "cvnstatus: response missing stats dict\n"},
  };
  // JSON mode gets the same refusals: one plain line on the error stream and no partial JSON on
  // the output.
  for (bool json : {false, true}) {
    Args args;
    args.json = json;
    for (const auto& c : cases) {
      Printed p = print_bytes(c.reply, args);
      EXPECT_EQ(p.status, 1) << c.prefix;
      EXPECT_EQ(p.out, "");
      EXPECT_TRUE(p.err.starts_with(c.prefix)) << p.err;
      EXPECT_TRUE(p.err.ends_with("\n"));
      EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
    }
  }
}

TEST(RemoteInterfaceFromMap, FirstEntryDecidesAndTypesAreStrict) {
  // The first entry under a key decides, even if its value is unusable. "name" is not valid UTF-8,
  // so the result is "(unnamed)", and the "Name" at the end does not step in because keys are
  // matched with case.
  Value::Map m;
  m.emplace_back(Value(1), Value("not a key"));  // a key of another type never matches
  m.emplace_back(Value("name"), Value(std::string("bad \xff utf8")));
  m.emplace_back(Value("online"), Value(true));
  // The float 3.0 is not taken as mode 3, just as the integer 1 below is not taken as true for
  // burst_active. Frequencies are less strict: an integer is converted, and -5 stays negative.
  m.emplace_back(Value("mode"), Value(3.0));
  m.emplace_back(Value("held_announces"), Value(-2));
  m.emplace_back(Value("burst_active"), Value(1));
  m.emplace_back(Value("incoming_announce_frequency"), Value(-5));
  // A power of two this size converts to a double exactly, so the plain equality check below
  // holds.
  m.emplace_back(Value("outgoing_announce_frequency"), Value(std::uint64_t{1} << 60));
  // The largest 32-bit value passes unchanged. It is also what the fixture's 2^33 is held to, so
  // the printed number does not tell the two apart.
  m.emplace_back(Value("announce_rate_grace"), Value(std::uint64_t{4294967295}));
  // Not valid UTF-8 either, but kept, because a signature is taken as bytes whether it comes as
  // text or binary. The netname on the next line is the reverse: it must be text, so the binary
  // value leaves it unset.
  m.emplace_back(Value("ifac_signature"), Value(std::string("\xff\xfe")));
  m.emplace_back(Value("ifac_netname"), Value::bin(Bytes{'n'}));
  m.emplace_back(Value("Name"), Value("other case"));
  RemoteInterface r = remote_interface_from_map(m);
  EXPECT_EQ(r.name, "(unnamed)");
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.mode, 0u);
  EXPECT_EQ(r.held_announces, 0u);
  EXPECT_FALSE(r.burst_active);
  EXPECT_EQ(r.incoming_announce_frequency, -5.0);
  EXPECT_EQ(r.outgoing_announce_frequency, 1152921504606846976.0);
  EXPECT_EQ(r.announce_rate_grace, 4294967295u);
  EXPECT_EQ(r.ifac_signature, (Bytes{0xff, 0xfe}));
  EXPECT_EQ(r.ifac_netname, std::nullopt);

  // "status" false wins over "online" true.
  RemoteInterface down = remote_interface_from_map(*map({{"status", false}, {"online", true}}).as_map());
  EXPECT_FALSE(down.online);
}

// Numbers without a word of their own, such as 8 or the largest 64-bit value, give Full, the same
// as 0 and 1. The text report therefore cannot tell them apart, while JSON prints the number
// itself.
TEST(RemoteModeWord, NumbersToWords) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "Full"}, {1, "Full"}, {2, "Point-to-Point"}, {3, "Access Point"}, {4, "Roaming"},
      {5, "Boundary"}, {6, "Gateway"}, {7, "Internal"}, {8, "Full"}, {UINT64_MAX, "Full"},
  };
  for (const auto& [mode, word] : cases) EXPECT_EQ(remote_mode_word(mode), word);
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::remote_report_test
