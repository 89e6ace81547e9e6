/*
 * Runs a network interface that finds peers on the local IPv6 links and exchanges data packets
 * with them over UDP. start_auto_interface binds the sockets, joins the multicast group and spawns
 * coroutines that share one AutoInterfaceState. Accepted beacons become peer records, which
 * data_sender reads to copy outbound packets to the peers, while data_receiver filters incoming
 * datagrams and hands them to the transport. rescan_task refreshes the address list, group
 * memberships and carrier reports, and expires silent peers. The state's mutex guards the lists
 * and maps and is not held across a co_await, so tasks work on copies. When data_receiver ends,
 * the interface goes down.
 */
#include "cvn/interface/auto_interface.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cvn/platform/channel.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"

namespace cvn::interface {

namespace log = platform::log;
using platform::Instant;
using platform::IpAddr;
using platform::SocketAddr;

// Returns a copy so that callers can loop over it across a co_await without the mutex, while
// rescan_task replaces the list.
std::vector<LinkLocalEntry> auto_interface::AutoInterfaceState::link_locals_copy() const {
  std::lock_guard lock(mu);
  return link_locals;
}

// Flattens the map into a list taken under one lock. A peer that expires after the copy may still
// be sent to once by whoever holds the copy.
std::vector<Peer> auto_interface::AutoInterfaceState::peers_copy() const {
  std::lock_guard lock(mu);
  std::vector<Peer> out;
  out.reserve(peers.size());
  for (const auto& [key, peer] : peers) out.push_back(peer);
  return out;
}

// The qualified call picks the free function; the bare name would find this member instead. The
// lock stays held for the whole check because link_locals is passed in directly rather than
// copied.
bool auto_interface::AutoInterfaceState::data_sender_on_link(const SocketAddr& from) const {
  std::lock_guard lock(mu);
  return auto_interface::data_sender_on_link(from, link_locals);
}

void auto_interface::AutoInterfaceState::insert_peer(Peer peer) {
  std::lock_guard lock(mu);
  // The key is built before the move below, which may empty the record. Address and scope id
  // together identify a peer, so one address heard on two links gives two records, and inserting
  // the same pair again replaces the old record.
  PeerKey key{peer.addr, peer.scope_id};
  peers.insert_or_assign(key, std::move(peer));
}

}  // namespace cvn::interface

// ---- The interface's tasks ----

