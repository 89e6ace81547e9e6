// The link manager's test fixture: a manager with established links to peers that hold the real
// initiator links, and a peer side that runs its own resource transfers (segments included)
// against the manager. Shared by the link manager's test files.
#pragma once

#include "cvn/linkengine/link_manager.hpp"

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/protocol/resource_control.hpp"
#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_peer.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvn::linkengine::link_manager_fixture {

using namespace std::chrono_literals;
using platform::log::MemorySink;
using protocol::TransferAction;
using transport::DestinationEvent;
using transport::TransportMessage;
using wire::PacketContext;
using wire::PacketType;

// open_link and deliver stamp this id and kOwner on the link request and on all later packets, so
// to the manager each peer stays on one interface with one owner.
inline constexpr std::uint64_t kInterface = 7;
inline const transport::InterfaceRegistrationStamp kOwner{.owner_id = 3, .generation = 4};
inline constexpr std::uint64_t kMiB = 1024 * 1024;

using test::link_packet;

inline Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  crypto::fill_random(out);
  return out;
}

// Bytes that are never one MessagePack value (0xC1 is unused), so they travel as binary.
inline Bytes opaque_bytes(std::size_t n) {
  Bytes out(n, 0x5A);
  // The guard keeps an empty request from writing past the end of an empty buffer; n = 0 simply
  // gives back no bytes.
  if (n > 0) out[0] = 0xC1;
  return out;
}

