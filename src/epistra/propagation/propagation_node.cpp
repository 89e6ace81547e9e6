/*
 * Keeps an in-memory index of stored messages, and the path of each one's object, in step with a
 * locked store on disk. Opening the store fills both tables; afterwards messages leave in two
 * stages. A retirement plan retires objects on disk and records their paths in a set shared with
 * the node, which hides them from the counting and lookup queries at once. The next maintenance
 * call then removes them from the tables before it plans further retirements. Peer records are
 * separate files in the store root, read and written on demand.
 */
#include "epistra/propagation/propagation_node.hpp"

#include <algorithm>
#include <limits>

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/msgpack.hpp"
#include "epistra/message/message.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/migration.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::propagation {

namespace {

namespace file = cvn::platform::file;
namespace store = relay::propagation_store_v2;
namespace store_path = relay::store_path;
namespace strict = cvn::identity::persistence::strict;
using message::TransientId;

std::uint64_t node_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Stopping at zero matters for the byte totals: a wrapped total would look enormous and make
// plan_retirement discard everything.
std::uint64_t node_saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// The manifest has one id, so it fills both id fields of the entry.
message::PropagationEntry index_entry_of(const relay::propagation_store_v2::EntryManifest& m) {
  message::PropagationEntry entry;
  entry.transient_id = m.transient_id;
  entry.secondary_id = m.transient_id;
  entry.destination_hash = m.destination;
  entry.received = m.stored_at;
  entry.size = m.size;
  entry.stamp_value = m.stamp_value;
  entry.stamped = m.stamped;
  return entry;
}

bool RetiredEntries::contains(const std::string& object) const {
  std::lock_guard guard(mu_);
  return paths_.contains(object);
}

// Returns false for a path already present and leaves the generation alone, so a repeated
// retirement does not look like a change.
bool RetiredEntries::insert(const std::string& object) {
  std::lock_guard guard(mu_);
  if (!paths_.insert(object).second) return false;
  // The relaxed load is enough because the mutex already orders inserts. At its maximum the
  // counter stays put instead of wrapping back to values used before.
  auto current = generation_.load(std::memory_order_relaxed);
  if (current != std::numeric_limits<std::uint64_t>::max()) generation_.store(current + 1, std::memory_order_release);
  return true;
}

// Empties the set but keeps the generation, so the value never falls on a reap. Whoever takes the
// paths must also remove them from the index, or the retired messages would show up again.
std::unordered_set<std::string> RetiredEntries::take() {
  std::lock_guard guard(mu_);
  return std::exchange(paths_, {});
}

bool RetiredEntries::empty() const {
  std::lock_guard guard(mu_);
  return paths_.empty();
}

// Stops at the first failure. Objects handled before it stay retired and recorded, so running the
// plan again skips them and resumes with the one that failed. The lock is taken per object, which
// lets other plans run in between.
std::expected<void, IoError> PropagationRetirementPlan::persist(const strict::DurableOps& ops) const {
  for (const auto& object : objects_) {
    // Another plan may have retired it since this one was made; the store is asked once per path.
    std::lock_guard persisting(retired_->persist_mu_);
    if (retired_->contains(object)) continue;
    if (auto r = store::retire_object(object, ops); !r) return r;
    // Recorded only after the store has succeeded, so a message is not hidden while its retirement
    // could still fail.
    retired_->insert(object);
  }
  return {};
}

// Chooses ids without changing the index. Everything expired goes first, then the entries of
// greatest culling weight until the rest fits. With 150 bytes stored, a limit of 100 and 20 bytes
// expired, 130 remain; dropping a heaviest entry of 40 leaves 90 and ends the loop.
std::vector<TransientId> plan_retirement(const message::PropagationStore& index, double now,
                                         std::uint64_t message_expiry, std::uint64_t storage_limit) {
  struct Candidate {
    TransientId id;
    double weight;
    std::uint64_t size;
  };
  std::vector<TransientId> retire;
  std::vector<Candidate> candidates;
  candidates.reserve(index.entries.size());
  std::uint64_t remaining = index.total_bytes;
  const double cutoff = now - static_cast<double>(message_expiry);
  for (const auto& [id, entry] : index.entries) {
    // The comparison is strict: with now at 1000 and an expiry of 300, an entry received at 699 is
    // retired and one received at 700 is kept.
    if (cutoff > entry.received) {
      retire.push_back(id);
      remaining = node_saturating_sub(remaining, entry.size);
    } else {
      candidates.push_back({id, index.culling_weight(entry, now), entry.size});
    }
  }
  // A stable sort keeps entries of equal weight in the order the index gave them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.weight > b.weight; });
  for (const auto& c : candidates) {
    // Tested before each removal, so a store already within its limit loses only expired entries.
    if (remaining <= storage_limit) break;
    retire.push_back(c.id);
    remaining = node_saturating_sub(remaining, c.size);
  }
  return retire;
}

// Takes over the store lock and leaves the index empty; with_storage does the loading.
PropagationNode::PropagationNode(const PropagationNodeSettings& settings, const message::DestinationHash& own_destination,
                                 std::string root, cvn::platform::FileLock lock, const cvn::platform::Clock& clock)
    : root_(std::move(root)), lock_(std::move(lock)), settings_(settings), own_destination_(own_destination),
      clock_(&clock) {}

// Opens the store and builds the index from its objects. One object that fails to load fails the
// whole opening, so a node is never returned with part of its messages silently absent.
std::expected<PropagationNode, IoError> PropagationNode::with_storage(const PropagationNodeSettings& settings,
                                                                      const message::DestinationHash& own_destination,
                                                                      std::string_view store_path,
                                                                      const cvn::platform::Clock& clock,
                                                                      const strict::DurableOps& ops) {
  auto opened = store::migration::open_locked_store(store_path, ops);
  if (!opened) return std::unexpected(opened.error());
  PropagationNode node(settings, own_destination, std::move(opened->v2), std::move(opened->lock), clock);
  // Must precede the listing below, so that the index is built from the store as it stands after
  // deletions are reconciled.
  if (auto r = store::reconcile_deletions(node.root_, ops); !r) return std::unexpected(r.error());

  const std::string objects = store_path::join(node.root_, store::kObjectsDir);
  auto names = file::list_dir(objects);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (store_path::extension(name) != "active") continue;
    if (auto r = node.load_indexed_object(store_path::join(objects, name)); !r) return std::unexpected(r.error());
  }
  // A store that already holds messages starts at local generation 1, which offer_generation adds
  // to the retirement count.
  if (!node.index_.entries.empty()) node.local_generation_ = 1;
  return node;
}

