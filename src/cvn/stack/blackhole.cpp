// The blackhole publisher's destination and "/list" handler, the subscriber's passes, and the
// announce helpers they share.
#include "cvn/stack/blackhole.hpp"

#include "cvn/control/probe.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/linkengine/link_client.hpp"
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/node/bootstrap.hpp"
#include "cvn/node/discovery_runtime.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/transport/discovery/blackhole_subscriber.hpp"
#include "cvn/wire/header.hpp"

#include <fmt/format.h>

#include <utility>

namespace cvn::stack {

namespace blackhole_impl {

namespace slog = platform::log;
using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;

// Publishes a node's blackhole manifest over links and, in the other direction, pulls manifests
// from configured sources into the transport. On the publishing side, a link request passes
// through answer_blackhole_list, which turns a matching path hash into a transport query and
// returns the encoded bytes. On the subscribing side, start_blackhole_subscriber builds the pull
// and apply operations and spawns a loop whose passes take due sources one at a time. Both sides
// rely on the same destination name and list path, and the subscriber's state persists between
// passes.
std::array<std::uint8_t, 16> list_path_hash() {
  // Requests carry a path as a 16-byte hash instead of text, so this is the value an incoming
  // request is compared with.
  return crypto::truncated_hash(
      ByteSpan(reinterpret_cast<const std::uint8_t*>(kBlackholeListPath.data()), kBlackholeListPath.size()));
}

// True when the shutdown signal came before `wait` ran out.
asio::awaitable<bool> stopped_within(platform::Duration wait, const platform::ShutdownSignal& shutdown,
                                     const platform::Clock& clock) {
  auto stopped = co_await platform::timeout(wait, shutdown.wait(), clock);
  co_return stopped.has_value();
}

// Sources run one after another and a failure ends only that source's turn: if the second of three
// cannot be pulled, the third is still tried. Only a Count answer marks a source as updated; a
// failed pull, a missing answer or a rejection leaves its entry unmarked.
asio::awaitable<void> run_pass(const std::vector<wire::IdentityHash>& sources,
                               transport::discovery::blackhole_subscriber::SubscriberState& state,
                               BlackholeSubscriberOps& ops) {
  (void)state.prune(sources);
  // The due list is settled once, from the time at the start of the pass.
  for (const auto& source : state.due_sources(sources, ops.unix_now())) {
    auto pulled = co_await ops.pull(source);
    if (!pulled) {
      slog::debug("blackhole manifest pull failed", {slog::Field::hex("source", source.bytes), {"error", pulled.error()}});
      continue;
    }
    auto answer = co_await ops.apply(source, std::move(*pulled));
    if (!answer) continue;
    if (const auto* count = answer->get_if<TransportQueryResponse::Count>()) {
      // The clock is read again because the pull and apply may have taken a while since the due
      // list was made.
      state.mark_updated(source, ops.unix_now());
      slog::debug("blackhole manifest applied", {slog::Field::hex("source", source.bytes), {"applied", count->value}});
    } else if (const auto* failed = answer->get_if<TransportQueryResponse::Failed>()) {
      slog::warn("blackhole manifest rejected", {slog::Field::hex("source", source.bytes), {"error", failed->error}});
    }
  }
}

}  // namespace blackhole_impl

// The packet is the packed header followed directly by the packed announce body. A failure to
// create the announce comes back as text, before any header is built.
std::expected<Bytes, std::string> build_announce_packet(const identity::Identity& identity, std::string_view name,
                                                        std::optional<Bytes> app_data) {
  auto payload = identity::AnnounceData::create(identity, name, std::move(app_data), std::nullopt);
  if (!payload) return std::unexpected(payload.error().message());
  wire::PacketHeader header;
  header.packet_type = wire::PacketType::Announce;
  // The hash comes from the same name and identity as the payload, so header and body describe one
  // destination.
  header.destination_hash = identity::Destination::hash_from_name_and_identity(name, identity.hash()).bytes;
  Bytes packet = header.pack();
  const Bytes body = payload->pack();
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// Best effort: a build failure is logged, the result of try_send is dropped, and the caller learns
// of neither. It never suspends, so the plain announce callback can use it.
void send_announce_try(transport::TransportMessageSender transport, const identity::Identity& identity,
                       std::string_view name, std::optional<Bytes> app_data) {
  auto packet = build_announce_packet(identity, name, std::move(app_data));
  if (!packet) {
    platform::log::warn("failed to build announce", {{"error", packet.error()}, {"app_name", name}});
    return;
  }
  // Derived exactly as in build_announce_packet, which keeps the outbound destination equal to the
  // one in the packed header.
  const wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, identity.hash());
  (void)transport.try_send(blackhole_impl::TransportMessage{blackhole_impl::TransportMessage::Outbound{
      .packet = transport::OutboundPacket{.raw = make_shared_bytes(std::move(*packet)), .destination = dest}}});
}

// Yields bytes only for the list path and an Encoded answer. Another path, no answer, a failed
// build or any other answer kind gives nullopt, and only the failed build is logged.
std::optional<Bytes> answer_blackhole_list(const BlackholeQuery& query, const wire::IdentityHash& publisher,
                                           const std::array<std::uint8_t, 16>& path_hash) {
  using blackhole_impl::TransportQueryResponse;
  if (path_hash != blackhole_impl::list_path_hash()) return std::nullopt;
  auto answer = query(blackhole_impl::TransportQuery{blackhole_impl::TransportQuery::BuildBlackholeManifest{publisher}});
  if (!answer) return std::nullopt;
  if (auto* encoded = answer->get_if<TransportQueryResponse::Encoded>()) return std::move(encoded->bytes);
  if (const auto* failed = answer->get_if<TransportQueryResponse::Failed>()) {
    platform::log::warn("blackhole manifest build failed", {{"error", failed->error}});
  }
  return std::nullopt;
}

// Needs an identity with a signing key and must be called where a runtime is current; otherwise it
// returns nullopt, having registered and announced nothing.
std::optional<wire::DestHash> start_blackhole_publisher(transport::TransportMessageSender transport,
                                                        std::shared_ptr<const identity::Identity> identity,
                                                        const platform::Clock& clock) {
  auto signing_key = identity->get_signing_key();
  if (!signing_key) {
    platform::log::warn(fmt::format("failed to start blackhole publisher: {}", "No signing key available for blackhole publisher"));
    return std::nullopt;
  }
  // Checked before registration, so a destination is not registered without a manager to consume
  // its events.
  platform::Runtime* runtime = platform::Runtime::current();
  if (runtime == nullptr) return std::nullopt;
  const std::string name(kBlackholeDestinationName);
  const wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, identity->hash());
  // Registration supplies the event stream the manager reads, so it has to come before the manager
  // is built.
  auto events = linkengine::link_manager::register_destination(transport, dest, name);
  auto manager = linkengine::LinkManager::with_destination(transport, std::move(events), *identity, name,
                                                           std::move(signing_key), clock);
  // Followers only ask: nothing they could send as a resource is wanted.
  manager->set_resource_strategy(linkengine::resource_strategy::kAcceptNone);
  manager->accept_request_resources = false;
  const wire::IdentityHash publisher = identity->hash();
  // The handler outlives this function, so it owns copies of the transport sender and publisher
  // hash. The inner query may borrow the sender because it is used only during the call. The
  // request body is ignored.
  manager->set_request_handler([transport, publisher](const wire::LinkId&, const link::PathHash& path_hash, Bytes) {
    const BlackholeQuery query = [&transport](transport::TransportQuery q) {
      return node::blocking_transport_query(transport, std::move(q));
    };
    return answer_blackhole_list(query, publisher, path_hash);
  });
  // Captures the shared pointer, which keeps the identity alive for later announces after the
  // caller lets go of it.
  manager->set_announce_handler([transport, identity, name] { send_announce_try(transport, *identity, name, std::nullopt); });
  // Detached: the manager ends when the actor drops the destination.
  (void)linkengine::LinkManager::spawn(*runtime, std::move(manager));
  // The first announce goes out once the manager has been spawned, so peers that react to it have
  // something to answer them.
  send_announce_try(transport, *identity, name, std::nullopt);
  platform::log::info("blackhole publisher started", {platform::log::Field::hex("dest", dest.bytes)});
  return dest;
}

