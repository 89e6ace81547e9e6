// Types shared by both sides of a resource transfer: the error type, the state byte, the actions a
// transfer asks its owner to perform, the size limits, and the encryptor/decryptor callbacks.
// Owned by cvn_protocol; the outbound and inbound state machines and the frame codecs use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "cvn/link/key_derivation.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/wire/context.hpp"

namespace cvn::protocol {

// Default size of every part but the last.
inline constexpr std::uint64_t kPartSize = 464;
// The link MDU for MTU 500: the budget of an advertisement's hash map.
inline constexpr std::uint64_t kHashmapBudget = 431;
inline constexpr std::uint32_t kDefaultMtu = 500;
// Map hashes in one advertisement and in one hash-map update segment.
inline constexpr std::uint64_t kHashmapMaxLen = 74;
inline constexpr std::size_t kMapHashLen = 4;
inline constexpr std::size_t kRandomHashLen = 4;
// Largest stream of one resource, metadata prefix included.
inline constexpr std::uint64_t kMaxEfficientSize = 0xFFFFF;
inline constexpr std::uint64_t kMaxSegments = 128;
inline constexpr std::uint64_t kMaxDataSize = 0x7FFFFFF;
inline constexpr std::uint64_t kMaxMetadataSize = 0xFFFFC;
// Largest decompressed stream; decompression stops with an error beyond it.
inline constexpr std::size_t kMaxDecompressedSize = 0xFFFFF;
inline constexpr std::size_t kProofLen = 64;
// Measured rates (bytes per second) above and below which the transfer window may grow large or
// must stay small, and the window ceilings that go with them; both ends of a transfer use them.
inline constexpr double kFastRate = 6250.0;
inline constexpr double kSlowRate = 250.0;
inline constexpr std::uint64_t kFastWindowMax = 75;
inline constexpr std::uint64_t kSlowWindowMax = 4;

using ResourceHash = std::array<std::uint8_t, 32>;
using MapHash = std::array<std::uint8_t, kMapHashLen>;

class ResourceError {
 public:
  struct TooLarge {};
  struct Incomplete {};
  struct Corrupt {};
  struct DecryptFailed {};
  struct HashMismatch {};
  struct DecompressionFailed {};
  struct InvalidMetadata {
    std::uint64_t declared;
    std::uint64_t available;
  };
  struct ControlFrameTooLarge {
    wire::PacketContext context;
    std::uint64_t encoded_len;
    std::uint64_t mtu;
  };
  struct InvalidAdvertisement {};
  struct MapHashCollision {};
  struct MetadataTooLarge {};
  struct DuplicateSegment {};
  using Variant = std::variant<TooLarge, Incomplete, Corrupt, DecryptFailed, HashMismatch, DecompressionFailed,
                               InvalidMetadata, ControlFrameTooLarge, InvalidAdvertisement, MapHashCollision,
                               MetadataTooLarge, DuplicateSegment>;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  ResourceError(T v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

bool operator==(const ResourceError& a, const ResourceError& b);

// One byte shared by both transfer sides; 7 and above count as failed.
enum class ResourceState : std::uint8_t {
  Prepared = 0,
  Advertised = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Assembling = 5,
  Complete = 6,
  Failed = 7,
  Corrupt = 8,
};

constexpr bool is_failed(ResourceState s) { return static_cast<std::uint8_t>(s) >= 7; }

enum class CancelType : std::uint8_t { Icl = 0, Rcl = 1 };

// The packet context a cancel travels with.
constexpr wire::PacketContext cancel_context(CancelType t) {
  return t == CancelType::Icl ? wire::PacketContext::ResourceIcl : wire::PacketContext::ResourceRcl;
}

// What a transfer asks its owner to do next.
struct TransferAction {
  struct None {};
  struct SendAdvertisement {
    Bytes bytes;
  };
  struct SendPart {
    std::uint64_t index;
    Bytes bytes;
  };
  struct SendProof {
    Bytes bytes;
  };
  struct SendHmu {
    Bytes bytes;
  };
  struct SendRequest {
    Bytes bytes;
  };
  struct Complete {};
  struct Failed {
    std::string text;
  };
  struct SendCancel {
    CancelType type;
    ResourceHash resource_hash;
  };
  using Variant =
      std::variant<None, SendAdvertisement, SendPart, SendProof, SendHmu, SendRequest, Complete, Failed, SendCancel>;

  Variant v;

  TransferAction() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T>
  TransferAction(T a) : v(std::move(a)) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
  template <class T>
  T& as() {
    return std::get<T>(v);
  }
};

// The six flags of an advertisement (bits 0-5 of its flags byte).
struct ResourceFlags {
  bool encrypted = false;
  bool compressed = false;
  bool split = false;
  bool is_request = false;
  bool is_response = false;
  bool has_metadata = false;

  std::uint8_t to_byte() const;
  static ResourceFlags from_byte(std::uint8_t b);
  friend bool operator==(const ResourceFlags&, const ResourceFlags&) = default;
};

// Plaintext stream -> encrypted stream. The link's encryptor cannot fail with valid link keys.
using Encryptor = std::function<Bytes(ByteSpan)>;
// Received stream -> plaintext stream, or the error the transfer reports.
using Decryptor = std::function<std::expected<Bytes, ResourceError>(ByteSpan)>;

// `link_encrypt` / `link_decrypt` with a copy of the link keys (decryption failures become
// DecryptFailed).
Encryptor link_encryptor(const link::LinkKeys& keys);
Decryptor link_decryptor(const link::LinkKeys& keys);

}  // namespace cvn::protocol
