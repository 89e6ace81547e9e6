// The control query's choices made before anything runs: which question the options ask, how its
// time is bounded, and how typed hashes and the identity file are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../../cvn/node/handle_fixture.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/support.hpp"
#include "epistra/daemon/control_report.hpp"
#include "epistra/daemon/epistrad_control.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"
#include "epistra/daemon/query.hpp"

namespace query_test {
namespace {

namespace fs = std::filesystem;
using epistra::daemon::Args;
using epistra::daemon::ControlOperation;
using namespace std::chrono_literals;

// Status or peers wins over sync, and sync over unpeer; the peer text comes from the option that
// won. With sync "s" and unpeer "u" both given, the query is a sync for "s". With status set,
// neither text is used.
TEST(ControlQuery, OptionsChooseTheQuestionAndItsPeerText) {
  struct Case {
    bool status, peers;
    std::optional<std::string> sync, unpeer;
    std::optional<ControlOperation> kind;
    std::optional<std::string> peer_text;
    std::string_view path;
  };
  const std::vector<Case> cases = {
      {false, false, {}, {}, {}, {}, ""},
      {true, false, "s", "u", ControlOperation::Stats, {}, "/pn/get/stats"},
      {false, true, {}, "u", ControlOperation::Stats, {}, "/pn/get/stats"},
      {false, false, "s", "u", ControlOperation::Sync, "s", "/pn/peer/sync"},
      {false, false, {}, "u", ControlOperation::Unpeer, "u", "/pn/peer/unpeer"},
  };
  for (const auto& c : cases) {
    Args a;
    a.status = c.status;
    a.peers = c.peers;
    a.sync = c.sync;
    a.unpeer = c.unpeer;
    EXPECT_EQ(epistra::daemon::control_query_kind(a), c.kind);
    EXPECT_EQ(epistra::daemon::control_query_peer_text(a), c.peer_text);
    // With no option set there is no kind, so dereferencing it for the path would be invalid.
    if (c.kind) {
      EXPECT_EQ(epistra::daemon::control_query_path(*c.kind), c.path);
    }
  }
}

TEST(ControlQuery, TimeoutRules) {
  const auto inf = std::numeric_limits<double>::infinity();
  const cvn::platform::Duration cap = epistra::daemon::query::kLongestQueryWait;
  struct Case {
    std::optional<double> given;
    ControlOperation kind;
    cvn::platform::Duration want;
  };
  // An omitted time becomes 5 seconds for statistics and 10 for the other two. Given times are
  // clamped: negatives, minus infinity and NaN become zero, and anything past the cap becomes the
  // cap. NaN needs its own row because every ordered comparison with it is false, so a plain clamp
  // could let it through.
  const std::vector<Case> cases = {
      {{}, ControlOperation::Stats, 5s},
      {{}, ControlOperation::Sync, 10s},
      {{}, ControlOperation::Unpeer, 10s},
      {2.5, ControlOperation::Sync, 2500ms},
      {0.0, ControlOperation::Stats, 0s},
      {-1.0, ControlOperation::Stats, 0s},
      {-inf, ControlOperation::Stats, 0s},
      {std::nan(""), ControlOperation::Sync, 0s},
      {inf, ControlOperation::Stats, cap},
      {1e300, ControlOperation::Stats, cap},
      {1e12, ControlOperation::Stats, cap},  // beyond the cap, still within the clock's range
      {60.0, ControlOperation::Stats, 60s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epistra::daemon::control_query_timeout(c.given, c.kind), c.want) << c.given.value_or(-99);
  }
  // A chrono year is 365.2425 days, so the cap is 3,155,695,200 seconds.
  EXPECT_EQ(cap, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years(100)));
}

TEST(ControlQuery, TypedHashes) {
  struct Case {
    std::string text;
    std::string error;  // "" when accepted
  };
  // The order of the checks shows in the messages. "abc" is both odd and too short yet reports the
  // odd count; the empty text and the 34-digit text are even, so they reach the length rule. The
  // last two rows have 32 characters, so only the bad character, counted from 0, can refuse them.
  const std::vector<Case> cases = {
      {"00112233445566778899AABBCCDDEEFF", ""},
      {"00112233445566778899aabbccddeeff", ""},
      {"abc", "Invalid remote destination hash: Odd number of digits"},
      {"", "Invalid remote destination hash: Destination hash length must be 32 characters"},
      {"00112233445566778899aabbccddeeff00", "Invalid remote destination hash: Destination hash length must be 32 characters"},
      {"0011223344556677 8899aabbccddeef", "Invalid remote destination hash: Invalid character ' ' at position 16"},
      {"<0011223344556677889aabbccddeeff", "Invalid remote destination hash: Invalid character '<' at position 0"},
  };
  for (const auto& c : cases) {
    auto parsed = epistra::daemon::parse_reference_control_hash(c.text, "remote");
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->to_hex(), "00112233445566778899aabbccddeeff");
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message, c.error);
      EXPECT_EQ(parsed.error().code, 203);
    }
  }
}

