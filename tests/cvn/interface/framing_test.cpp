/*
 * Checks the HDLC and KISS codecs in both directions: packets to escaped, delimited bytes and
 * back. Fixed vectors pin the exact bytes, while seeded random packets, cut into random chunks,
 * show that the deframers carry their state from one feed to the next. Further cases cover the
 * size limit on a frame and the recovery after an oversized one. A Python script then checks
 * 10,000 packets per codec against its own framing. The last cases bound the memory that delivered
 * frames hold, and run FrameStream, which is filled by push and emptied by next, over the same
 * kind of input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cvn/interface/frame_stream.hpp"
#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/kiss.hpp"
#include "cvn/test/support.hpp"

namespace cvn::interface::framing_test {
namespace {

using Frames = std::vector<Bytes>;

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Random packets, rich in the bytes both codecs escape.
std::vector<Bytes> random_packets(std::mt19937& rng, std::size_t count, std::size_t max_len) {
  // The last two, 0x5D and 0x5E, are what HDLC writes after its escape byte, so plain data can
  // look like the second half of an escape. There are eight entries, which pick's range of 0 to 7
  // must match.
  static constexpr std::uint8_t special[] = {hdlc::FLAG, hdlc::ESC, kiss::FEND, kiss::FESC, kiss::TFEND, kiss::TFESC, 0x5D, 0x5E};
  // The shortest packet has one byte: the deframers deliver nothing for an empty frame, so an
  // empty packet would be missing from the comparison.
  std::uniform_int_distribution<std::size_t> len(1, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pick(0, 7);
  std::vector<Bytes> out;
  for (std::size_t n = 0; n < count; ++n) {
    Bytes p(len(rng));
    // A first draw below 64 of 256 takes a special byte, about one in four. Otherwise a second
    // draw gives any value, special ones included.
    for (auto& b : p) b = byte(rng) < 64 ? special[pick(rng)] : static_cast<std::uint8_t>(byte(rng));
    out.push_back(std::move(p));
  }
  return out;
}

template <class Deframer>
auto feed_in_chunks(Deframer& d, const Bytes& stream, std::mt19937& rng, std::size_t max_chunk) {
  // The list takes whatever type feed returns: plain packets for HDLC, pairs of command and
  // payload for KISS. The call inside decltype is not run.
  decltype(d.feed(ByteSpan{})) out;
  std::uniform_int_distribution<std::size_t> chunk(1, max_chunk);
  for (std::size_t pos = 0; pos < stream.size();) {
    // A chunk has at least one byte, so the loop moves on, and min cuts the last one to what is
    // left.
    const std::size_t n = std::min(chunk(rng), stream.size() - pos);
    for (auto& f : d.feed(ByteSpan(stream).subspan(pos, n))) out.push_back(std::move(f));
    pos += n;
  }
  return out;
}

struct FrameCase {
  const char* name;
  Bytes packet;
  Bytes framed;
};

TEST(HdlcFrame, Vectors) {
  const std::vector<FrameCase> cases = {
      {"empty", {}, {0x7E, 0x7E}},
      {"flag and escape", {0x7E, 0x7D}, {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}},
      {"plain", {0x01, 0x5E, 0x5D, 0xC0}, {0x7E, 0x01, 0x5E, 0x5D, 0xC0, 0x7E}},
      {"escapes between plain runs", {0x01, 0x7E, 0x02, 0x7D, 0x03},
       {0x7E, 0x01, 0x7D, 0x5E, 0x02, 0x7D, 0x5D, 0x03, 0x7E}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hdlc::frame(c.packet), c.framed) << c.name;
    HdlcDeframer d;
    // An empty packet is framed as two flags but does not come back: two flags in a row hold no
    // frame for the deframer.
    const Frames expected = c.packet.empty() ? Frames{} : Frames{c.packet};
    EXPECT_EQ(d.feed(c.framed), expected) << c.name;
  }
}

TEST(HdlcUnescape, Vectors) {
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {{0x7D, 0x5D}, {0x7D}},
      {{0x7D, 0x5E}, {0x7E}},
      {{0x7D, 0x41}, {0x7D, 0x41}},          // an escape before any other byte keeps both
      {{0x01, 0x7D}, {0x01, 0x7D}},          // a trailing escape is kept
      {{0x7D, 0x7D, 0x5E}, {0x7D, 0x7D, 0x5E}},  // the first escape takes the second as its byte
      {{0x7D, 0x5D, 0x7D, 0x5E, 0x02}, {0x7D, 0x7E, 0x02}},
  };
  for (const auto& [in, want] : cases) {
    // The 0xAA already in the output shows that unescape_into appends and does not clear what is
    // there.
    Bytes out{0xAA};
    hdlc::unescape_into(in, out);
    Bytes expected{0xAA};
    expected.insert(expected.end(), want.begin(), want.end());
    EXPECT_EQ(out, expected);
  }
}

struct DeframeCase {
  const char* name;
  Bytes stream;
  Frames frames;
};

TEST(HdlcDeframer, Vectors) {
  const std::vector<DeframeCase> cases = {
      {"empty frame", {0x7E, 0x7E}, {}},
      {"bytes before the first flag are ignored", {0x01, 0x02, 0x7E, 0x03, 0x7E}, {{0x03}}},
      {"unknown escape kept", {0x7E, 0x7D, 0x41, 0x7E}, {{0x7D, 0x41}}},
      {"frames share a flag", {0x7E, 0x01, 0x7E, 0x02, 0x7E}, {{0x01}, {0x02}}},
      {"runs of flags make no empty frames", {0x7E, 0x7E, 0x7E, 0x01, 0x7E, 0x7E}, {{0x01}}},
      {"escape before the closing flag", {0x7E, 0x05, 0x7D, 0x7E}, {{0x05, 0x7D}}},
      {"unclosed frame", {0x7E, 0x01, 0x02}, {}},
      {"no flag at all", {0x01, 0x02, 0x03}, {}},
  };
  for (const auto& c : cases) {
    HdlcDeframer d;
    EXPECT_EQ(d.feed(c.stream), c.frames) << c.name;
  }
}

TEST(HdlcDeframer, OpenFrameCompletesInLaterFeed) {
  HdlcDeframer d;
  // The feed ends between an escape and its second byte. The 0x5E in the next feed must still turn
  // into 0x7E, so the pending escape has to outlive the call.
  EXPECT_TRUE(d.feed(Bytes{0x7E, 0x01, 0x7D}).empty());
  EXPECT_TRUE(d.feed(Bytes{0x5E}).empty());
  // The flag that closes the first frame also opens the next, so 0x03 is held until the flag in
  // the feed below closes it.
  EXPECT_EQ(d.feed(Bytes{0x02, 0x7E, 0x03}), (Frames{{0x01, 0x7E, 0x02}}));
  EXPECT_EQ(d.feed(Bytes{0x7E}), (Frames{{0x03}}));
}

TEST(HdlcDeframer, RandomChunksGiveTheSamePackets) {
  std::mt19937 rng(2301);
  const auto packets = random_packets(rng, 300, 3000);
  std::vector<Bytes> framed;
  for (const auto& p : packets) framed.push_back(hdlc::frame(p));
  const Bytes stream = cat(framed);
  // A limit of 1 cuts the stream at every byte, and so within each escape pair; 4096 can put the
  // end of one frame and the start of another into one feed.
  for (const std::size_t max_chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    HdlcDeframer d;
    EXPECT_EQ(feed_in_chunks(d, stream, rng, max_chunk), packets) << "chunks up to " << max_chunk;
  }
}

// Packets whose escaped form is `escaped_len` bytes: 0x7E escapes to two bytes.
Bytes packet_with_escaped_length(std::size_t escaped_len) {
  // For 5 this gives two flags, which take four bytes escaped, and one plain 0x01 for the odd
  // byte.
  Bytes p(escaped_len / 2, hdlc::FLAG);
  if (escaped_len % 2 != 0) p.push_back(0x01);
  return p;
}

TEST(HdlcDeframer, FrameAtTheSizeLimitIsDeliveredOneByteMoreIsDropped) {
  // The limit counts escaped bytes: this packet is about half as long once its escapes are undone.
  const Bytes at_limit = packet_with_escaped_length(kMaxEscapedFrame);
  const Bytes over = packet_with_escaped_length(kMaxEscapedFrame + 1);
  const Bytes next{0x42, 0x7E};
  // The two extra bytes are the opening and closing flags, which the limit leaves out.
  ASSERT_EQ(hdlc::frame(at_limit).size(), kMaxEscapedFrame + 2);
  ASSERT_EQ(hdlc::frame(over).size(), kMaxEscapedFrame + 3);
  const Bytes stream = cat({hdlc::frame(at_limit), hdlc::frame(over), hdlc::frame(next)});
  std::mt19937 rng(7);
  for (const std::size_t max_chunk : {stream.size(), std::size_t{4096}, std::size_t{100000}}) {
    HdlcDeframer d;
    // The packet after the dropped one must arrive whole, its escaped 0x7E included, which shows
    // that the deframer finds its place again.
    EXPECT_EQ(feed_in_chunks(d, stream, rng, max_chunk), (Frames{at_limit, next})) << "chunks up to " << max_chunk;
  }
}

TEST(HdlcDeframer, BytesAfterAnOversizedFrameAreIgnoredUntilTheNextFlag) {
  HdlcDeframer d;
  Bytes big(kMaxEscapedFrame + 1, 0x01);
  // The flag in front opens the frame, and the bytes behind it pass the limit with no closing flag
  // in sight, so the frame is given up within this feed.
  big.insert(big.begin(), hdlc::FLAG);
  EXPECT_TRUE(d.feed(big).empty());
  // Without an open frame, these bytes are not a frame's start even though a flag follows.
  EXPECT_TRUE(d.feed(Bytes{0x02, 0x03, 0x7E}).empty());
  // The flag that ended the ignored bytes opened a new frame, which 0x04 fills and this flag
  // closes.
  EXPECT_EQ(d.feed(Bytes{0x04, 0x7E}), (Frames{{0x04}}));
}

TEST(KissFrame, Vectors) {
  const std::vector<FrameCase> cases = {
      {"empty", {}, {0xC0, 0x00, 0xC0}},
      {"escapes", {0xC0, 0xDB, 0x01}, {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0x01, 0xC0}},
      {"plain", {0xDC, 0xDD, 0x7E}, {0xC0, 0x00, 0xDC, 0xDD, 0x7E, 0xC0}},
  };
  for (const auto& c : cases) EXPECT_EQ(kiss::frame(c.packet), c.framed) << c.name;

  // The payload's 0xC0 becomes 0xDB 0xDC, while the command 0x10 goes out unchanged behind the
  // opening FEND.
  EXPECT_EQ(kiss::frame_with_command(0x10, Bytes{0xC0}), (Bytes{0xC0, 0x10, 0xDB, 0xDC, 0xC0}));
  // The command byte goes out as given, even one that needs escaping in a payload.
  EXPECT_EQ(kiss::frame_with_command(0xDB, Bytes{0x01}), (Bytes{0xC0, 0xDB, 0x01, 0xC0}));
  // Two calls append behind the 0x99. Each writes its own opening and closing FEND, so two of them
  // meet between the frames.
  Bytes seq{0x99};
  kiss::frame_with_command_into(0x06, Bytes{0x01}, seq);
  kiss::frame_with_command_into(0x00, Bytes{0xDB}, seq);
  EXPECT_EQ(seq, (Bytes{0x99, 0xC0, 0x06, 0x01, 0xC0, 0xC0, 0x00, 0xDB, 0xDD, 0xC0}));
}

TEST(KissUnescape, Vectors) {
  const std::vector<std::pair<Bytes, Bytes>> cases = {
      {{0xDB, 0xDC}, {0xC0}},
      {{0xDB, 0xDD}, {0xDB}},
      {{0xDB, 0x41}, {0xDB, 0x41}},
      {{0x01, 0xDB}, {0x01, 0xDB}},
  };
  for (const auto& [in, want] : cases) {
    Bytes out;
    kiss::unescape_into(in, out);
    EXPECT_EQ(out, want);
  }
}

// The raw form keeps the command byte whole, while the masked one keeps its low four bits: 0x10
// becomes 0x00 and 0xDB becomes 0x0B.
struct KissCase {
  const char* name;
  Bytes stream;
  std::vector<KissFrame> raw;
  std::vector<KissFrame> masked;
};

TEST(KissDeframer, Vectors) {
  const std::vector<KissCase> cases = {
      {"data frame", {0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xC0}, {{0x00, {0x01, 0xC0}}}, {{0x00, {0x01, 0xC0}}}},
      {"port nibble", {0xC0, 0x10, 0x01, 0xDB, 0xDC, 0xC0}, {{0x10, {0x01, 0xC0}}}, {{0x00, {0x01, 0xC0}}}},
      {"empty and command-only frames", {0xC0, 0xC0, 0x05, 0xC0}, {}, {}},
      {"command taken before unescaping", {0xC0, 0xDB, 0x01, 0xC0}, {{0xDB, {0x01}}}, {{0x0B, {0x01}}}},
      {"unknown escape and trailing escape kept", {0xC0, 0x00, 0xDB, 0x41, 0xDB, 0xC0},
       {{0x00, {0xDB, 0x41, 0xDB}}}, {{0x00, {0xDB, 0x41, 0xDB}}}},
      {"bytes before the first FEND ignored, frames share a FEND", {0x01, 0xC0, 0x00, 0x02, 0xC0, 0x03, 0x04, 0xC0},
       {{0x00, {0x02}}, {0x03, {0x04}}}, {{0x00, {0x02}}, {0x03, {0x04}}}},
  };
  for (const auto& c : cases) {
    RawKissDeframer raw;
    KissDeframer masked;
    EXPECT_EQ(raw.feed(c.stream), c.raw) << c.name;
    EXPECT_EQ(masked.feed(c.stream), c.masked) << c.name;
  }
}

TEST(KissDeframer, CommandSplitFromPayloadAcrossFeeds) {
  RawKissDeframer d;
  EXPECT_TRUE(d.feed(Bytes{0xC0}).empty());
  // A command with no payload yet is not delivered; it waits for the bytes of later feeds. The
  // next cut falls inside an escape, and 0xDB 0xDD must still come out as 0xDB.
  EXPECT_TRUE(d.feed(Bytes{0x25}).empty());
  EXPECT_TRUE(d.feed(Bytes{0x01, 0xDB}).empty());
  EXPECT_EQ(d.feed(Bytes{0xDD, 0xC0}), (std::vector<KissFrame>{{0x25, {0x01, 0xDB}}}));
}

TEST(KissDeframer, RandomChunksGiveTheSamePackets) {
  std::mt19937 rng(2302);
  const auto packets = random_packets(rng, 300, 3000);
  std::vector<Bytes> framed;
  for (const auto& p : packets) framed.push_back(kiss::frame(p));
  const Bytes stream = cat(framed);
  for (const std::size_t max_chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    KissDeframer d;
    const auto frames = feed_in_chunks(d, stream, rng, max_chunk);
    // Stops on a wrong count, so the index below stays within both lists.
    ASSERT_EQ(frames.size(), packets.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].first, 0x00);
      EXPECT_EQ(frames[i].second, packets[i]) << "packet " << i;
    }
  }
}

TEST(KissDeframer, PayloadAtTheSizeLimitIsDeliveredOneByteMoreIsDropped) {
  // Each FEND takes two bytes escaped, so half the limit in FENDs fills it, while the 0x01 bytes
  // of the next packet are not escaped and exceed it by one.
  Bytes at_limit(kMaxEscapedFrame / 2, kiss::FEND);
  Bytes over(kMaxEscapedFrame + 1, 0x01);
  const Bytes stream = cat({kiss::frame(at_limit), kiss::frame(over), kiss::frame(Bytes{0x42})});
  std::mt19937 rng(8);
  for (const std::size_t max_chunk : {stream.size(), std::size_t{4096}}) {
    RawKissDeframer d;
    EXPECT_EQ(feed_in_chunks(d, stream, rng, max_chunk),
              (std::vector<KissFrame>{{0x00, at_limit}, {0x00, Bytes{0x42}}}))
        << "chunks up to " << max_chunk;
  }
}

// Both directions against the independent implementation in tests/tools/.
class FramingCrossCheck : public ::testing::TestWithParam<const char*> {};

// Writes two files for the script, the framed stream and the bare packets with their lengths. The
// script leaves a framed stream of its own in "back", which is deframed here and compared with the
// packets.
TEST_P(FramingCrossCheck, TenThousandRandomPacketsBothWays) {
  const std::string kind = GetParam();
  const bool is_kiss = kind == "kiss";
  std::mt19937 rng(is_kiss ? 23 : 32);
  const auto packets = random_packets(rng, 10000, 600);
  Bytes stream;
  Bytes lengths;
  for (const auto& p : packets) {
    const Bytes f = is_kiss ? kiss::frame(p) : hdlc::frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
    const auto n = static_cast<std::uint32_t>(p.size());
    // The length goes first as four bytes, highest first: 600 is written as 00 00 02 58.
    for (int shift = 24; shift >= 0; shift -= 8) lengths.push_back(static_cast<std::uint8_t>(n >> shift));
    lengths.insert(lengths.end(), p.begin(), p.end());
  }
  test::TempDir dir;
  test::put_file(dir.path() / "stream", stream);
  test::put_file(dir.path() / "packets", lengths);
  const auto r = test::run_python("framing_crosscheck.py", kind + " '" + (dir.path() / "stream").string() + "' '" +
                                                               (dir.path() / "packets").string() + "' '" +
                                                               (dir.path() / "back").string() + "'");
  // Stops here on failure, because the file read below is there only if the script wrote it.
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(test::trimmed(r.output), "ok 10000");

  const Bytes back = test::get_file(dir.path() / "back");
  std::vector<Bytes> got;
  if (is_kiss) {
    KissDeframer d;
    // Just the payload is kept, because the packets to compare with have no command byte.
    for (auto& [cmd, payload] : feed_in_chunks(d, back, rng, 4096)) got.push_back(std::move(payload));
  } else {
    HdlcDeframer d;
    got = feed_in_chunks(d, back, rng, 4096);
  }
  EXPECT_EQ(got, packets);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FramingCrossCheck, ::testing::Values("hdlc", "kiss"));


// ---- frames at their own size ----

// 65,536 one-byte frames (64 KiB of packets) in one read, in either framing.
Bytes one_byte_frames(StreamFraming framing) {
  Bytes wire;
  for (std::size_t i = 0; i < 65536; ++i) {
    // The values run from 0x00 to 0x6F, below the bytes either codec escapes. An HDLC frame here
    // is therefore exactly 3 bytes and a KISS frame 4.
    const Bytes packet{static_cast<std::uint8_t>(i % 0x70)};
    const Bytes one = framing == StreamFraming::Kiss ? kiss::frame(packet) : hdlc::frame(packet);
    wire.insert(wire.end(), one.begin(), one.end());
  }
  return wire;
}

TEST(FramesAtTheirOwnSize, SixtyFourKiBOfOneByteFramesHoldAtMostTwiceTheirSize) {
  constexpr std::size_t kPayload = 65536;
  for (const auto framing : {StreamFraming::Hdlc, StreamFraming::Kiss}) {
    const char* name = framing == StreamFraming::Kiss ? "kiss" : "hdlc";
    const Bytes wire = one_byte_frames(framing);
    std::size_t frames = 0;
    std::size_t held = 0;
    // Adds up capacity rather than size, which is the memory a frame keeps. A spare 64 bytes per
    // one-byte frame would come to 4 MiB, far over the 128 KiB allowed.
    const auto hold = [&](const Bytes& f) {
      ++frames;
      held += f.capacity();
    };
    if (framing == StreamFraming::Kiss) {
      KissDeframer d;
      for (const auto& [command, payload] : d.feed(wire)) hold(payload);
    } else {
      HdlcDeframer d;
      for (const auto& f : d.feed(wire)) hold(f);
    }
    EXPECT_EQ(frames, kPayload) << name;
    EXPECT_LE(held, 2 * kPayload) << name << ": the list of frames";

    // The stream hands out one frame at a time, each at its own size.
    FrameStream stream(framing);
    stream.push(wire);
    frames = 0;
    held = 0;
    while (auto f = stream.next()) hold(*f);
    EXPECT_EQ(frames, kPayload) << name;
    EXPECT_LE(held, 2 * kPayload) << name << ": the stream";
  }
}

TEST(FrameStream, GivesTheSameFramesAsTheDeframersWhateverTheCuts) {
  std::mt19937 rng(71);
  for (const auto framing : {StreamFraming::Hdlc, StreamFraming::Kiss}) {
    Bytes wire;
    Frames sent;
    for (int i = 0; i < 300; ++i) {
      // Lengths run from 1 to 700, leaving out the empty packet, which would give no frame.
      Bytes p(1 + rng() % 700);
      // About a quarter of the bytes are set to 0x7E or 0xC0, the two delimiters, in equal shares.
      for (auto& b : p) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? (rng() % 2 ? 0x7E : 0xC0) : rng());
      // KISS frames carry a port in the command's high nibble now and then; all are taken.
      const Bytes one = framing == StreamFraming::Kiss ? kiss::frame_with_command(static_cast<std::uint8_t>((i % 3) << 4), p)
                                                       : hdlc::frame(p);
      wire.insert(wire.end(), one.begin(), one.end());
      sent.push_back(std::move(p));
    }
    FrameStream stream(framing);
    Frames got;
    for (std::size_t pos = 0; pos < wire.size();) {
      // The draw can be 0, which pushes an empty piece; the position then stays where it is and
      // the loop draws again.
      const std::size_t n = std::min<std::size_t>(wire.size() - pos, rng() % 900);
      stream.push(ByteSpan(wire).subspan(pos, n));
      while (auto f = stream.next()) got.push_back(std::move(*f));
      pos += n;
    }
    EXPECT_EQ(got, sent) << (framing == StreamFraming::Kiss ? "kiss" : "hdlc");
  }
}

}  // namespace
}  // namespace cvn::interface::framing_test
