// Background announces for slow media: the slot through which the actor offers one announce at a
// time to a slow interface's writer, which starts it only when its ordinary queue is empty. The
// registry and the slots are shared between interface tasks and the actor; both sides live here.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/transport/actor/path_recovery.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace cvn::transport {

// At most this many interfaces hold a background slot at once.
inline constexpr std::size_t kMaxBackgroundRegistrations = 4096;
// An offered announce is given up a day after it was queued.
inline constexpr double kBackgroundOfferLifetimeSecs = 86400.0;

enum class BackgroundRegistrationError : std::uint8_t { Capacity = 0, Duplicate = 1 };

// The variant name: "Capacity" or "Duplicate".
std::string_view to_string(BackgroundRegistrationError error);

namespace background_egress {

// The one announce currently offered on a slot.
struct Offer {
  SharedBytes packet;  // the wire bytes, access code included
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::optional<InterfaceOwner> owner;
  double expires_at = 0.0;
  platform::oneshot::Sender<double> started;
  std::uint64_t generation = 0;
};

struct SlotState {
  std::optional<Offer> offer;
  std::uint64_t generation = 0;
  bool in_flight = false;  // from the offer until it is refused, retired or its started packet is dropped
};

// One slot per registered interface, shared by its receiver, the actor's sender handles and a
// started packet.
struct Shared {
  explicit Shared(platform::mpsc::WeakSender<SharedBytes> ordinary_) : ordinary(std::move(ordinary_)) {}
  platform::mpsc::WeakSender<SharedBytes> ordinary;
  std::mutex mu;
  SlotState state;
};

}  // namespace background_egress

// A started background announce. Dropping it (after transmission or on failure) frees the slot.
class BackgroundPacket {
 public:
  BackgroundPacket(SharedBytes packet, std::shared_ptr<background_egress::Shared> slot)
      : packet_(std::move(packet)), slot_(std::move(slot)) {}
  BackgroundPacket(BackgroundPacket&&) noexcept = default;
  BackgroundPacket& operator=(BackgroundPacket&& o) noexcept;
  BackgroundPacket(const BackgroundPacket&) = delete;
  BackgroundPacket& operator=(const BackgroundPacket&) = delete;
  ~BackgroundPacket() { release(); }

  const SharedBytes& packet() const { return packet_; }

 private:
  void release();
  SharedBytes packet_;
  std::shared_ptr<background_egress::Shared> slot_;
};

// The writer's readiness as the KISS and radio-modem writers signal it: with the check enabled the
// offer may start only once the device set `ready`, which starting clears again.
struct DeviceReadyCondition {
  bool enabled = false;
  std::shared_ptr<std::atomic<bool>> ready;
  bool operator()() const;
};

// The interface side of a slot, held by the interface's writer task. Dropping it lets the registry
// forget the interface.
class BackgroundAnnounceReceiver {
 public:
  static std::expected<BackgroundAnnounceReceiver, BackgroundRegistrationError> register_queue(
      const platform::mpsc::Sender<SharedBytes>& outbound);

  // The ordinary queue is still open and holds nothing.
  bool ordinary_is_empty() const;
  // Takes the offer when it is still good at `now` (wall-clock seconds) and reports the start.
  std::optional<BackgroundPacket> try_start(double now);
  // As try_start, but only when `condition` holds; otherwise the offer stays as it was.
  std::optional<BackgroundPacket> try_start_when(double now, const std::function<bool()>& condition);
  // The writer reconnected to its device: whatever was offered before is stale.
  void retire_generation();

  const std::shared_ptr<background_egress::Shared>& slot() const { return shared_; }

 private:
  explicit BackgroundAnnounceReceiver(std::shared_ptr<background_egress::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<background_egress::Shared> shared_;
};

// The actor's handle to one offer; dropping it withdraws the offer if it has not started.
class BackgroundOfferReceipt {
 public:
  explicit BackgroundOfferReceipt(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  BackgroundOfferReceipt(BackgroundOfferReceipt&&) noexcept = default;
  BackgroundOfferReceipt& operator=(BackgroundOfferReceipt&& o) noexcept {
    if (this != &o) {
      cancel();
      cancelled_ = std::move(o.cancelled_);
    }
    return *this;
  }
  ~BackgroundOfferReceipt() { cancel(); }

 private:
  void cancel() {
    if (cancelled_) cancelled_->store(true, std::memory_order_release);
  }
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

struct BackgroundOffer {
  BackgroundOfferReceipt receipt;
  platform::oneshot::Receiver<double> started;
};

// The actor's view of a slow interface's slot.
class BackgroundAnnounceSender {
 public:
  explicit BackgroundAnnounceSender(std::shared_ptr<background_egress::Shared> shared) : shared_(std::move(shared)) {}

  // Places `packet` as the slot's offer unless the owner is stale or the slot is busy with another
  // offer or a started packet; an expired or withdrawn offer is replaced.
  std::optional<BackgroundOffer> try_offer_owned(SharedBytes packet, const InterfaceOwner& owner, double expires_at,
                                                 double now);

 private:
  std::shared_ptr<background_egress::Shared> shared_;
};

// Whether two access-code settings sign alike (both absent, or equal size and key).
bool same_access_code(const std::optional<InterfaceAccessCode>& a, const std::optional<InterfaceAccessCode>& b);

// The actor's record of one outstanding offer (at most one per interface).
struct OfferedAnnounce {
  std::optional<RouteVersion> route_version;
  wire::DestHash destination;
  SharedBytes packet;  // as queued, before the access code
  platform::mpsc::Sender<SharedBytes> outbound;
  std::optional<std::uint64_t> bitrate;
  double announce_cap = 0.0;
  std::optional<InterfaceAccessCode> access_code;
  BackgroundOfferReceipt receipt;
  platform::oneshot::Receiver<double> started;
};

// What one offering step did with an interface's next queued announce.
enum class BackgroundOfferOutcome : std::uint8_t {
  NoSlot,       // the interface has no slot: the announce goes the ordinary way
  Removed,      // the interface cannot carry it: taken out of the announce queue
  SignFailed,   // the access code could not be added: it stays queued
  Refused,      // the slot is busy or the owner is stale: it stays queued
  Offered,
};

namespace background_egress {

// The slot registered for this outbound queue, if any.
std::optional<BackgroundAnnounceSender> lookup(const platform::mpsc::Sender<SharedBytes>& outbound);
// Live registrations now (dead ones are dropped first).
std::size_t registered_count();

}  // namespace background_egress
}  // namespace cvn::transport
