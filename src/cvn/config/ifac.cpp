// Access code size rules, the span scan of configuration texts and the unit migration planner.
#include "cvn/config/ifac.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

namespace cvn::config {

namespace {

// Reads an interface's access code size, finds where keys and headers stand in a configuration
// text, and uses both to rewrite ambiguous sizes. The planner parses the text twice: Config gives
// the values, scan_spans the byte ranges, and the two are matched by interface name.
// parse_ifac_size decides what is ambiguous; only those lines become edits. The edited text then
// passes through validate_ifac_update against the source before a plan is returned, so a plan
// holds only a text that parses and adds no size error. Nothing here writes a file; the digest in
// the plan ties it to its source.
constexpr std::string_view kIfacSize = "ifac_size";
constexpr std::string_view kIfacSizeUnit = "ifac_size_unit";
constexpr std::string_view kIfacSizeBytes = "ifac_size_bytes";

// Either key being true is enough. An empty optional does not equal true, so a missing or
// unreadable value counts as not enabled.
bool counts_as_enabled(const ConfigSection& s) {
  return s.get_bool("interface_enabled") == true || s.get_bool("enabled") == true;
}

// The three size keys written identically: absent in both, or the same form with the same text or
// the same list elements.
bool same_size_keys(const ConfigSection& a, const ConfigSection& b) {
  for (std::string_view key : {kIfacSize, kIfacSizeUnit, kIfacSizeBytes}) {
    const ConfigValue* va = a.find(key);
    const ConfigValue* vb = b.find(key);
    // A key on one side only is a difference. Past this check the pointers are both null or both
    // set, so testing va also covers the dereference of vb.
    if ((va == nullptr) != (vb == nullptr)) return false;
    if (va != nullptr && !(*va == *vb)) return false;
  }
  return true;
}

// Start and end (line ending included) of every line, in the same segmentation as the parser's.
std::vector<std::pair<std::size_t, std::size_t>> line_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    // A last line without a line feed ends at the text's end, and a final line feed opens no
    // further line: "a\nb" gives (0,2) and (2,3), "a\n" gives only (0,2).
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

// For places where the scan disagrees with a text that Config::parse has just accepted. The line
// number counts from 1.
ConfigError scan_error(std::size_t line) {
  return ConfigError(ConfigError::Parse{line, "configuration text changed while it was scanned", {}});
}

// The two lines that replace one `ifac_size` line: the size in bits, the comment kept as written
// after one space, then the unit marker; both indented and ended like the replaced line.
std::string replacement_lines(std::string_view span_text, std::uint64_t size_bytes) {
  // The ending has to be noted before the loop below strips it, or a CRLF file would get bare line
  // feeds in the new lines.
  const bool crlf = span_text.ends_with("\r\n");
  while (!span_text.empty() && (span_text.back() == '\n' || span_text.back() == '\r')) span_text.remove_suffix(1);
  // The length of the stripped text serves as the offset of the comment, which relies on
  // strip_comment returning a prefix of its argument.
  const std::string_view code = config::text::strip_comment(span_text);
  const std::string_view comment = span_text.substr(code.size());
  // Counted in bytes: n receives the width of each white space character, so one that takes
  // several bytes is stepped over whole.
  std::size_t indent = 0;
  std::size_t n = 0;
  while (config::text::is_white_space_at(span_text, indent, &n)) indent += n;
  const std::string_view indentation = span_text.substr(0, indent);
  const std::string_view ending = crlf ? "\r\n" : "\n";

  std::string out;
  // Bytes go back as bits: "  ifac_size = 16" with size_bytes 16 becomes "  ifac_size = 128"
  // followed by "  ifac_size_unit = bits". Adding the unit line is what stops the new number from
  // being ambiguous.
  out.append(indentation).append("ifac_size = ").append(std::to_string(size_bytes * 8));
  if (!comment.empty()) out.append(" ").append(comment);
  out.append(ending);
  out.append(indentation).append("ifac_size_unit = bits").append(ending);
  return out;
}

}  // namespace

// --- errors ---------------------------------------------------------------------------------

const std::string* IfacConfigError::key() const {
  // The pointer refers into this error object and must not be used after it is gone.
  const auto* invalid = std::get_if<Invalid>(&v_);
  return invalid != nullptr ? &invalid->key : nullptr;
}

std::string IfacConfigError::message() const {
  if (const auto* invalid = std::get_if<Invalid>(&v_)) return invalid->key + ": " + invalid->message;
  return "ifac_size has ambiguous units; choose the existing byte size or legacy bit size";
}

// One overload for each alternative of the variant: std::visit will not compile if a new
// alternative is added without its text here.
std::string IfacMigrationError::message() const {
  struct Visitor {
    std::string operator()(const InvalidSyntax&) const { return "configuration syntax is invalid"; }
    std::string operator()(const NoInterfaceSelected&) const { return "select at least one exact interface name"; }
    std::string operator()(const InterfaceNotFound& e) const { return "selected interface not found: " + e.name; }
    std::string operator()(const Interface& e) const { return "interface " + e.name + ": " + e.error.message(); }
    std::string operator()(const SourceSpanMismatch&) const {
      return "configuration source span does not match its parsed declaration";
    }
  };
  return std::visit(Visitor{}, v_);
}

// Hashes the text and compares digests, so the plan need not keep a copy of its source. A caller
// can test the file's present content with it before replacing the file.
bool IfacMigrationPlan::source_matches(std::string_view text) const {
  return crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) == source_sha256;
}

