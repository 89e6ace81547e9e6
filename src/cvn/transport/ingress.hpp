// Per-interface ingress and egress control: the optional overrides read from the configuration and
// their validation, and the controller each registered interface carries. Owned by cvn_transport.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"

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

// An announce held back during a burst: the plain packet (no access code) and what choosing and
// re-entering it needs.
struct HeldAnnounce {
  SharedBytes raw;
  wire::DestHash destination;
  std::uint64_t interface_id = 0;
  std::uint8_t hops = 0;  // the count after the receiving hop was added
};

// The controller's settings: frequencies in events per second, times in seconds.
struct IngressSettings {
  double ic_burst_freq_new = 3.0;
  double ic_burst_freq = 10.0;
  double ic_pr_burst_freq_new = 3.0;
  double ic_pr_burst_freq = 8.0;
  double ic_new_time = 7200.0;
  double ic_burst_hold = 15.0;
  double ic_burst_penalty = 15.0;
  std::uint64_t ic_max_held_announces = 256;
  double ic_held_release_interval = 5.0;
  double ec_pr_freq = 5.0;
  bool ingress_control = true;
  bool egress_control = false;

  friend bool operator==(const IngressSettings&, const IngressSettings&) = default;
};

inline constexpr std::size_t kIngressHistoryLength = 48;

// Arrival instants, oldest first; recording the 49th drops the oldest. The instants live in the
// history itself: every interface's record carries four histories, and making, moving or copying
// a record then allocates nothing for them.
class IngressHistory {
 public:
  class const_iterator {
   public:
    using value_type = platform::Instant;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const platform::Instant& operator*() const { return history_->slots_[(history_->head_ + index_) % kIngressHistoryLength]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    friend class IngressHistory;
    const_iterator(const IngressHistory* history, std::size_t index) : history_(history), index_(index) {}
    const IngressHistory* history_ = nullptr;
    std::size_t index_ = 0;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const platform::Instant& front() const { return slots_[head_]; }
  const platform::Instant& back() const { return slots_[(head_ + size_ - 1) % kIngressHistoryLength]; }
  void pop_front() {
    if (size_ == 0) return;
    head_ = (head_ + 1) % kIngressHistoryLength;
    --size_;
  }
  // A full history drops its oldest instant to make room.
  void push_back(platform::Instant t) {
    if (size_ == kIngressHistoryLength) pop_front();
    slots_[(head_ + size_) % kIngressHistoryLength] = t;
    ++size_;
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  std::array<platform::Instant, kIngressHistoryLength> slots_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Events per second over the history, for decisions: 0 with `min_count` or fewer entries; counts
// every entry over the age of the oldest, and drops that oldest entry when it is older than
// `window` (one per call, so stale entries leave over successive decisions).
double frequency_from_deque_mut(IngressHistory& history, std::size_t min_count, platform::Duration window,
                                platform::Instant now);
// The same for status reports: only entries within `window` count, nothing is removed.
double frequency_from_deque(const IngressHistory& history, std::size_t min_count, platform::Duration window,
                            platform::Instant now);

// Ingress control of one interface: detects bursts of incoming announces and path requests, holds
// back announces during an announce burst and lets them out one at a time afterwards, and keeps the
// outgoing path-request history that egress control reads. Owned by the interface's record in the
// routing actor; it decides nothing by itself, its callers ask.
class IngressController {
 public:
  // The defaults, ingress control enabled.
  explicit IngressController(const platform::Clock& clock = platform::system_clock());
  // For interfaces whose peers are trusted (local clients, shared-instance peers).
  static IngressController disabled(const platform::Clock& clock = platform::system_clock());
  static std::expected<IngressController, IngressOverrideError> try_with_overrides(
      const IngressOverrides& overrides, const platform::Clock& clock = platform::system_clock());

  bool is_enabled() const { return settings_.ingress_control; }
  const IngressSettings& settings() const { return settings_; }

  void received_announce();
  void sent_announce();
  void received_path_request();
  void sent_path_request();

  // Whether an incoming announce that is not exempt is to be held.
  bool should_ingress_limit();
  // Whether an incoming path request is to be ignored.
  bool should_ingress_limit_pr();
  void hold_announce(HeldAnnounce announce);
  // The held announce with the fewest hops, once the burst's penalty and the spacing since the
  // previous release have passed and arrivals have calmed down.
  std::optional<HeldAnnounce> try_release_held();

  bool announce_burst_active() const { return burst_active_; }
  bool path_request_burst_active() const { return pr_burst_active_; }
  // When the current (or last) burst began.
  platform::Instant announce_burst_started() const { return burst_started_; }
  platform::Instant path_request_burst_started() const { return pr_burst_started_; }
  std::size_t held_count() const { return held_.size(); }
  const IngressHistory& received_announces() const { return received_announces_; }
  const IngressHistory& sent_announces() const { return sent_announces_; }
  const IngressHistory& received_path_requests() const { return received_path_requests_; }
  const IngressHistory& sent_path_requests() const { return sent_path_requests_; }
  IngressHistory& sent_path_requests_mut() { return sent_path_requests_; }
  platform::Instant created() const { return created_; }
  const platform::Clock& clock() const { return *clock_; }

 private:
  bool is_new(platform::Instant now) const;
  void record(IngressHistory& history);

  const platform::Clock* clock_;
  IngressHistory received_announces_;
  IngressHistory sent_announces_;
  IngressHistory received_path_requests_;
  IngressHistory sent_path_requests_;
  platform::Instant created_;
  platform::Instant burst_started_;
  platform::Instant pr_burst_started_;
  platform::Instant held_release_at_;
  std::map<wire::DestHash, HeldAnnounce> held_;
  IngressSettings settings_;
  bool burst_active_ = false;
  bool pr_burst_active_ = false;
};

enum class InterfaceRole : std::uint8_t;  // interface_ownership.hpp

// The controller an interface is registered with: trusted roles (local clients, shared-instance
// peers) get a disabled one; others the defaults, or the overrides once validated.
std::expected<IngressController, IngressOverrideError> ingress_for_role(
    InterfaceRole role, const IngressOverrides& overrides, const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::transport
