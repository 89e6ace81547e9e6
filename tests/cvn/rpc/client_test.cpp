// The exchange over real loopback sockets: our client against our own server role, against
// scripted servers that misbehave at chosen steps, against Python's multiprocessing.connection
// (legacy MD5 form) and the peer script's modern-form server; step time-outs on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <sstream>
#include <thread>

#include "cvn/platform/runtime.hpp"
#include "cvn/platform/sync.hpp"
#include "cvn/rpc/client.hpp"
#include "cvn/test/support.hpp"
#include "rpc_test_util.hpp"

namespace cvn::rpc::client_test {
namespace {

using namespace std::chrono_literals;
using platform::IoError;
using platform::ManualClock;
using platform::Runtime;
using platform::TcpListener;
using platform::TcpStream;
using test::hex;
using test::text_bytes;
using R = RpcRequest;
using P = RpcResponse;

// For the tests on the real clock. Those that need virtual time build a Runtime::Deterministic
// instead.
Runtime::Options small() { return Runtime::Options{.worker_threads = 2, .blocking_threads = 1}; }

// The key both sides share in the successful exchanges. Tests of a refusal give one side different
// bytes.
const Bytes kKey = text_bytes("control key for tests");
const Bytes kDest = hex("000102030405060708090a0b0c0d0e0f");

using Result = std::expected<RpcResponse, RpcError>;
using Handshake = std::expected<void, RpcError>;

// A server script: what it does with one accepted connection; it reports what it saw as text.
using Script = std::function<asio::awaitable<std::string>(TcpStream&)>;

struct Outcome {
  Result client;
  std::string server;
};

// Both parameters are taken by value because this runs as a spawned task. The script has to stay
// in this coroutine's frame while it runs: a lambda coroutine reaches its captures through the
// lambda object. The stream is dropped on return, which the client sees as the end of the
// connection.
asio::awaitable<std::string> serve_once(TcpListener listener, Script script) {
  auto s = co_await listener.accept();
  if (!s) co_return "accept failed: " + s.error().message();
  co_return co_await script(*s);
}

// Runs one client request against a scripted server on a fresh runtime and returns what both sides
// saw. The key can be passed by reference because block_on does not return before the inner
// coroutine is done.
Outcome run_exchange(Script script, const Bytes& key, RpcRequest request) {
  Runtime rt(small());
  return rt.block_on([](Script script, const Bytes& key, RpcRequest request) -> asio::awaitable<Outcome> {
    // Port 0 lets the system choose a free port. The listener is bound before the client starts,
    // so the connection cannot be refused by a race with the server task.
    auto listener = (co_await TcpListener::bind("127.0.0.1", 0)).value();
    // Read before the listener is moved into the server task.
    const auto port = listener.local_port();
    auto server = platform::spawn(serve_once(std::move(listener), std::move(script)));
    auto client = co_await connect_and_request(port, key, std::move(request), 5s);
    // Joined after the client is finished, because many scripts end by waiting for the client to
    // close. The join result is tested first, so a task that failed gives a fixed text, not an
    // access to a missing value.
    auto seen = co_await server.join();
    co_return Outcome{std::move(client), seen ? *seen : "server task failed"};
  }(std::move(script), key, std::move(request)));
}

// Reads a raw frame header and payload, so tests can see the exact header bytes.
asio::awaitable<std::pair<Bytes, Bytes>> raw_frame(TcpStream& s) {
  Bytes head(4);
  // An end of stream in the header gives two empty buffers, and one in the payload gives the
  // header with an empty payload, so the tests can compare text without handling an error.
  if (!co_await detail::fill(s, head)) co_return std::pair{Bytes{}, Bytes{}};
  auto n = parse_frame_header(std::span<const std::uint8_t, 4>(head.data(), 4)).value().length;
  Bytes payload(n);
  if (!co_await detail::fill(s, payload)) co_return std::pair{head, Bytes{}};
  co_return std::pair{head, payload};
}

// True when the peer wrote nothing more before closing.
asio::awaitable<bool> closed_without_a_word(TcpStream& s) {
  std::array<std::uint8_t, 1> b{};
  // Waits until the peer sends a byte, closes or fails. Only a clean end of stream, a successful
  // read of 0 bytes, gives true; a stray byte and a read error both give false.
  auto n = co_await s.read(b);
  co_return n && *n == 0;
}

// Builds the payload, not the frame: callers still pass it through write_mp_frame or encode_frame.
// The prefix is 11 bytes long, which is why the tests skip 11 bytes to get at the message, and the
// HMAC covers the message without the prefix.
Bytes challenge_frame(const Bytes& message) {
  Bytes f = text_bytes("#CHALLENGE#");
  f.insert(f.end(), message.begin(), message.end());
  return f;
}

// Our own server role, then one request and the given answer.
Script own_server(const Bytes& key, RpcResponse answer) {
  // Captures copies, since the script runs after own_server has returned. Each step that fails
  // ends the script with a text naming it, so a mismatch in a test shows how far the exchange got.
  return [key, answer](TcpStream& s) -> asio::awaitable<std::string> {
    auto hs = co_await serve_handshake(s, key);
    if (!hs) co_return "handshake: " + hs.error().message();
    auto frame = co_await read_mp_frame(s, kRequestFrameLimit);
    if (!frame) co_return "request frame: " + frame.error().message();
    auto request = decode_request(*frame);
    if (!request) co_return "request: " + request.error().message();
    (void)co_await write_mp_frame(s, encode_response(answer).value());
    // Returns the request as the server decoded it, so the test can compare it with what the
    // client was asked to send.
    co_return to_string(*request);
  };
}

TEST(RpcClient, ExchangeWithOurServerRole) {
  auto out = run_exchange(own_server(kKey, P::IntResult{3}), kKey, R::DropAllVia{kDest});
  ASSERT_TRUE(out.client.has_value()) << out.client.error().message();
  EXPECT_EQ(*out.client, RpcResponse(P::IntResult{3}));
  EXPECT_EQ(out.server, to_string(RpcRequest(R::DropAllVia{kDest})));
}

// The client signs the server's challenge with a different key, so the server refuses it in the
// first half of the handshake. Both sides must report an authentication failure; on the client it
// must not appear as a closed connection.
TEST(RpcClient, WrongKeyFailsBothSidesAndServerSaysFailure) {
  auto out = run_exchange(own_server(kKey, P::Ok{}), text_bytes("another key"), R::GetLinkCount{});
  ASSERT_FALSE(out.client.has_value());
  EXPECT_TRUE(out.client.error().is<RpcError::AuthenticationFailed>()) << out.client.error().message();
  EXPECT_EQ(out.server, "handshake: authentication failed");
}

// Spells out the server side frame by frame, so the exact headers and the order of the messages
// are checked, not just that our two roles agree with each other. The order is challenge, answer,
// welcome, then the same in the other direction, then request and response.
TEST(RpcClient, ModernExchangeOnTheWire) {
  Script script = [](TcpStream& s) -> asio::awaitable<std::string> {
    std::ostringstream log;
    const Bytes m1 = new_legacy_challenge();
    (void)co_await s.write_all(encode_frame(challenge_frame(m1)).value());
    // The client's answer is 40 bytes, so its header must read 00000028.
    auto [h2, answer] = co_await raw_frame(s);
    log << platform::hex::encode(h2) << (answer == compute_legacy_auth_response_for(true, kKey, m1) ? " ok" : " bad");
    (void)co_await s.write_all(hex("00000009 2357454C434F4D4523"));  // "#WELCOME#"
    // The client's own challenge is the 11-byte prefix and a 48-byte modern message, 59 bytes in
    // all, hence the header 0000003b.
    auto [h4, theirs] = co_await raw_frame(s);
    // Drops the 11-byte prefix, since the answer is computed over the message alone.
    const Bytes m2(theirs.begin() + 11, theirs.end());
    log << " " << platform::hex::encode(h4)
        << (Bytes(theirs.begin(), theirs.begin() + 11) == text_bytes("#CHALLENGE#") ? " prefixed" : " unprefixed")
        << (detect_legacy_auth_protocol(m2) ? " modern" : " legacy");
    (void)co_await write_mp_frame(s, compute_legacy_auth_response_for(true, kKey, m2));
    auto [h6, ack] = co_await raw_frame(s);
    log << " " << platform::hex::encode(h6) << " " << std::string(ack.begin(), ack.end());
    // The request may follow only after the client has sent its own welcome, which is the 9-byte
    // frame read just before.
    auto [h7, request] = co_await raw_frame(s);
    log << (request == encode_request(R::GetLinkCount{}).value() ? " request" : " other");
    (void)co_await write_mp_frame(s, hex("07"));
    co_return log.str();
  };
  auto out = run_exchange(script, kKey, R::GetLinkCount{});
  ASSERT_TRUE(out.client.has_value()) << out.client.error().message();
  // The single byte 07 sent by the script is a complete response for this request and decodes to
  // 7.
  EXPECT_EQ(*out.client, RpcResponse(P::IntResult{7}));
  EXPECT_EQ(out.server, "00000028 ok 0000003b prefixed modern 00000009 #WELCOME# request");
}

// A 20-byte challenge without the tag makes the client use the legacy form in both directions. It
// answers with 16 bytes of MD5 (header 00000010) and sends a legacy challenge of 11 + 20 = 31
// bytes (header 0000001f). It then holds the server to that form, even if a modern answer would be
// correct.
TEST(RpcClient, LegacyServerGetsLegacyAnswersAndAModernReplyIsRefused) {
  Script script = [](TcpStream& s) -> asio::awaitable<std::string> {
    std::ostringstream log;
    const Bytes m1 = new_legacy_challenge_for(false);
    (void)co_await s.write_all(encode_frame(challenge_frame(m1)).value());
    auto [h2, answer] = co_await raw_frame(s);
    log << platform::hex::encode(h2) << (answer == compute_legacy_auth_response_for(false, kKey, m1) ? " ok" : " bad");
    (void)co_await write_mp_frame(s, text_bytes("#WELCOME#"));
    auto [h4, theirs] = co_await raw_frame(s);
    const Bytes m2(theirs.begin() + 11, theirs.end());
    log << " " << platform::hex::encode(h4) << " " << m2.size();
    // A correct answer, but in the modern form the client did not ask for.
    (void)co_await write_mp_frame(s, compute_legacy_auth_response_for(true, kKey, m2));
    // The client says #FAILURE# before it closes, so the server learns of the refusal and does not
    // just lose the connection.
    auto [h6, verdict] = co_await raw_frame(s);
    log << " " << std::string(verdict.begin(), verdict.end()) << (co_await closed_without_a_word(s) ? " closed" : "");
    co_return log.str();
  };
  auto out = run_exchange(script, kKey, R::GetLinkCount{});
  ASSERT_FALSE(out.client.has_value());
  EXPECT_TRUE(out.client.error().is<RpcError::AuthenticationFailed>()) << out.client.error().message();
  EXPECT_EQ(out.server, "00000010 ok 0000001f 20 #FAILURE# closed");
}

// Each case breaks the exchange at one step. The client's error is examined by `check`, and the
// server's text shows what the client did afterwards: "closed" means that it sent nothing more.
TEST(RpcClient, ServerMisbehaviourTable) {
  struct Case {
    const char* name;
    Script script;
    std::function<void(const RpcError&)> check;
    const char* server;
  };
  auto auth_failed = [](const RpcError& e) { EXPECT_TRUE(e.is<RpcError::AuthenticationFailed>()) << e.message(); };
  auto early_end = [](const RpcError& e) {
    // A null io_error() means that the error is of another sort, so the test stops here before the
    // pointer is used.
    ASSERT_NE(e.io_error(), nullptr) << e.message();
    EXPECT_EQ(e.io_error()->kind(), IoError::Kind::UnexpectedEof);
  };
  // Runs our server role and reads the request; then `after` decides what the server does.
  auto after_request = [](std::function<asio::awaitable<std::string>(TcpStream&)> after) -> Script {
    // `after` is captured by value, because the helper has returned by the time the script runs.
    // The handshake uses the right key, so any failure the client reports comes from what `after`
    // does.
    return [after](TcpStream& s) -> asio::awaitable<std::string> {
      if (!co_await serve_handshake(s, kKey)) co_return "handshake failed";
      if (!co_await read_mp_frame(s, kRequestFrameLimit)) co_return "no request";
      co_return co_await after(s);
    };
  };
  const Case cases[] = {
      {"failure instead of welcome",
       [](TcpStream& s) -> asio::awaitable<std::string> {
         (void)co_await write_mp_frame(s, challenge_frame(new_legacy_challenge()));
         (void)co_await read_mp_frame(s, 256);
         (void)co_await write_mp_frame(s, text_bytes("#FAILURE#"));
         // After #FAILURE# the client must not go on to send its own challenge.
         co_return co_await closed_without_a_word(s) ? "closed" : "client wrote more";
       },
       auth_failed, "closed"},
      {"challenge without prefix",
       [](TcpStream& s) -> asio::awaitable<std::string> {
         (void)co_await write_mp_frame(s, new_legacy_challenge());
         // The message itself is a valid modern challenge; only the #CHALLENGE# prefix is missing.
         // The client must refuse it without sending an answer.
         co_return co_await closed_without_a_word(s) ? "closed" : "client wrote more";
       },
       auth_failed, "closed"},
      {"short challenge frame",
       [](TcpStream& s) -> asio::awaitable<std::string> {
         (void)co_await write_mp_frame(s, text_bytes("#CHALLENGE"));
         // The text is 10 bytes, one short of the prefix, so the client has to cope with a frame
         // shorter than the prefix it compares.
         co_return co_await closed_without_a_word(s) ? "closed" : "client wrote more";
       },
       auth_failed, "closed"},
      {"oversized challenge frame",
       [](TcpStream& s) -> asio::awaitable<std::string> {
         (void)co_await s.write_all(hex("00000101"));
         // The header announces 0x101 = 257 bytes, one over the handshake limit of 256, and no
         // payload follows. The client must refuse on the header alone; waiting for the payload
         // would end in a time-out instead.
         co_return co_await closed_without_a_word(s) ? "closed" : "client wrote more";
       },
       [](const RpcError& e) { EXPECT_EQ(test::deser_text(e), "frame too large: 257 > 256"); }, "closed"},
      {"response over 16 MiB refused before its payload",
       after_request([](TcpStream& s) -> asio::awaitable<std::string> {
         (void)co_await s.write_all(hex("01000001"));
         // 0x01000001 is 16777217, one byte over 16 MiB. As above, only the header is sent, so the
         // refusal cannot depend on receiving the payload.
         co_return co_await closed_without_a_word(s) ? "closed" : "client wrote more";
       }),
       [](const RpcError& e) { EXPECT_EQ(test::deser_text(e), "frame too large: 16777217 > 16777216"); }, "closed"},
      {"closed after the request",
       after_request([](TcpStream&) -> asio::awaitable<std::string> { co_return "hung up"; }), early_end, "hung up"},
      {"answer that does not fit the request",
       after_request([](TcpStream& s) -> asio::awaitable<std::string> {
         (void)co_await write_mp_frame(s, hex("A178"));
         // The frame is well formed and within the limit, but GetLinkCount needs an integer and
         // these bytes do not hold one. The failure therefore comes from decoding, after the
         // exchange itself has succeeded.
         co_return "answered";
       }),
       [](const RpcError& e) { EXPECT_EQ(test::deser_text(e), "expected integer"); }, "answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runtime, listener and connection, so a broken exchange leaves nothing
    // behind for the next one.
    auto out = run_exchange(c.script, kKey, R::GetLinkCount{});
    ASSERT_FALSE(out.client.has_value()) << to_string(*out.client);
    c.check(out.client.error());
    EXPECT_EQ(out.server, c.server);
  }
}

// Our server role against a scripted client.
TEST(RpcServerRole, AnswerFormsAndClientMisbehaviour) {
  // The forms in which the scripted client can answer the server's modern challenge. The first two
  // are accepted. The bare SHA-256 tag is 32 bytes without the prefix and must be refused.
  enum class Answer { Modern, LegacyMd5, BareSha256 };
  struct Case {
    const char* name;
    Answer answer;
    Bytes client_challenge;  // whole frame payload
    Bytes client_ack;
    bool accepted;
    // The server's verdict, followed by " answered" if its reply to the client's challenge
    // verified, " wrong answer" if it did not, or " silence" if no reply came.
    const char* client_saw;
  };
  // A legacy challenge, so whichever form the client answered in, the server must reply to it with
  // HMAC-MD5. The two directions choose their form independently.
  const Bytes good_challenge = challenge_frame(new_legacy_challenge_for(false));
  const Case cases[] = {
      {"modern answer", Answer::Modern, good_challenge, text_bytes("#WELCOME#"), true, "#WELCOME# answered"},
      {"MD5 answer to the modern challenge", Answer::LegacyMd5, good_challenge, text_bytes("#WELCOME#"), true,
       "#WELCOME# answered"},
      {"bare HMAC-SHA256", Answer::BareSha256, good_challenge, text_bytes("#WELCOME#"), false, "#FAILURE#"},
      {"client challenge without prefix", Answer::Modern, new_legacy_challenge_for(false), {}, false,
       "#WELCOME# silence"},
      {"client refuses the server", Answer::Modern, good_challenge, text_bytes("#FAILURE#"), false,
       "#WELCOME# answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(small());
    auto [server, client_saw] = rt.block_on([](const Case& c) -> asio::awaitable<std::pair<Handshake, std::string>> {
      auto listener = (co_await TcpListener::bind("127.0.0.1", 0)).value();
      const auto port = listener.local_port();
      // The lambda captures nothing and gets the listener as a parameter. The lambda object is
      // gone after this statement, while the coroutine runs on with the parameters kept in its
      // frame.
      auto server = platform::spawn([](TcpListener l) -> asio::awaitable<Handshake> {
        auto s = co_await l.accept();
        co_return co_await serve_handshake(*s, kKey);
      }(std::move(listener)));
      auto s = (co_await TcpStream::connect("127.0.0.1", port)).value();
      std::string saw;
      auto m1 = (co_await read_mp_frame(s, 256)).value();
      const Bytes message(m1.begin() + 11, m1.end());
      Bytes answer;
      if (c.answer == Answer::Modern) answer = compute_legacy_auth_response_for(true, kKey, message);
      if (c.answer == Answer::LegacyMd5) answer = compute_legacy_auth_response_for(false, kKey, message);
      // The tag is the right HMAC for this key and challenge, so only its missing prefix can be
      // the reason for the refusal.
      if (c.answer == Answer::BareSha256) {
        auto tag = compute_auth_hmac(kKey, message);
        answer.assign(tag.begin(), tag.end());
      }
      (void)co_await write_mp_frame(s, answer);
      auto verdict = (co_await read_mp_frame(s, 256)).value();
      saw = std::string(verdict.begin(), verdict.end());
      // After #FAILURE# the server is done with the connection, so the client sends its challenge
      // only if it was welcomed.
      if (saw == "#WELCOME#") {
        (void)co_await write_mp_frame(s, c.client_challenge);
        auto reply = co_await read_mp_frame(s, 256);
        // No frame came back because the server gave up on the client's challenge. There is
        // nothing to acknowledge, which is why that case has an empty client_ack.
        if (!reply) {
          saw += " silence";
        } else {
          // Reached only if the server replied. The case whose challenge has no prefix takes the
          // branch above, so cutting 11 bytes here fits the challenges that arrive.
          const Bytes m2(c.client_challenge.begin() + 11, c.client_challenge.end());
          saw += verify_legacy_auth_response_for(false, kKey, m2, *reply) ? " answered" : " wrong answer";
          (void)co_await write_mp_frame(s, c.client_ack);
        }
      }
      auto r = co_await server.join();
      // There are two layers: r tells whether the task finished, and *r is the result of the
      // handshake. A task that did not finish is counted as a refused handshake.
      co_return std::pair{r ? *r : Handshake(std::unexpected(RpcError::authentication_failed())), saw};
    }(c));
    EXPECT_EQ(server.has_value(), c.accepted) << (server ? "" : server.error().message());
    // Whatever the client did wrong, the server reports the same error, including for a missing
    // prefix and for a client that answers #FAILURE# after a correct reply.
    if (!c.accepted) {
      EXPECT_TRUE(server.error().is<RpcError::AuthenticationFailed>()) << server.error().message();
    }
    EXPECT_EQ(client_saw, c.client_saw);
  }
}

TEST(RpcClient, RefusedConnectionIsAnIoError) {
  Runtime rt(small());
  auto r = rt.block_on([]() -> asio::awaitable<Result> {
    // Gets a port on which nobody listens: the system picks a free one, and the listener is closed
    // at the end of the inner block, before the client connects.
    std::uint16_t port;
    {
      auto l = (co_await TcpListener::bind("127.0.0.1", 0)).value();
      port = l.local_port();
    }
    RpcRequest request = R::GetLinkCount{};
    co_return co_await connect_and_request(port, kKey, std::move(request), 5s);
  }());
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().io_error(), nullptr) << r.error().message();
  // The refusal must come through as the connection's own error and not be turned into a step
  // time-out.
  EXPECT_NE(r.error().io_error()->kind(), IoError::Kind::TimedOut);
  EXPECT_EQ(control_address(37428), "127.0.0.1:37428");
}

// A server that goes quiet after `steps` of its side; the client's step bound runs on a manual clock.
TEST(RpcClient, StepTimeOutsNameTheirStep) {
  struct Case {
    int quiet_after;
    const char* text;
    // Zero means an ordinary small request. Only the write time-out needs a large one, because a
    // small write completes into the socket buffers even if the server never reads.
    std::size_t reason_size = 0;  // a large request fills the socket buffers of a server that never reads
  };
  // The number is how far the server goes. At 0 it only accepts. At 1 it has sent its challenge
  // and read the answer. At 2 it has also sent the welcome and read the client's challenge. At 3
  // the handshake is done and the request read. At 4 the handshake is done but the request is
  // never read, and its 32 MiB text keeps the write from completing.
  const Case cases[] = {{0, "challenge read timeout"},
                        {1, "welcome read timeout"},
                        {2, "server auth response read timeout"},
                        {3, "response read timeout"},
                        {4, "request write timeout", 32 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Virtual time: the bound passes without waiting, and only when every task is idle.
    Runtime rt(Runtime::Deterministic{.seed = 7});
    ManualClock& clock = rt.manual_clock();
    auto listener = rt.block_on(TcpListener::bind("127.0.0.1", 0)).value();
    const auto port = listener.local_port();
    auto server = rt.spawn([](TcpListener l, int quiet_after, const ManualClock& clock) -> asio::awaitable<void> {
      auto s = (co_await l.accept()).value();
      if (quiet_after == 4) {
        // Holds the connection without reading, until long after the client's bound.
        (void)co_await serve_handshake(s, kKey);
        // Returning at once would close the socket, and the client would see a broken connection
        // instead of its time-out. One virtual hour is far beyond the 5 s bound, so the client's
        // deadline comes first.
        co_await platform::sleep(1h, clock);
        co_return;
      }
      if (quiet_after == 3) {
        (void)co_await serve_handshake(s, kKey);
        (void)co_await read_mp_frame(s, kRequestFrameLimit);
      } else if (quiet_after >= 1) {
        (void)co_await write_mp_frame(s, challenge_frame(new_legacy_challenge()));
        (void)co_await read_mp_frame(s, 256);
        // The second read takes the client's own challenge and leaves it unanswered, so the client
        // is left waiting for the server's auth response.
        if (quiet_after == 2) {
          (void)co_await write_mp_frame(s, text_bytes("#WELCOME#"));
          (void)co_await read_mp_frame(s, 256);
        }
      }
      (void)co_await closed_without_a_word(s);
    }(std::move(listener), c.quiet_after, clock));
    // Taken before the client is spawned. The steps that succeed use no virtual time, so the
    // difference measured below is the bound of the one step that hangs.
    const auto start = clock.now();
    RpcRequest request = R::GetLinkCount{};
    if (c.reason_size > 0) request = R::BlackholeIdentity{kDest, std::nullopt, std::string(c.reason_size, 'r')};
    // The client runs as a task of its own, so that both sides are tasks of the runtime whose
    // clock is advanced. The port and the request are passed as parameters because the lambda
    // object does not outlive this statement.
    auto client = rt.spawn([](std::uint16_t port, RpcRequest request, const ManualClock& clock)
                               -> asio::awaitable<Result> {
      co_return co_await connect_and_request(port, kKey, std::move(request), 5s, clock);
    }(port, std::move(request), clock));
    auto r = client.join_blocking().value();
    EXPECT_EQ(clock.now() - start, 5s);  // one step's bound, in virtual time
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr) << r.error().message();
    EXPECT_EQ(r.error().io_error()->kind(), IoError::Kind::TimedOut);
    EXPECT_EQ(r.error().message(), std::string("I/O error: ") + c.text);
    (void)server.join_blocking();
  }
}

// On the real clock the watchdog's wait ends without an exception when the exchange is over, so
// it must still tell a deadline (the step's time-out) from a cancellation of the caller (which
// passes through as the task's cancellation, not as a time-out).
TEST(RpcClient, RealClockWatchdogTellsADeadlineFromACancellation) {
  Runtime rt(small());
  auto [timed_out, cancelled] = rt.block_on([]() -> asio::awaitable<std::pair<Result, bool>> {
    // Accepts, signals that it has done so, then waits for the client to close without ever
    // writing. The Notify is shared because the test and this task both hold it and either may
    // finish first.
    auto silent = [](TcpListener l, std::shared_ptr<platform::Notify> accepted) -> asio::awaitable<bool> {
      auto s = (co_await l.accept()).value();
      accepted->notify_one();
      co_return co_await closed_without_a_word(s);
    };
    auto first = (co_await TcpListener::bind("127.0.0.1", 0)).value();
    const auto first_port = first.local_port();
    // Nobody waits on this Notify; the first half needs only the silence of the server.
    auto quiet = platform::spawn(silent(std::move(first), std::make_shared<platform::Notify>()));
    RpcRequest request = R::GetLinkCount{};
    // The server never sends its challenge, so 50 ms later the first step runs out. `request` is
    // not moved, since the second half uses it again.
    auto late = co_await connect_and_request(first_port, kKey, request, 50ms);
    (void)co_await quiet.join();

    auto second = (co_await TcpListener::bind("127.0.0.1", 0)).value();
    const auto second_port = second.local_port();
    auto accepted = std::make_shared<platform::Notify>();
    auto waiting = platform::spawn(silent(std::move(second), accepted));
    // With a bound of one hour a time-out cannot be what ends this client, which leaves the abort
    // below.
    auto client = platform::spawn(connect_and_request(second_port, kKey, request, 1h));
    // The abort has to hit a client that is already connected and waiting for the challenge, not a
    // task that has yet to start.
    co_await accepted->notified();
    client.abort();
    auto ended = co_await client.join();
    (void)co_await waiting.join();
    // A result of any kind, even a time-out error returned by the client, would make `ended` hold
    // a value and the check fail. Only a task that ended as cancelled gives true.
    co_return std::pair{std::move(late), !ended && ended.error().is_cancelled()};
  }());
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "I/O error: challenge read timeout");
  EXPECT_TRUE(cancelled);
}

// Hands out scripted chunks, at most one per read, and counts the reads.
struct ChunkStream {
  std::deque<Bytes> chunks;
  std::size_t reads = 0;

