// The daemon's receiving side for its own delivery destination: message bytes from a packet or
// link payload, the delivery proof of a single packet, the saved-message writer with the
// on-inbound hook, and the runner's state for writes in flight (owned by `EpistradRunner`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"
#include "epistra/message/message.hpp"

namespace epistra::daemon {

// Hooks of received messages that run at once; the rest wait for a slot in their own task.
inline constexpr std::size_t kInboundHookSlots = 4;
// New messages whose file is being written at once. Past this a new message is dropped before it is
// recorded as delivered and without a proof, so its sender tries again.
inline constexpr std::size_t kMaxInflightInboundWrites = 1024;
// Proofs of copies of one message that wait for its write (each copy of a packet has its own proof).
inline constexpr std::size_t kMaxProofsPerInboundWrite = 8;
// Stored messages whose hook has not yet finished (waiting for a slot or running). Past this a new
// message is dropped as at the write bound: slow hooks must not let a sender pile up tasks.
inline constexpr std::size_t kMaxPendingInboundHooks = 1024;

// The packed message from a payload: as it stands when it begins with the delivery destination,
// else with the destination put in front.
cvn::Bytes inbound_message_bytes(cvn::ByteSpan payload, const cvn::wire::DestHash& delivery);

// The proof of a received packet: flags 0x03, hops 0, the packet's truncated hash, context 0, then
// the identity's signature of the packet's full hash. Nothing when the packet or the signing fails.
std::optional<cvn::Bytes> create_delivery_proof(cvn::ByteSpan packet, const cvn::identity::Identity& identity);

// Writes the packed message crash-safely; nothing else runs when that fails.
std::expected<void, cvn::platform::IoError> persist_inbound_message(const std::filesystem::path& path,
                                                                    cvn::ByteSpan packed);
// The write, then the hook with the path last and no event id (no command: success).
std::expected<void, cvn::platform::IoError> persist_inbound_and_execute(const std::filesystem::path& path,
                                                                        cvn::ByteSpan packed,
                                                                        const std::optional<std::string>& on_inbound);

// What a message's task reports to the main task: its write's outcome, then the end of its hook.
struct InboundTaskReport {
  enum class Kind : std::uint8_t { Written = 0, HookFinished = 1 };
  Kind kind = Kind::Written;
  message::MessageId message_id{};
  std::filesystem::path path;
  std::expected<void, cvn::platform::IoError> result;
  // The last report of a task that had a hook to run (its hook ended, or its write failed).
  bool ends_hook = false;
};

struct InflightInboundWrite {
  // Proofs staged once the file is written; dropped when the write fails.
  std::vector<cvn::Bytes> proofs;
};

struct InboundFlowState {
  using ReportChannel = std::pair<cvn::platform::mpsc::UnboundedSender<InboundTaskReport>,
                                  cvn::platform::mpsc::UnboundedReceiver<InboundTaskReport>>;
  using LinkDataChannel = std::pair<cvn::platform::mpsc::UnboundedSender<delivery::InboundLinkData>,
                                    cvn::platform::mpsc::UnboundedReceiver<delivery::InboundLinkData>>;
  InboundFlowState();
  InboundFlowState(ReportChannel report_channel, LinkDataChannel link_data_channel);

  cvn::platform::mpsc::UnboundedSender<InboundTaskReport> reports_tx;
  cvn::platform::mpsc::UnboundedReceiver<InboundTaskReport> reports;
  std::map<message::MessageId, InflightInboundWrite> inflight;
  std::shared_ptr<cvn::platform::Semaphore> hook_slots = std::make_shared<cvn::platform::Semaphore>(kInboundHookSlots);
  // Messages peers push back over the daemon's own links (the link delivery manager's consumer).
  cvn::platform::mpsc::UnboundedSender<delivery::InboundLinkData> link_data_tx;
  cvn::platform::mpsc::UnboundedReceiver<delivery::InboundLinkData> link_data;
  // Messages whose task still has a hook to run: counted from the task's start to its last report.
  std::size_t pending_hooks = 0;
  std::uint64_t refused_writes = 0;
  // Counts of the warnings a sender can cause, by kind, for thinning them.
  static constexpr std::size_t kWarningKinds = 16;
  std::array<std::uint64_t, kWarningKinds> warnings{};
};

}  // namespace epistra::daemon
