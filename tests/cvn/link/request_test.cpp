// Requests and responses over an established link: the round trip, how data bytes travel, the
// plaintext shapes accepted, receipts with their timeouts and callbacks, and responses too large
// for one packet, which travel as resources.
#include <gtest/gtest.h>

#include <string>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"
#include "link_fixture.hpp"

namespace cvn::link::request_test {
namespace {

using namespace std::chrono_literals;
using test_support::LinkFixture;
namespace msgpack = platform::msgpack;

// Copies only the characters, with no terminator, so bytes_of("abc") is exactly three bytes.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The tests take establish(), dest_hash and the clock from the fixture. That clock moves only when
// a test advances it, which is why timestamps, response times and deadlines can be compared
// exactly.
class RequestTest : public LinkFixture {};

TEST_F(RequestTest, RoundTripCompletesTheReceiptOnce) {
  auto [initiator, responder] = establish();
  const Bytes path = bytes_of("/status");
  // Nothing travels by itself here: request() returns the encrypted token and the request id and
  // registers a receipt, and the test carries the token to the other end by hand.
  auto sent = initiator.request(path, bytes_of("abc"), 10s);
  ASSERT_TRUE(sent.has_value());
  // These names refer into sent, so sent must outlive every use of token and id below.
  auto& [token, id] = *sent;
  ASSERT_EQ(initiator.pending_requests().size(), 1u);

  int responses = 0;
  int failures = 0;
  Bytes seen;
  // Callbacks attach to a receipt by id, so they can be set only while that receipt is pending.
  // The lambdas capture locals by reference and must not run after this test body ends.
  ASSERT_TRUE(initiator.set_request_callbacks(id, RequestCallbacks{[&](const RequestReceipt& r) {
                                                                     ++responses;
                                                                     seen = r.response.value();
                                                                     EXPECT_EQ(r.status, RequestStatus::Ready);
                                                                     EXPECT_EQ(r.progress, 1.0F);
                                                                     EXPECT_EQ(r.response_time, 2s);
                                                                   },
                                                                   [&](const RequestReceipt&) { ++failures; }}));

  auto request = responder.handle_request(token);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->request_id, id);
  EXPECT_EQ(request->path_hash, crypto::truncated_hash(path));
  // The clock has not moved since request(), so the timestamp carried in the plaintext must equal
  // the current time.
  EXPECT_DOUBLE_EQ(request->timestamp, clock.now_f64());
  EXPECT_EQ(request->data, bytes_of("abc"));

  // Two seconds stay inside the 10s timeout, and this is the gap the response callback reads back
  // as response_time.
  clock.advance(2s);
  // pack_response is static and yields only plaintext; the responder's session keys come in with
  // encrypt(), and handle_response undoes that step before it looks for the receipt.
  auto plain = Link::pack_response(id, bytes_of("fine"));
  auto response = initiator.handle_response(responder.encrypt(plain.value()).value());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->request_id, id);
  EXPECT_EQ(response->data, bytes_of("fine"));
  EXPECT_EQ(seen, bytes_of("fine"));
  EXPECT_TRUE(initiator.pending_requests().empty());

  // A repeat matches no receipt but is still handed back; nothing fires again.
  auto repeat = initiator.handle_response(responder.encrypt(plain.value()).value());
  ASSERT_TRUE(repeat.has_value());
  EXPECT_EQ(repeat->data, bytes_of("fine"));
  // This passes the 10s timeout by a wide margin. A receipt left behind after completion would be
  // failed by this tick and raise failures to 1.
  clock.advance(60s);
  initiator.tick();
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(failures, 0);

  // Either end may request; without keys there is nothing to read.
  auto reverse = responder.request(path, std::nullopt, 5s);
  ASSERT_TRUE(reverse.has_value());
  EXPECT_TRUE(initiator.handle_request(reverse->first).has_value());
  // This initiator never went through a handshake, so both handlers must stop at decryption and
  // cannot reach the parsing step.
  Link fresh = Link::new_initiator(dest_hash, 1, clock);
  EXPECT_EQ(fresh.handle_request(reverse->first).error().message(), "decryption failed");
  EXPECT_EQ(fresh.handle_response(reverse->first).error().message(), "decryption failed");
}

