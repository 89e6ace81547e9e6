// The sync's transfer: the wanted messages read from the relay store and packed on the blocking
// pool, sent as one encrypted resource or a chain of segments, and the peer's resource packets.
#include "cvn/platform/msgpack.hpp"
#include "cvn/protocol/resource.hpp"
#include "epistra/propagation/propagation_sync/internal.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace epistra::propagation::propagation_sync {

using cvn::protocol::OutboundTransfer;
using cvn::protocol::TransferAction;
using wire::PacketContext;
using wire::PacketType;

namespace {

// Caps how many parts one call of drive_active_transfer hands out, so a long transfer gives the
// driver its turn back between bursts.
constexpr std::size_t kTransferActionsPerTick = 16;
// Stands in for the link's round-trip time when the link has not measured one yet.
constexpr platform::Duration kRttWhileUnknown = std::chrono::milliseconds(500);

// Header bytes msgpack needs for a bin of n bytes: bin 8 takes 2, bin 16 takes 3, bin 32 takes 5.
// So 255 bytes cost 2 and 256 cost 3.
std::size_t sync_bin_header_len(std::size_t n) { return n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : 5; }

}  // namespace

// Runs on a pool thread when there is a runtime, so it works from its arguments alone and touches
// no task state. Messages that could not be read are simply missing from `ids`; drive_transfer
// compares `ids` with `wanted_count` to notice.
PreparedTransferBatch pack_transfer_batch(const std::vector<PlannedMessageRead>& plans, std::uint64_t wanted_count,
                                          double packed_at) {
  std::vector<std::pair<TransientId, Bytes>> read = propagation_node::read_planned_messages(plans);
  PreparedTransferBatch batch;
  batch.wanted_count = wanted_count;
  batch.ids.reserve(read.size());
  // Room for the outer array header (1 byte), the f64 (9) and the longest inner array header (5).
  // One 300-byte message reserves 15 + 3 + 300 = 318 bytes and fills 314, as its inner header
  // needs only 1.
  std::size_t total = 1 + 9 + 5;
  for (const auto& [id, bytes] : read) total += sync_bin_header_len(bytes.size()) + bytes.size();
  Bytes out;
  out.reserve(total);
  cvn::platform::msgpack::Writer w(std::move(out));
  // A zero, negative or NaN time fails the comparison and is written as 0.0.
  w.array_header(2).f64(packed_at > 0.0 ? packed_at : 0.0).array_header(static_cast<std::uint32_t>(read.size()));
  for (const auto& [id, bytes] : read) {
    w.bin(bytes);
    // Ids are pushed in the order their messages are packed, so `ids` names exactly what the peer
    // gets.
    batch.ids.push_back(id);
  }
  batch.data = w.take();
  return batch;
}

// Builds everything at once, for payloads under the segment threshold and for runs without a
// runtime. The result is in sending order, first segment at the front; one segment that cannot be
// built fails the whole call.
std::expected<std::vector<OutboundTransfer>, cvn::protocol::ResourceError> prepare_outbound_resource_transfers(
    ByteSpan payload, platform::Duration rtt, const cvn::link::LinkKeys& keys, const platform::Clock& clock) {
  std::vector<OutboundTransfer> transfers;
  if (payload.size() < kSegmentedPayloadSize) {
    auto single = OutboundTransfer::new_encrypted(payload, true, rtt, keys, clock);
    if (!single) return std::unexpected(single.error());
    transfers.push_back(std::move(*single));
    return transfers;
  }
  auto segments = cvn::protocol::MultiSegmentOutbound::with_encrypt(payload, true, cvn::protocol::link_encryptor(keys));
  if (!segments) return std::unexpected(segments.error());
  transfers.reserve(segments->size());
  for (auto& segment : *segments) transfers.push_back(OutboundTransfer::from_prebuilt(std::move(segment), rtt, clock));
  return transfers;
}

// Sends an offer as a resource through the same `active_transfer` slot the messages use later.
// False, with the slot untouched, when the link has no session keys or the resource cannot be
// built.
bool PropagationSyncTask::State::start_offer_resource(const Bytes& plaintext, const cvn::link::RequestId& request_id) {
  auto keys = link ? link->session_keys() : std::nullopt;
  if (!keys) return false;
  auto resource = cvn::protocol::OutboundResource::create(plaintext, false, cvn::protocol::link_encryptor(*keys));
  if (!resource) return false;
  // Request id and flag must be set before the resource is moved into the transfer. The id ties
  // the reply to this offer: a reply resource carrying another one is ignored.
  resource->request_id = Bytes(request_id.begin(), request_id.end());
  resource->flags.is_request = true;
  active_transfer.emplace(
      OutboundTransfer::from_prebuilt(std::move(*resource), link->rtt().value_or(kRttWhileUnknown), *clock));
  part_request_seen = false;
  return true;
}

