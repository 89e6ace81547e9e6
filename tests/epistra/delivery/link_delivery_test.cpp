// The link delivery manager against the fake routing actor on the deterministic runtime's manual
// clock, with a remote destination that answers with a real responder link.
#include "epistra/delivery/link_delivery/manager.hpp"

#include "cvn/test/link_engine.hpp"
#include "cvn/test/link_responder.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace epistra::delivery {
namespace {

using namespace std::chrono_literals;
using cvn::link::LinkState;
using transport::TransportMessage;

// A message whose wire image is exactly `size` bytes; `tag` makes its id its own.
EpMessage message_of_size(std::size_t size, std::uint8_t tag) {
  Bytes wire(96, tag);
  wire.push_back(0x94);
  wire.push_back(0xcb);
  const std::array<std::uint8_t, 8> timestamp{0x41, 0xd9, 0x00, 0x00, 0x00, 0x00, 0x00, tag};
  wire.insert(wire.end(), timestamp.begin(), timestamp.end());
  wire.push_back(0xc4);
  wire.push_back(0x00);  // empty title
  const std::size_t rest = size - wire.size() - 1;  // the content with its header, then the empty map
  std::size_t length = 0;
  if (rest - 2 <= 0xff) {
    length = rest - 2;
    wire.insert(wire.end(), {0xc4, static_cast<std::uint8_t>(length)});
  } else if (rest - 3 <= 0xffff) {
    length = rest - 3;
    wire.insert(wire.end(), {0xc5, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  } else {
    length = rest - 5;
    wire.insert(wire.end(), {0xc6, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  }
  for (std::size_t i = 0; i < length; ++i) wire.push_back(static_cast<std::uint8_t>((i * 131 + tag) % 251));
  wire.push_back(0x80);
  auto message = EpMessage::unpack(wire);
  EXPECT_TRUE(message.has_value());
  EXPECT_EQ(message->wire().size(), size);
  return std::move(*message);
}

Bytes opaque(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) % 253);
  return out;
}

struct Harness {
  explicit Harness(std::size_t capacity = 64, bool with_dispatch = false) : fx(capacity, with_dispatch) {}

  cvn::test::LinkEngineFixture fx;
  LinkDeliveryManager manager{fx.main, std::nullopt, std::nullopt, fx.clock()};

  void run() { fx.rt.run_until_idle(); }
  std::vector<DeliveryResult> tick() {
    auto results = manager.tick();
    run();
    return results;
  }
  void advance(platform::Duration d) { fx.clock().advance(d); }

  // The responder accepts the link's request; the delivery's link takes the proof and the delivery
  // stands in Identifying on its Active link, as a bound endpoint leaves it.
  PendingDelivery& establish(const wire::LinkId& link_id, cvn::test::LinkResponder& responder) {
    run();
    PendingDelivery* delivery = manager.delivery_for_test(link_id);
    EXPECT_NE(delivery, nullptr);
    for (const Bytes& request : fx.actor.link_requests) {
      auto parsed = wire::PacketHeader::unpack(request);
      if (!parsed || parsed->first.dest_hash() != responder.destination()) continue;
      EXPECT_TRUE(responder.accept(request).has_value());
      if (responder.link().link_id() == link_id) break;
    }
    EXPECT_TRUE(responder.establish(delivery->link).has_value());
    EXPECT_EQ(delivery->link.state(), LinkState::Active);
    delivery->state = DeliveryState::Identifying;
    delivery->state_since = fx.clock().now();
    return *delivery;
  }

  // Packets sent through the endpoint of a link, in order.
  std::vector<Bytes> sent_on(const wire::LinkId& link_id) const {
    std::vector<Bytes> out;
    for (const auto* s : fx.actor.all<TransportMessage::SendLinkEndpoint>()) {
      if (s->link_id == link_id) out.push_back(*s->packet.raw);
    }
    return out;
  }
};

wire::PacketContext context_of(const Bytes& packet) { return wire::PacketHeader::unpack(packet)->first.context; }

std::string reason_of(const DeliveryResult& r) {
  if (const auto* f = r.get<DeliveryResult::Failed>()) return f->reason;
  if (const auto* j = r.get<DeliveryResult::Rejected>()) return j->reason;
  return "";
}

// ------------------------------------------------------------------ starts

TEST(LinkDeliveryStart, RegistersTheLinkIdThenSendsARequestTheResponderAccepts) {
  Harness h;
  cvn::test::LinkResponder responder(h.fx.clock());
  EpMessage message = message_of_size(200, 1);
  auto report = h.manager.start_delivery_with_report(message, responder.destination(), 2);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->disposition, 0);
  EXPECT_EQ(report->state, DeliveryState::Establishing);
  EXPECT_EQ(report->link_state, LinkState::Pending);
  EXPECT_TRUE(report->busy);
  h.run();

  ASSERT_EQ(h.fx.actor.messages.size(), 2u);
  const auto* registration = std::get_if<TransportMessage::RegisterDestination>(&h.fx.actor.messages[0].value);
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ(registration->destination, wire::DestHash(report->link_id.bytes));
  EXPECT_EQ(registration->app_name, "epistra.delivery.link");
  EXPECT_EQ(h.fx.actor.destinations.count(wire::DestHash(report->link_id.bytes)), 1u);
  const auto* request = std::get_if<TransportMessage::SendLinkRequest>(&h.fx.actor.messages[1].value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->packet.destination, responder.destination());

  const auto header = wire::PacketHeader::unpack(*request->packet.raw)->first;
  EXPECT_EQ(header.packet_type, wire::PacketType::LinkRequest);
  EXPECT_EQ(header.hops, 0);
  EXPECT_EQ(header.destination_type, 0);
  ASSERT_TRUE(responder.accept(*request->packet.raw).has_value());
  EXPECT_EQ(responder.link().link_id(), report->link_id);
  PendingDelivery* delivery = h.manager.delivery_for_test(report->link_id);
  ASSERT_NE(delivery, nullptr);
  ASSERT_TRUE(responder.establish(delivery->link).has_value());
  EXPECT_EQ(delivery->link.state(), LinkState::Active);

  auto snapshot = h.manager.direct_link_snapshot(responder.destination());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->link_id, report->link_id);
  EXPECT_TRUE(snapshot->busy);
  EXPECT_FALSE(snapshot->idle_expired);
  EXPECT_EQ(h.manager.pending_count(), 1u);
}

TEST(LinkDeliveryStart, EstablishmentLimitIsTimingPlusSixSecondsPerHopAndExpiresStrictlyAfterIt) {
  Harness h;
  struct Case {
    std::uint8_t hops;
    platform::Duration limit;
    wire::LinkId link_id;
  };
  std::vector<Case> cases{{0, 12s, {}}, {1, 12s, {}}, {3, 24s, {}}};
  std::uint8_t tag = 10;
  for (auto& c : cases) {
    cvn::test::LinkResponder responder(h.fx.clock());
    auto started = h.manager.start_delivery(message_of_size(150, tag++), responder.destination(), c.hops);
    ASSERT_TRUE(started.has_value());
    c.link_id = *started;
    EXPECT_EQ(h.manager.delivery_for_test(c.link_id)->establishment_timeout, c.limit) << int(c.hops);
  }
  h.run();
  // Each limit holds at exactly its length and is exceeded one nanosecond later.
  std::set<wire::LinkId> failed;
  platform::Duration elapsed{};
  for (const platform::Duration at : std::vector<platform::Duration>{12s, 12s + 1ns, 24s, 24s + 1ns}) {
    h.advance(at - elapsed);
    elapsed = at;
    for (const auto& r : h.tick()) {
      const auto* f = r.get<DeliveryResult::Failed>();
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->reason, "link establishment timeout");
      failed.insert(f->link_id);
    }
    for (const auto& c : cases) {
      EXPECT_EQ(failed.count(c.link_id) == 1, elapsed > c.limit) << int(c.hops) << " at " << elapsed.count();
    }
  }
  EXPECT_EQ(h.manager.pending_count(), 0u);
}

