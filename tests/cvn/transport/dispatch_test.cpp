// The message dispatch: every admitted message reaches its handler inside the frame (span named
// after the message, then the background-start step unless the handler ends the message early).
#include "cvn/transport/actor/actor.hpp"

#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/transport.hpp"
#include "cvn/wire/hash.hpp"
#include "cvn/wire/header.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace cvn::transport::dispatch_test {
namespace {

using namespace std::chrono_literals;
using cvn::test::FakeInterface;
namespace log = platform::log;
using M = TransportMessage;

// Name that records logged during a dispatch are expected to carry as their span. The comparison
// is exact, and a record logged outside a dispatch has an empty span instead.
constexpr std::string_view kSpan = "actor.handle_message";

// The first byte is `v`, the second 0xD0, and the other fourteen are zero, so dest(1) is 01 D0 00
// and so on. Different values of `v` give different addresses.
wire::DestHash dest(std::uint8_t v) { return wire::DestHash(std::array<std::uint8_t, 16>{v, 0xD0}); }

// A small data packet for destination `d`.
SharedBytes data_packet(const wire::DestHash& d) {
  // Just the destination is set here, so the packet type keeps the header's default, unlike in
  // link_request_packet below.
  wire::PacketHeader h;
  h.destination_hash = d.bytes;
  Bytes raw = h.pack();
  // resize() fills only the added bytes, so the packed header stays intact in front of the eight
  // payload bytes.
  raw.resize(raw.size() + 8, 0xAB);
  return make_shared_bytes(std::move(raw));
}

// A link request of the default signalling (64 bytes of key data) for destination `d`.
SharedBytes link_request_packet(const wire::DestHash& d) {
  wire::PacketHeader h;
  h.packet_type = wire::PacketType::LinkRequest;
  h.destination_hash = d.bytes;
  Bytes raw = h.pack();
  raw.resize(raw.size() + 64, 0xAB);
  return make_shared_bytes(std::move(raw));
}

// Takes a reply without waiting. This is enough where the actor is called directly, because the
// handler has run by the time the call returns. A missing reply gives nullopt, so a handler that
// forgot to answer fails the expectation instead of hanging the test.
template <class T>
std::optional<T> take(platform::oneshot::Receiver<T>& rx) {
  auto v = rx.try_recv();
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Builds a table entry in the initiator role with an empty queue and a generation marker of its
// own. Whoever inserts it must use a key with the same link id and the initiator role, or the
// message under test will not find it.
LinkEndpointEntry endpoint(const wire::LinkId& id, std::uint64_t interface_id,
                           platform::mpsc::UnboundedSender<LinkEndpointLifecycleEvent> lifecycle) {
  return LinkEndpointEntry{LinkEndpointBinding{std::nullopt, id, interface_id, LinkEndpointRole::Initiator}, {},
                           std::make_shared<const LinkEndpointGenerationMarker>(), std::move(lifecycle), nullptr,
                           false};
}

// One actor with interface 5 registered and a live path to `routed` through it; nothing runs.
struct Node {
  // Members are initialised in the order written, and the later ones use the earlier ones: the
  // actor is created with the clock, `actor` refers into `created`, and the interface takes the
  // actor's sender. Keep this order when adding members.
  platform::ManualClock clock{1'700'000'000.0};
  TransportActor::Created created = TransportActor::create_with_capacity(64, 1000, clock);
  // A reference to the object that `created.actor` owns. Moving that pointer away and ending the
  // actor would leave this dangling, which is why the run loop test below builds its own actor
  // instead of using Node.
  TransportActor& actor = *created.actor;
  FakeInterface iface{5, created.sender};
  wire::DestHash routed = dest(1);
  // The lowest level is chosen so that a row can look for a record whatever level its handler logs
  // at.
  log::MemorySink sink{log::Level::Trace};

  Node() {
    // The interface has to be known before a row runs, since the path below and many rows refer to
    // it by number 5.
    actor.handle_message(iface.registration());
    // The clock stands at 1.7e9 and the path expires at 2e9, so it has 300 million seconds left
    // and stays live unless a test moves the clock that far.
    actor.path_table.insert(routed, PathEntry{.expires = 2e9, .interface_id = 5});
    // The registration above is itself a handled message that logs. Clearing the sink and the
    // counters afterwards lets a row expect `handled` to be exactly 1 and find just the records of
    // its own message.
    sink.clear();
    actor.dispatch_counters = {};
  }
};

// One case of the table test. `make` puts the node into the state the case needs and returns the
// message, the test dispatches it once, and `check` then looks at the replies and the node. The
// steps rely on that order.
struct Row {
  std::string variant;  // the message's text form
  std::function<TransportMessage(Node&)> make;
  std::function<void(Node&)> check;
  // Background steps expected after this one message: 1 normally, 0 where the handler ends the
  // message early, and 2 for the query row.
  std::uint64_t background_steps = 1;
  // Left empty, the log is not examined by the test loop. When set, a record with this text must
  // exist, carry the dispatch span and name the variant in its `msg` field.
  std::optional<std::string> logged{};  // an event the handler writes inside the frame
};

// Builds the table. All rows of one call share a single Kept, and a later `make` may overwrite a
// slot that an earlier row filled. So each row must be made, dispatched and checked before the
// next one is made.
std::vector<Row> rows() {
  // Replies and side channels outlive the message; each row keeps what it checks.
  struct Kept {
    std::optional<platform::oneshot::Receiver<std::expected<void, LinkRequestDispatchError>>> link_request;
    std::optional<platform::oneshot::Receiver<LinkEndpointBindResult>> bind;
    std::optional<platform::oneshot::Receiver<LinkEndpointUnbindResult>> unbind;
    std::optional<platform::oneshot::Receiver<LinkEndpointSendResult>> send;
    std::optional<platform::oneshot::Receiver<OutboundDispatchResult>> dispatched;
    std::optional<platform::oneshot::Receiver<bool>> flag;
    std::optional<platform::oneshot::Receiver<std::vector<InterfaceOutboundSender>>> queues;
    std::optional<platform::oneshot::Receiver<TransportQueryResponse>> answer;
    std::optional<platform::oneshot::Receiver<AnnounceHandlerId>> handler_id;
    // Held so that a row can read the event sent when its endpoint ends, after the message that
    // caused it is gone.
    std::optional<platform::mpsc::UnboundedReceiver<LinkEndpointLifecycleEvent>> lifecycle;
    std::optional<platform::mpsc::Receiver<LinkEndpointDispatchRequest>> dispatch_rx;
    std::optional<platform::mpsc::Receiver<AnnounceHandlerEvent>> announce_rx;
    std::optional<platform::mpsc::UnboundedReceiver<DestinationEvent>> proof_rx;
    std::optional<platform::watch::Receiver<ReceiptUpdate>> watcher;
    // A second interface for the registration rows. It lives here because `check` still asks for
    // its owner's state after `make` has returned.
    std::optional<FakeInterface> other;
  };
  // std::function needs callables that can be copied, so the lambdas capture a shared pointer
  // rather than the receivers. It also keeps the slots alive after this function returns, and lets
  // the lambdas fill them without being mutable.
  auto kept = std::make_shared<Kept>();
  // The same id serves all link rows. They do not disturb each other because the test gives each
  // row a new Node.
  const wire::LinkId link(std::array<std::uint8_t, 16>{0x11});

  std::vector<Row> r;
  // The packet is 21 bytes long and the receive counter of interface 5 starts at zero, so it must
  // read 21 afterwards. The row looks at nothing else.
  r.push_back({"Inbound", [](Node&) -> TransportMessage {
                 return M::Inbound{InboundPacket{{}, make_shared_bytes(Bytes(21, 1)), 5}};
               },
               [](Node& n) { EXPECT_EQ(n.actor.interfaces.at(5).rx_bytes->load(), 21u); }});
  // `routed` has a live path through interface 5, so the packet must come out there exactly once.
  r.push_back({"Outbound", [](Node& n) -> TransportMessage { return M::Outbound{{data_packet(n.routed), n.routed}}; },
               [](Node& n) { EXPECT_EQ(n.iface.take_sent().size(), 1u); }});
  r.push_back({"SendLinkRequest",
               [kept](Node& n) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<std::expected<void, LinkRequestDispatchError>>();
                 kept->link_request.emplace(std::move(rx));
                 return M::SendLinkRequest{{link_request_packet(n.routed), n.routed}, std::move(tx)};
               },
               [kept](Node& n) {
                 // The reply has two layers: the outer optional tells whether the actor answered
                 // at all, the inner value whether the request was dispatched. The first is
                 // asserted so that the second can be read.
                 auto answer = take(*kept->link_request);
                 ASSERT_TRUE(answer);
                 EXPECT_TRUE(answer->has_value());
                 EXPECT_EQ(n.iface.take_sent().size(), 1u);
               }});
  // dest(9) has no path in the node. The packet still goes out because the message itself names
  // interface 5.
  r.push_back({"OutboundAttached",
               [](Node&) -> TransportMessage { return M::OutboundAttached{{data_packet(dest(9)), dest(9)}, 5}; },
               [](Node& n) { EXPECT_EQ(n.iface.take_sent().size(), 1u); }});
  r.push_back({"BindLinkEndpoint",
               [kept, link](Node&) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<LinkEndpointBindResult>();
                 kept->bind.emplace(std::move(rx));
                 // `lrx` is not kept and ends with this lambda, so nobody listens for lifecycle
                 // events when the message is handled. The row asks only that a bind result
                 // arrives, not which one.
                 auto [ltx, lrx] = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
                 return M::BindLinkEndpoint{LinkEndpointBinding{std::nullopt, link, 5, LinkEndpointRole::Initiator},
                                            std::move(ltx), std::move(tx)};
               },
               [kept](Node&) { EXPECT_TRUE(take(*kept->bind)); }});
  r.push_back({"UnbindLinkEndpoint",
               [kept, link](Node& n) -> TransportMessage {
                 auto [ltx, lrx] = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
                 kept->lifecycle.emplace(std::move(lrx));
                 // The endpoint is put straight into the table, so this row does not depend on the
                 // bind handler. Link and role must match those in the message below.
                 n.actor.link_endpoints.emplace(LinkEndpointKey{link, LinkEndpointRole::Initiator},
                                                endpoint(link, 5, std::move(ltx)));
                 auto [tx, rx] = platform::oneshot::channel<LinkEndpointUnbindResult>();
                 kept->unbind.emplace(std::move(rx));
                 return M::UnbindLinkEndpoint{link, LinkEndpointRole::Initiator, std::move(tx)};
               },
               [kept](Node& n) {
                 // Unbinding has three visible effects: the requester gets its answer, the
                 // endpoint's owner gets a final event with the reason, and the table entry is
                 // gone.
                 EXPECT_EQ(take(*kept->unbind), LinkEndpointUnbindResult::Unbound);
                 auto event = kept->lifecycle->try_recv();
                 ASSERT_TRUE(event);
                 EXPECT_EQ(event->reason, LinkEndpointTerminalReason::Unbound);
                 EXPECT_TRUE(n.actor.link_endpoints.empty());
               }});
  // A new node has no endpoints, so the send must be answered with NotBound rather than left
  // without a reply.
  r.push_back({"SendLinkEndpoint",
               [kept, link](Node&) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<LinkEndpointSendResult>();
                 kept->send.emplace(std::move(rx));
                 return M::SendLinkEndpoint{link, LinkEndpointRole::Initiator, {make_shared_bytes(Bytes(30, 2)), link},
                                            std::move(tx)};
               },
               [kept](Node&) {
                 auto answer = take(*kept->send);
                 ASSERT_TRUE(answer);
                 EXPECT_TRUE(answer->is<LinkEndpointSendResult::NotBound>());
               }});
  r.push_back({"SendLinkEndpointExact",
               [kept, link](Node&) -> TransportMessage {
                 auto ch = platform::mpsc::channel<LinkEndpointDispatchRequest>(1);
                 // Keeping the receiver leaves the token's channel open while the message is
                 // handled, so the NotBound answer is not the result of a closed channel.
                 kept->dispatch_rx.emplace(std::move(ch->second));
                 // The token is made by hand with a generation marker of its own, and no endpoint
                 // is entered in the actor's table. A well-formed token alone therefore does not
                 // make a send succeed.
                 LinkEndpointDispatchToken token(LinkEndpointBinding{std::nullopt, link, 5, LinkEndpointRole::Initiator},
                                                 std::move(ch->first),
                                                 std::make_shared<const LinkEndpointGenerationMarker>());
                 auto [tx, rx] = platform::oneshot::channel<LinkEndpointSendResult>();
                 kept->send.emplace(std::move(rx));
                 return M::SendLinkEndpointExact{std::move(token), make_shared_bytes(Bytes(30, 2)), std::move(tx)};
               },
               [kept](Node&) {
                 auto answer = take(*kept->send);
                 ASSERT_TRUE(answer);
                 EXPECT_TRUE(answer->is<LinkEndpointSendResult::NotBound>());
               }});
  r.push_back({"SendLinkEndpointAndUnbind",
               [kept, link](Node&) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<LinkEndpointSendResult>();
                 kept->send.emplace(std::move(rx));
                 // This row asks for the responder role, while its neighbours use the initiator.
                 // Nothing is bound in either role, so the answer is again NotBound.
                 return M::SendLinkEndpointAndUnbind{link, LinkEndpointRole::Responder,
                                                     {make_shared_bytes(Bytes(30, 2)), link}, std::move(tx)};
               },
               [kept](Node&) {
                 auto answer = take(*kept->send);
                 ASSERT_TRUE(answer);
                 EXPECT_TRUE(answer->is<LinkEndpointSendResult::NotBound>());
               }});
  r.push_back({"SendLinkEndpointBestEffort",
               [kept, link](Node& n) -> TransportMessage {
                 auto [ltx, lrx] = platform::mpsc::unbounded_channel<LinkEndpointLifecycleEvent>();
                 kept->lifecycle.emplace(std::move(lrx));
                 auto entry = endpoint(link, 5, std::move(ltx));
                 // One packet already waiting in the endpoint's queue makes the best-effort send
                 // give up: it is answered with DroppedBackpressure. Without this line the row
                 // would not reach that branch.
                 entry.queue.push_back(LinkEndpointQueuedPacket{make_shared_bytes(Bytes(3, 3)), std::nullopt});
                 n.actor.link_endpoints.emplace(LinkEndpointKey{link, LinkEndpointRole::Initiator}, std::move(entry));
                 auto [tx, rx] = platform::oneshot::channel<LinkEndpointSendResult>();
                 kept->send.emplace(std::move(rx));
                 return M::SendLinkEndpointBestEffort{link, LinkEndpointRole::Initiator,
                                                      {make_shared_bytes(Bytes(30, 2)), link}, std::move(tx)};
               },
               [kept](Node& n) {
                 auto answer = take(*kept->send);
                 ASSERT_TRUE(answer);
                 EXPECT_TRUE(answer->is<LinkEndpointSendResult::DroppedBackpressure>());
                 // A dropped packet must not reach the interface either, and nor may the dispatch
                 // send the packet that was already queued.
                 EXPECT_EQ(n.iface.take_sent().size(), 0u);
               }});
  r.push_back({"SendPacket",
               [kept](Node& n) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<OutboundDispatchResult>();
                 kept->dispatched.emplace(std::move(rx));
                 // The receipt takes the sending half of the watch channel. The receiving half is
                 // kept so that the receipt still has a watcher when the row is checked.
                 auto [wtx, wrx] = platform::watch::channel(ReceiptUpdate{});
                 kept->watcher.emplace(std::move(wrx));
                 TrackedReceiptRegistration receipt{{}, {}, wire::TruncatedHash(std::array<std::uint8_t, 16>{0x22}),
                                                    n.routed, std::move(wtx), std::nullopt};
                 return M::SendPacket{std::nullopt, std::move(receipt), {data_packet(n.routed), n.routed}, std::move(tx)};
               },
               [kept](Node& n) {
                 EXPECT_EQ(take(*kept->dispatched), OutboundDispatchResult::Dispatched);
                 ASSERT_EQ(n.actor.receipts.size(), 1u);
                 // The row passes no duration, so the 180 seconds stored in the receipt are chosen
                 // on the actor's side.
                 EXPECT_EQ(n.actor.receipts.begin()->second.timeout(), platform::Duration(180s));
               }});
  // The node has no receipts, so the all-zero hash matches none and the answer is false. The check
  // compares an optional with false, which an empty optional does not equal, so a missing reply
  // fails as well.
  r.push_back({"SetReceiptTimeout",
               [kept](Node&) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<bool>();
                 kept->flag.emplace(std::move(rx));
                 return M::SetReceiptTimeout{wire::TruncatedHash{}, std::move(tx), 5s};
               },
               [kept](Node&) { EXPECT_EQ(take(*kept->flag), false); }});
  r.push_back({"Tick",
               [](Node& n) -> TransportMessage {
                 // The manual clock stands still, so the grace period began at 1,699,999,997,
                 // three seconds before now. That is long enough for this one tick to turn cache
                 // cleaning on.
                 n.actor.grace_started_at = n.clock.now_f64() - 3.0;
                 return M::Tick{};
               },
               [](Node& n) { EXPECT_TRUE(n.actor.cache_cleaning_enabled); }});
  // The one row that expects two background steps for a single message, as given by the last value
  // of the row.
  r.push_back({"Rpc",
               [kept](Node&) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<TransportQueryResponse>();
                 kept->answer.emplace(std::move(rx));
                 return M::Rpc{TransportQuery::GetLinkCount{}, std::move(tx)};
               },
               [kept](Node&) {
                 auto answer = take(*kept->answer);
                 ASSERT_TRUE(answer);
                 // get_if() returns null for another alternative, so the kind of answer is
                 // asserted before it is dereferenced.
                 ASSERT_TRUE(answer->is<TransportQueryResponse::Count>());
                 EXPECT_EQ(answer->get_if<TransportQueryResponse::Count>()->value, 0u);
               },
               2});
  r.push_back({"RegisterDestination",
               [](Node&) -> TransportMessage { return M::RegisterDestination{"app.x", dest(3), std::nullopt}; },
               [](Node& n) { EXPECT_TRUE(n.actor.local.addresses.contains(dest(3))); }});
  r.push_back({"DeregisterDestination",
               [](Node& n) -> TransportMessage {
                 // The address is inserted first because otherwise the check would pass even if
                 // the handler did nothing.
                 n.actor.local.addresses.insert(dest(3));
                 return M::DeregisterDestination{dest(3)};
               },
               [](Node& n) { EXPECT_FALSE(n.actor.local.addresses.contains(dest(3))); }});
  r.push_back({"RegisterAnnounceHandler",
               [kept](Node&) -> TransportMessage {
                 auto ch = platform::mpsc::channel<AnnounceHandlerEvent>(4);
                 // The receiver stays alive past the dispatch, so the handler's channel is still
                 // open when the list of handlers is counted.
                 kept->announce_rx.emplace(std::move(ch->second));
                 return M::RegisterAnnounceHandler{"app", std::move(ch->first), false};
               },
               [](Node& n) { EXPECT_EQ(n.actor.local.announce_handlers.size(), 1u); }});
  r.push_back({"RegisterAnnounceSubscription",
               [kept](Node&) -> TransportMessage {
                 auto ch = platform::mpsc::channel<AnnounceHandlerEvent>(4);
                 kept->announce_rx.emplace(std::move(ch->second));
                 auto [tx, rx] = platform::oneshot::channel<AnnounceHandlerId>();
                 kept->handler_id.emplace(std::move(rx));
                 return M::RegisterAnnounceSubscription{std::nullopt, std::move(ch->first),
                                                        std::make_shared<std::atomic<std::uint64_t>>(0), std::move(tx),
                                                        true};
               },
               [kept](Node& n) {
                 // The subscriber must be told its id as well as be entered in the list, since
                 // that id is what a later deregistration names.
                 EXPECT_TRUE(take(*kept->handler_id));
                 EXPECT_EQ(n.actor.local.announce_handlers.size(), 1u);
               }});
  r.push_back({"DeregisterAnnounceHandler",
               [kept](Node& n) -> TransportMessage {
                 auto ch = platform::mpsc::channel<AnnounceHandlerEvent>(4);
                 kept->announce_rx.emplace(std::move(ch->second));
                 // Entered directly, under the same text "app" that the message names. The empty
                 // list afterwards then shows that the handler removed it.
                 n.actor.local.announce_handlers.push_back(AnnounceHandlerRegistration{
                     "app", std::move(ch->first), std::make_shared<std::atomic<std::uint64_t>>(0), 0, false, false});
                 return M::DeregisterAnnounceHandler{"app"};
               },
               [](Node& n) { EXPECT_TRUE(n.actor.local.announce_handlers.empty()); }});
  // No subscription has the number 77 in a new node, so the reply must be false, not absent.
  r.push_back({"DeregisterAnnounceSubscription",
               [kept](Node&) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<bool>();
                 kept->flag.emplace(std::move(rx));
                 return M::DeregisterAnnounceSubscription{std::move(tx), 77};
               },
               [kept](Node&) { EXPECT_EQ(take(*kept->flag), false); }});
  // The check is empty, so this row proves only what the test loop asserts for it: the right name,
  // one handled message and one background step. The same holds for RequestPath and ActivateLink.
  r.push_back({"CacheRequest", [](Node&) -> TransportMessage { return M::CacheRequest{{}, dest(4)}; },
               [](Node&) {}});
  r.push_back({"RequestPath", [](Node&) -> TransportMessage { return M::RequestPath{dest(4)}; }, [](Node&) {}});
  r.push_back({"RequestPathWithOptions",
               [](Node&) -> TransportMessage { return M::RequestPathWithOptions{std::nullopt, std::nullopt, true, dest(4)}; },
               [](Node& n) {
                 // Neither optional argument is given, and the record writes the missing interface
                 // as "none". Fields are compared as text, hence "true" in quotes.
                 auto rec = n.sink.find("explicit path request processed for driver admission");
                 ASSERT_TRUE(rec);
                 EXPECT_EQ(rec->field("recursive"), "true");
                 EXPECT_EQ(rec->field("interface"), "none");
                 EXPECT_EQ(rec->field("dest"), dest(4).to_hex());
               },
               1, "explicit path request processed for driver admission"});
  r.push_back({"RegisterInterface",
               [kept](Node& n) -> TransportMessage {
                 // Number 6 is free, since the node itself registers only 5. The interface sends
                 // through the same channel as the first one.
                 kept->other.emplace(6, n.created.sender);
                 return kept->other->registration();
               },
               [kept](Node& n) {
                 EXPECT_TRUE(n.actor.interfaces.contains(6));
                 EXPECT_TRUE(kept->other->owner().is_registered());
               },
               1, "registering interface"});
  r.push_back({"RegisterInterface",  // refused at once: no background step
               [kept](Node& n) -> TransportMessage {
                 // An `ifac_size` of 65 is what gets this registration refused; the row above uses
                 // the default options and is accepted. The refusal shows in the closed
                 // registration, and the zero at the end expects the message to end before its
                 // background step.
                 kept->other.emplace(6, n.created.sender, FakeInterface::Options{.ifac_size = 65});
                 return kept->other->registration();
               },
               [kept](Node& n) {
                 EXPECT_FALSE(n.actor.interfaces.contains(6));
                 EXPECT_TRUE(kept->other->owner().registration()->is_closed());
               },
               0});
  r.push_back({"DeregisterInterface", [](Node&) -> TransportMessage { return M::DeregisterInterface{5}; },
               [](Node& n) { EXPECT_FALSE(n.actor.interfaces.contains(5)); }, 1, "deregistering interface"});
  r.push_back({"SetStoragePaths", [](Node&) -> TransportMessage { return M::SetStoragePaths{"/nonexistent/cvn"}; },
               [](Node& n) { EXPECT_EQ(n.actor.storage_path, std::filesystem::path("/nonexistent/cvn")); }, 1,
               "setting storage paths"});
  r.push_back({"SetTransportEnabled", [](Node&) -> TransportMessage { return M::SetTransportEnabled{true}; },
               [](Node& n) { EXPECT_TRUE(n.actor.transport_enabled); }, 1, "setting transport enabled"});
  r.push_back({"SetTransportIdentity",
               [](Node&) -> TransportMessage { return M::SetTransportIdentity{wire::IdentityHash(std::array<std::uint8_t, 16>{7})}; },
               [](Node& n) { EXPECT_TRUE(n.actor.configured_transport_identity); }, 1, "setting transport identity"});
  r.push_back({"SetBlackholeSources",
               [](Node&) -> TransportMessage {
                 // Two different identities go in, so both the stored set and the `count` field of
                 // the record must say 2.
                 return M::SetBlackholeSources{{wire::IdentityHash(std::array<std::uint8_t, 16>{1}),
                                                wire::IdentityHash(std::array<std::uint8_t, 16>{2})}};
               },
               [](Node& n) {
                 EXPECT_EQ(n.actor.blackhole_sources.size(), 2u);
                 EXPECT_EQ(n.sink.find("setting blackhole sources")->field("count"), "2");
               },
               1, "setting blackhole sources"});
  r.push_back({"SharedConnectionLost", [](Node&) -> TransportMessage { return M::SharedConnectionLost{}; },
               [](Node& n) { EXPECT_TRUE(n.actor.shared_instance_client); }, 1,
               "shared instance connection lost — suspending transport"});
  r.push_back({"SharedConnectionRestored", [](Node&) -> TransportMessage { return M::SharedConnectionRestored{5}; },
               [](Node& n) { EXPECT_TRUE(n.actor.shared_connection_up); }, 1, "shared instance connection restored"});
  r.push_back({"SynthesizeTunnel",
               [](Node&) -> TransportMessage { return M::SynthesizeTunnel{make_shared_bytes(Bytes(40, 5)), 5}; },
               [](Node& n) {
                 // The 40 bytes given in the message must leave once through interface 5, and the
                 // record must report the same length.
                 EXPECT_EQ(n.iface.take_sent().size(), 1u);
                 EXPECT_EQ(n.sink.find("sending tunnel synthesis packet")->field("len"), "40");
               },
               1, "sending tunnel synthesis packet"});
  r.push_back({"RegisterReceipt",
               [](Node&) -> TransportMessage {
                 return M::RegisterReceipt{"m1", 5s, wire::TruncatedHash(std::array<std::uint8_t, 16>{0x33}), {}, dest(1), {}};
               },
               [](Node& n) {
                 // The receipt is stored, and its message id "m1" is recorded in a second table;
                 // the row fails if either is left out.
                 EXPECT_EQ(n.actor.receipts.size(), 1u);
                 EXPECT_EQ(n.actor.local.receipt_message_ids.size(), 1u);
               }});
  r.push_back({"RegisterReceiptWithProof",
               [kept](Node&) -> TransportMessage {
                 auto [tx, rx] = platform::mpsc::unbounded_channel<DestinationEvent>();
                 kept->proof_rx.emplace(std::move(rx));
                 return M::RegisterReceiptWithProof{
                     {"m2", std::nullopt, wire::TruncatedHash(std::array<std::uint8_t, 16>{0x44}), {}, dest(1), {}},
                     std::move(tx)};
               },
               [](Node& n) {
                 // As in the row above the receipt is stored, but here the sender for the proof
                 // must also be entered as its owner.
                 EXPECT_EQ(n.actor.receipts.size(), 1u);
                 EXPECT_EQ(n.actor.local.proof_owners.size(), 1u);
               }});
  r.push_back({"RegisterLink",
               [link](Node& n) -> TransportMessage {
                 // The stamp is built from the owner id and generation of the interface that is
                 // registered now. With it the link is accepted; the last RegisterLink row sends
                 // the same link without a stamp and is refused.
                 InterfaceRegistrationStamp stamp{n.iface.owner().owner_id(), n.iface.owner().generation()};
                 return M::RegisterLink{stamp, link, dest(1), 5, std::nullopt, true, 1};
               },
               [link](Node& n) {
                 EXPECT_TRUE(n.actor.local.addresses.contains(Address(link.bytes)));
                 EXPECT_NE(n.actor.link_table.get(link), nullptr);
               },
               1, "registered link"});
  r.push_back({"RegisterLink",  // an in-process link ends without the step
               [link](Node& n) -> TransportMessage {
                 // The route must exist before the message arrives. The link is then registered as
                 // in-process and stays out of the link table, and its record is still written
                 // inside the frame although no background step follows.
                 n.actor.local.local_link_routes.insert_or_assign(link, LocalLinkRoute{});
                 return M::RegisterLink{std::nullopt, link, dest(1), constants::kLocalLinkResponderInterface,
                                        std::nullopt, true, 0};
               },
               [link](Node& n) { EXPECT_EQ(n.actor.link_table.get(link), nullptr); }, 0, "registered in-process Link"});
  r.push_back({"RegisterLink",  // so does one without the registration of its interface
               [link](Node&) -> TransportMessage {
                 // The link names interface 5 but brings no stamp, so its address must not become
                 // local and the message ends early with zero background steps.
                 return M::RegisterLink{std::nullopt, link, dest(1), 5, std::nullopt, true, 1};
               },
               [link](Node& n) { EXPECT_FALSE(n.actor.local.addresses.contains(Address(link.bytes))); }, 0});
  r.push_back({"ActivateLink", [link](Node&) -> TransportMessage { return M::ActivateLink{link}; }, [](Node&) {}});
  r.push_back({"AwaitPath",
               [kept](Node& n) -> TransportMessage {
                 // The node already has a path to `routed`, so the waiter is answered with true
                 // during the dispatch itself and is not left pending.
                 auto [tx, rx] = platform::oneshot::channel<bool>();
                 kept->flag.emplace(std::move(rx));
                 return M::AwaitPath{n.routed, std::move(tx)};
               },
               [kept](Node&) { EXPECT_EQ(take(*kept->flag), true); }});
  r.push_back({"FlushEgress",  // answered at once; no interface here holds a packet
               [kept](Node&) -> TransportMessage {
                 auto [tx, rx] = platform::oneshot::channel<std::vector<InterfaceOutboundSender>>();
                 kept->queues.emplace(std::move(rx));
                 return M::FlushEgress{std::move(tx)};
               },
               [kept](Node&) {
                 // An answer must arrive and be an empty list. The optional is tested first, so a
                 // missing reply fails the expectation without being dereferenced.
                 auto queues = take(*kept->queues);
                 EXPECT_TRUE(queues && queues->empty());
               }});
  return r;
}