// Data that is exactly one complete msgpack value is embedded byte for byte, and anything else is
// wrapped as bin. For "abc", 0x61 alone decodes as the integer 97 and leaves two bytes over, so
// the whole becomes C4 03 61 62 63. CD 00 01 is one value, the integer 1 in a long form, and is
// kept as it is instead of shrinking to 01.
TEST_F(RequestTest, DataArrivesUnchanged) {
  auto [initiator, responder] = establish();
  struct Case {
    std::string name;
    std::optional<Bytes> data;
    // What the receiver reads back differs from the input in two cases: a str loses its header, so
    // A2 68 69 arrives as "hi", and absent data arrives as the nil byte C0.
    Bytes arrives;
    Bytes third_element;  // its encoding inside the request plaintext
  };
  const std::vector<Case> cases = {
      {"msgpack array", Bytes{0x93, 0x01, 0x02, 0x03}, Bytes{0x93, 0x01, 0x02, 0x03}, Bytes{0x93, 0x01, 0x02, 0x03}},
      {"plain bytes", bytes_of("abc"), bytes_of("abc"), Bytes{0xC4, 0x03, 'a', 'b', 'c'}},
      {"no data", std::nullopt, Bytes{0xC0}, Bytes{0xC0}},
      {"non-shortest integer", Bytes{0xCD, 0x00, 0x01}, Bytes{0xCD, 0x00, 0x01}, Bytes{0xCD, 0x00, 0x01}},
      {"two values", Bytes{0x01, 0x02}, Bytes{0x01, 0x02}, Bytes{0xC4, 0x02, 0x01, 0x02}},
      {"msgpack str", Bytes{0xA2, 'h', 'i'}, bytes_of("hi"), Bytes{0xA2, 'h', 'i'}},
      {"empty", Bytes{}, Bytes{}, Bytes{0xC4, 0x00}},
  };
  for (const auto& c : cases) {
    // Absent and empty data must stay distinct through this conversion: nullopt is encoded as C0,
    // while an empty buffer is encoded as C4 00.
    auto prepared = initiator.prepare_request(bytes_of("/p"), c.data ? std::optional<ByteSpan>(*c.data) : std::nullopt,
                                              5s);
    ASSERT_TRUE(prepared.has_value()) << c.name;
    const Bytes& plain = prepared->first;
    // Guards the iterator arithmetic below, which would step before the start of a shorter
    // plaintext.
    ASSERT_GE(plain.size(), c.third_element.size());
    // The data is the last element of the request array, so its encoding is the tail of the
    // plaintext and can be compared without decoding the rest.
    EXPECT_EQ(Bytes(plain.end() - static_cast<std::ptrdiff_t>(c.third_element.size()), plain.end()), c.third_element)
        << c.name;
    auto parsed = Link::parse_request(plain);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed->data, c.arrives) << c.name;
    // The array holds a timestamp, a path hash and the data but no id, so both ends must derive
    // the same id from what they hold.
    EXPECT_EQ(parsed->request_id, prepared->second);

    auto response = Link::parse_response_plaintext(
        Link::pack_response(prepared->second, c.data.value_or(Bytes{0xC0})).value());
    ASSERT_TRUE(response.has_value()) << c.name;
  }

  // A value given as a value.
  auto with_value = initiator.prepare_request_value(
      bytes_of("/v"), msgpack::Value(msgpack::Value::Array{msgpack::Value(1), msgpack::Value("x")}), 5s);
  // 92 opens an array of two, 01 is the integer and A1 78 the one-character str. An array is
  // handed back in encoded form, not unpacked.
  EXPECT_EQ(Link::parse_request(with_value->first)->data, (Bytes{0x92, 0x01, 0xA1, 'x'}));
}

