// The built daemon as a relay node on a real stack: its start-up propagation announce, and an
// "/offer" from a client of its shared instance answered over a real link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/link/link.hpp"
#include "cvn/linkengine/destination_resolver.hpp"
#include "cvn/linkengine/link_client.hpp"
#include "cvn/linkengine/link_endpoint.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/propagation/propagation_node.hpp"
#include "pn_wrappers.hpp"
#include "cvn/node/handle.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/stack/startup.hpp"
#include "cvn/test/cvnd_node.hpp"
#include "cvn/test/process.hpp"
#include "cvn/test/support.hpp"

namespace pn_relay_daemon_test {
namespace {

namespace fs = std::filesystem;
using cvn::test::file_text;
using cvn::test::put_text;
using namespace std::chrono_literals;
using cvn::platform::Runtime;
using cvn::test::CvndNode;
using cvn::test::exited;

const std::string kEpistrad = EPISTRAD_BINARY;

// The process id keeps test processes running side by side off each other's shared instance. Tests
// append their own suffix, such as `-s` or `-k`, for the same reason.
std::string relay_instance() { return fmt::format("epd-relay-{}", ::getpid()); }

// A client's own link to the relay destination, held open so that it can push packets one by one.
struct RelayLink {
  // Members are destroyed in reverse order, so the guard goes while the event receiver and the
  // link still exist.
  std::unique_ptr<cvn::link::Link> link;
  cvn::wire::LinkId id;
  std::unique_ptr<cvn::platform::mpsc::Receiver<cvn::transport::DestinationEvent>> events;
  std::unique_ptr<cvn::linkengine::LinkEndpointCleanupGuard> guard;
  // No test reads these events; the receiver is only kept for as long as the link is.
  std::optional<cvn::platform::mpsc::UnboundedReceiver<cvn::transport::LinkEndpointLifecycleEvent>> lifecycle;
};

// Resolve, link, prove, identify: the steps of the link engine's one-shot client, without its
// request. With `identify_link` false the link stays anonymous.
asio::awaitable<std::optional<RelayLink>> open_relay_link(cvn::transport::TransportMessageSender transport,
                                                          cvn::wire::DestHash destination,
                                                          const cvn::identity::Identity& me,
                                                          const cvn::platform::Clock& clock, bool identify_link = true) {
  namespace le = cvn::linkengine;
  // Resolution gives the destination's public key, without which the link proof further down could
  // not be checked.
  auto resolved = co_await le::destination_resolver::resolve_destination_on_transport(transport, destination, 20s,
                                                                                      false, false, clock);
  if (!resolved) co_return std::nullopt;
  const auto public_key = resolved->public_key;
  RelayLink out;
  out.link = std::make_unique<cvn::link::Link>(cvn::link::Link::new_initiator(destination, 8, clock));
  out.id = out.link->link_id();
  const cvn::Bytes handshake(out.link->handshake_payload().begin(), out.link->handshake_payload().end());
  auto channel = cvn::platform::mpsc::channel<cvn::transport::DestinationEvent>(128);
  if (!channel) co_return std::nullopt;
  out.events = std::make_unique<cvn::platform::mpsc::Receiver<cvn::transport::DestinationEvent>>(
      std::move(channel->second));
  // The proof comes back as an event addressed to the link id, so the id is registered as a
  // destination before the request leaves. Otherwise the answer could arrive with no receiver.
  cvn::transport::TransportMessage registration(cvn::transport::TransportMessage::RegisterDestination{
      .app_name = std::string(le::link_client::kLinkClientDestinationName),
      .destination = cvn::wire::DestHash(out.id.bytes),
      .events = std::move(channel->first)});
  auto registrar = transport;
  if (!co_await registrar.send(std::move(registration))) co_return std::nullopt;
  // From here on, each early return destroys `out` and with it the guard, which knows the link id
  // and the initiator role.
  out.guard = std::make_unique<le::LinkEndpointCleanupGuard>(transport, out.id,
                                                             cvn::transport::LinkEndpointRole::Initiator);
  auto request = le::link_client::build_link_request_packet(destination, handshake);
  auto admitted = co_await le::link_client::dispatch_link_request(transport, std::move(request), destination);
  if (!admitted) co_return std::nullopt;
  std::array<std::uint8_t, 32> key_bytes{};
  // The second half of the public key, from byte 32 on, is the Ed25519 key that verifies the
  // proof.
  std::copy(public_key.begin() + 32, public_key.end(), key_bytes.begin());
  auto verify_key = cvn::crypto::Ed25519PublicKey::from_bytes(key_bytes);
  if (!verify_key) co_return std::nullopt;
  auto waiting = le::link_endpoint::wait_for_valid_proof(*out.events, *out.link, *verify_key, key_bytes);
  // Two layers to check: the outer value is missing when the 20 seconds ran out, the inner one
  // when waiting ended without a valid proof.
  auto proof = co_await cvn::platform::timeout(20s, std::move(waiting), clock);
  if (!proof || !*proof) co_return std::nullopt;
  cvn::linkengine::ValidLinkProof valid = std::move(**proof);
  // The link is bound to the interface its proof arrived on, which is not known any earlier than
  // this.
  cvn::transport::LinkEndpointBinding binding{.interface_owner = valid.interface_owner,
                                              .link_id = out.id,
                                              .interface_id = valid.interface_id,
                                              .role = cvn::transport::LinkEndpointRole::Initiator};
  // Set before the bind is awaited, so a bind that fails or is abandoned halfway still leaves the
  // guard marked as bound.
  out.guard->endpoint_bound = true;
  auto lifecycle = co_await le::link_endpoint::bind(transport, std::move(binding));
  if (!lifecycle) co_return std::nullopt;
  out.lifecycle = std::move(*lifecycle);
  // The packet that the accepted proof produced must go out before other traffic, and an anonymous
  // link needs it too, hence its place ahead of the `identify_link` exit.
  auto rtt = le::link_client::build_data_packet(out.id, cvn::wire::PacketContext::Lrrtt, valid.rtt_packet);
  auto rtt_sent = co_await le::link_endpoint::send(transport, out.id, cvn::transport::LinkEndpointRole::Initiator,
                                                   cvn::make_shared_bytes(std::move(rtt)));
  if (!rtt_sent) co_return std::nullopt;
  // `me` is not touched on this path, so the identity passed for an anonymous link has no effect.
  if (!identify_link) co_return std::move(out);
  auto signing_key = me.get_signing_key();
  if (!signing_key) co_return std::nullopt;
  // Identification needs the private signing key, so `me` must be a full identity and not just a
  // public one.
  auto identification = out.link->identify(me.get_public_key(), *signing_key);
  if (!identification) co_return std::nullopt;
  auto identify = le::link_client::build_data_packet(out.id, cvn::wire::PacketContext::LinkIdentify, *identification);
  auto identified = co_await le::link_endpoint::send(transport, out.id, cvn::transport::LinkEndpointRole::Initiator,
                                                     cvn::make_shared_bytes(std::move(identify)));
  if (!identified) co_return std::nullopt;
  co_return std::move(out);
}

// `Nothing` covers a failed send, a passed deadline and an ended event channel alike; callers
// cannot tell these apart.
enum class PushAnswer : std::uint8_t { Proved, Closed, Nothing };

// The next inbound packet addressed to the link, with its header, or nothing once `deadline` has
// passed or the link's events have ended.
struct LinkPacket {
  cvn::SharedBytes raw;
  cvn::wire::PacketHeader header;
  // Offset of the payload within `raw`, which `request_on_link` uses to step over the header.
  std::size_t header_size;
};
asio::awaitable<std::optional<LinkPacket>> next_link_packet(RelayLink& link, cvn::platform::Instant deadline,
                                                            const cvn::platform::Clock& clock) {
  for (;;) {
    // The remaining time is worked out afresh on each pass, so skipped events do not extend the
    // wait. With 20 s allowed and 3 s spent on other packets, the next receive gets 17 s.
    const auto now = clock.now();
    if (now >= deadline) co_return std::nullopt;
    auto receiving = link.events->recv();
    auto event = co_await cvn::platform::timeout(deadline - now, std::move(receiving), clock);
    // An empty outer value is the timeout, an empty inner one the end of the channel.
    if (!event || !*event) co_return std::nullopt;
    const auto* inbound = std::get_if<cvn::transport::DestinationEvent::InboundPacket>(&(*event)->value);
    if (inbound == nullptr || inbound->raw == nullptr) continue;
    auto header = cvn::wire::PacketHeader::unpack(*inbound->raw);
    // Packets that do not parse or carry another destination are passed over, not treated as the
    // end.
    if (!header || header->first.destination_hash != link.id.bytes) continue;
    co_return LinkPacket{inbound->raw, header->first, header->second};
  }
}

// One relayed packet on the link, and what the relay answers within `bound`.
asio::awaitable<PushAnswer> push_packet(cvn::transport::TransportMessageSender transport, RelayLink& link,
                                        cvn::Bytes wrapper, cvn::platform::Duration bound,
                                        const cvn::platform::Clock& clock) {
  auto sent = co_await cvn::linkengine::link_client::send_link_data(transport, *link.link, link.id,
                                                                    cvn::wire::PacketContext::None,
                                                                    std::move(wrapper), true);
  // The ASSERT macros contain a plain `return`, which a coroutine may not have. Coroutines here
  // use EXPECT followed by their own `co_return`.
  EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().message());
  if (!sent) co_return PushAnswer::Nothing;
  // Taken after the send, so the time spent sending does not count against `bound`.
  const auto deadline = clock.now() + bound;
  for (;;) {
    auto packet = co_await next_link_packet(link, deadline, clock);
    if (!packet) co_return PushAnswer::Nothing;
    // The proof is not matched to a particular packet. Callers therefore push one packet and wait
    // for its answer before the next.
    if (packet->header.packet_type == cvn::wire::PacketType::Proof) co_return PushAnswer::Proved;
    if (packet->header.context == cvn::wire::PacketContext::LinkClose) co_return PushAnswer::Closed;
  }
}

// One request on the link and its response, or nothing within `bound`.
asio::awaitable<std::optional<cvn::Bytes>> request_on_link(cvn::transport::TransportMessageSender transport,
                                                           RelayLink& link, std::string_view path, cvn::Bytes data,
                                                           cvn::platform::Duration bound,
                                                           const cvn::platform::Clock& clock) {
  namespace lc = cvn::linkengine::link_client;
  const cvn::ByteSpan path_bytes(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
  auto request = link.link->request(path_bytes, cvn::ByteSpan(data), bound);
  EXPECT_TRUE(request.has_value());
  if (!request) co_return std::nullopt;
  cvn::Bytes packet = lc::build_data_packet(link.id, cvn::wire::PacketContext::Request, request->first);
  // The request id is a hash over the finished packet, so it cannot be known when the link creates
  // the request.
  const cvn::link::RequestId request_id =
      cvn::wire::hash::truncated_packet_hash(packet, cvn::wire::HeaderType::Header1).bytes;
  // The pending entry gets its real id before the packet is sent, so that even an immediate
  // response finds it.
  link.link->update_pending_request_id(request->second, request_id);
  auto sent = co_await cvn::linkengine::link_endpoint::send(transport, link.id,
                                                            cvn::transport::LinkEndpointRole::Initiator,
                                                            cvn::make_shared_bytes(std::move(packet)));
  EXPECT_TRUE(sent.has_value());
  if (!sent) co_return std::nullopt;
  const auto deadline = clock.now() + bound;
  for (;;) {
    auto packet = co_await next_link_packet(link, deadline, clock);
    if (!packet) co_return std::nullopt;
    if (packet->header.context != cvn::wire::PacketContext::Response) continue;
    auto response = link.link->handle_response(cvn::ByteSpan(*packet->raw).subspan(packet->header_size));
    // A response that fails to decode or answers another request is skipped, and the wait goes on
    // until the deadline.
    if (response && response->request_id == request_id) co_return std::move(response->data);
  }
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What "/get" must return for one setting of `auth_required`, compared byte for byte with the
// reply.
struct GetCase {
  bool auth_required;
  cvn::Bytes anonymous_get;
  std::optional<cvn::Bytes> stranger_get;  // none: not asked
};

struct SyncRow {
  std::string_view name;
  cvn::Bytes data;
  cvn::Bytes reply;
};

// Kept out of the coroutine: braced lists inside one do not compile with this compiler.
std::vector<SyncRow> sync_rows(const cvn::Bytes& known_peer) {
  return {
      {"15 bytes", cvn::Bytes(15, 0xAA), {0xCC, 0xF4}},
      {"unknown peer", cvn::Bytes(16, 0xBB), {0xCC, 0xFD}},
      {"known peer", known_peer, {0xC3}},
  };
}

// The relay's control destination and its "/get" over real links from a stack of this process:
// who may ask, the peer commands' replies, what an unknown path gets; with and without
// `auth_required`, "/get" from an anonymous link and from one whose identity is not allowed.
TEST(RelayDaemon, AnswersControlAndGetRequestsOverRealLinks) {
  // 32 hex digits make the 16 bytes 0xAA of the static peer. The "15 bytes" row uses the same byte
  // value, so only its length sets it apart from the known peer.
  const std::string peer_hex(32, 'a');
  const GetCase cases[] = {
      {false, {0xCC, 0xF0}, std::nullopt},
      {true, {0xCC, 0xF1}, cvn::Bytes{0xCC, 0xF1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_required ? "auth_required" : "open");
    cvn::test::TempDir tmp;
    const fs::path stack = tmp.path() / "stack";
    const fs::path daemon = tmp.path() / "epistrad";
    // Each case starts its own daemon under its own instance name, so the second cannot meet what
    // is left of the first.
    const std::string instance = relay_instance() + (c.auth_required ? "-ca" : "-co");
    cvn::test::write_cvnd_config(stack, cvn::test::cvnd_node_config(instance));
    fs::create_directories(daemon);
    // `control_allowed` is left empty: the daemon's own identity may control it all the same.
    put_text(daemon / "config", fmt::format("[epistra]\n  announce_at_start = yes\n[propagation]\n  enable_node = yes\n"
                                            "  auth_required = {}\n  static_peers = {}\n",
                                            c.auth_required ? "yes" : "no", peer_hex));
    Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
    // The inputs are parameters because those live in the coroutine's own frame, while captures
    // would stay in the lambda object. `c` may be a pointer, as `block_on` returns only after the
    // coroutine is done.
    rt.block_on([](const GetCase* c, fs::path tmp, fs::path stack, fs::path daemon, std::string instance,
                   std::string peer_hex) -> asio::awaitable<void> {
      CvndNode relay;
      std::vector<std::string> extra;
      // This test checks a debug line, so it raises the daemon's verbosity; the others run without
      // the option.
      extra.push_back("-vv");
      extra.push_back("--cvnconfig");
      extra.push_back(stack.string());
      EXPECT_TRUE(co_await relay.start(kEpistrad, daemon, extra));
      EXPECT_TRUE(co_await relay.wait_for("Startup announce sent (interface online)")) << relay.output();
      // The daemon's identity file gives the hash from which all its destinations are derived. It
      // is read after the announce, by which time the file is in place.
      const auto own = cvn::identity::Identity::from_file((daemon / "identity").string());
      EXPECT_TRUE(own.has_value());
      if (!own) co_return;
      // With the same instance name and no interfaces of its own, this stack joins the relay's
      // shared instance as a client.
      cvn::test::write_cvnd_config(tmp / "client", fmt::format("[corvane]\n  share_instance = yes\n"
                                                               "  instance_name = {}\n",
                                                               instance));
      cvn::stack::RuntimeInputs in;
      in.config_dir = tmp / "client";
      auto client = co_await cvn::stack::init(std::move(in));
      EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
      if (!client) co_return;

      const cvn::linkengine::LinkClient as_own(client->transport, *cvn::identity::Identity::from_file(
                                                                       (daemon / "identity").string()),
                                               *client->clock);
      const std::string control = "epistra.propagation.control";
      const std::vector<SyncRow> rows = sync_rows(*cvn::platform::hex::decode(peer_hex));
      for (const auto& sync : rows) {
        // No SCOPED_TRACE here: the coroutine may resume on another thread than the one it began on.
        auto reply = co_await as_own.query(control, own->hash(), std::string("/pn/peer/sync"), sync.data, 20s, 8);
        EXPECT_TRUE(reply.has_value()) << sync.name << ": " << (reply ? "" : reply.error().message())
                                       << relay.output();
        if (reply) {
          EXPECT_EQ(*reply, sync.reply) << sync.name;
        }
      }
      // The tick takes the command: the known peer is queued for a sync.
      EXPECT_TRUE(co_await relay.wait_for("control: queued peer sync", 10s)) << relay.output();

      // An unknown path: no response at all, and one debug line naming the path's hash.
      const std::string unknown = "/pn/nothing/here";
      // The daemon logs the truncated hash of the path and not its text, so the test computes the
      // same hash to recognise the line.
      const auto unknown_hash = cvn::crypto::truncated_hash(
          cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(unknown.data()), unknown.size()));
      // No response is expected, so this call uses up its whole 8 seconds. They add directly to
      // the test's running time.
      auto nothing = co_await as_own.query(control, own->hash(), unknown, cvn::Bytes(), 8s, 8);
      EXPECT_FALSE(nothing.has_value());
      if (!nothing) {
        // Silence has to show as a timeout. Any other error would mean the query failed for a
        // different reason.
        EXPECT_TRUE(nothing.error().is<cvn::linkengine::LinkClientError::Timeout>()) << nothing.error().message();
      }
      EXPECT_TRUE(co_await relay.wait_for("control: unknown request path", 10s)) << relay.output();
      // Only built here; it is counted once the daemon has stopped and its output is complete.
      const std::string unknown_line = "control: unknown request path path=" + cvn::platform::hex::encode(unknown_hash);

      // "/get" from an anonymous link, and from an identity the relay does not allow.
      const auto relay_destination =
          cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", own->hash());
      const auto stranger = cvn::identity::Identity::generate();
      const std::string get_path = "/get";
      const cvn::Bytes nil_request(1, 0xC0);
      {
        auto anonymous = co_await open_relay_link(client->transport, relay_destination, stranger, *client->clock, false);
        EXPECT_TRUE(anonymous.has_value()) << relay.output();
        if (anonymous) {
          // `get_path` is a named string, so the view passed here stays valid while the coroutine
          // is suspended.
          auto got = co_await request_on_link(client->transport, *anonymous, std::string_view(get_path), nil_request, 20s,
                                              *client->clock);
          EXPECT_TRUE(got.has_value()) << relay.output();
          if (got) {
            EXPECT_EQ(*got, c->anonymous_get);
          }
        }
      }
      if (c->stranger_get) {
        // This link does identify itself, with a fresh identity the relay has never been told
        // about. It thus tests the identity check and not the lack of an identity.
        const cvn::linkengine::LinkClient as_stranger(client->transport, cvn::identity::Identity::generate(),
                                                      *client->clock);
        auto got = co_await as_stranger.query(std::string("epistra.propagation"), own->hash(), get_path, nil_request, 20s, 8);
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message()) << relay.output();
        if (got) {
          EXPECT_EQ(*got, *c->stranger_get);
        }
      }
      // The client stack hangs on the relay's shared instance, so it goes down before the relay is
      // stopped.
      co_await client->shutdown_and_wait();
      EXPECT_EQ(co_await relay.stop(SIGINT), exited(0)) << relay.output();
      // The whole output is read now: the unknown path was logged once, the known peer queued once.
      EXPECT_EQ(occurrences(relay.output(), "unknown request path"), 1u) << relay.output();
      EXPECT_EQ(occurrences(relay.output(), unknown_line), 1u) << relay.output();
      // Counts lines with the full peer hash: the known peer must have been queued exactly once,
      // with the two refused rows adding nothing for it.
      EXPECT_EQ(occurrences(relay.output(), "control: queued peer sync peer=" + peer_hex), 1u) << relay.output();
    }(&c, tmp.path(), stack, daemon, instance, peer_hex));
  }
}

TEST(RelayDaemon, AnnouncesAfterTwentySecondsAndAnswersAnOfferOverARealLink) {
  cvn::test::TempDir tmp;
  const fs::path stack = tmp.path() / "stack";
  const fs::path daemon = tmp.path() / "epistrad";
  cvn::test::write_cvnd_config(stack, cvn::test::cvnd_node_config(relay_instance()));
  fs::create_directories(daemon);
  // This `announce_at_start` sits under `[propagation]` and leads to the announce scheduled after
  // 20 seconds. The one under `[epistra]` in the test above is a different setting with its own
  // log line.
  put_text(daemon / "config", "[propagation]\n  enable_node = yes\n  announce_at_start = yes\n");
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](fs::path tmp, fs::path stack, fs::path daemon) -> asio::awaitable<void> {
    CvndNode relay;
    std::vector<std::string> extra;
    extra.push_back("--cvnconfig");
    extra.push_back(stack.string());
    EXPECT_TRUE(co_await relay.start(kEpistrad, daemon, extra));
    EXPECT_TRUE(co_await relay.wait_for("propagation sync server ready for offer/get requests")) << relay.output();
    EXPECT_TRUE(co_await relay.wait_for("Startup propagation announce scheduled in 20s")) << relay.output();
    // 45 seconds leave 25 beyond the scheduled delay for a slow machine.
    EXPECT_TRUE(co_await relay.wait_for("Startup propagation announce sent", 45s)) << relay.output();
    const auto identity = cvn::identity::Identity::from_file((daemon / "identity").string());
    EXPECT_TRUE(identity.has_value());
    if (!identity) co_return;

    // A stack of this process on the relay's shared instance, and a link of the link engine.
    cvn::test::write_cvnd_config(tmp / "client", fmt::format("[corvane]\n  share_instance = yes\n"
                                                             "  instance_name = {}\n",
                                                             relay_instance()));
    cvn::stack::RuntimeInputs in;
    in.config_dir = tmp / "client";
    auto client = co_await cvn::stack::init(std::move(in));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
    if (!client) co_return;
    // The client's identity is new and unknown to the relay: being identified at all is enough for
    // an offer to reach the node.
    const cvn::linkengine::LinkClient link(client->transport, cvn::identity::Identity::generate(), *client->clock);
    // The link identified itself, so the gate hands the offer to the node, which cannot read it.
    cvn::Bytes undecodable;
    undecodable.push_back(0xC1);
    auto reply = co_await link.query(std::string("epistra.propagation"), identity->hash(), std::string("/offer"),
                                     std::move(undecodable), 25s, 8);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message()) << relay.output();
    if (reply) {
      // The same two bytes answer a peer sync command with 15 bytes of data in the control test.
      EXPECT_EQ(*reply, (cvn::Bytes{0xCC, 0xF4}));
    }
    // The reply alone could have come from the gate. This line shows that the request reached the
    // offer handling.
    EXPECT_TRUE(co_await relay.wait_for("propagation: handling offer request", 10s)) << relay.output();
    co_await client->shutdown_and_wait();

    EXPECT_EQ(co_await relay.stop(SIGINT), exited(0)) << relay.output();
    EXPECT_NE(relay.output().find("EPISTRA Daemon stopped"), std::string::npos) << relay.output();
  }(tmp.path(), stack, daemon));
}

