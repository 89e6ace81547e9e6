// Resources on the manager's links: which advertisements are taken, how every transfer action
// becomes a link packet, outbound resources from start to proof, and inbound resources that
// conclude exactly once with the events and completions the application hears of.
#include "cvn/runtime/link_manager.hpp"
#include "cvn/runtime/link_manager_internal.hpp"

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

namespace cvn::runtime {

namespace log = platform::log;
using namespace link_manager_internal;
using protocol::ResourceHash;
using protocol::TransferAction;
using transport::LinkEndpointRole;
using transport::TransportMessage;
using wire::PacketContext;

namespace {

constexpr std::size_t kHeaderLen = 19;
// First byte of a part request that carries four extra bytes before the resource hash, which moves
// the hash from offset 1 to offset 5.
constexpr std::uint8_t kExhaustedWithMapHash = 0xFF;

// A link MTU of 0 counts as not set and gives the default, so the size checks that use this value
// do not work with a zero budget.
std::uint32_t mtu_of(const link::Link& link) {
  return link.link_mtu() != 0 ? link.link_mtu() : wire::kDefaultLinkMtu;
}

// Timing base for new transfers in both directions; until the link has measured a round trip, the
// configured default stands in.
platform::Duration resource_rtt(const link::Link& link) {
  return link.rtt().value_or(link_manager_limits::kDefaultResourceRtt);
}

// Copies a full hash starting at offset without a bounds check. Callers must first make sure that
// offset plus the hash length lies within bytes.
ResourceHash hash_at(ByteSpan bytes, std::size_t offset) {
  ResourceHash hash{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), hash.size(), hash.begin());
  return hash;
}

std::string hex(const ResourceHash& hash) { return platform::hex::encode(hash); }

// Turns a progress fraction into whole bytes, rounded down: 1000 bytes at 0.2567 give 256. A
// fraction that is not finite counts as 0, and others are clamped to the range 0 to 1.
std::uint64_t bytes_done(std::uint64_t total, double fraction) {
  fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
  const double done = std::floor(static_cast<double>(total) * fraction);
  // The largest 64-bit value rounds up to 2^64 as a double, and converting that back would be
  // undefined behaviour, so such totals saturate before the cast.
  if (done >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(done);
}

LinkResourceConclusion failed(std::string reason) {
  return LinkResourceConclusion{LinkResourceConclusion::Failed{std::move(reason)}};
}

}  // namespace

// ---------------------------------------------------------------- events

void LinkManager::emit_resource_event(LinkResourceEvent event) {
  // Accounting gets a copy of lifecycle events but not of Progress, which can come once per part.
  // The copy has to be made before the event is moved into the application channel below.
  if (accounting_tx && !std::holds_alternative<LinkResourceEvent::Progress>(event.value)) {
    if (!accounting_tx->send(LinkManagerAccountingEvent{LinkManagerAccountingEvent::ResourceEvent{event}})) {
      log::debug("Link accounting event receiver is closed");
    }
  }
  // The result of try_send is ignored: an event the application channel cannot take is lost, and
  // the transfer goes on regardless.
  if (resource_event_tx) (void)resource_event_tx->try_send(std::move(event));
}

// Hands one finished resource to up to three receivers: accounting, the completion channel and the
// data-only channel. The steps run from copying to moving, so the payload is intact until its last
// user.
void LinkManager::emit_resource_completion(ResourceCompletion completion) {
  if (accounting_tx) {
    // Accounting takes its own copies of the data and metadata, since the later steps may move
    // them away.
    if (!accounting_tx->send(LinkManagerAccountingEvent{LinkManagerAccountingEvent::ResourceCompleted{
            completion.data, completion.metadata, completion.link_id, completion.resource}})) {
      log::debug("Link accounting event receiver is closed");
    }
  }
  if (resource_completion_tx) {
    // With a data channel also present, the completion must be copied because its data is needed
    // once more below. Without one it can be moved, and the function returns as completion is then
    // spent.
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
  // Progress is read from the stored transfer, so this must run before the transfer is dropped;
  // for an unknown hash nothing is emitted.
  auto it = link.inbound_transfers.find(resource_hash);
  if (it == link.inbound_transfers.end()) return;
  const std::uint64_t total = it->second.resource().data_size;
  emit_resource_event(LinkResourceEvent{
      .link_id = link_id,
      .resource = resource_hash,
      .outbound = false,
      .value = LinkResourceEvent::Progress{bytes_done(total, it->second.progress()), total}});
}

void LinkManager::emit_outbound_resource_progress(ActiveLink& link, const wire::LinkId& link_id,
                                                  const ResourceHash& resource_hash) {
  auto it = link.outbound_transfers.find(resource_hash);
  if (it == link.outbound_transfers.end()) return;
  const std::uint64_t total = it->second.resource().data_size;
  // Same calculation as the inbound case, but marked outbound. Progress here follows what the peer
  // has requested, as handle_resource_packet calls it after serving a part request.
  emit_resource_event(LinkResourceEvent{
      .link_id = link_id,
      .resource = resource_hash,
      .outbound = true,
      .value = LinkResourceEvent::Progress{bytes_done(total, it->second.progress()), total}});
}

// ---------------------------------------------------------------- sending

bool LinkManager::send_resource_action(ActiveLink& link, const wire::LinkId& link_id, const TransferAction& action) {
  // None doubles as the mark for an action without a packet. Actions not matched in the visitor,
  // such as Complete or Failed, leave it untouched and end at the check after the visit.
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
          // A proof uses its own packet type and travels unencrypted, matching the receiving side,
          // which does not decrypt ResourcePrf payloads.
          context = PacketContext::ResourcePrf;
          type = wire::PacketType::Proof;
          payload = a.bytes;
          encrypt = false;
        } else if constexpr (std::is_same_v<A, TransferAction::SendHmu>) {
          context = PacketContext::ResourceHmu;
          payload = a.bytes;
        } else if constexpr (std::is_same_v<A, TransferAction::SendRequest>) {
          context = PacketContext::ResourceReq;
          payload = a.bytes;
        } else if constexpr (std::is_same_v<A, TransferAction::SendCancel>) {
          // The cancel type chooses the context, so one action serves both directions: Icl when
          // the sender gives up, Rcl when the receiver refuses. The payload is just the resource
          // hash.
          context = protocol::cancel_context(a.type);
          payload.assign(a.resource_hash.begin(), a.resource_hash.end());
        }
      },
      action.v);
  if (context == PacketContext::None) return false;

  // The check sees the payload size before encryption together with the encrypt flag, and runs
  // before any encryption work or staging is done.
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
  // endpoint_send_message leaves a pending record at the back of pending_sends. The rollback below
  // removes the newest record, so nothing else may be appended between these two calls.
  TransportMessage message = endpoint_send_message(link_id, role_of(link.link), make_shared_bytes(std::move(packet)));
  if (!stage_link_control(std::move(message))) {
    pending_sends.pop_back();  // never offered: no answer will come for it
    return false;
  }
  // Counted only after staging succeeded. For encrypted actions payload has been replaced by the
  // token, so the count is the encrypted size without the packet header.
  link.link.record_tx(payload.size());
  return true;
}