// A request needs an array of at least three elements: a numeric timestamp, a path hash of 16
// bytes as bin or str, then the data. Extra elements are tolerated, and so are bytes after the
// array.
TEST_F(RequestTest, RequestShapes) {
  auto encode = [](const msgpack::Value& v) { return msgpack::encode(v); };
  const Bytes hash16(16, 0xAA);
  const Bytes hash15(15, 0xAA);
  using A = msgpack::Value::Array;
  using V = msgpack::Value;
  struct Case {
    std::string name;
    Bytes plain;
    bool ok;
  };
  Bytes trailing = encode(V(A{V(1.0), V::bin(hash16), V()}));
  // C1 is the one byte msgpack never assigns, so accepting this input shows that the parser stops
  // after the first value and does not try to decode what follows.
  trailing.push_back(0xC1);
  // In the truncated case, 93 promises three elements and CB promises an eight-byte float, but one
  // byte follows.
  const std::vector<Case> cases = {
      {"three", encode(V(A{V(1.0), V::bin(hash16), V()})), true},
      {"four", encode(V(A{V(1.0), V::bin(hash16), V(), V(7)})), true},
      {"integer timestamp", encode(V(A{V(17), V::bin(hash16), V()})), true},
      {"negative timestamp", encode(V(A{V(-3), V::bin(hash16), V()})), true},
      {"float 32 timestamp", encode(V(A{V(1.5F), V::bin(hash16), V()})), true},
      {"str path hash", encode(V(A{V(1.0), V(std::string(16, 'p')), V()})), true},
      {"bytes after the value", trailing, true},
      {"two elements", encode(V(A{V(1.0), V::bin(hash16)})), false},
      {"15-byte path hash", encode(V(A{V(1.0), V::bin(hash15), V()})), false},
      {"str timestamp", encode(V(A{V("now"), V::bin(hash16), V()})), false},
      {"map", encode(V(msgpack::Value::Map{})), false},
      {"truncated", Bytes{0x93, 0xCB, 0x00}, false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto r = Link::parse_request(c.plain);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // Malformed plaintext gives the same text as a failed decryption, so a caller cannot tell
      // the two apart by the message.
      EXPECT_EQ(r.error().message(), "decryption failed") << c.name;
    }
  }

  // Responses: at least two elements, a 16-byte id first.
  EXPECT_TRUE(Link::parse_response_plaintext(encode(V(A{V::bin(hash16), V(1), V(2)}))).has_value());
  EXPECT_FALSE(Link::parse_response_plaintext(encode(V(A{V::bin(hash16)}))).has_value());
  EXPECT_FALSE(Link::parse_response_plaintext(encode(V(A{V::bin(hash15), V(1)}))).has_value());
  EXPECT_FALSE(Link::parse_response_plaintext(encode(V(A{V(1), V(1)}))).has_value());
  // Deep nesting is bounded, not a crash.
  Bytes deep(5000, 0x91);
  // Each 0x91 opens an array of one element and this nil fills the innermost, so the input is
  // complete msgpack 5,000 levels deep, not a truncated one.
  deep.push_back(0xC0);
  EXPECT_FALSE(Link::parse_response_plaintext(deep).has_value());
}

