// The discovery receiver's checks, caches and task.
#include "cvn/transport/discovery/receiver.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace cvn::transport::discovery::receiver {

namespace {

namespace slog = platform::log;

// The two prefixes start different hash inputs, so a verdict on plain data is not found under the
// key of encrypted data.
constexpr std::string_view kPlainCachePrefix = "cvn.discovery.cache.plain.v1";
constexpr std::string_view kEncryptedCachePrefix = "cvn.discovery.cache.encrypted.v1";
// Bit 1 of the flags byte, the first byte of the application data: 0x03 has it set, 0x01 does not.
constexpr std::uint8_t kEncryptedFlag = 2;

ByteSpan text_bytes(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Unix time rounded down to whole seconds, 12.9 giving 12. A time at or below zero gives 0, and so
// does NaN.
std::uint64_t receiver_unix_seconds(const platform::Clock& clock) {
  const double now = clock.now_f64();
  if (!(now > 0)) return 0;
  // The literal rounds up to 2^64 as a double, so each value below it fits the cast and the rest
  // saturate.
  if (now >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(now));
}

// Inserts the key at the back of the invalid order, dropping an earlier copy of it first.
void insert_invalid(ValidationCaches& caches, const CacheKey& key) {
  // The set ignores a second insert but the deque would hold both copies, and evicting the older
  // one would drop a key that was just renewed.
  std::erase(caches.invalid_order, key);
  caches.invalid.insert(key);
  caches.invalid_order.push_back(key);
}

// Gives each event its own job on the blocking pool and collects finished jobs between events. At
// the job limit it stops receiving, so further events wait in the channel. An empty recv ends the
// loop.
asio::awaitable<void> run_receiver(platform::mpsc::Receiver<AnnounceHandlerEvent> events,
                                   std::shared_ptr<ReceiverState> state) {
  platform::Runtime* runtime = platform::Runtime::current();
  // Each job leaves a token naming it, so the task can wait for one without polling. Every job
  // leaves one, a failed job too, and every token is taken before the next job starts, so at most
  // one token a job is queued and none is lost to a full channel.
  auto [done_tx, done_rx] = platform::mpsc::channel<std::uint64_t>(kMaxOutstandingJobs * 2).value();
  // The id ties a token to its handle, as jobs may finish in another order than they started.
  struct Job {
    std::uint64_t id;
    platform::JoinHandle<void> handle;
  };
  std::vector<Job> jobs;
  std::uint64_t next_id = 0;
  // A token comes just before its job's handle reads finished: wait for that moment, then collect.
  auto take_token = [&jobs](std::uint64_t id) -> asio::awaitable<void> {
    const auto job = std::ranges::find(jobs, id, &Job::id);
    // One sweep removes all finished jobs, not just the one named, so this job may be gone already
    // and then there is nothing to wait for.
    if (job != jobs.end() && !job->handle.is_finished()) co_await job->handle.end_watch().finished();
    std::erase_if(jobs, [](const Job& j) { return j.handle.is_finished(); });
  };
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    const std::uint64_t id = next_id++;
    // The job owns its event and a share of the state, so both outlive this turn of the loop.
    jobs.push_back(Job{id, runtime->spawn_blocking([state, done = done_tx, id, e = std::move(*event)]() mutable {
      // A destructor rather than a last statement, so the id is also sent when process_event_inner
      // throws.
      struct Token {
        platform::mpsc::Sender<std::uint64_t>& done;
        std::uint64_t id;
        ~Token() { (void)done.try_send(id); }
      } token{done, id};
      const auto rejected = process_event_inner(e, *state);
      if (!rejected) {
        slog::debug("discovery announce accepted", {slog::Field::hex("dest", e.destination.bytes), {"hops", e.hops}});
      } else {
        slog::trace("discovery announce rejected",
                    {slog::Field::hex("dest", e.destination.bytes), {"reason", to_string(*rejected)}});
      }
    })});
    while (auto token = done_rx.try_recv()) co_await take_token(*token);
    // With 32 jobs outstanding, the next event is not received until at least one job has been
    // collected.
    while (jobs.size() >= kMaxOutstandingJobs) {
      auto token = co_await done_rx.recv();
      if (!token) break;
      co_await take_token(*token);
    }
  }
  // A failed job's result is dropped here, so it does not stop the wait for the others.
  for (auto& job : jobs) (void)co_await job.handle.join();
  slog::debug("discovery receiver task exiting");
}

}  // namespace

