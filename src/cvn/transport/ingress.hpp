// Per-interface ingress and egress control settings: the optional overrides read from the
// configuration and their validation. Owned by cvn_transport's ingress module.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cvn/platform/clock.hpp"

namespace cvn::transport {

// The configuration key of the first invalid override.
class IngressOverrideError {
 public:
  explicit IngressOverrideError(std::string key) : key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  std::string message() const {
    return "invalid ingress override " + key_ + ": must be finite, nonnegative and representable";
  }
  friend bool operator==(const IngressOverrideError&, const IngressOverrideError&) = default;

 private:
  std::string key_;
};

// `now + secs`, or nullopt when secs is negative, not a number, infinite, or too large for a
// duration or for the monotonic clock.
inline std::optional<platform::Instant> valid_time(double secs,
                                                   const platform::Clock& clock = platform::system_clock()) {
  if (!std::isfinite(secs) || secs < 0.0) return std::nullopt;
  // Nanosecond durations end near 9.2e9 s; anything at or beyond cannot be held.
  constexpr double max_secs = static_cast<double>(std::numeric_limits<platform::Duration::rep>::max()) / 1e9;
  if (secs >= max_secs) return std::nullopt;
  const auto d = platform::Duration(static_cast<platform::Duration::rep>(secs * 1e9));
  const platform::Instant now = clock.now();
  const auto room = platform::Instant::duration::max() - now.time_since_epoch();
  if (std::chrono::duration_cast<platform::Duration>(room) < d) return std::nullopt;
  return now + std::chrono::duration_cast<platform::Instant::duration>(d);
}

// Every member optional: absent keeps the controller's built-in default.
struct IngressOverrides {
  std::optional<double> ic_burst_freq_new;
  std::optional<double> ic_burst_freq;
  std::optional<double> ic_pr_burst_freq_new;
  std::optional<double> ic_pr_burst_freq;
  std::optional<double> ic_new_time;
  std::optional<double> ic_burst_hold;
  std::optional<double> ic_burst_penalty;
  std::optional<std::uint64_t> ic_max_held_announces;
  std::optional<double> ic_held_release_interval;
  std::optional<double> ec_pr_freq;
  std::optional<bool> ingress_control;
  std::optional<bool> egress_control;

  friend bool operator==(const IngressOverrides&, const IngressOverrides&) = default;

  // The first invalid value, frequencies before times; the count and the flags are not checked.
  std::expected<void, IngressOverrideError> validate(const platform::Clock& clock = platform::system_clock()) const {
    const std::pair<std::string_view, const std::optional<double>*> frequencies[] = {
        {"ic_burst_freq_new", &ic_burst_freq_new},
        {"ic_burst_freq", &ic_burst_freq},
        {"ic_pr_burst_freq_new", &ic_pr_burst_freq_new},
        {"ic_pr_burst_freq", &ic_pr_burst_freq},
        {"ec_pr_freq", &ec_pr_freq},
    };
    for (const auto& [key, value] : frequencies) {
      if (*value && (!std::isfinite(**value) || **value < 0.0)) {
        return std::unexpected(IngressOverrideError(std::string(key)));
      }
    }
    const std::pair<std::string_view, const std::optional<double>*> times[] = {
        {"ic_new_time", &ic_new_time},
        {"ic_burst_hold", &ic_burst_hold},
        {"ic_burst_penalty", &ic_burst_penalty},
        {"ic_held_release_interval", &ic_held_release_interval},
    };
    for (const auto& [key, value] : times) {
      if (*value && !valid_time(**value, clock)) return std::unexpected(IngressOverrideError(std::string(key)));
    }
    return {};
  }
};

// Ingress control of one interface: holds back bursts of announces from new or noisy neighbours.
// Owned by the interface's record in the routing actor.
class IngressController {
 public:
  IngressController() = default;
  // For interfaces whose peers are trusted (local clients, shared-instance peers).
  static IngressController disabled() {
    IngressController c;
    c.enabled_ = false;
    return c;
  }
  bool is_enabled() const { return enabled_; }

 private:
  bool enabled_ = true;
};

}  // namespace cvn::transport
