/*
 * Attaches this process to a shared instance as its client and keeps the routing actor told
 * whether that peer is online. The adoption step registers the interface, reports the initial
 * state and waits for proof that the actor handled it, and only then starts a background monitor
 * that reports later changes. The online flag is shared with the interface handle, and the monitor
 * polls it. A failed attachment is rolled back to standalone mode; a rollback that runs out of
 * time shuts the runtime down.
 */
#include "cvn/control/shared_attachment.hpp"

#include <string>
#include <utility>
#include <vector>

#include "cvn/platform/log.hpp"
#include "cvn/platform/net.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/node/bootstrap.hpp"
#include "cvn/node/teardown.hpp"
#include "cvn/node/scoped_task.hpp"

namespace cvn::control {

namespace log = platform::log;
using transport::TransportMessage;

namespace shared_attachment {

using Report = std::expected<void, std::string_view>;

// Only the restored notice carries the interface id; for a lost connection the argument goes
// unused.
TransportMessage state_notice(std::uint64_t interface_id, bool online) {
  if (online) return TransportMessage::SharedConnectionRestored{interface_id};
  return TransportMessage::SharedConnectionLost{};
}

// The notice, then a query whose answer can only come once the actor has handled the notice (both
// travel the same bounded channel in order).
asio::awaitable<Report> notice_and_barrier(std::uint64_t interface_id, bool online,
                                           transport::InterfaceTransportSender sender) {
  TransportMessage notice = state_notice(interface_id, online);
  if (auto sent = co_await sender.send(std::move(notice)); !sent)
    co_return std::unexpected(std::string_view("transport closed before initial shared attachment"));
  auto [reply_tx, reply_rx] = platform::oneshot::channel<transport::TransportQueryResponse>();
  TransportMessage barrier = TransportMessage::Rpc{transport::TransportQuery::GetLinkCount{}, std::move(reply_tx)};
  if (auto sent = co_await sender.send(std::move(barrier)); !sent)
    co_return std::unexpected(std::string_view("transport closed before shared attachment barrier"));
  // The link count is discarded, since only its arrival matters. A reply channel that closes
  // without an answer is an error, so success is never reported for a notice the actor may not
  // have handled.
  if (auto answer = co_await reply_rx.recv(); !answer)
    co_return std::unexpected(std::string_view("transport closed during shared attachment barrier"));
  co_return Report();
}

// One limit covers both sends and the reply, so waiting for room in the channel uses up the same
// time. The outer result tells of the timeout, the inner one carries the barrier's own error.
asio::awaitable<Report> timed_notice_and_barrier(std::uint64_t interface_id, bool online,
                                                 transport::InterfaceTransportSender sender,
                                                 const platform::Clock& clock) {
  auto r = co_await platform::timeout(kSharedAttachmentBarrierLimit,
                                      notice_and_barrier(interface_id, online, std::move(sender)), clock);
  if (!r) co_return std::unexpected(std::string_view("shared attachment barrier timed out"));
  co_return *r;
}

// Samples the flag once per period and sends a notice only when it differs from the last one
// reported. A flag that goes from true to false and back between two ticks therefore produces no
// notice. The task ends on shutdown or when the channel no longer accepts a message.
asio::awaitable<void> peer_monitor(transport::InterfaceTransportSender sender, std::uint64_t interface_id,
                                   interface::SharedFlag online, bool last_reported, platform::ShutdownSignal shutdown,
                                   const platform::Clock& clock) {
  platform::Interval interval(kSharedPeerMonitorPeriod, platform::MissedTickBehavior::Burst, clock);
  platform::Selector selector(platform::SelectOrder::RandomStart);
  for (;;) {
    const bool ticked = co_await selector(platform::on(shutdown, [](std::monostate) { return false; }),
                                          platform::on(interval, [](platform::Instant) { return true; }));
    if (!ticked) co_return;
    const bool now_online = online->load();
    if (now_online == last_reported) continue;
    last_reported = now_online;
    TransportMessage notice = state_notice(interface_id, now_online);
    if (auto sent = co_await sender.send(std::move(notice)); !sent) co_return;
  }
}

}  // namespace shared_attachment

// True once a loopback connection opens within the limit; a refusal and a timeout both give false.
// No data is exchanged, so this shows that something accepts on the port, not what it is.
asio::awaitable<bool> detect_shared_tcp_server(std::uint16_t port, const platform::Clock& clock) {
  auto connected = co_await platform::timeout(kSharedTcpProbeLimit, platform::TcpStream::connect("127.0.0.1", port),
                                              clock);
  if (!connected || !*connected) co_return false;
  (*connected)->close();
  co_return true;
}

asio::awaitable<std::expected<void, std::string_view>> apply_initial_shared_peer_state(
    std::uint64_t interface_id, bool online, transport::InterfaceTransportSender sender,
    platform::ShutdownSignal shutdown, const platform::Clock& clock) {
  // An empty outer result means shutdown came first; otherwise the inner report is passed on
  // unchanged.
  auto report = co_await node::unless_first(
      shutdown, shared_attachment::timed_notice_and_barrier(interface_id, online, std::move(sender), clock));
  if (!report) co_return std::unexpected(std::string_view("runtime shut down during shared attachment"));
  co_return *report;
}

// `initial_online` must be the state already reported to the actor, because the monitor compares
// its first sample with it. The task is detached and keeps `clock` by reference, so the clock must
// outlive it.
void spawn_shared_peer_monitor(transport::InterfaceTransportSender sender, std::uint64_t interface_id,
                               interface::SharedFlag online, bool initial_online, platform::ShutdownSignal shutdown,
                               const platform::Clock& clock) {
  platform::spawn(shared_attachment::peer_monitor(std::move(sender), interface_id, std::move(online), initial_online,
                                                  std::move(shutdown), clock))
      .detach();
}

asio::awaitable<std::expected<node::InstanceMode, node::CorvaneError>> adopt_shared_instance_client(
    interface::InterfaceHandle handle, std::optional<std::uint64_t> forced_bitrate,
    std::optional<node::InterfaceSpawnPermit> permit, transport::TransportMessageSender transport,
    node::InterfaceControls controls, node::InterfaceRegistry registry, platform::ShutdownSignal shutdown,
    const platform::Clock& clock) {
  node::apply_forced_shared_instance_bitrate(handle, forced_bitrate);
  // Taken before the handle goes to the registration.
  transport::InterfaceTransportSender sender(handle.owner, transport, handle.interface_id);
  interface::SharedFlag online = handle.online;
  const std::uint64_t interface_id = handle.interface_id;

  node::SingleRegistrationSpec spec{
      node::SingleRegistrationSpec::WithRole{node::OwnedInterfaceHandle{std::move(handle), std::nullopt},
                                       node::RoleRegistrationParts{.role = transport::InterfaceRole::shared_instance_peer,
                                                             .kind = node::InterfaceKind::Standard,
                                                             .ingress_overrides = {},
                                                             .ifac_key = nullptr,
                                                             .ifac_size = 0,
                                                             .network_name = std::nullopt}},
      std::move(permit)};
  auto registered = co_await run_single_registration_worker(transport, controls, registry, std::move(spec));
  // Nothing was committed here, so there is nothing to roll back.
  if (!registered) {
    log::warn("failed to register shared-instance client", {{"error", registered.error().message()}});
    co_return node::InstanceMode::Standalone;
  }
  // Without a token there is no generation to watch or tear down, so a success that commits
  // nothing cannot be carried further.
  if (registered->empty()) {
    log::error("single registration committed no interface", {{"id", interface_id}});
    std::abort();
  }
  const node::CommittedInterfaceToken token = registered->front();
  // Read once, so that the first notice and the monitor's baseline agree. If this is true and the
  // flag drops during the barrier, the first tick sees false against true and sends the lost
  // notice.
  const bool initial_online = online->load();

  node::InterfaceRegistry::CancelRequestedSource retired(registry, {{token.id, token.generation}});
  // The attachment is abandoned if this exact id and generation is asked to cancel meanwhile. The
  // sender is copied because the monitor needs it afterwards.
  auto report = co_await unless_first(
      retired, apply_initial_shared_peer_state(interface_id, initial_online, sender, shutdown, clock));
  // Stands when retirement wins the race and leaves no report; a failed report replaces it below.
  std::string_view failure = "shared-instance registration owner retired";
  if (report) {
    if (*report) {
      spawn_shared_peer_monitor(std::move(sender), interface_id, std::move(online), initial_online,
                                std::move(shutdown), clock);
      co_return node::InstanceMode::Client;
    }
    failure = report->error();
  }
  log::warn("failed to attach shared-instance client to transport", {{"error", failure}});
  auto rolled_back = co_await platform::timeout(
      kSharedAttachmentRollbackLimit,
      teardown_interface_exact_transaction(token.id, token.generation, transport, controls, registry), clock);
  if (rolled_back) co_return node::InstanceMode::Standalone;
  // After a timeout the registration may still be partly in place, so the process does not carry
  // on as standalone. `shutdown` is still usable because it is moved from only on the success
  // path.
  shutdown.trigger();
  co_return std::unexpected(
      node::CorvaneError(node::CorvaneError::Interface{"shared-instance attachment rollback timed out; runtime shutting down"}));
}

}  // namespace cvn::control
