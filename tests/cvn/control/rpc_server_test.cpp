// The control RPC server: answers to every request from a scripted routing actor, the actor's
// failures and time limits on the deterministic runtime, the connection limit and the 30 s cut,
// hostile clients, Python's clients against our server over TCP and an abstract name, and the
// control listener tasks seen from the system's socket table.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>

#include "cvn/crypto/random.hpp"
#include "cvn/identity/ifac.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/control/control_listeners.hpp"
#include "cvn/node/ifac_stats.hpp"
#include "cvn/rpc/client.hpp"
#include "cvn/control/rpc_server.hpp"
#include "cvn/control/shared_instance.hpp"
#include "cvn/control/shared_instance_client.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/blackhole.hpp"
#include "../rpc/rpc_test_util.hpp"

namespace cvn::control::rpc_server_test {
namespace {

using namespace std::chrono_literals;
using platform::ManualClock;
using platform::Runtime;
using rpc::RpcRequest;
using rpc::RpcResponse;
using rpc::test::hex;
using rpc::test::text_bytes;
using transport::TransportMessage;
using A = transport::TransportQueryResponse;
using Q = transport::TransportQuery;
using R = rpc::RpcRequest;
using P = rpc::RpcResponse;

// The key shared by both sides in this file. The server tasks take it as a SecretBytes and the
// helper clients compute their handshake answers with it, so a client given other text, such as
// "not the key", fails authentication.
const Bytes kKey = text_bytes("server key for tests");
const Bytes kDest = hex("000102030405060708090a0b0c0d0e0f");
// Doubles as the next hop of the near path row, the destination of the far one, and the identity
// of the second blackhole row. A changed value therefore shows up in several expected replies,
// Python's printed ones included.
const Bytes kVia = hex("11111111111111111111111111111111");
const Bytes kIdent = hex("22222222222222222222222222222222");

// Needs at least 16 bytes and dereferences the parse result unchecked, so it suits the constants
// above. Short hashes for the refusal tests go into requests as plain Bytes instead.
wire::DestHash dest_of(const Bytes& b) { return *wire::DestHash::from_slice(ByteSpan(b).first(16)); }
wire::IdentityHash ident_of(const Bytes& b) { return *wire::IdentityHash::from_slice(ByteSpan(b).first(16)); }
// Copies exactly 16 bytes with no length check, so the argument must hold at least that many.
// Longer input is cut to its first 16.
std::array<std::uint8_t, 16> array16(const Bytes& b) {
  std::array<std::uint8_t, 16> out{};
  std::copy_n(b.begin(), 16, out.begin());
  return out;
}

// The answers of a small routing actor, one per question kind.
struct CannedAnswers {
    // Returns both rows whatever hop limit the query may carry, because the parameter is ignored.
    // When a request with a limit comes back with one row, the filtering was therefore done on the
    // server's side of the channel and not by this actor.
    A operator()(const Q::GetPathTable&) const {
      transport::PathTableRpcEntry near;
      near.interface_name = "eth0";
      near.destination = dest_of(kDest);
      near.timestamp = 1700000000.5;
      near.expires = 1700600000.0;
      near.next_hop = array16(kVia);
      near.hops = 0;
      // A copy of the near row, so timestamp, expiry and interface name are equal in both. They
      // differ in destination, in the missing next hop, and in hops: 0 against 9, which leaves
      // room for limits that fall between them.
      transport::PathTableRpcEntry far = near;
      far.destination = dest_of(kVia);
      far.next_hop.reset();
      far.hops = 9;
      return A::PathList{{near, far}};
    }
    // The ids 3 and 4 are the join keys to the control map: tests register access-code figures
    // under the same numbers and expect them in the matching row. The mode and the counters are
    // the same in both rows.
    A operator()(const Q::GetInterfaceStats&) const {
      transport::InterfaceStatRpcEntry plain;
      plain.interface_id = 3;
      plain.name = "TCPServerInterface[x]";
      plain.mode = "Gateway";
      plain.role = "normal";
      plain.rx_bytes = 10;
      plain.tx_bytes = 20;
      plain.bitrate = 10000000;
      plain.hardware_mtu = 1064;
      plain.announce_queue_length = 0;
      transport::InterfaceStatRpcEntry inspected = plain;
      inspected.interface_id = 4;
      inspected.name = "BackboneInterface[y]";
      // The two figures come back as the row's clients (2) and blocked_ips (1). The plain row has
      // no snapshot, so its clients column stays empty, and Python sees one key fewer for it.
      inspected.inspection = transport::InterfaceInspectionSnapshot{2, 1};
      return A::InterfaceStatList{{plain, inspected}};
    }
    // Leaves the blocked-until figure at its default, which the replies show as 0.0. The other
    // values are distinct, so two swapped columns would be noticed.
    A operator()(const Q::GetRateTable&) const {
      transport::RateTableRpcEntry r;
      r.destination = dest_of(kDest);
      r.timestamps = {1.5, 2.5};
      r.rate = 2.0;
      r.last = 3.0;
      r.violations = 1;
      return A::RateList{{r}};
    }
    A operator()(const Q::GetNextHopIfName&) const { return A::OptionalText{"eth0"}; }
    A operator()(const Q::GetNextHop&) const { return A::OptionalHash{array16(kVia)}; }
    A operator()(const Q::FirstHopTimeout&) const { return A::OptionalFloat{6.5}; }
    A operator()(const Q::GetLinkCount&) const { return A::Count{4}; }
    A operator()(const Q::GetPacketRssi&) const { return A::OptionalFloat{-80.5}; }
    A operator()(const Q::GetPacketSnr&) const { return A::OptionalFloat{7.25}; }
    A operator()(const Q::GetPacketQ&) const { return A::OptionalFloat{}; }
    // Covers both ways a row gets its expiry and reason. The timed row has created 1000.0 and ttl
    // 100.0, giving an expiry of 1100.0, and its reason comes from the enum as "rate_limit". The
    // labelled row has no ttl, so no expiry, and its free text "spam" is what the client sees.
    A operator()(const Q::GetBlackholedIdentities&) const {
      transport::BlackholeRpcEntry timed;
      timed.identity_hash = ident_of(kIdent);
      timed.created = 1000.0;
      timed.ttl = 100.0;
      timed.reason = transport::BlackholeReason::RateLimit;
      transport::BlackholeRpcEntry labelled;
      labelled.identity_hash = ident_of(kVia);
      labelled.source = ident_of(kDest);
      labelled.reason_label = "spam";
      return A::BlackholeList{{timed, labelled}};
    }
    A operator()(const Q::IsBlackholed&) const { return A::Flag{true}; }
    A operator()(const Q::DropPath&) const { return A::Done{}; }
    A operator()(const Q::DropAllVia&) const { return A::Count{2}; }
    A operator()(const Q::DropPathTable&) const { return A::Count{5}; }
    A operator()(const Q::DropRecentAnnounces&) const { return A::Count{6}; }
    A operator()(const Q::DropAnnounceQueues&) const { return A::Done{}; }
    A operator()(const Q::BlackholeIdentity&) const { return A::Done{}; }
    // False stands for nothing removed. The reply to the client is Ok all the same, so this value
    // checks that the flag is not passed through as a failure.
    A operator()(const Q::UnblackholeIdentity&) const { return A::Flag{false}; }
    A operator()(const Q::UseDestination&) const { return A::Flag{true}; }
    A operator()(const Q::RetainDestination&) const { return A::Flag{true}; }
    A operator()(const Q::RetainIdentity&) const { return A::Flag{false}; }
    A operator()(const Q::UnretainDestination&) const { return A::Flag{true}; }
  // The catch-all for question kinds without an overload above. Overload resolution prefers the
  // exact, non-template overloads, so this one is chosen when none of them fits; it also lets
  // std::visit compile for the whole variant.
  A operator()(const auto&) const { return A::Failed{"not scripted"}; }
};

A canned_answer(const Q& q) { return std::visit(CannedAnswers{}, q.value); }

// Plays the routing actor: records every message and answers queries (or holds them unanswered).
struct ScriptedActor {
  std::vector<Q> queries;
  std::vector<wire::DestHash> path_requests;
  // Called once per query, after the query was recorded. An empty optional means no answer now:
  // the reply sender is parked in `held`, so the asker goes on waiting. Tests replace this
  // function to give a wrong answer kind or silence.
  std::function<std::optional<A>(const Q&)> answer = [](const Q& q) { return std::optional<A>(canned_answer(q)); };
  std::optional<bool> path_found = true;  // none: the wait is held unanswered
  // Keeps unanswered reply senders alive. While one sits here its asker waits until a time limit;
  // clearing the vector destroys the senders, which the asker sees as a channel closed without an
  // answer. The two cases give different error texts.
  std::vector<platform::oneshot::Sender<A>> held;
  std::vector<platform::oneshot::Sender<bool>> held_paths;
};

// Takes messages one at a time until the channel yields nothing more. It owns the receiver but
// holds the actor by pointer, so the ScriptedActor must outlive this task. Message kinds other
// than the three below are dropped silently.
asio::awaitable<void> run_scripted_actor(ScriptedActor* actor, platform::mpsc::Receiver<TransportMessage> rx) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    if (auto* rpc = std::get_if<TransportMessage::Rpc>(&m->value)) {
      actor->queries.push_back(rpc->query);
      auto a = actor->answer(rpc->query);
      if (a) {
        (void)std::move(rpc->reply).send(std::move(*a));
      } else {
        actor->held.push_back(std::move(rpc->reply));
      }
    } else if (auto* rp = std::get_if<TransportMessage::RequestPath>(&m->value)) {
      // A path request carries no reply; it is just recorded. The answer to the client comes from
      // the separate AwaitPath message, so a test can count requests while leaving the wait open.
      actor->path_requests.push_back(rp->destination);
    } else if (auto* aw = std::get_if<TransportMessage::AwaitPath>(&m->value)) {
      // Three states: true or false is sent at once, and an empty optional parks the sender, so
      // that the outcome is left to the server's own timeout.
      if (actor->path_found) {
        (void)std::move(aw->reply).send(*actor->path_found);
      } else {
        actor->held_paths.push_back(std::move(aw->reply));
      }
    }
  }
}

