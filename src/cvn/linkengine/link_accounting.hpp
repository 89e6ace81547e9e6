// What a link manager's accounting output reports, apart from the manager's record: the owners that
// only drain that output (the message daemon's channel ends) parse the values and commands alone.
#pragma once

#include <optional>
#include <variant>

#include "cvn/linkengine/link_manager_types.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/protocol/resource.hpp"
#include "cvn/transport/link_endpoint_dispatch.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::linkengine {

// What the accounting output reports; further kinds come with resources and proofs.
struct LinkManagerAccountingEvent {
  struct PacketAccounting {
    bool queued = false;
    wire::PacketHash packet_hash{};
    wire::LinkId link_id;
    std::optional<transport::LinkEndpointDispatchCancellation> cancellation;
    platform::Instant reference{};
    platform::Duration proof_timeout{};
  };
  struct PacketProof {
    wire::PacketHash packet_hash{};
    wire::LinkId link_id;
  };
  struct LinkClosed {
    wire::LinkId link_id;
  };
  struct ResourceEvent {
    LinkResourceEvent event;
  };
  struct ResourceCompleted {
    Bytes data;
    std::optional<Bytes> metadata;
    wire::LinkId link_id;
    protocol::ResourceHash resource{};
  };
  // The timeout window of an outbound resource, reported when it is new or has changed.
  struct ResourceWindow {
    wire::LinkId link_id;
    protocol::ResourceHash resource{};
    platform::Instant reference{};
    platform::Duration wait{};
  };
  std::variant<PacketAccounting, PacketProof, LinkClosed, ResourceEvent, ResourceCompleted, ResourceWindow> value;
};

}  // namespace cvn::linkengine
