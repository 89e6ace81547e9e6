// Strict UTF-8 checking for text that arrives from outside (files, peers, configuration).
#pragma once

#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"

namespace cvn::platform::utf8 {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence at the end.
bool valid(std::string_view text);
bool valid(ByteSpan bytes);

// Received text (a peer's name, a file's message) as a terminal may be given it: control
// characters (C0, DEL, the C1 range) and bytes that are not part of well-formed UTF-8 are written
// as `\xNN` per byte, so the text cannot move the cursor, clear the screen or change colours. A
// backslash stays as it is. With `keep_line_breaks`, line feeds and tabs pass, for texts whose
// lines are their content.
std::string display_text(std::string_view text, bool keep_line_breaks = false);

}  // namespace cvn::platform::utf8
