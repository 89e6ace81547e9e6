// The remote management responder: its manager answering identified peers on links opened by the
// test peer, the records Python's msgpack reads, and the requests and peers it answers nothing.
#include "cvn/control/remote_management.hpp"

#include "../linkengine/link_manager_fixture.hpp"

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/identity/ifac.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/test/support.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvn::control::remote_management_test {
namespace {

using namespace linkengine::link_manager_fixture;
using transport::TransportQuery;
using transport::TransportQueryResponse;
namespace msgpack = platform::msgpack;

// Plays the routing actor for the handler's queries on a thread of its own, as the actor's task
// would while the handler blocks on the blocking pool: each query is recorded by name and answered
// from `answer` (nothing drops the reply).
class QueryActor {
 public:
  using Answer = std::function<std::optional<TransportQueryResponse>(const TransportQuery&)>;

  // The channel is made before any member exists and passed on as a pair, so the public sender and
  // the receiver read by the thread are the two ends of the same channel.
  explicit QueryActor(Answer answer)
      : QueryActor(std::move(answer), platform::mpsc::channel<TransportMessage>(16).value()) {}
  // The thread starts in the body, after the members have been initialised, because it uses the
  // answer function, the mutex and the list of names as soon as a message arrives.
  QueryActor(Answer answer, std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> ch)
      : sender(std::move(ch.first)), answer_(std::move(answer)) {
    // The receiver moves into the thread's closure and lives there, so the channel closes on the
    // receiving side when the loop returns.
    thread_ = std::thread([this, rx = std::move(ch.second)]() mutable {
      while (auto message = rx.blocking_recv()) {
        if (std::holds_alternative<TransportMessage::Shutdown>(message->value)) return;
        auto* rpc = std::get_if<TransportMessage::Rpc>(&message->value);
        if (rpc == nullptr) continue;
        {
          // The lock covers just the recording and is released before the answer function runs.
          // The name is stored before the reply is sent, so a test that already holds an answer
          // also finds its query in asked().
          std::lock_guard lock(mutex_);
          asked_.emplace_back(rpc->query.name());
        }
        // With no answer, the message is destroyed at the end of this pass with its reply unsent,
        // which is how a test plays an actor that drops a query. The result of send is discarded,
        // since a requester that has gone away does not matter here.
        if (auto a = answer_(rpc->query)) (void)std::move(rpc->reply).send(std::move(*a));
      }
    });
  }
  // The sender is a member and still alive here, so the channel does not close by itself. The
  // Shutdown message is what lets the thread leave its loop, and the join must finish before the
  // members it uses are destroyed.
  ~QueryActor() {
    (void)sender.try_send(TransportMessage{TransportMessage::Shutdown{}});
    thread_.join();
  }
  // The thread holds a pointer to this object, so a copy could not take over the running thread or
  // its state.
  QueryActor(const QueryActor&) = delete;
  QueryActor& operator=(const QueryActor&) = delete;

  // Returns a copy taken under the lock, because the thread may still be appending.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  transport::TransportMessageSender sender;

 private:
  Answer answer_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// Fills the whole hash with one byte, so a test can build the same destination as a run of that
// byte, such as sixteen times 0xA1.
wire::DestHash dest_of(std::uint8_t b) {
  wire::DestHash d;
  d.bytes.fill(b);
  return d;
}

// Sets just the id, name and mode. The other fields keep their defaults, which the expected
// "Local" record relies on for its zero frequencies, its false burst flags and its bitrate of 0.
transport::InterfaceStatRpcEntry interface_row(std::uint64_t id, std::string name, std::string mode) {
  transport::InterfaceStatRpcEntry r;
  r.interface_id = id;
  r.name = std::move(name);
  r.mode = std::move(mode);
  return r;
}

// The answers of a node with two interfaces, three paths and two rate rows, and 3 links.
std::optional<TransportQueryResponse> node_answers(const TransportQuery& q) {
  // A query of a kind not handled below falls through to the empty result at the end, and
  // QueryActor then leaves the reply unsent.
  if (std::holds_alternative<TransportQuery::GetInterfaceStats>(q.value)) {
    // Id 3 is the one the status test attaches interface controls to; id 4 below has none. The
    // byte counts and rates of the two rows differ, so a sum that mixed up fields would show: 1000
    // + 1 received, 20 + 2 sent, rates 7 + 3 and 1 + 4.
    auto coded = interface_row(3, "Radio", "Gateway");
    coded.online = true;
    coded.rx_bytes = 1000;
    coded.tx_bytes = 20;
    coded.rx_rate = 7;
    coded.tx_rate = 1;
    coded.bitrate = 1200;
    coded.announce_queue_length = 2;
    coded.held_announces = 4;
    coded.incoming_announce_frequency = 0.5;
    coded.outgoing_announce_frequency = 0.25;
    coded.incoming_path_request_frequency = 1.5;
    coded.outgoing_path_request_frequency = 2.0;
    coded.announce_burst_active = true;
    coded.announce_burst_activated = 1700000000.5;
    // The second row has no inspection and no announce queue length, so its expected record lacks
    // the keys that come from them.
    coded.inspection = transport::InterfaceInspectionSnapshot{.connected_clients = 5, .blocked_addresses = 1};
    auto plain = interface_row(4, "Local", "Full");
    plain.online = false;
    plain.rx_bytes = 1;
    plain.tx_bytes = 2;
    plain.rx_rate = 3;
    plain.tx_rate = 4;
    return TransportQueryResponse::InterfaceStatList{{coded, plain}};
  }
  if (std::holds_alternative<TransportQuery::GetLinkCount>(q.value)) return TransportQueryResponse::Count{3};
  if (std::holds_alternative<TransportQuery::GetPathTable>(q.value)) {
    // Without a next hop the field stays unset, and the "via" of the answered row is expected to
    // be null.
    auto row = [](std::uint8_t d, std::uint8_t hops, bool via) {
      transport::PathTableRpcEntry r;
      r.interface_name = "Radio";
      r.destination = dest_of(d);
      r.timestamp = 1700000000.25;
      r.expires = 1700600000.0;
      if (via) r.next_hop = dest_of(0xEE).bytes;
      r.hops = hops;
      return r;
    };
    // Destination 0xA1 appears twice, at 1 and 5 hops, so a destination filter must return two
    // rows and a hop limit on top of it can separate them.
    return TransportQueryResponse::PathList{{row(0xA1, 1, false), row(0xB2, 2, true), row(0xA1, 5, true)}};
  }
  if (std::holds_alternative<TransportQuery::GetRateTable>(q.value)) {
    transport::RateTableRpcEntry a;
    a.destination = dest_of(0xA1);
    a.rate = 0.75;
    // Set to a nonzero value although the expected rate records carry just the hash and the rate.
    a.violations = 9;
    transport::RateTableRpcEntry b;
    b.destination = dest_of(0xB2);
    b.rate = 2.5;
    return TransportQueryResponse::RateList{{a, b}};
  }
  return std::nullopt;
}

// Python's msgpack reads the answer; its JSON shows keys in order, floats apart from integers and
// bytes as {"bin": hex}.
std::string python_reads(const Bytes& bytes) {
  // The bytes travel as hex because they are passed on the script's command line. A nonzero exit
  // code fails the test and shows the script's output.
  auto out = cvn::test::run_python("msgpack_crosscheck.py", "json " + platform::hex::encode(bytes));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  std::string text = out.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The size limit is the length of the input itself, so it can never be what rejects an answer. A
// failed decode is recorded as a test failure and yields a default Value.
msgpack::Value decoded(const Bytes& bytes) {
  auto v = msgpack::decode(bytes, msgpack::Limits{.max_bytes = bytes.size(), .max_depth = 16});
  EXPECT_TRUE(v.has_value());
  return v ? std::move(*v) : msgpack::Value();
}

Bytes encoded(const msgpack::Value& v) { return msgpack::encode(v); }

// The responder's manager with one link from the test peer; the peer identifies as `caller`
// unless told not to. Link traffic goes to the fixture's actor, the handler's queries to `actor`.
struct Responder {
  // The steps depend on each other: the destination must be known before the manager is built, the
  // manager must be in place before the link opens, and the link must exist before the peer can
  // identify on it.
  explicit Responder(QueryActor::Answer answer, bool identify = true, bool listed = true,
                     std::optional<node::InterfaceControls> ifac = std::nullopt)
      : actor(std::move(answer)) {
    m.name = std::string(remote_management::kDestinationName);
    m.dest = identity::Destination::hash_from_name_and_identity(m.name, m.id.hash());
    // A stranger's hash is put in first, so with listed set to false the list is still not empty.
    // The refusal then comes from a failed lookup, while the empty list has a test of its own.
    std::vector<wire::IdentityHash> allowed{identity::Identity::generate().hash()};
    if (listed) allowed.push_back(caller.hash());
    auto built = remote_management::build_remote_management(actor.sender, m.id, allowed, std::move(ifac),
                                                             m.f.rt.clock());
    EXPECT_TRUE(built.has_value());
    m.manager = std::move(*built);
    // Replaced after the build, which was given the query actor's sender. The manager's own
    // traffic now goes to the fixture, while the handler goes on querying the sender it was built
    // with.
    m.manager->transport = m.f.main;
    m.manager->dispatch_handle = m.f.dispatch;
    m.open_link(true);
    if (identify) {
      // The identify token is made by the peer's end of the link with the caller's keys, then
      // delivered as an ordinary link packet, so the manager learns the identity the same way as
      // from a real peer.
      auto token = m.peer().link().identify(caller.get_public_key(), *caller.get_signing_key());
      EXPECT_TRUE(token.has_value());
      m.deliver(link_packet(m.link_id(), PacketType::Data, PacketContext::LinkIdentify, *token));
    }
    // Discards the packets and log lines of the set-up, so that ask() and the log counts of the
    // tests see just what a request causes.
    m.take_sent();
    m.sink.clear();
  }

  // The answer to one request (one packet, or a response resource when it does not fit one), or
  // nothing when no response left the manager.
  std::optional<Bytes> ask(const std::string& path, const Bytes& data) {
    // The id is kept to check at the end that the response belongs to this request.
    const link::RequestId id = m.request(path, data);
    PeerResources peer(m, 0);
    peer.pump();
    std::optional<link::ParsedResponse> response;
    // An advertisement means the response came as a resource. It must be flagged as a response,
    // and an incomplete transfer counts as no answer.
    if (peer.advertisement) {
      EXPECT_TRUE(peer.advertisement->flags.is_response);
      if (!peer.received) return std::nullopt;
      // The resource's content is parsed as plaintext, whereas the single packet in the other
      // branch is handed over as the payload it arrived with.
      auto parsed = peer.link().handle_response_plaintext(*peer.received);
      if (parsed) response = std::move(*parsed);
    } else {
      // Neither an advertisement nor another packet means that the manager sent no response, which
      // is the result the refusal tests look for.
      if (peer.others.empty()) return std::nullopt;
      EXPECT_EQ(peer.others.size(), 1u);
      EXPECT_EQ(header_of(peer.others[0])->context, PacketContext::Response);
      auto parsed = peer.link().handle_response(payload_of(peer.others[0]));
      if (parsed) response = std::move(*parsed);
    }
    // A response that arrived but could not be parsed also returns nothing, so it is recorded as a
    // failure here to keep it apart from silence.
    EXPECT_TRUE(response.has_value());
    if (!response) return std::nullopt;
    EXPECT_EQ(response->request_id, id);
    return response->data;
  }

  // Declared before the manager's holder, so it is built first, when its sender is needed, and
  // destroyed last, after the manager whose handler may use that sender.
  QueryActor actor;
  // Starts with no links, because the constructor first swaps in the manager under test and then
  // opens the link itself.
  Managed m{Managed::Options{.links = 0}};
  identity::Identity caller = identity::Identity::generate();
};

// ---------------------------------------------------------------- "/status"

TEST(RemoteManagementStatus, AllowedPeerGetsTheRecordsInOrderAsPythonReadsThem) {
  // The controls name interface 3 alone, so the signature, size and network name are expected in
  // the "Radio" record and absent from the "Local" one.
  node::InterfaceControls controls;
  node::InterfaceControlMetadata coded;
  coded.ifac_size = 16;
  coded.network_name = "mesh";
  coded.ifac_key = std::make_shared<const identity::ifac::IfacKey>(identity::ifac::derive_ifac_key("mesh", "pw"));
  controls.insert(3, std::move(coded));
  Responder r(node_answers, true, true, controls);

  auto answer = r.ask("/status", encoded(msgpack::Value(msgpack::Value::Array{true})));
  ASSERT_TRUE(answer.has_value());
  const auto key = identity::ifac::derive_ifac_key("mesh", "pw");
  const auto signature = identity::ifac::ifac_signature(key.span()).value();
  // The comparison is on text, so the order of the keys counts as well as their values. The mode
  // name "Gateway" becomes 6 here, and "Full" becomes 1 in the next record.
  const std::string radio =
      R"({"name":"Radio","short_name":"Radio","type":"Interface","rxb":1000,"txb":20,)"
      R"("incoming_announce_frequency":0.5,"outgoing_announce_frequency":0.25,"incoming_pr_frequency":1.5,)"
      R"("outgoing_pr_frequency":2.0,"held_announces":4,"burst_active":true,"burst_activated":1700000000.5,)"
      R"("pr_burst_active":false,"pr_burst_activated":0.0,"status":true,"mode":6,"bitrate":1200,"rxs":7,"txs":1,)"
      R"("announce_queue":2,"clients":5,"blocked_ips":1,"ifac_signature":{"bin":")" +
      platform::hex::encode(signature) + R"("},"ifac_size":16,"ifac_netname":"mesh"})";
  // Values the row does not have are left out instead of being written as null: there is no
  // announce queue, client count, blocked count or interface access key, while the bitrate is
  // still written as 0.
  const std::string local =
      R"({"name":"Local","short_name":"Local","type":"Interface","rxb":1,"txb":2,)"
      R"("incoming_announce_frequency":0.0,"outgoing_announce_frequency":0.0,"incoming_pr_frequency":0.0,)"
      R"("outgoing_pr_frequency":0.0,"held_announces":0,"burst_active":false,"burst_activated":0.0,)"
      R"("pr_burst_active":false,"pr_burst_activated":0.0,"status":false,"mode":1,"bitrate":0,"rxs":3,"txs":4})";
  // The totals follow the interface list: 1000 + 1, 20 + 2, 7 + 3 and 1 + 4. The link count, 3, is
  // a second element of the outer array and not a key of the record.
  EXPECT_EQ(python_reads(*answer),
            R"([{"interfaces":[)" + radio + "," + local + R"(],"rxb":1001,"txb":22,"rxs":10,"txs":5},3])");
  EXPECT_EQ(r.actor.asked(), (std::vector<std::string>{"GetInterfaceStats", "GetLinkCount"}));

  // Every float is written 64 bits wide.
  const auto value = decoded(*answer);
  // The JSON tells a float from an integer but not its width, and a value such as 0.5 is exact in
  // 32 bits too, so the type is checked on the decoded value. The decoded tree stays in a named
  // variable because this row refers into it.
  const auto& row = (*value.as_array())[0].find("interfaces")->as_array()->front();
  for (const char* k : {"incoming_announce_frequency", "outgoing_announce_frequency", "incoming_pr_frequency",
                        "outgoing_pr_frequency", "burst_activated", "pr_burst_activated"}) {
    EXPECT_EQ(row.find(k)->type(), msgpack::Value::Type::Float64) << k;
  }
}

