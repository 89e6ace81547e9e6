// The probe responder's set-up and task loop: proofs for data packets, announces on request.
#include "cvn/control/probe.hpp"

#include "cvn/identity/destination.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <memory>
#include <optional>
#include <utility>

namespace cvn::control {

namespace log = platform::log;
using transport::DestinationEvent;
using transport::TransportMessage;

// Answers traffic for one destination from a single coroutine task: data packets get a signed
// proof, path requests get an announce. spawn_probe_responder clones the identity, builds and
// registers the destination, then hands everything the task needs to run_probe_responder in one
// heap-allocated state. The loop takes one event at a time and passes it to one of two answer
// coroutines, whose false result ends it. An answer that cannot be built only skips its event,
// while a failed send to the routing actor stops the task. Proof building is kept apart from the
// sending in proof_for_packet and proof_packet, which touch no channel.
std::string ProbeError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        (void)e;
        // The tests must be resolved at compile time, because e.size, e.mtu and e.text exist only
        // in some alternatives and every branch would otherwise have to compile for each of them.
        // The final else serves Internal: a new alternative without its own branch lands there and
        // fails to compile unless it has a text member.
        if constexpr (std::is_same_v<T, InvalidTimeout>) {
          return "timeout must be finite, nonnegative and representable";
        } else if constexpr (std::is_same_v<T, PathTimeout>) {
          return "timed out waiting for path to destination";
        } else if constexpr (std::is_same_v<T, ProbeTooLarge>) {
          return "probe size " + std::to_string(e.size) + " exceeds MTU " + std::to_string(e.mtu);
        } else if constexpr (std::is_same_v<T, ProofTimeout>) {
          return "timed out waiting for proof";
        } else if constexpr (std::is_same_v<T, Encryption>) {
          return "encryption failed: " + e.text;
        } else if constexpr (std::is_same_v<T, IdentityNotCached>) {
          return "destination's identity is not in the local announce cache";
        } else if constexpr (std::is_same_v<T, TransportClosed>) {
          return "transport channel closed";
        } else if constexpr (std::is_same_v<T, InvalidDestinationName>) {
          return "invalid destination name";
        } else {
          return "internal error: " + e.text;
        }
      },
      v_);
}

