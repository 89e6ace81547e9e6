/*
 * Translates block reasons to and from text and numbers, and keeps the table of blocked
 * identities. Free text always parses to some reason, while serial names and indexes must match
 * exactly. An entry past its time to live stops blocking at once but stays stored until it is
 * culled, removed or replaced.
 */
#include "cvn/transport/blackhole.hpp"

#include "cvn/transport/transport.hpp"

#include <iterator>

namespace cvn::transport {

BlackholeReason parse_blackhole_reason(std::string_view text) {
  std::string lower(text);
  // Folds only A to Z, so the locale plays no part: "RateLimit" becomes "ratelimit" and matches
  // below.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "malformed") return BlackholeReason::Malformed;
  if (lower == "rate_limit" || lower == "ratelimit") return BlackholeReason::RateLimit;
  if (lower == "protocol_violation" || lower == "protocolviolation") return BlackholeReason::ProtocolViolation;
  return BlackholeReason::Manual;
}

std::string_view blackhole_reason_name(BlackholeReason reason) {
  switch (reason) {
    case BlackholeReason::Malformed:
      return "malformed";
    case BlackholeReason::RateLimit:
      return "rate_limit";
    case BlackholeReason::ProtocolViolation:
      return "protocol_violation";
    case BlackholeReason::Manual:
      break;
  }
  return "manual";
}

namespace {
// Indexed by the enum value, so the order must follow BlackholeReason: index 2 is RateLimit.
constexpr std::string_view kBlackholeSerialNames[] = {"Manual", "Malformed", "RateLimit", "ProtocolViolation"};
}  // namespace

std::string_view blackhole_reason_serial_name(BlackholeReason reason) {
  return kBlackholeSerialNames[static_cast<std::size_t>(reason)];
}

std::optional<BlackholeReason> blackhole_reason_from_serial_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kBlackholeSerialNames); ++i) {
    if (kBlackholeSerialNames[i] == name) return static_cast<BlackholeReason>(i);
  }
  return std::nullopt;
}

std::optional<BlackholeReason> blackhole_reason_from_index(std::uint64_t index) {
  if (index >= std::size(kBlackholeSerialNames)) return std::nullopt;
  return static_cast<BlackholeReason>(index);
}

bool BlackholeTable::is_blackholed(const wire::IdentityHash& identity) const {
  auto it = entries_.find(identity);
  if (it == entries_.end()) return false;
  // Runs for every received announce: the clock is read only for an entry that can expire.
  return !it->second.ttl || it->second.in_force(now_f64(*clock_));
}

std::size_t BlackholeTable::cull_expired() {
  // One clock reading serves the whole sweep. An entry created at 100 with a ttl of 60 holds at
  // 159 and goes at 160.
  const double now = now_f64(*clock_);
  return std::erase_if(entries_, [&](const auto& kv) { return !kv.second.in_force(now); });
}

void BlackholeTable::add_with_reason_label(const wire::IdentityHash& identity, std::optional<double> ttl,
                                           BlackholeReason reason, std::optional<std::string> reason_label) {
  // Replaces an existing entry and restarts its time. The empty source marks it as local, so
  // build_local_manifest publishes it and apply_manifest leaves it alone.
  entries_.insert_or_assign(identity,
                            BlackholeEntry{ttl, std::move(reason_label), now_f64(*clock_), std::nullopt, reason});
}

std::size_t BlackholeTable::clear_system_entries() {
  return std::erase_if(entries_, [](const auto& kv) { return kv.second.reason != BlackholeReason::Manual; });
}

}  // namespace cvn::transport
