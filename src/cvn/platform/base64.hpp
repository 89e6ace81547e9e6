// Base64 text (standard alphabet, or the URL-safe one, always padded) for keys and tokens given on
// command lines and in configuration; the decoders accept only the canonical form.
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

// The URL-safe alphabet ("-" and "_" in place of "+" and "/"), padded, with the same canonical rule;
// neither decoder accepts the other's two characters.
std::string encode_url(ByteSpan bytes);
std::optional<Bytes> decode_url(std::string_view text);

}  // namespace cvn::platform::base64
