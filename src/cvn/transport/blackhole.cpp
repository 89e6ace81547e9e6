#include "cvn/transport/blackhole.hpp"

#include "cvn/transport/transport.hpp"

namespace cvn::transport {

bool BlackholeTable::is_blackholed(const wire::IdentityHash& identity) const {
  auto it = entries_.find(identity);
  return it != entries_.end() && it->second.in_force(now_f64(*clock_));
}

std::size_t BlackholeTable::cull_expired() {
  const double now = now_f64(*clock_);
  return std::erase_if(entries_, [&](const auto& kv) { return !kv.second.in_force(now); });
}

void BlackholeTable::add_with_reason_label(const wire::IdentityHash& identity, std::optional<double> ttl,
                                           BlackholeReason reason, std::optional<std::string> reason_label) {
  entries_.insert_or_assign(identity,
                            BlackholeEntry{ttl, std::move(reason_label), now_f64(*clock_), std::nullopt, reason});
}

std::size_t BlackholeTable::clear_system_entries() {
  return std::erase_if(entries_, [](const auto& kv) { return kv.second.reason != BlackholeReason::Manual; });
}

}  // namespace cvn::transport
