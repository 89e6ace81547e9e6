// The router's state files: their records, the bounded loaders, the crash-safe writers and the
// process-wide ticket writer (in ticket.hpp's `TicketPersistenceSnapshot::save`). Owned by
// epistra_message; the router and the message daemon call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/msgpack.hpp"
#include "epistra/message/record_codec.hpp"
#include "epistra/message/ticket.hpp"

namespace epistra::message {

// A policy is usable for this long after it was learned (45 days).
inline constexpr double kNodePolicyLifetimeSeconds = 3'888'000.0;

struct AdvertisedNodePolicy {
  std::uint8_t stamp_cost = 0;
  double transfer_limit_kb = 0.0;  // the byte limit is floor(transfer_limit_kb x 1000)
  double recorded_at = 0.0;        // wall seconds when the policy was learned

  // [stamp_cost (unsigned integer), transfer_limit_kb (float 64), recorded_at (float 64)].
  void write(cvn::platform::msgpack::Writer& w) const;
  cvn::Bytes encode() const;

  // One policy at `depth` of a larger record: that array, or a map keyed by field name (str or bin)
  // or position; unknown keys are skipped, every field is required, either kind of number is taken
  // for the two floats.
  static record_codec::Result<AdvertisedNodePolicy> read(record_codec::RecordReader& r, std::size_t depth);
  // A whole input holding one policy and nothing after it.
  static record_codec::Result<AdvertisedNodePolicy> decode(cvn::ByteSpan bytes);

  friend bool operator==(const AdvertisedNodePolicy&, const AdvertisedNodePolicy&) = default;
};

struct StampCostEntry {
  std::uint8_t cost = 0;     // the stamp cost a destination announced
  double recorded_at = 0.0;  // wall seconds when it was recorded
  friend bool operator==(const StampCostEntry&, const StampCostEntry&) = default;
};

struct PersistedNodeStats {
  std::uint64_t client_propagation_messages_received = 0;
  std::uint64_t client_propagation_messages_served = 0;
  std::uint64_t unpeered_propagation_incoming = 0;
  std::uint64_t unpeered_propagation_rx_bytes = 0;
  friend bool operator==(const PersistedNodeStats&, const PersistedNodeStats&) = default;
};

// The ticket file as read: the snapshot form, or the older plain list of tickets.
struct PersistedTickets {
  enum class Form : std::uint8_t { Snapshot, Legacy };
  Form form = Form::Snapshot;
  TicketStoreSnapshot snapshot;  // Snapshot
  std::vector<Ticket> legacy;    // Legacy
};

namespace persist {

using cvn::platform::IoError;
using MessageTimes = std::map<MessageId, double>;
using StampCosts = std::map<Hash16, StampCostEntry>;
using NodePolicies = std::map<Hash16, AdvertisedNodePolicy>;

inline constexpr std::string_view kTicketsFile = "available_tickets";
inline constexpr std::string_view kNodeStatsFile = "node_stats";
inline constexpr std::string_view kStampCostsFile = "outbound_stamp_costs";
inline constexpr std::string_view kNodePoliciesFile = "propagation_node_policies_v1";
inline constexpr std::string_view kLocalDeliveriesFile = "local_deliveries";
inline constexpr std::string_view kLocallyProcessedFile = "locally_processed";

// The largest state file any loader takes, and so the largest any writer writes (64 MiB).
inline constexpr std::uint64_t kMaxStateFileBytes = 67'108'864;
// Nesting bound of the decoders, after the value check's 64 levels.
inline constexpr std::size_t kStateDecodeDepth = 1024;
// Distinct ticket file paths one process may save to.
inline constexpr std::size_t kMaxTicketWriterPaths = 4096;

inline constexpr std::string_view kCapacityText = "router state exceeds bounded capacity";

// The durable writer; its failure becomes Other with the writer's text. No directory is made.
std::expected<void, IoError> write_file_atomic(const std::string& path, cvn::ByteSpan bytes);
// The whole file within the bound (nothing when absent), checked to hold exactly one value nested
// below 64 levels.
std::expected<std::optional<Bytes>, IoError> read_mpk_bounded(const std::string& path);
// Writes an id-to-time table (local deliveries, locally processed ids), making its directory.
std::expected<void, IoError> write_mpk(const std::string& path, const MessageTimes& times);

std::expected<PersistedTickets, IoError> load_tickets(const std::string& dir);
std::expected<PersistedNodeStats, IoError> load_node_stats(const std::string& dir);
std::expected<void, IoError> save_node_stats(const std::string& dir, const PersistedNodeStats& stats);
std::expected<StampCosts, IoError> load_stamp_costs(const std::string& dir);
std::expected<void, IoError> save_stamp_costs(const std::string& dir, const StampCosts& costs);
std::expected<NodePolicies, IoError> load_node_policies(const std::string& dir);
std::expected<void, IoError> save_node_policies(const std::string& dir, const NodePolicies& policies);
std::expected<MessageTimes, IoError> load_local_deliveries(const std::string& dir);
std::expected<MessageTimes, IoError> load_locally_processed(const std::string& dir);

// The decode step of each loader (after the bounded read and the value check), for bytes at hand.
std::expected<PersistedTickets, IoError> decode_tickets(cvn::ByteSpan bytes);
std::expected<PersistedNodeStats, IoError> decode_node_stats(cvn::ByteSpan bytes);
std::expected<StampCosts, IoError> decode_stamp_costs(cvn::ByteSpan bytes);
std::expected<NodePolicies, IoError> decode_node_policies(cvn::ByteSpan bytes);
std::expected<MessageTimes, IoError> decode_message_times(cvn::ByteSpan bytes);

// The written forms (the ticket file as the ticket writer writes it).
Bytes encode_tickets(const TicketStoreSnapshot& snapshot);
Bytes encode_node_stats(const PersistedNodeStats& stats);
Bytes encode_stamp_costs(const StampCosts& costs);
Bytes encode_node_policies(const NodePolicies& policies);
Bytes encode_message_times(const MessageTimes& times);

}  // namespace persist

}  // namespace epistra::message