  // Never joins two chunks in one read, so the chunks set where the pieces of a frame are cut. A
  // chunk larger than `out` keeps its rest for the next call, and an empty queue reads as 0 bytes,
  // the end of the stream.
  asio::awaitable<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> out) {
    ++reads;
    if (chunks.empty()) co_return std::size_t{0};
    Bytes& chunk = chunks.front();
    const std::size_t n = std::min(out.size(), chunk.size());
    std::copy_n(chunk.begin(), n, out.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) chunks.pop_front();
    co_return n;
  }
  // Reports success and drops the data, since these tests look only at reading.
  asio::awaitable<std::expected<void, IoError>> write_all(std::span<const std::uint8_t>) {
    co_return std::expected<void, IoError>();
  }
};

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frames that arrive together cost one read; a frame in pieces is joined; a length over the limit
// is refused before its payload is waited for; the stream's end inside a frame is an early end.
TEST(RpcFrameReader, OneReadForFramesThatArriveTogether) {
  Runtime rt(Runtime::Deterministic{.seed = 5});
  const std::string seen = rt.block_on([]() -> asio::awaitable<std::string> {
    std::ostringstream out;
    auto show = [&out](const std::expected<Bytes, RpcError>& f) {
      out << (f ? std::to_string(f->size()) + " bytes" : f.error().message()) << "; ";
    };
    const Bytes welcome = encode_frame(text_bytes("#WELCOME#")).value();
    const Bytes request = encode_frame(Bytes(300, 7)).value();
    ChunkStream together;
    // One chunk holds both frames: 4 + 9 and 4 + 300 bytes, 317 together. The reader must keep
    // what lies beyond the first frame, or the second would be lost.
    together.chunks.push_back(joined({welcome, request}));
    FrameReader<ChunkStream> a(together);
    show(co_await a.next(kHandshakeFrameLimit));
    // Served from what the first read brought in, so the count printed next is still 1. The limit
    // belongs to the call, not to the reader: this frame of 300 bytes would be refused under the
    // handshake limit of 256.
    show(co_await a.next(kRequestFrameLimit));
    out << together.reads << " read; ";
    // Both frames are used up, so the reader asks the stream again, gets 0 bytes and reports an
    // early end.
    show(co_await a.next(kHandshakeFrameLimit));

    // The extended length form, its header and payload cut into pieces.
    const Bytes extended = joined({hex("FFFFFFFF 0000000000000003"), text_bytes("abc")});
    ChunkStream pieces;
    // The 15 bytes (4 marker bytes, 8 of length, 3 of payload) are cut into three chunks of 5. The
    // cuts fall inside the length field, and the last chunk holds the end of the length together
    // with "abc".
    for (std::size_t i = 0; i < extended.size(); i += 5)
      pieces.chunks.emplace_back(extended.begin() + static_cast<std::ptrdiff_t>(i),
                                 extended.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5, extended.size())));
    FrameReader<ChunkStream> b(pieces);
    show(co_await b.next(kHandshakeFrameLimit));

    ChunkStream oversized;
    // A header for 257 bytes and nothing after it. The single read counted below shows that the
    // refusal came without asking for the payload.
    oversized.chunks.push_back(hex("00000101"));
    FrameReader<ChunkStream> c(oversized);
    show(co_await c.next(kHandshakeFrameLimit));
    out << oversized.reads << " read";
    co_return out.str();
  }());
  EXPECT_EQ(seen,
            "9 bytes; 300 bytes; 1 read; I/O error: early end of stream; 3 bytes; "
            "deserialization error: frame too large: 257 > 256; 1 read");
}

