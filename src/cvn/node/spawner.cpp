// One configured interface to running tasks: build the kind's settings, call its spawn, wrap the
// handle. Nothing here waits except the kind's own spawn.
#include "cvn/node/spawner.hpp"

#include "cvn/interface/auto_interface.hpp"
#include "cvn/interface/backbone.hpp"
#include "cvn/interface/i2p.hpp"
#include "cvn/interface/local.hpp"
#include "cvn/interface/pipe.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/interface/udp.hpp"
#include "cvn/platform/utf8.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace cvn::node {

namespace {

// Wraps a single handle as a successful result. push_back moves the handle in, where an
// initializer list would copy it. The nullopt is the driver slot, which only the Ferrox branch
// below fills.
SpawnResult one(interface::InterfaceHandle handle) {
  std::vector<OwnedInterfaceHandle> out;
  out.push_back(OwnedInterfaceHandle{std::move(handle), std::nullopt});
  return out;
}

// A handle goes on through one(); an error becomes the prefix plus its message, so "port in use"
// under "UDP: " reads "UDP: port in use". The prefix must bring its own colon and space.
SpawnResult wrap(std::expected<interface::InterfaceHandle, interface::InterfaceError> r, std::string_view prefix) {
  if (!r) return std::unexpected(std::string(prefix) + r.error().message());
  return one(std::move(*r));
}

// Valid text is copied unchanged. Otherwise the loop keeps each valid character and puts U+FFFD
// for each byte that starts none: the bytes 61 FF 62 become "a", U+FFFD, "b". A sequence cut short
// gives one mark per byte, so E2 82 at the end yields two.
std::string to_lossy_utf8(std::string_view bytes) {
  if (platform::utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t taken = 0;
    // A UTF-8 character takes one to four bytes. Trying the shortest length first makes taken
    // cover exactly one character; zero means that none starts at i.
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (platform::utf8::valid(bytes.substr(i, n))) {
        taken = n;
        break;
      }
    }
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

// Absent and empty stay distinct: no text gives nullopt, while an empty string gives a present but
// empty Bytes. The characters are copied as they are, without an encoding check.
std::optional<Bytes> callsign_bytes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

// Integer division rounds down, so 355 gives 35 and 9 gives 0. The cap must come before the
// narrowing cast: 2560 gives 256, which would otherwise wrap to 0 and turn a long delay into none.
std::uint8_t tens_of_ms(std::uint32_t milliseconds) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(milliseconds / 10, 255)); }

}  // namespace

interface::SerialConfig serial_settings(const InterfaceConfig::Serial& c) {
  interface::SerialConfig out(c.name, c.port);
  out.speed = c.speed;
  const interface::SerialParams params = interface::serial::serial_params_from(c.data_bits, c.parity, c.stop_bits);
  out.data_bits = params.data_bits;
  out.parity = params.parity;
  out.stop_bits = params.stop_bits;
  out.mode = c.mode;
  return out;
}

interface::KissInterfaceConfig kiss_settings(const InterfaceConfig::Kiss& c) {
  interface::KissInterfaceConfig out(c.name, c.port, c.speed);
  out.mode = c.mode;
  out.flow_control = c.flow_control;
  const interface::SerialParams params = interface::serial::serial_params_from(c.data_bits, c.parity, c.stop_bits);
  out.data_bits = params.data_bits;
  out.parity = params.parity;
  out.stop_bits = params.stop_bits;
  out.preamble = tens_of_ms(c.preamble);
  out.txtail = tens_of_ms(c.txtail);
  out.slottime = tens_of_ms(c.slottime);
  out.persistence = c.persistence;
  out.id_interval = c.id_interval;
  out.id_callsign = callsign_bytes(c.id_callsign);
  return out;
}

// Line parameters and timings are copied straight across. The times must not go through tens_of_ms
// as in kiss_settings: this config takes milliseconds, so a preamble of 350 stays 350.
interface::AX25KISSConfig ax25kiss_settings(const InterfaceConfig::Ax25Kiss& c) {
  interface::AX25KISSConfig out(c.name, c.port, c.callsign, c.ssid);
  out.speed = c.speed;
  out.parity = c.parity;
  out.data_bits = c.data_bits;
  out.stop_bits = c.stop_bits;
  out.preamble = c.preamble;
  out.txtail = c.txtail;
  out.slottime = c.slottime;
  out.persistence = c.persistence;
  out.flow_control = c.flow_control;
  out.mode = c.mode;
  return out;
}

