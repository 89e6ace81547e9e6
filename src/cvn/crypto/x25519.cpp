// X25519 through libsodium's crypto_scalarmult.
#include "cvn/crypto/x25519.hpp"

#include <sodium.h>

#include "cvn/crypto/evp.hpp"
#include "cvn/crypto/random.hpp"

namespace cvn::crypto {

// Makes X25519 private keys from random or given bytes, derives their public keys and runs the
// exchange. Private and shared secrets stay in SecretArray, and both multiplications call
// ensure_sodium() first.
X25519PrivateKey X25519PrivateKey::generate() {
  SecretArray<32> secret;
  fill_random(secret.mutable_span());
  return X25519PrivateKey(std::move(secret));
}

X25519PrivateKey X25519PrivateKey::from_bytes(std::span<const std::uint8_t, 32> secret) {
  return X25519PrivateKey(SecretArray<32>(secret));
}

X25519PublicKey X25519PrivateKey::public_key() const {
  ensure_sodium();
  X25519PublicKey out{};
  // No peer value is involved here, so a failure is fatal; exchange returns an error instead,
  // because the peer's key can cause one.
  if (crypto_scalarmult_base(out.data(), secret_.data()) != 0) evp::fatal("X25519 base multiplication");
  return out;
}

std::expected<X25519SharedSecret, X25519Error> X25519PrivateKey::exchange(const X25519PublicKey& peer) const {
  ensure_sodium();
  X25519SharedSecret shared;
  // libsodium returns -1 for an all-zero result; the buffer is wiped when `shared` goes away.
  if (crypto_scalarmult(shared.data(), secret_.data(), peer.data()) != 0) {
    return std::unexpected<X25519Error>(X25519Error::WeakSharedSecret{});
  }
  return shared;
}

}  // namespace cvn::crypto
