// Destination hashes typed on the tools' command lines: hexadecimal with optional colons between
// byte pairs. Owned by cvn_tools; the status tool's remote mode reads its node hash through it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace cvn::tools::hash {

// Surrounding white space and every ':' removed, then exactly 32 hexadecimal digits (either case).
// The error text names the first fault: an odd digit count, a bad character (quoted, with its byte
// position in the cleaned text) or the decoded byte count.
std::expected<std::array<std::uint8_t, 16>, std::string> parse_dest_hash(std::string_view text);

}  // namespace cvn::tools::hash
