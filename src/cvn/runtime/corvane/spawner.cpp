// One configured interface to running tasks: build the kind's settings, call its spawn, wrap the
// handle. Nothing here waits except the kind's own spawn.
#include "cvn/runtime/corvane/spawner.hpp"

#include "cvn/interface/auto_interface.hpp"
#include "cvn/interface/backbone.hpp"
#include "cvn/interface/i2p.hpp"
#include "cvn/interface/local.hpp"
#include "cvn/interface/pipe.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/interface/udp.hpp"
#include "cvn/platform/utf8.hpp"

#include <type_traits>
#include <utility>

namespace cvn::runtime::corvane {

namespace {

// Gives the single-element list that a SpawnResult carries, with the second member of the element
// left empty. Branches call it directly when the kind's spawn returns a plain handle, so they have
// no error to turn into text.
SpawnResult one(interface::InterfaceHandle handle) {
  std::vector<OwnedInterfaceHandle> out;
  out.push_back(OwnedInterfaceHandle{std::move(handle), std::nullopt});
  return out;
}

// Error text is the prefix followed by the kind's own message, so a prefix has to bring its own ":
// " separator. The handle is moved out of the result on success.
SpawnResult wrap(std::expected<interface::InterfaceHandle, interface::InterfaceError> r, std::string_view prefix) {
  if (!r) return std::unexpected(std::string(prefix) + r.error().message());
  return one(std::move(*r));
}

// Valid text is copied unchanged. Otherwise each valid character is kept and each remaining byte
// is replaced: the bytes 'a', 0xFF, 'b' come out as "a", U+FFFD, "b".
std::string to_lossy_utf8(std::string_view bytes) {
  if (platform::utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t taken = 0;
    // The shortest length is tried first, so one round takes exactly one character, and four bytes
    // is the longest UTF-8 encoding. The second condition keeps the window inside the text near
    // its end.
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (platform::utf8::valid(bytes.substr(i, n))) {
        taken = n;
        break;
      }
    }
    // Advancing by one byte keeps the loop moving on bad input. A three-byte character cut off
    // after two bytes therefore gives two replacement characters, one for each byte.
    if (taken == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, taken));
      i += taken;
    }
  }
  return out;
}

}  // namespace

std::string local_socket_path(const std::filesystem::path& socket_dir, std::string_view name) {
  // The right-hand side begins with "corvanix_" and so is never absolute, which means the join
  // cannot discard socket_dir. "/run/x" and "main" give "/run/x/corvanix_main.sock".
  const std::filesystem::path joined = socket_dir / ("corvanix_" + std::string(name) + ".sock");
  return to_lossy_utf8(joined.native());
}

