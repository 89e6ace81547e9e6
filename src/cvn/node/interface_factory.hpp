// The interface factory: one `[interfaces]` subsection in, one typed interface configuration (or
// the first problem) out, plus the options every interface kind shares. A pure translation: it
// opens and starts nothing. Owned by cvn_node; start-up and the spawner consume its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/interface/auto_interface.hpp"
#include "cvn/interface/fast_flap.hpp"
#include "cvn/interface/ferrox.hpp"
#include "cvn/interface/pipe.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/interface/udp.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/config/config.hpp"
#include "cvn/transport/ingress.hpp"

namespace cvn::node {

class InterfaceFactoryError {
 public:
  struct UnknownType {
    std::string type;
    friend bool operator==(const UnknownType&, const UnknownType&) = default;
  };
  struct MissingField {
    std::string name;   // the interface
    std::string field;  // the bare key
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  struct InvalidValue {
    std::string field;  // "<interface>.<key>", or the bare key for the common options
    std::string message;
    friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
  };
  // Not a failure: the interface is skipped.
  struct Disabled {
    std::string text;
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  using Variant = std::variant<UnknownType, MissingField, InvalidValue, Disabled>;

  InterfaceFactoryError(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  std::string message() const;
  friend bool operator==(const InterfaceFactoryError&, const InterfaceFactoryError&) = default;

 private:
  Variant v_;
};

// The radio modem's settings as configured. Besides what the modem takes, it keeps the USB
// identifiers and serial number the spawner uses to find the modem's port.
struct FerroxInterfaceConfig {
  std::optional<std::uint64_t> id_interval;
  std::string name;
  std::string port;
  std::optional<std::string> usb_serial_number;
  std::optional<std::string> id_callsign;
  std::optional<float> airtime_limit_short;  // percent
  std::optional<float> airtime_limit_long;   // percent
  std::optional<std::uint16_t> usb_vendor_id;
  std::optional<std::uint16_t> usb_product_id;
  std::uint32_t speed = 115'200;
  std::uint32_t frequency = 0;  // Hz
  std::uint32_t bandwidth = 0;  // Hz
  bool flow_control = false;
  interface::InterfaceMode mode = interface::InterfaceMode::Full;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::int8_t txpower = 0;  // dBm

  // The modem's own settings record, refused with the key of the first value it rejects.
  std::expected<interface::FerroxConfig, InterfaceFactoryError> to_ferrox_config() const;
};

// One radio of a multi-port modem, read from a subsection of the modem's subsection.
struct FerroxSubInterfaceConfig {
  std::string name;
  std::optional<float> airtime_limit_short;
  std::optional<float> airtime_limit_long;
  std::uint32_t frequency = 0;
  std::uint32_t bandwidth = 0;
  bool enabled = true;  // disabled ones are left out of the list
  bool flow_control = false;
  bool outgoing = true;
  interface::InterfaceMode mode = interface::InterfaceMode::Full;
  std::uint8_t spreading_factor = 0;
  std::uint8_t coding_rate = 0;
  std::uint8_t txpower = 0;
  std::uint8_t vport = 0;
};

// One configured interface.
struct InterfaceConfig {
  struct TcpClient {
    interface::TcpClientConfig config;
  };
  struct TcpServer {
    interface::TcpServerConfig config;
  };
  struct Udp {
    interface::UdpInterfaceConfig config;
  };
  struct Auto {
    interface::AutoInterfaceConfig config;  // `bitrate` holds configured_bitrate
  };
  // A client of a shared instance reached on this port; the spawner turns it into a socket.
  struct Local {
    std::string name;
    std::uint16_t port = 37428;
    interface::InterfaceMode mode = interface::InterfaceMode::Full;
  };
  // One client per peer destination, and a server when connectable; the spawner splits it.
  struct I2P {
    std::string name;
    std::vector<std::string> peers;
    std::string i2p_sam_host = "127.0.0.1";
    std::uint16_t i2p_sam_port = 7656;
    bool connectable = false;
    interface::InterfaceMode mode = interface::InterfaceMode::Full;
  };
  struct Pipe {
    interface::PipeInterfaceConfig config;
  };
  // Holds both roles' settings; the spawner decides between listening and connecting.
  struct Backbone {
    std::optional<std::uint64_t> max_reconnect_tries;
    std::string name;
    std::optional<std::string> listen_on;
    std::optional<std::string> target_host;
    std::optional<std::string> device;
    interface::FastFlapSettings fast_flap;
    std::uint64_t connect_timeout = 5;  // seconds
    std::uint16_t port = 0;
    bool prefer_ipv6 = false;
    bool i2p_tunneled = false;
    interface::InterfaceMode mode = interface::InterfaceMode::Full;
  };
  struct Serial {
    std::string name;
    std::string port;
    std::string parity = "N";
    std::uint32_t speed = 9600;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
    interface::InterfaceMode mode = interface::InterfaceMode::Full;
  };
  // Timings in milliseconds; the spawner converts them to the controller's tens.
  struct Kiss {
    std::optional<std::uint64_t> id_interval;  // seconds
    std::string name;
    std::string port;
    std::string parity = "N";
    std::optional<std::string> id_callsign;
    std::uint32_t speed = 9600;
    std::uint32_t preamble = 350;
    std::uint32_t txtail = 20;
    std::uint32_t slottime = 20;
    bool flow_control = false;
    interface::InterfaceMode mode = interface::InterfaceMode::Full;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
    std::uint8_t persistence = 64;
  };
  // Timings in milliseconds, held at the widths the AX.25 settings carry.
  struct Ax25Kiss {
    std::string name;
    std::string port;
    std::string parity = "N";
    std::string callsign;  // as written; the spawn checks it
    std::uint32_t speed = 9600;
    std::uint16_t preamble = 350;
    std::uint16_t txtail = 20;
    std::uint16_t slottime = 20;
    std::uint8_t persistence = 64;
    bool flow_control = false;
    interface::InterfaceMode mode = interface::InterfaceMode::Full;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 1;
    std::uint8_t ssid = 0;
  };
  struct Ferrox {
    FerroxInterfaceConfig config;
  };
  struct FerroxMulti {
    std::optional<std::uint64_t> id_interval;
    std::string name;
    std::string port;
    std::vector<FerroxSubInterfaceConfig> subinterfaces;  // by virtual port, ascending
    std::optional<std::string> id_callsign;
    std::uint32_t speed = 115'200;
    bool flow_control = false;
    interface::InterfaceMode mode = interface::InterfaceMode::Full;
  };
  using Variant = std::variant<TcpClient, TcpServer, Udp, Auto, Local, I2P, Pipe, Backbone, Serial, Kiss, Ax25Kiss,
                               Ferrox, FerroxMulti>;

