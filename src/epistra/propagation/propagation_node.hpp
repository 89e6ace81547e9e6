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

namespace epistra::propagation {

using cvn::platform::IoError;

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

 private:
  std::mutex mu_;
  PropagationNode node_;
};

}  // namespace epistra::propagation
