// The configuration file: its INI-like text parsed into nested sections of scalar and list values,
// with forgiving typed getters. Owned by cvn_config; every program reads its settings through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/platform/variant_alternative.hpp"

namespace cvn::config {

// The configuration a node starts on when it has none: written byte for byte as the `config` of a
// new configuration directory, and what the message daemon runs on when its own cannot be loaded.
extern const std::string_view kDefaultConfigText;

// Configuration files are small; anything larger is refused before parsing.
inline constexpr std::size_t kConfigFileLimit = 4 * 1024 * 1024;

class ConfigError {
 public:
  struct Io {
    platform::IoError source;
  };
  struct Parse {
    std::size_t line;  // 1-based
    std::string message;
    std::string file;  // the file read, when the text came from one
  };
  struct MissingKey {
    std::string section;
    std::string key;
  };
  struct InvalidValue {
    std::string section;
    std::string key;
    std::string message;
  };
  using Variant = std::variant<Io, Parse, MissingKey, InvalidValue>;

  ConfigError(Variant v);  // NOLINT(google-explicit-constructor)
  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  ConfigError(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in config.cpp: copying, moving and destroying visit every alternative, and every
  // fallible call passes the error on, so that code is generated once there.
  ConfigError(const ConfigError&);
  ConfigError& operator=(const ConfigError&);
  ConfigError(ConfigError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  ConfigError& operator=(ConfigError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~ConfigError();
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  std::string message() const;
  // The operating-system error of `Io`; null for the other variants.
  const platform::IoError* io_source() const;

 private:
  Variant v_;
};

// Which form a value takes is decided by its syntax alone.
struct ConfigValue {
  struct Scalar {
    std::string text;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct List {
    std::vector<std::string> items;
    friend bool operator==(const List&, const List&) = default;
  };
  std::variant<Scalar, List> value;

  static ConfigValue scalar(std::string text) { return ConfigValue{Scalar{std::move(text)}}; }
  static ConfigValue list(std::vector<std::string> items) { return ConfigValue{List{std::move(items)}}; }
  const std::string* as_scalar() const {
    auto* s = std::get_if<Scalar>(&value);
    return s != nullptr ? &s->text : nullptr;
  }
  const std::vector<std::string>* as_list() const {
    auto* l = std::get_if<List>(&value);
    return l != nullptr ? &l->items : nullptr;
  }
  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

namespace text {
// Hash and equality that also look up by string_view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
}  // namespace text

// One section or subsection at any depth. Keys and names compare byte for byte.
struct ConfigSection {
  config::text::TextMap<ConfigValue> values;
  std::vector<std::string> keys;  // file order
  std::vector<std::size_t> key_lines;  // the 1-based line of each key in `keys`
  config::text::TextMap<ConfigSection> subsections;  // direct children only
  std::vector<std::string> subsection_order;  // file order

  // Adds a key; a key already present fails with "duplicate keyword name '<key>'" at `line`.
  std::expected<void, ConfigError> insert_value(std::string key, ConfigValue value, std::size_t line);

  const ConfigValue* find(std::string_view key) const;
  // The line the key was written on; nullopt for a missing key.
  std::optional<std::size_t> line_of(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Getters never fail: a missing key or a value of the wrong form is nullopt.
  std::optional<std::string> get(std::string_view key) const;
  std::optional<std::int64_t> get_int(std::string_view key) const;
  std::optional<std::uint64_t> get_uint(std::string_view key) const;
  std::optional<double> get_float(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  bool get_bool_or(std::string_view key, bool fallback) const;
  std::optional<std::vector<std::string>> get_list(std::string_view key) const;
  std::optional<Bytes> get_hex(std::string_view key) const;
};

struct Config {
  config::text::TextMap<ConfigSection> sections;  // top level; keys before any header go to ""
  std::vector<std::string> section_order;

  // Stops at the first error; nothing of a partly parsed text is returned.
  static std::expected<Config, ConfigError> parse(std::string_view text);
  // Reads at most kConfigFileLimit bytes of UTF-8, parses, then checks the identity hash lists of
  // the `corvane` section.
  static std::expected<Config, ConfigError> from_file(const std::string& path);

  const ConfigSection* section(std::string_view name) const;
  const ConfigSection* subsection(std::string_view section, std::string_view name) const;
  // The direct subsections of a top-level section in file order; empty when it is missing.
  std::vector<std::pair<std::string, const ConfigSection*>> subsections(std::string_view section) const;
};

// Absent is valid; every element, trimmed, must be 32 hex digits. The first offender decides.
std::expected<void, ConfigError> validate_identity_hash_list(const ConfigSection& section, std::string_view key);

namespace text {

// Trims Unicode white space at both ends (bytes that are not valid UTF-8 are never white space).
std::string_view trim(std::string_view s);
bool is_white_space_at(std::string_view s, std::size_t pos, std::size_t* length = nullptr);

// A key, header name, scalar or list item without its enclosing quotes.
std::expected<std::string, ConfigError> unquote_token(std::string_view text, std::size_t line);

// The value of the key line `index` from its trimmed value text; a multi-line value consumes the
// following lines, and `*last_line` is set to the index of the last line it used.
std::expected<ConfigValue, ConfigError> parse_config_value(std::string_view value_text,
                                                            const std::vector<std::string_view>& lines,
                                                            std::size_t index, std::size_t* last_line);

// The line without its comment: a '#' outside a quoted stretch cuts it.
std::string_view strip_comment(std::string_view line);
// The text's lines without their line endings (LF, or CR LF); a final line ending adds no line.
std::vector<std::string_view> split_lines(std::string_view text);

// Pairs of hex digits, high nibble first; anything else is nullopt.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace text

}  // namespace cvn::config
