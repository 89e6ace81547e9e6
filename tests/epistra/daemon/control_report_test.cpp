// The statistics report: its formatters on the values that break naive rounding or casts, and the
// report's text on maps built here, including peers that are not maps and names that carry controls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cvn/platform/msgpack.hpp"
#include "epistra/daemon/control_report.hpp"

namespace control_report_test {
namespace {

using cvn::platform::msgpack::Value;
using epistra::daemon::format_remote_status;

// Entries are a list of pairs, so they keep their order and keys can be of any type, which the
// tests use for byte-string keys and for edits by position.
Value map_of(std::vector<std::pair<Value, Value>> entries) { return Value(Value::Map(std::move(entries))); }
Value bin_of(std::uint8_t byte, std::size_t n) { return Value(cvn::Bytes(n, byte)); }
// Repeats a whole string, needed for characters of more than one byte, which the fill constructor
// of `std::string` can't produce.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Scaling goes by thousands and by magnitude, so -1500 becomes -1.50 KB. The "b" and "bps"
// suffixes turn bytes into bits first: 1500 times 8 is 12000, shown as 12.00 Kb. Values under 1000
// print without decimals. Past the last prefix there is nothing left to divide by, so 2e27 stays
// 2000.00YB, and that last form has no space.
TEST(ControlReport, PrettySize) {
  struct Case {
    double x;
    const char* suffix;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "B", "0 B"},
      {999, "B", "999 B"},
      {2.5, "B", "2 B"},  // half to even, no decimals
      {1000, "B", "1.00 KB"},
      {1125, "B", "1.12 KB"},  // exact 1.125: half to even, not away from zero
      {1234567, "B", "1.23 MB"},
      {1500, "b", "12.00 Kb"},
      {1500, "bps", "12.00 Kbps"},
      {-1500, "B", "-1.50 KB"},
      {999.5e18, "B", "999.50 EB"},
      {1.5e24, "B", "1.50YB"},
      {2e27, "B", "2000.00YB"},
  };
  for (const auto& c : cases) EXPECT_EQ(epistra::daemon::pretty_size(c.x, c.suffix), c.text) << c.x << c.suffix;
}

// Parts that are zero are left out, and "and" joins the last two: 90061.25 is 86400 + 3600 + 60 +
// 1.25, while 3600.5 has no minutes to show. If nothing is left the text is "0s". Infinity and NaN
// matter because converting them straight to an integer is undefined in C++; the expected results
// are the largest 64-bit count of days and zero.
TEST(ControlReport, PrettyTime) {
  struct Case {
    double t;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "0s"},
      {0.004, "0s"},
      {59.999, "60s"},  // rounded seconds are not carried into minutes
      {3661, "1h, 1m and 1s"},
      {90061.25, "1d, 1h, 1m and 1.25s"},
      {3600.5, "1h and 0.5s"},
      {-61, "-1m and 1s"},
      {86400, "1d"},
      {7200, "2h"},
      {std::numeric_limits<double>::infinity(), "18446744073709551615d"},
      {std::numeric_limits<double>::quiet_NaN(), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(epistra::daemon::pretty_time(c.t), c.text) << c.t;
}

// Trailing zeros are dropped, so 50 has no decimals and 12.5 has one. An exact half goes away from
// zero here, 0.125 to 0.13, whereas `pretty_size` rounds 1.125 to 1.12; the two can't be swapped
// for each other.
TEST(ControlReport, TwoDecimalNumbers) {
  struct Case {
    double x;
    const char* text;
  };
  const std::vector<Case> cases = {{50, "50"},     {12.5, "12.5"},         {0.07, "0.07"},
                                   {0.0749, "0.07"}, {100.0 / 3.0, "33.33"}, {0.125, "0.13"},
                                   {-2.5, "-2.5"},  {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(epistra::daemon::two_decimal_text(c.x), c.text) << c.x;
}

// The same value looks different at the top level and inside a container: nil is "None" or nil,
// text is bare or quoted, and bytes are plain hex or bin(0f). Control characters come out as
// visible escapes, including the two-byte c2 9b, and text that isn't valid UTF-8 falls back to
// hex. That invalid sample is built with an explicit length because it contains a zero byte.
TEST(ControlReport, ValueToDisplay) {
  struct Case {
    Value v;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value(), "None"},
      {Value(true), "true"},
      {Value(-5), "-5"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value::f64(2.0), "2"},
      {Value::f64(2.5), "2.5"},
      {Value::f64(1.115), "1.11"},   // the double lies just below 1.115
      {Value::f32(1.115f), "1.12"},  // the float just above
      {Value::f64(2.001), "2"},
      {Value::str("plain name"), "plain name"},
      {Value::str("a\x1b[2Jb"), "a\\x1b[2Jb"},
      {Value::str("x\xc2\x9by"), "x\\xc2\\x9by"},
      {Value::str(std::string("\xff\x00", 2)), "ff00"},
      {Value(cvn::Bytes{0xab, 0x01}), "ab01"},
      {Value(Value::Array{Value(1), Value::str("x\x07")}), "[1, \"x\\x07\"]"},
      {map_of({{Value::str("k"), Value()}, {Value(cvn::Bytes{0x0f}), Value(false)}}), "{\"k\": nil, bin(0f): false}"},
      {Value::ext(5, cvn::Bytes{1, 2}), "ext(5, 0102)"},
  };
  for (const auto& c : cases) EXPECT_EQ(epistra::daemon::value_to_display(c.v), c.text) << c.text;

  // A nil field, a missing field and a peer that is no map at all give the same "unknown", while
  // `value_to_display` alone would print nil as "None".
  const Value peer = map_of({{Value::str("a"), Value(3)}, {Value::str("b"), Value()}});
  EXPECT_EQ(epistra::daemon::map_optional_display(peer, "a"), "3");
  EXPECT_EQ(epistra::daemon::map_optional_display(peer, "b"), "unknown");
  EXPECT_EQ(epistra::daemon::map_optional_display(peer, "c"), "unknown");
  EXPECT_EQ(epistra::daemon::map_optional_display(Value(3), "a"), "unknown");
}

// A fixed present, passed to the report as its clock, so the ages in the expected text are plain
// differences and don't depend on when the test runs.
constexpr double kNow = 1'000'000;

// The order of these entries matters: other tests overwrite the type at index 0, the distance at
// index 3 and the peering key at index 8. The speeds are already in bits, so 12350 appears as
// 12.35 Kbps with no factor of eight. A `transfer_limit` of 256 reads as kilobytes, and a
// `sync_limit` of 0 as unknown.
Value relay_peer(Value name, Value unhandled) {
  return map_of({
      {Value::str("type"), Value::str("static")},
      {Value::str("name"), std::move(name)},
      {Value::str("alive"), Value(true)},
      {Value::str("network_distance"), Value(1)},
      {Value::str("last_heard"), Value::f64(kNow - 3661)},
      {Value::str("target_stamp_cost"), Value(16)},
      {Value::str("stamp_cost_flexibility"), Value(3)},
      {Value::str("peering_cost"), Value(18)},
      {Value::str("peering_key"), Value(cvn::Bytes{1, 2})},
      {Value::str("str"), Value(12350)},
      {Value::str("ler"), Value(800)},
      {Value::str("transfer_limit"), Value::f64(256.0)},
      {Value::str("sync_limit"), Value(0)},
      {Value::str("messages"), map_of({{Value::str("offered"), Value(10)},
                                       {Value::str("outgoing"), Value(7)},
                                       {Value::str("incoming"), Value(5)},
                                       {Value::str("unhandled"), std::move(unhandled)}})},
      {Value::str("acceptance_rate"), Value::f64(0.875)},
      {Value::str("rx_bytes"), Value(5000)},
      {Value::str("tx_bytes"), Value(7000)},
      {Value::str("last_sync_attempt"), Value::f64(kNow - 120)},
  });
}

// The store numbers give 1234567 / 500000000, or 0.2469 percent, shown as 0.25%. `store_limit` can
// be set to 0 to reach the division by zero, and `peers` takes any value so that a non-map can
// stand there.
Value stats_with(Value peers, std::uint64_t store_limit = 500'000'000) {
  return map_of({
      {Value::str("destination_hash"), Value(cvn::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
      {Value::str("uptime"), Value::f64(90061.25)},
      {Value::str("messagestore"), map_of({{Value::str("count"), Value(3)},
                                           {Value::str("bytes"), Value(1234567)},
                                           {Value::str("limit"), Value(store_limit)}})},
      {Value::str("target_stamp_cost"), Value(16)},
      {Value::str("stamp_cost_flexibility"), Value(3)},
      {Value::str("peering_cost"), Value(18)},
      {Value::str("max_peering_cost"), Value(26)},
      {Value::str("from_static_only"), Value(false)},
      {Value::str("propagation_limit"), Value(256)},
      {Value::str("sync_limit"), Value(10240)},
      {Value::str("total_peers"), Value(2)},
      {Value::str("max_peers"), Value(20)},
      {Value::str("discovered_peers"), Value(1)},
      {Value::str("static_peers"), Value(1)},
      {Value::str("peers"), std::move(peers)},
      {Value::str("clients"), map_of({{Value::str("client_propagation_messages_received"), Value(4)},
                                      {Value::str("client_propagation_messages_served"), Value(6)}})},
      {Value::str("unpeered_propagation_incoming"), Value(2)},
      {Value::str("unpeered_propagation_rx_bytes"), Value(2000)},
  });
}

// The second peer is a string where a map belongs. It must still be listed and counted, with
// defaults in place of the fields it can't supply.
Value two_peers() {
  return map_of({{bin_of(0xaa, 16), relay_peer(Value::str("North relay"), Value(1))},
                 {bin_of(0xbb, 16), Value::str("oops")}});
}

// The identity is the 16 destination bytes in hex, and the uptime is the 90061.25 seconds from
// `stats_with`.
const std::string kHeader =
    "\nEPISTRA Propagation Node running on <000102030405060708090a0b0c0d0e0f>, uptime is 1d, 1h, 1m and 1.25s\n";

// Several figures are computed rather than read. Messages received are 5 from peers, 2 unpeered
// and 4 from clients, 11 in all, while the bytes add up only the 5000 and 2000 of the nodes. The
// distribution factor is 7 sent to peers over those 11, so 0.64. Availability is counted over the
// peer entries: one is alive, and the one that isn't a map counts as unreachable. The limit of
// 10240 kilobytes becomes 10.24 MB.
const std::string kStatus =
    "Messagestore contains 3 messages, 1.23 MB (0.25% utilised of 500.00 MB)\n"
    "Required propagation stamp cost is 16, flexibility is 3\n"
    "Peering cost is 18, max remote peering cost is 26\n"
    "Accepting propagated messages from all nodes\n"
    "256.00 KB message limit, 10.24 MB sync limit\n\n"
    "Peers   : 2 total (peer limit is 20)\n"
    "          1 discovered, 1 static\n"
    "          1 available, 1 unreachable\n\n"
    "Traffic : 11 messages received in total (7.00 KB)\n"
    "          5 messages received from peered nodes (5.00 KB)\n"
    "          2 messages received from unpeered nodes (2.00 KB)\n"
    "          7 messages transferred to peered nodes (7.00 KB)\n"
    "          4 propagation messages received directly from clients\n"
    "          6 propagation messages served to clients\n"
    "          Distribution factor is 0.64\n\n";

// In the second block a missing last-heard time counts as 0, so its age is all of `kNow`: 1000000
// seconds are 11 days (950400), 13 hours (46800), 46 minutes (2760) and 40 seconds. A missing sync
// attempt isn't treated that way and reads "never synced". One hop and one unhandled message take
// the singular, zero messages the plural.
const std::string kPeers =
    "  Static peer     <aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa>\n"
    "    Name       : North relay\n"
    "    Status     : Available, 1 hop away, last heard 1h, 1m and 1s ago\n"
    "    Costs      : Propagation 16 (flex 3), peering 18\n"
    "    Sync key   : Generated, value is 0102\n"
    "    Speeds     : 12.35 Kbps STR, 800 bps LER\n"
    "    Limits     : 256.00 KB message limit, unknown sync limit\n"
    "    Messages   : 10 offered, 7 outgoing, 5 incoming, 87.5% acceptance rate\n"
    "    Traffic    : 5.00 KB received, 7.00 KB sent\n"
    "    Sync state : 1 unhandled message, last synced 2m ago\n\n"
    "  Unknown peer    <bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb>\n"
    "    Status     : Unreachable, hops unknown, last heard 11d, 13h, 46m and 40s ago\n"
    "    Costs      : Propagation unknown (flex unknown), peering unknown\n"
    "    Sync key   : Not generated\n"
    "    Speeds     : 0 bps STR, 0 bps LER\n"
    "    Limits     : Unknown message limit, unknown sync limit\n"
    "    Messages   : 0 offered, 0 outgoing, 0 incoming, 0% acceptance rate\n"
    "    Traffic    : 0 B received, 0 B sent\n"
    "    Sync state : 0 unhandled messages, never synced\n\n";

TEST(ControlReport, WholeReportBySections) {
  const Value stats = stats_with(two_peers());
  EXPECT_EQ(format_remote_status(stats, true, false, kNow), kHeader + kStatus);
  // The status section ends in a blank line of its own. Without it the report adds one, so the
  // peers are always set apart from the header.
  EXPECT_EQ(format_remote_status(stats, false, true, kNow), kHeader + "\n" + kPeers);
  EXPECT_EQ(format_remote_status(stats, true, true, kNow), kHeader + kStatus + kPeers);
  EXPECT_EQ(format_remote_status(stats, false, false, kNow), kHeader);
}

TEST(ControlReport, EmptyAndOddMaps) {
  // A daemon without peers, and a map holding nothing the report reads.
  EXPECT_EQ(format_remote_status(stats_with(map_of({})), false, true, kNow), kHeader + "\n");
  // Peers that aren't a map are treated like an empty list, with no error text in the report.
  EXPECT_EQ(format_remote_status(stats_with(Value(7)), false, true, kNow), kHeader + "\n");
  // With no fields at all, counts fall back to 0 and both quotients, utilisation and distribution
  // factor, come out as 0 instead of NaN. The peer limit differs: it is shown as a value, so its
  // absence reads "None". The first 60 characters take in the whole header and the start of the
  // next line.
  const std::string bare = format_remote_status(map_of({}), true, true, kNow);
  EXPECT_EQ(bare.substr(0, 60), "\nEPISTRA Propagation Node running on <>, uptime is 0s\nMessag");
  EXPECT_NE(bare.find("Messagestore contains 0 messages, 0 B (0% utilised of 0 B)\n"), std::string::npos);
  EXPECT_NE(bare.find("Peers   : 0 total (peer limit is None)\n"), std::string::npos);
  EXPECT_NE(bare.find("          Distribution factor is 0\n\n"), std::string::npos);
}

TEST(ControlReport, Fragments) {
  struct Case {
    const char* what;
    Value stats;
    bool status;
    std::string fragment;
  };
  const std::string long_name(60, 'n');
  // Counts are brought to whole numbers before the wording is picked: -4 becomes 0 and takes the
  // plural, 1.9 becomes 1 and takes the singular. Names keep 45 characters and gain three dots
  // only when something was cut. The limit counts characters, not bytes: 45 of the two-byte
  // letters are 90 bytes and none is split.
  const std::vector<Case> cases = {
      {"store limit 0", stats_with(map_of({}), 0), true,
       "Messagestore contains 3 messages, 1.23 MB (0% utilised of 0 B)\n"},
      {"plural unhandled",
       stats_with(map_of({{bin_of(1, 16), relay_peer(Value::str("x"), Value(0))}})), false,
       "    Sync state : 0 unhandled messages, last synced 2m ago\n"},
      {"negative count as 0",
       stats_with(map_of({{bin_of(1, 16), relay_peer(Value::str("x"), Value(-4))}})), false,
       "    Sync state : 0 unhandled messages,"},
      {"float count truncated",
       stats_with(map_of({{bin_of(1, 16), relay_peer(Value::str("x"), Value::f64(1.9))}})), false,
       " 1 unhandled message, last"},
      {"name of 46 characters or more", stats_with(map_of({{bin_of(1, 16), relay_peer(Value::str(long_name), Value(1))}})),
       false, "    Name       : " + std::string(45, 'n') + "...\n"},
      {"name of 45 characters",
       stats_with(map_of({{bin_of(1, 16), relay_peer(Value::str(std::string(45, 'n')), Value(1))}})), false,
       "    Name       : " + std::string(45, 'n') + "\n"},
      {"multi-byte name cut by characters",
       stats_with(map_of({{bin_of(1, 16), relay_peer(Value::str(repeat("\xc3\xa9", 50)), Value(1))}})), false,
       "    Name       : " + repeat("\xc3\xa9", 45) + "...\n"},
  };
  for (const auto& c : cases) {
    // Just one section is printed per case, so a fragment can't be matched by accident in the
    // other one.
    const std::string text = format_remote_status(c.stats, c.status, !c.status, kNow);
    EXPECT_NE(text.find(c.fragment), std::string::npos) << c.what << "\n" << text;
  }
}

TEST(ControlReport, PeerTextNeverReachesTheTerminalRaw) {
  // Controls in a name, a peering key given as text, and the hash of a peer keyed by text.
  Value peer = relay_peer(Value::str("Evil\x1b]0;owned\x07 relay\xc2\x9b"), Value(1));
  (*peer.as_map())[8].second = Value::str("key\x1b[2J");
  // The peer is also keyed by text that holds an escape character. Its key is printed as hex, "k"
  // as 6b and the escape as 1b, which gives the <6b1b> expected below.
  const Value stats = stats_with(map_of({{Value::str("k\x1b"), std::move(peer)}}));
  const std::string text = format_remote_status(stats, true, true, kNow);
  for (char c : text) {
    // Plain `char` may be signed, and bytes from 0x80 up would then be negative and count as
    // controls. Newline is allowed because the report uses it for its own layout.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f) << static_cast<int>(b);
  }
  // The loop can't catch this one: both of its bytes are ordinary parts of UTF-8 text, and only
  // the pair forms a control character.
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(text.find("    Name       : Evil"), std::string::npos);
  EXPECT_NE(text.find("    Sync key   : Generated, value is key\\x1b[2J\n"), std::string::npos);
  EXPECT_NE(text.find("  Static peer     <6b1b>\n"), std::string::npos);
}

TEST(ControlReport, DistanceAndTypeLabels) {
  struct Case {
    Value distance;
    Value type;
    const char* line;
  };
  // A distance of 255 and one that isn't a number both read as unknown. Other numbers become
  // whole: 2.9 is cut to 2, NaN gives 0, 1e300 stops at the largest signed 64-bit value, and a
  // negative distance passes through unchanged. Type names match by exact case, so "Static" is an
  // unknown peer.
  const std::vector<Case> cases = {
      {Value(1), Value::str("discovered"), "  Discovered peer <01"},
      {Value(255), Value::str("static"), ", hops unknown,"},
      {Value(4), Value::str("other"), ", 4 hops away,"},
      {Value(-3), Value(), ", -3 hops away,"},
      {Value::f64(2.9), Value(), ", 2 hops away,"},
      {Value::f64(std::nan("")), Value(), ", 0 hops away,"},
      {Value::f64(1e300), Value(), ", 9223372036854775807 hops away,"},
      {Value::str("far"), Value::str("Static"), "  Unknown peer    <01"},
      {Value::str("far"), Value(), ", hops unknown,"},
  };
  for (const auto& c : cases) {
    Value peer = relay_peer(Value::str("x"), Value(1));
    // A reference into `peer`, so both edits have to be made before the peer is moved into the
    // statistics map.
    auto& fields = *peer.as_map();
    fields[3].second = c.distance;
    fields[0].second = c.type;
    const std::string text = format_remote_status(stats_with(map_of({{bin_of(1, 16), std::move(peer)}})), false, true, kNow);
    EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
  }
}

}  // namespace
}  // namespace control_report_test
