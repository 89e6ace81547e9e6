/*
 * Takes the daemon from its arguments to its exit status. run_daemon prepares storage and config,
 * starts the network stack, builds the runner, subscribes it to announces and loads saved state;
 * startup announces, an optional one-shot send, the main loop and the shutdown sequence follow in
 * that order. One shutdown signal is shared by the stack, the startup waits, the send and the
 * loop, so a stop during startup reaches whichever is running. Fatal startup errors end the
 * process on the spot through end_process, while an ordinary run returns 0.
 */
#include "epistra/daemon/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "cvn/node/handle.hpp"
#include "cvn/node/lifecycle.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/stack/discovery_subscription.hpp"
#include "cvn/stack/startup.hpp"
#include "epistra/daemon/main_loop.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/send.hpp"
#include "epistra/daemon/shutdown.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/discovery_stamper.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using cvn::platform::on;
using cvn::transport::TransportMessage;
using cvn::transport::TransportQuery;
using cvn::transport::TransportQueryResponse;

// std::_Exit runs no destructors and no atexit handlers, and need not flush open streams, so C++
// and C output is flushed by hand first. Whatever the caller still holds, such as the runner or
// the stack, is not released.
void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

asio::awaitable<void> enable_network_discovery(const cvn::node::CorvaneHandle& handle,
                                               std::shared_ptr<message::EpistraDiscoveryStamper> stamper) {
  co_await cvn::stack::enable_on_network_discovery(handle, std::move(stamper));
}

