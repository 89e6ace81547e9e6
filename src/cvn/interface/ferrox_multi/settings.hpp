// Settings of a multi-port Ferrox modem (one serial line, up to eleven radios each reached through
// its virtual port), the byte sequences the host sends it, and the start-up evidence its answers
// are folded into. No I/O: the start-up, the run time and the fuzz target share them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/interface/interface_mode.hpp"
#include "cvn/platform/bytes.hpp"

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
inline constexpr std::size_t kPortCount = kMaxVirtualPort + 1;
inline constexpr std::uint8_t kRadioTypeUnknown = 0xFF;
inline constexpr std::uint8_t kRequiredFirmwareMajor = 1;
inline constexpr std::uint8_t kRequiredFirmwareMinor = 74;
inline constexpr std::uint32_t kFrequencyTolerance = 100;  // Hz, either way

inline constexpr std::uint8_t kCmdSelectPort = 0x1F;
inline constexpr std::uint8_t kCmdInterfaceList = 0x71;
inline constexpr std::uint8_t kCmdReady = 0x0F;
inline constexpr std::uint8_t kCmdReset = 0x55;
inline constexpr std::uint8_t kResetMarker = 0xF8;
inline constexpr std::uint8_t kCmdHardwareError = 0x90;

struct RadioFamily {
  std::string_view name;
  std::uint32_t low;   // Hz, included
  std::uint32_t high;  // Hz, included
};

// The family of a radio type byte; nullopt for a byte the modem may not report.
std::optional<RadioFamily> radio_family(std::uint8_t radio_type);
// "radio initialisation", "radio transmission" or "unknown hardware", from a 0x90 payload.
std::string_view hardware_error_class(ByteSpan payload);
bool firmware_supported(std::uint8_t major, std::uint8_t minor);

// Five frames: detection, firmware, platform, MCU and the interface list (20 bytes).
Bytes build_detect_sequence();
// Selects `vport`, sets the radio, turns it on and repeats frequency, bandwidth and TX power.
Bytes build_subinterface_init(std::uint8_t vport, const SubInterfaceConfig& sub);
// The selection of `vport`, then the packet as a data frame.
Bytes build_subinterface_data_frame(std::uint8_t vport, ByteSpan packet);

struct PortEvidence {
  std::optional<std::uint32_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  std::optional<std::uint8_t> tx_power;
  std::optional<std::uint8_t> radio_state;
  bool online_confirmed = false;  // a TX power report came while the radio state was 1

  bool complete() const {
    return frequency && bandwidth && spreading_factor && coding_rate && tx_power && radio_state && online_confirmed;
  }
};

}  // namespace ferrox_multi

class StartupEvidence;

namespace ferrox_multi {

// The detection phase is over: detected, firmware known, a radio type for every configured port.
bool detection_complete(const StartupEvidence& evidence, const FerroxMultiConfig& config);
// After detection: the firmware, then each sub-interface's frequency against its port's family.
std::expected<void, std::string> check_detection(const StartupEvidence& evidence, const FerroxMultiConfig& config);
// After one sub-interface's evidence phase: what its port reported against its settings.
std::expected<void, std::string> check_subinterface(const PortEvidence& reported, const SubInterfaceConfig& sub);

}  // namespace ferrox_multi

// What the modem has answered during one start-up.
class StartupEvidence {
 public:
  StartupEvidence() { radio_types_.fill(ferrox_multi::kRadioTypeUnknown); }

  // Folds one received frame in; an error text ends the start-up.
  std::expected<void, std::string> apply_frame(std::uint8_t command, ByteSpan payload);
  // Forgets the port's reports and the selection, before that port is configured.
  void forget_port(std::uint8_t vport);

  const ferrox_multi::PortEvidence& port(std::uint8_t vport) const { return ports_.at(vport); }
  std::uint8_t radio_type(std::uint8_t vport) const { return radio_types_.at(vport); }
  std::optional<std::uint8_t> selected() const { return selected_; }
  bool detected() const { return detected_; }
  struct Firmware {
    std::uint8_t major;
    std::uint8_t minor;
  };
  std::optional<Firmware> firmware() const { return firmware_; }

 private:
  ferrox_multi::PortEvidence* selected_port();
  std::expected<void, std::string> apply_interface_list(ByteSpan payload);

  std::array<ferrox_multi::PortEvidence, ferrox_multi::kPortCount> ports_{};
  std::optional<std::uint8_t> selected_;
  bool detected_ = false;
  std::optional<Firmware> firmware_;
  std::array<std::uint8_t, ferrox_multi::kPortCount> radio_types_{};
};

}  // namespace cvn::interface
