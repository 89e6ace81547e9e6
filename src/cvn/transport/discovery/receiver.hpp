// The discovery receiver: takes the discovery announces a subscription hears, checks each as a job
// on the blocking pool (application data, decryption, stamp, record, source) with two bounded
// caches in front of the stamp check, and writes what passes to the discovered-interface store.
#pragma once

#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/discovery/app_data.hpp"
#include "cvn/transport/discovery/stamper.hpp"
#include "cvn/transport/discovery/storage.hpp"
#include "cvn/transport/link_messages.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace cvn::transport::discovery::receiver {

inline constexpr std::size_t kEventCapacity = 128;
inline constexpr std::size_t kMaxOutstandingJobs = 32;
inline constexpr std::size_t kValidCacheBound = 2048;
inline constexpr std::size_t kInvalidCacheBound = 2048;

// Opens encrypted announce data.
class DiscoveryDecryptor {
 public:
  virtual ~DiscoveryDecryptor() = default;
  virtual std::optional<Bytes> decrypt(ByteSpan ciphertext) const = 0;
};

// Decrypts with an identity's private key and no ratchets; every failure is nothing.
class IdentityDiscoveryDecryptor final : public DiscoveryDecryptor {
 public:
  explicit IdentityDiscoveryDecryptor(std::shared_ptr<const identity::Identity> identity)
      : identity_(std::move(identity)) {}
  std::optional<Bytes> decrypt(ByteSpan ciphertext) const override;

 private:
  std::shared_ptr<const identity::Identity> identity_;
};

struct ReceiverConfig {
  // Allowed announcing identities; none means every source.
  std::optional<std::vector<wire::IdentityHash>> sources;
  std::shared_ptr<const DiscoveryStamper> stamper;
  std::shared_ptr<const DiscoveryStore> store;
  std::shared_ptr<const DiscoveryDecryptor> decryptor;  // null without a network identity
  std::optional<platform::mpsc::Sender<DiscoveredInterface>> results;  // only with auto-connect
  std::uint8_t required_value = 16;
  // The wall clock of the records' times.
  const platform::Clock* clock = &platform::system_clock();
};

enum class Reason : std::uint8_t {
  MissingAppData = 0,
  Malformed = 1,
  EncryptedWithoutKey = 2,
  DecryptFailed = 3,
  ValidationBusy = 4,
  StampInvalid = 5,
  DecodeFailed = 6,
  UnauthorizedSource = 7,
  StorageFailed = 8,
};
std::string_view to_string(Reason reason);

// Monotonic counters that stop at their maximum instead of wrapping.
struct ReceiverMetrics {
  std::atomic<std::uint64_t> valid_cache_hits{0};
  std::atomic<std::uint64_t> invalid_cache_hits{0};
  std::atomic<std::uint64_t> busy_drops{0};
  std::atomic<std::uint64_t> valid_evictions{0};
  std::atomic<std::uint64_t> invalid_evictions{0};

  // Adds one unless the counter is at its maximum; the value after.
  static std::uint64_t bump(std::atomic<std::uint64_t>& counter);
};

using CacheKey = std::array<std::uint8_t, 32>;

struct ValidatedMaterial {
  DiscoveryInfo info;
  DiscoveryStamper::Stamp stamp{};
  std::uint8_t value = 0;
};

// Valid hit (with the material), invalid hit, or miss.
struct CacheLookup {
  struct ValidHit {
    ValidatedMaterial material;
  };
  struct InvalidHit {};
  struct Miss {};
  std::variant<ValidHit, InvalidHit, Miss> value;
};

// Bounded caches of checked announces; entries never expire and leave oldest insertion first.
struct ValidationCaches {
  std::map<CacheKey, ValidatedMaterial> valid;
  std::deque<CacheKey> valid_order;
  std::set<CacheKey> invalid;
  std::deque<CacheKey> invalid_order;
  std::size_t valid_bound = kValidCacheBound;
  std::size_t invalid_bound = kInvalidCacheBound;
};

// Shared by the receiver task and all its jobs.
struct ReceiverState {
  explicit ReceiverState(ReceiverConfig c) : config(std::move(c)) {}

  ReceiverConfig config;
  std::shared_ptr<ReceiverMetrics> metrics = std::make_shared<ReceiverMetrics>();
  std::mutex cache_lock;
  ValidationCaches caches;
  // Only ever tried, so at most one stamp check runs and the others give up at once.
  std::mutex validator_lock;
  // Serialises the store write and the hand-off of each accepted record.
  std::mutex store_lock;
  // Failed store writes; their warning is thinned (the first three, then at powers of two).
  std::uint64_t storage_failures = 0;  // under store_lock

  CacheLookup cache_lookup(const CacheKey& key);
  std::variant<ValidatedMaterial, Reason> validate_and_cache(const CacheKey& key, ByteSpan payload, ByteSpan stamp);
};

// The cache key of one announce's application data (flags byte included).
CacheKey cache_key(ByteSpan app_data, const DiscoveryDecryptor* decryptor);

// The whole decision for one event; nothing when accepted. Runs on a blocking-pool thread.
std::optional<Reason> process_event_inner(const AnnounceHandlerEvent& event, ReceiverState& state);
std::optional<Reason> accept_material(const AnnounceHandlerEvent& event, const ValidatedMaterial& material,
                                      ReceiverState& state);

// Starts the receiver task on the current runtime: its handle and the sender of its event channel
// (128 slots). The task ends, after its outstanding jobs, once every sender is gone.
std::tuple<platform::JoinHandle<void>, platform::mpsc::Sender<AnnounceHandlerEvent>, std::shared_ptr<ReceiverMetrics>>
spawn_with_metrics(ReceiverConfig config);
std::pair<platform::JoinHandle<void>, platform::mpsc::Sender<AnnounceHandlerEvent>> spawn(ReceiverConfig config);

}  // namespace cvn::transport::discovery::receiver
