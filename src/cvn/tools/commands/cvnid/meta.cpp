// Metadata files: parsing, spec checks, conversion to MessagePack and display.
#include "cvn/tools/commands/cvnid/meta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/tools/commands/cvnid/identity_files.hpp"
#include "cvn/tools/commands/cvnid/text.hpp"

namespace cvn::tools::cvnid {

namespace msgpack = platform::msgpack;

namespace {

// Metadata and spec files are small by nature; anything larger is refused unread.
constexpr std::size_t kMetaFileLimit = std::size_t{1} << 24;

// The cast matters because isspace is undefined for negative values, which bytes of non-ASCII text
// can be where char is signed.
bool meta_is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The result is a view into the caller's text, so it must not outlive it; text made only of
// whitespace gives an empty view.
std::string_view meta_trim(std::string_view s) {
  while (!s.empty() && meta_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && meta_is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// The value text after "=", or the refusal's text.
std::expected<MetaValue, std::string> parse_meta_value(std::string_view raw) {
  std::string_view value = meta_trim(raw);
  // Tested before the quote scan, which would read three quotes as an empty quoted string followed
  // by a new opening quote and so accept '''a''' as ordinary text.
  if (value.size() > 2 && (value.starts_with("'''") || value.starts_with("\"\"\""))) {
    return std::unexpected("multiline values are not supported");
  }
  // An unquoted "#" starts a comment; commas outside quotes separate list members.
  char open = 0;
  std::size_t end = value.size();
  std::vector<std::size_t> commas;
  // Records positions only and cuts nothing yet. For `a, "b,c" # d` it notes the comma at 1, skips
  // the one at 5 inside quotes and sets end to 9, which later gives the members `a` and `b,c`.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (open != 0) {
      // Only the character that opened the quote closes it, so an apostrophe inside double quotes
      // is plain text.
      if (c == open) open = 0;
    } else if (is_quote(c)) {
      open = c;
    } else if (c == '#') {
      end = i;
      break;
    } else if (c == ',') {
      commas.push_back(i);
    }
  }
  // A "#" inside quotes does not stop the scan, so a quote still open here has no partner in the
  // rest of the line. An apostrophe in bare text opens a quote as well.
  if (open != 0) return std::unexpected("unterminated quote");
  value = value.substr(0, end);
  const std::string_view trimmed = meta_trim(value);
  // A lone comma is the way to write an empty list. It has to be caught before the split below,
  // which would refuse the empty piece in front of the comma.
  if (trimmed == ",") return MetaValue(std::vector<std::string>{});
  if (commas.empty()) return MetaValue(unquote(trimmed));
  std::vector<std::string> members;
  std::size_t from = 0;
  // The end of the value acts as one more comma, so the last member goes through the same loop as
  // the others.
  commas.push_back(value.size());
  for (std::size_t i = 0; i < commas.size(); ++i) {
    const std::string_view piece = meta_trim(value.substr(from, commas[i] - from));
    from = commas[i] + 1;
    const bool last = i + 1 == commas.size();
    // Emptiness is allowed only after the final comma: `a,` is a list of one member, while `a,,b`
    // is refused. The test runs before unquoting, so a member written as "" is kept as an empty
    // string.
    if (piece.empty()) {
      if (last) break;
      return std::unexpected("empty list member");
    }
    members.push_back(unquote(piece));
  }
  return MetaValue(std::move(members));
}

// The open section `depth` levels down: each header opens the newest subsection of its parent, so
// the open path is always the chain of newest subsections.
MetaSection* section_at(MetaSection& root, std::size_t depth) {
  // The depth must not exceed the number of open sections, because back() on an empty vector is
  // undefined.
  MetaSection* at = &root;
  for (std::size_t i = 0; i < depth; ++i) at = &at->sections.back().second;
  return at;
}

// Accepts a bare type such as `integer`, a type with an unnamed minimum such as `integer(3)`, or
// one named argument such as `integer(max=5)`. A spec value that was split into a list at an
// unquoted comma is refused, as is an unknown argument name.
std::optional<MetaCheck> parse_check(const MetaValue& spec) {
  const auto* text = std::get_if<std::string>(&spec);
  if (text == nullptr) return std::nullopt;
  const std::string_view t = meta_trim(*text);
  MetaCheck check;
  const std::size_t paren = t.find('(');
  if (paren == std::string_view::npos) {
    check.type = std::string(t);
    return check;
  }
  if (!t.ends_with(')')) return std::nullopt;
  check.type = std::string(meta_trim(t.substr(0, paren)));
  // The 2 stands for the two parentheses: in `integer(5)` the size is 10 and paren is 7, which
  // leaves one character from position 8.
  const std::string_view arg = meta_trim(t.substr(paren + 1, t.size() - paren - 2));
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) {
    // Empty parentheses set an empty minimum, not an absent one. `integer()` therefore fails in
    // apply_check, where `integer` would accept any number that fits.
    check.min = unquote(arg);
    return check;
  }
  const std::string_view name = meta_trim(arg.substr(0, eq));
  // Quotes let a bound hold a comma: `string(default="a,b")` stays a single spec value in
  // parse_meta_value, and its default becomes `a,b` here.
  std::string bound = unquote(meta_trim(arg.substr(eq + 1)));
  if (name == "min") check.min = std::move(bound);
  else if (name == "max") check.max = std::move(bound);
  else if (name == "default") check.default_value = std::move(bound);
  else return std::nullopt;
  return check;
}

// The whole text must be an optional sign and decimal digits. A number outside the 64-bit signed
// range gives nullopt and is never clamped.
std::optional<std::int64_t> parse_int_text(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading minus but no plus, so `+7` would fail without this. The digit check
  // above has already ruled out empty text and a second sign.
  if (t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// The sign is taken off first and put back at the end, so the words for infinity and NaN, the
// plain numbers and the out-of-range results share one treatment of it.
std::optional<double> parse_float_text(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // Without this, `+-1` would lose its plus and from_chars would then accept the rest as -1.
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  std::string lowered(t);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  double v = 0;
  if (lowered == "inf" || lowered == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lowered == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Plain decimal only: digits, at most one point, an optional exponent.
    if (!std::all_of(t.begin(), t.end(), [](char c) {
          return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        })) {
      return std::nullopt;
    }
    // The character filter lets through shapes like `1.2.3` or `1e`. from_chars stops early on
    // these, and the comparison of r.ptr with the end of the text refuses them.
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as an infinity and underflow as zero, as a decimal reader gives them.
      const std::size_t e = lowered.find('e');
      // from_chars leaves v unchanged when out of range, so the sign of the exponent picks the
      // result: `1e400` gives infinity and `1e-400` gives zero.
      const bool tiny = e != std::string::npos && lowered.size() > e + 1 && lowered[e + 1] == '-';
      v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

// Both limits are inclusive and an absent one is skipped. An unreadable bound fails every value,
// so a mistyped limit in the spec cannot silently lift the restriction.
template <class T>
bool within(T v, const Bound<T>& min, const Bound<T>& max) {
  if (std::holds_alternative<InvalidBound>(min) || std::holds_alternative<InvalidBound>(max)) return false;
  if (const T* lo = std::get_if<T>(&min); lo != nullptr && v < *lo) return false;
  if (const T* hi = std::get_if<T>(&max); hi != nullptr && v > *hi) return false;
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The variant's current type decides the MessagePack type. A value that apply_check turned into an
// integer, float or boolean is written as such; one no spec entry touched is still a string or an
// array of strings.
msgpack::Value meta_to_msgpack(const MetaValue& value) {
  return std::visit(
      [](const auto& v) -> msgpack::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          msgpack::Value::Array items;
          for (const auto& s : v) items.emplace_back(s);
          return msgpack::Value(std::move(items));
        } else {
          return msgpack::Value(v);
        }
      },
      value);
}

// Gives the first character of a display line in format_meta_entry. Booleans and extension values
// share the letter u.
char type_letter(const msgpack::Value& v) {
  using T = msgpack::Value::Type;
  switch (v.type()) {
    case T::Nil: return 'N';
    case T::Bool: return 'u';
    case T::Int: return 'i';
    case T::Float32:
    case T::Float64: return 'f';
    case T::Str: return 's';
    case T::Bin: return 'b';
    case T::Array: return 'l';
    case T::Map: return 'd';
    case T::Ext: return 'u';
  }
  return 'u';
}

}  // namespace

// Removes one matching outer pair and handles no escapes. The length test keeps a single quote
// character from being matched with itself.
std::string unquote(std::string_view text) {
  if (text.size() >= 2 && is_quote(text.front()) && text.back() == text.front()) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

// Reads line by line and stops at the first refusal, which carries the line number. `path` names
// the open section and is empty at the root; between lines `names` holds exactly one set more than
// `path` has entries, so names[path.size()] belongs to the open section.
std::expected<MetaSection, std::string> parse_ini(std::string_view text) {
  MetaSection root;
  std::vector<std::string> path;
  // The names already used in the open section at each depth (root first): a linear search of the
  // section per line made a large file of distinct keys quadratic.
  std::vector<std::unordered_set<std::string>> names{1};
  std::size_t number = 0;
  std::size_t from = 0;
  // The comparison includes the end of the text, so empty input, or what follows a final newline,
  // is read as one last blank line that ends the loop.
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    const bool has_nl = nl != std::string_view::npos;
    if (!has_nl) nl = text.size();
    std::string_view raw = text.substr(from, nl - from);
    if (has_nl && raw.ends_with('\r')) raw.remove_suffix(1);
    from = nl + 1;
    ++number;
    const std::string_view line = meta_trim(raw);
    if (line.empty() || line.front() == '#') {
      if (!has_nl) break;
      continue;
    }
    auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("line {}: {}", number, why)); };
    if (line.front() == '[') {
      // The number of opening brackets is the section's depth and the closing ones must match:
      // `[[a]]` gives 2 and 2. In `[a] # x` the line does not end in a bracket, so m is 0 and the
      // header is refused.
      const std::size_t n = line.find_first_not_of('[') == std::string_view::npos ? line.size()
                                                                                   : line.find_first_not_of('[');
      const std::size_t last = line.find_last_not_of(']');
      const std::size_t m = last == std::string_view::npos ? line.size() : line.size() - last - 1;
      if (n != m || line.size() < n + m) return fail("malformed section header");
      const std::string name = unquote(meta_trim(line.substr(n, line.size() - n - m)));
      if (name.empty()) return fail("empty section name");
      // A header may go at most one level below the open section: `[[b]]` is refused while the
      // root is open, but accepted after `[a]`.
      if (n > path.size() + 1) return fail("section nested too deep");
      // Closes every section at the new header's depth or below. With a and its child b open,
      // `[[c]]` cuts the path back to a, and `[d]` cuts it back to the root.
      path.resize(n - 1);
      MetaSection* parent = section_at(root, n - 1);
      // Keeps the sets from the root down to the parent, whose set is names[n - 1], and drops
      // those of closed sections. The new section gets an empty set further down, so the same key
      // may appear in different sections.
      names.resize(n);
      // Keywords and subsections of one parent share this set, so neither can take the other's
      // name. section_to_values relies on it, since both become keys of the same map.
      if (!names[n - 1].insert(name).second) return fail("duplicate section name");
      parent->sections.emplace_back(name, MetaSection{});
      path.push_back(name);
      names.emplace_back();
    } else {
      // The first "=" splits the line, so `a = b=c` has the key `a` and the value `b=c`.
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) return fail("unrecognized line");
      std::string key = unquote(meta_trim(line.substr(0, eq)));
      if (key.empty()) return fail("empty key");
      auto value = parse_meta_value(line.substr(eq + 1));
      if (!value) return fail(value.error());
      // Walked again from the root for each keyword, because adding a section can reallocate a
      // vector and leave an older pointer dangling.
      MetaSection* section = section_at(root, path.size());
      if (!names[path.size()].insert(key).second) return fail("duplicate keyword name");
      section->values.emplace_back(std::move(key), std::move(*value));
    }
    if (!has_nl) break;
  }
  return root;
}

