// The relay node of the message daemon: the crash-safe relay store it holds locked, the index of
// its committed objects, the relay peers' files beside them, maintenance planned under the node's
// lock and carried out outside it, counts, and the reply to an inbound "/offer". Owned by
// epistra_propagation; the daemon's runner, the sync task, the request handlers and the relay
// ingress share one node behind one mutex (`SharedPropagationNode`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/message/peer.hpp"
#include "epistra/message/propagation.hpp"
#include "epistra/propagation/propagation_offer.hpp"
#include "epistra/propagation/sync.hpp"

namespace epistra::relay::propagation_store_v2 {
struct EntryManifest;
}  // namespace epistra::relay::propagation_store_v2

namespace epistra::propagation {

using cvn::platform::IoError;

// The relay index's entry for a stored object, from its committed manifest (an object loaded at
// start and one just admitted are indexed alike).
message::PropagationEntry index_entry_of(const relay::propagation_store_v2::EntryManifest& manifest);

class AdmissionReservation;
struct ValidatedOpaquePropagationBlob;
struct PropagationAdmission;
struct PropagationStoreWritePlan;
struct PersistedPropagationStoreWrite;

// A peer file is read whole up to this size; a larger one is passed over like an unreadable one.
inline constexpr std::uint64_t kPeerFileBound = 64ULL * 1024 * 1024;
inline constexpr std::string_view kPeerFileExtension = "peer";
inline constexpr std::string_view kDuplicateRelayTid = "duplicate relay TID";
inline constexpr std::string_view kEmptyPeerRecord = "peer record encoding is empty";

struct PropagationNodeSettings {
  std::uint64_t storage_limit = 0;     // bytes that maintenance culls down to
  std::uint64_t message_expiry = 0;    // seconds after which a relayed message is retired
  std::uint64_t max_message_size = 0;  // largest stamped blob that admission accepts
  std::uint64_t sync_transfer_limit = 0;  // byte limit of one inbound sync
  std::uint8_t minimum_stamp_value = 0;
  std::uint8_t peering_cost = 0;  // 0 lets offers without a key through
};

// Objects retired from the store whose index entries are still present, shared by the node and
// every plan that retires or serves objects outside the node's lock. Lock order: node, then this.
class RetiredEntries {
 public:
  bool contains(const std::string& object) const;
  // True when the path was new; the generation then rises by one (saturating).
  bool insert(const std::string& object);
  // Empties the set and returns what it held; the generation stays.
  std::unordered_set<std::string> take();
  bool empty() const;
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  friend class PropagationRetirementPlan;

  // Held by a plan across one path's check, retirement and insertion, so that plans persisted at
  // the same time still retire each path once. Taken before `mu_`, never under the node's lock.
  std::mutex persist_mu_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> paths_;
  std::atomic<std::uint64_t> generation_{0};
};

// Object paths to retire, carried out on the blocking pool without the node's lock.
class PropagationRetirementPlan {
 public:
  PropagationRetirementPlan(std::vector<std::string> objects, std::shared_ptr<RetiredEntries> retired)
      : objects_(std::move(objects)), retired_(std::move(retired)) {}

  const std::vector<std::string>& objects() const { return objects_; }
  bool empty() const { return objects_.empty(); }

  // Retires each path not yet retired, in order; stops at the first failure, keeping the earlier.
  std::expected<void, IoError> persist(
      const cvn::identity::persistence::strict::DurableOps& ops =
          cvn::identity::persistence::strict::DurableOps::system()) const;

 private:
  std::vector<std::string> objects_;
  std::shared_ptr<RetiredEntries> retired_;
};

// One wanted message of a "/get" reply: where it is stored, its stored size (stamp included) and
// whether its last 32 bytes are the node's stamp, which the client is not sent.
struct PlannedRead {
  std::string object;
  std::uint64_t size = 0;
  bool stamped = false;
};

// The file work of one get request, carried out on a "/get" worker without the node's lock: the
// had messages retired first, then as many wanted ones read as fit the bound and the size limit.
class GetServePlan {
 public:
  GetServePlan(std::optional<double> limit_bytes, std::vector<PlannedRead> reads, PropagationRetirementPlan retirement)
      : limit_bytes_(limit_bytes), reads_(std::move(reads)), retirement_(std::move(retirement)) {}

