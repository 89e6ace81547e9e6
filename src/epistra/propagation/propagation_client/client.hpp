// The propagation client: one download at a time from the daemon's outbound propagation node (the
// list of waiting ids, reports of ids held and admitted, the wanted messages in bounded chunks),
// each message handed over for exactly-once admission, its outcome kept as a durable have or a
// retry suppression record. Owned by the daemon's runner, which drives it from its tick.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "epistra/message/message.hpp"
#include "epistra/propagation/actor_outbox.hpp"
#include "epistra/propagation/propagation_client/get_responses.hpp"
#include "epistra/propagation/propagation_client/link.hpp"
#include "epistra/propagation/propagation_client/transfer.hpp"
#include "epistra/relay/admission/suppression.hpp"
#include "epistra/relay/admission/token.hpp"
#include "epistra/relay/admission_store/records.hpp"

namespace epistra::propagation::propagation_client {

using relay::admission::AdmissionEpochs;
using relay::admission::AdmissionResolution;
using relay::admission::AdmissionScope;
using relay::admission::DownloadedPropagationMessage;
using relay::admission::SuppressionLedger;
using relay::admission_store::DurableHave;
using NodeHash = std::array<std::uint8_t, 16>;
// Lower-case hex of a destination hash to that destination's 64-byte public key.
using KnownIdentities = std::unordered_map<std::string, std::array<std::uint8_t, 64>>;

// The numbers are read by the owner.
enum class PropagationTransferState : std::uint8_t {
  Idle = 0,
  LinkRequested = 1,
  LinkEstablished = 2,
  ListRequested = 3,
  MessagesRequested = 4,
  ReceivingResponse = 5,
  HavesSent = 6,
  AwaitingAdmission = 7,
  CompleteWithFailures = 8,
  Complete = 9,
  Failed = 10,
};
bool is_finished(PropagationTransferState s);

struct PropagationTransferStatus {
  std::optional<std::uint64_t> response_size;
  std::optional<std::uint64_t> messages_admitted;
  double progress = 0.0;
  std::uint64_t messages_received = 0;
  std::uint64_t committed = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t policy_discarded = 0;
  std::uint64_t user_deleted = 0;
  std::uint64_t failed = 0;
  std::uint64_t failed_locally = 0;
  PropagationTransferState state = PropagationTransferState::Idle;

  friend bool operator==(const PropagationTransferStatus&, const PropagationTransferStatus&) = default;
};

struct TransientIdHash {
  std::size_t operator()(const TransientId& id) const noexcept;
};

// A queue of ids whose leading part is always one contiguous span (requests take it whole).
class IdQueue {
 public:
  std::span<const TransientId> view() const { return std::span(items_).subspan(head_); }
  std::size_t size() const { return items_.size() - head_; }
  bool empty() const { return size() == 0; }
  void push_back(const TransientId& id) { items_.push_back(id); }
  void pop_front(std::size_t n);
  void clear() {
    items_.clear();
    head_ = 0;
  }
  template <class Pred>
  void retain_if(Pred keep) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    std::erase_if(items_, [&](const TransientId& id) { return !keep(id); });
  }

 private:
  std::vector<TransientId> items_;
  std::size_t head_ = 0;
};

struct ClientTestAccess;

class PropagationClient {
 public:
  static constexpr std::uint64_t kRetainLimit = 134'217'727;
  // A batch of handed-over messages is abandoned after this long, or this long without a resolution.
  static constexpr std::chrono::seconds kBatchLimit{600};
  static constexpr std::chrono::seconds kResolutionLimit{120};
  // A policy discard or user deletion is not downloaded again for this long after its commit.
  static constexpr std::uint64_t kDiscardedHaveSeconds = 7'776'000;

  // `clock` gives the monotonic instants of the timers and the wall seconds of the ledger and haves.
  PropagationClient(cvn::transport::TransportMessageSender transport, std::optional<message::PublicKey64> identity_public_key,
                    std::optional<cvn::crypto::Ed25519PrivateKey> signing_key,
                    const cvn::platform::Clock& clock = cvn::platform::system_clock());
  ~PropagationClient();
  PropagationClient(const PropagationClient&) = delete;
  PropagationClient& operator=(const PropagationClient&) = delete;

  // Written by the owner.
  std::optional<double> transfer_limit = 1000.0;
  std::optional<NodeHash> outbound_node;
  bool report_held_disabled = false;
  bool suppression_dirty = false;
  bool suppression_unavailable = false;

  const PropagationTransferStatus& status() const { return status_; }
  PropagationTransferState state() const { return status_.state; }
  // The messages handed over since the last call, each with its token.
  std::vector<DownloadedPropagationMessage> take_downloaded();
  const SuppressionLedger& suppression_ledger() const { return suppression_ledger_; }
  const AdmissionEpochs& admission_epochs() const { return admission_epochs_; }
  std::uint64_t suppression_revision() const { return suppression_revision_; }
  bool holds_durable_have(const TransientId& id) const { return durable_haves_.contains(id); }
  std::size_t durable_have_count() const { return durable_haves_.size(); }

  void set_suppression_ledger(SuppressionLedger ledger, const AdmissionEpochs& epochs);
  void update_admission_epochs(const AdmissionEpochs& epochs);

  bool start_download();
  // A limit of 0 counts as none.
  bool start_download_with_limit(std::optional<std::uint64_t> limit);
  void cancel_download();
  // Only in a finished state.
  bool acknowledge_transfer();

  void drain_events(const KnownIdentities& known_identities);
  void tick();

