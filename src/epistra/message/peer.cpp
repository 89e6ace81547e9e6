// Relay peers: creation and refresh from announces, sync bookkeeping, the peering key, the offer
// policy snapshot, and the peer file through the record codec.
#include "epistra/message/peer.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

#include "cvn/platform/msgpack.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/record_codec.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::message {

namespace codec = record_codec;
namespace mp = cvn::platform::msgpack;
using cvn::platform::Clock;

// Keeps what this node knows about each relay peer: the terms it announces, when it may next be
// synced, which messages it has handled, and a proof-of-work key for peering with it. Announces
// create or refresh a peer, sync events move its backoff and liveness, and an offer policy is a
// detached copy that can later be merged back. A newer announce wins over an older snapshot, while
// handled ids are only ever added. Peers are saved as a map of named fields, and loading also
// accepts an older positional array.
std::optional<PeerMetadata> bounded_peer_metadata(const std::optional<PeerMetadata>& metadata) {
  if (!metadata) return std::nullopt;
  PeerMetadata kept;
  std::size_t total = 0;
  std::size_t walked = 0;
  // std::map walks keys in ascending order.
  for (const auto& [key, value] : *metadata) {
    // Counts entries looked at, not entries kept, so oversized values use up the allowance too and
    // the walk stays bounded whatever the map's size.
    if (walked++ == kPeerMetadataMaxEntries) break;
    if (value.size() > kPeerMetadataMaxValue) continue;
    const std::size_t cost = 1 + value.size();
    // Skips instead of stopping, so a smaller value under a later key can still fill the remaining
    // room. The one byte added to each cost accounts for the key.
    if (total + cost > kPeerMetadataMaxTotal) continue;
    total += cost;
    kept.emplace(key, value);
  }
  return kept;
}

EpmPeer::EpmPeer(const DestinationHash& destination_hash, const Clock& clock)
    : destination_hash(destination_hash), last_heard(now_f64(clock)) {}

// Overwrites the announced terms only; liveness, backoff, the peering key and the handled ids stay
// as they are. A missing sync limit takes the transfer limit, and the metadata is trimmed before
// it is stored.
void EpmPeer::apply_terms(const PeerAnnounceTerms& terms) {
  peering_timebase = terms.timebase;
  propagation_transfer_limit = terms.transfer_limit;
  propagation_sync_limit = terms.sync_limit ? terms.sync_limit : terms.transfer_limit;
  stamp_cost = terms.stamp_cost;
  stamp_cost_flexibility = terms.stamp_cost_flexibility;
  peering_cost = terms.peering_cost.value_or(kDefaultPeeringCost);
  metadata = bounded_peer_metadata(terms.metadata);
}

EpmPeer EpmPeer::from_announce_with_metadata(const DestinationHash& destination_hash, const PeerAnnounceTerms& terms,
                                             const Clock& clock) {
  EpmPeer peer(destination_hash, clock);
  peer.apply_terms(terms);
  peer.autopeered = true;
  return peer;
}

bool EpmPeer::refresh_from_announce_with_metadata(const PeerAnnounceTerms& terms, const Clock& clock) {
  // Only a strictly newer timebase is accepted. With 100 stored, an announce carrying 100 or 99
  // changes nothing, not even last_heard.
  if (peering_timebase >= terms.timebase) return false;
  const auto new_sync_limit = terms.sync_limit ? terms.sync_limit : terms.transfer_limit;
  const std::uint8_t new_peering_cost = terms.peering_cost.value_or(kDefaultPeeringCost);
  // Has to be worked out before apply_terms overwrites the old values. The substitutes for an
  // absent sync limit or peering cost are computed the same way as there, so leaving out an
  // optional term does not count as a change by itself.
  const bool terms_changed = propagation_transfer_limit != terms.transfer_limit ||
                             propagation_sync_limit != new_sync_limit || stamp_cost != terms.stamp_cost ||
                             stamp_cost_flexibility != terms.stamp_cost_flexibility ||
                             peering_cost != new_peering_cost;
  apply_terms(terms);
  // Offers handled under the old terms may turn out differently under the new ones, so the
  // progress mark goes back to zero. mark_offer_generation_processed can only raise it.
  if (terms_changed) processed_offer_generation = 0;
  // A key of value 18 is dropped when the cost rises to 20 but kept when it falls to 16. Without
  // the reset, generate_peering_key would see a key and return without making a stronger one.
  if (peering_key && peering_key->value < peering_cost) peering_key.reset();
  last_heard = now_f64(clock);
  alive = true;
  unreachable_count = 0;
  next_sync_attempt = 0.0;
  sync_backoff = 0.0;
  return true;
}

