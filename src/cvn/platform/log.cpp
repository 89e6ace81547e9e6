// The logging core: field rendering, the process sink (spdlog or a MemorySink) and spans.
#include "cvn/platform/log.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "cvn/platform/hex.hpp"

namespace cvn::platform::log {

namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// `%l` prints spdlog's level name and `%v` the text that `emit` has already finished, fields
// included, so neither pattern has to deal with fields.
constexpr const char* kPatternPlain = "[%l] %v";
// `%e` gives milliseconds. `set_pattern` formats in local time by default, unlike the UTC
// formatter that `init_writer` sets up.
constexpr const char* kPatternTimestamps = "[%Y-%m-%d %H:%M:%S.%e] [%l] %v";

// The process-wide sink; `mu` guards both pointers. A non-null `memory` takes precedence over
// `logger` in `emit`. It is borrowed: a MemorySink installs and removes itself, and nothing here
// deletes it.
struct Core {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  MemorySink* memory = nullptr;
};

Core& core() {
  static Core* c = new Core();  // never destroyed: events may be logged during static destruction
  return *c;
}

// Shared by the stdout and file sinks. Flushing on trace, the lowest level, means every event is
// flushed as soon as it is logged rather than waiting in a buffer.
std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, bool timestamps) {
  auto logger = std::make_shared<spdlog::logger>("cvn", std::move(sink));
  logger->set_pattern(timestamps ? kPatternTimestamps : kPatternPlain);
  logger->set_level(spdlog::level::trace);  // filtering happens in `enabled`
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Hands each formatted event to the caller's writer. The logger calls its sinks from every logging
// thread at once, so the sink's own lock serialises the formatter (whose time-stamp cache is shared
// state) and the writer.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  WriterSink(std::shared_ptr<Writer> writer, bool ansi) : writer_(std::move(writer)), ansi_(ansi) {}

 protected:
  // `base_sink` calls this with its mutex held, so the formatter and the writer see one event at a
  // time.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    // Formatting must come first: the `%^` and `%$` marks in the pattern fill in the message's
    // colour range, which is read below.
    formatter_->format(msg, buf);
    std::string line;
    const std::string_view text(buf.data(), buf.size());
    // Without marks the range is empty, and the line goes out unchanged. The check against
    // `text.size()` keeps the `substr` calls within the text.
    if (ansi_ && msg.color_range_end > msg.color_range_start && msg.color_range_end <= text.size()) {
      // A colour code takes 5 bytes and the reset 4, so 16 spare bytes cover both without a second
      // allocation.
      line.reserve(text.size() + 16);
      line.append(text.substr(0, msg.color_range_start));
      line.append(ansi_colour(from_spdlog(msg.level)));
      line.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
      line.append(kAnsiReset);
      line.append(text.substr(msg.color_range_end));
    } else {
      line.assign(text);
    }
    (void)writer_->write_all(ByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }
  // `sink_it_` hands over each line whole and keeps nothing back, so there is nothing left to
  // flush.
  void flush_() override {}

 private:
  // Reverses `to_spdlog` to pick the colour. `critical` is not produced by `to_spdlog`, but it is
  // folded into Error so that the mapping stays total.
  static Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::critical:
      case spdlog::level::err: return Level::Error;
      case spdlog::level::warn: return Level::Warn;
      case spdlog::level::info: return Level::Info;
      case spdlog::level::debug: return Level::Debug;
      default: return Level::Trace;
    }
  }

  std::shared_ptr<Writer> writer_;
  bool ansi_;
};

