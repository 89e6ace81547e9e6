// The multi-port modem's settings checks, host sequences and start-up evidence.
#include "cvn/interface/ferrox_multi/settings.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cvn/interface/ferrox/config.hpp"
#include "cvn/interface/kiss.hpp"

namespace cvn::interface {

namespace {

// An unset limit is valid. A set one may be anything from 0 to 100 with both ends allowed, while
// NaN and infinity are refused.
bool valid_airtime(const std::optional<float>& limit) {
  return !limit || (!std::isnan(*limit) && *limit >= 0.0F && *limit <= 100.0F);
}

void put_frame(Bytes& out, std::uint8_t command, ByteSpan payload) { kiss::frame_with_command_into(command, payload, out); }

// Sends the value most significant byte first, the order read_u32 expects in the answers:
// 868100000 goes out as 33 BE 27 A0 before any KISS escaping.
void put_u32(Bytes& out, std::uint8_t command, std::uint32_t value) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  put_frame(out, command, ByteSpan(be, 4));
}

void put_u8(Bytes& out, std::uint8_t command, std::uint8_t value) { put_frame(out, command, ByteSpan(&value, 1)); }

// The limit travels as hundredths of a percent in two big-endian bytes, with any further fraction
// cut off: 12.5 becomes 1250, sent as 04 E2.
void put_airtime(Bytes& out, std::uint8_t command, float percent) {
  // The clamp keeps the conversion to 16 bits in range even when the caller has not run
  // validate().
  const double scaled = std::clamp(static_cast<double>(percent) * 100.0, 0.0, 65'535.0);
  const auto value = static_cast<std::uint16_t>(scaled);
  const std::uint8_t be[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  put_frame(out, command, ByteSpan(be, 2));
}

// Reads the first four bytes without a length check, so the caller must have checked the size;
// apply_frame does so through need(4, ...).
std::uint32_t read_u32(ByteSpan p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string malformed(std::string_view what) { return fmt::format("FerroxMulti returned malformed {} evidence", what); }

}  // namespace

// Stops at the first setting out of range and names it with the sub-interface. The frequency is
// not judged here because its range depends on the radio type the modem reports; check_detection
// compares the two later.
std::expected<void, std::string> SubInterfaceConfig::validate() const {
  const std::string of = " for sub-interface " + name;
  if (tx_power > 37) return std::unexpected("Invalid TX power " + std::to_string(tx_power) + of);
  if (bandwidth < 7'800 || bandwidth > 1'625'000) {
    return std::unexpected("Invalid bandwidth " + std::to_string(bandwidth) + of);
  }
  if (spreading_factor < 5 || spreading_factor > 12) {
    return std::unexpected("Invalid spreading factor " + std::to_string(spreading_factor) + of);
  }
  if (coding_rate < 5 || coding_rate > 8) return std::unexpected("Invalid coding rate " + std::to_string(coding_rate) + of);
  if (!valid_airtime(airtime_limit_short)) {
    return std::unexpected("Invalid short-term airtime limit " + ferrox::display_number(*airtime_limit_short) + of);
  }
  if (!valid_airtime(airtime_limit_long)) {
    return std::unexpected("Invalid long-term airtime limit " + ferrox::display_number(*airtime_limit_long) + of);
  }
  if (vport > ferrox_multi::kMaxVirtualPort) {
    return std::unexpected("Virtual port " + std::to_string(vport) + " is outside 0.." +
                           std::to_string(ferrox_multi::kMaxVirtualPort) + of);
  }
  return {};
}

namespace ferrox_multi {

// Types of the same family share one frequency range, whose ends check_detection treats as
// allowed. An unlisted type gives nullopt, which makes apply_interface_list reject the modem's
// answer.
std::optional<RadioFamily> radio_family(std::uint8_t radio_type) {
  switch (radio_type) {
    case 0x00:
    case 0x01:
    case 0x02: return RadioFamily{"SX127X", 137'000'000, 1'000'000'000};
    case 0x10:
    case 0x11: return RadioFamily{"SX126X", 137'000'000, 1'000'000'000};
    case 0x20:
    case 0x21: return RadioFamily{"SX128X", 2'200'000'000, 2'600'000'000};
    default: return std::nullopt;
  }
}

std::string_view hardware_error_class(ByteSpan payload) {
  if (!payload.empty() && payload[0] == 0x01) return "radio initialisation";
  if (!payload.empty() && payload[0] == 0x02) return "radio transmission";
  return "unknown hardware";
}

// The minor number counts only when the major equals the required one; a higher major passes with
// any minor.
bool firmware_supported(std::uint8_t major, std::uint8_t minor) {
  return major > kRequiredFirmwareMajor || (major == kRequiredFirmwareMajor && minor >= kRequiredFirmwareMinor);
}

Bytes build_detect_sequence() {
  Bytes out;
  // Five one-byte frames of four bytes each: delimiter, command, value, delimiter.
  out.reserve(20);
  put_u8(out, 0x08, 0x73);
  put_u8(out, 0x50, 0x00);
  put_u8(out, 0x48, 0x00);
  put_u8(out, 0x49, 0x00);
  put_u8(out, kCmdInterfaceList, 0x00);
  return out;
}

// The port selection has to come first, since the frames after it carry no port number of their
// own. The settings follow, then command 0x06 switches the radio on.
Bytes build_subinterface_init(std::uint8_t vport, const SubInterfaceConfig& sub) {
  Bytes out;
  // With both airtime limits set the frames take 62 bytes, and 88 if every one of the 26 payload
  // bytes needed escaping, so the buffer does not have to grow.
  out.reserve(96);
  put_u8(out, kCmdSelectPort, vport);
  put_u32(out, 0x01, sub.frequency);
  put_u32(out, 0x02, sub.bandwidth);
  put_u8(out, 0x04, sub.spreading_factor);
  put_u8(out, 0x05, sub.coding_rate);
  put_u8(out, 0x03, sub.tx_power);
  // An unset limit sends no frame at all, whereas a limit of 0 is sent as an explicit zero.
  if (sub.airtime_limit_short) put_airtime(out, 0x0B, *sub.airtime_limit_short);
  if (sub.airtime_limit_long) put_airtime(out, 0x0C, *sub.airtime_limit_long);
  put_u8(out, 0x06, 0x01);
  // Repeated once the radio is on: the TX power answer to this one is what confirms it online.
  put_u32(out, 0x01, sub.frequency);
  put_u32(out, 0x02, sub.bandwidth);
  put_u8(out, 0x03, sub.tx_power);
  return out;
}

// Puts the port selection and the packet in one buffer, so a caller that writes it whole cannot
// have another port's selection land between them.
Bytes build_subinterface_data_frame(std::uint8_t vport, ByteSpan packet) {
  Bytes out;
  // The eighth is headroom for escaped bytes and the 8 covers the framing of both frames: a
  // 500-byte packet reserves 570. A packet with more escapes still fits, at the cost of a
  // reallocation.
  out.reserve(packet.size() + packet.size() / 8 + 8);
  put_u8(out, kCmdSelectPort, vport);
  put_frame(out, kiss::CMD_DATA, packet);
  return out;
}

}  // namespace ferrox_multi

// Null until the modem has confirmed a port selection, and callers then drop the reading. The
// index needs no check here because apply_frame tests the port number before storing it.
ferrox_multi::PortEvidence* StartupEvidence::selected_port() {
  return selected_ ? &ports_[*selected_] : nullptr;
}

// Clears the port's readings and the selection, so later readings are dropped until the modem
// names a port again. Detection, firmware and radio types are kept. A port number beyond the array
// throws before the selection is touched.
void StartupEvidence::forget_port(std::uint8_t vport) {
  ports_.at(vport) = ferrox_multi::PortEvidence{};
  selected_.reset();
}

// Records one frame from the modem. Readings carry no port number, so they go to the port selected
// last, and their size is checked even when no port is selected. An error means the start-up
// evidence cannot be relied on; commands not listed are ignored.
std::expected<void, std::string> StartupEvidence::apply_frame(std::uint8_t command, ByteSpan payload) {
  using namespace ferrox_multi;
  const auto need = [&](std::size_t size, std::string_view what) -> std::expected<void, std::string> {
    if (payload.size() != size) return std::unexpected(malformed(what));
    return {};
  };
  switch (command) {
    case 0x01:
    case 0x02: {
      if (auto ok = need(4, command == 0x01 ? "frequency" : "bandwidth"); !ok) return ok;
      if (PortEvidence* p = selected_port()) (command == 0x01 ? p->frequency : p->bandwidth) = read_u32(payload);
      return {};
    }
    case 0x03: {
      if (auto ok = need(1, "TX power"); !ok) return ok;
      if (PortEvidence* p = selected_port()) {
        p->tx_power = payload[0];
        // Only a TX power answer that arrives after radio state 1 confirms the port. In the
        // start-up sequence the first answer comes before the radio is on and merely stores the
        // value; the repeated one sets the flag.
        if (p->radio_state == 1) p->online_confirmed = true;
      }
      return {};
    }
    case 0x04:
    case 0x05: {
      if (auto ok = need(1, command == 0x04 ? "spreading factor" : "coding rate"); !ok) return ok;
      if (PortEvidence* p = selected_port()) (command == 0x04 ? p->spreading_factor : p->coding_rate) = payload[0];
      return {};
    }
    case 0x06: {
      if (auto ok = need(1, "radio state"); !ok) return ok;
      if (PortEvidence* p = selected_port()) {
        p->radio_state = payload[0];
        // Any other state withdraws the confirmation, and a later return to 1 does not restore it
        // without a new TX power answer.
        if (payload[0] != 1) p->online_confirmed = false;
      }
      return {};
    }
    case 0x08: {
      if (auto ok = need(1, "detection"); !ok) return ok;
      // Assigned on every answer, so a later one with a different byte turns detection back to
      // false.
      detected_ = payload[0] == 0x46;
      return {};
    }
    case kCmdSelectPort: {
      if (payload.size() != 1 || payload[0] > kMaxVirtualPort) {
        // Without this, the readings that follow a bad selection would be credited to the port
        // selected before it.
        selected_.reset();
        return std::unexpected(std::string("FerroxMulti returned an invalid virtual-port selection"));
      }
      selected_ = payload[0];
      return {};
    }
    case 0x50: {
      if (auto ok = need(2, "firmware"); !ok) return ok;
      firmware_ = Firmware{payload[0], payload[1]};
      return {};
    }
    case kCmdReset:
      if (!payload.empty() && payload[0] == kResetMarker) {
        return std::unexpected(std::string("FerroxMulti reset during startup"));
      }
      return {};
    case kCmdInterfaceList: return apply_interface_list(payload);
    case kCmdHardwareError:
      return std::unexpected(fmt::format("FerroxMulti reported a {} error", hardware_error_class(payload)));
    default: return {};
  }
}

// The payload is a run of port and type pairs: 00 01 01 20 gives port 0 type 0x01 and port 1 type
// 0x20. Pairs ahead of a faulty one stay recorded when the error is returned.
std::expected<void, std::string> StartupEvidence::apply_interface_list(ByteSpan payload) {
  using namespace ferrox_multi;
  // An empty list is no error but teaches nothing, so detection_complete keeps returning false for
  // ports still unknown.
  if (payload.empty()) return {};
  if (payload.size() % 2 != 0) return std::unexpected(std::string("FerroxMulti returned a malformed interface list"));
  for (std::size_t i = 0; i < payload.size(); i += 2) {
    const std::uint8_t vport = payload[i];
    const std::uint8_t type = payload[i + 1];
    if (vport > kMaxVirtualPort) return std::unexpected(fmt::format("FerroxMulti reported unsupported virtual port {}", vport));
    if (!radio_family(type)) {
      return std::unexpected(fmt::format("FerroxMulti reported unknown radio type 0x{:02X} on virtual port {}", type, vport));
    }
    // Repeating the same type for a port is accepted; a different type is an error, even within
    // one list.
    std::uint8_t& known = radio_types_[vport];
    if (known != kRadioTypeUnknown && known != type) {
      return std::unexpected(fmt::format("FerroxMulti changed the radio type reported for virtual port {}", vport));
    }
    known = type;
  }
  return {};
}

namespace ferrox_multi {

// Tells only whether enough answers have arrived, not whether they are acceptable, which is left
// to check_detection. Radio types count just for the configured ports.
bool detection_complete(const StartupEvidence& evidence, const FerroxMultiConfig& config) {
  if (!evidence.detected() || !evidence.firmware()) return false;
  return std::ranges::all_of(config.subinterfaces, [&](const SubInterfaceConfig& sub) {
    return sub.vport <= kMaxVirtualPort && evidence.radio_type(sub.vport) != kRadioTypeUnknown;
  });
}

// A missing firmware answer passes the version test, so this belongs after detection_complete has
// returned true.
std::expected<void, std::string> check_detection(const StartupEvidence& evidence, const FerroxMultiConfig& config) {
  if (const auto fw = evidence.firmware(); fw && !firmware_supported(fw->major, fw->minor)) {
    return std::unexpected(fmt::format("FerroxMulti firmware {}.{} is below required {}.{}", fw->major, fw->minor,
                                       kRequiredFirmwareMajor, kRequiredFirmwareMinor));
  }
  for (const SubInterfaceConfig& sub : config.subinterfaces) {
    const auto family = sub.vport <= kMaxVirtualPort ? radio_family(evidence.radio_type(sub.vport)) : std::nullopt;
    const std::string_view family_name = family ? family->name : std::string_view("unknown");
    // Both ends of the range are allowed. For example, 868100000 on a type 0x20 radio fails
    // because it lies below 2200000000.
    if (!family || sub.frequency < family->low || sub.frequency > family->high) {
      return std::unexpected(
          fmt::format("frequency {} is outside the {} range reported for {}", sub.frequency, family_name, sub.name));
    }
  }
  return {};
}

// Compares what the port reported with its configuration and returns the first difference. Only
// the frequency is given a tolerance.
std::expected<void, std::string> check_subinterface(const PortEvidence& reported, const SubInterfaceConfig& sub) {
  const auto differs = [&](std::string_view what) {
    return std::unexpected(fmt::format("{} reported a different {}", sub.name, what));
  };
  const std::uint32_t freq = reported.frequency.value_or(0);
  // Subtracts the smaller from the larger because an unsigned difference would otherwise wrap to a
  // huge number. The zero standing in for a missing frequency never decides the result, as the
  // next test rejects that case itself.
  const std::uint32_t gap = freq > sub.frequency ? freq - sub.frequency : sub.frequency - freq;
  if (!reported.frequency || gap > kFrequencyTolerance) return differs("frequency");
  // An empty optional never equals a value, so a bandwidth the modem did not report also counts as
  // different.
  if (reported.bandwidth != sub.bandwidth) return differs("bandwidth");
  if (reported.spreading_factor != sub.spreading_factor) return differs("spreading factor");
  if (reported.coding_rate != sub.coding_rate) return differs("coding rate");
  if (reported.tx_power != sub.tx_power) return differs("TX power");
  return {};
}

}  // namespace ferrox_multi

}  // namespace cvn::interface