TEST_F(RequestTest, TimeoutsFailReceiptsOnce) {
  auto [initiator, responder] = establish(500ms);
  // The default depends on the link: 14.25s after establish(500ms), 17.25s for a link that has not
  // been established. The requests below pass their own timeouts and do not use it.
  EXPECT_EQ(initiator.default_request_timeout(), 14250ms);
  Link fresh = Link::new_initiator(dest_hash, 1, clock);
  EXPECT_EQ(fresh.default_request_timeout(), 17250ms);

  int failures = 0;
  auto first = initiator.request(bytes_of("/a"), std::nullopt, 10s).value();
  auto second = initiator.request(bytes_of("/b"), std::nullopt, 20s).value();
  // The first member is the response callback and the second the failure callback; either may be
  // null when a test does not need it.
  initiator.set_request_callbacks(first.second, {nullptr, [&](const RequestReceipt& r) {
                                                  ++failures;
                                                  EXPECT_EQ(r.status, RequestStatus::Failed);
                                                }});
  // The deadline is inclusive: one nanosecond short of 10s both receipts survive, and at exactly
  // 10s the first one fails. The second still has 10s left at that point.
  clock.advance(10s - 1ns);
  initiator.tick();
  EXPECT_EQ(initiator.pending_requests().size(), 2u);
  clock.advance(1ns);
  initiator.tick();
  EXPECT_EQ(failures, 1);
  ASSERT_EQ(initiator.pending_requests().size(), 1u);
  EXPECT_EQ(initiator.pending_requests()[0].request_id, second.second);
  // A late response to the failed request matches nothing.
  EXPECT_FALSE(initiator.deliver_response_data(first.second, bytes_of("late")));

  // Failing by hand runs the failure callback once and removes the receipt.
  int second_failures = 0;
  initiator.set_request_callbacks(second.second, {nullptr, [&](const RequestReceipt&) { ++second_failures; }});
  // The result tells whether a receipt with this id was still pending, so the second call returns
  // false and runs no callback.
  EXPECT_TRUE(initiator.fail_pending_request(second.second));
  EXPECT_FALSE(initiator.fail_pending_request(second.second));
  EXPECT_EQ(second_failures, 1);
  EXPECT_TRUE(initiator.pending_requests().empty());
}

// A failure callback that retries (starts a new request on the same link) runs while the tick is
// still walking the receipts; the list must not change under that walk.
TEST_F(RequestTest, TimeoutCallbacksMayStartNewRequests) {
  auto pair = establish();
  // The callback has to capture the link, and a lambda can capture a structured binding only from
  // C++20 on, so the pair stays whole and a plain reference names its initiator.
  Link& link = pair.initiator;
  auto first = link.request(bytes_of("/a"), std::nullopt, 10s).value();
  auto second = link.request(bytes_of("/b"), std::nullopt, 20s).value();
  std::optional<RequestId> retry;
  RequestId seen{};
  link.set_request_callbacks(first.second, {nullptr, [&](const RequestReceipt& r) {
                                              // The link is still active while a timeout callback
                                              // runs, so the request succeeds and its result can
                                              // be dereferenced directly.
                                              retry = link.request(bytes_of("/a"), std::nullopt, 10s)->second;
                                              seen = r.request_id;
                                            }});
  // Only the first request is due now; the second has 10s left and must come through the same tick
  // untouched.
  clock.advance(10s);
  EXPECT_EQ(link.tick().code(), 0);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(seen, first.second);
  ASSERT_EQ(link.pending_requests().size(), 2u);
  // The expired receipt is gone, the survivor keeps its place and the retry is appended after it.
  // The retry's own 10s start at the current time, so the tick that created it does not expire it.
  EXPECT_EQ(link.pending_requests()[0].request_id, second.second);
  EXPECT_EQ(link.pending_requests()[1].request_id, *retry);
  EXPECT_EQ(link.pending_requests()[1].status, RequestStatus::Sent);
}

