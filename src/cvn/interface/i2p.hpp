// I2P interfaces through a router's SAM bridge (the exchange itself is in `sam`): a client that
// keeps one stream to a peer destination, and a server whose accepted streams become child
// interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/interface/reconnect_schedule.hpp"
#include "cvn/interface/sam.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/async_fd.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

struct I2PClientConfig {
  std::string name;
  std::string sam_host = "127.0.0.1";
  std::uint16_t sam_port = 7656;
  std::string peer_destination;
  std::optional<std::uint64_t> max_reconnect_tries;
  std::uint64_t base_reconnect_delay = 15;  // seconds
  InterfaceMode mode = InterfaceMode::Full;

  I2PClientConfig(std::string name_, std::string peer) : name(std::move(name_)), peer_destination(std::move(peer)) {}
};

struct I2PServerConfig {
  std::string name;
  std::string sam_host = "127.0.0.1";
  std::uint16_t sam_port = 7656;
  std::optional<std::string> session_destination;  // none: a throw-away destination
  std::uint64_t session_recreate_wait = 15;       // seconds
  InterfaceMode mode = InterfaceMode::Full;

  explicit I2PServerConfig(std::string name_) : name(std::move(name_)) {}
};

namespace i2p {

inline constexpr std::size_t kReadBuffer = 4096;
inline constexpr std::size_t kQueue = 256;
inline constexpr std::uint64_t kBitrate = 256'000;
inline constexpr std::uint32_t kConfiguredMtu = 500;
inline constexpr std::uint32_t kHardwareMtu = 1064;
inline constexpr std::uint64_t kMaxReconnectDelay = 300;

// The name part of an accepted peer: its destination up to 16 bytes, a longer one cut there
// (back to a character boundary) and marked with "...".
std::string peer_tag(std::string_view destination);

// Deframes the stream (starting with `initial`, bytes that came with the last bridge line) and
// hands every packet to the actor, until the stream or the actor's channel ends; leaves `online`
// false.
asio::awaitable<void> i2p_read_loop(Bytes initial, platform::StreamReadHalf read,
                                    transport::InterfaceTransportSender sender, std::uint64_t interface_id,
                                    SharedFlag online, SharedCounter rx_bytes);
// The client's writer of one connection: drops the packet and stops once `online` is false.
asio::awaitable<void> client_write_loop(OutboundReceiver queue, platform::StreamWriteHalf write, SharedFlag online,
                                        SharedCounter tx_bytes);

// Returns at once (inside a task of the runtime); the bridge is reached from the client's task,
// whose waits run on `clock`.
InterfaceHandle spawn_i2p_client(I2PClientConfig config, std::uint64_t interface_id,
                                 transport::TransportMessageSender transport,
                                 const platform::Clock& clock = platform::system_clock());

// Returns at once. The listening interface is `interface_id`; every accepted stream becomes a child
// with the next id of `child_ids`, naming `interface_id` as its parent, handed to `accepted`.
InterfaceHandle spawn_i2p_server(I2PServerConfig config, std::uint64_t interface_id,
                                 transport::TransportMessageSender transport,
                                 std::shared_ptr<std::atomic<std::uint64_t>> child_ids, AcceptedSender accepted,
                                 const platform::Clock& clock = platform::system_clock());

}  // namespace i2p

}  // namespace cvn::interface
