// Display names as users and operators see them: `sanitize_name` makes any received or configured
// name one plain, bounded line. Owned by epistra_message; the announce data and status displays use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace epistra::message {

// Repeats `sanitize_name_pass` until a pass changes nothing (the empty text when that does not
// happen within the decomposed length plus two passes). Input that is not valid UTF-8 gives the
// empty text. The result is valid UTF-8 of at most `max_chars` characters.
std::string sanitize_name(std::string_view name, std::size_t max_chars);

// One pass: compatibility composition, then controls, direction marks, invisible characters,
// private use and emoji-like symbols dropped, white space runs collapsed to one space and trimmed,
// and the text cut to `max_chars` characters.
std::string sanitize_name_pass(std::string_view name, std::size_t max_chars);

}  // namespace epistra::message
