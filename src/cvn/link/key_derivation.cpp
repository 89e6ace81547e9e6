// Link key derivation: X25519, then HKDF-SHA256 salted with the link id.
#include "cvn/link/key_derivation.hpp"

#include <algorithm>

#include "cvn/crypto/hkdf.hpp"

namespace cvn::link {

std::string LinkKeyError::message() const {
  if (const auto* m = std::get_if<UnsupportedMode>(&v_)) {
    return "unsupported encryption mode: " + std::to_string(m->mode);
  }
  return "HKDF key derivation failed";
}

LinkKeys::LinkKeys(ByteSpan first_half, ByteSpan second_half)
    : material_(first_half.size() + second_half.size()), split_(first_half.size()) {
  std::copy(first_half.begin(), first_half.end(), material_.data());
  std::copy(second_half.begin(), second_half.end(), material_.data() + split_);
}

std::expected<LinkKeys, LinkKeyError> LinkKeys::derive(const crypto::X25519PrivateKey& own_secret,
                                                       const crypto::X25519PublicKey& peer_public,
                                                       const wire::LinkId& link_id, std::uint8_t mode) {
  std::size_t length = 0;
  switch (mode) {
    case 0: length = 32; break;
    case 1: length = 64; break;
    default: return std::unexpected<LinkKeyError>(LinkKeyError::UnsupportedMode{mode});
  }
  // A weak peer value (all-zero agreement) is refused by the exchange; no key is derived from it.
  auto shared = own_secret.exchange(peer_public);
  if (!shared) return std::unexpected<LinkKeyError>(LinkKeyError::HkdfFailed{});
  auto material = crypto::hkdf_sha256(length, shared->span(), link_id.span());
  if (!material) return std::unexpected<LinkKeyError>(LinkKeyError::HkdfFailed{});
  return LinkKeys(std::move(*material), length / 2);
}

}  // namespace cvn::link