// Moves the sync from the peer's answer to packing. With no node the plans stay empty, the batch
// comes back without ids and drive_transfer fails the sync.
void PropagationSyncTask::State::prepare_transfer_for_ids(std::vector<TransientId> ids) {
  // The peer wants nothing: the sync succeeds without a transfer, and no batch is packed, since
  // drive_transfer treats an empty one as a failure.
  if (ids.empty()) {
    complete_sync_on_node();
    state = SyncState::Complete;
    return;
  }
  std::vector<PlannedMessageRead> plans;
  if (node) plans = node->with([&](PropagationNode& n) { return n.plan_message_reads(ids); });
  const std::uint64_t wanted = ids.size();
  // The packing time is read here: the job keeps nothing of the task, its clock included.
  const double packed_at = clock->now_f64();
  // Results of an earlier batch go first: drive_transfer looks at `batch_inline` before `batch_rx`
  // and would otherwise send a stale one.
  batch_rx.reset();
  batch_inline.reset();
  if (platform::Runtime* rt = blocking_runtime()) {
    auto [tx, rx] = platform::oneshot::channel<PreparedTransferBatch>();
    (void)rt->spawn_blocking([plans = std::move(plans), wanted, packed_at, tx = std::move(tx)]() mutable {
      (void)std::move(tx).send(pack_transfer_batch(plans, wanted, packed_at));
    });
    batch_rx.emplace(std::move(rx));
  } else {
    batch_inline.emplace(pack_transfer_batch(plans, wanted, packed_at));
  }
  state = SyncState::Transferring;
}

// Builds the first segment on the calling thread, so sending can begin at once and an early error
// is returned directly; the rest are built on the pool. Nullopt means nothing was queued.
std::optional<OutboundTransfer> PropagationSyncTask::State::start_segment_chain(platform::Runtime& rt,
                                                                               ByteSpan payload,
                                                                               const cvn::link::LinkKeys& keys) {
  auto chain = cvn::protocol::LazyMultiSegmentOutbound::create(payload, true);
  if (!chain) return std::nullopt;
  cvn::protocol::Encryptor encryptor = cvn::protocol::link_encryptor(keys);
  auto first = chain->next_segment(encryptor);
  if (!first || !*first) return std::nullopt;
  // Counts the segments still to be taken from the channel. A chain of 3 returns the first and
  // leaves 2 pending; a chain of 1 needs no channel or job.
  segments_pending = chain->total_segments() - 1;
  if (segments_pending > 0) {
    // The builder never waits: it sends each segment as it is made (no more are held than a chain
    // built at once would hold) and stops when the sync has dropped its receiver.
    auto [tx, rx] = platform::mpsc::unbounded_channel<
        std::expected<cvn::protocol::OutboundResource, cvn::protocol::ResourceError>>();
    segments_rx.emplace(std::move(rx));
    (void)rt.spawn_blocking(
        [chain = std::move(*chain), encryptor = std::move(encryptor), tx = std::move(tx)]() mutable {
          for (;;) {
            auto next = chain.next_segment(encryptor);
            if (!next) {
              (void)tx.send(std::unexpected(next.error()));
              return;
            }
            // An empty result means the chain is finished; a failed send means the receiver is
            // gone. Either way the job ends and drops its sender.
            if (!*next || !tx.send(std::move(**next))) return;
          }
        });
  }
  return OutboundTransfer::from_prebuilt(std::move(**first), segment_rtt, *clock);
}

// Makes the next built segment the active transfer. False has two meanings: not built yet, with
// nothing changed, or the transfer was abandoned. Callers must have checked that `segments_rx` is
// set.
bool PropagationSyncTask::State::take_built_segment() {
  auto built = segments_rx->try_recv();
  if (!built && built.error() == platform::TryRecvError::Empty) return false;
  // Segments are still owed while the receiver exists, so a closed channel is as much a failure as
  // an error sent by the builder.
  if (!built || !*built) {
    abandon_transfer();
    return false;
  }
  OutboundTransfer next = OutboundTransfer::from_prebuilt(std::move(**built), segment_rtt, *clock);
  total_transfer_size += next.resource().transfer_size;
  active_transfer.emplace(std::move(next));
  part_request_seen = false;
  // Dropping the receiver with the last segment keeps the builder's normal end from being read as
  // a closed channel, and tells drive_transfer that nothing more is due.
  if (--segments_pending == 0) segments_rx.reset();
  return true;
}

