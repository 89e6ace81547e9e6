// The cryptographic primitives of the stack in one include, plus hex text for digests.
// Owned by cvn_crypto: nothing above this library calls a cryptographic library directly.
#pragma once

#include <string>

#include "cvn/crypto/aes_cbc.hpp"
#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/hkdf.hpp"
#include "cvn/crypto/hmac.hpp"
#include "cvn/crypto/random.hpp"
#include "cvn/crypto/secret.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/crypto/token.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

// Two lower-case hex digits per byte, no separators.
std::string hex_encode(ByteSpan bytes);

}  // namespace cvn::crypto
