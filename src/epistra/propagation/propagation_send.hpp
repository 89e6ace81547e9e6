// Uploading a message through a propagation node: whether the node is ready to take it, the
// envelope (the message encrypted for its recipient, with a node stamp) and the exact upload bytes.
// Owned by the message daemon's runner, which prepares and packs envelopes on the blocking pool.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>

#include "cvn/crypto/x25519.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/message/error.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/persist.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::propagation {

// Why a node is not ready for an upload.
inline constexpr std::uint8_t kNodeIdentityUnknown = 0;
inline constexpr std::uint8_t kNodePathUnknown = 1;
inline constexpr std::uint8_t kNodePolicyUnusable = 2;
inline constexpr std::uint8_t kRecipientIdentityUnknown = 3;

// No upload is larger than this, whatever a node allows (128 MiB less 128 bytes).
inline constexpr std::uint64_t kMaxUploadBytes = 134'217'600;

struct PropagationReady {
  cvn::wire::DestHash node;
  double transfer_limit_kb = 0.0;
  double recorded_at = 0.0;
  std::uint8_t stamp_cost = 0;
};

// Ready, or the first reason code that applies. A policy is usable from its recording time until
// 45 days later (exclusive), with a finite, non-negative transfer limit.
std::expected<PropagationReady, std::uint8_t> propagation_readiness(
    const cvn::wire::DestHash& node, bool node_identity_known, bool path_known,
    const std::optional<message::AdvertisedNodePolicy>& policy, bool recipient_identity_known, double now);

// A prepared upload: prepared once per message, packed again for every attempt.
struct PropagationEnvelope {
  message::EpMessage message;
  cvn::Bytes packed_data;                     // recipient destination hash, then the encrypted message
  std::array<std::uint8_t, 32> transient_id{};  // SHA-256 of packed_data
  std::array<std::uint8_t, 32> key{};         // the caller's, kept unchanged
  message::Stamp node_stamp{};
  std::uint32_t stamp_value = 0;
  std::uint8_t stamp_cost = 0;  // the cost it was last prepared or packed for

  // Encrypts the message's wire image after its destination hash to the recipient (64-byte public
  // key, with the ratchet when given) and searches a node stamp of `stamp_cost` over the transient
  // id. The message is consumed on every path. The search reads `clock` to time itself.
  static std::expected<PropagationEnvelope, message::MessageError> new_cancellable(
      message::EpMessage message, const std::array<std::uint8_t, 32>& key, std::uint8_t stamp_cost,
      cvn::ByteSpan recipient_public_key, const std::optional<cvn::crypto::X25519PublicKey>& recipient_ratchet,
      const std::atomic<bool>& cancel, const cvn::platform::Clock& clock = cvn::platform::system_clock());

  // The upload [timestamp, [packed data || node stamp]] for the node's current demands; the stamp
  // is searched again only when the node now asks more than it is worth.
  std::expected<cvn::Bytes, message::MessageError> pack_for_cancellable(const PropagationReady& ready,
                                                                        const std::atomic<bool>& cancel,
                                                                        double timestamp);
  std::expected<cvn::Bytes, message::MessageError> pack_for(const PropagationReady& ready, double timestamp);
};

}  // namespace epistra::propagation
