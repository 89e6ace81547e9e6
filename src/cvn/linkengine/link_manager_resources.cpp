// Resources on the manager's links: which advertisements are taken, how every transfer action
// becomes a link packet, outbound resources from start to proof, and inbound resources that
// conclude exactly once with the events and completions the application hears of.
#include "cvn/linkengine/link_manager.hpp"
#include "cvn/linkengine/link_manager_internal.hpp"

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "cvn/wire/link_signalling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace cvn::linkengine {

namespace log = platform::log;
using namespace link_manager_internal;
using protocol::ResourceHash;
using protocol::TransferAction;
using transport::LinkEndpointRole;
using transport::TransportMessage;
using wire::PacketContext;

namespace {

// Header length handed to the control frame check, beside the payload size and the link's MTU.
constexpr std::size_t kHeaderLen = 19;
// A part request that opens with this byte has four more bytes before its resource hash, which
// then starts at offset 5 instead of 1.
constexpr std::uint8_t kExhaustedWithMapHash = 0xFF;

// A link MTU of zero counts as not set, and the default link MTU takes its place in the size
// checks.
std::uint32_t mtu_of(const link::Link& link) {
  return link.link_mtu() != 0 ? link.link_mtu() : wire::kDefaultLinkMtu;
}

// Until the link has a round-trip time, new transfers are given the default one.
platform::Duration resource_rtt(const link::Link& link) {
  return link.rtt().value_or(link_manager_limits::kDefaultResourceRtt);
}

// Copies without checking the length, so the caller must first make sure that a whole hash lies
// behind `offset`. The packet handlers below do this before they call it.
ResourceHash hash_at(ByteSpan bytes, std::size_t offset) {
  ResourceHash hash{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), hash.size(), hash.begin());
  return hash;
}

std::string hex(const ResourceHash& hash) { return platform::hex::encode(hash); }

// Turns a share into whole bytes, rounded down: 1000 bytes at 0.375 give 375. A share that is not
// finite counts as 0, and one outside 0 to 1 is cut to that range, so the result does not exceed
// the total except by what rounding a very large total to a double adds.
std::uint64_t bytes_done(std::uint64_t total, double fraction) {
  fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
  const double done = std::floor(static_cast<double>(total) * fraction);
  // As a double, the largest 64-bit value rounds up to 2^64, and casting a double that large to
  // the integer type is undefined. A total near the maximum with a share of 1 would get there
  // without this cut.
  if (done >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(done);
}

LinkResourceConclusion failed(std::string reason) {
  return LinkResourceConclusion{LinkResourceConclusion::Failed{std::move(reason)}};
}

// A segment's own progress as a share of the whole split resource.
double whole_fraction(double segment_progress, std::uint64_t index, std::uint64_t total) {
  // A total of zero is taken as one, so the division below always has a divisor.
  if (total == 0) total = 1;
  // Segment numbers start at 1, so the segments before this one count as done. Half of segment 2
  // of 4 gives (0.5 + 2 - 1) / 4 = 0.375, while a resource in one piece, 1 of 1, keeps its own
  // progress.
  return (segment_progress + static_cast<double>(index) - 1.0) / static_cast<double>(total);
}

}  // namespace

// ---------------------------------------------------------------- events

void LinkManager::emit_resource_event(LinkResourceEvent event) {
  // Accounting hears of starts and conclusions but not of progress. It gets a copy, because the
  // event itself is moved into the application's channel afterwards. The result of that send is
  // ignored, so the link work goes on whether or not the channel takes the event.
  if (accounting_tx && !std::holds_alternative<LinkResourceEvent::Progress>(event.value)) {
    emit_accounting(LinkManagerAccountingEvent{LinkManagerAccountingEvent::ResourceEvent{event}});
  }
  if (resource_event_tx) (void)resource_event_tx->try_send(std::move(event));
}

void LinkManager::emit_resource_completion(ResourceCompletion completion) {
  if (accounting_tx) {
    emit_accounting(LinkManagerAccountingEvent{LinkManagerAccountingEvent::ResourceCompleted{
        completion.data, completion.metadata, completion.link_id, completion.resource}});
  }
  // The completion is copied only when the data channel still needs it and is otherwise moved. The
  // early return after the move keeps the last line from reading a moved-from completion.
  if (resource_completion_tx) {
    if (resource_data_tx) {
      (void)resource_completion_tx->try_send(completion);
    } else {
      (void)resource_completion_tx->try_send(std::move(completion));
      return;
    }
  }
  if (resource_data_tx) (void)resource_data_tx->try_send(std::make_pair(std::move(completion.data), completion.link_id));
}

void LinkManager::emit_inbound_resource_progress(ActiveLink& link, const wire::LinkId& link_id,
                                                 const ResourceHash& resource_hash) {
  auto it = link.inbound_transfers.find(resource_hash);
  if (it == link.inbound_transfers.end()) return;
  // Progress is reported under the logical id, so the application sees one resource advance across
  // its segments. The lookup needs the segment's route, so this has to run before the route is
  // erased.
  const InboundIdentity identity = inbound_resource_identity(link, resource_hash);
  const std::uint64_t total = it->second.resource().data_size;
  emit_resource_event(LinkResourceEvent{
      .link_id = link_id,
      .resource = identity.logical,
      .outbound = false,
      .value = LinkResourceEvent::Progress{
          bytes_done(total, whole_fraction(it->second.progress(), identity.segment_index, identity.total_segments)),
          total}});
}

void LinkManager::emit_outbound_resource_progress(ActiveLink& link, const wire::LinkId& link_id,
                                                  const ResourceHash& resource_hash) {
  auto it = link.outbound_transfers.find(resource_hash);
  // The transfer may have ended since the caller looked it up; then there is no progress left to
  // report.
  if (it == link.outbound_transfers.end()) return;
  const protocol::OutboundResource& resource = it->second.resource();
  const std::uint64_t total = resource.data_size;
  emit_resource_event(LinkResourceEvent{
      .link_id = link_id,
      .resource = outbound_resource_identity(it->second),
      .outbound = true,
      .value = LinkResourceEvent::Progress{
          bytes_done(total, whole_fraction(it->second.progress(), resource.segment_index, resource.total_segments)),
          total}});
}

// ---------------------------------------------------------------- sending

