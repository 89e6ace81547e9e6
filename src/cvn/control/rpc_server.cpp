#include "cvn/control/rpc_server.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <asio/this_coro.hpp>

#include "cvn/interface/connection_caps.hpp"
#include "cvn/interface/local.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/descriptor_budget.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/ifac_stats.hpp"
#include "cvn/rpc/client.hpp"
#include "cvn/transport/blackhole.hpp"

namespace cvn::control::rpc_server {

namespace log = platform::log;
using rpc::RpcError;
using rpc::RpcRequest;
using rpc::RpcResponse;
using transport::TransportMessage;
using transport::TransportQuery;
using transport::TransportQueryResponse;
using Q = transport::TransportQuery;
using A = transport::TransportQueryResponse;
using R = rpc::RpcRequest;
using P = rpc::RpcResponse;

std::string_view to_text(TransportQueryFailure failure) {
  switch (failure) {
    case TransportQueryFailure::InvalidTimeout:
      return "invalid timeout: must be finite and representable";
    case TransportQueryFailure::EnqueueTimedOut:
      return "request enqueue timed out";
    case TransportQueryFailure::ChannelClosed:
      return "query channel is closed";
    case TransportQueryFailure::ResponseTimedOut:
      return "response timed out";
    case TransportQueryFailure::ResponseChannelClosed:
      break;
  }
  return "response channel closed without an answer";
}

std::optional<std::array<std::uint8_t, 16>> hash_to_array(ByteSpan bytes) {
  if (bytes.size() < 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::copy_n(bytes.begin(), 16, out.begin());
  return out;
}

std::optional<std::array<std::uint8_t, 32>> packet_hash_to_array(ByteSpan bytes) {
  if (bytes.size() < 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy_n(bytes.begin(), 32, out.begin());
  return out;
}

rpc::RpcResponse invalid_request_hash(std::string_view kind) {
  return P::Error{"invalid " + std::string(kind) + " hash in RPC request"};
}

rpc::RpcResponse transport_failure_response(std::string_view label, TransportQueryFailure failure) {
  if (failure == TransportQueryFailure::InvalidTimeout) return P::Error{std::string(to_text(failure))};
  return P::Error{"transport actor failed " + std::string(label) + ": " + std::string(to_text(failure))};
}

rpc::RpcResponse unexpected_transport_response(std::string_view label) {
  return P::Error{"transport actor returned an unexpected response to " + std::string(label)};
}

// --- the routing actor --------------------------------------------------------------------------

namespace {

// The wait of the tasks on the accept loop's strand as they see it: the instant the loop's timer
// is set for (max: none), and the wake-up for a deadline that comes before it.
struct LoopWake {
  platform::Instant watching = platform::Instant::max();
  platform::Notify rearm;
  void due_at(platform::Instant due) {
    if (due >= watching) return;
    watching = due;
    rearm.notify_one();
  }
};

// The routing actor's answer limit of a connection whose limits the accept loop keeps: a query
// sets `due` while it waits, and the loop signals `late` once that has passed. The wait then
// costs no timer of its own.
struct AnswerWatch {
  explicit AnswerWatch(std::shared_ptr<LoopWake> w) : loop(std::move(w)) {}
  platform::Instant due = platform::Instant::max();
  platform::Notify late;
  std::shared_ptr<LoopWake> loop;
};

asio::awaitable<std::expected<TransportQueryResponse, TransportQueryFailure>> query_within(
    RpcBackend backend, TransportQuery query, const platform::Clock& clock, AnswerWatch* watch) {
  const platform::Instant deadline = platform::saturating_add(clock.now(), kTransportLimit);
  auto [reply_tx, reply_rx] = platform::oneshot::channel<TransportQueryResponse>();
  TransportMessage message = TransportMessage::Rpc{std::move(query), std::move(reply_tx)};
  auto sent = co_await backend.transport.send_until(std::move(message), deadline, clock);
  if (!sent) {
    co_return std::unexpected(sent.error().kind() == platform::SendTimeoutError<TransportMessage>::Kind::Timeout
                                  ? TransportQueryFailure::EnqueueTimedOut
                                  : TransportQueryFailure::ChannelClosed);
  }
  if (clock.now() >= deadline) co_return std::unexpected(TransportQueryFailure::ResponseTimedOut);
  // The reply and the deadline in one select, the reply first (it wins a tie): no task of its own
  // for the wait, which every request pays for.
  using Reply = std::expected<TransportQueryResponse, platform::oneshot::RecvError>;
  std::optional<Reply> answer;
  auto take = [&answer](Reply r) { answer = std::move(r); };
  if (watch == nullptr) {
    platform::Sleep limit(deadline, clock);
    co_await platform::select(platform::on(reply_rx, take), platform::on(limit, [](std::monostate) {}));
  } else {
    struct Clear {
      AnswerWatch& w;
      ~Clear() { w.due = platform::Instant::max(); }
    } clear{*watch};
    (void)watch->late.try_take();  // a notice for an earlier query is moot
    watch->due = deadline;
    watch->loop->due_at(deadline);
    co_await platform::select(platform::on(reply_rx, take), platform::on(watch->late, [](std::monostate) {}));
  }
  if (!answer) co_return std::unexpected(TransportQueryFailure::ResponseTimedOut);
  if (!*answer) co_return std::unexpected(TransportQueryFailure::ResponseChannelClosed);
  co_return std::move(**answer);
}

}  // namespace

asio::awaitable<std::expected<TransportQueryResponse, TransportQueryFailure>> query_transport(
    RpcBackend backend, TransportQuery query, const platform::Clock& clock) {
  co_return co_await query_within(std::move(backend), std::move(query), clock, nullptr);
}

namespace {

// A path request's wait: none when it is not finite or does not fit a duration from now.
std::optional<platform::Duration> path_wait(std::optional<double> seconds, const platform::Clock& clock) {
  double s = seconds.value_or(kDefaultPathTimeout);
  if (!std::isfinite(s)) return std::nullopt;
  if (s <= kMinimumPathTimeout) s = kMinimumPathTimeout;
  const double ns = s * 1e9;
  // The largest double below 2^63 is exactly representable; anything at or above it is not.
  if (ns >= 9223372036854775807.0) return std::nullopt;
  const platform::Duration d(static_cast<std::int64_t>(ns));
  const auto now = clock.now().time_since_epoch().count();
  if (now > std::numeric_limits<std::int64_t>::max() - d.count()) return std::nullopt;
  return d;
}

}  // namespace

asio::awaitable<rpc::RpcResponse> request_path(RpcBackend backend, wire::DestHash destination,
                                          std::optional<double> timeout_seconds, const platform::Clock& clock) {
  constexpr std::string_view kLabel = "path request";
  const auto wait = path_wait(timeout_seconds, clock);
  if (!wait) co_return transport_failure_response(kLabel, TransportQueryFailure::InvalidTimeout);
  using SendKind = platform::SendTimeoutError<TransportMessage>::Kind;
  auto failure_of = [](SendKind k) {
    return k == SendKind::Timeout ? TransportQueryFailure::EnqueueTimedOut : TransportQueryFailure::ChannelClosed;
  };

  TransportMessage ask = TransportMessage::RequestPath{destination};
  auto asked = co_await backend.transport.send_timeout(std::move(ask), kTransportLimit, clock);
  if (!asked) co_return transport_failure_response(kLabel, failure_of(asked.error().kind()));

  auto [reply_tx, reply_rx] = platform::oneshot::channel<bool>();
  TransportMessage await = TransportMessage::AwaitPath{destination, std::move(reply_tx)};
  auto waiting = co_await backend.transport.send_timeout(std::move(await), kTransportLimit, clock);
  if (!waiting) co_return transport_failure_response(kLabel, failure_of(waiting.error().kind()));

  auto found = co_await platform::timeout(*wait, reply_rx.recv(), clock);
  if (!found) co_return P::BoolResult{false};
  if (!*found) co_return transport_failure_response(kLabel, TransportQueryFailure::ResponseChannelClosed);
  co_return P::BoolResult{**found};
}

namespace {

Bytes hash_bytes(const wire::DestHash& h) { return Bytes(h.bytes.begin(), h.bytes.end()); }
Bytes hash_bytes(const wire::IdentityHash& h) { return Bytes(h.bytes.begin(), h.bytes.end()); }
Bytes hash_bytes(const std::array<std::uint8_t, 16>& h) { return Bytes(h.begin(), h.end()); }

std::vector<rpc::PathTableEntry> path_rows(const std::vector<transport::PathTableRpcEntry>& rows,
                                           std::optional<std::uint8_t> max_hops) {
  std::vector<rpc::PathTableEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (max_hops && r.hops > *max_hops) continue;
    rpc::PathTableEntry e;
    e.hash = hash_bytes(r.destination);
    e.timestamp = r.timestamp;
    if (r.next_hop) e.via = hash_bytes(*r.next_hop);
    e.hops = r.hops;
    e.expires = r.expires;
    e.interface = r.interface_name;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<rpc::RateTableEntry> rate_rows(const std::vector<transport::RateTableRpcEntry>& rows) {
  std::vector<rpc::RateTableEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back(rpc::RateTableEntry{hash_bytes(r.destination), r.rate, r.last, r.violations, r.blocked_until,
                                      r.timestamps});
  return out;
}

std::vector<rpc::InterfaceStatEntry> interface_rows(const std::vector<transport::InterfaceStatRpcEntry>& rows,
                                                    const std::optional<node::InterfaceControls>& controls) {
  std::vector<rpc::InterfaceStatEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    rpc::InterfaceStatEntry e;
    e.id = r.interface_id;
    e.name = r.name;
    e.rx_bytes = r.rx_bytes;
    e.tx_bytes = r.tx_bytes;
    e.rx_rate = r.rx_rate;
    e.tx_rate = r.tx_rate;
    e.online = r.online;
    e.bitrate = r.bitrate;
    e.mtu = r.hardware_mtu;
    e.mode = r.mode;
    e.role = r.role;
    e.announce_queue = r.announce_queue_length;
    e.held_announces = r.held_announces;
    e.incoming_announce_frequency = r.incoming_announce_frequency;
    e.outgoing_announce_frequency = r.outgoing_announce_frequency;
    e.incoming_pr_frequency = r.incoming_path_request_frequency;
    e.outgoing_pr_frequency = r.outgoing_path_request_frequency;
    e.burst_active = r.announce_burst_active;
    e.burst_activated = r.announce_burst_activated;
    e.pr_burst_active = r.path_request_burst_active;
    e.pr_burst_activated = r.path_request_burst_activated;
    if (r.inspection) {
      e.clients = r.inspection->connected_clients;
      e.blocked_ips = r.inspection->blocked_addresses;
    }
    e.announce_rate_target = r.announce_rate_target;
    e.announce_rate_grace = r.announce_rate_grace;
    e.announce_rate_penalty = r.announce_rate_penalty;
    e.announce_cap = r.announce_cap;
    e.tx_drops = r.tx_drops;
    if (controls) {
      auto ifac = node::InterfaceIfacStats::lookup(*controls, r.interface_id);
      e.ifac_size = ifac.ifac_size;
      e.ifac_netname = std::move(ifac.ifac_netname);
      if (ifac.ifac_signature) e.ifac_signature = Bytes(ifac.ifac_signature->begin(), ifac.ifac_signature->end());
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<rpc::BlackholeEntry> blackhole_rows(const std::vector<transport::BlackholeRpcEntry>& rows) {
  std::vector<rpc::BlackholeEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    rpc::BlackholeEntry e;
    e.identity_hash = hash_bytes(r.identity_hash);
    if (r.source) e.source = hash_bytes(*r.source);
    if (r.ttl) e.until = r.created + *r.ttl;
    e.reason = r.reason_label ? *r.reason_label : std::string(transport::blackhole_reason_name(r.reason));
    out.push_back(std::move(e));
  }
  return out;
}

// The accepted answer shape turned into the reply; none for any other shape.
using Convert = std::function<std::optional<rpc::RpcResponse>(TransportQueryResponse&)>;

// One question for the routing actor, with the label of its error replies.
struct Plan {
  TransportQuery query;
  const char* label;
  Convert convert;
};
// A path request: its own two messages and wait.
struct PathPlan {
  wire::DestHash destination;
  std::optional<double> timeout;
};
// What a request needs: an answer at once (a hash that fails its check), a question, or a path
// request. Decided before any wait, so the coroutine below only ever passes named values on.
using Step = std::variant<rpc::RpcResponse, Plan, PathPlan>;

template <class Shape, class F>
Convert shape(F f) {
  return [f](TransportQueryResponse& a) -> std::optional<rpc::RpcResponse> {
    auto* v = std::get_if<Shape>(&a.value);
    if (v == nullptr) return std::nullopt;
    return rpc::RpcResponse(f(*v));
  };
}

Convert flag_reply() {
  return shape<A::Flag>([](const A::Flag& f) { return P::BoolResult{f.value}; });
}
Convert count_reply() {
  return shape<A::Count>([](const A::Count& c) { return P::IntResult{static_cast<std::int64_t>(c.value)}; });
}
Convert float_reply() {
  return shape<A::OptionalFloat>([](const A::OptionalFloat& f) { return P::FloatResult{f.value}; });
}
Convert done_reply() {
  return shape<A::Done>([](const A::Done&) { return P::Ok{}; });
}

// The wall-clock seconds left until `until`, at least a millisecond.
double ttl_until(double until, const platform::Clock& clock) {
  const double now = std::max(0.0, clock.now_f64());
  return std::max(until - now, 0.001);
}

Step plan(const rpc::RpcRequest& request, const RpcBackend& backend, const platform::Clock& clock) {
  const auto& v = request.variant();
  // A destination-hash request: the hash check, then one query.
  auto dest_of = [](const Bytes& b) -> std::optional<wire::DestHash> {
    auto h = hash_to_array(b);
    if (!h) return std::nullopt;
    return wire::DestHash(*h);
  };
  auto identity_of = [](const Bytes& b) -> std::optional<wire::IdentityHash> {
    auto h = hash_to_array(b);
    if (!h) return std::nullopt;
    return wire::IdentityHash(*h);
  };

  if (const auto* r = std::get_if<R::GetPathTable>(&v)) {
    const auto max_hops = r->max_hops;
    return Plan{Q::GetPathTable{}, "path table query",
                                    shape<A::PathList>([max_hops](const A::PathList& l) {
                                      return P::PathTable{path_rows(l.entries, max_hops)};
                                    })};
  }
  if (std::holds_alternative<R::GetInterfaceStats>(v)) {
    const auto controls = backend.interface_controls;
    return Plan{Q::GetInterfaceStats{}, "interface stats query",
                                    shape<A::InterfaceStatList>([controls](const A::InterfaceStatList& l) {
                                      return P::InterfaceStats{interface_rows(l.entries, controls)};
                                    })};
  }
  if (std::holds_alternative<R::GetRateTable>(v)) {
    return Plan{Q::GetRateTable{}, "rate table query",
        shape<A::RateList>([](const A::RateList& l) { return P::RateTable{rate_rows(l.entries)}; })};
  }
  if (const auto* r = std::get_if<R::GetNextHopIfName>(&v)) {
    auto d = dest_of(r->destination_hash);
    if (!d) return invalid_request_hash("destination");
    return Plan{Q::GetNextHopIfName{*d}, "next-hop interface query",
        shape<A::OptionalText>([](const A::OptionalText& t) { return P::StringResult{t.value}; })};
  }
  if (const auto* r = std::get_if<R::GetNextHop>(&v)) {
    auto d = dest_of(r->destination_hash);
    if (!d) return invalid_request_hash("destination");
    return Plan{Q::GetNextHop{*d}, "next-hop query",
                                    shape<A::OptionalHash>([](const A::OptionalHash& h) {
                                      P::HashResult out;
                                      if (h.value) out.value = hash_bytes(*h.value);
                                      return out;
                                    })};
  }
  if (const auto* r = std::get_if<R::RequestPath>(&v)) {
    auto d = dest_of(r->destination_hash);
    if (!d) return invalid_request_hash("destination");
    return PathPlan{*d, r->timeout};
  }
  if (const auto* r = std::get_if<R::GetFirstHopTimeout>(&v)) {
    auto d = dest_of(r->destination_hash);
    if (!d) return invalid_request_hash("destination");
    return Plan{Q::FirstHopTimeout{*d}, "first-hop timeout query", float_reply()};
  }
  if (std::holds_alternative<R::GetLinkCount>(v)) {
    return Plan{Q::GetLinkCount{}, "link count query", count_reply()};
  }
  // The three packet questions differ only in their query and label.
  if (const auto* r = std::get_if<R::GetPacketRssi>(&v)) {
    auto h = packet_hash_to_array(r->packet_hash);
    if (!h) return invalid_request_hash("packet");
    return Plan{Q::GetPacketRssi{*h}, "packet RSSI query", float_reply()};
  }
  if (const auto* r = std::get_if<R::GetPacketSnr>(&v)) {
    auto h = packet_hash_to_array(r->packet_hash);
    if (!h) return invalid_request_hash("packet");
    return Plan{Q::GetPacketSnr{*h}, "packet SNR query", float_reply()};
  }
  if (const auto* r = std::get_if<R::GetPacketQ>(&v)) {
    auto h = packet_hash_to_array(r->packet_hash);
    if (!h) return invalid_request_hash("packet");
    return Plan{Q::GetPacketQ{*h}, "packet quality query", float_reply()};
  }
  if (std::holds_alternative<R::GetBlackholedIdentities>(v)) {
    return Plan{Q::GetBlackholedIdentities{}, "blackholed identity query",
        shape<A::BlackholeList>([](const A::BlackholeList& l) { return P::BlackholeList{blackhole_rows(l.entries)}; })};
  }
  if (const auto* r = std::get_if<R::IsBlackholed>(&v)) {
    auto id = identity_of(r->identity_hash);
    if (!id) return invalid_request_hash("identity");
    return Plan{Q::IsBlackholed{*id}, "blackhole status query", flag_reply()};
  }
  if (const auto* r = std::get_if<R::DropPath>(&v)) {
    auto d = dest_of(r->destination_hash);
    if (!d) return invalid_request_hash("destination");
    return Plan{Q::DropPath{*d}, "path drop", done_reply()};
  }
  if (const auto* r = std::get_if<R::DropAllVia>(&v)) {
    auto h = hash_to_array(r->destination_hash);
    if (!h) return invalid_request_hash("transport");
    return Plan{Q::DropAllVia{*h}, "drop all via transport", count_reply()};
  }
  if (std::holds_alternative<R::DropPathTable>(v)) {
    return Plan{Q::DropPathTable{}, "path table drop", count_reply()};
  }
  if (std::holds_alternative<R::DropRecentAnnounces>(v)) {
    return Plan{Q::DropRecentAnnounces{}, "recent announces drop", count_reply()};
  }
  if (std::holds_alternative<R::DropAnnounceQueues>(v)) {
    return Plan{Q::DropAnnounceQueues{}, "announce queue drop", done_reply()};
  }
  if (const auto* r = std::get_if<R::BlackholeIdentity>(&v)) {
    auto id = identity_of(r->identity_hash);
    if (!id) return invalid_request_hash("identity");
    Q::BlackholeIdentity q;
    q.hash = *id;
    // NaN would store an entry that never applies while the client is told it did.
    if (r->until && std::isnan(*r->until)) return rpc::RpcResponse{P::Error{"invalid blackhole expiry in RPC request"}};
    if (r->until) q.ttl = ttl_until(*r->until, clock);
    if (r->reason) {
      q.reason = transport::parse_blackhole_reason(*r->reason);
      q.reason_label = *r->reason;
    }
    return Plan{std::move(q), "identity blackhole", done_reply()};
  }
  if (const auto* r = std::get_if<R::UnblackholeIdentity>(&v)) {
    auto id = identity_of(r->identity_hash);
    if (!id) return invalid_request_hash("identity");
    // Whether an entry was there is not passed on: removing nothing is still done.
    return Plan{Q::UnblackholeIdentity{*id}, "identity unblackhole",
                                    shape<A::Flag>([](const A::Flag&) { return P::Ok{}; })};
  }
  if (const auto* r = std::get_if<R::DestinationDataUsed>(&v)) {
    auto d = dest_of(r->destination_hash);
    if (!d) return invalid_request_hash("destination");
    return Plan{Q::UseDestination{*d}, "destination use", flag_reply()};
  }
  if (const auto* r = std::get_if<R::DestinationDataRetain>(&v)) {
    auto d = dest_of(r->destination_hash);
    if (!d) return invalid_request_hash("destination");
    return Plan{Q::RetainDestination{*d}, "destination retention", flag_reply()};
  }
  if (const auto* r = std::get_if<R::IdentityDataRetain>(&v)) {
    auto id = identity_of(r->identity_hash);
    if (!id) return invalid_request_hash("identity");
    return Plan{Q::RetainIdentity{*id}, "identity retention", flag_reply()};
  }
  const auto& r = std::get<R::DestinationDataUnretain>(v);
  auto d = dest_of(r.destination_hash);
  if (!d) return invalid_request_hash("destination");
  return Plan{Q::UnretainDestination{*d}, "destination release", flag_reply()};
}

}  // namespace

namespace {

asio::awaitable<rpc::RpcResponse> answer_request(rpc::RpcRequest request, RpcBackend backend,
                                                 const platform::Clock& clock, AnswerWatch* watch) {
  Step step = plan(request, backend, clock);
  if (auto* immediate = std::get_if<rpc::RpcResponse>(&step)) co_return std::move(*immediate);
  if (auto* path = std::get_if<PathPlan>(&step)) {
    const wire::DestHash destination = path->destination;
    const std::optional<double> timeout = path->timeout;
    auto reply = co_await request_path(std::move(backend), destination, timeout, clock);
    co_return reply;
  }
  Plan& p = std::get<Plan>(step);
  const std::string_view label = p.label;
  auto answer = co_await query_within(std::move(backend), std::move(p.query), clock, watch);
  if (!answer) co_return transport_failure_response(label, answer.error());
  auto reply = p.convert(*answer);
  if (!reply) co_return unexpected_transport_response(label);
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<rpc::RpcResponse> process_rpc_request(rpc::RpcRequest request, RpcBackend backend,
                                                 const platform::Clock& clock) {
  co_return co_await answer_request(std::move(request), std::move(backend), clock, nullptr);
}

// --- one connection -----------------------------------------------------------------------------

namespace {

// The handshake runs within the deadline `steps` holds when called; the rest until `rest`.
// `handshaking`, when given, is cleared once the client has proved the key and taken ours; `watch`,
// when given, keeps the routing actor's answer limit through the accept loop.
template <class S>
asio::awaitable<std::expected<void, rpc::RpcError>> serve_connection(S& stream, ByteSpan key, RpcBackend backend,
                                                                std::atomic<bool>* handshaking,
                                                                rpc::StepDeadline& steps, platform::Instant rest,
                                                                const platform::Clock& clock,
                                                                AnswerWatch* watch = nullptr) {
  // One buffer for every frame the client sends: its last handshake frame and its request often
  // arrive together.
  rpc::FrameReader<S> in(stream);
  if (auto hs = co_await rpc::serve_handshake(stream, in, key); !hs) co_return std::unexpected(hs.error());
  steps.begin_until(rest, "connection timeout");
  if (handshaking != nullptr) handshaking->store(false, std::memory_order_release);
  auto frame = co_await in.next(rpc::kRequestFrameLimit);
  if (!frame) co_return std::unexpected(frame.error());
  auto request = rpc::decode_request(*frame);
  if (!request) co_return std::unexpected(request.error());
  auto reply = co_await answer_request(std::move(*request), std::move(backend), clock, watch);
  auto encoded = rpc::encode_response(reply);
  if (!encoded) co_return std::unexpected(encoded.error());
  co_return co_await rpc::write_mp_frame(stream, *encoded);
}

template <class S>
asio::awaitable<void> serve_connection_into(S& stream, ByteSpan key, RpcBackend backend,
                                            std::atomic<bool>* handshaking, rpc::StepDeadline& steps,
                                            platform::Instant rest, const platform::Clock& clock,
                                            std::optional<std::expected<void, rpc::RpcError>>& out) {
  out.emplace(co_await serve_connection(stream, key, std::move(backend), handshaking, steps, rest, clock));
}

// One connection within its limits: the handshake within `kHandshakeLimit` and, when `whole` is
// given, all of it within `whole`. One watchdog keeps both.
template <class S>
asio::awaitable<std::expected<void, rpc::RpcError>> serve_bounded(S& stream, ByteSpan key, RpcBackend backend,
                                                             std::atomic<bool>* handshaking,
                                                             std::optional<platform::Duration> whole,
                                                             const platform::Clock& clock) {
  const platform::Instant start = clock.now();
  const platform::Instant rest = whole ? platform::saturating_add(start, *whole) : platform::Instant::max();
  rpc::StepDeadline steps(clock);
  steps.begin_until(std::min(platform::saturating_add(start, kHandshakeLimit), rest), "handshake timeout");
  std::optional<std::expected<void, rpc::RpcError>> out;
  (void)co_await rpc::run_within_steps(
      serve_connection_into(stream, key, std::move(backend), handshaking, steps, rest, clock, out), steps);
  if (out) co_return std::move(*out);
  co_return std::unexpected(rpc::RpcError::timed_out(steps.name()));
}

}  // namespace

asio::awaitable<std::expected<void, rpc::RpcError>> handle_rpc_client(platform::TcpStream& stream, ByteSpan key,
                                                                 RpcBackend backend, const platform::Clock& clock) {
  co_return co_await serve_bounded(stream, key, std::move(backend), nullptr, std::nullopt, clock);
}

asio::awaitable<std::expected<void, rpc::RpcError>> handle_rpc_client(platform::UnixStream& stream, ByteSpan key,
                                                                 RpcBackend backend, const platform::Clock& clock) {
  co_return co_await serve_bounded(stream, key, std::move(backend), nullptr, std::nullopt, clock);
}

// --- binding ------------------------------------------------------------------------------------

asio::awaitable<std::expected<platform::UnixListener, platform::IoError>> bind_unix_rpc_listener(std::string name) {
  // The same rule as the shared-instance packet socket: an abstract name goes to the system with
  // its exact length; at a path only a socket nobody accepts on is cleared.
  auto listener = co_await interface::local::bind_unix_listener(std::move(name));
  co_return listener;
}

std::string display_socket_path(std::string_view name) { return interface::local::display_socket_path(name); }

// --- the accept loop ----------------------------------------------------------------------------

namespace {

// What a connection task shares with the accept loop: whether its client is still in the
// handshake (the task clears it), the deadline of its current step and the routing actor's answer
// limit while a query waits. The task runs on the loop's strand, so the loop may read the
// deadlines the task moves on; it keeps them for the task (aborting the task once its step has run
// out, telling the query once its answer is late), so a connection costs no timer of its own. A
// step's deadline only ever moves later; an answer limit that comes before the loop's timer wakes
// the loop.
struct ConnectionShare {
  ConnectionShare(const platform::Clock& clock, std::shared_ptr<LoopWake> wake)
      : steps(clock), answer(std::move(wake)) {}
  std::atomic<bool> handshaking{true};
  rpc::StepDeadline steps;
  platform::Instant rest = platform::Instant::max();
  AnswerWatch answer;

  platform::Instant next_deadline() const { return std::min(steps.deadline(), answer.due); }
};

template <class S>
asio::awaitable<void> connection_task(S stream, platform::DescriptorBudget::Place place, crypto::SecretBytes key,
                                      RpcBackend backend, std::shared_ptr<ConnectionShare> share,
                                      const platform::Clock& clock) {
  const platform::DescriptorBudget::Place held(std::move(place));  // freed as the stream closes
  // Whatever the outcome, nothing is logged and nothing more is written: the client sees the
  // connection close.
  (void)co_await serve_connection(stream, key.span(), std::move(backend), &share->handshaking, share->steps,
                                  share->rest, clock, &share->answer);
}

// One running connection task, what it shares with the loop, whether the loop has aborted it for
// a passed deadline, and the local process at the other end when the system says.
struct Connection {
  platform::JoinHandle<void> task;
  std::shared_ptr<ConnectionShare> share;
  std::optional<std::int32_t> peer;
  bool cut = false;
};

// One full server fits the control plane's share of the descriptor budget.
static_assert(platform::kControlShare == kMaxConnections);

template <class S>
std::optional<std::int32_t> peer_process_of(const S& stream) {
  if constexpr (std::is_same_v<S, platform::UnixStream>) {
    return stream.peer_process();
  } else {
    return std::nullopt;  // every loopback client counts as one
  }
}

// The connection to close when a new one from `newcomer` finds the server full: the oldest still
// in its handshake of the peer that holds the most connections (the newcomer counted with its
// own), so a process opening connections by the hundred displaces its own, never a key holder's
// handshake under way; the oldest of all when the peers cannot be told apart. None when every
// connection is past its handshake.
std::vector<Connection>::iterator eviction_candidate(std::vector<Connection>& connections,
                                                      std::optional<std::int32_t> newcomer) {
  auto best = connections.end();
  std::size_t best_held = 0;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (!it->share->handshaking.load(std::memory_order_acquire) || it->task.is_finished()) continue;
    std::size_t held = it->peer == newcomer ? 1 : 0;
    for (const auto& c : connections) held += c.peer == it->peer ? 1 : 0;
    // In accept order: a later connection of the same holder never wins over its oldest.
    if (best == connections.end() || held > best_held) {
      best = it;
      best_held = held;
    }
  }
  return best;
}

// What the accept loop and its acceptor share. Both run on the loop's strand and take turns, so
// neither locks: the acceptor starts connections, the loop keeps their deadlines.
struct AcceptState {
  AcceptState(RpcBackend b, crypto::SecretBytes k, platform::ShutdownSignal s, std::string_view server_kind,
              const platform::Clock& c, platform::Strand st, platform::Runtime& rt)
      : backend(std::move(b)), key(std::move(k)), shutdown(std::move(s)), kind(server_kind), clock(&c),
        strand(std::move(st)), runtime(&rt) {}
  RpcBackend backend;
  crypto::SecretBytes key;
  platform::ShutdownSignal shutdown;
  std::string_view kind;  // "RPC" or "Unix RPC", for the warnings
  const platform::Clock* clock;
  platform::Strand strand;
  platform::Runtime* runtime;
  // In accept order, so the first one still in its handshake is the oldest. Finished tasks are
  // dropped before every count and on every wake of the loop.
  std::vector<Connection> connections;
  // Connections that found every slot taken; local programs can open them at will, so the warning
  // is thinned.
  std::uint64_t crowded = 0;
  // The loop's timer; a new connection due before it wakes the loop.
  std::shared_ptr<LoopWake> wake = std::make_shared<LoopWake>();
  // Set as the loop unwinds. The acceptor may still run a turn before its abort lands (its wake-up
  // already queued): a connection it took then would have nobody to keep its limits or end it.
  bool closed = false;

  void reap() {
    std::erase_if(connections, [](const Connection& c) { return c.task.is_finished(); });
  }
};

// Takes one accepted connection: its place in the descriptor budget (or a place made by closing a
// connection still in its handshake), then its task, which writes the challenge before this
// returns.
template <class S>
asio::awaitable<void> admit(AcceptState& st, S stream) {
  st.reap();
  const std::optional<std::int32_t> from = peer_process_of(stream);
  // The control plane's own share of the process's descriptor budget: peers of the interface
  // servers cannot take it, so only the control connections themselves fill it.
  auto place = platform::DescriptorBudget::process().take(platform::DescriptorBudget::Claim::Control);
  if (st.connections.size() >= kMaxConnections || !place) {
    // A client that never answers the challenge must not hold a slot a key holder needs: one
    // still in its handshake makes room. Past the handshake, every client proved the key, and
    // the new connection is the one closed (its stream goes out of scope).
    ++st.crowded;
    auto victim = eviction_candidate(st.connections, from);
    const bool evict = victim != st.connections.end();
    if (interface::worth_warning(st.crowded)) {
      log::warn(std::string(st.kind) + (evict ? " server full: closed the oldest connection still in its handshake"
                                              : " server full: every connection is past its handshake, new "
                                                "connection closed"),
                {{"connections", st.connections.size()}, {"times", st.crowded}});
    }
    if (!evict) {
      // A listener with a backlog accepts without waiting: a flood of refused connections would
      // otherwise hold the strand, and with it the loop's cuts, until the backlog ran dry.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return;
    }
    platform::JoinHandle<void> evicted = std::move(victim->task);
    st.connections.erase(victim);
    evicted.abort();
    (void)co_await evicted.join();
    if (st.closed || st.shutdown.is_triggered()) co_return;
    if (!place) place = platform::DescriptorBudget::process().take(platform::DescriptorBudget::Claim::Control);
    if (!place) co_return;
  }
  if constexpr (std::is_same_v<S, platform::TcpStream>) {
    auto peer = stream.peer_addr();
    log::debug("RPC connection from " + (peer ? peer->to_string() : std::string("unknown peer")));
  } else {
    log::debug("Unix RPC connection accepted");
  }
  const platform::Clock& clock = *st.clock;
  auto share = std::make_shared<ConnectionShare>(clock, st.wake);
  const platform::Instant begun = clock.now();
  share->rest = platform::saturating_add(begun, kConnectionLimit);
  share->steps.begin_until(std::min(platform::saturating_add(begun, kHandshakeLimit), share->rest),
                           "handshake timeout");
  const platform::Instant due = share->steps.deadline();
  auto task = st.runtime->spawn_on(
      st.strand, connection_task<S>(std::move(stream), std::move(*place), st.key.clone(), st.backend, share, clock));
  st.connections.push_back(Connection{std::move(task), std::move(share), from});
  st.wake->due_at(due);
}

// The listener's connections, each started in the turn that accepted it: no hand-over to another
// task, so a connection costs no wake-up of the loop. After a failed accept it pauses: a
// connection that cannot be taken (no descriptors left) stays queued and would fail every retry at
// once, spinning the loop.
template <class L, class S>
asio::awaitable<void> accept_connections(L listener, std::shared_ptr<AcceptState> st) {
  for (;;) {
    auto accepted = co_await listener.accept();
    if (!accepted) {
      log::warn(std::string(st->kind) + " accept error: " + accepted.error().message());
      co_await platform::sleep(kAcceptErrorPause, *st->clock);
      continue;
    }
    // Shutdown comes first: a connection that arrives with it is closed unanswered.
    if (st->closed || st->shutdown.is_triggered()) co_return;
    co_await admit(*st, std::move(*accepted));
  }
}

// `kind` names the server in its warnings: "RPC" or "Unix RPC".
template <class L, class S>
asio::awaitable<void> accept_loop(L listener, RpcBackend backend, crypto::SecretBytes key,
                                  platform::ShutdownSignal shutdown, std::string_view kind,
                                  const platform::Clock& clock) {
  // The acceptor and the connection tasks run on this loop's strand. Every hand-over between them
  // then stays on the thread that makes it instead of waking another one. Their work between waits
  // is short: the one long wait, the routing actor's answer, yields. Off a strand, the loop moves
  // to one of its own first.
  const auto here = co_await asio::this_coro::executor;
  const platform::Strand* strand = here.template target<platform::Strand>();
  platform::Runtime* runtime = platform::Runtime::current();
  if (strand == nullptr || runtime == nullptr) {
    auto moved = platform::spawn(
        accept_loop<L, S>(std::move(listener), std::move(backend), std::move(key), std::move(shutdown), kind, clock));
    struct AbortMovedOnUnwind {
      platform::JoinHandle<void>& task;
      ~AbortMovedOnUnwind() { task.abort(); }
    } abort_moved{moved};
    (void)co_await moved.join();
    co_return;
  }
  auto st = std::make_shared<AcceptState>(std::move(backend), std::move(key), shutdown, kind, clock, *strand,
                                          *runtime);
  auto acceptor = runtime->spawn_on(*strand, accept_connections<L, S>(std::move(listener), st));
  // Should this loop itself be aborted, its tasks (which hold the listener and the clock) must
  // not live on detached.
  struct AbortOnUnwind {
    platform::JoinHandle<void>& acceptor;
    AcceptState& st;
    ~AbortOnUnwind() {
      st.closed = true;
      acceptor.abort();
      for (auto& c : st.connections) c.task.abort();
    }
  } abort_on_unwind{acceptor, *st};

  // The earliest deadline of the connections not cut yet.
  auto next_deadline = [&st] {
    platform::Instant due = platform::Instant::max();
    for (const auto& c : st->connections)
      if (!c.cut && !c.task.is_finished()) due = std::min(due, c.share->next_deadline());
    return due;
  };

  enum class Next { Shutdown, AcceptorEnded, Rearm, Deadline };
  for (;;) {
    // Fixed order: shutdown first, then the end of the acceptor, then an earlier deadline, then the
    // one waited for. With no deadline to keep, no timer is armed.
    const platform::Instant due = next_deadline();
    st->wake->watching = due;
    (void)st->wake->rearm.try_take();  // a permit from before this count is moot
    auto shut = [](std::monostate) { return Next::Shutdown; };
    auto ended = [](platform::JoinResult<void>) { return Next::AcceptorEnded; };
    auto rearm = [](std::monostate) { return Next::Rearm; };
    Next next = Next::Shutdown;
    if (due == platform::Instant::max()) {
      next = co_await platform::select(platform::on(shutdown, shut), platform::on(acceptor, ended),
                                       platform::on(st->wake->rearm, rearm));
    } else {
      platform::Sleep limit(due, clock);
      next = co_await platform::select(platform::on(shutdown, shut), platform::on(acceptor, ended),
                                       platform::on(st->wake->rearm, rearm),
                                       platform::on(limit, [](std::monostate) { return Next::Deadline; }));
    }
    if (next == Next::Shutdown || next == Next::AcceptorEnded) break;
    st->reap();
    if (next == Next::Deadline) {
      // Tell every query whose answer is late, and cut every connection whose step has run out
      // of time; that one ends as an aborted task would (its stream closes), and is dropped at the
      // next count.
      const platform::Instant now = clock.now();
      for (auto& c : st->connections) {
        if (c.cut) continue;
        if (c.share->answer.due <= now) {
          c.share->answer.due = platform::Instant::max();
          c.share->answer.late.notify_one();
        }
        if (c.share->steps.deadline() > now) continue;
        c.cut = true;
        c.task.abort();
      }
    }
  }

  acceptor.abort();
  (void)co_await acceptor.join();
  for (auto& c : st->connections) c.task.abort();
  for (auto& c : st->connections) (void)co_await c.task.join();
  // The key is zeroed as the shared state goes; the listener closed with the acceptor task.
}

}  // namespace

asio::awaitable<std::expected<void, rpc::RpcError>> run_rpc_server_with_listener(platform::TcpListener listener,
                                                                            RpcBackend backend, crypto::SecretBytes key,
                                                                            platform::ShutdownSignal shutdown,
                                                                            const platform::Clock& clock) {
  auto local = listener.local_addr();
  if (!local) co_return std::unexpected(rpc::RpcError::io(local.error()));
  log::info("RPC server listening on 127.0.0.1:" + std::to_string(local->port()));
  co_await accept_loop<platform::TcpListener, platform::TcpStream>(std::move(listener), std::move(backend),
                                                                   std::move(key), std::move(shutdown),
                                                                   "RPC", clock);
  co_return std::expected<void, rpc::RpcError>();
}

asio::awaitable<std::expected<void, rpc::RpcError>> run_unix_rpc_server_with_listener(
    platform::UnixListener listener, std::string display_name, RpcBackend backend, crypto::SecretBytes key,
    platform::ShutdownSignal shutdown, const platform::Clock& clock) {
  log::info("RPC server listening on " + display_name);
  co_await accept_loop<platform::UnixListener, platform::UnixStream>(std::move(listener), std::move(backend),
                                                                     std::move(key), std::move(shutdown),
                                                                     "Unix RPC", clock);
  co_return std::expected<void, rpc::RpcError>();
}

asio::awaitable<std::expected<void, rpc::RpcError>> serve_rpc_port(std::uint16_t port, RpcBackend backend,
                                                              crypto::SecretBytes key,
                                                              platform::ShutdownSignal shutdown,
                                                              const platform::Clock& clock) {
  auto listener = co_await platform::TcpListener::bind(rpc::control_address(port));
  if (!listener) co_return std::unexpected(rpc::RpcError::io(listener.error()));
  co_return co_await run_rpc_server_with_listener(std::move(*listener), std::move(backend), std::move(key),
                                                  std::move(shutdown), clock);
}

asio::awaitable<std::expected<void, rpc::RpcError>> serve_unix_rpc(std::string name, RpcBackend backend,
                                                              crypto::SecretBytes key,
                                                              platform::ShutdownSignal shutdown,
                                                              const platform::Clock& clock) {
  auto listener = co_await bind_unix_rpc_listener(name);
  if (!listener) co_return std::unexpected(rpc::RpcError::io(listener.error()));
  co_return co_await run_unix_rpc_server_with_listener(std::move(*listener), display_socket_path(name),
                                                       std::move(backend), std::move(key), std::move(shutdown),
                                                       clock);
}

}  // namespace cvn::control::rpc_server
