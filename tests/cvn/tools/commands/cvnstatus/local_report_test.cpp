/*
 * Pins down, character by character, the text and JSON reports that cvnstatus prints for interface
 * statistics held in memory. One fixture of five rows feeds most cases; small helpers run the text
 * printer under a fixed clock, or the JSON printer with no clock, and return the output as one
 * string. Expected output is joined from one block per row, so the filter and sort cases only
 * state which rows appear and in what order. Changing a fixture value therefore means changing
 * that row's text block, its JSON object and perhaps the totals. The last case hands the JSON to
 * jq, an outside parser.
 */
#include "cvn/tools/commands/cvnstatus/local_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/test/support.hpp"

namespace cvn::tools::cvnstatus::local_report_test {
namespace {

// Burst start times are set relative to this instant and the clock in text_report stands at it, so
// elapsed times are the same on each run. Whole seconds of this size are exact in a double, so
// kNow - 303 appears in JSON as 1699999697.
constexpr double kNow = 1'700'000'000.0;

// Fields left unset matter as much as those set: an optional one without a value prints null in
// JSON and drops its text line. The order here is the received order, which unsorted reports and
// sort ties keep, so moving a row changes the expected results. The id values are found in neither
// report.
std::vector<InterfaceStatEntry> five_interfaces() {
  std::vector<InterfaceStatEntry> rows(5);
  auto& srv = rows[0];
  srv.id = 1;
  srv.name = "TCPInterface[Server 0.0.0.0:4242]";
  srv.online = true;
  srv.mode = "Full";
  srv.role = "TCPServerInterface";
  srv.bitrate = 10'000'000;
  srv.mtu = 1064;
  // Units step by 1000, so 1500 prints as 1.50 KB. 999,999 is still below 1,000,000, so it stays
  // in KB and rounds up to 1000.00 KB instead of becoming 1.00 MB.
  srv.rx_bytes = 1500;
  srv.tx_bytes = 999'999;
  srv.rx_rate = 8000;
  srv.clients = 3;
  srv.blocked_ips = 1;
  // The text shows only the last five bytes, 04050607fe behind an ellipsis, while JSON gives all
  // eight. The size counts bytes and the text turns it into bits: 16 becomes 128-bit.
  srv.ifac_signature = Bytes{1, 2, 3, 4, 5, 6, 7, 0xfe};
  srv.ifac_size = 16;
  srv.ifac_netname = "mesh\x1b[31m";
  srv.announce_queue = 1;
  srv.held_announces = 2;
  srv.incoming_announce_frequency = 0.5;
  // Shared among the 3 clients this is 2.0 / 3 = 0.67, shown as 0.7 Hz/c. The outgoing path
  // request rate below gives 0.25 / 3 = 0.083, shown as 0.1 Hz/c, and 0.25 itself prints as 0.2
  // because the tie rounds to the even digit.
  srv.outgoing_announce_frequency = 2.0;
  srv.burst_active = true;
  srv.burst_activated = kNow - 303;
  srv.outgoing_pr_frequency = 0.25;
  srv.tx_drops = 4;

  // This row is down and the default selection leaves it out, but its bytes still count in the
  // totals. Its bitrate equals the server's, which gives the sort cases a tie.
  auto& peer = rows[1];
  peer.id = 2;
  peer.name = "AutoInterfacePeer[fe80::1]";
  peer.mode = "Roaming";
  peer.role = "AutoInterfacePeer";
  peer.bitrate = 10'000'000;
  peer.mtu = 1196;
  peer.rx_bytes = 100;
  peer.tx_bytes = 200;

  auto& lora = rows[2];
  lora.id = 3;
  lora.name = "FerroxInterface[LoRa 868]";
  lora.online = true;
  lora.mode = "AccessPoint";
  lora.role = "FerroxInterface";
  lora.bitrate = 1200;
  lora.mtu = 500;
  lora.rx_bytes = 2'000'000;
  lora.tx_bytes = 3'000'000;
  lora.pr_burst_active = true;
  // A start 50 seconds after the clock counts as zero elapsed, "burst for 0s", and not as a
  // negative time. JSON still gives the raw 1700000050.
  lora.pr_burst_activated = kNow + 50;
  lora.incoming_pr_frequency = 1.5;
  lora.outgoing_pr_frequency = 1200;
  // Zero is a value and not a missing one: JSON prints 0 instead of null here and for
  // announce_queue, though the text has no Blocked or Queued line.
  lora.blocked_ips = 0;
  lora.announce_queue = 0;

  auto& udp = rows[3];
  udp.id = 4;
  // The text report passes quotes and the backslash through and escapes only the newline, as \x0a,
  // so a name cannot break the line layout. JSON escapes all of them.
  udp.name = "UDP \"lan\"\\x\n";
  udp.online = true;
  udp.mode = "full";
  udp.role = "UDP\x07Interface";
  udp.mtu = 1064;
  // A size with no signature gives no Access line, and a grace with no target gives no note in
  // parentheses. JSON prints both values all the same.
  udp.ifac_size = 8;
  udp.announce_rate_grace = 5;
  udp.incoming_announce_frequency = 0.1;

  auto& bb = rows[4];
  bb.id = 99;
  bb.name = "Backbone eth1";
  bb.online = true;
  bb.mode = "Gateway";
  bb.role = "BackboneInterface";
  bb.bitrate = 100'000'000;
  bb.mtu = 1064;
  // The largest 64-bit count checks that JSON writes every digit, without rounding through a
  // double. It also makes the receive total wrap.
  bb.rx_bytes = UINT64_MAX;
  bb.tx_bytes = 42;
  bb.rx_rate = 1'000'000;
  bb.tx_rate = 2'400;
  bb.announce_rate_target = 3600;
  bb.announce_rate_penalty = 60;
  bb.announce_rate_grace = 7;
  bb.incoming_announce_frequency = 1500;
  bb.held_announces = 1;
  bb.clients = 0;
  bb.ifac_signature = Bytes{'s', 'i', 'g'};
  bb.ifac_size = 2;
  // Neither report prints this field, so setting it must leave both expected results unchanged.
  bb.announce_cap = 2.5;
  return rows;
}

// Returns the report whole, so a comparison covers spacing, blank lines and order as well as the
// figures. has_links tells if a count is known at all; the number cannot say so itself, since the
// JSON case passes -1 as a count to be printed.
std::string text_report(const std::vector<InterfaceStatEntry>& rows, const Args& args, bool has_links = false,
                        std::int64_t links = 0) {
  platform::ManualClock clock(kNow);
  std::ostringstream out;
  print_local_human(rows, has_links, links, args, out, clock);
  return out.str();
}

// No clock is needed because JSON gives burst start times and not elapsed ones.
std::string json_report(const std::vector<InterfaceStatEntry>& rows, const Args& args, bool has_links = false,
                        std::int64_t links = 0) {
  std::ostringstream out;
  print_local_json(rows, has_links, links, args, out);
  return out.str();
}

const std::string kServerBlock =
    "  TCPInterface[Server 0.0.0.0:4242]\n"
    "    Network  : mesh\\x1b[31m\n"
    "    Status   : Up\n"
    "    Mode     : Full\n"
    "    Role     : TCPServerInterface\n"
    "    Bitrate  : 10.00 Mbps\n"
    "    MTU      : 1064 B\n"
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
    "    TX drops : 4\n"
    "\n";

// Both announce rates are 0 and the Announces pair is missing altogether, while the UDP block
// shows the Path Rqs. pair printed even at 0.0 Hz both ways. With no clients value, the outgoing
// 1200 Hz gets no per-client share.
const std::string kLoraBlock =
    "  FerroxInterface[LoRa 868]\n"
    "    Status   : Up\n"
    "    Mode     : Access Point\n"
    "    Role     : FerroxInterface\n"
    "    Bitrate  : 1.20 Kbps\n"
    "    MTU      : 500 B\n"
    "    Path Rqs.: 1.200 KHz\u2191\n"
    "               1.5 Hz\u2193  burst for 0s\n"
    "    Traffic  : 2.00 MB rx / 3.00 MB tx\n"
    "\n";

const std::string kUdpBlock =
    "  UDP \"lan\"\\x\\x0a\n"
    "    Status   : Up\n"
    "    Mode     : Full\n"
    "    Role     : UDP\\x07Interface\n"
    "    Bitrate  : 0 bps\n"
    "    MTU      : 1064 B\n"
    "    Announces: 0.0 Hz\u2191\n"
    "               0.1 Hz\u2193 \n"
    "    Path Rqs.: 0.0 Hz\u2191\n"
    "               0.0 Hz\u2193 \n"
    "    Traffic  : 0 B rx / 0 B tx\n"
    "\n";

// Clients 0 is printed but leads to no Hz/c figure. The limits 3600, 60 and 7 become t:1h 0m, p:1m
// 0s and g:7. The three-byte signature is shorter than the five bytes the text can show, so it
// appears whole, still behind the ellipsis.
const std::string kBackboneBlock =
    "  Backbone eth1\n"
    "    Status   : Up\n"
    "    Mode     : Gateway\n"
    "    Role     : BackboneInterface\n"
    "    Bitrate  : 100.00 Mbps\n"
    "    MTU      : 1064 B\n"
    "    Clients  : 0\n"
    "    Access   : 16-bit IFAC by <\u2026736967>\n"
    "    Held     : 1 announce\n"
    "    Announces: 0.0 Hz\u2191\n"
    "               1.500 KHz\u2193 (t:1h 0m/p:1m 0s/g:7)\n"
    "    Path Rqs.: 0.0 Hz\u2191\n"
    "               0.0 Hz\u2193 \n"
    "    Traffic  : 18.45 EB rx / 42 B tx\n"
    "    Rates    : 1.00 Mbps rx / 2.40 Kbps tx\n"
    "\n";

// Has no announce or path request lines, because the cases that print this row do not ask for
// them; it is used without going through without_stats. Both rates are 0, so there is no Rates
// line.
const std::string kPeerBlockPlain =
    "  AutoInterfacePeer[fe80::1]\n"
    "    Status   : Down\n"
    "    Mode     : Roaming\n"
    "    Role     : AutoInterfacePeer\n"
    "    Bitrate  : 10.00 Mbps\n"
    "    MTU      : 1196 B\n"
    "    Traffic  : 100 B rx / 200 B tx\n"
    "\n";

// The sums wrap: UINT64_MAX + 1500 + 100 + 2,000,000 is 2,001,599.
const std::string kTotals = "  Totals:\n    RX : 2.00 MB\n    TX : 4.00 MB\n\n";

TEST(LocalTextReport, GoldenDefaultSelectionWithEveryLineKind) {
  Args args;
  args.announce_stats = true;
  args.pr_stats = true;
  args.totals = true;
  // The peer is missing from the list, yet its bytes are in the totals: 999,999 + 200 + 3,000,000
  // + 42 = 4,000,241 sent, shown as 4.00 MB.
  EXPECT_EQ(text_report(five_interfaces(), args, true, 7),
            "Corvane Status [cvnstatus 1.4.0]\n\n" + kServerBlock + kLoraBlock + kUdpBlock + kBackboneBlock +
                kTotals + "  Active links: 7\n");
}

TEST(LocalTextReport, GoldenAllFilterBurstAndSortWithReverse) {
  const std::string header = "Corvane Status [cvnstatus 1.4.0]\n\n";
  // Announces and Path Rqs. take two lines each, so a match also skips the line after it; Queued
  // and Held take one. getline strips each newline and the loop puts it back, which keeps the
  // blank line that ends a block, so the results can be joined directly.
  auto without_stats = [](std::string block) {
    // Drop the -A / -P lines, which these cases do not ask for.
    std::string out;
    std::istringstream in(block);
    std::string line;
    bool skip_next = false;
    while (std::getline(in, line)) {
      if (skip_next) {
        skip_next = false;
        continue;
      }
      if (line.starts_with("    Announces:") || line.starts_with("    Path Rqs.:")) {
        skip_next = true;
        continue;
      }
      if (line.starts_with("    Queued") || line.starts_with("    Held")) continue;
      out += line + "\n";
    }
    return out;
  };
  const std::string srv = without_stats(kServerBlock);
  const std::string lora = without_stats(kLoraBlock);
  const std::string udp = without_stats(kUdpBlock);
  const std::string bb = without_stats(kBackboneBlock);

  Args all;
  all.all = true;
  EXPECT_EQ(text_report(five_interfaces(), all), header + srv + kPeerBlockPlain + lora + udp + bb);

  Args filter;
  // Matching ignores case and looks inside the name. The bracket keeps the peer from matching, as
  // its name has "Peer" between "Interface" and the bracket.
  filter.filter = "INTERFACE[";
  EXPECT_EQ(text_report(five_interfaces(), filter), header + srv + lora);

  Args burst;
  burst.burst = true;
  EXPECT_EQ(text_report(five_interfaces(), burst), header + srv + lora);
  // Filter and burst add up and do not narrow each other: Backbone has no burst but matches by
  // name, so it joins the two bursting rows.
  burst.filter = "ETH";
  EXPECT_EQ(text_report(five_interfaces(), burst), header + srv + lora + bb);

  Args sorted;
  sorted.all = true;
  // Highest comes first: 100 Mbps, the two rows at 10 Mbps, 1200 bps, then UDP, whose unset
  // bitrate counts as 0.
  sorted.sort = "bitrate";
  EXPECT_EQ(text_report(five_interfaces(), sorted), header + bb + srv + kPeerBlockPlain + lora + udp);
  sorted.reverse = true;  // equal rates keep their received order
  EXPECT_EQ(text_report(five_interfaces(), sorted), header + udp + lora + srv + kPeerBlockPlain + bb);

  // -r without -s leaves the received order.
  Args reverse_only;
  reverse_only.reverse = true;
  EXPECT_EQ(text_report(five_interfaces(), reverse_only), header + srv + lora + udp + bb);
}

TEST(LocalTextReport, EmptyAndAllHiddenStillCountTotals) {
  Args totals;
  totals.totals = true;
  EXPECT_EQ(text_report({}, totals),
            "Corvane Status [cvnstatus 1.4.0]\n\n  No interfaces.\n  Totals:\n    RX : 0 B\n    TX : 0 B\n\n");
  // The default selection hides this row but its 1000 bytes are still summed, so "No interfaces."
  // can stand above a total that is not zero.
  std::vector<InterfaceStatEntry> hidden(1);
  hidden[0].name = "LocalInterface[shared]";
  hidden[0].rx_bytes = 1000;
  EXPECT_EQ(text_report(hidden, totals),
            "Corvane Status [cvnstatus 1.4.0]\n\n  No interfaces.\n  Totals:\n    RX : 1.00 KB\n    TX : 0 B\n\n");
  Args burst;
  burst.burst = true;
  EXPECT_EQ(text_report(hidden, burst), "Corvane Status [cvnstatus 1.4.0]\n\n  No interfaces.\n");
}

// Case counts, so "gateway" falls back to Full just as the empty string does. The two compound
// modes are known in both their joined and their spaced or hyphenated spelling.
TEST(LocalModeDisplay, ExactWordsElseFull) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Roaming", "Roaming"},           {"Gateway", "Gateway"},       {"Boundary", "Boundary"},
      {"Internal", "Internal"},         {"AccessPoint", "Access Point"}, {"Access Point", "Access Point"},
      {"PointToPoint", "Point-to-Point"}, {"Point-to-Point", "Point-to-Point"}, {"Full", "Full"},
      {"full", "Full"},                 {"FULL", "Full"},             {"gateway", "Full"},
      {"", "Full"},
  };
  for (const auto& [mode, shown] : cases) EXPECT_EQ(local_mode_display(mode), shown) << mode;
}