std::expected<void, IoError> PropagationNode::load_indexed_object(const std::string& index) {
  auto object = store::indexed_object(index);
  if (!object) return std::unexpected(object.error());
  auto deletion = store::deletion_path(*object);
  if (!deletion) return std::unexpected(deletion.error());
  // An object with a deletion record is skipped as a success. Only NotFound lets loading go on;
  // any other error is returned, since guessing could bring a deleted message back.
  if (auto st = file::lstat(*deletion); st) return {};
  else if (st.error().kind() != IoError::Kind::NotFound) return std::unexpected(st.error());

  auto read = store::read_manifest(*object);
  if (!read) return std::unexpected(read.error());
  const auto& m = read->manifest;
  if (auto r = store::check_committed_on_load(*object, m); !r) return std::unexpected(r.error());
  // Both tables hold one entry per id, so a second object with the same id could not be tracked
  // and is reported as an error.
  if (index_.entries.contains(m.transient_id) || object_paths_.contains(m.transient_id)) {
    return std::unexpected(IoError(IoError::Kind::Other, std::string(kDuplicateRelayTid)));
  }
  const message::PropagationEntry entry = index_entry_of(m);
  object_paths_.emplace(m.transient_id, std::move(*object));
  index_.insert_admitted(entry);
  return {};
}

// The name is derived from the destination alone, so each peer has one file and saving again
// replaces it.
std::string PropagationNode::peer_path(const message::DestinationHash& destination) const {
  return store_path::join(root_, cvn::platform::hex::encode(destination) + "." + std::string(kPeerFileExtension));
}

// Forgets handled ids the node no longer holds, retired ones included, so a peer's set does not
// keep growing with messages that are gone. Only the peer passed in changes, not its file.
void PropagationNode::prune_handled(message::EpmPeer& peer) const {
  std::erase_if(peer.handled_ids, [this](const TransientId& id) { return !contains(id); });
}