// A request that is malformed or has another shape is not refused on this path: it gets the
// interface statistics without the link count. That differs from "/path", where such a request
// gets no response.
TEST(RemoteManagementStatus, OnlyAnArrayStartingWithTrueAsksForTheLinkCount) {
  struct Case {
    std::string name;
    Bytes data;
    bool with_count;
  };
  using V = msgpack::Value;
  // The leading element must be the boolean true: the integer 1 does not count, nor does true
  // outside an array. The last case announces two elements and ends after the first, so its
  // leading true is not used.
  const std::vector<Case> cases{
      {"[true]", encoded(V(V::Array{true})), true},
      {"[true, 1]", encoded(V(V::Array{true, 1})), true},
      {"[]", encoded(V(V::Array{})), false},
      {"[false]", encoded(V(V::Array{false})), false},
      {"[1]", encoded(V(V::Array{1})), false},
      {"nil", encoded(V()), false},
      {"true alone", encoded(V(true)), false},
      {"undecodable", Bytes{0xC1, 0x00}, false},
      {"cut short", Bytes{0x92, 0xC3}, false},
  };
  // A new responder for each case keeps the recorded queries down to those of one request.
  for (const Case& c : cases) {
    Responder r([](const TransportQuery& q) -> std::optional<TransportQueryResponse> {
      if (std::holds_alternative<TransportQuery::GetLinkCount>(q.value)) return TransportQueryResponse::Count{2};
      return TransportQueryResponse::InterfaceStatList{};
    });
    auto answer = r.ask("/status", c.data);
    ASSERT_TRUE(answer.has_value()) << c.name;
    const auto value = decoded(*answer);
    ASSERT_TRUE(value.is_array()) << c.name;
    EXPECT_EQ(value.as_array()->size(), c.with_count ? 2u : 1u) << c.name;
    // The number of queries shows that the link count was never asked for, and not merely left out
    // of the answer.
    EXPECT_EQ(r.actor.asked().size(), c.with_count ? 2u : 1u) << c.name;
  }
}