// Keys that are null in both the peer and the UDP object. It must stay above them: namespace-scope
// strings in one source file are built in order of definition, and an earlier use would read a
// string not yet built.
const std::string kNullTail =
    "\"clients\":null,\"blocked_ips\":null,\"announce_rate_target\":null,";

// A double without a fraction is written without a point, so 2.0 becomes 2. Unset optional values
// stay in the object as null, which keeps the key list the same for each row.
const std::string kServerJson =
    "{\"name\":\"TCPInterface[Server 0.0.0.0:4242]\",\"online\":true,\"mode\":\"Full\","
    "\"role\":\"TCPServerInterface\",\"bitrate\":10000000,\"mtu\":1064,\"rxb\":1500,\"txb\":999999,"
    "\"rxs\":8000,\"txs\":0,\"announce_queue\":1,\"held_announces\":2,\"incoming_announce_frequency\":0.5,"
    "\"outgoing_announce_frequency\":2,\"incoming_pr_frequency\":0,\"outgoing_pr_frequency\":0.25,"
    "\"burst_active\":true,\"burst_activated\":1699999697,\"pr_burst_active\":false,\"pr_burst_activated\":0,"
    "\"clients\":3,\"blocked_ips\":1,\"announce_rate_target\":null,\"announce_rate_grace\":null,"
    "\"announce_rate_penalty\":null,\"ifac_signature\":\"01020304050607fe\",\"ifac_size\":16,"
    "\"ifac_netname\":\"mesh\\u001b[31m\",\"tx_drops\":4}";