// Relayed packets over a real link to the daemon running under strace: a packet is proved only
// once its object was renamed into the store; a bad stamp is rejected and the link closed; the
// committed message proved again on a second link.
TEST(RelayDaemon, APacketIsProvedOnlyAfterItsObjectIsRenamedIntoTheStore) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  cvn::test::TempDir tmp;
  const fs::path stack = tmp.path() / "stack";
  const fs::path daemon = tmp.path() / "epistrad";
  // Lies beside the daemon's directory and not inside it, so the trace never mixes with the files
  // under test.
  const fs::path trace = tmp.path() / "trace";
  const std::string instance = relay_instance() + "-s";
  cvn::test::write_cvnd_config(stack, cvn::test::cvnd_node_config(instance));
  fs::create_directories(daemon);
  // The lowest accepted stamp cost is target minus flexibility: 13 - (13 - kCost) = kCost, the
  // cost the prepared wrappers were stamped with. Changing one of the two numbers alone would
  // shift that limit.
  put_text(daemon / "config",
           fmt::format("[propagation]\n  enable_node = yes\n  announce_at_start = yes\n"
                       "  propagation_stamp_cost_target = 13\n  propagation_stamp_cost_flexibility = {}\n",
                       13 - epistra::daemon::pn_wrappers::kCost));
  const auto& wrappers = epistra::daemon::pn_wrappers::python_wrappers();
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](fs::path tmp, fs::path stack, fs::path daemon, fs::path trace, std::string instance,
                 const std::map<std::string, cvn::Bytes>* wrappers) -> asio::awaitable<void> {
    CvndNode relay;
    // The daemon under strace, through a script that takes the node's usual arguments. The leak
    // checker cannot run under a tracer; the untraced daemon tests keep it.
    const fs::path traced = tmp / "traced-epistrad";
    // Doubled braces come out as single ones after formatting. `-f` follows the daemon's threads,
    // `-o` keeps the trace out of the output that `wait_for` searches, and `exec` lets strace take
    // over the script's process id, which the shutdown below relies on.
    put_text(traced, fmt::format("#!/bin/sh\nexport ASAN_OPTIONS=\"${{ASAN_OPTIONS:+$ASAN_OPTIONS:}}detect_leaks=0\"\n"
                                 "exec /usr/bin/strace -f -qq -e trace=rename,renameat,renameat2 -o '{}' "
                                 "'{}' \"$@\"\n",
                                 trace.string(), kEpistrad));
    fs::permissions(traced, fs::perms::owner_all);
    std::vector<std::string> extra;
    extra.push_back("--cvnconfig");
    extra.push_back(stack.string());
    EXPECT_TRUE(co_await relay.start(traced.string(), daemon, extra));
    // Allows more time than the untraced offer test, as the daemon runs slower under strace.
    EXPECT_TRUE(co_await relay.wait_for("Startup propagation announce sent", 60s)) << relay.output();
    const auto identity = cvn::identity::Identity::from_file((daemon / "identity").string());
    EXPECT_TRUE(identity.has_value());
    if (!identity) co_return;
    const auto destination =
        cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", identity->hash());
    cvn::test::write_cvnd_config(tmp / "client", fmt::format("[corvane]\n  share_instance = yes\n"
                                                             "  instance_name = {}\n",
                                                             instance));
    cvn::stack::RuntimeInputs in;
    in.config_dir = tmp / "client";
    auto client = co_await cvn::stack::init(std::move(in));
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
    if (!client) co_return;
    const auto me = cvn::identity::Identity::generate();
    // Reads the trace file again on every call. strace prints paths in quotes, so requiring the
    // quote right after `.active` counts only paths that end there.
    const auto renamed_objects = [&] {
      const std::string text = file_text(trace);
      std::size_t n = 0;
      for (auto at = text.find(".active\""); at != std::string::npos; at = text.find(".active\"", at + 1)) ++n;
      return n;
    };
    {
      auto first = co_await open_relay_link(client->transport, destination, me, *client->clock);
      EXPECT_TRUE(first.has_value()) << relay.output();
      if (first) {
        // The starting count must be zero, or the 2 expected after the first packet would prove
        // nothing.
        EXPECT_EQ(renamed_objects(), 0u);
        const auto answer = co_await push_packet(client->transport, *first, wrappers->at("packet_two_good"), 20s,
                                                 *client->clock);
        EXPECT_EQ(answer, PushAnswer::Proved) << relay.output();
        // By the time the proof is here the daemon has renamed both objects into the store.
        EXPECT_EQ(renamed_objects(), 2u) << file_text(trace);
        const auto bad = co_await push_packet(client->transport, *first, wrappers->at("packet_good_bad"), 20s,
                                              *client->clock);
        // One bad stamp costs the whole packet: the link is closed, and the rename count stays at
        // 2, so the good message beside it was not stored either.
        EXPECT_EQ(bad, PushAnswer::Closed) << relay.output();
        EXPECT_EQ(renamed_objects(), 2u);
      }
    }
    // The relay has closed the first link, so the repeat needs a new one. It uses the same
    // identity.
    auto second = co_await open_relay_link(client->transport, destination, me, *client->clock);
    EXPECT_TRUE(second.has_value()) << relay.output();
    if (second) {
      const auto again = co_await push_packet(client->transport, *second, wrappers->at("packet_two_good"), 20s,
                                              *client->clock);
      // Proved again without a further rename: the relay recognises the messages it holds and does
      // not write them twice.
      EXPECT_EQ(again, PushAnswer::Proved) << relay.output();
      EXPECT_EQ(renamed_objects(), 2u);
    }
    // The link's channels and guard belong to the client's transport, so it is dropped before that
    // stack shuts down. The first link went at the end of its block.
    second.reset();
    co_await client->shutdown_and_wait();
    // strace holds back the signals sent to itself: the daemon, its child, gets SIGINT directly.
    const auto strace_pid = static_cast<pid_t>(relay.child().id());
    // The kernel lists the process ids of the children here, separated by spaces. strace has
    // started one program, so the first number is the daemon.
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", strace_pid, strace_pid));
    pid_t daemon_pid = 0;
    children >> daemon_pid;
    EXPECT_GT(daemon_pid, 0);
    // If the read failed, the id is still 0, and `kill` with 0 would signal the test's whole
    // process group. Hence the condition.
    if (daemon_pid > 0) ::kill(daemon_pid, SIGINT);
    // strace exits with the status of the program it ran, so this 0 is the daemon's own.
    EXPECT_EQ(co_await relay.finish(), exited(0)) << relay.output();
  }(tmp.path(), stack, daemon, trace, instance, &wrappers));
}

