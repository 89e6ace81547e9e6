// A routing actor with transport on, driven through its message handler on a manual clock: three
// interfaces (one access-coded), two local destinations, paths learnt from announces of three
// remote destinations. The input is a script of at most 64 steps; each step is one of
//   0: raw bytes received on an interface (ids 1-6, registered or not);
//   1: a packet built from fields, addressed to a destination or link the actor knows;
//   2: a clock step (forward, or the wall clock set back) followed by a maintenance pass;
//   3: an interface deregistered, or registered (again) with other settings;
//   4: a stored valid announce received on an interface with a hop count from the input;
//   5: what the actor sent on one interface received again on another;
//   6: a local send or path request;
//   7: a raw inbound packet queued through an interface's stamped sender.
// After every step: each table within its bound, no path onto an unregistered interface, every
// link and reverse entry naming registered interfaces only, tunnels on a registered interface or
// detached, and the memory held since the script began within a bound.
//
// The actor is made once and reused: after each script it takes the set-up's state again (see
// Harness), which spares every script the actor's construction and set-up; only its record of
// announces whose signature it found good is kept (see copy_actor_state). CVN_FUZZ_FRESH_ACTOR=1
// builds a fresh actor per script instead; with CVN_FUZZ_STATE_LOG the two can be compared.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "../input.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/header.hpp"

namespace {

using cvn::fuzz::check;
using cvn::test::FakeInterface;
namespace transport = cvn::transport;
namespace wire = cvn::wire;

constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kInterfaceIds = 6;
constexpr std::size_t kHeldBound = std::size_t{64} << 20;
constexpr double kStart = 1'700'000'000.0;

cvn::identity::Identity fixed_identity(std::uint8_t seed) {
  std::array<std::uint8_t, 64> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  auto id = cvn::identity::Identity::from_private_key(key);
  check(id.has_value());
  return std::move(*id);
}

// Destinations and their announces, made once with the project's own writers.
struct Fixtures {
  std::vector<wire::DestHash> local;   // registered with the actor
  std::vector<wire::DestHash> remote;  // learnt as paths
  std::vector<cvn::Bytes> announces;   // one per remote destination, and one per local one
  wire::IdentityHash transport_identity;
};

const Fixtures& fixtures() {
  static const Fixtures f = [] {
    Fixtures out;
    out.transport_identity = fixed_identity(0x70).hash();
    for (std::uint8_t i = 0; i < 5; ++i) {
      auto id = fixed_identity(static_cast<std::uint8_t>(0x10 * (i + 1)));
      auto dest = cvn::identity::Destination::create(id.clone(), cvn::identity::Direction::Inbound,
                                                     cvn::identity::DestinationType::Single, "fuzz.node");
      check(dest.has_value());
      auto announce = dest->announce_packet(id, cvn::Bytes{0x61, static_cast<std::uint8_t>('0' + i)}, std::nullopt,
                                            kStart - 10.0, false, std::nullopt);
      check(announce.has_value());
      (i < 3 ? out.remote : out.local).push_back(dest->hash());
      out.announces.push_back(std::move(*announce));
    }
    return out;
  }();
  return f;
}

using IfacePtr = std::shared_ptr<FakeInterface>;

struct Node {
  // An interface's queue holds at most 64 packets: the vector a drain reuses never grows.
  explicit Node(cvn::platform::ManualClock& clock) : clock(clock) { taken.reserve(64); }
  cvn::platform::ManualClock& clock;
  // A small duplicate filter rotates its generations within one script.
  transport::TransportActor::Created created = transport::TransportActor::create_with_capacity(16, 64, clock);
  transport::TransportActor& actor = *created.actor;
  std::array<IfacePtr, kInterfaceIds + 1> ifaces{};
  std::vector<cvn::platform::mpsc::Receiver<transport::DestinationEvent>> events;
  // Whose event channels the local destinations feed: a working actor copied from a baseline
  // sends into the baseline's.
  Node* events_from = this;
  // The latest packets the actor sent, oldest first, for step 5: a ring, so that keeping them
  // allocates nothing.
  static constexpr std::size_t kKeptSent = 16;
  std::array<cvn::SharedBytes, kKeptSent> sent{};
  std::size_t sent_head = 0;
  std::size_t sent_kept = 0;
  std::size_t sent_count = 0;
  std::vector<cvn::SharedBytes> taken;  // reused by every drain

