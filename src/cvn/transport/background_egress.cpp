/*
 * Hands single announces from the actor to a slow interface's writer through a shared slot. The
 * writer registers its outbound queue, and the actor finds the same slot through a process-wide
 * registry that holds weak references. An offer marks the slot in flight; starting it moves the
 * packet out and reports the time, and the slot stays in flight until the started packet is
 * released. The offer, the generation and the in-flight flag change under the slot's mutex, while
 * a withdrawal sets an atomic flag that the next offer or start attempt notices.
 */
#include "cvn/transport/background_egress.hpp"

#include "cvn/transport/ifac.hpp"
#include "cvn/transport/pacing.hpp"
#include "cvn/wire/header.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace cvn::transport {

std::string_view to_string(BackgroundRegistrationError error) {
  switch (error) {
    case BackgroundRegistrationError::Capacity: return "Capacity";
    case BackgroundRegistrationError::Duplicate: return "Duplicate";
  }
  return "Capacity";
}

namespace background_egress {
namespace {

struct RegistryPair {
  platform::mpsc::WeakSender<SharedBytes> outbound;
  std::weak_ptr<Shared> slot;
  // A sender handle or a started packet also keeps the slot alive, so a pair can outlast its
  // receiver until those are gone.
  bool live() const { return !slot.expired() && outbound.is_live(); }
};

struct Registry {
  std::mutex mu;
  std::vector<RegistryPair> pairs;

  // Under `mu`.
  void remove_dead() {
    std::erase_if(pairs, [](const RegistryPair& p) { return !p.live(); });
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // process-wide, never destroyed: interface tasks may outlive statics
  return *r;
}

}  // namespace

std::optional<BackgroundAnnounceSender> lookup(const platform::mpsc::Sender<SharedBytes>& outbound) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.remove_dead();
  for (const RegistryPair& p : r.pairs) {
    if (!p.outbound.same_channel(outbound)) continue;
    // Slot owners let go without taking the registry mutex, so the last one may vanish after
    // remove_dead and lock() can still fail.
    if (auto slot = p.slot.lock()) return BackgroundAnnounceSender(std::move(slot));
    return std::nullopt;
  }
  return std::nullopt;
}

std::size_t registered_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.remove_dead();
  return r.pairs.size();
}

}  // namespace background_egress

std::expected<BackgroundAnnounceReceiver, BackgroundRegistrationError> BackgroundAnnounceReceiver::register_queue(
    const platform::mpsc::Sender<SharedBytes>& outbound) {
  auto& r = background_egress::registry();
  std::lock_guard lock(r.mu);
  // Dead pairs go first, so they neither count towards the capacity nor pass for a duplicate.
  r.remove_dead();
  for (const auto& p : r.pairs) {
    if (p.outbound.same_channel(outbound)) return std::unexpected(BackgroundRegistrationError::Duplicate);
  }
  if (r.pairs.size() >= kMaxBackgroundRegistrations) return std::unexpected(BackgroundRegistrationError::Capacity);
  auto shared = std::make_shared<background_egress::Shared>(outbound.downgrade());
  r.pairs.push_back({outbound.downgrade(), shared});
  return BackgroundAnnounceReceiver(std::move(shared));
}

bool BackgroundAnnounceReceiver::ordinary_is_empty() const {
  auto ordinary = shared_->ordinary.upgrade();
  // With every sender gone the queue is closed and the answer is no. Otherwise, with a
  // max_capacity of 64, one waiting packet leaves a capacity of 63 and the answer is no as well.
  if (!ordinary) return false;
  // Our own upgraded handle holds no slot, so every free slot counts.
  return ordinary->capacity() == ordinary->max_capacity();
}

std::optional<BackgroundPacket> BackgroundAnnounceReceiver::try_start(double now) {
  return try_start_when(now, {});
}

