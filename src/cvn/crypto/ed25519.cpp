// Ed25519 through libsodium (crypto_sign_seed_keypair, crypto_sign_detached,
// crypto_sign_verify_detached).
#include "cvn/crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>

#include "cvn/crypto/evp.hpp"
#include "cvn/crypto/random.hpp"

namespace cvn::crypto {

// Private keys are all built by from_bytes, which expands a seed and keeps the public half beside
// it; generate only supplies a random seed. Signing reads the expanded form, verifying needs just
// the public bytes. Refused input is returned as an error value, while a failed expansion or
// signature aborts the process.
std::string_view Ed25519Error::message() const {
  switch (v_) {
    case Variant::VerificationFailed:
      return "signature verification failed";
    case Variant::InvalidPublicKey:
      return "invalid public key bytes";
    case Variant::InvalidSignature:
      return "invalid signature bytes";
  }
  return "signature verification failed";
}

std::expected<Ed25519PublicKey, Ed25519Error> Ed25519PublicKey::from_bytes(ByteSpan bytes) {
  // The length has to be settled before the copy, which would otherwise overrun the 32-byte array.
  if (bytes.size() != 32) return std::unexpected<Ed25519Error>(Ed25519Error::InvalidPublicKey);
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return Ed25519PublicKey(key);
}

std::expected<void, Ed25519Error> Ed25519PublicKey::verify(ByteSpan message, const Ed25519Signature& signature) const {
  ensure_sodium();
  // A non-zero result covers a wrong signature and an unusable key alike, so both are reported as
  // VerificationFailed.
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), bytes_.data()) != 0) {
    return std::unexpected<Ed25519Error>(Ed25519Error::VerificationFailed);
  }
  return {};
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  SecretArray<32> seed;
  fill_random(seed.mutable_span());
  // The key keeps its own copy of the seed, in the first half of expanded_, so the local one can
  // go.
  return from_bytes(seed.span());
}

Ed25519PrivateKey Ed25519PrivateKey::from_bytes(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519PrivateKey key;
  if (crypto_sign_seed_keypair(key.public_.data(), key.expanded_.data(), seed.data()) != 0) {
    evp::fatal("Ed25519 key from seed");
  }
  return key;
}

Ed25519Signature Ed25519PrivateKey::sign(ByteSpan message) const {
  ensure_sodium();
  Ed25519Signature sig{};
  unsigned long long len = 0;
  if (crypto_sign_detached(sig.data(), &len, message.data(), message.size(), expanded_.data()) != 0 ||
      len != sig.size()) {
    evp::fatal("Ed25519 signing");
  }
  return sig;
}

}  // namespace cvn::crypto