  void keep_sent(cvn::SharedBytes packet) {
    if (sent_kept == kKeptSent) {
      sent[sent_head] = std::move(packet);
      sent_head = (sent_head + 1) % kKeptSent;
    } else {
      sent[(sent_head + sent_kept) % kKeptSent] = std::move(packet);
      ++sent_kept;
    }
  }
  const cvn::SharedBytes& kept_sent(std::size_t i) const { return sent[(sent_head + i) % kKeptSent]; }
  void forget_sent() {
    sent = {};
    sent_head = sent_kept = sent_count = 0;
  }

  FakeInterface::Options options_for(std::uint8_t settings) const {
    FakeInterface::Options o;
    o.queue_capacity = 64;
    static constexpr std::array<transport::InterfaceMode, 4> kModes{
        transport::InterfaceMode::Full, transport::InterfaceMode::AccessPoint, transport::InterfaceMode::Roaming,
        transport::InterfaceMode::Gateway};
    o.mode = kModes[settings % kModes.size()];
    if ((settings & 4) != 0) o.ifac_size = 8;
    if ((settings & 8) != 0) o.role = transport::InterfaceRole::local_client;
    if ((settings & 16) != 0) o.clear_mtu = o.wire_mtu = 1064;
    return o;
  }
  void register_iface(std::uint64_t id, std::uint8_t settings) {
    ifaces[id] = std::make_shared<FakeInterface>(id, created.sender, options_for(settings));
    // Ingress control keeps time on the manual clock too, so that a burst depends on the script
    // alone and not on how fast it runs.
    transport::InterfaceEntry entry = ifaces[id]->entry();
    entry.ingress = entry.ingress.is_enabled() ? transport::IngressController(clock)
                                               : transport::IngressController::disabled(clock);
    actor.handle_message(transport::TransportMessage::RegisterInterface{std::move(entry)});
  }
  void deregister_iface(std::uint64_t id) {
    if (!ifaces[id]) return;
    actor.handle_message(ifaces[id]->sender().event(transport::TransportMessage::DeregisterInterface{id}));
  }
  void receive(std::uint64_t id, cvn::ByteSpan raw) {
    if (ifaces[id]) {
      actor.handle_message(ifaces[id]->inbound(raw));
    } else {
      actor.on_inbound(transport::InboundPacket{{}, cvn::make_shared_bytes(raw), id});
    }
  }
  void drain() {
    for (auto& iface : ifaces) {
      if (!iface) continue;
      iface->take_sent(taken);
      for (auto& packet : taken) {
        ++sent_count;
        keep_sent(std::move(packet));
      }
      taken.clear();
    }
    for (auto& rx : events_from->events) {
      while (rx.try_recv()) {
      }
    }
  }

