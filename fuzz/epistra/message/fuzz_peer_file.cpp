// Arbitrary bytes as a relay peer file. A peer that reads must write a 17-entry map that reads as
// the same peer and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cvn/platform/clock.hpp"
#include "epistra/message/peer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cvn::platform::ManualClock clock;
  auto peer = epistra::message::EpmPeer::from_bytes_with_handled(cvn::ByteSpan(data, size), clock);
  if (!peer) return 0;
  const cvn::Bytes written = peer->to_bytes_with_handled();
  if (written.size() < 3 || written[0] != 0xde || written[1] != 0x00 || written[2] != 0x11) std::abort();
  auto again = epistra::message::EpmPeer::from_bytes_with_handled(written, clock);
  if (!again || again->to_bytes_with_handled() != written) std::abort();
  if (again->handled_ids != peer->handled_ids || again->metadata != peer->metadata) std::abort();
  return 0;
}
