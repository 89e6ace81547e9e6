// Bytes from a multi-port Ferrox modem during start-up: cut into frames by the raw KISS deframer,
// each folded into one start-up evidence. Whatever arrives, a selection is a port the modem has,
// every recorded radio type is a known one and never changes, and a report without a selection
// records nothing.
#include <array>
#include <cstddef>
#include <cstdint>

#include "../input.hpp"
#include "cvn/interface/ferrox_multi/settings.hpp"
#include "cvn/interface/kiss.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn;
  using namespace cvn::interface;
  using fuzz::check;
  namespace fm = ferrox_multi;
  StartupEvidence evidence;
  RawKissDeframer frames;
  const ByteSpan input(data, size);
  std::size_t pos = 0;
  while (auto frame = frames.next(input, pos)) {
    const auto& [command, payload] = *frame;
    const auto selected = evidence.selected();
    std::array<fm::PortEvidence, fm::kPortCount> before;
    std::array<std::uint8_t, fm::kPortCount> types{};
    for (std::uint8_t p = 0; p < fm::kPortCount; ++p) {
      before[p] = evidence.port(p);
      types[p] = evidence.radio_type(p);
    }
    const auto applied = evidence.apply_frame(command, payload);
    if (const auto now = evidence.selected()) check(*now <= fm::kMaxVirtualPort);
    if (command == fm::kCmdSelectPort) check(applied.has_value() == evidence.selected().has_value());
    if (command == fm::kCmdHardwareError || (command == fm::kCmdReset && !payload.empty() && payload[0] == 0xF8)) {
      check(!applied.has_value());
    }
    for (std::uint8_t p = 0; p < fm::kPortCount; ++p) {
      const std::uint8_t t = evidence.radio_type(p);
      check(t == fm::kRadioTypeUnknown || fm::radio_family(t).has_value());
      check(types[p] == fm::kRadioTypeUnknown || types[p] == t);
      const fm::PortEvidence& now = evidence.port(p);
      if (!selected || *selected != p) {
        check(now.frequency == before[p].frequency && now.tx_power == before[p].tx_power &&
              now.radio_state == before[p].radio_state && now.online_confirmed == before[p].online_confirmed);
      }
      if (now.online_confirmed) check(now.radio_state == 1 && now.tx_power.has_value());
    }
  }
  return 0;
}