  // The baseline every script starts from: transport on with a fixed identity, three interfaces
  // (one access-coded), the local destinations, and a path to each remote one.
  void set_up() {
    actor.handle_message(transport::TransportMessage::SetTransportIdentity{fixtures().transport_identity});
    actor.handle_message(transport::TransportMessage::SetTransportEnabled{true});
    register_iface(1, 0);
    register_iface(2, 0);
    register_iface(3, 4);  // access-coded
    for (const auto& dest : fixtures().local) {
      auto registration = transport::destination_registration(dest, "fuzz.node", 16);
      check(registration.has_value());
      actor.handle_message(std::move(registration->message));
      events.push_back(std::move(registration->events));
    }
    for (std::size_t i = 0; i < fixtures().remote.size(); ++i) {
      const std::uint64_t via = 1 + i % 2;
      actor.path_table.insert(
          fixtures().remote[i],
          transport::PathEntry::create(std::array<std::uint8_t, 16>{static_cast<std::uint8_t>(0x40 + i)},
                                       static_cast<std::uint8_t>(1 + i), via, transport::InterfaceMode::Full, clock));
    }
    drain();
    forget_sent();
  }
};

bool registered(const transport::TransportActor& actor, std::uint64_t id) { return actor.interfaces.contains(id); }

void check_invariants(const Node& node, std::size_t held_before) {
  const auto& a = node.actor;
  check(a.path_table.size() <= a.path_table.max_entries());
  for (const auto& [dest, entry] : a.path_table.entries()) check(registered(a, entry.interface_id));
  for (const auto& [id, entry] : a.link_table.entries()) {
    check(registered(a, entry.next_hop_interface) && registered(a, entry.received_on_interface));
  }
  check(a.reverse_table.size() <= a.reverse_table.max_entries());
  a.reverse_table.for_each_interface([&](std::uint64_t id) { check(registered(a, id)); });
  check(a.tunnel_table.size() <= transport::kMaxTunnels);
  for (const auto& [id, tunnel] : a.tunnel_table.entries()) {
    check(tunnel.interface_id == 0 || registered(a, tunnel.interface_id));
  }
  check(a.packet_hashlist.size() <= a.packet_hashlist.maximum() + 1);
  check(a.pending_announces.size() <= transport::kMaxPendingAnnounces);
  check(a.pending_admissions.size() <= transport::kMaxPendingAdmissions);
  check(a.pending_discovery_path_requests.size() <= transport::kMaxPendingDiscoveryPathRequests);
  check(a.recursive_discoveries.size() <= transport::kMaxDiscoveries);
  check(a.failed_route_attempts.size() <= transport::kMaxRouteAttempts);
  check(a.announce_cache_written.size() <= a.max_cached_announces);
  for (const auto& [id, entry] : a.interfaces) check(entry.announce_queue.size() <= transport::kMaxQueuedAnnounces);
  check(__sanitizer_get_current_allocated_bytes() <= held_before + kHeldBound);
}

wire::PacketHeader header_from(cvn::fuzz::Input& in, const Node& node) {
  const auto& f = fixtures();
  wire::PacketHeader h;
  const std::uint8_t flags = in.u8();
  h.packet_type = static_cast<wire::PacketType>(flags & 3);
  h.destination_type = (flags >> 2) & 3;
  h.context_flag = (flags & 0x10) != 0;
  h.transport_type = (flags >> 5) & 1;
  if ((flags & 0x40) != 0) {
    h.transport_id = (flags & 0x80) != 0 ? node.actor.effective_transport_id.value_or(wire::IdentityHash{}).bytes
                                         : std::array<std::uint8_t, 16>{0x77};
  }
  h.context = static_cast<wire::PacketContext>(in.u8());
  h.hops = in.u8() % 130;
  const std::uint8_t target = in.u8();
  switch (target % 5) {
    case 0:
      h.destination_hash = f.local[target / 5 % f.local.size()].bytes;
      break;
    case 1:
      h.destination_hash = f.remote[target / 5 % f.remote.size()].bytes;
      break;
    case 2: {
      // A link the actor carries, when it has any.
      const auto& links = node.actor.link_table.entries();
      if (!links.empty()) {
        auto it = links.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(target / 5 % links.size()));
        h.destination_hash = it->first.bytes;
      }
      break;
    }
    default: {
      const auto bytes = in.bytes(16);
      std::copy(bytes.begin(), bytes.end(), h.destination_hash.begin());
      break;
    }
  }
  return h;
}

