// Required announces the stack asks for between two ticks, at most one per destination; the
// announce handlers of the link managers stage them, the runner's tick takes them all.
#pragma once

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::daemon {

class AnnounceMailbox {
 public:
  // Replaces a pending announce of the same destination (logged at debug level).
  void stage(const cvn::wire::DestHash& destination, cvn::transport::TransportMessage message);
  // Empties the mailbox; in destination order.
  std::vector<std::pair<cvn::wire::DestHash, cvn::transport::TransportMessage>> take_pending();
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::map<cvn::wire::DestHash, cvn::transport::TransportMessage> pending_;
};

}  // namespace epistra::daemon