// Without an active transfer it either takes the next segment of a running chain or turns the
// packed batch into a new transfer. While the segment or batch is not ready it returns with
// nothing changed, to be called again.
void PropagationSyncTask::State::drive_transfer() {
  if (!active_transfer && segments_rx && !take_built_segment()) return;
  if (!active_transfer) {
    std::optional<PreparedTransferBatch> batch;
    if (batch_inline) {
      batch = std::exchange(batch_inline, std::nullopt);
    } else if (batch_rx) {
      auto r = batch_rx->try_recv();
      if (!r) {
        // Pending means the job is still packing; any other error means it ended without a batch,
        // which fails the sync.
        if (r.error() == platform::oneshot::TryRecvError::Pending) return;
        batch_rx.reset();
        state = SyncState::Failed;
        return;
      }
      batch_rx.reset();
      batch.emplace(std::move(*r));
    }
    if (!batch) {
      state = SyncState::Failed;
      return;
    }
    // Some wanted messages could not be read. The rest are still sent, but the offer generation
    // must not count as processed: 5 wanted and 4 packed clears the flag.
    if (batch->ids.size() < batch->wanted_count) offer_generation_processed = false;
    if (batch->ids.empty() || !link) {
      state = SyncState::Failed;
      return;
    }
    const platform::Duration rtt = link->rtt().value_or(kRttWhileUnknown);
    auto keys = link->session_keys();
    if (!keys) {
      state = SyncState::Failed;
      return;
    }
    total_transfer_size = 0;
    remaining_segments.clear();
    segment_rtt = rtt;
    // The pool is used only for payloads that need segments. The threshold matches the one in
    // prepare_outbound_resource_transfers, so smaller ones go there as a single resource.
    platform::Runtime* rt = batch->data.size() >= kSegmentedPayloadSize ? blocking_runtime() : nullptr;
    if (rt != nullptr) {
      auto first = start_segment_chain(*rt, batch->data, *keys);
      if (!first) {
        abandon_transfer();
        return;
      }
      total_transfer_size = first->resource().transfer_size;
      active_transfer.emplace(std::move(*first));
    } else {
      auto transfers = prepare_outbound_resource_transfers(batch->data, rtt, *keys, *clock);
      if (!transfers || transfers->empty()) {
        state = SyncState::Failed;
        return;
      }
      // All sizes are known here and summed at once; a chain built on the pool adds each size in
      // take_built_segment instead.
      for (const auto& t : *transfers) total_transfer_size += t.resource().transfer_size;
      for (std::size_t i = 1; i < transfers->size(); ++i) remaining_segments.push_back(std::move((*transfers)[i]));
      active_transfer.emplace(std::move(transfers->front()));
    }
    delivered_count = batch->ids.size();
    delivered_bytes = batch->data.size();
    transfer_started = clock->now();
    part_request_seen = false;
    // Holds only the ids really packed. They are reported as handled after the last segment
    // completes, not now.
    ids_in_transfer = std::move(batch->ids);
  }
  drive_active_transfer();
}

// Serves both the offer resource (OfferSent) and the messages (Transferring). The loop goes on
// only after a sent part; an advertisement, a completion or any other action ends the call.
void PropagationSyncTask::State::drive_active_transfer() {
  for (std::size_t step = 0; step < kTransferActionsPerTick && active_transfer &&
                            (state == SyncState::Transferring || state == SyncState::OfferSent);
       ++step) {
    const bool advertised = active_transfer->state() != cvn::protocol::ResourceState::Prepared;
    // Between the advertisement and the peer's first matching part request only timeouts are
    // checked. `tick` runs before advertising and again once parts have been asked for.
    TransferAction action = advertised && !part_request_seen ? active_transfer->check_timeout() : active_transfer->tick();
    if (auto* part = std::get_if<TransferAction::SendPart>(&action.v)) {
      if (!send_resource_packet(PacketContext::Resource, part->bytes)) {
        abandon_transfer();
        return;
      }
      // Packets waiting in the outbox end the burst, so parts do not pile up behind them.
      if (!outbox.empty()) return;
      continue;
    }
    if (auto* adv = std::get_if<TransferAction::SendAdvertisement>(&action.v)) {
      if (!send_resource_packet(PacketContext::ResourceAdv, adv->bytes)) abandon_transfer();
      return;
    }
    if (action.is<TransferAction::Complete>()) {
      complete_active_transfer_segment();
      return;
    }
    if (action.is<TransferAction::Failed>()) abandon_transfer();
    return;
  }
}

