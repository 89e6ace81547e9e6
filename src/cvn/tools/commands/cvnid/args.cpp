// The identity tool's option table, declared once for parsing and for the help text.
#include "cvn/tools/commands/cvnid/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <memory>

namespace cvn::tools::cvnid {

namespace {

// Marks "given without a value" for the options that take zero or one or more values, so that an
// option given with an empty text stays distinguishable. Never shown: the help text is declared without it.
constexpr char kNoValue[] = "\x01no value\x01";

// Holds one declaration of the command line: the CLI11 app and a borrowed pointer to each option
// that parse_args reads back. The app owns the options, so the pointers are valid just as long as
// this object. The -t option writes straight into timeout through a reference, which is why
// declare builds the object on the heap and returns a unique_ptr: its address must not change
// between declaring and parsing.
struct Declared {
  std::unique_ptr<CLI::App> app;
  double timeout = 15.0;
  CLI::Option *config, *identity, *generate, *import_pub, *import_prv, *import_alias, *import_private, *export_pub,
      *export_prv, *export_alias, *export_private, *verbose, *quiet, *announce, *hash, *encrypt, *decrypt, *sign,
      *validate, *sign_message, *embed_meta, *meta_spec, *raw, *read, *write, *force, *request, *no_cache,
      *print_identity, *print_private, *base64, *base32, *base256, *hex, *meta, *version, *stdin_flag, *stdout_flag;
};

// Builds the same option table for both uses. The argument decides just one thing, whether options
// that may stand bare carry the kNoValue default. It must be true for parsing, since path_list and
// optional_value look for that marker, and false for help, since CLI11 prints default strings.
std::unique_ptr<Declared> declare(bool for_parsing) {
  auto d = std::make_unique<Declared>();
  d->app = std::make_unique<CLI::App>("Corvane Identity & Encryption Utility", "cvnid");
  CLI::App& app = *d->app;
  auto one = [&](const std::string& names, const std::string& value_name, const std::string& help) {
    // No variable is bound here, so the text stays in the option's result list until last_value or
    // merged picks it up.
    return app.add_option(names, help)->type_name(value_name);
  };
  auto zero_or_one = [&](const std::string& names, const std::string& value_name, const std::string& help) {
    auto* opt = app.add_option(names, help)->type_name(value_name)->expected(0, 1);
    // When an option that accepts zero values is given bare, CLI11 records its default string as
    // the result. An option that is absent records nothing, so its count stays 0.
    if (for_parsing) opt->default_str(kNoValue);
    return opt;
  };
  auto paths = [&](const std::string& names, const std::string& value_name, const std::string& help) {
    // Takes as many values as follow and gathers repeated uses too: "-e a b -e c" yields a, b, c.
    // A bare use adds the marker, which path_list drops again.
    auto* opt = app.add_option(names, help)
                    ->type_name(value_name)
                    ->expected(0, CLI::detail::expected_max_vector_size)
                    ->allow_extra_args()
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (for_parsing) opt->default_str(kNoValue);
    return opt;
  };
  auto flag = [&](const std::string& names, const std::string& help) { return app.add_flag(names)->description(help); };
  // An empty group name keeps an option out of the CLI11 help output while it still parses.
  auto hidden = [](CLI::Option* opt) { return opt->group(""); };

  d->config = one("--config", "CONFIG", "Path to alternative Corvane config directory");
  d->identity = one("-i,--identity", "IDENTITY", "Hexadecimal identity/destination hash, or path to an Identity file");
  d->generate = one("-g,--generate", "GENERATE", "Generate a new Identity and write it to this file");
  d->import_pub = one("-m,--import-pub", "identity_data",
                      "Import public Identity data in hex, base32 or base64 format, or from file");
  const std::string import_help = "Import private Identity data in hex, base32 or base64 format, or from file";
  d->import_prv = one("-M,--import-prv", "identity_data", import_help);
  // The alias is an option of its own rather than another name of -M, because hiding works per
  // option. The spellings are joined again in parse_args.
  d->import_alias = hidden(one("--import", "identity_data", import_help));
  d->import_private = one("--import-private", "identity_data", import_help);
  d->export_pub = flag("-x,--export-pub", "Export public Identity data in hex, base32 or base64 format");
  const std::string export_help = "Export private Identity data in hex, base32 or base64 format, or to file";
  d->export_prv = flag("-X,--export-prv", export_help);
  d->export_alias = hidden(flag("--export", export_help));
  d->export_private = flag("--export-private", export_help);
  d->verbose = flag("-v,--verbose", "Increase verbosity");
  d->quiet = flag("-q,--quiet", "Decrease verbosity");
  d->announce = zero_or_one("-a,--announce", "ANNOUNCE", "Announce a destination based on this Identity");
  d->hash = one("-H,--hash", "HASH", "Show destination hash for aspects based on this Identity");
  d->encrypt = paths("-e,--encrypt", "file", "Encrypt file");
  d->decrypt = paths("-d,--decrypt", "file", "Decrypt file");
  d->sign = paths("-s,--sign", "path", "Sign file");
  d->validate = paths("-V,--validate", "path", "Validate signature");
  d->sign_message = zero_or_one("-S,--sign-message", "text", "Create embedded signed message");
  d->embed_meta = one("-E,--embed-meta", "path", "Embed metadata structure from file");
  d->meta_spec = zero_or_one("--meta-spec", "path", "Validate metadata for embedding with spec from file");
  d->raw = flag("--raw", "Sign raw input data instead of hashing first");
  d->read = one("-r,--read", "path", "Input file path for operations with optional file input");
  d->write = one("-w,--write", "WRITE", "Output file path");
  d->force = flag("-f,--force", "Write output even if it overwrites existing files");
  d->request = flag("-R,--request", "Request unknown Identities from the network");
  d->no_cache = flag("-N,--no-cache", "Never use cached or network-sourced information");
  // Unlike the other options this one has a bound variable, so CLI11 converts the text and rejects
  // what is not a number. The default string serves the help text; without -t the value stays at
  // the member's initial 15.0.
  app.add_option("-t", d->timeout, "Identity request timeout before giving up")
      ->type_name("FLOAT")
      ->default_str("15");
  d->print_identity = flag("-p,--print-identity", "Print identity info and exit");
  d->print_private = flag("-P,--print-private", "Allow displaying private keys");
  d->base64 = flag("-b,--base64", "Use base64-encoded input and output");
  d->base32 = flag("-B,--base32", "Use base32-encoded input and output");
  d->base256 = flag("-U,--base256", "Use base256-encoded input and output");
  d->hex = flag("-F,--hex", "Use hex-encoded input and output");
  d->meta = flag("--meta", "Display CQM metadata if available");
  d->version = flag("--version", "Print version and exit");
  d->stdin_flag = flag("-I,--stdin", "Parsed for legacy CLI parity");
  d->stdout_flag = flag("-O,--stdout", "Parsed for legacy CLI parity");
  return d;
}

// Gives nullopt for an option that was not used, which keeps "absent" apart from a given text. The
// string is copied, so it outlives the app.
std::optional<std::string> last_value(const CLI::Option* opt) {
  if (opt->count() == 0 || opt->results().empty()) return std::nullopt;
  return opt->results().back();
}

// The later of the spellings that fill one field; a field keeps one value.
std::optional<std::string> merged(std::initializer_list<const CLI::Option*> spellings) {
  // The order of the list decides, not the order on the command line: a later spelling in the list
  // overwrites an earlier one. With the list used for import_prv, "--import-private A -M B" gives
  // A.
  std::optional<std::string> out;
  for (const CLI::Option* opt : spellings) {
    if (auto v = last_value(opt)) out = std::move(v);
  }
  return out;
}

// Keeps two cases apart: nullopt when the option is absent, and an empty list when it was given
// without paths. "-e" alone gives an empty list, "-e a" gives one entry.
std::optional<std::vector<std::string>> path_list(const CLI::Option* opt) {
  if (opt->count() == 0) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& r : opt->results()) {
    if (r != kNoValue) out.push_back(r);
  }
  return out;
}

// Returns three states in two layers: outer nullopt for absent, inner nullopt for given bare, and
// a text otherwise. An explicitly empty text counts as a text, because it differs from kNoValue.
std::optional<std::optional<std::string>> optional_value(const CLI::Option* opt) {
  if (opt->count() == 0) return std::nullopt;
  // The two branches differ in value category, so the expression yields a temporary string, and
  // binding it to a const reference keeps it alive to the end of the function.
  const std::string& v = opt->results().empty() ? std::string(kNoValue) : opt->results().back();
  // The inner optional must be spelled out. Returning std::nullopt here would empty the outer
  // layer and report the option as absent.
  if (v == kNoValue) return std::optional<std::string>{};
  return std::optional<std::string>{v};
}

// Counts repeats and saturates: "-vvv" gives 3, and 300 uses give 255, where a plain cast would
// wrap to 44.
std::uint8_t occurrences(const CLI::Option* opt) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(opt->count(), std::numeric_limits<std::uint8_t>::max()));
}

}  // namespace