// The sources, operations and shutdown signal are held by value in the coroutine frame, which
// keeps the lambdas' captures alive while their coroutines are suspended. The clock is only a
// reference and must outlive the loop. Shutdown is noticed between passes, so a pass already
// running finishes first.
asio::awaitable<void> run_blackhole_subscriber(std::vector<wire::IdentityHash> sources, platform::Duration interval,
                                               BlackholeSubscriberOps ops, platform::ShutdownSignal shutdown,
                                               const platform::Clock& clock) {
  if (co_await blackhole_impl::stopped_within(kSubscriberFirstPass, shutdown, clock)) co_return;
  transport::discovery::blackhole_subscriber::SubscriberState state;
  // The interval feeds the decision on which sources are due; how often that is asked depends on
  // kSubscriberPassGap.
  state.interval = interval;
  for (;;) {
    co_await blackhole_impl::run_pass(sources, state, ops);
    // The gap starts when a pass ends, so a slow pass pushes the next one back by its own length.
    if (co_await blackhole_impl::stopped_within(kSubscriberPassGap, shutdown, clock)) co_return;
  }
}

// Does nothing without sources or in client mode. Otherwise it spawns the loop and returns without
// waiting for it.
asio::awaitable<void> start_blackhole_subscriber(const node::CorvaneHandle& handle) {
  if (handle.config.blackhole_sources.empty() || handle.instance_mode == node::InstanceMode::Client) co_return;
  if (handle.discovery) {
    // The flag is tested and set under one lock, so of two concurrent calls sharing this discovery
    // object only one goes on.
    auto started = co_await handle.discovery->blackhole_subscriber_started.lock();
    if (*started) co_return;
    *started = true;
  }
  // The link client takes an identity of its own, hence the clone. An absent identity and a failed
  // clone both end in the warning below.
  std::optional<identity::Identity> identity = handle.identity ? node::clone_identity(*handle.identity) : std::nullopt;
  if (!identity) {
    platform::log::warn("blackhole subscriber requires a local identity with private keys");
    co_return;
  }
  // Shared ownership lets the pull lambda be copied and keeps the client alive as long as the
  // subscriber loop.
  auto client = std::make_shared<const linkengine::LinkClient>(handle.transport, std::move(*identity), *handle.clock);
  const platform::Clock* clock = handle.clock;
  BlackholeSubscriberOps ops{
      // The arguments and the query are named values: gcc 12 destroys a temporary of a co_await
      // expression twice, which freed a pulled manifest's bytes twice on the first pull.
      .pull = [client](wire::IdentityHash source) -> asio::awaitable<std::expected<Bytes, std::string>> {
        std::string name(kBlackholeDestinationName);
        std::string path(kBlackholeListPath);
        // Left empty, since the publisher's handler looks only at the path hash.
        Bytes request;
        auto answer = co_await client->query(std::move(name), source, std::move(path), std::move(request),
                                             kSubscriberPullLimit, kSubscriberPullHops);
        if (!answer) co_return std::unexpected(answer.error().message());
        co_return std::move(*answer);
      },
      .apply = [handle](wire::IdentityHash source,
                        Bytes payload) -> asio::awaitable<std::optional<transport::TransportQueryResponse>> {
        transport::TransportQuery query(
            transport::TransportQuery::ApplyBlackholeManifest{.publisher = source, .payload = std::move(payload)});
        co_return co_await handle.query_transport(std::move(query));
      },
      .unix_now = [clock] { return control::probe::unix_now(*clock); },
  };
  (void)platform::spawn(run_blackhole_subscriber(handle.config.blackhole_sources,
                                                 transport::discovery::blackhole_subscriber::interval_from_seconds(
                                                     handle.config.blackhole_update_interval),
                                                 std::move(ops), handle.shutdown, *handle.clock));
}

}  // namespace cvn::stack