TEST(LinkDeliveryStart, RefusedStartsSendNothingAndHandTheMessageBack) {
  struct Case {
    const char* name;
    double timing;
    bool stop_actor;
    std::string text;
  };
  for (const Case& c : {Case{"one free slot", 6.0, false, "transport full"},
                        Case{"channel closed", 6.0, true, "transport closed"},
                        Case{"negative timing", -1.0, false, "invalid link establishment timing"}}) {
    SCOPED_TRACE(c.name);
    Harness h(4);
    h.fx.actor.hold();
    h.run();
    const bool one_free = c.text == "transport full";
    if (one_free) {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.fx.main.try_send(TransportMessage::Tick{}).has_value());
    }
    if (c.stop_actor) {
      h.fx.actor.stop();
      h.run();
    }
    const std::size_t before = h.fx.main.len();
    EpMessage message = message_of_size(300, 7);
    cvn::test::LinkResponder responder(h.fx.clock());
    auto refused = h.manager.start_delivery_with_report_and_timing(message, responder.destination(), 1, c.timing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.message(), c.text);
    ASSERT_NE(refused.error().message, nullptr);
    EXPECT_EQ(refused.error().message->message_id(), message.message_id());
    EXPECT_EQ(h.fx.main.len(), before);
    EXPECT_FALSE(h.manager.direct_link_snapshot(responder.destination()).has_value());
    EXPECT_EQ(h.manager.pending_count(), 0u);
    if (one_free) {
      // The slot the failed start reserved first was given back.
      EXPECT_TRUE(h.fx.main.try_send(TransportMessage::Tick{}).has_value());
    }
  }
}