// Loads what it can: files that are unreadable, over the size bound or undecodable are passed
// over. A root that cannot be listed gives an empty result, which the caller cannot tell from
// having no peers.
std::vector<message::EpmPeer> PropagationNode::load_peers() const {
  std::vector<message::EpmPeer> peers;
  auto names = file::list_dir(root_);
  if (!names) return peers;
  for (const auto& name : *names) {
    if (store_path::extension(name) != kPeerFileExtension) continue;
    auto bytes = cvn::identity::persistence::read_file_bounded(store_path::join(root_, name), kPeerFileBound);
    if (!bytes || !*bytes) continue;
    auto peer = message::EpmPeer::from_bytes_with_handled(**bytes, *clock_);
    if (!peer) continue;
    prune_handled(*peer);
    peers.push_back(std::move(*peer));
  }
  return peers;
}

// An absent record and an unusable one both give nullopt. Pruning affects the returned copy; the
// file keeps the old ids until save_peer writes it.
std::optional<message::EpmPeer> PropagationNode::load_peer(const message::DestinationHash& destination) const {
  auto bytes = cvn::identity::persistence::read_file_bounded(peer_path(destination), kPeerFileBound);
  if (!bytes || !*bytes) return std::nullopt;
  auto peer = message::EpmPeer::from_bytes_with_handled(**bytes, *clock_);
  if (peer) prune_handled(*peer);
  return peer;
}

std::expected<void, IoError> PropagationNode::save_peer(const message::EpmPeer& peer) const {
  const cvn::Bytes bytes = peer.to_bytes_with_handled();
  // Writing nothing would replace a good record with one that no longer loads.
  if (bytes.empty()) return std::unexpected(IoError(IoError::Kind::Other, std::string(kEmptyPeerRecord)));
  if (auto r = strict::durable_write(peer_path(peer.destination_hash), bytes); !r) {
    return std::unexpected(store::err(r.error()));
  }
  return {};
}

// The sync session goes first and is gone even if the unlink fails. A missing file counts as
// success, so the call can be repeated.
std::expected<void, IoError> PropagationNode::delete_peer(const message::DestinationHash& destination) {
  sync_sessions_.erase(destination);
  if (auto r = file::unlink(peer_path(destination)); !r && r.error().kind() != IoError::Kind::NotFound) return r;
  return {};
}

// Retirement is tracked by object path, so the id is translated first; an id without a path is
// never retired.
bool PropagationNode::retired(const TransientId& transient_id) const {
  auto it = object_paths_.find(transient_id);
  return it != object_paths_.end() && retired_->contains(it->second);
}

// With nothing retired the index size is the answer; otherwise every entry is checked, because
// retired ones remain in the index until reaped.
std::uint64_t PropagationNode::message_count() const {
  if (retired_->empty()) return index_.entries.size();
  std::uint64_t n = 0;
  for (const auto& [id, entry] : index_.entries) n += retired(id) ? 0 : 1;
  return n;
}

// Adds up the visible entries instead of using index_.total_bytes, which still includes messages
// retired since the last reap.
std::uint64_t PropagationNode::total_size() const {
  const bool any_retired = !retired_->empty();
  std::uint64_t total = 0;
  for (const auto& [id, entry] : index_.entries) {
    if (!any_retired || !retired(id)) total = node_saturating_add(total, entry.size);
  }
  return total;
}

std::uint64_t PropagationNode::unhandled_message_count(const message::HandledIds& handled) const {
  // Asked once up front, so the usual case with nothing retired avoids a path lookup and a lock
  // for each entry.
  const bool any_retired = !retired_->empty();
  std::uint64_t n = 0;
  for (const auto& [id, entry] : index_.entries) {
    if (handled.contains(id) || (any_retired && retired(id))) continue;
    ++n;
  }
  return n;
}

bool PropagationNode::contains(const TransientId& transient_id) const {
  return index_.entries.contains(transient_id) && !retired(transient_id);
}

// Checks retirement only, so an id the node has never seen gives true here but false from
// contains.
bool PropagationNode::eligible(const TransientId& transient_id) const { return !retired(transient_id); }

