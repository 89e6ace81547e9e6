// Blackhole list exchange: the follow interval as configured, the "/list" answer, the announce
// packet, the publisher without signing keys, and the subscriber's schedule on virtual time.
#include "cvn/stack/blackhole.hpp"

#include "cvn/config/config.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/announce.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/transport/blackhole_manifest.hpp"
#include "cvn/transport/discovery/blackhole_subscriber.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace cvn::stack::blackhole_test {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using platform::Runtime;
using transport::TransportQuery;
using R = transport::TransportQueryResponse;

// Fills all 16 bytes with b, so hashes sort in the order of b. The subscriber test relies on that
// for its expected pull order.
wire::IdentityHash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(b);
  return wire::IdentityHash(bytes);
}

// Requests are matched by the truncated hash of the path text, so the tests hash the path the same
// way instead of passing the string.
std::array<std::uint8_t, 16> path_hash(std::string_view path) {
  return crypto::truncated_hash(ByteSpan(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
}

TEST(BlackholeInterval, MinutesBecomeATimerDurationWithTheFloorAndSaturation) {
  struct Row {
    const char* line;
    platform::Duration expected;
  };
  // One minute is 60 s and is raised to the 120 s floor, as are a half, a negative value and nan.
  // 90 minutes pass through as 5400 s, and a missing key gives 3600 s. Infinity and 1e300 must
  // saturate, because converting a double that does not fit an integer type is undefined.
  const std::vector<Row> rows = {
      {"blackhole_update_interval = 1\n", 120s},   {"blackhole_update_interval = 0.5\n", 120s},
      {"blackhole_update_interval = -3\n", 120s},  {"blackhole_update_interval = 90\n", 5400s},
      {"", 3600s},                                 {"blackhole_update_interval = nan\n", 120s},
      {"blackhole_update_interval = inf\n", platform::Duration::max()},
      {"blackhole_update_interval = 1e300\n", platform::Duration::max()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // Each row goes through the config parser and then the timer conversion, so expected is the
    // result of both steps together.
    auto file = config::Config::parse(std::string("[corvane]\n") + row.line);
    ASSERT_TRUE(file.has_value());
    auto settings = config::CorvaneConfig::try_from_config(*file);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(transport::discovery::blackhole_subscriber::interval_from_seconds(settings->blackhole_update_interval),
              row.expected);
  }
}

TEST(BlackholeList, AnswersOnlyListWithTheActorsManifestAndNothingOnAnyFailure) {
  log::MemorySink sink(log::Level::Debug);
  const wire::IdentityHash publisher = hash_of(0xA1);
  struct Row {
    const char* what;
    std::string path;
    std::optional<R> answer;
    std::optional<Bytes> expected;
    bool warns;
  };
  std::vector<Row> rows;
  // 0x80 is an empty msgpack map, so an empty table is still answered with a manifest and not with
  // silence.
  rows.push_back({"empty table", "/list", R{R::Encoded{Bytes{0x80}}}, Bytes{0x80}, false});
  // The canned reply is a good one, so the missing answer can only come from the path check. The
  // query must not even be made.
  rows.push_back({"another path", "/status", R{R::Encoded{Bytes{0x80}}}, std::nullopt, false});
  rows.push_back({"build failure", "/list", R{R::Failed{"msgpack encode error: x"}}, std::nullopt, true});
  rows.push_back({"no answer", "/list", std::nullopt, std::nullopt, false});
  rows.push_back({"another kind", "/list", R{R::Count{3}}, std::nullopt, false});
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    sink.clear();
    std::vector<TransportQuery> asked;
    const BlackholeQuery query = [&](TransportQuery q) {
      asked.push_back(std::move(q));
      return row.answer;
    };
    EXPECT_EQ(answer_blackhole_list(query, publisher, path_hash(row.path)), row.expected);
    if (row.path != "/list") {
      EXPECT_TRUE(asked.empty());
    } else {
      // Exactly one query, also in the rows that fail, so there is no second attempt. The
      // assertion also protects the access to asked[0] below.
      ASSERT_EQ(asked.size(), 1u);
      const auto* build = std::get_if<TransportQuery::BuildBlackholeManifest>(&asked[0].value);
      ASSERT_NE(build, nullptr);
      EXPECT_EQ(build->publisher, publisher);
    }
    // Only an explicit failure from the actor is logged as a failed build; a missing reply or one
    // of another kind gives no answer and no such line.
    auto warned = sink.find("blackhole manifest build failed");
    EXPECT_EQ(warned.has_value(), row.warns);
    if (warned) {
      EXPECT_EQ(warned->field("error"), "msgpack encode error: x");
    }
  }
}

TEST(BlackholeAnnounce, PacketIsAPlainBroadcastAnnounceThatVerifies) {
  const identity::Identity id = identity::Identity::generate();
  const std::string name(kBlackholeDestinationName);
  auto packet = build_announce_packet(id, name, std::nullopt);
  ASSERT_TRUE(packet.has_value()) << packet.error();
  // Guards the fixed indexes and the subspan at 19 that follow.
  ASSERT_GT(packet->size(), 19u);
  EXPECT_EQ((*packet)[0], 0x01);
  EXPECT_EQ((*packet)[1], 0x00);
  // The header takes 19 bytes. Three of them are pinned here by position, and the destination is
  // checked through the unpacked header.
  EXPECT_EQ((*packet)[18], 0x00);
  auto header = wire::PacketHeader::unpack(*packet);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->second, 19u);
  const wire::DestHash dest = identity::Destination::hash_from_name_and_identity(name, id.hash());
  EXPECT_EQ(header->first.dest_hash(), dest);
  auto payload = identity::AnnounceData::unpack(ByteSpan(*packet).subspan(19), false);
  ASSERT_TRUE(payload.has_value());
  // dest was computed separately from the name and identity hash, so this ties the signature and
  // the key in the payload to that destination, not just to each other.
  auto verified = payload->verify_signature(dest);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->hash(), id.hash());
  EXPECT_FALSE(payload->app_data.has_value());

  // The announce goes to the actor without waiting; a full channel drops it without a message.
  log::MemorySink sink(log::Level::Debug);
  // With room for one message and no reader yet, the first send fills the channel and the second
  // finds it full.
  auto ch = platform::mpsc::channel<transport::TransportMessage>(1);
  ASSERT_TRUE(ch.has_value());
  send_announce_try(ch->first, id, name, std::nullopt);
  send_announce_try(ch->first, id, name, std::nullopt);
  auto sent = ch->second.try_recv();
  ASSERT_TRUE(sent.has_value());
  const auto* outbound = std::get_if<transport::TransportMessage::Outbound>(&sent->value);
  ASSERT_NE(outbound, nullptr);
  EXPECT_EQ(outbound->packet.destination, dest);
  // Only the 19 header bytes are compared, because send_announce_try built its own announce and
  // its payload is not required to equal the earlier one.
  EXPECT_EQ(Bytes(outbound->packet.raw->begin(), outbound->packet.raw->begin() + 19),
            Bytes(packet->begin(), packet->begin() + 19));
  EXPECT_FALSE(ch->second.try_recv().has_value());
  EXPECT_TRUE(sink.records().empty());
}