// A null identity and a failed decryption look alike to the caller: process_event_inner reports
// both as DecryptFailed.
std::optional<Bytes> IdentityDiscoveryDecryptor::decrypt(ByteSpan ciphertext) const {
  if (!identity_) return std::nullopt;
  auto plain = identity_->decrypt(ciphertext);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::string_view to_string(Reason reason) {
  switch (reason) {
    case Reason::MissingAppData:
      return "MissingAppData";
    case Reason::Malformed:
      return "Malformed";
    case Reason::EncryptedWithoutKey:
      return "EncryptedWithoutKey";
    case Reason::DecryptFailed:
      return "DecryptFailed";
    case Reason::ValidationBusy:
      return "ValidationBusy";
    case Reason::StampInvalid:
      return "StampInvalid";
    case Reason::DecodeFailed:
      return "DecodeFailed";
    case Reason::UnauthorizedSource:
      return "UnauthorizedSource";
    case Reason::StorageFailed:
      return "StorageFailed";
  }
  // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
  // when a new Reason has no name above.
  return "Unknown";
}

// The test for the maximum and the increment must be one atomic step, which fetch_add cannot give.
// A failed exchange reloads seen, so the next turn tests the fresh value. Relaxed order is enough
// because the counters guard no other data.
std::uint64_t ReceiverMetrics::bump(std::atomic<std::uint64_t>& counter) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  for (;;) {
    if (seen == std::numeric_limits<std::uint64_t>::max()) return seen;
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return seen + 1;
  }
}

// SHA-256 over a prefix, the decryptor's address for encrypted data, and the whole application
// data. The stamp is inside that data, so the same payload with another stamp gets its own
// verdict. The announcing identity is not part of the key, which is why accept_material checks the
// source on cache hits too.
CacheKey cache_key(ByteSpan app_data, const DiscoveryDecryptor* decryptor) {
  crypto::Sha256Stream hasher;
  // The emptiness test guards the read of byte 0; empty data is hashed as plain.
  const bool encrypted = !app_data.empty() && (app_data[0] & kEncryptedFlag) != 0;
  if (encrypted) {
    hasher.update(text_bytes(kEncryptedCachePrefix));
    // The decryptor's address: entries of encrypted data belong to the instance that opened them.
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(decryptor));
    std::array<std::uint8_t, 8> id{};
    // Most significant byte first: address 0x1234 puts 0x12 in id[6] and 0x34 in id[7].
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(address >> (8 * (7 - i)));
    hasher.update(id);
  } else {
    hasher.update(text_bytes(kPlainCachePrefix));
  }
  hasher.update(app_data);
  return hasher.finish();
}

// The material is copied out under cache_lock, since another job may evict the entry once the lock
// is free.
CacheLookup ReceiverState::cache_lookup(const CacheKey& key) {
  std::lock_guard lock(cache_lock);
  if (auto it = caches.valid.find(key); it != caches.valid.end()) {
    const std::uint64_t hits = ReceiverMetrics::bump(metrics->valid_cache_hits);
    slog::trace("discovery: valid announce cache hit", {{"hits", hits}});
    return CacheLookup{CacheLookup::ValidHit{it->second}};
  }
  if (caches.invalid.contains(key)) {
    const std::uint64_t hits = ReceiverMetrics::bump(metrics->invalid_cache_hits);
    slog::trace("discovery: invalid announce cache hit", {{"hits", hits}});
    return CacheLookup{CacheLookup::InvalidHit{}};
  }
  return CacheLookup{CacheLookup::Miss{}};
}

