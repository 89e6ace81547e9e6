// The stack daemon's interactive console.
#include "cvn/tools/commands/cvnd/console.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cvn/platform/utf8.hpp"
#include "cvn/stack/instance_mode.hpp"
#include "cvn/tools/commands/cvnd/args.hpp"

namespace cvn::tools::cvnd {

namespace {

using node::InstanceMode;

// Returns a view into the caller's text, valid only as long as that text. Input made of blanks
// alone gives an empty view; past that check a last non-blank character surely exists.
std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// The code point at the front of `s` and its length; a byte that does not start a well-formed
// sequence stands alone as U+FFFD (written as that character), so no quote or control byte can
// hide inside it.
std::pair<char32_t, std::size_t> console_code_point(std::string_view s) {
  // The text must not be empty, as its first byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the sequence length; a continuation byte (0x80 to 0xBF) cannot lead, so it
  // gets 0.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // The size is compared before the slice is checked, so a sequence cut off at the end counts as
  // malformed. Only one byte is consumed then, and decoding resumes at the very next byte.
  if (len == 0 || len > s.size() || !platform::utf8::valid(s.substr(0, len))) return {U'\uFFFD', 1};
  // The mask drops the length bits of the lead byte, and each further byte adds six bits. For C3
  // A9: 0xC3 & 0x1F is 3, then (3 << 6) | 0x29 gives U+00E9.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, len};
}

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string console_quoted(std::string_view text) {
  std::string out = "\"";
  // The step is the decoded length, added at the end of the body; it is at least 1, so the loop
  // always advances.
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = console_code_point(text.substr(i));
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (cp == U'\uFFFD' && len == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string_view python_bool(bool b) { return b ? "True" : "False"; }

// The answer of the three instance-mode predicates, when `name` is one.
std::optional<std::string_view> mode_predicate(const ConsoleFacts& facts, std::string_view name) {
  if (name == "corvane.is_shared_instance") return python_bool(facts.mode == InstanceMode::Shared);
  if (name == "corvane.is_standalone_instance") return python_bool(facts.mode == InstanceMode::Standalone);
  if (name == "corvane.is_connected_to_shared_instance") return python_bool(facts.mode == InstanceMode::Client);
  return std::nullopt;
}

// Has an answer for every argument: the version, a predicate's value, a quoted text without its
// quotes, or else the argument as typed.
std::string print_answer(const ConsoleFacts& facts, std::string_view argument) {
  if (argument == "__version__") return std::string(kConsoleVersion);
  if (auto b = mode_predicate(facts, argument)) return std::string(*b);
  // The length check keeps a lone quote, which is both first and last character, from passing as
  // an empty quoted text.
  if (argument.size() >= 2 && (argument.front() == '\'' || argument.front() == '"') &&
      argument.back() == argument.front()) {
    return std::string(argument.substr(1, argument.size() - 2));
  }
  return std::string(argument);
}

std::string name_error(std::string_view input) {
  std::string escaped;
  for (char c : input) {
    if (c == '\'') escaped += '\\';
    escaped += c;
  }
  return fmt::format("NameError: name '{}' is not defined", escaped);
}

// Writes by length, so the view needs no terminator and a NUL byte inside it does not cut the
// output.
void console_write(std::FILE* out, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

// The facts hold their own copies of the path and the name, so they stay usable apart from the
// handle.
ConsoleFacts ConsoleFacts::from_handle(const node::CorvaneHandle& handle) {
  return ConsoleFacts{handle.instance_mode, handle.config_dir, handle.config.instance_name,
                      handle.config.shared_instance_type == config::SharedInstanceType::Unix};
}

// Matches whole inputs exactly and with case, so the caller has to trim the line first.
ConsoleAnswer console_answer(const ConsoleFacts& facts, std::string_view input) {
  if (input.empty()) return {};
  if (input == "exit" || input == "quit" || input == "exit()" || input == "quit()") return {.end = true, .text = std::nullopt};
  if (input == "help" || input == "help()") {
    return {.text = "Available names: __version__, corvane, mode, instance_mode, config, config_dir, exit()"};
  }
  if (input == "mode" || input == "instance_mode") return {.text = std::string(node::to_string(facts.mode))};
  if (input == "config" || input == "config_dir") return {.text = facts.config_dir.string()};
  // Answers in quotes, while `print(__version__)` gives the same text without them.
  if (input == "__version__") return {.text = console_quoted(kConsoleVersion)};
  if (input == "corvane.rpc_type") return {.text = console_quoted(facts.unix_sockets ? "AF_UNIX" : "AF_INET")};
  if (input == "corvane.configdir") return {.text = console_quoted(facts.config_dir.string())};
  if (input == "corvane.local_socket_path") return {.text = console_quoted(facts.instance_name)};
  if (auto b = mode_predicate(facts, input)) return {.text = std::string(*b)};
  constexpr std::string_view open = "print(";
  // The slice leaves out the opening and the final parenthesis: `print( 'a' )` has 12 characters,
  // so 12 - 6 - 1 = 5 remain, trimmed to 'a' and answered as a. `print()` leaves an empty argument
  // and so writes an empty line.
  if (input.size() > open.size() && input.starts_with(open) && input.ends_with(')')) {
    return {.text = print_answer(facts, trim_blanks(input.substr(open.size(), input.size() - open.size() - 1)))};
  }
  return {.text = name_error(input)};
}

void write_interactive_print(std::FILE* out, const ConsoleFacts& facts, std::string_view argument) {
  console_write(out, print_answer(facts, argument) + "\n");
}

void run_console(const ConsoleFacts& facts, std::FILE* in, std::FILE* out) {
  console_write(out, fmt::format("cvnd {} interactive console\n", kVersion));
  console_write(out, fmt::format("Corvane instance mode: {}\n", node::to_string(facts.mode)));
  console_write(out, "Type exit() or press Ctrl-D to return.\n");
  // getline allocates and grows this buffer with malloc, hence free as the deleter. The buffer and
  // its capacity belong together and are reused for every line.
  std::unique_ptr<char, decltype(&std::free)> buf(nullptr, &std::free);
  std::size_t cap = 0;
  for (;;) {
    // The prompt has no line feed, so without the flush it could stay in the stream's buffer while
    // the read blocks.
    console_write(out, ">>> ");
    (void)std::fflush(out);
    ssize_t n = -1;
    for (;;) {
      // Ownership is given up for the call because getline may move the buffer and free the old
      // one; the reset takes back whatever pointer results, even after a failed read.
      char* raw = buf.release();
      errno = 0;
      n = ::getline(&raw, &cap, in);
      buf.reset(raw);
      // A signal taken on this thread (SIGINT while the console is open) is not a read failure.
      if (n >= 0 || errno != EINTR || std::ferror(in) == 0) break;
      // The stream's error mark stays set until cleared; left in place, a later end of input would
      // be reported as an I/O error.
      std::clearerr(in);
    }
    if (n < 0) {
      // getline returns -1 both for a failure and for the end of input, and only the error mark
      // tells them apart. At the end of input a line feed finishes the prompt's line.
      if (std::ferror(in) != 0) {
        console_write(out, fmt::format("I/O error: {}\n", std::strerror(errno != 0 ? errno : EIO)));
      } else {
        console_write(out, "\n");
      }
      break;
    }
    // The length comes from getline, so NUL bytes stay part of the line. The view is good only
    // until the next read, which may move the buffer.
    const std::string_view line(buf.get(), static_cast<std::size_t>(n));
    // Invalid text ends the console like a read failure, rather than prompting again.
    if (!platform::utf8::valid(line)) {
      console_write(out, "I/O error: stream did not contain valid UTF-8\n");
      break;
    }
    const auto answer = console_answer(facts, trim_blanks(line));
    if (answer.end) break;
    if (answer.text) console_write(out, *answer.text + "\n");
  }
  (void)std::fflush(out);
}

void run_interactive_shell(const node::CorvaneHandle& handle) {
  run_console(ConsoleFacts::from_handle(handle), stdin, stdout);
}

}  // namespace cvn::tools::cvnd