// A deterministic runtime with a scripted actor on an 8-slot channel.
struct Fixture {
  // Member order matters here. The runtime comes first so that it is destroyed last, and `actor`
  // and `channel` stand before `actor_task`, whose initializer uses both. Moving a member may use
  // one that is not yet constructed.
  Runtime rt{Runtime::Deterministic{.seed = 45}};
  ManualClock& clock = rt.manual_clock();
  ScriptedActor actor;
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> channel =
      platform::mpsc::channel<TransportMessage>(8).value();
  transport::TransportMessageSender tx = channel.first;
  // Moves the receiver out of `channel`, leaving the pair's second half unusable. The sender half
  // stays, and `tx` is a copy of it that backends are built from.
  platform::JoinHandle<void> actor_task = rt.spawn(run_scripted_actor(&actor, std::move(channel.second)));
  node::InterfaceControls controls;

  // Builds a backend from the state at the time of the call, so a test fills `controls` before it
  // asks or starts a server. With false the optional is empty, which is the case of a server that
  // has no control map at all.
  rpc_server::RpcBackend backend(bool with_controls = true) const {
    return rpc_server::RpcBackend{tx, with_controls ? std::optional(controls) : std::nullopt};
  }
  // The answer and the virtual time it took.
  std::pair<rpc::RpcResponse, platform::Duration> ask(rpc::RpcRequest request, bool with_controls = true) {
    // Read before the task is spawned. The manual clock moves in virtual time, so the difference
    // is exact and tests can compare it with == against values such as 5s or 100ms.
    const auto start = clock.now();
    auto task = rt.spawn(rpc_server::process_rpc_request(std::move(request), backend(with_controls), clock));
    auto r = task.join_blocking().value();
    return {r, clock.now() - start};
  }
};

std::string error_text(const rpc::RpcResponse& r) {
  const auto* e = r.get_if<P::Error>();
  return e ? e->text : "<not an error: " + rpc::to_string(r) + ">";
}