TEST(RemoteManagementStatus, NoInterfacesGiveZeroSumsAndLargeCountersWrap) {
  {
    Responder r([](const TransportQuery&) -> std::optional<TransportQueryResponse> {
      return TransportQueryResponse::InterfaceStatList{};
    });
    auto answer = r.ask("/status", encoded(msgpack::Value()));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(python_reads(*answer), R"([{"interfaces":[],"rxb":0,"txb":0,"rxs":0,"txs":0}])");
  }
  {
    Responder r([](const TransportQuery&) -> std::optional<TransportQueryResponse> {
      auto a = interface_row(1, "a", "Full");
      auto b = interface_row(2, "b", "Full");
      // The largest 64-bit value plus 2 wraps round to 1, so the total is expected to be an
      // unsigned sum that neither saturates nor fails.
      a.rx_bytes = ~std::uint64_t{0};
      b.rx_bytes = 2;
      return TransportQueryResponse::InterfaceStatList{{a, b}};
    });
    auto answer = r.ask("/status", encoded(msgpack::Value()));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*decoded(*answer).as_array())[0].find("rxb")->as_u64(), 1u);
  }
}

TEST(RemoteManagementStatus, ModeNamesBecomeTheirCodes) {
  // Names are matched exactly, including case: "gateway" gets 1 where "Gateway" gets 6. A name
  // without a code of its own, the empty one included, falls back to 1, the code of "Full".
  for (const auto& [name, code] : std::vector<std::pair<std::string, int>>{{"PointToPoint", 2},
                                                                          {"AccessPoint", 3},
                                                                          {"Access", 3},
                                                                          {"Roaming", 4},
                                                                          {"Boundary", 5},
                                                                          {"Gateway", 6},
                                                                          {"Full", 1},
                                                                          {"Internal", 1},
                                                                          {"gateway", 1},
                                                                          {"", 1}}) {
    EXPECT_EQ(remote_management::mode_code(name), code) << name;
  }
}