bool LinkManager::send_resource_action(ActiveLink& link, const wire::LinkId& link_id, const TransferAction& action) {
  // None stands for "no packet". An action without a branch below, such as Complete or Failed,
  // leaves it unchanged and the function returns false, so false can mean that there was nothing
  // to send as well as that sending failed.
  PacketContext context = PacketContext::None;
  wire::PacketType type = wire::PacketType::Data;
  Bytes payload;
  bool encrypt = true;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TransferAction::SendAdvertisement>) {
          context = PacketContext::ResourceAdv;
          payload = a.bytes;
        } else if constexpr (std::is_same_v<A, TransferAction::SendPart>) {
          // Parts are cut from the resource's already encrypted stream.
          context = PacketContext::Resource;
          payload = a.bytes;
          encrypt = false;
        } else if constexpr (std::is_same_v<A, TransferAction::SendProof>) {
          context = PacketContext::ResourcePrf;
          type = wire::PacketType::Proof;
          payload = a.bytes;
          // The proof goes out unencrypted, and handle_resource_packet reads this context and that
          // of the parts without decrypting. The two places have to agree, or the receiving side
          // would misread the payload.
          encrypt = false;
        } else if constexpr (std::is_same_v<A, TransferAction::SendHmu>) {
          context = PacketContext::ResourceHmu;
          payload = a.bytes;
        } else if constexpr (std::is_same_v<A, TransferAction::SendRequest>) {
          context = PacketContext::ResourceReq;
          payload = a.bytes;
        } else if constexpr (std::is_same_v<A, TransferAction::SendCancel>) {
          context = protocol::cancel_context(a.type);
          payload.assign(a.resource_hash.begin(), a.resource_hash.end());
        }
      },
      action.v);
  if (context == PacketContext::None) return false;

  // Runs on the plain payload before encryption, with `encrypt` telling the check which form the
  // packet will take. A refused frame returns before anything is encrypted or staged.
  if (auto ok = protocol::resource_control::check_control_frame(context, payload.size(), encrypt, kHeaderLen,
                                                                mtu_of(link.link));
      !ok) {
    log::warn("Resource control emission refused", {{"error", ok.error().message()}});
    return false;
  }
  if (encrypt) {
    auto token = link.link.encrypt(payload);
    if (!token) return false;
    payload = std::move(*token);
  }
  Bytes packet = pack_link_packet(link_id, type, context, payload);
  TransportMessage message = endpoint_send_message(link_id, role_of(link.link), make_shared_bytes(std::move(packet)));
  if (!stage_link_control(std::move(message))) {
    pending_sends.pop_back();  // never offered: no answer will come for it
    return false;
  }
  link.link.record_tx(payload.size());
  return true;
}

// Takes the transfer's first step, which must be an advertisement, and records the transfer on the
// link only once that packet is staged. On failure the transfer is destroyed with the parameter,
// so the caller has only its own queued segments to clear. The result is the segment's own hash,
// not the logical one.
std::optional<ResourceHash> LinkManager::start_outbound_transfer(ActiveLink& link, const wire::LinkId& link_id,
                                                                 protocol::OutboundTransfer transfer) {
  TransferAction advertisement = transfer.tick();
  if (!advertisement.is<TransferAction::SendAdvertisement>()) return std::nullopt;
  if (!send_resource_action(link, link_id, advertisement)) return std::nullopt;
  const ResourceHash hash = transfer.resource().resource_hash;
  link.outbound_transfers.insert_or_assign(hash, std::move(transfer));
  log::debug("outbound resource transfer started", {{"link_id", link_id.to_hex()}, {"resource", hex(hash)}});
  return hash;
}

// Cuts the data into one or more transfers, starts the first and queues the rest, which follow one
// by one as proofs arrive. It returns the logical hash shared by all segments, under which events
// and leases are kept. An empty result means that nothing was started and no Started event was
// sent.
std::optional<ResourceHash> LinkManager::start_resource_transfer_inner(const wire::LinkId& link_id,
                                                                       OutboundResourceRequest request) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return std::nullopt;
  ActiveLink& active = it->second;
  const link::LinkState state = active.link.state();
  // A stale link may still take a new resource. During the handshake only a request that asks for
  // it may start, as responses do.
  const bool usable = state == link::LinkState::Active || state == link::LinkState::Stale ||
                      (state == link::LinkState::Handshake && request.allow_handshake);
  if (!usable) return std::nullopt;
  auto keys = active.link.session_keys();
  if (!keys) return std::nullopt;
  const std::uint64_t metadata_len = request.metadata ? request.metadata->size() : 0;
  // The limits are checked before the data is compressed and encrypted, so a refused transfer ends
  // before that work and leaves nothing on the link.
  if (auto ok = protocol::resource_control::preflight_outbound(request.data.size(), request.metadata.has_value(),
                                                               metadata_len, request.request_id, request.is_response,
                                                               true, mtu_of(active.link));
      !ok) {
    log::warn("Resource control preflight refused transfer", {{"error", ok.error().message()}});
    return std::nullopt;
  }
  // Metadata counts with three bytes on top of its own length, so the choice between one resource
  // and several is made on the whole stream. 1000 bytes of data with 20 of metadata give 1023;
  // without metadata it stays at 1000.
  const std::uint64_t stream_len =
      request.data.size() + (request.metadata ? metadata_len + 3 : 0);
  const bool compress = request.compression != 0;
  const bool is_response = request.is_response && request.request_id.has_value();
  const protocol::Encryptor encryptor = protocol::link_encryptor(*keys);
  std::vector<protocol::OutboundResource> resources;
  if (stream_len > protocol::kMaxEfficientSize) {
    // Too large for one resource: numbered segments, the metadata riding on the first.
    auto segments = protocol::MultiSegmentOutbound::with_options(request.data, compress, request.metadata,
                                                                 request.request_id, is_response, encryptor);
    if (!segments) {
      log::warn("outbound split resource could not be built",
                {{"link_id", link_id.to_hex()}, {"error", segments.error().message()}});
      return std::nullopt;
    }
    resources = std::move(*segments);
  } else {
    auto built = request.metadata
                     ? protocol::OutboundResource::with_options(request.data, compress, request.metadata, false,
                                                                protocol::kPartSize, encryptor)
                     : protocol::OutboundResource::create(request.data, compress, encryptor);
    if (!built) return std::nullopt;
    built->request_id = request.request_id;
    built->flags.is_response = is_response;
    // An id without is_response makes a request, an id with it a response. Without an id both
    // flags are false, even if is_response was asked for. The receiving side sorts by these flags:
    // to a request handler, as a response, or as an ordinary resource under the application's
    // strategy.
    built->flags.is_request = request.request_id.has_value() && !request.is_response;
    resources.push_back(std::move(*built));
  }
  if (resources.empty()) return std::nullopt;
  const std::uint64_t segments = resources.size();
  const platform::Duration rtt = resource_rtt(active.link);
  std::deque<protocol::OutboundTransfer> transfers;
  for (auto& resource : resources) {
    transfers.push_back(protocol::OutboundTransfer::from_resource(std::move(resource), rtt, *clock_));
  }
  resources.clear();
  // Read before the front transfer is moved out. For a split resource this is the hash of the
  // whole, for a single one the resource's own hash.
  const ResourceHash logical = outbound_resource_identity(transfers.front());
  protocol::OutboundTransfer first = std::move(transfers.front());
  transfers.pop_front();
  if (!start_outbound_transfer(active, link_id, std::move(first))) return std::nullopt;
  // Queued only after the first segment has started; a failed start has already returned and
  // leaves no queue behind that no proof would ever advance.
  if (!transfers.empty()) active.queued_segments.insert_or_assign(logical, std::move(transfers));
  emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                        .resource = logical,
                                        .outbound = true,
                                        .value = LinkResourceEvent::Started{request.data.size(), segments}});
  return logical;
}

// ---------------------------------------------------------------- inbound bookkeeping