// Sends one request after another through a single fixture. That works because the canned answers
// hold no state, so the order of the table does not matter. Path table, interface statistics and
// blackhole list are checked in tests of their own.
TEST(RpcServerAnswers, EveryRequestKindIsAnsweredFromTheActor) {
  Fixture f;
  struct Case {
    rpc::RpcRequest request;
    rpc::RpcResponse expected;
  };
  const Case cases[] = {
      {R::GetNextHopIfName{kDest}, P::StringResult{"eth0"}},
      {R::GetNextHop{kDest}, P::HashResult{kVia}},
      {R::RequestPath{kDest, 2.0}, P::BoolResult{true}},
      {R::GetFirstHopTimeout{kDest}, P::FloatResult{6.5}},
      {R::GetLinkCount{}, P::IntResult{4}},
      {R::GetPacketRssi{Bytes(32, 0xaa)}, P::FloatResult{-80.5}},
      {R::GetPacketSnr{Bytes(32, 0xaa)}, P::FloatResult{7.25}},
      {R::GetPacketQ{Bytes(32, 0xaa)}, P::FloatResult{}},
      {R::IsBlackholed{kIdent}, P::BoolResult{true}},
      {R::DropPath{kDest}, P::Ok{}},
      {R::DropAllVia{kVia}, P::IntResult{2}},
      {R::DropPathTable{}, P::IntResult{5}},
      {R::DropRecentAnnounces{}, P::IntResult{6}},
      {R::DropAnnounceQueues{}, P::Ok{}},
      {R::BlackholeIdentity{kIdent, std::nullopt, std::nullopt}, P::Ok{}},
      // The actor found nothing to remove; the reply is still Ok.
      {R::UnblackholeIdentity{kIdent}, P::Ok{}},
      {R::DestinationDataUsed{kDest}, P::BoolResult{true}},
      {R::DestinationDataRetain{kDest}, P::BoolResult{true}},
      {R::IdentityDataRetain{kIdent}, P::BoolResult{false}},
      {R::DestinationDataUnretain{kDest}, P::BoolResult{true}},
      {R::GetRateTable{}, P::RateTable{{rpc::RateTableEntry{kDest, 2.0, 3.0, 1, 0.0, {1.5, 2.5}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rpc::to_string(c.request));
    EXPECT_EQ(f.ask(c.request).first, c.expected);
  }
  // Over the whole table one request asks for a path, so exactly one entry must be here. A second
  // one would mean that path lookups are sent twice or that another request kind triggers them.
  EXPECT_EQ(f.actor.path_requests, std::vector<wire::DestHash>{dest_of(kDest)});
}

TEST(RpcServerAnswers, PathTableRowsAndTheHopFilter) {
  Fixture f;
  auto all = f.ask(R::GetPathTable{}).first;
  const auto* rows = all.get_if<P::PathTable>();
  ASSERT_NE(rows, nullptr) << rpc::to_string(all);
  ASSERT_EQ(rows->rows.size(), 2u);
  // The near row has 0 hops, which must arrive as the number 0. The next line checks the other
  // edge: a row without a next hop has an absent `via`, not sixteen zero bytes.
  EXPECT_EQ(rows->rows[0], (rpc::PathTableEntry{kDest, 1700000000.5, kVia, 0, 1700600000.0, "eth0"}));
  EXPECT_EQ(rows->rows[1].via, std::nullopt);
  // A row with exactly max_hops stays; one beyond goes.
  for (const auto& [max_hops, count] : {std::pair<int, std::size_t>{0, 1}, {8, 1}, {9, 2}}) {
    auto r = f.ask(R::GetPathTable{static_cast<std::uint8_t>(max_hops)}).first;
    ASSERT_TRUE(r.is<P::PathTable>());
    EXPECT_EQ(r.get_if<P::PathTable>()->rows.size(), count) << max_hops;
  }
}

// Checks the join of two sources: traffic figures come from the routing actor, access-code figures
// from the control map, matched by interface id. Id 3 is registered with a code and id 4 without
// one, so both outcomes are seen in a single reply.
TEST(RpcServerAnswers, InterfaceRowsTakeTheAccessCodeFiguresOfTheirInterface) {
  Fixture f;
  node::InterfaceControlMetadata coded;
  coded.ifac_size = 16;
  coded.network_name = "testnet";
  coded.ifac_key = std::make_shared<const identity::ifac::IfacKey>(identity::ifac::derive_ifac_key("testnet", "pw"));
  f.controls.insert(3, std::move(coded));
  node::InterfaceControlMetadata uncoded;  // registered, without an access code
  f.controls.insert(4, std::move(uncoded));

  auto with = f.ask(R::GetInterfaceStats{}).first;
  const auto* rows = with.get_if<P::InterfaceStats>();
  ASSERT_NE(rows, nullptr) << rpc::to_string(with);
  ASSERT_EQ(rows->rows.size(), 2u);
  const auto& a = rows->rows[0];
  EXPECT_EQ(a.id, 3u);
  EXPECT_EQ(a.mode, "Gateway");
  EXPECT_EQ(a.mtu, 1064u);
  EXPECT_EQ(a.ifac_size, 16u);
  EXPECT_EQ(a.ifac_netname, "testnet");
  // Derives the key a second time from the same name and passphrase and signs with it, instead of
  // reading it back from the map. The comparison holds because derivation and signature give the
  // same bytes for the same input.
  const auto key = identity::ifac::derive_ifac_key("testnet", "pw");
  const auto sig = identity::ifac::ifac_signature(key.span()).value();
  EXPECT_EQ(a.ifac_signature, Bytes(sig.begin(), sig.end()));
  EXPECT_EQ(a.clients, std::nullopt);
  // Registered but without a code: the size and signature must be absent and not zero or empty
  // bytes. The client and blocked counts still arrive, as they come from the actor's inspection
  // snapshot and not from the control map.
  const auto& b = rows->rows[1];
  EXPECT_EQ(b.ifac_size, std::nullopt);
  EXPECT_EQ(b.ifac_signature, std::nullopt);
  EXPECT_EQ(b.clients, 2u);
  EXPECT_EQ(b.blocked_ips, 1u);

  // Without the control map the three columns stay empty.
  auto without = f.ask(R::GetInterfaceStats{}, false).first;
  ASSERT_TRUE(without.is<P::InterfaceStats>());
  EXPECT_EQ(without.get_if<P::InterfaceStats>()->rows[0].ifac_signature, std::nullopt);
  EXPECT_EQ(without.get_if<P::InterfaceStats>()->rows[0].ifac_size, std::nullopt);
}

// Tests the lookup by itself, without server or actor. An unknown id gives the default value, the
// same as an interface with no figures. With a key but no network name, size and signature are
// still filled in and the name alone stays empty.
TEST(InterfaceIfacStatsLookup, UnknownIdsAndInterfacesWithoutANetworkName) {
  node::InterfaceControls controls;
  EXPECT_EQ(node::InterfaceIfacStats::lookup(controls, 9), node::InterfaceIfacStats{});
  node::InterfaceControlMetadata m;
  m.ifac_size = 8;
  m.ifac_key = std::make_shared<const identity::ifac::IfacKey>(identity::ifac::derive_ifac_key(std::nullopt, "pw"));
  controls.insert(1, std::move(m));
  const auto stats = node::InterfaceIfacStats::lookup(controls, 1);
  EXPECT_EQ(stats.ifac_size, 8u);
  EXPECT_EQ(stats.ifac_netname, std::nullopt);
  const auto key = identity::ifac::derive_ifac_key(std::nullopt, "pw");
  EXPECT_EQ(stats.ifac_signature, identity::ifac::ifac_signature(key.span()));
}

// Covers both directions: how the actor's rows become reply entries, and how a client's absolute
// expiry and reason text become the relative ttl, reason and label that the actor receives.
TEST(RpcServerAnswers, BlackholeRowsAndArguments) {
  Fixture f;
  auto list = f.ask(R::GetBlackholedIdentities{}).first;
  const auto* rows = list.get_if<P::BlackholeList>();
  ASSERT_NE(rows, nullptr) << rpc::to_string(list);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0], (rpc::BlackholeEntry{kIdent, std::nullopt, 1100.0, "rate_limit"}));
  EXPECT_EQ(rows->rows[1], (rpc::BlackholeEntry{kVia, kDest, std::nullopt, "spam"}));

  // The deterministic runtime's wall clock starts at 1,700,000,000 s.
  struct Case {
    std::optional<double> until;
    std::optional<std::string> reason;
    std::optional<double> ttl;
    transport::BlackholeReason parsed;
  };
  // The ttl is the expiry minus the present wall time: 1700000100 - 1700000000 = 100.0. An expiry
  // in the past would be negative and is raised to 0.001, so the entry is still sent but soon
  // ends. No expiry gives no ttl. The exact comparison works because the actor answers at once and
  // virtual time stands still between cases.
  const Case cases[] = {
      {1700000100.0, "Rate_Limit", 100.0, transport::BlackholeReason::RateLimit},
      {1600000000.0, "spam", 0.001, transport::BlackholeReason::Manual},  // already past
      {std::nullopt, std::nullopt, std::nullopt, transport::BlackholeReason::Manual},
  };
  for (const auto& c : cases) {
    // Emptied before each case so that the one recorded query belongs to the request just sent.
    f.actor.queries.clear();
    EXPECT_EQ(f.ask(R::BlackholeIdentity{kIdent, c.until, c.reason}).first, rpc::RpcResponse(P::Ok{}));
    ASSERT_EQ(f.actor.queries.size(), 1u);
    const auto& q = std::get<Q::BlackholeIdentity>(f.actor.queries[0].value);
    EXPECT_EQ(q.hash, ident_of(kIdent));
    EXPECT_EQ(q.ttl, c.ttl);
    EXPECT_EQ(q.reason, c.parsed);
    // The label is the text as the client sent it, letter case included. "spam" is thus kept even
    // though the parsed reason falls back to Manual, and "Rate_Limit" is not rewritten to the
    // enum's own name.
    EXPECT_EQ(q.reason_label, c.reason);
  }

  // An expiry that is no number is refused, not stored as an entry that never applies.
  f.actor.queries.clear();
  EXPECT_EQ(f.ask(R::BlackholeIdentity{kIdent, std::nan(""), std::nullopt}).first,
            rpc::RpcResponse(P::Error{"invalid blackhole expiry in RPC request"}));
  // The refusal happens before the channel is touched: the actor recorded nothing.
  EXPECT_TRUE(f.actor.queries.empty());
}

// A reason text always gives a reason: unknown words, and the empty text, are manual.
TEST(BlackholeReasonParse, EveryTextGivesAReason) {
  using BR = transport::BlackholeReason;
  // Letter case is ignored and the underscore may be left out, so "RateLimit" and "rate_limit" are
  // equal. A hyphen is not treated like an underscore, which is why "rate-limit" ends up as
  // Manual.
  const std::pair<std::string_view, BR> cases[] = {
      {"malformed", BR::Malformed},        {"MALFORMED", BR::Malformed},
      {"rate_limit", BR::RateLimit},       {"RateLimit", BR::RateLimit},
      {"protocol_violation", BR::ProtocolViolation}, {"PROTOCOLVIOLATION", BR::ProtocolViolation},
      {"manual", BR::Manual},              {"", BR::Manual},
      {"rate-limit", BR::Manual},          {"spam", BR::Manual},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(transport::parse_blackhole_reason(text), reason) << text;
  EXPECT_EQ(transport::blackhole_reason_name(BR::ProtocolViolation), "protocol_violation");
}

// Length is the one thing checked in a hash argument: more bytes than needed are cut, fewer are
// refused. The refusals must come before a message goes to the actor, which the empty lists at the
// end confirm.
TEST(RpcServerAnswers, HashArgumentsAreCheckedBeforeAnyQuery) {
  Fixture f;
  Bytes long_dest = kDest;
  long_dest.insert(long_dest.end(), {9, 9, 9, 9});  // 20 bytes: the first 16 are used
  EXPECT_EQ(f.ask(R::GetNextHop{long_dest}).first, rpc::RpcResponse(P::HashResult{kVia}));
  ASSERT_EQ(f.actor.queries.size(), 1u);
  EXPECT_EQ(std::get<Q::GetNextHop>(f.actor.queries[0].value).dest, dest_of(kDest));
  f.actor.queries.clear();

  // Lengths sit just under the limit where that matters: 15 bytes where 16 are needed, and 31 for
  // a packet hash, which needs 32. The error names which kind of hash was wrong, so the same short
  // value gives different texts in different requests.
  const std::pair<rpc::RpcRequest, std::string> refused[] = {
      {R::GetNextHop{Bytes(15, 1)}, "invalid destination hash in RPC request"},
      {R::RequestPath{Bytes(15, 1), 1.0}, "invalid destination hash in RPC request"},
      {R::GetPacketSnr{Bytes(31, 1)}, "invalid packet hash in RPC request"},
      {R::DropAllVia{Bytes(3, 1)}, "invalid transport hash in RPC request"},
      {R::IsBlackholed{Bytes{}}, "invalid identity hash in RPC request"},
  };
  for (const auto& [request, text] : refused) EXPECT_EQ(error_text(f.ask(request).first), text);
  EXPECT_TRUE(f.actor.queries.empty());
  EXPECT_TRUE(f.actor.path_requests.empty());
}

// Walks through the ways a query can fail: wrong answer kind, no answer in time, reply sender
// dropped, no room in the channel, and channel closed. Each text contains the operation's name, so
// a client can tell which query failed.
TEST(RpcServerAnswers, ActorFailuresNameTheirOperation) {
  {
    Fixture f;
    // A flag is a valid answer to other questions but not to a count or a table. The server must
    // notice the mismatch and report it rather than convert the value.
    f.actor.answer = [](const Q&) { return std::optional<A>(A::Flag{true}); };
    EXPECT_EQ(error_text(f.ask(R::GetLinkCount{}).first),
              "transport actor returned an unexpected response to link count query");
    EXPECT_EQ(error_text(f.ask(R::GetPathTable{}).first),
              "transport actor returned an unexpected response to path table query");
  }
  {
    // Silent: the answer is awaited for exactly the rest of the 5 s.
    Fixture f;
    f.actor.answer = [](const Q&) { return std::optional<A>(); };
    auto [r, took] = f.ask(R::GetRateTable{});
    EXPECT_EQ(error_text(r), "transport actor failed rate table query: response timed out");
    // Exactly 5 s, not merely about that. Putting the query into the channel took no virtual time,
    // so the whole limit was left for the answer.
    EXPECT_EQ(took, 5s);
  }
  {
    // The reply sender dropped without an answer.
    Fixture f;
    f.actor.answer = [](const Q&) { return std::optional<A>(); };
    auto task = f.rt.spawn(rpc_server::process_rpc_request(R::GetLinkCount{}, f.backend(), f.clock));
    // Lets the request get as far as the actor, which parks its reply sender. Without this the
    // vector would still be empty and clearing it would drop nothing.
    f.rt.run_until_idle();
    ASSERT_EQ(f.actor.held.size(), 1u);
    f.actor.held.clear();
    EXPECT_EQ(error_text(task.join_blocking().value()),
              "transport actor failed link count query: response channel closed without an answer");
  }
  {
    // Nobody takes from the channel: the send waits 5 s for room.
    Runtime rt(Runtime::Deterministic{.seed = 3});
    // One slot and no actor. The Tick below fills that slot, so the next send must wait. `rx`
    // stays in scope on purpose: while it lives the channel is full but open, which is a different
    // failure from the closed channel tested afterwards.
    auto [tx, rx] = platform::mpsc::channel<TransportMessage>(1).value();
    ASSERT_TRUE(tx.try_send(TransportMessage::Tick{}).has_value());
    const auto start = rt.manual_clock().now();
    auto task = rt.spawn(rpc_server::process_rpc_request(R::GetLinkCount{}, rpc_server::RpcBackend{tx, std::nullopt},
                                                         rt.manual_clock()));
    EXPECT_EQ(error_text(task.join_blocking().value()), "transport actor failed link count query: request enqueue timed out");
    EXPECT_EQ(rt.manual_clock().now() - start, 5s);
    // The actor is gone.
    { auto gone = std::move(rx); }
    // The receiver was destroyed just above, so the send fails at once with its own text and does
    // not run into the 5 s enqueue limit.
    auto closed = rt.spawn(rpc_server::process_rpc_request(R::GetLinkCount{}, rpc_server::RpcBackend{tx, std::nullopt},
                                                           rt.manual_clock()));
    EXPECT_EQ(error_text(closed.join_blocking().value()), "transport actor failed link count query: query channel is closed");
  }
}

TEST(RpcServerAnswers, PathRequestTimeouts) {
  Fixture f;
  // An empty value makes the actor hold the wait open. The false replies below therefore come from
  // the server's timeout and not from an answer of the actor.
  f.actor.path_found.reset();  // no path turns up
  struct Case {
    std::optional<double> timeout;
    platform::Duration waited;
  };
  // Zero and negative timeouts are raised to 100 ms, so the wait still takes place. A missing
  // timeout means 5 s, and 2.5 is kept with its fraction as 2500 ms. Running out of time is an
  // ordinary false, not an error.
  const Case waits[] = {{0.0, 100ms}, {-3.0, 100ms}, {std::nullopt, 5s}, {2.5, 2500ms}};
  for (const auto& c : waits) {
    auto [r, took] = f.ask(R::RequestPath{kDest, c.timeout});
    EXPECT_EQ(r, rpc::RpcResponse(P::BoolResult{false})) << rpc::to_string(r);
    EXPECT_EQ(took, c.waited);
  }
  f.actor.path_requests.clear();
  // Infinities and NaN are not finite. 1e300 is finite but far larger than a clock duration can
  // hold, so it needs the range check as well; converting it unchecked would overflow.
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    EXPECT_EQ(error_text(f.ask(R::RequestPath{kDest, bad}).first), "invalid timeout: must be finite and representable");
  }
  EXPECT_TRUE(f.actor.path_requests.empty());
  // The actor drops the wait without an answer.
  auto task = f.rt.spawn(rpc_server::process_rpc_request(R::RequestPath{kDest, 10.0}, f.backend(), f.clock));
  // The request must be waiting at the actor before the senders are dropped. Dropping them ends
  // the wait with an error well before its 10 s, whereas the timeout cases above gave a plain
  // false.
  f.rt.run_until_idle();
  f.actor.held_paths.clear();
  EXPECT_EQ(error_text(task.join_blocking().value()),
            "transport actor failed path request: response channel closed without an answer");
}

// --- over sockets ---------------------------------------------------------------------------------

std::string unique_name(std::string_view what) {
  // Six random bytes become 12 hex digits. Abstract socket names are shared between processes and
  // not tied to a directory, so test runs going on side by side need different names.
  Bytes r(6);
  crypto::fill_random(r);
  return "cvn-test-" + std::string(what) + "-" + platform::hex::encode(r);
}

// The control socket of a test instance, with its leading NUL.
std::string control_socket(const std::string& instance) { return node::shared_unix_rpc_socket_path(instance); }

using Result = std::expected<rpc::RpcResponse, rpc::RpcError>;

// Socket, key and request are taken by value because a coroutine may run after the caller's
// temporaries are gone. The clock is a reference and must outlive the task. Copying by iterator
// keeps the leading NUL of an abstract name.
asio::awaitable<Result> ask_unix(std::string socket, Bytes key, rpc::RpcRequest request, const platform::Clock& clock) {
  Bytes path(socket.begin(), socket.end());
  co_return co_await rpc::connect_unix_and_request(std::move(path), key, std::move(request), 5s, clock);
}

// Reads everything until the peer closes; the bytes, or nullopt when the read failed.
asio::awaitable<std::optional<Bytes>> drain(platform::UnixStream& s) {
  // A read of 0 bytes is the orderly end of the stream; a failed read gives nullopt instead. Tests
  // use the difference: an empty result proves that the server closed without sending anything
  // more, which a reset would not show.
  Bytes all;
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Reads the server's first frame and nothing else, so the caller decides what follows: stay
// silent, answer at once, or keep the frame and answer later.
asio::awaitable<std::optional<Bytes>> challenge_of(platform::UnixStream& s) {
  auto f = co_await rpc::read_mp_frame(s, rpc::kHandshakeFrameLimit);
  if (!f) co_return std::nullopt;
  co_return *f;
}

// The client's half of the handshake with the right key, after the server's challenge frame `m1`
// was read; false when the server broke it off.
asio::awaitable<bool> answer_challenge(platform::UnixStream& s, Bytes m1) {
  // Skips the 11 bytes of "#CHALLENGE#" to get the part that has to be answered. The frame must be
  // at least that long or the range would be invalid; callers pass the frame that challenge_of
  // read from the server.
  const Bytes message(m1.begin() + 11, m1.end());
  const Bytes answer = rpc::compute_legacy_auth_response_for(true, kKey, message);
  if (!co_await rpc::write_mp_frame(s, answer)) co_return false;
  auto welcome = co_await rpc::read_mp_frame(s, rpc::kHandshakeFrameLimit);
  // Anything but the exact welcome counts as a refusal, including the failure text the server
  // writes for a wrong key.
  if (!welcome || *welcome != text_bytes("#WELCOME#")) co_return false;
  // The second half swaps the roles: now the client challenges the server with a fresh message.
  // The handshake is complete for the server when this half is done too, so stopping after the
  // first welcome would leave the connection under the handshake limit.
  const Bytes m2 = rpc::new_legacy_challenge();
  Bytes ours = text_bytes("#CHALLENGE#");
  ours.insert(ours.end(), m2.begin(), m2.end());
  if (!co_await rpc::write_mp_frame(s, ours)) co_return false;
  // The server's answer is taken off the stream but not checked, since these tests are about the
  // server's behaviour. It has to be read, or it would later be mistaken for the reply to a
  // request.
  if (!co_await rpc::read_mp_frame(s, rpc::kHandshakeFrameLimit)) co_return false;
  const Bytes welcome_back = text_bytes("#WELCOME#");
  co_return (co_await rpc::write_mp_frame(s, welcome_back)).has_value();
}

// Both halves in one go. They are separate functions so that a test can do other things between
// challenge and answer, as the tests with a full server do.
asio::awaitable<bool> authenticate(platform::UnixStream& s) {
  auto m1 = co_await challenge_of(s);
  if (!m1) co_return false;
  co_return co_await answer_challenge(s, std::move(*m1));
}

// A link-count request on a stream past its handshake: the answer as text, or what went wrong.
asio::awaitable<std::string> ask_on(platform::UnixStream& s) {
  const rpc::RpcRequest request = R::GetLinkCount{};
  // The request object is kept after encoding because decoding the reply takes it as well.
  // Failures come back as text, so a caller can put either outcome straight into the string it
  // compares.
  const Bytes encoded = rpc::encode_request(request).value();
  if (!co_await rpc::write_mp_frame(s, encoded)) co_return "write failed";
  auto frame = co_await rpc::read_mp_frame(s, rpc::kResponseFrameLimit);
  if (!frame) co_return frame.error().message();
  auto answer = rpc::decode_response_for_request(*frame, request);
  co_return answer ? rpc::to_string(*answer) : answer.error().message();
}

// A Unix server of a test instance on the fixture's runtime, stopped by `stop`.
struct UnixServer {
  std::string instance = unique_name("rpc");
  // Built from `instance`, so it must be declared after it.
  std::string socket = control_socket(instance);
  platform::ShutdownSignal stop;
  platform::JoinHandle<void> task;

  // Returns once the runtime is idle, so the listener is already bound when a test connects.
  // Declare the fixture before the server: the task and its backend run on the fixture's runtime
  // and clock.
  void start(Fixture& f) {
    task = f.rt.spawn(control::unix_control_listener_task(socket, crypto::SecretBytes(kKey), f.backend(), stop, f.clock));
    f.rt.run_until_idle();
  }
};

// A client that connects after `delay`, goes silent at the challenge or after the handshake, and
// reports what it read after that and how long its connection lasted.
asio::awaitable<std::string> silent_client(std::string socket, bool authenticated, platform::Duration delay,
                                           const ManualClock& clock) {
  if (delay > platform::Duration::zero()) co_await platform::sleep(delay, clock);
  // Taken after the delay and before connecting, so the reported time is the connection's own
  // lifetime. A client that starts at 10 s and is cut at 15 s reports 5000 ms.
  const auto start = clock.now();
  auto s = co_await platform::UnixStream::connect(socket);
  if (!s) co_return "connect failed";
  bool ok = false;
  if (authenticated) {
    ok = co_await authenticate(*s);
  } else {
    auto challenge = co_await challenge_of(*s);
    ok = challenge.has_value();
  }
  if (!ok) co_return "no handshake";
  auto rest = co_await drain(*s);
  std::ostringstream out;
  // 999 marks a failed read. It cannot be confused with the expected "0 bytes", which stands for
  // an orderly close with nothing sent.
  out << (rest ? rest->size() : 999) << " bytes after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count() << " ms";
  co_return out.str();
}

// A client silent at the challenge is cut when its handshake has taken 5 s; one silent after the
// handshake, when its connection has lasted 30 s.
TEST(RpcServerConnections, SilentClientsAreCutAtTheHandshakeOrTheConnectionLimit) {
  Fixture f;
  UnixServer server;
  server.start(f);
  // Both clients run side by side on one virtual timeline. The joins follow the order in which the
  // cuts are due, 5 s and then 30 s, and the handshake itself takes no virtual time.
  auto at_challenge = f.rt.spawn(silent_client(server.socket, false, 0s, f.clock));
  auto after_handshake = f.rt.spawn(silent_client(server.socket, true, 0s, f.clock));
  EXPECT_EQ(at_challenge.join_blocking().value(), "0 bytes after 5000 ms");
  EXPECT_EQ(after_handshake.join_blocking().value(), "0 bytes after 30000 ms");
  // Ties the literal times in the expected strings to the server's constants. Whoever changes a
  // limit gets a compile error here that points at this test.
  static_assert(rpc_server::kHandshakeLimit == 5s && rpc_server::kConnectionLimit == 30s);
  // The server goes on serving.
  auto next = f.rt.spawn(ask_unix(server.socket, kKey, R::GetLinkCount{}, f.clock));
  auto r = next.join_blocking().value();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, rpc::RpcResponse(P::IntResult{4}));
  server.stop.trigger();
  (void)server.task.join_blocking();
}

// The server keeps its connections' limits with one timer, set for the earliest. A client that
// arrives while that timer waits for a later limit (another's 30 s) is still cut at its own 5 s, and
// the earlier client at its 30 s.
TEST(RpcServerConnections, AClientArrivingWhileTheServerWaitsForALaterLimitIsCutAtItsOwn) {
  Fixture f;
  UnixServer server;
  server.start(f);
  // The timeline: this client connects at 0 s and has proved the key, so its limit is 30 s. The
  // next arrives at 10 s and is due at 15 s, the last at 12 s and due at 17 s. The timer must be
  // brought forward for the second, then set to 17 s, then back to 30 s.
  auto first = f.rt.spawn(silent_client(server.socket, true, 0s, f.clock));
  auto later = f.rt.spawn(silent_client(server.socket, false, 10s, f.clock));
  auto last = f.rt.spawn(silent_client(server.socket, false, 12s, f.clock));
  EXPECT_EQ(later.join_blocking().value(), "0 bytes after 5000 ms");
  EXPECT_EQ(last.join_blocking().value(), "0 bytes after 5000 ms");
  EXPECT_EQ(first.join_blocking().value(), "0 bytes after 30000 ms");
  server.stop.trigger();
  (void)server.task.join_blocking();
}

// Over a connection, a query the routing actor leaves unanswered gets the answer limit's error 5 s
// after it was asked, with no timer of the connection's own: also a second one asked while the
// first waits, and one asked once the server's timer is set for its connection's 30 s.
TEST(RpcServerConnections, UnansweredQueriesAreRepliedToAtTheirAnswerLimit) {
  Fixture f;
  f.actor.answer = [](const Q&) { return std::optional<A>(); };  // held, never answered
  UnixServer server;
  server.start(f);
  // Connects after `delay`, authenticates, waits `pause`, then asks.
  auto asker = [](std::string socket, platform::Duration delay, platform::Duration pause,
                  const ManualClock& clock) -> asio::awaitable<std::string> {
    co_await platform::sleep(delay, clock);
    auto s = co_await platform::UnixStream::connect(socket);
    if (!s || !co_await authenticate(*s)) co_return "no handshake";
    co_await platform::sleep(pause, clock);
    // Measured from the request and not from the connection, so delay and pause do not count
    // towards the expected 5000 ms.
    const auto asked = clock.now();
    auto reply = co_await ask_on(*s);
    co_return reply + " after " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - asked).count()) + " ms";
  };
  const std::string timed_out = "Error(\"transport actor failed link count query: response timed out\") after 5000 ms";
  // This query is asked at 0 s and due at 5 s; the one below is asked at 2 s and due at 7 s. Their
  // waits overlap, so a limit kept for one query at a time would answer the second at the wrong
  // moment.
  auto first = f.rt.spawn(asker(server.socket, 0s, 0s, f.clock));
  auto second = f.rt.spawn(asker(server.socket, 2s, 0s, f.clock));
  EXPECT_EQ(first.join_blocking().value(), timed_out);
  EXPECT_EQ(second.join_blocking().value(), timed_out);
  // Past the 5 s of its handshake, the server's timer waits for this connection's 30 s.
  auto late = f.rt.spawn(asker(server.socket, 0s, 6s, f.clock));
  // Starts at 7 s, when the second asker is done, and asks at 13 s. The error is due at 18 s, long
  // before the connection's own end at 37 s. A server that slept until that later limit would
  // leave the query without a reply.
  EXPECT_EQ(late.join_blocking().value(), timed_out);
  server.stop.trigger();
  (void)server.task.join_blocking();
}

