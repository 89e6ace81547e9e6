// The one-shot send: after a complete daemon start-up, the main task drives the runner itself to
// send one message (recipient wait, composition and signature, queue drain, link completion), then
// triggers the shutdown signal so that the main loop runs the ordinary shutdown.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "epistra/daemon/epistrad_cli.hpp"

namespace epistra::daemon {

class EpistradRunner;

inline constexpr int kRecipientWaitAttempts = 30;
inline constexpr std::chrono::milliseconds kRecipientWaitSleep{500};
inline constexpr std::chrono::seconds kSendAttemptSleep{1};

// Whether nothing of a send is left to do: no message queued, waiting for a stamp or for an
// opportunistic proof, and no link delivery open.
bool one_shot_send_settled(EpistradRunner& runner);

// Sends the message `args` describe and returns the exit status the send leaves (0 only when sent
// and confirmed); the shutdown signal is triggered on every path before it returns.
asio::awaitable<std::int32_t> run_one_shot_send(const Args& args, EpistradRunner& runner,
                                                cvn::platform::ShutdownSignal shutdown,
                                                const cvn::platform::Clock& clock = cvn::platform::system_clock());

}  // namespace epistra::daemon
