// The report of a remote node's "/status" answer: the tolerant reading of each interface map into
// a `RemoteInterface`, the selection and order shared with the local report, and the text and
// JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/tools/commands/cvnstatus/args.hpp"

namespace cvn::tools::cvnstatus {

struct RemoteInterface {
  std::string name = "(unnamed)";
  bool online = false;
  std::uint64_t mode = 0;
  std::uint64_t bitrate = 0;
  std::uint64_t rxb = 0;
  std::uint64_t txb = 0;
  std::uint64_t rxs = 0;
  std::uint64_t txs = 0;
  std::optional<std::uint64_t> announce_queue;
  std::uint64_t held_announces = 0;
  double incoming_announce_frequency = 0;
  double outgoing_announce_frequency = 0;
  double incoming_pr_frequency = 0;
  double outgoing_pr_frequency = 0;
  bool burst_active = false;
  double burst_activated = 0;
  bool pr_burst_active = false;
  double pr_burst_activated = 0;
  std::optional<std::uint64_t> clients;
  std::optional<std::uint64_t> blocked_ips;
  std::optional<double> announce_rate_target;
  std::optional<std::uint32_t> announce_rate_grace;
  std::optional<double> announce_rate_penalty;
  std::optional<Bytes> ifac_signature;
  std::optional<std::uint64_t> ifac_size;
  std::optional<std::string> ifac_netname;
};

// Reads one interface map, key by key, taking the first entry of each key; a value of another
// type gives the field's default. Never fails.
RemoteInterface remote_interface_from_map(const platform::msgpack::Value::Map& entries);

// The word a remote mode number shows as in the text report.
std::string_view remote_mode_word(std::uint64_t mode);

// Prints the report of `reply` to `out`, or the refusal to `err`; gives 0 (printed) or 1 (refused).
int print_remote_status(ByteSpan reply, const Args& args, std::ostream& out, std::ostream& err,
                        const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::tools::cvnstatus
