// Delivery over links that peers opened to the daemon. The manager only queues commands for the
// daemon, which sends on the link engine's link; the command's reply, the link engine's wait windows,
// proofs and resource conclusions come back on separate paths and in any order, so early arrivals
// are kept briefly, every such table is bounded, and each started message ends in one result.
#include "cvn/platform/log.hpp"
#include "epistra/delivery/link_delivery/manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace epistra::delivery {

namespace log = cvn::platform::log;
using Key = BackchannelProofKey;

namespace {

double backchannel_seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

// A start time ahead of the clock reading counts as age zero: with now at 5 s and since at 7 s the
// age is 0, not minus 2. A wait window whose since lies slightly in the future therefore reads as
// fresh.
platform::Duration backchannel_age(platform::Instant now, platform::Instant since) {
  return now > since ? now - since : platform::Duration{};
}

// Builds from the daemon's receipt the same key under which proofs, windows and handles are filed,
// which is how a reply finds what arrived before it.
Key key_of(const BackchannelSendReceipt& receipt) { return Key{receipt.kind, receipt.link_id, receipt.hash}; }

// The one-shot's state: an answer, nothing yet, or closed without one.
struct PolledReply {
  // Pending is the default, so an empty PolledReply{} reads as "nothing yet";
  // drive_backchannel_starts relies on that for starts it no longer polls.
  enum class State { Answer, Pending, Closed } state = State::Pending;
  std::optional<BackchannelSendReply> answer;
};

// Looks once without waiting. An error other than Pending counts as Closed, meaning no answer will
// come.
PolledReply poll_reply(platform::oneshot::Receiver<BackchannelSendReply>& reply) {
  auto polled = reply.try_recv();
  if (polled) return PolledReply{PolledReply::State::Answer, std::move(*polled)};
  if (polled.error() == platform::oneshot::TryRecvError::Pending) return PolledReply{};
  return PolledReply{PolledReply::State::Closed, std::nullopt};
}

}  // namespace

std::string BackchannelSendError::message() const {
  switch (kind_) {
    case Kind::LinkNotFound: return "link not found";
    case Kind::LinkNotActive: return "link is not active";
    case Kind::NoSessionKeys: return "link session keys are unavailable";
    case Kind::Transport: return "transport channel is full or closed";
    case Kind::ResourceNotStarted: return "resource transfer could not be started";
    case Kind::Other: return text_;
  }
  return text_;
}

std::string_view BackchannelStartError::message() const {
  switch (kind_) {
    case Kind::LinkNotFound: return "backchannel link not found";
    case Kind::SenderUnavailable: return "backchannel sender unavailable";
    case Kind::ChannelFull: return "backchannel command channel full";
    case Kind::ChannelClosed: return "backchannel command channel closed";
  }
  return "backchannel command channel closed";
}

// ------------------------------------------------------------------ the daemon's calls

void LinkDeliveryManager::set_cancellation_aware_backchannel_sender(BackchannelCommandSender sender) {
  backchannel_.sender.reset();
  backchannel_.sender.emplace(std::move(sender));
}