  const std::optional<double>& limit_bytes() const { return limit_bytes_; }
  const std::vector<PlannedRead>& reads() const { return reads_; }
  const PropagationRetirementPlan& retirement() const { return retirement_; }

  // The reply (nil when the bound is under 5 or the retirement or the reply's memory fails) and
  // how many messages it carries.
  std::pair<cvn::Bytes, std::uint64_t> serve_with_count_bounded(
      std::uint64_t reply_bound, const cvn::identity::persistence::strict::DurableOps& ops =
                                     cvn::identity::persistence::strict::DurableOps::system()) const;

 private:
  std::optional<double> limit_bytes_;
  std::vector<PlannedRead> reads_;
  PropagationRetirementPlan retirement_;
};

// What planning decided: a reply ready now (nil, or the list of ids) or file work to serve.
class GetRequestAction {
 public:
  static GetRequestAction ready(cvn::Bytes reply) { return GetRequestAction(std::move(reply)); }
  static GetRequestAction serve(GetServePlan plan) { return GetRequestAction(std::move(plan)); }

  bool is_ready() const { return std::holds_alternative<cvn::Bytes>(action_); }
  const cvn::Bytes* ready_reply() const { return std::get_if<cvn::Bytes>(&action_); }
  const GetServePlan* plan() const { return std::get_if<GetServePlan>(&action_); }

  // Runs without the node's lock. A ready reply longer than the bound becomes nil.
  std::pair<cvn::Bytes, std::uint64_t> into_response_with_served_count_bounded(
      std::uint64_t reply_bound, const cvn::identity::persistence::strict::DurableOps& ops =
                                     cvn::identity::persistence::strict::DurableOps::system()) &&;

 private:
  explicit GetRequestAction(std::variant<cvn::Bytes, GetServePlan> action) : action_(std::move(action)) {}
  std::variant<cvn::Bytes, GetServePlan> action_;
};

// One held message as outbound sync saw it at snapshot time.
struct SyncOfferCandidateSnapshot {
  message::TransientId transient_id{};
  double weight = 0.0;  // culling weight at the snapshot's time
  std::uint64_t size = 0;
  std::uint8_t stamp_value = 0;
};

// What the selection of one peer's offer needs, taken under the node's lock and used without it.
struct SyncOfferPreparationSnapshot {
  message::OutboundOfferPolicy policy;
  std::vector<SyncOfferCandidateSnapshot> candidates;  // every message not retired
  std::optional<std::string> peer_file;
  std::uint64_t offer_generation = 0;
  const cvn::platform::Clock* clock = nullptr;  // for reading the peer file; outlives the snapshot
};

struct PreparedSyncOffer {
  message::OutboundOfferPolicy policy;
  std::vector<message::TransientId> offered;   // in offer order
  std::vector<message::TransientId> terminal;  // messages the peer will never take
  std::uint64_t offer_generation = 0;
  bool complete = true;  // false: the sync limit left something out
};

struct InstalledSyncOffer {
  SyncOffer offer;
  std::vector<message::TransientId> terminal;
  std::uint64_t offer_generation = 0;
  bool complete = true;
};

// Where one held message is, for reading it off the node's lock when it is transferred.
struct PlannedMessageRead {
  std::string object;
  message::TransientId transient_id{};
};

// Picks the offer from a snapshot: the peer's handled ids (the policy's and its file's) passed
// over, messages it can never take made terminal, the rest lightest first within its sync limit.
// Touches no node state.
PreparedSyncOffer prepare_sync_offer_snapshot(const SyncOfferPreparationSnapshot& snapshot);

namespace propagation_node {
// Reads each planned object with the store's validated read (at most 134,217,727 bytes), leaving
// out every read that fails; runs without the node's lock.
std::vector<std::pair<message::TransientId, cvn::Bytes>> read_planned_messages(
    const std::vector<PlannedMessageRead>& plans);
}  // namespace propagation_node

// The transient ids maintenance retires, in order: expired entries first (older than
// `message_expiry`, strictly), then the heaviest while the bytes left exceed `storage_limit`.
std::vector<message::TransientId> plan_retirement(const message::PropagationStore& index, double now,
                                                  std::uint64_t message_expiry, std::uint64_t storage_limit);

class PropagationNode {
 public:
  // Opens the store at `store_path` (locked for the node's life), completes interrupted
  // retirements and loads every committed object. Fails with the first error, or "duplicate relay TID".
  // The node reads `clock` for maintenance and peer files, so it must outlive the node.
  static std::expected<PropagationNode, IoError> with_storage(
      const PropagationNodeSettings& settings, const message::DestinationHash& own_destination,
      std::string_view store_path, const cvn::platform::Clock& clock = cvn::platform::system_clock(),
      const cvn::identity::persistence::strict::DurableOps& ops =
          cvn::identity::persistence::strict::DurableOps::system());

