// The local shared-instance socket: a Unix stream listener whose connections become child
// interfaces, and the reconnecting client other programs attach with. Packets are HDLC-framed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/async_fd.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

// Taken by both the server and the client. `socket_path` is an abstract name when its first byte is
// NUL, else a file-system path.
struct LocalClientConfig {
  std::string socket_path;
  std::string name;
};

namespace local {

inline constexpr std::uint64_t kListenerInterfaceId = 0;
inline constexpr std::size_t kOutboundQueue = 256;
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::uint64_t kBitrate = 1'000'000'000;
inline constexpr std::uint32_t kPacketMtu = 262144;
inline constexpr std::uint32_t kMtu = 524288;
inline constexpr std::chrono::seconds kReconnectWait{8};
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// The shared-instance packet socket of an instance: NUL, "cvn/", the instance name.
std::string shared_instance_socket_name(std::string_view instance_name);

// For logs: an abstract name as "\0" followed by the name proper; a path unchanged.
std::string display_socket_path(std::string_view socket_path);

// Binds a listening socket. A path is first claimed through its lock file (`socket_lock_path`),
// which the listener holds for its life; a path claimed by a live listener is "address in use".
// With the claim, a socket file at the path is a leftover of an ended listener and is removed;
// anything else at the path makes the bind fail.
asio::awaitable<std::expected<platform::UnixListener, platform::IoError>> bind_unix_listener(std::string socket_path);
// "<socket path>.lock": the file whose lock claims a socket path.
std::string socket_lock_path(std::string_view socket_path);

// Connects to the abstract name `name` (without its leading NUL).
asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_abstract_unix_stream(std::string name);

// Connects to a socket name as the client does: abstract when it starts with NUL, else a path.
asio::awaitable<std::expected<platform::UnixStream, platform::IoError>> connect_socket(std::string socket_path);

// The listener's own handle with the listener's id; nothing is ever sent through it.
InterfaceHandle server_listener_handle(std::string name, SharedFlag online, transport::InterfaceOutboundSender queue,
                                       platform::JoinHandle<void> task, transport::InterfaceOwner owner,
                                       std::uint64_t listener_id = kListenerInterfaceId);

// Starts the read and write tasks of one connected stream and returns its handle. With
// `announce_disconnect` the read task deregisters the interface when the connection ends. The
// server's place for the connection (`slot`) is held until both tasks have ended (the descriptor
// has closed).
InterfaceHandle wire_local_stream(std::uint64_t interface_id, std::string name,
                                  std::optional<std::uint64_t> parent_interface_id, platform::StreamReadHalf read,
                                  platform::StreamWriteHalf write, transport::TransportMessageSender transport,
                                  bool announce_disconnect,
                                  std::optional<ConnectionCaps::Slot> slot = std::nullopt);

// Binds before returning; each accepted connection becomes a child named "<name>/client_<id>" with
// the next id of `child_ids` and the listener (`listener_id`, which its handle carries too) as its
// parent, handed to `accepted`. The accept-error pause runs on `clock`. A runtime that registers
// the listener under an id of its own counter passes that id here, so the routing actor finds the
// children's parent and gives them the local-client role.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_local_server(
    LocalClientConfig config, std::shared_ptr<std::atomic<std::uint64_t>> child_ids,
    transport::TransportMessageSender transport, AcceptedSender accepted,
    const platform::Clock& clock = platform::system_clock(), std::uint64_t listener_id = kListenerInterfaceId);

// Connects before returning (a failed first connect is the error); afterwards the client task
// reconnects every 8 s on `clock` while the interface exists.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_local_client(
    LocalClientConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    const platform::Clock& clock = platform::system_clock());

}  // namespace local

}  // namespace cvn::interface
