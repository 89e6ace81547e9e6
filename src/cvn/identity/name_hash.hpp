// The 10-byte name hash of a dotted destination name. Owned by cvn_identity; destinations and
// announces carry it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace cvn::identity {

using NameHash = std::array<std::uint8_t, 10>;

namespace name_hash {

// The first 10 bytes of SHA-256 over the name's UTF-8 bytes, taken as supplied.
NameHash name_hash(std::string_view name);

}  // namespace name_hash
}  // namespace cvn::identity