// Shows that the peer is reachable without bringing new terms. It clears the backoff, but unlike
// an accepted announce it leaves next_sync_attempt where begin_sync put it.
void EpmPeer::heard(const Clock& clock) {
  last_heard = now_f64(clock);
  alive = true;
  unreachable_count = 0;
  sync_backoff = 0.0;
}

void EpmPeer::begin_sync(const Clock& clock) {
  const double now = now_f64(clock);
  syncing = true;
  // The delay is raised before the outcome is known and cleared by sync_complete, heard or an
  // accepted announce. Attempts with none of these in between wait one step, then two, then three,
  // so the delay grows linearly.
  sync_backoff += kSyncBackoffStep;
  last_sync_attempt = now;
  next_sync_attempt = now + sync_backoff;
}

// Ends the sync without judging it: no failure is counted and the peer stays alive, but the
// backoff from begin_sync remains in force.
void EpmPeer::link_closed() { syncing = false; }

void EpmPeer::sync_failed(const Clock& clock) {
  syncing = false;
  // Stops at the maximum instead of wrapping to zero, which would make a long-unreachable peer
  // look healthy.
  if (unreachable_count < UINT32_MAX) ++unreachable_count;
  // A failed sync alone does not mark the peer dead; it must also have been silent for longer than
  // the window. Silence of exactly the window's length still counts as alive.
  if (now_f64(clock) - last_heard > kPeerAliveWindow) alive = false;
}

// Clears the backoff so that the next sync need not wait, but leaves last_heard, alive and
// unreachable_count to heard and the announce path.
void EpmPeer::sync_complete(const Clock& clock) {
  syncing = false;
  last_sync = now_f64(clock);
  next_sync_attempt = 0.0;
  sync_backoff = 0.0;
}

void EpmPeer::add_handled_message(const TransientId& transient_id) { handled_ids.insert(transient_id); }

void EpmPeer::mark_offer_generation_processed(std::uint64_t generation) {
  // Taking the maximum makes late or repeated reports harmless: after 7, a report of 5 leaves 7.
  processed_offer_generation = std::max(processed_offer_generation, generation);
}

bool EpmPeer::generate_peering_key(const std::array<std::uint8_t, 16>& first_hash,
                                   const std::array<std::uint8_t, 16>& second_hash) {
  // Any existing key ends the call, whatever its value; has_usable_peering_key is the test against
  // the current cost.
  if (peering_key) return true;
  std::array<std::uint8_t, 32> material{};
  // The order of the hashes matters: the first fills bytes 0 to 15 and the second 16 to 31, so
  // swapping them gives different material, and a stamp found for one order does not carry over to
  // the other.
  std::copy(first_hash.begin(), first_hash.end(), material.begin());
  std::copy(second_hash.begin(), second_hash.end(), material.begin() + 16);
  // The stamp search takes a cancel flag; this one is never set, so the call blocks until the
  // search itself returns. On failure peering_key stays empty and a later call can try again.
  const std::atomic<bool> never_cancelled{false};
  auto found = generate_stamp_cancellable(material, peering_cost, kPeeringKeyRounds, never_cancelled);
  if (!found) return false;
  peering_key = PeeringKey{found->stamp, static_cast<std::uint32_t>(found->value)};
  return true;
}

bool EpmPeer::has_usable_peering_key() const { return peering_key && peering_key->value >= peering_cost; }