  void remember_durable_have(const DurableHave& have);
  void prune_expired_haves(std::uint64_t now);
  void replace_durable_haves(std::span<const DurableHave> haves);

  // The value of a response to the current List, ReportHeld or ReportAdmitted request; false
  // without such a request or once the download has finished (failed included).
  bool handle_response_data(cvn::ByteSpan value);
  // The value of a response to the current Want request, a view into the response's own buffer.
  bool handle_get_response_owned(message::SharedSlice value);

 private:
  friend struct ClientTestAccess;

  // The download protocol (client.cpp).
  std::uint64_t wall_now() const;
  void prune_ledger(std::uint64_t now);
  void reset_status();
  AdmissionScope scope_of(const TransientId& id) const;
  void raise_generation();
  void revoke_admissions();
  void fail_download();
  void take_resolutions();
  void apply_resolution(const AdmissionResolution& resolution);
  void send_next_chunk();
  void send_chunk(GetRequestKind kind, std::span<const TransientId> ids);
  void finish_download();
  bool process_list_response(cvn::ByteSpan value);
  bool process_report_response(GetRequestKind kind, cvn::ByteSpan value);

  // The link and endpoint (link.cpp).
  bool open_link();
  bool queue_transport(cvn::transport::TransportMessage message);
  void flush_pending_transport();
  bool queue_link_endpoint(cvn::Bytes packet, const cvn::wire::LinkId& link_id, EndpointSendSuccess on_success);
  bool send_link_packet(cvn::wire::PacketContext context, cvn::wire::PacketType packet_type, cvn::ByteSpan data,
                        EndpointSendSuccess on_success);
  bool send_final_link_packet(cvn::ByteSpan payload);
  void queue_endpoint_cleanup(const cvn::wire::LinkId& link_id);
  void poll_link_request();
  void handle_link_proof_with_owner(cvn::ByteSpan proof, const cvn::crypto::Ed25519PublicKey& node_key,
                                    std::uint64_t interface_id,
                                    std::optional<cvn::transport::InterfaceRegistrationStamp> owner);
  void handle_inbound_packet(const cvn::transport::DestinationEvent::InboundPacket& inbound,
                             const KnownIdentities& known_identities);
  void handle_link_closed(const cvn::wire::LinkId& link_id, cvn::ByteSpan payload);
  bool send_relevant(const PendingEndpointSend& send) const;
  void poll_endpoint_control();
  bool send_identify();
  void run_link_timers();
  void cleanup();

  // The request and its response (transfer.cpp).
  void send_get_path_request(cvn::Bytes data, GetRequestKind kind, std::uint64_t id_count);
  void send_list_request();
  std::optional<FinishedRequest> finish_request();
  bool check_request_timeouts();
  void drive_outbound_request();
  void drive_inbound_timeouts();
  void clear_response_tables();
  void apply_send_success(EndpointSendSuccess success);
  bool handle_response_owned(cvn::SharedBytes response);
  void handle_resource_packet(cvn::wire::PacketContext context, cvn::ByteSpan payload);
  bool send_encrypted_resource_control(cvn::wire::PacketContext context, cvn::ByteSpan plain);
  void remove_request_staged_traffic();
  void drop_request_transfer();
  void retire_request_sender();
  void handle_outbound_request(cvn::ByteSpan payload);
  void handle_outbound_proof(cvn::ByteSpan payload);
  void handle_resource_advertisement(cvn::ByteSpan payload);
  void handle_resource_part(cvn::ByteSpan part);
  void complete_resource(const cvn::protocol::ResourceHash& hash);
  void handle_resource_hmu(cvn::ByteSpan payload);
  void handle_resource_cancel(cvn::wire::PacketContext context, cvn::ByteSpan payload);

  const cvn::platform::Clock& clock_;
  ActorOutbox staged_;
  std::optional<message::PublicKey64> identity_public_key_;
  std::optional<cvn::crypto::Ed25519PrivateKey> signing_key_;
  std::array<std::uint8_t, 16> identity_hash_{};

  PropagationTransferStatus status_;

  std::vector<TransientId> available_ids_;
  IdQueue held_reports_;
  IdQueue wanted_;
  IdQueue admitted_reports_;
  std::optional<std::uint64_t> max_wanted_;

  std::vector<DownloadedPropagationMessage> downloaded_;
  std::unordered_set<AdmissionScope, message::admission::AdmissionScopeHash> in_flight_;
  std::uint64_t generation_ = 0;
  relay::admission::GenerationHandle generation_handle_;
  // One sender is kept here; every token holds a clone.
  std::pair<relay::admission::ResolutionSender, relay::admission::ResolutionReceiver> resolutions_;
  std::uint64_t failed_admissions_ = 0;
  std::optional<cvn::platform::Instant> batch_started_at_;
  std::optional<cvn::platform::Instant> last_resolution_at_;
  std::uint64_t retain_limit_ = kRetainLimit;

  std::unordered_set<TransientId, TransientIdHash> durable_haves_;
  std::unordered_map<TransientId, std::uint64_t, TransientIdHash> have_expiry_;

  SuppressionLedger suppression_ledger_;
  AdmissionEpochs admission_epochs_;
  std::uint64_t suppression_revision_ = 0;

  bool identify_sent_ = false;
  // Ids room was reserved for by the last list response read (what tests bound).
  std::size_t last_list_reserved_ = 0;

  ClientLink link_;
  ClientTransfer transfer_;
};

}  // namespace epistra::propagation::propagation_client
