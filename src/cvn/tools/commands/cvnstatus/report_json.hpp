// JSON value writers shared by the local and remote JSON reports. Reports are built as ordered
// objects (keys stay in the order they were added) and written compactly by `write_json`, whose
// string and number forms are fixed here rather than left to the JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvn/platform/bytes.hpp"

namespace cvn::tools::cvnstatus {

using Json = nlohmann::ordered_json;

// The string literal, quotes included: \" \\ \t \n \r, other characters below U+0020 as \u00xx,
// everything else copied as it is.
std::string json_str(std::string_view text);
// Shortest round-trip digits in positional notation ("0", "5", "0.25", "-0"); null when not finite.
std::string real_text(double x);

// Values in their report form; null when absent (or, for reals, not finite).
Json real_json(double x);
Json opt_u64_json(const std::optional<std::uint64_t>& v);
Json opt_u32_json(const std::optional<std::uint32_t>& v);
Json opt_f64_json(const std::optional<double>& v);
Json opt_hex_json(const std::optional<Bytes>& v);
Json opt_str_json(const std::optional<std::string>& v);

// One compact line of JSON text (no newline) for a report value.
std::string write_json(const Json& value);

}  // namespace cvn::tools::cvnstatus