// --- size rules -----------------------------------------------------------------------------

namespace ifac {

// The result has three outcomes: an error, an empty optional for a missing key, or the number.
// Callers that have already checked that the key is present may therefore dereference twice.
std::expected<std::optional<std::uint64_t>, IfacConfigError> integer(const ConfigSection& section,
                                                                     std::string_view key) {
  const ConfigValue* value = section.find(key);
  if (value == nullptr) return std::nullopt;
  const std::string* text = value->as_scalar();
  if (text == nullptr) return std::unexpected(IfacConfigError::invalid(key, "must be one integer scalar"));
  // Signs, spaces, "0x10" and the empty string are all refused here with one message. Leading
  // zeros pass: "016" is 16.
  if (text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(IfacConfigError::invalid(key, "must be an unsigned decimal integer"));
  }
  std::uint64_t out = 0;
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
  // 18446744073709551616, one more than the largest 64-bit value, consists of digits only and so
  // is caught here, with its own message.
  if (ec == std::errc::result_out_of_range) return std::unexpected(IfacConfigError::invalid(key, "integer overflow"));
  if (ec != std::errc() || ptr != text->data() + text->size()) {
    return std::unexpected(IfacConfigError::invalid(key, "must be an unsigned decimal integer"));
  }
  return out;
}

}  // namespace ifac

