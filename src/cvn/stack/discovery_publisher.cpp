// The discovery publisher's task: destination registration raced against shutdown, the tick
// loop (registration of interfaces as they come online, the announcer's prepare on the blocking
// pool, dispatch and commit), and its start.
#include "cvn/stack/discovery_publisher.hpp"

#include "cvn/linkengine/destination_runtime.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/stack/blackhole.hpp"
#include "cvn/transport/announce_dispatch.hpp"
#include "cvn/transport/discovery/announcer.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace cvn::stack {

namespace discovery_publisher_impl {

namespace slog = platform::log;
using transport::AnnounceDispatchResult;
using transport::discovery::Announcer;
using transport::discovery::PreparedAnnounce;

std::string_view dispatch_result_name(AnnounceDispatchResult result) {
  switch (result) {
    case AnnounceDispatchResult::Admitted:
      return "Admitted";
    case AnnounceDispatchResult::Expired:
      return "Expired";
    case AnnounceDispatchResult::NoEligibleInterface:
      return "NoEligibleInterface";
    case AnnounceDispatchResult::Invalid:
      return "Invalid";
  }
  // The switch has no default, so a value outside the listed ones ends here instead of running off
  // the end of the function.
  return "Unknown";
}

// One interface's announce on its way through the actor.
struct Publication {
  // Kept whole until the actor admits the announce, so a refused or lost attempt can be repeated
  // from the same data.
  PreparedAnnounce prepared;
  // Set while a reply is awaited; empty means that publish may dispatch again.
  std::optional<platform::oneshot::Receiver<AnnounceDispatchResult>> pending;
  // Earliest time of the next dispatch. Only a failed packet build pushes it back; a refusal by
  // the actor does not.
  platform::Instant next_attempt{};
  std::optional<AnnounceDispatchResult> last_result;
  // Set on admission; tick removes the entry after its pass over the interfaces.
  bool done = false;
};

// The three references borrow from the frame of run_discovery_publisher, so the loop must not
// outlive it.
struct PublisherLoop {
  const node::CorvaneHandle& handle;
  const std::vector<node::LocalDiscoveryInterface>& interfaces;
  const identity::Identity& discovery_identity;
  std::shared_ptr<Announcer> announcer;
  transport::Encoded::Encryptor encryptor;
  // Ids are never taken out, so an interface that goes offline and returns is not registered with
  // the announcer a second time.
  std::set<std::uint64_t> registered;
  // Keyed by interface id, which limits each interface to one publication at a time.
  std::map<std::uint64_t, Publication> publications;
  platform::Instant next_prepare{};

  // An interface without an online flag counts as online.
  static bool is_online(const node::LocalDiscoveryInterface& local) { return !local.online || local.online->load(); }

  asio::awaitable<void> tick(platform::Instant now) {
    const platform::Clock& clock = *handle.clock;
    const wire::IdentityHash transport_id = handle.identity->hash();
    for (const node::LocalDiscoveryInterface& local : interfaces) {
      if (!is_online(local) || registered.contains(local.interface_id)) continue;
      registered.insert(local.interface_id);
      announcer->register_(local.interface_id, transport_id, local.config);
      // Pulls the next prepare forward to this tick, so a newly registered interface does not wait
      // out the rest of the gap.
      next_prepare = now;
    }

    if (now >= next_prepare) {
      // The stamp search may hold its thread for long; it runs on the blocking pool and this task
      // waits for it, handling nothing else meanwhile.
      const double wall = clock.now_f64();
      // The job captures copies, including a shared pointer to the announcer, so it depends on
      // nothing in this coroutine's frame.
      auto job = platform::Runtime::current()->spawn_blocking(
          [announcer = announcer, encryptor = encryptor, wall] { return announcer->prepare(encryptor, wall); });
      auto prepared = co_await job.join();
      if (prepared) {
        for (PreparedAnnounce& announce : prepared->announces) {
          const std::uint64_t id = announce.interface_id;
          // A publication still on its way wins over a newly prepared one, which is dropped;
          // replacing it would lose the reply being awaited.
          if (publications.contains(id)) continue;
          publications.emplace(id, Publication{.prepared = std::move(announce),
                                               .pending = std::nullopt,
                                               .next_attempt = now,
                                               .last_result = std::nullopt,
                                               .done = false});
        }
      }
      // Counted from the start of the tick, and set even when the job failed, so a failure waits
      // for the same gap as a success.
      next_prepare = platform::saturating_add(now, kDiscoveryPrepareGap);
    }

    // Goes through the interfaces rather than the publications because the online flag is held
    // there.
    for (const node::LocalDiscoveryInterface& local : interfaces) {
      auto it = publications.find(local.interface_id);
      if (it == publications.end()) continue;
      publish(it->second, is_online(local), now);
    }
    // Erased only here, since publish works through a reference into the map and can do no more
    // than mark its entry.
    std::erase_if(publications, [](const auto& entry) { return entry.second.done; });
  }