std::optional<BackgroundPacket> BackgroundAnnounceReceiver::try_start_when(double now,
                                                                           const std::function<bool()>& condition) {
  std::optional<background_egress::Offer> refused;  // dropped after the lock, closing its start report
  {
    std::lock_guard lock(shared_->mu);
    auto& state = shared_->state;
    if (!state.offer) return std::nullopt;
    background_egress::Offer& offer = *state.offer;
    // The finite test is needed because a NaN time fails the expiry comparison and would make an
    // old offer look fresh.
    const bool stale = !std::isfinite(now) || now >= offer.expires_at ||
                       offer.cancelled->load(std::memory_order_acquire) || offer.generation != state.generation ||
                       (offer.owner && !offer.owner->is_current());
    if (stale) {
      refused = std::move(state.offer);
      state.offer.reset();
      state.in_flight = false;
    } else {
      // Asked only after the staleness test, because DeviceReadyCondition uses up the ready signal
      // when it succeeds. It runs with the slot's mutex held, so it must not offer, start or
      // retire on the same slot.
      if (condition && !condition()) return std::nullopt;  // the offer stays, still in flight
      background_egress::Offer taken = std::move(*state.offer);
      state.offer.reset();
      (void)std::move(taken.started).send(now);
      return BackgroundPacket(std::move(taken.packet), shared_);
    }
  }
  return std::nullopt;
}

void BackgroundAnnounceReceiver::retire_generation() {
  std::optional<background_egress::Offer> retired;
  {
    std::lock_guard lock(shared_->mu);
    auto& state = shared_->state;
    ++state.generation;
    // A packet that has already started left no offer behind, so in_flight then stays set until
    // that packet is dropped.
    if (state.offer) {
      retired = std::move(state.offer);
      state.offer.reset();
      state.in_flight = false;
    }
  }
}

BackgroundPacket& BackgroundPacket::operator=(BackgroundPacket&& o) noexcept {
  if (this != &o) {
    // Frees the slot of the packet being replaced; overwriting slot_ without this would leave that
    // slot in flight for good.
    release();
    packet_ = std::move(o.packet_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

void BackgroundPacket::release() {
  auto slot = std::move(slot_);
  // A moved-from packet has no slot, so only the final holder clears the flag.
  if (!slot) return;
  std::lock_guard lock(slot->mu);
  slot->state.in_flight = false;
}

bool DeviceReadyCondition::operator()() const {
  if (!enabled) return true;
  if (!ready) return false;
  bool expected = true;
  // Tests and clears in one atomic step, so one ready signal lets one start through.
  return ready->compare_exchange_strong(expected, false, std::memory_order_acq_rel);
}

std::optional<BackgroundOffer> BackgroundAnnounceSender::try_offer_owned(SharedBytes packet,
                                                                         const InterfaceOwner& owner,
                                                                         double expires_at, double now) {
  if (!owner.is_current()) return std::nullopt;
  // Declared before the lock guard, so the replaced offer is destroyed after the mutex is
  // released.
  std::optional<background_egress::Offer> dropped;
  std::lock_guard lock(shared_->mu);
  auto& state = shared_->state;
  if (state.offer && (now >= state.offer->expires_at || state.offer->cancelled->load(std::memory_order_acquire))) {
    dropped = std::move(state.offer);
    state.offer.reset();
    state.in_flight = false;
  }
  if (state.in_flight) return std::nullopt;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto [started_tx, started_rx] = platform::oneshot::channel<double>();
  state.offer.emplace(background_egress::Offer{std::move(packet), cancelled, owner, expires_at, std::move(started_tx),
                                               state.generation});
  state.in_flight = true;
  return BackgroundOffer{BackgroundOfferReceipt(std::move(cancelled)), std::move(started_rx)};
}

bool same_access_code(const std::optional<InterfaceAccessCode>& a, const std::optional<InterfaceAccessCode>& b) {
  if (!a || !b) return !a && !b;
  if (a->size != b->size) return false;
  // Two absent keys also end here, so past the next line both keys can be dereferenced.
  if (a->key == b->key) return true;
  if (!a->key || !b->key) return false;
  auto x = a->key->span();
  auto y = b->key->span();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

}  // namespace cvn::transport
