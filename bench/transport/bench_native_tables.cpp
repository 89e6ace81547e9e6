// The path table file at its bound of 100,000 paths: encoding and decoding with the routing
// core's own writer and pull decoder, beside msgpack-cxx packing the same bytes and unpacking them
// into its object tree, in the same binary on the same data.
#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "cvn/transport/persistence/path_table.hpp"

namespace {

namespace persistence = cvn::transport::persistence;

constexpr std::size_t kEntries = 100'000;
constexpr std::size_t kBlobsPerPath = 4;

cvn::Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  cvn::Bytes b(n);
  // Each byte takes the low eight bits of a full 64-bit draw, so the order of the calls fixes the
  // content.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

const persistence::PersistedPathTable& table() {
  static const persistence::PersistedPathTable t = [] {
    // The constant seed gives the same table in each run, which keeps the figures of separate runs
    // comparable.
    std::mt19937_64 rng(42);
    persistence::PersistedPathTable out;
    out.entries.reserve(kEntries);
    const cvn::Bytes name_hash = random_bytes(rng, 32);
    for (std::size_t i = 0; i < kEntries; ++i) {
      persistence::PersistedPathEntry e;
      e.destination_hash = random_bytes(rng, 16);
      e.timestamp = 1.7e9 + static_cast<double>(i) + 0.125;  // fractional, as clock readings are
      // Indexes 0, 4, 8 and so on get no next hop, so 25,000 of the entries carry nil there and
      // both branches of the optional field are exercised.
      if (i % 4 != 0) e.next_hop = random_bytes(rng, 16);
      e.hops = static_cast<std::uint8_t>(i % 12);
      e.expires = e.timestamp + 604'800.0;
      for (std::size_t b = 0; b < kBlobsPerPath; ++b) e.random_blobs.push_back(random_bytes(rng, 10));
      // Ids run from 1 to 8 and names from uplink-0 to uplink-7, so id 1 goes with uplink-0.
      e.interface_id = 1 + i % 8;
      e.interface_name = "uplink-" + std::to_string(i % 8);
      e.interface_hash = name_hash;
      e.packet_hash = random_bytes(rng, 32);
      out.entries.push_back(std::move(e));
    }
    return out;
  }();
  return t;
}

// Byte strings go out as arrays of integers, not as the msgpack bin type. A value below 128 takes
// one byte and a larger one two, so a random 16-byte hash needs a 3-byte array header and about 24
// bytes of content.
void pack_bytes(msgpack::packer<msgpack::sbuffer>& pk, const cvn::Bytes& b) {
  pk.pack_array(static_cast<std::uint32_t>(b.size()));
  for (std::uint8_t x : b) pk.pack_uint8(x);
}

void pack_optional(msgpack::packer<msgpack::sbuffer>& pk, const std::optional<cvn::Bytes>& b) {
  if (b) {
    pack_bytes(pk, *b);
  } else {
    pk.pack_nil();
  }
}

// The same layout through msgpack-cxx's packer.
msgpack::sbuffer pack_with_msgpack_cxx(const persistence::PersistedPathTable& t) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  // The outer array has two elements: the list of entries, then the version, which is packed last.
  pk.pack_array(2);
  pk.pack_array(static_cast<std::uint32_t>(t.entries.size()));
  for (const auto& e : t.entries) {
    // Must equal the number of fields packed below. They are identified by position alone, so both
    // the count and the order have to follow the other writer for the bytes to agree.
    pk.pack_array(10);
    pack_bytes(pk, e.destination_hash);
    pk.pack_double(e.timestamp);
    pack_optional(pk, e.next_hop);
    pk.pack_uint8(e.hops);
    pk.pack_double(e.expires);
    pk.pack_array(static_cast<std::uint32_t>(e.random_blobs.size()));
    for (const auto& blob : e.random_blobs) pack_bytes(pk, blob);
    pk.pack_uint64(e.interface_id);
    // Needs a name in every entry, which table() provides; there is no nil branch here as there is
    // for the optional hashes.
    pk.pack(*e.interface_name);
    pack_optional(pk, e.interface_hash);
    pack_optional(pk, e.packet_hash);
  }
  pk.pack_uint32(t.version);
  return buf;
}

// Encodes the table with both writers once and aborts unless the outputs are identical. That makes
// the timings comparable, and lets both decoders read the same buffer.
const cvn::Bytes& encoded() {
  static const cvn::Bytes bytes = [] {
    cvn::Bytes ours = persistence::encode(table());
    const msgpack::sbuffer theirs = pack_with_msgpack_cxx(table());
    const auto* other = reinterpret_cast<const std::uint8_t*>(theirs.data());
    std::size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == other[at]) ++at;
    // The scan stops at the first difference or at the end of the shorter output, so both sizes
    // have to be checked. If one output had 10 bytes and the other the same 10 and two more, the
    // scan would stop at 10 and only the second size would differ.
    if (at != ours.size() || theirs.size() != ours.size()) {
      std::fprintf(stderr, "the two writers disagree at byte %zu of %zu / %zu\n", at, ours.size(), theirs.size());
      for (std::size_t i = at > 8 ? at - 8 : 0; i < at + 8; ++i) std::fprintf(stderr, "%02x/%02x ", ours[i], other[i]);
      std::abort();
    }
    return ours;
  }();
  return bytes;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
  // One encoded size serves all four benchmarks, because encoded() has established that both
  // writers produce the same bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded().size()));
}

void BM_PathTableEncode(benchmark::State& state) {
  // The table and the comparison of the writers are both built ahead of the loop; otherwise the
  // first iteration would pay for them.
  const auto& t = table();
  (void)encoded();
  for (auto _ : state) benchmark::DoNotOptimize(persistence::encode(t));
  report(state);
}
BENCHMARK(BM_PathTableEncode)->Unit(benchmark::kMillisecond);

void BM_PathTablePackMsgpackCxx(benchmark::State& state) {
  const auto& t = table();
  (void)encoded();
  // Each iteration starts from an empty buffer, so its growth and release are timed together with
  // the packing.
  for (auto _ : state) benchmark::DoNotOptimize(pack_with_msgpack_cxx(t));
  report(state);
}
BENCHMARK(BM_PathTablePackMsgpackCxx)->Unit(benchmark::kMillisecond);

void BM_PathTableDecode(benchmark::State& state) {
  const auto& bytes = encoded();
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so freeing the entries counts towards
    // the decode time.
    auto entries = persistence::decode_path_table(bytes);
    if (!entries || entries->size() != kEntries) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(entries);
  }
  report(state);
}
BENCHMARK(BM_PathTableDecode)->Unit(benchmark::kMillisecond);

void BM_PathTableUnpackMsgpackCxx(benchmark::State& state) {
  const auto& bytes = encoded();
  for (auto _ : state) {
    // This stops at the generic object tree: no entry records are built from it, and releasing the
    // tree is timed too.
    msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(handle.get().via.array.size);
  }
  report(state);
}
BENCHMARK(BM_PathTableUnpackMsgpackCxx)->Unit(benchmark::kMillisecond);

}  // namespace