LinkManager::InboundIdentity LinkManager::inbound_resource_identity(const ActiveLink& link,
                                                                   const ResourceHash& resource_hash) {
  // A route exists only for a segment of a split resource. Without one, the transfer is its own
  // resource, segment 1 of 1. With one, the original hash is the id that all segments share;
  // should the assembly be gone, the total falls back to 1.
  auto route = link.segment_routes.find(resource_hash);
  if (route == link.segment_routes.end()) return InboundIdentity{resource_hash, 1, 1};
  auto assembly = link.segment_assemblies.find(route->second.original_hash);
  return InboundIdentity{route->second.original_hash, route->second.segment_index,
                         assembly == link.segment_assemblies.end() ? 1 : assembly->second.total_segments()};
}

ResourceHash LinkManager::outbound_resource_identity(const protocol::OutboundTransfer& transfer) {
  const protocol::OutboundResource& resource = transfer.resource();
  // The sending counterpart of inbound_resource_identity. Events, queued segments and leases go by
  // this id, while outbound_transfers is keyed by each segment's own hash, so the two must not be
  // exchanged when an entry is erased.
  if (resource.flags.split && resource.whole_data_hash) return *resource.whole_data_hash;
  return resource.resource_hash;
}

// How long a split resource may wait between segments. The formula comes to 30 times the round
// trip plus 15 seconds, with a floor of 30, so it takes effect above a round trip of half a
// second. At 0.1 s it gives 18 and the floor applies; at 2 s it gives (12 + 1) * 5 + 10 = 75
// seconds. An unknown round trip waits 30.
platform::Duration LinkManager::inbound_split_wait_timeout(std::optional<platform::Duration> rtt) {
  constexpr double kFloorSeconds = 30.0;
  if (!rtt) return std::chrono::seconds(30);
  const double r = std::chrono::duration<double>(*rtt).count();
  return platform::duration_from_secs_f64(std::max(kFloorSeconds, (6.0 * r + 1.0) * 5.0 + 10.0));
}

// Removes what the link holds for a logical resource: transfers, assembly and routes. The routes
// go last, because the loop needs them to tell which transfers belong to the resource.
// `logical_id` must be a copy and not refer into one of these maps, since it is read again after
// entries were erased. The lifecycle is left to the caller.
void LinkManager::drop_inbound_logical(ActiveLink& link, const ResourceHash& logical_id) {
  for (auto it = link.inbound_transfers.begin(); it != link.inbound_transfers.end();) {
    if (inbound_resource_identity(link, it->first).logical == logical_id) {
      link.link.untrack_resource(it->first);
      it = link.inbound_transfers.erase(it);
    } else {
      ++it;
    }
  }
  link.segment_assemblies.erase(logical_id);
  std::erase_if(link.segment_routes, [&](const auto& entry) { return entry.second.original_hash == logical_id; });
}

// Lets a resource conclude once. The lifecycle entry is the right to do so, and whoever erases it
// gets true; a second caller finds nothing and gets false. Code that delivers data or reports an
// end has to ask here first, or the application could hear of two ends.
bool LinkManager::claim_inbound_terminal(const wire::LinkId& link_id, const ResourceHash& logical_id) {
  const auto key = std::make_pair(link_id, logical_id);
  started_inbound_lifecycles.erase(key);
  return inbound_lifecycles.erase(key) != 0;
}

// Clears the link's state first and then reports the end, if no one has reported it yet. `link`
// may be null, in which case only the lifecycle is ended. The state is dropped even when the claim
// fails, so a resource without a lifecycle leaves no transfers behind. References to the transfer
// or the assembly are dead after this call.
bool LinkManager::conclude_inbound_failure(ActiveLink* link, const wire::LinkId& link_id,
                                           const ResourceHash& logical_id, LinkResourceConclusion conclusion) {
  if (link != nullptr) drop_inbound_logical(*link, logical_id);
  if (!claim_inbound_terminal(link_id, logical_id)) return false;
  emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                        .resource = logical_id,
                                        .outbound = false,
                                        .value = LinkResourceEvent::Concluded{std::move(conclusion)}});
  return true;
}

// Sums the lifecycles for the link and for the whole manager, with the advertised transfer size of
// the segment under way as their bytes. Both a count and a byte bound apply at each level, and the
// new size has to fit into what is left.
bool LinkManager::within_inbound_bounds(const wire::LinkId& link_id, std::uint64_t transfer_size,
                                       bool continuing) const {
  std::size_t link_resources = 0;
  std::uint64_t link_bytes = 0;
  std::uint64_t all_bytes = 0;
  // The lifecycles are bounded by the manager's count, so this walk is too.
  for (const auto& [key, lifecycle] : inbound_lifecycles) {
    std::uint64_t bytes = 0;
    // Between two segments there is no active one; the resource then still counts as a resource
    // but adds no bytes.
    if (lifecycle.active_segment) {
      if (auto owner = active_links.find(key.first); owner != active_links.end()) {
        if (auto t = owner->second.inbound_transfers.find(*lifecycle.active_segment);
            t != owner->second.inbound_transfers.end()) {
          bytes = t->second.resource().transfer_size;
        }
      }
    }
    all_bytes += bytes;
    if (key.first == link_id) {
      ++link_resources;
      link_bytes += bytes;
    }
  }
  using namespace link_manager_limits;
  // A continuing resource is already among those counted, so counting it again would refuse its
  // next segment at a full link. With a limit of 4 and 4 resources under way, a fifth is refused,
  // but segment 2 of one of the four goes on to the byte check.
  if (!continuing &&
      (link_resources >= kInboundResourcesPerLink || inbound_lifecycles.size() >= kInboundResourcesPerManager)) {
    return false;
  }
  // Each sum is cut to its bound before the subtraction, so the room left bottoms out at 0 instead
  // of wrapping. With a bound of 100 and 80 under way, 20 fits and 21 does not.
  return transfer_size <= kInboundAdvertisedBytesPerLink - std::min(link_bytes, kInboundAdvertisedBytesPerLink) &&
         transfer_size <= kInboundAdvertisedBytesPerManager - std::min(all_bytes, kInboundAdvertisedBytesPerManager);
}

// Adds up what split resources have reserved, not what they hold so far, so that those already
// accepted can fill their reservations without passing the bound. One that reserved 50 and holds
// 10 counts as 50.
bool LinkManager::within_held_segment_bounds(const wire::LinkId& link_id, std::uint64_t reservation) const {
  std::uint64_t on_link = 0;
  std::uint64_t all = 0;
  for (const auto& [key, lifecycle] : inbound_lifecycles) {
    all += lifecycle.held_reservation;
    if (key.first == link_id) on_link += lifecycle.held_reservation;
  }
  using namespace link_manager_limits;
  return reservation <= kHeldSegmentBytesPerLink - std::min(on_link, kHeldSegmentBytesPerLink) &&
         reservation <= kHeldSegmentBytesPerManager - std::min(all, kHeldSegmentBytesPerManager);
}

// Refuses an advertisement and ends the logical resource it names, including segments already
// received. The cancel goes out only if that resource is being received, and this has to be looked
// up before the conclusion erases the lifecycle. For an unknown resource there is neither a cancel
// nor an event, just the log line.
void LinkManager::reject_inbound_advertisement(ActiveLink& link, const wire::LinkId& link_id,
                                               const ResourceHash& logical_id, const ResourceHash& resource_hash,
                                               const std::string& reason) {
  bool cancel_sent = false;
  if (inbound_lifecycles.contains({link_id, logical_id})) {
    cancel_sent = send_resource_action(
        link, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, resource_hash});
  }
  const bool concluded = conclude_inbound_failure(&link, link_id, logical_id, failed(reason));
  log::warn("inbound Resource advertisement rejected", {{"link_id", link_id.to_hex()},
                                                        {"resource", hex(resource_hash)},
                                                        {"cancel_sent", cancel_sent},
                                                        {"concluded", concluded},
                                                        {"reason", reason}});
}