// Once every client has proved the key, the 65th connection is closed without a byte; a slot that
// frees serves the next client.
TEST(RpcServerConnections, SixtyFifthConnectionIsClosedWithoutAByteWhenAllHaveProvedTheKey) {
  Fixture f;
  UnixServer server;
  server.start(f);
  platform::log::MemorySink sink(platform::log::Level::Warn);
  // The coroutine lambda captures nothing and receives its data as parameters, which are copied or
  // bound into the coroutine frame. The closure object is a temporary that dies at the end of this
  // statement, so captured values would dangle once the task runs.
  auto outcome = f.rt.spawn([](std::string socket, const ManualClock& clock) -> asio::awaitable<std::string> {
    std::vector<platform::UnixStream> waiting;
    for (std::size_t i = 0; i < rpc_server::kMaxConnections; ++i) {
      auto s = co_await platform::UnixStream::connect(socket);
      if (!s) co_return "connect failed";
      if (!co_await authenticate(*s)) co_return "no handshake for " + std::to_string(i);
      waiting.push_back(std::move(*s));
    }
    std::ostringstream out;
    // Connecting succeeds even though the server is full, since the kernel completes it from the
    // listen queue. The refusal shows up as an immediate end of stream, before a challenge is
    // sent.
    auto extra = co_await platform::UnixStream::connect(socket);
    if (!extra) co_return "extra connect failed";
    auto got = co_await drain(*extra);
    out << "65th: " << (got ? std::to_string(got->size()) + " bytes" : std::string("read error"));
    // One waiting client leaves; its slot serves the next client.
    waiting.pop_back();
    Bytes path(socket.begin(), socket.end());
    rpc::RpcRequest request = R::GetLinkCount{};
    auto r = co_await rpc::connect_unix_and_request(std::move(path), kKey, std::move(request), 5s, clock);
    out << "; next: " << (r ? rpc::to_string(*r) : r.error().message());
    co_return out.str();
  }(server.socket, f.clock));
  EXPECT_EQ(outcome.join_blocking().value(), "65th: 0 bytes; next: IntResult(4)");
  // Exactly one warning: the extra connection caused it, and the client that took the freed slot
  // must not cause another.
  EXPECT_EQ(sink.count("Unix RPC server full: every connection is past its handshake, new connection closed"), 1u);
  server.stop.trigger();
  (void)server.task.join_blocking();
}