// --- Python's multiprocessing.connection and the peer script's own modern server ----------------

struct PythonPeer {
  // Held until the end of the test, so that finish() can give the peer's own account of the
  // exchange.
  std::unique_ptr<cvn::test::RunningCommand> process;
  std::string family;
  std::string address;  // a port, or an abstract name in hex
};

// Starts the peer script with the mode, the key in hex and the socket family as arguments. The
// script's first output line gives the family and the address, and reading it makes the test wait
// until the address to connect to is known.
PythonPeer start_peer(const std::string& mode, const Bytes& key, const std::string& family) {
  PythonPeer p;
  p.process = cvn::test::start_python("rpc_peer.py", mode + " " + platform::hex::encode(key) + " " + family);
  std::istringstream line(p.process->read_line());
  line >> p.family >> p.address;
  return p;
}

Result ask_over_tcp(const PythonPeer& peer, const Bytes& key, RpcRequest request) {
  Runtime rt(small());
  const auto port = static_cast<std::uint16_t>(std::stoi(peer.address));
  return rt.block_on(connect_and_request(port, key, std::move(request), 5s));
}

// The peer sends back the request as it understood it, written as text with byte strings shown as
// b: and hex. The key order and the spelling are part of the comparison.
const std::string kPeerRequestText =
    "{'get': 'next_hop_if_name', 'destination_hash': b:000102030405060708090a0b0c0d0e0f}";