// Hashes the path's characters as they stand, without a terminator, so the path must match the
// registered string byte for byte.
inline link::PathHash path_hash(const std::string& path) {
  return crypto::truncated_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

// Only a view: the string has to outlive every use of the result.
inline ByteSpan text(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

inline OutboundResourceRequest outbound_data(Bytes data, std::optional<Bytes> metadata = std::nullopt) {
  OutboundResourceRequest request;
  request.data = std::move(data);
  request.metadata = std::move(metadata);
  return request;
}

inline RegisteredRequestHandler handler_for(const std::string& path,
                                     std::variant<RegisteredRequestHandler::Immediate, RegisteredRequestHandler::Deferred> h,
                                     std::uint8_t policy = request_policy::kAllowAll,
                                     std::optional<std::vector<wire::IdentityHash>> allowed = std::nullopt) {
  RegisteredRequestHandler handler;
  handler.path = path;
  handler.policy = policy;
  handler.allowed = std::move(allowed);
  handler.handler = std::move(h);
  return handler;
}

// A manager with established links to peers that hold the initiator side.
struct Managed {
  struct Options {
    std::size_t links = 1;
    // False makes the RTT packet carry something other than a number, and then reported_rtt is
    // ignored because open_link checks this flag first.
    bool measured_rtt = true;
    // The round-trip time the peer reports in its RTT packet (seconds), instead of its own.
    std::optional<double> reported_rtt{};
  };

  // The order matters: the destination is registered first because the manager consumes its event
  // stream, and the dispatch handle and both senders are set before any link opens. Moving the
  // cursor to the end and clearing the sink afterwards hides the handshake, so a test's first
  // take_sent() and its log checks see only what the test itself caused.
  explicit Managed(Options o) : f(4096, true) {
    auto events = link_manager::register_destination(f.main, dest, name);
    f.rt.run_until_idle();
    manager = LinkManager::with_destination(f.main, std::move(events), id, name, id.get_signing_key(), f.rt.clock());
    manager->dispatch_handle = f.dispatch;
    manager->resource_event_tx = resource_events.first;
    manager->resource_completion_tx = completions.first;
    for (std::size_t i = 0; i < o.links; ++i) open_link(o.measured_rtt, o.reported_rtt);
    cursor = f.actor.messages.size();
    sink.clear();
  }
  Managed() : Managed(Options{}) {}

  // Runs the whole handshake in steps: the peer's link request goes in, the manager's proof is
  // picked out of the recorded messages, the peer accepts it, and the peer's RTT packet goes back,
  // after which the link must be Active. A failed assertion only leaves this function, so the
  // constructor carries on with the next link.
  void open_link(bool measured_rtt, std::optional<double> reported_rtt = std::nullopt) {
    peers.push_back(std::make_unique<test::LinkTestPeer>(dest, id.ed25519_public_key(), f.rt.clock()));
    test::LinkTestPeer& p = *peers.back();
    manager->handle_event(DestinationEvent{DestinationEvent::LinkRequest{
        .raw = make_shared_bytes(p.link_request_packet()), .interface_id = kInterface, .metrics = {}, .owner = kOwner}});
    settle();
    std::optional<Bytes> proof;
    for (const auto* m : f.actor.all<TransportMessage::OutboundAttached>()) {
      // The recorded messages still hold the proofs of links opened earlier. A proof is addressed
      // to its link id, so this comparison picks the one meant for the new peer.
      if (m->packet.destination == wire::DestHash(p.link_id().bytes)) proof = *m->packet.raw;
    }
    auto rtt = p.accept_proof(*proof);
    ASSERT_TRUE(rtt.has_value());
    if (!measured_rtt) {
      // An RTT packet that carries no number leaves the link without a measured round trip.
      const std::array<std::uint8_t, 2> not_a_number{0xA1, 'x'};
      // The proof has already been accepted at this point; only the content of the RTT packet is
      // swapped, encrypted under the same link.
      rtt = *p.link().encrypt(not_a_number);
    } else if (reported_rtt) {
      // A MessagePack float64; the responder keeps the larger of it and its own (zero) measurement.
      std::array<std::uint8_t, 9> number{0xCB};
      const auto bits = std::bit_cast<std::uint64_t>(*reported_rtt);
      // MessagePack stores the float's bits with the highest byte first, after the 0xCB marker.
      // For 0.5 the bits are 0x3FE0000000000000: k = 0 shifts by 56 and puts 0x3F in number[1], k
      // = 1 shifts by 48 and puts 0xE0 in number[2], and the rest are zero.
      for (int k = 0; k < 8; ++k) number[static_cast<std::size_t>(1 + k)] = static_cast<std::uint8_t>(bits >> (56 - 8 * k));
      rtt = *p.link().encrypt(number);
    }
    deliver(link_packet(p.link_id(), PacketType::Data, PacketContext::Lrrtt, *rtt, 1));
    ASSERT_EQ(manager->active_links.at(p.link_id()).link.state(), link::LinkState::Active);
  }

  // Flushing control traffic and polling endpoints can queue new tasks, and those tasks can in
  // turn leave more to flush or poll. Hence two rounds, and a last run so that what the second
  // round queued also reaches the actor.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      f.rt.run_until_idle();
      manager->flush_pending_link_control();
      manager->poll_link_endpoints();
    }
    f.rt.run_until_idle();
  }

  // Runs the manager's tasks but does not flush or poll. Replies that depend on those steps appear
  // only after settle(), which take_sent() calls.
  void deliver(Bytes packet) {
    manager->handle_event(DestinationEvent{DestinationEvent::InboundPacket{
        .raw = make_shared_bytes(std::move(packet)), .interface_id = kInterface, .metrics = {}, .owner = kOwner}});
    f.rt.run_until_idle();
  }

  test::LinkTestPeer& peer(std::size_t i = 0) { return *peers.at(i); }
  const wire::LinkId& link_id(std::size_t i = 0) { return peers.at(i)->link_id(); }
  // Returns null once the manager has dropped the link. Otherwise the pointer reaches into the
  // manager's own map, so look it up again after anything that may close the link.
  ActiveLink* active(std::size_t i = 0) {
    auto it = manager->active_links.find(link_id(i));
    return it == manager->active_links.end() ? nullptr : &it->second;
  }

  // A request from peer `i`, addressed as the peer's link expects the answer.
  link::RequestId request(const std::string& path, ByteSpan data, std::size_t i = 0) {
    auto sent = peer(i).link().request(text(path), data, 30s);
    EXPECT_TRUE(sent.has_value());
    Bytes packet = link_packet(link_id(i), PacketType::Data, PacketContext::Request, sent->first);
    // The request id is a hash of the finished packet, so it cannot be known when the peer's link
    // builds the request. The link's pending entry is therefore renamed from its first id to this
    // one, and that must happen before delivery or the answer would match no pending request.
    const link::RequestId id = wire::hash::truncated_packet_hash(packet, wire::HeaderType::Header1).bytes;
    peer(i).link().update_pending_request_id(sent->second, id);
    deliver(std::move(packet));
    return id;
  }

  // Packets the manager handed to the actor since the last call, in order.
  std::vector<Bytes> take_sent() {
    settle();
    std::vector<Bytes> out;
    // The cursor is a member, so each message is looked at once across calls. It also moves past
    // kinds that are not returned, such as the attached proofs used in the handshake. A send that
    // unbinds its endpoint still carries a packet and counts like a plain one.
    for (; cursor < f.actor.messages.size(); ++cursor) {
      const auto& m = f.actor.messages[cursor].value;
      if (const auto* s = std::get_if<TransportMessage::SendLinkEndpoint>(&m)) out.push_back(*s->packet.raw);
      if (const auto* s = std::get_if<TransportMessage::SendLinkEndpointAndUnbind>(&m)) out.push_back(*s->packet.raw);
    }
    return out;
  }

  // Empties the channel, so a second call returns only what arrived in between.
  std::vector<LinkResourceEvent> events() {
    std::vector<LinkResourceEvent> out;
    while (auto e = resource_events.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Declared before the fixture and the manager, so it is built first and destroyed last and can
  // take log output during both.
  MemorySink sink{platform::log::Level::Trace};
  test::LinkEngineFixture f;
  identity::Identity id = identity::Identity::generate();
  std::string name = "cvntest.link.requests";
  wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
  // Nothing drains this channel until a test calls events(), and a long transfer can report
  // progress many times, so the capacity is large.
  std::pair<platform::mpsc::Sender<LinkResourceEvent>, platform::mpsc::Receiver<LinkResourceEvent>> resource_events =
      platform::mpsc::channel<LinkResourceEvent>(100000).value();
  std::pair<platform::mpsc::Sender<ResourceCompletion>, platform::mpsc::Receiver<ResourceCompletion>> completions =
      platform::mpsc::channel<ResourceCompletion>(16).value();
  std::unique_ptr<LinkManager> manager;
  std::vector<std::unique_ptr<test::LinkTestPeer>> peers;
  // Index of the first recorded message not yet looked at; it stays meaningful only while the
  // actor's message list just grows.
  std::size_t cursor = 0;
};

inline std::optional<wire::PacketHeader> header_of(ByteSpan packet) {
  auto parsed = wire::PacketHeader::unpack(packet);
  if (!parsed) return std::nullopt;
  return parsed->first;
}

// Assumes the one-address header layout and a packet at least that long. The result is a view into
// the packet.
inline ByteSpan payload_of(ByteSpan packet) { return packet.subspan(wire::kHeader1Size); }

// The peer's side of resource transfers on its link: it answers whatever the manager sends and
// keeps what it received.
struct PeerResources {
  // Keeps a reference, so the Managed object must outlive this one.
  PeerResources(Managed& managed, std::size_t index) : m(managed), i(index) {}

  link::Link& link() { return m.peer(i).link(); }

  // Turns a transfer step into a packet for the manager. Each branch picks the context and
  // payload, and whether the link encrypts it.
  void send(const TransferAction& action) {
    PacketContext context = PacketContext::None;
    PacketType type = PacketType::Data;
    Bytes payload;
    bool encrypt = true;
    if (const auto* a = std::get_if<TransferAction::SendAdvertisement>(&action.v)) {
      context = PacketContext::ResourceAdv, payload = a->bytes;
    } else if (const auto* a = std::get_if<TransferAction::SendPart>(&action.v)) {
      // Parts are slices of a resource that offer() already encrypted as a whole with the session
      // keys, so they must not be encrypted again.
      context = PacketContext::Resource, payload = a->bytes, encrypt = false;
    } else if (const auto* a = std::get_if<TransferAction::SendProof>(&action.v)) {
      context = PacketContext::ResourcePrf, payload = a->bytes, encrypt = false, type = PacketType::Proof;
    } else if (const auto* a = std::get_if<TransferAction::SendHmu>(&action.v)) {
      context = PacketContext::ResourceHmu, payload = a->bytes;
    } else if (const auto* a = std::get_if<TransferAction::SendRequest>(&action.v)) {
      context = PacketContext::ResourceReq, payload = a->bytes;
    } else if (const auto* a = std::get_if<TransferAction::SendCancel>(&action.v)) {
      context = protocol::cancel_context(a->type), payload.assign(a->resource_hash.begin(), a->resource_hash.end());
    } else {
      // Steps that put nothing on the wire, such as Complete, end here, so callers can pass on any
      // action without checking it.
      return;
    }
    if (encrypt) payload = *link().encrypt(payload);
    m.deliver(link_packet(m.link_id(i), type, context, payload));
  }

  // Starts sending `data` to the manager: one resource, or numbered segments when it is too large
  // for one, sent one after another as each is proven.
  void offer(ByteSpan data, std::optional<Bytes> metadata = std::nullopt) {
    const auto encryptor = protocol::link_encryptor(*link().session_keys());
    // Metadata counts towards the limit along with 3 extra bytes: 10 data bytes with 5 of metadata
    // make 18, without metadata just 10. A stream of exactly kMaxEfficientSize still goes as one
    // resource.
    const std::size_t stream = data.size() + (metadata ? metadata->size() + 3 : 0);
    if (stream > protocol::kMaxEfficientSize) {
      auto segments = protocol::MultiSegmentOutbound::with_options(data, false, metadata, std::nullopt, false, encryptor);
      ASSERT_TRUE(segments.has_value()) << segments.error().message();
      for (auto& segment : *segments) {
        queued.push_back(protocol::OutboundTransfer::from_resource(std::move(segment), 500ms, m.f.rt.clock()));
      }
    } else {
      auto resource = metadata ? protocol::OutboundResource::with_options(data, false, metadata, false,
                                                                          protocol::kPartSize, encryptor)
                               : protocol::OutboundResource::create(data, false, encryptor);
      ASSERT_TRUE(resource.has_value()) << resource.error().message();
      queued.push_back(protocol::OutboundTransfer::from_resource(std::move(*resource), 500ms, m.f.rt.clock()));
    }
    // Only the first advertisement leaves here. The parts and later segments follow from handle()
    // as the manager's requests and proofs come in, so call pump() next.
    start_next();
  }

  // Advertises the next queued segment.
  void start_next() {
    // The queue holds only segments not yet advertised. Taking one replaces the current outbound
    // transfer, so the previous one should be proven first.
    ASSERT_FALSE(queued.empty());
    outbound.emplace(std::move(queued.front()));
    queued.pop_front();
    send(outbound->tick());
  }

  void handle(const Bytes& packet) {
    auto header = header_of(packet);
    ASSERT_TRUE(header.has_value());
    const ByteSpan payload = payload_of(packet);
    // Decrypts on demand, because parts and proofs arrive without link encryption and are read
    // straight from the payload.
    auto plain = [&] { return *link().decrypt(payload); };
    switch (header->context) {
      case PacketContext::ResourceAdv: {
        auto adv = protocol::ResourceAdvertisement::unpack(plain());
        ASSERT_TRUE(adv.has_value());
        // Saved before the metadata flag may be cleared below, so this copy keeps the flags as
        // they were sent. The part handler later takes the split flag, segment index and original
        // hash from it.
        advertisement = *adv;
        if (adv->flags.split) {
          // All segments of one transfer share the original hash. The first one advertised creates
          // the assembly and the others join it.
          if (!assemblies.contains(adv->original_hash)) {
            auto assembly = protocol::MultiSegmentInbound::create(adv->total_segments, adv->original_hash);
            ASSERT_TRUE(assembly.has_value());
            assemblies.emplace(adv->original_hash, std::move(*assembly));
          }
          // Metadata belongs to the first segment only, so the receiver of a later one must not
          // look for it in the data.
          if (adv->segment_index > 1) adv->flags.has_metadata = false;
        }
        auto receiver = protocol::InboundTransfer::from_advertisement(*adv, 500ms, m.f.rt.clock());
        ASSERT_TRUE(receiver.has_value());
        inbound.emplace(std::move(*receiver));
        send(inbound->request_next());
        return;
      }
      case PacketContext::ResourceReq: {
        ASSERT_TRUE(outbound.has_value());
        for (const auto& a : outbound->handle_request_packet(wire::hash::packet_hash(packet, wire::HeaderType::Header1),
                                                             plain())) {
          // One request can call for several packets, which are sent in the order given.
          send(a);
        }
        return;
      }
      case PacketContext::ResourceHmu: {
        auto update = protocol::parse_hashmap_update(plain());
        ASSERT_TRUE(update.has_value());
        send(inbound->hashmap_update(update->segment, update->map_hashes));
        return;
      }
      case PacketContext::Resource: {
        ASSERT_TRUE(inbound.has_value());
        TransferAction a = inbound->receive_part(payload);
        // The transfer counts as finished either when the receiver says so or when every part is
        // in. Otherwise the action, perhaps a request for more parts, is sent on below.
        if (a.is<TransferAction::Complete>() || inbound->resource().received_count() == inbound->resource().part_count) {
          auto done = inbound->complete(protocol::link_decryptor(*link().session_keys()));
          ASSERT_TRUE(done.has_value()) << done.error().message();
          // The manager handles the proof at once, but what it sends in reply waits in the actor
          // for the next pump() round, so handle() is never re-entered.
          send(TransferAction::SendProof{done->proof});
          ++completed_segments;
          if (!advertisement->flags.split) {
            received = std::move(done->data);
            received_metadata = inbound->resource().metadata;
            return;
          }
          auto& assembly = assemblies.at(advertisement->original_hash);
          if (inbound->resource().metadata) assembly.set_metadata(*inbound->resource().metadata);
          // Data is filed by segment index, and received stays empty until the last gap is filled.
          ASSERT_TRUE(assembly.set_segment_data(advertisement->segment_index, std::move(done->data)).has_value());
          if (assembly.is_complete()) {
            received = *assembly.reassemble();
            received_metadata = assembly.metadata();
            // Set only for split transfers, where it names the transfer as a whole rather than its
            // last segment.
            received_logical = advertisement->original_hash;
            assemblies.erase(advertisement->original_hash);
          }
          return;
        }
        send(a);
        return;
      }
      case PacketContext::ResourcePrf: {
        if (!outbound || !outbound->handle_proof(payload)) return;
        ++proven_segments;
        // With three segments, the first two proofs find the queue non-empty and start the next
        // segment; the third finds it empty and sets proven. A single resource is proven by its
        // first proof.
        if (queued.empty()) {
          proven = true;
        } else if (advance_segments) {
          start_next();
        }
        return;
      }
      case PacketContext::ResourceRcl:
        rejected = true;
        return;
      default:
        // Kept whole, with header and still encrypted, for the test to inspect.
        others.push_back(packet);
        return;
    }
  }

  // Answers until the manager sends nothing more.
  void pump() {
    // Each round handles everything the manager has sent and so may trigger more. The bound turns
    // an endless exchange into a test failure instead of a hang.
    for (int round = 0; round < 100000; ++round) {
      auto sent = m.take_sent();
      if (sent.empty()) return;
      for (const auto& packet : sent) handle(packet);
    }
    ADD_FAILURE() << "the exchange never settled";
  }

  Managed& m;
  std::size_t i;
  std::optional<protocol::OutboundTransfer> outbound;
  std::optional<protocol::InboundTransfer> inbound;
  std::optional<protocol::ResourceAdvertisement> advertisement;
  // Filled only when the whole transfer is in; for a split one that means after reassembly.
  std::optional<Bytes> received;
  std::optional<Bytes> received_metadata;
  std::optional<protocol::ResourceHash> received_logical;
  std::map<protocol::ResourceHash, protocol::MultiSegmentInbound> assemblies;
  std::deque<protocol::OutboundTransfer> queued;
  // Cleared, the peer holds back the next segment after a proof (a stalled sender).
  bool advance_segments = true;
  // Counts segments this peer sent and the manager proved, while completed_segments counts those
  // it received and proved itself.
  std::size_t proven_segments = 0;
  std::size_t completed_segments = 0;
  bool proven = false;
  bool rejected = false;
  std::vector<Bytes> others;
};

// Started, then progress only, then exactly one Concluded(Completed), all for one resource.
inline void expect_completed_run(const std::vector<LinkResourceEvent>& events, bool outbound, bool with_progress) {
  // Guards the front() and back() calls below, and means that Started and Concluded cannot be the
  // same event.
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LinkResourceEvent::Started>(events.front().value));
  const auto* last = std::get_if<LinkResourceEvent::Concluded>(&events.back().value);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->conclusion.is<LinkResourceConclusion::Completed>());
  std::size_t progress = 0;
  for (std::size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(events[k].outbound, outbound);
    EXPECT_EQ(events[k].resource, events.front().resource);
    // Skips the first and last events, checked above. With five events, indexes 1 to 3 must be
    // Progress and the count ends at 3; with two there is nothing in between.
    if (k > 0 && k + 1 < events.size()) {
      EXPECT_TRUE(std::holds_alternative<LinkResourceEvent::Progress>(events[k].value)) << "event " << k;
      ++progress;
    }
  }
  // Without the flag, progress events are still allowed, just not required.
  if (with_progress) {
    EXPECT_GE(progress, 1u);
  }
}

}  // namespace cvn::linkengine::link_manager_fixture
