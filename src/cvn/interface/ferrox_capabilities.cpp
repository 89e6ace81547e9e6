// The Ferrox capability table and EEPROM image classification.
#include "cvn/interface/ferrox_capabilities.hpp"

#include <algorithm>

#include "cvn/crypto/sha.hpp"

namespace cvn::interface {

std::string FerroxCapabilityParseError::message() const {
  // The sizes stay at zero for this kind, so they are left out of the text.
  if (kind == Kind::ChecksumInvalid) return "Ferrox identity checksum is invalid";
  return "Ferrox EEPROM image is too short (need " + std::to_string(needed) + " bytes, got " + std::to_string(actual) +
         ")";
}

namespace ferrox {

FerroxCapabilityTable shipped_capability_table() { return {}; }

// The first matching row wins if a code is duplicated. The byte is widened for the comparison, so
// a row with a code above 255 never matches.
std::optional<FerroxCapabilityRow> find_capability(FerroxCapabilityTable table, std::uint8_t model) {
  for (const auto& row : table) {
    if (row.model_code == model) return row;
  }
  return std::nullopt;
}

std::expected<FerroxEepromClass, FerroxCapabilityParseError> classify_ferrox_eeprom_image(ByteSpan image,
                                                                                          FerroxCapabilityTable table) {
  using E = FerroxCapabilityParseError;
  // Every later read relies on this check: 156 bytes make offset 155, the lock byte, the last
  // index guaranteed to exist.
  if (image.size() < kEepromImageMin) return std::unexpected(E{E::Kind::TooShort, kEepromImageMin, image.size()});
  // This is a success, not an error, so callers must test the locked flag before using product or
  // model.
  if (image[kEepromLockOffset] != kEepromLocked) return FerroxEepromClass{};
  const auto digest = crypto::md5(image.first(kEepromIdentityBytes));
  // The 16 digest bytes are compared with image bytes 11 to 26.
  if (!std::equal(digest.begin(), digest.end(), image.begin() + kEepromIdentityBytes)) {
    return std::unexpected(E{E::Kind::ChecksumInvalid});
  }
  return FerroxEepromClass{true, image[0], image[1], find_capability(table, image[1])};
}

}  // namespace ferrox

}  // namespace cvn::interface
