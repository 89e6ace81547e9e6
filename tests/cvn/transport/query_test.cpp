// Queries to the routing actor on a manual clock: next-hop questions, listings, the path,
// interface, known-destination and blackhole commands with the routing-state marks they leave, and
// the MessagePack status and path answers read back by Python's msgpack.
#include "announce_node.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/blackhole_manifest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cvn::transport::query_test {
namespace {

using testing::Announcer;
using testing::Node;
using Q = TransportQuery;
using R = TransportQueryResponse;
using Id16 = std::array<std::uint8_t, 16>;
// Wall time in seconds that the tests treat as the present. Expiries and receive times are offsets
// from it, and expectations such as kNow + 30.0 for a suppression hold only while the node's
// manual clock reads this value. Offsets in quarters or halves of a second are exact in a double
// at this size, so equality checks on them are sound.
constexpr double kNow = 1'700'000'000.0;
// 2^64 - 1 as Count prints it: the expected answer to the hardware MTU and interface id questions
// when no registered interface can be named for the destination.
constexpr const char* kU64Max = "18446744073709551615";

// Fills all 16 bytes with one value, so different arguments give different destinations, and the
// first byte alone tells which one it was. The last test relies on that to map table entries back
// to rows.
wire::DestHash dest(std::uint8_t b) {
  Id16 a{};
  a.fill(b);
  return wire::DestHash(a);
}

// Derives the hash from the public key alone. Two destinations announced with the same key
// therefore share one identity, which the retain and blackhole tests depend on.
wire::IdentityHash identity_of(const identity::Identity& id) {
  const auto key = id.get_public_key();
  return wire::IdentityHash(crypto::truncated_hash(ByteSpan(key)));
}

// Asks through the main channel's dispatch, as a control task does, and takes the answer at once.
R ask(Node& n, Q query) {
  auto [tx, rx] = platform::oneshot::channel<R>();
  // Handling runs to completion inside this call, so the answer must already be in the channel on
  // return. A handler that postponed its answer would show up below as a failure, not as a wait.
  n.actor.handle_message(TransportMessage::Rpc{std::move(query), std::move(tx)});
  auto answer = rx.try_recv();
  // An unanswered query becomes an ordinary Failed answer, so a table row reports a readable text
  // mismatch instead of reading an empty optional.
  if (!answer) return R::Failed{"no answer"};
  return std::move(*answer);
}

// Six significant digits hide binary rounding, so 6.4 and 0.4 compare as plain text. The form is
// too coarse for wall times: kNow would print as 1.7e+09, so times are compared as doubles
// elsewhere.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The scalar answers as text, so that rows of different shapes share one table.
std::string describe(const R& r) {
  // Dispatches at compile time on the alternative the answer holds. An absent optional prints as
  // "none", which keeps it apart from a present zero: the bitrate rows expect "0" for dest(2) but
  // "none" for dest(4).
  return std::visit(
      [](const auto& a) -> std::string {
        using V = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<V, R::Flag>) return a.value ? "true" : "false";
        else if constexpr (std::is_same_v<V, R::Count>) return std::to_string(a.value);
        else if constexpr (std::is_same_v<V, R::OptionalFloat>) return a.value ? number(*a.value) : "none";
        else if constexpr (std::is_same_v<V, R::OptionalText>) return a.value ? *a.value : "none";
        else if constexpr (std::is_same_v<V, R::OptionalHash>) return a.value ? platform::hex::encode(*a.value) : "none";
        else if constexpr (std::is_same_v<V, R::PathStateValue>) return std::string(to_string(a.value));
        else if constexpr (std::is_same_v<V, R::Done>) return "done";
        else if constexpr (std::is_same_v<V, R::Failed>) return "failed: " + a.error;
        else if constexpr (std::is_same_v<V, R::DestinationList>) {
          std::string out;
          // The separator is chosen while out still holds the previous items, so the first hash
          // gets no comma and an empty list prints as "[]".
          for (const auto& d : a.dests) out += (out.empty() ? "" : ",") + d.to_hex();
          return "[" + out + "]";
        } else {
          // Every structured answer collapses to this one word, so a test that cares about the
          // contents must take the alternative out with std::get.
          return "listing";
        }
      },
      r.value);
}

// Builds a known-destination record that carries the announcer's public key. Identity lookups and
// recall need that key; the keyless case in the listing test starts from this record and resets
// it.
RecentAnnounce recent(const Announcer& a, double received) {
  RecentAnnounce r;
  r.destination = a.dest;
  r.received = received;
  r.public_key = a.id.get_public_key();
  r.hops = 2;
  return r;
}

