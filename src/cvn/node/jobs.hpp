// The background jobs task of a runtime that owns its routing state, and the cache cleaner it
// runs. Started detached by start-up; ends when the shutdown signal fires.
#pragma once

#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/transport/actor/actor.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

namespace cvn::node {

inline constexpr std::chrono::seconds kJobsTick{300};
inline constexpr std::chrono::seconds kResourcesMaxAge{86'400};
inline constexpr std::chrono::seconds kCacheMaxAge{604'800};

// Removes the regular files directly in `dir` whose names are 32 bytes long and whose last
// modification is more than `max_age` before now (wall clock). Never enters subdirectories,
// never follows links, never fails: whatever cannot be read or removed is skipped silently.
void clean_cache_dir(const std::filesystem::path& dir, std::chrono::seconds max_age);
// The same measured against `now`.
void clean_cache_dir_at(const std::filesystem::path& dir, std::chrono::seconds max_age,
                        std::chrono::system_clock::time_point now);

// Every 300 s (first tick at once) runs what the scheduler finds due: cleaning both directories,
// or one save request to the routing actor (waiting while its one-slot channel is full; dropped
// when the channel is closed). Ends on the shutdown signal with "background jobs shutting down".
// `persist` is the routing actor's save-request sender.
asio::awaitable<void> run_jobs(std::filesystem::path cache_dir, std::filesystem::path resources_dir,
                               platform::mpsc::Sender<transport::PersistRequest> persist,
                               platform::ShutdownSignal shutdown,
                               const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::node
