/*
 * Pins the bytes of control replies from both ends: what the decoder makes of a reply, what the
 * encoders write, and how a router's state becomes the statistics map. Small replies are checked
 * as rows of bytes and expected results. The statistics are encoded from a router built by hand
 * and passed as hex to a Python script, whose printed lines are compared, so key order and number
 * types are judged by a second reader. Values are therefore expected in Python's notation, such as
 * None and True.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/epistrad_control.hpp"
#include "epistra/daemon/epistrad_control_stats.hpp"
#include "epistra/message/router.hpp"

namespace epistra::daemon::control_test {
namespace {

namespace hex = cvn::platform::hex;
namespace msgpack = cvn::platform::msgpack;

cvn::Bytes bytes_of(std::initializer_list<int> list) {
  cvn::Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The code is read only after the other three forms are ruled out, since r.code() is dereferenced
// without a check.
std::string kind_of(const ControlResponse& r) {
  if (r.is_empty()) return "Empty";
  if (r.is_invalid()) return "Invalid";
  if (r.stats() != nullptr) return "Stats";
  return "Code " + std::to_string(r.code()->code);
}

TEST(ControlReply, DecodesEachForm) {
  cvn::Bytes nested(2000, 0x91);
  nested.push_back(0xC0);
  cvn::Bytes at_bound(1023, 0x91);
  at_bound.push_back(0x80);  // 1,024 levels with the map
  // Integers are judged by value and sign, not by width: 254 is a code even in its 16-bit form.
  // 496 is 0x1F0, whose low byte 0xF0 is 240, so it reads as Code 240, while the lone byte 0xF0 is
  // the negative number -16 and stays Invalid. 242 and 255 are integers but no known codes. Bytes
  // after a complete value are ignored, yet a map that announces two pairs (0x82) and ends after
  // its first key is Invalid.
  const struct {
    const char* name;
    cvn::Bytes reply;
    std::string kind;
  } rows[] = {
      {"no bytes", {}, "Empty"},
      {"nil", bytes_of({0xC0}), "Empty"},
      {"240", msgpack::Writer().uint64(240).take(), "Code 240"},
      {"241", bytes_of({0xCC, 0xF1}), "Code 241"},
      {"244", bytes_of({0xCC, 0xF4}), "Code 244"},
      {"253", bytes_of({0xCC, 0xFD}), "Code 253"},
      {"254 in 16 bits", bytes_of({0xCD, 0x00, 0xFE}), "Code 254"},
      {"242", bytes_of({0xCC, 0xF2}), "Invalid"},
      {"255", bytes_of({0xCC, 0xFF}), "Invalid"},
      {"-16", bytes_of({0xF0}), "Invalid"},
      {"496, low byte 0xF0", msgpack::Writer().uint64(496).take(), "Code 240"},
      {"true", bytes_of({0xC3}), "Invalid"},
      {"false", bytes_of({0xC2}), "Invalid"},
      {"a float", msgpack::Writer().f64(240.0).take(), "Invalid"},
      {"a string", msgpack::Writer().str("ok").take(), "Invalid"},
      {"a bin", msgpack::Writer().bin(bytes_of({0xF0})).take(), "Invalid"},
      {"an array", bytes_of({0x91, 0xCC, 0xF0}), "Invalid"},
      {"an extension", bytes_of({0xD4, 0x01, 0x00}), "Invalid"},
      {"an empty map", bytes_of({0x80}), "Stats"},
      {"a map, then bytes", bytes_of({0x81, 0xA1, 0x61, 0x01, 0xFF, 0xC1}), "Stats"},
      {"a code, then garbage", bytes_of({0xCC, 0xFD, 0xC1}), "Code 253"},
      {"a truncated map", bytes_of({0x82, 0xA1, 0x61}), "Invalid"},
      {"the unused marker", bytes_of({0xC1}), "Invalid"},
      {"2,000 nested arrays", nested, "Invalid"},
      {"1,024 levels", at_bound, "Invalid"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kind_of(decode_control_response(row.reply)), row.kind) << row.name;
  }
  // The table only compares kinds; this reads the content: 0x81 is a map of one pair, 0xA1 0x61
  // the key "a", 0x01 the value.
  const auto map = decode_control_response(bytes_of({0x81, 0xA1, 0x61, 0x01}));
  ASSERT_NE(map.stats(), nullptr);
  EXPECT_EQ(map.stats()->map, msgpack::Value(msgpack::Value::Map{{"a", 1}}));
}

TEST(ControlReply, EncodersWriteCompactValues) {
  cvn::Bytes peer(16);
  for (std::size_t i = 0; i < peer.size(); ++i) peer[i] = static_cast<std::uint8_t>(i + 1);
  cvn::Bytes peer_payload = bytes_of({0xC4, 0x10});
  peer_payload.insert(peer_payload.end(), peer.begin(), peer.end());
  // Codes such as 253 exceed 127, the largest integer that fits in a single msgpack byte, so they
  // need the 0xCC marker, while 7 is written as itself. An empty payload is the same byte as nil.
  const struct {
    const char* name;
    cvn::Bytes got;
    cvn::Bytes want;
  } rows[] = {
      {"nil", encode_nil_response(), bytes_of({0xC0})},
      {"success", encode_control_success(), bytes_of({0xC3})},
      {"unknown peer", encode_peer_error(kControlUnknownPeer), bytes_of({0xCC, 0xFD})},
      {"no identity", encode_peer_error(kControlNoIdentity), bytes_of({0xCC, 0xF0})},
      {"empty payload", encode_control_payload({}), bytes_of({0xC0})},
      {"peer payload", encode_control_payload(peer), peer_payload},
      {"a value", encode_value(msgpack::Value(7)), bytes_of({0x07})},
  };
  for (const auto& row : rows) EXPECT_EQ(hex::encode(row.got), hex::encode(row.want)) << row.name;
  // What the daemon writes reads back as what the query mode acts on.
  EXPECT_EQ(kind_of(decode_control_response(encode_peer_error(kControlQueueClosed))), "Code 254");
  // Success is the boolean true, which is neither nil, integer nor map, so it falls under Invalid.
  EXPECT_EQ(kind_of(decode_control_response(encode_control_success())), "Invalid");
}

TEST(ControlStats, WholeNumbersTruncateAndSaturate) {
  constexpr auto inf = std::numeric_limits<double>::infinity();
  // Fractions are cut towards zero, so -1.9 gives -1 where rounding down would give -2. A double
  // cannot hold 9223372036854775807 and the literal becomes 2^63, one above the largest int64;
  // converting that directly is undefined in C++, so the limit has to be applied before the cast.
  // -2^63 is exact and fits.
  const struct {
    double in;
    std::int64_t out;
  } rows[] = {
      {1700000000.9, 1700000000},
      {-1.9, -1},
      {0.0, 0},
      {std::nan(""), 0},
      {inf, std::numeric_limits<std::int64_t>::max()},
      {-inf, std::numeric_limits<std::int64_t>::min()},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {9223372036854775807.0, std::numeric_limits<std::int64_t>::max()},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& row : rows) EXPECT_EQ(control_stats_whole(row.in), row.out) << row.in;
}

// getline gives no extra line for a final newline, so the exact line counts asserted below hold
// with or without one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

std::array<std::uint8_t, 16> fill16(std::uint8_t n) {
  std::array<std::uint8_t, 16> h{};
  h.fill(n);
  return h;
}

// Compared as whole strings, so adding, dropping or moving a key in the encoder must be matched
// here.
constexpr const char* kTopKeys =
    "identity_hash,destination_hash,uptime,delivery_limit,propagation_limit,sync_limit,target_stamp_cost,"
    "stamp_cost_flexibility,peering_cost,max_peering_cost,autopeer_maxdepth,from_static_only,messagestore,"
    "clients,unpeered_propagation_incoming,unpeered_propagation_rx_bytes,static_peers,discovered_peers,"
    "total_peers,max_peers,peers";
// The same list is expected for every peer, as values that are not set are written as None instead
// of being left out.
constexpr const char* kPeerKeys =
    "type,state,alive,name,last_heard,next_sync_attempt,last_sync_attempt,sync_backoff,peering_timebase,ler,str,"
    "transfer_limit,sync_limit,target_stamp_cost,stamp_cost_flexibility,peering_cost,peering_key,"
    "network_distance,rx_bytes,tx_bytes,acceptance_rate,messages";

TEST(ControlStats, PythonReadsTheMapInOrder) {
  cvn::platform::ManualClock clock(1'700'000'000.0);
  message::RouterConfig config;
  config.relay_storage_limit = 500'000'000;
  config.max_peers = 1;  // the static peers below are in the table beyond it
  config.propagation_stamp_cost = 16;
  config.propagation_transfer_limit = 256;
  config.propagation_sync_limit = 10'240;
  message::EpmRouter router(config, clock);
  router.node_stats.client_propagation_messages_received = 300;  // two bytes: cd 01 2c
  router.node_stats.client_propagation_messages_served = 70'000;

  // 0x11: in the static list; 0x22: marked static in its record only; 0x33: discovered.
  router.static_peers = {fill16(0x11), fill16(0x44)};
  // 0x44 is in the static list without a record in the table, so the expected static_peers is 1,
  // for 0x11. The other two of the three records make discovered_peers 2, and 0x22 is among them
  // although its own type reads static.
  message::EpmPeer listed(fill16(0x11), clock);
  listed.last_heard = 1700000000.9;
  listed.stamp_cost = 12;
  listed.stamp_cost_flexibility = 2;
  listed.peering_key = message::PeeringKey{.stamp = {}, .value = 9};
  listed.propagation_sync_limit = 512.5;
  message::EpmPeer marked(fill16(0x22), clock);
  marked.is_static = true;
  // Not a number becomes 0 in the map, and the -5.7 below becomes -5.
  marked.last_heard = std::nan("");
  marked.alive = false;
  message::EpmPeer found(fill16(0x33), clock);
  found.last_heard = -5.7;
  found.propagation_transfer_limit.reset();
  router.peers.emplace(listed.destination_hash, listed);
  router.peers.emplace(marked.destination_hash, marked);
  router.peers.emplace(found.destination_hash, found);
  // An entry nobody handled: "unhandled" counts it without a node.
  message::PropagationEntry entry;
  entry.transient_id.fill(0x99);
  entry.size = 1000;
  router.relay_index.entries.emplace(entry.transient_id, entry);
  router.relay_index.total_bytes = 1000;

  const cvn::wire::IdentityHash identity(fill16(0xA1));
  const cvn::wire::DestHash destination(fill16(0xB2));
  // Uptime is the passed time less the relay start, 1'700'000'100.25 - 1'700'000'000.0 = 100.25;
  // the router's own clock stays at the start.
  const auto bytes = encode_router_control_stats(
      router, identity, destination, nullptr, 1'700'000'100.25,
      ControlStatsTerms{.relay_start_time = 1'700'000'000.0, .delivery_limit = 1000.0, .from_static_only = true});
  const auto py = cvn::test::run_python("control_stats_crosscheck.py", hex::encode(bytes));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  const auto lines = lines_of(py.output);
  // One verdict line, two for the router and two for each of three peers make nine. Asserted,
  // since the lines are indexed below.
  ASSERT_EQ(lines.size(), 9u) << py.output;
  EXPECT_EQ(lines[0], "same") << "shortest integers, 64-bit floats, bin hashes, written order";
  EXPECT_EQ(lines[1], kTopKeys);
  // The flexibility 3, the peering costs 18 and 26 and the depth 4 are not set in this test, so a
  // change of those defaults shows up here.
  EXPECT_EQ(lines[2],
            "identity_hash=b'" + repeat("\\xa1", 16) +
                "' destination_hash=b'" + repeat("\\xb2", 16) + "' "
                "uptime=100.25 delivery_limit=1000.0 propagation_limit=256 sync_limit=10240 target_stamp_cost=16 "
                "stamp_cost_flexibility=3 peering_cost=18 max_peering_cost=26 autopeer_maxdepth=4 "
                "from_static_only=True messagestore={'count': 1, 'bytes': 1000, 'limit': 500000000} "
                "clients={'client_propagation_messages_received': 300, 'client_propagation_messages_served': 70000} "
                "unpeered_propagation_incoming=0 unpeered_propagation_rx_bytes=0 static_peers=1 discovered_peers=2 "
                "total_peers=3 max_peers=1");
  EXPECT_EQ(lines[3], hex::encode(fill16(0x11)) + " " + kPeerKeys);
  EXPECT_EQ(lines[4],
            "type='static' state=0 alive=True name=None last_heard=1700000000 next_sync_attempt=0.0 "
            "last_sync_attempt=0.0 sync_backoff=0.0 peering_timebase=0.0 ler=0 str=0 transfer_limit=256.0 "
            "sync_limit=512.5 target_stamp_cost=12 stamp_cost_flexibility=2 peering_cost=18 peering_key=9 "
            "network_distance=255 rx_bytes=0 tx_bytes=0 acceptance_rate=0.0 "
            "messages={'offered': 0, 'outgoing': 0, 'incoming': 0, 'unhandled': 1}");
  EXPECT_EQ(lines[5], hex::encode(fill16(0x22)) + " " + kPeerKeys);
  EXPECT_EQ(lines[6],
            "type='static' state=0 alive=False name=None last_heard=0 next_sync_attempt=0.0 "
            "last_sync_attempt=0.0 sync_backoff=0.0 peering_timebase=0.0 ler=0 str=0 transfer_limit=256.0 "
            "sync_limit=None target_stamp_cost=None stamp_cost_flexibility=None peering_cost=18 peering_key=None "
            "network_distance=255 rx_bytes=0 tx_bytes=0 acceptance_rate=0.0 "
            "messages={'offered': 0, 'outgoing': 0, 'incoming': 0, 'unhandled': 1}");
  EXPECT_EQ(lines[7], hex::encode(fill16(0x33)) + " " + kPeerKeys);
  EXPECT_NE(lines[8].find("type='discovered' "), std::string::npos) << lines[8];
  EXPECT_NE(lines[8].find(" last_heard=-5 "), std::string::npos) << lines[8];
  EXPECT_NE(lines[8].find(" transfer_limit=None "), std::string::npos) << lines[8];
}

TEST(ControlStats, NoPeersNoNodeNoStartTime) {
  cvn::platform::ManualClock clock(1'700'000'000.0);
  message::RouterConfig config;
  config.relay_storage_limit.reset();
  message::EpmRouter router(config, clock);
  // Without a start time in the terms the uptime is 0.0, although the passed time is 100 seconds
  // past the clock.
  const auto bytes = encode_router_control_stats(router, cvn::wire::IdentityHash(fill16(1)),
                                                 cvn::wire::DestHash(fill16(2)), nullptr, 1'700'000'100.0, {});
  const auto py = cvn::test::run_python("control_stats_crosscheck.py", hex::encode(bytes));
  ASSERT_EQ(py.exit_code, 0) << py.output;
  const auto lines = lines_of(py.output);
  ASSERT_EQ(lines.size(), 3u) << py.output;
  EXPECT_EQ(lines[0], "same");
  EXPECT_EQ(lines[1], kTopKeys);
  for (const char* want : {" uptime=0.0 ", " static_peers=0 ", " discovered_peers=0 ", " total_peers=0 ",
                           "messagestore={'count': 0, 'bytes': 0, 'limit': None}", "from_static_only=False"}) {
    EXPECT_NE(lines[2].find(want), std::string::npos) << want << " in " << lines[2];
  }
  // The same bytes must also satisfy the C++ decoder, and peers has to be there as an empty map,
  // not nil or missing.
  const auto decoded = decode_control_response(bytes);
  ASSERT_NE(decoded.stats(), nullptr);
  const auto* peers = decoded.stats()->map.find("peers");
  ASSERT_NE(peers, nullptr);
  ASSERT_TRUE(peers->is_map());
  EXPECT_TRUE(peers->as_map()->empty());
}

}  // namespace
}  // namespace epistra::daemon::control_test
