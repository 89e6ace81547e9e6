// Metadata a signer attaches to a signed message: a small INI-like file, an optional spec file that
// types, bounds, defaults and requires its values, their MessagePack form for the envelope, and the
// text shown when a signed message's metadata is displayed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/platform/msgpack.hpp"
#include "cvn/tools/commands/cvnid/csg.hpp"

namespace cvn::tools::cvnid {

using MetaValue = std::variant<std::string, std::vector<std::string>, std::int64_t, double, bool>;

struct MetaSection {
  std::vector<std::pair<std::string, MetaValue>> values;  // file order
  std::vector<std::pair<std::string, MetaSection>> sections;
};

struct MetaCheck {
  std::string type;
  std::optional<std::string> min;
  std::optional<std::string> max;
  std::optional<std::string> default_value;
};

// A bound: absent, a value, or text that does not parse (which fails the check).
struct InvalidBound {};
template <class T>
using Bound = std::variant<std::monostate, T, InvalidBound>;

// The envelope entries of a metadata file, checked against the spec file when one is given.
std::expected<MetaEntries, std::string> csg_meta_from_file(const std::string& meta_path,
                                                           const std::optional<std::string>& spec_path);
std::expected<MetaSection, std::string> parse_ini(std::string_view text);
std::string unquote(std::string_view text);
// Converts checked values in place and adds defaults; false at the first failure.
bool validate_section(MetaSection& meta, const MetaSection& spec);
std::optional<MetaValue> apply_check(const MetaCheck& check, const MetaValue& value);
Bound<std::int64_t> parse_bound_int(const std::optional<std::string>& text);
Bound<double> parse_bound_float(const std::optional<std::string>& text);
MetaEntries section_to_values(const MetaSection& section);
// Appends the display lines of one metadata entry at `depth`.
void format_meta_entry(std::string& out, const platform::msgpack::Value& value, std::string_view key,
                       std::size_t depth);

}  // namespace cvn::tools::cvnid
