// Requests and responses: the 24 request dictionaries (against Python's msgpack), the lenient
// reading rules, answers read for the request that was sent, and the row parsers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "cvn/rpc/records.hpp"
#include "cvn/test/support.hpp"
#include "rpc_test_util.hpp"

namespace cvn::rpc::records_test {
namespace {

using test::deser_text;
using test::hex;
using R = RpcRequest;
using P = RpcResponse;

// Sixteen bytes counting from 00 to 0F, so a reversed or shifted hash would not compare equal. The
// other two constants repeat one byte, but differ from this one and from each other, so a mixed-up
// field shows.
const Bytes kDest = [] {
  Bytes b(16);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}();
const Bytes kPacket(32, 0xAA);
const Bytes kIdent(16, 0x11);

// The same table the Python peer prints, by name.
std::vector<std::pair<std::string, RpcRequest>> request_table() {
  // There are 27 rows for 24 operations, since the path table, path request and blackhole
  // operations appear both with and without their optional values. The names are lookup keys into
  // the Python output, so a new or renamed row needs the same change on that side.
  return {
      {"path_table_nil", R::GetPathTable{}},
      {"path_table_7", R::GetPathTable{7}},
      {"interface_stats", R::GetInterfaceStats{}},
      {"rate_table", R::GetRateTable{}},
      {"next_hop_if_name", R::GetNextHopIfName{kDest}},
      {"next_hop", R::GetNextHop{kDest}},
      {"request_path", R::RequestPath{kDest, 15.0}},
      {"request_path_nil", R::RequestPath{kDest, std::nullopt}},
      {"first_hop_timeout", R::GetFirstHopTimeout{kDest}},
      {"link_count", R::GetLinkCount{}},
      {"packet_rssi", R::GetPacketRssi{kPacket}},
      {"packet_snr", R::GetPacketSnr{kPacket}},
      {"packet_q", R::GetPacketQ{kPacket}},
      {"blackholed_identities", R::GetBlackholedIdentities{}},
      {"is_blackholed", R::IsBlackholed{kIdent}},
      {"drop_path", R::DropPath{kDest}},
      {"drop_all_via", R::DropAllVia{kDest}},
      {"drop_path_table", R::DropPathTable{}},
      {"drop_recent_announces", R::DropRecentAnnounces{}},
      {"drop_announce_queues", R::DropAnnounceQueues{}},
      {"blackhole", R::BlackholeIdentity{kIdent, 1700000000.5, "spam"}},
      {"blackhole_nil", R::BlackholeIdentity{kIdent, std::nullopt, std::nullopt}},
      {"unblackhole", R::UnblackholeIdentity{kIdent}},
      {"destination_data_used", R::DestinationDataUsed{kDest}},
      {"destination_data_retain", R::DestinationDataRetain{kDest}},
      {"identity_data_retain", R::IdentityDataRetain{kIdent}},
      {"destination_data_unretain", R::DestinationDataUnretain{kDest}},
  };
}

// kind -> name -> bytes, from `rpc_peer.py vectors`.
std::map<std::string, std::map<std::string, Bytes>> python_vectors() {
  // The script prints one vector per line as three words separated by white space. Reading stops
  // at the first incomplete triple, and a name printed twice under one kind keeps its last bytes.
  auto r = cvn::test::run_python("rpc_peer.py", "vectors");
  // EXPECT is used because the fatal ASSERT macros need a function returning void. After a failed
  // run the map may lack entries, and the callers' at() then throws, which also fails the test.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::map<std::string, std::map<std::string, Bytes>> out;
  std::istringstream lines(r.output);
  std::string kind, name, data;
  while (lines >> kind >> name >> data) out[kind][name] = hex(data);
  return out;
}

// Turns a hand-built value into wire bytes, so the tables below go through the real msgpack
// decoder and do not hand a value tree straight to the record parsers. A failed encode is recorded
// as a test failure, but the function still returns whatever is in out.
Bytes packed(const RpcValue& v) {
  Bytes out;
  EXPECT_TRUE(encode_msgpack_value(v, out).has_value());
  return out;
}

TEST(RpcRequestCodec, SameBytesAsPythonAndBackForEveryOperation) {
  const auto vectors = python_vectors();
  const auto& requests = vectors.at("request");
  const auto table = request_table();
  // Equal sizes together with the lookup of each name below prove that the two sides hold the same
  // set of names. Without this check, an extra vector on the Python side would go unnoticed.
  ASSERT_EQ(requests.size(), table.size());
  std::set<std::size_t> variants;
  for (const auto& [name, request] : table) {
    SCOPED_TRACE(name);
    variants.insert(request.variant().index());
    const Bytes& theirs = requests.at(name);
    // Both directions are checked against the Python bytes, not against each other. A mistake made
    // alike in the encoder and the decoder would survive a plain round trip, but not this
    // comparison.
    EXPECT_EQ(encode_request(request).value(), theirs);
    auto decoded = decode_request(theirs);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, request) << to_string(*decoded);
  }
  // The set drops repeated alternatives, so 27 rows leave 24 indices. An operation that lost its
  // row, or a new one added to the count without a row, is caught here.
  EXPECT_EQ(variants.size(), 24u);
}

TEST(RpcRequestCodec, LenientReadingTable) {
  const RpcValue h = RpcValue::bytes(kDest);
  // The dictionary is what a peer might send. With expected set, decoding must give that request;
  // with it empty, decoding must fail with exactly the text in error.
  struct Case {
    const char* name;
    RpcValue dict;
    std::optional<RpcRequest> expected;
    const char* error = nullptr;
  };
  // The order of checks decides which error is seen. For destination_data the hash is looked up
  // before the word is judged, so "frobnicate" without a hash reports the missing hash. For get
  // the word comes first: "frobnicate" is reported as unknown, while "next_hop" goes on to miss
  // its hash. Optional values of a wrong type or out of range become empty instead of failing:
  // max_hops 300 and -1 read as none, but 0 stays a real 0, distinct from none.
  const Case cases[] = {
      {"non-text get is skipped", RpcValue::dict({{"get", RpcValue::integer(5)}, {"drop", RpcValue::str("path")},
                                                  {"destination_hash", h}}),
       R::DropPath{kDest}},
      {"max_hops 300", RpcValue::dict({{"get", RpcValue::str("path_table")}, {"max_hops", RpcValue::integer(300)}}),
       R::GetPathTable{}},
      {"max_hops -1", RpcValue::dict({{"get", RpcValue::str("path_table")}, {"max_hops", RpcValue::integer(-1)}}),
       R::GetPathTable{}},
      {"max_hops 0", RpcValue::dict({{"get", RpcValue::str("path_table")}, {"max_hops", RpcValue::integer(0)}}),
       R::GetPathTable{0}},
      {"max_hops missing", legacy_get("path_table"), R::GetPathTable{}},
      {"int timeout", RpcValue::dict({{"request", RpcValue::str("path")}, {"destination_hash", h},
                                      {"timeout", RpcValue::integer(15)}}),
       R::RequestPath{kDest, 15.0}},
      {"text timeout", RpcValue::dict({{"request", RpcValue::str("path")}, {"destination_hash", h},
                                       {"timeout", RpcValue::str("15")}}),
       R::RequestPath{kDest, std::nullopt}},
      {"int until, text reason ignored when not text",
       RpcValue::dict({{"blackhole_identity", h}, {"until", RpcValue::integer(9)}, {"reason", RpcValue::integer(1)}}),
       R::BlackholeIdentity{kDest, 9.0, std::nullopt}},
      {"3-byte hash", RpcValue::dict({{"get", RpcValue::str("next_hop")}, {"destination_hash", RpcValue::bytes({1, 2, 3})}}),
       R::GetNextHop{Bytes{1, 2, 3}}},
      {"first get pair counts", RpcValue::dict({{"get", RpcValue::str("link_count")}, {"get", RpcValue::str("rate_table")}}),
       R::GetLinkCount{}},
      {"unknown destination_data word without hash",
       RpcValue::dict({{"destination_data", RpcValue::str("frobnicate")}}), std::nullopt, "missing destination_hash"},
      {"unknown destination_data word", RpcValue::dict({{"destination_data", RpcValue::str("x")}, {"destination_hash", h}}),
       std::nullopt, "unknown legacy RPC destination_data operation: x"},
      {"unknown get word", legacy_get("frobnicate"), std::nullopt, "unknown legacy RPC get path: frobnicate"},
      {"get word before hash", RpcValue::dict({{"get", RpcValue::str("next_hop")}}), std::nullopt,
       "missing destination_hash"},
      {"unknown drop word", RpcValue::dict({{"drop", RpcValue::str("all")}}), std::nullopt,
       "unknown legacy RPC drop path: all"},
      {"unknown request word", RpcValue::dict({{"request", RpcValue::str("link")}}), std::nullopt,
       "unknown legacy RPC request path: link"},
      {"identity hash as text", RpcValue::dict({{"identity_data", RpcValue::str("retain")},
                                                {"identity_hash", RpcValue::str("1111")}}),
       std::nullopt, "identity_hash is not bytes"},
      {"identity_data other word", RpcValue::dict({{"identity_data", RpcValue::str("used")}, {"identity_hash", h}}),
       std::nullopt, "unknown legacy RPC identity_data operation: used"},
      {"empty dictionary", RpcValue::dict(RpcValue::Dict{}), std::nullopt,
       "legacy RPC request dictionary has no known operation"},
      {"drop 3", RpcValue::dict({{"drop", RpcValue::integer(3)}}), std::nullopt,
       "legacy RPC request dictionary has no known operation"},
      {"blackhole with text hash", RpcValue::dict({{"blackhole_identity", RpcValue::str("ab")}}), std::nullopt,
       "legacy RPC request dictionary has no known operation"},
      {"array", RpcValue::list({legacy_get("link_count")}), std::nullopt, "expected dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Packing keeps repeated keys, which the row with two "get" pairs relies on: link_count stands
    // first and wins over rate_table.
    auto r = decode_request(packed(c.dict));
    // A key whose value has the wrong type may mean that the operation is not recognised at all,
    // so {"drop": 3} ends in "no known operation". An identity_hash given as text is a named error
    // instead, because identity_data had already chosen the operation.
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.expected) << to_string(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << to_string(*r);
      EXPECT_EQ(deser_text(r.error()), c.error);
    }
  }
  // C1 is the one type code that msgpack leaves unused, so this fails in the value decoder before
  // any dictionary rule applies.
  EXPECT_EQ(deser_text(decode_request(hex("C1")).error()), "unsupported msgpack type code 0xc1");
}

// A float is kept as it came, NaN and infinities too, so the server's own refusals of an unusable
// timeout or expiry are what a client sees.
TEST(RpcRequestCodec, TimeoutAndExpiryFloatsAreKeptAsSent) {
  const RpcValue h = RpcValue::bytes(kDest);
  const double inf = std::numeric_limits<double>::infinity();
  // Both signs of NaN are included because they differ in the sign bit alone, which a decoder that
  // replaced NaN by one standard value would lose.
  for (double sent : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    SCOPED_TRACE(sent);
    auto path = decode_request(packed(RpcValue::dict(
        {{"request", RpcValue::str("path")}, {"destination_hash", h}, {"timeout", RpcValue::real(sent)}})));
    ASSERT_TRUE(path.has_value()) << path.error().message();
    // The reference points into path, which must outlive it; std::get throws if decoding chose
    // another operation.
    const auto& timeout = std::get<R::RequestPath>(path->variant()).timeout;
    ASSERT_TRUE(timeout.has_value());
    // The bit patterns are compared because NaN is not equal to itself, so a plain comparison
    // would fail for the two NaN inputs even when the value was kept.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*timeout), std::bit_cast<std::uint64_t>(sent));

    auto blackhole = decode_request(packed(RpcValue::dict({{"blackhole_identity", h}, {"until", RpcValue::real(sent)}})));
    ASSERT_TRUE(blackhole.has_value()) << blackhole.error().message();
    const auto& until = std::get<R::BlackholeIdentity>(blackhole->variant()).until;
    ASSERT_TRUE(until.has_value());
    // The expiry goes through the same bit comparison, as it belongs to another operation and has
    // its own place in the decoder's result.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*until), std::bit_cast<std::uint64_t>(sent));
  }
}

// An answer carries no tag that says what it answers, so each row pairs it with the request. The
// same nil is an empty hash for GetNextHop, false for IsBlackholed and an error for GetLinkCount.
struct AnswerCase {
  const char* name;
  RpcRequest request;
  RpcValue answer;
  std::optional<RpcResponse> expected;
  const char* error = nullptr;
};

TEST(RpcResponseCodec, AnswersReadForTheRequestSent) {
  // The largest unsigned 64-bit number needs the wider type here, since RpcValue::integer takes it
  // as a signed value. It decodes as a valid integer and is then refused where the result must fit
  // a signed 64-bit one.
  constexpr auto u64max = static_cast<Int128>(std::numeric_limits<std::uint64_t>::max());
  // A dictionary with an error key is recognised before the request is considered, unless it also
  // has interfaces: then it is read as interface statistics, even for GetNextHop. An error value
  // that is not text becomes the fixed "RPC error". Truth values accept nil and integers, so 7 is
  // true and 0 false, but a float is refused. In the dictionary form of the blackhole list the key
  // is the identity: "0a0B" gives the bytes 0A 0B, and the identity_hash inside that row is
  // ignored.
  const AnswerCase cases[] = {
      {"true to DropPath", R::DropPath{kDest}, RpcValue::boolean(true), P::Ok{}},
      {"0 to DropPath", R::DropPath{kDest}, RpcValue::integer(0), P::Ok{}},
      {"anything to BlackholeIdentity", R::BlackholeIdentity{kIdent, {}, {}}, RpcValue::str("x"), P::Ok{}},
      {"nil to GetNextHop", R::GetNextHop{kDest}, RpcValue::none(), P::HashResult{}},
      {"bin to GetNextHop", R::GetNextHop{kDest}, RpcValue::bytes(kIdent), P::HashResult{kIdent}},
      {"text to GetNextHop", R::GetNextHop{kDest}, RpcValue::str("x"), std::nullopt, "expected optional bytes"},
      {"text to GetNextHopIfName", R::GetNextHopIfName{kDest}, RpcValue::str("eth0"), P::StringResult{"eth0"}},
      {"int to GetNextHopIfName", R::GetNextHopIfName{kDest}, RpcValue::integer(1), std::nullopt,
       "expected optional string"},
      {"int to GetFirstHopTimeout", R::GetFirstHopTimeout{kDest}, RpcValue::integer(5), P::FloatResult{5.0}},
      {"nil to GetPacketQ", R::GetPacketQ{kPacket}, RpcValue::none(), P::FloatResult{}},
      {"text to GetPacketRssi", R::GetPacketRssi{kPacket}, RpcValue::str("x"), std::nullopt,
       "expected optional float"},
      {"nil to GetLinkCount", R::GetLinkCount{}, RpcValue::none(), std::nullopt, "expected integer"},
      {"true to DropAllVia", R::DropAllVia{kDest}, RpcValue::boolean(true), P::IntResult{1}},
      {"huge to DropPathTable", R::DropPathTable{}, RpcValue::integer(u64max), std::nullopt,
       "integer out of range: 18446744073709551615"},
      {"nil to IsBlackholed", R::IsBlackholed{kIdent}, RpcValue::none(), P::BoolResult{false}},
      {"7 to RequestPath", R::RequestPath{kDest, {}}, RpcValue::integer(7), P::BoolResult{true}},
      {"0 to DestinationDataUsed", R::DestinationDataUsed{kDest}, RpcValue::integer(0), P::BoolResult{false}},
      {"huge to IdentityDataRetain", R::IdentityDataRetain{kIdent}, RpcValue::integer(u64max), std::nullopt,
       "integer out of range: 18446744073709551615"},
      {"float to IsBlackholed", R::IsBlackholed{kIdent}, RpcValue::real(1.0), std::nullopt, "expected integer"},
      {"error text to any request", R::GetLinkCount{}, RpcValue::dict({{"error", RpcValue::str("no transport")}}),
       P::Error{"no transport"}},
      {"error not text", R::GetPathTable{}, RpcValue::dict({{"error", RpcValue::integer(7)}}), P::Error{"RPC error"}},
      {"error with interfaces", R::GetNextHop{kDest},
       RpcValue::dict({{"error", RpcValue::str("x")}, {"interfaces", RpcValue::list({})}}), P::InterfaceStats{}},
      {"text to GetPathTable", R::GetPathTable{}, RpcValue::str("x"), std::nullopt, "expected path table list"},
      {"dict to GetRateTable", R::GetRateTable{}, RpcValue::dict(RpcValue::Dict{}), std::nullopt,
       "expected rate table list"},
      {"int to GetInterfaceStats", R::GetInterfaceStats{}, RpcValue::integer(1), std::nullopt,
       "expected interface stats dictionary"},
      {"dict without interfaces", R::GetInterfaceStats{}, RpcValue::dict({{"rxb", RpcValue::integer(1)}}),
       P::InterfaceStats{}},
      {"interfaces not a list", R::GetInterfaceStats{}, RpcValue::dict({{"interfaces", RpcValue::integer(1)}}),
       P::InterfaceStats{}},
      {"text to GetBlackholedIdentities", R::GetBlackholedIdentities{}, RpcValue::str("x"), std::nullopt,
       "expected blackhole list or dictionary"},
      {"path row not a dict", R::GetPathTable{}, RpcValue::list({RpcValue::integer(1)}), std::nullopt,
       "expected dictionary"},
      {"path row without hash", R::GetPathTable{}, RpcValue::list({RpcValue::dict({{"hops", RpcValue::integer(1)}})}),
       std::nullopt, "missing hash"},
      {"rate row hash as text", R::GetRateTable{}, RpcValue::list({RpcValue::dict({{"hash", RpcValue::str("ab")}})}),
       std::nullopt, "hash is not bytes"},
      {"blackhole row without hash", R::GetBlackholedIdentities{},
       RpcValue::list({RpcValue::dict({{"source", RpcValue::bytes(kIdent)}})}), std::nullopt, "missing identity_hash"},
      {"blackhole odd key", R::GetBlackholedIdentities{}, RpcValue::dict({{"0a0", RpcValue::dict(RpcValue::Dict{})}}),
       std::nullopt, "invalid blackhole identity hash key: Odd number of digits"},
      {"blackhole bad key", R::GetBlackholedIdentities{}, RpcValue::dict({{"0aZ0", RpcValue::dict(RpcValue::Dict{})}}),
       std::nullopt, "invalid blackhole identity hash key: Invalid character 'Z' at position 2"},
      // Counted in characters: three characters in four bytes are odd, two in three are even.
      {"blackhole key odd in characters", R::GetBlackholedIdentities{},
       RpcValue::dict({{"0a\u00e9", RpcValue::dict(RpcValue::Dict{})}}), std::nullopt,
       "invalid blackhole identity hash key: Odd number of digits"},
      {"blackhole key with a two-byte character", R::GetBlackholedIdentities{},
       RpcValue::dict({{"\u00e90", RpcValue::dict(RpcValue::Dict{})}}), std::nullopt,
       "invalid blackhole identity hash key: Invalid character '\u00e9' at position 0"},
      {"blackhole key with a four-byte character", R::GetBlackholedIdentities{},
       RpcValue::dict({{"0a\U0001F600b", RpcValue::dict(RpcValue::Dict{})}}), std::nullopt,
       "invalid blackhole identity hash key: Invalid character '\U0001F600' at position 2"},
      {"blackhole value not a dict", R::GetBlackholedIdentities{}, RpcValue::dict({{"0a", RpcValue::integer(1)}}),
       std::nullopt, "expected dictionary"},
      {"blackhole dict by text key", R::GetBlackholedIdentities{},
       RpcValue::dict({{"0a0B", RpcValue::dict({{"identity_hash", RpcValue::bytes(kIdent)},
                                                {"until", RpcValue::integer(7)}})}}),
       P::BlackholeList{{BlackholeEntry{Bytes{0x0A, 0x0B}, std::nullopt, 7.0, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is passed as well as the bytes because it selects the parser. DropPath reads 0
    // as Ok, while DestinationDataUsed reads the same 0 as false.
    auto r = decode_response_for_request(packed(c.answer), c.request);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.expected) << to_string(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << to_string(*r);
      // The whole text is compared, including the offending number, character or position, so
      // rewording an error in the decoder means changing its row here.
      EXPECT_EQ(deser_text(r.error()), c.error);
    }
  }
}

TEST(RpcResponseCodec, PythonMadeAnswersReadAsExpected) {
  const auto vectors = python_vectors();
  // These answers were packed by Python, so they also cover key names and number forms that this
  // side's own encoder might not produce.
  const auto& responses = vectors.at("response");

  auto paths = decode_response_for_request(responses.at("path_table"), R::GetPathTable{});
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  // The first entry has all its fields filled. The second has a three-byte hash, which is accepted
  // as it is, and no next hop; it shows that a bad optional field does not reject the row.
  const P::PathTable expected_paths{{
      PathTableEntry{kDest, 1700000000.25, kIdent, 3, 1700600000.0, "TCPInterface[peer]"},
      // hops out of range and a non-text interface fall back to their defaults.
      PathTableEntry{Bytes{1, 2, 3}, 5.0, std::nullopt, 0, 0.0, ""},
  }};
  EXPECT_EQ(*paths, RpcResponse(expected_paths)) << to_string(*paths);

  auto stats = decode_response_for_request(responses.at("interface_stats"), R::GetInterfaceStats{});
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  // The reference points into stats, which must stay alive while the rows are compared. The size
  // is asserted next because the indexing further down is not checked.
  const auto& rows = stats->get_if<P::InterfaceStats>()->rows;
  ASSERT_EQ(rows.size(), 2u);
  // Fields left unset keep the defaults of the struct and are compared too, so a value the parser
  // wrongly filled in would make the rows differ. This row and the next use different key
  // spellings and fill different optional fields.
  InterfaceStatEntry a;
  a.id = 1;
  a.name = "AutoInterface[Default]";
  a.role = "AutoInterface";
  a.rx_bytes = 1000;
  a.tx_bytes = 2000;
  a.rx_rate = 10;
  a.tx_rate = 20;
  a.online = true;
  a.mode = "AccessPoint";
  a.bitrate = 10000000;
  a.mtu = 1064;
  a.clients = 2;
  a.held_announces = 1;
  a.incoming_announce_frequency = 0.5;
  a.ifac_signature = Bytes{5, 6};
  a.ifac_size = 8;
  a.ifac_netname = "net";
  a.announce_cap = 2.0;
  a.tx_drops = 4;
  EXPECT_EQ(rows[0], a) << to_string(rows[0]);
  InterfaceStatEntry b;
  b.id = 9;
  b.name = "Serial";
  b.rx_bytes = 5;  // "rx_bytes" only read because "rxb" is absent
  b.online = true;  // from "online", "status" being absent
  b.mode = "Gateway";
  b.role = "spawned";
  b.mtu = 0;  // negative: not a 32-bit unsigned value
  b.blocked_ips = 3;
  b.announce_rate_grace = 2;
  b.burst_active = true;
  b.burst_activated = 12.0;
  EXPECT_EQ(rows[1], b) << to_string(rows[1]);

  auto rates = decode_response_for_request(responses.at("rate_table"), R::GetRateTable{});
  ASSERT_TRUE(rates.has_value()) << rates.error().message();
  // The last member holds the list of timestamps, and its order counts in the comparison. The
  // grace or penalty style fields that a peer leaves out are not errors for this row kind.
  EXPECT_EQ(*rates, RpcResponse(P::RateTable{{RateTableEntry{kDest, 2.0, 1700000000.5, 4, 0.0, {1.5, 2.0}}}}))
      << to_string(*rates);

  auto holes = decode_response_for_request(responses.at("blackhole_dict"), R::GetBlackholedIdentities{});
  ASSERT_TRUE(holes.has_value()) << holes.error().message();
  // The entries must come out in the order in which the dictionary was packed, since they are
  // compared as a list. The second has no source and no reason, and both stay empty instead of
  // being filled with the identity.
  EXPECT_EQ(*holes, RpcResponse(P::BlackholeList{{BlackholeEntry{kIdent, kPacket, std::nullopt, "spam"},
                                                  BlackholeEntry{Bytes{0x0A, 0x0B}, std::nullopt, 7.0, std::nullopt}}}))
      << to_string(*holes);
  auto list = decode_response_for_request(responses.at("blackhole_list"), R::GetBlackholedIdentities{});
  ASSERT_TRUE(list.has_value());
  // The list form names the identity inside each row, while the dictionary form takes it from the
  // key; both end in the same BlackholeList.
  EXPECT_EQ(*list, RpcResponse(P::BlackholeList{{BlackholeEntry{kIdent, std::nullopt, 1.25, "r"}}}));

  auto err = decode_response_for_request(responses.at("error"), R::DropPath{kDest});
  // DropPath accepts any ordinary value as Ok, so without the earlier look for an error key this
  // failure would be reported as success.
  EXPECT_EQ(err.value(), RpcResponse(P::Error{"destination not found"}));
}

TEST(RpcResponseCodec, InterfaceRowsDefaultsAndModes) {
  // Puts position empty rows in front of the given one and returns the last parsed entry, which
  // lets a test choose where the row stands. The entry leaves as a copy, so it does not depend on
  // the temporary list. A parse failure makes value() throw.
  auto parse_one = [](RpcValue row, std::size_t position = 0) {
    RpcValue::List rows(position, RpcValue::dict(RpcValue::Dict{}));
    rows.push_back(std::move(row));
    return parse_interface_stats(RpcValue::list(std::move(rows))).value().back();
  };
  const auto empty = parse_one(RpcValue::dict(RpcValue::Dict{}));
  // A row without an id is numbered by its place in the list, counted from one, so no two rows
  // without ids share a number. Behind four other rows the default is 5.
  EXPECT_EQ(empty.id, 1u);
  EXPECT_EQ(empty.mode, "Full");
  EXPECT_EQ(empty.role, "normal");
  EXPECT_EQ(parse_one(RpcValue::dict(RpcValue::Dict{}), 4).id, 5u);
  // Numbers 1 to 7 have names; others, such as 9 and -3, fall back to "Full" instead of failing. A
  // mode sent as text is kept unchanged, as the check after the loop shows.
  for (auto [code, name] : std::vector<std::pair<int, const char*>>{
           {1, "Full"}, {2, "PointToPoint"}, {3, "AccessPoint"}, {4, "Roaming"}, {5, "Boundary"}, {6, "Gateway"},
           {7, "Internal"}, {9, "Full"}, {-3, "Full"}}) {
    EXPECT_EQ(parse_one(RpcValue::dict({{"mode", RpcValue::integer(code)}})).mode, name) << code;
  }
  EXPECT_EQ(parse_one(RpcValue::dict({{"mode", RpcValue::str("Custom")}})).mode, "Custom");
  // The second key name applies only when the first is absent, not when it has the wrong type.
  const auto typed = parse_one(RpcValue::dict({{"rxb", RpcValue::str("x")}, {"rx_bytes", RpcValue::integer(5)},
                                               {"status", RpcValue::integer(1)}, {"online", RpcValue::boolean(true)},
                                               {"role", RpcValue::integer(1)}, {"type", RpcValue::str("t")}}));
  // "rxb" is present but is text, so the count is 0 and the 5 under "rx_bytes" is not used. In the
  // same way the integer status gives offline in spite of online being true, and the integer role
  // gives "normal".
  EXPECT_EQ(typed.rx_bytes, 0u);
  EXPECT_FALSE(typed.online);
  EXPECT_EQ(typed.role, "normal");
  // A negative id counts as absent, so the place in the list supplies 1. The mtu on the next line
  // is 2 to the power of 32, one more than fits in 32 bits, and becomes 0 instead of being cut
  // down.
  EXPECT_EQ(parse_one(RpcValue::dict({{"id", RpcValue::integer(-1)}})).id, 1u);
  EXPECT_EQ(parse_one(RpcValue::dict({{"mtu", RpcValue::integer(4294967296)}})).mtu, 0u);
}

TEST(RpcResponseCodec, EncodedAnswersReadBack) {
  InterfaceStatEntry row;
  row.id = 3;
  row.name = "TCP";
  row.role = "spawned";
  // The largest 64-bit count serves two checks: it must survive encoding unchanged in its own row,
  // and it makes the total overflow.
  row.rx_bytes = std::numeric_limits<std::uint64_t>::max();
  row.tx_bytes = 7;
  row.online = true;
  row.mode = "Access";
  row.mtu = 500;
  row.announce_queue = 2;
  row.announce_rate_target = 3.0;
  row.announce_rate_grace = 4;
  row.announce_rate_penalty = 5.0;
  row.announce_cap = 9.0;
  row.ifac_size = 16;
  // The second row starts as a copy and changes three fields, so a difference between the encoded
  // rows can come only from these.
  InterfaceStatEntry second = row;
  second.id = 4;
  second.rx_bytes = 2;
  second.blocked_ips = 11;

  const P::InterfaceStats stats{{row, second}};
  const auto value = response_value(stats).value();
  const auto& dict = *value.as_dict();
  // The value tree is examined before it is packed, because the totals and the number of keys are
  // not visible in the decoded InterfaceStats.
  EXPECT_EQ(dict.size(), 6u);
  // Sums wrap at 64 bits.
  EXPECT_EQ(*dict_get(dict, "rxb"), RpcValue::integer(1));
  // The first total is the maximum plus 2, which wraps to 1; this one is simply 7 plus 7.
  EXPECT_EQ(*dict_get(dict, "txb"), RpcValue::integer(14));
  EXPECT_TRUE(dict_get(dict, "rss")->is_none());
  const auto& rows = *dict_get(dict, "interfaces")->as_list();
  EXPECT_EQ(rows[0].as_dict()->size(), 27u);
  // The one extra key comes from blocked_ips, which is written only when it is set. The other two
  // changed fields have a key in both rows.
  EXPECT_EQ(rows[1].as_dict()->size(), 28u);
  // "Access" is written as the number 3, and 3 is read as "AccessPoint", so this spelling does not
  // come back from a round trip.
  EXPECT_EQ(*dict_get(*rows[0].as_dict(), "mode"), RpcValue::integer(3));

  auto back = decode_response_for_request(encode_response(stats).value(), R::GetInterfaceStats{}).value();
  // The expected row starts from the original and then lists what the trip changes: the three
  // announce rate settings come back empty and the announce cap comes back as 0. A field added to
  // the encoder must be taken off this list.
  InterfaceStatEntry expected = row;
  expected.mode = "AccessPoint";
  expected.announce_rate_target.reset();
  expected.announce_rate_grace.reset();
  expected.announce_rate_penalty.reset();
  expected.announce_cap = 0.0;
  // The copy is taken after those changes so that both rows share them; only the three fields that
  // set the second row apart are put back.
  InterfaceStatEntry expected2 = expected;
  expected2.id = 4;
  expected2.rx_bytes = 2;
  expected2.blocked_ips = 11;
  EXPECT_EQ(back, RpcResponse(P::InterfaceStats{{expected, expected2}})) << to_string(back);

  // Every other answer reads back unchanged for a request that expects it.
  const std::vector<std::pair<RpcRequest, RpcResponse>> round_trips = {
      {R::GetPathTable{}, P::PathTable{{PathTableEntry{kDest, 1.5, std::nullopt, 2, 3.5, "i"},
                                        PathTableEntry{kIdent, 0.0, kDest, 255, 0.0, ""}}}},
      {R::GetRateTable{}, P::RateTable{{RateTableEntry{kDest, 1.0, 2.0, 4294967295u, 3.0, {1.0, 2.5}}}}},
      {R::GetNextHopIfName{kDest}, P::StringResult{"eth0"}},
      {R::GetNextHopIfName{kDest}, P::StringResult{}},
      {R::GetNextHop{kDest}, P::HashResult{kIdent}},
      {R::GetPacketSnr{kPacket}, P::FloatResult{-3.25}},
      {R::GetLinkCount{}, P::IntResult{std::numeric_limits<std::int64_t>::min()}},
      {R::IsBlackholed{kIdent}, P::BoolResult{true}},
      {R::GetBlackholedIdentities{},
       P::BlackholeList{{BlackholeEntry{kIdent, kPacket, 1.0, "why"}, BlackholeEntry{kDest, kDest, {}, {}}}}},
      {R::DropPath{kDest}, P::Ok{}},
      {R::DropAnnounceQueues{}, P::Error{"failed"}},
  };
  // The pairs include limits of the number types, such as the smallest signed 64-bit integer and a
  // count of 4294967295, and empty results. The blackhole entries all name a source, since one
  // without would come back changed.
  for (const auto& [request, response] : round_trips) {
    SCOPED_TRACE(to_string(response));
    // The encoder is given the response alone, while the decoder needs the request to know which
    // kind to build; a mismatched pair in the table would fail here.
    auto r = decode_response_for_request(encode_response(response).value(), request);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, response) << to_string(*r);
  }
  // A blackhole row without a source is written with its own hash as the source.
  const auto holes = response_value(P::BlackholeList{{BlackholeEntry{kIdent, {}, {}, {}}}}).value();
  // The answer is a dictionary with one pair per identity, so at(0).value is the row itself. An
  // entry read back from it therefore has a source even though the original had none.
  EXPECT_EQ(*dict_get(*holes.as_dict()->at(0).value.as_dict(), "source"), RpcValue::bytes(kIdent));
  // C3 is msgpack's true, the whole answer for a request that returns no data.
  EXPECT_EQ(encode_response(P::Ok{}).value(), hex("C3"));
}

TEST(RpcRecords, DiagnosticTextNamesFields) {
  // Bytes are printed as lower-case hex without quotes, text with quotes, an empty optional as
  // None and a set one inside Some. The comparisons above print these texts when they fail, so the
  // field names help to find the one that differs.
  EXPECT_EQ(to_string(PathTableEntry{Bytes{1}, 1.0, std::nullopt, 2, 3.0, "x"}),
            "PathTableEntry { hash: 01, timestamp: 1, via: None, hops: 2, expires: 3, interface: \"x\" }");
  EXPECT_EQ(to_string(RpcResponse(P::Ok{})), "Ok");
  EXPECT_EQ(to_string(RpcResponse(P::HashResult{Bytes{0xAB}})), "HashResult(Some(ab))");
}

}  // namespace
}  // namespace cvn::rpc::records_test
