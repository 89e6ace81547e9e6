// The KISS interface: the controller's set-up, the station-ID beacon and the spawn.
#include "cvn/interface/kiss_iface.hpp"

#include <algorithm>
#include <utility>

#include "cvn/interface/kiss.hpp"
#include "cvn/interface/kiss_line.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::interface::kiss_iface {

namespace {

constexpr std::size_t kBeaconPayload = 15;
// Longer intervals are taken as this (about 31 years), so the interval fits the clock's durations.
constexpr std::uint64_t kLongestBeaconInterval = 1'000'000'000;

}  // namespace

Bytes beacon_frame_payload(ByteSpan callsign) {
  Bytes out(callsign.begin(), callsign.end());
  // Padding only lengthens: a callsign of 6 bytes gets 9 zero bytes, while one of 15 bytes or more
  // goes out uncut.
  if (out.size() < kBeaconPayload) out.resize(kBeaconPayload, 0x00);
  return out;
}

Bytes build_kiss_init(const KissInterfaceConfig& config) {
  Bytes out;
  const std::pair<std::uint8_t, std::optional<std::uint8_t>> frames[] = {
      {0x01, config.preamble}, {0x02, config.persistence}, {0x03, config.slottime}, {0x04, config.txtail}};
  for (const auto& [command, value] : frames) {
    if (!value) continue;
    const std::uint8_t v = *value;
    // The value is escaped like any payload, so a preamble of 0xC0 is sent as C0 01 DB DC C0.
    kiss::frame_with_command_into(command, ByteSpan(&v, 1), out);
  }
  return out;
}

// The writer that start leaves running keeps the clock by reference, so the clock must outlive the
// interface and not just this call.
asio::awaitable<std::expected<InterfaceHandle, InterfaceError>> spawn_kiss_interface(
    KissInterfaceConfig config, transport::TransportMessageSender transport, std::uint64_t interface_id,
    const platform::Clock& clock) {
  const SerialParams params{config.data_bits, config.parity, config.stop_bits};
  auto port = platform::SerialPort::open(config.port, serial::port_settings(config.speed, params));
  if (!port) {
    co_return std::unexpected(InterfaceError(InterfaceError::SendFailed{"kiss serial open: " + port.error().description()}));
  }
  transport::InterfaceTransportSender sender(interface_id, std::move(transport));
  // Logged before the set-up is filled in, because the name is moved out of config there.
  platform::log::info("KISS interface opened",
                      {{"name", config.name}, {"port", config.port}, {"baud", std::to_string(config.speed)}});
  kiss_line::LineSetup setup;
  setup.flavour = kiss_line::Flavour::Kiss;
  setup.init = build_kiss_init(config);
  setup.name = std::move(config.name);
  setup.bitrate = config.speed;
  setup.mode = config.mode;
  setup.flow_control = config.flow_control;
  // The beacon needs both settings; with only one of them the interface runs without it. The
  // interval is capped before the cast to a signed type, so a huge unsigned value cannot turn into
  // a negative duration that would always be due.
  if (config.id_interval && config.id_callsign) {
    setup.beacon = kiss_line::Beacon{std::chrono::seconds(static_cast<std::int64_t>(
                                         std::min(*config.id_interval, kLongestBeaconInterval))),
                                     make_shared_bytes(beacon_frame_payload(*config.id_callsign))};
  }
  // The port, the set-up and the sender all change owner here; from now on start alone decides
  // when the line is closed.
  co_return co_await kiss_line::start(std::move(*port), std::move(setup), std::move(sender), clock);
}

}  // namespace cvn::interface::kiss_iface
