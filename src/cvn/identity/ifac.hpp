// The interface access key: a network name and/or passphrase turned into the 64-byte key that
// access-coded interfaces share, and that key's signature for status reports. Owned by cvn_identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/secret.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::identity::ifac {

// The access-key salt every node of a network uses: SHA-256 of the text
// "Corvane interface access key salt". Public, not a secret.
inline constexpr std::string_view kIfacSaltHex = "a0c045fab30f3bcc1a28ac7334c5e3dcfb07ee37d3c87729fbd64f23df817995";
inline constexpr std::array<std::uint8_t, 32> kIfacSalt = {
    0xa0, 0xc0, 0x45, 0xfa, 0xb3, 0x0f, 0x3b, 0xcc, 0x1a, 0x28, 0xac, 0x73, 0x34, 0xc5, 0xe3, 0xdc,
    0xfb, 0x07, 0xee, 0x37, 0xd3, 0xc8, 0x77, 0x29, 0xfb, 0xd6, 0x4f, 0x23, 0xdf, 0x81, 0x79, 0x95};

using IfacKey = crypto::SecretArray<64>;

// HKDF-SHA256(SHA-256(SHA-256(name)? ‖ SHA-256(passphrase)?), salt, 64 bytes). With the fixed salt
// and length it cannot fail.
IfacKey derive_ifac_key(std::optional<std::string_view> network_name, std::optional<std::string_view> passphrase);

// The key read as an identity's private key signs SHA-256 of the key; nullopt for a key that is
// not 64 bytes.
std::optional<crypto::Ed25519Signature> ifac_signature(ByteSpan key);

}  // namespace cvn::identity::ifac
