// Interface access code sizes: the rules every reader of an interface subsection applies, and the
// offline rewrite of ambiguous sizes into explicit bit sizes (exact text edits, checked before use).
// Owned by cvn_config; the interface factory and the daemon's `config ifac-units` command use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/config/config.hpp"

namespace cvn::config {

// Sizes in bytes are 1 to 64; written in bits they are 8 to 512 and whole bytes.
inline constexpr std::size_t kIfacMinBytes = 1;
inline constexpr std::size_t kIfacMaxBytes = 64;

class IfacConfigError {
 public:
  // A bare number of 1 to 64 could be bytes (older files of ours) or bits (legacy files).
  struct AmbiguousUnits {
    friend bool operator==(const AmbiguousUnits&, const AmbiguousUnits&) = default;
  };
  struct Invalid {
    std::string key;
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  using Variant = std::variant<AmbiguousUnits, Invalid>;

  IfacConfigError(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  static IfacConfigError invalid(std::string_view key, std::string_view message) {
    return IfacConfigError(Invalid{std::string(key), std::string(message)});
  }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  // The offending key; null for AmbiguousUnits.
  const std::string* key() const;
  std::string message() const;
  friend bool operator==(const IfacConfigError&, const IfacConfigError&) = default;

 private:
  Variant v_;
};

class IfacMigrationError {
 public:
  struct InvalidSyntax {
    ConfigError source;
  };
  struct NoInterfaceSelected {};
  struct InterfaceNotFound {
    std::string name;
  };
  struct Interface {
    std::string name;
    IfacConfigError error;
  };
  struct SourceSpanMismatch {};
  using Variant = std::variant<InvalidSyntax, NoInterfaceSelected, InterfaceNotFound, Interface, SourceSpanMismatch>;

  IfacMigrationError(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  // The syntax error inside InvalidSyntax is not part of the text; `get` reaches it.
  std::string message() const;

 private:
  Variant v_;
};

// One header's name, or the text before any header (scope 0: no name, depth 0). Each name is held
// once, here: spans refer to their scope by index, so what a scan holds grows with the text, not
// with the number of keys times the length of the names above them.
struct SpanScope {
  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  std::string name;                // unquoted; "" for scope 0
  std::size_t depth = 0;           // 1 for a section, 2 and more for subsections
  std::size_t parent = kNoParent;  // the enclosing section or subsection; none for scope 0 and sections
  friend bool operator==(const SpanScope&, const SpanScope&) = default;
};

// Where one key is written: from the start of its key line to the end of its value's last line,
// line ending included.
struct PropertySpan {
  std::size_t scope = 0;  // index into ConfigSpans::scopes
  std::string key;        // unquoted
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const PropertySpan&, const PropertySpan&) = default;
};

// Where one header's section is written: from its header line to the next header of the same or a
// shallower depth (or the end of the text).
struct SectionSpan {
  std::size_t scope = 0;  // the header's own scope
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t header_end = 0;
  friend bool operator==(const SectionSpan&, const SectionSpan&) = default;
};

struct ConfigSpans {
  std::vector<SpanScope> scopes;         // header order, after scope 0
  std::vector<PropertySpan> properties;  // file order
  std::vector<SectionSpan> sections;     // file order

  // The top-level section a scope lies in ("" before any header).
  std::string_view section(std::size_t scope) const;
  // The subsection names from below the section down to the scope itself, outermost first.
  std::vector<std::string_view> path(std::size_t scope) const;
};

struct IfacUnitChange {
  std::string interface;
  std::uint64_t configured_value = 0;  // the number written in ifac_size
  std::uint64_t size_bytes = 0;        // written back as size_bytes * 8 bits
  friend bool operator==(const IfacUnitChange&, const IfacUnitChange&) = default;
};

struct IfacMigrationPlan {
  std::string updated_source;
  std::vector<IfacUnitChange> changes;  // in the order the interfaces were selected
  crypto::Sha256Digest source_sha256{};

  // True exactly when `text` is byte for byte the text the plan was computed from.
  bool source_matches(std::string_view text) const;
};

// How the bare numbers of the selected interfaces are to be read.
enum class IfacSourceUnits : std::uint8_t { Bits, Bytes };

namespace ifac {
// One key as an unsigned 64-bit number: absent is nullopt; only ASCII digits are accepted.
std::expected<std::optional<std::uint64_t>, IfacConfigError> integer(const ConfigSection& section,
                                                                     std::string_view key);
}  // namespace ifac

// The size of one interface subsection in bytes, or nullopt when not configured.
std::expected<std::optional<std::size_t>, IfacConfigError> parse_ifac_size(const ConfigSection& section);

// The byte ranges of every key and header, after the whole text parsed.
std::expected<ConfigSpans, ConfigError> scan_spans(std::string_view text);

// Rewrites the ambiguous `ifac_size` lines of the named `[interfaces]` subsections into explicit
// bit sizes, reading the existing numbers in `units`. Changes no file.
std::expected<IfacMigrationPlan, IfacMigrationError> plan_ifac_unit_migration(std::string_view source,
                                                                              const std::vector<std::string>& interfaces,
                                                                              IfacSourceUnits units);

// An updated text may keep a size error the previous text already had for the same interface, but
// neither add one nor enable an interface that carries one.
std::expected<void, IfacMigrationError> validate_ifac_update(std::optional<std::string_view> previous,
                                                             std::string_view updated);

}  // namespace cvn::config
