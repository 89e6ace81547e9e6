/*
 * Holds the newest announce for each destination until the taker collects them all. Staging and
 * taking share one mutex, held only for the map operation itself; logging and building the result
 * vector happen outside it.
 */
#include "epistra/daemon/announce_mailbox.hpp"

#include "cvn/platform/log.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;

void AnnounceMailbox::stage(const cvn::wire::DestHash& destination, cvn::transport::TransportMessage message) {
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = pending_.insert_or_assign(destination, std::move(message));
    replaced = !inserted;
  }
  if (replaced) log::debug("coalesced repeated required announce", {log::Field::hex("destination", destination.bytes)});
}

std::vector<std::pair<cvn::wire::DestHash, cvn::transport::TransportMessage>> AnnounceMailbox::take_pending() {
  std::map<cvn::wire::DestHash, cvn::transport::TransportMessage> taken;
  {
    std::lock_guard lock(mu_);
    // The swap leaves an empty map behind, so an announce staged from now on waits for the next
    // take.
    taken.swap(pending_);
  }
  std::vector<std::pair<cvn::wire::DestHash, cvn::transport::TransportMessage>> out;
  out.reserve(taken.size());
  for (auto& [destination, message] : taken) out.emplace_back(destination, std::move(message));
  return out;
}

// The count may be out of date as soon as the lock is released.
std::size_t AnnounceMailbox::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace epistra::daemon
