// bzip2 through libbz2's streaming interface.
#include "cvn/protocol/compression.hpp"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "cvn/platform/log.hpp"

namespace cvn::protocol::compression {

namespace {
// libbz2 counts the block size in units of 100,000 bytes, so 6 selects 600,000-byte blocks.
constexpr int kBlockSize100k = 6;
constexpr int kWorkFactor = 30;
constexpr std::size_t kChunk = 32 * 1024;

// libbz2 counts input in unsigned ints; larger inputs are fed in slices.
constexpr std::size_t kMaxFeed = UINT_MAX;

// Points the stream at up to kMaxFeed bytes from p. libbz2 declares next_in as a non-const char*
// but only reads through it, hence the const_cast. Callers work out p and n again from their own
// consumed count before every call, so a slice that was cut short simply continues on the next
// round.
void feed(bz_stream& s, const std::uint8_t* p, std::size_t n) {
  s.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(p));
  s.avail_in = static_cast<unsigned>(std::min(n, kMaxFeed));
}
}  // namespace

Bytes bz2_compress(ByteSpan data) {
  bz_stream s{};
  if (BZ2_bzCompressInit(&s, kBlockSize100k, 0, kWorkFactor) != BZ_OK) {
    platform::log::error("bzip2 compressor could not start");
    std::abort();
  }
  Bytes out;
  std::array<char, kChunk> buf;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t left = data.size() - consumed;
    feed(s, data.data() + consumed, left);
    const unsigned fed = s.avail_in;
    // BZ_FINISH is given only once the whole remainder fits in one feed. After that libbz2 expects
    // the same unread input on each call, which feeding from the consumed offset provides. Empty
    // input goes straight to BZ_FINISH and still yields a valid stream.
    const int action = left <= kMaxFeed ? BZ_FINISH : BZ_RUN;
    s.next_out = buf.data();
    s.avail_out = static_cast<unsigned>(buf.size());
    const int rc = BZ2_bzCompress(&s, action);
    consumed += fed - s.avail_in;
    out.insert(out.end(), reinterpret_cast<std::uint8_t*>(buf.data()),
               reinterpret_cast<std::uint8_t*>(buf.data()) + (buf.size() - s.avail_out));
    // The test comes after the copy because the call that reports the end can also deliver the
    // last output bytes.
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_FINISH_OK && rc != BZ_RUN_OK) {
      // Only a misuse of the library or memory exhaustion gets here.
      platform::log::error("bzip2 compression failed", {{"code", rc}});
      std::abort();
    }
  }
  BZ2_bzCompressEnd(&s);
  return out;
}

// Equal length counts as no gain. Empty input comes back unchanged with false, since even an empty
// bzip2 stream has header and trailer bytes.
std::pair<Bytes, bool> try_compress(ByteSpan data) {
  Bytes packed = bz2_compress(data);
  if (packed.size() < data.size()) return {std::move(packed), true};
  return {Bytes(data.begin(), data.end()), false};
}

std::expected<Bytes, DecompressError> bz2_decompress(ByteSpan data, std::size_t max_output) {
  Bytes out;
  std::array<char, kChunk> buf;
  std::size_t consumed = 0;
  // Every stream must decode completely; an empty input holds no stream.
  do {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::unexpected(DecompressError::Invalid);
    bool ended = false;
    // Input can run out while the decoder still holds output, so the loop goes on with zero-byte
    // feeds until a call produces nothing.
    for (;;) {
      feed(s, data.data() + consumed, data.size() - consumed);
      const unsigned fed = s.avail_in;
      s.next_out = buf.data();
      s.avail_out = static_cast<unsigned>(buf.size());
      const int rc = BZ2_bzDecompress(&s);
      consumed += fed - s.avail_in;
      const std::size_t produced = buf.size() - s.avail_out;
      if (rc != BZ_OK && rc != BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&s);
        return std::unexpected(DecompressError::Invalid);
      }
      // out never grows past max_output, so the subtraction cannot wrap. With a cap of 100 and 90
      // bytes held, 11 more bytes fail and 10 pass.
      if (produced > max_output - out.size()) {
        BZ2_bzDecompressEnd(&s);
        return std::unexpected(DecompressError::TooLarge);
      }
      if (produced > 0) {
        // Growing by hand keeps the vector's own growth from allocating beyond the cap. With a cap
        // of 100,000, a capacity of 65,536 and 98,304 bytes needed, doubling would give 131,072,
        // so 100,000 is reserved.
        if (out.capacity() < out.size() + produced) {
          out.reserve(std::min(max_output, std::max(out.size() + produced, out.capacity() * 2)));
        }
        out.insert(out.end(), reinterpret_cast<std::uint8_t*>(buf.data()),
                   reinterpret_cast<std::uint8_t*>(buf.data()) + produced);
      }
      if (rc == BZ_STREAM_END) {
        ended = true;
        break;
      }
      // No input left and no output room used: the stream is truncated.
      if (consumed == data.size() && produced == 0) break;
    }
    BZ2_bzDecompressEnd(&s);
    // Output already decoded is dropped with the error. Bytes left after a finished stream are
    // taken as the start of another one, so trailing data that is not bzip2 also ends as Invalid.
    if (!ended) return std::unexpected(DecompressError::Invalid);
  } while (consumed < data.size());
  return out;
}

}  // namespace cvn::protocol::compression
