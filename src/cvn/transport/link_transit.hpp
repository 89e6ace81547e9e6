// The MTU signalling of a link request passing through this node: what both the interface it came
// in on and the one it leaves on can carry. Owned by cvn_transport; the routing actor's link
// request handler uses it before it makes a transit link entry.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/interface_ownership.hpp"
#include "cvn/wire/link_signalling.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace cvn::transport {

struct InterfaceEntry;

class LinkTransitError {
 public:
  struct Signalling {
    wire::LinkSignallingError error;
  };
  struct RegistrationNotCurrent {
    std::uint64_t interface_id;
  };
  struct Capacity {
    InterfaceCapacityError error;
  };
  struct MtuMismatch {
    std::uint32_t signalled;
    std::uint32_t allowed;
  };
  using Variant = std::variant<Signalling, RegistrationNotCurrent, Capacity, MtuMismatch>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LinkTransitError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

namespace link_transit {

struct AttenuatedRequest {
  Bytes payload;  // the request payload to forward
  std::uint8_t mode = wire::kDefaultLinkMode;
  std::uint32_t mtu = wire::kDefaultLinkMtu;  // the largest packet the transit entry carries
};

// The forwarded request's payload, mode and MTU. In the default mode the MTU falls to the
// smallest of the two interfaces' link ceilings and the requested MTU, and the trailer is written
// again only when the request had one and the outbound interface lets links grow; any other mode
// must already ask for exactly what both interfaces carry and passes unchanged.
std::expected<AttenuatedRequest, LinkTransitError> attenuate_request(ByteSpan payload, std::uint64_t receiving_id,
                                                                     const InterfaceEntry& receiving,
                                                                     std::uint64_t outbound_id,
                                                                     const InterfaceEntry& outbound);

}  // namespace link_transit
}  // namespace cvn::transport
