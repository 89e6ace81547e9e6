/*
 * Runs the transport's state as one coroutine that owns the path, link, reverse and blackhole
 * tables and handles one event at a time. Creation builds five bounded channels and hands out only
 * the main sender; the actor keeps both ends of the four side channels so that it can queue work
 * for itself. The run loop waits on the five receivers and a periodic tick until a shutdown
 * message arrives or the main channel closes. Main-channel messages first pass an admission check
 * that ties interface events to a live registration. Stored state has to be loaded before the loop
 * takes ownership of the actor.
 */
#include "cvn/transport/actor/actor.hpp"

#include "cvn/crypto/random.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/select.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/transport/constants.hpp"
#include "cvn/transport/transport.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace cvn::transport {

namespace log = platform::log;

namespace {

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> b{};
  crypto::fill_random(b);
  std::uint64_t v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

// A refused channel ends the process, so callers get a working pair and need no error path.
template <class T>
std::pair<platform::mpsc::Sender<T>, platform::mpsc::Receiver<T>> make_channel(std::size_t capacity) {
  auto ch = platform::mpsc::channel<T>(capacity);
  if (!ch) {
    log::error("transport actor channel refused", {{"capacity", capacity}, {"error", ch.error().message()}});
    std::abort();
  }
  return std::move(*ch);
}

// Bare interface events: only an interface's own stamped sender may deliver these.
bool is_interface_only(std::size_t index) {
  // Positions in the message variant, counted from 0 in declaration order. Inserting or moving an
  // alternative shifts them, so these numbers and kFirstUnstampedVariant have to be updated with
  // it.
  return index == 1 || index == 25 || index == 30 || index == 31;
}

constexpr std::size_t kFirstUnstampedVariant = 32;  // SynthesizeTunnel and everything after it

}  // namespace

namespace {

// One engine per thread, seeded from the crypto source on first use, so drawing needs no lock.
std::mt19937_64& rand_window_engine() {
  thread_local std::mt19937_64 rng(random_u64());
  return rng;
}

}  // namespace

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53 to get a value in
// [0, 1), then halves it. A shifted value of 2^52 gives 0.5 and so 0.25; the result stays below
// 0.5.
double rand_window() { return static_cast<double>(rand_window_engine()() >> 11) / 9007199254740992.0 * 0.5; }

// Reseeds the calling thread's engine only; other threads keep their own sequence.
void seed_rand_window(std::uint64_t seed) { rand_window_engine().seed(seed); }

// The latest emission time among the blobs, whatever their order, and 0 when there are none.
std::uint64_t path_timebase_from_random_blobs(std::span<const RandomBlob> blobs) {
  std::uint64_t newest = 0;
  for (const auto& blob : blobs) newest = std::max(newest, blob_emission_time(blob));
  return newest;
}

std::uint64_t path_timebase_of(const std::deque<RandomBlob>& blobs) {
  std::uint64_t newest = 0;
  for (const RandomBlob& blob : blobs) newest = std::max(newest, blob_emission_time(blob));
  return newest;
}

// Carries both ends of each channel from create_with_capacity to the constructor, which moves them
// into the actor's members.
struct TransportActor::Channels {
  std::pair<TransportMessageSender, platform::mpsc::Receiver<TransportMessage>> main;
  std::pair<platform::mpsc::Sender<AnnounceDispatchRequest>, platform::mpsc::Receiver<AnnounceDispatchRequest>>
      announce_dispatch;
  std::pair<platform::mpsc::Sender<PersistRequest>, platform::mpsc::Receiver<PersistRequest>> persist;
  std::pair<platform::mpsc::Sender<PathRecoveryRequest>, platform::mpsc::Receiver<PathRecoveryRequest>> recovery;
  std::pair<LinkEndpointDispatchSender, platform::mpsc::Receiver<LinkEndpointDispatchRequest>> endpoint;
};

TransportActor::Created TransportActor::create(const platform::Clock& clock) {
  return create_with_capacity(constants::kMainChannelCapacity, constants::kHashlistCapacity, clock);
}

