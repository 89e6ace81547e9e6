// Announce application data of the message service's destinations: the delivery destination's
// [name, stamp cost, [0]] and the propagation node's terms. Owned by epistra_message; the daemon
// builds its announces with the encoders, the router and relay peers read others' with the decoders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"

namespace epistra::message {

// Names in announce data are cut to this many characters.
inline constexpr std::size_t kAnnounceNameMaxChars = 128;
// Metadata key of a propagation node's name.
inline constexpr std::uint8_t kPnMetaName = 1;

struct DeliveryAnnounceData {
  std::optional<std::string> display_name;
  std::optional<std::uint8_t> stamp_cost;
  friend bool operator==(const DeliveryAnnounceData&, const DeliveryAnnounceData&) = default;
};

struct PropagationNodeAnnounceData {
  std::map<std::uint8_t, cvn::Bytes> metadata;
  std::int64_t timebase = 0;          // whole seconds since the epoch
  std::uint64_t transfer_limit = 0;   // kilobytes
  std::uint64_t sync_limit = 0;       // kilobytes
  std::uint8_t stamp_cost = 0;
  std::uint8_t stamp_cost_flexibility = 0;
  std::uint8_t peering_cost = 0;
  bool node_state = false;  // accepts relayed messages

  PropagationNodeAnnounceData() = default;
  // Timebase: now in whole seconds (0 before the epoch); no metadata.
  PropagationNodeAnnounceData(bool node_state, std::uint64_t transfer_limit, std::uint64_t sync_limit,
                              std::uint8_t stamp_cost, std::uint8_t stamp_cost_flexibility, std::uint8_t peering_cost,
                              const cvn::platform::Clock& clock = cvn::platform::system_clock());

  // The sanitised name under key 1, or no key 1 when it sanitises to nothing.
  void set_name(std::string_view name);

  friend bool operator==(const PropagationNodeAnnounceData&, const PropagationNodeAnnounceData&) = default;
};

namespace handlers {

// [name as bin or nil, cost 1..254 or nil, [0]].
cvn::Bytes get_announce_app_data(std::optional<std::string_view> display_name, std::optional<std::uint8_t> stamp_cost);
// None when the data are no array of at least two elements; an unusable name or cost is just absent.
std::optional<DeliveryAnnounceData> parse_announce_app_data(cvn::ByteSpan data);

// [false, timebase, state, transfer limit, sync limit, [costs], {key: bin}].
cvn::Bytes get_propagation_node_app_data(const PropagationNodeAnnounceData& data);
std::optional<PropagationNodeAnnounceData> parse_pn_announce_data(cvn::ByteSpan data);

}  // namespace handlers
}  // namespace epistra::message