TEST_F(RequestTest, ReceiptSentAsResourceTimesOutOnlyAfterTheTransfer) {
  auto [initiator, responder] = establish();
  // prepare_request registers the receipt just as request() does but returns the plaintext
  // unencrypted, leaving the caller to choose how it travels.
  auto prepared = initiator.prepare_request(bytes_of("/big"), Bytes(2000, 1), 5s).value();
  const RequestId id = prepared.second;
  EXPECT_TRUE(initiator.mark_request_resource_sending(id));
  EXPECT_EQ(initiator.pending_requests()[0].status, RequestStatus::Sending);
  // Twelve times the 5s timeout passes, yet the receipt stays, because no deadline applies while
  // its status is Sending.
  clock.advance(60s);
  initiator.tick();
  ASSERT_EQ(initiator.pending_requests().size(), 1u);

  // The timeout is counted from this call, not from prepare_request: the receipt lasts one
  // nanosecond short of 5s from here and is dropped at exactly 5s.
  EXPECT_TRUE(initiator.mark_request_resource_sent(id));
  EXPECT_EQ(initiator.pending_requests()[0].status, RequestStatus::Sent);
  clock.advance(5s - 1ns);
  initiator.tick();
  ASSERT_EQ(initiator.pending_requests().size(), 1u);
  clock.advance(1ns);
  initiator.tick();
  EXPECT_TRUE(initiator.pending_requests().empty());

  RequestId unknown{};
  // No receipts are left at this point, so any id is unknown; the three calls report that with
  // false and create nothing.
  EXPECT_FALSE(initiator.mark_request_resource_sending(unknown));
  EXPECT_FALSE(initiator.mark_request_resource_sent(unknown));
  EXPECT_FALSE(initiator.update_pending_request_id(unknown, unknown));
}

// A response larger than one packet's MDU is packed whole and sent as a resource; the receiving
// end delivers it to the receipt under the id the request travelled with.
TEST_F(RequestTest, LargeResponseGoesAsResource) {
  auto [initiator, responder] = establish();
  auto prepared = initiator.prepare_request(bytes_of("/file"), Bytes(3000, 7), 10s).value();
  // The request plaintext itself travelled as a resource and is answered under a new id.
  RequestId resource_id{};
  resource_id.fill(0x5E);
  // The receipt is re-keyed before anything else is done with it, because the two marks and the
  // later delivery all look it up by the new id.
  EXPECT_TRUE(initiator.update_pending_request_id(prepared.second, resource_id));
  ASSERT_TRUE(initiator.mark_request_resource_sending(resource_id));
  ASSERT_TRUE(initiator.mark_request_resource_sent(resource_id));

  Bytes big(5000);
  // The cast keeps the low eight bits, so i = 37 gives 259, stored as 3. As 7 is odd, the pattern
  // repeats only every 256 bytes, which makes shifted or lost chunks show up in the comparison.
  // The leading 00 is already a complete msgpack integer with bytes left over, so the whole buffer
  // is packed as bin.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto packed = Link::pack_response(resource_id, big);
  ASSERT_TRUE(packed.has_value());
  EXPECT_GT(packed->size(), responder.mdu());
  auto parsed = Link::parse_response_plaintext(*packed);  // what the resource receiver does first
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->request_id, resource_id);
  EXPECT_EQ(parsed->data, big);
  EXPECT_EQ(initiator.pending_requests().size(), 1u);  // parsing alone touches no receipt

  Bytes got;
  // The response is set by the time this callback runs, so it can be dereferenced; the bytes are
  // copied out because the receipt leaves the list on delivery.
  initiator.set_request_callbacks(resource_id, {[&](const RequestReceipt& r) { got = *r.response; }, nullptr});
  EXPECT_TRUE(initiator.deliver_response_data(parsed->request_id, parsed->data));
  EXPECT_EQ(got, big);
  EXPECT_TRUE(initiator.pending_requests().empty());
  // Delivery consumed the receipt, so the same id matches nothing the second time.
  EXPECT_FALSE(initiator.deliver_response_data(resource_id, big));

  // The same through the plaintext handler.
  auto again = initiator.prepare_request(bytes_of("/file"), std::nullopt, 10s).value();
  // This handler joins the two steps done by hand above: it parses already decrypted plaintext and
  // delivers the data to the matching receipt.
  auto handled = initiator.handle_response_plaintext(Link::pack_response(again.second, big).value());
  ASSERT_TRUE(handled.has_value());
  EXPECT_TRUE(initiator.pending_requests().empty());
}