// No answer from the actor, or one of another kind, and the peer gets nothing.
TEST(RemoteManagementStatus, MissingOrUnexpectedAnswersSendNothing) {
  struct Case {
    std::string name;
    QueryActor::Answer answer;
    Bytes data;
  };
  const Bytes with_count = encoded(msgpack::Value(msgpack::Value::Array{true}));
  const std::vector<Case> cases{
      {"reply dropped", [](const TransportQuery&) { return std::optional<TransportQueryResponse>(); }, {0xC0}},
      {"wrong kind",
       [](const TransportQuery&) { return std::optional<TransportQueryResponse>(TransportQueryResponse::Flag{true}); },
       {0xC0}},
      {"link count dropped",
       [](const TransportQuery& q) -> std::optional<TransportQueryResponse> {
         // The interface statistics have already arrived at this point, so the case shows that a
         // missing link count discards the whole answer instead of shortening it.
         if (std::holds_alternative<TransportQuery::GetLinkCount>(q.value)) return std::nullopt;
         return TransportQueryResponse::InterfaceStatList{};
       },
       with_count},
  };
  for (const Case& c : cases) {
    // A request that gets no reply must still end. The handler gives up once its query has been
    // dropped, and the responder sends nothing.
    Responder r(c.answer);
    EXPECT_FALSE(r.ask("/status", c.data).has_value()) << c.name;
  }
  // A link count of another kind is left out rather than failing the answer.
  Responder r([](const TransportQuery& q) -> std::optional<TransportQueryResponse> {
    // Compare the dropped count above: a reply of the wrong kind costs just the second element, so
    // the array has size 1, while a reply that never comes costs the whole answer.
    if (std::holds_alternative<TransportQuery::GetLinkCount>(q.value)) return TransportQueryResponse::Flag{true};
    return TransportQueryResponse::InterfaceStatList{};
  });
  auto answer = r.ask("/status", with_count);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(decoded(*answer).as_array()->size(), 1u);
}

