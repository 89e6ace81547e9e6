// The daemon's orderly shutdown: the runner's background work stopped in a fixed order, its last
// results collected, and its durable state saved. Every step runs whatever the earlier ones gave.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

namespace epistra::daemon {

class EpistradRunner;
struct PnGetWorkers;

// Marks the "/get" workers closed, then waits for every running one.
asio::awaitable<void> close_and_join(PnGetWorkers& workers);

// `send_status`: the one-shot send's exit status, set to 1 by a failed save; absent in daemon mode.
asio::awaitable<void> run_shutdown_sequence(EpistradRunner& runner, std::optional<std::int32_t>& send_status);

}  // namespace epistra::daemon
