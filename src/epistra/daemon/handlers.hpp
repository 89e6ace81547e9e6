// The callbacks of the relay and control destinations' link managers. They run on the managers'
// tasks and never touch the runner: they read the shared state they capture and hand work back
// through channels; "/get" is served by a bounded pool of blocking workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "cvn/identity/identity.hpp"
#include "cvn/link/request.hpp"
#include "cvn/linkengine/identified_links.hpp"
#include "cvn/linkengine/link_manager_types.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/protocol/resource_adv.hpp"
#include "epistra/daemon/control_state.hpp"
#include "epistra/daemon/pn_get_workers.hpp"

namespace epistra::propagation {
class SharedPropagationNode;
}

namespace epistra::daemon {

class SharedPnInboundRuntime;

// The identity a link's peer proved, if any.
std::optional<cvn::wire::IdentityHash> identified_link(cvn::linkengine::IdentifiedLinks& links,
                                                       const cvn::wire::LinkId& link_id);

// --- "epistra.propagation.control" ---

struct ControlRequestContext {
  std::shared_ptr<cvn::linkengine::IdentifiedLinks> links;
  std::shared_ptr<std::mutex> snapshot_mutex;
  std::shared_ptr<ControlSnapshot> snapshot;
  cvn::platform::mpsc::UnboundedSender<ControlCommand> commands;
};

// The reply, or none for an unknown path.
std::optional<cvn::Bytes> answer_control_request(const ControlRequestContext& context,
                                                 const cvn::wire::LinkId& link_id, const cvn::link::PathHash& path,
                                                 cvn::ByteSpan data);

// --- "epistra.propagation" ---

struct PropagationRequestContext {
  std::shared_ptr<cvn::linkengine::IdentifiedLinks> links;
  std::shared_ptr<SharedPnInboundRuntime> ingress;
  std::shared_ptr<propagation::SharedPropagationNode> node;
  cvn::wire::IdentityHash identity_hash;
};

// The ingress's verdict on an advertised resource (refused without an ingress runtime).
bool accept_pn_resource(const PropagationRequestContext& context, const cvn::wire::LinkId& link_id,
                        const cvn::protocol::ResourceAdvertisement& advertisement);
// "/offer" answered; any other path none, with a debug line.
std::optional<cvn::Bytes> answer_propagation_request(const PropagationRequestContext& context,
                                                     const cvn::wire::LinkId& link_id,
                                                     const cvn::link::PathHash& path, cvn::ByteSpan data);

// One "/get": what a worker serves it from.
struct PnGetJob {
  cvn::linkengine::DeferredRequestResponder responder;
  // The identity the requester proved on its link, if any.
  std::optional<cvn::wire::IdentityHash> requester;
  cvn::Bytes data;
  cvn::wire::LinkId link_id;
  std::shared_ptr<SharedPnInboundRuntime> ingress;
  std::shared_ptr<std::mutex> snapshot_mutex;
  std::shared_ptr<ControlSnapshot> snapshot;
  std::shared_ptr<propagation::SharedPropagationNode> node;
  cvn::platform::mpsc::UnboundedSender<std::uint64_t> served;
};

// The worker body, on a blocking-pool thread: it waits there for the answer's fate.
void serve_pn_get(PnGetJob job);

struct PnGetContext {
  std::shared_ptr<SharedPnInboundRuntime> ingress;
  std::shared_ptr<std::mutex> snapshot_mutex;
  std::shared_ptr<ControlSnapshot> snapshot;
  std::shared_ptr<propagation::SharedPropagationNode> node;
  cvn::platform::mpsc::UnboundedSender<std::uint64_t> served;
  PnGetWorkers workers;
  cvn::platform::Runtime* runtime = nullptr;
};

// The deferred "/get" handler: a job for the pool, or, refused, no response at all.
void handle_pn_get(const PnGetContext& context, cvn::linkengine::DestinationRequest request,
                   cvn::linkengine::DeferredRequestResponder responder);

}  // namespace epistra::daemon