// The relay killed (SIGKILL) at random moments while a client pushes one-message packets, over
// and over: each start opens the store, and every message whose packet was proved is held.
TEST(RelayDaemon, KilledAtRandomMomentsItKeepsEveryProvedMessage) {
  constexpr int kRestarts = 100;
  // More than a run can push before its kill: the kill lands while packets are in flight.
  constexpr int kPacketsPerRun = 9;
  // One Python run prepares 100 * 9 = 900 packets, enough for each run to push its full nine
  // without using any packet twice. Stamps are costly to compute, so this happens before the first
  // daemon starts.
  auto singles = cvn::test::run_python(
      "pn_ingress_crosscheck.py",
      fmt::format("singles {} {}", kRestarts * kPacketsPerRun, epistra::daemon::pn_wrappers::kCost));
  ASSERT_EQ(singles.exit_code, 0) << singles.output;
  std::vector<std::pair<cvn::Bytes, epistra::message::TransientId>> packets;
  {
    std::istringstream lines(singles.output);
    std::string wrapper;
    std::string id;
    // Each line holds two hex words, the wrapper and the id of its one message. The id is kept so
    // that the store can be asked for that message at the end.
    while (lines >> wrapper >> id) {
      epistra::message::TransientId tid{};
      const auto bytes = *cvn::platform::hex::decode(id);
      std::copy(bytes.begin(), bytes.end(), tid.begin());
      packets.emplace_back(*cvn::platform::hex::decode(wrapper), tid);
    }
  }
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kRestarts * kPacketsPerRun));
  cvn::test::TempDir tmp;
  const fs::path stack = tmp.path() / "stack";
  const fs::path daemon = tmp.path() / "epistrad";
  const std::string instance = relay_instance() + "-k";
  cvn::test::write_cvnd_config(stack, cvn::test::cvnd_node_config(instance));
  fs::create_directories(daemon);
  // No announce at start here, so a run need not sit through the 20-second delay a hundred times.
  put_text(daemon / "config",
           fmt::format("[propagation]\n  enable_node = yes\n"
                       "  propagation_stamp_cost_target = 13\n  propagation_stamp_cost_flexibility = {}\n",
                       13 - epistra::daemon::pn_wrappers::kCost));
  // A new seed for each test run, shown on failure. It repeats the drawn delays but not the
  // scheduling of threads and processes, so a failure may need several tries to come back.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::vector<epistra::message::TransientId> proved;
  // Counts packets handed to a link, answered or not, and doubles as the index of the next unused
  // packet across all runs.
  std::size_t pushed = 0;
  int linked = 0;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([](fs::path tmp, fs::path stack, fs::path daemon, std::string instance, unsigned seed,
                 const std::vector<std::pair<cvn::Bytes, epistra::message::TransientId>>* packets,
                 std::vector<epistra::message::TransientId>* proved, std::size_t* pushed,
                 int* linked) -> asio::awaitable<void> {
    std::mt19937 rng(seed);
    // From a kill right after the link is up, before any packet, to one well into a series of
    // pushes.
    std::uniform_int_distribution<int> kill_after_ms(0, 700);
    const auto me = cvn::identity::Identity::generate();
    std::vector<std::string> extra;
    extra.push_back("--cvnconfig");
    extra.push_back(stack.string());
    cvn::test::write_cvnd_config(tmp / "client", fmt::format("[corvane]\n  share_instance = yes\n"
                                                             "  instance_name = {}\n",
                                                             instance));
    for (int run = 0; run < kRestarts; ++run) {
      // The process is new each time, but the directory is not: store and identity carry over, so
      // later runs start on whatever the earlier kills left behind.
      CvndNode relay;
      EXPECT_TRUE(co_await relay.start(kEpistrad, daemon, extra));
      // The ready line has to appear after every kill, so a store that cannot be opened again ends
      // the test here.
      const bool ready = co_await relay.wait_for("propagation sync server ready for offer/get requests", 60s);
      EXPECT_TRUE(ready) << "run " << run << "\n" << relay.output();
      if (!ready) co_return;
      const auto identity = cvn::identity::Identity::from_file((daemon / "identity").string());
      // Leaving early keeps `linked` below `kRestarts`, so the check after the loop still reports
      // it.
      if (!identity) co_return;
      const auto destination =
          cvn::identity::Destination::hash_from_name_and_identity("epistra.propagation", identity->hash());
      cvn::stack::RuntimeInputs in;
      in.config_dir = tmp / "client";
      // The shared instance dies with each daemon, so every run needs a fresh client stack.
      auto client = co_await cvn::stack::init(std::move(in));
      EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
      if (!client) co_return;
      {
        auto link = co_await open_relay_link(client->transport, destination, me, *client->clock);
        const auto& clock = *client->clock;
        // Drawn once the link is open, so the delay covers pushing packets and not the time spent
        // connecting. A draw of 0 kills the relay without a push.
        const auto kill_at = clock.now() + std::chrono::milliseconds(kill_after_ms(rng));
        if (link) {
          ++*linked;
          for (int n = 0; n < kPacketsPerRun && clock.now() < kill_at; ++n) {
            const auto& [wrapper, tid] = (*packets)[*pushed];
            // Raised before the answer is known, because a message may be stored even though the
            // kill swallows its proof. The upper bound at the end depends on this.
            ++*pushed;
            // Waits no longer than the time left: with a kill due at 500 ms and 420 ms gone, the
            // answer gets 80 ms. An unanswered packet therefore ends the loop at the moment of the
            // kill.
            const auto answer = co_await push_packet(client->transport, *link, wrapper, kill_at - clock.now(), clock);
            if (answer == PushAnswer::Proved) proved->push_back(tid);
          }
        }
        const auto pid = static_cast<pid_t>(relay.child().id());
        ::kill(pid, SIGKILL);
        // Waits until the process is gone, so the next run or the final check does not open the
        // store beside it. The status is not compared, since the process died from a signal.
        EXPECT_TRUE((co_await relay.finish()).has_value());
      }
      co_await client->shutdown_and_wait();
    }
  }(tmp.path(), stack, daemon, instance, seed, &packets, &proved, &pushed, &linked));

  // Every start reached its link, and proved packets were pushed across the runs.
  EXPECT_EQ(linked, kRestarts);
  // Without a single proved packet the loop over `proved` would pass with nothing checked.
  EXPECT_GT(proved.size(), 0u);
  epistra::propagation::PropagationNodeSettings settings;
  settings.storage_limit = 100'000'000;
  settings.message_expiry = 2'592'000;
  settings.max_message_size = 1'000'000;
  settings.sync_transfer_limit = 1'000'000;
  // The last daemon is dead and reaped by now, so the test can open the same store in its own
  // process, just as a restarted daemon would.
  auto store = epistra::propagation::PropagationNode::with_storage(
      settings, {}, (daemon / "storage" / "epistra" / "messagestore").string());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // The promise under test: a proof sent to the client means the message outlives a kill at any
  // later moment.
  for (const auto& tid : proved) EXPECT_TRUE(store->contains(tid)) << cvn::platform::hex::encode(tid);
  EXPECT_GE(store->message_count(), proved.size());
  // Pushed but unproved messages may or may not be held. With 400 proved out of 550 pushed, any
  // count from 400 to 550 is right; more would mean messages nobody sent or copies counted twice.
  EXPECT_LE(store->message_count(), pushed);
}

}  // namespace
}  // namespace pn_relay_daemon_test