// With every slot taken, a new connection takes the place of the oldest one still at the
// challenge; a client that has proved the key keeps its place, however old.
TEST(RpcServerConnections, AFullServerClosesTheOldestConnectionStillInItsHandshake) {
  Fixture f;
  UnixServer server;
  server.start(f);
  platform::log::MemorySink sink(platform::log::Level::Warn);
  auto outcome = f.rt.spawn([](std::string socket) -> asio::awaitable<std::string> {
    std::vector<platform::UnixStream> held;
    std::vector<Bytes> challenges;
    for (std::size_t i = 0; i < rpc_server::kMaxConnections; ++i) {
      auto s = co_await platform::UnixStream::connect(socket);
      if (!s) co_return "connect failed";
      bool ok = false;
      if (i == 0) {
        ok = co_await authenticate(*s);  // the oldest has proved the key
        // An empty entry for the authenticated client keeps `challenges` and `held` aligned, so
        // the same index finds a stream and its challenge. The third client's entry is used
        // further down.
        challenges.emplace_back();
      } else {
        auto challenge = co_await challenge_of(*s);
        ok = challenge.has_value();
        if (ok) challenges.push_back(std::move(*challenge));
      }
      if (!ok) co_return "no handshake for " + std::to_string(i);
      held.push_back(std::move(*s));
    }
    std::ostringstream out;
    // At this point entry 0 is the oldest but has proved the key, so entry 1 is the oldest one
    // still in its handshake and has to give way. The new connection is served at once and gets
    // its challenge.
    auto extra = co_await platform::UnixStream::connect(socket);
    if (!extra) co_return "extra connect failed";
    auto challenge = co_await challenge_of(*extra);
    out << "65th: " << (challenge ? "challenged" : "closed");
    // The challenge was already read from this stream, so 0 bytes means that the server closed it
    // and wrote nothing as a farewell.
    auto second = co_await drain(held[1]);
    out << "; oldest at the challenge: " << (second ? std::to_string(second->size()) + " bytes" : std::string("read error"));
    // The proved client and the next one at the challenge are still served.
    const std::string proved = co_await ask_on(held[0]);
    out << "; proved: " << proved;
    // Finishes a handshake that was left open while the server was full, using the challenge saved
    // earlier. It succeeds only if making room closed one connection and left the next oldest
    // alone.
    if (!co_await answer_challenge(held[2], challenges[2])) co_return out.str() + "; third: no handshake";
    const std::string third = co_await ask_on(held[2]);
    out << "; third: " << third;
    co_return out.str();
  }(server.socket));
  EXPECT_EQ(outcome.join_blocking().value(),
            "65th: challenged; oldest at the challenge: 0 bytes; proved: IntResult(4); third: IntResult(4)");
  EXPECT_EQ(sink.count("Unix RPC server full: closed the oldest connection still in its handshake"), 1u);
  server.stop.trigger();
  (void)server.task.join_blocking();
}

// Keeps one connection that reads the challenge and never answers, reconnecting a moment after
// the server closes it, until told to stop.
struct Flood {
  // Shared by pointer between the peers and the test, which sets `stop` and reads the two
  // counters. It must stay alive until the peer tasks have ended.
  bool stop = false;
  std::size_t connected = 0;
  std::size_t closed = 0;
};

