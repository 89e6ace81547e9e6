// UTF-8 checks and lossy conversion for paths and MessagePack strings shown by the identity tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvn::tools::cvnid {

bool is_valid_utf8(std::string_view bytes);
// `bytes` with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view utf8);
// The byte length of the first `chars` characters of valid UTF-8 text (all of it when shorter).
std::size_t byte_length_of_chars(std::string_view utf8, std::size_t chars);

}  // namespace cvn::tools::cvnid