void PropagationNode::ignore_destination(const message::DestinationHash& destination) {
  index_.ignored_destinations.insert(destination);
}

void PropagationNode::prioritise_destination(const message::DestinationHash& destination) {
  index_.prioritised_destinations.insert(destination);
}

// Retirement plans run without calling the node, so their shared counter is added in; a newly
// retired object thereby changes this value too.
std::uint64_t PropagationNode::offer_generation() const {
  return node_saturating_add(retired_->generation(), local_generation_);
}

// Still gives the path of a retired message until it is reaped. The result is a copy and outlives
// changes to the table.
std::optional<std::string> PropagationNode::object_path(const TransientId& transient_id) const {
  auto it = object_paths_.find(transient_id);
  if (it == object_paths_.end()) return std::nullopt;
  return it->second;
}

// Only plans; nothing is retired until the caller persists the result. Reaping comes first so that
// total_bytes no longer counts retired messages, which would otherwise push live ones out to meet
// the storage limit.
PropagationRetirementPlan PropagationNode::plan_maintenance() {
  reap_retired();
  const auto ids =
      plan_retirement(index_, message::now_f64(*clock_), settings_.message_expiry, settings_.storage_limit);
  std::vector<std::string> objects;
  objects.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = object_paths_.find(id);
    // Another plan may have retired an object since the reap above.
    if (it == object_paths_.end() || retired_->contains(it->second)) continue;
    objects.push_back(it->second);
  }
  return PropagationRetirementPlan(std::move(objects), retired_);
}

// The taken set holds paths while the tables are keyed by id, so the whole path table is walked.
// Paths retired after the take wait for the next reap.
void PropagationNode::reap_retired() {
  const auto taken = retired_->take();
  if (taken.empty()) return;
  for (auto it = object_paths_.begin(); it != object_paths_.end();) {
    if (!taken.contains(it->second)) {
      ++it;
      continue;
    }
    if (auto entry = index_.entries.find(it->first); entry != index_.entries.end()) {
      // The size has to be subtracted before the erase, which invalidates the entry.
      index_.total_bytes = node_saturating_sub(index_.total_bytes, entry->second.size);
      index_.entries.erase(entry);
    }
    it = object_paths_.erase(it);
  }
}

// The callback answers true for ids the node does not hold, and a retired message counts as not
// held.
std::expected<PnOfferEvaluation, PnOfferError> PropagationNode::evaluate_offer_request(
    cvn::ByteSpan body, const std::array<std::uint8_t, 16>& first_hash,
    const std::array<std::uint8_t, 16>& identity_hash) const {
  return propagation_offer::evaluate(body, first_hash, identity_hash, settings_.peering_cost,
                                     static_cast<std::size_t>(settings_.sync_transfer_limit),
                                     [this](const TransientId& id) { return !contains(id); });
}

// The MessagePack type tells the outcomes apart: a boolean for all or none, an array of binary ids
// for a selection, and a bare integer code for the error kinds. Unknown falls through to a
// default-constructed value.
cvn::Bytes PropagationNode::encode_offer_response(const OfferResponse& response) {
  using cvn::platform::msgpack::Value;
  using Kind = OfferResponse::Kind;
  switch (response.kind()) {
    case Kind::AllWanted:
      return message::encode_value(Value(true));
    case Kind::NoneWanted:
      return message::encode_value(Value(false));
    case Kind::WantedIds: {
      Value::Array ids;
      ids.reserve(response.ids().size());
      for (const auto& id : response.ids()) ids.push_back(Value::bin(id));
      return message::encode_value(Value(std::move(ids)));
    }
    case Kind::NoIdentity:
      return message::encode_value(Value(0xF0));
    case Kind::Refused:
      return message::encode_value(Value(0xF1));
    case Kind::InvalidPeeringKey:
      return message::encode_value(Value(0xF3));
    case Kind::BusyOrThrottled:
      return message::encode_value(Value(0xF6));
    case Kind::InvalidData:
      return message::encode_value(Value(0xF4));
    case Kind::CodeF5:
      return message::encode_value(Value(0xF5));
    case Kind::Unknown:
      break;
  }
  return message::encode_value(Value());
}

}  // namespace epistra::propagation