// Handles three kinds of overdue work on one link: inbound transfers, split resources between
// segments, and outbound transfers. In each, the work is first collected and then acted on,
// because acting erases from the map that is being walked.
void LinkManager::check_resource_timeouts(ActiveLink& link, const wire::LinkId& link_id) {
  const std::string link_hex = link_id.to_hex();

  // Inbound transfers: retries go out, an exhausted one ends its whole logical resource.
  std::vector<std::pair<ResourceHash, TransferAction>> inbound_actions;
  for (auto& [hash, transfer] : link.inbound_transfers) {
    TransferAction action = transfer.check_timeout();
    if (!action.is<TransferAction::None>()) inbound_actions.emplace_back(hash, std::move(action));
  }
  for (auto& [hash, action] : inbound_actions) {
    // An earlier failure in this list may have dropped the whole logical resource and this
    // transfer with it.
    if (!link.inbound_transfers.contains(hash)) continue;
    if (const auto* f = std::get_if<TransferAction::Failed>(&action.v)) {
      const ResourceHash logical = inbound_resource_identity(link, hash).logical;
      (void)send_resource_action(link, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
      conclude_inbound_failure(&link, link_id, logical, failed(f->text));
      log::warn("inbound resource watchdog exhausted",
                {{"link_id", link_hex}, {"resource", hex(logical)}, {"reason", f->text}});
    } else if (send_resource_action(link, link_id, action)) {
      log::debug("inbound resource watchdog requested retry", {{"link_id", link_hex}, {"resource", hex(hash)}});
    }
  }

  // Split resources waiting for a segment that does not come.
  const platform::Instant now = clock_->now();
  std::vector<ResourceHash> expired;
  // The map is ordered by link first, so the entries of this link lie together and the walk can
  // stop at the first key of another link.
  for (auto it = inbound_lifecycles.lower_bound({link_id, ResourceHash{}});
       it != inbound_lifecycles.end() && it->first.first == link_id; ++it) {
    // A deadline is set when a segment is stored and cleared when the next one is accepted, so a
    // resource with a segment under way is left to that transfer's own timer. A deadline equal to
    // now has expired.
    if (it->second.split_deadline && *it->second.split_deadline <= now) expired.push_back(it->first.second);
  }
  for (const ResourceHash& logical : expired) {
    // The entry was found just above, so the end is reported without a claim. No cancel is sent:
    // between segments there is no transfer whose hash it could name.
    drop_inbound_logical(link, logical);
    started_inbound_lifecycles.erase({link_id, logical});
    inbound_lifecycles.erase({link_id, logical});
    emit_resource_event(LinkResourceEvent{
        .link_id = link_id,
        .resource = logical,
        .outbound = false,
        .value = LinkResourceEvent::Concluded{failed("timed out waiting for the next Resource segment")}});
    log::warn("split-resource inter-segment deadline expired", {{"link_id", link_hex}, {"resource", hex(logical)}});
  }

  // Outbound transfers: advertisements are retried; an exhausted one takes its queued segments.
  std::vector<std::pair<ResourceHash, TransferAction>> outbound_actions;
  for (auto& [hash, transfer] : link.outbound_transfers) {
    TransferAction action = transfer.check_timeout();
    if (!action.is<TransferAction::None>()) outbound_actions.emplace_back(hash, std::move(action));
  }
  for (auto& [hash, action] : outbound_actions) {
    auto transfer = link.outbound_transfers.find(hash);
    if (transfer == link.outbound_transfers.end()) continue;
    const ResourceHash logical = outbound_resource_identity(transfer->second);
    if (const auto* f = std::get_if<TransferAction::Failed>(&action.v)) {
      const std::string reason = f->text;
      // The hash and the failure text live in the local list, not in the transfer, so both can
      // still be used after this erase. The queued segments go too, since no proof will come to
      // start them.
      link.outbound_transfers.erase(transfer);
      link.queued_segments.erase(logical);
      link.link.untrack_resource(hash);
      (void)send_resource_action(link, link_id, TransferAction::SendCancel{protocol::CancelType::Icl, hash});
      emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                            .resource = logical,
                                            .outbound = true,
                                            .value = LinkResourceEvent::Concluded{failed(reason)}});
      log::warn("outbound resource watchdog exhausted",
                {{"link_id", link_hex}, {"resource", hex(logical)}, {"reason", reason}});
    } else if (send_resource_action(link, link_id, action)) {
      log::debug("outbound resource advertisement retried", {{"link_id", link_hex}, {"resource", hex(logical)}});
    }
  }
}

// Reports the timeout window of each outbound transfer to accounting, but only when it is new or
// has changed since the last call. The map is built afresh each time, so finished transfers drop
// out of it by themselves.
void LinkManager::report_resource_windows() {
  decltype(reported_resource_windows) fresh;
  for (const auto& [link_id, active] : active_links) {
    for (const auto& [hash, transfer] : active.outbound_transfers) {
      auto window = transfer.timeout_window();
      if (!window) continue;
      // Keyed by the logical resource, so the next segment of a split resource continues the same
      // entry, and its window is reported when it differs from the last one.
      const auto key = std::make_pair(link_id, outbound_resource_identity(transfer));
      if (accounting_tx) {
        auto known = reported_resource_windows.find(key);
        if (known == reported_resource_windows.end() || known->second != *window) {
          emit_accounting(LinkManagerAccountingEvent{LinkManagerAccountingEvent::ResourceWindow{
              .link_id = link_id, .resource = key.second, .reference = window->first, .wait = window->second}});
        }
      }
      fresh.insert_or_assign(key, *window);
    }
  }
  reported_resource_windows = std::move(fresh);
}

// ---------------------------------------------------------------- inbound packets

