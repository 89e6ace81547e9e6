// The runner's channel ends and the callbacks of the relay and control link managers, apart from
// its header so that the announce and flow units that do not touch them stay clear of the link
// engine's types.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "cvn/linkengine/inbound_link_packet.hpp"
#include "cvn/linkengine/link_accounting.hpp"
#include "cvn/platform/channel.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/delivery/link_delivery/backchannel.hpp"
#include "epistra/message/peer.hpp"

namespace epistra::daemon {

struct RunnerReceivers {
  cvn::platform::mpsc::Receiver<EpistradRunner::LinkPacket> link_packets;
  cvn::platform::mpsc::Receiver<cvn::linkengine::LinkManagerAccountingEvent> delivery_accounting;
  cvn::platform::mpsc::Receiver<cvn::linkengine::LinkResourceEvent> resource_events;
  cvn::platform::mpsc::Receiver<cvn::linkengine::InboundLinkPacket> propagation_packets;
  cvn::platform::mpsc::Receiver<cvn::linkengine::LinkManagerAccountingEvent> propagation_accounting;
  cvn::platform::mpsc::Receiver<PnValidationWorkerResult> validation_results;
  cvn::platform::mpsc::Receiver<PnPacketValidationWorkerResult> packet_validation_results;
  cvn::platform::mpsc::UnboundedReceiver<PropagationStoreCommitResult> store_commits;
  cvn::platform::mpsc::UnboundedReceiver<std::uint64_t> served_messages;
  cvn::platform::mpsc::Receiver<cvn::Bytes> inbound_raw;
  cvn::platform::mpsc::Receiver<message::PeeringKeyWorkerResult> peering_key_results;
  cvn::platform::mpsc::Receiver<EpistradRunner::LinkIdentified> link_identified;
  cvn::platform::mpsc::Receiver<cvn::linkengine::LinkPacketProof> link_packet_proofs;
  cvn::platform::mpsc::Receiver<cvn::linkengine::LinkResourceProof> resource_proofs;
  cvn::platform::mpsc::Receiver<cvn::linkengine::DestinationDeliveryProof> delivery_proofs;
  cvn::platform::mpsc::UnboundedReceiver<ControlCommand> control_commands;
  cvn::platform::mpsc::UnboundedReceiver<bool> hook_completions;
  cvn::platform::mpsc::UnboundedReceiver<DownloadDecoded> download_decoded;
  cvn::platform::mpsc::UnboundedReceiver<DownloadCommitResult> download_commits;
  cvn::platform::mpsc::Receiver<delivery::BackchannelSendReceipt> backchannel_receipts;
};

struct RunnerSenders {
  cvn::platform::mpsc::Sender<delivery::BackchannelSendReceipt> backchannel_receipts;
  cvn::platform::mpsc::Sender<PnValidationWorkerResult> validation_results;
  cvn::platform::mpsc::Sender<PnPacketValidationJob> packet_validation_jobs;
  cvn::platform::mpsc::UnboundedSender<PropagationStoreCommitResult> store_commits;
  cvn::platform::mpsc::Sender<message::PeeringKeyWorkerResult> peering_key_results;
  cvn::platform::mpsc::Sender<cvn::linkengine::LinkManagerCommand> delivery_commands;
  cvn::platform::mpsc::UnboundedSender<bool> hook_completions;
  cvn::platform::mpsc::UnboundedSender<DownloadDecoded> download_decoded;
  cvn::platform::mpsc::UnboundedSender<DownloadCommitResult> download_commits;
  // Relay ingress: the propagation link manager's commands (a relay node only).
  std::optional<cvn::platform::mpsc::Sender<cvn::linkengine::LinkManagerCommand>> propagation_commands;
};

// Relay ingress: the senders the relay and control link managers and their handlers take.
struct RelayNodeOutputs {
  cvn::platform::mpsc::Sender<cvn::linkengine::InboundLinkPacket> packets;
  cvn::platform::mpsc::Sender<cvn::linkengine::LinkManagerAccountingEvent> accounting;
  cvn::platform::mpsc::UnboundedSender<std::uint64_t> served_messages;
  cvn::platform::mpsc::UnboundedSender<ControlCommand> control_commands;
};

// Inbound delivery resources the router gave up on, cancelled on the delivery link manager in the
// order asked; ends with either channel.
asio::awaitable<void> forward_inbound_resource_cancellations(
    cvn::platform::mpsc::Receiver<message::InboundResourceCancelRequest> requests,
    cvn::platform::mpsc::Sender<cvn::linkengine::LinkManagerCommand> commands);

}  // namespace epistra::daemon
