// Base64 text (standard alphabet, with padding) for keys and tokens given on command lines and in
// configuration; the decoder accepts only the canonical form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"

namespace cvn::platform::base64 {

std::string encode(ByteSpan bytes);

// Refuses anything but canonical padded base64: wrong length, characters outside the alphabet,
// misplaced padding, or non-zero bits in the padding position.
std::optional<Bytes> decode(std::string_view text);

}  // namespace cvn::platform::base64