const std::string kPeerJson =
    "{\"name\":\"AutoInterfacePeer[fe80::1]\",\"online\":false,\"mode\":\"Roaming\",\"role\":\"AutoInterfacePeer\","
    "\"bitrate\":10000000,\"mtu\":1196,\"rxb\":100,\"txb\":200,\"rxs\":0,\"txs\":0,\"announce_queue\":null,"
    "\"held_announces\":0,\"incoming_announce_frequency\":0,\"outgoing_announce_frequency\":0,"
    "\"incoming_pr_frequency\":0,\"outgoing_pr_frequency\":0,\"burst_active\":false,\"burst_activated\":0,"
    "\"pr_burst_active\":false,\"pr_burst_activated\":0," +
    kNullTail +
    "\"announce_rate_grace\":null,\"announce_rate_penalty\":null,\"ifac_signature\":null,\"ifac_size\":null,"
    "\"ifac_netname\":null,\"tx_drops\":0}";

const std::string kLoraJson =
    "{\"name\":\"FerroxInterface[LoRa 868]\",\"online\":true,\"mode\":\"AccessPoint\",\"role\":\"FerroxInterface\","
    "\"bitrate\":1200,\"mtu\":500,\"rxb\":2000000,\"txb\":3000000,\"rxs\":0,\"txs\":0,\"announce_queue\":0,"
    "\"held_announces\":0,\"incoming_announce_frequency\":0,\"outgoing_announce_frequency\":0,"
    "\"incoming_pr_frequency\":1.5,\"outgoing_pr_frequency\":1200,\"burst_active\":false,\"burst_activated\":0,"
    "\"pr_burst_active\":true,\"pr_burst_activated\":1700000050,\"clients\":null,\"blocked_ips\":0,"
    "\"announce_rate_target\":null,\"announce_rate_grace\":null,\"announce_rate_penalty\":null,"
    "\"ifac_signature\":null,\"ifac_size\":null,\"ifac_netname\":null,\"tx_drops\":0}";

