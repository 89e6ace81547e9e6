// Control RPC frames: a 4-byte big-endian signed length (or -1 and an 8-byte length), then the
// payload. The stream-free half: header parsing, limits, writing, and reading from memory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "cvn/platform/bytes.hpp"
#include "cvn/rpc/error.hpp"

namespace cvn::rpc {

// Largest payloads each role reads: handshake frames, requests (server), responses (client).
inline constexpr std::uint64_t kHandshakeFrameLimit = 256;
inline constexpr std::uint64_t kRequestFrameLimit = 1'048'576;
inline constexpr std::uint64_t kResponseFrameLimit = 16'777'216;
// Writers use only the 4-byte header, so this is the longest payload they can frame.
inline constexpr std::uint64_t kMaxWrittenPayload = 0x7FFF'FFFF;

// What a 4-byte header announces: a payload length, or that an 8-byte length follows.
struct FrameHeader {
  bool extended = false;
  std::uint64_t length = 0;  // meaningful when not extended
};

std::expected<FrameHeader, RpcError> parse_frame_header(std::span<const std::uint8_t, 4> bytes);
std::uint64_t parse_extended_length(std::span<const std::uint8_t, 8> bytes);
// Checked before any payload buffer is allocated.
std::expected<void, RpcError> check_frame_length(std::uint64_t length, std::uint64_t limit);
// The 4-byte header for a payload, or `Serialization` "frame too large".
std::expected<std::array<std::uint8_t, 4>, RpcError> frame_header_for(std::size_t payload_size);
// Header and payload as one buffer.
std::expected<Bytes, RpcError> encode_frame(ByteSpan payload);

// The I/O error of a stream that ended inside a frame.
platform::IoError early_end_of_stream();

// Reads one frame from bytes held in memory, advancing `cursor`; running out of bytes is the same
// `Io` error a stream that ends early gives.
std::expected<Bytes, RpcError> read_mp_frame(ByteSpan buffer, std::size_t& cursor, std::uint64_t limit);

}  // namespace cvn::rpc
