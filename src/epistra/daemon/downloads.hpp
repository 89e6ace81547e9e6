// What a message downloaded from the outbound relay node must pass before it is admitted: the
// payload's decryption and parse, and the sender's signature and stamp. Pure (no async runtime), so
// the fuzz configuration builds it with the library's other pure sources.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "cvn/crypto/x25519.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/message/draft.hpp"
#include "epistra/message/message.hpp"
#include "epistra/relay/admission/records.hpp"

namespace epistra::daemon {

using relay::admission::SuppressionReason;

// Fields a downloaded message may carry.
inline constexpr std::size_t kDownloadFieldLimit = 4096;
// The policy check's answer for a message that may be admitted.
inline constexpr std::uint8_t kDownloadPolicyAccepted = 255;

// The largest downloaded message in bytes: the configured kilobytes times 1000, truncated; a
// negative or NaN value gives 0, a value past the range the largest size.
std::size_t download_size_limit(double delivery_transfer_max_accepted_kilobytes);

// The payload is the 16-byte delivery destination, then the message without its destination
// encrypted to `identity` (the ratchet keys tried first). Reasons: WrongDestination (16 bytes or
// fewer, or another destination), DecryptionFailed, Malformed (the destination and plaintext do not
// parse within the limits).
std::expected<message::EpMessage, SuppressionReason> decode_download_payload(
    cvn::ByteSpan payload, const cvn::identity::Identity& identity, const cvn::wire::DestHash& delivery_hash,
    std::span<const cvn::crypto::X25519PrivateKey> ratchet_keys, std::size_t size_limit, std::size_t field_limit);

// kDownloadPolicyAccepted, or the reason's tag: InvalidSignature when the sender's key is known and
// does not verify the message; InvalidStamp when a stamp is required (cost above 0) and the message
// has none, a ticket stamp of none of the sender's tokens, or work below the cost.
std::uint8_t validate_download_policy(const message::EpMessage& message,
                                      const std::optional<message::PublicKey64>& sender_key,
                                      std::span<const message::TicketToken> ticket_tokens,
                                      std::uint8_t required_stamp_cost);

}  // namespace epistra::daemon
