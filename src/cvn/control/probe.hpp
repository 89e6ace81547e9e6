// The probe responder: one task that owns the destination "cvntransport.probe" and answers every
// data packet sent to it with a signed proof through the interface it came in on, and path
// requests for it with an announce. Started by the runtime; ends when the actor drops it.
#pragma once

#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/messages.hpp"
#include "cvn/wire/types.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace cvn::control {

// The probe module's error; the responder raises only TransportClosed and Internal, the rest
// belong to the probe sender.
class ProbeError {
 public:
  struct InvalidTimeout {};
  struct PathTimeout {};
  struct ProbeTooLarge {
    std::uint64_t size = 0;
    std::uint64_t mtu = 0;
  };
  struct ProofTimeout {};
  struct Encryption {
    std::string text;
  };
  struct IdentityNotCached {};
  struct TransportClosed {};
  struct InvalidDestinationName {};
  struct Internal {
    std::string text;
  };
  using Variant = std::variant<InvalidTimeout, PathTimeout, ProbeTooLarge, ProofTimeout, Encryption, IdentityNotCached,
                               TransportClosed, InvalidDestinationName, Internal>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ProbeError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

namespace probe {

inline constexpr std::string_view kAppName = "cvntransport.probe";
// Events for the probe destination; the actor drops what does not fit.
inline constexpr std::size_t kEventCapacity = 64;
// Header (19 bytes) and the 64-byte signature of an implicit proof.
inline constexpr std::size_t kProofPacketSize = 83;

// Wall-clock seconds since the Unix epoch; 0.0 when the clock reads before the epoch.
double unix_now();
double unix_now(const platform::Clock& clock);

// The proof of a received packet: addressed to the packet's truncated hash, carrying the
// signature of its full hash.
Bytes proof_packet(const wire::TruncatedHash& truncated, ByteSpan signature);

// The answer to a packet received for the probe destination: the proof of a data packet the
// destination proves, signed by `identity`; none for anything else (or when signing fails).
struct PacketProof {
  wire::TruncatedHash truncated;  // the proved packet's truncated hash, the proof's destination
  Bytes packet;
};
std::optional<PacketProof> proof_for_packet(const identity::Destination& destination,
                                            const identity::Identity& identity, ByteSpan raw);

// Builds the destination of `identity` under `app_name` (proving every packet), registers it with
// the routing actor (waiting for room in its channel) and starts the responder as a task of the
// current runtime, not awaited. `clock` dates the announces.
asio::awaitable<std::expected<wire::DestHash, ProbeError>> spawn_probe_responder(
    transport::TransportMessageSender transport, const identity::Identity& identity, std::string app_name,
    const platform::Clock& clock = platform::system_clock());

}  // namespace probe

}  // namespace cvn::control
