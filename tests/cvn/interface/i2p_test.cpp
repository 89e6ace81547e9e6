// I2P interfaces against a scripted fake SAM bridge (a Python child process on loopback), on the
// deterministic runtime.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cvn/interface/hdlc.hpp"
#include "cvn/interface/i2p.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/interface.hpp"

namespace cvn::interface::i2p_test {
namespace {

using namespace std::chrono_literals;
using platform::Runtime;
using Fixture = test::InterfaceFixture;
using Lines = std::vector<std::string>;

// Runs as a background task and turns the pipe's bytes into lines. It owns the pipe, and its share
// of the list keeps the lines alive however long the task runs. Text after the last line feed is
// dropped when the pipe ends.
asio::awaitable<void> collect_lines(platform::ChildStdout out, std::shared_ptr<Lines> lines) {
  std::string partial;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await out.read(buf);
    if (!n || *n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] == '\n') {
        lines->push_back(std::move(partial));
        // A moved-from string has an unspecified value, so it is cleared before the next line is
        // built in it.
        partial.clear();
      } else {
        partial.push_back(static_cast<char>(buf[i]));
      }
    }
  }
}

// The fake bridge as a child process; its report lines ("GOT ...", "DEST ...", "DATA ...") are
// collected as they come. Killed and reaped when the test ends.
class FakeSam {
 public:
  // Puts the interpreter and the script in front of the caller's arguments, whose first one picks
  // the bridge's mode, "script" or "pair". It returns once the bridge has printed its port, so a
  // client can connect straight away.
  FakeSam(Fixture& f, std::vector<std::string> args) : f_(f) {
    args.insert(args.begin(), {"/usr/bin/python3", CVN_FAKE_SAM_SCRIPT});
    child_ = f.in_task(platform::ChildProcess::spawn(std::move(args))).value();
    reader_ = f.rt.spawn(collect_lines(*child_->take_stdout(), lines_));
    EXPECT_TRUE(wait_for([&] { return !lines_->empty(); }));
    const std::string& first = lines_->front();
    EXPECT_TRUE(first.starts_with("PORT ")) << first;
    // The first line looks like "PORT 40123", and the number starts at index 5.
    port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  }
  ~FakeSam() {
    // The reader is stopped before its pipe's other end dies, then the child is killed and waited
    // for, so that no zombie process remains.
    reader_.abort();
    (void)child_->kill();
    // An exception that left a destructor would end the whole test program, so a failed wait is
    // passed over.
    try {
      (void)f_.rt.block_on(child_->wait());
    } catch (...) {
    }
  }
  FakeSam(const FakeSam&) = delete;
  FakeSam& operator=(const FakeSam&) = delete;

  // Runs the runtime, without moving virtual time, until `done` holds. The bridge is a separate
  // process that a loaded machine may hold up for a while, so a few quiet spells are allowed.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 10; ++i) {
      if (f_.rt.run_until(done, platform::Duration::zero())) return true;
    }
    return false;
  }
  // The report lines that start with `prefix`, the prefix taken off.
  Lines with(std::string_view prefix) const {
    // With the prefix "GOT ", the line "GOT HELLO VERSION MIN=3.1 MAX=3.1" comes back as "HELLO
    // VERSION MIN=3.1 MAX=3.1". Lines keep the order in which the bridge printed them.
    Lines out;
    for (const auto& l : *lines_)
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }
  bool wait_lines(std::string_view prefix, std::size_t n) {
    // Holds from n lines on, not just at n, so a test that needs an exact count checks it
    // afterwards.
    return wait_for([&] { return with(prefix).size() >= n; });
  }

  std::uint16_t port = 0;

 private:
  // The destructor still runs the fixture's runtime, so the fixture must outlive this object; the
  // tests declare it first.
  Fixture& f_;
  std::optional<platform::ChildProcess> child_;
  // Shared with the reader task, which adds lines whenever the runtime runs.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  platform::JoinHandle<void> reader_;
};

