// Signed envelopes of the identity tool: a 64-byte signature over one MessagePack map that names
// the signer, carries its public key and binds the content by its SHA-256; and the older bare
// 64-byte signature over the whole content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/msgpack.hpp"

namespace cvn::tools::cvnid {

// Embedded messages and raw signatures hold the whole content; larger content is an Io error.
inline constexpr std::size_t kWholeContentLimit = std::size_t{1} << 32;
inline constexpr std::size_t kCsgNestingLimit = 1024;

class CsgError {
 public:
  struct LegacyFormat {};
  struct TooShort {};
  struct Msgpack {
    std::string text;
  };
  struct InvalidEnvelope {
    std::string text;  // one of the fixed texts below
  };
  struct UnsupportedHashType {
    std::string hashtype;
  };
  struct InvalidSignerPublicKey {
    std::string text;
  };
  struct WrongSigner {};
  struct SignerMismatch {};
  struct HashMismatch {};
  struct InvalidSignature {};
  struct NoPrivateKey {};
  struct Io {
    platform::IoError source;
  };
  using Variant = std::variant<LegacyFormat, TooShort, Msgpack, InvalidEnvelope, UnsupportedHashType,
                               InvalidSignerPublicKey, WrongSigner, SignerMismatch, HashMismatch, InvalidSignature,
                               NoPrivateKey, Io>;

  CsgError(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

using MetaEntries = std::vector<std::pair<std::string, platform::msgpack::Value>>;

struct CsgEnvelope {
  std::string hashtype;
  std::array<std::uint8_t, 32> hash{};
  std::array<std::uint8_t, 16> signer{};
  identity::PublicKeyBytes pubkey{};
  platform::msgpack::Value::Map meta;  // every entry of "meta", signer and pubkey included
};

struct ValidatedCsg {
  platform::msgpack::Value::Map meta;
  std::array<std::uint8_t, 16> signer{};
  std::array<std::uint8_t, 32> hash{};
  identity::PublicKeyBytes pubkey{};
};

// What a check demands of the signer: nothing, a given identity, or an identity hash.
using RequiredSigner = std::variant<std::monostate, std::reference_wrapper<const identity::Identity>, wire::IdentityHash>;

// Signed content: an open file read from its current position, or bytes in memory.
class ContentSource {
 public:
  explicit ContentSource(const platform::Fd& fd) : fd_(&fd) {}
  explicit ContentSource(ByteSpan bytes) : bytes_(bytes) {}
  // Up to buf.size() bytes; 0 at the end.
  std::expected<std::size_t, platform::IoError> read(std::span<std::uint8_t> buf);
  std::expected<Bytes, platform::IoError> read_whole();

 private:
  const platform::Fd* fd_ = nullptr;
  ByteSpan bytes_;
};

std::expected<Bytes, CsgError> create_csg(const identity::Identity& identity, ContentSource content, bool embed,
                                          const std::optional<MetaEntries>& meta);
std::expected<ValidatedCsg, CsgError> validate_csg(ByteSpan csg, ContentSource content, const RequiredSigner& required);
std::expected<crypto::Ed25519Signature, CsgError> create_raw_signature(const identity::Identity& identity,
                                                                       const platform::Fd& file);
std::expected<void, CsgError> validate_legacy_signature(ByteSpan signature, const platform::Fd& file,
                                                        const identity::Identity& identity);
std::expected<Bytes, CsgError> encode_envelope(const identity::Identity& identity,
                                               const std::array<std::uint8_t, 32>& digest,
                                               std::optional<ByteSpan> message, const std::optional<MetaEntries>& meta);
std::expected<CsgEnvelope, CsgError> parse_envelope(ByteSpan envelope);
// The first MessagePack value after the signature.
std::optional<platform::msgpack::Value> extract_signed_csg_data(ByteSpan csg);
std::expected<std::array<std::uint8_t, 32>, CsgError> sha256_reader(ContentSource content);
const platform::msgpack::Value* map_get(const platform::msgpack::Value::Map& map, std::string_view key);
// The bytes of a bin, or of a str holding valid UTF-8.
std::optional<ByteSpan> value_as_bytes(const platform::msgpack::Value& value);

}  // namespace cvn::tools::cvnid
