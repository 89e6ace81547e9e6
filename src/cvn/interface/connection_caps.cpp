#include "cvn/interface/connection_caps.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "cvn/platform/file.hpp"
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

std::size_t server_connection_cap(std::uint64_t soft_limit) {
  if (soft_limit <= kDescriptorReserve) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxServerConnections, soft_limit - kDescriptorReserve));
}

std::size_t server_connection_cap() {
  auto limit = platform::file::descriptor_limit();
  return limit ? server_connection_cap(limit->soft) : kMaxServerConnections;
}

bool worth_warning(std::uint64_t nth) { return transport::worth_reporting(nth, 4); }

struct ConnectionCaps::Slot::State {
  std::size_t per_server;
  std::size_t per_address;
  mutable std::mutex mu;
  std::size_t open = 0;
  std::map<std::string, std::size_t, std::less<>> by_address;  // only keys with open connections
  std::uint64_t refused = 0;
};

ConnectionCaps::Slot::Slot(std::shared_ptr<State> state, std::optional<std::string> key)
    : state_(std::move(state)), key_(std::move(key)) {}

ConnectionCaps::Slot::Slot(Slot&& o) noexcept : state_(std::move(o.state_)), key_(std::move(o.key_)) {}

ConnectionCaps::Slot::~Slot() {
  if (!state_) return;
  const std::scoped_lock lock(state_->mu);
  --state_->open;
  if (!key_) return;
  auto it = state_->by_address.find(*key_);
  if (it != state_->by_address.end() && --it->second == 0) state_->by_address.erase(it);
}

ConnectionCaps::ConnectionCaps() : ConnectionCaps(server_connection_cap(), kMaxConnectionsPerAddress) {}

ConnectionCaps::ConnectionCaps(std::size_t per_server, std::size_t per_address)
    : state_(std::make_shared<Slot::State>()) {
  state_->per_server = per_server;
  state_->per_address = per_address;
}

std::expected<ConnectionCaps::Slot, ConnectionCaps::Refusal> ConnectionCaps::admit(
    std::optional<platform::IpAddr> remote) {
  if (!remote) return admit_key(std::nullopt);
  return admit_key(address_key(*remote).to_string());
}

std::expected<ConnectionCaps::Slot, ConnectionCaps::Refusal> ConnectionCaps::admit(const platform::SocketAddr& remote) {
  return admit_key(address_key(remote).to_string());
}

std::expected<ConnectionCaps::Slot, ConnectionCaps::Refusal> ConnectionCaps::admit_named(std::string remote) {
  return admit_key(std::move(remote));
}

std::expected<ConnectionCaps::Slot, ConnectionCaps::Refusal> ConnectionCaps::admit_key(
    std::optional<std::string> key) {
  const std::scoped_lock lock(state_->mu);
  std::optional<Over> over;
  if (state_->open >= state_->per_server) {
    over = Over::Server;
  } else if (key) {
    auto it = state_->by_address.find(*key);
    if (it != state_->by_address.end() && it->second >= state_->per_address) over = Over::Address;
  }
  if (over) {
    const std::uint64_t n = ++state_->refused;
    const std::size_t limit = *over == Over::Server ? state_->per_server : state_->per_address;
    return std::unexpected(Refusal{*over, limit, n, worth_warning(n)});
  }
  ++state_->open;
  if (key) ++state_->by_address[*key];
  return Slot(state_, std::move(key));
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
  const bool server = refusal.over == Over::Server;
  platform::log::warn(fmt::format("{}: refusing connection over a cap", server_kind),
                      {{"name", std::string(name)},
                       {"peer", std::string(peer)},
                       {"cap", server ? "per server" : "per address"},
                       {"limit", refusal.limit},
                       {"refused", refusal.refused}});
}

SharedSlot share_slot(std::optional<ConnectionCaps::Slot> slot) {
  if (!slot) return nullptr;
  return std::make_shared<ConnectionCaps::Slot>(std::move(*slot));
}

asio::awaitable<void> holding(SharedSlot /*held for its end*/, asio::awaitable<void> loop) { co_await std::move(loop); }

}  // namespace cvn::interface