// Not inlined: the entry point gets no coverage counters, and a step keeps its own.
[[gnu::noinline]] void step(Node& node, cvn::fuzz::Input& in) {
  const auto& f = fixtures();
  const std::uint8_t op = in.u8();
  const std::uint64_t id = 1 + in.u8() % kInterfaceIds;
  switch (op % 8) {
    case 0:
      node.receive(id, in.bytes(in.u16() % 1200));
      break;
    case 1: {
      cvn::Bytes raw = header_from(in, node).pack();
      const auto payload = in.bytes(in.u16() % 1100);
      raw.insert(raw.end(), payload.begin(), payload.end());
      node.receive(id, raw);
      break;
    }
    case 2: {
      const std::uint16_t amount = in.u16();
      if ((op & 0x80) != 0) {
        node.clock.set_wall(node.clock.now_f64() - static_cast<double>(amount % 600));
      } else {
        node.clock.advance(std::chrono::milliseconds(amount) * ((op & 0x40) != 0 ? 1000 : 10));
      }
      node.actor.handle_message(transport::TransportMessage::Tick{});
      break;
    }
    case 3:
      if ((op & 0x80) != 0 || !node.ifaces[id]) {
        node.register_iface(id, in.u8());
      } else {
        node.deregister_iface(id);
      }
      break;
    case 4: {
      cvn::Bytes raw = f.announces[in.u8() % f.announces.size()];
      raw[1] = in.u8() % 130;  // the hop count is not signed
      node.receive(id, raw);
      break;
    }
    case 5: {
      if (node.sent_kept == 0) break;
      const auto packet = node.kept_sent(in.u8() % node.sent_kept);
      node.receive(id, *packet);
      break;
    }
    case 6: {
      const std::uint8_t which = in.u8();
      const auto& dest = (which & 1) != 0 ? f.remote[which / 2 % f.remote.size()] : f.local[which / 2 % f.local.size()];
      if ((which & 0x80) != 0) {
        node.actor.handle_message(transport::TransportMessage::RequestPath{dest});
      } else {
        wire::PacketHeader h;
        h.destination_hash = dest.bytes;
        cvn::Bytes raw = h.pack();
        const auto payload = in.bytes(in.u8());
        raw.insert(raw.end(), payload.begin(), payload.end());
        node.actor.handle_message(
            transport::TransportMessage::Outbound{transport::OutboundPacket{cvn::make_shared_bytes(raw), dest}});
      }
      break;
    }
    default:
      if (node.ifaces[id]) {
        const auto raw = in.bytes(in.u16() % 600);
        node.actor.handle_message(node.ifaces[id]->bare_inbound(raw));
      }
      break;
  }
  node.drain();
}

// The actor's state as it stands after set-up, copied field by field. The copy is only trusted
// while the actor has exactly the fields listed here: the size below is the actor's in the fuzz
// build, and any other size (a field added or removed) makes every script build a fresh actor
// instead, with a note, until this list is brought up to date.
constexpr std::size_t kListedActorSize = 4528;

bool actor_fields_listed() { return sizeof(transport::TransportActor) == kListedActorSize; }

// The baseline's value by assignment: the working containers keep the storage earlier scripts
// grew and reuse it, and what this script added beyond the baseline's size is freed in the same
// run. A run's allocations and frees then balance except when a container first grows past its
// largest size so far (an imbalance makes the engine run the script again to look for a leak,
// which such a run pays once).
template <class T>
void renew(T& to, const T& from) {
  to = from;
}

// A map assigned whole rebuilds each record in place of the old one, which allocates its queues
// anew: while the script left the same interfaces registered, each record is assigned instead.
template <class Map>
void renew_interfaces(Map& to, const Map& from) {
  const bool same_ids = std::equal(to.begin(), to.end(), from.begin(), from.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; });
  if (!same_ids) {
    renew(to, from);
    return;
  }
  auto it = from.begin();
  for (auto& [id, entry] : to) entry = (it++)->second;
}