interface::FerroxMultiConfig ferrox_multi_settings(const InterfaceConfig::FerroxMulti& c) {
  interface::FerroxMultiConfig out(c.name, c.port);
  out.speed = c.speed;
  out.flow_control = c.flow_control;
  out.id_interval = c.id_interval;
  out.id_callsign = callsign_bytes(c.id_callsign);
  // Each configured radio becomes one entry, in the same order and with none dropped. The spawn
  // branch below relies on this count to draw one id per radio.
  for (const FerroxSubInterfaceConfig& sub : c.subinterfaces) {
    interface::SubInterfaceConfig radio(sub.name, sub.vport, sub.frequency);
    radio.bandwidth = sub.bandwidth;
    radio.spreading_factor = sub.spreading_factor;
    radio.coding_rate = sub.coding_rate;
    radio.tx_power = sub.txpower;
    radio.airtime_limit_short = sub.airtime_limit_short;
    radio.airtime_limit_long = sub.airtime_limit_long;
    radio.flow_control = sub.flow_control;
    radio.outgoing = sub.outgoing;
    radio.mode = sub.mode;
    out.subinterfaces.push_back(std::move(radio));
  }
  return out;
}

std::string local_socket_path(const std::filesystem::path& socket_dir, std::string_view name) {
  // The fixed "corvanix_" prefix keeps the right-hand side relative. The path operator / discards
  // its left side when the right one is absolute, so a bare name starting with a slash would
  // replace socket_dir.
  const std::filesystem::path joined = socket_dir / ("corvanix_" + std::string(name) + ".sock");
  return to_lossy_utf8(joined.native());
}

