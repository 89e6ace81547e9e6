// bzip2 compression of resource payloads: streams the bzip2 command reads, the keep-if-smaller
// rule, concatenated streams, and the output cap that stops decompression bombs.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "cvn/protocol/compression.hpp"
#include "cvn/protocol/resource_outbound.hpp"
#include "cvn/test/support.hpp"

namespace cvn::protocol::compression_test {
namespace {

using compression::DecompressError;

// Repeatable text that compresses well: the phrase has 35 characters and the index steps by 7, so
// each run of 97 bytes cycles through only 5 of them. The start then shifts by one, and the whole
// pattern repeats every 3,395 bytes (97 * 35).
Bytes text_bytes(std::size_t n) {
  Bytes out(n);
  const std::string_view words = "resources move in parts over links ";
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(words[(i * 7 + i / 97) % words.size()]);
  return out;
}

// Takes the low byte of each 64-bit draw. A given seed yields the same bytes on every run, so a
// failure can be reproduced.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The stream closes when the function returns, so the bytes are flushed before a command opens the
// file.
void write_file(const std::filesystem::path& p, ByteSpan b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened reads as empty, which then fails the comparison with the expected
// data.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(Compression, RoundTripsAndKeepsOnlySmallerOutput) {
  const Bytes text = text_bytes(200'000);
  auto [packed, used] = compression::try_compress(text);
  EXPECT_TRUE(used);
  // 200,000 bytes of text must shrink below 50,000.
  EXPECT_LT(packed.size(), text.size() / 4);
  EXPECT_EQ(compression::bz2_decompress(packed, kMaxDecompressedSize).value(), text);

  // Random data, and data that is already compressed, stay as they are.
  for (const Bytes& incompressible : {random_bytes(50'000, 1), packed, Bytes{}}) {
    auto [kept, again] = compression::try_compress(incompressible);
    // Without a gain the input comes back unchanged and the flag is false. Empty input belongs
    // here too, since even an empty bzip2 stream takes 14 bytes.
    EXPECT_FALSE(again);
    EXPECT_EQ(kept, incompressible);
  }
}

TEST(Compression, ResourceStreamDecompressesWithTheBzip2Command) {
  const Bytes data = text_bytes(300'000);
  auto resource = OutboundResource::create(data, true);
  ASSERT_TRUE(resource.has_value());
  ASSERT_TRUE(resource->flags.compressed);
  // The parts joined in order give the payload: the random hash first, then the bzip2 stream. The
  // command must therefore be given the bytes after kRandomHashLen.
  Bytes payload;
  for (const auto& p : resource->parts) payload.insert(payload.end(), p.begin(), p.end());
  ASSERT_TRUE(std::equal(resource->random_hash.begin(), resource->random_hash.end(), payload.begin()));

  test::TempDir dir;
  write_file(dir.path() / "stream.bz2", ByteSpan(payload).subspan(kRandomHashLen));
  auto run = test::run_command("bzip2 -d -c '" + (dir.path() / "stream.bz2").string() + "' > '" +
                               (dir.path() / "stream").string() + "'");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(read_file(dir.path() / "stream"), data);
}

TEST(Compression, ReadsStreamsTheBzip2CommandWrites) {
  const Bytes data = text_bytes(100'000);
  test::TempDir dir;
  write_file(dir.path() / "in", data);
  // Level 6 puts a 600,000-byte block size in the stream header, which the reader has to take from
  // there.
  auto run = test::run_command("bzip2 -6 -c '" + (dir.path() / "in").string() + "' > '" +
                               (dir.path() / "in.bz2").string() + "'");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(compression::bz2_decompress(read_file(dir.path() / "in.bz2"), 1'048'575).value(), data);
}

TEST(Compression, AcceptsConcatenatedStreams) {
  const Bytes a = text_bytes(5'000);
  const Bytes b = random_bytes(3'000, 2);
  Bytes joined = compression::bz2_compress(a);
  const Bytes second = compression::bz2_compress(b);
  joined.insert(joined.end(), second.begin(), second.end());
  // A reader that stopped after the first stream would return 5,000 bytes instead of 8,000.
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(compression::bz2_decompress(joined, 1'048'575).value(), expected);
}

TEST(Compression, RefusesMalformedAndTruncatedInput) {
  const Bytes good = compression::bz2_compress(text_bytes(20'000));
  // The last 10 bytes hold the end marker and the combined checksum, so the stream never finishes.
  Bytes truncated(good.begin(), good.end() - 10);
  // Even a single byte after a complete stream is refused, because it does not begin another one.
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes flipped = good;
  // One changed bit in the middle; bzip2 block checksums catch damage that still decodes.
  flipped[good.size() / 2] ^= 0x40;
  for (const Bytes& bad : {Bytes{}, Bytes{'B', 'Z', 'h'}, truncated, trailing, flipped, random_bytes(1000, 3)}) {
    auto out = compression::bz2_decompress(bad, 1'048'575);
    ASSERT_FALSE(out.has_value()) << bad.size();
    EXPECT_EQ(out.error(), DecompressError::Invalid);
  }
}

// A few kilobytes that expand past the cap, alone or spread over concatenated streams, stop with
// TooLarge right at the cap.
TEST(Compression, StopsABombAtTheOutputCap) {
  const Bytes zeros(4 * 1024 * 1024, 0);
  const Bytes bomb = compression::bz2_compress(zeros);
  EXPECT_LT(bomb.size(), 1'000u);
  auto out = compression::bz2_decompress(bomb, 1'048'575);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), DecompressError::TooLarge);

  // Each piece stays under the cap of 1,048,575, but together they make 1,200,000, so the cap must
  // count output across streams and not restart at each one.
  const Bytes piece = compression::bz2_compress(Bytes(600'000, 'z'));
  Bytes two = piece;
  two.insert(two.end(), piece.begin(), piece.end());
  EXPECT_EQ(compression::bz2_decompress(two, 1'048'575).error(), DecompressError::TooLarge);
  EXPECT_EQ(compression::bz2_decompress(two, 1'200'000).value().size(), 1'200'000u);
  // Exactly at the cap is fine.
  EXPECT_EQ(compression::bz2_decompress(compression::bz2_compress(Bytes(1'048'575, 1)), 1'048'575).value().size(),
            1'048'575u);
  // One byte over the cap, to pin the boundary from the other side.
  EXPECT_EQ(compression::bz2_decompress(compression::bz2_compress(Bytes(1'048'576, 1)), 1'048'575).error(),
            DecompressError::TooLarge);
}

}  // namespace
}  // namespace cvn::protocol::compression_test