// For what cannot be copied (one-shot replies, watch senders, queued packets): the baseline holds
// none, so the working table is emptied.
template <class Table>
void empty_like(Table& to, const Table& from) {
  check(from.empty());
  to = Table{};
}

void copy_actor_state(transport::TransportActor& to, const transport::TransportActor& from) {
  renew(to.storage_path, from.storage_path);
  renew(to.transport_enabled, from.transport_enabled);
  renew(to.configured_transport_identity, from.configured_transport_identity);
  renew(to.ephemeral_transport_identity, from.ephemeral_transport_identity);
  renew(to.effective_transport_id, from.effective_transport_id);
  renew(to.keep_configured_identity, from.keep_configured_identity);
  renew(to.local_hops_delta, from.local_hops_delta);
  renew(to.path_recovery, from.path_recovery);
  renew(to.shared_instance_client, from.shared_instance_client);
  renew(to.shared_connection_up, from.shared_connection_up);
  renew(to.routing_state_dirty, from.routing_state_dirty);
  renew(to.hashlist_loaded, from.hashlist_loaded);
  renew(to.cache_cleaning_enabled, from.cache_cleaning_enabled);
  renew(to.grace_started_at, from.grace_started_at);
  renew(to.timers, from.timers);
  renew(to.destination_event_drops, from.destination_event_drops);
  renew(to.peer_warnings, from.peer_warnings);
  renew(to.hashlist_capacity, from.hashlist_capacity);
  renew(to.path_table, from.path_table);
  renew(to.announce_table, from.announce_table);
  renew(to.rate_table, from.rate_table);
  renew(to.link_table, from.link_table);
  renew(to.reverse_table, from.reverse_table);
  renew(to.tunnel_table, from.tunnel_table);
  // The baseline's filter is empty (checked when it is built); emptying keeps the working
  // filter's memory.
  to.packet_hashlist.clear();
  renew(to.packet_metrics, from.packet_metrics);
  renew(to.blackhole_table, from.blackhole_table);
  renew_interfaces(to.interfaces, from.interfaces);
  renew(to.local_client_ids, from.local_client_ids);
  renew(to.local.addresses, from.local.addresses);
  renew(to.local.senders, from.local.senders);
  renew(to.local.announce_handlers, from.local.announce_handlers);
  renew(to.local.next_announce_handler_id, from.local.next_announce_handler_id);
  renew(to.local.receipt_message_ids, from.local.receipt_message_ids);
  empty_like(to.local.receipt_watchers, from.local.receipt_watchers);
  renew(to.local.proof_owners, from.local.proof_owners);
  empty_like(to.local.path_waiters, from.local.path_waiters);
  renew(to.local.local_link_routes, from.local.local_link_routes);
  renew(to.local.link_interface_owners, from.local.link_interface_owners);
  renew(to.blackhole_sources, from.blackhole_sources);
  renew(to.recent_announces, from.recent_announces);
  // Kept from script to script, as a running node keeps it: it decides only whether a signature
  // is checked again, never what comes of an announce (the state logs of reused and fresh actors
  // agree), and the only announces that pass the check are the five stored ones, so it is full
  // after the first scripts and stays the same. Emptied, it would have every script check each
  // stored announce it sends once more, a tenth of a script's cost.
  (void)to.verified_announces;
  renew(to.recent_announce_order, from.recent_announce_order);
  renew(to.max_recent_announces, from.max_recent_announces);
  renew(to.recent_path_request_tags, from.recent_path_request_tags);
  renew(to.local_client_path_requests, from.local_client_path_requests);
  empty_like(to.link_endpoints, from.link_endpoints);
  renew(to.pending_announces, from.pending_announces);
  renew(to.announce_retry_passes, from.announce_retry_passes);
  renew(to.held_announces, from.held_announces);
  empty_like(to.offered_announces, from.offered_announces);
  renew(to.announce_counters, from.announce_counters);
  renew(to.pending_admissions, from.pending_admissions);
  renew(to.path_request_retry_passes, from.path_request_retry_passes);
  renew(to.pending_discovery_path_requests, from.pending_discovery_path_requests);
  renew(to.last_path_request, from.last_path_request);
  renew(to.recursive_discoveries, from.recursive_discoveries);
  renew(to.failed_route_attempts, from.failed_route_attempts);
  renew(to.staged_paths, from.staged_paths);
  renew(to.staged_tunnels, from.staged_tunnels);
  empty_like(to.receipts, from.receipts);
  renew(to.dispatch_counters, from.dispatch_counters);
  renew(to.traffic, from.traffic);
  renew(to.path_interface_suppressions, from.path_interface_suppressions);
  renew(to.queued_announces, from.queued_announces);
  renew(to.replaced_announces, from.replaced_announces);
  renew(to.announce_cache_written, from.announce_cache_written);
  renew(to.max_cached_announces, from.max_cached_announces);
  to.announce_cache_sweep_in_flight->store(from.announce_cache_sweep_in_flight->load());
  to.publish_blackhole_snapshot();
}

