// The identity tool's command line: one field per option, and the parser that fills it. Every
// operation of the tool reads its settings from `Args`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvn::tools::cvnid {

struct Args {
  std::optional<std::string> config;
  std::optional<std::string> identity;
  std::optional<std::string> generate;
  std::optional<std::string> import_pub;
  std::optional<std::string> import_prv;
  bool export_pub = false;
  bool export_prv = false;
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
  std::optional<std::string> announce;  // "cvn.id" when given without a value
  std::optional<std::string> hash;
  std::optional<std::vector<std::string>> encrypt;
  std::optional<std::vector<std::string>> decrypt;
  std::optional<std::vector<std::string>> sign;
  std::optional<std::vector<std::string>> validate;
  // Absent, present without a text (inner nullopt), or present with a text.
  std::optional<std::optional<std::string>> sign_message;
  std::optional<std::string> embed_meta;
  std::optional<std::optional<std::string>> meta_spec;
  bool raw = false;
  std::optional<std::string> read;
  std::optional<std::string> write;
  bool force = false;
  bool request = false;
  bool no_cache = false;
  double timeout = 15.0;
  bool print_identity = false;
  bool print_private = false;
  bool base64 = false;
  bool base32 = false;
  bool base256 = false;
  bool hex = false;
  bool meta = false;
  bool version = false;
  bool stdin_flag = false;   // the option `stdin`; accepted without effect
  bool stdout_flag = false;  // the option `stdout`; only suppresses success lines
};

// The parser's verdict when it does not yield `Args`: `--help` (status 0, the help text for
// standard output) or a rejected command line (status 2, the parser's message for standard error).
struct ParseExit {
  int status;
  std::string text;
};

// Parses the arguments after the program name.
std::expected<Args, ParseExit> parse_args(std::span<const std::string> arguments);

// The help text of the declared command, options in declaration order.
std::string help_text();

}  // namespace cvn::tools::cvnid