TEST(LinkDeliveryStart, PackedStartsNeverUseOrFillTheCache) {
  Harness h;
  cvn::test::LinkResponder responder(h.fx.clock());
  auto first = h.manager.start_packed_delivery(message_of_size(150, 1), responder.destination(), 1, opaque(40), true);
  auto second = h.manager.start_packed_delivery(message_of_size(150, 2), responder.destination(), 1, opaque(40), true);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(h.manager.direct_link_snapshot(responder.destination()).has_value());
  h.run();
  EXPECT_EQ(h.fx.actor.count<TransportMessage::SendLinkRequest>(), 2u);
  // A reusable start afterwards opens its own link.
  auto report = h.manager.start_delivery_with_report(message_of_size(150, 3), responder.destination(), 1);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->disposition, 0);
  EXPECT_NE(report->link_id, *first);
  EXPECT_NE(report->link_id, *second);
  EXPECT_EQ(h.manager.pending_count(), 3u);
}

// ------------------------------------------------------------------ timers

TEST(LinkDeliveryTimers, IdentifyingHoldsForTenSecondsAndFailsOneNanosecondLater) {
  Harness h;
  cvn::test::LinkResponder responder(h.fx.clock());
  // A one-shot link whose handshake has not finished stays Identifying without sending anything.
  EpMessage message = message_of_size(150, 1);
  auto link_id = h.manager.start_packed_delivery(message, responder.destination(), 1, opaque(40), false);
  ASSERT_TRUE(link_id.has_value());
  h.run();
  PendingDelivery* delivery = h.manager.delivery_for_test(*link_id);
  delivery->state = DeliveryState::Identifying;
  delivery->state_since = h.fx.clock().now();
  h.advance(10s);
  EXPECT_TRUE(h.tick().empty());
  h.advance(1ns);
  auto results = h.tick();
  ASSERT_EQ(results.size(), 1u);
  const auto* failed = results[0].get<DeliveryResult::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "Link endpoint admission timeout");
  EXPECT_EQ(failed->message_id, message.message_id());
  EXPECT_EQ(failed->destination, responder.destination());
  EXPECT_EQ(h.manager.delivery_for_test(*link_id), nullptr);
}

