/*
 * Answers the requests and resource advertisements that reach the control and propagation
 * destinations over links. The direct handlers look up the identity proved on the link, match the
 * request path by its hash and reply from shared state; changes to peers are queued as commands
 * instead of being applied here. A "/get" takes a longer way: handle_pn_get packs all it needs
 * into a job, and a pool worker runs serve_pn_get, which builds the reply, hands it to the
 * responder and waits for its fate. The snapshot is read under its mutex, the ingress and node
 * through their `with` calls.
 */
#include "epistra/daemon/handlers.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/daemon/epistrad_control.hpp"
#include "epistra/daemon/epistrad_pn.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/propagation/propagation_node.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::linkengine::RequestOutcome;

namespace {

// Requests carry the hash of a path, not its text, so known names are hashed the same way before
// comparing. The bytes are taken without a terminator.
cvn::link::PathHash handler_path_hash(std::string_view path) {
  return cvn::crypto::truncated_hash(
      cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

std::string handler_hex(std::span<const std::uint8_t> bytes) { return cvn::platform::hex::encode(bytes); }

// A peer hash of a sync or unpeer request checked against the snapshot's peers.
std::optional<cvn::Bytes> handler_peer_command(const ControlRequestContext& context, const ControlSnapshot& snapshot,
                                               std::uint8_t kind, cvn::ByteSpan data) {
  auto peer = cvn::wire::DestHash::from_slice(data);
  // The size is tested as well as the conversion, so a payload with extra bytes after the hash is
  // refused as bad.
  if (data.size() != cvn::wire::DestHash::kSize || !peer) return encode_peer_error(kControlBadPayload);
  // The snapshot is the caller's copy, so the peer may already be gone when the queued command is
  // taken up.
  if (!snapshot.peers.contains(*peer)) return encode_peer_error(kControlUnknownPeer);
  return queue_control_command(context.commands, ControlCommand{.kind = kind, .peer = *peer});
}

}  // namespace

std::optional<cvn::wire::IdentityHash> identified_link(cvn::linkengine::IdentifiedLinks& links,
                                                       const cvn::wire::LinkId& link_id) {
  // The identity is copied out while the lock is held; a reference into the map could go stale
  // once it is released.
  std::lock_guard lock(links.mutex);
  auto found = links.links.find(link_id);
  if (found == links.links.end()) return std::nullopt;
  return found->second;
}

std::optional<cvn::Bytes> answer_control_request(const ControlRequestContext& context,
                                                 const cvn::wire::LinkId& link_id, const cvn::link::PathHash& path,
                                                 cvn::ByteSpan data) {
  // Each path is hashed once, on the first call; the language makes this initialisation sound when
  // several tasks arrive together.
  static const auto stats_path = handler_path_hash(kControlStatsPath);
  static const auto sync_path = handler_path_hash(kControlSyncPath);
  static const auto unpeer_path = handler_path_hash(kControlUnpeerPath);

  const auto identity = context.links ? identified_link(*context.links, link_id) : std::nullopt;
  ControlSnapshot snapshot;
  {
    // Copying the whole snapshot keeps the lock short and lets the access check, the peer check
    // and the statistics all come from the same moment.
    std::lock_guard lock(*context.snapshot_mutex);
    snapshot = *context.snapshot;
  }
  // Identity and permission are settled before the path is looked at, so a requester without
  // access gets an error code even for an unknown path.
  if (!identity) return encode_peer_error(kControlNoIdentity);
  if (std::find(snapshot.control_allowed.begin(), snapshot.control_allowed.end(), *identity) ==
      snapshot.control_allowed.end()) {
    return encode_peer_error(kControlAccessDenied);
  }
  if (path == stats_path) {
    log::info("control: handling stats request");
    // The move empties the local copy; the shared snapshot keeps its statistics for the next
    // request.
    if (snapshot.statistics) return std::move(*snapshot.statistics);
    return encode_nil_response();
  }
  if (path == sync_path) {
    log::info("control: handling peer sync request");
    return handler_peer_command(context, snapshot, ControlCommand::kSync, data);
  }
  if (path == unpeer_path) {
    log::info("control: handling unpeer request");
    return handler_peer_command(context, snapshot, ControlCommand::kUnpeer, data);
  }
  log::debug("control: unknown request path", {{"path", handler_hex(path)}});
  return std::nullopt;
}

bool accept_pn_resource(const PropagationRequestContext& context, const cvn::wire::LinkId& link_id,
                        const cvn::protocol::ResourceAdvertisement& advertisement) {
  if (!context.ingress) return false;
  const auto identity = context.links ? identified_link(*context.links, link_id) : std::nullopt;
  std::optional<PnHash16> identity_bytes;
  if (identity) identity_bytes = identity->bytes;
  // A transfer in several segments is keyed by its original hash, a single one by its own. Two
  // segments, or one with the split flag set, select original_hash; one without the flag selects
  // resource_hash.
  const bool whole = advertisement.total_segments >= 2 || advertisement.flags.split;
  const auto& transfer = whole ? advertisement.original_hash : advertisement.resource_hash;
  PnResourceHash hash{};
  std::copy_n(transfer.begin(), hash.size(), hash.begin());
  return context.ingress->with([&](PnInboundRuntime& ingress) {
    return ingress.accept_resource(link_id.bytes, hash, advertisement.data_size, identity_bytes);
  });
}

std::optional<cvn::Bytes> answer_propagation_request(const PropagationRequestContext& context,
                                                     const cvn::wire::LinkId& link_id,
                                                     const cvn::link::PathHash& path, cvn::ByteSpan data) {
  static const auto offer_path = handler_path_hash("/offer");
  const auto identity = context.links ? identified_link(*context.links, link_id) : std::nullopt;
  // Without an ingress or a node an offer falls through to the debug line and gets no reply, just
  // like an unknown path. A missing identity is passed on as empty, not refused here.
  if (path == offer_path && context.ingress && context.node) {
    log::info("propagation: handling offer request");
    std::optional<PnHash16> identity_bytes;
    if (identity) identity_bytes = identity->bytes;
    return handle_pn_offer_request(*context.ingress, *context.node, context.identity_hash.bytes, link_id.bytes,
                                   identity_bytes, data);
  }
  log::debug("propagation: unknown request path", {{"path", handler_hex(path)}});
  return std::nullopt;
}

void serve_pn_get(PnGetJob job) {
  // The job may have waited for a worker; one cancelled meanwhile costs no further work.
  if (job.responder.is_cancelled()) return;
  std::optional<cvn::Bytes> reply;
  std::uint64_t served = 0;
  // The lambda lets each early return leave with `reply` as it stands, while the sending code
  // below stays in one place.
  [&] {
    // A missing ingress counts as blocked. Either way the reply stays empty and no error code is
    // given.
    const bool blocked = !job.ingress || job.ingress->with([&](const PnInboundRuntime& ingress) {
      return ingress.blocked_links().contains(job.link_id.bytes);
    });
    if (blocked) return;
    bool allowed = false;
    {
      std::lock_guard lock(*job.snapshot_mutex);
      const auto& snapshot = *job.snapshot;
      // When authorisation is required, a requester without an identity is denied access here. The
      // "no identity" code below is therefore reached just when authorisation is off.
      allowed = !snapshot.auth_required ||
                (job.requester && std::find(snapshot.allowed.begin(), snapshot.allowed.end(), *job.requester) !=
                                      snapshot.allowed.end());
    }
    if (!allowed) {
      reply = encode_peer_error(kControlAccessDenied);
      return;
    }
    if (!job.requester) {
      reply = encode_peer_error(kControlNoIdentity);
      return;
    }
    if (!job.node) return;
    // The allow list holds identity hashes, but the node is asked with the hash of the requester's
    // delivery destination, derived from that identity.
    const auto requester =
        cvn::identity::Destination::hash_from_name_and_identity(kDeliveryAspect, *job.requester);
    // Read once, so the node's selection and the encoding of the response work to the same bound.
    const std::uint64_t bound = job.responder.allowance();
    auto action = job.node->with([&](const propagation::PropagationNode& node) {
      return node.handle_get_request_bounded(job.data, requester.bytes, bound);
    });
    // The node call may have taken a while; a request cancelled during it drops its result and its
    // count.
    if (job.responder.is_cancelled()) {
      reply.reset();
      served = 0;
      return;
    }
    auto [bytes, count] = std::move(action).into_response_with_served_count_bounded(bound);
    reply = std::move(bytes);
    served = count;
  }();
  // A request that is not cancelled but has no reply still goes on, with the outcome's value left
  // at its default.
  if (!reply && job.responder.is_cancelled()) return;
  RequestOutcome outcome;
  if (reply) outcome.value = RequestOutcome::Response{std::move(*reply)};
  auto fate = std::move(job.responder).respond(std::move(outcome));
  if (!fate) return;
  auto ended = fate->blocking_recv();
  // Messages count as served once the response was really sent; a failed or abandoned one adds
  // nothing.
  if (ended && *ended == cvn::linkengine::DeferredResponseOutcome::ResponseSent && served > 0) {
    (void)job.served.send(served);
  }
}

void handle_pn_get(const PnGetContext& context, cvn::linkengine::DestinationRequest request,
                   cvn::linkengine::DeferredRequestResponder responder) {
  std::optional<cvn::wire::IdentityHash> requester;
  if (request.remote_identity) requester = request.remote_identity->hash();
  // The job shares ownership of the state, so it stays alive for the worker even if the context
  // goes first.
  PnGetJob job{.responder = std::move(responder),
               .requester = requester,
               .data = std::move(request.data),
               .link_id = request.link_id,
               .ingress = context.ingress,
               .snapshot_mutex = context.snapshot_mutex,
               .snapshot = context.snapshot,
               .node = context.node,
               .served = context.served};
  auto workers = context.workers;
  auto* runtime = context.runtime != nullptr ? context.runtime : cvn::platform::Runtime::current();
  // A null runtime stops the test before the job is moved. In each refused case the job is
  // destroyed along with its responder.
  const bool admitted =
      runtime != nullptr &&
      PnGetWorkers::spawn(workers, *runtime, [job = std::move(job)]() mutable { serve_pn_get(std::move(job)); });
  if (!admitted) log::debug("PN get not admitted by bounded worker owner");
}

}  // namespace epistra::daemon