OutboundOfferPolicy OutboundOfferPolicy::from(const EpmPeer& peer) {
  OutboundOfferPolicy policy;
  policy.destination_hash = peer.destination_hash;
  policy.propagation_transfer_limit = peer.propagation_transfer_limit;
  policy.propagation_sync_limit = peer.propagation_sync_limit;
  // Presence and value describe whatever key the peer holds, but the key bytes are copied only
  // when it meets the current cost. A snapshot can therefore report a key as present while its
  // bytes are empty.
  policy.peering_key_present = peer.peering_key.has_value();
  policy.peering_key_value = peer.peering_key ? peer.peering_key->value : 0;
  if (peer.has_usable_peering_key()) policy.peering_key.assign(peer.peering_key->stamp.begin(), peer.peering_key->stamp.end());
  policy.handled_ids = peer.handled_ids;
  policy.peering_timebase = peer.peering_timebase;
  policy.metadata = peer.metadata;
  policy.stamp_cost = peer.stamp_cost;
  policy.stamp_cost_flexibility = peer.stamp_cost_flexibility;
  policy.autopeered = peer.autopeered;
  policy.is_static = peer.is_static;
  if (peer.stamp_cost) {
    // Computed as int so that a flexibility above the cost gives a negative number for max to
    // clamp, not a wrapped one. Cost 16 with flexibility 3 gives 13; cost 2 with flexibility 3
    // gives 0.
    const int flexibility = peer.stamp_cost_flexibility.value_or(kDefaultStampCostFlexibility);
    policy.minimum_stamp_value = static_cast<std::uint8_t>(std::max(0, int{*peer.stamp_cost} - flexibility));
  }
  policy.peering_cost = peer.peering_cost;
  return policy;
}

void OutboundOfferPolicy::apply_to_peer(EpmPeer& peer) const {
  // If an announce refreshed the peer after the snapshot was taken, its timebase is higher and the
  // newer terms and key stand. On equal timebases the snapshot's values are written. The
  // destination hash is not compared, so the caller must pass the matching peer.
  if (peering_timebase >= peer.peering_timebase) {
    peer.peering_timebase = peering_timebase;
    peer.stamp_cost = stamp_cost;
    peer.stamp_cost_flexibility = stamp_cost_flexibility;
    peer.peering_cost = peering_cost;
    peer.propagation_transfer_limit = propagation_transfer_limit;
    peer.propagation_sync_limit = propagation_sync_limit;
    peer.autopeered = autopeered;
    peer.is_static = is_static;
    peer.metadata = metadata;
    // The size test matters because from() leaves the bytes empty for a key below the cost; such a
    // snapshot clears the peer's key.
    if (peering_key_present && peering_key.size() == 32) {
      PeeringKey key;
      std::copy(peering_key.begin(), peering_key.end(), key.stamp.begin());
      key.value = peering_key_value;
      peer.peering_key = key;
    } else {
      peer.peering_key.reset();
    }
  }
  // Done even for an outdated snapshot, since a message that was handled stays handled whatever
  // the terms are.
  peer.handled_ids.insert(handled_ids.begin(), handled_ids.end());
}

// --- the peer file ---------------------------------------------------------------------------------

namespace {

// The position in this table is a shared index: the optional mask, the switch in peer_read_v2 and
// the writer all use it, so a change in order must be made in each. The strings themselves are
// stored in the file.
constexpr std::string_view kPeerFields[] = {
    "version",        "destination_hash",      "last_sync",          "unreachable_count",
    "peering_cost",   "stamp_cost",            "stamp_cost_flexibility", "autopeered",
    "is_static",      "handled_ids",           "peering_timebase",   "propagation_transfer_limit",
    "propagation_sync_limit", "peering_key",   "metadata",           "last_heard",
    "alive"};
// Bit i stands for kPeerFields[i]. Bits 5, 6 and 11 to 14 are the two stamp terms, the two
// transfer limits, the peering key and the metadata, the same fields the writer stores as nil when
// they are empty.
constexpr std::uint64_t kPeerOptionalFields =
    (1u << 5) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14);
constexpr std::uint32_t kPeerFileVersion = 2;
constexpr std::size_t kPeerFileDepth = 1024;

void peer_write_optional_u8(mp::Writer& w, const std::optional<std::uint8_t>& v) {
  if (v) w.uint64(*v); else w.nil();
}

void peer_write_optional_f64(mp::Writer& w, const std::optional<double>& v) {
  if (v) w.f64(*v); else w.nil();
}

