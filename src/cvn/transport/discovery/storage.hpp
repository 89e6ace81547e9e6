// The discovered-interface store: one MessagePack record file per interface heard in discovery
// announces, written by the discovery receiver and listed (and pruned) by its readers, possibly
// from another process. Owned by cvn_transport; Asio-free (the fuzz configuration builds it).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/transport/discovery/app_data.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::transport {

// One stored interface: what its latest announce said and how it was heard.
struct DiscoveredInterface {
  // Status classes `list` sets; records not produced by `list` are unrated.
  static constexpr std::uint8_t kStale = 0;
  static constexpr std::uint8_t kUnknown = 1;
  static constexpr std::uint8_t kAvailable = 2;
  static constexpr std::uint8_t kUnrated = 255;

  DiscoveryInfo info;
  Bytes stamp;
  wire::IdentityHash network_id;  // who announced it
  std::uint64_t discovered = 0;   // whole seconds since the epoch
  std::uint64_t last_heard = 0;
  std::uint64_t heard_count = 0;
  std::uint8_t status = kUnrated;
  std::uint8_t hops = 0;
  std::uint8_t value = 0;  // stamp value of the latest announce

  // 1000, 100 or 0 for sorting.
  std::uint32_t status_rank() const;
  friend bool operator==(const DiscoveredInterface&, const DiscoveredInterface&) = default;
};

class StorageError {
 public:
  enum class Kind : std::uint8_t { Io, Decode, Encode, Shape };

  static StorageError io(platform::IoError e) { return StorageError(Kind::Io, std::move(e), {}); }
  static StorageError decode(std::string text) { return StorageError(Kind::Decode, std::nullopt, std::move(text)); }
  static StorageError encode(std::string text) { return StorageError(Kind::Encode, std::nullopt, std::move(text)); }
  static StorageError shape() { return StorageError(Kind::Shape, std::nullopt, {}); }

  Kind kind() const { return kind_; }
  const std::optional<platform::IoError>& io_error() const { return io_; }
  // "io: ...", "msgpack decode: ...", "msgpack encode: ...", "unexpected top-level msgpack shape".
  std::string message() const;

 private:
  StorageError(Kind kind, std::optional<platform::IoError> io, std::string text)
      : kind_(kind), io_(std::move(io)), text_(std::move(text)) {}
  Kind kind_;
  std::optional<platform::IoError> io_;
  std::string text_;
};

namespace discovery {

// Seven days: a record not heard for longer is deleted by `list`.
inline constexpr std::uint64_t kForgetAfterSecs = 604'800;
inline constexpr std::uint64_t kAvailableWithinSecs = 86'400;
inline constexpr std::uint64_t kUnknownWithinSecs = 259'200;
// The most records the store holds: a new interface beyond it is refused until `list` has pruned
// old ones (records already stored are still updated).
inline constexpr std::size_t kMaxStoredRecords = 4096;
// The largest record file read; announce data fit in one packet, so real records are far smaller.
inline constexpr std::size_t kRecordFileBound = 1 << 20;

// SHA-256 of the transport id's 32 lowercase hex digits followed by the name's bytes.
crypto::Sha256Digest discovery_hash(const wire::IdentityHash& transport_id, std::string_view name);

// The record file's map, keys in the writer's order.
std::expected<Bytes, StorageError> encode_record(const DiscoveredInterface& record);
// One record from a file's bytes (bytes after the first value ignored); status unrated.
std::expected<DiscoveredInterface, StorageError> decode_record(ByteSpan bytes);

}  // namespace discovery

class DiscoveryStore {
 public:
  // Reads one whole record file; the store's own reader unless a test gives another.
  using RecordReader = std::function<std::expected<Bytes, platform::IoError>(const std::string& path)>;

  // Creates `<storage_dir>/discovery/interfaces` with every missing parent (mode 0777 less the umask).
  static std::expected<DiscoveryStore, StorageError> open(const std::string& storage_dir,
                                                          const platform::Clock& clock = platform::system_clock(),
                                                          RecordReader reader = nullptr);

  const std::string& path() const { return dir_; }

  // Writes the record through "<name>.tmp" (a leftover there removed first, the new file made
  // exclusively with mode 0600) and a rename; keeps the stored `discovered`, counts `heard_count` on.
  // A new record when `kMaxStoredRecords` are stored is refused ("discovered-interface store is full").
  std::expected<void, StorageError> upsert(DiscoveredInterface record) const;
  // Every record, rated by age and sorted (status rank, value, last heard; all descending). Deletes
  // records that were read and do not decode, those of sources not in `sources` (when given), and
  // those not heard for more than seven days; a record that cannot be read now is skipped.
  std::expected<std::vector<DiscoveredInterface>, StorageError> list(
      const std::optional<std::vector<wire::IdentityHash>>& sources) const;
  std::expected<DiscoveredInterface, StorageError> load_raw(const std::string& path) const;

 private:
  DiscoveryStore(std::string dir, const platform::Clock& clock, RecordReader reader)
      : dir_(std::move(dir)), clock_(&clock), reader_(std::move(reader)) {}
  std::string record_path(const DiscoveredInterface& record) const;

  std::string dir_;
  const platform::Clock* clock_;
  RecordReader reader_;
  // New records the last count of the directory left room for; shared by copies of the store.
  std::shared_ptr<std::atomic<std::int64_t>> room_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace cvn::transport