// Accepts three spellings: ifac_size_bytes alone, ifac_size with the unit marker, or a bare
// ifac_size whose number can only be bits. The result is in bytes whichever was used.
std::expected<std::optional<std::size_t>, IfacConfigError> parse_ifac_size(const ConfigSection& section) {
  if (section.keys.empty()) return std::nullopt;
  const bool has_size = section.contains(kIfacSize);
  const bool has_unit = section.contains(kIfacSizeUnit);

  if (section.contains(kIfacSizeBytes)) {
    // The byte key must stand alone. Otherwise two sizes could be given and one would have to win
    // silently.
    if (has_size || has_unit) {
      return std::unexpected(IfacConfigError::invalid(kIfacSizeBytes, "cannot coexist with ifac_size or ifac_size_unit"));
    }
    auto bytes = ifac::integer(section, kIfacSizeBytes);
    if (!bytes) return std::unexpected(bytes.error());
    if (**bytes < kIfacMinBytes || **bytes > kIfacMaxBytes) {
      return std::unexpected(IfacConfigError::invalid(kIfacSizeBytes, "must be in 1..64 bytes"));
    }
    return static_cast<std::size_t>(**bytes);
  }

  // The unit is checked before the size, so a bad unit is the error reported even when the size is
  // wrong too.
  if (has_unit) {
    const std::string* unit = section.find(kIfacSizeUnit)->as_scalar();
    if (unit == nullptr) return std::unexpected(IfacConfigError::invalid(kIfacSizeUnit, "must be one integer scalar"));
    if (*unit != "bits") return std::unexpected(IfacConfigError::invalid(kIfacSizeUnit, "must be exactly bits"));
  }

  if (has_size) {
    auto v = ifac::integer(section, kIfacSize);
    if (!v) return std::unexpected(v.error());
    const std::uint64_t bits = **v;
    // Must come before the range check: a bare 16 could mean 16 bytes or 2 bytes, and a bare 12 is
    // ambiguous too, though 12 bits would be refused. A bare 128 is too large for bytes and is
    // read as bits, giving 16 bytes. A bare 0 falls through to the range error.
    if (!has_unit && bits >= 1 && bits <= 64) return std::unexpected(IfacConfigError(IfacConfigError::AmbiguousUnits{}));
    if (bits < 8 || bits > 512 || bits % 8 != 0) {
      return std::unexpected(IfacConfigError::invalid(kIfacSize, "must be 8..512 bits and divisible by 8"));
    }
    return static_cast<std::size_t>(bits / 8);
  }

  if (has_unit) return std::unexpected(IfacConfigError::invalid(kIfacSizeUnit, "requires ifac_size"));
  return std::nullopt;
}

// --- span scan ------------------------------------------------------------------------------

std::string_view ConfigSpans::section(std::size_t scope) const {
  while (scope < scopes.size() && scopes[scope].depth > 1) scope = scopes[scope].parent;
  // An index past the end, kNoParent included, gives an empty name instead of an out-of-range
  // read. The view points into scopes, so it lasts only as long as that vector is unchanged.
  return scope < scopes.size() ? std::string_view(scopes[scope].name) : std::string_view();
}

// For [interfaces], [[a]], [[[b]]] the path of b is "a", "b". The walk goes from the inside out,
// hence the reversal; the section's own name is left out because the loop stops at depth 1. The
// views point into scopes.
std::vector<std::string_view> ConfigSpans::path(std::size_t scope) const {
  std::vector<std::string_view> names;
  while (scope < scopes.size() && scopes[scope].depth > 1) {
    names.emplace_back(scopes[scope].name);
    scope = scopes[scope].parent;
  }
  std::reverse(names.begin(), names.end());
  return names;
}