TEST(RemoteManagementStatus, ChannelFullOrClosedAnswersNothingAtOnce) {
  // The channel holds one message and the Tick fills it. Nothing reads it, and the handlers are
  // called directly on the test's thread, so one that waited for room would hang the test.
  auto [tx, rx] = platform::mpsc::channel<TransportMessage>(1).value();
  ASSERT_TRUE(tx.try_send(TransportMessage{TransportMessage::Tick{}}));
  EXPECT_FALSE(remote_management::handle_status(tx, Bytes{0xC0}, std::nullopt).has_value());
  EXPECT_FALSE(remote_management::handle_path(tx, encoded(msgpack::Value(msgpack::Value::Array{"table"}))));
  // Still just the Tick, so neither handler managed to queue a query.
  EXPECT_EQ(rx.len(), 1u);
  { auto gone = std::move(rx); }
  // The receiver was moved into the block above and destroyed at its end, so this call meets a
  // closed channel instead of a full one.
  EXPECT_FALSE(remote_management::handle_status(tx, Bytes{0xC0}, std::nullopt).has_value());
}

// ---------------------------------------------------------------- "/path"

TEST(RemoteManagementPath, TableRowsAsPythonReadsThem) {
  Responder r(node_answers);
  auto answer = r.ask("/path", encoded(msgpack::Value(msgpack::Value::Array{"table"})));
  ASSERT_TRUE(answer.has_value());
  const std::string a1 = platform::hex::encode(dest_of(0xA1).bytes);
  const std::string b2 = platform::hex::encode(dest_of(0xB2).bytes);
  const std::string ee = platform::hex::encode(dest_of(0xEE).bytes);
  auto row = [](const std::string& hash, const std::string& via, int hops) {
    return R"({"hash":{"bin":")" + hash + R"("},"timestamp":1700000000.25,"via":)" + via +
           R"(,"hops":)" + std::to_string(hops) + R"(,"expires":1700600000.0,"interface":"Radio"})";
  };
  const std::string via = R"({"bin":")" + ee + R"("})";
  // The rows come back in the order the actor gave them, and the repeated destination is kept as
  // two rows.
  EXPECT_EQ(python_reads(*answer), "[" + row(a1, "null", 1) + "," + row(b2, via, 2) + "," + row(a1, via, 5) + "]");
  EXPECT_EQ(r.actor.asked(), (std::vector<std::string>{"GetPathTable"}));
}