// Each round connects, reads until the server closes, and connects again. Draining takes in the
// challenge as well, so the peer behaves like a client that listens but does not reply. A failed
// connect ends the peer for good.
asio::awaitable<void> silent_peer(std::string socket, Flood* flood, const ManualClock& clock) {
  while (!flood->stop) {
    auto s = co_await platform::UnixStream::connect(socket);
    if (!s) co_return;
    ++flood->connected;
    (void)co_await drain(*s);
    ++flood->closed;
    // Gives virtual time a chance to pass between rounds. Without it a peer whose connection is
    // closed at once would reconnect again and again at the same instant.
    co_await platform::sleep(10ms, clock);
  }
}

// 64 peers that never answer the challenge, kept up by reconnecting, hold no slot a key holder
// needs: the status query and an attached program's control check are served round after round.
TEST(RpcServerConnections, SixtyFourSilentPeersLeaveTheStatusQueryAndAttachedProgramsServed) {
  Fixture f;
  UnixServer server;
  server.start(f);
  platform::log::MemorySink sink(platform::log::Level::Warn);
  Flood flood;
  std::vector<platform::JoinHandle<void>> peers;
  for (std::size_t i = 0; i < rpc_server::kMaxConnections; ++i)
    peers.push_back(f.rt.spawn(silent_peer(server.socket, &flood, f.clock)));
  // Lets the whole flood connect before the first query. The check below makes sure that the
  // server really is full, since otherwise the rounds would prove nothing.
  f.rt.run_until_idle();
  ASSERT_EQ(flood.connected, rpc_server::kMaxConnections);

  const auto credentials =
      SharedInstanceCredentials::create(kKey, SharedInstanceEndpoint{SharedInstanceEndpoint::Unix{server.instance}})
          .value();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Every slot is held by a silent peer at this point, so the query gets in by displacing one of
    // them and completes its handshake before it could be displaced itself.
    auto status = f.rt.spawn(ask_unix(server.socket, kKey, R::GetInterfaceStats{}, f.clock)).join_blocking().value();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_TRUE(status->is<P::InterfaceStats>()) << rpc::to_string(*status);
    // Credentials and clock go in as pointers because the lambda has no captures; both live in the
    // test body, which blocks here until the task is done.
    auto check = f.rt.spawn([](const SharedInstanceCredentials* c, const ManualClock* clock)
                                -> asio::awaitable<std::expected<void, SharedInstanceError>> {
                     co_return co_await c->check_control(*clock);
                   }(&credentials, &f.clock))
                     .join_blocking()
                     .value();
    EXPECT_TRUE(check.has_value()) << to_text(check.error());
    // The attached program's watchdog asks again 10 s later; the flood goes on meanwhile.
    f.rt.advance(shared_instance::kControlCheckPeriod);
  }
  flood.stop = true;
  // Shows that the flood kept going. Three rounds move the clock 30 s in total and a silent
  // handshake is cut after 5 s, so each peer has time for several rounds beyond the two asked for
  // here.
  EXPECT_GT(flood.closed, 2 * rpc_server::kMaxConnections);
  // Every crowded accept counts; the log sees the first few and then powers of two.
  std::size_t warnings = 0;
  for (const auto& r : sink.records())
    if (r.message.starts_with("Unix RPC server full: ")) ++warnings;
  EXPECT_GE(warnings, 1u);
  // The upper bound grows with the logarithm of the number of closes. With 384 closes, bit_width
  // gives 9, so at most 13 warnings are allowed. One line per crowded accept would break this
  // quickly.
  EXPECT_LE(warnings, 4u + static_cast<std::size_t>(std::bit_width(flood.closed)));
  server.stop.trigger();
  (void)server.task.join_blocking();
  // Peers may still be asleep or connected. Aborting them and running until idle unwinds their
  // coroutines while `flood` still exists, as it is destroyed before the fixture.
  for (auto& p : peers) p.abort();
  f.rt.run_until_idle();
}

// A timeout or an expiry that is no number reaches the server as sent and gets its refusal.
TEST(RpcServerConnections, NaNTimeoutAndExpiryFromTheWireAreRefusedWithNothingSent) {
  Fixture f;
  UnixServer server;
  server.start(f);
  // Goes through the real encoding, unlike the direct calls in the earlier tests. This shows that
  // NaN survives the wire and is refused by the server, not by the client's encoder.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<rpc::RpcRequest, std::string> cases[] = {
      {R::RequestPath{kDest, nan}, "invalid timeout: must be finite and representable"},
      {R::BlackholeIdentity{kIdent, nan, std::string("spam")}, "invalid blackhole expiry in RPC request"},
  };
  for (const auto& [request, text] : cases) {
    SCOPED_TRACE(text);
    const auto start = f.clock.now();
    auto r = f.rt.spawn(ask_unix(server.socket, kKey, request, f.clock)).join_blocking().value();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(error_text(*r), text);
    // No virtual time passed, so the refusal came from the argument check and not from a limit
    // running out.
    EXPECT_EQ(f.clock.now(), start);
  }
  EXPECT_TRUE(f.actor.queries.empty());
  EXPECT_TRUE(f.actor.path_requests.empty());
  server.stop.trigger();
  (void)server.task.join_blocking();
}

// Each hostile client is dropped; the client after it is served.
TEST(RpcServerConnections, HostileClientsAreDroppedWithoutDisturbingTheNext) {
  Fixture f;
  UnixServer server;
  server.start(f);
  // Runs the client half of the handshake, then writes `after` raw bytes.
  using Script = std::function<asio::awaitable<std::string>(platform::UnixStream&)>;
  // Builds a script that is a correct client up to the end of the handshake and then sends the
  // given bytes raw, including whatever length prefix they carry. The server thus sees the fault
  // in the request phase, from a peer that has proved the key.
  auto authenticated_then = [](Bytes after) -> Script {
    return [after](platform::UnixStream& s) -> asio::awaitable<std::string> {
      auto m1 = co_await challenge_of(s);
      if (!m1) co_return "no challenge";
      const Bytes message(m1->begin() + 11, m1->end());
      (void)co_await rpc::write_mp_frame(s, rpc::compute_legacy_auth_response_for(true, kKey, message));
      auto welcome = co_await rpc::read_mp_frame(s, 256);
      if (!welcome) co_return "no welcome";
      const Bytes m2 = rpc::new_legacy_challenge();
      Bytes ours = text_bytes("#CHALLENGE#");
      ours.insert(ours.end(), m2.begin(), m2.end());
      (void)co_await rpc::write_mp_frame(s, ours);
      (void)co_await rpc::read_mp_frame(s, 256);
      (void)co_await rpc::write_mp_frame(s, text_bytes("#WELCOME#"));
      (void)co_await s.write_all(after);
      auto rest = co_await drain(s);
      co_return rest ? std::to_string(rest->size()) + " bytes then closed" : "read error";
    };
  };
  Bytes deep = rpc::encode_frame(Bytes(200, 0x91)).value();  // 200 nested one-element arrays, never closed
  // The same 200 levels as above, but with a nil (0xc0) at the centre, so this value is complete.
  // One case tries the depth of a well-formed value, the other an input that ends too early.
  Bytes nested(200, 0x91);
  nested.push_back(0xc0);
  // Two cases send a length prefix with no body: 0x00000101 is 257, and 0x00100001 is 1,048,577,
  // one more than 1 MiB. The server must refuse on the announced length alone; waiting for the
  // body would last until a time limit.
  const std::pair<const char*, Script> cases[] = {
      {"oversized answer frame",
       [](platform::UnixStream& s) -> asio::awaitable<std::string> {
         if (!co_await challenge_of(s)) co_return "no challenge";
         (void)co_await s.write_all(hex("00000101"));
         auto rest = co_await drain(s);
         co_return rest ? std::to_string(rest->size()) + " bytes then closed" : "read error";
       }},
      {"request frame over 1 MiB", authenticated_then(hex("00100001"))},
      {"deeply nested request", authenticated_then(rpc::encode_frame(nested).value())},
      {"truncated nesting", authenticated_then(deep)},
      {"garbage request", authenticated_then(rpc::encode_frame(text_bytes("garbage")).value())},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    // The script is a parameter held in this coroutine's frame, so the closure and its captured
    // bytes stay alive while the inner coroutine runs. Awaiting a call on a temporary closure
    // would leave that coroutine with dangling captures.
    auto hostile = f.rt.spawn([](std::string socket, Script script) -> asio::awaitable<std::string> {
      auto s = co_await platform::UnixStream::connect(socket);
      if (!s) co_return "connect failed";
      co_return co_await script(*s);
    }(server.socket, script));
    EXPECT_EQ(hostile.join_blocking().value(), "0 bytes then closed");
    // Runs after every case on the same server, so a slot, a parser state or a task damaged by the
    // client before it would show up here.
    auto next = f.rt.spawn(ask_unix(server.socket, kKey, R::GetLinkCount{}, f.clock));
    auto r = next.join_blocking().value();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, rpc::RpcResponse(P::IntResult{4}));
  }
  // A wrong key: the server writes "#FAILURE#" and closes.
  auto wrong = f.rt.spawn(ask_unix(server.socket, text_bytes("not the key"), R::GetLinkCount{}, f.clock));
  auto refused = wrong.join_blocking().value();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<rpc::RpcError::AuthenticationFailed>()) << refused.error().message();
  server.stop.trigger();
  (void)server.task.join_blocking();
}

