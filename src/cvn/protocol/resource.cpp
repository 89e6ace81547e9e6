// Texts of the resource errors, the flags byte and the link-backed encryptor and decryptor.
#include "cvn/protocol/resource.hpp"

#include <cstdlib>
#include <memory>

#include "cvn/link/encryption.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::protocol {

namespace {
// Merges several lambdas into one callable, so std::visit picks the lambda by the type the variant
// holds. An alternative without a matching lambda does not compile, which forces a text for each
// newly added error.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces the base classes from the lambdas in the braces, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

// Visits the stored alternative and returns its text. ResourceAdvertisement::unpack also uses this
// to turn an oversized frame into its string error.
std::string ResourceError::message() const {
  return std::visit(
      Overloaded{
          [](const TooLarge&) -> std::string { return "resource too large"; },
          [](const Incomplete&) -> std::string { return "resource transfer incomplete"; },
          [](const Corrupt&) -> std::string { return "resource data corrupt"; },
          [](const DecryptFailed&) -> std::string { return "resource decrypt failed"; },
          [](const HashMismatch&) -> std::string { return "resource hash mismatch"; },
          [](const DecompressionFailed&) -> std::string { return "decompression failed"; },
          [](const InvalidMetadata& e) -> std::string {
            return "invalid metadata prefix: declared " + std::to_string(e.declared) + " bytes, available " +
                   std::to_string(e.available) + " bytes";
          },
          [](const ControlFrameTooLarge& e) -> std::string {
            // For a 432-byte advertisement, unpack reports 432 + 83 = 515 packet bytes against an
            // MTU of 500.
            return "resource control " + wire::to_string(e.context) + " requires " + std::to_string(e.encoded_len) +
                   " packet bytes, MTU is " + std::to_string(e.mtu);
          },
          [](const InvalidAdvertisement&) -> std::string { return "invalid advertisement"; },
          [](const MapHashCollision&) -> std::string { return "map hash collision persists after retries"; },
          [](const MetadataTooLarge&) -> std::string { return "metadata exceeds maximum size"; },
          [](const DuplicateSegment&) -> std::string { return "segment already received"; },
      },
      v_);
}

// The alternatives define no operator== of their own, so the variants cannot be compared directly.
// Matching indexes come first, because as() on b would throw if b held another type. Only two
// alternatives carry fields; a new one with fields needs its own branch here, or differing values
// would compare equal.
bool operator==(const ResourceError& a, const ResourceError& b) {
  if (a.variant().index() != b.variant().index()) return false;
  if (a.is<ResourceError::InvalidMetadata>()) {
    const auto& x = a.as<ResourceError::InvalidMetadata>();
    const auto& y = b.as<ResourceError::InvalidMetadata>();
    return x.declared == y.declared && x.available == y.available;
  }
  if (a.is<ResourceError::ControlFrameTooLarge>()) {
    const auto& x = a.as<ResourceError::ControlFrameTooLarge>();
    const auto& y = b.as<ResourceError::ControlFrameTooLarge>();
    return x.context == y.context && x.encoded_len == y.encoded_len && x.mtu == y.mtu;
  }
  return true;
}

// Each flag owns one bit, and from_byte must use the same layout. Encrypted, compressed and
// has_metadata together give 0x01 + 0x02 + 0x20 = 0x23.
std::uint8_t ResourceFlags::to_byte() const {
  return static_cast<std::uint8_t>((encrypted ? 0x01 : 0) | (compressed ? 0x02 : 0) | (split ? 0x04 : 0) |
                                   (is_request ? 0x08 : 0) | (is_response ? 0x10 : 0) | (has_metadata ? 0x20 : 0));
}

// The initializers are positional, so their order must follow the member declarations in
// ResourceFlags. Bits 6 and 7 are ignored: 0xC1 reads as encrypted alone and packs again as 0x01.
ResourceFlags ResourceFlags::from_byte(std::uint8_t b) {
  return ResourceFlags{(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0,
                       (b & 0x08) != 0, (b & 0x10) != 0, (b & 0x20) != 0};
}

// The closure holds its own clone of the keys, so it does not depend on the lifetime of the
// caller's object. std::function needs a copyable callable; the shared_ptr provides that, and
// copies of the encryptor share one clone.
Encryptor link_encryptor(const link::LinkKeys& keys) {
  auto shared = std::make_shared<const link::LinkKeys>(keys.clone());
  return [shared](ByteSpan plaintext) -> Bytes {
    auto token = link::link_encrypt(*shared, plaintext);
    if (!token) {
      // Only a malformed key can make the token fail, and LinkKeys are always well formed.
      platform::log::error("resource encryption failed with valid link keys");
      // Encryptor returns plain Bytes and has no way to report an error, so the process stops
      // rather than hand back an empty or partial stream.
      std::abort();
    }
    return std::move(*token);
  };
}

// Keeps the keys in the same way as link_encryptor, but reports failure to the caller, since a
// received token may well be damaged. The underlying reason is not passed on.
Decryptor link_decryptor(const link::LinkKeys& keys) {
  auto shared = std::make_shared<const link::LinkKeys>(keys.clone());
  return [shared](ByteSpan token) -> std::expected<Bytes, ResourceError> {
    auto plain = link::link_decrypt(*shared, token);
    if (!plain) return std::unexpected(ResourceError(ResourceError::DecryptFailed{}));
    return std::move(*plain);
  };
}

}  // namespace cvn::protocol