// Sends the advertisement first and stores the transfer only if that was staged, so a failed start
// leaves no entry in outbound_transfers to time out later.
std::optional<ResourceHash> LinkManager::start_outbound_transfer(ActiveLink& link, const wire::LinkId& link_id,
                                                                 protocol::OutboundTransfer transfer) {
  // The first tick of a fresh transfer is expected to give its advertisement; any other action
  // means that it cannot start.
  TransferAction advertisement = transfer.tick();
  if (!advertisement.is<TransferAction::SendAdvertisement>()) return std::nullopt;
  if (!send_resource_action(link, link_id, advertisement)) return std::nullopt;
  // The hash is copied out before the transfer is moved into the map, since it is needed for the
  // log and the return value.
  const ResourceHash hash = transfer.resource().resource_hash;
  link.outbound_transfers.insert_or_assign(hash, std::move(transfer));
  log::debug("outbound resource transfer started", {{"link_id", link_id.to_hex()}, {"resource", hex(hash)}});
  return hash;
}

// Checks the link, its keys and the sizes, then builds the resource and starts it. Each refusal
// returns nullopt before a Started event, so the application sees no lifecycle for a transfer that
// never began.
std::optional<ResourceHash> LinkManager::start_resource_transfer_inner(const wire::LinkId& link_id,
                                                                       OutboundResourceRequest request) {
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return std::nullopt;
  ActiveLink& active = it->second;
  const link::LinkState state = active.link.state();
  // A stale link may still carry a resource. A link in handshake may do so only when the request
  // asks for it, and the session keys must exist in either case.
  const bool usable = state == link::LinkState::Active || state == link::LinkState::Stale ||
                      (state == link::LinkState::Handshake && request.allow_handshake);
  if (!usable) return std::nullopt;
  auto keys = active.link.session_keys();
  if (!keys) return std::nullopt;
  const std::uint64_t metadata_len = request.metadata ? request.metadata->size() : 0;
  // Runs on the plain sizes, so an unacceptable request is refused before the cost of compressing
  // and encrypting it.
  if (auto ok = protocol::resource_control::preflight_outbound(request.data.size(), request.metadata.has_value(),
                                                               metadata_len, request.request_id, request.is_response,
                                                               true, mtu_of(active.link));
      !ok) {
    log::warn("Resource control preflight refused transfer", {{"error", ok.error().message()}});
    return std::nullopt;
  }
  // Metadata adds its own length plus 3 bytes: 1000 bytes of data with 20 of metadata make a
  // stream of 1023. Metadata that is present but empty still adds the 3.
  const std::uint64_t stream_len =
      request.data.size() + (request.metadata ? metadata_len + 3 : 0);
  if (stream_len > protocol::kMaxEfficientSize) {
    // Larger payloads travel as numbered segments, which this manager does not send yet.
    log::warn("outbound resource needs segments and was not started",
              {{"link_id", link_id.to_hex()}, {"data_len", request.data.size()}});
    return std::nullopt;
  }
  const bool compress = request.compression != 0;
  const protocol::Encryptor encryptor = protocol::link_encryptor(*keys);
  // Metadata selects the constructor that takes all options; the shorter one serves plain data.
  // Both use the same compression choice and the link's session keys.
  auto built = request.metadata
                   ? protocol::OutboundResource::with_options(request.data, compress, request.metadata, false,
                                                              protocol::kPartSize, encryptor)
                   : protocol::OutboundResource::create(request.data, compress, encryptor);
  if (!built) return std::nullopt;
  // The id and flags must be set before built is moved into the transfer below, whose first tick
  // produces the advertisement.
  built->request_id = request.request_id;
  // Both flags depend on a request id: with an id, is_response selects between response and
  // request; without one, both stay false and the resource is an ordinary one.
  built->flags.is_response = request.is_response && request.request_id.has_value();
  built->flags.is_request = request.request_id.has_value() && !request.is_response;
  auto started = start_outbound_transfer(
      active, link_id, protocol::OutboundTransfer::from_resource(std::move(*built), resource_rtt(active.link), *clock_));
  if (!started) return std::nullopt;
  // Started follows the staged advertisement and reports the caller's data size, before metadata
  // and compression. The segment count is 1 because longer streams were refused above.
  emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                        .resource = *started,
                                        .outbound = true,
                                        .value = LinkResourceEvent::Started{request.data.size(), 1}});
  return started;
}

