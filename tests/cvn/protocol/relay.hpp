// A simulated link between one outbound and one inbound transfer: a relay loop that carries the
// actions of each side to the other, drops a share of the parts with a seeded generator and drives
// retries with a manual clock. Request packets may also be lost, duplicated or held back and
// delivered late, after newer ones. Control frames may be wrapped (encrypted) on the way.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cvn/platform/clock.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/protocol/resource_outbound.hpp"

namespace cvn::protocol::test_support {

struct RelayOptions {
  double drop_rate = 0.0;  // parts
  // Request packets: lost; delivered twice (the copy late); held back and delivered late.
  double request_drop_rate = 0.0;
  double request_duplicate_rate = 0.0;
  double request_delay_rate = 0.0;
  std::uint64_t seed = 1;
  // Applied to every control frame between the sides (both directions); identity when unset.
  std::function<Bytes(ByteSpan)> seal;
  std::function<Bytes(ByteSpan)> open;
  platform::Duration retry_step = std::chrono::milliseconds(500);
  std::size_t max_stalls = 10'000;
};

inline RelayOptions lossy(double drop_rate, std::uint64_t seed) {
  RelayOptions o;
  o.drop_rate = drop_rate;
  o.seed = seed;
  return o;
}

// Parts and requests lost at `rate`; requests also duplicated and delivered out of order.
inline RelayOptions disorderly(double rate, std::uint64_t seed) {
  RelayOptions o = lossy(rate, seed);
  o.request_drop_rate = rate;
  o.request_duplicate_rate = rate;
  o.request_delay_rate = 2 * rate;
  return o;
}

struct RelayStats {
  std::size_t parts_sent = 0;
  std::size_t parts_dropped = 0;
  std::size_t requests = 0;
  std::size_t requests_dropped = 0;
  std::size_t requests_duplicated = 0;
  std::size_t requests_late = 0;  // delivered after a newer request
  std::size_t hmus = 0;
  std::size_t stalls = 0;
};

// Runs until the inbound side has every part (true), or a side fails or stalls too long (false,
// with the reason in `why`).
class Relay {
 public:
  Relay(OutboundTransfer& out, InboundTransfer& in, platform::ManualClock& clock, RelayOptions options)
      : out_(out), in_(in), clock_(clock), options_(std::move(options)), rng_(options_.seed) {}

  bool run(std::string& why) {
    from_receiver(in_.request_next());
    for (;;) {
      while (!queue_.empty()) {
        Frame f = std::move(queue_.front());
        queue_.pop_front();
        if (!deliver(f, why)) return false;
        if (done_) return true;
        release_due_late();
      }
      // Held-back requests wait through retries too.
      release_due_late();
      if (++stats_.stalls > options_.max_stalls) {
        why = "too many stalls";
        return false;
      }
      clock_.advance(options_.retry_step);
      auto sender = out_.tick();
      if (sender.is<TransferAction::Failed>()) {
        why = "sender: " + sender.as<TransferAction::Failed>().text;
        return false;
      }
      auto act = in_.check_timeout();
      if (act.is<TransferAction::Failed>()) {
        why = "receiver: " + act.as<TransferAction::Failed>().text;
        return false;
      }
      from_receiver(std::move(act));
    }
  }

  const RelayStats& stats() const { return stats_; }

 private:
  enum class Kind { Request, Part, Hmu };
  struct Frame {
    Kind kind;
    Bytes bytes;
  };

  double roll() { return drop_(rng_); }
  // True with probability `rate`; draws nothing when the rate is zero, so runs without disorder
  // see the same random sequence as before.
  bool chance(double rate) { return rate > 0.0 && roll() < rate; }

  // A held-back request waits for a random number of other deliveries and retry rounds, up to
  // several hash-map segments' worth, so it can arrive after requests made long after it.
  void hold_back(Frame f) { late_.push_back(Late{std::move(f), 1 + rng_() % 600}); }

  void release_late(std::size_t i) {
    queue_.push_back(std::move(late_[i].frame));
    late_.erase(late_.begin() + static_cast<std::ptrdiff_t>(i));
    ++stats_.requests_late;
  }

  void release_due_late() {
    for (std::size_t i = 0; i < late_.size();) {
      if (--late_[i].wait == 0) {
        release_late(i);
      } else {
        ++i;
      }
    }
  }

  Bytes seal(ByteSpan b) const { return options_.seal ? options_.seal(b) : Bytes(b.begin(), b.end()); }
  Bytes open(ByteSpan b) const { return options_.open ? options_.open(b) : Bytes(b.begin(), b.end()); }

  // An action of the inbound side, sent toward the sender.
  void from_receiver(TransferAction act) {
    if (act.is<TransferAction::SendRequest>()) {
      ++stats_.requests;
      if (chance(options_.request_drop_rate)) {
        ++stats_.requests_dropped;
        return;
      }
      Frame f{Kind::Request, seal(act.as<TransferAction::SendRequest>().bytes)};
      if (chance(options_.request_duplicate_rate)) {
        ++stats_.requests_duplicated;
        hold_back(f);
      }
      if (chance(options_.request_delay_rate)) {
        hold_back(std::move(f));
      } else {
        queue_.push_back(std::move(f));
      }
    } else if (act.is<TransferAction::Complete>()) {
      done_ = true;
    } else if (act.is<TransferAction::SendCancel>()) {
      cancelled_ = true;
    }
  }

  bool deliver(const Frame& f, std::string& why) {
    if (f.kind == Kind::Request) {
      for (auto& a : out_.handle_request(open(f.bytes))) {
        if (a.is<TransferAction::SendPart>()) {
          ++stats_.parts_sent;
          if (drop_(rng_) < options_.drop_rate) {
            ++stats_.parts_dropped;
            continue;
          }
          queue_.push_back(Frame{Kind::Part, std::move(a.as<TransferAction::SendPart>().bytes)});
        } else if (a.is<TransferAction::SendHmu>()) {
          ++stats_.hmus;
          queue_.push_back(Frame{Kind::Hmu, seal(a.as<TransferAction::SendHmu>().bytes)});
        } else if (a.is<TransferAction::SendCancel>()) {
          why = "sender cancelled";
          return false;
        }
      }
      return true;
    }
    if (f.kind == Kind::Part) {
      from_receiver(in_.receive_part(f.bytes));
    } else {
      auto update = parse_hashmap_update(open(f.bytes));
      if (!update) {
        why = "bad hash-map update";
        return false;
      }
      from_receiver(in_.hashmap_update(update->segment, update->map_hashes));
    }
    if (cancelled_) {
      why = "receiver cancelled";
      return false;
    }
    return true;
  }

  OutboundTransfer& out_;
  InboundTransfer& in_;
  platform::ManualClock& clock_;
  RelayOptions options_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> drop_{0.0, 1.0};
  std::deque<Frame> queue_;
  struct Late {
    Frame frame;
    std::uint64_t wait;  // deliveries and retry rounds still to pass
  };
  std::vector<Late> late_;  // request packets held back
  RelayStats stats_;
  bool done_ = false;
  bool cancelled_ = false;
};

}  // namespace cvn::protocol::test_support
