#include "cvn/interface/connection_caps.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "cvn/transport/actor/peer_warnings.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::interface {

std::string AddressKey::to_string() const {
  if (scope_id == 0) return ip.to_string();
  return fmt::format("{}%{}", ip.to_string(), scope_id);
}

AddressKey address_key(const platform::IpAddr& ip, std::uint32_t scope_id) {
  if (ip.is_v4()) return AddressKey{ip, 0};
  auto b = ip.v6_bytes();
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin())) {
    return AddressKey{platform::IpAddr::v4({b[12], b[13], b[14], b[15]}), 0};
  }
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressKey{ip, scope_id};
  std::fill(b.begin() + 8, b.end(), std::uint8_t{0});
  return AddressKey{platform::IpAddr::v6(b), 0};
}

AddressKey address_key(const platform::SocketAddr& remote) { return address_key(remote.ip(), remote.scope_id()); }

namespace {

// The key all link-local peers over one device are counted under beside their own; none for any
// other address. Distinct from every address key: no address text begins with "link ".
std::optional<std::string> device_key_of(const AddressKey& key) {
  if (!key.ip.is_v6()) return std::nullopt;
  const auto& b = key.ip.v6_bytes();
  if (b[0] != 0xFE || (b[1] & 0xC0) != 0x80) return std::nullopt;
  return fmt::format("link {}", key.scope_id);
}

}  // namespace

bool worth_warning(std::uint64_t nth) { return transport::worth_reporting(nth, 4); }

struct ConnectionCaps::Slot::State {
  std::size_t per_server;
  std::size_t per_address;
  std::size_t per_device;
  platform::DescriptorBudget* budget;
  mutable std::mutex mu;
  std::size_t open = 0;
  std::map<std::string, std::size_t, std::less<>> by_address;  // only keys with open connections
  std::map<std::string, std::size_t, std::less<>> by_device;   // the same, link-local by device
  std::uint64_t refused = 0;
};

ConnectionCaps::Slot::Slot(std::shared_ptr<State> state, std::optional<std::string> key,
                           std::optional<std::string> device_key, platform::DescriptorBudget::Place place)
    : state_(std::move(state)), key_(std::move(key)), device_key_(std::move(device_key)), place_(std::move(place)) {}

ConnectionCaps::Slot::Slot(Slot&& o) noexcept
    : state_(std::move(o.state_)),
      key_(std::move(o.key_)),
      device_key_(std::move(o.device_key_)),
      place_(std::move(o.place_)) {}

namespace {

void release_key(std::map<std::string, std::size_t, std::less<>>& counts, const std::optional<std::string>& key) {
  if (!key) return;
  auto it = counts.find(*key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

ConnectionCaps::Slot::~Slot() {
  if (!state_) return;
  const std::scoped_lock lock(state_->mu);
  --state_->open;
  release_key(state_->by_address, key_);
  release_key(state_->by_device, device_key_);
}

ConnectionCaps::ConnectionCaps() : ConnectionCaps(kMaxServerConnections, kMaxConnectionsPerAddress) {}

ConnectionCaps::ConnectionCaps(std::size_t per_server, std::size_t per_address, platform::DescriptorBudget* budget,
                               std::size_t per_device)
    : state_(std::make_shared<Slot::State>()) {
  state_->per_server = per_server;
  state_->per_address = per_address;
  state_->per_device = per_device;
  state_->budget = budget;
}

std::expected<ConnectionCaps::Slot, ConnectionCaps::Refusal> ConnectionCaps::admit(
    std::optional<platform::IpAddr> remote) {
  if (!remote) return admit_key(std::nullopt, std::nullopt);
  const AddressKey key = address_key(*remote);
  return admit_key(key.to_string(), device_key_of(key));
}

std::expected<ConnectionCaps::Slot, ConnectionCaps::Refusal> ConnectionCaps::admit(const platform::SocketAddr& remote) {
  const AddressKey key = address_key(remote);
  return admit_key(key.to_string(), device_key_of(key));
}

std::expected<ConnectionCaps::Slot, ConnectionCaps::Refusal> ConnectionCaps::admit_named(std::string remote) {
  return admit_key(std::move(remote), std::nullopt);
}

std::expected<ConnectionCaps::Slot, ConnectionCaps::Refusal> ConnectionCaps::admit_key(
    std::optional<std::string> key, std::optional<std::string> device_key) {
  const std::scoped_lock lock(state_->mu);
  const auto full = [](const std::map<std::string, std::size_t, std::less<>>& counts,
                       const std::optional<std::string>& k, std::size_t cap) {
    if (!k) return false;
    auto it = counts.find(*k);
    return it != counts.end() && it->second >= cap;
  };
  std::optional<Over> over;
  std::size_t limit = 0;
  std::optional<platform::DescriptorBudget::Place> place;
  if (state_->open >= state_->per_server) {
    over = Over::Server;
    limit = state_->per_server;
  } else if (full(state_->by_address, key, state_->per_address)) {
    over = Over::Address;
    limit = state_->per_address;
  } else if (full(state_->by_device, device_key, state_->per_device)) {
    over = Over::Device;
    limit = state_->per_device;
  } else if (place = state_->budget->take(platform::DescriptorBudget::Claim::Peer); !place) {
    over = Over::Process;
    limit = state_->budget->places();
  }
  if (over) {
    const std::uint64_t n = ++state_->refused;
    return std::unexpected(Refusal{*over, limit, n, worth_warning(n)});
  }
  ++state_->open;
  if (key) ++state_->by_address[*key];
  if (device_key) ++state_->by_device[*device_key];
  return Slot(state_, std::move(key), std::move(device_key), std::move(*place));
}

std::size_t ConnectionCaps::per_server() const { return state_->per_server; }

std::size_t ConnectionCaps::open() const {
  const std::scoped_lock lock(state_->mu);
  return state_->open;
}

std::size_t ConnectionCaps::open_from(const platform::IpAddr& remote) const {
  const std::scoped_lock lock(state_->mu);
  auto it = state_->by_address.find(address_key(remote).to_string());
  return it == state_->by_address.end() ? 0 : it->second;
}

std::size_t ConnectionCaps::open_from(const platform::SocketAddr& remote) const {
  const std::scoped_lock lock(state_->mu);
  auto it = state_->by_address.find(address_key(remote).to_string());
  return it == state_->by_address.end() ? 0 : it->second;
}

void ConnectionCaps::warn_refused(std::string_view server_kind, std::string_view name, std::string_view peer,
                                  const Refusal& refusal) {
  if (!refusal.warn) return;
  const char* cap = "per server";
  switch (refusal.over) {
    case Over::Server: break;
    case Over::Address: cap = "per address"; break;
    case Over::Device: cap = "link-local per device"; break;
    case Over::Process: cap = "process descriptor budget"; break;
  }
  platform::log::warn(fmt::format("{}: refusing connection over a cap", server_kind),
                      {{"name", std::string(name)},
                       {"peer", std::string(peer)},
                       {"cap", cap},
                       {"limit", refusal.limit},
                       {"refused", refusal.refused}});
}

SharedSlot share_slot(std::optional<ConnectionCaps::Slot> slot) {
  if (!slot) return nullptr;
  return std::make_shared<ConnectionCaps::Slot>(std::move(*slot));
}

asio::awaitable<void> holding(SharedSlot /*held for its end*/, asio::awaitable<void> loop) { co_await std::move(loop); }

}  // namespace cvn::interface
