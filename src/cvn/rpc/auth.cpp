// Challenge messages, answers and their constant-time verification.
#include "cvn/rpc/auth.hpp"

#include <algorithm>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"

namespace cvn::rpc {
namespace {

// The length test comes first because std::equal takes its length from the prefix alone and would
// read past the end of shorter data.
bool starts_with(ByteSpan data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin(),
                                                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

}  // namespace

ByteSpan as_bytes(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

Bytes new_legacy_challenge() { return new_legacy_challenge_for(true); }

Bytes new_legacy_challenge_for(bool modern) {
  if (!modern) return crypto::random_bytes(kLegacyChallengeSize);
  // Sized once for both pieces: 8 prefix bytes plus 40 random ones give a 48-byte message, and the
  // random fill starts at offset 8 so it leaves the prefix intact.
  Bytes out(kSha256Prefix.size() + kModernRandomSize);
  std::copy(kSha256Prefix.begin(), kSha256Prefix.end(), out.begin());
  crypto::fill_random(std::span(out).subspan(kSha256Prefix.size()));
  return out;
}

// The prefix is 8 bytes long, so a message holding nothing but the prefix already counts as
// modern.
bool detect_legacy_auth_protocol(ByteSpan message) { return message.size() > 7 && starts_with(message, kSha256Prefix); }

crypto::HmacSha256Tag compute_auth_hmac(ByteSpan key, ByteSpan message) { return crypto::hmac_sha256(key, message); }

crypto::HmacMd5Tag compute_legacy_auth_hmac(ByteSpan key, ByteSpan message) { return crypto::hmac_md5(key, message); }

// The tag covers the message exactly as passed, including any prefix it carries. A modern answer
// is 8 + 32 = 40 bytes, a legacy one 16.
Bytes compute_legacy_auth_response_for(bool modern, ByteSpan key, ByteSpan message) {
  if (!modern) {
    auto tag = compute_legacy_auth_hmac(key, message);
    return Bytes(tag.begin(), tag.end());
  }
  auto tag = compute_auth_hmac(key, message);
  Bytes out(kSha256Prefix.begin(), kSha256Prefix.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

bool verify_legacy_auth_response_for(bool modern, ByteSpan key, ByteSpan challenge, ByteSpan answer) {
  if (modern) {
    // Requiring exactly 40 bytes keeps the subspan below in range and gives the comparison two
    // 32-byte inputs.
    if (answer.size() != kSha256Prefix.size() + 32 || !starts_with(answer, kSha256Prefix)) return false;
    auto expected = compute_auth_hmac(key, challenge);
    bool ok = crypto::constant_time_eq(answer.subspan(kSha256Prefix.size()), expected);
    // The expected tag is itself the valid answer to this challenge, so it is wiped once the
    // result is held in ok.
    crypto::secure_zero(expected.data(), expected.size());
    return ok;
  }
  if (answer.size() != 16) return false;
  auto expected = compute_legacy_auth_hmac(key, challenge);
  bool ok = crypto::constant_time_eq(answer, expected);
  crypto::secure_zero(expected.data(), expected.size());
  return ok;
}

bool verify_legacy_auth_response(ByteSpan key, ByteSpan challenge, ByteSpan answer) {
  return verify_legacy_auth_response_for(detect_legacy_auth_protocol(answer), key, challenge, answer);
}

// Without a salt or random input, equal material gives an equal key at both ends.
crypto::SecretArray<32> derive_rpc_key(ByteSpan material) {
  auto digest = crypto::sha256(material);
  crypto::SecretArray<32> key{std::span<const std::uint8_t, 32>(digest)};
  // The wipe must follow the construction of key, which reads the digest.
  crypto::secure_zero(digest.data(), digest.size());
  return key;
}

}  // namespace cvn::rpc
