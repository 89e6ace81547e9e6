// Encoding and decoding of the link MTU and mode trailer.
#include "cvn/wire/link_signalling.hpp"

namespace cvn::wire {

// Dispatches through std::visit on the held alternative, so a new error type will not compile
// until Visitor has an overload for it.
std::string LinkSignallingError::message() const {
  struct Visitor {
    std::string operator()(const InvalidLength& e) const {
      return "invalid Link signalling payload length " + std::to_string(e.actual) + "; expected " +
             std::to_string(e.legacy) + " or " + std::to_string(e.modern);
    }
    std::string operator()(const InvalidMtu& e) const {
      return "invalid Link MTU " + std::to_string(e.mtu) + "; expected zero or 500..=2097151";
    }
    std::string operator()(const InvalidMode& e) const {
      return "invalid Link mode " + std::to_string(e.mode) + "; expected 0..=7";
    }
    std::string operator()(const MduUnavailable&) const { return "Link budget cannot contain an encrypted data unit"; }
  };
  return std::visit(Visitor{}, v_);
}

namespace link_signalling {
namespace {

std::expected<LinkSignalling, LinkSignallingError> parse(ByteSpan data, std::size_t legacy) {
  const std::size_t modern = legacy + kSignallingSize;
  // The short form returns the struct's defaults, MTU 500 and mode 1, with signalled false.
  if (data.size() == legacy) return LinkSignalling{};
  // Refusing all other sizes here keeps the three reads below in bounds; a request must have 64 or
  // 67 bytes, a proof 96 or 99.
  if (data.size() != modern) {
    return std::unexpected<LinkSignallingError>(LinkSignallingError::InvalidLength{data.size(), legacy, modern});
  }
  const std::uint8_t b0 = data[legacy];
  const std::uint8_t b1 = data[legacy + 1];
  const std::uint8_t b2 = data[legacy + 2];
  // Bytes 20 05 DC (hex) give mode 1 and MTU 0x05DC, which is 1500.
  std::uint32_t mtu = static_cast<std::uint32_t>(b0 & 0x1F) << 16 | static_cast<std::uint32_t>(b1) << 8 | b2;
  const auto mode = static_cast<std::uint8_t>(b0 >> 5);
  // Zero on the wire selects the default of 500 and still counts as signalled, while 1 to 499 is
  // refused.
  if (mtu == 0) mtu = kDefaultLinkMtu;
  if (mtu < kDefaultLinkMtu) return std::unexpected<LinkSignallingError>(LinkSignallingError::InvalidMtu{mtu});
  return LinkSignalling{mtu, mode, true};
}

}  // namespace

std::expected<LinkSignalling, LinkSignallingError> parse_request_signalling(ByteSpan key_data) {
  return parse(key_data, kRequestKeyDataSize);
}

std::expected<LinkSignalling, LinkSignallingError> parse_proof_signalling(ByteSpan proof_data) {
  return parse(proof_data, kProofDataSize);
}

std::array<std::uint8_t, 3> encode(std::uint32_t mtu, std::uint8_t mode) {
  // Inputs are masked to their fields, not checked, so the caller keeps them in range. MTU 1500
  // with mode 1 gives 0x2005DC.
  const std::uint32_t value = static_cast<std::uint32_t>(mode & 7) << 21 | (mtu & kMaxLinkMtu);
  return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value)};
}

}  // namespace link_signalling
}  // namespace cvn::wire
