// The announcer's schedule per interface, its stamp cache and the commit of admitted announces.
#include "cvn/transport/discovery/announcer.hpp"

#include "cvn/platform/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

namespace cvn::transport::discovery {

bool is_advertisable(const DiscoveryInterfaceConfig& settings) {
  return std::ranges::find(kDiscoverableTypes, std::string_view(settings.interface_type)) !=
         std::end(kDiscoverableTypes);
}

// Prepared announces share ownership of the token, so its address cannot be reused by another
// announcer while one of them exists.
Announcer::Announcer(std::shared_ptr<const DiscoveryStamper> stamper)
    : token_(std::make_shared<const AnnouncerToken>()), stamper_(std::move(stamper)) {}

// One counter serves all interfaces. It starts at 0 and is raised before use, so a default
// generation of 0 matches no registered state. Wrapping round could make an old announce match
// again, hence the abort.
std::uint64_t Announcer::next_generation() {
  if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
    platform::log::error("discovery generation exhausted");
    std::abort();
  }
  return ++generation_;
}

// The type is not checked here: an interface that may not be advertised is still registered, and
// prepare counts it as skipped each time.
void Announcer::register_(std::uint64_t interface_id, const wire::IdentityHash& transport_id,
                          DiscoveryInterfaceConfig settings) {
  InterfaceAnnounceState state;
  state.settings = std::move(settings);
  state.transport_id = transport_id;
  state.generation = next_generation();
  states_.insert_or_assign(interface_id, std::move(state));
}

// Changes nothing in the state but the cached stamp. On failure nothing becomes pending, so the
// next prepare tries again.
std::optional<PreparedAnnounce> Announcer::build(std::uint64_t interface_id, InterfaceAnnounceState& state,
                                                 const Encoded::Encryptor& encryptor) {
  const DiscoveryInterfaceConfig& s = state.settings;
  DiscoveryInfo info;
  info.interface_type = s.interface_type;
  info.name = s.name;
  info.reachable_on = s.reachable_on;
  info.port = s.port;
  info.latitude = s.latitude;
  info.longitude = s.longitude;
  info.height = s.height;
  info.frequency = s.frequency;
  info.bandwidth = s.bandwidth;
  info.sf = s.sf;
  info.cr = s.cr;
  info.modulation = s.modulation;
  info.channel = s.channel;
  info.ifac_netname = s.ifac_netname;
  info.ifac_netkey = s.ifac_netkey;
  info.transport = s.transport;
  info.transport_id = state.transport_id;
  auto encoded = encode_info(info);
  if (!encoded) return std::nullopt;

  // The search runs again only when what the interface announces (or the transport id) changed.
  if (!state.cached_stamp || state.cached_stamp->material != encoded->hash) {
    // The cost is one byte wide, so a configured 300 is searched as 255.
    const auto cost = static_cast<std::uint8_t>(std::min<std::uint32_t>(s.stamp_value, 255));
    auto stamp = stamper_->generate(encoded->hash, cost);
    if (!stamp) return std::nullopt;
    // Stored before assembly, so a failed encryption does not cost a second search on the next
    // attempt.
    state.cached_stamp = CachedStamp{.material = encoded->hash, .stamp = *stamp};
  }
  const DiscoveryStamper::Stamp stamp = state.cached_stamp->stamp;
  const crypto::Sha256Digest material = encoded->hash;
  auto app_data = std::move(*encoded).assemble(stamp, s.encrypt, 0, encryptor);
  if (!app_data) return std::nullopt;

  const std::uint8_t value = stamper_->value(material, stamp);
  platform::log::trace("discovery announce prepared",
                       {{"interface_id", interface_id}, {"name", s.name}, {"stamp_value", value}});
  return PreparedAnnounce{.app_data = std::move(*app_data),
                          .interface_id = interface_id,
                          .stamp_value = value,
                          .token = token_,
                          .generation = state.generation};
}

// Walks the map in ascending interface id. The skipped count covers interfaces of other types,
// those not yet due and those whose build failed.
PrepareResult Announcer::prepare(const Encoded::Encryptor& encryptor, double now) {
  PrepareResult out;
  for (auto& [id, state] : states_) {
    std::optional<PreparedAnnounce> prepared;
    // With an interval of 600 and a last announce at 1000, 1599 is too early and 1600 is due. An
    // interface never committed is due at once.
    const bool due = !state.last_announce ||
                     !(now - *state.last_announce < static_cast<double>(state.settings.announce_interval));
    if (is_advertisable(state.settings) && due) {
      if (state.pending) {
        // A copy, because the pending announce must stay in place until commit accepts it.
        prepared = *state.pending;
      } else if ((prepared = build(id, state, encryptor))) {
        state.pending = *prepared;
      }
    }
    if (prepared) {
      out.announces.push_back(std::move(*prepared));
    } else {
      ++out.skipped;
    }
  }
  platform::log::debug("discovery announcer tick",
                       {{"due", out.announces.size()}, {"skipped", out.skipped}, {"registered", states_.size()}});
  return out;
}

// The interval starts here and not in prepare, so an announce that was never admitted does not
// delay the next offer.
std::optional<std::uint64_t> Announcer::commit(const PreparedAnnounce& prepared, double now) {
  auto it = states_.find(prepared.interface_id);
  if (it == states_.end()) return std::nullopt;
  InterfaceAnnounceState& state = it->second;
  if (prepared.token != token_ || prepared.generation != state.generation || !state.pending) return std::nullopt;
  state.last_announce = now;
  state.pending.reset();
  // The new generation outdates every copy of the announce just committed, so committing it twice
  // gives nothing the second time.
  state.generation = next_generation();
  return state.generation;
}

}  // namespace cvn::transport::discovery