// One node holds every case side by side: dest(1) has a live path, dest(2) is a local address,
// dest(3) has expired, dest(4) was never added, dest(5) points at an unregistered interface and
// dest(6) expires exactly now. The rows only ask, so their order does not matter.
TEST(Queries, NextHopAndPathQuestions) {
  Node n;
  // The bitrate feeds the timeout rows: 4000 bits at 10,000 bit/s take 0.4 s, hence 0.4 of extra
  // proof time and 6.4 instead of 6 for the first hop. The 1064-byte MTU set below would give
  // about 0.85 s, so the rows also show that it does not enter the sum.
  n.add(1, {.name = "eth", .bitrate = 10'000});
  n.entry(1).hardware_mtu = 1064;
  // Questions about the local address dest(2) are answered from this interface because of its
  // shared_server role: name "shared", id 2, MTU 500. It has no bitrate, so that row expects 0 and
  // the timeouts gain nothing.
  n.add(2, {.name = "shared", .role = InterfaceRole::shared_server});
  n.entry(2).hardware_mtu = 500;
  const Id16 via{0x7E, 1};
  // The node's own id is the expected next hop for the local address dest(2). It differs from via,
  // so the two answers cannot be confused.
  n.actor.effective_transport_id = wire::IdentityHash(Id16{0xE7, 2});
  n.actor.path_table.insert(dest(1), PathEntry{.expires = kNow + 100, .interface_id = 1, .next_hop = via, .hops = 3});
  n.actor.local.addresses.insert(dest(2));
  // Expired by one second and still stored. The questions must treat it like an unknown
  // destination: no path, 128 hops and the plain 6 s timeout.
  n.actor.path_table.insert(dest(3), PathEntry{.expires = kNow - 1, .interface_id = 1, .next_hop = via, .hops = 2});
  // Interface 9 is never registered, so the path exists while its name answers "none", its
  // interface id answers the maximum and the timeout falls back to 6.
  n.actor.path_table.insert(dest(5), PathEntry{.expires = kNow + 100, .interface_id = 9, .hops = 1});
  // Expiry equal to the present still counts as live. No next hop is set, so GetNextHop answers
  // "none" even though HasPath answers true.
  n.actor.path_table.insert(dest(6), PathEntry{.expires = kNow, .interface_id = 1, .hops = 1});
  n.actor.path_table.states()[dest(1)] = PathState::Unresponsive;
  n.actor.path_table.states()[dest(6)] = PathState::Responsive;
  const wire::PacketHash heard{0xAA}, unheard{0xBB};
  // The third metric is left empty, so the GetPacketQ row shows a recorded packet with one absent
  // value, whereas the unheard packet has no record at all.
  n.actor.packet_metrics.record(heard, PacketMetrics{-70.5f, 8.25f, std::nullopt});

  struct Row {
    Q query;
    std::string expected;
  };
  const std::string via_hex = platform::hex::encode(via);
  // Each row pairs a query with the text describe must give. Kinds of query differ in how they say
  // that nothing was found: false, 128 hops, "none" or the maximum count.
  const std::vector<Row> rows{
      {Q::HasPath{dest(1)}, "true"},
      {Q::HasPath{dest(6)}, "true"},  // live up to and including its expiry instant
      {Q::HasPath{dest(3)}, "false"},
      {Q::HasPath{dest(4)}, "false"},
      {Q::HopsTo{dest(1)}, "3"},
      {Q::HopsTo{dest(3)}, "128"},
      {Q::HopsTo{dest(4)}, "128"},
      {Q::GetNextHop{dest(1)}, via_hex},
      {Q::GetNextHop{dest(6)}, "none"},
      {Q::GetNextHop{dest(2)}, n.actor.effective_transport_id->to_hex()},
      {Q::GetNextHop{dest(4)}, "none"},
      {Q::GetNextHopIfName{dest(1)}, "eth"},
      {Q::GetNextHopIfName{dest(2)}, "shared"},
      {Q::GetNextHopIfName{dest(5)}, "none"},
      {Q::GetNextHopIfName{dest(4)}, "none"},
      {Q::GetNextHopBitrate{dest(1)}, "10000"},
      {Q::GetNextHopBitrate{dest(2)}, "0"},
      {Q::GetNextHopBitrate{dest(4)}, "none"},
      {Q::GetNextHopHardwareMtu{dest(1)}, "1064"},
      {Q::GetNextHopHardwareMtu{dest(2)}, "500"},
      {Q::GetNextHopHardwareMtu{dest(4)}, kU64Max},
      {Q::GetNextHopInterfaceId{dest(1)}, "1"},
      {Q::GetNextHopInterfaceId{dest(2)}, "2"},
      {Q::GetNextHopInterfaceId{dest(5)}, kU64Max},
      {Q::GetNextHopInterfaceId{dest(4)}, kU64Max},
      {Q::FirstHopTimeout{dest(1)}, "6.4"},
      {Q::FirstHopTimeout{dest(6)}, "6.4"},
      {Q::FirstHopTimeout{dest(2)}, "6"},
      {Q::FirstHopTimeout{dest(5)}, "6"},
      {Q::FirstHopTimeout{dest(3)}, "6"},
      {Q::ExtraLinkProofTimeout{1}, "0.4"},
      {Q::ExtraLinkProofTimeout{2}, "0"},
      {Q::ExtraLinkProofTimeout{7}, "0"},
      {Q::GetPacketRssi{heard}, "-70.5"},
      {Q::GetPacketSnr{heard}, "8.25"},
      {Q::GetPacketQ{heard}, "none"},
      {Q::GetPacketRssi{unheard}, "none"},
      {Q::GetPathState{dest(1)}, "Unresponsive"},
      {Q::GetPathState{dest(6)}, "Responsive"},
      {Q::GetPathState{dest(4)}, "Unknown"},
      {Q::PathIsUnresponsive{dest(1)}, "true"},
      {Q::PathIsUnresponsive{dest(6)}, "false"},
      {Q::GetLinkCount{}, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(to_string(row.query));
    EXPECT_EQ(describe(ask(n, row.query)), row.expected);
  }
  EXPECT_FALSE(n.actor.routing_state_dirty) << "questions change nothing";
  // The total is exact: 43 rows give 2 * 43 + 2 = 88. Calling ask outside the loop, or adding an
  // interface, shifts the count.
  EXPECT_EQ(n.actor.dispatch_counters.background_steps, 2 * rows.size() + 2) << "two per query, one per registration";
}

// The fixture of the command rows: two interfaces, three paths (two via one transport node), two
// known destinations of one identity and one of another, and a queued announce.
struct CommandFixture {
  Node n;
  Announcer a, b;
  RecentAnnounce a_twin;  // a second destination of a's identity
  // Next hop shared by the paths of a and b. The path to dest(3) has none, so DropAllVia has to
  // remove exactly two of the three.
  const Id16 via{0x7E};
  // The fixture keeps its own handle on the flag given to interface 1, so a test can see what halt
  // and resume store and can set the starting value itself. Interface 2 is registered without one
  // to cover that case.
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(true);

  CommandFixture() {
    n.add(1, {.name = "eth", .online = online});
    n.add(2, {.name = "radio"});
    n.actor.path_table.insert(a.dest, PathEntry{.expires = kNow + 100, .interface_id = 1, .next_hop = via, .hops = 3});
    n.actor.path_table.insert(b.dest, PathEntry{.expires = kNow + 100, .interface_id = 2, .next_hop = via, .hops = 1});
    n.actor.path_table.insert(dest(3), PathEntry{.expires = kNow + 100, .interface_id = 2, .hops = 1});
    // The map key and the record's destination field have to agree. That is why the twin's
    // destination is rewritten to dest(8) before it is stored under that key.
    n.actor.recent_announces.emplace(a.dest, recent(a, kNow - 10));
    a_twin = recent(a, kNow - 20);
    a_twin.destination = dest(8);
    n.actor.recent_announces.emplace(dest(8), a_twin);
    n.actor.recent_announces.emplace(b.dest, recent(b, kNow - 30));
    n.entry(1).announce_queue.push_back(QueuedAnnounce{make_shared_bytes(Bytes(40, 1)), a.dest, kNow, 1});
    n.entry(2).announce_queue.push_back(QueuedAnnounce{make_shared_bytes(Bytes(40, 2)), b.dest, kNow, 1});
    // A persisted path whose interface name matches neither registered interface. It is held apart
    // from the path table, so DropPathTable must clear it too, yet its answer of 3 counts only the
    // live table's entries.
    n.actor.staged_paths.push_back(PersistedPathEntry{.destination_hash = [](const wire::DestHash& d) { return Bytes(d.bytes.begin(), d.bytes.end()); }(dest(9)), .interface_name = "later"});
    // Clears whatever mark the setup left, so that a later true can only come from the command
    // under test.
    n.actor.routing_state_dirty = false;
  }
};

// Each row runs one command on a fresh fixture and checks three things: the answer, whether the
// routing state is left marked as changed, and the effect on the tables, flags or log.
TEST(Queries, CommandsAnswerAndMarkTheRoutingStateAsTheySay) {
  struct Row {
    const char* name;
    // A function and not a ready query, because the hashes it names belong to announcers that are
    // created anew for each row.
    std::function<Q(CommandFixture&)> query;
    std::string expected;
    bool marks;  // routing state left marked changed
    // Both hooks default to doing nothing, so short rows can leave them out. Initialisation is
    // positional and check comes first, so a row that needs before has to give a check as well.
    std::function<void(CommandFixture&)> check = [](CommandFixture&) {};
    std::function<void(CommandFixture&)> before = [](CommandFixture&) {};
  };
  // A routing save attempt moves the last save time to now (without a storage directory it writes nothing).
  const auto saved_at = [](CommandFixture& f) { return f.n.actor.timers.last_routing_save; };
  const std::vector<Row> rows{
      {"DropPath", [](auto& f) { return Q::DropPath{f.a.dest}; }, "done", true,
       [](auto& f) {
         EXPECT_EQ(f.n.actor.path_table.get(f.a.dest), nullptr);
         // Three paths less the dropped one. Dropping an unknown destination also answers "done"
         // and marks the state, so neither the answer nor the mark tells whether a path was there.
         EXPECT_EQ(f.n.actor.path_table.size(), 2u);
       }},
      {"DropPath of an unknown destination", [](auto&) { return Q::DropPath{dest(4)}; }, "done", true},
      {"SuppressPathInterface", [](auto& f) { return Q::SuppressPathInterface{f.a.dest, 2, 30.0}; }, "true", false,
       [](auto& f) { EXPECT_EQ(f.n.actor.path_interface_suppressions.at({f.a.dest, 2}), kNow + 30.0); }},
      {"SuppressPathInterface for no time", [](auto& f) { return Q::SuppressPathInterface{f.a.dest, 2, 0.0}; },
       "false", false},
      {"SuppressCurrentPathInterface", [](auto& f) { return Q::SuppressCurrentPathInterface{f.a.dest, 5.0}; },
       "true", false, [](auto& f) { EXPECT_EQ(f.n.actor.path_interface_suppressions.at({f.a.dest, 1}), kNow + 5.0); }},
      {"SuppressCurrentPathInterface without a path",
       [](auto&) { return Q::SuppressCurrentPathInterface{dest(4), 5.0}; }, "false", false,
       [](auto& f) { EXPECT_TRUE(f.n.actor.path_interface_suppressions.empty()); }},
      {"DropAnnounceQueues", [](auto&) { return Q::DropAnnounceQueues{}; }, "done", false,
       [](auto& f) {
         EXPECT_TRUE(f.n.entry(1).announce_queue.empty());
         EXPECT_TRUE(f.n.entry(2).announce_queue.empty());
       }},
      {"DropAllVia", [](auto& f) { return Q::DropAllVia{f.via}; }, "2", false,
       [](auto& f) {
         // The survivor is the path to dest(3), which has no next hop and so cannot match via.
         EXPECT_EQ(f.n.actor.path_table.size(), 1u);
         const auto line = f.n.sink.find("dropped paths via next hop");
         ASSERT_TRUE(line.has_value());
         EXPECT_EQ(line->field("dropped"), "2");
         EXPECT_EQ(line->field("next_hop"), platform::hex::encode(f.via));
       }},
      {"DropAllVia an unknown node", [](auto&) { return Q::DropAllVia{Id16{0x01}}; }, "0", false},
      {"DropPathTable", [](auto&) { return Q::DropPathTable{}; }, "3", false,
       [saved_at](auto& f) {
         EXPECT_EQ(f.n.actor.path_table.size(), 0u);
         // The before hook of this row plants an Unresponsive state, so this proves that the drop
         // removes recorded states as well as paths.
         EXPECT_TRUE(f.n.actor.path_table.states().empty());
         EXPECT_TRUE(f.n.actor.staged_paths.empty());
         // The immediate save explains the row's expected mark of false: the drop does not leave
         // the change waiting for a later save.
         EXPECT_EQ(saved_at(f), kNow) << "saved at once";
       },
       [](auto& f) { f.n.actor.path_table.states()[f.a.dest] = PathState::Unresponsive; }},
      {"DropRecentAnnounces", [](auto&) { return Q::DropRecentAnnounces{}; }, "3", false,
       [saved_at](auto& f) {
         EXPECT_TRUE(f.n.actor.recent_announces.empty());
         EXPECT_EQ(saved_at(f), kNow) << "saved at once";
       }},
      {"SetPathState", [](auto& f) { return Q::SetPathState{f.b.dest, PathState::Unresponsive}; }, "true", false,
       [](auto& f) { EXPECT_EQ(f.n.actor.path_table.get_state(f.b.dest), PathState::Unresponsive); }},
      {"SetPathState without a path", [](auto&) { return Q::SetPathState{dest(4), PathState::Responsive}; },
       "false", false, [](auto& f) { EXPECT_EQ(f.n.actor.path_table.get_state(dest(4)), PathState::Unknown); }},
      {"HaltInterface", [](auto&) { return Q::HaltInterface{1}; }, "done", false,
       [](auto& f) {
         // The halt is visible through the shared flag, which started as true. The resume row
         // stores false first, so that its true can only come from the command.
         EXPECT_FALSE(f.online->load());
         EXPECT_EQ(f.n.sink.find("interface halted via RPC")->field("id"), "1");
       }},
      {"ResumeInterface", [](auto&) { return Q::ResumeInterface{1}; }, "done", false,
       [](auto& f) {
         EXPECT_TRUE(f.online->load());
         EXPECT_EQ(f.n.sink.count("interface resumed via RPC"), 1u);
       },
       [](auto& f) { f.online->store(false); }},
      {"HaltInterface of a medium without an online flag", [](auto&) { return Q::HaltInterface{2}; }, "done", false},
      {"HaltInterface of an unknown id", [](auto&) { return Q::HaltInterface{7}; }, "failed: interface 7 not found",
       false},
      {"ResumeInterface of an unknown id", [](auto&) { return Q::ResumeInterface{7}; },
       "failed: interface 7 not found", false},
      {"RetainDestination", [](auto& f) { return Q::RetainDestination{f.b.dest}; }, "true", true,
       [](auto& f) { EXPECT_TRUE(f.n.actor.recent_announces.at(f.b.dest).retained); }},
      {"RetainDestination unknown", [](auto&) { return Q::RetainDestination{dest(4)}; }, "false", false},
      {"UnretainDestination", [](auto& f) { return Q::UnretainDestination{f.b.dest}; }, "true", true,
       [](auto& f) { EXPECT_FALSE(f.n.actor.recent_announces.at(f.b.dest).retained); },
       [](auto& f) { f.n.actor.recent_announces.at(f.b.dest).retained = true; }},
      {"UnretainDestination unknown", [](auto&) { return Q::UnretainDestination{dest(4)}; }, "false", false},
      {"RetainIdentity", [](auto& f) { return Q::RetainIdentity{identity_of(f.a.id)}; }, "true", true,
       [](auto& f) {
         // Retaining by identity must reach every destination announced with that key: a's own and
         // its twin at dest(8). The entry of b has another key and must stay as it was.
         EXPECT_TRUE(f.n.actor.recent_announces.at(f.a.dest).retained);
         EXPECT_TRUE(f.n.actor.recent_announces.at(dest(8)).retained);
         EXPECT_FALSE(f.n.actor.recent_announces.at(f.b.dest).retained);
       }},
      {"RetainIdentity unknown", [](auto&) { return Q::RetainIdentity{wire::IdentityHash(Id16{5})}; }, "false",
       false},
      {"UseDestination", [](auto& f) { return Q::UseDestination{f.a.dest}; }, "true", true,
       [](auto& f) { EXPECT_EQ(f.n.actor.recent_announces.at(f.a.dest).last_used, kNow); }},
      {"UseDestination unknown", [](auto&) { return Q::UseDestination{dest(4)}; }, "false", false},
      {"CleanKnownDestinations", [](auto&) { return Q::CleanKnownDestinations{}; }, "2", false,
       [](auto& f) { EXPECT_FALSE(f.n.actor.recent_announces.contains(dest(8))); },
       [](auto& f) { f.n.actor.recent_announces.at(dest(8)).received = kNow - 361; }},
      {"ResolveIdentityHash of a destination", [](auto& f) { return Q::ResolveIdentityHash{f.a.dest.bytes}; },
       "", false},
      {"ResolveIdentityHash of an identity", [](auto& f) { return Q::ResolveIdentityHash{identity_of(f.b.id).bytes}; },
       "", false},
      {"ResolveIdentityHash of neither", [](auto&) { return Q::ResolveIdentityHash{Id16{0x44}}; }, "none", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row keeps one command's drops from changing what the next row sees.
    CommandFixture f;
    row.before(f);
    // Cleared again after the before hook, so that no preparation step can be mistaken for a mark
    // left by the command.
    f.n.actor.routing_state_dirty = false;
    const R answer = ask(f.n, row.query(f));
    // The rows are const and written before any identity exists, so the expected text is copied
    // and replaced here for the two rows that left it empty.
    std::string expected = row.expected;
    // Identities are fresh per fixture: the two resolve rows name theirs here.
    if (std::string_view(row.name) == "ResolveIdentityHash of a destination") expected = identity_of(f.a.id).to_hex();
    if (std::string_view(row.name) == "ResolveIdentityHash of an identity") expected = identity_of(f.b.id).to_hex();
    EXPECT_EQ(describe(answer), expected);
    EXPECT_EQ(f.n.actor.routing_state_dirty, row.marks);
    row.check(f);
  }
}

// Runs as one sequence on a single node: block, list, purge, clear, unblock, then take and publish
// manifests. Later counts depend on what earlier steps left in the table, so a step cannot be
// moved or removed alone.
TEST(Queries, BlackholeCommandsKeepTheTableSnapshotAndPathsInStep) {
  CommandFixture f;
  Node& n = f.n;
  // Entries stored without a source are listed under this id, which the listing loop below checks.
  n.actor.effective_transport_id = wire::IdentityHash(Id16{0xE7});
  const wire::IdentityHash a_id = identity_of(f.a.id), b_id = identity_of(f.b.id);
  // Identities that never announced themselves to this node, so they count as unknown in the
  // listing and in the purge.
  const wire::IdentityHash stranger(Id16{0x51}), reported(Id16{0x52}), listed(Id16{0x53});
  EXPECT_EQ(std::get<R::BlackholeList>(ask(n, Q::GetBlackholedIdentities{}).value).entries.size(), 0u);

  EXPECT_EQ(describe(ask(n, Q::BlackholeIdentity{a_id, 3600.0, BlackholeReason::Manual, "spam"})), "done");
  EXPECT_TRUE(n.actor.routing_state_dirty);
  EXPECT_TRUE(n.actor.blackhole_snapshot()->contains(a_id));
  EXPECT_EQ(n.actor.path_table.get(f.a.dest), nullptr) << "the blocked identity's paths go";
  EXPECT_NE(n.actor.path_table.get(f.b.dest), nullptr);
  EXPECT_EQ(describe(ask(n, Q::IsBlackholed{a_id})), "true");
  EXPECT_EQ(describe(ask(n, Q::IsBlackholed{b_id})), "false");
  // The answer keeps the blocked destinations in the order asked. dest(8) is caught through its
  // identity, since it shares a's key; b is known but not blocked, and dest(4) has no known
  // identity.
  EXPECT_EQ(describe(ask(n, Q::FilterBlackholedDests{{f.b.dest, dest(8), dest(4), f.a.dest}})),
            "[" + dest(8).to_hex() + "," + f.a.dest.to_hex() + "]");

  // Builds entries to be put straight into the table, which allows combinations of reason and
  // source that the one BlackholeIdentity query above does not produce.
  const auto entry = [](BlackholeReason reason, std::optional<wire::IdentityHash> source = std::nullopt) {
    BlackholeEntry e;
    e.created = kNow - 5;
    e.reason = reason;
    e.source = source;
    return e;
  };
  n.actor.blackhole_table.insert(stranger, entry(BlackholeReason::RateLimit));
  n.actor.blackhole_table.insert(reported, entry(BlackholeReason::Manual));
  // The one entry with a source of its own, so the listing must report b_id for it and not fall
  // back to the node's id.
  n.actor.blackhole_table.insert(listed, entry(BlackholeReason::Manual, b_id));
  n.actor.blackhole_table.insert(b_id, entry(BlackholeReason::Malformed));
  const auto listing = std::get<R::BlackholeList>(ask(n, Q::GetBlackholedIdentities{}).value).entries;
  // The entry for a made by the query plus the four inserted directly.
  ASSERT_EQ(listing.size(), 5u);
  for (const BlackholeRpcEntry& e : listing) {
    SCOPED_TRACE(e.identity_hash.to_hex());
    // Known means that the identity has been heard from, here a and b. The reason for blocking
    // plays no part.
    EXPECT_EQ(e.known, e.identity_hash == a_id || e.identity_hash == b_id);
    EXPECT_EQ(e.source, e.identity_hash == listed ? b_id : *n.actor.effective_transport_id);
    if (e.identity_hash == a_id) {
      // The full hour is left because the manual clock has not moved since the entry was made.
      EXPECT_EQ(e.ttl, 3600.0);
      EXPECT_EQ(e.reason_label, "spam");
      EXPECT_EQ(e.created, kNow);
    }
  }

  // Manual entries of identities never heard from go; manual known ones and other reasons stay.
  n.actor.routing_state_dirty = false;
  // The two are reported and listed: having a source does not protect a manual entry. The
  // RateLimit entry stays although its identity is just as unknown.
  EXPECT_EQ(describe(ask(n, Q::PurgeUnverifiedBlackholes{})), "2");
  EXPECT_TRUE(n.actor.routing_state_dirty);
  EXPECT_FALSE(n.actor.blackhole_table.entries().contains(reported));
  EXPECT_FALSE(n.actor.blackhole_table.entries().contains(listed));
  EXPECT_TRUE(n.actor.blackhole_table.entries().contains(a_id));
  EXPECT_TRUE(n.actor.blackhole_table.entries().contains(stranger));
  n.actor.routing_state_dirty = false;
  // A purge that removes nothing must leave the mark down, so repeating it causes no needless
  // save.
  EXPECT_EQ(describe(ask(n, Q::PurgeUnverifiedBlackholes{})), "0");
  EXPECT_FALSE(n.actor.routing_state_dirty);

  // Removes the RateLimit and Malformed entries and leaves a's Manual one, which is the single
  // entry counted below.
  EXPECT_EQ(describe(ask(n, Q::ClearSystemBlackholes{})), "2");
  EXPECT_TRUE(n.actor.routing_state_dirty);
  EXPECT_EQ(n.actor.blackhole_table.entries().size(), 1u);

  n.actor.routing_state_dirty = false;
  EXPECT_EQ(describe(ask(n, Q::UnblackholeIdentity{a_id})), "true");
  EXPECT_TRUE(n.actor.routing_state_dirty);
  EXPECT_FALSE(n.actor.blackhole_snapshot()->contains(a_id));
  n.actor.routing_state_dirty = false;
  // The second removal finds nothing, answers false and leaves the mark clear, as does the clear
  // command after it.
  EXPECT_EQ(describe(ask(n, Q::UnblackholeIdentity{a_id})), "false");
  EXPECT_EQ(describe(ask(n, Q::ClearSystemBlackholes{})), "0");
  EXPECT_FALSE(n.actor.routing_state_dirty);

  // Manifests: a followed node's list teaches only the entries it lists in its own name, and a
  // taken manifest is saved and visible to the other tasks at once.
  const wire::IdentityHash planted(Id16{0x71, 0x71});
  const wire::IdentityHash learned(Id16{0x72, 0x72});
  platform::msgpack::Writer w;
  w.map_header(2);
  // Both entries travel in one manifest handed over as b's. The first names a as its source and
  // must be ignored; the second names b and is taken, so one entry is learned.
  for (const auto& [identity, source] : {std::pair{planted, a_id}, std::pair{learned, b_id}}) {
    w.bin(identity.span()).map_header(3);
    w.str("source").bin(source.span()).str("until").nil().str("reason").str("malformed");
  }
  EXPECT_EQ(describe(ask(n, Q::ApplyBlackholeManifest{b_id, w.bytes()})), "1");
  EXPECT_TRUE(n.actor.routing_state_dirty);
  EXPECT_TRUE(n.actor.blackhole_snapshot()->contains(learned));
  EXPECT_FALSE(n.actor.blackhole_snapshot()->contains(planted));
  EXPECT_EQ(n.actor.blackhole_table.entries().at(learned).source, b_id);
  n.actor.routing_state_dirty = false;
  // 0x90 is an empty MessagePack array: well-formed bytes with the wrong root type. The refusal
  // must leave the routing state unmarked.
  EXPECT_EQ(describe(ask(n, Q::ApplyBlackholeManifest{b_id, Bytes{0x90}})), "failed: manifest root is not a map");
  EXPECT_FALSE(n.actor.routing_state_dirty);

  // The published list holds the local entries of identities heard from, under the publisher.
  n.actor.blackhole_table.add_with_reason_label(a_id, std::nullopt, BlackholeReason::Manual, std::nullopt);
  // The table now holds three entries and only a's may be published: planted is local but never
  // heard from, and learned came from b.
  n.actor.blackhole_table.add_with_reason_label(planted, std::nullopt, BlackholeReason::Manual, std::nullopt);
  const R built = ask(n, Q::BuildBlackholeManifest{b_id});
  const auto manifest = blackhole_manifest::decode_manifest(std::get<R::Encoded>(built.value).bytes);
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->size(), 1u);
  EXPECT_EQ((*manifest)[0].first, a_id);
  // The entry was stored without a source, so the publisher's id given in the query has to be
  // filled in while encoding.
  EXPECT_EQ((*manifest)[0].second.source, b_id);
  EXPECT_EQ((*manifest)[0].second.reason, "manual");
}

// A followed node that lists more identities than the table takes in for all sources together
// fills the learned share and no more; a second source then adds nothing.
TEST(Queries, AFloodingManifestStopsAtTheLearnedEntryBound) {
  CommandFixture f;
  Node& n = f.n;
  const wire::IdentityHash first = identity_of(f.a.id), second = identity_of(f.b.id);
  // Encodes count entries that all name the given source, so none is turned away for its source
  // and only the bound can limit the intake.
  const auto flood = [](const wire::IdentityHash& source, std::uint32_t from, std::size_t count) {
    platform::msgpack::Writer w;
    w.map_header(static_cast<std::uint32_t>(count));
    for (std::uint32_t i = from; i < from + count; ++i) {
      Id16 id{};
      // Spreads the counter over the first four bytes, lowest first, so every i gives a different
      // identity: 1,000,000 is 0x0F4240 and becomes 40 42 0F 00. Repeated identities would merge
      // and make the count too low.
      for (std::size_t b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      id[15] = 0xF1;
      w.bin(id).map_header(3);
      w.str("source").bin(source.span()).str("until").nil().str("reason").str("rate_limit");
    }
    return w.bytes();
  };
  const std::size_t bound = blackhole_manifest::kMaxLearnedBlackholeEntries;
  // Offers 100 more than the bound; the answer must count the entries taken in, not those offered.
  EXPECT_EQ(describe(ask(n, Q::ApplyBlackholeManifest{first, flood(first, 0, bound + 100)})), std::to_string(bound));
  EXPECT_EQ(n.actor.blackhole_table.entries().size(), bound);
  // Starts at 1,000,000 so these identities do not overlap the first batch. An answer of 0 shows
  // that the bound is shared, since a bound per source would let these 50 in.
  EXPECT_EQ(describe(ask(n, Q::ApplyBlackholeManifest{second, flood(second, 1'000'000, 50)})), "0");
  EXPECT_EQ(n.actor.blackhole_table.entries().size(), bound);
}

// Fills each table by hand with recognisable values and checks that the matching listing carries
// them over, along with the rules for filtering, naming and ordering.
TEST(Queries, ListingsCopyTheTables) {
  Node n;
  n.add(1, {.name = "eth", .mode = InterfaceMode::AccessPoint, .bitrate = 9600});
  n.add(2, {.name = "inspect-fails"});
  n.add(3, {.name = "tcp-server", .role = InterfaceRole::shared_server});
  InterfaceEntry& eth = n.entry(1);
  eth.hardware_mtu = 1064;
  eth.announce_rate_target = 3600.0;
  eth.announce_rate_grace = 2;
  eth.rx_bytes->store(1234);
  eth.tx_bytes->store(99);
  eth.tx_drops->store(4);
  eth.announce_queue.push_back(QueuedAnnounce{make_shared_bytes(Bytes(40, 1)), dest(1), kNow, 1});
  eth.inspection = [] { return InterfaceInspectionSnapshot{3, 1}; };
  // Throws to show that one bad callback costs only its own entry's inspection: the listing still
  // has three entries, and the log names interface 2.
  n.entry(2).inspection = []() -> InterfaceInspectionSnapshot { throw std::runtime_error("gone"); };
  // Three announces heard over the last two seconds: 3 / 2 s inside the 10 s window.
  for (int i = 0; i < 3; ++i) {
    // The clock moves only between announces, so they fall at 0, 1 and 2 s. The span is 2 s, which
    // makes the expected frequency 3 / 2 = 1.5.
    if (i > 0) n.clock.advance_secs(1);
    eth.ingress.received_announce();
  }
  n.clock.set_wall(kNow);  // wall time back where the paths below expect it; instants stay

  const auto stats = std::get<R::InterfaceStatList>(ask(n, Q::GetInterfaceStats{}).value).entries;
  ASSERT_EQ(stats.size(), 3u) << "the failed inspection does not end the listing";
  const InterfaceStatRpcEntry& s = stats[0];
  EXPECT_EQ(s.interface_id, 1u);
  EXPECT_EQ(s.name, "eth");
  EXPECT_EQ(s.mode, "AccessPoint");
  EXPECT_EQ(s.role, "normal");
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.rx_bytes, 1234u);
  EXPECT_EQ(s.tx_bytes, 99u);
  EXPECT_EQ(s.bitrate, 9600u);
  EXPECT_EQ(s.hardware_mtu, 1064u);
  EXPECT_EQ(s.announce_rate_target, 3600.0);
  EXPECT_EQ(s.announce_rate_grace, 2u);
  EXPECT_EQ(s.announce_queue_length, 1u);
  EXPECT_EQ(s.tx_drops, 4u);
  EXPECT_DOUBLE_EQ(s.incoming_announce_frequency, 1.5);
  EXPECT_EQ(s.outgoing_announce_frequency, 0.0);
  EXPECT_FALSE(s.announce_burst_active);
  EXPECT_EQ(s.announce_burst_activated, 0.0);
  ASSERT_TRUE(s.inspection.has_value());
  EXPECT_EQ(s.inspection->connected_clients, 3u);
  EXPECT_EQ(s.inspection->blocked_addresses, 1u);
  EXPECT_FALSE(stats[1].inspection.has_value());
  EXPECT_EQ(stats[2].role, "shared_server");
  const auto panic = n.sink.find("interface inspection callback panicked");
  ASSERT_TRUE(panic.has_value());
  EXPECT_EQ(panic->field("interface_id"), "2");

  // Paths: live ones only, with their interface's name, role and mode, or a made-up name.
  n.actor.path_table.insert(dest(1), PathEntry{.timestamp = kNow - 3, .expires = kNow, .interface_id = 1, .hops = 2});
  n.actor.path_table.insert(dest(2), PathEntry{.expires = kNow + 50, .interface_id = 9, .hops = 1});
  n.actor.path_table.insert(dest(3), PathEntry{.expires = kNow - 0.5, .interface_id = 1, .hops = 1});
  auto paths = std::get<R::PathList>(ask(n, Q::GetPathTable{}).value).entries;
  ASSERT_EQ(paths.size(), 2u);
  // The listing order of paths is not relied on, so the pair is put in a known order before the
  // fields are compared.
  if (paths[0].destination != dest(1)) std::swap(paths[0], paths[1]);
  EXPECT_EQ(paths[0].interface_name, "eth");
  EXPECT_EQ(paths[0].interface_mode, static_cast<std::uint8_t>(InterfaceMode::AccessPoint));
  EXPECT_EQ(paths[0].timestamp, kNow - 3);
  EXPECT_EQ(paths[0].hops, 2u);
  // Interface 9 is not registered, so the name is made from its id, and role and mode read as 0.
  EXPECT_EQ(paths[1].interface_name, "interface_9");
  EXPECT_EQ(paths[1].interface_role, 0u);
  EXPECT_EQ(paths[1].interface_mode, 0u);

  // Recent announces newest first; equal times keep their table order.
  const Announcer x, y, z;
  n.actor.recent_announces.emplace(x.dest, recent(x, kNow - 10));
  n.actor.recent_announces.emplace(y.dest, recent(y, kNow - 5));
  // Shares its receive time with x to create a tie for the ordering check, and has no key so that
  // recalling it must give nothing.
  RecentAnnounce keyless = recent(z, kNow - 10);
  keyless.public_key.reset();
  keyless.app_data = Bytes{1, 2};
  n.actor.recent_announces.emplace(z.dest, keyless);
  // Collects the tied destinations in the map's own iteration order, because the keys are fresh on
  // each run and that order cannot be written down beforehand.
  std::vector<wire::DestHash> same_time;
  for (const auto& [d, r] : n.actor.recent_announces) {
    if (r.received == kNow - 10) same_time.push_back(d);
  }
  const auto announces = std::get<R::AnnounceList>(ask(n, Q::GetRecentAnnounces{}).value).entries;
  ASSERT_EQ(announces.size(), 3u);
  EXPECT_EQ(announces[0].destination, y.dest);
  EXPECT_EQ(announces[1].destination, same_time[0]);
  EXPECT_EQ(announces[2].destination, same_time[1]);

  const auto recalled = std::get<R::Recalled>(ask(n, Q::RecallDestination{x.dest}).value).destination;
  ASSERT_TRUE(recalled.has_value());
  EXPECT_EQ(recalled->public_key, x.id.get_public_key());
  EXPECT_EQ(recalled->received, kNow - 10);
  // The entry exists and is listed among the announces, but it cannot be recalled without a public
  // key. The answer looks the same as for a destination never heard from.
  EXPECT_FALSE(std::get<R::Recalled>(ask(n, Q::RecallDestination{z.dest}).value).destination) << "no key";
  EXPECT_FALSE(std::get<R::Recalled>(ask(n, Q::RecallDestination{dest(4)}).value).destination);

  // Filled in by hand through the reference, so the listing is checked against fixed values and
  // not against the outcome of rate limiting.
  RateEntry& rate = n.actor.rate_table.entry(x.dest);
  rate.timestamps = {kNow - 2, kNow - 1};
  rate.rate = 1.0;
  rate.last = kNow - 1;
  rate.blocked_until = kNow + 60;
  rate.violations = 3;
  const auto rates = std::get<R::RateList>(ask(n, Q::GetRateTable{}).value).entries;
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0].destination, x.dest);
  EXPECT_EQ(rates[0].timestamps, (std::vector<double>{kNow - 2, kNow - 1}));
  EXPECT_EQ(rates[0].blocked_until, kNow + 60);
  EXPECT_EQ(rates[0].violations, 3u);
}

// Python's msgpack reads the two encoded answers; its JSON rendering tells floats from integers
// and text from bytes.
std::string python_reads(const R& answer) {
  const Bytes& bytes = std::get<R::Encoded>(answer.value).bytes;
  // The bytes go to the script as hex text on its command line, which keeps binary data away from
  // argument handling.
  auto out = cvn::test::run_python("msgpack_crosscheck.py", "json " + platform::hex::encode(bytes));
  // A failing script is reported together with its output, and the function still returns the
  // text, since a fatal assertion cannot be used in a function that returns a value.
  EXPECT_EQ(out.exit_code, 0) << out.output;
  std::string text = out.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(Queries, RemoteStatusAndRemotePathDecodeWithPythonsMsgpack) {
  Node n;
  // With no interfaces the status is still an outer array holding one empty interface list,
  // whereas the path answer is simply an empty array.
  EXPECT_EQ(python_reads(ask(n, Q::RemoteStatus{false})), "[[]]");
  EXPECT_EQ(python_reads(ask(n, Q::RemotePath{"path", std::nullopt, std::nullopt})), "[]");

  auto online = std::make_shared<std::atomic<bool>>(false);
  n.add(1, {.name = "eth", .bitrate = 10'000});
  n.add(2, {.name = "radio", .online = online});
  n.entry(1).rx_bytes->store(1234);
  n.entry(1).tx_bytes->store(99);
  // A single link, so the status asked with true ends in ",1" while the one asked with false has
  // no such element.
  n.actor.link_table.insert(wire::LinkId(Id16{1}), LinkEntry{});
  // Every value is expected as text, numbers and the online flag included, and each interface is a
  // list of name and value pairs, not a map.
  const std::string interfaces =
      R"([[["name","eth"],["online","true"],["rxb","1234"],["txb","99"],["bitrate","10000"]],)"
      R"([["name","radio"],["online","false"],["rxb","0"],["txb","0"],["bitrate","0"]]])";
  EXPECT_EQ(python_reads(ask(n, Q::RemoteStatus{false})), "[" + interfaces + "]");
  EXPECT_EQ(python_reads(ask(n, Q::RemoteStatus{true})), "[" + interfaces + ",1]");

  // The fractions .5 and .25 are exact in binary, so the JSON text can be compared literally. The
  // whole-second timestamp of dest(5) must come back as 1700000000.0, which shows that it was sent
  // as a float.
  n.actor.path_table.insert(dest(1), PathEntry{.timestamp = kNow + 0.5, .expires = kNow + 100, .interface_id = 1, .hops = 3});
  n.actor.path_table.insert(dest(3), PathEntry{.timestamp = kNow - 9999.75, .expires = kNow - 1, .interface_id = 1, .hops = 2});
  // For an unregistered interface this answer gives an empty name, unlike GetPathTable, which
  // makes up "interface_9".
  n.actor.path_table.insert(dest(5), PathEntry{.timestamp = kNow, .expires = kNow + 100, .interface_id = 9, .hops = 1});
  const auto row = [](std::uint8_t d, int hops, const char* timestamp, const char* name) {
    return "[\"" + dest(d).to_hex() + "\"," + std::to_string(hops) + "," + timestamp + ",\"" + name + "\"]";
  };
  EXPECT_EQ(python_reads(ask(n, Q::RemotePath{"path", dest(3), std::nullopt})),
            "[" + row(3, 2, "1699990000.25", "eth") + "]")
      << "expired entries are listed too";
  // The last argument limits the hops: of 3, 2 and 1 only the path to dest(5) is within 1.
  EXPECT_EQ(python_reads(ask(n, Q::RemotePath{"path", std::nullopt, 1})), "[" + row(5, 1, "1700000000.0", "") + "]");
  // Both filters apply together: dest(1) matches, but its 3 hops exceed the limit of 2, so nothing
  // is left.
  EXPECT_EQ(python_reads(ask(n, Q::RemotePath{"path", dest(1), 2})), "[]");
  std::string all;
  // Walks the table itself to build the expected text, so the answer has to follow the table's
  // order without the test assuming what that order is.
  for (const auto& [d, p] : n.actor.path_table.entries()) {
    const std::uint8_t b = d.bytes[0];
    all += (all.empty() ? "" : ",") + (b == 1 ? row(1, 3, "1700000000.5", "eth")
                                       : b == 3 ? row(3, 2, "1699990000.25", "eth")
                                                : row(5, 1, "1700000000.0", ""));
  }
  // An empty command text lists every path, just as "path" does, and the expired dest(3) is among
  // them.
  EXPECT_EQ(python_reads(ask(n, Q::RemotePath{"", std::nullopt, std::nullopt})), "[" + all + "]");
}

}  // namespace
}  // namespace cvn::transport::query_test