TEST(RpcServerConnections, ShutdownClosesAClientHalfWayThrough) {
  Fixture f;
  UnixServer server;
  server.start(f);
  auto client = f.rt.spawn([](std::string socket) -> asio::awaitable<std::string> {
    auto s = co_await platform::UnixStream::connect(socket);
    if (!s) co_return "connect failed";
    if (!co_await challenge_of(*s)) co_return "no challenge";
    auto rest = co_await drain(*s);
    co_return rest ? std::to_string(rest->size()) + " bytes then closed" : "read error";
  }(server.socket));
  // Brings the client to the point where it has the challenge and waits for more, so the shutdown
  // meets an open, half finished handshake.
  f.rt.run_until_idle();
  const auto start = f.clock.now();
  server.stop.trigger();
  EXPECT_EQ(client.join_blocking().value(), "0 bytes then closed");
  (void)server.task.join_blocking();
  EXPECT_EQ(f.clock.now(), start);  // at once, not at the 30 s cut
  // The abstract name is free again.
  auto rebound = f.rt.block_on(rpc_server::bind_unix_rpc_listener(server.socket));
  // Binding succeeds only if the stopped server has let go of its listener, since an abstract name
  // can have one holder at a time.
  EXPECT_TRUE(rebound.has_value());
}

// A server task aborted (not stopped) just as a client arrives: the client is connected from this
// thread, so the server's turn that unwinds it also finds the listener readable. No connection may
// outlive the server: with nobody left to keep its limits, one would hold the client forever.
TEST(RpcServerConnections, AServerAbortedAsAClientArrivesLeavesNoConnectionBehind) {
  Fixture f;
  UnixServer server;
  server.start(f);
  // A plain socket used from the test's own thread, with no turn of the runtime in between. The
  // connection is then waiting in the listen queue when the abort below takes effect.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  ASSERT_LT(server.socket.size(), sizeof(un.sun_path));
  std::memcpy(un.sun_path, server.socket.data(), server.socket.size());
  // The length covers exactly the bytes of the name. An abstract name is not NUL-terminated, so
  // passing the size of the whole structure would make the trailing zeros part of the name and the
  // connect would miss the server.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + server.socket.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&un), len), 0);
  server.task.abort();
  (void)server.task.join_blocking();
  f.rt.advance(60s);  // well past every limit a connection could have had
  // What the client sees: the end of the stream (or a reset), never a connection still open.
  std::size_t got = 0;
  std::string end = "still open";
  for (;;) {
    std::array<std::uint8_t, 256> buf{};
    // Does not block: a connection that is still open with nothing to read returns EAGAIN, which
    // leaves the verdict at "still open". A blocking read would hang the test in just the case it
    // is meant to detect.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // Bytes such as a challenge may have been sent before the abort. They are counted for the
    // failure message and skipped, since what matters is how the stream ends.
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || errno != EAGAIN) end = "closed";
    break;
  }
  ::close(fd);
  EXPECT_EQ(end, "closed") << got << " bytes read";
}

// --- binding ------------------------------------------------------------------------------------

TEST(RpcServerBinding, APathIsClearedOnlyWhenItHoldsAStaleSocket) {
  test::TempDir dir;
  // A runtime with real worker and blocking threads, as this test works on the file system and on
  // socket files rather than on virtual time.
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  rt.block_on([](std::string base) -> asio::awaitable<void> {
    // A regular file stays and the bind fails.
    const std::string file = base + "/regular";
    cvn::test::put_file(file, text_bytes("keep me"));
    auto on_file = co_await rpc_server::bind_unix_rpc_listener(file);
    EXPECT_FALSE(on_file.has_value());
    EXPECT_EQ(cvn::test::get_file(file), text_bytes("keep me"));
    // A live server's socket stays.
    const std::string live = base + "/live";
    auto first = co_await rpc_server::bind_unix_rpc_listener(live);
    EXPECT_TRUE(first.has_value());
    // The first listener is still held in `first`, so the path is in use and must be left alone.
    auto second = co_await rpc_server::bind_unix_rpc_listener(live);
    EXPECT_FALSE(second.has_value());
    // A socket file nobody accepts on any more is a leftover: cleared and bound again.
    { auto gone = std::move(first); }
    // Closing a listener does not remove its socket file. The test confirms that the leftover is
    // there, since the third bind would otherwise succeed without having cleared anything.
    auto st = platform::file::lstat(live);
    EXPECT_TRUE(st && st->type == platform::FileType::Socket);
    auto third = co_await rpc_server::bind_unix_rpc_listener(live);
    EXPECT_TRUE(third.has_value()) << (third ? "" : third.error().message());
  }(dir.path().string()));
  // The leading NUL of an abstract name is shown as the two characters \0, so it can be printed in
  // a log line. A file system path is shown unchanged.
  EXPECT_EQ(rpc_server::display_socket_path(control_socket("default")), "\\0cvn/default/rpc");
  EXPECT_EQ(rpc_server::display_socket_path("/run/x.sock"), "/run/x.sock");
}

// --- Python's clients and the system's socket table ----------------------------------------------

struct PeerRun {
  // Stays -1 when the process could not be started, which tells that case from a script that ran
  // and failed (1).
  int exit_code = -1;
  std::vector<std::string> lines;
};

