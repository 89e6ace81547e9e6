// The message daemon's command line, and the small readers other parts of the daemon share for
// destination hashes, the hash-list files and the custom message fields of a one-shot send. Owned by
// epistra_daemon; `Args` is built once by the parser and read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/platform/bytes.hpp"
#include "cvn/tools/cli.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::daemon {

// Printed by --version.
inline constexpr std::string_view kVersion = "1.4.0";

// How a one-shot send delivers its message; the command-line words in this order.
enum class SendMethod : std::uint8_t { Opportunistic, Direct, Propagated };
std::string_view to_string(SendMethod method);

struct Args {
  std::optional<std::string> config;
  std::optional<std::string> cvnconfig;
  bool propagation_node = false;
  bool migrate_propagation_store = false;
  bool relay_writers_stopped = false;
  std::optional<std::filesystem::path> recover_propagation_manifest;
  std::optional<std::string> recovery_manifest_sha256;
  std::optional<std::string> on_inbound;
  std::uint8_t verbose = 0;  // counts stop at 255
  std::uint8_t quiet = 0;
  bool exampleconfig = false;
  bool service = false;
  bool status = false;
  bool peers = false;
  std::optional<std::string> sync;
  std::optional<std::string> unpeer;  // -b, --break
  std::optional<double> timeout;      // seconds
  std::optional<std::string> remote;
  std::optional<std::filesystem::path> identity;
  std::optional<std::vector<std::string>> send;  // one or two texts
  std::optional<std::filesystem::path> send_file;
  SendMethod send_method = SendMethod::Opportunistic;
  std::uint64_t send_timeout_secs = 90;
  std::optional<std::string> send_fields_json;
  bool version = false;  // -V, --version

  // What the parser gives instead of a record: the help page (status 0) or a rejected command line
  // with its usage hint (status 2).
  using Exit = cvn::tools::CliExit;

  // Parses the arguments after the program name.
  static std::expected<Args, Exit> try_parse(const std::vector<std::string>& args);
};

// The 16-byte destination hashes of a hash-list file, in file order, duplicates kept: every line
// (LF-separated, one trailing CR dropped) of exactly 32 hex digits; every other line is skipped.
// A file that is missing or cannot be read gives an empty list, silently.
std::vector<cvn::wire::DestHash> load_hash_list(const std::filesystem::path& path);

// `text` without any ':', ' ', '<' or '>'; nothing else changes.
std::string normalize_hash_hex(std::string_view text);

// A destination hash as typed: normalised, then exactly 32 hex digits. The error texts are
// "destination hash must be 32 hex characters" and "invalid destination hash: " + the decoder's.
std::expected<cvn::wire::DestHash, std::string> parse_destination_hash(std::string_view text);

// The value of --send-fields-json: a JSON object from decimal field ids (0 to 255, an optional
// '+') to canonical base64. Members are taken in name order; a later name with the same id wins.
// The first fault is the error; no partial map is returned.
std::expected<std::map<std::uint8_t, cvn::Bytes>, std::string> parse_send_fields_json(std::string_view text);

}  // namespace epistra::daemon