namespace cvn::interface::auto_interface {

namespace {

// The span does not own its bytes: the text behind it has to outlive the result.
ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Time from then to now, clamped at zero, so a stamp later than now counts as brand new instead of
// giving a negative age.
std::chrono::duration<double> age(Instant now, Instant then) {
  if (now <= then) return std::chrono::duration<double>(0);
  return std::chrono::duration<double>(now - then);
}

using StatePtr = std::shared_ptr<AutoInterfaceState>;
using GroupSet = std::set<std::pair<std::string, std::uint32_t>>;

// Views the group id inside the state's own config, so the result is valid only while the state
// lives and group_id is left unchanged.
ByteSpan group_bytes(const AutoInterfaceState& s) { return text_bytes(s.config.group_id); }

std::string raw_os_text(const platform::IoError& e) {
  return e.raw_os_error() ? std::to_string(*e.raw_os_error()) : std::string("none");
}

// Announces this host on each current link-local address once per interval. The online flag is
// read after the tick, so a cleared flag is noticed at the next tick at the latest unless the task
// is aborted first.
asio::awaitable<void> beacon_task(StatePtr s) {
  platform::Interval tick(kBeaconInterval, platform::MissedTickBehavior::Delay, *s->clock);
  for (;;) {
    (void)co_await tick.tick();
    if (!s->online->load()) co_return;
    const auto locals = s->link_locals_copy();
    for (const auto& e : locals) {
      // A beacon is derived from the group id and one address, so it has to be rebuilt for each
      // entry and cannot be reused across devices.
      const Beacon beacon = make_beacon(group_bytes(*s), e.addr);
      // The outbound interface is a setting of the whole socket, and both this loop and
      // join_new_devices change it, so it is chosen again before each send. A failure here is
      // logged and the send still goes ahead, with the scope id also carried in the destination.
      if (auto r = s->discovery->set_multicast_if_v6(e.scope_id); !r) {
        log::warn("auto: failed to select multicast outbound interface",
                  {{"iface", e.ifname},
                   {"ll", e.addr.to_string()},
                   {"scope_id", e.scope_id},
                   {"error", r.error().message()},
                   {"raw_os_error", raw_os_text(r.error())}});
      }
      const SocketAddr dst(s->group, s->config.discovery_port, e.scope_id);
      auto sent = co_await s->discovery->send_to(beacon, dst);
      if (!sent) {
        log::warn("auto: beacon TX failed", {{"iface", e.ifname},
                                             {"ll", e.addr.to_string()},
                                             {"scope_id", e.scope_id},
                                             {"dst", dst.to_string()},
                                             {"hash", hex32(beacon, 32)},
                                             {"error", sent.error().message()},
                                             {"raw_os_error", raw_os_text(sent.error())}});
      } else if (log::enabled(log::Level::Debug)) {
        log::debug("auto-instr beacon TX", {{"iface", e.ifname},
                                            {"ll", e.addr.to_string()},
                                            {"scope_id", e.scope_id},
                                            {"dst", dst.to_string()},
                                            {"hash", hex32(beacon, 32)},
                                            {"sent_bytes", *sent}});
      }
    }
  }
}

// Counts consecutive receive failures; true when the receiver has to give up.
struct FailureCount {
  // Receivers set this back to zero after a successful receive, so errors spread among good
  // datagrams do not add up. If the limit were 3, the first two failures in a row would return
  // false and the third true.
  std::uint32_t count = 0;
  bool failed() { return ++count >= kMaxConsecutiveRecvErrors; }
};

// Explains a rejected beacon at debug level. The multicast flag limits the too-short and non-v6
// messages to the multicast path. A mismatch falls to the default without a message, since
// multicast_receiver has by then logged it with both hashes.
void log_dropped_beacon(const BeaconCheck& check, const platform::UdpSocket::Datagram& got, bool multicast) {
  if (!log::enabled(log::Level::Debug)) return;
  switch (check.verdict) {
    case BeaconVerdict::TooShort:
      if (multicast) log::debug("auto-instr mcast RX too short", {{"src", got.from.to_string()}, {"n", got.size}});
      break;
    case BeaconVerdict::NotV6:
      if (multicast) log::debug("auto-instr mcast RX non-v6 source", {{"src", got.from.to_string()}});
      break;
    case BeaconVerdict::Truncated:
      log::debug("auto: truncated discovery datagram dropped", {{"src", got.from.to_string()}});
      break;
    case BeaconVerdict::NotLinkLocal:
      log::debug("auto: discovery beacon from a non-link-local sender ignored", {{"src", got.from.to_string()}});
      break;
    case BeaconVerdict::OtherDevice:
      log::debug("auto: discovery beacon on a device not in use ignored", {{"src", got.from.to_string()}});
      break;
    default: break;
  }
}

// Handles datagrams from the discovery socket in two ways: this host's own beacons coming back
// prove that multicast works on a device, and accepted beacons from others create or refresh
// peers. It ends when the flag is found cleared or after too many receive errors in a row.
asio::awaitable<void> multicast_receiver(StatePtr s) {
  std::vector<std::uint8_t> buf(kDiscoveryBuffer);
  FailureCount failures;
  while (s->online->load()) {
    auto got = co_await s->discovery->recv_from(buf);
    if (!got) {
      // Counted before the log call so that the logged number includes this failure.
      const bool give_up = failures.failed();
      log::warn("auto discovery recv error", {{"error", got.error().message()}, {"consecutive_errors", failures.count}});
      if (give_up) co_return;
      // Without the pause, a socket that fails at once would use up the allowed errors in a tight
      // loop and end the receiver over a short disturbance.
      co_await platform::sleep(kRecvErrorPause, *s->clock);
      continue;
    }
    failures.count = 0;
    const ByteSpan bytes(buf.data(), got->size);
    // Taken after the receive, which may have waited a long time, so the sender is judged against
    // the current devices. The same copy is used for the peer update below.
    const auto locals = s->link_locals_copy();
    const BeaconCheck check = classify_beacon(bytes, got->truncated, got->from, group_bytes(*s), locals);
    const bool is_self = check.verdict == BeaconVerdict::Own;
    if (log::enabled(log::Level::Debug) && (is_self || check.verdict == BeaconVerdict::Accepted ||
                                            check.verdict == BeaconVerdict::Mismatch)) {
      log::debug("auto-instr mcast RX", {{"src", got->from.to_string()},
                                         {"scope_id", got->from.scope_id()},
                                         {"n", got->size},
                                         {"is_self", is_self},
                                         {"recv_hash", hex32(bytes, 32)},
                                         {"expected_hash", hex32(make_beacon(group_bytes(*s), got->from.ip()), 32)},
                                         {"match_ok", verify_beacon(bytes, group_bytes(*s), got->from.ip())}});
    }
    // An own beacon only stamps the device it was sent from. rescan_task later reads the stamp to
    // judge the carrier, and the continue keeps this host from being listed as its own peer.
    if (is_self) {
      std::lock_guard lock(s->mu);
      s->echo_seen[check.own_device] = s->clock->now();
      continue;
    }
    if (check.verdict != BeaconVerdict::Accepted) {
      log_dropped_beacon(check, *got, true);
      continue;
    }
    std::size_t inserted = 0;
    std::size_t records = 0;
    {
      // The update and the record count share one lock, so the logged total belongs to this
      // update. The beacon supplies the address and scope, while the data port comes from the
      // local config.
      std::lock_guard lock(s->mu);
      inserted = upsert_peer_candidates(s->peers, got->from.ip(), s->config.data_port, got->from.scope_id(), locals,
                                        s->clock->now(), "multicast", &s->peers_refused);
      records = s->peers.size();
    }
    log::debug("auto: peer discovered/refreshed", {{"peer", got->from.ip().to_string()},
                                                   {"received_scope", got->from.scope_id()},
                                                   {"inserted", inserted},
                                                   {"peer_records", records}});
  }
}

// The counterpart of multicast_receiver for beacons sent straight to this host, as
// reverse_peering_task does. It has no echo handling: a beacon judged to be this host's own is
// dropped like any other that is not accepted. It needs s->unicast to be set before it starts.
asio::awaitable<void> unicast_receiver(StatePtr s) {
  std::vector<std::uint8_t> buf(kDiscoveryBuffer);
  FailureCount failures;
  while (s->online->load()) {
    auto got = co_await s->unicast->recv_from(buf);
    if (!got) {
      const bool give_up = failures.failed();
      log::debug("auto unicast discovery recv error",
                 {{"error", got.error().message()}, {"consecutive_errors", failures.count}});
      if (give_up) co_return;
      co_await platform::sleep(kRecvErrorPause, *s->clock);
      continue;
    }
    failures.count = 0;
    const ByteSpan bytes(buf.data(), got->size);
    const auto locals = s->link_locals_copy();
    const BeaconCheck check = classify_beacon(bytes, got->truncated, got->from, group_bytes(*s), locals);
    if (check.verdict != BeaconVerdict::Accepted) {
      // Only these three verdicts are passed on for logging; other rejected beacons on this port
      // are dropped silently.
      if (check.verdict == BeaconVerdict::Truncated || check.verdict == BeaconVerdict::NotLinkLocal ||
          check.verdict == BeaconVerdict::OtherDevice)
        log_dropped_beacon(check, *got, false);
      continue;
    }
    std::size_t inserted = 0;
    std::size_t records = 0;
    {
      std::lock_guard lock(s->mu);
      inserted = upsert_peer_candidates(s->peers, got->from.ip(), s->config.data_port, got->from.scope_id(), locals,
                                        s->clock->now(), "unicast", &s->peers_refused);
      records = s->peers.size();
    }
    log::debug("auto: unicast peer discovered", {{"peer", got->from.ip().to_string()},
                                                 {"received_scope", got->from.scope_id()},
                                                 {"inserted", inserted},
                                                 {"peer_records", records}});
  }
}

// Sends beacons directly to known peers that are due, so discovery does not rest on multicast
// alone. It works in three steps: collect the due peers under the lock, send without it, then lock
// again to stamp them.
asio::awaitable<void> reverse_peering_task(StatePtr s) {
  platform::Interval tick(kReversePeeringInterval, platform::MissedTickBehavior::Delay, *s->clock);
  const std::uint16_t port = s->config.unicast_discovery_port();
  for (;;) {
    (void)co_await tick.tick();
    if (!s->online->load()) co_return;
    const auto locals = s->link_locals_copy();
    const Instant now = s->clock->now();
    std::vector<std::pair<PeerKey, Peer>> due;
    {
      std::lock_guard lock(s->mu);
      due = due_for_reverse_peering(s->peers, now);
    }
    for (const auto& [key, peer] : due) {
      // One peer may be reached from several local entries, and each gets its own beacon. The
      // beacon uses the local address because a receiver verifies it against the sender's address,
      // and the destination takes the local entry's scope id to select the link.
      for (const auto& local : reverse_peering_sources(locals, peer.scope_id)) {
        const Beacon beacon = make_beacon(group_bytes(*s), local.addr);
        const SocketAddr dst(peer.addr, port, local.scope_id);
        auto sent = co_await s->unicast->send_to(beacon, dst);
        if (!sent) {
          log::debug("auto: reverse peering TX failed", {{"peer", peer.addr.to_string()},
                                                         {"peer_ifname", peer.ifname},
                                                         {"peer_scope_id", peer.scope_id},
                                                         {"local_iface", local.ifname},
                                                         {"local_scope_id", local.scope_id},
                                                         {"dst", dst.to_string()},
                                                         {"error", sent.error().message()},
                                                         {"raw_os_error", raw_os_text(sent.error())}});
        }
      }
    }
    if (!due.empty()) {
      std::lock_guard lock(s->mu);
      for (const auto& [key, peer] : due) {
        // Looked up again by key because rescan_task may have expired the peer while the sends
        // were waiting; a missing peer is skipped, not recreated. The stamp is the time from
        // before the sends and is set even if a send failed, so a failing peer waits for its next
        // turn like the others.
        if (auto it = s->peers.find(key); it != s->peers.end()) it->second.last_reverse_peering = now;
      }
    }
  }
}

// Joins the group on devices not yet in joined, and so also retries earlier failures on each
// rescan. Entries are keyed by name and scope id, so a device that returns under a new index
// counts as new.
void join_new_devices(AutoInterfaceState& s, const std::vector<LinkLocalEntry>& next, GroupSet& joined,
                      GroupSet& failures) {
  for (const auto& e : next) {
    const auto pair = std::make_pair(e.ifname, e.scope_id);
    if (joined.contains(pair)) continue;
    if (auto r = s.discovery->set_multicast_if_v6(e.scope_id); !r) {
      log::warn("AutoInterface failed to set multicast interface for new NIC",
                {{"iface", s.config.name},
                 {"nic", e.ifname},
                 {"addr", e.addr.to_string()},
                 {"scope_id", e.scope_id},
                 {"error", r.error().message()},
                 {"raw_os_error", raw_os_text(r.error())}});
    }
    // The failures set decides the log level. A join that fails on three rescans in a row gives
    // one warning and then two debug lines, because insert reports a new element only the first
    // time. Success clears the entry, so a later failure after the device was removed warns again.
    if (auto r = s.discovery->join_multicast_v6(s.group, e.scope_id); r) {
      joined.insert(pair);
      failures.erase(pair);
      log::info("AutoInterface joined multicast on NIC",
                {{"iface", s.config.name}, {"nic", e.ifname}, {"addr", e.addr.to_string()}, {"scope_id", e.scope_id}});
    } else if (failures.insert(pair).second) {
      log::warn("AutoInterface multicast join failed; will retry",
                {{"iface", s.config.name}, {"nic", e.ifname}, {"error", r.error().message()}});
    } else {
      log::debug("AutoInterface multicast join retry failed",
                 {{"iface", s.config.name}, {"nic", e.ifname}, {"error", r.error().message()}});
    }
  }
}

// Logs changes of state only. None stays silent, so a steady device does not write a line on each
// rescan.
void report_carrier(const AutoInterfaceState& s, const std::string& nic, CarrierTracker::Change change) {
  switch (change) {
    case CarrierTracker::Change::FirstEcho:
      log::info(fmt::format("AutoInterface carrier ok on {}: {}", nic, "first multicast echo received"),
                {{"iface", s.config.name}, {"nic", nic}});
      break;
    case CarrierTracker::Change::Recovered:
      log::info(fmt::format("AutoInterface carrier ok on {}: {}", nic, "multicast echo recovered"),
                {{"iface", s.config.name}, {"nic", nic}});
      break;
    case CarrierTracker::Change::Lost:
      log::warn(fmt::format("AutoInterface carrier lost on {}: {}", nic,
                            fmt::format("no multicast echo for >{:.1f}s (firewall? bridge? AP reboot?)",
                                        std::chrono::duration<double>(kEchoTimeout).count())),
                {{"iface", s.config.name}, {"nic", nic}});
      break;
    case CarrierTracker::Change::None: break;
  }
}

// Takes over the sets filled by start_auto_interface, so devices joined at startup are not joined
// twice. The sets and the carrier tracker belong to this task alone and need no lock; link_locals,
// peers and echo_seen are shared and do.
asio::awaitable<void> rescan_task(StatePtr s, GroupSet joined, GroupSet failures) {
  CarrierTracker carrier;
  // The first tick comes one full interval from now, because start_auto_interface has just scanned
  // the devices itself.
  platform::Interval tick(platform::saturating_add(s->clock->now(), kRescanInterval), kRescanInterval,
                          platform::MissedTickBehavior::Delay, *s->clock);
  for (;;) {
    (void)co_await tick.tick();
    if (!s->online->load()) co_return;
    const Instant now = s->clock->now();
    std::size_t expired = 0;
    {
      std::lock_guard lock(s->mu);
      expired = expire_peers(s->peers, now);
    }
    if (expired > 0) log::debug("auto: silent peers expired", {{"iface", s->config.name}, {"count", expired}});
    const auto next = get_link_local_addrs(s->config.devices, s->config.ignored_devices);
    // Has to be worked out before link_locals is replaced further down, or the old and new lists
    // would be equal and no change would be seen.
    const auto changes = link_local_changes(s->link_locals_copy(), next);
    if (!changes.added.empty() || !changes.removed.empty()) {
      log::info("AutoInterface link-local set changed", {{"iface", s->config.name},
                                                         {"added_count", changes.added.size()},
                                                         {"removed_count", changes.removed.size()}});
    }
    join_new_devices(*s, next, joined, failures);
    for (const auto& e : changes.removed) {
      const auto pair = std::make_pair(e.ifname, e.scope_id);
      // Leaves the group only where a join had succeeded. The result is ignored, and the
      // bookkeeping is cleared whatever it says.
      if (joined.erase(pair) > 0) (void)s->discovery->leave_multicast_v6(s->group, e.scope_id);
      failures.erase(pair);
      {
        // If the old stamp stayed, a device returning soon under the same name could count as
        // heard before any new echo had arrived.
        std::lock_guard lock(s->mu);
        s->echo_seen.erase(e.ifname);
      }
      carrier.forget(e.ifname);
    }
    std::map<std::string, Instant> echoes;
    {
      // From here on the other tasks use the new list: beacons go out on added devices, and
      // senders are checked against them. The echo stamps are copied under the same lock so that
      // the reports below can run without it.
      std::lock_guard lock(s->mu);
      s->link_locals = next;
      echoes = s->echo_seen;
    }
    const Instant checked = s->clock->now();
    for (const auto& e : next) {
      auto it = echoes.find(e.ifname);
      // An echo exactly kEchoTimeout old still counts as heard. A device with no stamp at all
      // counts as not heard, and the tracker decides whether that is a change worth reporting.
      const bool heard = it != echoes.end() && age(checked, it->second) <= kEchoTimeout;
      report_carrier(*s, e.ifname, carrier.update(e.ifname, heard));
    }
  }
}

// Sends each queued packet to all peers known at that moment. It does not look at the online flag
// and ends when the queue yields no more packets.
asio::awaitable<void> data_sender(StatePtr s, OutboundReceiver queue, SharedCounter tx) {
  for (;;) {
    auto packet = co_await queue.recv();
    if (!packet) co_return;
    // A reference into the shared packet. The local variable packet keeps the bytes alive across
    // the sends below.
    const Bytes& raw = **packet;
    const bool debug = log::enabled(log::Level::Debug);
    const std::string prefix = debug ? hex_prefix(raw, 16) : std::string();
    const auto peers = s->peers_copy();
    // With no peers the packet is dropped, not held back until one appears.
    if (peers.empty()) {
      if (debug) log::debug("auto-instr data TX skipped: no discovered peers", {{"len", raw.size()}, {"prefix", prefix}});
      continue;
    }
    for (const auto& p : peers) {
      auto sent = co_await s->data->send_to(raw, p.data_addr);
      if (!sent) {
        // The prefix is computed again here because the variable above is empty unless debug
        // logging is on, while this warning is logged in either case.
        log::warn("auto: data TX failed", {{"peer", p.addr.to_string()},
                                           {"ifname", p.ifname},
                                           {"scope_id", p.scope_id},
                                           {"scope_source", to_string(p.scope_source)},
                                           {"dst", p.data_addr.to_string()},
                                           {"len", raw.size()},
                                           {"prefix", hex_prefix(raw, 16)},
                                           {"peer_count", peers.size()},
                                           {"error", sent.error().message()},
                                           {"raw_os_error", raw_os_text(sent.error())}});
        continue;
      }
      if (debug) {
        log::debug("auto-instr data TX", {{"peer", p.addr.to_string()},
                                          {"ifname", p.ifname},
                                          {"scope_id", p.scope_id},
                                          {"scope_source", to_string(p.scope_source)},
                                          {"dst", p.data_addr.to_string()},
                                          {"len", raw.size()},
                                          {"sent_bytes", *sent},
                                          {"prefix", prefix},
                                          {"peer_count", peers.size()}});
      }
      // Counts once for each successful send, so a 500-byte packet sent to three peers with one
      // failure adds 1000.
      tx->fetch_add(raw.size(), std::memory_order_relaxed);
    }
  }
}

// When the data receiver ends, for whatever reason, the interface is down: the flag clears and
// the other tasks stop, the receivers too, which would otherwise wait for a datagram forever.
struct StopInterface {
  SharedFlag online;
  std::vector<platform::JoinHandle<void>> others;
  // Copying is disabled because a copy going out of scope would take the interface down early.
  // With the copies deleted there is no implicit move either, so one object does the shutdown.
  StopInterface(SharedFlag o, std::vector<platform::JoinHandle<void>> t) : online(std::move(o)), others(std::move(t)) {}
  StopInterface(const StopInterface&) = delete;
  StopInterface& operator=(const StopInterface&) = delete;
  // Runs on a normal return, on an exception and when the coroutine frame is destroyed. The flag
  // is cleared before the aborts, so a task that still gets to run finds the interface offline.
  ~StopInterface() {
    online->exchange(false);
    for (auto& h : others) h.abort();
  }
};

// Passes datagrams on to the transport and owns the lifetime of the interface through the handles
// in others. Its filters run in a fixed order: empty, truncated, off the link, duplicate. Dropped
// datagrams thus never reach the duplicate check and are not counted.
asio::awaitable<void> data_receiver(StatePtr s, transport::InterfaceTransportSender sender, SharedCounter rx,
                                    std::vector<platform::JoinHandle<void>> others) {
  // Declared first so that it is destroyed last, and in place before the first receive so that
  // each later exit shuts the other tasks down.
  StopInterface stop(s->online, std::move(others));
  MultiIfDedup dedup(*s->clock);
  std::vector<std::uint8_t> buf(kDataBuffer);
  FailureCount failures;
  for (;;) {
    auto got = co_await s->data->recv_from(buf);
    if (!got) {
      const bool give_up = failures.failed();
      log::warn("auto data recv error", {{"error", got.error().message()}, {"consecutive_errors", failures.count}});
      if (give_up) co_return;
      co_await platform::sleep(kRecvErrorPause, *s->clock);
      continue;
    }
    failures.count = 0;
    // An empty datagram carries no packet, yet it has already reset the failure count because the
    // receive itself worked.
    if (got->size == 0) continue;
    const ByteSpan bytes(buf.data(), got->size);
    if (got->truncated) {
      // A cut packet is a corrupted packet: it never reaches the routing core.
      log::debug("auto: truncated data datagram dropped", {{"src", got->from.to_string()}, {"n", got->size}});
      continue;
    }
    if (!s->data_sender_on_link(got->from)) {
      log::debug("auto: data datagram from off the link dropped", {{"src", got->from.to_string()}, {"n", got->size}});
      continue;
    }
    if (log::enabled(log::Level::Debug)) {
      log::debug("auto-instr data RX",
                 {{"src", got->from.to_string()}, {"n", got->size}, {"prefix", hex_prefix(bytes, 16)}});
    }
    if (dedup.is_duplicate(bytes)) {
      log::trace("auto: dropping duplicate packet", {{"id", s->interface_id}});
      continue;
    }
    // Counted after the duplicate check, so a 200-byte packet arriving over two devices adds 200
    // and not 400 once the second copy is recognised.
    rx->fetch_add(got->size, std::memory_order_relaxed);
    // bytes points into buf, which the next receive overwrites, so what is handed on must have its
    // own storage.
    SharedBytes packet = make_shared_bytes(bytes);
    const bool delivered = co_await deliver_inbound(sender, std::move(packet));
    // Without a transport to deliver to, the interface has no purpose. Returning here runs
    // StopInterface and ends the other tasks it holds.
    if (!delivered) {
      log::warn("transport channel closed", {{"id", s->interface_id}});
      co_return;
    }
  }
}

// Swaps the message but keeps the kind, so callers can still branch on it. The new text has to
// include the old message itself, as the bind errors below do.
platform::IoError with_context(const platform::IoError& e, std::string text) {
  return platform::IoError(e.kind(), std::move(text));
}

}  // namespace

// Opens an IPv6 UDP socket on the unspecified address, so it receives from all interfaces and the
// tasks tell links apart by scope id. Failing to open or bind is returned as an error; a refused
// option is only logged. The options come before the bind because port reuse and the v6-only
// setting take effect there.
asio::awaitable<std::expected<platform::UdpSocket, platform::IoError>> bind_reusable_udp_v6(std::uint16_t port) {
  auto s = co_await platform::UdpSocket::open(platform::UdpSocket::Family::V6);
  if (!s) co_return std::unexpected(s.error());
  if (auto r = s->set_reuse_address(true); !r)
    log::warn("SO_REUSEADDR failed", {{"port", port}, {"error", r.error().message()}});
  if (auto r = s->set_reuse_port(true); !r)
    log::warn("SO_REUSEPORT failed", {{"port", port}, {"error", r.error().message()}});
  if (auto r = s->set_only_v6(true); !r) log::warn("IPV6_V6ONLY failed", {{"port", port}, {"error", r.error().message()}});
  if (auto r = s->bind_to(SocketAddr(IpAddr::v6({}), port)); !r) co_return std::unexpected(r.error());
  co_return std::move(*s);
}

// Builds the state, binds the sockets and spawns the tasks. Failing to bind the data or discovery
// socket aborts the start before any task exists, while a missing unicast socket or a failed group
// join does not. It must be called from within a platform runtime, which it uses to spawn.
asio::awaitable<std::expected<AutoInterfaceRun, InterfaceError>> start_auto_interface(
    AutoInterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    const platform::Clock& clock) {
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  auto s = std::make_shared<AutoInterfaceState>(std::move(config));
  s->interface_id = interface_id;
  // Kept as a plain pointer that the tasks use for all their timing, so the caller's clock must
  // outlive them.
  s->clock = &clock;
  s->group = derive_multicast_address(group_bytes(*s), s->config.discovery_scope, s->config.multicast_address_type);
  const auto list = get_link_local_addrs(s->config.devices, s->config.ignored_devices);
  // Not an error: the interface starts without devices, and rescan_task picks them up when they
  // appear.
  if (list.empty()) log::warn("no link-local IPv6 addresses found", {{"name", s->config.name}});
  s->link_locals = list;

  auto data = co_await bind_reusable_udp_v6(s->config.data_port);
  if (!data) {
    co_return std::unexpected<InterfaceError>(InterfaceError::Io{with_context(
        data.error(), fmt::format("data socket bind ({}): {}", s->config.data_port, data.error().message()))});
  }
  auto local = data->local_addr();
  if (!local) co_return std::unexpected<InterfaceError>(InterfaceError::Io{local.error()});
  log::info("auto data socket bound", {{"name", s->config.name}, {"addr", local->to_string()}});
  auto discovery = co_await bind_reusable_udp_v6(s->config.discovery_port);
  if (!discovery) {
    co_return std::unexpected<InterfaceError>(InterfaceError::Io{
        with_context(discovery.error(), fmt::format("discovery socket bind ({}): {}", s->config.discovery_port,
                                                    discovery.error().message()))});
  }
  log::info("auto discovery socket bound", {{"name", s->config.name}, {"port", s->config.discovery_port}});
  // Both sockets must be stored before the first spawn, since the tasks use these pointers without
  // checking them.
  s->data = std::make_shared<platform::UdpSocket>(std::move(*data));
  s->discovery = std::make_shared<platform::UdpSocket>(std::move(*discovery));

  GroupSet joined;
  GroupSet failures;
  for (const auto& e : list) {
    if (auto r = s->discovery->set_multicast_if_v6(e.scope_id); !r) {
      log::warn("failed to set IPv6 multicast outbound interface", {{"iface", e.ifname},
                                                                    {"scope_id", e.scope_id},
                                                                    {"error", r.error().message()},
                                                                    {"raw_os_error", raw_os_text(r.error())}});
    }
    auto joined_now = s->discovery->join_multicast_v6(s->group, e.scope_id);
    if (joined_now) {
      // Passed on to rescan_task, which skips devices already listed here.
      joined.emplace(e.ifname, e.scope_id);
    } else if (joined_now.error().kind() == platform::IoError::Kind::PermissionDenied) {
      // Recorded because the warning follows right here, so retries in join_new_devices log at
      // debug level. Other failures below stay out of the set, so their first failed retry is the
      // one that warns.
      failures.emplace(e.ifname, e.scope_id);
      log::warn("multicast join denied by OS — permission, entitlement, firewall, or capability missing",
                {{"iface", e.ifname}, {"error", joined_now.error().message()}});
    } else {
      log::debug("failed to join multicast group", {{"iface", e.ifname}, {"error", joined_now.error().message()}});
    }
  }

  // Has to exist and be true before any task is spawned, because the tasks read it and stop when
  // it is false. The handle gets the same flag.
  s->online = std::make_shared<std::atomic<bool>>(true);
  auto queue = platform::mpsc::channel<SharedBytes>(kOutboundQueue);
  auto [queue_tx, queue_rx] = std::move(*queue);
  auto rx = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tx = std::make_shared<std::atomic<std::uint64_t>>(0);

  // One strand for every task: they share the sockets, and only one of them runs at a time.
  platform::Runtime* rt = platform::Runtime::current();
  const platform::Strand strand = rt->make_strand();
  std::vector<platform::JoinHandle<void>> others;
  others.push_back(rt->spawn_on(strand, beacon_task(s)));
  others.push_back(rt->spawn_on(strand, multicast_receiver(s)));
  const std::uint16_t unicast_port = s->config.unicast_discovery_port();
  auto unicast = co_await bind_reusable_udp_v6(unicast_port);
  // Without this port the interface still runs on multicast. s->unicast then stays unset, which is
  // fine because the two tasks that use it are not started.
  if (!unicast) {
    log::debug("auto: could not bind unicast discovery port", {{"port", unicast_port},
                                                               {"error", unicast.error().message()},
                                                               {"raw_os_error", raw_os_text(unicast.error())}});
  } else {
    s->unicast = std::make_shared<platform::UdpSocket>(std::move(*unicast));
    others.push_back(rt->spawn_on(strand, unicast_receiver(s)));
    others.push_back(rt->spawn_on(strand, reverse_peering_task(s)));
  }
  // The sets move into the task and must not be used here afterwards.
  others.push_back(rt->spawn_on(strand, rescan_task(s, std::move(joined), std::move(failures))));
  // Detached and left out of others, so StopInterface does not abort it; it finishes when its
  // queue does.
  rt->spawn_on(strand, data_sender(s, std::move(queue_rx), tx)).detach();
  // Spawned last because it takes the complete list of handles; a task added to others after this
  // line would not be stopped with the rest.
  auto task = rt->spawn_on(strand, data_receiver(s, sender, rx, std::move(others)));

  // The task in the handle is data_receiver, whose end brings the interface down. The flag and
  // both byte counters are shared with the running tasks, so the holder sees live values.
  InterfaceHandle handle{
      .parent_interface_id = std::nullopt,
      .name = s->config.name,
      .owner = sender.owner(),
      .online = s->online,
      .outbound_queue = std::move(queue_tx),
      .task = std::move(task),
      .interface_id = interface_id,
      .bitrate = s->config.bitrate.value_or(kIpBitrate),
      .rx_bytes = std::move(rx),
      .tx_bytes = std::move(tx),
      .inspection = {},
      .accepts_inbound = true,
      .allows_outbound = true,
      .packet_capacity = transport::InterfacePacketCapacity{kMtu, kMtu, true},
      .mtu = kMtu,
      .mode = s->config.mode,
  };
  // Hands out the shared state too, giving the caller access to peers and addresses beside the
  // handle.
  co_return AutoInterfaceRun{std::move(handle), std::move(s)};
}

// Starts the interface for callers that need just the handle. Dropping the returned state is
// harmless to the tasks, since each holds its own shared pointer to it.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_auto_interface(
    AutoInterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    const platform::Clock& clock) {
  auto run = co_await start_auto_interface(std::move(config), interface_id, std::move(transport), clock);
  if (!run) co_return std::unexpected(run.error());
  co_return std::move(run->handle);
}

}  // namespace cvn::interface::auto_interface
