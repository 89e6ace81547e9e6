/*
 * Exercises the admission of inbound propagation traffic: offers, the resources that follow them,
 * and the validation of what arrives. Most tests drive one PnInboundRuntime through the order it
 * expects, which is preflight and commit of an offer, acceptance of a resource, its start, its
 * completion into a job, and the verdict on that job's token. They then look at the state those
 * steps share: admission records, correlations, pending validations, blocked links and throttles.
 * Two tests go through handle_pn_offer_request with a real node instead, and take replies or keys
 * from Python scripts, so they need a working Python. Time comes from a manual clock.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "cvn/linkengine/link_manager.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/daemon.hpp"
#include "epistra/daemon/epistrad_pn.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::daemon::epistrad_pn_test {
namespace {

using cvn::linkengine::LinkResourceConclusion;
using cvn::linkengine::LinkResourceEvent;
using propagation::PnInboundAdmission;
using propagation::PnInboundLimits;
using propagation::PnOfferCandidate;
using propagation::PnOfferEvaluation;
namespace hex = cvn::platform::hex;

PnHash16 h16(std::uint8_t n) {
  PnHash16 h{};
  h.fill(n);
  return h;
}
PnResourceHash rh(std::uint8_t n) {
  PnResourceHash h{};
  h.fill(n);
  return h;
}
// A peer is keyed by the destination hash derived from its identity, not by the identity itself.
// Static lists and expected peers therefore use peer_of(30), while the calls that play the remote
// side pass the bare h16(30).
PnHash16 peer_of(std::uint8_t identity) { return PnInboundAdmission::peer_destination_hash(h16(identity)); }

// The defaults describe the loosest gate: validations may overlap, static peers bypass, and anyone
// may offer. A test then names only the restriction it is about.
PnInboundLimits limits(std::uint64_t syncs, bool sequential = false, bool bypass = true, bool static_only = false) {
  PnInboundLimits l;
  l.max_inbound_syncs = syncs;
  l.sequential_pn_stamp_validation = sequential;
  l.static_peers_bypass_sequential = bypass;
  l.from_static_only = static_only;
  return l;
}

LinkResourceEvent started(const PnHash16& link, const PnResourceHash& resource) {
  return LinkResourceEvent{cvn::wire::LinkId(link), resource, false, LinkResourceEvent::Started{1, 1}};
}
LinkResourceEvent concluded(const PnHash16& link, const PnResourceHash& resource, LinkResourceConclusion how) {
  return LinkResourceEvent{cvn::wire::LinkId(link), resource, false, LinkResourceEvent::Concluded{std::move(how)}};
}

// The runtimes read this clock after construction, as advancing it changes their answers, so the
// fixture keeps it as a member that outlives the runtime made in a test body.
struct Ingress : ::testing::Test {
  cvn::platform::ManualClock clock;

  PnInboundRuntime runtime(const PnInboundLimits& l, std::vector<PnHash16> statics = {}, std::uint64_t max = 1000) {
    return PnInboundRuntime(l, statics, max, clock);
  }
  // Preflight and commit of an offer the node evaluated as `evaluation`; the reply code on a refusal.
  static std::optional<std::uint8_t> offer(PnInboundRuntime& rt, const PnHash16& link, std::uint8_t identity,
                                           const PnOfferEvaluation& evaluation) {
    auto candidate = rt.preflight_offer(link, h16(identity));
    // A refusal at preflight ends here, before there is a candidate to commit. A nullopt from this
    // helper therefore means that both steps let the offer through.
    if (auto* code = std::get_if<std::uint8_t>(&candidate)) return *code;
    return rt.commit_offer(std::move(std::get<PnOfferCandidate>(candidate)), evaluation);
  }
  // An accepted, started and completed resource: the job it became.
  static std::optional<PnValidationJob> deliver(PnInboundRuntime& rt, const PnHash16& link, std::uint8_t resource,
                                                std::optional<PnHash16> identity, std::uint64_t size = 100) {
    // Nullopt covers both a resource refused at the gate and a completion that was dropped.
    if (!rt.accept_resource(link, rh(resource), size, identity)) return std::nullopt;
    // The start has to come before the completion, or the runtime drops the data and returns no
    // job. No concluded event is sent here, so the correlation stays in place until the caller
    // ends the transfer or closes the link.
    rt.on_resource_event(started(link, rh(resource)));
    return rt.on_resource_completed(cvn::Bytes(size, 0x11), link, rh(resource));
  }
};

// Committing with kAll leaves an admission record for the link, and kNone leaves none. Both still
// note which peer the link's later resources belong to.
const PnOfferEvaluation kAll(PnOfferEvaluation::Kind::AllWanted);
const PnOfferEvaluation kNone(PnOfferEvaluation::Kind::NoneWanted);

// Builds the MessagePack offer by hand: a two-element array holding the key as bin 8 and then an
// array of 32-byte ids. The one-byte headers limit the key to 255 bytes and ids to 15; with ids =
// 2 the array header is 0x92. Each id is filled with 0x40 + i, so the ids differ from one another.
cvn::Bytes offer_body(const cvn::Bytes& key, int ids) {
  cvn::Bytes body{0x92, 0xC4, static_cast<std::uint8_t>(key.size())};
  body.insert(body.end(), key.begin(), key.end());
  body.push_back(static_cast<std::uint8_t>(0x90 + ids));
  for (int i = 0; i < ids; ++i) {
    body.push_back(0xC4);
    body.push_back(0x20);
    body.insert(body.end(), 32, static_cast<std::uint8_t>(0x40 + i));
  }
  return body;
}

// A real propagation node on temporary storage. Members are destroyed in reverse order, so the
// node goes before the directory it stores into; keep dir declared first.
struct Node {
  cvn::test::TempDir dir;
  std::optional<propagation::SharedPropagationNode> node;
  explicit Node(std::uint8_t peering_cost) {
    DaemonConfig config;
    config.peering_cost = peering_cost;
    auto opened = propagation::PropagationNode::with_storage(pn_node_settings(config), h16(0xEE),
                                                             (dir.path() / "relay").string());
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed open is thrown
    // and fails the test that way.
    if (!opened) throw std::runtime_error(opened.error().message());
    node.emplace(std::move(*opened));
  }
};

TEST_F(Ingress, OfferRepliesAsPythonReadsThem) {
  // Cost 0 lets an offer with an empty key through, so the rows below differ only in what the gate
  // or the decoder makes of them.
  Node relay(0);
  const auto local = h16(0xEE);
  const auto one = offer_body({}, 1);
  // The python field is the type and value the script should print for the reply, which tells a
  // boolean true apart from an integer 1.
  struct Row {
    const char* name;
    std::string python;
  };
  std::vector<std::pair<Row, cvn::Bytes>> replies;
  // Every call uses a link of its own, so the state one offer leaves on its link cannot decide the
  // next reply.
  const auto ask = [&](const char* name, std::string python, SharedPnInboundRuntime& rt, const PnHash16& link,
                       std::optional<std::uint8_t> identity, const cvn::Bytes& body) {
    const std::optional<PnHash16> id = identity ? std::optional(h16(*identity)) : std::nullopt;
    replies.push_back({Row{name, std::move(python)}, handle_pn_offer_request(rt, *relay.node, local, link, id, body)});
  };

  SharedPnInboundRuntime plain(limits(3), std::vector<PnHash16>{}, 1000, clock);
  ask("unidentified", "int 240", plain, h16(1), std::nullopt, one);
  // A link blocked for a bad stamp answers busy before anything looks at its identity.
  plain.with([&](PnInboundRuntime& rt) {
    auto job = deliver(rt, h16(2), 1, h16(9));
    // Inside the lambda a fatal assertion returns from the lambda only. The failure is recorded,
    // but the offers below are still asked.
    ASSERT_TRUE(job);
    // A transfer that concludes as completed leaves its validation pending, which is why the
    // verdict on the next line still finds the token. A failed transfer would have removed it.
    rt.on_resource_event(concluded(h16(2), rh(1), {LinkResourceConclusion::Completed{}}));
    ASSERT_TRUE(rt.conclude_validation(job->token, h16(2), PnValidationOutcome::InvalidStamp));
  });
  ask("blocked_unidentified", "int 246", plain, h16(2), std::nullopt, one);
  ask("all_wanted", "bool True", plain, h16(3), 4, one);
  // Zero ids is a valid offer that wants nothing, so the reply is false rather than an error code.
  ask("nothing_offered", "bool False", plain, h16(4), 5, offer_body({}, 0));
  // The header announces three elements but only a nil follows, so the body cannot be decoded as
  // an offer.
  ask("undecodable", "int 244", plain, h16(5), 6, cvn::Bytes{0x93, 0xC0});
  ask("key_at_cost_0_is_malformed", "int 243", plain, h16(6), 7, offer_body(cvn::Bytes(16, 1), 1));

  // One non-static transfer in flight fills a single sync; a static peer with the bypass is evaluated.
  SharedPnInboundRuntime one_sync(limits(1), std::vector<PnHash16>{peer_of(30)}, 1000, clock);
  one_sync.with([&](PnInboundRuntime& rt) { ASSERT_TRUE(rt.accept_resource(h16(10), rh(1), 10, h16(20))); });
  ask("syncs_full", "int 246", one_sync, h16(11), 21, one);
  ask("static_bypasses", "bool True", one_sync, h16(12), 30, one);

  SharedPnInboundRuntime sequential(limits(3, true), std::vector<PnHash16>{peer_of(30)}, 1000, clock);
  // The delivered job is never concluded, so a validation is still running. Two of the three syncs
  // are free, which leaves the sequential rule as the reason for the busy reply to a non-static
  // peer.
  sequential.with([&](PnInboundRuntime& rt) { ASSERT_TRUE(deliver(rt, h16(13), 1, h16(20))); });
  ask("validation_running", "int 246", sequential, h16(14), 21, one);
  ask("validation_running_static", "bool True", sequential, h16(15), 30, one);

  SharedPnInboundRuntime static_only(limits(3, false, true, true), std::vector<PnHash16>{peer_of(30)}, 1000, clock);
  ask("not_static", "int 241", static_only, h16(16), 21, one);
  ask("static", "bool True", static_only, h16(17), 30, one);

  std::string args = "decode";
  // All replies go to one script run, which prints one line per argument in the same order. The
  // loop below relies on that pairing.
  for (const auto& [row, bytes] : replies) args += " " + hex::encode(bytes);
  const auto py = cvn::test::run_python("pn_ingress_crosscheck.py", args);
  ASSERT_EQ(py.exit_code, 0) << py.output;
  std::istringstream lines(py.output);
  for (const auto& [row, bytes] : replies) {
    // Declared inside the loop so that it starts empty: if the script prints too few lines, the
    // comparison fails instead of reusing the previous line.
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, row.python) << row.name << " " << hex::encode(bytes);
  }
  // Pins the raw encoding as well: 0xCC marks an unsigned 8-bit integer and 0xF0 is 240.
  EXPECT_EQ(replies.front().second, (cvn::Bytes{0xCC, 0xF0}));
  // The refused offers left no candidate behind; the accepted ones are recorded.
  plain.with([&](PnInboundRuntime& rt) {
    EXPECT_EQ(rt.admission().pending_candidate_count(), 0U);
    EXPECT_TRUE(rt.expected_offers().contains(h16(3)));
    // An offer answered with false is recorded too, so resources on that link are still attributed
    // to its peer.
    EXPECT_EQ(rt.expected_offers().at(h16(4)), peer_of(5));
  });
}

// The node checks peering keys against the configured cost, the one it announces.
TEST_F(Ingress, PeeringKeysAreCheckedAgainstTheConfiguredCost) {
  DaemonConfig config;
  EXPECT_EQ(pn_node_settings(config).peering_cost, 18);
  config.peering_cost = 20;
  EXPECT_EQ(pn_node_settings(config).peering_cost, 20);

  const auto local = h16(0xEE);
  const auto identity = h16(7);
  const auto py = cvn::test::run_python("offer_crosscheck.py", "key " + hex::encode(local) + " " + hex::encode(identity) + " 8");
  ASSERT_EQ(py.exit_code, 0) << py.output;
  // The first 64 hex digits of the output are the 32-byte key, searched for at cost 8.
  const auto key = *hex::decode(py.output.substr(0, 64));
  // The key is bound to the local hash followed by the identity, in that order; swapping them
  // would make a different material.
  cvn::Bytes material(local.begin(), local.end());
  material.insert(material.end(), identity.begin(), identity.end());
  // A search for 8 bits can by chance yield a key good for 18. The cost 18 case below would then
  // be accepted, so the test stops here with the reason.
  ASSERT_FALSE(message::validate_peering_key(material, key, 18)) << "the search found a key of 18 bits";

  // The same key is offered to two nodes: at cost 8 the reply is MessagePack true (0xC3), at cost
  // 18 it is the integer 243 (0xCC 0xF3).
  for (const auto& [cost, reply] : {std::pair<std::uint8_t, cvn::Bytes>{8, {0xC3}}, {18, {0xCC, 0xF3}}}) {
    Node relay(cost);
    SharedPnInboundRuntime rt(limits(3), std::vector<PnHash16>{}, 1000, clock);
    EXPECT_EQ(handle_pn_offer_request(rt, *relay.node, local, h16(1), identity, offer_body(key, 1)), reply)
        << int(cost);
  }
}

TEST_F(Ingress, ConfigurationGivesTheGateAndTheNode) {
  DaemonConfig config;
  config.max_inbound_syncs = 0;
  config.static_peers_bypass_sequential = false;
  config.propagation_stamp_cost = 2;
  config.propagation_stamp_cost_flexibility = 3;
  config.message_storage_limit.reset();
  config.propagation_message_max_accepted_size = 100000;
  const auto l = pn_inbound_limits(config);
  // A configured 0 is raised to 1, so the gate still lets one transfer in.
  EXPECT_EQ(l.max_inbound_syncs, 1U);
  EXPECT_FALSE(l.static_peers_bypass_sequential);
  EXPECT_TRUE(l.sequential_pn_stamp_validation);
  const auto s = pn_node_settings(config);
  // Cost 2 less flexibility 3 would be -1; the result stops at 0.
  EXPECT_EQ(s.minimum_stamp_value, 0);
  EXPECT_EQ(s.storage_limit, 100'000'000U);
  // The configured 100000 becomes 100,000,000, a factor of 1000 and not 1024.
  EXPECT_EQ(s.max_message_size, 100'000'000U);
  EXPECT_EQ(s.sync_transfer_limit, 10'240'000U);
  EXPECT_EQ(s.message_expiry, 2'592'000U);
}

TEST_F(Ingress, ResourcesOfAnOfferAreExpectedThenAttributed) {
  auto rt = runtime(limits(3));
  ASSERT_EQ(offer(rt, h16(1), 5, kAll), std::nullopt);
  ASSERT_EQ(rt.admission().record(h16(1))->state, 0);
  ASSERT_TRUE(rt.accept_resource(h16(1), rh(1), 100, h16(5)));
  ASSERT_TRUE(rt.accept_resource(h16(1), rh(2), 100, h16(5)));
  // Only the first resource accepted after the offer is the expected one and moves the record
  // through states 0, 1 and 2. Later ones on the link are merely attributed to the offering peer.
  EXPECT_EQ(rt.correlations().at({h16(1), rh(1)}).kind, CorrelationKind::Expected);
  EXPECT_EQ(rt.correlations().at({h16(1), rh(2)}).kind, CorrelationKind::Attributed);
  EXPECT_EQ(rt.correlations().at({h16(1), rh(2)}).peer, peer_of(5));

  rt.on_resource_event(started(h16(1), rh(1)));
  rt.on_resource_event(started(h16(1), rh(2)));
  EXPECT_EQ(rt.admission().record(h16(1))->state, 1);
  // The attributed one completes first and leaves the record where it was.
  auto second = rt.on_resource_completed(cvn::Bytes{1}, h16(1), rh(2));
  ASSERT_TRUE(second);
  // The flag on the job is also set for an attributed resource, so it does not tell the two kinds
  // apart.
  EXPECT_TRUE(second->expected);
  EXPECT_EQ(rt.admission().record(h16(1))->state, 1);
  auto first = rt.on_resource_completed(cvn::Bytes{2}, h16(1), rh(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(rt.admission().record(h16(1))->state, 2);
  EXPECT_NE(first->token, second->token);
  // A repeated completion of a validating resource is dropped.
  EXPECT_FALSE(rt.on_resource_completed(cvn::Bytes{2}, h16(1), rh(1)));

  const auto done = rt.conclude_validation(first->token, h16(1), PnValidationOutcome::Valid);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->peer, peer_of(5));
  EXPECT_FALSE(rt.admission().record(h16(1)));
}

TEST_F(Ingress, AnOfferWantingNothingStillAttributesItsLink) {
  auto rt = runtime(limits(3));
  ASSERT_EQ(offer(rt, h16(1), 5, kNone), std::nullopt);
  EXPECT_EQ(rt.expected_offers().at(h16(1)), peer_of(5));
  EXPECT_FALSE(rt.admission().record(h16(1)));
  // The link now presents identity 6, but the offer came from 5, and the peer of the offer wins.
  ASSERT_TRUE(rt.accept_resource(h16(1), rh(1), 100, h16(6)));
  EXPECT_EQ(rt.correlations().at({h16(1), rh(1)}).kind, CorrelationKind::Attributed);
  EXPECT_EQ(rt.correlations().at({h16(1), rh(1)}).peer, peer_of(5));
  // Without an offer the link's own identity is the peer.
  ASSERT_TRUE(rt.accept_resource(h16(2), rh(1), 100, h16(6)));
  EXPECT_EQ(rt.correlations().at({h16(2), rh(1)}).kind, CorrelationKind::Unsolicited);
  EXPECT_EQ(rt.correlations().at({h16(2), rh(1)}).peer, peer_of(6));
  ASSERT_TRUE(rt.accept_resource(h16(3), rh(1), 100, std::nullopt));
  EXPECT_FALSE(rt.correlations().at({h16(3), rh(1)}).peer);
}

TEST_F(Ingress, SizeLimitIsInclusiveAndARefusalDropsTheRecord) {
  auto rt = runtime(limits(3), {}, 1000);
  ASSERT_EQ(offer(rt, h16(1), 5, kAll), std::nullopt);
  EXPECT_FALSE(rt.accept_resource(h16(1), rh(1), 1001, h16(5)));
  EXPECT_FALSE(rt.admission().record(h16(1)));
  ASSERT_EQ(offer(rt, h16(2), 6, kAll), std::nullopt);
  EXPECT_TRUE(rt.accept_resource(h16(2), rh(1), 1000, h16(6)));
  // Asked again about an accepted resource, the size still counts.
  EXPECT_TRUE(rt.accept_resource(h16(2), rh(1), 1000, h16(6)));
  EXPECT_FALSE(rt.accept_resource(h16(2), rh(1), 1001, h16(6)));
  // The refused repeat did not remove the earlier acceptance: link 2 still has its correlation,
  // and link 1 never got one.
  EXPECT_EQ(rt.correlations().size(), 1U);
}

TEST_F(Ingress, CompletionWithoutStartIsDroppedWithItsRecord) {
  auto rt = runtime(limits(3));
  ASSERT_EQ(offer(rt, h16(1), 5, kAll), std::nullopt);
  ASSERT_TRUE(rt.accept_resource(h16(1), rh(1), 100, h16(5)));
  EXPECT_FALSE(rt.on_resource_completed(cvn::Bytes{1}, h16(1), rh(1)));
  EXPECT_TRUE(rt.correlations().empty());
  EXPECT_FALSE(rt.admission().record(h16(1)));
  EXPECT_TRUE(rt.pending_validations().empty());
  // Data for a resource never accepted is dropped too.
  EXPECT_FALSE(rt.on_resource_completed(cvn::Bytes{1}, h16(2), rh(2)));
}

TEST_F(Ingress, CapacityGateCountsTransfersAndValidationsOnce) {
  auto rt = runtime(limits(2), {peer_of(30)});
  ASSERT_TRUE(rt.accept_resource(h16(1), rh(1), 10, h16(20)));
  ASSERT_TRUE(deliver(rt, h16(2), 1, h16(21)));  // both in transfer bookkeeping and validating: one
  EXPECT_FALSE(rt.accept_resource(h16(3), rh(1), 10, h16(22)));
  EXPECT_TRUE(rt.accept_resource(h16(4), rh(1), 10, h16(30)));  // static, bypassing, weighs nothing
  // Cancelling frees one of the two slots, leaving only the validation on link 2. Were the static
  // transfer counted, the gate would still be full and the next acceptance would fail.
  rt.on_resource_event(concluded(h16(1), rh(1), {LinkResourceConclusion::Cancelled{}}));
  EXPECT_TRUE(rt.accept_resource(h16(3), rh(1), 10, h16(22)));
  // A failed transfer also forgets the validation of that resource.
  rt.on_resource_event(concluded(h16(2), rh(1), {LinkResourceConclusion::Failed{"gone"}}));
  EXPECT_TRUE(rt.pending_validations().empty());
}

// A crowd of peers pushing on many links holds no more than the configured transfers.
TEST_F(Ingress, AFloodOfPushedResourcesStaysWithinTheSyncLimit) {
  auto rt = runtime(limits(3));
  std::size_t accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    PnLinkId link{};
    // Two bytes of the counter make all 5000 links distinct, while the identities repeat after
    // 256.
    link[0] = static_cast<std::uint8_t>(i);
    link[1] = static_cast<std::uint8_t>(i >> 8);
    if (rt.accept_resource(link, rh(1), 10, h16(static_cast<std::uint8_t>(i)))) ++accepted;
    // Sent for refused resources as well, to show that their events and data create no state. The
    // accepted three are never concluded, so their slots stay taken for the whole loop.
    rt.on_resource_event(started(link, rh(1)));
    (void)rt.on_resource_completed(cvn::Bytes{1}, link, rh(1));
  }
  EXPECT_EQ(accepted, 3U);
  EXPECT_EQ(rt.correlations().size(), 3U);
  EXPECT_EQ(rt.pending_validations().size(), 3U);
}

TEST_F(Ingress, TokensWrapToOneAndSkipThoseInUse) {
  auto rt = runtime(limits(10));
  rt.set_next_token(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(deliver(rt, h16(1), 1, h16(20))->token, std::numeric_limits<std::uint64_t>::max());
  // After the maximum the counter goes to 1, so 0 is not handed out as a token.
  EXPECT_EQ(deliver(rt, h16(2), 1, h16(20))->token, 1U);
  rt.set_next_token(std::numeric_limits<std::uint64_t>::max());
  // The maximum and 1 both still belong to unconcluded jobs, so the search moves on to 2 and
  // leaves the counter at 3.
  EXPECT_EQ(deliver(rt, h16(3), 1, h16(20))->token, 2U);
  EXPECT_EQ(rt.next_token(), 3U);
}

TEST_F(Ingress, StaleResultsAreIgnoredAndBadStampsBlockTheLink) {
  auto rt = runtime(limits(10));
  const auto job = deliver(rt, h16(1), 1, h16(20));
  ASSERT_TRUE(job);
  // A verdict must match both the token and the link. An unknown token, or the right token with
  // another link, changes nothing and leaves the job pending.
  EXPECT_FALSE(rt.conclude_validation(job->token + 1, h16(1), PnValidationOutcome::Valid));
  EXPECT_FALSE(rt.conclude_validation(job->token, h16(2), PnValidationOutcome::InvalidStamp));
  EXPECT_TRUE(rt.pending_validations().contains(job->token));
  EXPECT_TRUE(rt.blocked_links().empty());

  const auto done = rt.conclude_validation(job->token, h16(1), PnValidationOutcome::InvalidStamp);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->peer, peer_of(20));
  EXPECT_TRUE(rt.blocked_links().contains(h16(1)));
  EXPECT_EQ(rt.admission().throttle_count(), 1U);
  EXPECT_FALSE(rt.accept_resource(h16(1), rh(2), 10, h16(20)));
  // Identity 21 has no bad stamp against it, so the busy reply comes from the blocked link and not
  // from the throttle on peer 20.
  EXPECT_EQ(std::get<std::uint8_t>(rt.preflight_offer(h16(1), h16(21))), pn_reply::kBusy);
  // A failed wrapper keeps the link usable.
  const auto failed = deliver(rt, h16(3), 1, h16(22));
  ASSERT_TRUE(rt.conclude_validation(failed->token, h16(3), PnValidationOutcome::Failed));
  EXPECT_FALSE(rt.blocked_links().contains(h16(3)));

  // The link's close, dispatched from the link manager's accounting output, lifts the block.
  cvn::linkengine::LinkManagerAccountingEvent closed{
      cvn::linkengine::LinkManagerAccountingEvent::LinkClosed{cvn::wire::LinkId(h16(1))}};
  // The false result does not mean the event was ignored, as the emptied set below shows.
  EXPECT_FALSE(rt.handle_accounting_event(std::move(closed)));
  EXPECT_TRUE(rt.blocked_links().empty());
}

TEST_F(Ingress, AResultAfterItsLinkClosedIsConcludedWithoutBlocking) {
  auto rt = runtime(limits(10));
  ASSERT_EQ(offer(rt, h16(1), 5, kAll), std::nullopt);
  const auto job = deliver(rt, h16(1), 1, h16(5));
  ASSERT_TRUE(job);
  rt.on_link_closed(h16(1));
  EXPECT_TRUE(rt.correlations().empty());
  // Closing drops the correlation but keeps the job, only marked, so that the late verdict can
  // still be matched and charged to its peer.
  EXPECT_TRUE(rt.pending_validations().at(job->token).link_closed);
  const auto done = rt.conclude_validation(job->token, h16(1), PnValidationOutcome::InvalidStamp);
  ASSERT_TRUE(done);
  // The link's close has already been handled, so a block added now would have no later close to
  // lift it.
  EXPECT_TRUE(rt.blocked_links().empty());
  // The record went with the link, so the throttle is installed here.
  EXPECT_EQ(rt.admission().throttle_count(), 1U);
  // The offer arrives on a fresh link, so the refusal can only come from the throttle on peer 5.
  EXPECT_EQ(std::get<std::uint8_t>(rt.preflight_offer(h16(2), h16(5))), pn_reply::kBusy);
  // It lasts 180 s from the verdict.
  clock.advance(std::chrono::seconds(180));
  // At exactly 180 s the throttle has already ended; the boundary belongs to the admitted side.
  EXPECT_TRUE(std::holds_alternative<PnOfferCandidate>(rt.preflight_offer(h16(2), h16(5))));
}

}  // namespace
}  // namespace epistra::daemon::epistrad_pn_test
