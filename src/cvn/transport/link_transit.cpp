/*
 * Works out which payload and MTU a link request may be forwarded with, given the interfaces on
 * both sides. Signalling is parsed first, then both registrations are checked, then both ceilings
 * are computed, and the first failure is returned. The resulting minimum either lowers a
 * default-mode request or decides whether a request in another mode may pass.
 */
#include "cvn/transport/link_transit.hpp"

#include "cvn/transport/messages.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace cvn::transport {

std::string LinkTransitError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Signalling>) {
          return "link request signalling invalid: " + v.error.message();
        } else if constexpr (std::is_same_v<V, RegistrationNotCurrent>) {
          return fmt::format("interface {} registration is not current", v.interface_id);
        } else if constexpr (std::is_same_v<V, Capacity>) {
          return v.error.message();
        } else {
          return fmt::format("link request signals MTU {} but the path carries {}", v.signalled, v.allowed);
        }
      },
      v_);
}

namespace link_transit {

namespace {

// An interface without an access code contributes a size of 0 to the ceiling calculation. A
// capacity failure is wrapped so that callers see one error type.
std::expected<std::uint32_t, LinkTransitError> ceiling_of(std::uint64_t id, const InterfaceEntry& entry) {
  const std::size_t code_size = entry.access_code ? entry.access_code->size : 0;
  auto ceiling =
      InterfacePacketCapacity{entry.clear_mtu, entry.wire_mtu, entry.link_mtu_growth}.link_ceiling(id, code_size);
  if (!ceiling) return std::unexpected(LinkTransitError(LinkTransitError::Capacity{ceiling.error()}));
  return *ceiling;
}

}  // namespace

std::expected<AttenuatedRequest, LinkTransitError> attenuate_request(ByteSpan payload, std::uint64_t receiving_id,
                                                                     const InterfaceEntry& receiving,
                                                                     std::uint64_t outbound_id,
                                                                     const InterfaceEntry& outbound) {
  auto signalling = wire::link_signalling::parse_request_signalling(payload);
  if (!signalling) return std::unexpected(LinkTransitError(LinkTransitError::Signalling{signalling.error()}));
  // The receiving side is tested before the outbound one, so when both are stale the error names
  // the receiving interface.
  if (!receiving.registration_is_current()) {
    return std::unexpected(LinkTransitError(LinkTransitError::RegistrationNotCurrent{receiving_id}));
  }
  if (!outbound.registration_is_current()) {
    return std::unexpected(LinkTransitError(LinkTransitError::RegistrationNotCurrent{outbound_id}));
  }
  auto ceiling_in = ceiling_of(receiving_id, receiving);
  if (!ceiling_in) return std::unexpected(ceiling_in.error());
  auto ceiling_out = ceiling_of(outbound_id, outbound);
  if (!ceiling_out) return std::unexpected(ceiling_out.error());
  // With ceilings of 1000 and 600 and a requested 800, the result is 600.
  const std::uint32_t mtu = std::min({*ceiling_in, signalling->mtu, *ceiling_out});

  if (signalling->mode == wire::kDefaultLinkMode) {
    AttenuatedRequest out;
    out.payload.reserve(wire::link_signalling::kRequestKeyDataSize + wire::link_signalling::kSignallingSize);
    const ByteSpan key_data = payload.first(wire::link_signalling::kRequestKeyDataSize);
    out.payload.assign(key_data.begin(), key_data.end());
    // Without a trailer the payload is the key data alone, but the computed MTU is still returned
    // in out.mtu for the transit entry.
    if (signalling->signalled && outbound.link_mtu_growth) {
      const auto trailer = wire::link_signalling::encode(mtu, wire::kDefaultLinkMode);
      out.payload.insert(out.payload.end(), trailer.begin(), trailer.end());
    }
    out.mode = wire::kDefaultLinkMode;
    out.mtu = mtu;
    return out;
  }
  // The minimum includes the requested MTU, so a difference means some ceiling is lower. A request
  // for 800 over a ceiling of 600 fails with 800 and 600 in the error, while a request for 500
  // passes with its payload copied byte for byte.
  if (signalling->mtu != mtu) {
    return std::unexpected(LinkTransitError(LinkTransitError::MtuMismatch{signalling->mtu, mtu}));
  }
  return AttenuatedRequest{Bytes(payload.begin(), payload.end()), signalling->mode, mtu};
}

}  // namespace link_transit
}  // namespace cvn::transport
