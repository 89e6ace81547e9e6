// The actor's table of bound link endpoints: per (link id, role) the binding, its FIFO of prepared
// packets waiting for a full medium, and the owner's lifecycle channel, which hears once when the
// endpoint ends.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace cvn::transport {

inline constexpr std::size_t kMaxLinkEndpointQueue = 256;

// One non-blocking attempt to hand a prepared packet to the endpoint's medium: an interface's
// outbound queue, or the peer end's event channel for a link inside this process.
enum class LinkEndpointHandoff : std::uint8_t { Sent, Full, Removed, Closed, Offline, NotOutbound, Invalid };

// The end a failed hand-off gives its endpoint; none for Sent, Full and Invalid.
std::optional<LinkEndpointTerminalReason> terminal_reason(LinkEndpointHandoff status);

struct LinkEndpointKey {
  wire::LinkId link_id;
  LinkEndpointRole role = LinkEndpointRole::Initiator;
  friend bool operator==(const LinkEndpointKey&, const LinkEndpointKey&) = default;
};

struct LinkEndpointKeyHash {
  std::size_t operator()(const LinkEndpointKey& k) const noexcept {
    return std::hash<wire::LinkId>{}(k.link_id) ^ static_cast<std::size_t>(k.role);
  }
};

struct LinkEndpointQueuedPacket {
  SharedBytes packet;
  std::optional<LinkEndpointDispatchCompletion> completion;
};

struct LinkEndpointEntry {
  LinkEndpointBinding binding;
  std::deque<LinkEndpointQueuedPacket> queue;
  LinkEndpointGeneration generation;
  platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> lifecycle;
  PublicationFlag publication;  // only for binds made through the dispatch channel
  bool unbind_after_drain = false;
};

}  // namespace cvn::transport