TEST(ControlQuery, PreflightLooksOnlyForTheDirectoryAndTheFile) {
  cvn::test::TempDir tmp;
  const fs::path dir = tmp.path() / "d";
  fs::create_directories(dir / "identity");  // a directory is not an identity file
  cvn::test::put_file(tmp.path() / "file", cvn::Bytes{'x'});
  const std::string good(32, 'e');
  struct Case {
    fs::path dir;
    std::optional<fs::path> identity;
    std::optional<std::string> peer, remote;
    int code;  // 0 accepted
  };
  // Rows wrong in two ways fix the order: a plain file as the directory gives 201 although no
  // identity is given, and a directory as the identity gives 202 although the remote hash "e" is
  // bad too. A missing directory is accepted when the identity file is named outright.
  const std::vector<Case> cases = {
      {dir, {}, {}, {}, 202},
      {tmp.path() / "file", {}, {}, {}, 201},
      {tmp.path() / "missing", tmp.path() / "file", good, good, 0},
      {tmp.path() / "missing", tmp.path() / "file", "e", good, 203},
      {tmp.path() / "missing", tmp.path() / "file", good, "e", 203},
      {tmp.path() / "missing", dir / "identity", {}, "e", 202},
  };
  for (const auto& c : cases) {
    auto checked = epistra::daemon::preflight_control_command(c.dir, c.identity, c.peer, c.remote);
    if (c.code == 0) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->identity_path, tmp.path() / "file");
      EXPECT_EQ(checked->peer->to_hex(), good);
      EXPECT_EQ(checked->remote->to_hex(), good);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, c.code) << checked.error().message;
    }
  }
  // The check only looks: the directory it accepted as missing must not have been created.
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

// What the scripted routing actor answers to each look, in order; the last repeats.
enum class Look { Offline, Online, Silent, Other };

// Plays the routing actor for the interface statistics: each answer is the next script entry;
// a silent look holds its reply without answering.
asio::awaitable<void> interface_actor(cvn::platform::mpsc::Receiver<cvn::transport::TransportMessage> rx,
                                      std::vector<Look> script, const cvn::platform::Clock* clock,
                                      std::vector<cvn::platform::Duration>* looks) {
  using cvn::transport::TransportQueryResponse;
  const auto start = clock->now();
  // Keeps the unanswered senders alive until the actor ends, so that the asker meets silence and
  // not a dropped sender.
  std::vector<cvn::platform::oneshot::Sender<TransportQueryResponse>> held;
  while (auto message = co_await rx.recv()) {
    auto* rpc = std::get_if<cvn::transport::TransportMessage::Rpc>(&message->value);
    // Other messages are neither answered nor counted as looks.
    if (rpc == nullptr) continue;
    // The number of looks already recorded is the index, so this must come before the push below.
    // The clamp repeats the last entry; an empty script would make size() - 1 wrap, so each script
    // needs at least one.
    const Look look = script[std::min(looks->size(), script.size() - 1)];
    looks->push_back(clock->now() - start);
    TransportQueryResponse::InterfaceStatList list;
    list.entries.resize(2);
    list.entries[0].online = false;
    // The first interface is offline throughout, so a true result requires the wait to look past
    // it: one online interface is enough.
    list.entries[1].online = look == Look::Online;
    switch (look) {
      case Look::Silent:
        held.push_back(std::move(rpc->reply));
        break;
      case Look::Other:
        (void)std::move(rpc->reply).send(TransportQueryResponse::Count{1});
        break;
      default:
        (void)std::move(rpc->reply).send(TransportQueryResponse(std::move(list)));
        break;
    }
  }
}