// What a script left behind, as one line: the tables' sizes, each path with its hops and
// interface, the registered interfaces and how many packets were sent. Written after every script
// when CVN_FUZZ_STATE_LOG names a file, so that a corpus replayed on the reused actor and on fresh
// ones (CVN_FUZZ_FRESH_ACTOR=1) can be compared line by line.
void log_state(std::FILE* out, const Node& node, const std::uint8_t* data, std::size_t size) {
  const auto& a = node.actor;
  std::uint64_t input = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) input = (input ^ data[i]) * 1099511628211ull;
  std::vector<std::array<std::uint64_t, 3>> paths;
  for (const auto& [dest, entry] : a.path_table.entries()) {
    std::uint64_t d = 0;
    for (const auto b : dest.bytes) d = (d << 8 | b) ^ (d >> 56);
    paths.push_back({d, entry.hops, entry.interface_id});
  }
  std::sort(paths.begin(), paths.end());
  std::fprintf(out, "%016llx sent=%zu links=%zu reverse=%zu tunnels=%zu hashes=%zu announces=%zu held=%zu recent=%zu "
               "pending=%zu receipts=%zu ifaces=",
               static_cast<unsigned long long>(input), node.sent_count, a.link_table.size(), a.reverse_table.size(),
               a.tunnel_table.size(), a.packet_hashlist.size(), a.announce_table.entries().size(),
               a.held_announces.size(), a.recent_announces.size(), a.pending_announces.size(), a.receipts.size());
  for (const auto& [id, entry] : a.interfaces) std::fprintf(out, "%llu,", static_cast<unsigned long long>(id));
  std::fprintf(out, " paths=");
  for (const auto& p : paths) {
    std::fprintf(out, "%016llx/%llu/%llu,", static_cast<unsigned long long>(p[0]),
                 static_cast<unsigned long long>(p[1]), static_cast<unsigned long long>(p[2]));
  }
  std::fprintf(out, "\n");
}

// One baseline node built by the set-up and one working node whose actor every script runs on.
// After a script the working actor takes the baseline's state again, the clock is made anew at its
// start and the queues, counters and event channels are emptied, so the next script sees what a
// freshly built node would show it. Resetting after the script rather than before it frees what
// the script made within its own run. The working node has interfaces of its own in the
// baseline's places, with the baseline's settings: a script that deregisters or replaces one
// closes only the working copy, which the next reset replaces, and the baseline is built once.
class Harness {
 public:
  Harness() : reuse_(actor_fields_listed() && std::getenv("CVN_FUZZ_FRESH_ACTOR") == nullptr) {
    if (!reuse_) {
      std::fprintf(stderr, "fuzz_routing_actor: the routing actor's size is %zu, not the %zu its copied fields add up "
                           "to; every script builds a fresh actor until the list is updated\n",
                   sizeof(transport::TransportActor), kListedActorSize);
    }
  }