// Takes validator_lock or gives up, looks in the caches again, then checks the stamp and records
// the verdict. cache_lock is held only around cache access, so other jobs' lookups do not wait for
// a stamp check. Where both locks are held, validator_lock was taken first.
std::variant<ValidatedMaterial, Reason> ReceiverState::validate_and_cache(const CacheKey& key, ByteSpan payload,
                                                                          ByteSpan stamp) {
  std::unique_lock validator(validator_lock, std::try_to_lock);
  if (!validator.owns_lock()) {
    const std::uint64_t drops = ReceiverMetrics::bump(metrics->busy_drops);
    slog::debug("discovery: announce dropped while stamp validator is busy", {{"drops", drops}});
    return Reason::ValidationBusy;
  }
  {
    // Another job may have stored a verdict for this key after the caller's cache_lookup missed;
    // this second look saves repeating the check.
    std::lock_guard lock(cache_lock);
    if (auto it = caches.valid.find(key); it != caches.valid.end()) return it->second;
    if (caches.invalid.contains(key)) return Reason::StampInvalid;
  }
  // The stamp is checked against the hash of the payload alone, without the flags byte or the
  // stamp itself.
  const crypto::Sha256Digest material = crypto::sha256(payload);
  if (!config.stamper->valid(material, stamp, config.required_value)) {
    std::lock_guard lock(cache_lock);
    // A key sits in one cache at a time and has one place in that cache's order, so a new verdict
    // removes the opposite one under the same lock.
    if (caches.valid.erase(key) != 0) std::erase(caches.valid_order, key);
    insert_invalid(caches, key);
    bool evicted = false;
    // With a bound of 2048, the 2049th key pushes out the front one. Set and deque must lose it
    // together, or the deque would later name a key that is gone.
    while (caches.invalid.size() > caches.invalid_bound && !caches.invalid_order.empty()) {
      caches.invalid.erase(caches.invalid_order.front());
      caches.invalid_order.pop_front();
      evicted = true;
    }
    if (evicted) (void)ReceiverMetrics::bump(metrics->invalid_evictions);
    return Reason::StampInvalid;
  }
  // Decoding comes after the stamp check, so a payload without a valid stamp is not parsed. A
  // decode failure enters neither cache.
  auto info = decode_info(payload);
  if (!info) {
    slog::trace("discovery: info decode failed", {{"err", info.error().debug()}});
    return Reason::DecodeFailed;
  }
  ValidatedMaterial validated;
  validated.info = std::move(*info);
  // The destination holds 32 bytes and a longer stamp would overrun it; process_event_inner passes
  // exactly 32.
  std::copy(stamp.begin(), stamp.end(), validated.stamp.begin());
  validated.value = config.stamper->value(material, stamp);
  std::lock_guard lock(cache_lock);
  if (caches.valid.contains(key)) std::erase(caches.valid_order, key);
  caches.valid.insert_or_assign(key, validated);
  if (caches.invalid.erase(key) != 0) std::erase(caches.invalid_order, key);
  caches.valid_order.push_back(key);
  bool evicted = false;
  while (caches.valid.size() > caches.valid_bound && !caches.valid_order.empty()) {
    caches.valid.erase(caches.valid_order.front());
    caches.valid_order.pop_front();
    evicted = true;
  }
  if (evicted) (void)ReceiverMetrics::bump(metrics->valid_evictions);
  return validated;
}

// Handles what depends on the event rather than on its data: the source, the hop count and the
// time. It runs for cache hits as well as fresh checks, so a repeated announce still renews
// last_heard in the store.
std::optional<Reason> accept_material(const AnnounceHandlerEvent& event, const ValidatedMaterial& material,
                                      ReceiverState& state) {
  const ReceiverConfig& config = state.config;
  // Held to the end: upsert reads the old record before replacing it, so two jobs at once could
  // lose a count, and storage_failures is a plain integer.
  std::lock_guard lock(state.store_lock);
  // The source is the identity whose signature the transport checked, never the transport id the
  // data names for itself: anyone may write any transport id into an announce.
  const wire::IdentityHash& source = event.identity;
  if (config.sources && std::ranges::find(*config.sources, source) == config.sources->end()) {
    return Reason::UnauthorizedSource;
  }
  const std::uint64_t now = receiver_unix_seconds(*config.clock);
  DiscoveredInterface record;
  record.info = material.info;
  record.stamp.assign(material.stamp.begin(), material.stamp.end());
  record.network_id = source;
  // upsert takes its own copy and merges the stored discovery time and count into that, so the
  // record offered to results still has discovered equal to now and heard_count 0.
  record.discovered = now;
  record.last_heard = now;
  record.heard_count = 0;
  record.status = DiscoveredInterface::kUnrated;
  record.hops = event.hops;
  record.value = material.value;
  if (auto stored = config.store->upsert(record); !stored) {
    const std::uint64_t failures = ++state.storage_failures;
    if (failures <= 3 || std::has_single_bit(failures)) {
      slog::warn("discovery: storage upsert failed", {{"err", stored.error().message()}, {"count", failures}});
    }
    return Reason::StorageFailed;
  }
  if (config.results) {
    // A full or closed channel drops the offer; the record is in the store for the next start.
    (void)platform::mpsc::Sender<DiscoveredInterface>(*config.results).try_send(std::move(record));
  }
  return std::nullopt;
}

