/*
 * Builds discovery announces with encode_info and the counting test stamper, wraps them in events,
 * and checks what the receiver decides and stores. Events go either straight into
 * process_event_inner, where the returned reason is the verdict, or through the channel of a task
 * started by spawn_with_metrics, where log messages, counters and the store show the outcome. The
 * direct tests share the Receiving fixture, apart from the store-bound flood, which needs a manual
 * clock. The stamper counts its checks, which is how a cached answer is told from a fresh one. A
 * task finishes only after its event sender is gone, so the task tests drop the sender before
 * expecting the end.
 */
#include "cvn/transport/discovery/receiver.hpp"

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/discovery_stamper.hpp"
#include "cvn/test/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace cvn::transport::discovery::receiver::receiver_test {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;

// Counts upward from the seed, so hash_of(0x10) is 10, 11, 12 and so on. The seeds used below,
// 0x10, 0x40 and 0x70, give three different identities.
wire::IdentityHash hash_of(std::uint8_t seed) {
  wire::IdentityHash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return h;
}

// Only the name varies. The transport id is fixed, and a store file is named by the hash of
// transport id and name, so a new name means a new record and a repeated name reaches the old one.
DiscoveryInfo info_named(const std::string& name) {
  DiscoveryInfo info;
  info.interface_type = "BackboneInterface";
  info.name = name;
  info.reachable_on = "10.0.0.1";
  info.port = 4242;
  info.transport_id = hash_of(0x40);
  return info;
}

// Plain announce data whose stamp reaches `cost` (or, with `bad`, one that does not).
Bytes plain_data(const DiscoveryInfo& info, std::uint8_t cost, bool bad = false) {
  // The stamp is made over the hash of the encoded info, so encoding has to come first.
  Encoded encoded = encode_info(info).value();
  DiscoveryStamper::Stamp stamp = test::CountingStamper().generate(encoded.hash, cost).value();
  if (bad) {
    // The first stamp counted up from zero that falls short of the cost.
    for (std::uint32_t n = 0;; ++n) {
      stamp.fill(0);
      // Writes n with its lowest byte first: n = 258 gives 02 01 00 00, and the rest of the stamp
      // stays zero.
      for (int i = 0; i < 4; ++i) stamp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
      // This is the only way out of the loop, so `bad` needs a cost that some stamp can miss; the
      // one caller that sets it passes 4.
      if (test::CountingStamper::value_of(encoded.hash, stamp) < cost) break;
    }
  }
  // Assembling consumes the encoded info, so its hash must have been read before this. The false
  // asks for plain data; the encryption test passes true and a sealing function.
  return std::move(encoded).assemble(stamp, false, 0).value();
}

// The announced identity defaults to hash_of(0x10), unlike the transport id hash_of(0x40) inside
// the info, so a test can tell which of the two the receiver used.
AnnounceHandlerEvent event_with(std::optional<Bytes> app_data, wire::IdentityHash announced = hash_of(0x10)) {
  AnnounceHandlerEvent e;
  e.destination.bytes.fill(0xdd);
  e.identity = announced;
  e.app_data = std::move(app_data);
  e.hops = 3;
  return e;
}

// Member order matters: the directory is made first and removed last, the store opens inside it,
// and the state, which is built from stamper and store, is destroyed before them. The stamper
// stays reachable here so that tests can read its count and set its hook.
struct Receiving {
  test::TempDir tmp;
  std::shared_ptr<test::CountingStamper> stamper = std::make_shared<test::CountingStamper>();
  std::shared_ptr<const DiscoveryStore> store =
      std::make_shared<const DiscoveryStore>(DiscoveryStore::open(tmp.path().string()).value());
  std::unique_ptr<ReceiverState> state;

  // By default there is no allow-list, so the source does not matter, and no decryptor, so
  // encrypted data is refused.
  explicit Receiving(std::uint8_t required = 4, std::optional<std::vector<wire::IdentityHash>> sources = std::nullopt,
                     std::shared_ptr<const DiscoveryDecryptor> decryptor = nullptr) {
    state = std::make_unique<ReceiverState>(ReceiverConfig{.sources = std::move(sources),
                                                           .stamper = stamper,
                                                           .store = store,
                                                           .decryptor = std::move(decryptor),
                                                           .results = std::nullopt,
                                                           .required_value = required,
                                                           .clock = &platform::system_clock()});
  }
  // Empty means the announce was accepted; otherwise the value is the reason it was dropped.
  std::optional<Reason> hear(const AnnounceHandlerEvent& e) { return process_event_inner(e, *state); }
  // Each record is one file, so counting regular files counts records without list, which would
  // also delete expired ones.
  std::size_t records() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(store->path())) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }
  // Works out the file name the way the store does and reads that one file. load_raw neither rates
  // nor prunes, so the record is seen as it was written.
  DiscoveredInterface stored(const DiscoveryInfo& info) const {
    return store->load_raw(store->path() + "/" + platform::hex::encode(discovery_hash(info.transport_id, info.name))).value();
  }
};