// The check's type decides how the same bound text is read: `1.5` is an InvalidBound here and a
// usable value in parse_bound_float.
Bound<std::int64_t> parse_bound_int(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  auto v = parse_int_text(meta_trim(*text));
  if (!v) return InvalidBound{};
  return *v;
}

Bound<double> parse_bound_float(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  auto v = parse_float_text(meta_trim(*text));
  if (!v) return InvalidBound{};
  return *v;
}

// Only text can be checked. A list fails whatever the type, and so does a value that was already
// converted to a number or boolean, so a section holding such values cannot be validated a second
// time.
std::optional<MetaValue> apply_check(const MetaCheck& check, const MetaValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return std::nullopt;
  // For strings the bounds limit the length in characters, not the content. The value is returned
  // with any blanks it had inside its quotes, and they count.
  if (check.type == "string") {
    if (!within<std::int64_t>(static_cast<std::int64_t>(char_count(*text)), parse_bound_int(check.min),
                              parse_bound_int(check.max))) {
      return std::nullopt;
    }
    return value;
  }
  if (check.type == "integer") {
    auto v = parse_int_text(meta_trim(*text));
    if (!v || !within(*v, parse_bound_int(check.min), parse_bound_int(check.max))) return std::nullopt;
    return MetaValue(*v);
  }
  if (check.type == "float") {
    auto v = parse_float_text(meta_trim(*text));
    if (!v || !within(*v, parse_bound_float(check.min), parse_bound_float(check.max))) return std::nullopt;
    return MetaValue(*v);
  }
  // Bounds have no meaning here, so their presence fails the check. Unlike the numbers, the text
  // is not trimmed: a quoted " yes " is refused.
  if (check.type == "boolean") {
    if (check.min || check.max) return std::nullopt;
    const std::string l = lower_ascii(*text);
    if (l == "1" || l == "yes" || l == "on" || l == "true") return MetaValue(true);
    if (l == "0" || l == "no" || l == "off" || l == "false") return MetaValue(false);
    return std::nullopt;
  }
  // A type name other than the four above, compared case-sensitively, fails the check.
  return std::nullopt;
}