// Parts are slices of a stream already encrypted with the link's keys, so they go out as they are;
// every other context is encrypted here.
bool PropagationSyncTask::State::send_resource_packet(PacketContext context, ByteSpan payload) {
  if (!link_id || !link) return false;
  if (context == PacketContext::Resource) return send_link_packet(PacketType::Data, context, payload);
  auto token = link->encrypt(payload);
  if (!token) return false;
  return send_link_packet(PacketType::Data, context, *token);
}

// Reached when the peer has proven the active resource, or the transfer reports itself complete.
// Segments prepared inline come from `remaining_segments`, those built on the pool from the
// channel; with neither left the sync is done.
void PropagationSyncTask::State::complete_active_transfer_segment() {
  active_transfer.reset();
  part_request_seen = false;
  if (state == SyncState::OfferSent) return;  // the offer is out: its reply comes as for a packet
  if (!remaining_segments.empty()) {
    active_transfer.emplace(std::move(remaining_segments.front()));
    remaining_segments.pop_front();
    return;
  }
  if (segments_pending > 0) {
    (void)(segments_rx && take_built_segment());  // else the next drive takes it once built
    return;
  }
  // Ids are marked handled only after the final segment, because the batch is one payload: a chain
  // that breaks off after 2 of 3 segments marks none.
  for (const auto& id : ids_in_transfer) add_newly_handled(id);
  ids_in_transfer.clear();
  complete_sync_on_node();
  state = SyncState::Complete;
}

// A cancel counts only if it decrypts to exactly the hash of the current resource. Callers check
// `link` first.
bool PropagationSyncTask::State::cancels(ByteSpan payload, ByteSpan hash) const {
  auto plain = link->decrypt(payload);
  return plain && plain->size() == hash.size() && std::equal(hash.begin(), hash.end(), plain->begin());
}

void PropagationSyncTask::State::handle_resource_packet(PacketContext context, ByteSpan payload) {
  // A transfer that ended (or a sync that failed meanwhile) takes nothing more from the peer.
  if ((state != SyncState::Transferring && state != SyncState::OfferSent) || !active_transfer || !link) return;
  // This refers into `active_transfer`, so it must not be used once a completion or an abandon has
  // reset or replaced that transfer.
  const auto& hash = active_transfer->resource().resource_hash;
  switch (context) {
    case PacketContext::ResourceReq: {
      auto plain = link->decrypt(payload);
      if (!plain || plain->empty()) return;
      // The hash follows the first byte, or four bytes later when that byte is 0xFF. With a
      // 32-byte hash the request needs at least 33 or 37 bytes; the size check must come before
      // the comparison reads them.
      const std::size_t at = (*plain)[0] == 0xFF ? 5 : 1;
      if (plain->size() < at + hash.size() ||
          !std::equal(hash.begin(), hash.end(), plain->begin() + static_cast<std::ptrdiff_t>(at))) {
        return;
      }
      std::vector<TransferAction> actions = active_transfer->handle_request(*plain);
      // Set only after the hash matched, so a late request for an earlier segment does not count.
      // It also precedes the loop, where a completion clears it for the next segment.
      part_request_seen = true;
      for (auto& action : actions) {
        if (auto* part = std::get_if<TransferAction::SendPart>(&action.v)) {
          if (!send_resource_packet(PacketContext::Resource, part->bytes)) {
            abandon_transfer();
            return;
          }
        } else if (auto* hmu = std::get_if<TransferAction::SendHmu>(&action.v)) {
          if (!send_resource_packet(PacketContext::ResourceHmu, hmu->bytes)) {
            abandon_transfer();
            return;
          }
        } else if (action.is<TransferAction::Complete>()) {
          complete_active_transfer_segment();
          return;
        } else if (action.is<TransferAction::Failed>()) {
          abandon_transfer();
          return;
        } else if (auto* cancel = std::get_if<TransferAction::SendCancel>(&action.v)) {
          const auto cancelled = cancel->resource_hash;
          (void)send_resource_packet(PacketContext::ResourceIcl, cancelled);
          abandon_transfer();
          return;
        }
      }
      return;
    }
    case PacketContext::ResourceHmu: {
      if (auto plain = link->decrypt(payload)) active_transfer->handle_hmu(*plain);
      return;
    }
    case PacketContext::ResourcePrf:
      // The proof is passed on as received, without link decryption, unlike the other packets
      // here.
      if (active_transfer->handle_proof(payload)) complete_active_transfer_segment();
      return;
    case PacketContext::ResourceIcl:
    case PacketContext::ResourceRcl: {
      if (cancels(payload, hash)) abandon_transfer();
      return;
    }
    default: return;
  }
}

}  // namespace epistra::propagation::propagation_sync