// A string whose bytes reach the fake unchanged: every byte outside printable ASCII is written
// as a \u00XX escape, which the fake sends back as that one byte.
std::string json_bytes(std::string_view raw) {
  std::string out = "\"";
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One scripted reply: its bytes (none: close at once) and whether the bridge closes after them.
struct Scripted {
  // No value becomes JSON null, which closes the connection without a reply. An empty string is
  // something else: nothing is sent, but the connection stays open.
  std::optional<std::string> reply;
  bool close = false;
};

// A script whose entry for `verb` is the list of `replies`, used one per connection.
std::string script_of(std::string_view verb, const std::vector<Scripted>& replies) {
  // For the verb HELLO with no reply first and then "A" followed by a close, the result is
  // {"HELLO": [null,{"send": "A", "close": true}]}.
  std::string list;
  for (const auto& r : replies) {
    if (!list.empty()) list += ",";
    if (!r.reply) {
      list += "null";
    } else if (r.close) {
      // Braces are doubled because fmt reads single ones as a place for an argument; one of each
      // pair reaches the script.
      list += fmt::format(R"({{"send": {}, "close": true}})", json_bytes(*r.reply));
    } else {
      list += json_bytes(*r.reply);
    }
  }
  return fmt::format("{{{}: [{}]}}", json_bytes(verb), list);
}

const std::string kHelloOk = "HELLO REPLY RESULT=OK VERSION=3.1\n";

// ---------------------------------------------------------------------------------------------
// Reply parsing and the small pure pieces.

TEST(SamReply, SplitsWordsIntoPairs) {
  using Pairs = i2p::SamReply;
  // A word is cut at its first '=', so "A=b=c" gives "b=c" as the value and "=d" an empty key.
  // Quotes do not group words: a quoted message breaks at its blanks, and its later words become
  // keys without values.
  struct Case {
    std::string line;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"HELLO REPLY RESULT=OK VERSION=3.1", {{"HELLO", ""}, {"REPLY", ""}, {"RESULT", "OK"}, {"VERSION", "3.1"}}},
      {"  SESSION\tSTATUS   DESTINATION=ab+c/d==  ", {{"SESSION", ""}, {"STATUS", ""}, {"DESTINATION", "ab+c/d=="}}},
      {"MESSAGE=\"no route found\" X=", {{"MESSAGE", "\"no"}, {"route", ""}, {"found\"", ""}, {"X", ""}}},
      {"A=b=c =d", {{"A", "b=c"}, {"", "d"}}},
      // No-break space and ideographic space separate words like ASCII blanks.
      {"A\u00a0B\u3000C=1", {{"A", ""}, {"B", ""}, {"C", "1"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(i2p::parse_sam_reply(c.line), c.pairs) << c.line;
}

TEST(SamReply, InvalidUtf8StaysWithinTheLine) {
  using Pairs = i2p::SamReply;
  // 0xE3 opens a three-byte character and 0xF0 a four-byte one. Where the line ends too early for
  // them, the bytes stay in their word as they came.
  struct Case {
    std::string line;
    Pairs pairs;
  };
  // Each line is handed over in a buffer of exactly its size, so a read past it is caught.
  const std::vector<Case> cases = {
      {"A=1 \xE3", {{"A", "1"}, {"\xE3", ""}}},
      {"A=1 \xF0\x9F", {{"A", "1"}, {"\xF0\x9F", ""}}},
      {"X\xC3 Y", {{"X\xC3", ""}, {"Y", ""}}},   // a lead byte does not swallow the blank after it
      {"\x80\xBF=\xFF", {{"\x80\xBF", "\xFF"}}},  // stray continuation and invalid bytes
      {"\xE3\x80\x80" "B", {{"B", ""}}},      // a whole ideographic space still separates
  };
  for (const auto& c : cases) {
    // A vector has no terminating zero behind its data, unlike a string, so even one byte past the
    // end is outside the buffer.
    const std::vector<char> exact(c.line.begin(), c.line.end());
    EXPECT_EQ(i2p::parse_sam_reply(std::string_view(exact.data(), exact.size())), c.pairs) << c.line;
  }
}

TEST(SamReply, LookupTakesTheFirstKeyAndTokensMustBeBare) {
  const auto pairs = i2p::parse_sam_reply("REPLY=x RESULT=OK RESULT=BAD MESSAGE= REPLY");
  EXPECT_EQ(i2p::sam_reply_get(pairs, "RESULT"), std::optional<std::string>("OK"));
  // A key with nothing after '=' gives an empty string, while a key that is absent, or differs in
  // case, gives no value.
  EXPECT_EQ(i2p::sam_reply_get(pairs, "MESSAGE"), std::optional<std::string>(""));
  EXPECT_EQ(i2p::sam_reply_get(pairs, "result"), std::nullopt);
  // The first REPLY carries a value; the search goes on to the bare one.
  EXPECT_TRUE(i2p::sam_reply_has_token(pairs, "REPLY"));
  // "MESSAGE=" and a bare "MESSAGE" parse to the same pair, a key with an empty value, so the
  // token test accepts both.
  EXPECT_TRUE(i2p::sam_reply_has_token(pairs, "MESSAGE"));
  EXPECT_FALSE(i2p::sam_reply_has_token(pairs, "RESULT"));
  EXPECT_FALSE(i2p::sam_reply_has_token(i2p::parse_sam_reply("HELLO REPLY=x"), "REPLY"));
}

TEST(SamSessionId, IsPrefixedZeroPaddedHexAndLoggedOnlyInPart) {
  EXPECT_EQ(i2p::session_id_from(0), "corvane_0000000000000000");
  EXPECT_EQ(i2p::session_id_from(0xAB), "corvane_00000000000000ab");
  EXPECT_EQ(i2p::session_id_from(~0ull), "corvane_ffffffffffffffff");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = i2p::generate_session_id();
    // The prefix takes 8 characters and the 64-bit number 16 hex digits, 24 in all. The 12
    // characters that may be logged therefore show just four of the digits.
    ASSERT_EQ(id.size(), 24u);
    ASSERT_TRUE(id.starts_with("corvane_"));
    ASSERT_EQ(id.substr(8).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
    EXPECT_EQ(i2p::session_log_text(id), id.substr(0, 12));
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(I2PPeerTag, KeepsSixteenBytesAndMarksTheCut) {
  const std::string long_dest = std::string(514, 'Q') + "==";
  // The tag is cut at 16 bytes, not characters. In the last case the two-byte character takes
  // bytes 16 and 17, so the cut moves back to 15 rather than leave half of it.
  struct Case {
    std::string dest;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {long_dest, std::string(16, 'Q') + "..."},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdefg", "0123456789abcdef..."},
      {"", ""},
      // A two-byte character across the sixteenth byte is left out whole.
      {"0123456789abcde\u00e9z", "0123456789abcde..."},
  };
  for (const auto& c : cases) EXPECT_EQ(i2p::peer_tag(c.dest), c.tag) << c.dest;
}

TEST(ReconnectSchedule, DoublesToItsLongestAndStartsOverAfterAConnection) {
  // The arguments are the limit on tries, the first wait and the longest wait, both in seconds.
  // After 240 the doubled wait would be 480, so it is held at 300.
  ReconnectSchedule i2p_waits(std::nullopt, 15, i2p::kMaxReconnectDelay);
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(i2p_waits.next_wait());
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{15, 30, 60, 120, 240, 300, 300, 300}));
  i2p_waits.connected();
  EXPECT_EQ(i2p_waits.next_wait(), 15u);
  // With no limit on tries, giving up stays false however often it is asked.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(i2p_waits.give_up());

  ReconnectSchedule big(std::nullopt, 200, 300);
  EXPECT_EQ(big.next_wait(), 200u);
  // Doubling 200 gives 400, which is cut to the longest wait.
  EXPECT_EQ(big.next_wait(), 300u);
  ReconnectSchedule beyond(std::nullopt, std::uint64_t{1} << 40, 300);  // a first wait past any real one
  // The first wait is not cut to the longest one. The duration form holds it to 2^32 s instead,
  // and the wait after it is back at 300.
  EXPECT_EQ(beyond.next_wait_duration(), std::chrono::seconds(std::int64_t{1} << 32));
  EXPECT_EQ(beyond.next_wait(), 300u);
  // With the first wait equal to the longest, the doubling has no effect and the wait stays
  // constant.
  ReconnectSchedule fixed(std::nullopt, 5, 5);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fixed.next_wait(), 5u);

  // Each call to give_up counts one failed try, and the third in a row reaches the limit. The
  // connection after two of them clears the count, so three more calls are needed.
  ReconnectSchedule limited(3, 15, 300);
  EXPECT_FALSE(limited.give_up());
  EXPECT_FALSE(limited.give_up());
  limited.connected();  // a connection in between starts the count over
  EXPECT_FALSE(limited.give_up());
  EXPECT_FALSE(limited.give_up());
  EXPECT_TRUE(limited.give_up());
}

// ---------------------------------------------------------------------------------------------
// The bridge exchange, one fresh connection per case.

enum class Exchange { Hello, Session, SessionNamed, Connect, Accept };

// On success, value holds the destination that a session or an accepted stream returns, and stays
// empty for the hello and connect exchanges.
struct ExchangeResult {
  std::string value;  // the exchange's value, or the error text
  bool ok = false;
  Bytes pending;      // bytes left after the reply
};

// Opens a connection of its own, runs one exchange on it and turns the outcome into plain values.
// A connection that cannot be opened comes back as an error text too, so callers treat it like a
// failed exchange.
asio::awaitable<ExchangeResult> run_exchange(std::uint16_t port, Exchange what) {
  ExchangeResult out;
  auto socket = co_await i2p::connect_to_sam("127.0.0.1", port);
  if (!socket) {
    out.value = socket.error().message();
    co_return out;
  }
  auto* s = &*socket;
  switch (what) {
    case Exchange::Hello: {
      auto r = co_await i2p::sam_hello(s);
      out.ok = r.has_value();
      if (!r) out.value = r.error().message();
      break;
    }
    case Exchange::Session:
    case Exchange::SessionNamed: {
      // Without a destination the command asks for DESTINATION=TRANSIENT; with this one it sends
      // DESTINATION=MYKEYS==.
      std::optional<std::string> dest;
      if (what == Exchange::SessionNamed) dest = "MYKEYS==";
      auto r = co_await i2p::sam_session_create(s, "corvane_00000000000000ab", dest);
      out.ok = r.has_value();
      out.value = r ? *r : r.error().message();
      break;
    }
    case Exchange::Connect: {
      auto r = co_await i2p::sam_stream_connect(s, "corvane_00000000000000ab", "PEER==");
      out.ok = r.has_value();
      if (!r) out.value = r.error().message();
      break;
    }
    case Exchange::Accept: {
      auto r = co_await i2p::sam_stream_accept(s, "corvane_00000000000000ab");
      out.ok = r.has_value();
      out.value = r ? *r : r.error().message();
      break;
    }
  }
  // What was read past the reply already belongs to the stream. It is taken over before the socket
  // goes, as it cannot be read a second time.
  out.pending = s->pending;
  co_return out;
}

struct ReplyCase {
  const char* name;
  std::optional<std::string> reply;  // nullopt: the bridge closes without replying
  bool ok;
  std::string value;
  std::string pending = {};
  bool close_after_reply = false;
};

// Gives the bridge one scripted reply per case and opens one connection per case, in the same
// order. The pairing rests on that: a second connection within a case would shift the replies of
// those after it.
void run_reply_table(Exchange what, std::string_view verb, const std::vector<ReplyCase>& cases) {
  Fixture f;
  std::vector<Scripted> replies;
  for (const auto& c : cases) replies.push_back(Scripted{c.reply, c.close_after_reply});
  FakeSam sam(f, {"script", script_of(verb, replies)});
  for (const auto& c : cases) {
    const ExchangeResult r = f.in_task(run_exchange(sam.port, what));
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.value;
    EXPECT_EQ(r.value, c.value) << c.name;
    // Leftover bytes matter only after a success, because a failed exchange has no stream to carry
    // on with.
    if (c.ok) {
      EXPECT_EQ(text_of(r.pending), c.pending) << c.name;
    }
  }
}

TEST(SamExchange, HelloRepliesAndTheirErrors) {
  // The text before the filler has 22 characters, so 16362 times 'v' brings the line to exactly
  // 16384 bytes.
  const std::string max_line = "HELLO REPLY RESULT=OK " + std::string(i2p::kMaxSamLine - 22, 'v');
  ASSERT_EQ(max_line.size(), i2p::kMaxSamLine);
  // The cap leaves the line feed out: the full line plus "\n" passes, and one more 'v' fails. A
  // line without a line feed still counts when the bridge closes after it. The endless line shows
  // that reading stops at the cap rather than waiting for an end.
  run_reply_table(
      Exchange::Hello, "HELLO",
      {
          {"ok", kHelloOk, true, ""},
          {"ok with carriage return", "HELLO REPLY RESULT=OK\r\n", true, ""},
          {"line at the cap", max_line + "\n", true, ""},
          {"last line without a line feed", "HELLO REPLY RESULT=OK", true, "", "", true},
          {"closed before replying", std::nullopt, false, "SAM I/O error: SAM connection closed during handshake"},
          {"refused version", "HELLO REPLY RESULT=NOVERSION\n", false,
           "SAM handshake failed: HELLO RESULT=NOVERSION, expected OK"},
          {"REPLY with a value", "HELLO REPLY=x RESULT=OK\n", false,
           "SAM handshake failed: expected HELLO REPLY, got: HELLO REPLY=x RESULT=OK"},
          {"no RESULT", "HELLO REPLY VERSION=3.1\r\n", false,
           "SAM handshake failed: no RESULT in HELLO reply: HELLO REPLY VERSION=3.1"},
          {"first RESULT decides (ok)", "HELLO REPLY RESULT=OK RESULT=NOVERSION\n", true, ""},
          {"first RESULT decides (refused)", "HELLO REPLY RESULT=I2P_ERROR RESULT=OK\n", false,
           "SAM handshake failed: HELLO RESULT=I2P_ERROR, expected OK"},
          {"line over the cap", max_line + "v\n", false, "SAM I/O error: SAM line longer than 16384 bytes"},
          {"endless line", std::string(40000, 'x'), false, "SAM I/O error: SAM line longer than 16384 bytes"},
          {"not UTF-8", "HELLO REPLY RESULT=OK \xff\n", false, "SAM I/O error: stream did not contain valid UTF-8"},
          {"bytes after the line stay", kHelloOk + "tail", true, "", "tail"},
      });
}

TEST(SamExchange, SessionCreateRepliesAndTheirErrors) {
  // In the quoted-message case just "tunnel" with its opening quote reaches the error, because the
  // reply is split at blanks before MESSAGE is looked up.
  run_reply_table(
      Exchange::Session, "SESSION",
      {
          {"destination keeps its padding", "SESSION STATUS RESULT=OK DESTINATION=abc+/xyz==\n", true, "abc+/xyz=="},
          {"duplicated id", "SESSION STATUS RESULT=DUPLICATED_ID\n", false,
           "SAM session creation failed: SESSION RESULT=DUPLICATED_ID: no details"},
          {"quoted message", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"tunnel build failed\"\n", false,
           "SAM session creation failed: SESSION RESULT=I2P_ERROR: \"tunnel"},
          {"ok without destination", "SESSION STATUS RESULT=OK\n", false,
           "SAM session creation failed: SESSION STATUS OK but no DESTINATION returned"},
          {"wrong kind", "STREAM STATUS RESULT=OK\n", false,
           "SAM session creation failed: expected SESSION STATUS, got: STREAM STATUS RESULT=OK"},
          {"no RESULT", "SESSION STATUS DESTINATION=abc\n", false,
           "SAM session creation failed: no RESULT in SESSION STATUS: SESSION STATUS DESTINATION=abc"},
          {"closed", std::nullopt, false, "SAM I/O error: SAM connection closed during handshake"},
      });
}

TEST(SamExchange, StreamConnectAndAcceptRepliesAndTheirErrors) {
  // In the first case the stream bytes contain 0x0A themselves. Reading must stop at the first
  // line feed, or part of the stream would be taken for another line.
  run_reply_table(Exchange::Connect, "STREAM CONNECT",
                  {
                      {"ok, stream bytes kept", "STREAM STATUS RESULT=OK\n\x7e\x01\x0a\x7e", true, "", "\x7e\x01\x0a\x7e"},
                      {"unreachable", "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=unreachable\n", false,
                       "SAM stream connect failed: STREAM CONNECT RESULT=CANT_REACH_PEER: unreachable"},
                      {"no details", "STREAM STATUS RESULT=TIMEOUT\n", false,
                       "SAM stream connect failed: STREAM CONNECT RESULT=TIMEOUT: no details"},
                      {"wrong kind", "SESSION STATUS RESULT=OK\n", false,
                       "SAM stream connect failed: expected STREAM STATUS, got: SESSION STATUS RESULT=OK"},
                      {"no RESULT", "STREAM STATUS\n", false,
                       "SAM stream connect failed: no RESULT in STREAM STATUS: STREAM STATUS"},
                  });
  // An accept reads two lines, the status and then the peer's destination. A bridge that closes
  // after a good status has therefore still failed the exchange.
  run_reply_table(Exchange::Accept, "STREAM ACCEPT",
                  {
                      {"peer destination trimmed, stream bytes kept",
                       "STREAM STATUS RESULT=OK\n  PEERDEST==  \r\n\x7e\x02\x7e", true, "PEERDEST==", "\x7e\x02\x7e"},
                      {"refused", "STREAM STATUS RESULT=I2P_ERROR\n", false,
                       "SAM stream accept failed: STREAM ACCEPT RESULT=I2P_ERROR: no details"},
                      {"wrong kind", "STREAM OTHER RESULT=OK\n", false,
                       "SAM stream accept failed: expected STREAM STATUS, got: STREAM OTHER RESULT=OK"},
                      {"no RESULT", "STREAM STATUS MESSAGE=x\n", false,
                       "SAM stream accept failed: no RESULT in STREAM STATUS: STREAM STATUS MESSAGE=x"},
                      {"closed before the peer", "STREAM STATUS RESULT=OK\n", false,
                       "SAM I/O error: SAM connection closed during handshake", "", true},
                  });
}

TEST(SamExchange, CommandLinesAreExact) {
  Fixture f;
  // No replies: every exchange ends on the closed connection.
  FakeSam sam(f, {"script", R"({"HELLO": null, "SESSION": null, "STREAM": null})"});
  for (const auto what : {Exchange::Hello, Exchange::Session, Exchange::SessionNamed, Exchange::Connect,
                          Exchange::Accept}) {
    (void)f.in_task(run_exchange(sam.port, what));
  }
  // The report comes through a pipe of its own and may lag behind the exchanges, so the lines are
  // waited for before they are compared.
  ASSERT_TRUE(sam.wait_lines("GOT ", 5));
  EXPECT_EQ(sam.with("GOT "), (Lines{
                                  "HELLO VERSION MIN=3.1 MAX=3.1",
                                  "SESSION CREATE STYLE=STREAM ID=corvane_00000000000000ab DESTINATION=TRANSIENT",
                                  "SESSION CREATE STYLE=STREAM ID=corvane_00000000000000ab DESTINATION=MYKEYS==",
                                  "STREAM CONNECT ID=corvane_00000000000000ab DESTINATION=PEER== SILENT=false",
                                  "STREAM ACCEPT ID=corvane_00000000000000ab SILENT=false",
                              }));
}

TEST(SamExchange, UnreachableBridgeIsAnIoError) {
  Fixture f;
  // Nothing listens on this port, so the connect is refused.
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  const ExchangeResult r = f.in_task(run_exchange(port, Exchange::Hello));
  EXPECT_FALSE(r.ok);
  // Compares just the start, which leaves room for whatever follows the system's own error text.
  EXPECT_TRUE(r.value.starts_with("SAM I/O error: Connection refused")) << r.value;
}

// ---------------------------------------------------------------------------------------------
// The client interface.

asio::awaitable<InterfaceHandle> client(I2PClientConfig config, std::uint64_t id,
                                        transport::TransportMessageSender main) {
  // Wrapped in a coroutine so that it runs as a task, where Runtime::current() is the fixture's
  // runtime and its clock is the virtual one.
  co_return i2p::spawn_i2p_client(std::move(config), id, std::move(main), Runtime::current()->clock());
}

I2PClientConfig client_config(std::uint16_t port, std::string peer = "PEER==") {
  I2PClientConfig cfg("i2p", std::move(peer));
  cfg.sam_port = port;
  return cfg;
}

TEST(I2PClient, HandleDescribesAnOfflineInterface) {
  Fixture f;
  // With no bridge on the port, the handle is seen as it is before a first connection: offline,
  // yet with its limits and queue already set.
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  I2PClientConfig cfg = client_config(port);
  cfg.mode = InterfaceMode::Gateway;
  EXPECT_EQ(I2PClientConfig("x", "p").sam_host, "127.0.0.1");
  EXPECT_EQ(I2PClientConfig("x", "p").sam_port, 7656);
  auto h = f.in_task(client(cfg, 5, f.main));
  EXPECT_EQ(h.name, "i2p");
  EXPECT_EQ(h.interface_id, 5u);
  EXPECT_FALSE(h.parent_interface_id.has_value());
  EXPECT_FALSE(h.online->load());
  EXPECT_EQ(h.bitrate, 256'000u);
  EXPECT_EQ(h.mtu, 1064u);
  EXPECT_EQ(h.packet_capacity.clear_mtu, 500u);
  EXPECT_EQ(h.packet_capacity.wire_mtu, 1064u);
  EXPECT_FALSE(h.packet_capacity.link_mtu_growth);
  EXPECT_TRUE(h.allows_outbound);
  EXPECT_TRUE(h.accepts_inbound);
  EXPECT_EQ(h.mode, InterfaceMode::Gateway);
  EXPECT_EQ(h.outbound_queue.max_capacity(), 256u);
  h.task.abort();
}

TEST(I2PClient, BridgeDownBacksOffFromFifteenSecondsToFiveMinutes) {
  // Declared before the fixture, so it is still there to take log records while the fixture shuts
  // down.
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  auto h = f.in_task(client(client_config(port), 6, f.main));
  // Failed attempts are counted by their log message, so a change to that text also has to be made
  // here.
  const auto failures = [&] { return sink.count("I2P client: failed to connect to SAM bridge"); };
  ASSERT_TRUE(f.rt.run_until([&] { return failures() == 1; }, platform::Duration::zero()));
  std::size_t expected = 1;
  for (const int wait : {15, 30, 60, 120, 240, 300, 300}) {
    // Stops 1 ms short of the wait to show that no attempt comes early, then takes the last step.
    // For the first wait that is 14,999 ms and then 1 ms.
    f.rt.advance(std::chrono::seconds(wait) - 1ms);
    EXPECT_EQ(failures(), expected) << "before the wait of " << wait << " s ended";
    f.rt.advance(1ms);
    ++expected;
    // The timer fires on virtual time, but the refused connect is real I/O, so the runtime has to
    // run until the failure is logged.
    EXPECT_TRUE(f.rt.run_until([&] { return failures() == expected; }, platform::Duration::zero()))
        << "after the wait of " << wait << " s";
  }
  // This message belongs to the loss of a connection that had been made, and here there was none.
  EXPECT_EQ(sink.count("I2P client: reconnecting"), 0u);
  EXPECT_EQ(sink.count("I2P client: max reconnect tries reached"), 0u);
  EXPECT_TRUE(f.actor.deregistered.empty());
  EXPECT_FALSE(h.task.is_finished());
  h.task.abort();
}

TEST(I2PClient, GivesUpAfterMaxTriesAndDeregisters) {
  // A limit of 0 acts like 1: the first attempt is made in either case, and its failure ends the
  // client.
  for (const std::uint64_t tries : {0u, 1u, 3u}) {
    platform::log::MemorySink sink(platform::log::Level::Info);
    Fixture f;
    const std::uint16_t port = f.in_task(test::free_tcp_port());
    I2PClientConfig cfg = client_config(port);
    cfg.max_reconnect_tries = tries;
    auto h = f.in_task(client(cfg, 7, f.main));
    ASSERT_TRUE(test::register_handle(f.main, h));
    const std::size_t failures_needed = std::max<std::uint64_t>(tries, 1);
    // The waits before the second and third tries are 15 and 30 s.
    f.rt.run_until([&] { return h.task.is_finished(); }, 45s);
    // Three tries need 15 + 30 = 45 s of waiting, exactly the virtual time allowed above.
    EXPECT_TRUE(h.task.is_finished()) << tries;
    EXPECT_EQ(sink.count("I2P client: failed to connect to SAM bridge"), failures_needed) << tries;
    EXPECT_EQ(sink.count("I2P client: max reconnect tries reached"), 1u) << tries;
    // The client's task is over, but its deregistration may still be queued for the actor, so the
    // runtime runs on until that is handled.
    f.rt.run_until_idle();
    EXPECT_EQ(f.actor.deregistered, (std::vector<std::uint64_t>{7})) << tries;
  }
}

TEST(I2PClient, BytesWithStreamStatusArriveAndTheWaitStartsOverAfterAConnection) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  // Three frames go back to back: 5 bytes for the first packet, 2 for an empty frame and 5 for the
  // last packet, 12 in all.
  Bytes wire = hdlc::frame(Bytes{0x01, 0x7E});
  for (const auto& extra : {hdlc::frame(Bytes{}), hdlc::frame(Bytes{0x02, 0x7D})}) {
    wire.insert(wire.end(), extra.begin(), extra.end());
  }
  const std::string refused = "SESSION STATUS RESULT=I2P_ERROR MESSAGE=busy\n";
  // Session requests are refused twice and then accepted; the last list entry also answers later
  // connections, which is how a fourth attempt succeeds. The stream's status and the frames go out
  // in one piece, followed by a close.
  const std::string script = fmt::format(
      R"({{"HELLO": {}, "SESSION": [{}, {}, {}], "STREAM CONNECT": {{"send": {}, "close": true}}}})",
      json_bytes(kHelloOk), json_bytes(refused), json_bytes(refused),
      json_bytes("SESSION STATUS RESULT=OK DESTINATION=ME==\n"), json_bytes("STREAM STATUS RESULT=OK\n" + text_of(wire)));
  FakeSam sam(f, {"script", script});
  auto h = f.in_task(client(client_config(sam.port), 8, f.main));
  ASSERT_TRUE(test::register_handle(f.main, h));
  const auto count = [&](std::string_view m) { return sink.count(m); };
  const auto settle = [&](const std::function<bool()>& done) { return sam.wait_for(done); };

  ASSERT_TRUE(settle([&] { return count("I2P client: SESSION CREATE failed") == 1; }));
  EXPECT_EQ(*sink.find("I2P client: SESSION CREATE failed")->field("error"),
            "SAM session creation failed: SESSION RESULT=I2P_ERROR: busy");
  // The second attempt is due at 15 s and, as the wait doubles, the third at 45 s.
  f.rt.advance(15s - 1ms);
  EXPECT_EQ(count("I2P client: SESSION CREATE failed"), 1u);
  f.rt.advance(1ms);
  ASSERT_TRUE(settle([&] { return count("I2P client: SESSION CREATE failed") == 2; }));
  f.rt.advance(30s - 1ms);
  EXPECT_EQ(count("I2P client: session created"), 0u);
  f.rt.advance(1ms);
  // Connected at 45 s: the frames that came with STREAM STATUS reach the actor, then the bridge
  // closes the stream.
  ASSERT_TRUE(settle([&] { return count("I2P client: reconnecting") == 1; }));
  // The empty frame gives no packet, so two arrive from the three frames.
  EXPECT_EQ(f.actor.packets_of(8), (std::vector<Bytes>{{0x01, 0x7E}, {0x02, 0x7D}}));
  // Counts the bytes from the wire, 12 here, with flags, escapes and the empty frame, although
  // these came in together with the status line.
  EXPECT_EQ(h.rx_bytes->load(), wire.size());
  EXPECT_EQ(count("I2P client: stream connected"), 1u);
  EXPECT_EQ(count("I2P read: EOF"), 1u);
  EXPECT_FALSE(h.online->load());
  // The schedule had already used 15 and 30, so without the restart this wait would be 60.
  EXPECT_EQ(*sink.find("I2P client: reconnecting")->field("delay"), "15");
  f.rt.advance(15s - 1ms);
  EXPECT_EQ(count("I2P client: session created"), 1u);
  f.rt.advance(1ms);
  ASSERT_TRUE(settle([&] { return count("I2P client: session created") == 2; }));

  // Every attempt drew its own session id; the stream used its attempt's session.
  ASSERT_TRUE(sam.wait_lines("GOT STREAM CONNECT", 2));
  const Lines sessions = sam.with("GOT SESSION CREATE STYLE=STREAM ID=");
  // Two refused attempts, the first that connected and the one after the lost stream.
  ASSERT_EQ(sessions.size(), 4u);
  std::set<std::string> ids;
  for (const auto& l : sessions) {
    EXPECT_TRUE(l.ends_with(" DESTINATION=TRANSIENT")) << l;
    // An id has 24 characters and stands at the start of the line once the prefix is off.
    ids.insert(l.substr(0, 24));
  }
  EXPECT_EQ(ids.size(), 4u);
  // The third attempt was the first to get a session, so the first stream must carry its id.
  const std::string third = sessions[2].substr(0, 24);
  EXPECT_EQ(sam.with("GOT STREAM CONNECT ")[0], "ID=" + third + " DESTINATION=PEER== SILENT=false");
  // Logs carry a prefix of the session id, never all of it.
  EXPECT_EQ(*sink.find("I2P client: session created")->field("session"), third.substr(0, 12));
  // Goes through the records of the whole run, so an id written out in full by another message
  // would be found as well.
  for (const auto& r : sink.records()) {
    for (const auto& id : ids) EXPECT_EQ(r.text.find(id), std::string::npos) << r.text;
  }
  h.task.abort();
}

TEST(I2PClient, AbortedClientClosesBothBridgeConnectionsAndSendsWhileConnected) {
  Fixture f;
  // None of the replies asks for a close, so both connections stay open until the client ends
  // them.
  const std::string script = fmt::format(
      R"({{"HELLO": {}, "SESSION": {}, "STREAM CONNECT": {}}})", json_bytes(kHelloOk),
      json_bytes("SESSION STATUS RESULT=OK DESTINATION=ME==\n"), json_bytes("STREAM STATUS RESULT=OK\n"));
  FakeSam sam(f, {"script", script});
  auto h = f.in_task(client(client_config(sam.port), 9, f.main));
  // The client must be online before the packet is queued: its writer drops packets while the
  // interface is offline.
  ASSERT_TRUE(sam.wait_for([&] { return h.online->load(); }));
  ASSERT_TRUE(h.outbound_queue.try_send(make_shared_bytes(Bytes{0x7E, 0x44})));
  ASSERT_TRUE(sam.wait_lines("DATA ", 1));
  // The packet's 0x7E is escaped, so 7E 7D 5E 44 7E goes out, and tx_bytes counts these 5 bytes
  // rather than the packet's 2.
  EXPECT_EQ(sam.with("DATA "), (Lines{platform::hex::encode(hdlc::frame(Bytes{0x7E, 0x44}))}));
  EXPECT_EQ(h.tx_bytes->load(), hdlc::frame(Bytes{0x7E, 0x44}).size());
  EXPECT_TRUE(sam.with("CLOSED").empty());
  // Teardown aborts the client task; the handle (and so the outbound queue) lives on.
  h.task.abort();
  // One line comes from the connection that holds the session and one from the stream's. Both must
  // close with the task, although the handle still exists.
  EXPECT_TRUE(sam.wait_lines("CLOSED", 2));
}

asio::awaitable<std::pair<platform::TcpStream, platform::TcpStream>> loopback_pair() {
  // Port 0 lets the system choose a free port, which the listener then reports for the connect.
  const std::string any = "127.0.0.1:0";
  auto listener = co_await platform::TcpListener::bind(any);
  const std::string target = "127.0.0.1:" + std::to_string(listener->local_port());
  // Connecting before accepting does not block, because the kernel completes the connection while
  // it waits in the listen queue.
  auto a = co_await platform::TcpStream::connect(target);
  auto b = co_await listener->accept();
  co_return std::pair{std::move(*a), std::move(*b)};
}

asio::awaitable<Bytes> read_to_end(platform::TcpStream* s) {
  Bytes all;
  std::vector<std::uint8_t> buf(256);
  for (;;) {
    auto n = co_await s->read(buf);
    // An error ends the reading like the end of the stream does, and what came before it is
    // returned. The call comes back only once the other side has closed or failed.
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(I2PClient, WriterFramesWhileOnlineAndDropsOnceOffline) {
  for (const bool online : {true, false}) {
    Fixture f;
    auto [near, far] = f.in_task(loopback_pair());
    auto halves = near.into_split().value();
    // Two packets are queued and then the sender is destroyed in a block of its own. The write
    // loop can therefore empty the queue, see the channel closed and return; with a live sender it
    // would wait for more.
    auto [tx, rx] = platform::mpsc::channel<SharedBytes>(4).value();
    ASSERT_TRUE(tx.try_send(make_shared_bytes(Bytes{0x7E, 0x05})));
    ASSERT_TRUE(tx.try_send(make_shared_bytes(Bytes{0x06})));
    { auto done = std::move(tx); }
    auto flag = std::make_shared<std::atomic<bool>>(online);
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    {
      // Both halves must be gone before the far side is read. The write half ends with the loop
      // and this one with the block; a half left open would keep read_to_end from reaching its
      // end.
      auto read_half = std::move(halves.first);
      f.in_task(i2p::client_write_loop(std::move(rx), std::move(halves.second), flag, sent));
    }
    const Bytes got = f.in_task(read_to_end(&far));
    Bytes want;
    // Online, the far side gets 5 and 3 bytes, 8 in all. Offline, the queued packets are taken and
    // dropped, so nothing is sent or counted.
    if (online) {
      want = hdlc::frame(Bytes{0x7E, 0x05});
      const Bytes second = hdlc::frame(Bytes{0x06});
      want.insert(want.end(), second.begin(), second.end());
    }
    EXPECT_EQ(got, want) << online;
    EXPECT_EQ(sent->load(), want.size()) << online;
    // The loop clears the flag when it ends, whichever way it started.
    EXPECT_FALSE(flag->load()) << online;
  }
}

// ---------------------------------------------------------------------------------------------
// The server interface.

struct ServerRig {
  // Accepted peers draw their interface ids from this counter, so the first gets 7 and leaves 8
  // behind.
  std::shared_ptr<std::atomic<std::uint64_t>> ids = std::make_shared<std::atomic<std::uint64_t>>(7);
  // The server gets a sender to hand over accepted interfaces. The receiver stays with the test,
  // which plays the part of the registry.
  std::pair<AcceptedSender, AcceptedReceiver> accepted =
      platform::mpsc::channel<InterfaceHandle>(kAcceptedChannelCapacity).value();
};

asio::awaitable<InterfaceHandle> server(I2PServerConfig config, std::uint64_t id,
                                        transport::TransportMessageSender main,
                                        std::shared_ptr<std::atomic<std::uint64_t>> ids, AcceptedSender accepted) {
  co_return i2p::spawn_i2p_server(std::move(config), id, std::move(main), std::move(ids), std::move(accepted),
                                  Runtime::current()->clock());
}

I2PServerConfig server_config(std::uint16_t port) {
  I2PServerConfig cfg("srv");
  cfg.sam_port = port;
  return cfg;
}

TEST(I2PServer, ListenerHandleCarriesNothingAndItsOwnId) {
  Fixture f;
  ServerRig rig;
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  const I2PServerConfig defaults("x");
  // Checks the defaults on a separate config, because server_config changes the port.
  EXPECT_EQ(defaults.session_recreate_wait, 15u);
  EXPECT_FALSE(defaults.session_destination.has_value());
  auto h = f.in_task(server(server_config(port), 3, f.main, rig.ids, rig.accepted.first));
  EXPECT_EQ(h.interface_id, 3u);
  EXPECT_FALSE(h.parent_interface_id.has_value());
  EXPECT_FALSE(h.online->load());
  EXPECT_FALSE(h.allows_outbound);
  EXPECT_TRUE(h.accepts_inbound);
  // The listener has no stream to write to, so its queue is closed from the start and a send fails
  // at once instead of piling up.
  EXPECT_TRUE(h.outbound_queue.is_closed());
  EXPECT_FALSE(h.outbound_queue.try_send(make_shared_bytes(Bytes{1})).has_value());
  EXPECT_EQ(h.bitrate, 256'000u);
  EXPECT_EQ(h.mtu, 1064u);
  EXPECT_EQ(h.rx_bytes->load(), 0u);
  EXPECT_EQ(h.tx_bytes->load(), 0u);
  h.task.abort();
}

TEST(I2PServer, BridgeDownRetriesEveryFifteenSeconds) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  ServerRig rig;
  const std::uint16_t port = f.in_task(test::free_tcp_port());
  auto h = f.in_task(server(server_config(port), 3, f.main, rig.ids, rig.accepted.first));
  const auto failures = [&] { return sink.count("I2P server: failed to connect to SAM bridge"); };
  ASSERT_TRUE(f.rt.run_until([&] { return failures() == 1; }, platform::Duration::zero()));
  // Unlike the client's, this wait does not grow: the attempts come at 15, 30, 45 and 60 s.
  for (std::size_t expected = 2; expected <= 5; ++expected) {
    f.rt.advance(15s - 1ms);
    EXPECT_EQ(failures(), expected - 1);
    f.rt.advance(1ms);
    EXPECT_TRUE(f.rt.run_until([&] { return failures() == expected; }, platform::Duration::zero()));
  }
  EXPECT_FALSE(h.online->load());
  h.task.abort();
}

TEST(I2PServer, RefusedAcceptLosesTheSessionAndANewOneFollowsAfterTheWait) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  ServerRig rig;
  // The first accept is refused, which costs the server its session. The empty reply for the
  // second keeps that connection open, so the new session stays up with an accept waiting.
  const std::string script = fmt::format(
      R"({{"HELLO": {}, "SESSION": {}, "STREAM ACCEPT": [{}, ""]}})", json_bytes(kHelloOk),
      json_bytes("SESSION STATUS RESULT=OK DESTINATION=" + std::string(600, 'K') + "\n"),
      json_bytes("STREAM STATUS RESULT=I2P_ERROR\n"));
  FakeSam sam(f, {"script", script});
  auto h = f.in_task(server(server_config(sam.port), 3, f.main, rig.ids, rig.accepted.first));
  ASSERT_TRUE(sam.wait_for([&] { return sink.count("I2P server: session lost, recreating") == 1; }));
  const auto created = sink.find("I2P server: session created, accepting streams");
  ASSERT_TRUE(created.has_value());
  // The destination is logged by its length, here the 600 characters of the script.
  EXPECT_EQ(created->field("dest_len"), std::optional<std::string>("600"));
  EXPECT_EQ(*sink.find("I2P server: STREAM ACCEPT failed")->field("error"),
            "SAM stream accept failed: STREAM ACCEPT RESULT=I2P_ERROR: no details");
  EXPECT_EQ(*sink.find("I2P server: session lost, recreating")->field("delay"), "15");
  // Offline while there is no session. It is online again below as soon as the new one accepts
  // streams, without a peer having connected.
  EXPECT_FALSE(h.online->load());

  f.rt.advance(15s - 1ms);
  EXPECT_EQ(sink.count("I2P server: session created, accepting streams"), 1u);
  f.rt.advance(1ms);
  ASSERT_TRUE(sam.wait_for([&] {
    // The log record and the bridge's report travel by different ways, so both are waited for
    // before either is looked at.
    return sink.count("I2P server: session created, accepting streams") == 2 && sam.with("GOT STREAM ACCEPT").size() == 2;
  }));
  EXPECT_TRUE(h.online->load());
  const Lines sessions = sam.with("GOT SESSION CREATE STYLE=STREAM ID=");
  ASSERT_EQ(sessions.size(), 2u);
  // A new session draws a new id, and the accept that follows has to name it rather than the lost
  // one.
  EXPECT_NE(sessions[0].substr(0, 24), sessions[1].substr(0, 24));
  EXPECT_TRUE(sessions[1].ends_with(" DESTINATION=TRANSIENT"));
  // The waiting connection asks for the new session.
  EXPECT_EQ(sam.with("GOT STREAM ACCEPT ")[1], "ID=" + sessions[1].substr(0, 24) + " SILENT=false");
  h.task.abort();
}

TEST(I2PServer, ClosedRegistryEndsTheServerAtTheFirstStream) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  ServerRig rig;
  { auto gone = std::move(rig.accepted.second); }
  // The receiver has just been destroyed, so the interface of an accepted peer cannot be handed
  // over. The scripted stream also brings a packet, to see what becomes of it.
  const std::string script =
      fmt::format(R"({{"HELLO": {}, "SESSION": {}, "STREAM ACCEPT": {}}})", json_bytes(kHelloOk),
                  json_bytes("SESSION STATUS RESULT=OK DESTINATION=K==\n"),
                  json_bytes("STREAM STATUS RESULT=OK\nPEERDEST==\n" + text_of(hdlc::frame(Bytes{0x09}))));
  FakeSam sam(f, {"script", script});
  auto h = f.in_task(server(server_config(sam.port), 3, f.main, rig.ids, rig.accepted.first));
  ASSERT_TRUE(sam.wait_for([&] { return h.task.is_finished(); }));
  EXPECT_EQ(sink.count("I2P server: handle registry channel closed"), 1u);
  // The name joins the server's name, "/peer_" and the peer's tag. This destination has 10 bytes,
  // under the 16 kept, so it is not cut.
  EXPECT_EQ(sink.find("I2P server: accepted incoming stream")->field("name"),
            std::optional<std::string>("srv/peer_PEERDEST=="));
  EXPECT_FALSE(h.online->load());
  f.rt.run_until_idle();
  // The packet that came with the stream must not reach the actor, as its interface was never
  // handed over.
  EXPECT_TRUE(f.actor.inbound.empty());
  // The id was drawn before the handover failed and is not given back, so ids can have gaps.
  EXPECT_EQ(rig.ids->load(), 8u);
}

TEST(I2PServer, AChildWhoseStreamEndsDeregisters) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  ServerRig rig;
  // The first accepted stream brings one packet and ends; the next waiting connection stays idle.
  const std::string script = fmt::format(
      R"({{"HELLO": {}, "SESSION": {}, "STREAM ACCEPT": [{{"send": {}, "close": true}}, ""]}})",
      json_bytes(kHelloOk), json_bytes("SESSION STATUS RESULT=OK DESTINATION=K==\n"),
      json_bytes("STREAM STATUS RESULT=OK\nPEERDEST==\n" + text_of(hdlc::frame(Bytes{0x09}))));
  FakeSam sam(f, {"script", script});
  auto h = f.in_task(server(server_config(sam.port), 3, f.main, rig.ids, rig.accepted.first));
  std::optional<InterfaceHandle> child;
  // Handing over and ending are watched in one wait, since the child may finish soon after it is
  // accepted. It is registered as soon as it appears, so the actor knows the interface that later
  // deregisters.
  ASSERT_TRUE(sam.wait_for([&] {
    if (auto c = rig.accepted.second.try_recv()) {
      EXPECT_TRUE(test::register_handle(f.main, *c));
      child = std::move(*c);
    }
    return child && !f.actor.deregistered.empty();
  }));
  // Only the child leaves, under its own id 7; the server's id 3 is not in the list.
  EXPECT_EQ(f.actor.deregistered, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(f.actor.packets_of(7), (std::vector<Bytes>{{0x09}}));
  EXPECT_FALSE(child->online->load());
  EXPECT_EQ(sink.count("I2P server: peer disconnected"), 1u);
  h.task.abort();
  child->task.abort();
}

// ---------------------------------------------------------------------------------------------
// A client and a server joined through the pairing bridge.

const std::string kServerDest = "SRVDEST" + std::string(507, 'b') + "==";

// Members are built in the order they are declared. The rig must come before the server, which
// takes the counter and the sender from it, and the server comes before the client that connects
// to it.
struct Paired {
  Fixture& f;
  ServerRig rig;
  InterfaceHandle srv;
  InterfaceHandle cli;
  std::vector<InterfaceHandle> children;

  Paired(Fixture& fixture, std::uint16_t port)
      : f(fixture),
        srv(f.in_task(server(
            [&] {
              // The config needs a change before use, so a lambda called on the spot builds it
              // within the initializer list.
              I2PServerConfig cfg = server_config(port);
              // A fixed destination gives the client an address known in advance; a transient one
              // would be made up by the bridge.
              cfg.session_destination = kServerDest;
              return cfg;
            }(),
            1, f.main, rig.ids, rig.accepted.first))),
        cli(f.in_task(client(client_config(port, kServerDest), 2, f.main))) {
    EXPECT_TRUE(test::register_handle(f.main, srv));
    EXPECT_TRUE(test::register_handle(f.main, cli));
  }
  ~Paired() {
    // A handle outlives its task and the other way round, so the tasks are stopped here, before
    // the rig and the handles go.
    srv.task.abort();
    cli.task.abort();
    for (auto& c : children) c.task.abort();
  }
  // Takes accepted children and registers them as the pump would.
  bool take_children(FakeSam& sam, std::size_t n) {
    return sam.wait_for([&] {
      // Takes everything that has arrived on each check, so children can hold more than n at the
      // end.
      while (auto h = rig.accepted.second.try_recv()) {
        EXPECT_TRUE(test::register_handle(f.main, *h));
        children.push_back(std::move(*h));
      }
      return children.size() >= n;
    });
  }
};

TEST(I2PPairing, PacketsFlowBothWaysIncludingBytesThatCameWithTheBridgeLines) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  const Bytes to_client = hdlc::frame(Bytes{0xA1, 0x7E});
  const Bytes to_server = hdlc::frame(Bytes{0xB2, 0x7D});
  // The two hex strings are the bytes the bridge sends along with its own lines, first those for
  // the client and then those for the server's side.
  FakeSam sam(f, {"pair", platform::hex::encode(to_client), platform::hex::encode(to_server)});
  Paired p(f, sam.port);
  ASSERT_TRUE(p.take_children(sam, 1));
  InterfaceHandle& child = p.children[0];

  // The bridge named the client's transient destination to the server.
  const Lines dests = sam.with("DEST ");
  ASSERT_EQ(dests.size(), 2u);
  std::string client_dest;
  // Each report has one more word before the destination, hence the cut at the blank. The two may
  // come in either order, so the client's is found as the one that is not the server's.
  for (const auto& d : dests) {
    const std::string dest = d.substr(d.find(' ') + 1);
    if (dest != kServerDest) client_dest = dest;
  }
  ASSERT_EQ(client_dest.size(), 516u);
  // The destination has 516 bytes, so the name keeps 16 of them and marks the cut.
  EXPECT_EQ(child.name, "srv/peer_" + client_dest.substr(0, 16) + "...");
  EXPECT_EQ(child.interface_id, 7u);
  // The child points back to the server, which was started with id 1.
  EXPECT_EQ(child.parent_interface_id, std::optional<std::uint64_t>(1));
  EXPECT_EQ(child.outbound_queue.max_capacity(), 256u);
  EXPECT_EQ(child.mtu, 1064u);
  EXPECT_TRUE(child.allows_outbound);
  EXPECT_EQ(p.rig.ids->load(), 8u);
  const auto accepted = sink.find("I2P server: accepted incoming stream");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->field("client_id"), std::optional<std::string>("7"));

  // Bytes sent together with the status and destination lines.
  ASSERT_TRUE(sam.wait_for([&] { return !f.actor.packets_of(2).empty() && !f.actor.packets_of(7).empty(); }));
  // Bytes that came in the same read as the bridge's lines must go to the deframer; otherwise this
  // first packet would be lost and the later ones would still arrive.
  EXPECT_EQ(f.actor.packets_of(2), (std::vector<Bytes>{{0xA1, 0x7E}}));
  EXPECT_EQ(f.actor.packets_of(7), (std::vector<Bytes>{{0xB2, 0x7D}}));
  EXPECT_TRUE(p.cli.online->load());
  EXPECT_TRUE(child.online->load());
  EXPECT_TRUE(p.srv.online->load());

  // Then packets both ways over the joined stream.
  ASSERT_TRUE(p.cli.outbound_queue.try_send(make_shared_bytes(Bytes{0x10, 0x7E, 0x11})));
  ASSERT_TRUE(child.outbound_queue.try_send(make_shared_bytes(Bytes{0x20})));
  ASSERT_TRUE(child.outbound_queue.try_send(make_shared_bytes(Bytes{0x21, 0x7D})));
  // The client has the bridge's packet and two from the child, the child the bridge's packet and
  // one from the client.
  ASSERT_TRUE(sam.wait_for([&] { return f.actor.packets_of(2).size() == 3 && f.actor.packets_of(7).size() == 2; }));
  EXPECT_EQ(f.actor.packets_of(7)[1], (Bytes{0x10, 0x7E, 0x11}));
  // The child's two packets arrive in the order they were queued.
  EXPECT_EQ(f.actor.packets_of(2)[1], (Bytes{0x20}));
  EXPECT_EQ(f.actor.packets_of(2)[2], (Bytes{0x21, 0x7D}));
  // Counters hold bytes on the wire, framing included.
  EXPECT_EQ(p.cli.tx_bytes->load(), hdlc::frame(Bytes{0x10, 0x7E, 0x11}).size());
  // The bridge's frame has 5 bytes and the client's 6, each with one escaped byte, which makes 11.
  EXPECT_EQ(child.rx_bytes->load(), to_server.size() + hdlc::frame(Bytes{0x10, 0x7E, 0x11}).size());
  // 3 bytes for the plain packet and 5 for the one with an escape, 8 in all. The client received
  // these and the bridge's 5, so the next line expects 13.
  EXPECT_EQ(child.tx_bytes->load(), hdlc::frame(Bytes{0x20}).size() + hdlc::frame(Bytes{0x21, 0x7D}).size());
  EXPECT_EQ(p.cli.rx_bytes->load(), child.tx_bytes->load() + to_client.size());

  // The server keeps a connection waiting for the next peer.
  ASSERT_TRUE(sam.wait_lines("GOT STREAM ACCEPT", 2));
}

TEST(I2PPairing, AcceptedStreamsOutliveALostSession) {
  platform::log::MemorySink sink(platform::log::Level::Info);
  Fixture f;
  // The empty strings mean that no bytes come with the bridge's lines, so the packet counts below
  // start from zero.
  FakeSam sam(f, {"pair", "", "", "1"});  // every STREAM ACCEPT after the first is refused
  Paired p(f, sam.port);
  ASSERT_TRUE(p.take_children(sam, 1));
  // The refusal hits the accept that follows the first peer's, so the session is lost while that
  // peer's stream is in use.
  ASSERT_TRUE(sam.wait_for([&] { return sink.count("I2P server: session lost, recreating") == 1; }));
  EXPECT_FALSE(p.srv.online->load());
  InterfaceHandle& child = p.children[0];
  // The child's stream runs over a connection of its own, so losing the session takes the server
  // offline but not the child.
  EXPECT_TRUE(child.online->load());
  ASSERT_TRUE(p.cli.outbound_queue.try_send(make_shared_bytes(Bytes{0x31})));
  ASSERT_TRUE(child.outbound_queue.try_send(make_shared_bytes(Bytes{0x32})));
  ASSERT_TRUE(sam.wait_for([&] { return f.actor.packets_of(7).size() == 1 && f.actor.packets_of(2).size() == 1; }));
  EXPECT_EQ(f.actor.packets_of(7)[0], (Bytes{0x31}));
  EXPECT_EQ(f.actor.packets_of(2)[0], (Bytes{0x32}));

  // The session comes back after the wait while the child keeps its stream.
  f.rt.advance(15s);
  // The count includes the first session, so 2 means that one new session was made after the wait.
  ASSERT_TRUE(sam.wait_for([&] { return sink.count("I2P server: session created, accepting streams") == 2; }));
  // Sends once more after the new session, to show that the child still writes to its old stream
  // and was not replaced.
  ASSERT_TRUE(child.outbound_queue.try_send(make_shared_bytes(Bytes{0x33})));
  ASSERT_TRUE(sam.wait_for([&] { return f.actor.packets_of(2).size() == 2; }));
  EXPECT_EQ(f.actor.packets_of(2)[1], (Bytes{0x33}));
  EXPECT_TRUE(child.online->load());
  EXPECT_FALSE(child.task.is_finished());
}

}  // namespace
}  // namespace cvn::interface::i2p_test
