// Hex text for digests and keys, shared with the platform's encoder.
#include "cvn/crypto/crypto.hpp"

#include "cvn/platform/hex.hpp"

namespace cvn::crypto {

std::string hex_encode(ByteSpan bytes) { return platform::hex::encode(bytes); }

}  // namespace cvn::crypto
