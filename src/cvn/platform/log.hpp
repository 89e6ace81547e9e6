// Structured logging: a fixed message text plus named fields, printed as `message key=value ...`.
// Owned by the platform layer; one process-wide sink (stdout, a file, or a test's MemorySink).
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"

namespace cvn::platform::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

std::string_view to_string(Level level);

// One named value of an event. Keys are expected to be string literals (they are not copied);
// values are rendered to text when the field is built.
struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v != nullptr ? v : "") {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
  Field(std::string_view k, float v) : Field(k, static_cast<double>(v)) {}

  // Bytes (hashes, ids) as lower-case hex.
  static Field hex(std::string_view key, ByteSpan bytes);
};

namespace detail {
inline std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Info)};
}

// Cheap: one relaxed atomic load. Events below the level cost only the building of their fields.
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

void set_level(Level level);
Level level();

// The numeric `loglevel` of the programs' configuration: below 2 errors only, 2 warnings,
// 3 and 4 information, 5 and 6 debug, 7 and above trace.
Level level_from_loglevel(int loglevel);

// Standard output, with or without timestamps. This is also the sink before any init call.
void init_stdout(bool timestamps);

// The ANSI colour that marks a level's word on a terminal, and the code that ends it.
std::string_view ansi_colour(Level level);
inline constexpr std::string_view kAnsiReset = "\x1b[0m";

// Where a writer sink puts its lines. `write_all` gets one whole formatted event, newline included,
// and may be called from any thread; what it does on failure is its own business (the sink drops
// the error, since there is nowhere left to report it).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::expected<void, IoError> write_all(ByteSpan line) = 0;
};

// Writes each line to standard output with as many write calls as it takes.
std::shared_ptr<Writer> stdout_writer();

// Hands every event, formatted in full (UTC time stamp when `timestamps`, level word coloured when
// `ansi`, then the message and fields), to `writer`.
void init_writer(std::shared_ptr<Writer> writer, bool timestamps, bool ansi);
// Appends to the file at `path` (created if missing). On failure the previous sink stays.
std::expected<void, IoError> init_file(const std::string& path, bool timestamps);

void event(Level level, std::string_view message, std::initializer_list<Field> fields = {});
void error(std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view message, std::initializer_list<Field> fields = {});
void debug(std::string_view message, std::initializer_list<Field> fields = {});
void trace(std::string_view message, std::initializer_list<Field> fields = {});

// The text of one event as the sinks print it (without timestamp and level).
std::string format_event(std::string_view message, std::initializer_list<Field> fields);

// A named scope with fields, passed around explicitly (a coroutine may resume on another thread,
// so there is no implicit current span). Events logged through it carry `span=<name>` and the
// span's fields after their own.
class Span {
 public:
  Span(Level level, std::string_view name, std::initializer_list<Field> fields = {});

  Level level() const { return level_; }
  const std::string& name() const { return name_; }
  // Whether the span's own level is enabled (for callers that log span-level summaries).
  bool enabled() const { return log::enabled(level_); }

  void event(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void error(std::string_view message, std::initializer_list<Field> fields = {}) const;
  void warn(std::string_view message, std::initializer_list<Field> fields = {}) const;
  void info(std::string_view message, std::initializer_list<Field> fields = {}) const;
  void debug(std::string_view message, std::initializer_list<Field> fields = {}) const;
  void trace(std::string_view message, std::initializer_list<Field> fields = {}) const;

 private:
  Level level_;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One captured event.
struct Record {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // the event's, then its span's
  std::string span;                                         // empty outside a span
  std::string text;                                         // the line as the sinks print it

  // The value of the first field named `key`.
  std::optional<std::string> field(std::string_view key) const;
};

// Captures every event while it lives (tests). Installs itself as the process sink and sets the
// level it is given; the previous sink and level come back on destruction.
class MemorySink {
 public:
  explicit MemorySink(Level level = Level::Trace);
  ~MemorySink();
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;

  std::vector<Record> records() const;
  // The first record with this message text.
  std::optional<Record> find(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  // Until at least `n` records carry this message text, woken by each record as it arrives, or
  // `bound` of real time passed; whether there are that many.
  bool wait_for_count(std::string_view message, std::size_t n, std::chrono::steady_clock::duration bound) const;
  void clear();

  // Called by the logging core.
  void push(Record record);

 private:
  std::size_t count_locked(std::string_view message) const;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Record> records_;
  MemorySink* previous_;
  Level previous_level_;
};

}  // namespace cvn::platform::log
