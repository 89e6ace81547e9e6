// The identity tool's main flow.
#include "cvn/tools/commands/cvnid/cvnid.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "cvn/identity/destination.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/config/directories.hpp"
#include "cvn/tools/cli.hpp"
#include "cvn/tools/commands/cvnid/encryption.hpp"
#include "cvn/tools/commands/cvnid/identity_files.hpp"
#include "cvn/tools/commands/cvnid/network.hpp"
#include "cvn/tools/commands/cvnid/signing.hpp"
#include "cvn/tools/logging.hpp"

namespace cvn::tools::cvnid {

namespace log = platform::log;

namespace {

// The tool's log lines go to standard error, leaving standard output to its results.
class StderrLogWriter final : public log::Writer {
 public:
  std::expected<void, platform::IoError> write_all(ByteSpan line) override {
    // A failed write to standard error is handed back to the logger as an error value; nothing is
    // thrown or printed here.
    return platform::file::write_all(platform::file::standard_error(), line);
  }
};

// An absent list and an empty one both count as not requested, so a caller may dereference the
// list once this is true.
bool list_active(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }

bool message_active(const Args& args) {
  // There are three cases: flag absent, flag given without a text, and flag with a text. The flag
  // without a text is still a request, while an empty text is not.
  return args.sign_message && (!*args.sign_message || !(*args.sign_message)->empty());
}

// An operation's status, ending the run when it is not 0.
template <class F>
std::uint8_t each_path(const std::vector<std::string>& paths, F&& op) {
  for (const auto& path : paths) {
    // Paths after the first failing one are not touched, and the results of the earlier ones stay.
    // An empty list gives 0.
    if (const std::uint8_t status = op(path); status != 0) return status;
  }
  return 0;
}

}  // namespace

log::Level cvnid_log_level(std::uint8_t verbose, std::uint8_t quiet) {
  // The difference is signed: verbose 1 and quiet 3 give -2, which is Warn.
  const int d = static_cast<int>(verbose) - static_cast<int>(quiet);
  if (d <= -3) return log::Level::Error;
  if (d < 0) return log::Level::Warn;
  if (d == 0) return log::Level::Info;
  if (d == 1) return log::Level::Debug;
  return log::Level::Trace;
}

bool identity_needed(const Args& args) {
  // Validation and destination hashing are absent because both accept a null identity. An
  // operation that dereferences the identity in `run` must be listed here.
  return list_active(args.sign) || message_active(args) || list_active(args.decrypt) || list_active(args.encrypt) ||
         args.announce.has_value() || args.write.has_value() || args.print_identity || args.export_pub ||
         args.export_prv;
}

std::uint8_t hash_destination(const identity::Identity* identity, const std::optional<std::string>& identity_text,
                              const std::string& aspects, Console& console) {
  // Tested before the identity, so blank aspects give 9 even when the identity is missing too.
  if (aspects.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
    console.err << "Invalid destination aspects specified\n";
    return 9;
  }
  wire::IdentityHash identity_hash;
  // A loaded identity wins over the text, which may be a file path instead of a hash. Without one,
  // the text itself must be 32 hexadecimal digits.
  if (identity != nullptr) {
    identity_hash = identity->hash();
  } else if (!identity_text) {
    console.err << "Invalid identity\n";
    return 8;
  } else if (auto parsed = parse_hash16(*identity_text)) {
    identity_hash = wire::IdentityHash(*parsed);
  } else {
    console.err << "Invalid identity hash length\n";
    return 8;
  }
  const auto destination = identity::Destination::hash_from_name_and_identity(aspects, identity_hash);
  console.out << fmt::format("The {} destination for this Identity is {}\n", aspects, pretty_hash(destination.bytes));
  if (identity != nullptr) {
    console.out << fmt::format("The full destination specifier is {}.{}\n", aspects, identity_hash.to_hex());
  }
  return 0;
}

asio::awaitable<std::uint8_t> run(Args args, Console& console) {
  // Answered before the configuration directory is resolved or logging is set up, whatever other
  // arguments were given.
  if (args.version) {
    console.out << fmt::format("cvnid {}\n", kVersion);
    co_return 0;
  }
  std::optional<std::filesystem::path> explicit_dir;
  if (args.config) explicit_dir = std::filesystem::path(*args.config);
  const auto configdir = config::resolve_config_dir(explicit_dir);
  // The directory has to be resolved first because the timestamp setting is looked up with it.
  // Logging is then ready before the identity lookup starts.
  init_tracing(cvnid_log_level(args.verbose, args.quiet), config_log_timestamps(configdir), colour_for(2),
               std::make_shared<StderrLogWriter>());

  const bool encrypting = list_active(args.encrypt);
  const bool decrypting = list_active(args.decrypt);
  const bool signing = list_active(args.sign);
  const bool validating = list_active(args.validate);
  const bool messaging = message_active(args);
  // The exclusivity checks come before `get_operating_identity`, which can write a new key file or
  // query the network, so a refused command line has neither effect. Each true value counts as 1,
  // and a sum above 1 means that at least two were given.
  if (int{encrypting} + int{decrypting} + int{signing} + int{validating} + int{messaging} > 1) {
    console.err << "This utility currently only supports one of the encrypt, decrypt, sign or verify operations "
                   "per invocation\n";
    co_return 1;
  }
  if (int{args.identity.has_value()} + int{args.generate.has_value()} + int{args.import_pub.has_value()} +
          int{args.import_prv.has_value()} >
      1) {
    console.err << "The -i, -g, -m and -M args are mutually exclusive\n";
    co_return 1;
  }
  if (int{args.base64} + int{args.base32} + int{args.base256} + int{args.hex} > 1) {
    console.err << "The -b, -B, --hex and --base256 args are mutually exclusive\n";
    co_return 1;
  }

  const bool needed = identity_needed(args);
  const IdentityLookup lookup = network_identity_lookup(console);
  // The coroutine takes `args`, `console` and `lookup` by reference, so they must outlive its
  // suspensions. `args` and `lookup` live in this coroutine's frame, and `console` belongs to the
  // caller.
  auto obtained = co_await get_operating_identity(args, needed, console, lookup);
  if (!obtained) {
    console.err << obtained.error().message << "\n";
    co_return obtained.error().status;
  }
  const std::optional<Identity> working = std::move(*obtained);
  // Past this check the identity can be missing only if `needed` is false, which is what makes
  // each `*id` below valid.
  if (!working && needed) {
    console.err << "Could not get working identity\n";
    co_return 2;
  }
  // Points into `working`, which stays in this frame until the run ends, across the later
  // suspensions.
  const Identity* id = working ? &*working : nullptr;

  // Printing, exporting and hashing can be combined, as each goes on to the next step on success.
  // From the announcement on, the first requested operation ends the run with its own status.
  if (args.print_identity) print_identity(*id, args, console);
  if (args.export_pub) {
    if (const auto st = export_public_identity(*id, args, console); st != 0) co_return st;
  }
  if (args.export_prv) {
    if (const auto st = export_private_identity(*id, args, console); st != 0) co_return st;
  }
  if (args.hash) {
    if (const auto st = hash_destination(id, args.identity, *args.hash, console); st != 0) co_return st;
  }
  if (args.announce) {
    const std::uint8_t st = co_await announce_destination(*id, *args.announce, args, console);
    co_return st;
  }

  if (validating) {
    co_return each_path(*args.validate,
                        [&](const std::string& p) { return validate_signature(id, args.identity, p, args, console); });
  }
  if (signing) co_return each_path(*args.sign, [&](const std::string& p) { return sign_file(*id, p, args, console); });
  if (messaging) {
    const std::uint8_t st = co_await sign_message(*id, args, console);
    co_return st;
  }
  if (encrypting) {
    co_return each_path(*args.encrypt, [&](const std::string& p) { return encrypt_file(*id, p, args, console); });
  }
  if (decrypting) {
    co_return each_path(*args.decrypt, [&](const std::string& p) { return decrypt_file(*id, p, args, console); });
  }
  // Encryption and decryption use the same argument as their output name. They have returned by
  // now, so no identity is written over their result.
  if (args.write) co_return write_identity(*id, args, console);
  // Key generation counts as a completed job. An import or an -i with no operation gets the help
  // text, still with status 0.
  if (!args.generate && !args.print_identity && !args.export_pub && !args.export_prv && !args.hash) {
    console.out << help_text() << "\n";
  }
  co_return 0;
}

int run_program(const std::vector<std::string>& arguments) {
  auto parsed = parse_args(arguments);
  if (!parsed) return report_cli_exit(CliExit{parsed.error().status, parsed.error().text});
  std::optional<platform::Runtime> rt;
  try {
    // The optional lets the runtime be built inside the try block and live on after it, so only
    // construction failures are caught here.
    rt.emplace(platform::Runtime::Options{.worker_threads = 2});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  Console console;
  // This returns once `run` has its status, so the local `console` outlives the coroutine's use of
  // it and can then be flushed.
  const std::uint8_t status = rt->block_on(run(std::move(*parsed), console));
  console.out << std::flush;
  console.err << std::flush;
  return status;
}

}  // namespace cvn::tools::cvnid
