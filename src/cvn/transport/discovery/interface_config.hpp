// What one discoverable interface announces about itself, derived at start-up from its
// `[interfaces]` subsection and read by the discovery announcer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cvn::transport::discovery {

inline constexpr std::uint64_t kDefaultDiscoveryAnnounceInterval = 21'600;  // seconds
inline constexpr std::uint32_t kDefaultDiscoveryStampValue = 16;

struct DiscoveryInterfaceConfig {
  std::string interface_type;
  std::string name;
  std::optional<std::string> reachable_on;
  std::optional<std::uint16_t> port;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> height;
  std::optional<std::uint64_t> frequency;  // Hz
  std::optional<std::uint64_t> bandwidth;  // Hz
  std::optional<std::uint8_t> sf;
  std::optional<std::uint8_t> cr;
  std::optional<std::uint16_t> channel;
  std::optional<std::string> modulation;
  // Only when the interface publishes its access code.
  std::optional<std::string> ifac_netname;
  std::optional<std::string> ifac_netkey;
  std::uint64_t announce_interval = kDefaultDiscoveryAnnounceInterval;  // seconds, at least 1
  std::uint32_t stamp_value = kDefaultDiscoveryStampValue;              // 0 to 255
  bool transport = false;
  bool encrypt = false;

  friend bool operator==(const DiscoveryInterfaceConfig&, const DiscoveryInterfaceConfig&) = default;
};

}  // namespace cvn::transport::discovery