TEST(DispatchTest, EveryMessageReachesItsHandlerInsideTheFrame) {
  std::set<std::string> covered;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.variant);
    // A new node for each row keeps tables, counters and log records of one message from
    // influencing the next.
    Node n;
    TransportMessage message = row.make(n);
    // Ties the label to the message that was really built. A row copied with the wrong label would
    // otherwise count as coverage for a variant it does not test.
    ASSERT_EQ(message.name(), row.variant);
    // A set, because RegisterInterface has two rows and RegisterLink three, and each name may
    // count only once.
    covered.insert(row.variant);
    n.actor.handle_admitted_message(std::move(message));
    EXPECT_EQ(n.actor.dispatch_counters.handled, 1u);
    EXPECT_EQ(n.actor.dispatch_counters.background_steps, row.background_steps);
    row.check(n);
    if (row.logged) {
      auto rec = n.sink.find(*row.logged);
      ASSERT_TRUE(rec) << *row.logged;
      EXPECT_EQ(rec->span, kSpan);
      EXPECT_EQ(rec->field("msg"), row.variant);
    }
  }
  // Every variant but the envelope and the loop's own stop message has a row.
  EXPECT_EQ(covered.size(), std::variant_size_v<M::Variant> - 2);
}

// The drain's barrier lists the queues that still hold packets, of online interfaces only: an
// offline one takes nothing, so waiting for it would only hold the drain.
TEST(DispatchTest, FlushEgressListsTheOnlineQueuesThatStillHoldPackets) {
  Node n;  // interface 5, its queue empty
  FakeInterface::Options offline;
  // The flag is false from the start, so interface 7 registers while already offline.
  offline.online = std::make_shared<std::atomic<bool>>(false);
  FakeInterface holding(6, n.created.sender);
  FakeInterface down(7, n.created.sender, offline);
  for (FakeInterface* f : {&holding, &down}) {
    n.actor.handle_message(f->registration());
    // The packet is placed directly in the interface's queue. No task is running to take it out,
    // so both queues still hold one packet when the barrier is asked.
    auto queue = f->outbound_queue();
    ASSERT_TRUE(queue.try_send(make_shared_bytes(Bytes{0x01})));
  }
  auto [tx, rx] = platform::oneshot::channel<std::vector<InterfaceOutboundSender>>();
  n.actor.handle_message(TransportMessage::FlushEgress{std::move(tx)});
  auto queues = take(rx);
  ASSERT_TRUE(queues);
  // Of three interfaces, 5 has an empty queue and 7 is offline, which leaves the queue of 6 alone.
  ASSERT_EQ(queues->size(), 1u);
  // Senders are handles, so the test asks whether both lead to the same channel.
  EXPECT_TRUE(queues->front().same_channel(holding.outbound_queue()));
}