// Uses the raw descriptor, with no stdio buffer in between.
class StdoutWriter final : public Writer {
 public:
  std::expected<void, IoError> write_all(ByteSpan line) override {
    std::size_t done = 0;
    // A write may accept just part of the line. If 60 of 100 bytes go out, the next call starts at
    // offset 60 with 40 left.
    while (done < line.size()) {
      ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n < 0) {
        // Interrupted by a signal before anything was written: retry from the same offset.
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os_error());
      }
      // A zero result makes no progress, so treating it as success would loop forever.
      if (n == 0) return std::unexpected(IoError(IoError::Kind::Other, "failed to write whole buffer"));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

// An empty value is quoted too, so it prints as `key=""` instead of a bare `key=`. The unsigned
// loop variable matters: bytes from 0x80 up, such as UTF-8 text, would compare as negative in a
// signed char and be quoted needlessly.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= 0x20 || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

// Values with spaces, quotes, '=' or control characters are quoted and escaped, so one event is
// always one line and field boundaries stay unambiguous whatever a peer put in a value.
void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // The remaining control bytes become two-digit hex escapes; an escape byte, for example,
        // prints as `\x1b` and cannot act on a terminal.
        if (c < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Adds its own leading space, so fields can be appended straight after the message. The key goes
// out unescaped, which suits the literal keys that Field expects.
void append_field(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
  append_value(out, value);
}

// The common end of plain and span events; callers check the level first. `span_name` and
// `span_fields` must both be null or both be set. Message "peer up" with field id=7 in a span
// named conn gives `peer up id=7 span=conn`, followed by the span's own fields.
void emit(Level level, std::string_view message, std::initializer_list<Field> fields, const std::string* span_name,
          const FieldList* span_fields) {
  std::string text(message);
  for (const auto& f : fields) append_field(text, f.key, f.value);
  if (span_name != nullptr) {
    append_field(text, "span", *span_name);
    for (const auto& [k, v] : *span_fields) append_field(text, k, v);
  }

  auto& c = core();
  // The text is built before the lock is taken, which keeps the time under the lock short.
  std::unique_lock lock(c.mu);
  if (c.memory != nullptr) {
    // The record owns copies of message and keys, since the views passed in may not outlive this
    // call.
    Record r{level, std::string(message), {}, span_name != nullptr ? *span_name : std::string(), std::move(text)};
    r.fields.reserve(fields.size() + (span_fields != nullptr ? span_fields->size() : 0));
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
    if (span_fields != nullptr) r.fields.insert(r.fields.end(), span_fields->begin(), span_fields->end());
    // Pushed with the core lock still held, so a MemorySink being destroyed on another thread
    // cannot uninstall itself halfway through. The lock order is thus core first, then the sink's
    // own mutex.
    c.memory->push(std::move(r));
    return;
  }
  // First event before any init call: fall back to plain stdout.
  if (!c.logger) c.logger = make_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>(), false);
  // The copied pointer keeps the logger alive if an init call replaces it meanwhile, and lets the
  // slow write run outside the core lock.
  auto logger = c.logger;
  lock.unlock();
  // Passing a string view selects the overload that logs the text as it is, so braces in a message
  // are not read as format placeholders.
  logger->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "trace";
}

Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

// In `hex::encode`, the name before `::` is looked up among namespaces and types, so it finds the
// namespace and not this function.
Field Field::hex(std::string_view key, ByteSpan bytes) { return Field(key, hex::encode(bytes)); }

// Relaxed order is enough because no other data is published through the level; another thread may
// go on using the old one for a moment.
void set_level(Level level) { detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed); }

Level level() { return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed)); }

// Zero and negative numbers also give Error, so no setting silences errors.
Level level_from_loglevel(int loglevel) {
  if (loglevel < 2) return Level::Error;
  if (loglevel == 2) return Level::Warn;
  if (loglevel <= 4) return Level::Info;
  if (loglevel <= 6) return Level::Debug;
  return Level::Trace;
}

void init_stdout(bool timestamps) {
  auto logger = make_logger(std::make_shared<spdlog::sinks::stdout_sink_mt>(), timestamps);
  // The lock covers just the swap. An event already under way finishes on the logger it copied.
  std::lock_guard lock(core().mu);
  core().logger = std::move(logger);
}

std::string_view ansi_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "\x1b[35m";
}

std::shared_ptr<Writer> stdout_writer() { return std::make_shared<StdoutWriter>(); }

void init_writer(std::shared_ptr<Writer> writer, bool timestamps, bool ansi) {
  auto logger = std::make_shared<spdlog::logger>("cvn", std::make_shared<WriterSink>(std::move(writer), ansi));
  // `%^` and `%$` enclose the level word and so set the range that WriterSink colours. `%f` is
  // microseconds, and the UTC time type is what makes the literal `Z` true.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      timestamps ? "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v" : "%^%l%$ %v", spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  std::lock_guard lock(core().mu);
  core().logger = std::move(logger);
}