// The parameters taken by value live in the coroutine frame and stay valid across each co_await;
// the clock is only referenced and must outlive the call. One kind matches and its branch returns,
// which is why several branches can move the same sender or counter without using it twice.
asio::awaitable<SpawnResult> spawn_interface_with_ferrox_startup_options(
    InterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    interface::SharedCounter next_interface_id, interface::AcceptedSender accepted_interfaces,
    interface::SharedFlag transport_active, std::filesystem::path socket_dir, FerroxStartupOptions ferrox_startup_options,
    const platform::Clock& clock) {
  (void)ferrox_startup_options;  // only the radio-modem kinds read them
  (void)transport_active;        // the auto interface keeps no per-node transport state yet
  using C = InterfaceConfig;

  if (auto* v = std::get_if<C::TcpClient>(&config.value)) {
    co_return wrap(interface::tcp::spawn_tcp_client(v->config, interface_id, std::move(transport), clock),
                   "TCP client: ");
  }
  if (auto* v = std::get_if<C::TcpServer>(&config.value)) {
    // The counter and the accepted sender go to the listener because each connection it accepts
    // later needs an id and a way to be announced; interface_id stays the listener's own.
    auto r = co_await interface::tcp::spawn_tcp_server(v->config, std::move(next_interface_id), std::move(transport),
                                                       std::move(accepted_interfaces), interface_id, clock);
    co_return wrap(std::move(r), "TCP server: ");
  }
  if (auto* v = std::get_if<C::Udp>(&config.value)) {
    auto r = co_await interface::udp::spawn_udp_interface(v->config, interface_id, std::move(transport));
    co_return wrap(std::move(r), "UDP: ");
  }
  if (auto* v = std::get_if<C::Auto>(&config.value)) {
    // Settings are copied one by one, so a field that is missing from this list keeps what the
    // constructor gave it, whatever the configuration says.
    interface::AutoInterfaceConfig settings(v->config.name);
    settings.group_id = v->config.group_id;
    settings.devices = v->config.devices;
    settings.ignored_devices = v->config.ignored_devices;
    settings.discovery_port = v->config.discovery_port;
    settings.data_port = v->config.data_port;
    settings.discovery_scope = v->config.discovery_scope;
    settings.multicast_address_type = v->config.multicast_address_type;
    settings.bitrate = v->config.bitrate;
    settings.mode = v->config.mode;
    auto r = co_await interface::auto_interface::spawn_auto_interface(std::move(settings), interface_id,
                                                                      std::move(transport), clock);
    co_return wrap(std::move(r), "Auto: ");
  }
  if (auto* v = std::get_if<C::Local>(&config.value)) {
    // The path is worked out here because socket_dir comes from the caller and is not part of the
    // interface's configuration.
    interface::LocalClientConfig settings{local_socket_path(socket_dir, v->name), v->name};
    auto r = co_await interface::local::spawn_local_client(std::move(settings), std::move(transport), interface_id,
                                                           clock);
    co_return wrap(std::move(r), "Local: ");
  }
  if (auto* v = std::get_if<C::I2P>(&config.value)) {
    // connectable decides the role before the peers are looked at: a section with both becomes a
    // server, and its peers are not passed on.
    if (v->connectable) {
      interface::I2PServerConfig settings(v->name);
      settings.sam_host = v->i2p_sam_host;
      settings.sam_port = v->i2p_sam_port;
      settings.mode = v->mode;
      co_return one(interface::i2p::spawn_i2p_server(std::move(settings), interface_id, std::move(transport),
                                                     std::move(next_interface_id), std::move(accepted_interfaces),
                                                     clock));
    }
    // This test has to come before front(), which is undefined on an empty vector. The client is
    // given the first peer in the list.
    if (v->peers.empty()) co_return std::unexpected("I2PInterface '" + v->name + "': requires 'connectable' or 'peers'");
    interface::I2PClientConfig settings(v->name, v->peers.front());
    settings.sam_host = v->i2p_sam_host;
    settings.sam_port = v->i2p_sam_port;
    settings.mode = v->mode;
    co_return one(interface::i2p::spawn_i2p_client(std::move(settings), interface_id, std::move(transport), clock));
  }
  if (auto* v = std::get_if<C::Pipe>(&config.value)) {
    co_return one(interface::pipe::spawn_pipe_interface(v->config, std::move(transport), interface_id, clock));
  }
  if (auto* v = std::get_if<C::Backbone>(&config.value)) {
    // The presence of a target host picks the role: with one this end dials out, without one it
    // listens.
    if (v->target_host) {
      interface::BackboneClientConfig settings(v->name, *v->target_host, v->port);
      settings.max_reconnect_tries = v->max_reconnect_tries;
      settings.connect_timeout = v->connect_timeout;
      settings.prefer_ipv6 = v->prefer_ipv6;
      settings.mode = v->mode;
      co_return one(interface::backbone::spawn_backbone_client(std::move(settings), interface_id, std::move(transport),
                                                               clock));
    }
    // With no listen_on the server binds to all IPv4 addresses. The fast-flapping limits are
    // handed over in this branch alone, so they have no effect on a client.
    interface::BackboneServerConfig settings(v->name, v->listen_on.value_or("0.0.0.0"), v->port);
    settings.device = v->device;
    settings.prefer_ipv6 = v->prefer_ipv6;
    settings.block_fast_flapping = v->fast_flap.block_fast_flapping;
    settings.fast_flapping_threshold = v->fast_flap.fast_flapping_threshold;
    settings.fast_flapping_grace = v->fast_flap.fast_flapping_grace;
    settings.fast_flapping_block_time = v->fast_flap.fast_flapping_block_time;
    settings.mode = v->mode;
    auto r = co_await interface::backbone::spawn_backbone_server(std::move(settings), interface_id,
                                                                 std::move(next_interface_id), std::move(transport),
                                                                 std::move(accepted_interfaces), clock);
    co_return wrap(std::move(r), "Backbone server: ");
  }
  co_return std::unexpected("unsupported interface kind: " + config.name());  // no other variant exists yet
}

}  // namespace cvn::runtime::corvane
