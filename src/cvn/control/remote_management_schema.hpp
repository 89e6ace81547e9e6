// The wire records of the remote management responder: the requests' data as peers send it, and the
// answers: interface and transport statistics for "/status", path and rate rows for "/path", each a
// MessagePack map whose keys keep a fixed order. Owned by the responder; the status tool reads what
// these write.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/msgpack.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace cvn::control::remote_management_schema {

struct InterfaceStats {
  std::string name;
  std::string short_name;
  std::optional<Bytes> hash;
  std::string type = "Interface";
  std::uint64_t rxb = 0;
  std::uint64_t txb = 0;
  double incoming_announce_frequency = 0.0;
  double outgoing_announce_frequency = 0.0;
  double incoming_pr_frequency = 0.0;
  double outgoing_pr_frequency = 0.0;
  std::uint64_t held_announces = 0;
  bool burst_active = false;
  double burst_activated = 0.0;
  bool pr_burst_active = false;
  double pr_burst_activated = 0.0;
  bool status = false;
  std::uint8_t mode = 1;
  std::optional<std::uint64_t> bitrate;
  std::uint64_t rxs = 0;
  std::uint64_t txs = 0;
  std::optional<std::uint64_t> announce_queue;
  std::optional<std::uint64_t> clients;
  std::optional<std::uint64_t> blocked_ips;
  std::optional<std::array<std::uint8_t, 64>> ifac_signature;
  std::optional<std::uint64_t> ifac_size;
  std::optional<std::string> ifac_netname;
};

struct TransportStats {
  std::vector<InterfaceStats> interfaces;
  std::uint64_t rxb = 0;
  std::uint64_t txb = 0;
  std::uint64_t rxs = 0;
  std::uint64_t txs = 0;
  std::optional<Bytes> transport_id;
  std::optional<Bytes> network_id;
  std::optional<double> transport_uptime;
  std::optional<Bytes> probe_responder;
  std::optional<std::uint64_t> rss;
};

struct PathEntry {
  std::array<std::uint8_t, 16> hash{};
  double timestamp = 0.0;
  std::optional<std::array<std::uint8_t, 16>> via;
  std::uint8_t hops = 0;
  double expires = 0.0;
  std::string interface;
};

struct RateEntry {
  std::array<std::uint8_t, 16> hash{};
  double rate = 0.0;
};

// Nesting bound of the request data's decoding.
inline constexpr std::size_t kRequestDepthLimit = 1024;

// "/status": an array whose first item is true asks for the link count too; anything else,
// undecodable data included, asks for the statistics alone.
struct StatusRequest {
  bool want_link_count = false;
};
StatusRequest decode_status_request(ByteSpan data);

// "/path": [command, destination filter?, hop limit?]. The command is UTF-8 text; the filter a bin
// or str of exactly 16 bytes (another value means no filter); the hop limit an unsigned integer,
// of which the low byte counts. None when the data is no such array.
struct PathRequest {
  std::string command;
  std::optional<std::array<std::uint8_t, 16>> filter;
  std::optional<std::uint8_t> max_hops;
};
std::optional<PathRequest> decode_path_request(ByteSpan data);

// An optional byte string: bin when present, nil when absent.
void bytes_opt(platform::msgpack::Writer& out, const std::optional<ByteSpan>& value);

// Each record as one map; keys absent from the record are left out and not counted.
void write(platform::msgpack::Writer& out, const InterfaceStats& stats);
void write(platform::msgpack::Writer& out, const TransportStats& stats);
void write(platform::msgpack::Writer& out, const PathEntry& entry);
void write(platform::msgpack::Writer& out, const RateEntry& entry);

// The "/status" answer: [TransportStats] or [TransportStats, link count].
Bytes encode_status(const TransportStats& stats, std::optional<std::uint64_t> link_count);
// The "/path" answers: an array of maps.
Bytes encode_path_entries(const std::vector<PathEntry>& entries);
Bytes encode_rate_entries(const std::vector<RateEntry>& entries);

}  // namespace cvn::control::remote_management_schema