std::expected<void, IoError> init_file(const std::string& path, bool timestamps) {
  // Opened here first for a typed error (spdlog only throws a text) and so that a missing
  // directory is an error rather than created behind the caller's back.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  ::close(fd);
  std::shared_ptr<spdlog::logger> logger;
  try {
    // `false` means do not truncate, so existing contents are kept.
    logger = make_logger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false), timestamps);
  } catch (const std::exception& e) {
    // The second open can still fail after the first succeeded. Returning here leaves the
    // installed logger untouched.
    return std::unexpected(IoError(IoError::Kind::Other, e.what()));
  }
  std::lock_guard lock(core().mu);
  core().logger = std::move(logger);
  return {};
}

void event(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  emit(level, message, fields, nullptr, nullptr);
}

void error(std::string_view message, std::initializer_list<Field> fields) { event(Level::Error, message, fields); }
void warn(std::string_view message, std::initializer_list<Field> fields) { event(Level::Warn, message, fields); }
void info(std::string_view message, std::initializer_list<Field> fields) { event(Level::Info, message, fields); }
void debug(std::string_view message, std::initializer_list<Field> fields) { event(Level::Debug, message, fields); }
void trace(std::string_view message, std::initializer_list<Field> fields) { event(Level::Trace, message, fields); }

std::string format_event(std::string_view message, std::initializer_list<Field> fields) {
  std::string text(message);
  for (const auto& f : fields) append_field(text, f.key, f.value);
  return text;
}

// --- Span ---------------------------------------------------------------------------------------

Span::Span(Level level, std::string_view name, std::initializer_list<Field> fields) : level_(level), name_(name) {
  // Keys are copied into strings here, because a span can outlive the expression that built its
  // fields.
  fields_.reserve(fields.size());
  for (const auto& f : fields) fields_.emplace_back(std::string(f.key), f.value);
}

// Filtering goes by the event's level; the span's own `level_` plays no part. `log::` is needed
// because the member `enabled()` hides the free function.
void Span::event(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (!log::enabled(level)) return;
  emit(level, message, fields, &name_, &fields_);
}

void Span::error(std::string_view message, std::initializer_list<Field> fields) const {
  event(Level::Error, message, fields);
}
void Span::warn(std::string_view message, std::initializer_list<Field> fields) const {
  event(Level::Warn, message, fields);
}
void Span::info(std::string_view message, std::initializer_list<Field> fields) const {
  event(Level::Info, message, fields);
}
void Span::debug(std::string_view message, std::initializer_list<Field> fields) const {
  event(Level::Debug, message, fields);
}
void Span::trace(std::string_view message, std::initializer_list<Field> fields) const {
  event(Level::Trace, message, fields);
}

// --- captured records ---------------------------------------------------------------------------

std::optional<std::string> Record::field(std::string_view key) const {
  // An event's fields are stored before its span's, so when both use a key the event's value is
  // returned.
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Reads the old level before `set_level` below changes it. Nested sinks form a chain through
// `previous_`, so they must be destroyed in reverse order of creation.
MemorySink::MemorySink(Level level) : previous_level_(log::level()) {
  {
    std::lock_guard lock(core().mu);
    previous_ = core().memory;
    core().memory = this;
  }
  // Set after installation, so that events let through by a more verbose level do not reach the
  // previous sink.
  set_level(level);
}

MemorySink::~MemorySink() {
  {
    std::lock_guard lock(core().mu);
    core().memory = previous_;
  }
  set_level(previous_level_);
}

void MemorySink::push(Record record) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
  }
  // Wakes all waiters, since each may be waiting for a different message, and does so after
  // unlocking so that they can take the mutex at once.
  arrived_.notify_all();
}

std::vector<Record> MemorySink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::optional<Record> MemorySink::find(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

std::size_t MemorySink::count(std::string_view message) const {
  std::lock_guard lock(mu_);
  return count_locked(message);
}

// The caller must hold `mu_`. Locking here would deadlock `count` and `wait_for_count`, which
// already own it.
std::size_t MemorySink::count_locked(std::string_view message) const {
  std::size_t n = 0;
  for (const auto& r : records_) n += r.message == message ? 1 : 0;
  return n;
}

bool MemorySink::wait_for_count(std::string_view message, std::size_t n, std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so records that have already arrived count, and
  // again at the timeout, whose result is returned.
  return arrived_.wait_for(lock, bound, [&] { return count_locked(message) >= n; });
}

void MemorySink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace cvn::platform::log
