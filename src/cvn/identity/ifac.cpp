// Interface access key derivation and signature.
#include "cvn/identity/ifac.hpp"

#include <cstdlib>

#include "cvn/crypto/hkdf.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::identity::ifac {

namespace {

// Turns a network name and passphrase into a 64-byte key by hashing, then expanding with a fixed
// salt, and signs with that key by reading it as an identity's private key.
ByteSpan text_bytes(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

IfacKey derive_ifac_key(std::optional<std::string_view> network_name, std::optional<std::string_view> passphrase) {
  crypto::SecretArray<64> material;
  std::size_t used = 0;
  for (const auto& part : {network_name, passphrase}) {
    if (!part) continue;
    const auto digest = crypto::sha256(text_bytes(*part));
    std::copy(digest.begin(), digest.end(), material.data() + used);
    used += digest.size();
  }
  // Only the part filled so far is hashed: one given input leaves 32 bytes, both leave 64 with the
  // name first.
  crypto::SecretArray<32> origin(crypto::sha256(ByteSpan(material.data(), used)));
  auto key = crypto::derive_key_64(origin.span(), kIfacSalt);
  // IfacKey has no error state to return, so a failed derivation ends the process.
  if (!key) {
    platform::log::error("interface access key derivation failed", {{"error", key.error().name()}});
    std::abort();
  }
  return std::move(*key);
}

std::optional<crypto::Ed25519Signature> ifac_signature(ByteSpan key) {
  auto identity = Identity::from_private_key(key);
  if (!identity) return std::nullopt;
  return identity->sign(crypto::sha256(key));
}

}  // namespace cvn::identity::ifac
