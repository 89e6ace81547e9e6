// The mutual challenge-response of the control RPC, in its modern ("{sha256}" + HMAC-SHA256) and
// legacy (bare HMAC-MD5) forms, and the RPC key derivation. Pure functions; the key never travels.
#pragma once

#include <string_view>

#include "cvn/crypto/hmac.hpp"
#include "cvn/crypto/secret.hpp"
#include "cvn/platform/bytes.hpp"

namespace cvn::rpc {

inline constexpr std::string_view kChallengePrefix = "#CHALLENGE#";
inline constexpr std::string_view kWelcome = "#WELCOME#";
inline constexpr std::string_view kFailure = "#FAILURE#";
inline constexpr std::string_view kSha256Prefix = "{sha256}";
inline constexpr std::size_t kModernRandomSize = 40;
inline constexpr std::size_t kLegacyChallengeSize = 20;

ByteSpan as_bytes(std::string_view s);

// A modern-form challenge message: "{sha256}" and 40 random bytes.
Bytes new_legacy_challenge();
// The modern form when `modern`, else 20 random bytes.
Bytes new_legacy_challenge_for(bool modern);
// True for a modern-form message: longer than 7 bytes and starting with "{sha256}".
bool detect_legacy_auth_protocol(ByteSpan message);

crypto::HmacSha256Tag compute_auth_hmac(ByteSpan key, ByteSpan message);
crypto::HmacMd5Tag compute_legacy_auth_hmac(ByteSpan key, ByteSpan message);
// "{sha256}" + HMAC-SHA256 of the whole message (modern), or the bare HMAC-MD5 (legacy).
Bytes compute_legacy_auth_response_for(bool modern, ByteSpan key, ByteSpan message);

// Checks an answer in the given form; the bytes are compared in constant time.
bool verify_legacy_auth_response_for(bool modern, ByteSpan key, ByteSpan challenge, ByteSpan answer);
// The same check, with the form taken from the answer rather than from the challenge.
bool verify_legacy_auth_response(ByteSpan key, ByteSpan challenge, ByteSpan answer);

// The RPC key of a daemon without a configured one: SHA-256 of the given bytes.
crypto::SecretArray<32> derive_rpc_key(ByteSpan material);

}  // namespace cvn::rpc
