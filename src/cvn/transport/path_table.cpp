#include "cvn/transport/path_table.hpp"

#include "cvn/transport/transport.hpp"

namespace cvn::transport {

std::string_view to_string(PathState state) {
  switch (state) {
    case PathState::Unknown: return "Unknown";
    case PathState::Unresponsive: return "Unresponsive";
    case PathState::Responsive: return "Responsive";
  }
  return "Unknown";
}

double PathTable::now() const { return now_f64(*clock_); }

void PathTable::insert(const wire::DestHash& destination, PathEntry entry) {
  entries_.insert_or_assign(destination, std::move(entry));
  states_.erase(destination);
}

const PathEntry* PathTable::get(const wire::DestHash& destination) const {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second;
}

const PathEntry* PathTable::get_live(const wire::DestHash& destination) const {
  const PathEntry* e = get(destination);
  return (e != nullptr && now() <= e->expires) ? e : nullptr;
}

PathEntry* PathTable::get_live_mut(const wire::DestHash& destination) {
  auto it = entries_.find(destination);
  if (it == entries_.end() || !(now() <= it->second.expires)) return nullptr;
  return &it->second;
}

std::optional<std::uint8_t> PathTable::hops_to(const wire::DestHash& destination) const {
  const PathEntry* e = get_live(destination);
  if (e == nullptr) return std::nullopt;
  return e->hops;
}

PathState PathTable::get_state(const wire::DestHash& destination) const {
  auto it = states_.find(destination);
  return it == states_.end() ? PathState::Unknown : it->second;
}

std::optional<PathEntry> PathTable::remove(const wire::DestHash& destination) {
  states_.erase(destination);
  auto it = entries_.find(destination);
  if (it == entries_.end()) return std::nullopt;
  PathEntry e = std::move(it->second);
  entries_.erase(it);
  return e;
}

std::size_t PathTable::drop_all_via(std::uint64_t interface_id) {
  return std::erase_if(entries_, [&](const auto& kv) { return kv.second.interface_id == interface_id; });
}

void PathTable::clear() {
  entries_.clear();
  states_.clear();
}

}  // namespace cvn::transport