void LinkManager::handle_resource_packet(const wire::LinkId& link_id, PacketContext context, ByteSpan raw,
                                         ByteSpan payload) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return;
  ActiveLink& active = it->second;
  const std::string link_hex = link_id.to_hex();

  // Parts and proofs travel as they are; every other resource context is encrypted on the link.
  std::optional<Bytes> plaintext;
  // A packet that does not decrypt is ignored without ending a transfer. The branches below that
  // read `plaintext` rely on this step; the two contexts left out must read `payload` instead.
  if (context != PacketContext::Resource && context != PacketContext::ResourcePrf) {
    auto decrypted = active.link.decrypt(payload);
    if (!decrypted) return;
    plaintext = std::move(*decrypted);
  }

  switch (context) {
    case PacketContext::ResourceAdv: {
      auto adv = protocol::ResourceAdvertisement::unpack(*plaintext);
      if (!adv) {
        log::warn("tearing down link: unparseable resource advertisement", {{"link_id", link_hex}, {"error", adv.error()}});
        // Closing may remove the link's entry, so `active` must not be used after this call.
        close_active_link_inner(link_id, link::CloseReason::DestinationClosed, true, false);
        return;
      }
      const ResourceHash hash = adv->resource_hash;
      // Either sign marks a split resource. Its segments each have a hash of their own, so the
      // lifecycle is kept under the original hash they share; a single resource goes by its own
      // hash.
      const bool split = adv->total_segments > 1 || adv->flags.split;
      const ResourceHash logical = split ? adv->original_hash : hash;
      const bool is_request = adv->flags.is_request && adv->request_id.has_value();
      const bool is_response = adv->flags.is_response && adv->request_id.has_value();
      // Has to come before the size and sequence checks: it bounds the segment count that is
      // multiplied below, and makes sure that the index lies between 1 and the total.
      if (adv->total_segments < 1 || adv->total_segments > protocol::kMaxSegments || adv->segment_index < 1 ||
          adv->segment_index > adv->total_segments) {
        reject_inbound_advertisement(active, link_id, logical, hash,
                                     "segment metadata is out of range (" + std::to_string(adv->segment_index) + "/" +
                                         std::to_string(adv->total_segments) + ", max " +
                                         std::to_string(protocol::kMaxSegments) + ")");
        return;
      }
      if (active.inbound_transfers.contains(hash)) {
        const ResourceHash existing = inbound_resource_identity(active, hash).logical;
        auto lifecycle = inbound_lifecycles.find({link_id, existing});
        // The same segment advertised again while it is being received is a harmless repeat, for
        // instance a retry that crossed with the first part request. The same hash under another
        // logical id, or one that is not the active segment, is a conflict and is rejected.
        if (existing == logical && lifecycle != inbound_lifecycles.end() && lifecycle->second.active_segment == hash) {
          log::debug("ignoring duplicate active Resource advertisement", {{"link_id", link_hex}, {"resource", hex(hash)}});
          return;
        }
        reject_inbound_advertisement(active, link_id, logical, hash, "resource hash conflicts with an active transfer");
        return;
      }
      const auto known = inbound_lifecycles.find({link_id, logical});
      const bool continuing = known != inbound_lifecycles.end();
      if (continuing) {
        // A later segment must be exactly the next one of the resource being received.
        const InboundResourceLifecycle& lifecycle = known->second;
        auto assembly = active.segment_assemblies.find(logical);
        // The whole size, segment count, kind and request id must equal those of the first
        // advertisement, the previous segment must be finished, and the number must follow on:
        // with two segments stored, only number 3 is taken. Anything else ends the resource, since
        // it could no longer be put together as announced.
        const bool next = lifecycle.total_segments == adv->total_segments && lifecycle.data_size == adv->data_size &&
                          !lifecycle.active_segment && lifecycle.is_request == is_request &&
                          lifecycle.is_response == is_response && lifecycle.request_id == adv->request_id &&
                          assembly != active.segment_assemblies.end() &&
                          adv->segment_index == assembly->second.assembled_count() + 1;
        if (!next) {
          reject_inbound_advertisement(active, link_id, logical, hash,
                                       "split-resource sequence does not match the active transfer");
          return;
        }
      } else if (split && adv->segment_index != 1) {
        reject_inbound_advertisement(active, link_id, logical, hash, "split-resource transfer must begin with segment 1");
        return;
      }
      // The checks from here on share a pattern. A new resource that is not wanted is ignored or
      // refused without an event, as none has started. One already under way has sent its Started
      // event, so it is rejected in full and gets its conclusion.
      if (is_request && !has_request_handlers()) {
        if (continuing) {
          reject_inbound_advertisement(active, link_id, logical, hash, "request handlers were removed during the transfer");
        } else {
          log::debug("ignoring inbound request-resource: no request handlers registered", {{"link_id", link_hex}});
        }
        return;
      }
      if (is_request && !accept_request_resources) {
        if (continuing) {
          reject_inbound_advertisement(active, link_id, logical, hash, "request resources are not accepted");
        } else {
          log::debug("ignoring inbound request-resource by policy", {{"link_id", link_hex}});
        }
        return;
      }
      // Requests and responses do not fall under the application's resource strategy; requests
      // have had their own checks above.
      const bool ordinary = !is_request && !is_response;
      if (ordinary && resource_strategy == resource_strategy::kAcceptNone) {
        if (continuing) {
          reject_inbound_advertisement(active, link_id, logical, hash, "application no longer accepts inbound Resources");
        } else {
          log::debug("ignoring inbound Resource advertisement by policy", {{"link_id", link_hex}, {"resource", hex(hash)}});
        }
        return;
      }
      // A later segment skips the count but not the bytes, so a resource under way can still be
      // ended here when other transfers have taken up the room.
      if (!within_inbound_bounds(link_id, adv->transfer_size, continuing)) {
        if (continuing) {
          reject_inbound_advertisement(active, link_id, logical, hash, "inbound Resources are at their bound");
          return;
        }
        // Sent directly instead of through reject_inbound_advertisement, which sends no cancel for
        // a resource that has no lifecycle yet.
        const bool cancel_sent =
            send_resource_action(active, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
        if (note_refusal(refusals.inbound_resources)) {
          log::warn("inbound Resource advertisement refused: inbound Resources are at their bound",
                    {{"link_id", link_hex},
                     {"resource", hex(hash)},
                     {"cancel_sent", cancel_sent},
                     {"refused", refusals.inbound_resources}});
        }
        return;
      }
      // A split resource is held whole until its last segment: it reserves the size it advertises,
      // never more than its segments can carry, and holds no more than that.
      const std::uint64_t held_reservation =
          split ? std::min(adv->data_size, adv->total_segments * protocol::kMaxEfficientSize) : 0;
      // The reservation is the smaller of the advertised size and what the segments can carry. If
      // a segment could carry 10 bytes, an advertisement of 1000 bytes in 3 segments would reserve
      // 30. It is taken once, with the first segment, and later segments draw on it.
      if (split && !continuing && !within_held_segment_bounds(link_id, held_reservation)) {
        const bool cancel_sent =
            send_resource_action(active, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
        if (note_refusal(refusals.held_segments)) {
          log::warn("inbound split Resource refused: held segments are at their bound",
                    {{"link_id", link_hex},
                     {"resource", hex(hash)},
                     {"size", adv->data_size},
                     {"cancel_sent", cancel_sent},
                     {"refused", refusals.held_segments}});
        }
        return;
      }
      // Only the first segment carries the metadata of a split resource.
      if (split && adv->segment_index > 1) adv->flags.has_metadata = false;
      // Built before the application is asked, so the application does not hear of an
      // advertisement that could not be received anyway.
      auto receiver = protocol::InboundTransfer::from_advertisement(*adv, resource_rtt(active.link), *clock_);
      if (!receiver) {
        reject_inbound_advertisement(active, link_id, logical, hash, receiver.error().message());
        return;
      }
      // The application is asked for each segment of a split resource, not just for the first.
      // Refusing a later one ends the whole resource as Rejected.
      if (ordinary && resource_strategy == resource_strategy::kAcceptApp) {
        bool accepted = false;
        if (resource_accept_handler) {
          try {
            // Runs the application's callback inside the packet handling; an exception counts as a
            // refusal. No lifecycle has been entered yet for a new resource, so a refusal needs no
            // event and leaves nothing to undo.
            accepted = resource_accept_handler(link_id, *adv);
          } catch (...) {
            log::error("Resource acceptance callback panicked", {{"link_id", link_hex}, {"resource", hex(hash)}});
            accepted = false;
          }
        }
        if (!accepted) {
          const bool cancel_sent =
              send_resource_action(active, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
          log::debug("inbound Resource advertisement rejected by application",
                     {{"link_id", link_hex}, {"resource", hex(hash)}, {"cancel_sent", cancel_sent}});
          if (continuing) {
            conclude_inbound_failure(&active, link_id, logical, LinkResourceConclusion{LinkResourceConclusion::Rejected{}});
          }
          return;
        }
      }
      if (!continuing) {
        // Entered before the first part request is sent, so that each failure after this point
        // finds a lifecycle to claim and the Started event below gets its conclusion.
        inbound_lifecycles.insert_or_assign({link_id, logical},
                                            InboundResourceLifecycle{.request_id = adv->request_id,
                                                                     .split_deadline = std::nullopt,
                                                                     .data_size = adv->data_size,
                                                                     .total_segments = adv->total_segments,
                                                                     .held_reservation = held_reservation,
                                                                     .active_segment = std::nullopt,
                                                                     .is_request = is_request,
                                                                     .is_response = is_response});
        if (is_request) started_inbound_lifecycles.insert({link_id, logical});
        emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                              .resource = logical,
                                              .outbound = false,
                                              .value = LinkResourceEvent::Started{adv->data_size, adv->total_segments}});
      }
      // The transfer is stored only after its first request is staged. If that fails, nothing has
      // been tracked yet for this segment, and the conclusion also clears what earlier segments
      // left behind.
      if (!send_resource_action(active, link_id, receiver->request_next())) {
        conclude_inbound_failure(&active, link_id, logical, failed("could not request initial Resource parts"));
        return;
      }
      if (split) {
        // The first segment creates the assembly and later ones find it. The route added below
        // leads from the segment's own hash back to it.
        if (!active.segment_assemblies.contains(logical)) {
          auto assembly = protocol::MultiSegmentInbound::create(adv->total_segments, logical);
          if (!assembly) {
            conclude_inbound_failure(&active, link_id, logical, failed(assembly.error().message()));
            return;
          }
          active.segment_assemblies.emplace(logical, std::move(*assembly));
        }
        active.segment_routes.insert_or_assign(hash, SegmentRoute{logical, adv->segment_index});
      }
      active.link.track_incoming_resource(hash);
      active.inbound_transfers.insert_or_assign(hash, std::move(*receiver));
      // The entry exists: it was inserted above or found as a continuing one, and the paths that
      // remove it have returned.
      auto& lifecycle = inbound_lifecycles.at({link_id, logical});
      // Marks the segment as under way. This blocks another segment of the same resource until
      // this one is stored, counts its bytes in within_inbound_bounds, and clearing the deadline
      // hands the waiting over to the transfer's own timer.
      lifecycle.active_segment = hash;
      lifecycle.split_deadline.reset();
      log::info("inbound resource accepted — initial request sent", {{"link_id", link_hex},
                                                                    {"resource", hex(hash)},
                                                                    {"parts", adv->part_count},
                                                                    {"lifecycle_started", !continuing}});
      return;
    }

    case PacketContext::ResourceReq: {
      const Bytes& p = *plaintext;
      // A request needs its first byte and a 32-byte hash, so at least 33 bytes, or 37 when the
      // hash starts at offset 5. The first check also covers the read of the first byte, the
      // second the longer form.
      if (p.size() <= 32) return;
      const std::size_t offset = p[0] == kExhaustedWithMapHash ? 5 : 1;
      if (p.size() < offset + 32) return;
      const ResourceHash hash = hash_at(p, offset);
      auto transfer = active.outbound_transfers.find(hash);
      if (transfer == active.outbound_transfers.end()) return;
      auto parsed = wire::PacketHeader::unpack(raw);
      // Computed over the packet as received, header included, and handed to the transfer with the
      // request. If the header cannot be parsed, the first header type is assumed.
      const wire::PacketHash packet_hash =
          wire::hash::packet_hash(raw, parsed ? parsed->first.header_type() : wire::HeaderType::Header1);
      const double before = transfer->second.progress();
      std::vector<TransferAction> actions = transfer->second.handle_request_packet(packet_hash, p);
      // A repeated request for parts already sent does not raise the progress, so it causes no
      // event.
      const bool grew = transfer->second.progress() > before;
      for (const auto& action : actions) {
        if (const auto* part = std::get_if<TransferAction::SendPart>(&action.v)) {
          log::trace("sent resource part (request response)", {{"link_id", link_hex}, {"part", part->index}});
        }
        if (action.is<TransferAction::None>() || action.is<TransferAction::Complete>() ||
            action.is<TransferAction::Failed>()) {
          continue;
        }
        // After one packet could not be staged the rest are left out; the receiver has to ask for
        // those parts again.
        if (!send_resource_action(active, link_id, action)) {
          log::error("Resource response packet could not be retained", {{"link_id", link_hex}, {"resource", hex(hash)}});
          break;
        }
      }
      if (grew) emit_outbound_resource_progress(active, link_id, hash);
      return;
    }

    case PacketContext::ResourcePrf: {
      // The payload was not decrypted for this context; its length is checked because the resource
      // hash is read from its start.
      if (payload.size() < protocol::kProofLen) return;
      const ResourceHash hash = hash_at(payload, 0);
      auto transfer = active.outbound_transfers.find(hash);
      if (transfer == active.outbound_transfers.end()) return;
      // A proof that does not match is ignored and the transfer stays, so the right one can still
      // conclude it.
      if (!transfer->second.handle_proof(payload)) return;
      const ResourceHash logical = outbound_resource_identity(transfer->second);
      active.outbound_transfers.erase(transfer);
      if (auto queue = active.queued_segments.find(logical); queue != active.queued_segments.end()) {
        if (!queue->second.empty()) {
          // The proven segment opens the way for the next one.
          protocol::OutboundTransfer next = std::move(queue->second.front());
          // The transfer is taken out before the pop, and an emptied queue is erased before the
          // start. `queue` may be dead from here on, which is why the failure path below erases by
          // the logical hash.
          queue->second.pop_front();
          if (queue->second.empty()) active.queued_segments.erase(queue);
          if (start_outbound_transfer(active, link_id, std::move(next))) return;
          active.queued_segments.erase(logical);
          emit_resource_event(LinkResourceEvent{
              .link_id = link_id,
              .resource = logical,
              .outbound = true,
              .value = LinkResourceEvent::Concluded{failed("could not retain next Resource segment advertisement")}});
          return;
        }
        // Reached only with an empty queue. With segments left, the branch above has returned, so
        // the completion below is reported once, after the last segment's proof.
        active.queued_segments.erase(queue);
      }
      queue_legacy_notice(legacy_notifications.resource_proofs, LinkResourceProof{.link_id = link_id, .resource = logical});
      emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                            .resource = logical,
                                            .outbound = true,
                                            .value = LinkResourceEvent::Concluded{{LinkResourceConclusion::Completed{}}}});
      return;
    }

    case PacketContext::ResourceRcl: {
      if (plaintext->size() < 32) return;
      const ResourceHash hash = hash_at(*plaintext, 0);
      // Looked up among the outbound transfers only, since this is the receiver's refusal.
      // Rejecting one segment rejects the whole, so the queued segments go as well.
      auto transfer = active.outbound_transfers.find(hash);
      if (transfer == active.outbound_transfers.end()) return;
      const ResourceHash logical = outbound_resource_identity(transfer->second);
      active.outbound_transfers.erase(transfer);
      active.queued_segments.erase(logical);
      active.link.untrack_resource(hash);
      log::debug("RESOURCE_RCL — outbound transfer rejected", {{"link_id", link_hex}});
      emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                            .resource = logical,
                                            .outbound = true,
                                            .value = LinkResourceEvent::Concluded{{LinkResourceConclusion::Rejected{}}}});
      return;
    }

    case PacketContext::ResourceIcl: {
      if (plaintext->size() < 32) return;
      const ResourceHash hash = hash_at(*plaintext, 0);
      ResourceHash logical = hash;
      // The sender may name the segment under way or the logical resource itself, which is the
      // only id that still fits while no segment is active. If neither is known, the resource has
      // already ended and the packet is ignored.
      if (active.inbound_transfers.contains(hash)) {
        logical = inbound_resource_identity(active, hash).logical;
      } else if (!inbound_lifecycles.contains({link_id, hash})) {
        return;
      }
      log::debug("RESOURCE_ICL — inbound transfer cancelled", {{"link_id", link_hex}});
      conclude_inbound_failure(&active, link_id, logical, LinkResourceConclusion{LinkResourceConclusion::Cancelled{}});
      return;
    }

    case PacketContext::ResourceHmu: {
      auto update = protocol::parse_hashmap_update(*plaintext);
      if (!update) return;
      auto transfer = active.inbound_transfers.find(update->resource_hash);
      if (transfer == active.inbound_transfers.end()) return;
      // Read before the update is acted on, because a failure removes the transfer and its route.
      const ResourceHash logical = inbound_resource_identity(active, update->resource_hash).logical;
      TransferAction action = transfer->second.hashmap_update(update->segment, update->map_hashes);
      // The transfer answers a bad update with a receiver's cancel. That packet is sent first, and
      // then the resource is ended here; any other action just goes out and the transfer
      // continues.
      const bool invalid = action.is<TransferAction::SendCancel>() &&
                           action.as<TransferAction::SendCancel>().type == protocol::CancelType::Rcl;
      send_resource_action(active, link_id, action);
      if (invalid) {
        conclude_inbound_failure(&active, link_id, logical,
                                 failed("sender returned an invalid Resource hashmap update"));
      }
      return;
    }

    case PacketContext::Resource: {
      // A part goes to the one transfer whose window expects its map hash. Transfers of the link
      // rarely share a random hash, but one digest per distinct random hash is all it takes.
      std::optional<ResourceHash> target;
      protocol::MapHash target_hash{};
      std::vector<std::pair<ByteSpan, protocol::MapHash>> digests;
      // A part carries no resource hash, so its owner is found by its content: the digest of the
      // part with a transfer's random hash must be one that this transfer still expects. The spans
      // kept in `digests` refer into the transfers, so the map must not change during this loop.
      for (const auto& [hash, transfer] : active.inbound_transfers) {
        const ByteSpan random = transfer.resource().random_hash;
        auto known = std::find_if(digests.begin(), digests.end(), [&](const auto& d) {
          return std::ranges::equal(d.first, random);
        });
        if (known == digests.end()) {
          digests.emplace_back(random, protocol::get_map_hash(payload, random));
          known = std::prev(digests.end());
        }
        if (transfer.expects_part(known->second)) {
          target = hash;
          target_hash = known->second;
          break;
        }
      }
      if (!target) {
        log::trace("resource part matches no transfer", {{"link_id", link_hex}, {"part_len", payload.size()}});
        return;
      }
      std::optional<ResourceHash> progressed;
      std::optional<ResourceHash> completed;
      std::optional<TransferAction> pending;
      {
        // The reference is confined to this block, and what follows works on copies, because
        // sending and concluding below may remove the transfer.
        protocol::InboundTransfer& transfer = active.inbound_transfers.at(*target);
        const double before = transfer.progress();
        TransferAction action = transfer.receive_part(payload, target_hash);
        const std::uint64_t received = transfer.resource().received_count();
        const std::uint64_t total = transfer.resource().part_count;
        if (log::enabled(log::Level::Info)) {
          log::info("resource part received — action", {{"link_id", link_hex},
                                                        {"resource", hex(*target)},
                                                        {"action", transfer_action_name(action)},
                                                        {"is_complete", received == total},
                                                        {"total_parts", total},
                                                        {"received", received}});
        }
        if (transfer.progress() > before) progressed = *target;
        // The count is checked besides the action, so the last part completes the resource
        // whatever action the transfer returns with it.
        if (action.is<TransferAction::Complete>() || received == total) completed = *target;
        if (action.is<TransferAction::SendHmu>() || action.is<TransferAction::SendRequest>()) {
          pending = std::move(action);
        }
      }
      // Reported before the completion is worked on, while the transfer and its route still exist
      // to look up.
      if (progressed) emit_inbound_resource_progress(active, link_id, *progressed);
      // A request that cannot be staged does not end the transfer; its timer will ask again
      // through check_resource_timeouts.
      if (pending && !send_resource_action(active, link_id, *pending)) {
        log::error("Resource flow-control packet could not be retained", {{"link_id", link_hex}});
      }
      if (!completed) return;
      const ResourceHash hash = *completed;
      auto transfer = active.inbound_transfers.find(hash);
      if (transfer == active.inbound_transfers.end()) return;
      const ResourceHash logical = inbound_resource_identity(active, hash).logical;
      const bool segment = active.segment_routes.contains(hash);
      // A link without session keys is turned into a decrypt failure, so both cases share the
      // failure path below.
      auto keys = active.link.session_keys();
      std::expected<protocol::CompletedResource, protocol::ResourceError> done =
          keys ? transfer->second.complete(protocol::link_decryptor(*keys))
               : std::expected<protocol::CompletedResource, protocol::ResourceError>(
                     std::unexpected(protocol::ResourceError(protocol::ResourceError::DecryptFailed{})));
      if (!done) {
        send_resource_action(active, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
        conclude_inbound_failure(&active, link_id, logical, failed(done.error().message()));
        log::warn("inbound Resource completion failed",
                  {{"link_id", link_hex}, {"resource", hex(hash)}, {"error", done.error().message()}});
        return;
      }
      const std::optional<Bytes>& segment_metadata = transfer->second.resource().metadata;
      // Measured on the finished data, and before the proof is sent: the proof is what makes the
      // sender go on with its next segment, so a resource that outgrows its reservation has to be
      // stopped here.
      if (segment && !segment_fits_reservation(active, link_id, logical, done->data.size(),
                                               segment_metadata ? segment_metadata->size() : 0)) {
        // The peer advertised a smaller whole than its segments carry: nothing more is held for it.
        const bool cancel_sent =
            send_resource_action(active, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
        conclude_inbound_failure(&active, link_id, logical, failed("split-resource segments exceed the advertised size"));
        if (note_refusal(refusals.held_segments)) {
          log::warn("inbound split Resource refused: segments exceed the advertised size",
                    {{"link_id", link_hex},
                     {"original", hex(logical)},
                     {"cancel_sent", cancel_sent},
                     {"refused", refusals.held_segments}});
        }
        return;
      }
      // If the proof cannot be staged, the resource fails although its data is complete. Otherwise
      // the application would have a result while the sender still waits and in the end reports a
      // failure.
      if (!send_resource_action(active, link_id, TransferAction::SendProof{std::move(done->proof)})) {
        conclude_inbound_failure(&active, link_id, logical, failed("could not send Resource proof"));
        return;
      }
      // Copied, because the transfer that owns it is erased in both branches below.
      std::optional<Bytes> metadata = transfer->second.resource().metadata;
      if (segment) {
        complete_inbound_segment(active, link_id, hash, std::move(done->data), std::move(metadata));
        return;
      }
      drop_inbound_logical(active, hash);
      auto lifecycle = inbound_lifecycles.find({link_id, hash});
      // Read before the claim, which erases the lifecycle. The link's state is already gone by
      // then, so a request handler started by the delivery does not meet a half-finished transfer.
      const bool is_request = lifecycle != inbound_lifecycles.end() && lifecycle->second.is_request;
      if (!claim_inbound_terminal(link_id, hash)) return;
      deliver_completed_inbound(link_id, hash, is_request, std::move(done->data), std::move(metadata));
      return;
    }
    default:
      return;
  }
}