TEST(DiscoveryReceiver, RejectsMalformedAndEncryptedDataBeforeAnyStampCheck) {
  Receiving r;
  EXPECT_EQ(r.hear(event_with(std::nullopt)), Reason::MissingAppData);
  // Data that is present but empty is a different case from no data at all, which has a reason of
  // its own.
  EXPECT_EQ(r.hear(event_with(Bytes{})), Reason::Malformed);
  // One flag byte and a 32-byte stamp make 33 bytes, which leaves nothing for a payload.
  EXPECT_EQ(r.hear(event_with(Bytes(33, 0))), Reason::Malformed) << "flags and stamp only";
  EXPECT_EQ(r.stamper->valid_calls.load(), 0);
  // A flag byte of 2 marks the data as encrypted, and this fixture holds no decryptor.
  EXPECT_EQ(r.hear(event_with(Bytes(40, 2))), Reason::EncryptedWithoutKey);
  EXPECT_EQ(r.state->metrics->invalid_cache_hits.load() + r.state->metrics->valid_cache_hits.load(), 0u);

  // One payload byte (an empty map) between flags and a stamp that passes: checked, then decoded.
  Receiving lax(0);
  // Byte 0 is the flags, byte 1 the payload and bytes 2 to 33 the stamp; the required value of 0
  // lets that stamp pass.
  Bytes one(34, 0);
  one[1] = 0x80;
  EXPECT_EQ(lax.hear(event_with(one)), Reason::DecodeFailed);
  EXPECT_EQ(lax.stamper->valid_calls.load(), 1);
  EXPECT_EQ(lax.hear(event_with(one)), Reason::DecodeFailed) << "not cached: a fresh check each time";
  EXPECT_EQ(lax.stamper->valid_calls.load(), 2);
  EXPECT_EQ(lax.records(), 0u);
}

TEST(DiscoveryReceiver, CachesCheckedAnnouncesAndCountsHearings) {
  Receiving r(4);
  const DiscoveryInfo hill = info_named("Hill");
  const auto event = event_with(plain_data(hill, 4));
  EXPECT_EQ(r.hear(event), std::nullopt);
  // The same bytes again. No second stamp check is made, yet the heard count of 2 below shows that
  // a cached announce is still written to the store.
  EXPECT_EQ(r.hear(event), std::nullopt);
  EXPECT_EQ(r.stamper->valid_calls.load(), 1) << "the second hearing is answered from the cache";
  EXPECT_EQ(r.state->metrics->valid_cache_hits.load(), 1u);
  const DiscoveredInterface stored = r.stored(hill);
  EXPECT_EQ(stored.heard_count, 2u);
  // The network id comes from the event's announced identity, not from the transport id in the
  // info.
  EXPECT_EQ(stored.network_id, hash_of(0x10));
  EXPECT_EQ(stored.hops, 3);
  // At least, not exactly: the generated stamp may be worth more than the cost asked for.
  EXPECT_GE(stored.value, 4);
  EXPECT_EQ(stored.info.reachable_on, "10.0.0.1");

  const auto bad = event_with(plain_data(info_named("Bad"), 4, true));
  EXPECT_EQ(r.hear(bad), Reason::StampInvalid);
  EXPECT_EQ(r.hear(bad), Reason::StampInvalid);
  EXPECT_EQ(r.stamper->valid_calls.load(), 2) << "the second bad stamp comes from the invalid set";
  EXPECT_EQ(r.state->metrics->invalid_cache_hits.load(), 1u);
  // Only Hill has a file; the bad stamp was refused twice without leaving one.
  EXPECT_EQ(r.records(), 1u);
}