// The record as read, before it becomes a peer.
struct StoredPeerV2 {
  std::uint32_t version = 0;
  cvn::Bytes destination_hash;
  double last_sync = 0.0;
  std::uint32_t unreachable_count = 0;
  std::uint8_t peering_cost = 0;
  std::optional<std::uint8_t> stamp_cost;
  std::optional<std::uint8_t> stamp_cost_flexibility;
  bool autopeered = false;
  bool is_static = false;
  std::vector<TransientId> handled_ids;
  double peering_timebase = 0.0;
  std::optional<double> propagation_transfer_limit;
  std::optional<double> propagation_sync_limit;
  std::optional<std::pair<cvn::Bytes, std::uint32_t>> peering_key;
  std::optional<PeerMetadata> metadata;
  double last_heard = 0.0;
  bool alive = false;
};

using codec::RecordReader;
template <class T>
using PeerResult = codec::Result<T>;

PeerResult<std::uint8_t> peer_read_u8(RecordReader& r, std::size_t depth) {
  // The limit handed to read_uint is what allows the narrowing cast below; the two must be changed
  // together.
  auto v = r.read_uint(depth, 255, "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

PeerResult<std::uint32_t> peer_read_u32(RecordReader& r, std::size_t depth) {
  auto v = r.read_uint(depth, UINT32_MAX, "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

PeerResult<std::optional<std::uint8_t>> peer_read_optional_u8(RecordReader& r, std::size_t depth) {
  auto nil = r.take_nil(depth);
  if (!nil) return std::unexpected(nil.error());
  if (*nil) return std::optional<std::uint8_t>();
  auto v = peer_read_u8(r, depth);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint8_t>(*v);
}

PeerResult<std::optional<double>> peer_read_optional_f64(RecordReader& r, std::size_t depth) {
  auto nil = r.take_nil(depth);
  if (!nil) return std::unexpected(nil.error());
  if (*nil) return std::optional<double>();
  auto v = r.read_f64(depth);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

// Ids that are not 32 bytes long are read and left out.
PeerResult<std::vector<TransientId>> peer_read_ids(RecordReader& r, std::size_t depth) {
  auto n = r.read_array_len(depth);
  if (!n) return std::unexpected(n.error());
  std::vector<TransientId> ids;
  // The declared count only drives the loop and is not used to reserve memory, because it comes
  // from the file and may be far larger than the data behind it.
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto id = r.read_byte_string(depth + 1);
    if (!id) return std::unexpected(id.error());
    if (id->size() != 32) continue;
    TransientId t{};
    std::copy(id->begin(), id->end(), t.begin());
    ids.push_back(t);
  }
  return ids;
}

PeerResult<std::optional<std::pair<cvn::Bytes, std::uint32_t>>> peer_read_key(RecordReader& r, std::size_t depth) {
  using Key = std::optional<std::pair<cvn::Bytes, std::uint32_t>>;
  auto nil = r.take_nil(depth);
  if (!nil) return std::unexpected(nil.error());
  if (*nil) return Key();
  auto n = r.read_array_len(depth);
  if (!n) return std::unexpected(n.error());
  // Only the pair's shape is enforced here. The stamp's length is checked in
  // from_bytes_with_handled, where a wrong one costs the key but not the whole peer.
  if (*n != 2) {
    return std::unexpected(codec::RecordError(codec::RecordError::Kind::InvalidLength,
                                              "invalid length, expected a peering key of 2 elements"));
  }
  auto stamp = r.read_byte_string(depth + 1);
  if (!stamp) return std::unexpected(stamp.error());
  auto value = peer_read_u32(r, depth + 1);
  if (!value) return std::unexpected(value.error());
  return Key(std::pair(std::move(*stamp), *value));
}

PeerResult<std::optional<PeerMetadata>> peer_read_metadata(RecordReader& r, std::size_t depth) {
  auto nil = r.take_nil(depth);
  if (!nil) return std::unexpected(nil.error());
  if (*nil) return std::optional<PeerMetadata>();
  auto n = r.read_map_len(depth);
  if (!n) return std::unexpected(n.error());
  PeerMetadata metadata;
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = peer_read_u8(r, depth + 1);
    if (!key) return std::unexpected(key.error());
    auto value = r.read_byte_string(depth + 1);
    if (!value) return std::unexpected(value.error());
    // If a key occurs twice in the file, the later value wins.
    metadata.insert_or_assign(*key, std::move(*value));
  }
  return std::optional<PeerMetadata>(std::move(metadata));
}

PeerResult<StoredPeerV2> peer_read_v2(cvn::ByteSpan bytes) {
  RecordReader r(bytes, kPeerFileDepth);
  StoredPeerV2 rec;
  static constexpr codec::StructShape shape{"StoredPeerV2", kPeerFields};
  // Called with an index into kPeerFields and reads that field's value straight into the record.
  // Fields sit one level below the struct, hence depth 1. The default case is index 16, `alive`.
  auto field = [&](std::size_t i) -> PeerResult<void> {
    constexpr std::size_t d = 1;
    auto store = [](auto& out, auto&& value) -> PeerResult<void> {
      if (!value) return std::unexpected(value.error());
      out = std::move(*value);
      return {};
    };
    switch (i) {
      case 0: return store(rec.version, peer_read_u32(r, d));
      case 1: return store(rec.destination_hash, r.read_byte_string(d));
      case 2: return store(rec.last_sync, r.read_f64(d));
      case 3: return store(rec.unreachable_count, peer_read_u32(r, d));
      case 4: return store(rec.peering_cost, peer_read_u8(r, d));
      case 5: return store(rec.stamp_cost, peer_read_optional_u8(r, d));
      case 6: return store(rec.stamp_cost_flexibility, peer_read_optional_u8(r, d));
      case 7: return store(rec.autopeered, r.read_bool(d));
      case 8: return store(rec.is_static, r.read_bool(d));
      case 9: return store(rec.handled_ids, peer_read_ids(r, d));
      case 10: return store(rec.peering_timebase, r.read_f64(d));
      case 11: return store(rec.propagation_transfer_limit, peer_read_optional_f64(r, d));
      case 12: return store(rec.propagation_sync_limit, peer_read_optional_f64(r, d));
      case 13: return store(rec.peering_key, peer_read_key(r, d));
      case 14: return store(rec.metadata, peer_read_metadata(r, d));
      case 15: return store(rec.last_heard, r.read_f64(d));
      default: return store(rec.alive, r.read_bool(d));
    }
  };
  if (auto ok = r.read_struct(0, shape, kPeerOptionalFields, field); !ok) return std::unexpected(ok.error());
  return rec;
}

DestinationHash peer_hash_of(const cvn::Bytes& bytes) {
  DestinationHash h{};
  // The input must be 16 bytes long, which both callers check first; a longer one would be copied
  // past the end of the array.
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

// The older nine-element form: hash, last sync, unreachable count, peering cost, stamp cost,
// flexibility, autopeered, static, handled ids.
std::optional<EpmPeer> peer_read_nine(cvn::ByteSpan bytes, const Clock& clock) {
  RecordReader r(bytes, kPeerFileDepth);
  auto n = r.read_array_len(0);
  if (!n || *n != 9) return std::nullopt;
  auto hash = r.read_byte_string(1);
  if (!hash || hash->size() != 16) return std::nullopt;
  auto last_sync = r.read_f64(1);
  if (!last_sync) return std::nullopt;
  auto unreachable = peer_read_u32(r, 1);
  if (!unreachable) return std::nullopt;
  auto peering_cost = peer_read_u8(r, 1);
  if (!peering_cost) return std::nullopt;
  auto stamp_cost = peer_read_optional_u8(r, 1);
  if (!stamp_cost) return std::nullopt;
  auto flexibility = peer_read_optional_u8(r, 1);
  if (!flexibility) return std::nullopt;
  auto autopeered = r.read_bool(1);
  if (!autopeered) return std::nullopt;
  auto is_static = r.read_bool(1);
  if (!is_static) return std::nullopt;
  auto ids = peer_read_ids(r, 1);
  if (!ids) return std::nullopt;
  // This form stores no terms beyond the costs and no key, metadata or last_heard. Those keep the
  // values a new peer has, so last_heard becomes the time of loading.
  EpmPeer peer(peer_hash_of(*hash), clock);
  peer.last_sync = *last_sync;
  peer.unreachable_count = *unreachable;
  peer.peering_cost = *peering_cost;
  peer.stamp_cost = *stamp_cost;
  peer.stamp_cost_flexibility = *flexibility;
  peer.autopeered = *autopeered;
  peer.is_static = *is_static;
  peer.handled_ids.insert(ids->begin(), ids->end());
  return peer;
}

}  // namespace

cvn::Bytes EpmPeer::to_bytes_with_handled() const {
  std::vector<TransientId> ids(handled_ids.begin(), handled_ids.end());
  // The set's own order is not relied on; sorting makes the same ids come out in the same byte
  // order each time.
  std::sort(ids.begin(), ids.end());
  mp::Writer w;
  // The count must equal the number of name and value pairs written below, or a reader will
  // misjudge where the map ends. A new field needs this number, the table and the reader changed
  // together.
  w.map_header(17);
  w.str(kPeerFields[0]).uint64(kPeerFileVersion);
  w.str(kPeerFields[1]);
  codec::write_byte_array(w, destination_hash);
  w.str(kPeerFields[2]).f64(last_sync);
  w.str(kPeerFields[3]).uint64(unreachable_count);
  w.str(kPeerFields[4]).uint64(peering_cost);
  w.str(kPeerFields[5]);
  peer_write_optional_u8(w, stamp_cost);
  w.str(kPeerFields[6]);
  peer_write_optional_u8(w, stamp_cost_flexibility);
  w.str(kPeerFields[7]).boolean(autopeered);
  w.str(kPeerFields[8]).boolean(is_static);
  w.str(kPeerFields[9]).array_header(static_cast<std::uint32_t>(ids.size()));
  for (const auto& id : ids) codec::write_byte_array(w, id);
  w.str(kPeerFields[10]).f64(peering_timebase);
  w.str(kPeerFields[11]);
  peer_write_optional_f64(w, propagation_transfer_limit);
  w.str(kPeerFields[12]);
  peer_write_optional_f64(w, propagation_sync_limit);
  w.str(kPeerFields[13]);
  if (peering_key) {
    w.array_header(2);
    codec::write_byte_array(w, peering_key->stamp);
    w.uint64(peering_key->value);
  } else {
    w.nil();
  }
  w.str(kPeerFields[14]);
  if (metadata) {
    w.map_header(static_cast<std::uint32_t>(metadata->size()));
    for (const auto& [key, value] : *metadata) {
      w.uint64(key);
      codec::write_byte_array(w, value);
    }
  } else {
    w.nil();
  }
  w.str(kPeerFields[15]).f64(last_heard);
  w.str(kPeerFields[16]).boolean(alive);
  return w.take();
}

std::optional<EpmPeer> EpmPeer::from_bytes_with_handled(cvn::ByteSpan bytes, const Clock& clock) {
  auto rec = peer_read_v2(bytes);
  // The older form is tried only when the bytes cannot be read as a named-field record. One that
  // reads well but carries another version or a hash that is not 16 bytes is refused outright.
  if (!rec) return peer_read_nine(bytes, clock);
  if (rec->version != kPeerFileVersion || rec->destination_hash.size() != 16) return std::nullopt;
  EpmPeer peer(peer_hash_of(rec->destination_hash), clock);
  peer.last_sync = rec->last_sync;
  peer.unreachable_count = rec->unreachable_count;
  peer.peering_cost = rec->peering_cost;
  peer.stamp_cost = rec->stamp_cost;
  peer.stamp_cost_flexibility = rec->stamp_cost_flexibility;
  peer.autopeered = rec->autopeered;
  peer.is_static = rec->is_static;
  peer.handled_ids.insert(rec->handled_ids.begin(), rec->handled_ids.end());
  peer.peering_timebase = rec->peering_timebase;
  peer.propagation_transfer_limit = rec->propagation_transfer_limit;
  peer.propagation_sync_limit = rec->propagation_sync_limit;
  // A key of the wrong length is dropped and the rest of the peer is kept, so generate_peering_key
  // can make a new one.
  if (rec->peering_key && rec->peering_key->first.size() == 32) {
    PeeringKey key;
    std::copy(rec->peering_key->first.begin(), rec->peering_key->first.end(), key.stamp.begin());
    key.value = rec->peering_key->second;
    peer.peering_key = key;
  }
  peer.metadata = std::move(rec->metadata);
  // Replaces the current time set by the constructor, so that loading a file does not make a
  // long-silent peer look recently heard.
  peer.last_heard = rec->last_heard;
  peer.alive = rec->alive;
  return peer;
}

}  // namespace epistra::message
