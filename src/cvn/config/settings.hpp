// The runtime settings record: the [corvane] and [logging] sections read once into typed fields
// with their defaults. Owned by cvn_config; start-up keeps it and the application handle copies it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cvn/crypto/secret.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/config/config.hpp"
#include "cvn/config/rpc_endpoint.hpp"
#include "cvn/transport/ingress.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::config {

enum class SharedInstanceType : std::uint8_t { Tcp = 0, Unix = 1 };

// The control RPC key: wiped when released, copied whole with the record that holds it.
class RpcKey {
 public:
  explicit RpcKey(ByteSpan bytes) : bytes_(bytes) {}
  RpcKey(const RpcKey& other) : bytes_(other.bytes_.span()) {}
  RpcKey& operator=(const RpcKey& other) {
    if (this != &other) bytes_ = crypto::SecretBytes(other.bytes_.span());
    return *this;
  }
  RpcKey(RpcKey&&) noexcept = default;
  RpcKey& operator=(RpcKey&&) noexcept = default;

  ByteSpan span() const { return bytes_.span(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  crypto::SecretBytes bytes_;
};

struct CorvaneConfig {
  bool share_instance = true;
  std::string instance_name = "default";
  std::uint16_t shared_instance_port = 37428;
  std::uint16_t instance_control_port = 37429;
  SharedInstanceType shared_instance_type = SharedInstanceType::Unix;
  bool enable_transport = false;
  bool static_transport_identity = false;
  bool local_hops_delta = false;
  bool respond_to_probes = false;
  bool use_implicit_proof = true;
  bool panic_on_interface_error = false;
  bool link_mtu_discovery = true;
  bool enable_remote_management = false;
  std::vector<wire::IdentityHash> remote_management_allowed;
  std::optional<RpcKey> rpc_key;
  std::optional<std::uint64_t> force_shared_instance_bitrate;  // bits per second
  std::optional<std::uint64_t> default_ar_target;              // never 0
  std::optional<std::uint64_t> default_ar_penalty;
  std::optional<std::uint32_t> default_ar_grace;
  transport::IngressOverrides ingress_overrides;  // ingress_control is never set here
  std::uint32_t loglevel = 4;                     // 0 to 7
  std::optional<std::filesystem::path> network_identity;
  bool discover_interfaces = false;
  std::uint64_t autoconnect_discovered_interfaces = 0;
  std::uint8_t required_discovery_value = 16;
  std::vector<wire::IdentityHash> interface_discovery_sources;
  std::vector<wire::IdentityHash> blackhole_sources;
  bool publish_blackhole = false;
  double blackhole_update_interval = 3600.0;  // seconds
  bool logtimestamps = true;
  std::vector<std::filesystem::path> bootstrap_configs;

  // Reads [corvane] and [logging]; the first key whose value does not convert is the error.
  static std::expected<CorvaneConfig, ConfigError> try_from_config(const Config& config);
  // For programs that cannot go on without settings: on failure writes
  // "valid Corvane configuration: <error>" to standard error and exits with a failure status.
  static CorvaneConfig from_config(const Config& config);

  SharedInstanceRpcEndpoint shared_rpc_endpoint() const;
};

// `loglevel` of [logging] as the settings record reads it: an integer held to 0..7; nullopt when
// the key is missing or not an integer. The log set-up reads the level through this too.
std::optional<std::uint32_t> configured_loglevel(const Config& config);
// `logtimestamps` of [logging]: false only for an explicit false.
bool configured_log_timestamps(const Config& config);

// A debug form of every field; the RPC key shows only whether it is set.
std::ostream& operator<<(std::ostream& os, const CorvaneConfig& config);

}  // namespace cvn::config
