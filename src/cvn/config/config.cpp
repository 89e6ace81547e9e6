// Configuration text parsing, the typed getters and the identity hash list check.
#include "cvn/config/config.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/utf8.hpp"

namespace cvn::config {

ConfigError::ConfigError(Variant v) : v_(std::move(v)) {}
ConfigError::ConfigError(const ConfigError&) = default;
ConfigError& ConfigError::operator=(const ConfigError&) = default;
// The noexcept conditions follow the variant's own moves: promising more would turn a throwing
// move into std::terminate.
ConfigError::ConfigError(ConfigError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
ConfigError& ConfigError::operator=(ConfigError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
ConfigError::~ConfigError() = default;

// Text that Config::parse accepts as it stands: the double brackets put "Default Interface" one
// level below "interfaces", and get_bool understands the Yes and False words.
const std::string_view kDefaultConfigText =
    "# This is the default Corvane config file.\n"
    "\n"
    "[corvane]\n"
    "enable_transport = False\n"
    "share_instance = Yes\n"
    "instance_name = default\n"
    "\n"
    "[logging]\n"
    "loglevel = 4\n"
    "\n"
    "[interfaces]\n"
    "\n"
    "[[Default Interface]]\n"
    "type = AutoInterface\n"
    "enabled = Yes\n";

namespace {

// Leaves the file name empty because the parser sees text alone; Config::from_file rebuilds the
// error with the path, and message() then adds it.
ConfigError parse_error(std::size_t line, std::string message) {
  return ConfigError(ConfigError::Parse{line, std::move(message), {}});
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Maps A to Z by arithmetic, so the result does not depend on the locale and bytes of multi-byte
// UTF-8 characters pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Follows the first depth names of path down from top; depth 0 gives top itself. The lookups are
// not checked, so depth must not exceed path.size() and those names must already have been
// inserted, which Config::parse ensures by extending path right after it adds a subsection.
ConfigSection* walk(ConfigSection& top, const std::vector<std::string>& path, std::size_t depth) {
  ConfigSection* s = &top;
  for (std::size_t i = 0; i < depth; ++i) s = &s->subsections.find(path[i])->second;
  return s;
}

// Text of the form [+-]digits (sign set by the caller's rules), nothing else.
bool all_digits(std::string_view s) {
  // Empty text is refused here, so a lone sign such as "-" is no number for get_int or get_uint.
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Decimal floating-point text: [sign] (inf | infinity | nan | digits[.digits] | .digits)[e[sign]digits].
std::optional<double> parse_float(std::string_view s) {
  // The sign is taken off first because std::from_chars accepts no leading '+'; it is put back on
  // the result at the end.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(s, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "e3" do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    // An exponent mark must be followed by digits, so "1e" and "1e+" are refused. std::from_chars
    // alone would stop before the 'e'.
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      // Stops growing once it reaches a thousand million, which keeps a very long exponent from
      // overflowing the 64-bit integer. The further digits are still checked, and the exact value
      // no longer matters since it serves only to tell too large from too small.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  // The text has already passed the grammar above, so this call supplies the correctly rounded
  // value rather than deciding what is allowed.
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal position of the first significant digit
    // tells which, and the result is infinity or zero as the nearest value.
    std::int64_t position = 0;
    bool found = false;
    std::int64_t seen = 0;
    for (std::size_t k = 0; k < mantissa_end && !found; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        // Counts places relative to the decimal point. "1e400" gives position 1, and 1 + 400 is
        // above zero, so the result is infinity. "0.001e-400" has one integer digit and three
        // zeros before the 1, giving 1 - 3 = -2, and -2 - 400 is below zero, so the result is
        // zero.
        position = static_cast<std::int64_t>(int_digits) - seen;
        found = true;
      }
      ++seen;
    }
    value = (found && position + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  // Negating also keeps the sign of a value that underflowed: "-1e-400" becomes negative zero.
  return negative ? -value : value;
}

}  // namespace

// --- ConfigError ----------------------------------------------------------------------------

std::string ConfigError::message() const {
  // One overload for each kind of error; std::visit does not compile if an alternative of the
  // variant has none, so a new kind needs its text here.
  struct Visitor {
    std::string operator()(const Io& e) const { return "I/O error: " + e.source.message(); }
    std::string operator()(const Parse& e) const {
      std::string text = "parse error at line " + std::to_string(e.line) + ": " + e.message;
      if (!e.file.empty()) text += " in " + e.file;
      return text;
    }
    std::string operator()(const MissingKey& e) const { return "missing required key: [" + e.section + "] " + e.key; }
    std::string operator()(const InvalidValue& e) const {
      return "invalid value for [" + e.section + "] " + e.key + ": " + e.message;
    }
  };
  return std::visit(Visitor{}, v_);
}

// The pointer refers into this error object and must not outlive it; the other kinds of error give
// null.
const platform::IoError* ConfigError::io_source() const {
  const auto* io = std::get_if<Io>(&v_);
  return io != nullptr ? &io->source : nullptr;
}

// --- text helpers ---------------------------------------------------------------------------

namespace text {

// Recognizes one UTF-8 encoded white space character starting at pos and reports its size in
// bytes, 1 to 3. The length is written only on a match, and pos must be at the start of a
// character for the answer to mean anything.
bool is_white_space_at(std::string_view s, std::size_t pos, std::size_t* length) {
  auto found = [&](std::size_t n) {
    if (length != nullptr) *length = n;
    return true;
  };
  if (pos >= s.size()) return false;
  // Bytes past the end read as zero, which matches none of the patterns, so a sequence cut off by
  // the end of the text is not white space.
  const auto b = [&](std::size_t k) { return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return found(1);
  if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return found(2);  // U+0085, U+00A0
  if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return found(3);    // U+1680
  if (c0 == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return found(3);  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return found(3);  // U+205F
  if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return found(3);  // U+3000
  return false;
}

// Returns a view into the same text, so the caller must keep that text alive. The front is taken
// off one character at a time, then the back.
std::string_view trim(std::string_view s) {
  std::size_t n = 0;
  while (is_white_space_at(s, 0, &n)) s.remove_prefix(n);
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      // Characters can't be read backwards, so each possible size is tried from the end. The match
      // must also reach exactly the end: in " x" the space two bytes back has length 1, not 2, and
      // is left in place.
      if (is_white_space_at(s, s.size() - len, &n) && n == len) {
        s.remove_suffix(len);
        again = true;
        break;
      }
    }
  }
  return s;
}

// Trims outside the quotes and keeps what is inside them, so "' a '" gives " a " with its spaces.
// Blank input is an error, while a quoted empty pair is a valid empty string; callers that refuse
// empty names have to test for that themselves.
std::expected<std::string, ConfigError> unquote_token(std::string_view text, std::size_t line) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::unexpected(parse_error(line, "empty quoted value"));
  if (is_quote(t.front())) {
    // The size test stops a single quote character from counting as both its own opening and
    // closing quote.
    if (t.size() < 2 || t.back() != t.front()) return std::unexpected(parse_error(line, "parse error in value"));
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

// Turns the text after '=' into a scalar or a list. The text must already be trimmed, since the
// triple quote and lone comma tests look at its exact start and content. Only a triple-quoted
// value reads on into lines; last_line tells the caller where it ended.
std::expected<ConfigValue, ConfigError> parse_config_value(std::string_view value_text,
                                                            const std::vector<std::string_view>& lines,
                                                            std::size_t index, std::size_t* last_line) {
  const std::size_t line_no = index + 1;
  // Set before anything can return, so a value that stays on its own line reports that line.
  if (last_line != nullptr) *last_line = index;
  const std::string_view v = value_text;

  if (v.size() >= 3 && (v.starts_with("\"\"\"") || v.starts_with("'''"))) {
    const std::string_view delimiter = v.substr(0, 3);
    const std::string_view rest = v.substr(3);
    if (const auto end = rest.find(delimiter); end != std::string_view::npos) {
      return ConfigValue::scalar(std::string(rest.substr(0, end)));
    }
    // Further lines are taken raw from the file, so indentation and '#' stay in the value. An
    // opening line with "a", then "b # c", then "d" before the closing delimiter gives "a\nb #
    // c\nd", with last_line two past index.
    std::string text(rest);
    for (std::size_t k = index + 1; k < lines.size(); ++k) {
      text.push_back('\n');
      if (const auto end = lines[k].find(delimiter); end != std::string_view::npos) {
        text.append(lines[k].substr(0, end));
        if (last_line != nullptr) *last_line = k;
        return ConfigValue::scalar(std::move(text));
      }
      text.append(lines[k]);
    }
    // Reported at the line that opened the value, since the search has run to the end of the text.
    return std::unexpected(parse_error(line_no, "unterminated multiline value"));
  }

  if (v.empty()) return ConfigValue::scalar("");
  // A lone comma is the way to write an empty list; without this case it would count as an empty
  // item and fail below.
  if (v == ",") return ConfigValue::list({});

  // One pass splits at commas outside quotes. open holds the quote character being waited for, and
  // just_closed means that only white space or a comma may follow. Items keep their quotes for
  // now, so that an explicitly quoted empty item can be told from a missing one.
  std::vector<std::string> items;
  std::string item;
  bool item_has_text = false;
  char open = 0;
  bool just_closed = false;
  bool any_comma = false;
  const auto finish_item = [&] {
    items.emplace_back(trim(item));
    item.clear();
    item_has_text = false;
  };
  for (std::size_t i = 0; i < v.size();) {
    std::size_t ws = 0;
    const bool white = is_white_space_at(v, i, &ws);
    const std::size_t step = white ? ws : 1;
    const char c = v[i];
    if (open != 0) {
      item.push_back(c);
      if (c == open) {
        open = 0;
        just_closed = true;
      }
    } else if (just_closed) {
      if (white) {
        item.append(v.substr(i, step));
      } else if (c == ',') {
        finish_item();
        any_comma = true;
        just_closed = false;
      } else {
        // Text straight after a closing quote is refused: "'a'b" is an error, not two joined
        // pieces.
        return std::unexpected(parse_error(line_no, "parse error in value"));
      }
    } else if (is_quote(c) && !item_has_text) {
      open = c;
      item.push_back(c);
      item_has_text = true;
    } else if (c == ',') {
      finish_item();
      any_comma = true;
    } else {
      item.append(v.substr(i, step));
      if (!white) item_has_text = true;
    }
    // White space is consumed as a whole character outside quotes, but inside them bytes are
    // copied singly, so the step has to match what was appended.
    i += open != 0 ? 1 : step;
  }
  if (open != 0) return std::unexpected(parse_error(line_no, "parse error in value"));

  // Without a separating comma the original text is one scalar; a comma inside quotes does not
  // count, so "'a,b'" stays whole.
  if (!any_comma) {
    auto scalar = unquote_token(v, line_no);
    if (!scalar) return std::unexpected(scalar.error());
    return ConfigValue::scalar(std::move(*scalar));
  }
  const std::string_view last = trim(item);
  // What follows the last comma is added only if it isn't blank, so "a," is a list of one. Gaps
  // elsewhere, as in "a,,b" or ",a", leave an empty item that the loop below refuses.
  if (!last.empty()) items.emplace_back(last);
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    if (it.empty()) return std::unexpected(parse_error(line_no, "parse error in value"));
    auto unquoted = unquote_token(it, line_no);
    if (!unquoted) return std::unexpected(unquoted.error());
    out.push_back(std::move(*unquoted));
  }
  return ConfigValue::list(std::move(out));
}

// The line without its comment: a '#' outside a quoted stretch cuts it. No escapes; a quote that
// never closes keeps every later '#' in the line.
std::string_view strip_comment(std::string_view line) {
  char open = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Inside quotes the other quote character is plain text, so only the one that opened the
    // stretch can end it.
    if (open != 0) {
      if (c == open) open = 0;
    } else if (is_quote(c)) {
      open = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// The views point into text. A final line feed adds no empty line: "a\nb\n" gives two lines, while
// "\n" gives one empty line. Positions in the result plus one are the line numbers used in errors.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    // Accepts CRLF endings. This matters most for multi-line values, whose further lines are not
    // trimmed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

std::optional<Bytes> hex_decode(std::string_view text) { return platform::hex::decode(text); }

}  // namespace text

// --- ConfigSection --------------------------------------------------------------------------

std::expected<void, ConfigError> ConfigSection::insert_value(std::string key, ConfigValue value, std::size_t line) {
  // Tested before anything is changed, so a refused duplicate leaves the first value and all three
  // containers as they were.
  if (values.contains(key)) return std::unexpected(parse_error(line, "duplicate keyword name '" + key + "'"));
  // keys and key_lines run in parallel and keep file order, which line_of depends on. The key is
  // copied here because the map takes it by move afterwards.
  keys.push_back(key);
  key_lines.push_back(line);
  values.emplace(std::move(key), std::move(value));
  return {};
}

std::optional<std::size_t> ConfigSection::line_of(std::string_view key) const {
  // Stops at the shorter vector, so a key without a recorded line gives no result.
  for (std::size_t i = 0; i < keys.size() && i < key_lines.size(); ++i) {
    if (keys[i] == key) return key_lines[i];
  }
  return std::nullopt;
}

const ConfigValue* ConfigSection::find(std::string_view key) const {
  const auto it = values.find(key);
  return it != values.end() ? &it->second : nullptr;
}

// A missing key and a list value both give nothing, so callers can't tell them apart here; find
// can. The other scalar getters share this rule.
std::optional<std::string> ConfigSection::get(std::string_view key) const {
  const ConfigValue* v = find(key);
  const std::string* s = v != nullptr ? v->as_scalar() : nullptr;
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Accepts an optional sign and decimal digits filling the whole value. Spaces, which quotes can
// preserve, and numbers beyond 64 bits give nothing.
std::optional<std::int64_t> ConfigSection::get_int(std::string_view key) const {
  const ConfigValue* v = find(key);
  const std::string* s = v != nullptr ? v->as_scalar() : nullptr;
  if (s == nullptr) return std::nullopt;
  std::string_view t = *s;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (!all_digits(t)) return std::nullopt;
  // Parsed with its sign so that the most negative value fits.
  const std::string_view number = negative ? std::string_view(*s) : t;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> ConfigSection::get_uint(std::string_view key) const {
  const ConfigValue* v = find(key);
  const std::string* s = v != nullptr ? v->as_scalar() : nullptr;
  if (s == nullptr) return std::nullopt;
  std::string_view t = *s;
  // Only '+' is dropped; any minus sign fails the digit test, even in "-0".
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (!all_digits(t)) return std::nullopt;
  std::uint64_t out = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<double> ConfigSection::get_float(std::string_view key) const {
  const ConfigValue* v = find(key);
  const std::string* s = v != nullptr ? v->as_scalar() : nullptr;
  if (s == nullptr) return std::nullopt;
  return parse_float(*s);
}

std::optional<bool> ConfigSection::get_bool(std::string_view key) const {
  const ConfigValue* v = find(key);
  const std::string* s = v != nullptr ? v->as_scalar() : nullptr;
  if (s == nullptr) return std::nullopt;
  for (std::string_view yes : {"1", "on", "yes", "true"}) {
    if (equals_ignore_case(*s, yes)) return true;
  }
  for (std::string_view no : {"0", "no", "off", "false"}) {
    if (equals_ignore_case(*s, no)) return false;
  }
  // Any other word is neither true nor false, so get_bool_or uses its fallback for it just as for
  // a missing key.
  return std::nullopt;
}

bool ConfigSection::get_bool_or(std::string_view key, bool fallback) const { return get_bool(key).value_or(fallback); }

std::optional<std::vector<std::string>> ConfigSection::get_list(std::string_view key) const {
  const ConfigValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* list = v->as_list()) return *list;
  // A scalar counts as a list of one. A key with a blank value therefore gives one empty string,
  // while a lone comma gives an empty list.
  return std::vector<std::string>{*v->as_scalar()};
}

std::optional<Bytes> ConfigSection::get_hex(std::string_view key) const {
  const ConfigValue* v = find(key);
  const std::string* s = v != nullptr ? v->as_scalar() : nullptr;
  if (s == nullptr) return std::nullopt;
  return config::text::hex_decode(config::text::trim(*s));
}

// --- Config ---------------------------------------------------------------------------------

std::expected<Config, ConfigError> Config::parse(std::string_view text) {
  Config cfg;
  const std::vector<std::string_view> lines = config::text::split_lines(text);
  std::optional<std::string> current;  // the current top-level section
  std::vector<std::string> path;       // subsection names below it

  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::size_t line_no = index + 1;
    // Comments go first, so that a header followed by one still ends in ']' when the brackets are
    // tested.
    const std::string_view line = config::text::trim(config::text::strip_comment(lines[index]));
    if (line.empty()) continue;

    if (line.front() == '[' && line.back() == ']') {
      std::size_t open = 0;
      while (open < line.size() && line[open] == '[') ++open;
      std::size_t close = 0;
      while (close < line.size() && line[line.size() - 1 - close] == ']') ++close;
      if (open != close) return std::unexpected(parse_error(line_no, "mismatched section brackets"));
      const std::size_t depth = open;
      auto name = config::text::unquote_token(config::text::trim(line.substr(depth, line.size() - 2 * depth)), line_no);
      if (!name) return std::unexpected(name.error());
      // Reachable only through quotes, as in [""], since a blank name already failed in
      // unquote_token. Refusing it keeps the empty name free for keys that stand before the first
      // header.
      if (name->empty()) {
        return std::unexpected(parse_error(line_no, depth == 1 ? "empty section name" : "empty subsection name"));
      }
      if (depth == 1) {
        if (cfg.sections.contains(*name)) return std::unexpected(parse_error(line_no, "duplicate section name"));
        cfg.section_order.push_back(*name);
        cfg.sections.emplace(*name, ConfigSection{});
        current = std::move(*name);
        // A new top-level section has no open subsections yet; a stale path would make walk look
        // up names that don't exist in it.
        path.clear();
        continue;
      }
      if (!current) return std::unexpected(parse_error(line_no, "subsection without parent section"));
      // The number of subsection names between the top-level section and the new one. With path
      // {a, b}, [[c]] gives 0 and becomes a sibling of a; [[[c]]] gives 1 and goes into a.
      const std::size_t p = depth - 2;
      // A header may go at most one level deeper than the open path; this also keeps walk within
      // path.
      if (path.size() < p) return std::unexpected(parse_error(line_no, "section too nested"));
      ConfigSection* parent = walk(cfg.sections.find(*current)->second, path, p);
      if (parent->subsections.contains(*name)) return std::unexpected(parse_error(line_no, "duplicate section name"));
      parent->subsection_order.push_back(*name);
      parent->subsections.emplace(*name, ConfigSection{});
      // Drops the deeper names of the previous branch before adding this one, so path again
      // describes the section now open.
      path.resize(p);
      path.push_back(std::move(*name));
      continue;
    }

    // The first '=' splits the line, so the value may contain more of them.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(parse_error(line_no, "unrecognized line: " + std::string(line)));
    }
    auto key = config::text::unquote_token(config::text::trim(line.substr(0, eq)), line_no);
    if (!key) return std::unexpected(key.error());
    std::size_t last_line = index;
    auto value = config::text::parse_config_value(config::text::trim(line.substr(eq + 1)), lines, index, &last_line);
    if (!value) return std::unexpected(value.error());
    if (key->empty()) return std::unexpected(parse_error(line_no, "empty key"));
    ConfigSection* target = nullptr;
    if (current) {
      target = walk(cfg.sections.find(*current)->second, path, path.size());
    } else {
      // Keys ahead of any header go into a section with an empty name, created on first use so
      // that a file without such keys doesn't have it.
      auto it = cfg.sections.find(std::string_view());
      if (it == cfg.sections.end()) {
        cfg.section_order.emplace_back();
        it = cfg.sections.emplace(std::string(), ConfigSection{}).first;
      }
      target = &it->second;
    }
    if (auto inserted = target->insert_value(std::move(*key), std::move(*value), line_no); !inserted) {
      return std::unexpected(inserted.error());
    }
    // Skips the lines a multi-line value took up; otherwise they would be parsed again as headers
    // or keys.
    index = last_line;
  }
  return cfg;
}

// Adds to parse what a file needs: the size limit, the UTF-8 check, the path in parse errors and
// the check of the identity hash lists. Text given straight to parse doesn't get that last check.
std::expected<Config, ConfigError> Config::from_file(const std::string& path) {
  auto bytes = platform::file::read_regular_file(path, kConfigFileLimit);
  if (!bytes) return std::unexpected(ConfigError(ConfigError::Io{std::move(bytes.error())}));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!platform::utf8::valid(text)) {
    return std::unexpected(ConfigError(ConfigError::Io{
        platform::IoError(platform::IoError::Kind::InvalidData, "stream did not contain valid UTF-8")}));
  }
  auto cfg = parse(text);
  if (!cfg) {
    ConfigError error = std::move(cfg.error());
    if (const auto* parse = error.get<ConfigError::Parse>()) {
      return std::unexpected(ConfigError(ConfigError::Parse{parse->line, parse->message, path}));
    }
    return std::unexpected(std::move(error));
  }
  if (const ConfigSection* corvane = cfg->section("corvane")) {
    for (std::string_view key : {"remote_management_allowed", "blackhole_sources", "interface_discovery_sources"}) {
      if (auto ok = validate_identity_hash_list(*corvane, key); !ok) return std::unexpected(ok.error());
    }
  }
  return cfg;
}

const ConfigSection* Config::section(std::string_view name) const {
  const auto it = sections.find(name);
  return it != sections.end() ? &it->second : nullptr;
}

const ConfigSection* Config::subsection(std::string_view section_name, std::string_view name) const {
  const ConfigSection* parent = section(section_name);
  if (parent == nullptr) return nullptr;
  const auto it = parent->subsections.find(name);
  return it != parent->subsections.end() ? &it->second : nullptr;
}

// Goes by subsection_order to return file order, which the map need not keep. The names are
// copies, but the pointers refer into this Config and must not outlive it.
std::vector<std::pair<std::string, const ConfigSection*>> Config::subsections(std::string_view section_name) const {
  std::vector<std::pair<std::string, const ConfigSection*>> out;
  const ConfigSection* parent = section(section_name);
  if (parent == nullptr) return out;
  out.reserve(parent->subsection_order.size());
  for (const auto& name : parent->subsection_order) out.emplace_back(name, &parent->subsections.find(name)->second);
  return out;
}

// A missing key passes, but a blank value is a list of one empty string and fails the length test.
// The first bad element ends the check.
std::expected<void, ConfigError> validate_identity_hash_list(const ConfigSection& section, std::string_view key) {
  const auto list = section.get_list(key);
  if (!list) return {};
  for (const auto& element : *list) {
    const std::string_view hash = config::text::trim(element);
    if (hash.size() != 32) {
      return std::unexpected(ConfigError(ConfigError::InvalidValue{
          "corvane", std::string(key),
          "identity hash " + std::string(hash) + " must be 32 hexadecimal characters (16 bytes)"}));
    }
    // The length is already right, so a failure here means a character that isn't hexadecimal; 32
    // digits decode to the 16 bytes of a hash.
    if (!config::text::hex_decode(hash)) {
      return std::unexpected(
          ConfigError(ConfigError::InvalidValue{"corvane", std::string(key), "invalid identity hash: " + std::string(hash)}));
    }
  }
  return {};
}

}  // namespace cvn::config