  // The open's step for one "<transient id hex>.active" file: indexes the object it names unless a
  // retirement of it is pending.
  std::expected<void, IoError> load_indexed_object(const std::string& index);

  // Every readable and decodable peer file, handled ids cut to the messages still held.
  std::vector<message::EpmPeer> load_peers() const;
  std::optional<message::EpmPeer> load_peer(const message::DestinationHash& destination) const;
  std::expected<void, IoError> save_peer(const message::EpmPeer& peer) const;
  // Forgets the peer's sync session, then removes its file; no file is success.
  std::expected<void, IoError> delete_peer(const message::DestinationHash& destination);
  std::string peer_path(const message::DestinationHash& destination) const;

  std::uint64_t message_count() const;
  std::uint64_t total_size() const;
  std::uint64_t unhandled_message_count(const message::HandledIds& handled) const;
  bool contains(const message::TransientId& transient_id) const;
  // False only for an id whose object is retired.
  bool eligible(const message::TransientId& transient_id) const;
  void ignore_destination(const message::DestinationHash& destination);
  void prioritise_destination(const message::DestinationHash& destination);
  std::uint64_t offer_generation() const;

  // Reaps, then plans expiry and weight culling.
  PropagationRetirementPlan plan_maintenance();
  // Drops the index entries of retired objects.
  void reap_retired();

  // `identity_hash`: the offering peer's identity, the second half of the peering-key material.
  std::expected<PnOfferEvaluation, PnOfferError> evaluate_offer_request(
      cvn::ByteSpan body, const std::array<std::uint8_t, 16>& first_hash,
      const std::array<std::uint8_t, 16>& identity_hash) const;
  static cvn::Bytes encode_offer_response(const OfferResponse& response);

  // Plans the reply to a "/get" body from `requester` (the delivery destination its link
  // identified), who learns nothing of messages addressed elsewhere.
  GetRequestAction handle_get_request_bounded(cvn::ByteSpan body, const message::DestinationHash& requester,
                                              std::uint64_t reply_bound) const;