const std::string kUdpJson =
    "{\"name\":\"UDP \\\"lan\\\"\\\\x\\n\",\"online\":true,\"mode\":\"full\",\"role\":\"UDP\\u0007Interface\","
    "\"bitrate\":0,\"mtu\":1064,\"rxb\":0,\"txb\":0,\"rxs\":0,\"txs\":0,\"announce_queue\":null,"
    "\"held_announces\":0,\"incoming_announce_frequency\":0.1,\"outgoing_announce_frequency\":0,"
    "\"incoming_pr_frequency\":0,\"outgoing_pr_frequency\":0,\"burst_active\":false,\"burst_activated\":0,"
    "\"pr_burst_active\":false,\"pr_burst_activated\":0," +
    kNullTail +
    "\"announce_rate_grace\":5,\"announce_rate_penalty\":null,\"ifac_signature\":null,\"ifac_size\":8,"
    "\"ifac_netname\":null,\"tx_drops\":0}";

const std::string kBackboneJson =
    "{\"name\":\"Backbone eth1\",\"online\":true,\"mode\":\"Gateway\",\"role\":\"BackboneInterface\","
    "\"bitrate\":100000000,\"mtu\":1064,\"rxb\":18446744073709551615,\"txb\":42,\"rxs\":1000000,\"txs\":2400,"
    "\"announce_queue\":null,\"held_announces\":1,\"incoming_announce_frequency\":1500,"
    "\"outgoing_announce_frequency\":0,\"incoming_pr_frequency\":0,\"outgoing_pr_frequency\":0,"
    "\"burst_active\":false,\"burst_activated\":0,\"pr_burst_active\":false,\"pr_burst_activated\":0,"
    "\"clients\":0,\"blocked_ips\":null,\"announce_rate_target\":3600,\"announce_rate_grace\":7,"
    "\"announce_rate_penalty\":60,\"ifac_signature\":\"736967\",\"ifac_size\":2,\"ifac_netname\":null,"
    "\"tx_drops\":0}";

