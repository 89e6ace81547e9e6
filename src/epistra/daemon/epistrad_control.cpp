/*
 * Encodes control values as MessagePack and sorts received reply bytes into empty, code, stats or
 * invalid. Each encoder uses its own writer and no state is shared, so calls can come in any
 * order.
 */
#include "epistra/daemon/epistrad_control.hpp"

#include <limits>

namespace epistra::daemon {

namespace msgpack = cvn::platform::msgpack;

cvn::Bytes encode_value(const msgpack::Value& value) {
  msgpack::Writer writer;
  writer.value(value);
  return writer.take();
}

cvn::Bytes encode_nil_response() { return msgpack::Writer().nil().take(); }

cvn::Bytes encode_control_success() { return msgpack::Writer().boolean(true).take(); }

cvn::Bytes encode_peer_error(std::uint8_t code) { return msgpack::Writer().uint64(code).take(); }

// An empty peer is sent as nil, not as a zero-length binary.
cvn::Bytes encode_control_payload(cvn::ByteSpan peer) {
  msgpack::Writer writer;
  if (peer.empty()) {
    writer.nil();
  } else {
    writer.bin(peer);
  }
  return writer.take();
}

ControlResponse decode_control_response(cvn::ByteSpan bytes) {
  if (bytes.empty()) return {ControlResponse::Empty{}};
  // The size limit is lifted but nesting stays bounded by kControlReplyMaxDepth.
  auto decoded = msgpack::decode_prefix(
      bytes, msgpack::Limits{.max_bytes = std::numeric_limits<std::size_t>::max(), .max_depth = kControlReplyMaxDepth});
  if (!decoded) return {ControlResponse::Invalid{}};
  auto& value = decoded->value;
  if (value.is_int()) {
    auto unsigned_value = value.as_u64();
    if (!unsigned_value) return {ControlResponse::Invalid{}};
    // Only the low byte is compared, so 256 plus a known code reads as that code.
    const auto low = static_cast<std::uint8_t>(*unsigned_value & 0xFF);
    switch (low) {
      case kControlNoIdentity:
      case kControlAccessDenied:
      case kControlBadPayload:
      case kControlUnknownPeer:
      case kControlQueueClosed:
        return {ControlResponse::Code{low}};
      default:
        return {ControlResponse::Invalid{}};
    }
  }
  if (value.is_nil()) return {ControlResponse::Empty{}};
  // Moves the map out of `decoded`, which is not used afterwards.
  if (value.is_map()) return {ControlResponse::Stats{std::move(value)}};
  return {ControlResponse::Invalid{}};
}

}  // namespace epistra::daemon
