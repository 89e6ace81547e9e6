// Queries of the control interfaces and of link and message code: status listings, next-hop
// questions and the administrative commands, each answered from the actor's own tables.
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/blackhole_manifest.hpp"
#include "cvn/transport/transport.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>

namespace cvn::transport {

namespace log = platform::log;
using Q = TransportQuery;
using R = TransportQueryResponse;

namespace {

// GetNextHopHardwareMtu and GetNextHopInterfaceId answer with this value when no interface is
// found. Their answer is a plain count, so a caller must compare with it before using the number
// as a size or an id.
constexpr std::uint64_t kNoInterface = std::numeric_limits<std::uint64_t>::max();
// HopsTo answers with this when there is no live path, so a caller sees a number rather than an
// error and has to treat 128 as unreachable.
constexpr std::uint8_t kNoPathHops = 128;
// FirstHopTimeout returns this alone when there is no live path or the bitrate of its interface is
// unknown or zero; otherwise the airtime is added to it.
constexpr double kFirstHopBaseSecs = 6.0;
// Converted to seconds as 8 / bitrate * 500. At 1000 bit/s that is 4 s, so FirstHopTimeout gives
// 10 s and ExtraLinkProofTimeout gives 4 s.
constexpr double kProofAirtimeBytes = 500.0;
constexpr auto kFrequencyWindow = std::chrono::seconds(10);

// The hash is computed again on each call. Code that walks recent_announces pays for one hash per
// record with a key, which is why lookups for many identities go through known_identities instead.
wire::IdentityHash identity_of(const std::array<std::uint8_t, 64>& public_key) {
  return wire::IdentityHash(crypto::truncated_hash(ByteSpan(public_key)));
}

// An interface that carries no online flag counts as online; only a flag that is present and false
// makes it offline.
bool interface_online(const InterfaceEntry& entry) { return !entry.online || entry.online->load(); }

// A counter the interface does not provide reads as 0, so a reader cannot tell it from one that
// has not moved yet.
std::uint64_t counter(const std::shared_ptr<std::atomic<std::uint64_t>>& c) { return c ? c->load() : 0; }

double seconds_between(platform::Instant from, platform::Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The answer is computed before the background step runs, so it describes the tables as the query
// left them. The reply goes out last: a requester that holds its answer knows this step is over.
void TransportActor::on_rpc(TransportMessage::Rpc message) {
  TransportQueryResponse answer = handle_query(message.query);
  { TransportQuery released = std::move(message.query); }
  run_background_step();
  (void)std::move(message.reply).send(std::move(answer));  // a requester that went away loses it
}

// Records without a public key add nothing, and several destinations of one identity collapse into
// one element. The set is a snapshot built from scratch, so callers build it once before their
// loop and only look things up inside it.
std::unordered_set<wire::IdentityHash> TransportActor::known_identities() const {
  std::unordered_set<wire::IdentityHash> known;
  for (const auto& [destination, record] : recent_announces) {
    if (record.public_key) known.insert(identity_of(*record.public_key));
  }
  return known;
}

// Finds the interface a packet for the destination would leave by: that of a live path first, else
// the shared server interface for an address in the local set. The pointer refers into interfaces
// and holds only until that map changes, so callers copy what they need at once.
const InterfaceEntry* TransportActor::next_hop_interface(const wire::DestHash& destination) const {
  if (const PathEntry* path = path_table.get_live(destination)) {
    auto it = interfaces.find(path->interface_id);
    // A live path decides the result even when its interface is gone: the answer is then null,
    // with no fall back to the shared server below.
    return it == interfaces.end() ? nullptr : &it->second;
  }
  if (!local.addresses.contains(destination)) return nullptr;
  // The first entry with the role wins; with several of them, the iteration order of the map
  // decides.
  for (const auto& [id, entry] : interfaces) {
    if (entry.role == InterfaceRole::shared_server) return &entry;
  }
  return nullptr;
}

// Call this after a change to blackhole_table: it marks the state for saving and publishes the new
// snapshot. The queries that may change nothing check their result first, so an empty operation
// publishes nothing.
void TransportActor::blackhole_table_changed() {
  routing_state_dirty = true;
  publish_blackhole_snapshot();
}

// Takes the same moment on two clocks: instant measures ages and frequencies, wall turns them into
// reported timestamps. Both must be read together, or the burst start times shift by the gap
// between them.
InterfaceStatRpcEntry TransportActor::interface_stats(const InterfaceEntry& entry, double wall,
                                                      platform::Instant instant) const {
  InterfaceStatRpcEntry s;
  s.interface_id = entry.interface_id;
  s.name = entry.name;
  s.mode = std::string(to_string(entry.mode));
  s.role = std::string(to_string(entry.role));
  s.online = interface_online(entry);
  s.rx_bytes = counter(entry.rx_bytes);
  s.tx_bytes = counter(entry.tx_bytes);
  // An unknown bitrate is reported as 0, and the two timeout queries likewise treat 0 as unknown.
  s.bitrate = entry.bitrate.value_or(0);
  s.hardware_mtu = entry.hardware_mtu;
  s.access_code_size = entry.access_code ? entry.access_code->size : 0;
  s.announce_cap = entry.announce_cap;
  s.announce_rate_target = entry.announce_rate_target;
  s.announce_rate_penalty = entry.announce_rate_penalty;
  s.announce_rate_grace = entry.announce_rate_grace;
  s.announce_queue_length = entry.announce_queue.size();
  const IngressController& ingress = entry.ingress;
  s.held_announces = ingress.held_count();
  s.incoming_announce_frequency = frequency_from_deque(ingress.received_announces(), 2, kFrequencyWindow, instant);
  s.outgoing_announce_frequency = frequency_from_deque(ingress.sent_announces(), 1, kFrequencyWindow, instant);
  s.incoming_path_request_frequency =
      frequency_from_deque(ingress.received_path_requests(), 2, kFrequencyWindow, instant);
  s.outgoing_path_request_frequency = frequency_from_deque(ingress.sent_path_requests(), 1, kFrequencyWindow, instant);
  s.announce_burst_active = ingress.announce_burst_active();
  if (s.announce_burst_active) {
    // The controller keeps the start on the monotonic clock, which means nothing to a reader of
    // the answer, so its age is subtracted from the wall time. With wall at 1000.0 and a burst
    // begun 4 s ago, this gives 996.0. Without a burst the field keeps its default.
    s.announce_burst_activated = wall - seconds_between(ingress.announce_burst_started(), instant);
  }
  s.path_request_burst_active = ingress.path_request_burst_active();
  if (s.path_request_burst_active) {
    s.path_request_burst_activated = wall - seconds_between(ingress.path_request_burst_started(), instant);
  }
  s.tx_drops = counter(entry.tx_drops);
  if (entry.inspection) {
    // The callback belongs to the interface; whatever it throws must not take the actor down.
    try {
      s.inspection = entry.inspection();
    } catch (...) {
      frame_event(log::Level::Warn, "interface inspection callback panicked", {{"interface_id", entry.interface_id}});
      // The row is still returned after a throw, only without its inspection part, so one failing
      // callback does not cost the caller the rest of the listing.
      s.inspection.reset();
    }
  }
  return s;
}

// Encodes a MessagePack array holding the interface list and, when asked for, the link count. Each
// interface is itself an array of two-element key and value arrays, with the values written as
// text.
Bytes TransportActor::remote_status(bool include_link_count) const {
  platform::msgpack::Writer w;
  // Headers state their element count up front, so this condition must match the one that writes
  // the link count at the end; otherwise a decoder misreads the message.
  w.array_header(include_link_count ? 2 : 1);
  w.array_header(static_cast<std::uint32_t>(interfaces.size()));
  for (const auto& [id, entry] : interfaces) {
    const std::pair<std::string_view, std::string> pairs[] = {
        {"name", entry.name},
        {"online", interface_online(entry) ? "true" : "false"},
        {"rxb", std::to_string(counter(entry.rx_bytes))},
        {"txb", std::to_string(counter(entry.tx_bytes))},
        {"bitrate", std::to_string(entry.bitrate.value_or(0))},
    };
    // The count comes from the array itself, so a pair added above is counted without a change
    // here.
    w.array_header(static_cast<std::uint32_t>(std::size(pairs)));
    for (const auto& [key, value] : pairs) w.array_header(2).str(key).str(value);
  }
  if (include_link_count) w.uint64(link_table.size());
  return w.take();
}

// An absent filter matches everything, and with both given a path must pass both. The hop limit is
// inclusive: with a maximum of 3, a path of 3 hops stays and one of 4 is left out.
Bytes TransportActor::remote_path(const std::optional<wire::DestHash>& destination,
                                  std::optional<std::uint8_t> max_hops) const {
  // Rows are chosen first because the array header needs their number before the first one is
  // written. The pointers lead into the path table, which must not change until the encoding is
  // done.
  std::vector<std::pair<const wire::DestHash*, const PathEntry*>> chosen;
  for (const auto& [dest, path] : path_table.entries()) {
    if (destination && *destination != dest) continue;
    if (max_hops && path.hops > *max_hops) continue;
    chosen.emplace_back(&dest, &path);
  }
  // A MessagePack array length has at most 32 bits. Returning no bytes keeps the cast below from
  // writing a header that disagrees with the rows.
  if (chosen.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  platform::msgpack::Writer w;
  w.array_header(static_cast<std::uint32_t>(chosen.size()));
  for (const auto& [dest, path] : chosen) {
    auto it = interfaces.find(path->interface_id);
    w.array_header(4).str(dest->to_hex()).uint64(path->hops).f64(path->timestamp);
    // A path whose interface is gone still writes an empty name, because the row header has
    // promised four elements.
    w.str(it == interfaces.end() ? std::string_view() : std::string_view(it->second.name));
  }
  return w.take();
}

// Picks the branch by the type of the query at compile time. The explicit return type of the
// lambda is needed because the branches return different response types. Several branches change
// the actor's tables, so this is not a read-only call.
TransportQueryResponse TransportActor::handle_query(const TransportQuery& query) {
  return std::visit(
      [&](const auto& q) -> TransportQueryResponse {
        using V = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<V, Q::GetPathTable>) {
          const double t = now();
          R::PathList list;
          for (const auto& [dest, path] : path_table.entries()) {
            // One clock reading serves the whole list. A path that expires exactly at that time is
            // still listed.
            if (path.expires < t) continue;
            PathTableRpcEntry e;
            auto it = interfaces.find(path.interface_id);
            if (it != interfaces.end()) {
              e.interface_name = it->second.name;
              e.interface_role = static_cast<std::uint8_t>(it->second.role);
              e.interface_mode = static_cast<std::uint8_t>(it->second.mode);
            } else {
              // The path is listed even though its interface is gone, under a name built from the
              // id, such as interface_7; role and mode keep their defaults.
              e.interface_name = "interface_" + std::to_string(path.interface_id);
            }
            e.destination = dest;
            e.timestamp = path.timestamp;
            e.expires = path.expires;
            e.interface_id = path.interface_id;
            e.next_hop = path.next_hop;
            e.hops = path.hops;
            list.entries.push_back(std::move(e));
          }
          return list;
        } else if constexpr (std::is_same_v<V, Q::GetInterfaceStats>) {
          // Both clocks are read once, next to each other, so that all rows describe the same
          // moment.
          const double wall = now();
          const platform::Instant instant = clock_->now();
          R::InterfaceStatList list;
          for (const auto& [id, entry] : interfaces) list.entries.push_back(interface_stats(entry, wall, instant));
          return list;
        } else if constexpr (std::is_same_v<V, Q::GetRateTable>) {
          R::RateList list;
          for (const auto& [dest, rate] : rate_table.entries()) {
            list.entries.push_back(RateTableRpcEntry{dest, std::vector<double>(rate.timestamps.begin(), rate.timestamps.end()),
                                                     rate.rate, rate.last, rate.blocked_until, rate.violations});
          }
          return list;
        } else if constexpr (std::is_same_v<V, Q::GetLinkCount>) {
          return R::Count{link_table.size()};
        } else if constexpr (std::is_same_v<V, Q::GetRecentAnnounces>) {
          R::AnnounceList list;
          for (const auto& [dest, r] : recent_announces) {
            list.entries.push_back(AnnounceRpcEntry{r.app_data, dest, r.received, r.name_hash, r.public_key, r.ratchet,
                                                    r.hops, r.is_path_response, r.retained});
          }
          // Newest first. The sort is stable, so records received at the same time keep the order
          // in which the table yielded them.
          std::stable_sort(list.entries.begin(), list.entries.end(),
                           [](const AnnounceRpcEntry& a, const AnnounceRpcEntry& b) { return a.received > b.received; });
          return list;
        } else if constexpr (std::is_same_v<V, Q::RecallDestination>) {
          auto it = recent_announces.find(q.dest);
          // Without a public key there is nothing to recall an identity from, so such a record
          // gives the same empty answer as an unknown destination.
          if (it == recent_announces.end() || !it->second.public_key) return R::Recalled{};
          const RecentAnnounce& r = it->second;
          return R::Recalled{RecalledDestination{r.app_data, q.dest, *r.public_key, r.received, r.ratchet, r.hops}};
        } else if constexpr (std::is_same_v<V, Q::HasPath>) {
          return R::Flag{path_table.has_path(q.dest)};
        } else if constexpr (std::is_same_v<V, Q::HopsTo>) {
          const PathEntry* path = path_table.get_live(q.dest);
          return R::Count{path != nullptr ? path->hops : kNoPathHops};
        } else if constexpr (std::is_same_v<V, Q::GetNextHop>) {
          const PathEntry* path = path_table.get_live(q.dest);
          // A live path without a next hop falls through to the local check, where an address in
          // the local set is answered with this node's own transport id, if it has one.
          if (path != nullptr && path->next_hop) return R::OptionalHash{path->next_hop};
          if (local.addresses.contains(q.dest) && effective_transport_id) {
            return R::OptionalHash{effective_transport_id->bytes};
          }
          return R::OptionalHash{};
        } else if constexpr (std::is_same_v<V, Q::GetNextHopIfName>) {
          const InterfaceEntry* entry = next_hop_interface(q.dest);
          return R::OptionalText{entry != nullptr ? std::optional<std::string>(entry->name) : std::nullopt};
        } else if constexpr (std::is_same_v<V, Q::GetNextHopBitrate>) {
          const InterfaceEntry* entry = next_hop_interface(q.dest);
          // An empty answer means no interface was found; 0 means one was found but its bitrate is
          // unknown or zero.
          if (entry == nullptr) return R::OptionalFloat{};
          return R::OptionalFloat{static_cast<double>(entry->bitrate.value_or(0))};
        } else if constexpr (std::is_same_v<V, Q::GetNextHopHardwareMtu>) {
          const InterfaceEntry* entry = next_hop_interface(q.dest);
          return R::Count{entry != nullptr ? entry->hardware_mtu : kNoInterface};
        } else if constexpr (std::is_same_v<V, Q::GetNextHopInterfaceId>) {
          const InterfaceEntry* entry = next_hop_interface(q.dest);
          return R::Count{entry != nullptr ? entry->interface_id : kNoInterface};
        } else if constexpr (std::is_same_v<V, Q::GetPacketRssi> || std::is_same_v<V, Q::GetPacketSnr> ||
                             std::is_same_v<V, Q::GetPacketQ>) {
          // The three queries share one lookup and differ only in the field they read. An unknown
          // packet and a packet without that reading both give an empty answer.
          const PacketMetrics* metrics = packet_metrics.get(q.packet_hash);
          if (metrics == nullptr) return R::OptionalFloat{};
          const std::optional<float>& value = std::is_same_v<V, Q::GetPacketRssi> ? metrics->rssi
                                              : std::is_same_v<V, Q::GetPacketSnr> ? metrics->snr
                                                                                   : metrics->quality;
          return R::OptionalFloat{value ? std::optional<double>(*value) : std::nullopt};
        } else if constexpr (std::is_same_v<V, Q::FirstHopTimeout>) {
          double timeout = kFirstHopBaseSecs;
          if (const PathEntry* path = path_table.get_live(q.dest)) {
            auto it = interfaces.find(path->interface_id);
            // The check for a bitrate above zero both prevents a division by zero and guarantees
            // that the optional holds a value when it is dereferenced.
            if (it != interfaces.end() && it->second.bitrate.value_or(0) > 0) {
              timeout = 8.0 / static_cast<double>(*it->second.bitrate) * kProofAirtimeBytes + kFirstHopBaseSecs;
            }
          }
          return R::OptionalFloat{timeout};
        } else if constexpr (std::is_same_v<V, Q::ExtraLinkProofTimeout>) {
          auto it = interfaces.find(q.interface_id);
          if (it == interfaces.end() || it->second.bitrate.value_or(0) == 0) return R::OptionalFloat{0.0};
          return R::OptionalFloat{8.0 / static_cast<double>(*it->second.bitrate) * kProofAirtimeBytes};
        } else if constexpr (std::is_same_v<V, Q::DropPath>) {
          // The entry is expired through the table rather than removed, unlike in
          // BlackholeIdentity.
          path_table.expire(q.dest);
          routing_state_dirty = true;
          return R::Done{};
        } else if constexpr (std::is_same_v<V, Q::SuppressPathInterface>) {
          return R::Flag{suppress_path_interface(q.dest, q.interface_id, q.duration)};
        } else if constexpr (std::is_same_v<V, Q::SuppressCurrentPathInterface>) {
          const PathEntry* path = path_table.get_live(q.dest);
          // The null test comes first and short-circuits, so the interface id is read only from a
          // path that exists.
          return R::Flag{path != nullptr && suppress_path_interface(q.dest, path->interface_id, q.duration)};
        } else if constexpr (std::is_same_v<V, Q::DropAnnounceQueues>) {
          for (auto& [id, entry] : interfaces) entry.announce_queue.clear();
          return R::Done{};
        } else if constexpr (std::is_same_v<V, Q::GetBlackholedIdentities>) {
          const auto known = known_identities();
          R::BlackholeList list;
          for (const auto& [identity, entry] : blackhole_table.entries()) {
            BlackholeRpcEntry e;
            e.ttl = entry.ttl;
            e.reason_label = entry.reason_label;
            e.identity_hash = identity;
            e.created = entry.created;
            // An entry recorded without a source is reported under this node's transport id, and
            // stays without a source if the node has none.
            e.source = entry.source ? entry.source : effective_transport_id;
            e.known = known.contains(identity);
            e.reason = entry.reason;
            list.entries.push_back(std::move(e));
          }
          return list;
        } else if constexpr (std::is_same_v<V, Q::BlackholeIdentity>) {
          blackhole_table.add_with_reason_label(q.hash, q.ttl, q.reason, q.reason_label);
          // Paths are keyed by destination, not identity, so the announce records are the bridge
          // between them: the path of each destination whose key hashes to the blackholed identity
          // is removed. A destination with no record or no key cannot be matched here.
          for (const auto& [dest, record] : recent_announces) {
            if (record.public_key && identity_of(*record.public_key) == q.hash) path_table.remove(dest);
          }
          blackhole_table_changed();
          return R::Done{};
        } else if constexpr (std::is_same_v<V, Q::UnblackholeIdentity>) {
          const bool removed = blackhole_table.remove(q.hash);
          if (removed) blackhole_table_changed();
          return R::Flag{removed};
        } else if constexpr (std::is_same_v<V, Q::IsBlackholed>) {
          return R::Flag{blackhole_table.is_blackholed(q.hash)};
        } else if constexpr (std::is_same_v<V, Q::ClearSystemBlackholes>) {
          const std::size_t n = blackhole_table.clear_system_entries();
          if (n > 0) blackhole_table_changed();
          return R::Count{n};
        } else if constexpr (std::is_same_v<V, Q::BuildBlackholeManifest>) {
          const auto known = known_identities();
          // The set is passed by address and must outlive the call, hence the named local.
          auto built = blackhole_manifest::build_local_manifest(blackhole_table, q.publisher, &known);
          if (!built) return R::Failed{built.error().message()};
          return R::Encoded{std::move(*built)};
        } else if constexpr (std::is_same_v<V, Q::ApplyBlackholeManifest>) {
          auto decoded = blackhole_manifest::decode_manifest(q.payload);
          // A payload that does not decode is refused before blackhole_table is touched.
          if (!decoded) return R::Failed{decoded.error().message()};
          const std::size_t n = blackhole_manifest::apply_manifest(blackhole_table, *decoded, q.publisher, now());
          if (n > 0) blackhole_table_changed();
          return R::Count{n};
        } else if constexpr (std::is_same_v<V, Q::HaltInterface> || std::is_same_v<V, Q::ResumeInterface>) {
          constexpr bool halt = std::is_same_v<V, Q::HaltInterface>;
          auto it = interfaces.find(q.id);
          if (it == interfaces.end()) return R::Failed{"interface " + std::to_string(q.id) + " not found"};
          // Halting stores false and resuming stores true. The flag is optional, so it is tested
          // before the store.
          if (it->second.online) it->second.online->store(!halt);
          frame_event(log::Level::Debug, halt ? "interface halted via RPC" : "interface resumed via RPC", {{"id", q.id}});
          return R::Done{};
        } else if constexpr (std::is_same_v<V, Q::DropAllVia>) {
          // The number dropped is the difference in table size: 10 paths before and 7 after give
          // 3. Nothing else may add or remove paths between the two readings.
          const std::size_t before = path_table.size();
          path_table.drop_all_via_next_hop(q.next_hop);
          const std::size_t dropped = before - path_table.size();
          frame_event(log::Level::Debug, "dropped paths via next hop",
                      {log::Field::hex("next_hop", q.next_hop), {"dropped", dropped}});
          return R::Count{dropped};
        } else if constexpr (std::is_same_v<V, Q::DropPathTable>) {
          const std::size_t count = path_table.size();
          path_table.clear();
          // Staged paths and the discovery and admission state are emptied together with the
          // table, so that work begun before the drop does not outlast it.
          staged_paths.clear();
          recursive_discoveries.clear();
          pending_discovery_path_requests.clear();
          pending_admissions.clear();
          routing_state_dirty = true;
          // The emptied table is saved within the query, whereas DropPath only marks the state as
          // changed. The flag is raised before the save; keep that order.
          save_routing_state();
          return R::Count{count};
        } else if constexpr (std::is_same_v<V, Q::DropRecentAnnounces>) {
          const std::size_t count = recent_announces.size();
          recent_announces.clear();
          routing_state_dirty = true;
          save_routing_state();
          return R::Count{count};
        } else if constexpr (std::is_same_v<V, Q::RemoteStatus>) {
          return R::Encoded{remote_status(q.include_link_count)};
        } else if constexpr (std::is_same_v<V, Q::RemotePath>) {
          return R::Encoded{remote_path(q.destination, q.max_hops)};
        } else if constexpr (std::is_same_v<V, Q::SetPathState>) {
          // Refusing destinations without a path keeps this query from creating states that belong
          // to no path.
          if (!path_table.has_path(q.dest)) return R::Flag{false};
          path_table.states().insert_or_assign(q.dest, q.state);
          return R::Flag{true};
        } else if constexpr (std::is_same_v<V, Q::GetPathState>) {
          return R::PathStateValue{path_table.get_state(q.dest)};
        } else if constexpr (std::is_same_v<V, Q::PathIsUnresponsive>) {
          return R::Flag{path_table.get_state(q.dest) == PathState::Unresponsive};
        } else if constexpr (std::is_same_v<V, Q::RetainDestination> || std::is_same_v<V, Q::UnretainDestination>) {
          auto it = recent_announces.find(q.dest);
          // False means the destination has no announce record; true means the mark was set as
          // asked, even if it already had that value.
          if (it == recent_announces.end()) return R::Flag{false};
          it->second.retained = std::is_same_v<V, Q::RetainDestination>;
          routing_state_dirty = true;
          return R::Flag{true};
        } else if constexpr (std::is_same_v<V, Q::RetainIdentity>) {
          bool any = false;
          // One identity can own several destinations, so the walk goes on after the first match
          // and marks each of them.
          for (auto& [dest, record] : recent_announces) {
            if (record.public_key && identity_of(*record.public_key) == q.identity_hash) {
              record.retained = true;
              any = true;
            }
          }
          if (any) routing_state_dirty = true;
          return R::Flag{any};
        } else if constexpr (std::is_same_v<V, Q::UseDestination>) {
          if (!recent_announces.contains(q.dest)) return R::Flag{false};
          use_destination(q.dest);
          return R::Flag{true};
        } else if constexpr (std::is_same_v<V, Q::CleanKnownDestinations>) {
          cleanup_known_destinations(now());
          // This is the number of records left after the cleanup, not the number removed.
          return R::Count{recent_announces.size()};
        } else if constexpr (std::is_same_v<V, Q::ResolveIdentityHash>) {
          // The input may be a destination hash or an identity hash, and is tried as a destination
          // first. A match without a public key does not end the search; the input is then tried
          // as an identity.
          auto it = recent_announces.find(wire::DestHash(q.input));
          if (it != recent_announces.end() && it->second.public_key) {
            return R::OptionalHash{identity_of(*it->second.public_key).bytes};
          }
          const wire::IdentityHash wanted(q.input);
          for (const auto& [dest, record] : recent_announces) {
            // Here the input already is the identity hash, so returning it unchanged confirms that
            // a record with a matching key exists.
            if (record.public_key && identity_of(*record.public_key) == wanted) return R::OptionalHash{q.input};
          }
          return R::OptionalHash{};
        } else if constexpr (std::is_same_v<V, Q::FilterBlackholedDests>) {
          R::DestinationList kept;
          for (const wire::DestHash& dest : q.dests) {
            auto it = recent_announces.find(dest);
            if (it == recent_announces.end() || !it->second.public_key) continue;
            // The answer holds the destinations that are blackholed, in the order they were asked
            // for. Those with no record or no key are left out, because their identity cannot be
            // determined.
            if (blackhole_table.is_blackholed(identity_of(*it->second.public_key))) kept.dests.push_back(dest);
          }
          return kept;
        } else if constexpr (std::is_same_v<V, Q::PurgeUnverifiedBlackholes>) {
          const auto known = known_identities();
          const std::size_t removed = blackhole_table.remove_if([&](const wire::IdentityHash& identity, const BlackholeEntry& e) {
            // Both conditions must hold: entries with another reason stay whether known or not,
            // and a manual entry stays as long as an announce record carries its identity's key.
            return e.reason == BlackholeReason::Manual && !known.contains(identity);
          });
          if (removed > 0) blackhole_table_changed();
          return R::Count{removed};
        } else {
          // The condition depends on V, so it is evaluated only if a query type reaches this
          // branch. A type added to the variant without a branch of its own therefore stops the
          // build here.
          static_assert(sizeof(V) == 0, "every query has an answer");
        }
      },
      query.value);
}

}  // namespace cvn::transport