namespace probe {

namespace {

// Everything the task owns; dropped together when it ends.
struct ProbeResponderState {
  transport::TransportMessageSender transport;
  platform::mpsc::Receiver<DestinationEvent> events;
  identity::Destination destination;
  // Signs both the proofs and the announces. It is a clone owned by the task, so the identity
  // passed to spawn_probe_responder need not live as long as the task.
  identity::Identity identity;
  // Borrowed, not owned: the clock given to spawn_probe_responder must outlive the task, which
  // reads it for each announce.
  const platform::Clock* clock = nullptr;
};

// Proves one packet; false when the routing actor's channel has closed.
asio::awaitable<bool> probe_answer_packet(ProbeResponderState& s, const DestinationEvent::InboundPacket& inbound) {
  // A packet event without a buffer becomes an empty span, so proof_for_packet sees a zero-length
  // packet instead of a null pointer being dereferenced.
  const ByteSpan raw = inbound.raw ? ByteSpan(*inbound.raw) : ByteSpan();
  auto proof = proof_for_packet(s.destination, s.identity, raw);
  // No proof is an ordinary outcome (bad header, not a data packet, signing failed), so the loop
  // is told to carry on.
  if (!proof) co_return true;
  const wire::TruncatedHash truncated = proof->truncated;
  // The proof goes out attached to the interface the packet came in on, and its destination is the
  // packet's own truncated hash rather than any address of the sender.
  TransportMessage message{TransportMessage::OutboundAttached{
      .packet = transport::OutboundPacket{.raw = make_shared_bytes(std::move(proof->packet)),
                                          .destination = wire::DestHash(truncated.bytes)},
      .interface_id = inbound.interface_id}};
  auto sent = co_await s.transport.send(std::move(message));
  if (!sent) {
    log::debug("probe responder: transport closed, exiting");
    co_return false;
  }
  log::debug("probe responder: sent proof", {log::Field::hex("dest", s.destination.hash().bytes),
                                            log::Field::hex("trunc", truncated.bytes),
                                            {"implicit", true}});
  co_return true;
}

// Answers a path request with an announce; false when the routing actor's channel has closed.
asio::awaitable<bool> probe_answer_announce_request(ProbeResponderState& s, const transport::AnnounceRequest& request) {
  // The announce is built anew for each request, dated with the current clock reading;
  // path_response and tag are carried over from the request unchanged.
  auto packet = s.destination.announce_packet(s.identity, std::nullopt, std::nullopt, unix_now(*s.clock),
                                              request.path_response, request.tag);
  // A failed build costs only this request: it is logged and true is returned, so that later
  // events are still answered.
  if (!packet) {
    log::warn("probe responder: failed to build requested announce",
              {{"error", packet.error().message()}, {"path_response", request.path_response}});
    co_return true;
  }
  transport::OutboundPacket outbound{.raw = make_shared_bytes(std::move(*packet)),
                                     .destination = s.destination.hash()};
  // A request that names an interface is answered on that one alone; otherwise the message names
  // none. Both arms are spelled as TransportMessage to give the conditional one type, and only the
  // chosen arm moves the packet.
  TransportMessage message = request.attached_interface
                                 ? TransportMessage{TransportMessage::OutboundAttached{
                                       .packet = std::move(outbound), .interface_id = *request.attached_interface}}
                                 : TransportMessage{TransportMessage::Outbound{.packet = std::move(outbound)}};
  auto sent = co_await s.transport.send(std::move(message));
  if (!sent) {
    log::debug("probe responder: transport closed, exiting");
    co_return false;
  }
  co_return true;
}

// Owning the state by value keeps it in the coroutine frame, so the references lent to the answer
// coroutines hold across their suspensions. The next event is received only after the current send
// has finished; when sends are slow, events pile up in their channel, which holds kEventCapacity
// of them.
asio::awaitable<void> run_probe_responder(std::unique_ptr<ProbeResponderState> s) {
  for (;;) {
    auto event = co_await s->events.recv();
    if (!event) break;
    // Starts as true so that an event of some other kind is passed over without ending the loop.
    bool go_on = true;
    if (const auto* inbound = std::get_if<DestinationEvent::InboundPacket>(&event->value)) {
      go_on = co_await probe_answer_packet(*s, *inbound);
    } else if (const auto* requested = std::get_if<DestinationEvent::AnnounceRequested>(&event->value)) {
      go_on = co_await probe_answer_announce_request(*s, requested->request);
    }
    if (!go_on) break;
  }
  log::debug("probe responder: event loop exited", {log::Field::hex("dest", s->destination.hash().bytes)});
}

}  // namespace

double unix_now() { return unix_now(platform::system_clock()); }

double unix_now(const platform::Clock& clock) {
  const double now = clock.now_f64();
  // NaN, infinities and negative readings all become 0.0, so callers get a finite, nonnegative
  // number: a reading of -5.0 gives 0.0, one of 12.5 is returned as it is.
  if (!std::isfinite(now) || now < 0.0) return 0.0;
  return now;
}

// The tests run before the hashing and signing, so a packet that will not be proved costs neither.
// The signature covers the full hash; the truncated one only addresses the proof.
std::optional<PacketProof> proof_for_packet(const identity::Destination& destination,
                                            const identity::Identity& identity, ByteSpan raw) {
  auto header = wire::PacketHeader::unpack(raw);
  if (!header) {
    log::debug("probe responder: bad header", {{"error", header.error().message()}});
    return std::nullopt;
  }
  // Other packet types are dropped without a log line, so a proof arriving here never draws a
  // proof in reply.
  if (header->first.packet_type != wire::PacketType::Data) return std::nullopt;
  if (!destination.should_prove(raw)) return std::nullopt;
  const auto [full, truncated] = wire::hash::packet_hash_pair(raw, header->first.header_type());
  auto signature = identity.prove(full, true);
  if (!signature) {
    log::warn("probe responder: sign failed", {{"error", signature.error().message()}});
    return std::nullopt;
  }
  return PacketProof{truncated, proof_packet(truncated, *signature)};
}

Bytes proof_packet(const wire::TruncatedHash& truncated, ByteSpan signature) {
  wire::PacketHeader header;
  header.packet_type = wire::PacketType::Proof;
  header.destination_hash = truncated.bytes;
  Bytes packet = header.pack();
  // The signature follows the header directly, with no hash between them: 19 header bytes and 64
  // signature bytes make the 83 of kProofPacketSize. The length of the signature is not checked
  // here.
  packet.insert(packet.end(), signature.begin(), signature.end());
  return packet;
}

asio::awaitable<std::expected<wire::DestHash, ProbeError>> spawn_probe_responder(
    transport::TransportMessageSender transport, const identity::Identity& identity, std::string app_name,
    const platform::Clock& clock) {
  // The caller's identity is only read before the first suspension: the awaitable may outlive it.
  identity::Identity own = identity.clone();
  // The destination gets a second clone, because the first one moves into the task's state to do
  // the signing.
  auto destination = identity::Destination::create(own.clone(), identity::Direction::Inbound,
                                                   identity::DestinationType::Single, app_name);
  if (!destination) {
    co_return std::unexpected(ProbeError(ProbeError::Internal{"destination: " + destination.error().message()}));
  }
  // Set before the registration is sent, so no packet can reach the destination while another
  // strategy is in force; proof_for_packet consults the destination through should_prove.
  destination->proof_strategy = identity::ProofStrategy::ProveAll;
  // Copied out now because the destination is moved into the state below, while the hash is still
  // needed for the log line and the result.
  const wire::DestHash dest = destination->hash();
  auto registration = transport::destination_registration(dest, app_name, kEventCapacity);
  if (!registration) {
    co_return std::unexpected(ProbeError(ProbeError::Internal{registration.error().message()}));
  }
  TransportMessage message = std::move(registration->message);
  // Registration goes first and the task starts only once it has been sent, so a closed channel
  // leaves nothing running. Events arriving in between wait in the registration's channel.
  auto sent = co_await transport.send(std::move(message));
  if (!sent) co_return std::unexpected(ProbeError(ProbeError::TransportClosed{}));

  auto state = std::make_unique<ProbeResponderState>(ProbeResponderState{.transport = std::move(transport),
                                                                         .events = std::move(registration->events),
                                                                         .destination = std::move(*destination),
                                                                         .identity = std::move(own),
                                                                         .clock = &clock});
  // Detached: the task ends when the actor drops the destination or its own channel closes.
  (void)platform::spawn(run_probe_responder(std::move(state)));
  log::info("probe responder registered", {log::Field::hex("dest", dest.bytes), {"app_name", app_name}});
  co_return dest;
}

}  // namespace probe

}  // namespace cvn::control