  Variant value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  const std::string& name() const;
  interface::InterfaceMode mode() const;
};

// The options every interface kind shares. `try_from_section` leaves the kind's default access
// code size at 8; start-up sets each kind's own.
struct InterfacePostInit {
  std::optional<std::uint64_t> bitrate;
  std::optional<double> announce_cap;  // a fraction in (0, 1]; the key is in percent
  std::optional<std::uint64_t> announce_rate_target;
  std::optional<std::uint64_t> announce_rate_penalty;
  std::optional<std::size_t> ifac_size;  // bytes
  transport::IngressOverrides ingress_overrides;
  std::optional<std::string> network_name;
  std::optional<std::string> passphrase;
  std::optional<std::uint32_t> announce_rate_grace;
  std::size_t default_ifac_size = 8;
  bool outgoing = true;
  bool ingress_control = true;
  bool recursive_prs = false;
  bool announces_from_internal = true;

  // An empty section gives every default.
  static std::expected<InterfacePostInit, InterfaceFactoryError> try_from_section(const config::ConfigSection& section);
};

// The whole translation of one subsection named `name`.
std::expected<InterfaceConfig, InterfaceFactoryError> synthesize_interface(std::string_view name,
                                                                           const config::ConfigSection& section);

// The access code size range, and for a TCP client with a fixed MTU that it fits the wire budget.
std::expected<void, InterfaceFactoryError> validate_config_capacity(const InterfaceConfig& config,
                                                                    const InterfacePostInit& post_init);

namespace interface_factory {

using Result = std::expected<InterfaceConfig, InterfaceFactoryError>;

// Shared value readers; `name` qualifies the field of their errors as "<name>.<key>". A port key
// that is there but holds no number is an invalid value, never an absent port.
std::expected<std::optional<std::uint16_t>, InterfaceFactoryError> parse_port_opt(std::string_view name,
                                                                                  std::string_view key,
                                                                                  const config::ConfigSection& section);
std::expected<std::optional<std::uint16_t>, InterfaceFactoryError> parse_optional_u16(std::string_view name,
                                                                                      const config::ConfigSection& section,
                                                                                      std::string_view key);
// A time whose key is in units of `unit_seconds` (1 for seconds, 60 for minutes), rounded to the
// nanosecond; beyond the largest duration it saturates.
std::expected<platform::Duration, InterfaceFactoryError> parse_duration_strict(std::string_view name,
                                                                               std::string_view key,
                                                                               const config::ConfigSection& section,
                                                                               double unit_seconds,
                                                                               std::uint64_t default_seconds);
// 1 to 7 for the mode names (any letter case, no trimming); 0 for anything else.
std::uint8_t parse_interface_mode(std::string_view text);

// The IP kind readers, given the mode `synthesize_interface` chose.
Result synthesize_tcp_client(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_tcp_server(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_udp(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_auto(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_pipe(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_local(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_i2p(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_backbone(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);

// The serial-line and radio-modem kind readers.
Result synthesize_serial(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_kiss_serial(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_ax25kiss(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_ferrox(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_ferrox_multi(std::string_view name, const config::ConfigSection& section, interface::InterfaceMode mode);

// The radio value readers of the modem kind. The first key of `keys` that holds one text, with
// the key's name; `MissingField` with the first key when none does.
std::expected<std::pair<std::string, std::string>, InterfaceFactoryError> required_ferrox_scalar(
    std::string_view name, const config::ConfigSection& section, std::span<const std::string_view> keys);
// That text as a number no wider than `max` (unsigned) or within `min`..`max` (signed).
std::expected<std::uint64_t, InterfaceFactoryError> parse_required_ferrox_unsigned(
    std::string_view name, const config::ConfigSection& section, std::span<const std::string_view> keys, std::uint64_t max);
std::expected<std::int64_t, InterfaceFactoryError> parse_required_ferrox_signed(std::string_view name,
                                                                                const config::ConfigSection& section,
                                                                                std::span<const std::string_view> keys,
                                                                                std::int64_t min, std::int64_t max);
// The inclusive range check of one value; `field` is already qualified.
std::expected<void, InterfaceFactoryError> validate_parsed_ferrox_integer(std::string field, std::int64_t value,
                                                                          std::int64_t min, std::int64_t max);
// An optional percentage in 0..=100 under `primary`, else under `alternative`.
std::expected<std::optional<float>, InterfaceFactoryError> parse_generic_ferrox_airtime_value(
    std::string_view name, const config::ConfigSection& section, std::string_view primary, std::string_view alternative);

}  // namespace interface_factory

}  // namespace cvn::node
