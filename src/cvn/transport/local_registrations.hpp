// Registrations made in this process: local destinations and links with their event channels,
// announce handlers and path waiters. Owned by the routing actor.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/wire/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cvn::transport {

using Address = wire::DestHash;  // a local destination hash or the id of a link registered here

struct AnnounceHandlerRegistration {
  std::optional<std::string> filter;
  platform::mpsc::Sender<AnnounceHandlerEvent> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  AnnounceHandlerId id = 0;
  bool is_subscription = false;
  bool accepts_path_responses = false;
};

// The two ends of a link between destinations of this process.
struct LocalLinkRoute {
  std::optional<DestinationEventSender> initiator;
  std::optional<DestinationEventSender> responder;
};

struct PathWaiter {
  platform::oneshot::Sender<bool> reply;
  double registered_at = 0.0;
};

struct LocalRegistrations {
  std::unordered_set<Address> addresses;
  std::unordered_map<Address, DestinationEventSender> senders;
  std::vector<AnnounceHandlerRegistration> announce_handlers;
  AnnounceHandlerId next_announce_handler_id = 0;
  std::unordered_map<wire::TruncatedHash, std::string> receipt_message_ids;
  std::unordered_map<wire::TruncatedHash, platform::watch::Sender<ReceiptUpdate>> receipt_watchers;
  std::unordered_map<wire::TruncatedHash, platform::mpsc::UnboundedSender<DestinationEvent>> proof_owners;
  std::unordered_map<wire::DestHash, std::vector<PathWaiter>> path_waiters;
  std::unordered_map<wire::LinkId, LocalLinkRoute> local_link_routes;
  std::unordered_map<wire::LinkId, std::unordered_map<std::uint64_t, InterfaceOwnerId>> link_interface_owners;
};

}  // namespace cvn::transport