// ---------------------------------------------------------------- inbound bookkeeping

void LinkManager::drop_inbound_logical(ActiveLink& link, const ResourceHash& logical_id) {
  // Without segments a resource's logical id is its own hash.
  if (link.inbound_transfers.erase(logical_id) != 0) link.link.untrack_resource(logical_id);
}

// The gate that makes an inbound resource conclude once. Erasing the lifecycle tells the callers
// apart: the first gets true and may emit the final event, later ones get false and must stay
// silent.
bool LinkManager::claim_inbound_terminal(const wire::LinkId& link_id, const ResourceHash& logical_id) {
  const auto key = std::make_pair(link_id, logical_id);
  started_inbound_lifecycles.erase(key);
  return inbound_lifecycles.erase(key) != 0;
}

// Ends an inbound resource without success. The transfer is dropped even when the claim fails, so
// a repeated or late failure still releases its state but emits no second event. A null link skips
// just the dropping.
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

void LinkManager::reject_inbound_advertisement(ActiveLink& link, const wire::LinkId& link_id,
                                               const ResourceHash& logical_id, const ResourceHash& resource_hash,
                                               const std::string& reason) {
  bool cancel_sent = false;
  // A cancel goes out only if a lifecycle is open under the logical id. The check has to come
  // before the conclusion below, which erases that lifecycle.
  if (inbound_lifecycles.contains({link_id, logical_id})) {
    cancel_sent = send_resource_action(
        link, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, resource_hash});
  }
  // With no open lifecycle this emits nothing, since the application was never told of a start;
  // the log line then shows concluded as false.
  const bool concluded = conclude_inbound_failure(&link, link_id, logical_id, failed(reason));
  log::warn("inbound Resource advertisement rejected", {{"link_id", link_id.to_hex()},
                                                        {"resource", hex(resource_hash)},
                                                        {"cancel_sent", cancel_sent},
                                                        {"concluded", concluded},
                                                        {"reason", reason}});
}