TEST(RpcPythonPeer, ListenerServesTheLegacyFormOverTcp) {
  auto peer = start_peer("listener", kKey, "tcp");
  ASSERT_EQ(peer.family, "tcp");
  // The reply carries the peer's view of the request, so one exchange checks both our encoding and
  // our decoding against Python.
  auto r = ask_over_tcp(peer, kKey, R::GetNextHopIfName{kDest});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Python decoded our request to exactly this dictionary.
  EXPECT_EQ(*r, RpcResponse(P::StringResult{kPeerRequestText}));
  EXPECT_EQ(cvn::test::trimmed(peer.process->finish().output), "served");
}

TEST(RpcPythonPeer, ModernServerServesOverTcp) {
  auto peer = start_peer("modern", kKey, "tcp");
  auto r = ask_over_tcp(peer, kKey, R::GetPathTable{5});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Gives null if the response is of another type, so the pointer is checked before the rows are
  // read.
  const auto* table = r->get_if<P::PathTable>();
  ASSERT_NE(table, nullptr) << to_string(*r);
  ASSERT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(table->rows[0].hops, 3);
  EXPECT_EQ(table->rows[0].interface, "TCPInterface[peer]");
  EXPECT_EQ(cvn::test::trimmed(peer.process->finish().output), "served");
}