TEST(DispatchTest, EnvelopesAreIgnoredAndEventsOutsideADispatchCarryNoSpan) {
  Node n;
  FakeInterface other(6, n.created.sender);
  // The envelope is handed over still wrapped, past handle_message(). Both counters must stay at
  // zero, so an envelope does not even count as handled.
  n.actor.handle_admitted_message(other.inbound(Bytes(3, 1)));
  EXPECT_EQ(n.actor.dispatch_counters.handled, 0u);
  EXPECT_EQ(n.actor.dispatch_counters.background_steps, 0u);

  // The same handler logs inside the frame when dispatched and without it when called directly.
  n.actor.handle_admitted_message(M::SetBlackholeSources{{}});
  auto rec = n.sink.find("setting blackhole sources");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->span, kSpan);
  // Calling the handler directly skips the frame. Its record has the same text as the one before,
  // so the test takes the last record instead of searching by text.
  n.actor.set_blackhole_sources({});
  auto records = n.sink.records();
  EXPECT_EQ(records.back().message, "setting blackhole sources");
  EXPECT_TRUE(records.back().span.empty());
}

TEST(DispatchTest, StampedInterfaceEventsAreDispatchedOnceUnwrapped) {
  Node n;
  n.actor.handle_message(n.iface.inbound(Bytes(12, 1)));
  // Both events come wrapped by the interface and go through handle_message(), which unwraps them.
  // Counting wrapper and content separately would give 4 handled messages instead of the 2
  // expected below.
  n.actor.handle_message(n.iface.sender().event(M::SharedConnectionRestored{5}));
  EXPECT_EQ(n.actor.dispatch_counters.handled, 2u);
  EXPECT_EQ(n.actor.interfaces.at(5).rx_bytes->load(), 12u);
  auto rec = n.sink.find("shared instance connection restored");
  ASSERT_TRUE(rec);
  // The frame must name the inner message, not the envelope it came in.
  EXPECT_EQ(rec->field("msg"), "SharedConnectionRestored");
}

