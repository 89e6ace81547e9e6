// The give-up rule and the waits of every reconnecting client (TCP, backbone, I2P): consecutive
// failed tries against an optional limit, and a wait between tries that starts at `first` seconds
// and doubles up to `longest` (the same number for a fixed wait). A connection that counts as made
// starts both over.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "cvn/platform/clock.hpp"

namespace cvn::interface {

class ReconnectSchedule {
 public:
  ReconnectSchedule(std::optional<std::uint64_t> max_tries, std::uint64_t first_wait, std::uint64_t longest_wait)
      : max_tries_(max_tries), first_(first_wait), longest_(longest_wait), wait_(first_wait) {}

  // Counts one failed try; true once the configured number of tries is used up (never without one).
  bool give_up() {
    if (!max_tries_) return false;
    ++tries_;
    return tries_ >= *max_tries_;
  }
  // A connection was made: the count and the wait start over.
  void connected() {
    tries_ = 0;
    wait_ = first_;
  }
  // The wait before the next try in seconds; the one after is twice as long, at most `longest`
  // (a first wait beyond it is taken once, then `longest`).
  std::uint64_t next_wait() {
    const std::uint64_t now = wait_;
    wait_ = wait_ >= longest_ / 2 ? longest_ : wait_ * 2;
    return now;
  }
  // next_wait as a duration; a configured wait beyond any real one is held to 2^32 s, which keeps
  // the duration finite.
  platform::Duration next_wait_duration() {
    const auto secs = static_cast<std::int64_t>(std::min<std::uint64_t>(next_wait(), std::uint64_t{1} << 32));
    return std::chrono::duration_cast<platform::Duration>(std::chrono::seconds(secs));
  }
  // The wait next_wait would give now.
  std::uint64_t current_wait() const { return wait_; }

 private:
  std::optional<std::uint64_t> max_tries_;
  std::uint64_t first_;
  std::uint64_t longest_;
  std::uint64_t wait_;
  std::uint64_t tries_ = 0;
};

}  // namespace cvn::interface
