// Per-packet interface access codes: the signature-derived code a packet carries on an interface
// with an access key, and the mask that hides the packet from nodes without the key. Pure
// functions, safe from any context; the routing actor calls them on every packet of such an interface.
#pragma once

#include "cvn/platform/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvn::transport::ifac {

// Codes are 1 to 64 bytes; a coded packet never exceeds what HKDF-SHA256 can mask.
inline constexpr std::size_t kMinCodeSize = 1;
inline constexpr std::size_t kMaxCodeSize = 64;
inline constexpr std::size_t kMaxCodedLength = 8160;
// Bit 7 of the flags byte marks a coded packet.
inline constexpr std::uint8_t kCodeFlag = 0x80;

class IfacSignError {
 public:
  struct CodeSizeOutOfRange {
    std::size_t size;
  };
  struct PacketTooShort {
    std::size_t length;
  };
  struct PacketTooLong {
    std::size_t length;
  };
  using Variant = std::variant<CodeSizeOutOfRange, PacketTooShort, PacketTooLong>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  IfacSignError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

using IfacKeySpan = std::span<const std::uint8_t, 64>;

// The plain packet inside an access-coded one, or nullopt when `raw` is not a valid coded packet
// for this key and code size (a wrong key and a damaged packet look the same).
std::optional<Bytes> ifac_verify(ByteSpan raw, IfacKeySpan key, std::size_t code_size);

// The access-coded form of a plain packet of at least 2 bytes.
std::expected<Bytes, IfacSignError> try_ifac_sign(ByteSpan packet, IfacKeySpan key, std::size_t code_size);

}  // namespace cvn::transport::ifac