// Through the run loop on the deterministic runtime: an interface registers, a query is answered
// only after it, and a link request whose requester went away is never sent.
TEST(DispatchTest, MessagesFromTheMainChannelAreDispatchedInOrder) {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 3}};
  auto created = TransportActor::create_with_capacity(16, 1000, rt.clock());
  TransportMessageSender main = created.sender;
  FakeInterface iface(5, main);
  // The path has to be entered now: the next statement moves the actor into the run loop, and from
  // then on the test reaches it only through messages.
  created.actor->path_table.insert(dest(1), PathEntry{.expires = 2e9, .interface_id = 5});
  auto loop = rt.spawn(TransportActor::run(std::move(created.actor)));

  // The interface must be registered before the later messages are queued, since the query expects
  // to find it.
  ASSERT_TRUE(cvn::test::register_with_actor(main, iface));
  {  // the requester is gone before the actor looks
    auto [tx, rx] = platform::oneshot::channel<std::expected<void, LinkRequestDispatchError>>();
    // try_send() only queues the message. The receiver ends with this block, so the actor finds a
    // request whose reply nobody can take.
    ASSERT_TRUE(main.try_send(M::SendLinkRequest{{data_packet(dest(1)), dest(1)}, std::move(tx)}));
  }
  auto [tx, rx] = platform::oneshot::channel<TransportQueryResponse>();
  // Queued behind the abandoned link request. Once this query is answered, the actor has already
  // dealt with that request, so the empty list of sent packets below is a real result and not just
  // early.
  ASSERT_TRUE(main.try_send(M::Rpc{TransportQuery::GetInterfaceStats{}, std::move(tx)}));
  // The receiver is passed as an argument because a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object. The texts returned tell a closed channel from
  // an unexpected answer when the comparison fails.
  auto answer = rt.block_on([](platform::oneshot::Receiver<TransportQueryResponse> r) -> asio::awaitable<std::string> {
    auto v = co_await r.recv();
    if (!v) co_return std::string("closed");
    const auto* list = v->get_if<TransportQueryResponse::InterfaceStatList>();
    if (list == nullptr || list->entries.size() != 1) co_return std::string("other answer");
    co_return std::to_string(list->entries[0].interface_id);
  }(std::move(rx)));
  EXPECT_EQ(answer, "5") << "the registration ahead of the query was handled first";
  EXPECT_TRUE(iface.owner().is_registered());
  // The path to dest(1) exists, so the request could have been sent; the missing requester is what
  // holds it back.
  EXPECT_TRUE(iface.take_sent().empty());

  ASSERT_TRUE(main.try_send(M::Shutdown{}));
  // The stop message is only queued until the runtime runs again. Without this call the loop would
  // not yet have seen it.
  rt.run_until_idle();
  EXPECT_TRUE(loop.is_finished());
}

TEST(DispatchDeathTest, ShutdownNeverReachesTheDispatch) {
  // This style runs the test program again for the death check instead of continuing in a plain
  // fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any error output, so the test proves that the process dies, not why.
  // The actor is created inside the statement and thus belongs to the process that is meant to
  // die.
  EXPECT_DEATH(
      {
        auto created = TransportActor::create_with_capacity(4, 100);
        created.actor->handle_admitted_message(M::Shutdown{});
      },
      "");  // the log line goes to standard output, which the death check does not see
}

}  // namespace
}  // namespace cvn::transport::dispatch_test
