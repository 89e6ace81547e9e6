// Bounds on the connections a listening server holds: a flood of connections, from one address or
// from many, is closed at accept instead of growing the daemon until it runs out of descriptors
// or memory. Also the address key remote peers are counted under, and the thinning of warnings a
// peer can trigger at will.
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

#include "cvn/platform/net.hpp"

namespace cvn::interface {

// Accepted connections one server holds at once.
inline constexpr std::size_t kMaxServerConnections = 1024;
// Accepted connections one server holds at once from one remote address key.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;

// The key a remote peer is counted under: an IPv4 address whole (also when it reaches an IPv6
// socket as an IPv4-mapped address), an IPv6 address by its /64, the block one host is given, so
// a peer rotating addresses inside its own block stays one key.
platform::IpAddr address_key(const platform::IpAddr& ip);

// For a warning a peer can trigger over and over: true for the first few occurrences, then only
// at powers of two, so a flood leaves a trace without filling the log. `nth` counts from 1.
bool worth_warning(std::uint64_t nth);

class ConnectionCaps {
 public:
  enum class Over { Server, Address };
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
    Slot(std::shared_ptr<State> state, std::optional<std::string> key);
    std::shared_ptr<State> state_;
    std::optional<std::string> key_;
  };

  ConnectionCaps(std::size_t per_server = kMaxServerConnections,
                 std::size_t per_address = kMaxConnectionsPerAddress);

  // A place for a connection from `remote` (counted under its address key), or for one without a
  // remote address (a local socket: only the server's cap applies); a refusal when a cap is full.
  std::expected<Slot, Refusal> admit(std::optional<platform::IpAddr> remote);
  // The same for a remote peer named by text (an I2P destination).
  std::expected<Slot, Refusal> admit_named(std::string remote);

  std::size_t open() const;
  std::size_t open_from(const platform::IpAddr& remote) const;

  // Logs a refusal when it is worth a warning: "<server kind>: refusing connection over a cap".
  static void warn_refused(std::string_view server_kind, std::string_view name, std::string_view peer,
                           const Refusal& refusal);

 private:
  std::expected<Slot, Refusal> admit_key(std::optional<std::string> key);

  std::shared_ptr<Slot::State> state_;
};

}  // namespace cvn::interface
