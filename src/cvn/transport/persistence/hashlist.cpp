/*
 * Stores packet hashes as bare 32-byte pieces and reads them back with the repeats removed. Saving
 * flattens the list into one buffer for write_encoded. The two raw readers cut their input into
 * pieces, pass each through a DistinctHashes and report repeats and a leftover tail as counts, so
 * a truncated file still loads. The legacy decoder tries two MessagePack layouts over the same
 * bytes and fails when neither fits.
 */
#include "cvn/transport/persistence/hashlist.hpp"

#include "cvn/platform/file.hpp"
#include "cvn/transport/persistence/codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace cvn::transport::persistence {

namespace {

constexpr std::size_t kRawReadBuffer = 65'536;
constexpr std::size_t kHashBytes = 32;

// Packet hashes are SHA-256 output: their leading word is already a good bucket hash.
struct HashlistFileHash {
  std::size_t operator()(const wire::PacketHash& h) const noexcept {
    std::size_t w = 0;
    // The copy needs no alignment of the hash bytes. The word depends on the machine's byte order,
    // which does not matter because it is used only inside the in-memory set.
    std::memcpy(&w, h.data(), sizeof w);
    return w;
  }
};

// Keeps each hash once, in order of first appearance; counts the repeats.
class DistinctHashes {
 public:
  // The set decides whether a hash is new, the list keeps the order. False means a repeat, which
  // the raw readers count.
  bool add(const wire::PacketHash& h) {
    if (!seen_.insert(h).second) return false;
    list_.push_back(h);
    return true;
  }
  // Drops an item of another length without an error, and ignores the result of add, so the legacy
  // path neither fails on nor counts repeats.
  void add_if_hash(ByteSpan item) {
    if (item.size() != kHashBytes) return;
    wire::PacketHash h{};
    std::copy(item.begin(), item.end(), h.begin());
    add(h);
  }
  // Call once, after the last add: the list is moved out while the set keeps its content, so a
  // hash seen before would still be refused.
  std::vector<wire::PacketHash> take() { return std::move(list_); }

 private:
  std::unordered_set<wire::PacketHash, HashlistFileHash> seen_;
  std::vector<wire::PacketHash> list_;
};

// Positions matter: decode_hashlist_legacy takes field 0 as the hashes and the other one as the
// version.
constexpr std::array<std::string_view, 2> kHashlistRecordFields{"hashes", "version"};
constexpr std::array<bool, 2> kHashlistRecordRequiredInMap{true, true};
constexpr RecordShape kHashlistRecordShape{"PersistedHashlist", kHashlistRecordFields, 2, kHashlistRecordRequiredInMap,
                                           "a sequence"};

NativeReader::Result<void> read_hash_items(NativeReader& r, std::size_t depth, DistinctHashes& out) {
  return r.read_sequence(depth, "a byte string", [&](std::size_t d) -> NativeReader::Result<void> {
    auto item = r.read_bytes(d);
    if (!item) return std::unexpected(std::move(item.error()));
    out.add_if_hash(*item);
    return {};
  });
}

}  // namespace

std::expected<void, PersistenceError> save_raw_hashes(std::span<const wire::PacketHash> hashes,
                                                      const std::filesystem::path& target) {
  Bytes buffer;
  buffer.reserve(hashes.size() * kHashBytes);
  for (const auto& h : hashes) buffer.insert(buffer.end(), h.begin(), h.end());
  return write_encoded(target, buffer);
}

RawHashlistLoad decode_hashlist_raw(ByteSpan bytes) {
  RawHashlistLoad out;
  DistinctHashes distinct;
  // Division leaves the tail out: 70 bytes give 2 pieces and 70 % 32 = 6 ignored bytes.
  const std::size_t whole = bytes.size() / kHashBytes;
  for (std::size_t i = 0; i < whole; ++i) {
    wire::PacketHash h{};
    std::memcpy(h.data(), bytes.data() + i * kHashBytes, kHashBytes);
    if (!distinct.add(h)) ++out.duplicates;
  }
  out.ignored_bytes = bytes.size() % kHashBytes;
  out.hashes = distinct.take();
  return out;
}

std::expected<RawHashlistLoad, PersistenceError> load_hashlist_raw(const std::filesystem::path& path) {
  auto io = [](platform::IoError e) { return std::unexpected(PersistenceError(PersistenceError::Io{std::move(e)})); };
  // Only a regular file: a FIFO would hold the caller in open, a device would never end.
  auto fd = platform::file::open_regular(path.string());
  if (!fd) return io(fd.error());
  RawHashlistLoad out;
  DistinctHashes distinct;
  std::vector<std::uint8_t> buffer(kRawReadBuffer);
  // The piece and its fill level live outside the loop because a read may end in the middle of a
  // hash.
  wire::PacketHash piece{};
  std::size_t filled = 0;
  for (;;) {
    auto n = platform::file::read_some(*fd, buffer);
    if (!n) return io(n.error());
    if (*n == 0) break;
    for (std::size_t at = 0; at < *n;) {
      // Takes what the piece still lacks or what the read still holds, whichever is less. If one
      // read leaves 20 bytes over, the next gives at most 32 - 20 = 12 to complete that hash.
      const std::size_t take = std::min(kHashBytes - filled, *n - at);
      std::memcpy(piece.data() + filled, buffer.data() + at, take);
      filled += take;
      at += take;
      if (filled == kHashBytes) {
        if (!distinct.add(piece)) ++out.duplicates;
        filled = 0;
      }
    }
  }
  out.ignored_bytes = filled;
  out.hashes = distinct.take();
  return out;
}

std::expected<std::vector<wire::PacketHash>, PersistenceError> decode_hashlist_legacy(ByteSpan bytes) {
  // Each attempt has its own reader and collector, so hashes gathered before the first layout
  // failed cannot leak into the result of the second.
  DistinctHashes as_list;
  NativeReader list_reader(bytes);
  auto list = read_hash_items(list_reader, 0, as_list);
  if (list) return as_list.take();

  DistinctHashes as_record;
  NativeReader record_reader(bytes);
  auto record = record_reader.read_record(0, kHashlistRecordShape, [&](std::size_t field, std::size_t d) -> NativeReader::Result<void> {
    if (field == 0) return read_hash_items(record_reader, d, as_record);
    // The version is read and never tested.
    auto version = record_reader.read_uint(d, UINT32_MAX, "u32");
    if (!version) return std::unexpected(std::move(version.error()));
    return {};
  });
  if (record) return as_record.take();
  // Both messages are kept, since nothing tells which of the two layouts the file was meant to
  // have.
  std::string text = std::move(list.error());
  text.append("; ").append(record.error());
  return std::unexpected(PersistenceError(PersistenceError::Deserialization{std::move(text)}));
}

std::expected<std::vector<wire::PacketHash>, PersistenceError> load_hashlist_legacy(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_hashlist_legacy(*bytes);
}

}  // namespace cvn::transport::persistence