std::expected<ConfigSpans, ConfigError> scan_spans(std::string_view text) {
  // The full parser runs first, so syntax errors carry its messages and the scan below may assume
  // an accepted text.
  if (auto parsed = Config::parse(text); !parsed) return std::unexpected(parsed.error());

  const std::vector<std::string_view> lines = config::text::split_lines(text);
  const auto ranges = line_ranges(text);
  // One index is used for both lists below, so they must have the same length.
  if (ranges.size() != lines.size()) return std::unexpected(scan_error(1));

  ConfigSpans spans;
  spans.scopes.push_back(SpanScope{});
  // chain[0] is the current section's scope (scope 0 before any section), chain[k] the open
  // subsection of depth k + 1.
  std::vector<std::size_t> chain{0};
  // A stack of the sections whose end is not yet known, outermost at the bottom.
  std::vector<std::pair<std::size_t, std::size_t>> open;  // (depth, index into spans.sections)

  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::size_t line_no = index + 1;
    const std::string_view line = config::text::trim(config::text::strip_comment(lines[index]));
    if (line.empty()) continue;

    if (line.front() == '[' && line.back() == ']') {
      std::size_t depth = 0;
      while (depth < line.size() && line[depth] == '[') ++depth;
      // Keeps the subtraction below from wrapping: "[[]" has depth 2 and length 3, and 3 - 4 would
      // be a huge unsigned length.
      if (2 * depth > line.size()) return std::unexpected(scan_error(line_no));
      auto name = config::text::unquote_token(config::text::trim(line.substr(depth, line.size() - 2 * depth)), line_no);
      if (!name) return std::unexpected(name.error());
      std::size_t parent = SpanScope::kNoParent;
      if (depth == 1) {
        chain.clear();
      } else {
        // A header may go only one level deeper than the open chain: depth 3 straight after a
        // section finds a chain of 1 where it needs 2. Cutting the chain to depth - 1 closes
        // deeper and sibling subsections and leaves the parent last.
        if (chain.size() < depth - 1) return std::unexpected(scan_error(line_no));
        chain.resize(depth - 1);
        parent = chain.back();
      }
      // The index has to be taken before the push, while size() is still the new entry's position.
      const std::size_t scope = spans.scopes.size();
      spans.scopes.push_back(SpanScope{std::move(*name), depth, parent});
      chain.push_back(scope);
      const std::size_t start = ranges[index].first;
      // A new header ends each open section of its own depth or deeper. With [a], [[b]], [c], the
      // header of c ends both b and a at the start of its line.
      while (!open.empty() && open.back().first >= depth) {
        spans.sections[open.back().second].end = start;
        open.pop_back();
      }
      open.emplace_back(depth, spans.sections.size());
      // The text's end is a provisional value; it stays for sections that no later header closes.
      spans.sections.push_back(SectionSpan{scope, start, text.size(), ranges[index].second});
      continue;
    }

    // Only the first '=' splits the line, so further ones belong to the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(scan_error(line_no));
    auto key = config::text::unquote_token(config::text::trim(line.substr(0, eq)), line_no);
    if (!key) return std::unexpected(key.error());
    // parse_config_value moves this forward when a value runs over several lines; the span and the
    // loop index both use it.
    std::size_t last = index;
    auto value = config::text::parse_config_value(config::text::trim(line.substr(eq + 1)), lines, index, &last);
    if (!value) return std::unexpected(value.error());
    spans.properties.push_back(PropertySpan{chain.back(), std::move(*key), ranges[index].first, ranges[last].second});
    // Skips the value's continuation lines, which would otherwise be read as keys or headers.
    index = last;
  }
  return spans;
}

// --- migration ------------------------------------------------------------------------------