TEST(RemoteManagementPath, DestinationFilterAndHopLimit) {
  using V = msgpack::Value;
  // The same sixteen bytes as dest_of(0xA1), which the filter cases send both as binary and as a
  // string.
  const Bytes a1(16, 0xA1);
  struct Case {
    std::string name;
    V request;
    std::vector<std::uint8_t> hops;  // of the rows answered, in order
  };
  // An argument that cannot be used is ignored rather than refused, so the 15-byte destination,
  // the negative limit and the float limit all return the three rows. An integer limit is cut to
  // its low eight bits: 258 - 256 = 2. With both filters, 0xA1 leaves hops 1 and 5, and the limit
  // of 4 then removes the 5.
  const std::vector<Case> cases{
      {"all", V(V::Array{"table"}), {1, 2, 5}},
      {"destination as bin", V(V::Array{"table", V::bin(a1)}), {1, 5}},
      {"destination as str", V(V::Array{"table", V(std::string(a1.begin(), a1.end()))}), {1, 5}},
      {"15 bytes ignored", V(V::Array{"table", V::bin(Bytes(15, 0xA1))}), {1, 2, 5}},
      {"at most 2 hops", V(V::Array{"table", V(), 2}), {1, 2}},
      {"258 acts as 2", V(V::Array{"table", V(), 258}), {1, 2}},
      {"negative ignored", V(V::Array{"table", V(), -1}), {1, 2, 5}},
      {"float ignored", V(V::Array{"table", V(), 2.0}), {1, 2, 5}},
      {"both", V(V::Array{"table", V::bin(a1), 4}), {1}},
  };
  for (const Case& c : cases) {
    Responder r(node_answers);
    auto answer = r.ask("/path", encoded(c.request));
    ASSERT_TRUE(answer.has_value()) << c.name;
    std::vector<std::uint8_t> hops;
    // Held in a variable so that the decoded rows stay alive while the loop walks over them.
    const auto rows = decoded(*answer);
    for (const auto& row : *rows.as_array()) hops.push_back(static_cast<std::uint8_t>(*row.find("hops")->as_u64()));
    EXPECT_EQ(hops, c.hops) << c.name;
  }
}

TEST(RemoteManagementPath, RatesKeepTheFilterAndIgnoreTheHopLimit) {
  using V = msgpack::Value;
  Responder r(node_answers);
  // The paths of this node have at least 1 hop, so a limit of 0 would empty a table answer. Both
  // rate rows must still come back.
  auto all = r.ask("/path", encoded(V(V::Array{"rates", V(), 0})));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(python_reads(*all), R"([{"hash":{"bin":")" + platform::hex::encode(dest_of(0xA1).bytes) +
                                    R"("},"rate":0.75},{"hash":{"bin":")" +
                                    platform::hex::encode(dest_of(0xB2).bytes) + R"("},"rate":2.5}])");
  auto one = r.ask("/path", encoded(V(V::Array{"rates", V::bin(Bytes(16, 0xB2))})));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(decoded(*one).as_array()->size(), 1u);
  // Two requests lead to two queries, so the second answer is not served from the first.
  EXPECT_EQ(r.actor.asked(), (std::vector<std::string>{"GetRateTable", "GetRateTable"}));
}