// The wait on virtual time: when it looks, when it gives up, and that a zero time still looks once.
TEST(ControlQuery, InterfaceWaitLooksEveryTenthOfASecondUntilItsLimit) {
  struct Case {
    const char* name;
    cvn::platform::Duration timeout;
    std::vector<Look> script;
    bool online;
    cvn::platform::Duration took;
    std::size_t looks;
  };
  // A look happens at 0 and then each 100 ms up to the deadline, which counts too: one second
  // gives 0, 100 and so on to 1000 ms, or 11 looks, and the five-second ceiling gives 51. For 250
  // ms they fall at 0, 100, 200 and 250. An unanswered look uses up the whole second, but with
  // zero time it still gets 100 ms.
  const std::vector<Case> cases = {
      {"zero, offline", 0s, {Look::Offline}, false, 0s, 1},
      {"zero, online at the first look", 0s, {Look::Online}, true, 0s, 1},
      {"one second offline", 1s, {Look::Offline}, false, 1s, 11},
      {"a minute is five seconds", 60s, {Look::Offline}, false, 5s, 51},
      {"the longest wait is five seconds too", epistra::daemon::query::kLongestQueryWait, {Look::Offline}, false, 5s, 51},
      {"online at the third look", 10s, {Look::Offline, Look::Other, Look::Online}, true, 200ms, 3},
      {"250 ms: the last sleep is cut to the deadline", 250ms, {Look::Offline}, false, 250ms, 4},
      {"an actor that never answers", 1s, {Look::Silent}, false, 1s, 1},
      {"zero with an actor that never answers", 0s, {Look::Silent}, false, 100ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Virtual time moves only as the runtime is driven, so the durations below can be compared
    // exactly and a minute's timeout costs no real minute.
    cvn::platform::Runtime rt(cvn::platform::Runtime::Deterministic{.seed = 7});
    auto [tx, rx] = cvn::platform::mpsc::channel<cvn::transport::TransportMessage>(8).value();
    std::vector<cvn::platform::Duration> looks;
    auto actor = rt.spawn(interface_actor(std::move(rx), c.script, &rt.clock(), &looks));
    const auto handle = cvn::node::handle_fixture::make_handle(tx, rt.clock());
    const auto start = rt.manual_clock().now();
    auto task = rt.spawn(epistra::daemon::wait_for_online_interface(handle, c.timeout, rt.clock()));
    ASSERT_TRUE(rt.run_until([&] { return task.is_finished(); }));
    EXPECT_EQ(task.join_blocking().value(), c.online);
    EXPECT_EQ(rt.manual_clock().now() - start, c.took);
    ASSERT_EQ(looks.size(), c.looks);
    // The last gap is left out because the deadline may shorten it, to 50 ms in the 250 ms row.
    // Adding 2 to i rather than taking 2 from the size avoids unsigned wrap when there was a
    // single look.
    for (std::size_t i = 0; i + 2 < looks.size(); ++i) EXPECT_EQ(looks[i + 1] - looks[i], 100ms) << i;
    if (looks.size() > 1) {
      // With four looks in the 250 ms row the full rhythm would put the last at 300 ms; the
      // smaller value, 250 ms, is the deadline. With three looks ending at 200 ms both agree.
      EXPECT_EQ(looks.back(), std::min<cvn::platform::Duration>(c.took, looks.size() * 100ms - 100ms));
    }
  }
}


// The reply's bytes as the control destination sent them, to the printed line and the status.
TEST(ControlQuery, RepliesEndTheQueryWithTheirTextAndStatus) {
  const auto peer = cvn::wire::DestHash::from_hex("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(peer.has_value());
  using Outcome = std::expected<cvn::Bytes, cvn::linkengine::LinkClientError>;
  struct Case {
    ControlOperation op;
    std::vector<std::uint8_t> reply;  // empty with `failed`: the link exchange failed
    bool failed;
    std::string printed;
    int status;
  };
  // A failed exchange and the reply 0xCC 0xFE print the same timeout text and return 200, with the
  // wording set by the operation. The single byte 0xC3 is success for sync and unpeer but not for
  // statistics, which need a map.
  const std::vector<Case> cases = {
      {ControlOperation::Stats, {}, true, "Getting epistrad statistics timed out, exiting now\n", 200},
      {ControlOperation::Sync, {}, true, "Requesting epistrad peer sync timed out, exiting now\n", 200},
      {ControlOperation::Unpeer, {}, true, "Requesting epistrad peering break timed out, exiting now\n", 200},
      {ControlOperation::Stats, {}, false, "Empty response received\n", 207},
      {ControlOperation::Sync, {0xC0}, false, "Empty response received\n", 207},
      {ControlOperation::Stats, {0xCC, 0xF0}, false, "Remote received no identity\n", 203},
      {ControlOperation::Stats, {0xCC, 0xF1}, false, "Access denied\n", 204},
      {ControlOperation::Sync, {0xCC, 0xF4}, false, "Invalid data received by remote\n", 205},
      {ControlOperation::Sync, {0xCC, 0xFD}, false, "The requested peer was not found\n", 206},
      {ControlOperation::Unpeer, {0xCC, 0xFE}, false, "Requesting epistrad peering break timed out, exiting now\n",
       200},
      {ControlOperation::Sync, {0xC3}, false, "Sync requested for peer <00112233445566778899aabbccddeeff>\n", 0},
      {ControlOperation::Unpeer, {0xC3}, false, "Broke peering with <00112233445566778899aabbccddeeff>\n", 0},
      // A statistics query answered by anything but a map: nothing to report.
      {ControlOperation::Stats, {0xC3}, false, "Empty response received\n", 207},
      {ControlOperation::Stats, {0xCC, 0xF2}, false, "Empty response received\n", 207},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.op) << " reply of " << c.reply.size() << " bytes");
    const Outcome outcome = c.failed ? Outcome(std::unexpected(cvn::linkengine::LinkClientError(cvn::linkengine::LinkClientError::Timeout{"response"})))
                                     : Outcome(cvn::Bytes(c.reply.begin(), c.reply.end()));
    Args args;
    // Capture covers only the call under test; reading it back ends the capture, so gtest's own
    // failure output from the checks still reaches the console.
    testing::internal::CaptureStdout();
    const int status = epistra::daemon::finish_control_query(c.op, outcome, args, peer, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(status, c.status);
  }
}

// A map reply is the report, printed as the report's formatter makes it.
TEST(ControlQuery, AStatisticsMapIsPrintedAsTheReport) {
  // One-entry msgpack map: 0x81 opens it, 0xA6 announces a six-byte string, "uptime", and 0x05 is
  // the value 5.
  const std::vector<std::uint8_t> reply = {0x81, 0xA6, 'u', 'p', 't', 'i', 'm', 'e', 0x05};
  Args args;
  args.status = true;
  // Held by value, because the decoded response it is taken from is a temporary that dies at the
  // end of this statement. std::get throws if the bytes decode to anything but statistics.
  const cvn::platform::msgpack::Value map = std::get<epistra::daemon::ControlResponse::Stats>(
      epistra::daemon::decode_control_response(cvn::ByteSpan(reply.data(), reply.size())).value).map;
  testing::internal::CaptureStdout();
  const int status = epistra::daemon::finish_control_query(
      ControlOperation::Stats, cvn::Bytes(reply.begin(), reply.end()), args, std::nullopt, 100.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), epistra::daemon::format_remote_status(map, true, false, 100.0));
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace query_test
