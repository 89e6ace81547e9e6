// Strict UTF-8 checking for text that arrives from outside (files, peers, configuration).
#pragma once

#include <string_view>

#include "cvn/platform/bytes.hpp"

namespace cvn::platform::utf8 {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence at the end.
bool valid(std::string_view text);
bool valid(ByteSpan bytes);

}  // namespace cvn::platform::utf8