TEST(BlackholePublisher, AnIdentityWithoutPrivateKeysStartsNothing) {
  Runtime rt{Runtime::Deterministic{.seed = 103}};
  log::MemorySink sink(log::Level::Debug);
  const identity::Identity full = identity::Identity::generate();
  // An identity made from the public key alone can be hashed and used to verify, but has nothing
  // to sign an announce with.
  auto public_only = identity::Identity::from_public_key(full.get_public_key());
  ASSERT_TRUE(public_only.has_value());
  auto ch = platform::mpsc::channel<transport::TransportMessage>(8);
  ASSERT_TRUE(ch.has_value());
  // The coroutine reads its captures through the lambda object, a temporary that lasts until the
  // end of this statement. block_on finishes the coroutine within it, so the captures stay valid.
  auto started = rt.block_on([&]() -> asio::awaitable<std::optional<wire::DestHash>> {
    co_return start_blackhole_publisher(ch->first, std::make_shared<const identity::Identity>(std::move(*public_only)), rt.clock());
  }());
  EXPECT_FALSE(started.has_value());
  EXPECT_EQ(sink.count("failed to start blackhole publisher: No signing key available for blackhole publisher"), 1u);
  EXPECT_FALSE(ch->second.try_recv().has_value()) << "no destination registered, no announce";
  EXPECT_EQ(sink.count("blackhole publisher started"), 0u);
}