TEST(DiscoveryReceiver, TheValidCacheEvictsItsOldestEntry) {
  Receiving r(0);
  std::vector<AnnounceHandlerEvent> events;
  // The bound is inclusive, so this makes 2049 different announces, one more than the 2048 the
  // cache holds. Cost 0 keeps making their stamps cheap.
  for (int i = 0; i <= 2048; ++i) events.push_back(event_with(plain_data(info_named("If " + std::to_string(i)), 0)));
  for (const auto& e : events) ASSERT_EQ(r.hear(e), std::nullopt);
  EXPECT_EQ(r.state->metrics->valid_evictions.load(), 1u);
  EXPECT_EQ(r.state->caches.valid.size(), 2048u);
  // The baseline for both hearings below: the newest must leave it unchanged, the oldest must
  // raise it by one.
  const int checks = r.stamper->valid_calls.load();
  EXPECT_EQ(r.hear(events.back()), std::nullopt);
  EXPECT_EQ(r.stamper->valid_calls.load(), checks) << "the newest is still cached";
  EXPECT_EQ(r.hear(events.front()), std::nullopt);
  EXPECT_EQ(r.stamper->valid_calls.load(), checks + 1) << "the oldest was evicted and is checked again";
}

// Announcing new names without end fills the store to its bound and no further; known records
// are still updated, the warning is thinned, and room comes back once old records are pruned.
TEST(DiscoveryReceiver, AFloodOfNewInterfacesStopsAtTheStoreBound) {
  log::MemorySink sink(log::Level::Warn);
  test::TempDir tmp;
  // Store and receiver share this clock, so the times given to records and the ages worked out
  // from them move together when it is advanced.
  platform::ManualClock clock;
  auto store = std::make_shared<const DiscoveryStore>(DiscoveryStore::open(tmp.path().string(), clock).value());
  ReceiverState state(ReceiverConfig{.sources = std::nullopt,
                                     .stamper = std::make_shared<test::CountingStamper>(),
                                     .store = store,
                                     .decryptor = nullptr,
                                     .results = std::nullopt,
                                     .required_value = 0,
                                     .clock = &clock});
  for (std::size_t i = 0; i < kMaxStoredRecords; ++i) {
    ASSERT_EQ(process_event_inner(event_with(plain_data(info_named("If " + std::to_string(i)), 0)), state), std::nullopt);
  }
  // Twelve refused names, of which only five are logged: 5 to 7 and 9 to 12 pass without a
  // warning.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(process_event_inner(event_with(plain_data(info_named("More " + std::to_string(i)), 0)), state),
              Reason::StorageFailed);
  }
  EXPECT_EQ(sink.count("discovery: storage upsert failed"), 5u) << "failures 1, 2, 3, 4 and 8";
  EXPECT_EQ(sink.find("discovery: storage upsert failed")->field("err"), "io: discovered-interface store is full");
  // This name already has its file, so the update adds none and the bound does not stand in its
  // way.
  EXPECT_EQ(process_event_inner(event_with(plain_data(info_named("If 7"), 0)), state), std::nullopt)
      << "a known interface is still updated";
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(store->path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, kMaxStoredRecords);

  // Eight days is past the seven-day limit for every record written above.
  clock.advance(std::chrono::hours(24 * 8));
  // More than a check: listing deletes the expired files, and that makes room for the name refused
  // earlier.
  EXPECT_TRUE(store->list(std::nullopt).value().empty()) << "all older than seven days";
  EXPECT_EQ(process_event_inner(event_with(plain_data(info_named("More 0"), 0)), state), std::nullopt);
}

TEST(DiscoveryReceiver, OneStampCheckAtATime) {
  Receiving r(4);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  // The hook runs inside the stamp check, so blocking here keeps the check occupied for as long as
  // the test wants.
  r.stamper->during_valid = [&] {
    // exchange returns the old value, so the first call goes on to block and later ones return at
    // once. Without this the last hearing would set the `entered` promise a second time, which
    // throws.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  // Starts as a rejection, so an empty value at the end can only have come from the holder thread.
  std::optional<Reason> held_result{Reason::Malformed};
  std::thread holder([&] { held_result = r.hear(event_with(plain_data(info_named("Held"), 4))); });
  // The second announce must not be sent before the holder is inside its check, or it could take
  // the check itself.
  entered.get_future().wait();
  // This has to return while the first check is still held. If it waited its turn instead, the
  // test would hang, since the release comes only afterwards.
  EXPECT_EQ(r.hear(event_with(plain_data(info_named("Other"), 4))), Reason::ValidationBusy);
  EXPECT_EQ(r.state->metrics->busy_drops.load(), 1u);
  release.set_value();
  // Joining first makes the holder's write to held_result visible and finished before it is read.
  holder.join();
  EXPECT_EQ(held_result, std::nullopt);
  EXPECT_EQ(r.hear(event_with(plain_data(info_named("Other"), 4))), std::nullopt) << "examined afresh later";
}

// The source is the announced identity. The announce's own transport id is never taken for it, so
// an allow-list naming only that id lets nothing through.
TEST(DiscoveryReceiver, AllowListsNameTheAnnouncedIdentity) {
  const DiscoveryInfo hill = info_named("Hill");
  struct Case {
    const char* what;
    std::vector<wire::IdentityHash> sources;
    std::optional<Reason> result;
  };
  for (const Case& c : {Case{"announced identity listed", {hash_of(0x10)}, std::nullopt},
                        Case{"another identity listed", {hash_of(0x70)}, Reason::UnauthorizedSource},
                        Case{"only the claimed transport id listed", {hill.transport_id}, Reason::UnauthorizedSource}}) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so neither the cache nor a stored record of one case can affect
    // the next.
    Receiving r(4, c.sources);
    EXPECT_EQ(r.hear(event_with(plain_data(hill, 4))), c.result);
    // A result that holds a value is a rejection and must leave no file; an empty one leaves
    // exactly one.
    EXPECT_EQ(r.records(), c.result ? 0u : 1u);
  }
}

