// Announce data: wire layout, creation, signature check and destination binding.
#include "cvn/identity/announce.hpp"

#include <algorithm>
#include <chrono>

#include "cvn/crypto/random.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::identity {

namespace log = platform::log;

// Builds, serialises, parses and checks announces. create_at fills the fields, derives the
// destination hash and signs the bytes from signed_data_into, and pack lays the result out for
// sending. On receipt, unpack splits the payload, verify_signature rebuilds the signed bytes, and
// validate_destination_binding ties the destination to the identity. The destination is signed but
// not packed, so the receiver has to supply it.
std::string AnnounceError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TooShort>) {
          // The minimum shown is always the one without a ratchet.
          return "announce data too short: " + std::to_string(v.length) + " bytes (minimum " +
                 std::to_string(kAnnounceMinSize) + ")";
        } else if constexpr (std::is_same_v<T, BadSignature>) {
          return "signature verification failed";
        } else if constexpr (std::is_same_v<T, DestinationMismatch>) {
          return "destination hash mismatch";
        } else if constexpr (std::is_same_v<T, NoSigningKey>) {
          return "identity has no private key for signing";
        } else if constexpr (std::is_same_v<T, BadPublicKey>) {
          return "invalid public key in announce";
        } else if constexpr (std::is_same_v<T, HashCollision>) {
          return "hash collision detected for destination";
        } else {
          // This branch takes whatever alternative is left, which is WireTimeTooLarge. A new
          // alternative needs a branch of its own above.
          return "announce wire time exceeds 40-bit field: " + std::to_string(v.wire_time);
        }
      },
      v_);
}

namespace announce {

RandomHash make_random_hash(std::uint64_t wire_time) {
  RandomHash out{};
  crypto::fill_random(std::span(out).first<5>());
  // Bytes 5 to 9 take the low 40 bits, most significant first: 0x0102030405 becomes 01 02 03 04
  // 05. Higher bits are dropped, so the caller must check the range.
  for (int i = 0; i < 5; ++i) out[5 + i] = static_cast<std::uint8_t>(wire_time >> (8 * (4 - i)));
  return out;
}

// Signing and verifying both build their input here, so a change of field order invalidates
// existing signatures. Absent and empty app data give the same bytes, as no length or marker is
// written. The other arguments must not refer to out, which is cleared first.
void signed_data_into(const wire::DestHash& destination, const PublicKeyBytes& public_key, const NameHash& name_hash,
                      const RandomHash& random_hash, const std::optional<crypto::X25519PublicKey>& ratchet,
                      const std::optional<Bytes>& app_data, Bytes& out) {
  out.clear();
  out.reserve(16 + 64 + 10 + 10 + (ratchet ? 32 : 0) + (app_data ? app_data->size() : 0));
  out.insert(out.end(), destination.bytes.begin(), destination.bytes.end());
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), name_hash.begin(), name_hash.end());
  out.insert(out.end(), random_hash.begin(), random_hash.end());
  if (ratchet) out.insert(out.end(), ratchet->begin(), ratchet->end());
  if (app_data) out.insert(out.end(), app_data->begin(), app_data->end());
}

}  // namespace announce

std::expected<AnnounceData, AnnounceError> AnnounceData::create(const Identity& identity, std::string_view name,
                                                                std::optional<Bytes> app_data,
                                                                const std::optional<crypto::X25519PublicKey>& ratchet) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A negative count would wrap to a huge value in the cast and be refused by create_at, so it
  // becomes 0.
  return create_at(identity, name, std::move(app_data), ratchet, secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
}

std::expected<AnnounceData, AnnounceError> AnnounceData::create_at(const Identity& identity, std::string_view name,
                                                                   std::optional<Bytes> app_data,
                                                                   const std::optional<crypto::X25519PublicKey>& ratchet,
                                                                   std::uint64_t wire_time) {
  // This has to come before make_random_hash, which would cut the value to 40 bits and encode 2^40
  // as 0.
  if (wire_time >= kWireTimeLimit) return std::unexpected(AnnounceError(AnnounceError::WireTimeTooLarge{wire_time}));
  AnnounceData a;
  a.public_key = identity.get_public_key();
  a.name_hash = name_hash::name_hash(name);
  a.random_hash = announce::make_random_hash(wire_time);
  a.ratchet = ratchet;
  a.app_data = std::move(app_data);
  // AnnounceData has no destination field; the hash is derived only to be signed, in the same way
  // as validate_destination_binding derives it later.
  const wire::DestHash destination = Destination::hash_from_name_hash(a.name_hash, identity.hash());
  Bytes signed_data;
  announce::signed_data_into(destination, a.public_key, a.name_hash, a.random_hash, a.ratchet, a.app_data, signed_data);
  auto sig = identity.sign(signed_data);
  // An identity holding only public keys, like the one announcer() returns, ends here.
  if (!sig) return std::unexpected(AnnounceError(AnnounceError::NoSigningKey{}));
  a.signature = *sig;
  return a;
}

