// What the manager's units share and its users need not see: the routing actor's channel with the
// staging FIFO, the manager's own event channels, and the packet builders.
#pragma once

#include "cvn/transport/link_messages.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/context.hpp"
#include "cvn/wire/flags.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"

#include <deque>
#include <string_view>

namespace epistra::delivery {

struct LinkDeliveryManager::Channels {
  transport::TransportMessageSender transport;
  std::deque<transport::TransportMessage> staging;
  platform::mpsc::UnboundedSender<transport::LinkEndpointLifecycleEvent> lifecycle_tx;
  platform::mpsc::UnboundedReceiver<transport::LinkEndpointLifecycleEvent> lifecycle_rx;
  transport::DestinationEventSender events_tx;
  platform::mpsc::Receiver<transport::DestinationEvent> events_rx;
};

namespace link_delivery_detail {

inline constexpr std::string_view kStagingFull = "transport staging queue full";
inline constexpr std::string_view kChannelClosed = "transport channel closed";

}  // namespace link_delivery_detail
}  // namespace epistra::delivery