TEST(RemoteManagementPath, MalformedRequestsGetNoResponseAndAskNothing) {
  using V = msgpack::Value;
  struct Case {
    std::string name;
    Bytes data;
  };
  // The command must be a string and match exactly, so another case, an added letter or the same
  // letters as binary are refused, although a destination is accepted in either form.
  const std::vector<Case> cases{
      {"Table", encoded(V(V::Array{"Table"}))},
      {"tables", encoded(V(V::Array{"tables"}))},
      {"empty array", encoded(V(V::Array{}))},
      {"not an array", encoded(V("table"))},
      {"command not a string", encoded(V(V::Array{1}))},
      {"command as bin", encoded(V(V::Array{V::bin(Bytes{'t', 'a', 'b', 'l', 'e'})}))},
      {"undecodable", Bytes{0xC1}},
      {"trailing bytes", [] {
         // A valid request followed by one extra byte: the decoder has to consume the whole input,
         // so the complete array at the front does not save it.
         Bytes b = msgpack::encode(V(V::Array{"table"}));
         b.push_back(0x00);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    Responder r(node_answers);
    EXPECT_FALSE(r.ask("/path", c.data).has_value()) << c.name;
    // The request is checked before the actor is queried, so a malformed one costs the routing
    // actor nothing.
    EXPECT_TRUE(r.actor.asked().empty()) << c.name;
  }
}

// ---------------------------------------------------------------- who is answered

TEST(RemoteManagementPeers, OnlyIdentifiedPeersOnTheListAreAnswered) {
  const Bytes data = encoded(msgpack::Value());
  {
    // The missing identification is noticed first and ends the request there, so the message about
    // the allowed list must not appear as well.
    Responder r(node_answers, /*identify=*/false);
    EXPECT_FALSE(r.ask("/status", data).has_value());
    EXPECT_EQ(r.m.sink.count("remote management: request before identification — dropping"), 1u);
    EXPECT_EQ(r.m.sink.count("remote management: peer not in allowed list — rejecting"), 0u);
    EXPECT_TRUE(r.actor.asked().empty());
  }
  {
    Responder r(node_answers, true, /*listed=*/false);
    EXPECT_FALSE(r.ask("/status", data).has_value());
    EXPECT_EQ(r.m.sink.count("remote management: peer not in allowed list — rejecting"), 1u);
    EXPECT_TRUE(r.actor.asked().empty());
  }
  {
    Responder r(node_answers);
    EXPECT_FALSE(r.ask("/other", data).has_value());
    EXPECT_EQ(r.m.sink.count("remote management: unknown request path — dropping"), 1u);
    // The dropped request leaves the link usable, and a known path on it is answered afterwards.
    EXPECT_TRUE(r.ask("/status", data).has_value());
  }
}

TEST(RemoteManagementPeers, AnEmptyAllowListRefusesEveryone) {
  // An empty list means that nobody is allowed; it does not switch the check off.
  EXPECT_FALSE(remote_management::peer_allowed({}, identity::Identity::generate().hash()));
  QueryActor actor(node_answers);
  // The handler's state is put together by hand, so the requests below reach handle_request
  // without a manager, a link or any packets.
  remote_management::RequestHandlerState state{.identified_peers = std::make_shared<linkengine::IdentifiedLinks>(),
                                              .allowed = std::make_shared<const std::vector<wire::IdentityHash>>(),
                                              .transport = actor.sender,
                                              .status_path_hash = path_hash("/status"),
                                              .path_path_hash = path_hash("/path"),
                                              .ifac = std::nullopt};
  wire::LinkId link;
  link.bytes.fill(1);
  // The link is entered as identified, so the request gets past the identification check and is
  // refused by the empty list.
  state.identified_peers->links.emplace(link, identity::Identity::generate().hash());
  MemorySink sink{platform::log::Level::Trace};
  EXPECT_FALSE(remote_management::handle_request(state, link, path_hash("/status"), Bytes{0xC0}).has_value());
  EXPECT_EQ(sink.count("remote management: peer not in allowed list — rejecting"), 1u);
  // A peer repeating refused requests is warned about at the first four and then at powers of two.
  for (int i = 1; i < 100; ++i) {
    EXPECT_FALSE(remote_management::handle_request(state, link, path_hash("/status"), Bytes{0xC0}).has_value());
  }
  EXPECT_EQ(sink.count("remote management: peer not in allowed list — rejecting"), 8u);  // 1-4, 8, 16, 32, 64
  EXPECT_TRUE(actor.asked().empty());
}

// ---------------------------------------------------------------- bounds

// A peer can open links at will: the responder holds 64 and refuses the rest before any key work,
// warning about the first few and then at powers of two; the links it holds are still answered.
TEST(RemoteManagementBounds, LinksBeyondTheBoundAreRefusedAndTheHeldOnesStillAnswered) {
  Responder r(node_answers);
  // Starts at 1 because the responder opened its first link in its constructor, so the loop brings
  // the total exactly to the limit.
  for (std::size_t i = 1; i < remote_management::kMaxLinks; ++i) r.m.open_link(true);
  ASSERT_EQ(r.m.manager->active_links.size(), remote_management::kMaxLinks);
  MemorySink sink{platform::log::Level::Warn};
  constexpr std::size_t kExtra = 20;
  // Counted before the extra requests, since the links already opened have left packets of the
  // same kind with the fixture's actor.
  const std::size_t proofs = r.m.f.actor.all<TransportMessage::OutboundAttached>().size();
  for (std::size_t i = 0; i < kExtra; ++i) {
    // Each attempt comes from a new peer, so it is a request for a new link and not a repeat of
    // one the manager already holds.
    test::LinkTestPeer p(r.m.dest, r.m.id.ed25519_public_key(), r.m.f.rt.clock());
    r.m.manager->handle_event(DestinationEvent{DestinationEvent::LinkRequest{
        .raw = make_shared_bytes(p.link_request_packet()), .interface_id = kInterface, .metrics = {}, .owner = kOwner}});
    // Lets the work caused by the request finish before the next one, so a proof would have
    // reached the fixture's actor by the time they are counted again.
    r.m.settle();
  }
  EXPECT_EQ(r.m.f.actor.all<TransportMessage::OutboundAttached>().size(), proofs);  // no proof left
  EXPECT_EQ(r.m.manager->active_links.size(), remote_management::kMaxLinks);
  EXPECT_EQ(r.m.manager->link_requests_refused, kExtra);
  EXPECT_EQ(sink.count("link request refused — link limit reached"), 9u);  // 1 to 8, then 16
  EXPECT_TRUE(r.ask("/status", encoded(msgpack::Value())).has_value());
}

// ---------------------------------------------------------------- set-up

TEST(RemoteManagementSetup, RegistersItsDestinationAndRunsItsManager) {
  test::LinkEngineFixture f(64);
  identity::Identity id = identity::Identity::generate();
  MemorySink sink{platform::log::Level::Info};
  // The sender, identity and clock are passed as arguments instead of captures, because a
  // coroutine keeps its parameters in its own frame while captures live in the lambda object. The
  // two pointers refer to objects that outlive block_on.
  auto started = f.rt.block_on([](transport::TransportMessageSender tx, const identity::Identity* who,
                                  const platform::Clock* clock) -> asio::awaitable<std::expected<wire::DestHash, std::string>> {
    co_return remote_management::start_remote_management_with_ifac(tx, *who, {}, std::nullopt, *clock);
  }(f.main, &id, &f.rt.clock()));
  ASSERT_TRUE(started.has_value()) << started.error();
  // Lets the queued registration reach the fixture's actor before its messages are inspected.
  f.rt.run_until_idle();
  const auto dest = identity::Destination::hash_from_name_and_identity("cvntransport.remote.management", id.hash());
  EXPECT_EQ(*started, dest);
  const auto registered = f.actor.all<TransportMessage::RegisterDestination>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]->destination, dest);
  EXPECT_EQ(registered[0]->app_name, "cvntransport.remote.management");
  EXPECT_EQ(sink.count("remote management destination registered"), 1u);
  // The manager runs: dropping the destination ends it.
  ASSERT_TRUE(f.actor.destinations.contains(dest));

  // Built without being started, so that the settings can be read directly: resources are not
  // accepted, not even for requests, the link limit is in force and the request handler is
  // installed.
  auto built = remote_management::build_remote_management(f.main, id, {}, std::nullopt, f.rt.clock());
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->resource_strategy, linkengine::resource_strategy::kAcceptNone);
  EXPECT_FALSE((*built)->accept_request_resources);
  EXPECT_EQ((*built)->link_limit, remote_management::kMaxLinks);
  EXPECT_TRUE(static_cast<bool>((*built)->request_handler));

  // An identity made from the public key alone has no signing key, so the build reports an error
  // instead of returning a manager.
  auto public_only = identity::Identity::from_public_key(id.get_public_key());
  ASSERT_TRUE(public_only.has_value());
  auto refused = remote_management::build_remote_management(f.main, *public_only, {}, std::nullopt, f.rt.clock());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "No signing key available for remote management");
}