  // Moves one publication a step without waiting: it first looks at an outstanding reply, then
  // dispatches if none is left. A refusal or a closed channel falls through to the second part, so
  // a retry can go out in the same call.
  void publish(Publication& publication, bool online, platform::Instant now) {
    const platform::Clock& clock = *handle.clock;
    if (publication.pending) {
      auto answer = publication.pending->try_recv();
      // The commit is tied to the actor's Admitted answer, not to the dispatch, so the announcer
      // is not told of an announce that was refused or lost.
      if (answer && *answer == AnnounceDispatchResult::Admitted) {
        (void)announcer->commit(publication.prepared, clock.now_f64());
        publication.done = true;
        return;
      }
      if (answer) {
        // Logs only when the answer changes: five NoEligibleInterface answers in a row give one
        // line. The first refusal is logged because an empty optional equals no result.
        if (publication.last_result != *answer) {
          slog::debug("discovery publication not admitted",
                      {{"interface_id", publication.prepared.interface_id}, {"result", dispatch_result_name(*answer)}});
        }
        publication.last_result = *answer;
        publication.pending.reset();
      } else if (answer.error() == platform::oneshot::TryRecvError::Closed) {
        publication.pending.reset();
      } else {
        // No answer yet: an interface gone offline gives up its reply; the announce stays.
        if (!online) publication.pending.reset();
        return;
      }
    }
    if (!online || now < publication.next_attempt) return;
    // The packet is built afresh for each attempt, since dispatch consumes it; app_data is copied,
    // so the publication keeps its own for the next try.
    auto packet = build_announce_packet(discovery_identity, kDiscoveryDestinationName, publication.prepared.app_data);
    if (!packet) {
      slog::warn("failed to build discovery announce", {{"error", packet.error()}});
      // Without this delay a build that keeps failing would be repeated, with its warning, on each
      // tick.
      publication.next_attempt = platform::saturating_add(now, kDiscoveryBuildRetry);
      return;
    }
    auto reply = handle.announce_dispatch.try_dispatch(std::move(*packet), std::nullopt, kDiscoveryDispatchDeadline, clock);
    // If the dispatch was not accepted, pending stays empty and the next tick simply tries again.
    if (reply) publication.pending = std::move(*reply);
  }
};

}  // namespace discovery_publisher_impl

transport::Encoded::Encryptor discovery_encryptor(std::shared_ptr<const identity::Identity> network_identity) {
  // The closure shares ownership of the identity, so it stays usable in the blocking job. A
  // missing identity and a failed encryption both give nothing.
  return [network_identity = std::move(network_identity)](ByteSpan plain) -> std::optional<Bytes> {
    if (!network_identity) return std::nullopt;
    auto sealed = network_identity->encrypt(plain);
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  };
}