TransportActor::Created TransportActor::create_with_capacity(std::size_t capacity, std::size_t hashlist_capacity,
                                                             const platform::Clock& clock) {
  Channels ch{make_channel<TransportMessage>(capacity),
              make_channel<AnnounceDispatchRequest>(constants::kAnnounceDispatchCapacity),
              make_channel<PersistRequest>(constants::kPersistTriggerCapacity),
              make_channel<PathRecoveryRequest>(constants::kPathRecoveryCapacity),
              make_channel<LinkEndpointDispatchRequest>(constants::kLinkEndpointDispatchCapacity)};
  // Moved out to the caller, and the constructor takes only the receiver. As the actor holds no
  // main sender, the main channel can close once the outside senders are gone, which ends run.
  TransportMessageSender sender = std::move(ch.main.first);
  std::unique_ptr<TransportActor> actor(new TransportActor(ch, hashlist_capacity, clock));
  return Created{std::move(actor), std::move(sender)};
}

// Empties `ch`, so a set of channels serves one actor. The clock is kept by address and must
// outlive the actor.
TransportActor::TransportActor(Channels& ch, std::size_t hashlist_capacity_, const platform::Clock& clock)
    : hashlist_capacity(hashlist_capacity_),
      path_table(clock),
      link_table(clock),
      reverse_table(clock),
      packet_hashlist(hashlist_capacity_),
      blackhole_table(clock),
      clock_(&clock),
      main_rx_(std::move(ch.main.second)),
      announce_dispatch_rx_(std::move(ch.announce_dispatch.second)),
      announce_dispatch_tx_(std::move(ch.announce_dispatch.first)),
      persist_rx_(std::move(ch.persist.second)),
      persist_tx_(std::move(ch.persist.first)),
      path_recovery_rx_(std::move(ch.recovery.second)),
      path_recovery_tx_(std::move(ch.recovery.first)),
      link_endpoint_dispatch_rx_(std::move(ch.endpoint.second)),
      link_endpoint_dispatch_tx_(std::move(ch.endpoint.first)) {}

TransportActor::~TransportActor() = default;

double TransportActor::now() const { return now_f64(*clock_); }

// The path is stored first because the two loads take no argument. Call it before run, which takes
// the actor away from its owner.
void TransportActor::initialize_storage(std::filesystem::path path) {
  storage_path = std::move(path);
  load_state();
  maybe_load_hashlist();
}

// The coroutine frame owns the actor, so `self` stays valid across each suspension. Handlers run
// one after another in this loop and need no lock among themselves.
asio::awaitable<void> TransportActor::run(std::unique_ptr<TransportActor> actor) {
  TransportActor& self = *actor;
  platform::Interval tick(constants::kTickPeriod, platform::MissedTickBehavior::Burst, *self.clock_);
  platform::Selector select(platform::SelectOrder::RandomStart);  // seeded by the runtime
  // Starting at true means that an actor active from the start gets no on_resume, while one
  // already inactive at its first tick saves its state there.
  bool remembered_active = true;
  enum class Step { Continue, Stop };
  // The actor keeps a sender of each side channel, so only the main channel can report closed.
  for (;;) {
    Step step = co_await select(
        platform::on(self.main_rx_,
                     [&](std::optional<TransportMessage> message) {
                       // An empty message means that the main channel has closed. It is tested
                       // first because the type check dereferences it, and it ends the actor just
                       // as a shutdown message does.
                       if (!message || message->is<TransportMessage::Shutdown>()) {
                         self.on_shutdown();
                         log::debug("transport actor stopped",
                                    {{"reason", message ? "shutdown message" : "main channel closed"}});
                         return Step::Stop;
                       }
                       self.handle_message(std::move(*message));
                       return Step::Continue;
                     }),
        platform::on(self.announce_dispatch_rx_,
                     [&](std::optional<AnnounceDispatchRequest> request) {
                       if (request) self.handle_announce_dispatch(std::move(*request));
                       return Step::Continue;
                     }),
        platform::on(self.persist_rx_,
                     [&](std::optional<PersistRequest> request) {
                       // The request is only a trigger; nothing in it is read.
                       if (request) self.save_state_async();
                       return Step::Continue;
                     }),
        platform::on(self.path_recovery_rx_,
                     [&](std::optional<PathRecoveryRequest> request) {
                       if (request) self.recover_local_link_path(std::move(*request));
                       return Step::Continue;
                     }),
        platform::on(self.link_endpoint_dispatch_rx_,
                     [&](std::optional<LinkEndpointDispatchRequest> request) {
                       if (request) self.handle_link_endpoint_dispatch(std::move(*request));
                       return Step::Continue;
                     }),
        platform::on(tick, [&](platform::Instant) {
          // The flag is looked at only on ticks, so a pause that begins and ends between two ticks
          // goes unnoticed.
          bool active = self.active_->load(std::memory_order_acquire);
          if (active != remembered_active) {
            if (active) {
              self.on_resume();
            } else {
              self.save_state_async();
            }
            // Remembered so that each change acts once, not on every later tick.
            remembered_active = active;
          }
          // Runs while inactive too, and after the change above has been dealt with.
          self.on_tick();
          return Step::Continue;
        }));
    if (step == Step::Stop) co_return;  // releases the message, stops the interval and drops the actor
  }
}