TEST(LocalJsonReport, GoldenSelectionsMatchTheTextReport) {
  // Puts commas between the objects and one newline at the end. A tail must bring its own leading
  // comma, because it is added straight after the closing bracket.
  auto wrap = [](std::initializer_list<std::string> objects, const std::string& tail = "") {
    std::string s = "{\"interfaces\":[";
    bool first = true;
    for (const auto& o : objects) {
      if (!first) s += ",";
      first = false;
      s += o;
    }
    return s + "]" + tail + "}\n";
  };
  Args def;
  def.json = true;
  def.totals = true;
  EXPECT_EQ(json_report(five_interfaces(), def, true, -1),
            wrap({kServerJson, kLoraJson, kUdpJson, kBackboneJson},
                 ",\"rxb_total\":2001599,\"txb_total\":4000241,\"link_count\":-1"));
  Args all;
  all.all = true;
  EXPECT_EQ(json_report(five_interfaces(), all), wrap({kServerJson, kPeerJson, kLoraJson, kUdpJson, kBackboneJson}));
  Args filter;
  filter.filter = "INTERFACE[";
  EXPECT_EQ(json_report(five_interfaces(), filter), wrap({kServerJson, kLoraJson}));
  Args burst;
  burst.burst = true;
  burst.filter = "ETH";
  EXPECT_EQ(json_report(five_interfaces(), burst), wrap({kServerJson, kLoraJson, kBackboneJson}));
  Args sorted;
  sorted.all = true;
  // RATE means the bitrate, in whatever case it is typed. Sorting by receive rate would put the
  // peer first here and not UDP.
  sorted.sort = "RATE";
  sorted.reverse = true;
  EXPECT_EQ(json_report(five_interfaces(), sorted), wrap({kUdpJson, kLoraJson, kServerJson, kPeerJson, kBackboneJson}));
  EXPECT_EQ(json_report({}, def, true, 3), "{\"interfaces\":[],\"rxb_total\":0,\"txb_total\":0,\"link_count\":3}\n");
}