// The installed handler inside a running manager: the manager's task runs it as a blocking job,
// so on a runtime with one worker the routing actor's own task still answers the query.
TEST(RemoteManagementSetup, TheHandlerWaitsForARealActorOffTheOnlyWorker) {
  // With a single worker, a handler that blocked on it would hold the thread the actor's task
  // needs to answer, and neither could go on. The one blocking thread gives the handler a place to
  // wait.
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  auto created = transport::TransportActor::create_with_capacity(16, 100);
  transport::TransportMessageSender main = created.sender;
  auto actor = rt.spawn(transport::TransportActor::run(std::move(created.actor)));
  identity::Identity id = identity::Identity::generate();
  identity::Identity caller = identity::Identity::generate();
  auto built = remote_management::build_remote_management(main, id, {caller.hash()}, std::nullopt);
  ASSERT_TRUE(built.has_value());
  std::unique_ptr<linkengine::LinkManager> manager = std::move(*built);
  wire::LinkId link;
  link.bytes.fill(7);
  // Entered directly, so the handler sees an identified and allowed caller although no link was
  // ever opened.
  manager->identified_links->links.emplace(link, caller.hash());

  // Shared between the test and the queued call, so the result written by the blocking job can
  // still be read after the call object is gone.
  auto answer = std::make_shared<std::optional<Bytes>>();
  auto handler = manager->request_handler;
  // The call is queued by hand. Its wrapper runs the installed handler, stores the bytes for the
  // test and returns an empty outcome.
  manager->pending_handler_calls.push_back(linkengine::PendingHandlerCall{
      .handler =
          [handler, link, answer](linkengine::DestinationRequest r) {
            *answer = handler(link, path_hash("/status"), std::move(r.data));
            return linkengine::RequestOutcome{};
          },
      .request = linkengine::DestinationRequest{.remote_identity = std::nullopt,
                                    .path = {},
                                    .data = encoded(msgpack::Value(msgpack::Value::Array{true})),
                                    .request_id = {},
                                    .link_id = link,
                                    .requested_at = 0.0},
      .link_id = link,
      .request_id = {},
      .path_hash = path_hash("/status"),
      .compression = 0});
  auto calls = rt.spawn([](linkengine::LinkManager* self) -> asio::awaitable<void> {
    co_await linkengine::LinkManager::run_pending_handler_calls(*self);
  }(manager.get()));
  // Waits for the task that runs the queued calls, so the stored answer is read after the handler
  // has written it.
  ASSERT_TRUE(calls.join_blocking().has_value());
  ASSERT_TRUE(answer->has_value());
  // The actor was given no interfaces or links, so the list is empty and the totals are 0. The
  // trailing 0 is the link count requested with [true], so both queries were answered.
  EXPECT_EQ(python_reads(**answer), R"([{"interfaces":[],"rxb":0,"txb":0,"rxs":0,"txs":0},0])");
  // The manager is destroyed first, while the actor and the runtime still run. The Shutdown
  // message then ends the actor's task, and the join confirms that it finished.
  manager.reset();
  ASSERT_TRUE(main.try_send(TransportMessage{TransportMessage::Shutdown{}}));
  EXPECT_TRUE(actor.join_blocking().has_value());
}

}  // namespace
}  // namespace cvn::control::remote_management_test
