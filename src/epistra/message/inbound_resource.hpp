// The inbound resource tracker: one live progress record per resource being received over a
// delivery link, from its start to its conclusion, each published through a watch cell. Owned by
// the router; the message daemon feeds it the link deliveries' resource events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cvn/platform/channel.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::message {

using ResourceHash = std::array<std::uint8_t, 32>;

struct InboundResourceKey {
  ResourceHash resource_hash{};
  cvn::wire::LinkId link_id;
  friend bool operator==(const InboundResourceKey&, const InboundResourceKey&) = default;
};

// All 48 bytes under the process's random key: resource hashes and link ids come from peers.
struct InboundResourceKeyHash {
  std::size_t operator()(const InboundResourceKey& key) const;
};

// Conclusion states of a published record.
inline constexpr std::uint8_t kInboundTransferring = 0;
inline constexpr std::uint8_t kInboundComplete = 1;
// Outcome 3 is also how a closed link concludes its resources.
inline constexpr std::uint8_t kInboundLinkClosedOutcome = 3;

struct InboundResourceSnapshot {
  InboundResourceKey key;
  std::uint64_t size = 0;
  std::uint64_t received = 0;  // never above `size` once a progress event was applied
  std::uint64_t parts = 1;     // at least 1
  std::uint8_t state = kInboundTransferring;  // 0 transferring, 1 complete, 2..4 outcomes 1..3
  friend bool operator==(const InboundResourceSnapshot&, const InboundResourceSnapshot&) = default;
};

// The writing end of one record's cell; dropping it closes the cell.
using ActiveInboundResource = cvn::platform::watch::Sender<InboundResourceSnapshot>;

struct InboundResourceCancelRequest {
  cvn::wire::LinkId link_id;
  ResourceHash resource_hash{};
};
using InboundResourceCancelSender = cvn::platform::mpsc::Sender<InboundResourceCancelRequest>;

struct InboundResourceEvent {
  struct Started {
    std::uint64_t size = 0;
    std::uint64_t parts = 0;
    InboundResourceKey key;
  };
  struct Progress {
    std::uint64_t received = 0;
    std::uint64_t size = 0;
    InboundResourceKey key;
  };
  struct Concluded {
    InboundResourceKey key;
    std::uint8_t outcome = 0;  // 0 complete, 1..3 unsuccessful
  };
  struct LinkClosed {
    cvn::wire::LinkId link_id;
  };
  std::variant<Started, Progress, Concluded, LinkClosed> value;
};

// Records kept at most. Starts come from peers' resource advertisements, so a start beyond this is
// not tracked (its transfer goes on; only its published progress is missing), with a thinned warning.
inline constexpr std::size_t kMaxActiveInboundResources = 4096;

class InboundResourceTracker {
 public:
  // Applies one event; returns the records it concluded, as they were last published.
  std::vector<InboundResourceSnapshot> handle_event(const InboundResourceEvent& event);
  // The record's last value, or nothing when the key was not active.
  std::optional<InboundResourceSnapshot> concluded(const InboundResourceKey& key, std::uint8_t outcome);

  void set_cancel_sender(InboundResourceCancelSender sender) { cancel_sender_.emplace(std::move(sender)); }
  const std::optional<InboundResourceCancelSender>& cancel_sender() const { return cancel_sender_; }

  // The published value of an active record.
  std::optional<InboundResourceSnapshot> current(const InboundResourceKey& key) const;
  std::size_t active_count() const { return active_.size(); }
  // Starts not tracked because the table was full.
  std::uint64_t refused_starts() const { return refused_starts_; }

 private:
  void started(const InboundResourceEvent::Started& event);
  void progress(const InboundResourceEvent::Progress& event);

  std::unordered_map<InboundResourceKey, ActiveInboundResource, InboundResourceKeyHash> active_;
  std::optional<InboundResourceCancelSender> cancel_sender_;
  std::uint64_t refused_starts_ = 0;
};

}  // namespace epistra::message
