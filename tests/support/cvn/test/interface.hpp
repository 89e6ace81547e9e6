// Registration of an interface handle as interface registration does it, for tests that run an
// interface against a routing actor (or a test playing one).
#pragma once

#include "cvn/interface/traits.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::test {

// The actor's record built from a handle: its queue, owner, sizes, counters, flag and mode.
transport::InterfaceEntry entry_from_handle(const interface::InterfaceHandle& handle);

// Sends the handle's registration on the actor's main channel without waiting; false when the
// channel is full or closed.
bool register_handle(const transport::TransportMessageSender& main, const interface::InterfaceHandle& handle);

}  // namespace cvn::test