  // The policy of the peer's record, or the defaults for a destination without one.
  message::OutboundOfferPolicy outbound_offer_policy(const message::DestinationHash& peer) const;
  // Snapshot, selection and install here, repeated until the install holds; terminal ids are
  // then written to the peer's file (a failure is logged, the offer returned all the same). The
  // selection runs under whatever lock the caller holds: `SharedPropagationNode` runs it outside.
  SyncOffer prepare_sync_offer(const message::DestinationHash& peer);
  SyncOffer prepare_sync_offer_with_policy(const message::OutboundOfferPolicy& policy);
  SyncOfferPreparationSnapshot snapshot_sync_offer_preparation(const message::OutboundOfferPolicy& policy) const;
  // Nothing when a message was committed or retired since the snapshot, or an offered one is gone.
  std::optional<InstalledSyncOffer> install_prepared_sync_offer(const PreparedSyncOffer& prepared);
  std::expected<void, IoError> persist_peer_handled(const message::OutboundOfferPolicy& policy,
                                                    const std::vector<message::TransientId>& terminal) const;
  // Writes the terminal ids of an installed offer to the peer's file, logging a failure.
  void settle_terminal(const message::OutboundOfferPolicy& policy, const std::vector<message::TransientId>& terminal) const;
  void complete_sync(const message::DestinationHash& peer);
  std::vector<PlannedMessageRead> plan_message_reads(const std::vector<message::TransientId>& transient_ids) const;

  // Relay admission (propagation_admission.cpp): planned and committed under the node's mutex, the
  // write in between without it.
  PropagationAdmission plan_opaque_admission(const ValidatedOpaquePropagationBlob& blob);
  std::optional<PropagationStoreWritePlan> plan_accept_stamped_propagated_blob(cvn::ByteSpan message,
                                                                               cvn::ByteSpan stamp,
                                                                               std::uint8_t expected_stamp_value);
  bool commit_store_write(PersistedPropagationStoreWrite write);
  void abort_store_write(const message::TransientId& transient_id, std::uint64_t size);
  std::uint64_t reserved_bytes() const { return reserved_bytes_; }
  std::size_t reservation_count() const { return reserved_ids_.size(); }

  const PropagationNodeSettings& settings() const { return settings_; }
  const message::DestinationHash& own_destination() const { return own_destination_; }
  const std::string& store_root() const { return root_; }
  const message::PropagationStore& index() const { return index_; }
  const std::shared_ptr<RetiredEntries>& retired_entries() const { return retired_; }
  std::optional<std::string> object_path(const message::TransientId& transient_id) const;
  std::unordered_map<message::DestinationHash, SyncSession, cvn::crypto::KeyedHash>& sync_sessions() {
    return sync_sessions_;
  }

 private:
  PropagationNode(const PropagationNodeSettings& settings, const message::DestinationHash& own_destination,
                  std::string root, cvn::platform::FileLock lock, const cvn::platform::Clock& clock);

  bool retired(const message::TransientId& transient_id) const;
  void prune_handled(message::EpmPeer& peer) const;

  message::PropagationStore index_;
  std::string root_;
  cvn::platform::FileLock lock_;
  PropagationNodeSettings settings_;
  message::DestinationHash own_destination_{};
  std::unordered_map<message::DestinationHash, SyncSession, cvn::crypto::KeyedHash> sync_sessions_;
  std::unordered_map<message::TransientId, std::string, cvn::crypto::KeyedHash> object_paths_;
  std::shared_ptr<RetiredEntries> retired_ = std::make_shared<RetiredEntries>();
  std::uint64_t local_generation_ = 0;
  std::unordered_map<message::TransientId, std::weak_ptr<AdmissionReservation>, cvn::crypto::KeyedHash> reservations_;
  std::unordered_set<message::TransientId, cvn::crypto::KeyedHash> reserved_ids_;
  std::uint64_t reserved_bytes_ = 0;
  const cvn::platform::Clock* clock_;
};

// The one node of a daemon behind its one mutex. C++ mutexes do not poison: a holder that throws
// unwinds and frees it, and the node stays as that operation left it.
class SharedPropagationNode {
 public:
  explicit SharedPropagationNode(PropagationNode node) : node_(std::move(node)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard guard(mu_);
    return std::forward<F>(f)(node_);
  }

  // As the node's own, with the selection (and its peer file read) outside the mutex.
  SyncOffer prepare_sync_offer(const message::DestinationHash& peer);
  SyncOffer prepare_sync_offer_with_policy(const message::OutboundOfferPolicy& policy);

 private:
  std::mutex mu_;
  PropagationNode node_;
};

}  // namespace epistra::propagation
