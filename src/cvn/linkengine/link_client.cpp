/*
 * Runs one request over a link made just for it and tears that link down afterwards. The query
 * resolves the destination's key, registers for packets under the new link id, has the link
 * request admitted, waits for the proof, binds the link to the interface the proof came in on, and
 * then sends the round-trip, identification and request packets in that order. The response
 * arrives either in one packet or as a resource, whose parts are requested, assembled and proved
 * while the wait loop runs. Resolution, admission, proof and response share one deadline, each
 * getting what the steps before it left over. From the registration on, a guard stands by to clean
 * up when a step fails.
 */
#include "cvn/linkengine/link_client.hpp"

#include "cvn/crypto/ed25519.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/protocol/resource_adv.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/protocol/resource_inbound.hpp"
#include "cvn/linkengine/link_endpoint.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace cvn::linkengine {

using transport::LinkEndpointRole;
using transport::TransportMessage;
using wire::PacketContext;

namespace link_client_detail {

// Whatever is not EncryptionFailed reads as DecryptionFailed, so a further variant would need its
// own branch here. Callers put the name of the failed step in front.
std::string crypto_error(const link::LinkCryptoError& error) {
  return error.variant() == link::LinkCryptoError::EncryptionFailed ? "EncryptionFailed" : "DecryptionFailed";
}

// The last line is the fallback: a variant without a branch of its own comes out as
// "DuplicateSegment", so a new kind of error must be added above it.
std::string resource_error(const protocol::ResourceError& error) {
  using E = protocol::ResourceError;
  if (error.is<E::TooLarge>()) return "TooLarge";
  if (error.is<E::Incomplete>()) return "Incomplete";
  if (error.is<E::Corrupt>()) return "Corrupt";
  if (error.is<E::DecryptFailed>()) return "DecryptFailed";
  if (error.is<E::HashMismatch>()) return "HashMismatch";
  if (error.is<E::DecompressionFailed>()) return "DecompressionFailed";
  // The two sizes are kept in the text: declared 10 with available 4 gives "InvalidMetadata {
  // declared: 10, available: 4 }".
  if (error.is<E::InvalidMetadata>()) {
    const auto& e = error.as<E::InvalidMetadata>();
    return "InvalidMetadata { declared: " + std::to_string(e.declared) + ", available: " + std::to_string(e.available) +
           " }";
  }
  if (error.is<E::ControlFrameTooLarge>()) {
    const auto& e = error.as<E::ControlFrameTooLarge>();
    return "ControlFrameTooLarge { context: " + wire::to_string(e.context) +
           ", encoded_len: " + std::to_string(e.encoded_len) + ", mtu: " + std::to_string(e.mtu) + " }";
  }
  if (error.is<E::InvalidAdvertisement>()) return "InvalidAdvertisement";
  if (error.is<E::MapHashCollision>()) return "MapHashCollision";
  if (error.is<E::MetadataTooLarge>()) return "MetadataTooLarge";
  return "DuplicateSegment";
}

// Header first, payload appended unchanged. Nothing is encrypted here, so whatever must be secret
// has to be ciphertext before it is passed in.
Bytes link_client_packet(const wire::DestHash& destination, identity::DestinationType type, wire::PacketType packet_type,
                         PacketContext context, ByteSpan payload) {
  wire::PacketHeader header;
  header.destination_type = static_cast<std::uint8_t>(type);
  header.packet_type = packet_type;
  header.context = context;
  header.hops = 0;
  // This field carries a destination hash for a link request and a link id for packets on the
  // link; the receiving side compares it with the link id to pick out its own packets.
  header.destination_hash = destination.bytes;
  Bytes packet = header.pack();
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

}  // namespace link_client_detail

// std::visit needs an overload for each alternative, so an error kind added without a text here
// fails to compile instead of printing something wrong.
std::string LinkClientError::message() const {
  struct Visitor {
    std::string operator()(const LinkRequest& e) const { return "link request admission failed: " + e.error.message(); }
    std::string operator()(const TransportUnavailable&) const { return "transport channel closed or full"; }
    std::string operator()(const Timeout& e) const { return "timed out waiting for " + e.step; }
    std::string operator()(const IdentityUnknown&) const {
      return "could not discover remote identity public key for destination";
    }
    std::string operator()(const ProofInvalid& e) const { return "link proof validation failed: " + e.text; }
    std::string operator()(const EstablishmentFailed& e) const { return "link establishment failed: " + e.text; }
    std::string operator()(const NoSigningKey&) const {
      return "local identity has no signing key (cannot identify on link)";
    }
    std::string operator()(const Encryption& e) const { return "encryption failure on link: " + e.text; }
    std::string operator()(const UnexpectedResponse& e) const { return "unexpected response from remote: " + e.text; }
  };
  return std::visit(Visitor{}, v_);
}

namespace link_client {

// The link does not exist yet for the remote, so this packet is addressed to the destination
// itself and not to a link id.
Bytes build_link_request_packet(const wire::DestHash& destination, ByteSpan request) {
  return link_client_detail::link_client_packet(destination, identity::DestinationType::Single,
                                               wire::PacketType::LinkRequest, PacketContext::None, request);
}

// The link id takes the place of the destination hash. `data` goes out as given: send_link_data
// encrypts before calling this, while the query passes in what the link's own methods have already
// produced.
Bytes build_data_packet(const wire::LinkId& link_id, PacketContext context, ByteSpan data) {
  return link_client_detail::link_client_packet(wire::DestHash(link_id.bytes), identity::DestinationType::Link,
                                               wire::PacketType::Data, context, data);
}

// Differs from a data packet only in the packet type; the resource proof goes in as it is, without
// passing through link encryption.
Bytes build_proof_packet(const wire::LinkId& link_id, PacketContext context, ByteSpan data) {
  return link_client_detail::link_client_packet(wire::DestHash(link_id.bytes), identity::DestinationType::Link,
                                               wire::PacketType::Proof, context, data);
}

// Two failures look the same to the caller: the transport did not take the message, or it dropped
// the reply sender without answering. A real answer, refusal included, is passed on unchanged. No
// time limit applies here; the query wraps the call in a timeout.
asio::awaitable<std::expected<void, transport::LinkRequestDispatchError>> dispatch_link_request(
    transport::TransportMessageSender transport, Bytes packet, wire::DestHash destination) {
  using E = transport::LinkRequestDispatchError;
  // The sending half moves into the message and the receiving half stays here, so the pair has to
  // exist before the message is built.
  auto [reply_tx, reply_rx] = platform::oneshot::channel<std::expected<void, E>>();
  TransportMessage message(TransportMessage::SendLinkRequest{
      .packet = transport::OutboundPacket{.raw = make_shared_bytes(std::move(packet)), .destination = destination},
      .reply = std::move(reply_tx)});
  if (!co_await transport.send(std::move(message))) co_return std::unexpected(E(E::TransportUnavailable{}));
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return std::unexpected(E(E::TransportUnavailable{}));
  co_return std::move(*answer);
}

// `link` is held by reference across the send, so it must outlive the awaited call; the packet
// bytes are owned by the coroutine.
asio::awaitable<std::expected<void, LinkClientError>> send_link_data(transport::TransportMessageSender transport,
                                                                     const link::Link& link, wire::LinkId link_id,
                                                                     PacketContext context, Bytes data, bool encrypt) {
  if (encrypt) {
    auto token = link.encrypt(data);
    if (!token) {
      co_return std::unexpected(
          LinkClientError::Encryption{"resource control: " + link_client_detail::crypto_error(token.error())});
    }
    // From here on `data` is the ciphertext, so the packet below is built the same way whether
    // encryption was asked for or not.
    data = std::move(*token);
  }
  auto sent = co_await link_endpoint::send(std::move(transport), link_id, LinkEndpointRole::Initiator,
                                           make_shared_bytes(build_data_packet(link_id, context, data)));
  if (!sent) co_return std::unexpected(LinkClientError::TransportUnavailable{});
  co_return std::expected<void, LinkClientError>{};
}

// Yields a duration above zero or an error. With a deadline at 10 s, a call at 7 s returns 3 s,
// while a call at exactly 10 s is already a timeout, so no step is started with a zero wait.
std::expected<platform::Duration, LinkClientError> time_remaining(platform::Instant deadline,
                                                                  const platform::Clock& clock) {
  const platform::Instant now = clock.now();
  if (now >= deadline) return std::unexpected(LinkClientError::Timeout{"overall query"});
  return deadline - now;
}

// The last line takes for granted that UnexpectedResponse is the one alternative left; std::get
// throws on another, so a new resolver error needs its branch before it.
LinkClientError map_destination_resolve_error(const DestinationResolveError& error) {
  if (error.is<DestinationResolveError::Timeout>()) return LinkClientError::Timeout{"destination resolution"};
  if (error.is<DestinationResolveError::TransportUnavailable>()) return LinkClientError::TransportUnavailable{};
  return LinkClientError::UnexpectedResponse{std::get<DestinationResolveError::UnexpectedResponse>(error.variant()).step};
}

}  // namespace link_client

namespace link_client_wait {

using Result = std::expected<Bytes, LinkClientError>;

// The state of one query's response wait: its link, the request it waits for, the channels and
// interface the link's packets arrive on, and the response resources being received.
struct ResponseWait {
  transport::TransportMessageSender transport;
  // Borrowed, like the two receivers and the clock: the query owns or outlives them and must keep
  // them in place until the wait has ended.
  link::Link* link;
  wire::LinkId link_id;
  // The id computed from the sent request packet. Responses and resource advertisements with
  // another id are passed over.
  link::RequestId request_id{};
  platform::mpsc::Receiver<transport::DestinationEvent>* events;
  platform::mpsc::UnboundedReceiver<transport::LinkEndpointLifecycleEvent>* lifecycle;
  // Together with the owner stamp below, names the interface the proof arrived on; packets of this
  // link from elsewhere are ignored.
  std::uint64_t interface_id = 0;
  std::optional<transport::InterfaceRegistrationStamp> interface_owner;
  const platform::Clock* clock;
  // Holds one entry at most, since an advertisement for a different resource is ignored while a
  // transfer is present. Parts and timeouts are still handled by looping over the map.
  std::map<protocol::ResourceHash, protocol::InboundTransfer> transfers;
};

// Text for the error message only. An empty event, meaning the lifecycle channel closed without a
// report, becomes "None".
std::string lifecycle_debug(const std::optional<transport::LinkEndpointLifecycleEvent>& event) {
  if (!event) return "None";
  const auto& b = event->binding;
  std::string owner = "None";
  if (b.interface_owner) {
    owner = "Some(InterfaceRegistrationStamp { owner_id: " + std::to_string(b.interface_owner->owner_id) +
            ", generation: " + std::to_string(b.interface_owner->generation) + " })";
  }
  return "Some(LinkEndpointLifecycleEvent { binding: LinkEndpointBinding { interface_owner: " + owner +
         ", link_id: " + b.link_id.to_hex() + ", interface_id: " + std::to_string(b.interface_id) +
         ", role: " + std::string(transport::to_string(b.role)) +
         " }, reason: " + std::string(transport::to_string(event->reason)) +
         ", dropped_packets: " + std::to_string(event->dropped_packets) + " })";
}

// Sends the two actions that carry ready-made bytes, encrypted for the link, and reports success
// for others without sending anything. Callers therefore have to deal with completion, failure and
// cancellation themselves.
asio::awaitable<std::expected<void, LinkClientError>> send_action(ResponseWait& w, const protocol::TransferAction& a) {
  using A = protocol::TransferAction;
  if (const auto* r = std::get_if<A::SendRequest>(&a.v)) {
    co_return co_await link_client::send_link_data(w.transport, *w.link, w.link_id, PacketContext::ResourceReq, r->bytes,
                                                   true);
  }
  if (const auto* h = std::get_if<A::SendHmu>(&a.v)) {
    co_return co_await link_client::send_link_data(w.transport, *w.link, w.link_id, PacketContext::ResourceHmu, h->bytes,
                                                   true);
  }
  co_return std::expected<void, LinkClientError>{};
}

// Assembles, proves and decodes a finished response resource; a value only for our request.
asio::awaitable<std::expected<std::optional<Bytes>, LinkClientError>> complete_transfer(ResponseWait& w,
                                                                                       protocol::ResourceHash hash) {
  // `hash` is a copy on purpose: the caller's reference is the map key itself, which is destroyed
  // by the erase below while this function still runs.
  auto it = w.transfers.find(hash);
  if (it == w.transfers.end()) co_return std::unexpected(LinkClientError::UnexpectedResponse{"completed resource disappeared"});
  auto keys = w.link->session_keys();
  if (!keys) co_return std::unexpected(LinkClientError::Encryption{"resource response missing link keys"});
  // The parts were stored as received; decryption happens here, over the assembled resource, with
  // the link's session keys.
  auto done = it->second.complete(protocol::link_decryptor(*keys));
  if (!done) {
    co_return std::unexpected(
        LinkClientError::UnexpectedResponse{"resource assemble: " + link_client_detail::resource_error(done.error())});
  }
  // The proof goes out before the content is decoded or matched, so the sender gets it even if the
  // response belongs to another request. If it cannot be sent, the query fails although the data
  // is complete.
  auto proved = co_await link_endpoint::send(
      w.transport, w.link_id, LinkEndpointRole::Initiator,
      make_shared_bytes(link_client::build_proof_packet(w.link_id, PacketContext::ResourcePrf, done->proof)));
  if (!proved) co_return std::unexpected(LinkClientError::TransportUnavailable{});
  w.transfers.erase(hash);
  // Assembly has already decrypted the data, so the plaintext entry is used here; a response in a
  // single packet goes through handle_response, which decrypts first.
  auto response = w.link->handle_response_plaintext(done->data);
  if (!response) {
    co_return std::unexpected(
        LinkClientError::Encryption{"resource response decode: " + link_client_detail::crypto_error(response.error())});
  }
  // An empty value is no error: the wait goes on, and with the transfer erased a new advertisement
  // can be taken up.
  if (response->request_id != w.request_id) co_return std::optional<Bytes>{};
  co_return std::optional<Bytes>(std::move(response->data));
}

// One packet of the link; a value ends the wait, nothing continues it.
asio::awaitable<std::optional<Result>> handle_packet(ResponseWait& w, const transport::DestinationEvent::InboundPacket& p) {
  using A = protocol::TransferAction;
  // Packets from another interface, from another registration of the same interface, or without
  // bytes are skipped silently, so that a stray packet cannot end the query.
  if (p.interface_id != w.interface_id || p.owner != w.interface_owner || p.raw == nullptr) co_return std::nullopt;
  const Bytes& raw = *p.raw;
  auto parsed = wire::PacketHeader::unpack(raw);
  if (!parsed || parsed->first.destination_hash != w.link_id.bytes) co_return std::nullopt;
  // `second` is the header's length, so this view starts right after it. It points into the
  // event's buffer, which the wait loop keeps alive until this call returns.
  const ByteSpan payload = ByteSpan(raw).subspan(parsed->second);
  link::Link& link = *w.link;

  switch (parsed->first.context) {
    // A response that cannot be decrypted ends the query, whereas one that decrypts but answers
    // another request is ignored.
    case PacketContext::Response: {
      auto response = link.handle_response(payload);
      if (!response) {
        co_return Result(std::unexpected(
            LinkClientError::Encryption{"response decrypt: " + link_client_detail::crypto_error(response.error())}));
      }
      if (response->request_id == w.request_id) co_return Result(std::move(response->data));
      co_return std::nullopt;
    }
    // The close counts only when the link accepts its payload; otherwise the packet is ignored and
    // the wait continues.
    case PacketContext::LinkClose:
      if (link.receive_teardown(payload)) {
        co_return Result(std::unexpected(LinkClientError::EstablishmentFailed{"link closed by remote"}));
      }
      co_return std::nullopt;
    // An advertisement that cannot be decrypted or parsed ends the query; a valid one that is not
    // a response to this request is merely skipped.
    case PacketContext::ResourceAdv: {
      auto plain = link.decrypt(payload);
      if (!plain) {
        co_return Result(std::unexpected(LinkClientError::Encryption{
            "resource advertisement decrypt: " + link_client_detail::crypto_error(plain.error())}));
      }
      auto adv = protocol::ResourceAdvertisement::unpack(*plain);
      if (!adv) co_return Result(std::unexpected(LinkClientError::UnexpectedResponse{"resource advertisement: " + adv.error()}));
      // The sizes are compared first because std::equal reads as many bytes from the advertised id
      // as our own id has; a shorter one would be read past its end.
      if (!adv->flags.is_response || !adv->request_id || adv->request_id->size() != w.request_id.size() ||
          !std::equal(w.request_id.begin(), w.request_id.end(), adv->request_id->begin())) {
        co_return std::nullopt;
      }
      // One response is awaited: a second download at once would only hold memory for the peer.
      if (!w.transfers.empty() && !w.transfers.contains(adv->resource_hash)) co_return std::nullopt;
      // The transfer takes the link's measured round-trip time, or a fixed stand-by value while
      // the link has none.
      auto transfer =
          protocol::InboundTransfer::from_advertisement(*adv, link.rtt().value_or(link_client::kUnmeasuredResourceRtt), *w.clock);
      if (!transfer) {
        co_return Result(std::unexpected(
            LinkClientError::UnexpectedResponse{"resource transfer: " + link_client_detail::resource_error(transfer.error())}));
      }
      // The first request goes out before the transfer is stored. No part can slip in between,
      // because the wait loop handles one event at a time and is held up until this call returns.
      A first = transfer->request_next();
      if (first.is<A::SendRequest>()) {
        auto sent = co_await send_action(w, first);
        if (!sent) co_return Result(std::unexpected(sent.error()));
      }
      // An advertisement repeated for the stored hash starts that download over: the fresh
      // transfer replaces the old one and the parts it had.
      w.transfers.insert_or_assign(adv->resource_hash, std::move(*transfer));
      co_return std::nullopt;
    }
    // The part is offered to the stored transfers in turn, still encrypted, and the first one that
    // reacts to it settles the matter.
    case PacketContext::Resource: {
      for (auto& [hash, transfer] : w.transfers) {
        // Kept because the action None has two meanings: the part was not wanted, or it was taken
        // and nothing needs sending. Only the count tells them apart.
        const std::uint64_t before = transfer.resource().received_count();
        A action = transfer.receive_part(payload);
        const bool all_parts = transfer.resource().received_count() == transfer.resource().part_count;
        // With 10 parts expected and 4 received, None and a count still at 4 means the part is not
        // this transfer's, so the loop moves on. A count of 5 means it was taken; send_action then
        // has nothing to send and the packet is done.
        if (action.is<A::None>() && transfer.resource().received_count() == before && !all_parts) continue;
        // A full count completes the transfer even if the action does not say so: with 10 of 10
        // parts there is nothing left to wait for.
        if (action.is<A::Complete>() || all_parts) {
          auto done = co_await complete_transfer(w, hash);  // `hash` and `transfer` are gone afterwards
          // Each path from here must return. The erase has invalidated the loop's iterator, so
          // going round again would touch a destroyed entry.
          if (!done) co_return Result(std::unexpected(done.error()));
          if (*done) co_return Result(std::move(**done));
          co_return std::nullopt;
        }
        if (const auto* failed = std::get_if<A::Failed>(&action.v)) {
          co_return Result(std::unexpected(LinkClientError::UnexpectedResponse{"resource transfer failed: " + failed->text}));
        }
        auto sent = co_await send_action(w, action);
        if (!sent) co_return Result(std::unexpected(sent.error()));
        co_return std::nullopt;
      }
      co_return std::nullopt;
    }
    case PacketContext::ResourceHmu: {
      auto plain = link.decrypt(payload);
      if (!plain) {
        co_return Result(std::unexpected(LinkClientError::Encryption{
            "resource hashmap update decrypt: " + link_client_detail::crypto_error(plain.error())}));
      }
      auto update = protocol::parse_hashmap_update(*plain);
      if (!update) {
        co_return Result(std::unexpected(LinkClientError::UnexpectedResponse{
            "resource hashmap update: " + link_client_detail::resource_error(update.error())}));
      }
      // An update for a resource that is not being received is ignored, for example one that
      // arrives after its transfer was completed and erased.
      auto it = w.transfers.find(update->resource_hash);
      if (it == w.transfers.end()) co_return std::nullopt;
      A action = it->second.hashmap_update(update->segment, update->map_hashes);
      if (action.is<A::SendRequest>()) {
        auto sent = co_await send_action(w, action);
        if (!sent) co_return Result(std::unexpected(sent.error()));
      } else if (const auto* cancel = std::get_if<A::SendCancel>(&action.v)) {
        // A cancel packet's body is just the resource hash; the kind of cancellation shows in the
        // packet context chosen below.
        Bytes hash(cancel->resource_hash.begin(), cancel->resource_hash.end());
        auto sent = co_await link_client::send_link_data(w.transport, link, w.link_id,
                                                         protocol::cancel_context(cancel->type), std::move(hash), true);
        if (!sent) co_return Result(std::unexpected(sent.error()));
      }
      co_return std::nullopt;
    }
    default:
      co_return std::nullopt;
  }
}

// A download whose parts stopped coming (lost on the way, or the request for them was) asks again,
// as the link manager's tick does for its transfers; without it a single lost part would hold the
// query until its overall deadline. A transfer out of retries ends the query.
asio::awaitable<std::optional<Result>> check_transfers(ResponseWait& w) {
  using A = protocol::TransferAction;
  // Sending inside the loop is allowed because send_action leaves the map alone; code that adds or
  // erases transfers here would endanger the iteration.
  for (auto& [hash, transfer] : w.transfers) {
    A action = transfer.check_timeout();
    if (const auto* failed = std::get_if<A::Failed>(&action.v)) {
      co_return Result(std::unexpected(LinkClientError::UnexpectedResponse{"resource transfer failed: " + failed->text}));
    }
    if (action.is<A::SendRequest>()) {
      auto sent = co_await send_action(w, action);
      if (!sent) co_return Result(std::unexpected(sent.error()));
    }
  }
  co_return std::nullopt;
}

// Has no deadline of its own and loops until a response, a failure or the end of the link; the
// query bounds it with a timeout. `w` must outlive the awaited call.
asio::awaitable<Result> response_wait(ResponseWait& w) {
  platform::Selector select(platform::SelectOrder::RandomStart);
  // Created once, outside the loop, so its period runs on while packets arrive; an interval
  // started anew on each pass could be put off indefinitely by steady traffic.
  platform::Interval watchdog(link_client::kResourceWatchdogInterval, platform::MissedTickBehavior::Skip, *w.clock);
  for (;;) {
    // The winner's index follows the argument order: 0 is the lifecycle report, 1 a destination
    // event, 2 the watchdog tick. Reordering the arguments means changing the checks below.
    auto won = co_await select(*w.lifecycle, *w.events, watchdog);
    if (won.index() == 2) {
      auto outcome = co_await check_transfers(w);
      if (outcome) co_return std::move(*outcome);
      continue;
    }
    // Whatever comes from this source ends the wait, be it a termination report or the closing of
    // the channel.
    if (won.index() == 0) {
      co_return std::unexpected(
          LinkClientError::EstablishmentFailed{"link endpoint terminated: " + lifecycle_debug(std::get<0>(won))});
    }
    auto& event = std::get<1>(won);
    // Without this channel no response could reach the query any more, so its closing is final,
    // unlike an event that is merely of no interest.
    if (!event) co_return std::unexpected(LinkClientError::EstablishmentFailed{"destination channel closed"});
    if (const auto* closed = std::get_if<transport::DestinationEvent::LinkClosed>(&event->value)) {
      if (closed->link_id == w.link_id) co_return std::unexpected(LinkClientError::EstablishmentFailed{"link closed"});
      continue;
    }
    const auto* inbound = std::get_if<transport::DestinationEvent::InboundPacket>(&event->value);
    if (inbound == nullptr) continue;
    // `inbound` points into `won`, which stays alive through this await; the packet must not be
    // used after the next pass of the loop.
    auto outcome = co_await handle_packet(w, *inbound);
    if (outcome) co_return std::move(*outcome);
  }
}

}  // namespace link_client_wait

// The clock is kept by address, so it must outlive the client. The identity is held as shared and
// const.
LinkClient::LinkClient(transport::TransportMessageSender transport_, identity::Identity identity_,
                       const platform::Clock& clock)
    : transport(std::move(transport_)),
      identity(std::make_shared<const identity::Identity>(std::move(identity_))),
      clock_(&clock) {}

// For packets that are finished, including any encryption. The reason for a failed send is not
// kept; the caller sees TransportUnavailable.
asio::awaitable<std::expected<void, LinkClientError>> LinkClient::send_link_packet(wire::LinkId link_id,
                                                                                   Bytes packet) const {
  auto sent =
      co_await link_endpoint::send(transport, link_id, LinkEndpointRole::Initiator, make_shared_bytes(std::move(packet)));
  if (!sent) co_return std::unexpected(LinkClientError::TransportUnavailable{});
  co_return std::expected<void, LinkClientError>{};
}

// Arguments are taken by value because the coroutine suspends many times and the caller's
// originals may be gone by then. The client itself is used throughout and must stay alive until
// the query has finished.
asio::awaitable<std::expected<Bytes, LinkClientError>> LinkClient::query(std::string destination_name,
                                                                         wire::IdentityHash identity_hash,
                                                                         std::string path, Bytes data,
                                                                         platform::Duration timeout,
                                                                         std::uint8_t hops) const {
  using E = LinkClientError;
  const platform::Clock& clock = *clock_;
  // Checked up front: a timeout so long that the deadline cannot be expressed as an instant is
  // refused before anything is sent.
  const auto deadline_or = destination_resolver::deadline_after(clock.now(), timeout);
  if (!deadline_or) co_return std::unexpected(E::EstablishmentFailed{"unrepresentable timeout"});
  const platform::Instant deadline = *deadline_or;
  const wire::DestHash destination = identity::Destination::hash_from_name_and_identity(destination_name, identity_hash);

  // Worked out anew before each timed step, so time used earlier is deducted: with a 30 s timeout
  // and 12 s spent on resolution, 18 s remain for the admission.
  auto remaining = link_client::time_remaining(deadline, clock);
  if (!remaining) co_return std::unexpected(remaining.error());
  auto resolved = co_await destination_resolver::resolve_destination_on_transport(transport, destination, *remaining,
                                                                                  false, false, clock);
  if (!resolved) co_return std::unexpected(link_client::map_destination_resolve_error(resolved.error()));
  const std::array<std::uint8_t, 64> public_key = resolved->public_key;

  // Made before anything is registered, since the link supplies both the id to register under and
  // the payload of the link request.
  link::Link link = link::Link::new_initiator(destination, hops, clock);
  const wire::LinkId link_id = link.link_id();
  const Bytes request_payload(link.handshake_payload().begin(), link.handshake_payload().end());

  // The receiver must be registered under the link id before the request goes out; otherwise a
  // quick proof could arrive with nobody to take it.
  auto channel = platform::mpsc::channel<transport::DestinationEvent>(link_client::kLinkEventCapacity);
  if (!channel) co_return std::unexpected(E::TransportUnavailable{});
  auto [events_tx, events_rx] = std::move(*channel);
  transport::TransportMessageSender registrar = transport;
  // Messages are built as named values: gcc 12 destroys a converted temporary in a co_await twice.
  TransportMessage registration(TransportMessage::RegisterDestination{
      .app_name = std::string(link_client::kLinkClientDestinationName),
      .destination = wire::DestHash(link_id.bytes),
      .events = std::move(events_tx)});
  if (!co_await registrar.send(std::move(registration))) {
    co_return std::unexpected(E::TransportUnavailable{});
  }
  // Placed right after the registration succeeded: the early returns below do no clean-up of their
  // own and leave it to this guard.
  LinkEndpointCleanupGuard guard(transport, link_id, LinkEndpointRole::Initiator);

  remaining = link_client::time_remaining(deadline, clock);
  if (!remaining) co_return std::unexpected(remaining.error());
  auto admitted = co_await platform::timeout(
      *remaining,
      link_client::dispatch_link_request(transport, link_client::build_link_request_packet(destination, request_payload),
                                         destination),
      clock);
  // Two layers of result: an empty outer value means time ran out, while an error inside is the
  // transport's own refusal.
  if (!admitted) co_return std::unexpected(E::Timeout{"link request admission"});
  if (!*admitted) co_return std::unexpected(E::LinkRequest{admitted->error()});

  std::array<std::uint8_t, 32> key_bytes{};
  // The 64-byte public key is two keys of 32 bytes; bytes 32 to 63 are the Ed25519 key that checks
  // the link proof.
  std::copy(public_key.begin() + 32, public_key.end(), key_bytes.begin());
  auto verify_key = crypto::Ed25519PublicKey::from_bytes(key_bytes);
  if (!verify_key) co_return std::unexpected(E::ProofInvalid{"verify key: " + std::string(verify_key.error().message())});

  remaining = link_client::time_remaining(deadline, clock);
  if (!remaining) co_return std::unexpected(remaining.error());
  auto proof = co_await platform::timeout(*remaining,
                                          link_endpoint::wait_for_valid_proof(events_rx, link, *verify_key, key_bytes), clock);
  if (!proof) co_return std::unexpected(E::Timeout{"link proof"});
  if (!*proof) {
    co_return std::unexpected(E::EstablishmentFailed{proof->error() == ProofWaitError::LinkClosed ? "link closed"
                                                                                                  : "destination channel closed"});
  }
  // The interface named by the proof settles two things: where the link is bound, and from where
  // packets are accepted during the response wait.
  ValidLinkProof valid = std::move(**proof);

  transport::LinkEndpointBinding binding{.interface_owner = valid.interface_owner,
                                         .link_id = link_id,
                                         .interface_id = valid.interface_id,
                                         .role = LinkEndpointRole::Initiator};
  // Marked before the bind is asked for: the actor binds even when the answer is never read, so a
  // query aborted during the bind must still unbind.
  guard.endpoint_bound = true;
  auto lifecycle = co_await link_endpoint::bind(transport, std::move(binding));
  if (!lifecycle) {
    // Nothing was bound, so the mark is taken back and the guard has no endpoint to unbind.
    guard.endpoint_bound = false;
    // A bind the actor refused (a conflicting binding, the interface gone) is no transport failure:
    // the caller hears the actor's answer.
    if (lifecycle.error().is<LinkEndpointError::Bind>()) {
      co_return std::unexpected(E::EstablishmentFailed{lifecycle.error().message()});
    }
    co_return std::unexpected(E::TransportUnavailable{});
  }

  auto rtt_sent = co_await send_link_packet(link_id, link_client::build_data_packet(link_id, PacketContext::Lrrtt, valid.rtt_packet));
  if (!rtt_sent) co_return std::unexpected(rtt_sent.error());

  // An identity without a signing key cannot identify itself, and the query stops here although
  // the link is already up.
  auto signing_key = identity->get_signing_key();
  if (!signing_key) co_return std::unexpected(E::NoSigningKey{});
  // Sent ahead of the request, so that the remote can know who is asking by the time it handles
  // the request.
  auto identification = link.identify(identity->get_public_key(), *signing_key);
  if (!identification) {
    co_return std::unexpected(E::Encryption{"identify: " + link_client_detail::crypto_error(identification.error())});
  }
  auto identified =
      co_await send_link_packet(link_id, link_client::build_data_packet(link_id, PacketContext::LinkIdentify, *identification));
  if (!identified) co_return std::unexpected(identified.error());

  const ByteSpan path_bytes(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
  auto request = link.request(path_bytes, ByteSpan(data), link_client::kRequestReceiptTimeout);
  if (!request) co_return std::unexpected(E::Encryption{"request: " + link_client_detail::crypto_error(request.error())});
  Bytes request_packet = link_client::build_data_packet(link_id, PacketContext::Request, request->first);
  // The id is a truncated hash of the finished packet, so it can be computed only once the packet
  // is built, and must be before the packet is moved into the send.
  const link::RequestId request_id = wire::hash::truncated_packet_hash(request_packet, wire::HeaderType::Header1).bytes;
  // Replaces the provisional id that link.request handed out. Doing so before the send means the
  // link already knows the final id when a response arrives.
  link.update_pending_request_id(request->second, request_id);
  auto requested = co_await send_link_packet(link_id, std::move(request_packet));
  if (!requested) co_return std::unexpected(requested.error());

  // The starting value is the answer for a wait that times out: the timeout then yields nothing
  // and this error stays in place.
  std::expected<Bytes, LinkClientError> result = std::unexpected(E::Timeout{"response"});
  remaining = link_client::time_remaining(deadline, clock);
  // Unlike the earlier checks this one does not return, so that a request already sent is still
  // followed by an orderly close of the link.
  if (!remaining) {
    result = std::unexpected(remaining.error());
  } else {
    // The pointers refer to locals of this coroutine, which outlive the wait because it is awaited
    // within this block.
    link_client_wait::ResponseWait wait{.transport = transport,
                                        .link = &link,
                                        .link_id = link_id,
                                        .request_id = request_id,
                                        .events = &events_rx,
                                        .lifecycle = &*lifecycle,
                                        .interface_id = valid.interface_id,
                                        .interface_owner = valid.interface_owner,
                                        .clock = &clock,
                                        .transfers = {}};
    auto waited = co_await platform::timeout(*remaining, link_client_wait::response_wait(wait), clock);
    if (waited) result = std::move(*waited);
  }

  // The link goes whatever the outcome; how it goes never changes the result.
  if (auto close = link.teardown(link::CloseReason::InitiatorClosed)) {
    // The close packet and the unbinding go as one step, so the endpoint is not unbound before the
    // packet that needs it has been handed over.
    const bool accepted = co_await link_endpoint::send_and_unbind(
        transport, link_id, LinkEndpointRole::Initiator,
        make_shared_bytes(link_client::build_data_packet(link_id, PacketContext::LinkClose, *close)));
    if (accepted) {
      // The link is already taken down at this point, and disarming keeps the guard from doing it
      // a second time. In the other branches the clean-up is awaited here, before the result is
      // returned.
      guard.armed = false;
    } else {
      (void)co_await guard.cleanup();
    }
  } else {
    (void)co_await guard.cleanup();
  }
  co_return result;
}

}  // namespace cvn::linkengine
