/*
 * Turns a plain packet into an access-coded one and back. Signing takes the tail of an Ed25519
 * signature as the code, derives an HKDF mask from code and key, and XORs the packet with it,
 * leaving the code itself readable between the second and third packet bytes. Verification runs
 * backwards: it reads the code, rebuilds the same mask, unmasks, then signs the result again and
 * compares. The state kept between calls is one signing key per thread.
 */
#include "cvn/transport/ifac.hpp"

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/hkdf.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <optional>
#include <span>

namespace cvn::transport::ifac {

namespace {

// Deriving the signing key from its seed costs about as much as a signature, and an interface
// codes and checks every packet under one key: the thread keeps the last key it derived.
const crypto::Ed25519PrivateKey& ifac_signer(std::span<const std::uint8_t, 32> seed) {
  // The returned reference lasts until this thread calls again with another seed, which replaces
  // the key in place.
  thread_local std::optional<crypto::Ed25519PrivateKey> last;
  if (!last || CRYPTO_memcmp(last->seed().data(), seed.data(), seed.size()) != 0) {
    last = crypto::Ed25519PrivateKey::from_bytes(seed);
  }
  return *last;
}

// The last `n` bytes of the Ed25519 signature of `packet` under the seed in the key's second half.
crypto::Ed25519Signature sign_packet(ByteSpan packet, IfacKeySpan key) {
  // The whole signature comes back; callers cut the last n bytes from it.
  return ifac_signer(key.subspan<32, 32>()).sign(packet);
}

std::optional<crypto::SecretBytes> mask_for(ByteSpan code, IfacKeySpan key, std::size_t length) {
  auto mask = crypto::hkdf_sha256(length, code, ByteSpan(key));
  if (!mask) return std::nullopt;
  return std::move(*mask);
}

}  // namespace

std::string IfacSignError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CodeSizeOutOfRange>) {
          return fmt::format("access code size {} outside 1..=64", v.size);
        } else if constexpr (std::is_same_v<V, PacketTooShort>) {
          return fmt::format("packet of {} bytes too short for an access code", v.length);
        } else {
          return fmt::format("coded packet of {} bytes too long", v.length);
        }
      },
      v_);
}

std::optional<Bytes> ifac_verify(ByteSpan raw, IfacKeySpan key, std::size_t code_size) {
  const std::size_t n = code_size;
  const std::size_t length = raw.size();
  // The length test runs before raw[0] is read, so empty input is rejected without an access. With
  // n = 16 the shortest accepted packet is 19 bytes.
  if (n < kMinCodeSize || n > kMaxCodeSize || length <= n + 2 || (raw[0] & kCodeFlag) == 0) return std::nullopt;
  const ByteSpan code = raw.subspan(2, n);
  auto mask = mask_for(code, key, length);
  if (!mask) return std::nullopt;
  const std::uint8_t* m = mask->data();

  Bytes plain;
  plain.reserve(length - n);
  plain.push_back(static_cast<std::uint8_t>((raw[0] ^ m[0]) & ~kCodeFlag));
  plain.push_back(static_cast<std::uint8_t>(raw[1] ^ m[1]));
  for (std::size_t i = n + 2; i < length; ++i) plain.push_back(static_cast<std::uint8_t>(raw[i] ^ m[i]));

  const auto expected = sign_packet(plain, key);
  // Nothing unmasked leaves the function until this constant-time comparison has matched.
  if (CRYPTO_memcmp(code.data(), expected.data() + expected.size() - n, n) != 0) return std::nullopt;
  return plain;
}

std::expected<Bytes, IfacSignError> try_ifac_sign(ByteSpan packet, IfacKeySpan key, std::size_t code_size) {
  const std::size_t n = code_size;
  const std::size_t length = packet.size();
  if (n < kMinCodeSize || n > kMaxCodeSize) return std::unexpected(IfacSignError::CodeSizeOutOfRange{n});
  if (length < 2) return std::unexpected(IfacSignError::PacketTooShort{length});
  if (length + n > kMaxCodedLength) return std::unexpected(IfacSignError::PacketTooLong{length + n});

  const auto signature = sign_packet(packet, key);
  const ByteSpan code(signature.data() + signature.size() - n, n);
  auto mask = mask_for(code, key, length + n);
  if (!mask) return std::unexpected(IfacSignError::PacketTooLong{length + n});
  const std::uint8_t* m = mask->data();

  Bytes out;
  out.reserve(length + n);
  // Bit 7 is set again after masking, since the mask may flip it. Flags 0x01 under mask byte 0xC3
  // give 0x42, sent as 0xC2; the receiver gets 0xC2 ^ 0xC3 = 0x01.
  out.push_back(static_cast<std::uint8_t>(((packet[0] | kCodeFlag) ^ m[0]) | kCodeFlag));
  out.push_back(static_cast<std::uint8_t>(packet[1] ^ m[1]));
  out.insert(out.end(), code.begin(), code.end());
  // Mask positions follow the coded layout: with n = 16, packet byte 2 lands at offset 18 and uses
  // m[18].
  for (std::size_t i = 2; i < length; ++i) out.push_back(static_cast<std::uint8_t>(packet[i] ^ m[i + n]));
  return out;
}

}  // namespace cvn::transport::ifac