std::expected<IfacMigrationPlan, IfacMigrationError> plan_ifac_unit_migration(std::string_view source,
                                                                              const std::vector<std::string>& interfaces,
                                                                              IfacSourceUnits units) {
  using E = IfacMigrationError;
  if (interfaces.empty()) return std::unexpected(E(E::NoInterfaceSelected{}));
  auto cfg = Config::parse(source);
  if (!cfg) return std::unexpected(E(E::InvalidSyntax{cfg.error()}));
  auto spans = scan_spans(source);
  if (!spans) return std::unexpected(E(E::InvalidSyntax{spans.error()}));

  struct Edit {
    std::size_t start;
    std::size_t end;
    std::string text;
  };
  std::vector<Edit> edits;
  IfacMigrationPlan plan;
  std::set<std::string_view> seen;
  for (const std::string& name : interfaces) {
    // A name given twice is handled once. A second edit of the same span would replace text that
    // the first had already changed.
    if (!seen.insert(name).second) continue;
    const ConfigSection* sub = cfg->subsection("interfaces", name);
    if (sub == nullptr) return std::unexpected(E(E::InterfaceNotFound{name}));
    auto size = parse_ifac_size(*sub);
    // An interface with a valid size, or none, needs no edit and does not appear in the changes.
    if (size) continue;
    if (!size.error().is<IfacConfigError::AmbiguousUnits>()) return std::unexpected(E(E::Interface{name, size.error()}));

    // Reads the raw number again, because the ambiguity error does not carry it.
    auto configured = ifac::integer(*sub, kIfacSize);
    if (!configured || !*configured) return std::unexpected(E(E::SourceSpanMismatch{}));
    const std::uint64_t v = **configured;
    std::uint64_t size_bytes = v;
    if (units == IfacSourceUnits::Bits) {
      // The bit reading needs whole bytes: 16 becomes 2 bytes, while 12 is refused. The byte
      // reading takes the number as it is, so 16 stays 16 and is written as 128 bits.
      if (v < 8 || v > 64 || v % 8 != 0) {
        return std::unexpected(
            E(E::Interface{name, IfacConfigError::invalid(kIfacSize, "selected bit size must be a multiple of 8")}));
      }
      size_bytes = v / 8;
    }

    // Depth 2 is required so that a key in a deeper subsection of the same name is not taken for
    // the interface's own.
    const auto span = std::find_if(spans->properties.begin(), spans->properties.end(), [&](const PropertySpan& p) {
      const SpanScope& scope = spans->scopes[p.scope];
      return p.key == kIfacSize && scope.depth == 2 && scope.name == name && spans->section(p.scope) == "interfaces";
    });
    // Checked before the subtraction and substr below, which need start <= end <= size.
    if (span == spans->properties.end() || span->end > source.size() || span->start > span->end) {
      return std::unexpected(E(E::SourceSpanMismatch{}));
    }
    edits.push_back(Edit{span->start, span->end,
                         replacement_lines(source.substr(span->start, span->end - span->start), size_bytes)});
    plan.changes.push_back(IfacUnitChange{name, v, size_bytes});
  }

  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string updated(source);
  // Applied from the end of the text backwards: each replacement changes the length, which would
  // shift the offsets of later edits. The sort is needed because interfaces may be selected in
  // another order than they are written.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) updated.replace(it->start, it->end - it->start, it->text);

  // Interfaces that were not selected may still be ambiguous; they pass because their keys are the
  // same in source and result.
  if (auto ok = validate_ifac_update(source, updated); !ok) return std::unexpected(ok.error());
  plan.updated_source = std::move(updated);
  // The digest is of the source, not of the updated text, since source_matches compares against
  // the former.
  plan.source_sha256 = crypto::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
  return plan;
}

// Checks each interface of the updated text. Without a previous text there is nothing to tolerate,
// so the first size error is refused.
std::expected<void, IfacMigrationError> validate_ifac_update(std::optional<std::string_view> previous,
                                                             std::string_view updated) {
  using E = IfacMigrationError;
  auto now = Config::parse(updated);
  if (!now) return std::unexpected(E(E::InvalidSyntax{now.error()}));
  std::optional<Config> before;
  if (previous) {
    auto parsed = Config::parse(*previous);
    if (!parsed) return std::unexpected(E(E::InvalidSyntax{parsed.error()}));
    before = std::move(*parsed);
  }

  for (const auto& [name, sub] : now->subsections("interfaces")) {
    auto size = parse_ifac_size(*sub);
    if (size) continue;
    const ConfigSection* old = before ? before->subsection("interfaces", name) : nullptr;
    // An old error is tolerated only if the interface existed before, its size keys are unchanged,
    // the old keys gave the same error, and the interface is not being switched on. One that was
    // already enabled may stay so.
    const bool tolerated = old != nullptr && same_size_keys(*sub, *old) && [&] {
      auto old_size = parse_ifac_size(*old);
      return !old_size && old_size.error() == size.error();
    }() && (!counts_as_enabled(*sub) || counts_as_enabled(*old));
    if (!tolerated) return std::unexpected(E(E::Interface{name, size.error()}));
  }
  return {};
}

}  // namespace cvn::config