// Here the servers hold the other key and our client keeps kKey. Both ends must call it an
// authentication failure, so the peer's output is checked as well as our error.
TEST(RpcPythonPeer, WrongKeyIsRefusedByBothServers) {
  for (const char* mode : {"listener", "modern"}) {
    SCOPED_TRACE(mode);
    auto peer = start_peer(mode, text_bytes("the daemon's key"), "tcp");
    auto r = ask_over_tcp(peer, kKey, R::GetLinkCount{});
    ASSERT_FALSE(r.has_value()) << to_string(*r);
    EXPECT_TRUE(r.error().is<RpcError::AuthenticationFailed>()) << r.error().message();
    EXPECT_EQ(cvn::test::trimmed(peer.process->finish().output), "auth failed");
  }
}

// Python's client (legacy MD5 answers, legacy challenge) against our server role.
TEST(RpcPythonPeer, PythonClientPassesOurServerRole) {
  for (const bool right_key : {true, false}) {
    SCOPED_TRACE(right_key ? "right key" : "wrong key");
    Runtime rt(small());
    auto [server, output] = rt.block_on([](bool right_key) -> asio::awaitable<std::pair<std::string, std::string>> {
      auto listener = (co_await TcpListener::bind("127.0.0.1", 0)).value();
      // Started once our listener is bound, because the script is given the port and connects by
      // itself. The wrong key goes to the Python side, while the server role below uses kKey in
      // both rounds.
      auto process = cvn::test::start_python(
          "rpc_peer.py", "client " + platform::hex::encode(right_key ? kKey : text_bytes("wrong")) + " " +
                             std::to_string(listener.local_port()));
      auto s = (co_await listener.accept()).value();
      std::string seen;
      // A failed handshake ends the exchange here; reading a request after it would wait for a
      // frame that a refused client does not send.
      if (auto hs = co_await serve_handshake(s, kKey); !hs) {
        seen = hs.error().message();
      } else {
        auto request = decode_request((co_await read_mp_frame(s, kRequestFrameLimit)).value());
        seen = request ? std::string(request->name()) : request.error().message();
        (void)co_await write_mp_frame(s, encode_response(P::IntResult{5}).value());
      }
      co_return std::pair{seen, cvn::test::trimmed(process->finish().output)};
    }(right_key));
    EXPECT_EQ(server, right_key ? "GetLinkCount" : "authentication failed");
    EXPECT_EQ(output, right_key ? "reply 5" : "auth failed");
  }
}

