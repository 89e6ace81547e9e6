// The daemon's main loop: one select over the shutdown signal, the two intervals, the runner's ten
// receivers and the sync task's link traffic, each wake-up handled to completion on the main task;
// and the wait the start-up and the one-shot send share.
#pragma once

#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"

namespace epistra::daemon {

class EpistradRunner;

inline constexpr std::chrono::milliseconds kFastInterval{25};
inline constexpr std::chrono::seconds kPeriodicInterval{4};

// Called at each wake-up of the two intervals and of the sync task's traffic, before its work
// (tests time the loop with them).
struct MainLoopProbe {
  std::function<void(cvn::platform::Instant)> on_fast;
  std::function<void(cvn::platform::Instant)> on_periodic;
  std::function<void(cvn::platform::Instant)> on_sync_traffic;
};

// True when the shutdown signal won against a sleep of `duration`; neither side is preferred.
asio::awaitable<bool> sleep_or_shutdown(const cvn::platform::ShutdownSignal& shutdown, cvn::platform::Duration duration,
                                        const cvn::platform::Clock& clock = cvn::platform::system_clock());

// Announces, hop counts, blackholed identities, link packets, then the tick.
asio::awaitable<void> periodic_wake_up(EpistradRunner& runner);

// Runs until the shutdown signal is seen; the shutdown sequence is the caller's.
asio::awaitable<void> run_main_loop(EpistradRunner& runner, cvn::platform::ShutdownSignal shutdown,
                                    const cvn::platform::Clock& clock = cvn::platform::system_clock(),
                                    const MainLoopProbe* probe = nullptr);

}  // namespace epistra::daemon
