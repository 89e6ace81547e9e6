// Taking one registered interface out of a running runtime: claim it in the registry, mark it
// offline, stop its task, drop its control metadata, tell the routing actor, remove its record.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/node/registration.hpp"
#include "cvn/node/interface_registry.hpp"
#include "cvn/transport/messages.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>
#include <variant>

namespace cvn::node {

std::string_view to_string(InterfaceKind kind);

// The finishing sequence of a claim that began: offline, task stopped, metadata removed,
// deregistered under the metadata's owner, record removed. When the actor is gone the record is
// left as a tombstone instead.
asio::awaitable<void> finish_interface_shutdown(InterfaceShutdown claim, transport::TransportMessageSender tx,
                                                InterfaceControls controls);

// Touches the interface only when exactly this registration is online; waits when someone else is
// already stopping it. No time limit of its own.
asio::awaitable<void> teardown_interface_exact_transaction(std::uint64_t id, std::uint64_t generation,
                                                           transport::TransportMessageSender tx,
                                                           InterfaceControls controls, InterfaceRegistry registry);

// The teardown by id, run in the task `teardown_interface` starts; sends one unit on `done` at
// its end.
asio::awaitable<void> teardown_interface_transaction(std::uint64_t id, transport::TransportMessageSender tx,
                                                     InterfaceControls controls, InterfaceRegistry registry,
                                                     platform::oneshot::Sender<std::monostate> done);

// Starts the teardown by id in a task of its own (which finishes even when the caller stops
// waiting) and waits for it.
asio::awaitable<void> teardown_interface(transport::TransportMessageSender tx, InterfaceControls controls,
                                         InterfaceRegistry registry, std::uint64_t id);

}  // namespace cvn::node
