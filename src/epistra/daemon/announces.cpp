/*
 * Builds the delivery, propagation and control announces this daemon sends, and learns from those
 * it receives. Outgoing packets are sent directly, staged by the periodic pass, or left in the
 * mailbox until flush_required_announces moves them to the staging queue. Incoming events are
 * drained in batches and update hop counts, identity keys, ratchets and stamp costs; node
 * announces also update policies and the router's peers, whose stored copies retire_peer and
 * save_node_peer keep in step. The tables filled from announces share one size check.
 */
#include "epistra/daemon/announces.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/name_hash.hpp"
#include "cvn/identity/ratchet.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/wire/header.hpp"
#include "epistra/daemon/runner.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::transport::OutboundPacket;
using cvn::transport::TransportMessage;
using cvn::wire::DestHash;

// A NaN, infinite, zero or negative reading becomes 0, so callers can rely on a finite time that
// is not negative.
double runner_wall_now(const cvn::platform::Clock& clock) {
  const double now = clock.now_f64();
  return std::isfinite(now) && now > 0.0 ? now : 0.0;
}

// Drops the fraction, so 12.9 becomes 12. The negated comparison also sends NaN to 0.
std::uint64_t runner_wire_seconds(double now) {
  if (!(now > 0.0)) return 0;
  // This constant is 2^64, the first double too large for the result type; converting it or
  // anything larger would be undefined, so the value saturates.
  if (now >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(now);
}

cvn::Bytes delivery_announce_app_data(std::optional<std::string_view> display_name,
                                      std::optional<std::uint8_t> stamp_cost) {
  return message::handlers::get_announce_app_data(display_name, stamp_cost);
}

cvn::Bytes propagation_announce_app_data(const message::PropagationNodeAnnounceData& data) {
  return message::handlers::get_propagation_node_app_data(data);
}

message::PropagationNodeAnnounceData propagation_node_announce_data(const DaemonConfig& config,
                                                                    const cvn::platform::Clock& clock) {
  // The first argument is true only for an enabled node that is not limited to static peers. Both
  // size limits are raised to at least 1, so a configured 0 is announced as 1.
  message::PropagationNodeAnnounceData data(
      config.enable_node && !config.from_static_only, std::max<std::uint64_t>(config.propagation_message_max_accepted_size, 1),
      std::max<std::uint64_t>(config.propagation_sync_max_accepted_size, 1), config.propagation_stamp_cost,
      config.propagation_stamp_cost_flexibility, config.peering_cost, clock);
  if (config.node_name) data.set_name(*config.node_name);
  return data;
}

namespace {

// Joins a packed header and the packed announce data into one packet. The failure text is put in
// front of the library's message, so it must end with its own separator.
std::expected<cvn::Bytes, std::string> announce_packet_for(const cvn::identity::Identity& identity,
                                                           const DestHash& destination, std::string_view name,
                                                           std::optional<cvn::Bytes> app_data,
                                                           const cvn::platform::Clock& clock,
                                                           std::string_view failure) {
  auto data = cvn::identity::AnnounceData::create_at(identity, name, std::move(app_data), std::nullopt,
                                                     runner_wire_seconds(runner_wall_now(clock)));
  if (!data) return std::unexpected(std::string(failure) + data.error().message());
  cvn::wire::PacketHeader header;
  header.packet_type = cvn::wire::PacketType::Announce;
  header.destination_hash = destination.bytes;
  cvn::Bytes packet = header.pack();
  const cvn::Bytes body = data->pack();
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

TransportMessage outbound_announce(cvn::Bytes packet, const DestHash& destination) {
  return TransportMessage::Outbound{OutboundPacket{cvn::make_shared_bytes(std::move(packet)), destination}};
}

// Text keys of the runner's maps are the hash's lower-case hex.
std::string announce_hex(const DestHash& hash) { return cvn::platform::hex::encode(hash.bytes); }

}  // namespace

std::expected<cvn::Bytes, std::string> create_control_announce_packet(const cvn::identity::Identity& identity,
                                                                      const DestHash& destination,
                                                                      const cvn::platform::Clock& clock) {
  // A control announce carries no app data, unlike the propagation announce below.
  return announce_packet_for(identity, destination, kControlAspect, std::nullopt, clock,
                             "Failed to create control announce: ");
}

std::expected<cvn::Bytes, std::string> create_propagation_announce_packet_for(const cvn::identity::Identity& identity,
                                                                              const DestHash& destination,
                                                                              const DaemonConfig& config,
                                                                              const cvn::platform::Clock& clock) {
  return announce_packet_for(identity, destination, kPropagationAspect,
                             propagation_announce_app_data(propagation_node_announce_data(config, clock)), clock,
                             "Failed to create propagation announce: ");
}

// A failed build is logged and stages nothing, so an announce already waiting for this destination
// stays in the mailbox.
void send_control_announce_try(AnnounceMailbox& mailbox, const cvn::identity::Identity& identity,
                               const DestHash& destination, const cvn::platform::Clock& clock) {
  auto packet = create_control_announce_packet(identity, destination, clock);
  if (!packet) {
    log::warn(packet.error());
    return;
  }
  mailbox.stage(destination, outbound_announce(std::move(*packet), destination));
}

void send_propagation_announce_try(AnnounceMailbox& mailbox, const cvn::identity::Identity& identity,
                                   const DestHash& destination, const DaemonConfig& config,
                                   const cvn::platform::Clock& clock) {
  // The config is read now, so the staged packet keeps these settings even if it waits in the
  // mailbox.
  auto packet = create_propagation_announce_packet_for(identity, destination, config, clock);
  if (!packet) {
    log::warn(packet.error());
    return;
  }
  mailbox.stage(destination, outbound_announce(std::move(*packet), destination));
}

// Builds a separate identity from the private key, so the shared result does not depend on the
// lifetime of the argument. Returns null when there is no private key or it cannot be rebuilt;
// callers must check.
std::shared_ptr<const cvn::identity::Identity> announce_handler_identity(const cvn::identity::Identity& identity) {
  auto key = identity.get_private_key();  // wipes itself when it goes
  if (!key) return nullptr;
  auto rebuilt = cvn::identity::Identity::from_private_key(key->span());
  if (!rebuilt) return nullptr;
  return std::make_shared<const cvn::identity::Identity>(std::move(*rebuilt));
}

// --- the runner's announces ---

std::expected<cvn::Bytes, std::string> EpistradRunner::create_announce_packet() {
  const cvn::Bytes app_data = delivery_announce_app_data(
      config_.display_name ? std::optional<std::string_view>(*config_.display_name) : std::nullopt, config_.stamp_cost);
  // One clock reading supplies both the whole seconds and the fractional time, so the two cannot
  // disagree.
  const double now = runner_wall_now(*clock_);
  auto packet = delivery_ratchets_.create_announce(identity_, app_data, runner_wire_seconds(now), now, std::nullopt);
  if (!packet) return std::unexpected(packet.error().message());
  return std::move(*packet);
}

// Goes straight to the transport, past the mailbox and the staging queue. It leaves
// last_delivery_announce unchanged, so this send alone does not postpone the periodic announce.
asio::awaitable<std::expected<void, std::string>> EpistradRunner::send_announce() {
  auto packet = create_announce_packet();
  if (!packet) co_return std::unexpected(packet.error());
  auto sent = co_await transport_.send(outbound_announce(std::move(*packet), delivery_hash_));
  if (!sent) co_return std::unexpected(std::string("Failed to send announce: channel closed"));
  co_return std::expected<void, std::string>{};
}

void EpistradRunner::schedule_node_announce(double now) {
  // At the limit a further request is dropped without a log line.
  if (scheduled_node_announces_.size() >= kScheduledNodeAnnounceLimit) return;
  // Appending keeps the queue in due order as long as now does not go backwards;
  // stage_due_node_announce relies on that and looks only at the front.
  scheduled_node_announces_.push_back(now + kNodeAnnounceDelaySecs);
}

void EpistradRunner::flush_required_announces() {
  // The mailbox is emptied before the loop starts, so an announce put back below waits for the
  // next flush instead of being retried here.
  for (auto& [destination, message] : announce_mailbox_->take_pending()) {
    // A returned value means the queue did not take the message; it goes back under its
    // destination so it is not lost.
    if (auto back = staging_.queue_runtime_transport_recoverable(std::move(message), "required announce")) {
      announce_mailbox_->stage(destination, std::move(*back));
    }
  }
}

void EpistradRunner::stage_periodic_announces(double now) {
  // The comparison is strict: with an interval of 300 and a last announce at 1000, nothing happens
  // at 1300 but 1300.5 is due. Without an interval there are no periodic announces.
  if (config_.announce_interval && now - last_delivery_announce > static_cast<double>(*config_.announce_interval)) {
    // A failed build also leaves the time unchanged, so it is tried again on the next call.
    if (auto packet = create_announce_packet()) {
      if (staging_.queue_runtime_transport_recoverable(outbound_announce(std::move(*packet), delivery_hash_),
                                                       "periodic delivery announce")) {
        // Handed back: dropped; the time stays, so the next tick tries again.
      } else {
        last_delivery_announce = now;
        log::debug("periodic peer announce staged");
      }
    }
  }
  if (config_.enable_node && config_.pn_announce_interval &&
      now - last_node_announce > static_cast<double>(*config_.pn_announce_interval)) {
    // The time advances when the announce is scheduled, not when it is staged; retries after that
    // depend on the queued entry, not on this interval.
    last_node_announce = now;
    schedule_node_announce(now);
  }
  // Runs on every call, because entries may also be due that this interval did not schedule.
  stage_due_node_announce(now);
}

// Stages one propagation announce for all entries that are due. With entries at 10, 12 and 20 and
// now at 15, one packet goes out, 10 and 12 are removed and 20 stays. If the packet cannot be
// built or staged, the entries stay and the next call tries again.
void EpistradRunner::stage_due_node_announce(double now) {
  if (scheduled_node_announces_.empty() || scheduled_node_announces_.front() > now) return;
  auto packet = create_propagation_announce_packet_for(identity_, propagation_hash_, config_, *clock_);
  if (!packet) return;
  const bool staged = !staging_.queue_runtime_transport_recoverable(
      outbound_announce(std::move(*packet), propagation_hash_), "propagation announce");
  if (config_.enable_node) {
    // Works on a copy so that adding our own identity does not change the configured set. A size
    // of 2 or more then means that at least one other identity is allowed; with only ourselves, no
    // control announce is made.
    std::set<cvn::wire::IdentityHash> allowed = control_allowed_;
    allowed.insert(identity_.hash());
    if (allowed.size() >= 2) {
      if (auto control = create_control_announce_packet(identity_, control_hash_, *clock_)) {
        staging_.queue_runtime_transport_recoverable(outbound_announce(std::move(*control), control_hash_),
                                                     "control announce");
      }
    }
  }
  // Entries are removed only after the queue has accepted the propagation announce; the control
  // announce has no say in this.
  if (!staged) return;
  while (!scheduled_node_announces_.empty() && scheduled_node_announces_.front() <= now) {
    scheduled_node_announces_.pop_front();
  }
  // The flag is cleared only on a successful staging, so the startup line is logged once, even
  // after failed attempts.
  if (startup_node_announce) {
    startup_node_announce = false;
    log::info("Startup propagation announce sent");
  } else {
    log::debug("propagation node announce staged");
  }
}

void EpistradRunner::install_announce_subscriptions(std::vector<cvn::node::AnnounceSubscription> subscriptions) {
  for (auto& subscription : subscriptions) announce_subscriptions_.push_back(std::move(subscription));
}

// Returns the destination of each event handled, in processing order, with repeats when a
// destination announced more than once.
std::vector<DestHash> EpistradRunner::drain_announce_events() {
  const auto delivery_name = cvn::identity::name_hash::name_hash(kDeliveryAspect);
  const auto propagation_name = cvn::identity::name_hash::name_hash(kPropagationAspect);
  std::vector<cvn::transport::AnnounceHandlerEvent> events;
  // Collects everything first, so events arriving during the handling below wait for the next
  // call. The batch is ordered by subscription and then by arrival, not by arrival across
  // subscriptions.
  for (auto& subscription : announce_subscriptions_) {
    while (auto event = subscription.events().try_recv()) events.push_back(std::move(*event));
  }
  std::vector<DestHash> handled;
  handled.reserve(events.size());
  for (const auto& event : events) {
    const DestHash& dest = event.destination;
    handled.push_back(dest);
    log::info("received announce", {log::Field::hex("dest", dest.bytes), {"hops", event.hops}});
    auto& hops = route_hops_.hops();
    if (announce_table_has_room(hops.size(), hops.contains(dest), "hop_counts", dest)) {
      // A reported count of 0 is stored as 1. A destination already in the table is updated even
      // when the table is full.
      hops[dest] = event.hops == 0 ? std::uint8_t{1} : event.hops;
    }

    if (event.name_hash == delivery_name) {
      if (event.app_data) {
        // App data that does not parse is skipped, but the outbound trigger, key and ratchet steps
        // below still run.
        if (auto parsed = message::handlers::parse_announce_app_data(*event.app_data)) {
          if (parsed->display_name) {
            log::info("announce display name", {log::Field::hex("dest", dest.bytes), {"name", *parsed->display_name}});
          }
          if (parsed->stamp_cost) {
            router_.set_stamp_cost(dest.bytes, *parsed->stamp_cost);
            log::debug("learned delivery stamp cost from announce",
                       {log::Field::hex("dest", dest.bytes), {"stamp_cost", *parsed->stamp_cost}});
          }
        }
      }
      // Comes after the stamp cost is stored, so messages made eligible here find the announced
      // value. It also runs for an announce without app data.
      const std::size_t triggered = router_.trigger_outbound_for_delivery_announce(dest.bytes);
      if (triggered > 0) {
        log::debug("delivery announce made pending outbound messages eligible",
                   {log::Field::hex("dest", dest.bytes), {"triggered", triggered}});
      }
    } else if (event.name_hash == propagation_name && event.app_data) {
      // apply_node_announce dereferences the app data, so the check in the condition above must
      // stay ahead of this call.
      if (auto parsed = message::handlers::parse_pn_announce_data(*event.app_data)) {
        apply_node_announce(event, *parsed, runner_wall_now(*clock_));
      }
    }

    const std::string hex = announce_hex(dest);
    auto known = known_identities_.find(hex);
    // An unchanged key skips both the write and the log line. A changed key replaces the old one,
    // and a new destination needs free room in the table.
    if ((known == known_identities_.end() || known->second != event.public_key) &&
        announce_table_has_room(known_identities_.size(), known != known_identities_.end(), "known_identities", dest)) {
      known_identities_[hex] = event.public_key;
      log::debug("learned identity key from announce", {log::Field::hex("dest", dest.bytes)});
    }
    if (event.ratchet) learn_ratchet(dest, hex, *event.ratchet);
  }
  return handled;
}

// Limits how many entries announces can add to a table. An existing entry may always be updated,
// and only a new one is refused at the limit. The refusal counter is shared by all tables, so the
// logged number is a total and not that of the named table.
bool EpistradRunner::announce_table_has_room(std::size_t size, bool known, std::string_view table,
                                             const DestHash& dest) {
  if (known || size < kMaxAnnounceLearnedEntries) return true;
  ++refused_announce_entries_;
  if (cvn::transport::worth_reporting(refused_announce_entries_)) {
    log::warn("announce learning table full", {{"table", table},
                                               {"limit", kMaxAnnounceLearnedEntries},
                                               {"refused", refused_announce_entries_},
                                               log::Field::hex("dest", dest.bytes)});
  }
  return false;
}

void EpistradRunner::learn_ratchet(const DestHash& destination, const std::string& hex,
                                   const std::array<std::uint8_t, 32>& ratchet) {
  auto held = received_ratchets_.find(hex);
  // A repeated ratchet keeps the entry already held and avoids rewriting its file on each
  // announce.
  if (held != received_ratchets_.end() && held->second.ratchet() == ratchet) return;
  if (!announce_table_has_room(received_ratchets_.size(), held != received_ratchets_.end(), "received_ratchets",
                               destination)) {
    return;
  }
  cvn::identity::ReceivedRatchet learned(ratchet, *clock_);
  received_ratchets_.insert_or_assign(hex, learned);
  log::debug("learned ratchet from announce", {log::Field::hex("dest", destination.bytes)});
  // The path and the ratchet are captured by value, so the background write uses no runner state
  // and is unaffected if the map entry is replaced meanwhile.
  const std::string path = (paths_.received_ratchets_dir / (hex + ".ratchet")).string();
  // Detached: nobody waits for the write; its failure is only logged.
  runtime_->spawn_blocking([learned, path] {
    if (auto saved = learned.save_durable(path); !saved) {
      log::warn("Failed to persist received ratchet: " + saved.error().message());
    }
  });
}

// Applies a parsed node announce in order: stamp cost, policy, peering decision, then the release
// of waiting messages. The event must carry app data, because the last step passes the raw bytes
// on.
void EpistradRunner::apply_node_announce(const cvn::transport::AnnounceHandlerEvent& event,
                                         const message::PropagationNodeAnnounceData& data, double now) {
  const DestHash& dest = event.destination;
  router_.set_stamp_cost(dest.bytes, data.stamp_cost);
  // A full table skips only the policy entry; the peering decision and the trigger below still go
  // ahead.
  if (announce_table_has_room(node_policies_.size(), node_policies_.contains(dest.bytes), "node_policies", dest)) {
    node_policies_[dest.bytes] =
        message::AdvertisedNodePolicy{data.stamp_cost, static_cast<double>(data.transfer_limit), now};
    log::debug("recorded propagation node policy from announce",
               {log::Field::hex("dest", dest.bytes), {"stamp_cost", data.stamp_cost},
                {"transfer_limit", data.transfer_limit}});
  }

  const bool is_static =
      std::find(router_.static_peers.begin(), router_.static_peers.end(), dest.bytes) != router_.static_peers.end();
  const auto before = router_.peers.find(dest.bytes);
  // Remembered as a flag because removing the peer invalidates the iterator. No branch reads the
  // iterator after a removal, and the later check uses only this flag.
  const bool was_peer = before != router_.peers.end();
  bool offer = false;
  // A non-static node is considered only with autopeering on and never from a path response. An
  // active one is offered to the router; an inactive one loses its existing peer entry.
  if (!is_static) {
    if (config_.autopeer && !event.is_path_response) {
      if (data.node_state) {
        offer = true;
      } else if (was_peer && !before->second.is_static &&
                 static_cast<double>(data.timebase) >= before->second.peering_timebase) {
        router_.remove_peer(dest.bytes);
        retire_peer(dest);
      }
    }
  } else if (!event.is_path_response) {
    // A static peer is offered on every announce that is not a path response, whatever the
    // autopeer setting or the announced node state.
    offer = true;
  } else if (was_peer && (!before->second.stamp_cost || !before->second.stamp_cost_flexibility)) {
    // A path response is used for a static peer only while its stamp cost or flexibility is still
    // missing.
    offer = true;
  }

  if (offer) {
    message::AutopeerAnnounce announce;
    announce.destination_hash = dest.bytes;
    announce.timebase = static_cast<double>(data.timebase);
    announce.transfer_limit = static_cast<double>(data.transfer_limit);
    announce.sync_limit = static_cast<double>(data.sync_limit);
    announce.stamp_cost = data.stamp_cost;
    announce.stamp_cost_flexibility = data.stamp_cost_flexibility;
    announce.peering_cost = data.peering_cost;
    announce.metadata = data.metadata;
    announce.hops = event.hops;
    const bool taken = router_.autopeer(std::move(announce));
    // The router may have dropped the peer while handling the offer. Comparing its table with the
    // earlier flag catches that, whatever autopeer returned, so the stored copy goes too.
    if (was_peer && !router_.peers.contains(dest.bytes)) {
      retire_peer(dest);
    } else if (taken) {
      // Added or refreshed: its file in the relay store follows (the outbound sync, which a
      // changed term would cancel, comes with the sync flows).
      save_node_peer(dest);
    }
  }

  log::debug("learned propagation-node stamp cost from announce",
             {log::Field::hex("dest", dest.bytes), {"stamp_cost", data.stamp_cost}});
  // Runs last, when the cost, policy and peer entries are already up to date for the messages it
  // releases.
  const std::size_t triggered =
      router_.trigger_outbound_for_propagation_node_announce(dest.bytes, *event.app_data);
  if (triggered > 0) {
    log::debug("propagation-node announce made pending propagated messages eligible",
               {log::Field::hex("dest", dest.bytes), {"triggered", triggered}});
  }
}

// Cancels the pending sync entry even when there is no node store. A failed delete is only logged,
// and the router's table is not touched here; callers have already dealt with it.
void EpistradRunner::retire_peer(const DestHash& destination) {
  pending_peer_syncs.erase(destination);
  if (!pn_node_) return;
  auto removed = pn_node_->with([&](propagation::PropagationNode& node) { return node.delete_peer(destination.bytes); });
  if (!removed) {
    log::warn("failed to remove retired propagation peer: " + removed.error().message(),
              {log::Field::hex("peer", destination.bytes)});
  }
}

void EpistradRunner::save_node_peer(const DestHash& destination) {
  const auto peer = router_.peers.find(destination.bytes);
  // Does nothing when the router no longer has the peer, so a removed peer is not written back.
  if (peer == router_.peers.end() || !pn_node_) return;
  auto saved = pn_node_->with([&](propagation::PropagationNode& node) { return node.save_peer(peer->second); });
  if (!saved) {
    log::warn("failed to persist propagation peer policy: " + saved.error().message(),
              {log::Field::hex("peer", destination.bytes)});
  }
}

asio::awaitable<void> EpistradRunner::close_announce_subscriptions() {
  // The list is moved out before the first suspension, so a drain that runs while a close is
  // awaited finds no subscriptions. The clear makes the member definitely empty, since a
  // moved-from vector has no guaranteed contents.
  auto subscriptions = std::move(announce_subscriptions_);
  announce_subscriptions_.clear();
  for (auto& subscription : subscriptions) {
    // Read before closing, while the subscription is still open.
    if (const auto dropped = subscription.dropped_events(); dropped > 0) {
      log::warn("epistrad announce subscription omitted events under backpressure", {{"dropped_events", dropped}});
    }
    auto closed = co_await subscription.close();
    // A failed close is logged and the loop goes on, so the remaining subscriptions are still
    // closed.
    if (!closed) log::warn("failed to close epistrad announce subscription", {{"error", closed.error().message()}});
  }
}

}  // namespace epistra::daemon