Result ask_over_unix(const PythonPeer& peer, const Bytes& key, RpcRequest request) {
  // Braces make this a vector with one element of value 0, not an empty one. That leading 0 marks
  // an abstract socket name, and the name's raw bytes, which the peer printed in hex, follow it.
  Bytes path{0};
  const Bytes name = hex(peer.address);
  path.insert(path.end(), name.begin(), name.end());
  Runtime rt(small());
  return rt.block_on(connect_unix_and_request(path, key, std::move(request), 5s));
}

// The same exchange as over TCP, by way of an abstract socket name, followed by a refusal with a
// wrong key, so that the error type is also checked on this transport.
TEST(RpcPythonPeer, BothServersServeOverAnAbstractName) {
  for (const char* mode : {"listener", "modern"}) {
    SCOPED_TRACE(mode);
    auto peer = start_peer(mode, kKey, "unix");
    ASSERT_EQ(peer.family, "unix");
    auto r = ask_over_unix(peer, kKey, R::GetNextHopIfName{kDest});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, RpcResponse(P::StringResult{kPeerRequestText}));
    EXPECT_EQ(cvn::test::trimmed(peer.process->finish().output), "served");
  }
  auto peer = start_peer("listener", text_bytes("the daemon's key"), "unix");
  auto refused = ask_over_unix(peer, kKey, R::GetLinkCount{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<RpcError::AuthenticationFailed>()) << refused.error().message();
  EXPECT_EQ(cvn::test::trimmed(peer.process->finish().output), "auth failed");
}