TEST(DiscoveryReceiver, OpensEncryptedDataWithTheNetworkIdentity) {
  auto network = std::make_shared<const identity::Identity>(identity::Identity::generate());
  Receiving r(4, std::nullopt, std::make_shared<IdentityDiscoveryDecryptor>(network));
  const DiscoveryInfo hill = info_named("Hill");
  Encoded encoded = encode_info(hill).value();
  const auto stamp = test::CountingStamper().generate(encoded.hash, 4).value();
  // Seals with the same identity the decryptor holds, so the receiver can open the result.
  const Encoded::Encryptor seal = [&](ByteSpan plain) -> std::optional<Bytes> { return network->encrypt(plain).value(); };
  const Bytes sealed = std::move(encoded).assemble(stamp, true, 0, seal).value();
  EXPECT_EQ(r.hear(event_with(sealed)), std::nullopt);
  EXPECT_EQ(r.stored(hill).info.name, "Hill");

  Bytes tampered = sealed;
  // One flipped bit in the last byte is enough for decryption to fail, and the failure is reported
  // as such, not as malformed data.
  tampered.back() ^= 1;
  EXPECT_EQ(r.hear(event_with(tampered)), Reason::DecryptFailed);
  // The braces make a single byte of value 2, the encrypted flag, not two bytes.
  Bytes short_plain{2};
  // This decrypts properly, but to 32 bytes, just the length of a stamp, so the length must be
  // checked again after opening.
  const Bytes inner = network->encrypt(Bytes(32, 7)).value();
  short_plain.insert(short_plain.end(), inner.begin(), inner.end());
  EXPECT_EQ(r.hear(event_with(short_plain)), Reason::Malformed) << "no record before the stamp";
}

// The task: accepted records reach the store and, while there is room, the results channel; the
// end of the event channel ends the task after its jobs.
TEST(DiscoveryReceiver, TheTaskStoresEveryRecordAndOffersWhatFits) {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 111}};
  log::MemorySink sink(log::Level::Trace);
  test::TempDir tmp;
  auto store = std::make_shared<const DiscoveryStore>(DiscoveryStore::open(tmp.path().string(), rt.clock()).value());
  // Room for one result, so the second of two accepted records finds the channel full.
  auto [results_tx, results_rx] = platform::mpsc::channel<DiscoveredInterface>(1).value();
  auto spawned = rt.block_on([&]() -> asio::awaitable<std::tuple<platform::JoinHandle<void>,
                                                                 platform::mpsc::Sender<AnnounceHandlerEvent>,
                                                                 std::shared_ptr<ReceiverMetrics>>> {
    co_return spawn_with_metrics(ReceiverConfig{.sources = std::nullopt,
                                                .stamper = std::make_shared<test::CountingStamper>(),
                                                .store = store,
                                                .decryptor = nullptr,
                                                .results = results_tx,
                                                .required_value = 4,
                                                .clock = &rt.clock()});
  }());
  auto& [task, events, metrics] = spawned;
  // These only queue the events; on this runtime they are worked through in run_until_idle below.
  for (const char* name : {"One", "Two"}) ASSERT_TRUE(events.try_send(event_with(plain_data(info_named(name), 4))));
  rt.run_until_idle();
  EXPECT_EQ(sink.count("discovery announce accepted"), 2u);
  auto offered = results_rx.try_recv();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->info.name, "One");
  EXPECT_EQ(offered->heard_count, 0u) << "the record as built, not as the store merged it";
  // The test still holds a sender, so this means an empty channel rather than a closed one.
  EXPECT_FALSE(results_rx.try_recv()) << "the second offer found the channel full";
  // Both records are stored, so a full results channel costs only the offer.
  EXPECT_EQ(store->list(std::nullopt).value().size(), 2u);
  { auto closing = std::move(events); }
  // The block above moved the sender into a local that died at its closing brace. That closed the
  // event channel, and this run lets the task notice.
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(sink.count("discovery receiver task exiting"), 1u);
  EXPECT_EQ(metrics->busy_drops.load(), 0u);
}

