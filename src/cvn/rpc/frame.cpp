// Frame header rules shared by the stream reader and the in-memory reader.
#include "cvn/rpc/frame.hpp"

#include <string>

namespace cvn::rpc {

// Joins the bytes big-endian and reads them as signed: 00 00 01 00 is a length of 256, FF FF FF FF
// is -1 and announces an extended length, and 80 00 00 00 is negative and rejected.
std::expected<FrameHeader, RpcError> parse_frame_header(std::span<const std::uint8_t, 4> b) {
  const std::uint32_t raw = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                            std::uint32_t{b[3]};
  const auto n = static_cast<std::int32_t>(raw);
  if (n == -1) return FrameHeader{true, 0};
  if (n < 0) return std::unexpected(RpcError::deserialization("invalid frame length: " + std::to_string(n)));
  return FrameHeader{false, static_cast<std::uint64_t>(n)};
}

// The result spans the full unsigned 64-bit range, so callers must bound it with
// `check_frame_length` before narrowing it to a size.
std::uint64_t parse_extended_length(std::span<const std::uint8_t, 8> b) {
  std::uint64_t v = 0;
  for (auto byte : b) v = (v << 8) | byte;
  return v;
}

// The limit is inclusive: with a limit of 256, a length of 256 passes and 257 fails.
std::expected<void, RpcError> check_frame_length(std::uint64_t length, std::uint64_t limit) {
  if (length > limit)
    return std::unexpected(
        RpcError::deserialization("frame too large: " + std::to_string(length) + " > " + std::to_string(limit)));
  return {};
}

std::expected<std::array<std::uint8_t, 4>, RpcError> frame_header_for(std::size_t payload_size) {
  // The cap keeps the sign bit clear, so a written header can never be read back as -1 or another
  // negative length.
  if (payload_size > kMaxWrittenPayload) return std::unexpected(RpcError::serialization("frame too large"));
  const auto n = static_cast<std::uint32_t>(payload_size);
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

std::expected<Bytes, RpcError> encode_frame(ByteSpan payload) {
  auto header = frame_header_for(payload.size());
  if (!header) return std::unexpected(header.error());
  Bytes out;
  out.reserve(4 + payload.size());
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

platform::IoError early_end_of_stream() {
  return platform::IoError(platform::IoError::Kind::UnexpectedEof, "early end of stream");
}

// The cursor moves past each part as it is taken: for 00 00 00 01 41 it goes from 0 to 4 to 5, and
// the result is the one byte 41.
std::expected<Bytes, RpcError> read_mp_frame(ByteSpan buffer, std::size_t& cursor, std::uint64_t limit) {
  auto take = [&](std::size_t n) -> std::expected<ByteSpan, RpcError> {
    // The first test must come first: with the cursor past the end, the unsigned subtraction would
    // wrap to a huge count.
    if (cursor > buffer.size() || buffer.size() - cursor < n) {
      // A short read uses up the rest of the buffer, as a stream would by its end.
      cursor = buffer.size();
      return std::unexpected(RpcError::io(early_end_of_stream()));
    }
    auto s = buffer.subspan(cursor, n);
    cursor += n;
    return s;
  };
  auto head = take(4);
  if (!head) return std::unexpected(head.error());
  auto header = parse_frame_header(head->first<4>());
  if (!header) return std::unexpected(header.error());
  std::uint64_t length = header->length;
  if (header->extended) {
    auto ext = take(8);
    if (!ext) return std::unexpected(ext.error());
    length = parse_extended_length(ext->first<8>());
  }
  // A failure here leaves the cursor after the header, with the payload still unread.
  if (auto ok = check_frame_length(length, limit); !ok) return std::unexpected(ok.error());
  auto payload = take(static_cast<std::size_t>(length));
  if (!payload) return std::unexpected(payload.error());
  // The payload is copied, so the result does not depend on the buffer's lifetime.
  return Bytes(payload->begin(), payload->end());
}

}  // namespace cvn::rpc
