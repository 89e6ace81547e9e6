// The three signalling bytes after a link request's key data or a link proof's data: link mode in
// the top 3 bits, link MTU in the low 21 bits, big-endian. Owned by cvn_wire; the link layer uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "cvn/platform/bytes.hpp"

namespace cvn::wire {

inline constexpr std::uint32_t kDefaultLinkMtu = 500;
inline constexpr std::uint8_t kDefaultLinkMode = 1;
inline constexpr std::uint32_t kMaxLinkMtu = 0x1FFFFF;

struct LinkSignalling {
  std::uint32_t mtu = kDefaultLinkMtu;
  std::uint8_t mode = kDefaultLinkMode;  // 0-7
  bool signalled = false;                // the three bytes were present
  friend bool operator==(const LinkSignalling&, const LinkSignalling&) = default;
};

class LinkSignallingError {
 public:
  struct InvalidLength {
    std::size_t actual;
    std::size_t legacy;
    std::size_t modern;
  };
  struct InvalidMtu {
    std::uint32_t mtu;
  };
  struct InvalidMode {
    std::uint8_t mode;
  };
  struct MduUnavailable {};
  using Variant = std::variant<InvalidLength, InvalidMtu, InvalidMode, MduUnavailable>;

  LinkSignallingError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

namespace link_signalling {

inline constexpr std::size_t kRequestKeyDataSize = 64;
inline constexpr std::size_t kProofDataSize = 96;
inline constexpr std::size_t kSignallingSize = 3;

// 64 bytes: defaults, not signalled; 67 bytes: the trailer at 64-66.
std::expected<LinkSignalling, LinkSignallingError> parse_request_signalling(ByteSpan key_data);
// 96 bytes: defaults, not signalled; 99 bytes: the trailer at 96-98.
std::expected<LinkSignalling, LinkSignallingError> parse_proof_signalling(ByteSpan proof_data);

// The three bytes for an MTU and mode: (mode & 7) << 21 | (mtu & 0x1FFFFF), big-endian.
std::array<std::uint8_t, 3> encode(std::uint32_t mtu, std::uint8_t mode);

}  // namespace link_signalling
}  // namespace cvn::wire