  // The working node at the baseline.
  Node& node() {
    if (!work_) {
      work_ = std::make_unique<Node>(clock_);
      if (reuse_) {
        restore();
      } else {
        work_->set_up();
      }
    }
    return *work_;
  }

  void restore() {
    std::destroy_at(&clock_);
    std::construct_at(&clock_, kStart);
    if (!reuse_) {
      work_.reset();
      return;
    }
    if (!base_) {
      base_ = std::make_unique<Node>(clock_);
      base_->set_up();
      check(base_->actor.packet_hashlist.size() == 0);
    }
    Node& w = *work_;
    w.events_from = base_.get();
    copy_actor_state(w.actor, base_->actor);
    w.ifaces = {};
    for (auto& [id, entry] : w.actor.interfaces) {
      check(id < own_.size() && base_->ifaces[id]);
      IfacePtr& own = own_[id];
      if (!own || !own->owner().is_current()) {
        own = std::make_shared<FakeInterface>(id, w.created.sender, base_->ifaces[id]->options());
        check(own->owner().mark_registered());
        // Its queue makes its ring on the first packet: one marker sent now (and taken below)
        // makes it within this run, so a later script's first packet allocates nothing the
        // engine would take for a leak and run that script again for. Draining shrinks a grown
        // ring back to that size, so filling it to its bound would leave no more behind.
        static const cvn::SharedBytes marker = cvn::make_shared_bytes(cvn::Bytes{0xff});
        transport::InterfaceOutboundSender queue = own->outbound_queue();
        check(queue.try_send(marker).has_value());
      }
      own->take_sent(w.taken);
      w.taken.clear();
      entry.outbound_queue = own->outbound_queue();
      entry.owner = own->owner();
      entry.rx_bytes->store(0);
      entry.tx_bytes->store(0);
      entry.tx_drops->store(0);
      w.ifaces[id] = own;
    }
    for (auto& rx : base_->events) {
      while (rx.try_recv()) {
      }
    }
    w.forget_sent();
  }

 private:
  const bool reuse_;
  cvn::platform::ManualClock clock_{kStart};
  std::unique_ptr<Node> base_;
  std::unique_ptr<Node> work_;
  // The working node's interfaces in the baseline's places, kept from script to script while
  // their registrations stay open.
  std::array<IfacePtr, kInterfaceIds + 1> own_{};
};

}  // namespace

// Allocation stacks of four frames keep reports readable and cost little to record.
extern "C" const char* __asan_default_options() {  // NOLINT(readability-identifier-naming)
  return "quarantine_size_mb=16:malloc_context_size=4:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness& harness = [] -> Harness& {
    cvn::platform::log::set_level(cvn::platform::log::Level::Error);
    (void)fixtures();
    return *new Harness;
  }();
  if (size > 16 * 1024) return 0;
  Node& node = harness.node();
  const std::size_t held_before = __sanitizer_get_current_allocated_bytes();
  check_invariants(node, held_before);
  // The spread of retransmissions decides which announces are out by a given instant: fixed per
  // script, a script replays the same way on a reused actor as on a fresh one.
  transport::seed_rand_window(1);
  cvn::fuzz::Input in(data, size);
  for (std::size_t n = 0; n < kMaxSteps && !in.empty(); ++n) {
    step(node, in);
    check_invariants(node, held_before);
  }
  static std::FILE* const state_log = [] {
    const char* path = std::getenv("CVN_FUZZ_STATE_LOG");
    return path != nullptr ? std::fopen(path, "a") : nullptr;
  }();
  if (state_log != nullptr) log_state(state_log, node, data, size);
  harness.restore();
  return 0;
}