// Polls the transfers of both directions on one link. A timeout either repeats a packet, a part
// request inbound or an advertisement outbound, or ends the transfer.
void LinkManager::check_resource_timeouts(ActiveLink& link, const wire::LinkId& link_id) {
  // Failures are collected first and handled after the loop, because concluding one erases it from
  // the map being iterated. The stored hashes are copies, so they outlive the erased entries.
  std::vector<std::pair<ResourceHash, std::string>> failed_inbound;
  for (auto& [hash, transfer] : link.inbound_transfers) {
    TransferAction action = transfer.check_timeout();
    if (const auto* f = std::get_if<TransferAction::Failed>(&action.v)) {
      failed_inbound.emplace_back(hash, f->text);
    } else if (action.is<TransferAction::SendRequest>()) {
      (void)send_resource_action(link, link_id, action);
    }
  }
  for (auto& [hash, reason] : failed_inbound) {
    (void)send_resource_action(link, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
    // The return value is ignored: if the lifecycle was already claimed elsewhere, the transfer is
    // still removed and no further event follows.
    conclude_inbound_failure(&link, link_id, hash, failed(std::move(reason)));
    log::debug("inbound Resource timed out", {{"link_id", link_id.to_hex()}, {"resource", hex(hash)}});
  }

  // The same two-pass pattern as for inbound, since the erase below would invalidate the loop's
  // iterator.
  std::vector<std::pair<ResourceHash, std::string>> failed_outbound;
  for (auto& [hash, transfer] : link.outbound_transfers) {
    TransferAction action = transfer.check_timeout();
    if (const auto* f = std::get_if<TransferAction::Failed>(&action.v)) {
      failed_outbound.emplace_back(hash, f->text);
    } else if (action.is<TransferAction::SendAdvertisement>()) {
      (void)send_resource_action(link, link_id, action);
    }
  }
  for (auto& [hash, reason] : failed_outbound) {
    // Erased before the cancel and the event go out, so a late proof or part request for this hash
    // finds no transfer and is ignored.
    link.outbound_transfers.erase(hash);
    (void)send_resource_action(link, link_id, TransferAction::SendCancel{protocol::CancelType::Icl, hash});
    log::debug("outbound Resource timed out", {{"link_id", link_id.to_hex()}, {"resource", hex(hash)}});
    // Outbound transfers have no lifecycle map; removal from outbound_transfers is what keeps them
    // from concluding twice.
    emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                          .resource = hash,
                                          .outbound = true,
                                          .value = LinkResourceEvent::Concluded{failed(std::move(reason))}});
  }
}

// ---------------------------------------------------------------- inbound packets

