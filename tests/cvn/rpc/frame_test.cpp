// Frames: headers in both forms, limits checked before payloads, early ends, writing, error texts.
#include <gtest/gtest.h>

#include "cvn/rpc/frame.hpp"
#include "rpc_test_util.hpp"

namespace cvn::rpc::frame_test {
namespace {

using test::deser_text;
using test::hex;

// One row of the header table. payload_size selects the branch: when it is set the read must
// succeed, otherwise error must hold the text to compare, so rows that succeed leave error null.
struct FrameCase {
  const char* name;
  Bytes input;
  std::uint64_t limit;
  // Exactly one of: the payload size read, a Deserialization text, or an early end (Io).
  std::optional<std::size_t> payload_size;
  const char* error = nullptr;
};

// The header arrives by value and is grown in place, so its own bytes stay in front of n filler
// bytes; four header bytes with n 256 give 260.
Bytes with_payload(Bytes header, std::size_t n) {
  header.resize(header.size() + n, 0xAB);
  return header;
}

// The length is a big-endian signed 32-bit number. -1 (FFFFFFFF) announces an unsigned 64-bit
// length in the next eight bytes, and other negative values are refused.
TEST(RpcFrameRead, HeaderTable) {
  const FrameCase cases[] = {
      {"extended empty", hex("FFFFFFFF 0000000000000000"), 256, 0},
      {"plain empty", hex("00000000"), 256, 0},
      {"most negative", hex("80000000"), 256, std::nullopt, "invalid frame length: -2147483648"},
      {"minus two", hex("FFFFFFFE"), 256, std::nullopt, "invalid frame length: -2"},
      {"at limit", with_payload(hex("00000100"), 256), 256, 256},
      // Only the header is present: the limit must be checked before any payload is read.
      {"over limit", hex("00000101"), 256, std::nullopt, "frame too large: 257 > 256"},
      {"extended at limit", with_payload(hex("FFFFFFFF 0000000000000100"), 256), 256, 256},
      {"extended over limit", hex("FFFFFFFF 0000000000000101"), 256, std::nullopt, "frame too large: 257 > 256"},
      {"extended huge", hex("FFFFFFFF FFFFFFFFFFFFFFFF"), 16'777'216, std::nullopt,
       "frame too large: 18446744073709551615 > 16777216"},
      {"response limit", hex("01000001"), kResponseFrameLimit, std::nullopt, "frame too large: 16777217 > 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t cursor = 0;
    auto r = read_mp_frame(c.input, cursor, c.limit);
    if (c.payload_size) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->size(), *c.payload_size);
      // The cursor must end behind header and payload together: 260 for "at limit", 268 for
      // "extended at limit".
      EXPECT_EQ(cursor, c.input.size());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(deser_text(r.error()), c.error);
    }
  }
}

TEST(RpcFrameRead, EarlyEndIsAnIoError) {
  // The inputs end inside the short header, inside the payload (3 of 5 bytes), inside the extended
  // length (2 of 8) and before anything was read.
  for (const Bytes& input : {hex("0000"), hex("00000005 010203"), hex("FFFFFFFF 0000"), Bytes{}}) {
    std::size_t cursor = 0;
    auto r = read_mp_frame(input, cursor, 256);
    ASSERT_FALSE(r.has_value());
    // The pointer is asserted first because the next line dereferences it.
    ASSERT_NE(r.error().io_error(), nullptr) << r.error().message();
    EXPECT_EQ(r.error().io_error()->kind(), platform::IoError::Kind::UnexpectedEof);
  }
}

TEST(RpcFrameRead, ConsecutiveFramesAdvanceTheCursor) {
  // The first frame takes 6 bytes and the second 13, so the second read starts at 6 and ends at
  // 19.
  const Bytes input = hex("00000002 AAAA FFFFFFFF 0000000000000001 BB");
  std::size_t cursor = 0;
  EXPECT_EQ(read_mp_frame(input, cursor, 256).value(), hex("AAAA"));
  EXPECT_EQ(read_mp_frame(input, cursor, 256).value(), hex("BB"));
  EXPECT_EQ(cursor, input.size());
}

TEST(RpcFrameWrite, FourByteHeaderOnly) {
  EXPECT_EQ(encode_frame({}).value(), hex("00000000"));
  EXPECT_EQ(encode_frame(hex("010203")).value(), hex("00000003 010203"));
  // Testing the header alone reaches the largest signed length without a 2 GiB payload. One more
  // would read back as -2147483648, so it is refused; the writer does not switch to the extended
  // form.
  EXPECT_EQ(frame_header_for(0x7FFF'FFFF).value(), (std::array<std::uint8_t, 4>{0x7F, 0xFF, 0xFF, 0xFF}));
  auto too_big = frame_header_for(0x8000'0000);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(test::ser_text(too_big.error()), "frame too large");
}

TEST(RpcError, DisplayTexts) {
  EXPECT_EQ(RpcError::serialization("x").message(), "serialization error: x");
  EXPECT_EQ(RpcError::deserialization("y").message(), "deserialization error: y");
  EXPECT_EQ(RpcError::authentication_failed().message(), "authentication failed");
  EXPECT_EQ(RpcError(RpcError::Connection{"z"}).message(), "connection error: z");
  // A timeout is held as an I/O error, which gives it that prefix and makes io_error() non-null on
  // the next line.
  EXPECT_EQ(RpcError::timed_out("connect timeout").message(), "I/O error: connect timeout");
  EXPECT_EQ(RpcError::timed_out("t").io_error()->kind(), platform::IoError::Kind::TimedOut);
}

}  // namespace
}  // namespace cvn::rpc::frame_test