void LinkManager::deliver_completed_inbound(const wire::LinkId& link_id, const protocol::ResourceHash& logical_id,
                                            bool is_request, Bytes data, std::optional<Bytes> metadata) {
  // Hands the result to one side only: a request goes to the handlers in the same way as one that
  // came in a packet, anything else to the completion channels. The concluding event follows in
  // both cases and speaks of the transfer, not of whether the request was answered.
  if (is_request) {
    auto parsed = link::Link::parse_request(data);
    if (!parsed) {
      log::warn("completed request Resource could not be parsed",
                {{"link_id", link_id.to_hex()}, {"error", parsed.error().message()}});
    } else {
      // A copy, because the id is passed by reference next to the parsed request, which is moved
      // in the same call.
      const link::RequestId request_id = parsed->request_id;
      handle_parsed_request(link_id, request_id, std::move(*parsed));
    }
  } else {
    emit_resource_completion(ResourceCompletion{
        .data = std::move(data), .metadata = std::move(metadata), .link_id = link_id, .resource = logical_id});
  }
  emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                        .resource = logical_id,
                                        .outbound = false,
                                        .value = LinkResourceEvent::Concluded{{LinkResourceConclusion::Completed{}}}});
}

bool LinkManager::segment_fits_reservation(const ActiveLink& link, const wire::LinkId& link_id,
                                           const ResourceHash& logical_id, std::uint64_t data_len,
                                           std::uint64_t metadata_len) const {
  auto lifecycle = inbound_lifecycles.find({link_id, logical_id});
  auto assembly = link.segment_assemblies.find(logical_id);
  // With no lifecycle or no assembly there is no reservation to compare with. A missing assembly
  // is then caught by complete_inbound_segment, which fails the resource.
  if (lifecycle == inbound_lifecycles.end() || assembly == link.segment_assemblies.end()) return true;
  const std::uint64_t held = held_segment_bytes(assembly->second);
  // Only the first metadata given is kept.
  if (assembly->second.metadata()) metadata_len = 0;
  const std::uint64_t reservation = lifecycle->second.held_reservation;
  // The order matters: each comparison makes sure that the next subtraction does not wrap. With
  // 100 reserved and 60 held, 30 bytes of data and 10 of metadata just fit; with 11 of metadata
  // the segment is refused.
  return held <= reservation && data_len <= reservation - held && metadata_len <= reservation - held - data_len;
}

