// Messages sent to the daemon's delivery destination, as one packet or over a link: checked on the
// main task, each new one saved by a task of its own (the write on the blocking pool, its outcome
// reported back, then its hook once a hook slot is free). A packet is proved only once its
// message's file is written, so a sender never sees delivered what the daemon could not store.
#include "epistra/daemon/inbound.hpp"

#include <system_error>
#include <utility>

#include "cvn/identity/destination.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/message/persist.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::platform::IoError;
using cvn::transport::TransportMessage;
using message::EpMessage;

// Delegation lets each channel be created once and then split, since its sender and receiver
// become separate members.
InboundFlowState::InboundFlowState()
    : InboundFlowState(cvn::platform::mpsc::unbounded_channel<InboundTaskReport>(),
                       cvn::platform::mpsc::unbounded_channel<delivery::InboundLinkData>()) {}

InboundFlowState::InboundFlowState(ReportChannel report_channel, LinkDataChannel link_data_channel)
    : reports_tx(std::move(report_channel.first)),
      reports(std::move(report_channel.second)),
      link_data_tx(std::move(link_data_channel.first)),
      link_data(std::move(link_data_channel.second)) {}

// A message is unpacked with its destination hash in front, which the payload may leave out. A
// 100-byte payload without the hash becomes 116 bytes; one that already begins with it stays at
// 100. Payloads under 16 bytes cannot hold the hash and get it prefixed.
cvn::Bytes inbound_message_bytes(cvn::ByteSpan payload, const cvn::wire::DestHash& delivery) {
  if (payload.size() >= 16 && std::equal(delivery.bytes.begin(), delivery.bytes.end(), payload.begin())) {
    return cvn::Bytes(payload.begin(), payload.end());
  }
  cvn::Bytes out;
  out.reserve(16 + payload.size());
  out.insert(out.end(), delivery.bytes.begin(), delivery.bytes.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The proof is a header addressed to the packet's truncated hash, followed by a signature over its
// full hash. `packet` must be the bytes as received, header included, or the hashes will not match
// the sender's. An unreadable header or a failed signature gives no proof.
std::optional<cvn::Bytes> create_delivery_proof(cvn::ByteSpan packet, const cvn::identity::Identity& identity) {
  auto header = cvn::wire::PacketHeader::unpack(packet);
  if (!header) return std::nullopt;
  const auto [full, truncated] = cvn::wire::hash::packet_hash_pair(packet, header->first.header_type());
  auto signature = identity.sign(cvn::ByteSpan(full));
  if (!signature) return std::nullopt;
  cvn::wire::PacketHeader proof;
  proof.packet_type = cvn::wire::PacketType::Proof;
  // stage_inbound_proof reads this field back out of the packed bytes to address the proof.
  proof.destination_hash = truncated.bytes;
  cvn::Bytes out = proof.pack();
  out.insert(out.end(), signature->begin(), signature->end());
  return out;
}

std::expected<void, IoError> persist_inbound_message(const std::filesystem::path& path, cvn::ByteSpan packed) {
  return message::persist::write_file_atomic(path.string(), packed);
}

// Writes and runs the hook in one blocking call, without the hook slots the runner's task uses. A
// failed write returns before the hook, which thus never gets the path of a message that was not
// stored. An error may also come from the hook, so it does not mean that the file is missing.
std::expected<void, IoError> persist_inbound_and_execute(const std::filesystem::path& path, cvn::ByteSpan packed,
                                                         const std::optional<std::string>& on_inbound) {
  if (auto written = persist_inbound_message(path, packed); !written) return written;
  if (!on_inbound) return {};
  return execute_on_inbound_with_event(*on_inbound, path.string(), "");
}

namespace {

// Warnings a sender can cause at will: the first eight, then at powers of two, with the count.
enum class InboundWarning : std::uint8_t {
  Header,
  Decrypt,
  Unpack,
  Signature,
  // Counted apart from Stamp, so a flood of unstamped messages does not silence the warning about
  // bad stamps.
  NoStamp,
  Stamp,
  Capacity,
  HookCapacity,
  ProofStaging,
  Count
};
// Each kind is an index into the runner's counters; adding one beyond the array's size stops the
// build here instead of writing past its end.
static_assert(static_cast<std::size_t>(InboundWarning::Count) <= InboundFlowState::kWarningKinds);

// The count as text when this occurrence is to be logged.
std::optional<std::string> inbound_warning_due(std::array<std::uint64_t, InboundFlowState::kWarningKinds>& counts,
                                               InboundWarning kind) {
  // Silent occurrences are counted too, so the number logged is the true total: occurrences 9 to
  // 15 give no line, and the 16th is logged with count 16.
  auto& count = counts[static_cast<std::size_t>(kind)];
  ++count;
  if (!cvn::transport::worth_reporting(count)) return std::nullopt;
  return std::to_string(count);
}

// The conversion is dereferenced unchecked, so the message's source hash must have the length of a
// destination hash.
cvn::wire::DestHash inbound_source(const EpMessage& m) { return *cvn::wire::DestHash::from_slice(m.source_hash()); }

// Stores one message and then runs its hook. The arguments are taken by value because the task is
// detached and outlives its caller's locals; the runtime must outlive the task. It sends a Written
// report in any case and a HookFinished report if a hook was due after a good write. For a message
// with a hook just one of the two has `ends_hook` set, which keeps the runner's count of pending
// hooks balanced.
asio::awaitable<void> run_inbound_message_task(cvn::platform::Runtime* runtime, message::MessageId id,
                                               std::filesystem::path path, cvn::Bytes packed,
                                               std::optional<std::string> on_inbound,
                                               cvn::platform::mpsc::UnboundedSender<InboundTaskReport> reports,
                                               std::shared_ptr<cvn::platform::Semaphore> hook_slots) {
  // The blocking jobs own what they read: a task aborted at shutdown unwinds while its job may run on.
  auto bytes = std::make_shared<const cvn::Bytes>(std::move(packed));
  // Named before the await: temporaries inside an awaited expression are not safe with this compiler.
  auto write_job =
      runtime->spawn_blocking([path, bytes] { return persist_inbound_message(path, cvn::ByteSpan(*bytes)); });
  auto joined = co_await write_job.join();
  // A job that itself broke down becomes an I/O error, so the runner handles it like a failed
  // write.
  std::expected<void, IoError> written =
      joined ? std::move(*joined) : std::unexpected(IoError(IoError::Kind::Other, joined.error().message()));
  // Read before `written` is moved into the report below.
  const bool ok = written.has_value();
  (void)reports.send(
      InboundTaskReport{InboundTaskReport::Kind::Written, id, path, std::move(written), !ok && on_inbound.has_value()});
  if (!ok || !on_inbound) co_return;
  // The file holds the message now: a task waiting for a hook slot keeps none of its bytes.
  bytes.reset();

  // The slot is awaited here, not on a pool thread: waiting hooks hold no thread, and writes of
  // later messages never queue behind them.
  auto slot = co_await cvn::platform::Semaphore::acquire_owned(hook_slots);
  // `slot` is held until the coroutine returns, so it covers the hook's whole run and limits how
  // many hooks run together.
  auto hook_job = runtime->spawn_blocking(
      [command = *on_inbound, path] { return execute_on_inbound_with_event(command, path.string(), ""); });
  auto hooked = co_await hook_job.join();
  std::expected<void, IoError> result =
      hooked ? std::move(*hooked) : std::unexpected(IoError(IoError::Kind::Other, hooked.error().message()));
  (void)reports.send(
      InboundTaskReport{InboundTaskReport::Kind::HookFinished, id, std::move(path), std::move(result), true});
}

}  // namespace

// The qualified name is needed, as this member would otherwise hide the free function.
std::optional<cvn::Bytes> EpistradRunner::create_delivery_proof(cvn::ByteSpan packet) const {
  return daemon::create_delivery_proof(packet, identity_);
}

// The blacklist holds identities while a message names a source destination, so the identity has
// to be recalled first. A source whose identity is unknown is let through.
bool EpistradRunner::source_blackholed(const EpMessage& m) const {
  if (blackholed_identities.empty()) return false;
  const auto identity = recall_identity_hash(known_identities_, inbound_source(m));
  if (!identity || !blackholed_identities.contains(*identity)) return false;
  log::debug("Dropping EPM from blackholed identity", {log::Field::hex("from", m.source_hash())});
  return true;
}

// Besides its verdict this leaves the id of a message it verified in `verified_inbound_`, which
// handle_inbound_message uses to skip a second verification. The field is cleared first, so an
// unknown sender or a bad signature leaves nothing behind from an earlier message.
bool EpistradRunner::should_reject_for_signature(const EpMessage& m) {
  verified_inbound_.reset();
  const auto key = known_identities_.find(cvn::platform::hex::encode(m.source_hash()));
  // A sender that never announced cannot be checked; refusing it would drop every first message.
  if (key == known_identities_.end()) return false;
  if (m.verify(cvn::ByteSpan(key->second))) {
    verified_inbound_ = m.message_id();
    return false;
  }
  if (auto n = inbound_warning_due(inbound_->warnings, InboundWarning::Signature)) {
    log::warn("inbound message rejected: invalid EPISTRA signature",
              {log::Field::hex("from", m.source_hash()), {"count", *n}});
  }
  return true;
}

// Stamps matter when enforcement is on and the cost is set and above zero; otherwise every message
// passes. A missing stamp is refused before the router is asked.
bool EpistradRunner::should_reject_for_stamp(const EpMessage& m) {
  if (!config_.enforce_stamps || !config_.stamp_cost || *config_.stamp_cost == 0) return false;
  const std::uint8_t cost = *config_.stamp_cost;
  const auto& stamp = m.recipient_stamp();
  if (stamp.is_none()) {
    if (auto n = inbound_warning_due(inbound_->warnings, InboundWarning::NoStamp)) {
      log::warn("inbound message rejected: no stamp (enforce_stamps=true)",
                {log::Field::hex("from", m.source_hash()), {"required_cost", std::to_string(cost)}, {"count", *n}});
    }
    return true;
  }
  // The router is given the source along with the cost, because tickets are considered here as
  // well as the work in the stamp.
  if (router_.validate_stamp_with_tickets(m.message_id(), stamp.bytes(), cost, inbound_source(m).bytes)) {
    return false;
  }
  if (auto n = inbound_warning_due(inbound_->warnings, InboundWarning::Stamp)) {
    log::warn("inbound message rejected: stamp PoW invalid or below required cost",
              {log::Field::hex("from", m.source_hash()), {"required_cost", std::to_string(cost)}, {"count", *n}});
  }
  return true;
}

// Takes a packet through header, decryption, unpacking, blackhole, signature and stamp checks, in
// that order. Each refusal returns before a proof is made, so the sender of a dropped packet is
// not told that it was delivered.
void EpistradRunner::handle_inbound_packet(cvn::Bytes packet) {
  auto header = cvn::wire::PacketHeader::unpack(cvn::ByteSpan(packet));
  if (!header) {
    if (auto n = inbound_warning_due(inbound_->warnings, InboundWarning::Header)) {
      log::warn("failed to parse inbound packet header: " + header.error().message(), {{"count", *n}});
    }
    return;
  }
  // A packet with nothing after its header has no message; the test also keeps the subspan below
  // within range.
  if (header->second >= packet.size()) return;
  const cvn::ByteSpan payload = cvn::ByteSpan(packet).subspan(header->second);
  auto plaintext = identity_.decrypt(payload, cvn::identity::RatchetSecrets(delivery_ratchets_.ring().keys()), false);
  if (!plaintext) {
    if (auto n = inbound_warning_due(inbound_->warnings, InboundWarning::Decrypt)) {
      log::warn("failed to decrypt inbound packet", {{"count", *n}});
    }
    return;
  }
  auto m = EpMessage::unpack(cvn::ByteSpan(inbound_message_bytes(cvn::ByteSpan(*plaintext), delivery_hash_)));
  if (!m) {
    if (auto n = inbound_warning_due(inbound_->warnings, InboundWarning::Unpack)) {
      log::warn("failed to unpack EPISTRA message: " + m.error().message(), {{"count", *n}});
    }
    return;
  }
  log::info("inbound EPISTRA message received", {log::Field::hex("from", m->source_hash()),
                                                 {"title", m->title_text()},
                                                 {"len", std::to_string(m->content_bytes().size())}});
  // Done before the signature check, so a blackholed sender costs no verification.
  if (source_blackholed(*m)) return;
  // The signature goes first: a message refused for it does not have its stamp examined.
  if (should_reject_for_signature(*m) || should_reject_for_stamp(*m)) return;
  // Made from the packet as it arrived, not from the decrypted message. If no proof can be made,
  // the message is still stored, just without one.
  auto proof = create_delivery_proof(cvn::ByteSpan(packet));
  handle_inbound_message(std::move(*m), std::move(proof));
}

// The link has already decrypted this data, so it goes straight to unpacking. The checks match
// those for packets, but no proof is passed on. Data that does not unpack gets a debug line
// instead of a counted warning.
void EpistradRunner::handle_link_delivered_data(cvn::Bytes data) {
  if (data.empty()) return;
  auto m = EpMessage::unpack(cvn::ByteSpan(inbound_message_bytes(cvn::ByteSpan(data), delivery_hash_)));
  if (!m) {
    log::debug("link data not an EPISTRA message: " + m.error().message());
    return;
  }
  log::info("inbound EPISTRA message via link", {log::Field::hex("from", m->source_hash()),
                                                 {"title", m->title_text()},
                                                 {"len", std::to_string(m->content_bytes().size())}});
  if (source_blackholed(*m)) return;
  if (should_reject_for_signature(*m) || should_reject_for_stamp(*m)) return;
  handle_inbound_message(std::move(*m), std::nullopt);
}

// Expects the layout create_delivery_proof packs: the destination hash takes 16 bytes starting at
// offset 2, so a proof must have at least 18.
void EpistradRunner::stage_inbound_proof(cvn::Bytes proof) {
  cvn::wire::DestHash destination;
  std::copy_n(proof.begin() + 2, 16, destination.bytes.begin());
  // Kept for the error line below.
  const std::string packet = destination.to_hex();
  if (!queue_runtime_transport(TransportMessage::Outbound{cvn::transport::OutboundPacket{
          .raw = cvn::make_shared_bytes(std::move(proof)), .destination = destination}})) {
    // Every copy a sender repeats is proved: a full channel must not turn its flood into as many lines.
    if (auto n = inbound_warning_due(inbound_->warnings, InboundWarning::ProofStaging)) {
      log::error("could not stage opportunistic delivery proof", {{"packet", packet}, {"count", *n}});
    }
  }
}

// Takes a message that passed the checks and stores it at most once. Copies of a write in
// progress, the two capacity limits and the router's record of deliveries are tested in that
// order, before any task is started. The router marks the message as delivered before its file
// exists, so each later failure has to take that mark back.
void EpistradRunner::handle_inbound_message(EpMessage m, std::optional<cvn::Bytes> proof) {
  const std::string from = cvn::platform::hex::encode(m.source_hash());
  // The signature check just verified this message: verifying it again would double its cost.
  const bool verified = verified_inbound_ == m.message_id();
  // Cleared at once so that it cannot vouch for a later message.
  verified_inbound_.reset();
  // Tickets are learned from a known sender with a valid signature. This comes before the
  // duplicate tests, so a repeated copy can teach one too.
  if (const auto key = known_identities_.find(from);
      key != known_identities_.end() && (verified || m.verify(cvn::ByteSpan(key->second)))) {
    router_.learn_ticket_from_inbound(m);
  }
  const auto id = m.message_id();
  const std::string id_hex = cvn::platform::hex::encode(id);
  auto& state = *inbound_;
  // A copy of a message whose file is still being written is proved with it, or not at all.
  if (auto writing = state.inflight.find(id); writing != state.inflight.end()) {
    // Each copy is a packet of its own with its own proof. Beyond the limit, further proofs are
    // dropped, which bounds the memory a repeating sender can take.
    if (proof && writing->second.proofs.size() < kMaxProofsPerInboundWrite) writing->second.proofs.push_back(*proof);
    log::debug("ignoring already delivered inbound EPISTRA message", {{"message", id_hex}});
    return;
  }
  // A message already delivered needs no new write and passes even at the limit, so that its
  // sender can still get the proof further down. A new one is refused before the router marks it,
  // and a later copy is thus treated as new.
  if (state.inflight.size() >= kMaxInflightInboundWrites && !router_.relay_index.local_deliveries.contains(id)) {
    ++state.refused_writes;
    if (auto n = inbound_warning_due(state.warnings, InboundWarning::Capacity)) {
      log::warn("inbound message writes at capacity; message dropped unproved",
                {{"message", id_hex}, {"limit", std::to_string(kMaxInflightInboundWrites)}, {"count", *n}});
    }
    return;
  }
  const bool hooked = config_.on_inbound.has_value();
  // Hooks are counted from the start of the write until they end, so messages still being written
  // or waiting for a slot take up the limit as well.
  if (hooked && state.pending_hooks >= kMaxPendingInboundHooks &&
      !router_.relay_index.local_deliveries.contains(id)) {
    ++state.refused_writes;
    if (auto n = inbound_warning_due(state.warnings, InboundWarning::HookCapacity)) {
      log::warn("inbound message hooks at capacity; message dropped unproved",
                {{"message", id_hex}, {"limit", std::to_string(kMaxPendingInboundHooks)}, {"count", *n}});
    }
    return;
  }
  // From here on a new message is marked as delivered in the router; a refusal means that it was
  // already.
  if (!router_.deliver_inbound(m, false)) {
    // Already written: the sender only missed the proof.
    if (proof) stage_inbound_proof(std::move(*proof));
    log::debug("ignoring already delivered inbound EPISTRA message", {{"message", id_hex}});
    return;
  }
  // The error is dropped because a directory that is really missing makes the write fail, and that
  // failure is reported.
  std::error_code ignored;
  std::filesystem::create_directories(paths_.messages_dir, ignored);
  std::filesystem::path path = paths_.messages_dir / (id_hex + ".epm");
  auto packed = m.pack();
  if (!packed) {
    log::error("failed to pack message for storage: " + packed.error().message());
    // Without this a repeated copy would be taken for a duplicate and proved, although nothing was
    // stored.
    router_.forget_inbound_delivery(id);
    return;
  }
  // The entry is made before the task starts. It catches further copies, collects their proofs and
  // is removed when the Written report is applied.
  InflightInboundWrite writing;
  if (proof) writing.proofs.push_back(std::move(*proof));
  state.inflight.emplace(id, std::move(writing));
  if (hooked) ++state.pending_hooks;
  // The detached task gives its outcome through `reports_tx` alone. It has its own copy of the
  // hook command and shares the slots with the other tasks.
  runtime_
      ->spawn(run_inbound_message_task(runtime_, id, std::move(path), std::move(*packed), config_.on_inbound,
                                       state.reports_tx, state.hook_slots))
      .detach();
  log::debug("inbound message processed", {{"from", from}});
}

// Settles one step of a message's task: it releases the hook count, then either logs a hook
// failure or closes the write and sends its proofs.
void EpistradRunner::apply_inbound_task_report(InboundTaskReport report) {
  const std::string path = report.path.string();
  // The test keeps the count from going below zero.
  if (report.ends_hook && inbound_->pending_hooks > 0) --inbound_->pending_hooks;
  // A failed hook is just logged. The file is stored and its proofs were handed on with the
  // earlier Written report, so the message stays delivered.
  if (report.kind == InboundTaskReport::Kind::HookFinished) {
    if (!report.result) {
      log::error("failed to persist/process inbound message " + path + ": " + report.result.error().message());
    }
    return;
  }
  // The entry goes before the result is looked at, so a failed write frees its place too. The
  // proofs are moved out first because erasing the entry would destroy them.
  auto writing = inbound_->inflight.find(report.message_id);
  std::vector<cvn::Bytes> proofs;
  if (writing != inbound_->inflight.end()) {
    proofs = std::move(writing->second.proofs);
    inbound_->inflight.erase(writing);
  }
  if (!report.result) {
    log::error("failed to persist/process inbound message " + path + ": " + report.result.error().message());
    // The sender saw no proof and will send again: that copy must be stored, not taken as a duplicate.
    router_.forget_inbound_delivery(report.message_id);
    return;
  }
  log::info("message saved to " + path);
  // One proof goes out for each packet copy collected during the write; a message that came just
  // over a link has none.
  for (auto& proof : proofs) stage_inbound_proof(std::move(proof));
}

// Messages still being written are marked in the router but may have no file yet. Leaving them out
// means a state saved now cannot claim them as delivered: if the daemon stops before the write
// ends, a repeated copy is accepted after the restart.
message::RouterStateSnapshot EpistradRunner::router_state_snapshot() const {
  auto snapshot = router_.state_snapshot();
  for (const auto& [id, writing] : inbound_->inflight) snapshot.local_deliveries.erase(id);
  return snapshot;
}

// Takes the reports that are ready and returns without waiting for writes still running.
void EpistradRunner::settle_inbound_writes() {
  while (auto report = inbound_->reports.try_recv()) apply_inbound_task_report(std::move(*report));
}

// Progress of incoming resources is passed to the router; other events and outgoing transfers are
// ignored. The key joins resource and link, so equal resources on two links stay apart.
void EpistradRunner::handle_link_resource_event(cvn::linkengine::LinkResourceEvent event) {
  const auto* progress = std::get_if<cvn::linkengine::LinkResourceEvent::Progress>(&event.value);
  if (progress == nullptr || event.outbound) return;
  router_.handle_inbound_resource_event(message::InboundResourceEvent{message::InboundResourceEvent::Progress{
      .received = progress->bytes_done,
      .size = progress->total_bytes,
      .key = message::InboundResourceKey{.resource_hash = event.resource, .link_id = event.link_id}}});
}

// Empties the runner's queues one after the other on the main task, without waiting for more.
// Handlers called here may start message writes, whose reports come back through the last step.
void EpistradRunner::drain_link_packets() {
  // Measured before the queues are emptied, since afterwards the depths would say nothing about
  // the backlog.
  observe_lossless_queue_depths();
  auto& rx = *receivers_;
  while (auto event = rx.delivery_accounting.try_recv()) handle_delivery_accounting_event(std::move(*event));
  while (auto event = rx.resource_events.try_recv()) handle_link_resource_event(std::move(*event));
  while (auto packet = rx.link_packets.try_recv()) {
    log::info("received decrypted packet via link",
              {{"link_id", packet->second.to_hex()}, {"len", std::to_string(packet->first.size())}});
    handle_link_delivered_data(std::move(packet->first));
  }
  // A second source of link data with its own record type; both end in the same handler.
  while (auto data = inbound_->link_data.try_recv()) {
    log::info("received decrypted packet via link",
              {{"link_id", data->link_id.to_hex()}, {"len", std::to_string(data->data.size())}});
    handle_link_delivered_data(std::move(data->data));
  }
  while (auto packet = rx.propagation_packets.try_recv()) handle_propagation_packet(std::move(*packet));
  while (auto event = rx.propagation_accounting.try_recv()) handle_propagation_accounting_event(std::move(*event));
  while (auto result = rx.validation_results.try_recv()) handle_propagation_validation_result(std::move(*result));
  while (auto result = rx.packet_validation_results.try_recv()) {
    handle_propagation_packet_validation_result(std::move(*result));
  }
  while (auto commit = rx.store_commits.try_recv())
    apply_propagation_store_commit(router_, nullptr, std::move(*commit));
  while (auto count = rx.served_messages.try_recv()) add_served_messages(*count);
  // Last, so a write that finished while the queues were being emptied has its proofs staged in
  // this pass and not the next.
  settle_inbound_writes();
}

}  // namespace epistra::daemon
