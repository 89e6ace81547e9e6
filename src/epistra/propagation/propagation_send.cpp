// Readiness, envelope preparation and the byte-exact upload writer.
#include "epistra/propagation/propagation_send.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/identity.hpp"

namespace epistra::propagation {

namespace {

using message::MessageError;

// The byte limit of a transfer limit in kilobytes; a limit that is no number allows nothing.
std::uint64_t upload_byte_limit(double transfer_limit_kb) {
  // Rounds down to whole bytes: 1.2345 kB gives 1234.
  const double limit = std::floor(transfer_limit_kb * 1000.0);
  // Written as a negated comparison so that NaN, for which every ordered comparison is false,
  // lands here together with the negative limits.
  if (!(limit >= 0.0)) return 0;
  // The cap comes before the cast, since converting a double too large for the integer type is
  // undefined; an infinite limit ends here too.
  if (limit >= static_cast<double>(kMaxUploadBytes)) return kMaxUploadBytes;
  return static_cast<std::uint64_t>(limit);
}

// Writes the low `bytes` bytes of `v`, most significant first: 300 in two bytes becomes 0x01 0x2C.
void put_be(cvn::Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::expected<PropagationReady, std::uint8_t> propagation_readiness(
    const cvn::wire::DestHash& node, bool node_identity_known, bool path_known,
    const std::optional<message::AdvertisedNodePolicy>& policy, bool recipient_identity_known, double now) {
  if (!node_identity_known) return std::unexpected(kNodeIdentityUnknown);
  if (!path_known) return std::unexpected(kNodePathUnknown);
  // The policy's presence is tested first because the later terms dereference it. `recorded_at`
  // must be finite because a NaN would make both age comparisons false and let the policy pass. A
  // recording time ahead of `now` is refused, while a transfer limit of 0 counts as ready and then
  // fails every packing as too large.
  if (!policy || !std::isfinite(policy->recorded_at) || now < policy->recorded_at ||
      now - policy->recorded_at >= message::kNodePolicyLifetimeSeconds || !std::isfinite(policy->transfer_limit_kb) ||
      policy->transfer_limit_kb < 0.0) {
    return std::unexpected(kNodePolicyUnusable);
  }
  if (!recipient_identity_known) return std::unexpected(kRecipientIdentityUnknown);
  return PropagationReady{node, policy->transfer_limit_kb, policy->recorded_at, policy->stamp_cost};
}

std::expected<PropagationEnvelope, MessageError> PropagationEnvelope::new_cancellable(
    message::EpMessage message, const std::array<std::uint8_t, 32>& key, std::uint8_t stamp_cost,
    cvn::ByteSpan recipient_public_key, const std::optional<cvn::crypto::X25519PublicKey>& recipient_ratchet,
    const std::atomic<bool>& cancel, const cvn::platform::Clock& clock) {
  auto recipient = cvn::identity::Identity::from_public_key(recipient_public_key);
  if (!recipient) return std::unexpected(MessageError::pack_failed(recipient.error().message()));
  // The first 16 bytes of the wire image stay out of the encryption; the destination hash is put
  // in clear before the ciphertext below.
  auto ciphertext = recipient->encrypt(message.wire().subspan(16), recipient_ratchet);
  if (!ciphertext) return std::unexpected(MessageError::pack_failed(ciphertext.error().message()));

  cvn::Bytes packed;
  packed.reserve(16 + ciphertext->size());
  const cvn::ByteSpan destination = message.destination_hash();
  packed.insert(packed.end(), destination.begin(), destination.end());
  packed.insert(packed.end(), ciphertext->begin(), ciphertext->end());
  // The stamp is searched over this hash, so `packed_data` must not change afterwards: another
  // byte would mean another id and a worthless stamp.
  const auto transient_id = cvn::crypto::sha256(packed);

  auto found = message::generate_stamp_cancellable(transient_id, stamp_cost, message::kRelayStampRounds, cancel, clock);
  if (!found) return std::unexpected(MessageError::pack_failed("PN stamp generation failed"));
  // The flag may be set while the search is finishing, so a cancellation wins even over a stamp
  // that was found.
  if (cancel.load()) return std::unexpected(MessageError::pack_failed("PN stamp generation cancelled"));
  // A cost-0 search returns its stamp without looking at it; its real worth decides later packings.
  const unsigned value =
      stamp_cost == 0
          ? message::stamp_value(message::stamp_workblock(transient_id, message::kRelayStampRounds), found->stamp)
          : found->value;
  return PropagationEnvelope{std::move(message), std::move(packed), transient_id, key,
                             found->stamp,       static_cast<std::uint32_t>(value), stamp_cost};
}

std::expected<cvn::Bytes, MessageError> PropagationEnvelope::pack_for_cancellable(const PropagationReady& ready,
                                                                                  const std::atomic<bool>& cancel,
                                                                                  double timestamp) {
  if (!std::isfinite(timestamp)) return std::unexpected(MessageError::pack_failed("propagation timestamp must be finite"));
  const std::uint8_t required = ready.stamp_cost;
  // Compares the stamp's worth, not the cost it was made for: one worth 12 serves a node asking 10
  // and is searched again for one asking 14. `required` is at least 1 inside this branch, and a
  // failed search leaves the old stamp in place.
  if (stamp_value < required) {
    auto found = message::generate_stamp_cancellable(transient_id, required, message::kRelayStampRounds, cancel);
    if (!found) return std::unexpected(MessageError::pack_failed("PN stamp regeneration failed"));
    node_stamp = found->stamp;
    stamp_value = found->value;
  }
  stamp_cost = required;

  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (packed_data.size() > kMax - 32) return std::unexpected(MessageError::pack_failed("PN envelope size overflow"));
  const std::size_t payload = packed_data.size() + 32;
  // Eleven bytes are fixed (outer array 1, float 9, inner array 1), and the binary header adds 2,
  // 3 or 5 depending on the payload length, giving 13, 14 or 16.
  const std::size_t header = payload < 256 ? 13 : payload > 65535 ? 16 : 14;
  if (payload > kMax - header) return std::unexpected(MessageError::pack_failed("PN wrapper size overflow"));
  const std::size_t total = header + payload;
  const std::uint64_t limit = upload_byte_limit(ready.transfer_limit_kb);
  // The limit covers the wrapper as well: at 0.5 kB, a payload of 486 bytes makes exactly 500 and
  // passes, and 487 is refused. A new stamp is already stored by now, so a later attempt can reuse
  // it.
  if (total > kMaxUploadBytes || total > limit) return std::unexpected(MessageError::too_large(total, limit));

  cvn::Bytes out;
  out.reserve(total);
  // MessagePack: an array of two, the timestamp as a big-endian 64-bit float, then an array of one
  // holding the payload.
  out.push_back(0x92);
  out.push_back(0xcb);
  put_be(out, std::bit_cast<std::uint64_t>(timestamp), 8);
  out.push_back(0x91);
  // The header size chosen above selects the matching binary form, so the bytes written add up to
  // `total`.
  if (header == 13) {
    out.push_back(0xc4);
    put_be(out, payload, 1);
  } else if (header == 14) {
    out.push_back(0xc5);
    put_be(out, payload, 2);
  } else {
    out.push_back(0xc6);
    put_be(out, payload, 4);
  }
  // Both parts fall under the one binary length written above, with the stamp as its last 32
  // bytes.
  out.insert(out.end(), packed_data.begin(), packed_data.end());
  out.insert(out.end(), node_stamp.begin(), node_stamp.end());
  return out;
}

std::expected<cvn::Bytes, MessageError> PropagationEnvelope::pack_for(const PropagationReady& ready, double timestamp) {
  // Nothing sets this flag, so a stamp search started from here runs without cancellation.
  static const std::atomic<bool> never{false};
  return pack_for_cancellable(ready, never, timestamp);
}

}  // namespace epistra::propagation