TEST(RpcUnixConnect, AbstractNameLengthAndPathForms) {
  Runtime rt(small());
  rt.block_on([]() -> asio::awaitable<void> {
    // 108 bytes after the leading 0 are refused before any socket is made.
    Bytes too_long(109, 'n');
    too_long[0] = 0;
    auto a = co_await connect_unix_stream(too_long);
    // EXPECT with a separate `if` is used because ASSERT leaves by a plain `return`, which a
    // coroutine does not allow. The `if` keeps error() from being called on a success.
    EXPECT_FALSE(a.has_value());
    if (!a) {
      EXPECT_EQ(a.error().kind(), IoError::Kind::InvalidInput);
      EXPECT_EQ(a.error().message(), "abstract socket name must be shorter than SUN_LEN");
    }
    // 107 are a valid name: nobody listens there, so the connection is refused instead.
    Bytes longest(108, 'n');
    longest[0] = 0;
    auto b = co_await connect_unix_stream(longest);
    EXPECT_FALSE(b.has_value());
    if (!b) {
      EXPECT_NE(b.error().kind(), IoError::Kind::InvalidInput) << b.error().message();
    }
    // Without the leading 0 the bytes are a filesystem path.
    auto c = co_await connect_unix_stream(text_bytes("/nonexistent/cvn-control-socket"));
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().kind(), IoError::Kind::NotFound) << c.error().message();
    }
    const Bytes missing = text_bytes("/nonexistent/cvn-control-socket");
    RpcRequest request = R::GetLinkCount{};
    // The same missing path through the full request call: the connection error must arrive as an
    // I/O error of the RpcError, before any handshake.
    auto r = co_await connect_unix_and_request(missing, kKey, std::move(request), 5s);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_NE(r.error().io_error(), nullptr) << r.error().message();
    }
  }());
}