TEST(LinkDeliveryTimers, UnconfirmedPacketWaitsTenSecondsWithoutATokenAndOneHundredTwentyWithOne) {
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "token" : "no token");
    Harness h(64, with_token);
    cvn::test::LinkResponder responder(h.fx.clock());
    auto link_id = h.manager.start_packed_delivery(message_of_size(150, 1), responder.destination(), 1, opaque(60), false);
    ASSERT_TRUE(link_id.has_value());
    PendingDelivery& delivery = h.establish(*link_id, responder);
    if (with_token) {
      h.manager.set_link_endpoint_dispatch_handle(*h.fx.dispatch);
      auto [lifecycle_tx, lifecycle_rx] =
          platform::mpsc::unbounded_channel<transport::LinkEndpointLifecycleEvent>();
      auto receipt = h.fx.dispatch->try_bind(
          transport::LinkEndpointBinding{std::nullopt, *link_id, 1, transport::LinkEndpointRole::Initiator},
          lifecycle_tx);
      ASSERT_TRUE(receipt.has_value());
      h.run();
      auto polled = receipt->try_recv();
      auto* token = std::get_if<transport::LinkEndpointDispatchToken>(&polled);
      ASSERT_NE(token, nullptr);
      delivery.endpoint_token.emplace(*token);
      h.fx.actor.dispatch_answers.push_back(cvn::test::FakeLinkActor::DispatchAnswer::Hold);
    }
    const platform::Instant sent_at = h.fx.clock().now();
    EXPECT_TRUE(h.tick().empty());
    EXPECT_EQ(delivery.state, DeliveryState::AwaitingProof);
    EXPECT_TRUE(delivery.admission_pending);
    if (with_token) {
      ASSERT_EQ(h.fx.actor.held_sends.size(), 1u);
      EXPECT_EQ(h.fx.actor.held_sends[0].completion.deadline, sent_at + 120s);
      EXPECT_TRUE(h.sent_on(*link_id).empty());
    } else {
      ASSERT_EQ(h.sent_on(*link_id).size(), 1u);
    }
    const platform::Duration limit = with_token ? 120s : 10s;
    h.advance(limit);
    EXPECT_TRUE(h.tick().empty());
    h.advance(1ns);
    auto results = h.tick();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(reason_of(results[0]), "Link endpoint admission timeout");
  }
}

TEST(LinkDeliveryTimers, CachedLinkIdleSixHundredSecondsIsReusedAndOneNanosecondMoreIsTornDown) {
  for (const platform::Duration idle : {platform::Duration(600s), 600s + 1ns}) {
    const bool reused = idle == 600s;
    SCOPED_TRACE(reused ? "600 s" : "600 s + 1 ns");
    Harness h;
    cvn::test::LinkResponder responder(h.fx.clock());
    EpMessage first = message_of_size(200, 1);
    auto link_id = h.manager.start_delivery(first, responder.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    PendingDelivery& delivery = h.establish(*link_id, responder);
    EXPECT_TRUE(h.tick().empty());
    ASSERT_EQ(delivery.state, DeliveryState::AwaitingProof);
    delivery.state = DeliveryState::Complete;  // the proof's arrival, handled with the link events
    auto results = h.tick();
    ASSERT_EQ(results.size(), 1u);
    const auto* delivered = results[0].get<DeliveryResult::Delivered>();
    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(delivered->message_id, first.message_id());
    EXPECT_EQ(delivery.state, DeliveryState::Idle);
    EXPECT_EQ(h.manager.pending_count(), 0u);

    h.advance(idle);
    ASSERT_EQ(h.manager.direct_link_snapshot(responder.destination())->idle_expired, !reused);
    const std::size_t messages_before = h.fx.actor.messages.size();
    auto second = h.manager.start_delivery_with_report(message_of_size(200, 2), responder.destination(), 1);
    ASSERT_TRUE(second.has_value());
    if (reused) {
      EXPECT_EQ(second->link_id, *link_id);
      EXPECT_EQ(second->disposition, 1);
      EXPECT_EQ(second->queued, 0u);
      EXPECT_EQ(second->state, DeliveryState::Identifying);
      EXPECT_TRUE(second->busy);
      // A start on a busy cached link queues.
      auto third = h.manager.start_delivery_with_report(message_of_size(200, 3), responder.destination(), 1);
      ASSERT_TRUE(third.has_value());
      EXPECT_EQ(third->disposition, 2);
      EXPECT_EQ(third->queued, 1u);
      EXPECT_EQ(h.manager.pending_count(), 2u);
      h.run();
      EXPECT_EQ(h.fx.actor.messages.size(), messages_before);  // starts on a cached link send nothing
      // The started message goes on the next tick, as one packet the responder opens.
      EXPECT_TRUE(h.tick().empty());
      // The long-idle link is also kept alive in that pass.
      std::vector<Bytes> messages;
      for (const Bytes& packet : h.sent_on(*link_id)) {
        if (context_of(packet) == wire::PacketContext::None) messages.push_back(packet);
      }
      ASSERT_EQ(messages.size(), 2u);
      const EpMessage expected = message_of_size(200, 2);
      EXPECT_EQ(*responder.open(messages[1]), Bytes(expected.wire().begin(), expected.wire().end()));
    } else {
      EXPECT_NE(second->link_id, *link_id);
      EXPECT_EQ(second->disposition, 0);
      EXPECT_EQ(h.manager.delivery_for_test(*link_id), nullptr);
      h.run();
      const auto closes = h.fx.actor.all<TransportMessage::SendLinkEndpointAndUnbind>();
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0]->link_id, *link_id);
      EXPECT_EQ(context_of(*closes[0]->packet.raw), wire::PacketContext::LinkClose);
      EXPECT_EQ(h.manager.direct_link_snapshot(responder.destination())->link_id, second->link_id);
    }
  }
}

