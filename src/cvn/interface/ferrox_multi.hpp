// Settings of a multi-port Ferrox modem: one serial line, up to eleven radios each reached through
// its virtual port, every radio run as an interface of its own. Built by the interface spawner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

struct SubInterfaceConfig {
  SubInterfaceConfig(std::string name_, std::uint8_t vport_, std::uint32_t frequency_)
      : name(std::move(name_)), frequency(frequency_), vport(vport_) {}

  std::string name;
  std::optional<float> airtime_limit_short;  // percent
  std::optional<float> airtime_limit_long;   // percent
  std::uint32_t frequency;  // Hz; checked against the radio the modem reports for the port
  std::uint32_t bandwidth = 125'000;
  bool flow_control = false;
  bool outgoing = true;
  InterfaceMode mode = InterfaceMode::Full;
  std::uint8_t vport;
  std::uint8_t spreading_factor = 7;
  std::uint8_t coding_rate = 5;
  std::uint8_t tx_power = 14;  // dBm

  // The first bad value, as a text naming the value and this sub-interface.
  std::expected<void, std::string> validate() const;
};

struct FerroxMultiConfig {
  FerroxMultiConfig(std::string name_, std::string port_) : name(std::move(name_)), port(std::move(port_)) {}

  std::optional<std::uint64_t> id_interval;  // seconds
  std::string name;
  std::string port;  // serial device path
  std::vector<SubInterfaceConfig> subinterfaces;  // configuration order
  std::optional<Bytes> id_callsign;
  std::uint32_t speed = 115'200;
  bool flow_control = false;
};

namespace ferrox_multi {

inline constexpr std::uint8_t kMaxVirtualPort = 10;
inline constexpr std::size_t kMaxSubInterfaces = 11;

// Checks the sub-interface list against the ids (one per sub-interface, same order) and the
// settings of each sub-interface; **minimal** after that: opens no line yet and fails with
// `serial::kSerialMediaUnavailable`.
asio::awaitable<std::expected<std::vector<InterfaceHandle>, InterfaceError>> spawn_ferrox_multi_interface(
    FerroxMultiConfig config, std::vector<std::uint64_t> interface_ids, transport::TransportMessageSender transport);

}  // namespace ferrox_multi

}  // namespace cvn::interface