// The cheap checks come first, then the cache, and only on a miss decryption and the stamp check.
// A valid hit skips those two but still goes through accept_material.
std::optional<Reason> process_event_inner(const AnnounceHandlerEvent& event, ReceiverState& state) {
  const ReceiverConfig& config = state.config;
  if (!event.app_data) return Reason::MissingAppData;
  const Bytes& data = *event.app_data;
  if (data.empty()) return Reason::Malformed;
  const bool encrypted = (data[0] & kEncryptedFlag) != 0;
  if (encrypted && !config.decryptor) return Reason::EncryptedWithoutKey;

  const CacheKey key = cache_key(data, config.decryptor.get());
  const CacheLookup found = state.cache_lookup(key);
  if (const auto* hit = std::get_if<CacheLookup::ValidHit>(&found.value)) return accept_material(event, hit->material, state);
  if (std::holds_alternative<CacheLookup::InvalidHit>(found.value)) return Reason::StampInvalid;

  // Owns the decrypted bytes that payload and stamp point into, so it must live until
  // validate_and_cache returns.
  std::optional<Bytes> plain;
  ByteSpan payload;
  ByteSpan stamp;
  if (!encrypted) {
    // Plain data is one flags byte, the payload and a 32-byte stamp. The least size, 34, leaves 34
    // - 33 = 1 payload byte.
    if (data.size() < 34) return Reason::Malformed;
    payload = ByteSpan(data).subspan(1, data.size() - 33);
    stamp = ByteSpan(data).last(32);
  } else {
    plain = config.decryptor->decrypt(ByteSpan(data).subspan(1));
    if (!plain) return Reason::DecryptFailed;
    // The stamp lies inside the ciphertext, so its length can only be checked now: 33 bytes leave
    // one for the payload, 32 leave none.
    if (plain->size() <= 32) return Reason::Malformed;
    payload = ByteSpan(*plain).first(plain->size() - 32);
    stamp = ByteSpan(*plain).last(32);
  }
  auto checked = state.validate_and_cache(key, payload, stamp);
  if (const auto* reason = std::get_if<Reason>(&checked)) return *reason;
  return accept_material(event, std::get<ValidatedMaterial>(checked), state);
}

std::tuple<platform::JoinHandle<void>, platform::mpsc::Sender<AnnounceHandlerEvent>, std::shared_ptr<ReceiverMetrics>>
spawn_with_metrics(ReceiverConfig config) {
  auto state = std::make_shared<ReceiverState>(std::move(config));
  // Taken before state is moved into the task, so the caller can read the counters while it runs.
  auto metrics = state->metrics;
  auto [tx, rx] = platform::mpsc::channel<AnnounceHandlerEvent>(kEventCapacity).value();
  auto task = platform::spawn(run_receiver(std::move(rx), std::move(state)));
  return {std::move(task), std::move(tx), std::move(metrics)};
}

std::pair<platform::JoinHandle<void>, platform::mpsc::Sender<AnnounceHandlerEvent>> spawn(ReceiverConfig config) {
  auto [task, tx, metrics] = spawn_with_metrics(std::move(config));
  return {std::move(task), std::move(tx)};
}

}  // namespace cvn::transport::discovery::receiver