// The spec drives the walk, so keys and sections it does not name stay in the metadata
// unconverted. On false, earlier entries may already be converted, and the caller has to discard
// the section.
bool validate_section(MetaSection& meta, const MetaSection& spec) {
  for (const auto& [key, spec_value] : spec.values) {
    auto check = parse_check(spec_value);
    if (!check) return false;
    auto found = std::find_if(meta.values.begin(), meta.values.end(), [&](const auto& e) { return e.first == key; });
    if (found != meta.values.end()) {
      auto converted = apply_check(*check, found->second);
      if (!converted) return false;
      found->second = std::move(*converted);
    } else if (check->default_value) {
      // The default passes through the same check as a written value, so `integer(default=5)` adds
      // the number 5 and an unreadable default fails the validation.
      auto converted = apply_check(*check, MetaValue(*check->default_value));
      if (!converted) return false;
      meta.values.emplace_back(key, std::move(*converted));
    } else {
      return false;
    }
  }
  for (const auto& [name, spec_section] : spec.sections) {
    auto found =
        std::find_if(meta.sections.begin(), meta.sections.end(), [&](const auto& e) { return e.first == name; });
    // A missing section is created empty and then validated, which lets its defaults fill in; a
    // key in it without a default still fails. The iterator is taken again because emplace_back
    // invalidates the old one.
    if (found == meta.sections.end()) {
      meta.sections.emplace_back(name, MetaSection{});
      found = std::prev(meta.sections.end());
    }
    if (!validate_section(found->second, spec_section)) return false;
  }
  return true;
}

