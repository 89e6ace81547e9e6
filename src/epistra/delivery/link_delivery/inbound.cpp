// Reverse resources: what a recipient pushes back to the daemon over the daemon's own reusable
// link. One resource per link at a time, at most 1,000,000 bytes in at most 128 segments taken in
// order, so a peer can make the daemon hold little.
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/delivery/link_delivery/internal.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace epistra::delivery {

namespace log = cvn::platform::log;
using cvn::link::LinkState;
using cvn::protocol::ResourceHash;
using cvn::protocol::TransferAction;
using wire::PacketContext;
using wire::PacketType;

namespace {

// Stands in for the round trip until the link has measured one, both for a new transfer and for
// the wait between segments.
constexpr platform::Duration kUnmeasuredReverseRtt = std::chrono::milliseconds(500);

// Shortens a hash to its first 8 bytes for the log lines; nothing is looked up by it.
ByteSpan resource_prefix(const ResourceHash& hash) { return ByteSpan(hash).first(8); }

// Gate for advertisements and parts: on a link that is not reusable or not Active they are dropped
// without an answer and without being counted as traffic.
bool takes_reverse_resources(const PendingDelivery& delivery) {
  return delivery.reusable && delivery.link.state() == LinkState::Active;
}

// How long a split resource may wait for its next segment: five of the sender's tries and ten
// seconds more, never under 30 s.
platform::Duration inbound_split_wait_timeout(std::optional<platform::Duration> rtt) {
  // With no measured round trip: 500 ms times 6 plus 1 s is 4 s per try, five tries are 20 s, and
  // 10 s more gives 30 s, just the floor. A round trip of 1 s gives 7 s per try and 45 s in all;
  // one of 100 ms gives 18 s and is raised to 30 s. The saturating steps keep a huge round trip
  // from overflowing.
  const platform::Duration round = rtt.value_or(kUnmeasuredReverseRtt);
  const platform::Duration per_try = platform::saturating_add(platform::saturating_mul(round, 6), std::chrono::seconds(1));
  const platform::Duration wait = platform::saturating_add(platform::saturating_mul(per_try, 5), std::chrono::seconds(10));
  return std::max<platform::Duration>(wait, std::chrono::seconds(30));
}

}  // namespace

// Turns one action of a receiving transfer into a link packet and stages it. A returned string
// means failure, and callers that hold a transfer then drop it; nullopt means the packet was
// staged or there was nothing to send.
std::optional<std::string> LinkDeliveryManager::dispatch_inbound_resource_action(const wire::LinkId& link_id,
                                                                                 PendingDelivery& delivery,
                                                                                 const TransferAction& action) {
  PacketType type = PacketType::Data;
  PacketContext context{};
  // Filled by each branch that goes on to pack. A failed encryption leaves it empty, so the check
  // after the branches must stay ahead of the dereference.
  std::optional<Bytes> payload;
  auto encrypt = [&](ByteSpan plain) -> bool {
    auto sealed = delivery.link.encrypt(plain);
    if (!sealed) return false;
    payload = std::move(*sealed);
    return true;
  };
  bool encrypted = true;
  if (const auto* r = std::get_if<TransferAction::SendRequest>(&action.v)) {
    context = PacketContext::ResourceReq;
    encrypted = encrypt(r->bytes);
  } else if (const auto* h = std::get_if<TransferAction::SendHmu>(&action.v)) {
    context = PacketContext::ResourceHmu;
    encrypted = encrypt(h->bytes);
  } else if (const auto* p = std::get_if<TransferAction::SendProof>(&action.v)) {
    type = PacketType::Proof;
    context = PacketContext::ResourcePrf;
    // The proof goes out as the transfer made it, without link encryption, and as the one packet
    // here that is not of type Data.
    payload = p->bytes;
  } else if (const auto* c = std::get_if<TransferAction::SendCancel>(&action.v)) {
    context = cvn::protocol::cancel_context(c->type);
    encrypted = encrypt(c->resource_hash);
  } else if (action.is<TransferAction::SendAdvertisement>() || action.is<TransferAction::SendPart>()) {
    // These two belong to the sending side. Reporting them as an error makes the caller drop the
    // resource instead of waiting for a packet that was not sent.
    return std::string("invalid inbound Resource action");
  } else {
    return std::nullopt;  // None, Complete, Failed: nothing to send
  }
  if (!encrypted) return std::string("link Resource encryption failed");
  Bytes packet = wire::pack_link_packet(link_id, type, context, *payload);
  // Taken now because the packet is moved away in the next step, while the link counts it only
  // once staging has succeeded.
  const std::size_t length = packet.size();
  auto staged = stage_link_endpoint_with_success(link_id, std::move(packet), EndpointSendSuccess{});
  if (!staged) return std::string(staged.error());
  delivery.link.record_tx(length);
  return std::nullopt;
}

// Tells the sender to stop, with an Rcl cancel. A failed send is ignored, and no state is touched
// here, so a caller that already holds the resource must drop it itself.
void LinkDeliveryManager::refuse_reverse_advertisement(const wire::LinkId& link_id, PendingDelivery& delivery,
                                                       const ResourceHash& resource_hash) {
  (void)dispatch_inbound_resource_action(link_id, delivery,
                                         TransferAction::SendCancel{cvn::protocol::CancelType::Rcl, resource_hash});
}

// Checks an advertisement against what the delivery already holds, then either repeats the request
// of a known transfer or registers a new one and sends its first request. A payload that does not
// decrypt or decode is dropped without an answer; one that decodes but breaks a rule is refused.
void LinkDeliveryManager::handle_reverse_advertisement(const wire::LinkId& link_id, PendingDelivery& delivery,
                                                       ByteSpan payload) {
  if (!takes_reverse_resources(delivery)) return;
  // Without a consumer the data would be proved and then lost; an ignored advertisement times out
  // at the sender, which tries again later, where a refusal would read as final.
  if (!inbound_data_) return;
  // Traffic is counted before decryption, so a payload that turns out unreadable still shows as
  // activity on the link.
  delivery.link.record_inbound();
  delivery.link.record_rx(payload.size());
  auto plain = delivery.link.decrypt(payload);
  if (!plain) return;
  auto decoded = cvn::protocol::ResourceAdvertisement::unpack(*plain);
  if (!decoded) return;
  const cvn::protocol::ResourceAdvertisement& adv = *decoded;

  const bool split = adv.flags.split || adv.total_segments > 1;
  // Segments of a split resource share the original hash, so lifecycles and assemblies use it as
  // their key, while inbound_transfers goes by the hash of the single segment. For an unsplit
  // resource the two are the same.
  const ResourceHash key = split ? adv.original_hash : adv.resource_hash;
  const bool well_formed = adv.total_segments >= 1 && adv.total_segments <= kReverseResourceMaxSegments &&
                           adv.segment_index >= 1 && adv.segment_index <= adv.total_segments &&
                           !adv.flags.is_request && !adv.flags.is_response;
  // With nothing in progress only segment 1 may open a resource. Otherwise the key must be the one
  // in progress, with the same size and segment count, and the index must be the expected one:
  // after segment 1 of 3 is stored only segment 2 passes, and segment 1 sent again is refused. An
  // unknown key leaves this false, which keeps a second resource out.
  bool in_sequence = false;
  if (delivery.lifecycles.empty()) {
    in_sequence = adv.segment_index == 1;
  } else if (auto life = delivery.lifecycles.find(key); life != delivery.lifecycles.end()) {
    in_sequence = life->second.data_size == adv.data_size && life->second.total_segments == adv.total_segments &&
                  life->second.next_segment == adv.segment_index;
  }
  // Another resource hash in the place of the segment in progress is a second resource: each would
  // hold a transfer of its own.
  const bool transfer_free =
      delivery.inbound_transfers.empty() || delivery.inbound_transfers.contains(adv.resource_hash);
  const bool size_ok = adv.data_size >= 1 && adv.data_size <= kReverseResourceLimit;
  if (!well_formed || !in_sequence || !transfer_free || !size_ok) {
    refuse_reverse_advertisement(link_id, delivery, adv.resource_hash);
    // The counter rises on each refusal, logged or not, so the count in the log includes those
    // passed over in silence.
    if (cvn::transport::worth_reporting(++warnings_.refused_advertisement)) {
      log::warn("rejected reverse Resource advertisement on reusable Direct link",
                {log::Field::hex("link_id", link_id.span()), log::Field::hex("resource", resource_prefix(key)),
                 log::Field("data_size", adv.data_size), log::Field("limit", kReverseResourceLimit),
                 log::Field("count", warnings_.refused_advertisement)});
    }
    return;
  }

  if (auto existing = delivery.inbound_transfers.find(adv.resource_hash);
      existing != delivery.inbound_transfers.end()) {
    // Advertised again: the sender missed the request, so it is asked again.
    const TransferAction again = existing->second.request_next();
    // A returned string means the request could not be staged, and the whole resource is given up.
    if (dispatch_inbound_resource_action(link_id, delivery, again)) (void)drop_inbound_resource(delivery, adv.resource_hash);
    return;
  }

  auto transfer =
      cvn::protocol::InboundTransfer::from_advertisement(adv, delivery.link.rtt().value_or(kUnmeasuredReverseRtt), *clock_);
  // Built aside first, so that a failure here leaves the delivery's maps unchanged and a refusal
  // is all that is needed.
  std::optional<cvn::protocol::MultiSegmentInbound> assembly;
  if (transfer && split && !delivery.assemblies.contains(key)) {
    auto created = cvn::protocol::MultiSegmentInbound::create(adv.total_segments, key);
    if (created) assembly.emplace(std::move(*created));
  }
  // A split resource needs a place to collect its segments: the assembly just made for its first
  // segment, or the one kept from earlier segments.
  if (!transfer || (split && !assembly && !delivery.assemblies.contains(key))) {
    refuse_reverse_advertisement(link_id, delivery, adv.resource_hash);
    return;
  }
  // Asked for before the transfer is moved into the map, but sent only after everything is
  // registered.
  const TransferAction first = transfer->request_next();
  delivery.inbound_transfers.insert_or_assign(adv.resource_hash, std::move(*transfer));
  delivery.link.track_incoming_resource(adv.resource_hash);
  // try_emplace leaves an existing entry alone, so a later segment keeps the progress in
  // next_segment; a new entry starts by expecting segment 1.
  auto [life, created] =
      delivery.lifecycles.try_emplace(key, InboundResourceLifecycle{adv.data_size, adv.total_segments, 1, std::nullopt});
  // The deadline covers only the gap between two segments. From here the transfer's own
  // check_timeout keeps watch.
  life->second.segment_deadline.reset();
  if (split) {
    if (assembly) delivery.assemblies.emplace(key, std::move(*assembly));
    // Lets the later steps, which know just the segment's hash, find the resource it belongs to
    // and its place in it.
    delivery.segment_routes.insert_or_assign(adv.resource_hash, InboundSegmentRoute{key, adv.segment_index});
  }
  // Sent last, so that on failure one drop_inbound_resource call removes all that was registered
  // above.
  if (auto failure = dispatch_inbound_resource_action(link_id, delivery, first)) {
    (void)drop_inbound_resource(delivery, adv.resource_hash);
    log::warn("could not retain initial reverse Resource request",
              {log::Field::hex("link_id", link_id.span()), log::Field::hex("resource", resource_prefix(key)),
               log::Field("reason", *failure)});
    return;
  }
  log::info("accepted reverse Resource on reusable Direct link",
            {log::Field::hex("link_id", link_id.span()), log::Field::hex("resource", resource_prefix(key)),
             log::Field("segment", adv.segment_index), log::Field("total_segments", adv.total_segments)});
}

// A part does not say which transfer it belongs to, so it is offered to each until one takes it.
// It is passed on without decryption here; the session keys come in when the transfer completes.
void LinkDeliveryManager::handle_reverse_part(const wire::LinkId& link_id, PendingDelivery& delivery,
                                              ByteSpan payload) {
  if (!takes_reverse_resources(delivery)) return;
  delivery.link.record_inbound();
  delivery.link.record_rx(payload.size());
  for (auto& [hash, transfer] : delivery.inbound_transfers) {
    const std::uint64_t before = transfer.resource().received_count();
    TransferAction action = transfer.receive_part(payload);
    const bool complete = action.is<TransferAction::Complete>();
    // A part was taken if it completed the transfer or raised the received count. If neither
    // happened, the next transfer is tried, and a part that none takes is ignored.
    if (!complete && transfer.resource().received_count() == before) continue;
    // A copy, because hash refers to the key inside the map entry that the calls below may erase.
    // For the same reason the loop is left at once afterwards.
    const ResourceHash taken = hash;  // the transfer may go below
    if (complete) {
      complete_reverse_transfer(link_id, delivery, taken);
    } else if (dispatch_inbound_resource_action(link_id, delivery, action)) {
      (void)drop_inbound_resource(delivery, taken);
    }
    return;
  }
}

// Ends a transfer whose parts are all in: decrypt, check the size, stage the proof, then store the
// segment or hand the data on. A failure at any of these steps drops the whole resource, earlier
// segments included; only a failed decryption or size check also sends a refusal.
void LinkDeliveryManager::complete_reverse_transfer(const wire::LinkId& link_id, PendingDelivery& delivery,
                                                    const ResourceHash& resource_hash) {
  auto it = delivery.inbound_transfers.find(resource_hash);
  auto keys = delivery.link.session_keys();
  std::optional<cvn::protocol::CompletedResource> done;
  if (it != delivery.inbound_transfers.end() && keys) {
    auto completed = it->second.complete(cvn::protocol::link_decryptor(*keys));
    if (completed) done.emplace(std::move(*completed));
  }
  // The advertised size is what the peer may make the daemon hold; each segment's own transfer can
  // carry far more than its share of it.
  auto route = delivery.segment_routes.find(resource_hash);
  const ResourceHash key = route != delivery.segment_routes.end() ? route->second.original_hash : resource_hash;
  if (done) {
    auto life = delivery.lifecycles.find(key);
    auto assembly = delivery.assemblies.find(key);
    // With 1000 bytes advertised and 600 held, a segment of 400 bytes passes and one of 401 does
    // not. Testing held against the total first keeps the unsigned subtraction from wrapping.
    const std::uint64_t held = assembly != delivery.assemblies.end() ? assembly->second.total_bytes() : 0;
    if (life == delivery.lifecycles.end() || held > life->second.data_size ||
        done->data.size() > life->second.data_size - held) {
      // Too much data is handled just like a failed completion: no proof is sent.
      done.reset();
    }
  }
  if (!done) {
    refuse_reverse_advertisement(link_id, delivery, resource_hash);
    (void)drop_inbound_resource(delivery, resource_hash);
    return;
  }
  // Only the proof is moved out of done; its data is still needed below.
  if (dispatch_inbound_resource_action(link_id, delivery, TransferAction::SendProof{std::move(done->proof)})) {
    (void)drop_inbound_resource(delivery, resource_hash);
    return;
  }
  Bytes whole;
  if (route != delivery.segment_routes.end()) {
    // A copy, since the route entry is erased before this function is finished with the segment.
    const InboundSegmentRoute segment = route->second;
    auto assembly = delivery.assemblies.find(segment.original_hash);
    auto life = delivery.lifecycles.find(segment.original_hash);
    if (assembly == delivery.assemblies.end() || life == delivery.lifecycles.end() ||
        !assembly->second.set_segment_data(segment.segment_index, std::move(done->data))) {
      (void)drop_inbound_resource(delivery, resource_hash);
      return;
    }
    // Only the segment's own transfer and route go. The assembly and the lifecycle stay, because
    // the next segment's advertisement is checked against them.
    delivery.inbound_transfers.erase(resource_hash);
    delivery.link.untrack_resource(resource_hash);
    delivery.segment_routes.erase(route);
    if (life->second.next_segment < ~std::uint64_t{0}) ++life->second.next_segment;
    if (!assembly->second.is_complete()) {
      const platform::Duration wait = inbound_split_wait_timeout(delivery.link.rtt());
      // No transfer is running now, so this deadline is what ends the resource if the next segment
      // does not come.
      life->second.segment_deadline = platform::saturating_add(clock_->now(), wait);
      return;
    }
    auto reassembled = assembly->second.reassemble();
    // All bookkeeping is cleared before the result is looked at, so a failed reassembly leaves
    // nothing behind and the link is free for a new resource.
    delivery.assemblies.erase(assembly);
    delivery.lifecycles.erase(life);
    if (!reassembled) return;
    whole = std::move(*reassembled);
  } else {
    (void)drop_inbound_resource(delivery, resource_hash);
    // The bytes belong to done, not to the transfer that was just dropped.
    whole = std::move(done->data);
  }
  // The consumer gets a resource as one message, however many segments it came in.
  if (inbound_data_) (void)inbound_data_->send(InboundLinkData{std::move(whole), link_id});
}

// Feeds more part hashes to the transfer they name and sends what it asks for next. False means
// that no transfer has this hash or that the answer could not be staged.
bool LinkDeliveryManager::handle_reverse_hmu(const wire::LinkId& link_id, PendingDelivery& delivery,
                                             const cvn::protocol::HashmapUpdate& update) {
  auto it = delivery.inbound_transfers.find(update.resource_hash);
  if (it == delivery.inbound_transfers.end()) return false;
  const TransferAction action = it->second.hashmap_update(update.segment, update.map_hashes);
  const bool staged = !dispatch_inbound_resource_action(link_id, delivery, action);
  const auto* cancel = std::get_if<TransferAction::SendCancel>(&action.v);
  // An Rcl cancel means the transfer itself has given up, so it is dropped even though the cancel
  // was staged.
  if (!staged || (cancel != nullptr && cancel->type == cvn::protocol::CancelType::Rcl)) {
    (void)drop_inbound_resource(delivery, update.resource_hash);
  }
  return staged;
}

void LinkDeliveryManager::handle_reverse_cancel(PendingDelivery& delivery, ByteSpan payload) {
  // Shorter payloads are ignored, and bytes after the hash are not read. The hash has to name a
  // running transfer; between two segments there is none, and the cancel changes nothing.
  if (payload.size() < 32) return;
  ResourceHash hash{};
  std::copy_n(payload.begin(), hash.size(), hash.begin());
  if (delivery.inbound_transfers.contains(hash)) (void)drop_inbound_resource(delivery, hash);
}

// Removes a resource with all its segments, whether given the hash of one segment or of the whole,
// and returns the key it was held under. Calling it for something already gone does no harm.
ResourceHash LinkDeliveryManager::drop_inbound_resource(PendingDelivery& delivery, const ResourceHash& resource_hash) {
  ResourceHash key = resource_hash;
  if (auto route = delivery.segment_routes.find(resource_hash); route != delivery.segment_routes.end()) {
    key = route->second.original_hash;
  }
  // Segments are removed through their routes, each taking its transfer and its tracking on the
  // link with it.
  std::erase_if(delivery.segment_routes, [&](const auto& entry) {
    if (entry.second.original_hash != key) return false;
    delivery.inbound_transfers.erase(entry.first);
    delivery.link.untrack_resource(entry.first);
    return true;
  });
  // An unsplit resource has no route, so its transfer is found under the key itself.
  if (delivery.inbound_transfers.erase(key) > 0) delivery.link.untrack_resource(key);
  delivery.assemblies.erase(key);
  delivery.lifecycles.erase(key);
  return key;
}

std::vector<ResourceHash> LinkDeliveryManager::drop_all_inbound_resources(PendingDelivery& delivery) {
  std::vector<ResourceHash> keys;
  keys.reserve(delivery.lifecycles.size());
  for (const auto& [key, life] : delivery.lifecycles) keys.push_back(key);
  // The hashes must be read for untracking before the map is cleared, just as the returned keys
  // are gathered first.
  for (const auto& [hash, transfer] : delivery.inbound_transfers) delivery.link.untrack_resource(hash);
  delivery.inbound_transfers.clear();
  delivery.assemblies.clear();
  delivery.segment_routes.clear();
  delivery.lifecycles.clear();
  return keys;
}

void LinkDeliveryManager::drive_inbound_resource_watchdog(Results& results, const wire::LinkId& link_id,
                                                          PendingDelivery& delivery) {
  (void)results;  // reverse resources never end a delivery
  // Collected first and handled afterwards, because dropping a resource erases entries from the
  // map being walked.
  std::vector<std::pair<ResourceHash, TransferAction>> due;
  for (auto& [hash, transfer] : delivery.inbound_transfers) {
    TransferAction action = transfer.check_timeout();
    if (!action.is<TransferAction::None>()) due.emplace_back(hash, std::move(action));
  }
  for (auto& [hash, action] : due) {
    // Handling an earlier entry may already have removed this one.
    if (!delivery.inbound_transfers.contains(hash)) continue;
    if (const auto* failed = std::get_if<TransferAction::Failed>(&action.v)) {
      if (cvn::transport::worth_reporting(++warnings_.watchdog)) {
        log::warn("reverse Resource receive watchdog exhausted",
                  {log::Field::hex("link_id", link_id.span()), log::Field::hex("resource", resource_prefix(hash)),
                   log::Field("reason", failed->text), log::Field("count", warnings_.watchdog)});
      }
      (void)drop_inbound_resource(delivery, hash);
    } else if (dispatch_inbound_resource_action(link_id, delivery, action)) {
      (void)drop_inbound_resource(delivery, hash);
    }
  }
  const platform::Instant now = clock_->now();
  std::vector<ResourceHash> expired;
  for (const auto& [key, life] : delivery.lifecycles) {
    // Only a split resource between two segments has a deadline, and it expires at the very
    // instant named, not after it.
    if (life.segment_deadline && now >= *life.segment_deadline) expired.push_back(key);
  }
  for (const auto& key : expired) {
    if (cvn::transport::worth_reporting(++warnings_.segment_timeout)) {
      log::warn("timed out waiting for the next reverse Resource segment",
                {log::Field::hex("link_id", link_id.span()), log::Field::hex("resource", resource_prefix(key)),
                 log::Field("count", warnings_.segment_timeout)});
    }
    (void)drop_inbound_resource(delivery, key);
  }
}

}  // namespace epistra::delivery