namespace {

// Retry covers a timeout, a dropped reply, an answer of another kind and a list with no interface
// online. Stop means a shutdown or a transport queue that gave no slot.
enum class AttemptEnd { Stop, Announce, Retry };

// One query for the interface statistics, each wait raced against the shutdown signal.
asio::awaitable<AttemptEnd> interface_online_attempt(cvn::transport::TransportMessageSender& transport,
                                                     cvn::platform::ShutdownSignal& shutdown,
                                                     const cvn::platform::Clock& clock) {
  auto [reply, answer] = cvn::platform::oneshot::channel<TransportQueryResponse>();
  // The reply sender can be used once, so it waits here and is moved into the query only when a
  // slot has been granted.
  std::optional<cvn::platform::oneshot::Sender<TransportQueryResponse>> reply_slot(std::move(reply));
  cvn::platform::Selector select(cvn::platform::SelectOrder::RandomStart);
  for (;;) {
    auto slot = transport.free_slot();
    // False means shutdown or a failed reservation and ends the attempt; true means the query has
    // been handed to the transport.
    auto placed = co_await select(
        on(shutdown, [](std::monostate) { return std::optional<bool>(false); }),
        on(slot, [&](std::expected<cvn::platform::mpsc::Permit<TransportMessage>, cvn::platform::ReserveError> permit) {
          if (!permit) return std::optional<bool>(false);
          permit->send(TransportMessage::Rpc{TransportQuery(TransportQuery::GetInterfaceStats{}), std::move(*reply_slot)});
          return std::optional<bool>(true);
        }));
    if (!placed) continue;
    if (!*placed) co_return AttemptEnd::Stop;
    break;
  }
  // The limit starts once the query is placed, so time spent waiting for a free slot does not
  // count against the answer.
  auto limit = cvn::platform::Sleep::after(kStartupAnnounceAttemptTime, clock);
  auto outcome = co_await select(
      on(shutdown, [](std::monostate) { return AttemptEnd::Stop; }),
      on(limit, [](std::monostate) { return AttemptEnd::Retry; }),
      on(answer, [](std::expected<TransportQueryResponse, cvn::platform::oneshot::RecvError> got) {
        if (!got) return AttemptEnd::Retry;
        const auto* stats = got->get_if<TransportQueryResponse::InterfaceStatList>();
        if (stats == nullptr) return AttemptEnd::Retry;
        for (const auto& entry : stats->entries) {
          if (entry.online) return AttemptEnd::Announce;
        }
        return AttemptEnd::Retry;
      }));
  co_return outcome;
}

// All or nothing: the runner gets both subscriptions or neither. Its earlier ones are closed
// first, so after a failure it has none.
asio::awaitable<std::expected<void, std::string>> install_subscriptions(EpistradRunner& runner,
                                                                        const cvn::node::CorvaneHandle& handle) {
  co_await runner.close_announce_subscriptions();
  std::vector<cvn::node::AnnounceSubscription> made;
  for (std::string_view name : {kDeliveryAspect, kPropagationAspect}) {
    auto subscription = co_await handle.subscribe_announces_with_capacity(std::string(name), true, 256);
    if (!subscription) {
      // A failure on the second name closes the first subscription, which the runner has not been
      // given yet.
      for (auto& open : made) (void)co_await open.close();
      co_return std::unexpected(subscription.error().message());
    }
    made.push_back(std::move(*subscription));
  }
  runner.install_announce_subscriptions(std::move(made));
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Tries until an announce goes out, the attempts run out or a stop arrives. Unless a shutdown was
// triggered, running out is not the end: one last announce is sent whatever the interfaces report,
// and its result is ignored.
asio::awaitable<void> send_startup_announce(EpistradRunner& runner, cvn::transport::TransportMessageSender transport,
                                            cvn::platform::ShutdownSignal shutdown, const cvn::platform::Clock& clock) {
  log::info("Waiting for interfaces to come online before announcing...");
  bool announced = false;
  bool online = false;
  for (int attempt = 0; attempt < kStartupAnnounceAttempts; ++attempt) {
    if (shutdown.is_triggered()) break;
    const auto started = clock.now();
    const AttemptEnd end = co_await interface_online_attempt(transport, shutdown, clock);
    if (end == AttemptEnd::Stop) break;
    if (end == AttemptEnd::Announce) {
      // Kept apart from `announced`: an interface may be online while the announce itself is
      // refused, and the closing warning about interfaces must not appear then.
      online = true;
      auto sent = co_await runner.send_announce();
      if (sent) {
        log::info("Startup announce sent (interface online)");
        announced = true;
        break;
      }
      // A restart within the wall second of the last announce (a crash and an at-once restart)
      // is refused until the wall time has moved on; a later attempt, a second apart, sends it.
      log::warn("Failed to send startup announce: " + sent.error());
    }
    // The main loop is not running yet, so control commands that arrive during these attempts are
    // handled here.
    runner.drain_control_commands();
    const auto spent = clock.now() - started;
    // Pads a quick attempt to the full attempt time, so fast refusals do not use up the attempts
    // at once. If that time were 1 s, an attempt that took 0.2 s would sleep 0.8 s, while one that
    // ran into the limit goes on directly.
    if (spent < kStartupAnnounceAttemptTime) {
      if (co_await sleep_or_shutdown(shutdown, kStartupAnnounceAttemptTime - spent, clock)) break;
    }
  }
  // The signal decides, not the way the loop ended: an attempt can also stop because the transport
  // gave no slot, and that case still gets the last announce.
  if (shutdown.is_triggered()) {
    log::info("Startup announce cancelled by shutdown");
  } else if (!announced) {
    if (!online) log::warn("No online interface detected after 30s, announcing anyway");
    (void)co_await runner.send_announce();
  }
}

// Returns only with a running stack; a failed start ends the process here. `stopped_status` is the
// exit status used when the operator's stop cut the start short, and any other failure exits with
// 1.
asio::awaitable<cvn::node::CorvaneHandle> start_daemon_stack(const ConfigDirs& dirs,
                                                           cvn::platform::ShutdownSignal shutdown,
                                                           cvn::platform::ShutdownSignal signalled,
                                                           int stopped_status) {
  cvn::stack::RuntimeInputs inputs;
  inputs.config_dir = dirs.stack_dir;
  inputs.shutdown = shutdown;
  auto handle = co_await cvn::stack::init(std::move(inputs));
  if (!handle) {
    log::error("Failed to initialize Cvn: " + handle.error().debug());
    // A stack whose start was cut short by a stop the operator asked for has not failed; the
    // stack's own drain after a failure triggers `shutdown` but not `signalled`.
    end_process(signalled.is_triggered() ? stopped_status : 1);
  }
  log::info("Cvn initialized: mode=" + std::string(cvn::node::to_string(handle->instance_mode)) +
            ", interfaces=" + std::to_string(handle->interface_configs.size()));
  co_await enable_network_discovery(*handle, std::make_shared<message::EpistraDiscoveryStamper>());
  co_return std::move(*handle);
}

asio::awaitable<int> run_daemon(const Args& args, const ConfigDirs& dirs) {
  // Comes before the config is loaded, which reads from the same directory.
  if (auto ready = initialize_storage_namespace(dirs.daemon_dir); !ready) {
    log::error("Failed to establish private daemon storage namespace", {{"error", ready.error().message()}});
    end_process(1);
  }
  DaemonConfig config = load_daemon_config(dirs.daemon_dir);
  // The command line wins over the config file, but it can only switch the node on; leaving the
  // option out keeps the file's setting.
  if (args.propagation_node) config.enable_node = true;
  if (args.on_inbound) config.on_inbound = *args.on_inbound;
  log::info("EPISTRA Daemon starting");
  if (config.display_name) log::info("Display name: " + *config.display_name);
  if (config.enable_node) {
    log::info("Propagation node enabled (stamp_cost=" + std::to_string(config.propagation_stamp_cost) +
              ", max_peers=" + std::to_string(config.max_peers) + ", autopeer=" + (config.autopeer ? "true" : "false") +
              ")");
  }

  // SIGINT and SIGTERM each start the one orderly shutdown; later signals find it triggered.
  cvn::platform::ShutdownSignal shutdown;
  // Installed before the stack starts, so a signal during the start already leads to an orderly
  // stop.
  const auto stop = cvn::node::lifecycle::install_operator_stop(shutdown);  // kept, its notices unread

  auto handle = std::make_optional(co_await start_daemon_stack(dirs, shutdown, stop.signalled, 0));
  cvn::transport::TransportMessageSender transport = handle->transport;

  auto made = EpistradRunner::create(config, dirs.daemon_dir, transport, handle->link_endpoint_dispatch);
  if (!made) {
    log::error("Failed to initialize EPISTRA daemon: " + made.error().message());
    end_process(1);
  }
  std::unique_ptr<EpistradRunner> runner = std::move(*made);

  if (auto installed = co_await install_subscriptions(*runner, *handle); !installed) {
    // A stop during startup can make subscribing fail as well; that counts as a normal end with
    // status 0, not as an error.
    if (stop.signalled.is_triggered()) {
      log::info("Startup announce cancelled by shutdown");
      co_return 0;
    }
    log::error("failed to install epistrad announce subscriptions", {{"error", installed.error()}});
    end_process(1);
  }
  runner->apply_config();
  const std::string storage = runner->paths().epistra_storage_dir.string();
  if (auto loaded = runner->router().load_state(storage); !loaded) {
    log::warn("Failed to load persisted router state: " + loaded.error().message());
    // The periodic checkpoint skips the router state while this is set, so a file that could not
    // be read is not overwritten with the fresh, empty state.
    runner->router_state_unread = true;
  } else {
    log::info("Loaded persisted router state from " + storage);
  }
  const auto ignored = load_hash_list(dirs.daemon_dir / "ignored");
  if (!ignored.empty()) log::info("Loaded " + std::to_string(ignored.size()) + " ignored destination(s) from ignored");
  for (const auto& hash : ignored) runner->router().ignore_destination(hash.bytes);
  const auto allowed = load_hash_list(dirs.daemon_dir / "allowed");
  if (!allowed.empty()) log::info("Loaded " + std::to_string(allowed.size()) + " allowed destination(s) from allowed");
  runner->allowed_list.insert(runner->allowed_list.end(), allowed.begin(), allowed.end());
  // Follows the ignored and allowed lists, so the refreshed state is built after both are in
  // place.
  runner->refresh_control_state();
  log::info("EPISTRA router initialized");

  if (config.announce_at_start) co_await send_startup_announce(*runner, transport, shutdown);
  const double now = cvn::platform::system_clock().now_f64();
  // Both times are set whether or not a startup announce went out.
  runner->last_delivery_announce = now;
  runner->last_node_announce = now;
  if (!shutdown.is_triggered() && config.enable_node && config.pn_announce_at_start) {
    runner->schedule_node_announce(now);
    runner->startup_node_announce = true;
    log::info("Startup propagation announce scheduled in 20s");
  }
  if (config.on_inbound) log::info("On-inbound command: " + *config.on_inbound);

  // The one-shot send ends by triggering the signal: the loop then only runs the shutdown. The
  // process ends with the send's status without releasing the runner or the stack.
  std::optional<std::int32_t> send_status;
  // A stop that came before this point skips the send; the status then stays empty and the process
  // ends with 0.
  if (args.send && !shutdown.is_triggered()) send_status = co_await run_one_shot_send(args, *runner, shutdown);
  co_await run_main_loop(*runner, shutdown);
  // Runs before either exit below, so a one-shot send gets the same orderly shutdown as a daemon
  // run.
  co_await run_shutdown_sequence(*runner, send_status);
  if (send_status) end_process(*send_status);
  // The runner goes first, while `handle` is still alive, because it was built on the handle's
  // transport and link dispatch.
  runner.reset();
  (void)stop;
  co_return 0;
}

}  // namespace epistra::daemon