asio::awaitable<PeerRun> run_peer(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/python3", CVN_RPC_PEER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  PeerRun out;
  auto child = co_await platform::ChildProcess::spawn(argv);
  if (!child) co_return out;
  auto stdout_pipe = child->take_stdout();
  std::string text;
  std::array<std::uint8_t, 4096> buf{};
  // Reads the output to its end before waiting for the process. In the other order, a child that
  // fills the pipe would block on writing while this side waits for it to exit.
  for (;;) {
    auto n = co_await stdout_pipe->read(buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto status = co_await child->wait();
  out.exit_code = status && status->success() ? 0 : 1;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.lines.push_back(line);
  co_return out;
}

// What Python prints for each request of its table, given the scripted actor's answers.
std::map<std::string, std::string> expected_python_replies() {
  // The b: prefix is how the peer script prints byte strings. The three texts match the constants
  // at the top of the file and must change along with them.
  const std::string dest = "b:000102030405060708090a0b0c0d0e0f";
  const std::string via = "b:11111111111111111111111111111111";
  const std::string ident = "b:22222222222222222222222222222222";
  const std::string near = "{'hash': " + dest + ", 'timestamp': 1700000000.5, 'via': " + via +
                           ", 'hops': 0, 'expires': 1700600000.0, 'interface': 'eth0'}";
  const std::string far = "{'hash': " + via + ", 'timestamp': 1700000000.5, 'via': None, 'hops': 9, "
                          "'expires': 1700600000.0, 'interface': 'eth0'}";
  // Some replies differ from what the actor said: the row with 9 hops is left out at a limit of 7,
  // unblackhole prints True although the actor answered false, and a blackhole row without a
  // source shows its own identity as the source. The interface statistics are missing here because
  // they are checked piece by piece.
  return {
      {"path_table_nil", "[" + near + ", " + far + "]"},
      {"path_table_7", "[" + near + "]"},
      {"rate_table", "[{'hash': " + dest +
                         ", 'rate': 2.0, 'last': 3.0, 'rate_violations': 1, 'blocked_until': 0.0, "
                         "'timestamps': [1.5, 2.5]}]"},
      {"next_hop_if_name", "'eth0'"},
      {"next_hop", via},
      {"request_path", "True"},
      {"request_path_nil", "True"},
      {"first_hop_timeout", "6.5"},
      {"link_count", "4"},
      {"packet_rssi", "-80.5"},
      {"packet_snr", "7.25"},
      {"packet_q", "None"},
      {"blackholed_identities", "{" + ident + ": {'source': " + ident + ", 'until': 1100.0, 'reason': 'rate_limit'}, " +
                                    via + ": {'source': " + dest + ", 'until': None, 'reason': 'spam'}}"},
      {"is_blackholed", "True"},
      {"drop_path", "True"},
      {"drop_all_via", "2"},
      {"drop_path_table", "5"},
      {"drop_recent_announces", "6"},
      {"drop_announce_queues", "True"},
      {"blackhole", "True"},
      {"blackhole_nil", "True"},
      {"unblackhole", "True"},
      {"destination_data_used", "True"},
      {"destination_data_retain", "True"},
      {"identity_data_retain", "False"},
      {"destination_data_unretain", "True"},
  };
}

// Each output line is a word, a name and the rest of the line. Lines starting with neither "reply"
// nor "keys" are reported as failures, so an exception text printed by the script is not lost.
void check_python_replies(const PeerRun& run) {
  auto expected = expected_python_replies();
  std::map<std::string, std::string> got;
  std::string keys;
  std::string stats;
  for (const auto& line : run.lines) {
    std::istringstream in(line);
    std::string word, name;
    in >> word >> name;
    std::string rest;
    // Reads on from where the two words ended, so the text starts with the separating space, which
    // is then removed. Spaces inside the reply are kept.
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (word == "keys") keys = rest;
    if (word == "reply" && name == "interface_stats") stats = rest;
    else if (word == "reply") got[name] = rest;
    else if (word != "keys") ADD_FAILURE() << line;
  }
  for (const auto& [name, text] : expected) EXPECT_EQ(got[name], text) << name;
  // Looking up with got[name] above adds an empty entry for a missing reply, which has already
  // failed on its text. This size check therefore catches the opposite case, a reply that the
  // table does not expect.
  EXPECT_EQ(got.size(), expected.size());
  // The second interface carries the blocked-address count as one key more.
  EXPECT_EQ(keys, "27,28");
  EXPECT_NE(stats.find("'name': 'TCPServerInterface[x]'"), std::string::npos) << stats;
  EXPECT_NE(stats.find("'ifac_netname': 'testnet'"), std::string::npos) << stats;
  EXPECT_NE(stats.find("'blocked_ips': 1"), std::string::npos) << stats;
}

// A real runtime: the server, the scripted actor and the Python client as a child process.
struct LiveServer {
  // First member, so destroyed last: the tasks below run on it and use the actor by pointer.
  // Worker threads run those tasks in real time, so tests must not touch `actor` while the server
  // is serving.
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  ScriptedActor actor;
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> channel =
      platform::mpsc::channel<TransportMessage>(8).value();
  platform::JoinHandle<void> actor_task = rt.spawn(run_scripted_actor(&actor, std::move(channel.second)));
  node::InterfaceControls controls;
  platform::ShutdownSignal stop;
  platform::JoinHandle<void> task;

  // Registers the access code under id 3, the plain interface of the canned statistics, before a
  // backend is built. Id 4 stays unregistered, so its row has no access-code figures.
  LiveServer() {
    node::InterfaceControlMetadata coded;
    coded.ifac_size = 16;
    coded.network_name = "testnet";
    coded.ifac_key = std::make_shared<const identity::ifac::IfacKey>(identity::ifac::derive_ifac_key("testnet", "pw"));
    controls.insert(3, std::move(coded));
  }
  rpc_server::RpcBackend backend() const { return rpc_server::RpcBackend{channel.first, controls}; }
  // Stops and joins the server while the runtime is still alive. The validity check covers a test
  // that leaves before it has started a listener.
  ~LiveServer() {
    stop.trigger();
    if (task.valid()) (void)task.join_blocking();
  }
};

// Another local process that opens 100 connections while a key holder is in its handshake: the
// server, full, closes the flooding process's own oldest connections, never the handshake under
// way, which then completes and is answered.
constexpr std::string_view kFloodingProcess = R"(
import socket, sys
name = bytes.fromhex(sys.argv[1])
held, ended = [], 0
for _ in range(100):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(b"\0" + name)
    held.append(s)
for s in held:
    # The server has taken the connection once it shows the challenge or closes it.
    first = s.recv(4)
    ended += first == b""
print("flooded", flush=True)
sys.stdin.read()
)";

// On a real runtime: the test waits for another process, and the key holder's 5 s must not pass
// meanwhile as virtual time would.
TEST(RpcServerConnections, AnotherProcessFloodingDuringAHandshakeDisplacesOnlyItsOwnConnections) {
  LiveServer live;
  const std::string socket = control_socket(unique_name("flood"));
  live.task = live.rt.spawn(
      control::unix_control_listener_task(socket, crypto::SecretBytes(kKey), live.backend(), live.stop));
  platform::log::MemorySink sink(platform::log::Level::Warn);
  const std::string outcome = live.rt.block_on([](std::string socket) -> asio::awaitable<std::string> {
    // The listener binds on the runtime's threads: give it a bounded while to be there.
    auto s = co_await platform::UnixStream::connect(socket);
    // Up to 500 tries 10 ms apart, so about 5 s in total before giving up. This is needed because
    // spawning the task does not wait for the bind here, unlike UnixServer::start.
    for (int tries = 0; !s && tries < 500; ++tries) {
      co_await platform::sleep(std::chrono::milliseconds(10));
      s = co_await platform::UnixStream::connect(socket);
    }
    if (!s) co_return "connect failed";
    // Read before the flood begins, so the server has accepted this connection and it is the
    // oldest one in its handshake. Going by age alone the server would close this one first.
    auto challenge = co_await challenge_of(*s);
    if (!challenge) co_return "no challenge";
    // The NUL is cut off and the rest is sent as hex, since a command-line argument cannot hold a
    // NUL. The script puts the NUL back in front.
    const std::string name_hex = platform::hex::encode(text_bytes(socket.substr(1)));
    std::vector<std::string> argv(1, "/usr/bin/python3");
    argv.push_back("-c");
    argv.push_back(std::string(kFloodingProcess));
    argv.push_back(name_hex);
    auto child = co_await platform::ChildProcess::spawn(std::move(argv));
    if (!child) co_return "no python";
    // Held open as a leash: the script prints its line and then blocks reading its input, which
    // keeps its connections open while the key holder finishes.
    auto input = child->take_stdin();
    auto output = child->take_stdout();
    std::string said;
    std::vector<std::uint8_t> buf(256);
    // The line appears once the script has seen a challenge or a close on each of its 100 sockets.
    // From then on the server has dealt with the whole flood, and the pressure on the key holder's
    // place was real.
    while (said.find('\n') == std::string::npos) {
      auto n = co_await output->read(buf);
      if (!n || *n == 0) break;
      said.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string out = said.substr(0, said.find('\n'));
    if (!co_await answer_challenge(*s, std::move(*challenge))) {
      out += "; handshake broken off";
    } else {
      out += "; key holder: " + co_await ask_on(*s);
    }
    input.reset();  // the flooding process ends with its input
    (void)co_await child->wait();
    co_return out;
  }(socket));
  EXPECT_EQ(outcome, "flooded; key holder: IntResult(4)");
  // 101 connections compete for 64 places, so at least 37 had to give way. The number of log lines
  // depends on how the warnings are thinned out, so the test asks for one or more.
  EXPECT_GE(sink.count("Unix RPC server full: closed the oldest connection still in its handshake"), 1u);
}

// Runs both handshake forms of the Python client against one server, each first with the right key
// and then with a wrong one. The socket listing comes last, so a machine without ss has still
// checked the replies before the test is skipped.
TEST(RpcServerPython, LegacyAndModernClientsOverAnAbstractName) {
  LiveServer live;
  const std::string instance = unique_name("py");
  const std::string socket = control_socket(instance);
  live.task = live.rt.spawn(
      control::unix_control_listener_task(socket, crypto::SecretBytes(kKey), live.backend(), live.stop));
  const std::string name_hex = platform::hex::encode(text_bytes(socket.substr(1)));
  for (const char* form : {"legacy", "modern"}) {
    SCOPED_TRACE(form);
    auto run = live.rt.block_on(run_peer({"ask", form, platform::hex::encode(kKey), "unix", name_hex}));
    EXPECT_EQ(run.exit_code, 0);
    check_python_replies(run);
    // A wrong key must give this single line: no reply may come before it or after it.
    auto refused = live.rt.block_on(run_peer({"ask", form, "0badc0de", "unix", name_hex}));
    EXPECT_EQ(refused.lines, std::vector<std::string>{"auth failed"});
  }
  // The system lists the abstract control socket under its name.
  auto listing = cvn::test::run_command("ss -xlH 2>&1");
  if (listing.exit_code != 0) GTEST_SKIP() << "ss is not available: " << listing.output;
  // ss shows the leading NUL of an abstract name as an @ sign.
  EXPECT_NE(listing.output.find("@cvn/" + instance + "/rpc"), std::string::npos) << listing.output;
}

TEST(RpcServerPython, TcpCarrierServesPythonAndBindsLoopbackOnly) {
  LiveServer live;
  // Binds port 0 to have the system pick a free port, then closes the listener by leaving the
  // coroutine, so that the server task can bind the same number.
  const std::uint16_t port = live.rt.block_on([]() -> asio::awaitable<std::uint16_t> {
    auto l = (co_await platform::TcpListener::bind("127.0.0.1", 0)).value();
    co_return l.local_port();
  }());
  live.task =
      live.rt.spawn(control::tcp_control_listener_task(port, crypto::SecretBytes(kKey), live.backend(), live.stop));
  for (const char* form : {"legacy", "modern"}) {
    SCOPED_TRACE(form);
    auto run = live.rt.block_on(run_peer({"ask", form, platform::hex::encode(kKey), "tcp", std::to_string(port)}));
    check_python_replies(run);
  }
  auto listing = cvn::test::run_command("ss -tlnH 'sport = :" + std::to_string(port) + "' 2>&1");
  if (listing.exit_code != 0) GTEST_SKIP() << "ss is not available: " << listing.output;
  EXPECT_NE(listing.output.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find("*:" + std::to_string(port)), std::string::npos) << listing.output;
}

// Compares the beginning only, as the text after it comes from the system's error and may vary.
// Messages of other levels do not count, even with the same text.
bool logged_with_prefix(const platform::log::MemorySink& sink, std::string_view prefix) {
  for (const auto& r : sink.records())
    if (r.level == platform::log::Level::Warn && r.message.starts_with(prefix)) return true;
  return false;
}

// Both tasks get a shutdown signal that nobody triggers, so a join can return only because the
// task ended by itself after the failed bind.
TEST(ControlListenerTasks, ABindFailureIsLoggedAndTheTaskEnds) {
  platform::log::MemorySink sink;
  Fixture f;
  // The port is taken by another listener on 127.0.0.1.
  auto holder = f.rt.block_on(platform::TcpListener::bind("127.0.0.1", 0)).value();
  auto tcp = f.rt.spawn(control::tcp_control_listener_task(holder.local_port(), crypto::SecretBytes(kKey), f.backend(),
                                                            platform::ShutdownSignal{}, f.clock));
  (void)tcp.join_blocking();
  EXPECT_TRUE(logged_with_prefix(sink, "RPC server error: I/O error: "));

  UnixServer first;
  first.start(f);
  auto second = f.rt.spawn(control::unix_control_listener_task(first.socket, crypto::SecretBytes(kKey), f.backend(),
                                                               platform::ShutdownSignal{}, f.clock));
  (void)second.join_blocking();
  EXPECT_TRUE(logged_with_prefix(sink, "Unix RPC server error: I/O error: "));
  // One listening line in total: the first server wrote it, and the second, whose bind failed on
  // the same name, must not claim to be listening.
  EXPECT_EQ(sink.count("RPC server listening on \\0cvn/" + first.instance + "/rpc"), 1u);
  first.stop.trigger();
  (void)first.task.join_blocking();
}

}  // namespace
}  // namespace cvn::control::rpc_server_test