TEST(LocalJsonReport, JqSeesTheKeysInTheirFixedOrder) {
  Args args;
  args.all = true;
  args.totals = true;
  test::TempDir dir;
  auto path = dir.path() / "local.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before jq opens it.
  std::ofstream(path) << json_report(five_interfaces(), args, true, 2);
  auto top = test::run_command("jq -c keys_unsorted '" + path.string() + "'");
  ASSERT_EQ(top.exit_code, 0) << top.output;
  EXPECT_EQ(test::trimmed(top.output), "[\"interfaces\",\"rxb_total\",\"txb_total\",\"link_count\"]");
  // unique merges equal key lists, so a single list in the answer proves that all five objects
  // have the same keys in the same order. keys_unsorted is needed because plain keys would sort
  // them and hide a change of order.
  auto inner = test::run_command("jq -c '[.interfaces[] | keys_unsorted] | unique' '" + path.string() + "'");
  ASSERT_EQ(inner.exit_code, 0) << inner.output;
  EXPECT_EQ(test::trimmed(inner.output),
            "[[\"name\",\"online\",\"mode\",\"role\",\"bitrate\",\"mtu\",\"rxb\",\"txb\",\"rxs\",\"txs\","
            "\"announce_queue\",\"held_announces\",\"incoming_announce_frequency\",\"outgoing_announce_frequency\","
            "\"incoming_pr_frequency\",\"outgoing_pr_frequency\",\"burst_active\",\"burst_activated\","
            "\"pr_burst_active\",\"pr_burst_activated\",\"clients\",\"blocked_ips\",\"announce_rate_target\","
            "\"announce_rate_grace\",\"announce_rate_penalty\",\"ifac_signature\",\"ifac_size\",\"ifac_netname\","
            "\"tx_drops\"]]");
  // jq reads the escaped name back to the received text.
  auto name = test::run_command("jq -j '.interfaces[3].name' '" + path.string() + "'");
  // Compared untrimmed: -j adds no newline of its own, so the one at the end belongs to the name.
  // Index 3 is the UDP row only because the report was made with all, which keeps the peer in the
  // list.
  EXPECT_EQ(name.output, "UDP \"lan\"\\x\n");
}

}  // namespace
}  // namespace cvn::tools::cvnstatus::local_report_test
