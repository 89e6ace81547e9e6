// Bytes from a Ferrox modem, as its driver reads them: cut into frames by the raw KISS deframer
// (the command byte unmasked), each folded into one protocol state and handled as a response.
// Readiness follows the rules whatever arrives: a definitive rejection is always a firmware or
// mismatch verdict, a received packet is the frame's payload, a reset forgets every report.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "../input.hpp"
#include "cvn/interface/ferrox_protocol.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/platform/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn;
  using namespace cvn::interface;
  using fuzz::check;
  static const bool quiet = [] {
    platform::log::set_level(platform::log::Level::Error);
    return true;
  }();
  (void)quiet;
  FerroxConfig config("modem", "/dev/null");
  FerroxProtocolState state(FerroxRadioSettings::from(config));
  if (size > 0 && data[0] == 0x55) state.disable_radio_on_tracking();
  RawKissDeframer frames;
  std::optional<double> rssi, snr;
  ferrox::FerroxWarningCounts warnings;
  const ByteSpan input(data, size);
  std::size_t pos = 0;
  while (auto frame = frames.next(input, pos)) {
    const auto& [command, payload] = *frame;
    const FerroxApplyResult applied = state.apply_frame(command, payload);
    const auto decoded = FerroxProtocolFrame::decode(command, payload);
    check(decoded.has_value() == (applied.kind != FerroxApplyResult::Kind::NotProtocolFrame &&
                                  applied.kind != FerroxApplyResult::Kind::LengthMismatch &&
                                  applied.kind != FerroxApplyResult::Kind::InvalidValue));
    if (applied.kind == FerroxApplyResult::Kind::Reset) {
      check(!state.detected() && !state.firmware() && !state.frequency() && !state.ready() && !state.device_error());
      check(state.radio_state() == FerroxRadioState::NotReported);
    }
    if (applied.kind == FerroxApplyResult::Kind::Ready) check(state.ready() == applied.ready);
    const FerroxReadiness readiness = state.readiness();
    if (state.device_error()) check(readiness.kind == FerroxReadiness::Kind::DeviceError);
    if (const auto rejected = state.definitive_rejection()) {
      check(readiness.kind == FerroxReadiness::Kind::FirmwareUnsupported ||
            readiness.kind == FerroxReadiness::Kind::Mismatch);
      check(*rejected <= static_cast<std::uint8_t>(FerroxReadinessEvidence::RadioState));
    }
    if (readiness.kind == FerroxReadiness::Kind::Ready) {
      check(state.radio_state() == FerroxRadioState::Online && state.firmware() && state.tx_power() &&
            *state.tx_power() == config.tx_power);
    }
    const FerroxResponse response = ferrox::process_ferrox_response(command, payload, 1, rssi, snr, warnings);
    if (response.kind == FerroxResponse::Kind::Packet) {
      check(command == 0x00 && response.packet == payload);
      check(!rssi && !snr);  // taken with the packet
    } else {
      check(response.packet.empty());
      check((response.kind == FerroxResponse::Kind::ReadyPermit) == (command == 0x0F));
    }
  }
  return 0;
}