// Holds one link per destination, the newest registration winning. Each entry in links carries the
// number under which it is filed in registration_order, so the two tables must be changed
// together.
void LinkDeliveryManager::register_backchannel(const wire::DestHash& destination, const wire::LinkId& link_id) {
  auto& links = backchannel_.links;
  auto& order = backchannel_.registration_order;
  // A known destination gives up its old place in the order and does not push anyone out, since
  // the table will not grow. If A took number 1 and B number 2, registering A again gives it 3,
  // and B becomes the first to be evicted.
  if (auto known = links.find(destination); known != links.end()) {
    order.erase(known->second.order);
  } else if (links.size() >= kBackchannelRegistrationLimit && !order.empty()) {
    links.erase(order.begin()->second);
    order.erase(order.begin());
  }
  // Numbers only go up, so a refreshed destination always sorts behind the ones registered before
  // it.
  const std::uint64_t at = ++backchannel_.registrations;
  links.insert_or_assign(destination, BackchannelRegistration{link_id, at});
  order.emplace(at, destination);
  log::info("registered EPISTRA delivery backchannel",
            {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", destination.span())});
}

std::optional<BackchannelLinkSnapshot> LinkDeliveryManager::backchannel_link_snapshot(
    const wire::DestHash& destination) const {
  auto it = backchannel_.links.find(destination);
  if (it == backchannel_.links.end()) return std::nullopt;
  const wire::LinkId& link_id = it->second.link_id;
  // Queued counts the live starts on the link whatever their destination, while pending below is
  // limited to this destination. Failed starts are left out because their result has already been
  // given.
  const std::size_t queued = static_cast<std::size_t>(std::count_if(
      backchannel_.starts.begin(), backchannel_.starts.end(),
      [&](const auto& s) { return s.link_id == link_id && !s.failed; }));
  const std::size_t pending = static_cast<std::size_t>(std::count_if(
      backchannel_.deliveries.begin(), backchannel_.deliveries.end(),
      [&](const auto& d) { return d.second.link_id == link_id && d.second.destination == destination; }));
  return BackchannelLinkSnapshot{destination, link_id, queued, pending};
}

// Either takes the message into the starts table and queues one command, or hands the message back
// inside the failure. Success here means only that the command was queued; the delivery's result
// comes later from the tick or from a proof or conclusion.
std::expected<BackchannelStartReport, BackchannelStartFailure> LinkDeliveryManager::start_backchannel_delivery(
    EpMessage message, const wire::DestHash& destination) {
  // Moves the message out, so it may run once at most and only before the message goes into the
  // starts table.
  auto refuse = [&](BackchannelStartError::Kind kind) {
    return std::unexpected(
        BackchannelStartFailure{BackchannelStartError(kind), std::make_unique<EpMessage>(std::move(message))});
  };
  // Pruning comes first so that expired cancelled packets do not count against the limit checked
  // next.
  prune_early_backchannel_settlement();
  // Three tables share one limit because an entry passes between them: a start becomes a delivery,
  // and an ended packet delivery becomes a cancelled packet. Were the limit 100, then 60
  // deliveries, 30 starts and 10 cancelled packets would refuse the next message. Failed starts
  // that are still kept count as well.
  if (backchannel_.deliveries.size() + backchannel_.starts.size() + backchannel_.cancelled_packets.size() >=
      kBackchannelTableLimit) {
    return refuse(BackchannelStartError::Kind::ChannelFull);
  }
  auto registered = backchannel_.links.find(destination);
  if (registered == backchannel_.links.end()) return refuse(BackchannelStartError::Kind::LinkNotFound);
  const wire::LinkId link_id = registered->second.link_id;
  if (!backchannel_.sender) return refuse(BackchannelStartError::Kind::SenderUnavailable);
  // The channel slot is reserved before the message is moved, so a full or closed channel can
  // still return the message to the caller.
  auto permit = backchannel_.sender->try_reserve();
  if (!permit) {
    // The daemon cannot take commands for this peer now; its later messages go another way.
    remove_backchannel_registration(destination, link_id);
    const bool closed = permit.error() == platform::ReserveError::Closed;
    log::warn("failed to reserve EPISTRA backchannel send command",
              {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", destination.span()),
               log::Field("error", closed ? "closed" : "full")});
    return refuse(closed ? BackchannelStartError::Kind::ChannelClosed : BackchannelStartError::Kind::ChannelFull);
  }
  log::info("routing Direct EPISTRA message over authenticated backchannel Link",
            {log::Field::hex("link_id", link_id.span()), log::Field::hex("dest", destination.span())});
  auto [reply_tx, reply_rx] = platform::oneshot::channel<BackchannelSendReply>();
  // The command gets its own copy of the wire bytes; the message stays with the start so that a
  // failure can give it back.
  Bytes payload(message.wire().begin(), message.wire().end());
  // The start is recorded before the command goes out, because windows, handles and early proofs
  // are kept only if a start on their link can be found.
  backchannel_.starts.push_back(
      PendingBackchannelStart{std::move(message), destination, link_id, clock_->now(), std::move(reply_rx), false, false});
  permit->send(BackchannelSendCommand{std::move(payload), link_id, true, std::move(reply_tx)});
  const auto snapshot = backchannel_link_snapshot(destination);
  // Begins at 1 for the message just queued and adds the deliveries on this link to any
  // destination: with two deliveries under way the report says 3. Other waiting starts appear in
  // queued instead.
  std::size_t pending = 1;
  for (const auto& [key, delivery] : backchannel_.deliveries) pending += delivery.link_id == link_id ? 1 : 0;
  return BackchannelStartReport{link_id, destination, snapshot ? snapshot->queued : 1, pending};
}

// Files the cancellation handle first and the wait window second. True means the window was
// accepted; false can mean that the packet was already cancelled, that a table is full, that a
// newer window is held, or that nothing live waits on the link.
bool LinkDeliveryManager::observe_backchannel_packet_wait(
    const wire::LinkId& link_id, const std::array<std::uint8_t, 32>& packet_hash, platform::Instant since,
    platform::Duration allowed, bool admission, std::optional<transport::LinkEndpointDispatchCancellation> cancellation) {
  const Key key{Key::Kind::Packet, link_id, packet_hash};
  if (cancellation) {
    // The packet was given up before its handle arrived, so the handle is fired at once and no
    // window is kept.
    if (backchannel_.cancelled_packets.contains(key)) {
      cancellation->cancel();
      return false;
    }
    if (auto delivery = backchannel_.deliveries.find(key); delivery != backchannel_.deliveries.end()) {
      delivery->second.cancellation.reset();
      delivery->second.cancellation.emplace(std::move(*cancellation));
    } else if (backchannel_start_exists(link_id)) {
      auto& table = backchannel_.packet_cancellations;
      // A handle that cannot be stored is fired rather than dropped, since later nobody could
      // cancel the packet with it.
      if (table.size() >= kBackchannelTableLimit && !table.contains(key)) {
        cancellation->cancel();
        return false;
      }
      // emplace leaves an existing entry alone, so the old one has to go first for the newer
      // handle and time to take effect.
      table.erase(key);
      table.emplace(key, std::make_pair(std::move(*cancellation), clock_->now()));
    }
    // Otherwise nothing waits for the packet and the handle goes unused.
  }
  return observe_backchannel_wait(key, BackchannelWaitWindow{since, allowed, admission});
}

// Resources have no dispatch handle and no admission phase; they are cancelled through the list
// that take_backchannel_resource_cancellations empties.
bool LinkDeliveryManager::observe_backchannel_resource_wait(const wire::LinkId& link_id,
                                                            const std::array<std::uint8_t, 32>& resource_hash,
                                                            platform::Instant since, platform::Duration allowed) {
  return observe_backchannel_wait(Key{Key::Kind::Resource, link_id, resource_hash},
                                  BackchannelWaitWindow{since, allowed, false});
}

// Gives the Delivered result if the delivery is already known. A proof that overtakes the
// command's reply returns nothing and is remembered, and drive_backchannel_starts produces the
// result when the reply comes.
std::optional<DeliveryResult> LinkDeliveryManager::handle_backchannel_packet_proof(
    const wire::LinkId& link_id, const std::array<std::uint8_t, 32>& packet_hash) {
  return complete_backchannel_delivery(Key{Key::Kind::Packet, link_id, packet_hash});
}

std::optional<DeliveryResult> LinkDeliveryManager::handle_backchannel_resource_proof(
    const wire::LinkId& link_id, const std::array<std::uint8_t, 32>& resource_hash) {
  return complete_backchannel_delivery(Key{Key::Kind::Resource, link_id, resource_hash});
}

// Concludes a resource without a proof: failed gives a Failed result, otherwise the result is
// Rejected. A conclusion that arrives before the command's reply is remembered.
std::optional<DeliveryResult> LinkDeliveryManager::handle_backchannel_resource_conclusion(
    const wire::LinkId& link_id, const std::array<std::uint8_t, 32>& resource_hash, bool failed,
    std::string_view text) {
  const Key key{Key::Kind::Resource, link_id, resource_hash};
  if (backchannel_.deliveries.contains(key)) return finish_backchannel_resource_conclusion(key, failed, text);
  remember_early_backchannel_resource_conclusion(key, failed, text);
  return std::nullopt;
}

// Cancels a packet and records its key so that a handle arriving later is fired too. A delivery
// already waiting for the packet stays in its table and still ends by proof or timeout.
bool LinkDeliveryManager::abandon_backchannel_packet(const wire::LinkId& link_id,
                                                     const std::array<std::uint8_t, 32>& packet_hash) {
  const Key key{Key::Kind::Packet, link_id, packet_hash};
  auto tombstone = backchannel_.starts.end();
  // A new key may take the place of a failed start on the same link whose reply is finished. One
  // entry leaves as one enters, so the shared total does not grow. A key that is already cancelled
  // adds nothing and uses up no such start.
  if (!backchannel_.cancelled_packets.contains(key)) {
    tombstone = std::find_if(backchannel_.starts.begin(), backchannel_.starts.end(), [&](const auto& s) {
      return s.link_id == link_id && s.failed && s.reply_finished;
    });
  }
  auto delivery = backchannel_.deliveries.find(key);
  if (tombstone == backchannel_.starts.end()) {
    // Without such a swap, a key no table knows is turned away when the shared limit is reached.
    // Known keys go through, because their packet is already being tracked.
    const bool known = backchannel_.cancelled_packets.contains(key) || delivery != backchannel_.deliveries.end() ||
                       backchannel_.packet_cancellations.contains(key);
    const std::size_t held =
        backchannel_.deliveries.size() + backchannel_.starts.size() + backchannel_.cancelled_packets.size();
    if (!known && held >= kBackchannelTableLimit) return false;
  }
  std::optional<transport::LinkEndpointDispatchCancellation> handle;
  if (delivery != backchannel_.deliveries.end() && delivery->second.cancellation) {
    handle.emplace(std::move(*delivery->second.cancellation));
    // A moved-from optional still reports a value, so it is reset to keep the timeout step from
    // using the spent handle.
    delivery->second.cancellation.reset();
  }
  const bool cancelled = cancel_backchannel_packet_key(key, std::move(handle));
  // The iterator is still valid here because cancelling does not touch the starts table. The start
  // is given up only once the cancellation has been recorded.
  if (tombstone != backchannel_.starts.end() && cancelled) {
    backchannel_.starts.erase(tombstone);
    return true;
  }
  return cancelled;
}

// Hands each request out once. The clear is needed because moving the elements out leaves their
// shells in the list.
std::vector<BackchannelResourceCancelRequest> LinkDeliveryManager::take_backchannel_resource_cancellations() {
  std::vector<BackchannelResourceCancelRequest> out(std::make_move_iterator(backchannel_.resource_cancels.begin()),
                                                    std::make_move_iterator(backchannel_.resource_cancels.end()));
  backchannel_.resource_cancels.clear();
  return out;
}

BackchannelTableSizes LinkDeliveryManager::backchannel_table_sizes() const {
  return BackchannelTableSizes{backchannel_.starts.size(),          backchannel_.deliveries.size(),
                               backchannel_.windows.size(),         backchannel_.packet_cancellations.size(),
                               backchannel_.cancelled_packets.size(), backchannel_.early_settlements.size(),
                               backchannel_.early_conclusions.size()};
}

// Fires the given handle, or else the recorded one, and remembers the key. False means the table
// is full and the key is new; in that case no handle is fired and nothing is recorded.
bool LinkDeliveryManager::cancel_backchannel_packet_key(
    const Key& key, std::optional<transport::LinkEndpointDispatchCancellation> cancellation) {
  if (key.kind == Key::Kind::Resource) return true;  // a resource is cancelled by its transfer, not a handle
  auto& cancelled = backchannel_.cancelled_packets;
  if (cancelled.size() >= kBackchannelTableLimit && !cancelled.contains(key)) return false;
  if (cancellation) {
    cancellation->cancel();
  } else if (auto recorded = backchannel_.packet_cancellations.find(key);
             recorded != backchannel_.packet_cancellations.end()) {
    recorded->second.first.cancel();
    backchannel_.packet_cancellations.erase(recorded);
  }
  // try_emplace keeps the first time, so cancelling the same packet again does not lengthen its
  // stay. While the entry lasts, observe_backchannel_packet_wait fires late handles for it.
  cancelled.try_emplace(key, clock_->now());
  return true;
}

// ------------------------------------------------------------------ the tick's steps

void LinkDeliveryManager::prune_early_backchannel_settlement() {
  const platform::Instant now = clock_->now();
  std::erase_if(backchannel_.cancelled_packets,
                [&](const auto& e) { return backchannel_age(now, e.second) > kBackchannelCancellationAge; });
  // A handle stays while it is young and a delivery or a start on its link could still use it. One
  // that is dropped is fired first, so its packet does not go on unattended.
  std::erase_if(backchannel_.packet_cancellations, [&](auto& e) {
    const bool keep = backchannel_age(now, e.second.second) <= kBackchannelCancellationAge &&
                      (backchannel_.deliveries.contains(e.first) || backchannel_start_exists(e.first.link_id));
    if (!keep) e.second.first.cancel();
    return !keep;
  });
  // A window needs a live start on its link that is still within the reply timeout, as only such a
  // start can turn into the delivery that claims it.
  std::erase_if(backchannel_.windows, [&](const auto& e) {
    return std::none_of(backchannel_.starts.begin(), backchannel_.starts.end(), [&](const auto& s) {
      return s.link_id == e.first.link_id && !s.failed && backchannel_age(now, s.queued_at) <= kBackchannelReplyTimeout;
    });
  });
  // Early proofs and conclusions last as long as a reply may take, and go sooner when no start is
  // left on their link.
  auto early_expired = [&](const Key& key, platform::Instant at) {
    return backchannel_age(now, at) > kBackchannelReplyTimeout || !backchannel_start_exists(key.link_id);
  };
  std::erase_if(backchannel_.early_settlements, [&](const auto& e) { return early_expired(e.first, e.second); });
  std::erase_if(backchannel_.early_conclusions, [&](const auto& e) { return early_expired(e.first, e.second.at); });
}

// Polls each start's reply once per tick. A receipt turns the start into a delivery and claims
// whatever arrived early under its key; a timeout, a closed reply or an error ends it with a
// Failed result. The failed flag keeps a start from giving a second one.
void LinkDeliveryManager::drive_backchannel_starts(Results& results) {
  const platform::Instant now = clock_->now();
  std::vector<PendingBackchannelStart> starts = std::move(backchannel_.starts);
  backchannel_.starts.clear();
  // A failed start stays for a while as a placeholder that abandon_backchannel_packet can trade
  // in. Its age runs from when it was queued, not from when it failed, and is cut to whole
  // seconds, so 9.9 s counts as 9.
  auto tombstone_expired = [&](const PendingBackchannelStart& start) {
    return std::chrono::duration_cast<std::chrono::seconds>(backchannel_age(now, start.queued_at)).count() >=
           kBackchannelTombstoneSecs;
  };
  // Starts are put back as they go so that the steps below, which look for starts on a link,
  // see those still waiting.
  for (auto& start : starts) {
    // Nothing is left to poll; the entry only waits for its age to run out.
    if (start.reply_finished) {
      if (!tombstone_expired(start)) backchannel_.starts.push_back(std::move(start));
      continue;
    }
    // The daemon has 10 s to answer; a reply found later is given back like one that comes after
    // the start failed, so the message's one result stays the timeout.
    const bool timed_out = backchannel_age(now, start.queued_at) > kBackchannelReplyTimeout;
    // A timed-out start is deliberately not polled, so an answer already lying there cannot turn
    // it into a delivery. It takes the Pending branch and is looked at again after the close.
    PolledReply polled = timed_out ? PolledReply{} : poll_reply(start.reply);
    if (polled.state == PolledReply::State::Pending) {
      if (!timed_out) {
        backchannel_.starts.push_back(std::move(start));
        continue;
      }
      if (!start.failed) {
        remove_backchannel_registration(start.destination, start.link_id);
        results.push_back(fail_backchannel_start_in_place(start, "backchannel send command timeout"));
      }
      // The daemon's answer comes back to it from now on; one that came already is given back here.
      start.reply.close();
      start.reply_finished = true;
      PolledReply late = poll_reply(start.reply);
      // The daemon did send, but the message has already been reported as failed. The send is
      // cancelled, what was filed under its key is dropped, and the start needs no placeholder
      // because its receipt is now known.
      if (late.answer && late.answer->has_value()) {
        give_back_receipt(**late.answer);
        const Key key = key_of(**late.answer);
        backchannel_.windows.erase(key);
        backchannel_.early_settlements.erase(key);
        backchannel_.early_conclusions.erase(key);
        continue;
      }
      if (!tombstone_expired(start)) backchannel_.starts.push_back(std::move(start));
      continue;
    }
    start.reply_finished = true;
    // The reply ended without an answer, so whether anything was sent is unknown; the start stays
    // as a placeholder until its age runs out.
    if (polled.state == PolledReply::State::Closed) {
      if (!start.failed) {
        remove_backchannel_registration(start.destination, start.link_id);
        results.push_back(fail_backchannel_start_in_place(start, "backchannel send command closed"));
      }
      if (!tombstone_expired(start)) backchannel_.starts.push_back(std::move(start));
      continue;
    }
    BackchannelSendReply& reply = *polled.answer;
    // An error carries no receipt, so there is nothing to cancel and the start is dropped without
    // a placeholder.
    if (!reply) {
      if (!start.failed) {
        remove_backchannel_registration(start.destination, start.link_id);
        const std::string text = reply.error().message();
        log::warn("EPISTRA backchannel send failed",
                  {log::Field::hex("link_id", start.link_id.span()), log::Field::hex("dest", start.destination.span()),
                   log::Field("reason", text)});
        results.push_back(fail_backchannel_start_in_place(start, text));
      }
      continue;
    }
    const Key key = key_of(*reply);
    // The message already has its result, so a receipt that comes now is given back instead of
    // becoming a delivery.
    if (start.failed) {
      give_back_receipt(*reply);
      backchannel_.windows.erase(key);
      backchannel_.early_settlements.erase(key);
      backchannel_.early_conclusions.erase(key);
      continue;
    }
    // True when the proof overtook the reply. Early entries are taken out here whether or not they
    // end up deciding the result.
    const bool settled = backchannel_.early_settlements.erase(key) > 0;
    std::optional<EarlyBackchannelResourceConclusion> concluded;
    if (auto early = backchannel_.early_conclusions.find(key); early != backchannel_.early_conclusions.end()) {
      concluded.emplace(std::move(early->second));
      backchannel_.early_conclusions.erase(early);
    }
    // The delivery's registered time is this tick, not the time the command was queued, so waiting
    // for the reply does not use up the default delivery timeout.
    PendingBackchannelDelivery delivery{link_delivery_detail::take_owned_payload(start.message), start.destination,
                                        start.link_id, std::nullopt, now, std::nullopt, std::nullopt};
    delivery.message_id = delivery.message.message_id();
    if (auto window = backchannel_.windows.find(key); window != backchannel_.windows.end()) {
      delivery.window = window->second;
      backchannel_.windows.erase(window);
    }
    if (auto handle = backchannel_.packet_cancellations.find(key); handle != backchannel_.packet_cancellations.end()) {
      delivery.cancellation.emplace(std::move(handle->second.first));
      backchannel_.packet_cancellations.erase(handle);
    }
    // The delivery must be in the table before the steps below, since both look it up by key and
    // take it out again.
    backchannel_.deliveries.insert_or_assign(key, std::move(delivery));
    // A proof outranks a conclusion: if both came early, the message is Delivered and the
    // conclusion is discarded.
    if (settled) {
      if (auto result = complete_backchannel_delivery(key)) results.push_back(std::move(*result));
    } else if (concluded) {
      if (auto result = finish_backchannel_resource_conclusion(key, concluded->failed, concluded->text)) {
        results.push_back(std::move(*result));
      }
    }
  }
}

// Ends deliveries whose time is up. Before the link engine reports a window, the default timeout
// runs from registration; afterwards the window's own start and length apply. A packet window from
// 100 s with 15 s allowed still waits at 115 s and fails at the first tick after that.
void LinkDeliveryManager::drive_backchannel_deliveries(Results& results) {
  const platform::Instant now = clock_->now();
  for (auto it = backchannel_.deliveries.begin(); it != backchannel_.deliveries.end();) {
    const Key key = it->first;
    PendingBackchannelDelivery& delivery = it->second;
    platform::Instant since = delivery.registered;
    platform::Duration limit = kBackchannelDeliveryTimeout;
    if (delivery.window) {
      since = delivery.window->since;
      // Resources get a grace period on top of the window. The addition saturates, so a huge
      // allowance stays huge instead of wrapping round to a short one.
      limit = key.kind == Key::Kind::Resource ? platform::saturating_add(delivery.window->allowed, kBackchannelResourceGrace)
                                              : delivery.window->allowed;
    }
    if (backchannel_age(now, since) <= limit) {
      ++it;
      continue;
    }
    // The iterator moves on before its node leaves the map, which keeps the loop valid. The node
    // then owns the delivery, and the key copied above remains usable.
    auto node = backchannel_.deliveries.extract(it++);
    PendingBackchannelDelivery& ended = node.mapped();
    // Queues the transfer for cancelling by the daemon. The packet cancel further down does
    // nothing for a resource, so it can be called for both kinds.
    if (key.kind == Key::Kind::Resource) backchannel_.resource_cancels.push_back({key.link_id, key.hash});
    remove_backchannel_registration(ended.destination, ended.link_id);
    (void)cancel_backchannel_packet_key(key, std::move(ended.cancellation));
    // Chooses the failure text: the last window tells whether the packet was still waiting to be
    // admitted or was already waiting for its proof.
    const bool admission = ended.window && ended.window->admission;
    results.push_back(DeliveryResult{DeliveryResult::Failed{
        ended.message_id, ended.link_id, ended.destination, std::move(ended.message),
        admission ? std::string("Link endpoint admission timeout") : std::string("backchannel delivery timeout")}});
  }
}

// Failed starts are left out because their messages have already been given back with a result.
std::size_t LinkDeliveryManager::backchannel_pending_count() const {
  const auto waiting = std::count_if(backchannel_.starts.begin(), backchannel_.starts.end(),
                                     [](const auto& s) { return !s.failed; });
  return static_cast<std::size_t>(waiting) + backchannel_.deliveries.size();
}

// ------------------------------------------------------------------ helpers

DeliveryResult LinkDeliveryManager::fail_backchannel_start_in_place(PendingBackchannelStart& start,
                                                                    std::string_view reason) {
  // Takes the message out but leaves the start in place with its link, destination and reply, so
  // that a late answer can still be matched and cancelled.
  EpMessage message = link_delivery_detail::take_owned_payload(start.message);
  start.failed = true;
  // The id is read before the message is moved into the result.
  const std::optional<MessageId> id = message.message_id();
  return DeliveryResult{
      DeliveryResult::Failed{id, start.link_id, start.destination, std::move(message), std::string(reason)}};
}

void LinkDeliveryManager::remove_backchannel_registration(const wire::DestHash& destination,
                                                          const wire::LinkId& link_id) {
  auto it = backchannel_.links.find(destination);
  // The destination may have registered a newer link since. If link 1 fails after link 2 was
  // registered, the entry for link 2 must stay.
  if (it == backchannel_.links.end() || it->second.link_id != link_id) return;
  backchannel_.registration_order.erase(it->second.order);
  backchannel_.links.erase(it);
}

// Counts failed starts as well, because their answer may still come and name a packet or resource
// on the link. Callers that need a live start check the failed flag themselves.
bool LinkDeliveryManager::backchannel_start_exists(const wire::LinkId& link_id) const {
  return std::any_of(backchannel_.starts.begin(), backchannel_.starts.end(),
                     [&](const auto& s) { return s.link_id == link_id; });
}

// Undoes a send whose message no longer wants it. A resource is queued for cancelling; a packet
// passes no handle, so the one recorded under its key is fired if there is one.
void LinkDeliveryManager::give_back_receipt(const BackchannelSendReceipt& receipt) {
  const Key key = key_of(receipt);
  if (key.kind == Key::Kind::Resource) {
    backchannel_.resource_cancels.push_back({key.link_id, key.hash});
  } else {
    (void)cancel_backchannel_packet_key(key, std::nullopt);
  }
}

// Stores a window with the delivery, or keeps it aside until the reply creates one. Windows do not
// move backwards: with one from 20 s held, a report from 18 s is refused, while another from 20 s
// replaces it.
bool LinkDeliveryManager::observe_backchannel_wait(const Key& key, const BackchannelWaitWindow& window) {
  if (auto delivery = backchannel_.deliveries.find(key); delivery != backchannel_.deliveries.end()) {
    if (delivery->second.window && delivery->second.window->since > window.since) return false;
    delivery->second.window = window;
    return true;
  }
  const bool waiting = std::any_of(backchannel_.starts.begin(), backchannel_.starts.end(),
                                   [&](const auto& s) { return s.link_id == key.link_id && !s.failed; });
  if (!waiting) return false;
  auto stored = backchannel_.windows.find(key);
  if (stored != backchannel_.windows.end()) {
    if (stored->second.since > window.since) return false;
    stored->second = window;
    return true;
  }
  // A full table turns the new window away. The delivery then runs on its default timeout unless a
  // later report is accepted.
  if (backchannel_.windows.size() >= kBackchannelTableLimit) return false;
  backchannel_.windows.emplace(key, window);
  return true;
}

// Extracting the delivery is what keeps it to one result: a repeated proof no longer finds it.
// Without a delivery, the proof is remembered as long as some start on the link may still claim
// it.
std::optional<DeliveryResult> LinkDeliveryManager::complete_backchannel_delivery(const Key& key) {
  auto node = backchannel_.deliveries.extract(key);
  if (!node.empty()) {
    backchannel_.early_settlements.erase(key);
    backchannel_.early_conclusions.erase(key);
    const PendingBackchannelDelivery& delivery = node.mapped();
    log::info("EPISTRA backchannel delivery proved",
              {log::Field::hex("link_id", delivery.link_id.span()), log::Field::hex("dest", delivery.destination.span()),
               log::Field("age_secs", backchannel_seconds(backchannel_age(clock_->now(), delivery.registered)))});
    return DeliveryResult{DeliveryResult::Delivered{delivery.link_id, delivery.message_id}};
  }
  if (!backchannel_start_exists(key.link_id)) return std::nullopt;  // nothing will claim it
  // Expired entries go first, so that making room does not evict a usable one needlessly. A
  // repeated proof keeps its first arrival time.
  prune_early_backchannel_settlement();
  if (!backchannel_.early_settlements.contains(key)) {
    make_room_for_early_backchannel_settlement();
    backchannel_.early_settlements.emplace(key, clock_->now());
  }
  return std::nullopt;
}

std::optional<DeliveryResult> LinkDeliveryManager::finish_backchannel_resource_conclusion(const Key& key, bool failed,
                                                                                          std::string_view text) {
  auto node = backchannel_.deliveries.extract(key);
  if (node.empty()) return std::nullopt;
  backchannel_.early_settlements.erase(key);
  backchannel_.early_conclusions.erase(key);
  PendingBackchannelDelivery& delivery = node.mapped();
  // A failed transfer also drops the link's registration, so later messages are not sent over it;
  // a rejection leaves the link registered.
  if (failed) {
    remove_backchannel_registration(delivery.destination, delivery.link_id);
    return DeliveryResult{DeliveryResult::Failed{delivery.message_id, delivery.link_id, delivery.destination,
                                                 std::move(delivery.message), std::string(text)}};
  }
  // The state must be set before the message is moved into the result.
  delivery.message.metadata().state = epistra::message::kStateRejected;
  return DeliveryResult{DeliveryResult::Rejected{delivery.message_id, delivery.link_id, delivery.destination,
                                                 std::move(delivery.message), std::string(text)}};
}

void LinkDeliveryManager::remember_early_backchannel_resource_conclusion(const Key& key, bool failed,
                                                                         std::string_view text) {
  if (!backchannel_start_exists(key.link_id)) return;
  prune_early_backchannel_settlement();
  if (backchannel_.early_conclusions.contains(key)) return;  // the first conclusion stands
  make_room_for_early_backchannel_settlement();
  backchannel_.early_conclusions.emplace(key, EarlyBackchannelResourceConclusion{std::string(text), clock_->now(), failed});
}

// Early proofs and conclusions share one limit, and the oldest of both makes way. With the oldest
// proof from 12 s and the oldest conclusion from 9 s, the conclusion goes; at equal times the
// proof goes.
void LinkDeliveryManager::make_room_for_early_backchannel_settlement() {
  auto& settlements = backchannel_.early_settlements;
  auto& conclusions = backchannel_.early_conclusions;
  while (settlements.size() + conclusions.size() >= kBackchannelTableLimit) {
    auto oldest_settlement = std::min_element(settlements.begin(), settlements.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; });
    auto oldest_conclusion = std::min_element(conclusions.begin(), conclusions.end(),
                                              [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    // With no proofs held, the entries that reached the limit are all conclusions, so there is one
    // to erase.
    if (oldest_settlement == settlements.end()) {
      conclusions.erase(oldest_conclusion);
    } else if (oldest_conclusion != conclusions.end() && oldest_conclusion->second.at < oldest_settlement->second) {
      conclusions.erase(oldest_conclusion);
    } else {
      settlements.erase(oldest_settlement);
    }
  }
}

}  // namespace epistra::delivery
