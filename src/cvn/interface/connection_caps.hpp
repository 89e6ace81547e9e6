// Bounds on the connections a listening server holds: a flood of connections, from one address or
// from many, to one server or to several, is closed at accept instead of growing the daemon until
// it runs out of descriptors or memory. Also the address key remote peers are counted under, and
// the thinning of warnings a peer can trigger at will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/platform/descriptor_budget.hpp"
#include "cvn/platform/net.hpp"

namespace cvn::interface {

// Accepted connections one server holds at once, at most; all servers together hold no more than
// the process's descriptor budget leaves to peers (`platform::DescriptorBudget`).
inline constexpr std::size_t kMaxServerConnections = 1024;
// Accepted connections one server holds at once from one remote address key.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;
// Accepted connections one server holds at once from link-local addresses over one device: a host
// on the link can take a new interface id for every connection, so its address alone bounds
// nothing there.
inline constexpr std::size_t kMaxLinkLocalConnectionsPerDevice = 256;

// The key a remote peer is counted under: an IPv4 address whole (also when it reaches an IPv6
// socket as an IPv4-mapped address), a global IPv6 address by its /64, the block one host is given,
// so a peer rotating addresses inside its own block stays one key. A link-local IPv6 address
// (fe80::/10) is kept whole with its scope (the device it came over): every host of every link
// shares fe80::/64, so its /64 would make all link-local peers one.
struct AddressKey {
  platform::IpAddr ip;
  std::uint32_t scope_id = 0;  // only for a link-local address
  // The address, with "%<scope>" when it has a scope.
  std::string to_string() const;
  friend bool operator==(const AddressKey&, const AddressKey&) = default;
  friend auto operator<=>(const AddressKey&, const AddressKey&) = default;
};
AddressKey address_key(const platform::IpAddr& ip, std::uint32_t scope_id = 0);
AddressKey address_key(const platform::SocketAddr& remote);

// For a warning a peer can trigger over and over: true for the first few occurrences, then only
// at powers of two, so a flood leaves a trace without filling the log. `nth` counts from 1.
bool worth_warning(std::uint64_t nth);

class ConnectionCaps {
 public:
  enum class Over { Server, Address, Device, Process };
  struct Refusal {
    Over over = Over::Server;
    std::size_t limit = 0;      // the cap that was full
    std::uint64_t refused = 0;  // refusals of this server so far, this one included
    bool warn = false;          // thinned: whether this refusal is worth a warning
  };

  // Holds one admitted connection's place until destroyed (moved into the connection's task, so
  // the place is freed however that task ends).
  class Slot {
   public:
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConnectionCaps;
    struct State;
    Slot(std::shared_ptr<State> state, std::optional<std::string> key, std::optional<std::string> device_key,
         platform::DescriptorBudget::Place place);
    std::shared_ptr<State> state_;
    std::optional<std::string> key_;
    std::optional<std::string> device_key_;
    std::optional<platform::DescriptorBudget::Place> place_;
  };

  // 1,024 per server, 64 per address, 256 link-local per device, within the process's budget.
  ConnectionCaps();
  // `budget` outlives the caps and every slot.
  ConnectionCaps(std::size_t per_server, std::size_t per_address,
                 platform::DescriptorBudget* budget = &platform::DescriptorBudget::process(),
                 std::size_t per_device = kMaxLinkLocalConnectionsPerDevice);

  // A place for a connection from `remote` (counted under its address key), or for one without a
  // remote address (a local socket: only the server's cap applies); a refusal when a cap is full.
  std::expected<Slot, Refusal> admit(std::optional<platform::IpAddr> remote);
  // The same with the peer's scope, so link-local peers of different devices count apart.
  std::expected<Slot, Refusal> admit(const platform::SocketAddr& remote);
  // The same for a remote peer named by text (an I2P destination).
  std::expected<Slot, Refusal> admit_named(std::string remote);

  std::size_t per_server() const;
  std::size_t open() const;
  std::size_t open_from(const platform::IpAddr& remote) const;
  std::size_t open_from(const platform::SocketAddr& remote) const;

  // Logs a refusal when it is worth a warning: "<server kind>: refusing connection over a cap".
  static void warn_refused(std::string_view server_kind, std::string_view name, std::string_view peer,
                           const Refusal& refusal);

 private:
  std::expected<Slot, Refusal> admit_key(std::optional<std::string> key, std::optional<std::string> device_key);

  std::shared_ptr<Slot::State> state_;
};

// A connection's place shared by every task that holds a part of its descriptor (the read and the
// write half): it is freed when the last of them ends, which is when the descriptor closes, so a
// write stuck on a peer that never reads still counts against the caps.
using SharedSlot = std::shared_ptr<ConnectionCaps::Slot>;
SharedSlot share_slot(std::optional<ConnectionCaps::Slot> slot);
// Runs `loop` holding a share of the connection's place until it ends.
asio::awaitable<void> holding(SharedSlot slot, asio::awaitable<void> loop);

}  // namespace cvn::interface