Bytes AnnounceData::pack() const {
  Bytes out;
  out.reserve(kAnnounceMinSize + (ratchet ? 32 : 0) + (app_data ? app_data->size() : 0));
  out.insert(out.end(), public_key.begin(), public_key.end());
  out.insert(out.end(), name_hash.begin(), name_hash.end());
  out.insert(out.end(), random_hash.begin(), random_hash.end());
  if (ratchet) out.insert(out.end(), ratchet->begin(), ratchet->end());
  // The signature goes before the app data so that its offset is fixed: bytes 84 to 147 without a
  // ratchet, 116 to 179 with one. The app data can then run to the end without a length field.
  out.insert(out.end(), signature.begin(), signature.end());
  if (app_data) out.insert(out.end(), app_data->begin(), app_data->end());
  return out;
}

std::expected<AnnounceData, AnnounceError> AnnounceData::unpack(ByteSpan payload, bool context_flag) {
  // 148 is 64 for the public key, 10 each for name hash and random hash, and 64 for the signature;
  // a ratchet adds 32. Once this passes, the copies below cannot run past the payload.
  const std::size_t min = context_flag ? kAnnounceMinSizeWithRatchet : kAnnounceMinSize;
  if (payload.size() < min) return std::unexpected(AnnounceError(AnnounceError::TooShort{payload.size()}));
  AnnounceData a;
  std::size_t at = 0;
  // Each call copies as many bytes as its target holds and moves the offset on, so the calls must
  // follow the field order of pack().
  auto take = [&](auto& dst) {
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), dst.size(), dst.begin());
    at += dst.size();
  };
  take(a.public_key);
  take(a.name_hash);
  take(a.random_hash);
  if (context_flag) {
    a.ratchet.emplace();
    take(*a.ratchet);
  }
  take(a.signature);
  // Empty app data comes back as absent, so such an announce compares unequal to the one packed,
  // though its signature still verifies.
  if (at < payload.size()) a.app_data = Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
  return a;
}

std::expected<Identity, AnnounceError> AnnounceData::announcer() const {
  auto identity = Identity::from_public_key(public_key);
  if (!identity) return std::unexpected(AnnounceError(AnnounceError::BadPublicKey{}));
  return std::move(*identity);
}

// Success shows that the holder of the key signed this destination, not that the destination
// belongs to the key. That is left to validate_destination_binding, which needs the identity
// returned here.
std::expected<Identity, AnnounceError> AnnounceData::verify_signature(const wire::DestHash& destination) const {
  auto identity = announcer();
  if (!identity) return std::unexpected(identity.error());
  Bytes signed_data;
  announce::signed_data_into(destination, public_key, name_hash, random_hash, ratchet, app_data, signed_data);
  if (log::enabled(log::Level::Trace)) {
    const ByteSpan all(signed_data);
    log::trace("announce: verifying signature",
               {{"signed_data_len", signed_data.size()},
                log::Field::hex("signed_data_head", all.first(std::min<std::size_t>(32, all.size()))),
                log::Field::hex("signed_data_tail", all.last(std::min<std::size_t>(16, all.size()))),
                log::Field::hex("identity_hash", identity->hash().span())});
  }
  if (!identity->verify(signed_data, signature)) return std::unexpected(AnnounceError(AnnounceError::BadSignature{}));
  return std::move(*identity);
}

// The hash check uses the identity argument but the known-key check uses public_key, so pass the
// identity obtained from this same announce.
std::expected<void, AnnounceError> AnnounceData::validate_destination_binding(
    const wire::DestHash& destination, const Identity& identity, const std::optional<PublicKeyBytes>& known_public_key) const {
  const wire::DestHash expected = Destination::hash_from_name_hash(name_hash, identity.hash());
  if (expected != destination) {
    log::trace("announce: destination hash mismatch",
               {log::Field::hex("expected", expected.span()), log::Field::hex("actual", destination.span()),
                log::Field::hex("name_hash", name_hash), log::Field::hex("identity_hash", identity.hash().span())});
    return std::unexpected(AnnounceError(AnnounceError::DestinationMismatch{}));
  }
  // The hash already matches here, so a different known key means two keys for one destination.
  // With no known key the check is skipped and the binding succeeds.
  if (known_public_key && *known_public_key != public_key) {
    log::error(
        "announce has valid signature and destination hash, but public key differs from already known key — possible "
        "hash collision attack, rejecting",
        {log::Field::hex("dest", destination.span())});
    return std::unexpected(AnnounceError(AnnounceError::HashCollision{}));
  }
  return {};
}

}  // namespace cvn::identity