// Turns CLI11's exceptions into a ParseExit and copies results into plain fields. It checks syntax
// alone: combinations such as --base64 with --hex are passed on as given, for the caller to
// interpret.
std::expected<Args, ParseExit> parse_args(std::span<const std::string> arguments) {
  auto d = declare(true);
  // The vector overload of CLI11's parse takes arguments from the back, so they go in reversed:
  // {"-i", "x"} becomes {"x", "-i"}.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    d->app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // The help exceptions derive from ParseError, so their handlers must come first, or --help
    // would end with status 2. The text comes from a fresh declaration, since this one carries the
    // markers.
    return std::unexpected(ParseExit{0, help_text()});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(ParseExit{0, help_text()});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(ParseExit{2, std::string(e.what()) + "\nRun with --help for more information.\n"});
  }

  Args a;
  a.config = last_value(d->config);
  a.identity = last_value(d->identity);
  a.generate = last_value(d->generate);
  a.import_pub = last_value(d->import_pub);
  a.import_prv = merged({d->import_prv, d->import_alias, d->import_private});
  a.export_pub = d->export_pub->count() > 0;
  // The three spellings are separate options, so their counts are added; using one of them is
  // enough.
  a.export_prv = d->export_prv->count() + d->export_alias->count() + d->export_private->count() > 0;
  a.verbose = occurrences(d->verbose);
  a.quiet = occurrences(d->quiet);
  // Collapses the three states into two: absent leaves the field empty, bare takes the fallback
  // name, and "-a x" gives "x".
  if (auto ann = optional_value(d->announce)) a.announce = ann->value_or("cvn.id");
  a.hash = last_value(d->hash);
  a.encrypt = path_list(d->encrypt);
  a.decrypt = path_list(d->decrypt);
  a.sign = path_list(d->sign);
  a.validate = path_list(d->validate);
  // The nested optional is kept whole here, so the bare form reaches the caller, unlike announce
  // above.
  a.sign_message = optional_value(d->sign_message);
  a.embed_meta = last_value(d->embed_meta);
  a.meta_spec = optional_value(d->meta_spec);
  a.raw = d->raw->count() > 0;
  a.read = last_value(d->read);
  a.write = last_value(d->write);
  a.force = d->force->count() > 0;
  a.request = d->request->count() > 0;
  a.no_cache = d->no_cache->count() > 0;
  a.timeout = d->timeout;
  a.print_identity = d->print_identity->count() > 0;
  a.print_private = d->print_private->count() > 0;
  a.base64 = d->base64->count() > 0;
  a.base32 = d->base32->count() > 0;
  a.base256 = d->base256->count() > 0;
  a.hex = d->hex->count() > 0;
  a.meta = d->meta->count() > 0;
  a.version = d->version->count() > 0;
  a.stdin_flag = d->stdin_flag->count() > 0;
  a.stdout_flag = d->stdout_flag->count() > 0;
  return a;
}

// The temporary declaration lives until the end of the full expression, so the help string is
// complete before the app is destroyed.
std::string help_text() { return declare(false)->app->help(); }

}  // namespace cvn::tools::cvnid