// Sorts messages by variant position. Those from kFirstUnstampedVariant on pass straight through,
// bare interface-only events are refused with a log line, and other plain messages pass. An
// InterfaceEvent has its stamp checked before its inner message is unwrapped and checked in turn.
void TransportActor::handle_message(TransportMessage message) {
  std::size_t index = message.index();
  if (index >= kFirstUnstampedVariant) {
    handle_admitted_message(std::move(message));
    return;
  }
  if (is_interface_only(index)) {
    log::debug("unowned interface event refused", {{"msg", message.name()}});
    return;
  }
  auto* ev = std::get_if<TransportMessage::InterfaceEvent>(&message.value);
  if (ev == nullptr) {
    handle_admitted_message(std::move(message));
    return;
  }
  // Stale or foreign events are dropped silently: an interface's tasks may outlive its registration.
  const auto& reg = ev->registration;
  // The null tests come first because the generation calls below go through `reg` and the inner
  // message is moved out through its pointer.
  if (reg == nullptr || ev->inner == nullptr || reg->is_closed()) return;
  std::uint64_t current = reg->current_generation();
  // A generation names one registration of an interface. An event stamped 3 that arrives when the
  // registration stands at 4 is dropped here.
  if (current != ev->generation) return;
  auto it = interfaces.find(ev->interface_id);
  if (it == interfaces.end()) return;
  // The table entry must agree as well: the same owner and the same generation, so an id that has
  // been reused does not let the former owner's events in.
  if (it->second.owner.owner_id() != ev->owner_id || it->second.generation() != current) return;

  // Only the inner message is moved from. `ev` still points into `message`, so its interface id
  // can be compared below.
  TransportMessage inner = std::move(*ev->inner);
  bool admitted = std::visit(
      [&](const auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, TransportMessage::Inbound>) {
          // The packet names its interface itself, so it must match the stamp; otherwise one
          // interface could deliver in another's name.
          return m.packet.interface_id == ev->interface_id;
        } else if constexpr (std::is_same_v<M, TransportMessage::Rpc> ||
                             std::is_same_v<M, TransportMessage::SharedConnectionLost>) {
          // Admitted on the stamp alone, with no inner id compared.
          return true;
        } else if constexpr (std::is_same_v<M, TransportMessage::DeregisterInterface> ||
                             std::is_same_v<M, TransportMessage::SharedConnectionRestored>) {
          return m.interface_id == ev->interface_id;
        } else {
          // Everything else is refused without a log line, a nested InterfaceEvent included. A new
          // alternative that interfaces may send has to be listed above.
          return false;
        }
      },
      inner.value);
  if (admitted) handle_admitted_message(std::move(inner));
}

// Replaces the shared set of blackholed identities with those in force at one instant, `t`, so
// that all entries are judged by the same time. Expired entries are left out of the snapshot but
// stay in the table.
void TransportActor::publish_blackhole_snapshot() {
  double t = now();
  std::unordered_set<wire::IdentityHash> in_force;
  for (const auto& [identity, entry] : blackhole_table.entries()) {
    if (entry.in_force(t)) in_force.insert(identity);
  }
  // Locked only for the swap, as the set is already built. `in_force` was declared before the lock
  // and is destroyed after it, so the old set is freed once the lock is released.
  std::unique_lock lock(blackhole_snapshot_->mu);
  blackhole_snapshot_->identities.swap(in_force);
}

}  // namespace cvn::transport
