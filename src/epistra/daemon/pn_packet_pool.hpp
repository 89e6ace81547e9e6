// Relayed messages handed to the relay node one link packet at a time: validated off the main
// task, at most four at once, links served in rotation, and each packet's receipt answered only
// once everything it carried is durably stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/linkengine/inbound_link_packet.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "epistra/daemon/pn_validation.hpp"
#include "epistra/message/propagation.hpp"
#include "epistra/propagation/propagation_admission.hpp"
#include "epistra/propagation/propagation_node.hpp"

namespace epistra::daemon {

inline constexpr std::size_t kPnPacketExecutions = 4;

struct PnPacketValidationJob {
  std::optional<cvn::linkengine::LinkPacketReceipt> receipt;
  // Keeps the packet's inbound lease while it waits and until its verdict is handled.
  cvn::SharedBytes payload;
  std::shared_ptr<propagation::SharedPropagationNode> node;
  PnLinkId link_id{};
  std::uint64_t max_wrapper_bytes = 0;
  std::uint8_t min_stamp_cost = 0;
};

struct PnPacketValidationWorkerResult {
  std::optional<cvn::linkengine::LinkPacketReceipt> receipt;
  // Transient id and the stored blob's length less its stamp.
  std::vector<std::pair<message::TransientId, std::uint64_t>> committed;
  cvn::SharedBytes payload;
  PnLinkId link_id{};
  std::uint64_t rejected = 0;
  bool malformed = false;
  bool stored = false;
};

// One finished validation, with the admissions of other jobs it must see settle.
struct PnPacketExecution {
  PnPacketValidationWorkerResult result;
  std::vector<propagation::PropagationAdmissionWaiter> waiters;
};

// The validation of one packet; blocks on stamp checks and durable writes.
PnPacketExecution execute_pn_packet_job(PnPacketValidationJob job);

// How the pool runs one job to its execution; an exception means the result is lost.
using PnPacketExecutor = std::function<asio::awaitable<PnPacketExecution>(PnPacketValidationJob)>;
// `execute_pn_packet_job` on the current runtime's blocking pool.
PnPacketExecutor blocking_pn_packet_executor();

// The pool task: ends once the job channel has closed and every queued, running and settling job
// is done; results wait for room in their channel.
asio::awaitable<void> run_pn_packet_validation_pool(cvn::platform::mpsc::Receiver<PnPacketValidationJob> jobs,
                                                    cvn::platform::mpsc::Sender<PnPacketValidationWorkerResult> results,
                                                    PnPacketExecutor executor = blocking_pn_packet_executor());

enum class PnPacketVerdict : std::uint8_t { DropWithoutProof, RejectAndClose, Accept, CloseWithoutProof };
// The first verdict that applies: malformed, a failed stamp, stored, else close without proof.
PnPacketVerdict pn_packet_verdict(const PnPacketValidationWorkerResult& result);

// A packet's payload as one shared buffer that holds the packet's inbound lease as long as it lives.
cvn::SharedBytes pn_packet_payload(cvn::linkengine::LinkPacketPayload payload);

}  // namespace epistra::daemon
