/*
 * Decodes one downloaded payload and, as a separate step, judges the parsed message by signature
 * and stamp. Neither step keeps state or looks anything up: keys, ticket tokens, limits and cost
 * come in as arguments, so worker threads can run both. Failures are returned as a
 * SuppressionReason or its tag.
 */
#include "epistra/daemon/downloads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cvn/crypto/sha.hpp"
#include "epistra/message/stamper.hpp"

namespace epistra::daemon {

std::size_t download_size_limit(double kilobytes) {
  const double bytes = kilobytes * 1000.0;
  // Written as a negation so that NaN lands here too: no ordered comparison with NaN holds, and
  // casting it to an integer below would be undefined.
  if (!(bytes > 0.0)) return 0;
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  // 2^64 is the first double past the range; anything at or above it saturates.
  if (bytes >= 18'446'744'073'709'551'616.0) return kMax;
  // 256.5 kilobytes give 256500 bytes; 0.0005 gives 0.5, which truncates to 0.
  return static_cast<std::size_t>(bytes);
}

std::expected<message::EpMessage, SuppressionReason> decode_download_payload(
    cvn::ByteSpan payload, const cvn::identity::Identity& identity, const cvn::wire::DestHash& delivery_hash,
    std::span<const cvn::crypto::X25519PrivateKey> ratchet_keys, std::size_t size_limit, std::size_t field_limit) {
  constexpr std::size_t kHash = 16;
  // The length test must come first, since std::equal reads 16 bytes of the payload unchecked.
  if (payload.size() <= kHash || !std::equal(delivery_hash.bytes.begin(), delivery_hash.bytes.end(), payload.begin())) {
    return std::unexpected(SuppressionReason::WrongDestination);
  }
  const cvn::ByteSpan ciphertext = payload.subspan(kHash);
  auto plaintext = identity.decrypt(ciphertext, cvn::identity::RatchetSecrets(ratchet_keys));
  if (!plaintext) return std::unexpected(SuppressionReason::DecryptionFailed);
  // The plaintext lacks the destination, which travelled in the clear, so it is put back in front
  // for the parser.
  cvn::Bytes wire;
  wire.reserve(kHash + plaintext->size());
  wire.insert(wire.end(), delivery_hash.bytes.begin(), delivery_hash.bytes.end());
  wire.insert(wire.end(), plaintext->begin(), plaintext->end());
  auto parsed = message::EpMessage::unpack_owned(cvn::make_shared_bytes(std::move(wire)), size_limit, field_limit);
  if (!parsed) return std::unexpected(SuppressionReason::Malformed);
  return std::move(*parsed);
}

std::uint8_t validate_download_policy(const message::EpMessage& message,
                                      const std::optional<message::PublicKey64>& sender_key,
                                      std::span<const message::TicketToken> ticket_tokens,
                                      std::uint8_t required_stamp_cost) {
  // The caller casts any value but kDownloadPolicyAccepted back to a reason, so no
  // SuppressionReason may have the tag 255.
  const auto refuse = [](SuppressionReason r) { return static_cast<std::uint8_t>(r); };
  if (sender_key && !message.verify(cvn::ByteSpan(*sender_key))) return refuse(SuppressionReason::InvalidSignature);
  if (required_stamp_cost == 0) return kDownloadPolicyAccepted;
  const auto& stamp = message.recipient_stamp();
  const cvn::ByteSpan id(message.message_id());
  switch (stamp.kind()) {
    case message::RecipientStamp::Kind::None:
      return refuse(SuppressionReason::InvalidStamp);
    case message::RecipientStamp::Kind::Ticket: {
      // Token in front, message id from byte 16. The id is copied once; each round overwrites only
      // the token.
      std::array<std::uint8_t, 48> material{};
      std::copy(id.begin(), id.end(), material.begin() + 16);
      for (const auto& token : ticket_tokens) {
        std::copy(token.begin(), token.end(), material.begin());
        const auto expected = cvn::crypto::truncated_hash(cvn::ByteSpan(material));
        // With both ends given, std::equal compares lengths too, so a shorter or longer stamp
        // fails.
        if (std::equal(expected.begin(), expected.end(), stamp.bytes().begin(), stamp.bytes().end())) {
          return kDownloadPolicyAccepted;
        }
      }
      return refuse(SuppressionReason::InvalidStamp);
    }
    case message::RecipientStamp::Kind::ProofOfWork:
      return message::validate_stamp(id, stamp.bytes(), required_stamp_cost, message::kMessageStampRounds)
                 ? kDownloadPolicyAccepted
                 : refuse(SuppressionReason::InvalidStamp);
  }
  return refuse(SuppressionReason::InvalidStamp);
}

}  // namespace epistra::daemon
