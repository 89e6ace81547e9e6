// Records of the router's state files. Here so far: `AdvertisedNodePolicy`, a propagation node's
// announced demands as the node policies file holds them. Owned by epistra_message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/msgpack.hpp"
#include "epistra/message/record_codec.hpp"

namespace epistra::message {

// A policy is usable for this long after it was learned (45 days).
inline constexpr double kNodePolicyLifetimeSeconds = 3'888'000.0;

struct AdvertisedNodePolicy {
  std::uint8_t stamp_cost = 0;
  double transfer_limit_kb = 0.0;  // the byte limit is floor(transfer_limit_kb x 1000)
  double recorded_at = 0.0;        // wall seconds when the policy was learned

  // [stamp_cost (unsigned integer), transfer_limit_kb (float 64), recorded_at (float 64)].
  void write(cvn::platform::msgpack::Writer& w) const;
  cvn::Bytes encode() const;

  // One policy at `depth` of a larger record: that array, or a map keyed by field name (str or bin)
  // or position; unknown keys are skipped, every field is required, either kind of number is taken
  // for the two floats.
  static record_codec::Result<AdvertisedNodePolicy> read(record_codec::RecordReader& r, std::size_t depth);
  // A whole input holding one policy and nothing after it.
  static record_codec::Result<AdvertisedNodePolicy> decode(cvn::ByteSpan bytes);

  friend bool operator==(const AdvertisedNodePolicy&, const AdvertisedNodePolicy&) = default;
};

}  // namespace epistra::message