// Values come first, then subsections, each in stored order with added defaults at the end. Every
// subsection turns into a nested map, and an empty one into an empty map.
MetaEntries section_to_values(const MetaSection& section) {
  MetaEntries out;
  for (const auto& [key, value] : section.values) out.emplace_back(key, meta_to_msgpack(value));
  for (const auto& [name, sub] : section.sections) {
    msgpack::Value::Map map;
    for (auto& [k, v] : section_to_values(sub)) map.emplace_back(msgpack::Value(std::move(k)), std::move(v));
    out.emplace_back(name, msgpack::Value(std::move(map)));
  }
  return out;
}

namespace {

// The UTF-8 check covers the whole file before any parsing, so the parser, which cuts only at
// ASCII characters, yields valid UTF-8 strings.
std::expected<std::string, std::string> read_meta_text(const std::string& path) {
  auto bytes = platform::file::read_file(path, kMetaFileLimit);
  if (!bytes) return std::unexpected(bytes.error().message());
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

// The metadata is read and parsed before the spec is opened, so its errors are reported first.
// Without a spec nothing is converted, and `n = 5` goes into the envelope as the string `5`.
std::expected<MetaEntries, std::string> csg_meta_from_file(const std::string& meta_path,
                                                           const std::optional<std::string>& spec_path) {
  auto text = read_meta_text(meta_path);
  if (!text) return std::unexpected(text.error());
  auto meta = parse_ini(*text);
  if (!meta) return std::unexpected(meta.error());
  if (spec_path) {
    auto spec_text = read_meta_text(*spec_path);
    if (!spec_text) return std::unexpected(spec_text.error());
    auto spec = parse_ini(*spec_text);
    if (!spec) return std::unexpected(spec.error());
    if (!validate_section(*meta, *spec)) return std::unexpected(std::string("Metadata did not pass spec validation"));
  }
  return section_to_values(*meta);
}

// The type letter comes before the indent, so the letters line up in the first column at any
// depth: a string `x` under the key `a` at depth 1 prints as `s  a=x`. Maps print a heading line
// and recurse one level deeper.
void format_meta_entry(std::string& out, const msgpack::Value& value, std::string_view key, std::size_t depth) {
  std::string indent;
  for (std::size_t i = 0; i < depth; ++i) indent += "  ";
  // Names and values come from the signer's file: shown through the escaping of received text.
  const std::string shown_key = platform::utf8::display_text(key);
  if (const auto* map = value.as_map()) {
    out += fmt::format("d{}{}:\n", indent, shown_key);
    for (const auto& [k, v] : *map) {
      auto name = k.as_str();
      const std::string label = name && is_valid_utf8(*name) ? std::string(*name) : legacy_str_value(k);
      format_meta_entry(out, v, label, depth + 1);
    }
    return;
  }
  // Compares the raw key, not the escaped one, and applies at every depth. A nil under another key
  // is still printed, with the letter N.
  if (value.is_nil() && key == "note") return;
  const std::string prefix = fmt::format("{}{}{}=", type_letter(value), indent, shown_key);
  std::string text;
  if (auto bin = value.as_bin()) {
    text = platform::hex::encode(*bin);
  } else {
    text = platform::utf8::display_text(lossy_utf8(legacy_str_value(value)));
  }
  std::string_view rest = text;
  // The wrap works on the text already escaped or hex encoded, so 64 counts shown characters: a
  // text of 150 gives lines of 64, 64 and 22. The first line is written outside the loop, so an
  // empty value still shows its key.
  const std::size_t first = byte_length_of_chars(rest, 64);
  out += prefix;
  out += rest.substr(0, first);
  out += '\n';
  rest.remove_prefix(first);
  // Measured in characters rather than bytes, so that a key with non-ASCII letters does not push
  // the continuation lines too far right. The prefix `s  a=` gives five spaces.
  const std::string pad(char_count(prefix), ' ');
  // Ends only because byte_length_of_chars must return more than zero for text that is not empty;
  // a change there has to keep that.
  while (!rest.empty()) {
    const std::size_t n = byte_length_of_chars(rest, 64);
    out += pad;
    out += rest.substr(0, n);
    out += '\n';
    rest.remove_prefix(n);
  }
}

}  // namespace cvn::tools::cvnid
