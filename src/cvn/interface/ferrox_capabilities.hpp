// The Ferrox modem's capability table and the classification of its EEPROM image. The table ships
// empty (no verified model rows are supplied), so every locked model is "not listed" and admitted
// on the generic range checks alone; callers and tests may pass a table of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "cvn/platform/bytes.hpp"

namespace cvn::interface {

// One model's verified limits.
struct FerroxCapabilityRow {
  std::uint32_t model_code = 0;     // compared with the image's model byte
  std::uint32_t min_frequency = 0;  // Hz, inclusive
  std::uint32_t max_frequency = 0;  // Hz, inclusive
  std::uint8_t max_tx_power = 0;    // dBm
  std::uint8_t radio_kind = 0;
  friend bool operator==(const FerroxCapabilityRow&, const FerroxCapabilityRow&) = default;
};
using FerroxCapabilityTable = std::span<const FerroxCapabilityRow>;

struct FerroxCapabilityParseError {
  enum class Kind : std::uint8_t { TooShort, ChecksumInvalid };
  Kind kind = Kind::TooShort;
  std::size_t needed = 0;  // TooShort
  std::size_t actual = 0;
  // "Ferrox EEPROM image is too short (need <n> bytes, got <m>)", "Ferrox identity checksum is invalid".
  std::string message() const;
  friend bool operator==(const FerroxCapabilityParseError&, const FerroxCapabilityParseError&) = default;
};

struct FerroxEepromClass {
  bool locked = false;  // false: nothing else was read
  std::uint8_t product = 0;
  std::uint8_t model = 0;
  std::optional<FerroxCapabilityRow> row;  // absent: not listed (radio kind 255)
  friend bool operator==(const FerroxEepromClass&, const FerroxEepromClass&) = default;
};

namespace ferrox {

inline constexpr std::size_t kEepromImageMin = 156;
inline constexpr std::size_t kEepromIdentityBytes = 11;  // covered by the checksum at offset 11
inline constexpr std::size_t kEepromLockOffset = 155;
inline constexpr std::uint8_t kEepromLocked = 0x73;
inline constexpr std::uint8_t kRadioKindNotListed = 255;

// The table the driver uses: empty.
FerroxCapabilityTable shipped_capability_table();
std::optional<FerroxCapabilityRow> find_capability(FerroxCapabilityTable table, std::uint8_t model);

// Too short, then the lock byte (an unlocked image is read no further), then the MD5 checksum of
// the identity bytes, then the table.
std::expected<FerroxEepromClass, FerroxCapabilityParseError> classify_ferrox_eeprom_image(
    ByteSpan image, FerroxCapabilityTable table = shipped_capability_table());

}  // namespace ferrox

}  // namespace cvn::interface