// The subscriber with its network and actor replaced: what each source answers, and when.
struct SubscriberFixture {
  // Must come before t0, which reads its clock. The members declared after it are destroyed first,
  // and the task's callbacks use them, so each test triggers shutdown and runs until idle before
  // the fixture goes away.
  Runtime rt{Runtime::Deterministic{.seed = 105}};
  log::MemorySink sink{log::Level::Debug};
  platform::ShutdownSignal shutdown;
  platform::Instant t0 = rt.clock().now();
  // A fixed base for unix_now, which adds the virtual seconds since t0. Wall time and the timers
  // therefore move together, and no result depends on the real clock.
  static constexpr double kEpoch = 1'700'000'000.0;
  // Per source: the pull's answer (bytes or error) and the actor's answer to the apply; a source
  // without a canned answer has the pulled bytes decoded as the actor does.
  std::map<wire::IdentityHash, std::expected<Bytes, std::string>> pulls;
  // An entry holding nullopt means the actor gave no reply; having no entry means the payload is
  // really decoded. The two must not be confused when a test fills this map.
  std::map<wire::IdentityHash, std::optional<R>> applies;
  std::vector<std::pair<double, wire::IdentityHash>> pulled;  // seconds since t0, source

  double since_start() const { return std::chrono::duration<double>(rt.clock().now() - t0).count(); }

  // The callbacks capture this, so the fixture must stay in place and outlive the task.
  platform::JoinHandle<void> start(std::vector<wire::IdentityHash> sources, platform::Duration interval) {
    BlackholeSubscriberOps ops{
        .pull = [this](wire::IdentityHash source) -> asio::awaitable<std::expected<Bytes, std::string>> {
          // The time is noted when the pull begins. pulls.at throws for an unknown source, so a
          // test must fill pulls for each source it lists before the first pass.
          pulled.emplace_back(since_start(), source);
          co_return pulls.at(source);
        },
        .apply = [this](wire::IdentityHash source, Bytes payload) -> asio::awaitable<std::optional<R>> {
          if (auto canned = applies.find(source); canned != applies.end()) co_return canned->second;
          // Without a canned reply the real decoder decides: a decode error becomes Failed with
          // its message, and success becomes Count with the number of entries.
          auto decoded = transport::blackhole_manifest::decode_manifest(payload);
          if (!decoded) co_return R{R::Failed{decoded.error().message()}};
          co_return R{R::Count{decoded->size()}};
        },
        .unix_now = [this] { return kEpoch + since_start(); },
    };
    return rt.spawn(run_blackhole_subscriber(std::move(sources), interval, std::move(ops), shutdown, rt.clock()));
  }
  // Keeps the order of the pulls. Virtual time lands on whole seconds, so the tests can compare
  // these doubles exactly.
  std::vector<double> times_of(const wire::IdentityHash& source) const {
    std::vector<double> out;
    for (const auto& [t, s] : pulled) {
      if (s == source) out.push_back(t);
    }
    return out;
  }
};

