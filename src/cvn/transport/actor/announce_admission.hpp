// Announce admission: the single gate every announce passes on its way to an interface, with the
// bounded retry queue for announces that could not leave at once and the counters of what became
// of them.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/actor/path_recovery.hpp"
#include "cvn/transport/announce_dispatch.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/wire/types.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace cvn::transport {

inline constexpr std::size_t kMaxPendingAnnounces = 256;
// Retry entries visited per maintenance tick.
inline constexpr std::size_t kPendingAnnounceBatch = 32;
// Seconds between two announce pressure reports.
inline constexpr double kAnnouncePressureReportSecs = 60.0;

struct LocalAnnounceOwner {
  wire::DestHash destination;
  std::optional<DestinationEventSender> events;
};

struct CachedResponseKey {
  wire::DestHash destination;
  double timestamp = 0.0;
};

// Where the answer to one announce dispatch goes; answered at most once. Shared by the dispatch
// handler and every retry entry made for the request.
class AnnounceReplySlot {
 public:
  explicit AnnounceReplySlot(platform::oneshot::Sender<AnnounceDispatchResult> sender) : sender_(std::move(sender)) {}
  // Sends `result` unless an answer was already given.
  void complete(AnnounceDispatchResult result);
  bool answered() const;
  // The requester still waits for the answer (false once answered).
  bool requester_waiting() const;

 private:
  mutable std::mutex mu_;
  std::optional<platform::oneshot::Sender<AnnounceDispatchResult>> sender_;
};

enum class PreparedAnnounceOutcome : std::uint8_t {
  Sent = 0,
  Busy = 1,
  StaleRegistration = 2,
  Closed = 3,
  Offline = 4,
  NotOutbound = 5,
  DoesNotFit = 6,
};

struct PendingAnnounce {
  std::optional<LocalAnnounceOwner> owner;
  std::optional<CachedResponseKey> cached_response;
  std::optional<RouteVersion> route_version;
  platform::Instant deadline;
  platform::mpsc::Sender<SharedBytes> outbound;
  SharedBytes packet;
  SharedBytes wire_packet;
  std::uint64_t interface_id = 0;
  std::shared_ptr<AnnounceReplySlot> reply;
  bool skip_policy_recheck = false;
  std::uint64_t visited_in_pass = 0;  // the retry pass that last put it back (0: none yet)
};

struct AnnounceAdmissionCounters {
  std::uint64_t queued_total = 0;
  std::uint64_t offered_total = 0;
  std::uint64_t started_total = 0;
  std::uint64_t expired_total = 0;
  std::uint64_t coalesced_total = 0;
  std::uint64_t retained_total = 0;
  std::uint64_t retired_total = 0;
};

}  // namespace cvn::transport