// Our own server role over an abstract name, with a listener made by the platform.
TEST(RpcUnixConnect, ExchangeWithOurServerRoleOverAnAbstractName) {
  Runtime rt(small());
  auto r = rt.block_on([]() -> asio::awaitable<Result> {
    // The random challenge, 20 bytes or 40 hex digits, keeps the names of parallel test runs
    // apart. With its 13-byte prefix the name has 53 characters, well under the limit of 107.
    const std::string name = "cvn-rpc-test-" + platform::hex::encode(new_legacy_challenge_for(false));
    // The zero byte is built by count, because a "\0" literal would convert to an empty string and
    // turn the name into a filesystem path.
    auto listener = (co_await platform::UnixListener::bind(std::string(1, '\0') + name)).value();
    auto server = platform::spawn([](platform::UnixListener l) -> asio::awaitable<void> {
      auto s = (co_await l.accept()).value();
      if (!co_await serve_handshake(s, kKey)) co_return;
      (void)co_await read_mp_frame(s, kRequestFrameLimit);
      (void)co_await write_mp_frame(s, encode_response(P::BoolResult{true}).value());
    }(std::move(listener)));
    Bytes path{0};
    // The same bytes that the listener was bound to, a 0 and then the name, so both ends mean the
    // same socket.
    path.insert(path.end(), name.begin(), name.end());
    // Named, not a temporary: gcc 12 destroys converted temporaries in a co_await argument twice.
    RpcRequest request = R::IsBlackholed{kDest};
    auto result = co_await connect_unix_and_request(path, kKey, std::move(request), 5s);
    (void)co_await server.join();
    co_return result;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, RpcResponse(P::BoolResult{true}));
}

}  // namespace
}  // namespace cvn::rpc::client_test