TEST(BlackholeSubscriber, PassesAt20sThenEvery60sAndOnlySuccessesWaitTheirInterval) {
  SubscriberFixture f;
  // One source for each outcome: a successful apply, a pull that fails, and a pull that succeeds
  // but whose payload is rejected.
  const wire::IdentityHash empty = hash_of(0x01), unreachable = hash_of(0x02), garbage = hash_of(0x03);
  f.pulls.emplace(empty, Bytes{0x80});
  f.applies.emplace(empty, R{R::Count{0}});
  f.pulls.emplace(unreachable, std::unexpected(std::string("path request timed out")));
  f.pulls.emplace(garbage, Bytes{0x90});  // an empty array
  // Listed twice and out of order: pulled once per pass, in byte order.
  auto task = f.start({garbage, empty, unreachable, empty}, 180s);

  // Stopping at 19 s and then stepping to 20 s pins the first pass to that second.
  f.rt.advance(19s);
  EXPECT_TRUE(f.pulled.empty());
  f.rt.advance(1s);
  // Four sources were listed and three are pulled, so the duplicate is gone. The assertion also
  // guards the indexes below.
  ASSERT_EQ(f.pulled.size(), 3u);
  EXPECT_EQ(f.pulled[0].second, empty);
  EXPECT_EQ(f.pulled[1].second, unreachable);
  EXPECT_EQ(f.pulled[2].second, garbage);

  // Moves from 20 s to 380 s, so the pass at 380 s is included. The successful source is next due
  // at 20 + 180 = 200 s: the passes at 80 and 140 s skip it, and the one at 200 s takes it, so a
  // source is due as soon as its full interval has passed.
  f.rt.advance(6min);
  // Passes at 20, 80, 140, 200, 260, 320, 380 s; the source that answered waits out its 180 s.
  EXPECT_EQ(f.times_of(empty), (std::vector<double>{20, 200, 380}));
  EXPECT_EQ(f.times_of(unreachable), (std::vector<double>{20, 80, 140, 200, 260, 320, 380}));
  // A payload that arrives but is rejected does not start the interval, so this source is tried on
  // every pass, just like the unreachable one.
  EXPECT_EQ(f.times_of(garbage), f.times_of(unreachable));
  // Seven passes give seven lines for each failing source, plus three for the one that answers.
  EXPECT_EQ(f.sink.count("blackhole manifest pull failed"), 7u);
  EXPECT_EQ(f.sink.count("blackhole manifest rejected"), 7u);
  EXPECT_EQ(f.sink.count("blackhole manifest applied"), 3u);
  auto failed = f.sink.find("blackhole manifest pull failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Debug);
  EXPECT_EQ(failed->field("source"), unreachable.to_hex());
  EXPECT_EQ(failed->field("error"), "path request timed out");
  auto rejected = f.sink.find("blackhole manifest rejected");
  ASSERT_TRUE(rejected);
  // A manifest that arrives but cannot be used is a warning, whereas a failed pull is only a debug
  // line.
  EXPECT_EQ(rejected->level, log::Level::Warn);
  EXPECT_EQ(rejected->field("error"), "manifest root is not a map");
  auto applied = f.sink.find("blackhole manifest applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->field("source"), empty.to_hex());
  // Applying zero entries still counts as success, which is why this source waited out its
  // interval.
  EXPECT_EQ(applied->field("applied"), "0");

  f.shutdown.trigger();
  // The trigger does not itself run the waiting task; the runtime has to be driven for it to wake
  // and finish.
  f.rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

TEST(BlackholeSubscriber, NoAnswerFromTheActorLeavesTheSourceDue) {
  SubscriberFixture f;
  const wire::IdentityHash silent = hash_of(0x04);
  f.pulls.emplace(silent, Bytes{0x80});
  // An entry holding nullopt, so the pull succeeds but the apply gets no reply.
  f.applies.emplace(silent, std::nullopt);
  auto task = f.start({silent}, 3600s);
  f.rt.advance(80s);
  // Had the silent apply counted as a success, the next pull would not be due until 20 + 3600 =
  // 3620 s. The pull at 80 s shows that the interval never started.
  EXPECT_EQ(f.times_of(silent), (std::vector<double>{20, 80}));
  EXPECT_EQ(f.sink.count("blackhole manifest applied"), 0u);
  f.shutdown.trigger();
  f.rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
}

TEST(BlackholeSubscriber, ShutdownDuringTheFirstWaitEndsTheTaskBeforeAnyPull) {
  SubscriberFixture f;
  f.pulls.emplace(hash_of(0x05), Bytes{0x80});
  auto task = f.start({hash_of(0x05)}, 3600s);
  // Still inside the 20 s wait before the first pass.
  f.rt.advance(10s);
  f.shutdown.trigger();
  f.rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
  // Reaches 70 s, past the time of the first pass, so the empty list shows that the task really
  // stopped and not that its time had yet to come.
  f.rt.advance(1min);
  EXPECT_TRUE(f.pulled.empty());
}

}  // namespace
}  // namespace cvn::stack::blackhole_test
