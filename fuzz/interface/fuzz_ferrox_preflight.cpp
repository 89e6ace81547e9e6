// A Ferrox modem's answers during the capability preflight, cut into random chunks: the observer
// never takes more than its bounds, reports an outcome only once detection and a supported
// firmware are in, and never admits after it has refused.
#include <cstddef>
#include <cstdint>

#include "../input.hpp"
#include "cvn/interface/ferrox_capability_preflight.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn;
  using namespace cvn::interface;
  using fuzz::check;
  fuzz::Input in(data, size);
  // One model row from the input, so the listed-model checks run too.
  const FerroxCapabilityRow row{in.u8(), in.u32(), in.u32(), in.u8(), in.u8()};
  const FerroxCapabilityRow rows[] = {row};
  FerroxConfig config("modem", "/dev/null");
  config.frequency = in.u32();
  config.tx_power = in.u8();
  FerroxCapabilityPreflight preflight(FerroxRadioSettings::from(config), rows);
  std::size_t reads = 0;
  while (!in.empty()) {
    const std::size_t n = (static_cast<std::size_t>(in.u8()) << 3) | (in.u8() & 0x07);
    const auto chunk = in.bytes(n);
    ++reads;
    auto r = preflight.observe_read(chunk);
    if (!r) {
      check(!r.error().message().empty() && !r.error().log_class().empty());
      if (r.error().kind() == FerroxCapabilityAdmissionError::Kind::ReadLimit) check(reads > 128);
      return 0;
    }
    check(reads <= 128 && chunk.size() <= 1024);
    check(r->outcome <= 2 || r->outcome == 255);
  }
  const FerroxProtocolState state = std::move(preflight).into_protocol_state();
  check(!state.frequency() && !state.ready() && state.radio_state() == FerroxRadioState::NotReported);
  return 0;
}
