// The announce-dispatch channel: a non-blocking way for publishers to have an announce sent on the
// actor's interfaces, answered once on a one-shot channel. The actor serves it from its loop.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace cvn::transport {

enum class AnnounceDispatchResult : std::uint8_t { Admitted = 0, Expired = 1, NoEligibleInterface = 2, Invalid = 3 };

struct AnnounceDispatchRequest {
  std::optional<std::uint64_t> target_interface;
  platform::Instant deadline;
  Bytes packet;
  platform::oneshot::Sender<AnnounceDispatchResult> reply;
};

enum class AnnounceDispatchRefusal : std::uint8_t { Full, Closed };

class AnnounceDispatchHandle {
 public:
  explicit AnnounceDispatchHandle(platform::mpsc::Sender<AnnounceDispatchRequest> sender)
      : sender_(std::move(sender)) {}

  // Never waits: the deadline is now + min(timeout, 120 s).
  std::expected<platform::oneshot::Receiver<AnnounceDispatchResult>, AnnounceDispatchRefusal> try_dispatch(
      Bytes packet, std::optional<std::uint64_t> target_interface, platform::Duration timeout,
      const platform::Clock& clock = platform::system_clock()) const;

  const platform::mpsc::Sender<AnnounceDispatchRequest>& sender() const { return sender_; }

 private:
  mutable platform::mpsc::Sender<AnnounceDispatchRequest> sender_;
};

}  // namespace cvn::transport
