// What the routing actor hands to local destinations, registered links and announce handlers, and
// the receipt records they ask it to keep. Owned by cvn_transport; link owners consume the events.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/variant_alternative.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/wire/types.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvn::transport {

// Radio figures carried with a received packet; absent for other media.
struct PacketMetrics {
  std::optional<float> rssi;
  std::optional<float> snr;
  std::optional<float> quality;
  friend bool operator==(const PacketMetrics&, const PacketMetrics&) = default;
};

// A request to a destination to announce itself.
struct AnnounceRequest {
  std::optional<std::uint64_t> attached_interface;
  std::string app_name;
  std::optional<Bytes> tag;
  bool path_response = false;
};

struct DestinationEvent {
  struct InboundPacket {
    SharedBytes raw;
    std::uint64_t interface_id = 0;
    PacketMetrics metrics;
    std::optional<InterfaceRegistrationStamp> owner;
  };
  struct LinkRequest {
    SharedBytes raw;
    std::uint64_t interface_id = 0;
    PacketMetrics metrics;
    std::optional<InterfaceRegistrationStamp> owner;
  };
  struct LinkEstablished {
    wire::LinkId link_id;
  };
  struct LinkClosed {
    wire::LinkId link_id;
  };
  struct DeliveryProof {
    std::string message_id;
    std::optional<platform::Duration> rtt;
  };
  struct AnnounceRequested {
    AnnounceRequest request;
  };
  using Variant = std::variant<InboundPacket, LinkRequest, LinkEstablished, LinkClosed, DeliveryProof, AnnounceRequested>;

  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  DestinationEvent(V&& v)  // NOLINT(google-explicit-constructor)
      : value(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in messages.cpp, like the actor's messages: every destination channel moves and
  // destroys events, and the visitation code is generated once there.
  DestinationEvent(const DestinationEvent&);
  DestinationEvent& operator=(const DestinationEvent&);
  DestinationEvent(DestinationEvent&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  DestinationEvent& operator=(DestinationEvent&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~DestinationEvent();

  Variant value;
};

using DestinationEventSender = platform::mpsc::Sender<DestinationEvent>;

using AnnounceHandlerId = std::uint64_t;

struct AnnounceHandlerEvent {
  wire::DestHash destination;
  wire::IdentityHash identity;
  wire::PacketHash packet_hash{};
  std::array<std::uint8_t, 10> name_hash{};
  std::array<std::uint8_t, 64> public_key{};
  std::optional<std::array<std::uint8_t, 32>> ratchet;
  std::optional<Bytes> app_data;
  std::uint8_t hops = 0;
  bool is_path_response = false;
};

// What a receipt's watcher learns when it concludes.
enum class ReceiptMark : std::uint8_t { TimedOut, ConcludedWithoutRtt, Culled };
struct ReceiptUpdate {
  std::variant<std::monostate, platform::Duration, ReceiptMark> value;  // monostate: nothing yet
};

struct TrackedReceiptRegistration {
  std::array<std::uint8_t, 64> destination_public_key{};
  wire::PacketHash packet_hash{};
  wire::TruncatedHash truncated_hash;
  wire::DestHash destination;
  platform::watch::Sender<ReceiptUpdate> watcher;
  std::optional<platform::Duration> timeout;
};

enum class OutboundDispatchResult : std::uint8_t { Dispatched = 0, NotDispatched = 1, ReceiptConflict = 2 };

}  // namespace cvn::transport