std::uint64_t LinkManager::held_segment_bytes(const protocol::MultiSegmentInbound& assembly) {
  // Metadata counts as held besides the segments' data, as it stays in memory until the whole
  // resource is put together.
  return assembly.total_bytes() + (assembly.metadata() ? assembly.metadata()->size() : 0);
}

// Stores one finished segment, and then either waits for the next or puts the whole together and
// delivers it. The segment must still have its route, as `at` throws without one. Its proof has
// already been sent by the caller.
void LinkManager::complete_inbound_segment(ActiveLink& link, const wire::LinkId& link_id,
                                           const ResourceHash& segment_hash, Bytes data,
                                           std::optional<Bytes> metadata) {
  const SegmentRoute route = link.segment_routes.at(segment_hash);
  const ResourceHash original = route.original_hash;
  const std::string link_hex = link_id.to_hex();
  // Ends the logical resource, which also destroys the assembly, so each use is followed by a
  // return. The ids it needs are local copies that outlive the erased route.
  const auto fail = [&](const std::string& text) {
    conclude_inbound_failure(&link, link_id, original, failed(text));
    log::warn("split-resource completion failed", {{"link_id", link_hex}, {"original", hex(original)}, {"error", text}});
  };
  auto assembly = link.segment_assemblies.find(original);
  if (assembly == link.segment_assemblies.end()) {
    fail("split-resource coordinator is missing");
    return;
  }
  if (metadata) assembly->second.set_metadata(std::move(*metadata));
  // The assembly checks the segment itself and may refuse it, in which case the resource ends with
  // that error.
  if (auto stored = assembly->second.set_segment_data(route.segment_index, std::move(data)); !stored) {
    fail(stored.error().message());
    return;
  }
  auto lifecycle = inbound_lifecycles.find({link_id, original});
  // The finished segment's transfer and route are removed while the assembly stays. Clearing the
  // active segment is what lets the advertisement of the next one pass the sequence check.
  if (!assembly->second.is_complete()) {
    link.link.untrack_resource(segment_hash);
    link.inbound_transfers.erase(segment_hash);
    link.segment_routes.erase(segment_hash);
    if (lifecycle != inbound_lifecycles.end()) {
      lifecycle->second.active_segment.reset();
      // The wait for the next advertisement starts now; check_resource_timeouts ends the resource
      // if none is accepted in time.
      lifecycle->second.split_deadline = clock_->now() + inbound_split_wait_timeout(link.link.rtt());
    }
    log::debug("split-resource segment received — awaiting more",
               {{"link_id", link_hex}, {"original", hex(original)}, {"segment", route.segment_index}});
    return;
  }
  auto whole = assembly->second.reassemble();
  if (!whole) {
    fail(whole.error().message());
    return;
  }
  // Metadata, segment count and kind are read out first, because dropping the resource destroys
  // the assembly and the claim erases the lifecycle.
  std::optional<Bytes> whole_metadata = assembly->second.metadata();
  const std::uint64_t total_segments = assembly->second.total_segments();
  const bool is_request = lifecycle != inbound_lifecycles.end() && lifecycle->second.is_request;
  drop_inbound_logical(link, original);
  // If the lifecycle is already gone, the data is discarded without an event, since the end has
  // been reported elsewhere.
  if (claim_inbound_terminal(link_id, original)) {
    deliver_completed_inbound(link_id, original, is_request, std::move(*whole), std::move(whole_metadata));
  }
  log::info("split-resource reassembly complete",
            {{"link_id", link_hex}, {"original", hex(original)}, {"total_segments", total_segments}});
}

}  // namespace cvn::linkengine