TEST_F(RequestTest, OnlyActiveLinksStartRequestsAndClosingFailsReceipts) {
  auto [initiator, responder] = establish(10ms);
  int failed = 0;
  // The initiator is never ticked in this test, so its receipt cannot time out and the failure
  // counted below can come only from close().
  auto sent = initiator.request(bytes_of("/x"), std::nullopt, 1000s).value();
  initiator.set_request_callbacks(sent.second, {nullptr, [&](const RequestReceipt&) { ++failed; }});

  // A link that has gone stale cannot start requests and registers nothing.
  clock.advance(responder.keepalive().stale_time);
  // The code 2 reports that the responder went stale on this tick; a tick that leaves the link up
  // returns 0, as in the retry test.
  ASSERT_EQ(responder.tick().code(), 2);
  auto stale = responder.request(bytes_of("/x"), std::nullopt, 5s);
  EXPECT_EQ(stale.error().message(), "encryption failed");
  EXPECT_TRUE(responder.pending_requests().empty());
  Link pending = Link::new_initiator(dest_hash, 1, clock);
  // A link still waiting for its handshake is refused by prepare_request as well, although that
  // call encrypts nothing.
  EXPECT_FALSE(pending.prepare_request(bytes_of("/x"), std::nullopt, 5s).has_value());

  initiator.close(CloseReason::InitiatorClosed);
  // close() runs the failure callbacks before it returns, so the count can be checked at once.
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(initiator.pending_requests().empty());
}

// Closing (directly or by teardown) fails the waiting receipts with the link already closed and
// its keys gone: a retry from the failure callback is refused and leaves no receipt behind, and a
// close or teardown nested in the callback keeps the first reason and logs the change once.
TEST_F(RequestTest, FailureCallbacksDuringCloseSeeAClosedLink) {
  for (const bool by_teardown : {false, true}) {
    SCOPED_TRACE(by_teardown ? "teardown" : "close");
    auto pair = establish();
    Link& link = pair.initiator;
    auto sent = link.request(bytes_of("/x"), std::nullopt, 1000s).value();
    // Both are optionals so that a callback that never ran is told apart from one that saw a
    // particular state or was refused.
    std::optional<LinkState> seen;
    std::optional<bool> retried;
    // The callback tries each way of disturbing a closing link: a new request, then a close, a
    // teardown and a mark_closed with other reasons. The nested teardown must return nothing,
    // since the link is already closed.
    link.set_request_callbacks(sent.second, {nullptr, [&](const RequestReceipt&) {
                                               seen = link.state();
                                               retried = link.request(bytes_of("/x"), std::nullopt, 5s).has_value();
                                               link.close(CloseReason::Timeout);
                                               EXPECT_FALSE(link.teardown(CloseReason::DestinationClosed));
                                               link.mark_closed(CloseReason::DestinationClosed);
                                             }});
    // Created after establish(), so state changes logged during the handshake are not counted. It
    // lives for one pass of the loop, which gives each closing path its own count.
    platform::log::MemorySink sink(platform::log::Level::Debug);
    if (by_teardown) {
      // The outer teardown returns a value because it is the call that closes the link, unlike the
      // nested one in the callback.
      EXPECT_TRUE(link.teardown(CloseReason::InitiatorClosed).has_value());
    } else {
      link.close(CloseReason::InitiatorClosed);
    }
    EXPECT_EQ(seen, LinkState::Closed);
    EXPECT_EQ(retried, false);
    EXPECT_TRUE(link.pending_requests().empty());
    // Neither Timeout nor DestinationClosed from the nested calls may replace the reason that
    // started the closing.
    EXPECT_EQ(link.close_reason(), CloseReason::InitiatorClosed);
    EXPECT_EQ(sink.count("link state -> Closed"), 1u);
    EXPECT_EQ(link.state(), LinkState::Closed);
    EXPECT_FALSE(link.session_keys().has_value());
  }
}

