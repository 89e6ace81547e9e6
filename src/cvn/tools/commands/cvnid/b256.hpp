// Text forms of signatures: the armoured block the signing commands print, and base256, in which
// every byte is one printable glyph.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"

namespace cvn::tools::cvnid {

// The 256 glyphs as UTF-8 text, glyph n for byte value n; built once on first use.
const std::array<std::string_view, 256>& B256();
std::string b256rep(ByteSpan bytes);
// Armour around ASCII text (base64, base32, hex): lines cut every 64 bytes.
std::string wrap_csg(std::string_view encoded);
// Armour around UTF-8 text (base256): lines cut every 64 characters.
std::string wrap_csg_str(std::string_view encoded);

}  // namespace cvn::tools::cvnid