TEST(LinkDeliveryTimers, CompletionStartsTheNextQueuedMessageOrFailsTheQueueOnAClosedLink) {
  struct Case {
    const char* name;
    bool closed;
    bool rejected;
  };
  for (const Case& c : {Case{"delivered", false, false}, Case{"delivered, link closed", true, false},
                        Case{"rejected", false, true}}) {
    SCOPED_TRACE(c.name);
    const bool closed = c.closed;
    Harness h;
    cvn::test::LinkResponder responder(h.fx.clock());
    std::vector<EpMessage> messages{message_of_size(200, 1), message_of_size(200, 2), message_of_size(200, 3)};
    auto link_id = h.manager.start_delivery(messages[0], responder.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    PendingDelivery& delivery = h.establish(*link_id, responder);
    EXPECT_TRUE(h.tick().empty());
    for (std::size_t i = 1; i < messages.size(); ++i) {
      auto report = h.manager.start_delivery_with_report(messages[i], responder.destination(), 1);
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->disposition, 2);
      EXPECT_EQ(report->queued, i);
    }
    delivery.state = c.rejected ? DeliveryState::Rejected : DeliveryState::Complete;
    if (closed) delivery.link.mark_closed(cvn::link::CloseReason::DestinationClosed);
    auto results = h.tick();
    ASSERT_FALSE(results.empty());
    if (c.rejected) {
      // The rejected message comes back with the default reason.
      const auto* rejected = results[0].get<DeliveryResult::Rejected>();
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->reason, "resource rejected");
      EXPECT_EQ(rejected->message.message_id(), messages[0].message_id());
      EXPECT_EQ(rejected->destination, responder.destination());
    } else {
      const auto* delivered = results[0].get<DeliveryResult::Delivered>();
      ASSERT_NE(delivered, nullptr);
      EXPECT_EQ(delivered->message_id, messages[0].message_id());
    }
    if (closed) {
      ASSERT_EQ(results.size(), 3u);
      for (std::size_t i = 1; i < 3; ++i) {
        const auto* failed = results[i].get<DeliveryResult::Failed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->reason, "link closed");
        EXPECT_EQ(failed->message_id, messages[i].message_id());
      }
      EXPECT_EQ(h.manager.delivery_for_test(*link_id), nullptr);
      EXPECT_FALSE(h.manager.direct_link_snapshot(responder.destination()).has_value());
      EXPECT_EQ(h.manager.pending_count(), 0u);
    } else {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(delivery.state, DeliveryState::Identifying);
      EXPECT_EQ(delivery.message_id, messages[1].message_id());
      EXPECT_EQ(delivery.queue.size(), 1u);
      EXPECT_EQ(h.manager.pending_count(), 2u);
    }
  }
}