// A data value nesting 1,024 levels sits one level deeper inside the request array, which every
// receiver refuses; the sender refuses it first, with the receiver's text, and keeps no receipt.
TEST_F(RequestTest, RequestsTooDeepForTheReceiverAreRefusedAtTheSender) {
  auto [initiator, responder] = establish();
  // Builds levels - 1 one-element arrays around an empty one, so nested(3) is 91 91 90. The
  // argument must be at least 1, since 0 would wrap the unsigned subtraction.
  const auto nested = [](std::size_t levels) {
    Bytes b(levels - 1, 0x91);
    b.push_back(0x90);
    return b;
  };
  auto too_deep = initiator.request(bytes_of("/x"), nested(1024), 5s);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message(), "decryption failed");
  EXPECT_FALSE(initiator.prepare_request(bytes_of("/x"), nested(1024), 5s).has_value());
  // The explicit limits let the value itself decode at 1,024 levels, so the refusal that follows
  // comes from prepare_request_value and not from building the value.
  auto value = msgpack::decode(nested(1024), {1024, 1024}).value();
  auto as_value = initiator.prepare_request_value(bytes_of("/x"), value, 5s);
  ASSERT_FALSE(as_value.has_value());
  EXPECT_EQ(as_value.error().message(), "decryption failed");
  EXPECT_TRUE(initiator.pending_requests().empty());

  // One level less crosses, and the receiver reads it back unchanged.
  auto ok = initiator.request(bytes_of("/x"), nested(1023), 5s);
  ASSERT_TRUE(ok.has_value());
  auto parsed = responder.handle_request(ok->first);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->data, nested(1023));
  // Only the accepted request left a receipt; the three refusals before it added none.
  EXPECT_EQ(initiator.pending_requests().size(), 1u);
}

// An exception thrown by a callback does not reach the caller: delivery still reports success and
// the receipt is still removed, so it cannot fire again on a later tick.
TEST_F(RequestTest, CallbackExceptionsAreContained) {
  auto [initiator, responder] = establish();
  auto sent = initiator.request(bytes_of("/x"), std::nullopt, 5s).value();
  initiator.set_request_callbacks(sent.second,
                                  {[](const RequestReceipt&) { throw std::runtime_error("boom"); }, nullptr});
  EXPECT_TRUE(initiator.deliver_response_data(sent.second, bytes_of("r")));
  EXPECT_TRUE(initiator.pending_requests().empty());
}

// These conversions are free functions and need no link, hence a plain TEST. Going in, bytes that
// form one complete msgpack value are decoded and all others become bin. Coming out, str and bin
// give their bare contents while other values give their encoding.
TEST(RequestValueRules, FromAndToBytes) {
  using V = msgpack::Value;
  EXPECT_EQ(msgpack_value_from_bytes_or_binary(Bytes{0x93, 1, 2, 3}),
            V(V::Array{V(1), V(2), V(3)}));
  // The first byte is a complete integer, but two bytes remain after it, so the input counts as
  // plain bytes.
  EXPECT_EQ(msgpack_value_from_bytes_or_binary(bytes_of("abc")), V::bin(bytes_of("abc")));
  EXPECT_EQ(msgpack_value_from_bytes_or_binary(Bytes{}), V::bin(Bytes{}));
  // The way back is not an exact inverse for strings: the bytes A2 68 69 decode to the str "hi",
  // which comes out as 68 69 without its header.
  EXPECT_EQ(msgpack_value_to_bytes(V("hi")).value(), bytes_of("hi"));
  EXPECT_EQ(msgpack_value_to_bytes(V::bin(Bytes{1, 2})).value(), (Bytes{1, 2}));
  EXPECT_EQ(msgpack_value_to_bytes(V()).value(), (Bytes{0xC0}));
  EXPECT_EQ(msgpack_value_to_bytes(V(V::Array{V(1)})).value(), (Bytes{0x91, 0x01}));
}

}  // namespace
}  // namespace cvn::link::request_test
