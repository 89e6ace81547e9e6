// The "/offer" request body between relays: its strict decoder, the evaluation that checks the
// offering node's peering key before it picks the wanted ids, and the evaluation's reply value.
// Owned by epistra_propagation; pure (no clock, no I/O, no locks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "epistra/propagation/sync.hpp"

namespace epistra::propagation {

// One id in its shortest form (0xC4 0x20 and 32 bytes): an offer of N ids needs 34 x N bytes.
inline constexpr std::size_t kOfferIdWireSize = 34;

struct DecodedOffer {
  enum class PeeringKey : std::uint8_t { Absent, Present, Malformed };
  PeeringKey peering_key = PeeringKey::Absent;
  std::array<std::uint8_t, 32> key{};  // Present: the key
  std::vector<TransientId> transient_ids;  // in wire order, duplicates kept
};

class PnOfferEvaluation {
 public:
  enum class Kind : std::uint8_t { NoneWanted, AllWanted, Wanted };

  explicit PnOfferEvaluation(Kind kind, std::vector<TransientId> wanted = {})
      : kind_(kind), wanted_(std::move(wanted)) {}

  Kind kind() const { return kind_; }
  // Wanted: a strict, non-empty part of the offer, in offer order.
  const std::vector<TransientId>& wanted() const { return wanted_; }

  // NoneWanted: false; AllWanted: true; Wanted: the ids.
  OfferResponse into_wire_response() &&;

  friend bool operator==(const PnOfferEvaluation&, const PnOfferEvaluation&) = default;

 private:
  Kind kind_;
  std::vector<TransientId> wanted_;
};

class PnOfferError {
 public:
  enum class Kind : std::uint8_t { InvalidData, InvalidPeeringKey };
  explicit PnOfferError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string_view message() const;
  friend bool operator==(const PnOfferError&, const PnOfferError&) = default;

 private:
  Kind kind_;
};

namespace propagation_offer {

// None for an empty body, one over `max_len`, and any form outside the accepted encodings.
std::optional<DecodedOffer> decode(cvn::ByteSpan body, std::size_t max_len);

// `wants` is asked about each offered id only after the key has passed.
std::expected<PnOfferEvaluation, PnOfferError> evaluate(cvn::ByteSpan body,
                                                        const std::array<std::uint8_t, 16>& node_hash,
                                                        const std::array<std::uint8_t, 16>& peer_hash,
                                                        std::uint8_t peering_cost, std::size_t max_len,
                                                        const std::function<bool(const TransientId&)>& wants);

}  // namespace propagation_offer

}  // namespace epistra::propagation
