/*
 * Looks up pending retransmissions by destination and takes them out; a destination without an
 * entry yields a null pointer or an empty optional.
 */
#include "cvn/transport/announce.hpp"

namespace cvn::transport {

const AnnounceEntry* AnnounceTable::get(const wire::DestHash& destination) const {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second;
}

AnnounceEntry* AnnounceTable::get_mut(const wire::DestHash& destination) {
  auto it = entries_.find(destination);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<AnnounceEntry> AnnounceTable::remove(const wire::DestHash& destination) {
  auto it = entries_.find(destination);
  if (it == entries_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's own entry.
  AnnounceEntry e = std::move(it->second);
  entries_.erase(it);
  return e;
}

}  // namespace cvn::transport
