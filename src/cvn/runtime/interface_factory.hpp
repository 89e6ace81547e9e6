// The interface factory: one `[interfaces]` subsection in, one typed interface configuration (or
// the first problem) out, plus the options every interface kind shares. A pure translation: it
// opens and starts nothing. Owned by cvn_runtime; start-up and the spawner consume its records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/interface/auto_interface.hpp"
#include "cvn/interface/fast_flap.hpp"
#include "cvn/interface/pipe.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/interface/udp.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/runtime/config/config.hpp"
#include "cvn/transport/ingress.hpp"

namespace cvn::runtime {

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

// One configured interface. The serial and radio-modem kinds join as further variants with their
// readers; until then their type texts give `Disabled`.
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
  using Variant = std::variant<TcpClient, TcpServer, Udp, Auto, Local, I2P, Pipe, Backbone>;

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
  static std::expected<InterfacePostInit, InterfaceFactoryError> try_from_section(const ConfigSection& section);
};

// The whole translation of one subsection named `name`.
std::expected<InterfaceConfig, InterfaceFactoryError> synthesize_interface(std::string_view name,
                                                                           const ConfigSection& section);

// The access code size range, and for a TCP client with a fixed MTU that it fits the wire budget.
std::expected<void, InterfaceFactoryError> validate_config_capacity(const InterfaceConfig& config,
                                                                    const InterfacePostInit& post_init);

namespace interface_factory {

using Result = std::expected<InterfaceConfig, InterfaceFactoryError>;

// Shared value readers; `name` qualifies the field of their errors as "<name>.<key>".
std::expected<std::optional<std::uint16_t>, InterfaceFactoryError> parse_port_opt(std::string_view name,
                                                                                  std::string_view key,
                                                                                  const ConfigSection& section);
std::expected<std::optional<std::uint16_t>, InterfaceFactoryError> parse_optional_u16(std::string_view name,
                                                                                      const ConfigSection& section,
                                                                                      std::string_view key);
// A time whose key is in units of `unit_seconds` (1 for seconds, 60 for minutes), rounded to the
// nanosecond; beyond the largest duration it saturates.
std::expected<platform::Duration, InterfaceFactoryError> parse_duration_strict(std::string_view name,
                                                                               std::string_view key,
                                                                               const ConfigSection& section,
                                                                               double unit_seconds,
                                                                               std::uint64_t default_seconds);
// 1 to 7 for the mode names (any letter case, no trimming); 0 for anything else.
std::uint8_t parse_interface_mode(std::string_view text);

// The IP kind readers, given the mode `synthesize_interface` chose.
Result synthesize_tcp_client(std::string_view name, const ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_tcp_server(std::string_view name, const ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_udp(std::string_view name, const ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_auto(std::string_view name, const ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_pipe(std::string_view name, const ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_local(std::string_view name, const ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_i2p(std::string_view name, const ConfigSection& section, interface::InterfaceMode mode);
Result synthesize_backbone(std::string_view name, const ConfigSection& section, interface::InterfaceMode mode);

}  // namespace interface_factory

}  // namespace cvn::runtime