TEST(LinkDeliveryTimers, IdleCachedLinksEndWithoutResultsAndReleaseTheirEndpoint) {
  enum class End { MarkedFailed, LinkClosed, IdleTooLong, IdleExactly };
  struct Case {
    const char* name;
    End end;
    bool removed;
    bool close_packet;  // released by a close packet, else by a plain unbind
  };
  for (const Case& c : {Case{"marked failed", End::MarkedFailed, true, true},
                        Case{"link closed", End::LinkClosed, true, false},
                        Case{"idle 600 s + 1 ns", End::IdleTooLong, true, true},
                        Case{"idle 600 s", End::IdleExactly, false, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    cvn::test::LinkResponder responder(h.fx.clock());
    auto link_id = h.manager.start_delivery(message_of_size(200, 1), responder.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    PendingDelivery& delivery = h.establish(*link_id, responder);
    EXPECT_TRUE(h.tick().empty());
    delivery.state = DeliveryState::Complete;
    ASSERT_EQ(h.tick().size(), 1u);
    ASSERT_EQ(delivery.state, DeliveryState::Idle);
    switch (c.end) {
      case End::MarkedFailed:
        delivery.state = DeliveryState::Failed;  // as when its endpoint ends
        delivery.failure_reason = "Link endpoint terminated: InterfaceClosed";
        break;
      case End::LinkClosed: delivery.link.mark_closed(cvn::link::CloseReason::DestinationClosed); break;
      case End::IdleTooLong: h.advance(600s + 1ns); break;
      case End::IdleExactly: h.advance(600s); break;
    }
    EXPECT_TRUE(h.tick().empty());
    EXPECT_EQ(h.manager.delivery_for_test(*link_id) == nullptr, c.removed);
    EXPECT_EQ(h.manager.direct_link_snapshot(responder.destination()).has_value(), !c.removed);
    std::size_t closes = 0;
    for (const auto* m : h.fx.actor.all<TransportMessage::SendLinkEndpointAndUnbind>()) {
      EXPECT_EQ(m->link_id, *link_id);
      EXPECT_EQ(context_of(*m->packet.raw), wire::PacketContext::LinkClose);
      ++closes;
    }
    EXPECT_EQ(closes, c.removed && c.close_packet ? 1u : 0u);
    EXPECT_EQ(h.fx.actor.count<TransportMessage::UnbindLinkEndpoint>(), c.removed && !c.close_packet ? 1u : 0u);
  }
}

// ------------------------------------------------------------------ sending

TEST(LinkDeliverySending, PayloadsGoAsOnePacketUpToTheLimitAndAsAResourceBeyondIt) {
  struct Case {
    const char* name;
    std::size_t size;
    bool packed;
    bool resource;
    std::uint64_t segments;
  };
  const std::size_t mdu = cvn::link::link_mdu(wire::kDefaultLinkMtu);
  ASSERT_EQ(mdu, 431u);
  const std::vector<Case> cases{
      {"wire image of the MDU", 431, false, false, 1},
      {"wire image one byte over", 432, false, true, 1},
      {"packed payload at the MDU less 112", mdu - 112, true, false, 1},
      {"packed payload one byte over", mdu - 111, true, true, 1},
      {"one byte under a mebibyte", 1'048'575, true, true, 1},
      {"a mebibyte", 1'048'576, true, true, 2},
  };
  Harness h;
  std::uint8_t tag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvn::test::LinkResponder responder(h.fx.clock());
    EpMessage message = message_of_size(c.packed ? 200 : c.size, tag++);
    const Bytes payload = c.packed ? opaque(c.size) : Bytes(message.wire().begin(), message.wire().end());
    std::expected<wire::LinkId, LinkDeliveryStartFailure> link_id =
        c.packed ? h.manager.start_packed_delivery(message, responder.destination(), 1, payload, false)
                 : h.manager.start_delivery(message, responder.destination(), 1);
    ASSERT_TRUE(link_id.has_value());
    PendingDelivery& delivery = h.establish(*link_id, responder);
    EXPECT_TRUE(h.tick().empty());
    if (!c.resource) {
      EXPECT_EQ(delivery.state, DeliveryState::AwaitingProof);
      auto packets = h.sent_on(*link_id);
      ASSERT_EQ(packets.size(), 1u);
      const auto header = wire::PacketHeader::unpack(packets[0])->first;
      EXPECT_EQ(header.packet_type, wire::PacketType::Data);
      EXPECT_EQ(header.context, wire::PacketContext::None);
      EXPECT_EQ(header.destination_type, 3);
      EXPECT_EQ(*responder.open(packets[0]), payload);
      continue;
    }
    EXPECT_EQ(delivery.state, DeliveryState::Transferring);
    EXPECT_EQ(delivery.segments.has_value(), c.segments > 1);
    EXPECT_TRUE(h.tick().empty());  // the transfer's first action: its advertisement
    auto packets = h.sent_on(*link_id);
    ASSERT_EQ(packets.size(), 1u);
    auto advertisement = responder.advertisement(packets[0]);
    ASSERT_TRUE(advertisement.has_value()) << advertisement.error();
    EXPECT_TRUE(advertisement->flags.encrypted);
    EXPECT_EQ(advertisement->total_segments, c.segments);
    EXPECT_EQ(advertisement->segment_index, 1u);
    EXPECT_EQ(advertisement->flags.split, c.segments > 1);
    if (c.segments == 1) {
      EXPECT_EQ(advertisement->data_size, c.size);
    }
  }
}

// ------------------------------------------------------------------ staging

TEST(LinkDeliveryStaging, HoldsOneThousandTwentyFourMessagesInOrderAndRefusesTheNext) {
  Harness h(16);
  h.fx.actor.hold();
  h.run();
  h.fx.fill();
  auto hash_of = [](std::size_t i) {
    std::array<std::uint8_t, 16> b{};
    b[0] = static_cast<std::uint8_t>(i >> 8);
    b[1] = static_cast<std::uint8_t>(i);
    return wire::DestHash(b);
  };
  for (std::size_t i = 0; i < kTransportStagingLimit; ++i) {
    ASSERT_TRUE(h.manager.stage_transport(TransportMessage::DeregisterDestination{hash_of(i)}).has_value()) << i;
  }
  auto refused = h.manager.stage_transport(TransportMessage::DeregisterDestination{hash_of(9999)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "transport staging queue full");
  EXPECT_EQ(h.manager.staged_transport_count(), kTransportStagingLimit);

  h.fx.actor.release();
  h.run();
  for (int round = 0; round < 200 && h.manager.staged_transport_count() > 0; ++round) h.tick();
  EXPECT_EQ(h.manager.staged_transport_count(), 0u);
  const auto flushed = h.fx.actor.all<TransportMessage::DeregisterDestination>();
  ASSERT_EQ(flushed.size(), kTransportStagingLimit);
  for (std::size_t i = 0; i < flushed.size(); ++i) EXPECT_EQ(flushed[i]->destination, hash_of(i)) << i;
}

TEST(LinkDeliveryStaging, ClosedActorChannelFailsEveryActiveAndQueuedMessageOnce) {
  Harness h(16);
  cvn::test::LinkResponder first(h.fx.clock());
  cvn::test::LinkResponder second(h.fx.clock());
  std::vector<EpMessage> started{message_of_size(200, 1), message_of_size(200, 2), message_of_size(200, 3)};
  ASSERT_TRUE(h.manager.start_delivery(started[0], first.destination(), 1).has_value());
  auto queued = h.manager.start_delivery_with_report(started[1], first.destination(), 1);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->disposition, 2);
  ASSERT_TRUE(h.manager.start_packed_delivery(started[2], second.destination(), 1, opaque(30), true).has_value());
  EXPECT_EQ(h.manager.pending_count(), 3u);
  h.run();

  h.fx.actor.hold();
  h.run();
  h.fx.fill();
  ASSERT_TRUE(h.manager.stage_transport(TransportMessage::Tick{}).has_value());
  EXPECT_EQ(h.manager.staged_transport_count(), 1u);
  h.fx.actor.stop();
  h.run();

  auto results = h.tick();
  std::map<MessageId, int> seen;
  for (const auto& r : results) {
    const auto* failed = r.get<DeliveryResult::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->reason, "transport channel closed");
    ASSERT_TRUE(failed->message_id.has_value());
    EXPECT_EQ(failed->message.message_id(), *failed->message_id);
    ++seen[*failed->message_id];
  }
  ASSERT_EQ(seen.size(), started.size());
  for (const auto& m : started) EXPECT_EQ(seen[m.message_id()], 1);
  EXPECT_EQ(h.manager.staged_transport_count(), 0u);
  EXPECT_EQ(h.manager.pending_count(), 0u);
  EXPECT_FALSE(h.manager.direct_link_snapshot(first.destination()).has_value());
  EXPECT_TRUE(h.tick().empty());
}

// ------------------------------------------------------------------ retry classification

TEST(LinkDeliveryRetry, ClassifiesTheWholeTextOnly) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"link closed", true},
      {"link establishment timeout", true},
      {"transport full", true},
      {"resource transfer timed out", true},
      {"link not found", true},
      {"transport staging queue full", true},
      {"transport closed", true},
      {"backchannel delivery timeout", true},
      {"delivery timeout", true},
      {"Link endpoint binding failed", true},
      {"link is not active", true},
      {"backchannel send command closed", true},
      {"resource cancelled", true},
      {"Link endpoint admission timeout", true},
      {"transport channel closed", true},
      {"backchannel send command timeout", true},
      {"resource proof timed out", true},
      {"resource advertisement timed out", true},
      {"link session keys are unavailable", true},
      {"resource part requests timed out", true},
      {"transport channel is full or closed", true},
      {"Link endpoint send result channel closed", true},
      {"Link endpoint send rejected: NotBound", true},
      {"Link endpoint send rejected: DroppedBackpressure", true},
      {"Link endpoint terminated: Unbound", true},
      {"Link endpoint terminated: InterfaceRemoved", true},
      {"Link endpoint terminated: TransportShutdown", true},
      {"Link endpoint send rejected: Terminated(EgressQueueExhausted)", true},
      {"Link endpoint send rejected: Terminated(InterfaceOffline)", true},
      // Near misses.
      {"link closed ", false},
      {" link closed", false},
      {"Link closed", false},
      {"Link endpoint terminated: ", false},
      {"Link endpoint terminated: Unbound ", false},
      {"Link endpoint terminated: Unknown", false},
      {"Link endpoint terminated: UnboundInterfaceClosed", false},
      {"Link endpoint send rejected: Terminated(EgressQueueExhausted", false},
      {"Link endpoint send rejected: Terminated()", false},
      {"Link endpoint send rejected: Terminated(Unbound))", false},
      {"Link endpoint send rejected: Terminated(Other)", false},
      {"Link endpoint send rejected: RoleMismatch", false},
      {"Link endpoint send rejected: InvalidPacket", false},
      {"resource rejected", false},
      {"delivery failed", false},
      {"resource transfer cancelled", false},
      {"resource transfer build failed", false},
      {"link packet encryption failed", false},
      {"invalid link establishment timing", false},
      {"", false},
  };
  for (const auto& [text, retryable] : cases) {
    EXPECT_EQ(is_retryable_link_delivery_failure(text), retryable) << '"' << text << '"';
  }
  // Every endpoint termination reason in both prefixed forms.
  for (const char* reason : {"Unbound", "InterfaceRemoved", "InterfaceClosed", "InterfaceOffline",
                             "InterfaceNotOutbound", "EgressQueueExhausted", "TransportShutdown"}) {
    const std::string terminated = std::string("Link endpoint terminated: ") + reason;
    const std::string rejected = std::string("Link endpoint send rejected: Terminated(") + reason + ")";
    EXPECT_TRUE(is_retryable_link_delivery_failure(terminated)) << terminated;
    EXPECT_TRUE(is_retryable_link_delivery_failure(rejected)) << rejected;
    EXPECT_FALSE(is_retryable_link_delivery_failure(rejected + ")")) << rejected;
    EXPECT_FALSE(is_retryable_link_delivery_failure("Link endpoint send rejected: " + std::string(reason))) << reason;
  }
}

}  // namespace
}  // namespace epistra::delivery
