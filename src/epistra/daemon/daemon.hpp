// The message daemon's configuration (the keys it reads, their defaults and clamps, the typed
// record the rest of the daemon uses, the example text) and the on-inbound hook command. Owned by
// epistra_daemon; the program entry builds the record once, the runner keeps copies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/config/config.hpp"
#include "cvn/platform/io_error.hpp"

namespace epistra::daemon {

// The keys a configuration of the older message daemon also carries, as read: defaults applied,
// clamps applied to values that are present. Intervals are seconds (minutes in the file), sizes
// kilobytes or megabytes as written.
struct ReferenceEpistradConfig {
  std::string display_name = "Anonymous Peer";
  bool announce_at_start = false;
  std::optional<std::int64_t> announce_interval;
  std::int64_t stamp_cost = 12;
  double delivery_transfer_max_accepted_size = 1.0;
  std::optional<std::string> on_inbound;
  bool enable_node = false;
  std::optional<std::string> node_name;
  bool auth_required = false;
  bool pn_announce_at_start = false;
  bool autopeer = true;
  std::optional<std::int64_t> autopeer_maxdepth;
  bool sequential_pn_stamp_validation = true;
  bool static_peers_bypass_sequential = true;
  std::int64_t max_inbound_syncs = 3;
  std::optional<std::int64_t> pn_announce_interval;
  double message_storage_limit = 500.0;
  double propagation_message_max_accepted_size = 256.0;
  double propagation_sync_max_accepted_size = 10240.0;
  std::int64_t propagation_stamp_cost_target = 16;
  std::int64_t propagation_stamp_cost_flexibility = 3;
  std::int64_t peering_cost = 18;
  std::int64_t remote_peering_cost_max = 26;
  std::vector<std::string> prioritise_destinations;
  std::vector<std::string> control_allowed;
  std::vector<std::string> static_peers;
  std::optional<std::int64_t> max_peers;
  bool from_static_only = false;

  // Never fails: a missing section or key, or a value its getter cannot read, is the default.
  static ReferenceEpistradConfig from_config(const cvn::config::Config& config);
  friend bool operator==(const ReferenceEpistradConfig&, const ReferenceEpistradConfig&) = default;
};

// What the daemon runs with. Copyable as a whole; the defaults are those of an empty file.
struct DaemonConfig {
  std::optional<std::string> display_name = std::string("Anonymous Peer");
  bool announce_at_start = false;
  std::optional<std::uint64_t> announce_interval;  // seconds
  // Absent for a configured cost of 255 or more: no stamp cost is announced or enforced then.
  std::optional<std::uint8_t> stamp_cost = 12;
  double delivery_transfer_max_accepted_size = 1.0;  // kilobytes
  bool enable_node = false;
  std::optional<std::string> node_name;
  bool auth_required = false;
  bool pn_announce_at_start = false;
  std::optional<std::uint64_t> pn_announce_interval;  // seconds
  bool autopeer = true;
  std::uint64_t autopeer_maxdepth = 4;
  bool sequential_pn_stamp_validation = true;
  bool static_peers_bypass_sequential = true;
  std::uint64_t max_inbound_syncs = 3;
  std::optional<std::uint64_t> message_storage_limit = 500'000'000;  // bytes
  std::uint64_t propagation_message_max_accepted_size = 256;         // kilobytes
  std::uint64_t propagation_sync_max_accepted_size = 10240;          // kilobytes
  std::uint8_t propagation_stamp_cost = 16;
  std::uint8_t propagation_stamp_cost_flexibility = 3;
  std::uint8_t peering_cost = 18;
  std::uint8_t remote_peering_cost_max = 26;
  std::uint64_t max_peers = 20;
  bool from_static_only = false;
  bool enforce_stamps = false;
  std::optional<std::string> outbound_node;
  std::optional<std::string> on_inbound;
  std::vector<std::string> control_allowed;
  std::vector<std::string> static_peers;
  std::vector<std::string> prioritise_destinations;

  // The reference keys converted, then this daemon's own keys (`[propagation]` outbound_node,
  // propagation_stamp_cost, propagation_limit, enforce_stamps; `[control]` auth_required, allowed).
  // Never fails.
  static DaemonConfig from_config(const cvn::config::Config& config);
  DaemonConfig clone() const { return *this; }
  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

// What `--exampleconfig` prints, byte for byte: it ends with the line end of its last line.
extern const std::string_view kExampleConfig;

// The built-in text the daemon runs on when its `config` cannot be loaded: the stack's own
// default configuration, which has no section of the daemon's, so every daemon key is its default.
using cvn::config::kDefaultConfigText;

// The on-inbound command split into words the way a shell splits quoted words, and nothing more:
// White_Space ends a word, a backslash makes the next character literal, single quotes keep
// everything literal, double quotes keep everything but a backslash escape, and quotes join with
// the text around them (an empty pair is an empty word). No expansion, redirection or separators.
// An open quote or a trailing backslash is InvalidInput "unterminated quote or escape in
// on_inbound command". Bytes that are not UTF-8 pass through as they are.
std::expected<std::vector<std::string>, cvn::platform::IoError> split_on_inbound_command(std::string_view command);

// Runs the on-inbound command for one message file and blocks until it ends (a thread of the pool
// for blocking jobs). An empty or blank command runs nothing. The words are the program (searched
// on PATH when it has no slash) and its arguments; `path` goes last, byte for byte; no shell is
// involved. `EPISTRA_EVENT_ID` is set to `event_id` unless that is empty. The working directory,
// standard streams and environment are the daemon's; no other descriptor reaches the program.
// A start failure is returned as it came; an unsuccessful end is
// "on_inbound command exited with status: exit status: N" (or "signal: N (SIGNAME)").
std::expected<void, cvn::platform::IoError> execute_on_inbound_with_event(std::string_view command,
                                                                         const std::string& path,
                                                                         const std::string& event_id);

}  // namespace epistra::daemon
