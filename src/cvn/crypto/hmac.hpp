// HMAC-SHA256 tags and their constant-time check, plus HMAC-MD5 for the legacy RPC answer.
// Owned by cvn_crypto; keys of any length (longer than 64 bytes are hashed first, as HMAC defines).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

using HmacSha256Tag = std::array<std::uint8_t, 32>;
using HmacMd5Tag = std::array<std::uint8_t, 16>;

HmacSha256Tag hmac_sha256(ByteSpan key, ByteSpan data);
// The tag of the parts' concatenation, without joining them first.
HmacSha256Tag hmac_sha256_concat(ByteSpan key, std::initializer_list<ByteSpan> parts);

// Recomputes the tag and compares all 32 bytes without an early exit (CRYPTO_memcmp).
bool hmac_verify(ByteSpan key, ByteSpan data, const HmacSha256Tag& expected);

HmacMd5Tag hmac_md5(ByteSpan key, ByteSpan data);

// True when both hold the same bytes. Every byte is compared without an early exit (CRYPTO_memcmp);
// only the lengths, which are not secret, decide at once.
bool constant_time_eq(ByteSpan a, ByteSpan b);

}  // namespace cvn::crypto