// Each matching branch ends in co_return, so what one branch moves from is never used by another.
// Parameters taken by value live in the coroutine frame, which keeps v, a pointer into config,
// valid across each co_await. clock is only a reference, so its owner must keep it alive at least
// until this coroutine ends.
asio::awaitable<SpawnResult> spawn_interface_with_ferrox_startup_options(
    InterfaceConfig config, std::uint64_t interface_id, transport::TransportMessageSender transport,
    interface::SharedCounter next_interface_id, interface::AcceptedSender accepted_interfaces,
    interface::SharedFlag transport_active, std::filesystem::path socket_dir, FerroxStartupOptions ferrox_startup_options,
    const platform::Clock& clock) {
  (void)transport_active;        // the auto interface keeps no per-node transport state yet
  using C = InterfaceConfig;

  if (auto* v = std::get_if<C::TcpClient>(&config.value)) {
    co_return wrap(interface::tcp::spawn_tcp_client(v->config, interface_id, std::move(transport), clock),
                   "TCP client: ");
  }
  if (auto* v = std::get_if<C::TcpServer>(&config.value)) {
    auto r = co_await interface::tcp::spawn_tcp_server(v->config, std::move(next_interface_id), std::move(transport),
                                                       std::move(accepted_interfaces), interface_id, clock);
    co_return wrap(std::move(r), "TCP server: ");
  }
  if (auto* v = std::get_if<C::Udp>(&config.value)) {
    auto r = co_await interface::udp::spawn_udp_interface(v->config, interface_id, std::move(transport));
    co_return wrap(std::move(r), "UDP: ");
  }
  if (auto* v = std::get_if<C::Auto>(&config.value)) {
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
    interface::LocalClientConfig settings{local_socket_path(socket_dir, v->name), v->name};
    auto r = co_await interface::local::spawn_local_client(std::move(settings), std::move(transport), interface_id,
                                                           clock);
    co_return wrap(std::move(r), "Local: ");
  }
  if (auto* v = std::get_if<C::I2P>(&config.value)) {
    // connectable decides the role and wins over peers: with both set, the server is spawned and
    // peers is not read.
    if (v->connectable) {
      interface::I2PServerConfig settings(v->name);
      settings.sam_host = v->i2p_sam_host;
      settings.sam_port = v->i2p_sam_port;
      settings.mode = v->mode;
      // This spawn returns a bare handle rather than an expected, so one() is enough and there is
      // no error to prefix. The I2P client, pipe and backbone client below work the same way.
      co_return one(interface::i2p::spawn_i2p_server(std::move(settings), interface_id, std::move(transport),
                                                     std::move(next_interface_id), std::move(accepted_interfaces),
                                                     clock));
    }
    // Must come before front() below, which is undefined on an empty vector. Only the first peer
    // is handed to the client.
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
    // A target host makes this a client, its absence a server. The single port field goes to
    // whichever of the two is built.
    if (v->target_host) {
      interface::BackboneClientConfig settings(v->name, *v->target_host, v->port);
      settings.max_reconnect_tries = v->max_reconnect_tries;
      settings.connect_timeout = v->connect_timeout;
      settings.prefer_ipv6 = v->prefer_ipv6;
      settings.mode = v->mode;
      co_return one(interface::backbone::spawn_backbone_client(std::move(settings), interface_id, std::move(transport),
                                                               clock));
    }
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
  if (auto* v = std::get_if<C::Serial>(&config.value)) {
    auto r = co_await interface::serial::spawn_serial_interface(serial_settings(*v), std::move(transport), interface_id,
                                                                clock);
    co_return wrap(std::move(r), "Serial: ");
  }
  if (auto* v = std::get_if<C::Kiss>(&config.value)) {
    auto r = co_await interface::kiss_iface::spawn_kiss_interface(kiss_settings(*v), std::move(transport), interface_id,
                                                                  clock);
    co_return wrap(std::move(r), "KISS: ");
  }
  if (auto* v = std::get_if<C::Ax25Kiss>(&config.value)) {
    auto r =
        co_await interface::ax25kiss::spawn_ax25kiss_interface(ax25kiss_settings(*v), std::move(transport), interface_id,
                                                               clock);
    co_return wrap(std::move(r), "AX25KISS: ");
  }
  if (auto* v = std::get_if<C::Ferrox>(&config.value)) {
    auto settings = v->config.to_ferrox_config();
    // A config that cannot be converted ends here, before the spawn is called, so there is no task
    // to stop.
    if (!settings) co_return std::unexpected("Ferrox: " + settings.error().message());
    auto r = co_await interface::ferrox::spawn_ferrox_interface_with_driver_and_options(
        std::move(*settings), std::move(transport), interface_id, ferrox_startup_options);
    if (!r) co_return std::unexpected("Ferrox: " + r.error().message());
    std::vector<OwnedInterfaceHandle> out;
    // This kind's spawn yields a driver besides the handle. Both travel in one entry, so whoever
    // takes the result owns the driver too.
    out.push_back(OwnedInterfaceHandle{std::move(r->handle), std::move(r->driver)});
    co_return out;
  }
  if (auto* v = std::get_if<C::FerroxMulti>(&config.value)) {
    // ids below starts out holding interface_id, so an empty list would pair one id with no radio.
    if (v->subinterfaces.empty()) {
      co_return std::unexpected("FerroxMultiInterface '" + v->name + "': no sub-interfaces configured");
    }
    interface::FerroxMultiConfig settings = ferrox_multi_settings(*v);
    // Ids drawn here stay drawn when the spawn fails; an accept loop may draw between them.
    std::vector<std::uint64_t> ids{interface_id};
    // The first radio takes the caller's id, hence the start at 1. Three radios spawned as 7 get 7
    // and two drawn ids, not necessarily 8 and 9. size() has to be read before settings is moved
    // into the spawn.
    for (std::size_t i = 1; i < settings.subinterfaces.size(); ++i) ids.push_back(interface::next_interface_id(next_interface_id));
    auto r = co_await interface::ferrox_multi::spawn_ferrox_multi_interface(std::move(settings), std::move(ids),
                                                                            std::move(transport));
    if (!r) co_return std::unexpected("FerroxMulti: " + r.error().message());
    std::vector<OwnedInterfaceHandle> out;
    for (interface::InterfaceHandle& handle : *r) out.push_back(OwnedInterfaceHandle{std::move(handle), std::nullopt});
    co_return out;
  }
  // A kind added to the variant without a branch above still compiles and ends here at run time,
  // since get_if forces no exhaustive check.
  co_return std::unexpected("unsupported interface kind: " + config.name());
}

}  // namespace cvn::node