// Jobs that fail still free their slot: with every check throwing, a flood past the job bound is
// still taken in, and the task still ends once its senders are gone.
TEST(DiscoveryReceiver, FailingJobsStillFreeTheirSlots) {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 112}};
  test::TempDir tmp;
  auto store = std::make_shared<const DiscoveryStore>(DiscoveryStore::open(tmp.path().string(), rt.clock()).value());
  auto stamper = std::make_shared<test::CountingStamper>();
  // Each check throws, so no job here reaches a normal end.
  stamper->during_valid = [] { throw std::runtime_error("check failed"); };
  auto spawned = rt.block_on([&]() -> asio::awaitable<std::tuple<platform::JoinHandle<void>,
                                                                 platform::mpsc::Sender<AnnounceHandlerEvent>,
                                                                 std::shared_ptr<ReceiverMetrics>>> {
    co_return spawn_with_metrics(ReceiverConfig{.sources = std::nullopt,
                                                .stamper = stamper,
                                                .store = store,
                                                .decryptor = nullptr,
                                                .results = std::nullopt,
                                                .required_value = 4,
                                                .clock = &rt.clock()});
  }());
  auto& [task, events, metrics] = spawned;
  // Eight more than may be outstanding at once. If a failed job kept its slot, the last eight
  // would never be checked and the count below would fall short.
  const std::size_t flood = kMaxOutstandingJobs + 8;
  for (std::size_t i = 0; i < flood; ++i) {
    ASSERT_TRUE(events.try_send(event_with(plain_data(info_named("Flood" + std::to_string(i)), 4))));
  }
  rt.run_until_idle();
  EXPECT_EQ(stamper->valid_calls.load(), static_cast<int>(flood)) << "every announce reached its check";
  { auto closing = std::move(events); }
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

// On real pool threads: a flood far past the job bound, repeats among it, ends with every announce
// decided (stored, or dropped while the one check ran) and the task gone once its sender is.
TEST(DiscoveryReceiver, AFloodOnPoolThreadsIsEveryOneDecided) {
  platform::Runtime rt{platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 8}};
  // Trace level, because the accepted messages are counted below and a higher threshold could
  // leave them out.
  log::MemorySink sink(log::Level::Trace);
  test::TempDir tmp;
  auto store = std::make_shared<const DiscoveryStore>(DiscoveryStore::open(tmp.path().string()).value());
  std::vector<Bytes> flood;
  // A hundred announces over sixty names: Pool0 to Pool59 once, then Pool0 to Pool39 again.
  for (int i = 0; i < 100; ++i) flood.push_back(plain_data(info_named("Pool" + std::to_string(i % 60)), 4));
  auto [task, metrics] = rt.block_on(
      [&]() -> asio::awaitable<std::pair<platform::JoinHandle<void>, std::shared_ptr<ReceiverMetrics>>> {
        // The sender lives in this coroutine and is not returned, so it goes away when the
        // coroutine ends, and that lets the task finish.
        auto [spawned, events, counters] = spawn_with_metrics(ReceiverConfig{.sources = std::nullopt,
                                                                             .stamper = std::make_shared<test::CountingStamper>(),
                                                                             .store = store,
                                                                             .decryptor = nullptr,
                                                                             .results = std::nullopt,
                                                                             .required_value = 4,
                                                                             .clock = &platform::system_clock()});
        // Awaiting the send lets a full channel slow the loop down instead of refusing the event.
        for (const Bytes& data : flood) EXPECT_TRUE(co_await events.send(event_with(data)));
        co_return std::pair{std::move(spawned), std::move(counters)};
      }());
  // The task ends after its jobs, so the counts below are final once this returns.
  EXPECT_TRUE(task.join_blocking());
  // Which announces meet a running check depends on thread timing, so only the sum of accepted and
  // dropped is fixed.
  EXPECT_EQ(sink.count("discovery announce accepted") + metrics->busy_drops.load(), flood.size());
  EXPECT_EQ(sink.count("discovery receiver task exiting"), 1u);
  // An upper bound only: a name is absent if each of its hearings was dropped as busy.
  EXPECT_LE(store->list(std::nullopt).value().size(), 60u);
}

}  // namespace
}  // namespace cvn::transport::discovery::receiver::receiver_test