void LinkManager::handle_resource_packet(const wire::LinkId& link_id, PacketContext context, ByteSpan raw,
                                         ByteSpan payload) {
  // A packet for a link that is not active is dropped without an answer.
  auto it = active_links.find(link_id);
  if (it == active_links.end()) return;
  ActiveLink& active = it->second;
  const std::string link_hex = link_id.to_hex();

  // Parts and proofs travel as they are; every other resource context is encrypted on the link.
  std::optional<Bytes> plaintext;
  // After this block plaintext holds a value for every context except parts and proofs, so the
  // cases below may dereference it unchecked as long as those two read payload instead. A payload
  // that fails to decrypt is dropped silently.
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
        // Unlike a refused advertisement, one that cannot be parsed gives no hash to cancel, so
        // the whole link is closed. The handler returns at once and does not touch active again.
        close_active_link_inner(link_id, link::CloseReason::DestinationClosed, true, false);
        return;
      }
      const ResourceHash hash = adv->resource_hash;
      const bool split = adv->total_segments > 1 || adv->flags.split;
      // A split resource is known by the hash of its original, an unsplit one by its own. With
      // total_segments 3 the logical id is original_hash; with 1 and no split flag it is the
      // advertised hash.
      const ResourceHash logical = split ? adv->original_hash : hash;
      // A flag without a request id does not count, so such an advertisement is treated as
      // ordinary and falls under the resource strategy below.
      const bool is_request = adv->flags.is_request && adv->request_id.has_value();
      const bool is_response = adv->flags.is_response && adv->request_id.has_value();
      // Segments are numbered from 1: 3 of 3 passes, while 0 of 3 and 4 of 3 are refused. This
      // comes before the split check, so bad numbers get the more precise reason.
      if (adv->total_segments < 1 || adv->total_segments > protocol::kMaxSegments || adv->segment_index < 1 ||
          adv->segment_index > adv->total_segments) {
        reject_inbound_advertisement(active, link_id, logical, hash,
                                     "segment metadata is out of range (" + std::to_string(adv->segment_index) + "/" +
                                         std::to_string(adv->total_segments) + ", max " +
                                         std::to_string(protocol::kMaxSegments) + ")");
        return;
      }
      if (active.inbound_transfers.contains(hash)) {
        auto lifecycle = inbound_lifecycles.find({link_id, hash});
        // A sender repeats its advertisement when it times out, so a repeat for the transfer
        // already running is ignored. Rejecting it would cancel a healthy transfer.
        if (hash == logical && lifecycle != inbound_lifecycles.end() && lifecycle->second.active_segment == hash) {
          log::debug("ignoring duplicate active Resource advertisement", {{"link_id", link_hex}, {"resource", hex(hash)}});
          return;
        }
        reject_inbound_advertisement(active, link_id, logical, hash, "resource hash conflicts with an active transfer");
        return;
      }
      if (split) {
        reject_inbound_advertisement(active, link_id, logical, hash, "split resources are not accepted");
        return;
      }
      // Reached only when a lifecycle is open but no transfer holds this hash. Going on would
      // overwrite that lifecycle, and its conclusion would be lost.
      if (inbound_lifecycles.contains({link_id, logical})) {
        reject_inbound_advertisement(active, link_id, logical, hash,
                                     "split-resource sequence does not match the active transfer");
        return;
      }
      // A request that nothing can serve is dropped before any lifecycle exists, so the sender
      // gets no cancel and the application no event.
      if (is_request && !has_request_handlers()) {
        log::debug("ignoring inbound request-resource: no request handlers registered", {{"link_id", link_hex}});
        return;
      }
      const bool ordinary = !is_request && !is_response;
      // The strategy governs ordinary resources only; requests and responses pass whatever its
      // setting.
      if (ordinary && resource_strategy == resource_strategy::kAcceptNone) {
        log::debug("ignoring inbound Resource advertisement by policy", {{"link_id", link_hex}, {"resource", hex(hash)}});
        return;
      }
      // Built before the application is asked, so the acceptance handler is not called for an
      // advertisement that the transfer itself refuses.
      auto receiver = protocol::InboundTransfer::from_advertisement(*adv, resource_rtt(active.link), *clock_);
      if (!receiver) {
        reject_inbound_advertisement(active, link_id, logical, hash, receiver.error().message());
        return;
      }
      // Acceptance must be explicit: a missing handler, a false answer and a thrown exception all
      // refuse. The exception is caught here so that it does not escape into packet handling.
      if (ordinary && resource_strategy == resource_strategy::kAcceptApp) {
        bool accepted = false;
        if (resource_accept_handler) {
          try {
            accepted = resource_accept_handler(link_id, *adv);
          } catch (...) {
            log::error("Resource acceptance callback panicked", {{"link_id", link_hex}, {"resource", hex(hash)}});
            accepted = false;
          }
        }
        if (!accepted) {
          // The cancel is sent directly because no lifecycle is open yet, and
          // reject_inbound_advertisement would therefore skip it. No event follows, as Started was
          // not emitted.
          const bool cancel_sent =
              send_resource_action(active, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
          log::debug("inbound Resource advertisement rejected by application",
                     {{"link_id", link_hex}, {"resource", hex(hash)}, {"cancel_sent", cancel_sent}});
          return;
        }
      }
      // The lifecycle opens before the first part request goes out, so that a failure there can be
      // claimed and Started is matched by a Concluded event. active_segment stays empty until the
      // transfer is stored.
      inbound_lifecycles.insert_or_assign({link_id, logical},
                                          InboundResourceLifecycle{.request_id = adv->request_id,
                                                                   .split_deadline = std::nullopt,
                                                                   .data_size = adv->data_size,
                                                                   .total_segments = adv->total_segments,
                                                                   .active_segment = std::nullopt,
                                                                   .is_request = is_request,
                                                                   .is_response = is_response});
      if (is_request) started_inbound_lifecycles.insert({link_id, logical});
      emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                            .resource = logical,
                                            .outbound = false,
                                            .value = LinkResourceEvent::Started{adv->data_size, adv->total_segments}});
      // The receiver is still a local here, so a failed send only has the lifecycle to close, and
      // no transfer needs removing.
      if (!send_resource_action(active, link_id, receiver->request_next())) {
        conclude_inbound_failure(&active, link_id, logical, failed("could not request initial Resource parts"));
        return;
      }
      // Tracking and storing belong together: drop_inbound_logical untracks a hash only when it
      // also removes the stored transfer.
      active.link.track_incoming_resource(hash);
      active.inbound_transfers.insert_or_assign(hash, std::move(*receiver));
      // The entry inserted above must still be there, as at() throws otherwise. Setting
      // active_segment is what lets a repeated advertisement be recognised as a duplicate.
      auto& lifecycle = inbound_lifecycles.at({link_id, logical});
      lifecycle.active_segment = hash;
      lifecycle.split_deadline.reset();
      log::info("inbound resource accepted — initial request sent",
                {{"link_id", link_hex}, {"resource", hex(hash)}, {"parts", adv->part_count}, {"lifecycle_started", true}});
      return;
    }

    case PacketContext::ResourceReq: {
      const Bytes& p = *plaintext;
      // The shortest request is one leading byte plus a 32-byte hash, 33 bytes in all. This check
      // also protects the read of the first byte.
      if (p.size() <= 32) return;
      const std::size_t offset = p[0] == kExhaustedWithMapHash ? 5 : 1;
      // With the 0xFF lead the hash sits at offset 5, so at least 37 bytes are needed, and the
      // first length check does not cover that.
      if (p.size() < offset + 32) return;
      const ResourceHash hash = hash_at(p, offset);
      auto transfer = active.outbound_transfers.find(hash);
      if (transfer == active.outbound_transfers.end()) return;
      // The transfer gets the request's packet hash along with its content. The hash depends on
      // the header type, and an unreadable header falls back to Header1.
      auto parsed = wire::PacketHeader::unpack(raw);
      const wire::PacketHash packet_hash =
          wire::hash::packet_hash(raw, parsed ? parsed->first.header_type() : wire::HeaderType::Header1);
      // Progress is compared around the call so that a request which adds nothing, such as a
      // repeated one, raises no event.
      const double before = transfer->second.progress();
      std::vector<TransferAction> actions = transfer->second.handle_request_packet(packet_hash, p);
      const bool grew = transfer->second.progress() > before;
      for (const auto& action : actions) {
        if (const auto* part = std::get_if<TransferAction::SendPart>(&action.v)) {
          log::trace("sent resource part (request response)", {{"link_id", link_hex}, {"part", part->index}});
        }
        // These actions carry no packet, and send_resource_action would return false for them.
        // Without the skip, that would look like a failed send and stop the remaining parts.
        if (action.is<TransferAction::None>() || action.is<TransferAction::Complete>() ||
            action.is<TransferAction::Failed>()) {
          continue;
        }
        if (!send_resource_action(active, link_id, action)) {
          log::error("Resource response packet could not be retained", {{"link_id", link_hex}, {"resource", hex(hash)}});
          // Stops at the first packet that cannot be staged; the actions after it are dropped, not
          // queued.
          break;
        }
      }
      if (grew) emit_outbound_resource_progress(active, link_id, hash);
      return;
    }

    case PacketContext::ResourcePrf: {
      // The length check makes the hash read below valid, since the proof starts with the resource
      // hash.
      if (payload.size() < protocol::kProofLen) return;
      const ResourceHash hash = hash_at(payload, 0);
      auto transfer = active.outbound_transfers.find(hash);
      if (transfer == active.outbound_transfers.end()) return;
      // A proof that does not verify is ignored and the transfer stays, so the right proof can
      // still complete it.
      if (!transfer->second.handle_proof(payload)) return;
      // Removed before anyone is notified, so a second copy of the proof finds nothing and cannot
      // report completion again. The iterator is dead from here on; hash is a copy.
      active.outbound_transfers.erase(transfer);
      legacy_notifications.push_back(LegacyTerminalNotification{LinkResourceProof{.link_id = link_id, .resource = hash}});
      // The queued proof notice is flushed before the Completed event is emitted, so the flush is
      // attempted first.
      flush_pending_legacy_terminal_notifications();
      emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                            .resource = hash,
                                            .outbound = true,
                                            .value = LinkResourceEvent::Concluded{{LinkResourceConclusion::Completed{}}}});
      return;
    }

    case PacketContext::ResourceRcl: {
      if (plaintext->size() < 32) return;
      const ResourceHash hash = hash_at(*plaintext, 0);
      // The erase is both lookup and claim: a cancel for an unknown or already finished transfer
      // removes nothing and is ignored.
      if (active.outbound_transfers.erase(hash) == 0) return;
      active.link.untrack_resource(hash);
      log::debug("RESOURCE_RCL — outbound transfer rejected", {{"link_id", link_hex}});
      // The peer's refusal is reported as Rejected, which sets it apart from the Failed that a
      // local timeout gives.
      emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                            .resource = hash,
                                            .outbound = true,
                                            .value = LinkResourceEvent::Concluded{{LinkResourceConclusion::Rejected{}}}});
      return;
    }

    case PacketContext::ResourceIcl: {
      if (plaintext->size() < 32) return;
      const ResourceHash hash = hash_at(*plaintext, 0);
      // Either record is enough to act on. The conclusion drops whatever exists, and emits
      // Cancelled only if a lifecycle was still open.
      if (!active.inbound_transfers.contains(hash) && !inbound_lifecycles.contains({link_id, hash})) return;
      log::debug("RESOURCE_ICL — inbound transfer cancelled", {{"link_id", link_hex}});
      conclude_inbound_failure(&active, link_id, hash, LinkResourceConclusion{LinkResourceConclusion::Cancelled{}});
      return;
    }

    case PacketContext::ResourceHmu: {
      auto update = protocol::parse_hashmap_update(*plaintext);
      if (!update) return;
      auto transfer = active.inbound_transfers.find(update->resource_hash);
      if (transfer == active.inbound_transfers.end()) return;
      TransferAction action = transfer->second.hashmap_update(update->segment, update->map_hashes);
      // The transfer answers an unacceptable update with a cancel of the receiver's kind. That
      // answer is sent to the peer first, and then the transfer is concluded locally as failed.
      const bool invalid = action.is<TransferAction::SendCancel>() &&
                           action.as<TransferAction::SendCancel>().type == protocol::CancelType::Rcl;
      send_resource_action(active, link_id, action);
      if (invalid) {
        conclude_inbound_failure(&active, link_id, update->resource_hash,
                                 failed("sender returned an invalid Resource hashmap update"));
      }
      return;
    }

    case PacketContext::Resource: {
      std::optional<ResourceHash> progressed;
      std::optional<ResourceHash> completed;
      std::optional<TransferAction> pending;
      // The part is matched by content, as no resource hash is read from the packet: the transfers
      // are offered it in turn until one finishes or has a packet to send. Progress alone does not
      // end the search.
      for (auto& [hash, transfer] : active.inbound_transfers) {
        const double before = transfer.progress();
        TransferAction action = transfer.receive_part(payload);
        const std::uint64_t received = transfer.resource().received_count();
        const std::uint64_t total = transfer.resource().part_count;
        log::info("resource part received — action", {{"link_id", link_hex},
                                                      {"resource", hex(hash)},
                                                      {"action", static_cast<std::uint64_t>(action.v.index())},
                                                      {"is_complete", received == total},
                                                      {"total_parts", total},
                                                      {"received", received}});
        // Worked out before action may be moved into pending below. The part count alone also
        // completes a transfer, so the last part finishes it even when the action is something
        // else.
        const bool complete = action.is<TransferAction::Complete>() || received == total;
        if (transfer.progress() > before) progressed = hash;
        if (action.is<TransferAction::SendHmu>() || action.is<TransferAction::SendRequest>()) {
          pending = std::move(action);
        }
        if (complete) completed = hash;
        if (pending || completed) break;
      }
      // Sent while the transfer is still stored, since the progress is read from it; for the last
      // part it therefore precedes the Concluded event.
      if (progressed) emit_inbound_resource_progress(active, link_id, *progressed);
      // A failed flow-control send is only logged and the transfer stays; check_resource_timeouts
      // can issue a request again later.
      if (pending && !send_resource_action(active, link_id, *pending)) {
        log::error("Resource flow-control packet could not be retained", {{"link_id", link_hex}});
      }
      if (!completed) return;
      const ResourceHash hash = *completed;
      auto transfer = active.inbound_transfers.find(hash);
      if (transfer == active.inbound_transfers.end()) return;
      auto keys = active.link.session_keys();
      // Missing session keys are turned into a DecryptFailed error, so they share the failure path
      // below: cancel to the sender, then a failed conclusion.
      std::expected<protocol::CompletedResource, protocol::ResourceError> done =
          keys ? transfer->second.complete(protocol::link_decryptor(*keys))
               : std::expected<protocol::CompletedResource, protocol::ResourceError>(
                     std::unexpected(protocol::ResourceError(protocol::ResourceError::DecryptFailed{})));
      if (!done) {
        send_resource_action(active, link_id, TransferAction::SendCancel{protocol::CancelType::Rcl, hash});
        conclude_inbound_failure(&active, link_id, hash, failed(done.error().message()));
        log::warn("inbound Resource completion failed",
                  {{"link_id", link_hex}, {"resource", hex(hash)}, {"error", done.error().message()}});
        return;
      }
      // The proof comes before delivery. If it cannot be staged, the sender would not learn of the
      // success, so the resource fails here and its data is not handed on.
      if (!send_resource_action(active, link_id, TransferAction::SendProof{std::move(done->proof)})) {
        conclude_inbound_failure(&active, link_id, hash, failed("could not send Resource proof"));
        return;
      }
      // Copied now because the next call destroys the transfer that owns it.
      std::optional<Bytes> metadata = transfer->second.resource().metadata;
      drop_inbound_logical(active, hash);
      auto lifecycle = inbound_lifecycles.find({link_id, hash});
      // Read before the claim below, which erases the lifecycle and would leave a request looking
      // like an ordinary resource.
      const bool is_request = lifecycle != inbound_lifecycles.end() && lifecycle->second.is_request;
      if (!claim_inbound_terminal(link_id, hash)) return;
      // A request goes to the request handlers and makes no completion; responses and ordinary
      // resources go out through emit_resource_completion.
      if (is_request) {
        auto parsed = link::Link::parse_request(done->data);
        if (!parsed) {
          log::warn("completed request Resource could not be parsed",
                    {{"link_id", link_hex}, {"error", parsed.error().message()}});
        } else {
          // Copied first because the same call also moves *parsed, and the order in which
          // arguments are evaluated is not fixed.
          const link::RequestId request_id = parsed->request_id;
          handle_parsed_request(link_id, request_id, std::move(*parsed));
        }
      } else {
        emit_resource_completion(ResourceCompletion{
            .data = std::move(done->data), .metadata = std::move(metadata), .link_id = link_id, .resource = hash});
      }
      // Completed is emitted last, after the data was offered or the request handled. It also
      // follows a request that could not be parsed, since the transfer itself succeeded.
      emit_resource_event(LinkResourceEvent{.link_id = link_id,
                                            .resource = hash,
                                            .outbound = false,
                                            .value = LinkResourceEvent::Concluded{{LinkResourceConclusion::Completed{}}}});
      return;
    }
    default:
      return;
  }
}

}  // namespace cvn::runtime