asio::awaitable<void> run_discovery_publisher(node::CorvaneHandle handle,
                                              std::vector<node::LocalDiscoveryInterface> interfaces,
                                              std::shared_ptr<const transport::DiscoveryStamper> stamper) {
  namespace impl = discovery_publisher_impl;
  using linkengine::RegisteredDestination;
  const platform::Clock& clock = *handle.clock;
  // Announces are signed by the network identity when there is one, otherwise by the node's own.
  // The node's identity is required in both cases, because tick takes the transport id from it.
  const std::shared_ptr<const identity::Identity> discovery_identity =
      handle.network_identity ? handle.network_identity : handle.identity;
  if (!discovery_identity || !handle.identity) co_return;

  linkengine::DestinationRuntimeOptions options;
  options.event_capacity = 32;
  options.accepts_links = false;
  // Runs as a task of its own so that it can be aborted if shutdown comes first. It gets a clone
  // of the identity, as the original is still needed to sign announces.
  auto registration = platform::spawn(RegisteredDestination::register_(
      handle.transport, discovery_identity->clone(), std::string(kDiscoveryDestinationName), std::move(options), clock));
  platform::ShutdownSignal shutdown = handle.shutdown;
  platform::Selector race(platform::SelectOrder::RandomStart);
  auto won = co_await race(shutdown, registration);
  if (won.index() == 0) {
    registration.abort();
    co_return;
  }
  auto joined = std::get<1>(std::move(won));
  // Two layers can fail: this test covers the task itself, the next one the registration it
  // carried out.
  if (!joined) {
    impl::slog::warn("failed to register discovery destination", {{"error", joined.error().message()}});
    co_return;
  }
  if (!*joined) {
    impl::slog::warn("failed to register discovery destination", {{"error", joined->error().message()}});
    co_return;
  }
  RegisteredDestination destination = std::move(**joined);

  impl::PublisherLoop loop{
      .handle = handle,
      .interfaces = interfaces,
      .discovery_identity = *discovery_identity,
      .announcer = std::make_shared<transport::discovery::Announcer>(std::move(stamper)),
      .encryptor = discovery_encryptor(handle.network_identity),
      .registered = {},
      .publications = {},
      .next_prepare = clock.now(),
  };
  // A tick can overrun its period while it waits for prepare, so the handling of missed ticks
  // matters here: Delay spaces the following ticks out rather than making up for lost ones in a
  // burst.
  platform::Interval ticks(kDiscoveryPublisherTick, platform::MissedTickBehavior::Delay, clock);
  auto actor_closed = handle.transport.closed_source();
  for (;;) {
    auto woke = co_await platform::select(shutdown, actor_closed, ticks);
    // Index 2 is the timer; shutdown and a closed actor channel both end the loop.
    if (woke.index() != 2) break;
    co_await loop.tick(clock.now());
  }
  // Drops the outstanding reply receivers before the destination is closed.
  loop.publications.clear();
  co_await RegisteredDestination::close(std::move(destination));
}

asio::awaitable<void> run_discovery_announcer(node::CorvaneHandle handle,
                                              std::vector<node::LocalDiscoveryInterface> interfaces,
                                              std::shared_ptr<const transport::DiscoveryStamper> stamper) {
  // The handle is copied, not moved, because it is read again below. Clearing the flag once the
  // publisher returns, for whatever reason, lets start_discovery_publishing start it again.
  co_await run_discovery_publisher(handle, std::move(interfaces), std::move(stamper));
  if (handle.discovery) {
    auto started = co_await handle.discovery->publisher_started.lock();
    *started = false;
  }
}

asio::awaitable<void> start_discovery_publishing(const node::CorvaneHandle& handle) {
  if (!handle.discovery) co_return;
  node::DiscoveryRuntime& discovery = *handle.discovery;
  std::vector<node::LocalDiscoveryInterface> interfaces;
  {
    auto locals = co_await discovery.local_interfaces.lock();
    // Copied under the lock, so the task works on a fixed list; interfaces added later are not
    // seen by a publisher already running.
    interfaces = *locals;
  }
  if (handle.instance_mode == node::InstanceMode::Client || interfaces.empty()) co_return;
  std::shared_ptr<const transport::DiscoveryStamper> stamper;
  {
    auto slot = co_await discovery.stamper.lock();
    stamper = *slot;
  }
  if (!stamper) co_return;
  {
    // The flag is tested and set under one lock, so concurrent calls start a single task. It comes
    // after the other checks, so an early return above never leaves it set with no task to clear
    // it.
    auto started = co_await discovery.publisher_started.lock();
    if (*started) co_return;
    *started = true;
  }
  platform::spawn(run_discovery_announcer(handle, std::move(interfaces), std::move(stamper))).detach();
}

}  // namespace cvn::stack
