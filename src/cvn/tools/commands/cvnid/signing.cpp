// Signing and checking commands, and the editor that writes a message to sign.
#include "cvn/tools/commands/cvnid/signing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "cvn/platform/base64.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/process.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/tools/commands/cvnid/b256.hpp"
#include "cvn/tools/commands/cvnid/csg.hpp"
#include "cvn/tools/commands/cvnid/identity_files.hpp"
#include "cvn/tools/commands/cvnid/meta.hpp"
#include "cvn/tools/commands/cvnid/text.hpp"

namespace cvn::tools::cvnid {

namespace msgpack = platform::msgpack;
using identity::Identity;

namespace {

// Both signing commands use this to choose between printing a text block and writing a file.
// sign_message also uses it to decide whether a write path is required. Raw file signing doesn't
// consult it.
bool encoding_flag(const Args& args) { return args.base64 || args.base32 || args.base256 || args.hex; }

// The csg data as the armoured text block of the selected encoding.
std::string armoured(ByteSpan data, const Args& args) {
  // The order settles combined flags: with base64 and hex both set, base64 wins. Hex is the
  // fall-through and isn't tested, so callers ask encoding_flag first; without that, a run with no
  // encoding selected would come out as hex.
  if (args.base256) return wrap_csg_str(b256rep(data));
  if (args.base64) return wrap_csg(platform::base64::encode_url(data));
  if (args.base32) return wrap_csg(encode_base32(data));
  return wrap_csg(platform::hex::encode(data));
}

// A failed stat counts as "not regular", so callers give one answer for a missing path, a
// directory and a path that can't be examined.
bool regular_file(const std::string& path) {
  auto st = platform::file::stat(path);
  return st && st->type == platform::FileType::Regular;
}

std::string lower_text(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and plain char may be signed.
  // Taking each byte as unsigned char keeps path bytes above 0x7F within its range.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The signer a check demands; 8 with its message when the identity text is no hash.
std::expected<RequiredSigner, std::uint8_t> required_signer(const Identity* identity,
                                                             const std::optional<std::string>& identity_text,
                                                             Console& console) {
  // A loaded identity takes precedence over the identity text, which then isn't parsed at all.
  // With neither, the monostate stands for "no particular signer demanded".
  if (identity != nullptr) return RequiredSigner(std::cref(*identity));
  if (!identity_text) return RequiredSigner(std::monostate{});
  auto hash = parse_hash16(*identity_text);
  if (!hash) {
    console.err << "Invalid identity hash length\n";
    return std::unexpected(std::uint8_t{8});
  }
  return RequiredSigner(wire::IdentityHash(*hash));
}

// "\n" + the not-signed-by line when a signer was required; nothing otherwise.
std::string not_signed_by(const RequiredSigner& required, std::string_view what) {
  if (const auto* id = std::get_if<std::reference_wrapper<const Identity>>(&required)) {
    return fmt::format("\n{} was NOT signed by {}", what, pretty_hash(id->get().hash().bytes));
  }
  if (const auto* hash = std::get_if<wire::IdentityHash>(&required)) {
    return fmt::format("\n{} was NOT signed by {}", what, pretty_hash(hash->bytes));
  }
  // With no signer demanded there is nobody to name, so the caller's message stays on one line:
  // "Invalid signature a.csg for file a: ..." instead of breaking before "This file was NOT signed
  // by ...".
  return "";
}

// The error is plain text ready to be put into the caller's message. Invalid UTF-8 is refused
// before signing because validate_message_file ends with 254 on such a message even when its
// signature holds.
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto bytes = platform::file::read_file(path, kWholeContentLimit);
  if (!bytes) return std::unexpected(bytes.error().message());
  std::string text(bytes->begin(), bytes->end());
  if (!platform::utf8::valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Whether `name` is found on PATH, asked of `which` with its output discarded.
asio::awaitable<bool> editor_on_path(std::string name) {
  std::vector<std::string> argv{"which", std::move(name)};
  auto child = co_await platform::ChildProcess::spawn(
      std::move(argv), platform::SpawnOptions{.in = platform::Stdio::Inherit,
                                              .out = platform::Stdio::Discard,
                                              .err = platform::Stdio::Discard});
  // A `which` that can't be started, or whose wait fails below, counts as "editor not found", so
  // the search simply moves on to the next candidate.
  if (!child) co_return false;
  auto status = co_await child->wait();
  co_return status && status->success();
}

std::uint64_t whole_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number in the
  // unsigned result; it becomes 0 instead.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A new file only this user can read, created under a name nobody could have prepared: the
// process id and time keep the name recognisable, the random tail makes it unguessable, and the
// exclusive creation refuses anything (a link included) already there.
std::expected<std::string, std::string> create_editor_file() {
  // TMPDIR naming no directory is an error to report, not an exception to end the process with.
  std::error_code unusable;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(unusable);
  if (unusable) return std::unexpected(unusable.message());
  std::string name = (directory /
                      fmt::format("{}{}-{}-XXXXXX.tmp", kEditorFilePrefix, platform::file::process_id(),
                                  whole_seconds_now()))
                         .string();
  // The call replaces the six X's inside `name`, so `name` is the real path only afterwards. The 4
  // is the length of ".tmp" and must change together with that suffix, since the X's have to stand
  // directly before it.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::IoError::last_os_error().message());
  platform::Fd owned(fd);
  // Only the name is passed on, as the editor opens the file itself. If closing fails the caller
  // receives no path to clean up, so the file is removed here.
  if (auto closed = owned.close(); !closed) {
    (void)platform::file::unlink(name);
    return std::unexpected(closed.error().message());
  }
  return name;
}

// Runs the editor on the terminal, waits for it to end, and only then reads the file back. A
// non-zero exit discards whatever was saved. The caller creates the file beforehand and removes it
// afterwards.
asio::awaitable<std::expected<std::string, std::string>> edit_file(std::string editor, std::string path) {
  // `path` is copied into the argument list, not moved, because it is needed again for reading
  // after the editor has ended. The editor text becomes a single argument, with no shell in
  // between to split it.
  std::vector<std::string> argv{std::move(editor), path};
  auto child = co_await platform::ChildProcess::spawn(
      std::move(argv), platform::SpawnOptions{.in = platform::Stdio::Inherit, .out = platform::Stdio::Inherit});
  if (!child) co_return std::unexpected(child.error().message());
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(status.error().message());
  if (!status->success()) {
    // The status may carry no exit code even though the run failed; -1 is printed in that case.
    co_return std::unexpected(fmt::format("Editor exited with error code {}", status->code ? *status->code : -1));
  }
  // Read by name: editors often replace the file rather than write into it. A link put in its
  // place is not followed.
  auto bytes = platform::file::read_file(path, kWholeContentLimit, O_NOFOLLOW);
  if (!bytes) co_return std::unexpected(bytes.error().message());
  std::string text(bytes->begin(), bytes->end());
  if (!platform::utf8::valid(text)) co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
  co_return text;
}

}  // namespace

// Picks an editor, lets the user write into a fresh private file and returns its text.
// `launch_failed` is true only when no editor was found; a chosen editor that fails to start comes
// back as false with a detail text, like the file errors. Empty text is returned as a success, and
// sign_message turns it down.
asio::awaitable<std::expected<std::string, EditorFailure>> message_from_editor() {
  std::string editor;
  // An EDITOR that is set but empty counts as unset. A non-empty one is taken without asking
  // `which`.
  if (const char* env = std::getenv("EDITOR"); env != nullptr && *env != '\0') editor = env;
  static constexpr std::array<const char*, 3> kEditorCandidates{"nano", "vim", "vi"};
  for (const char* candidate : kEditorCandidates) {
    // Testing at the top of the loop covers two cases: with EDITOR set no `which` is run at all,
    // and after a hit the later candidates aren't tried. With vim and vi installed but not nano,
    // vim is used.
    if (!editor.empty()) break;
    const bool found = co_await editor_on_path(candidate);
    if (found) editor = candidate;
  }
  if (editor.empty()) co_return std::unexpected(EditorFailure{true, ""});
  auto path = create_editor_file();
  if (!path) co_return std::unexpected(EditorFailure{false, path.error()});
  // The result is held, not examined at once, so that the unlink below runs after a failed edit as
  // well as a good one and the message doesn't stay on disk.
  auto text = co_await edit_file(std::move(editor), *path);
  (void)platform::file::unlink(*path);
  if (!text) co_return std::unexpected(EditorFailure{false, text.error()});
  co_return std::move(*text);
}

// Signs the file's content and either prints the armoured block or writes a signature file.
// Returns 4 without a private key, 6 when the file can't be opened, 254 when signing fails, 11
// when the output exists, 253 when it can't be written, and 0 otherwise.
std::uint8_t sign_file(const Identity& identity, const std::string& path, const Args& args, Console& console) {
  if (!identity.has_private_key()) {
    console.err << "Specified Identity does not hold a private key. Cannot sign.\n";
    return 4;
  }
  auto file = platform::file::open(path, O_RDONLY);
  if (!file) {
    console.err << fmt::format("The file \"{}\" does not exist: {}\n", path, file.error().message());
    return 6;
  }
  Bytes data;
  // The raw form bypasses the encoding branch: its bytes go to the output file whatever encoding
  // flags are set.
  if (args.raw) {
    auto signature = create_raw_signature(identity, *file);
    if (!signature) {
      console.err << fmt::format("Could not sign {}: {}\n", path, signature.error().message());
      return 254;
    }
    data.assign(signature->begin(), signature->end());
  } else {
    auto csg = create_csg(identity, ContentSource(*file), false, std::nullopt);
    if (!csg) {
      console.err << fmt::format("Could not sign {}: {}\n", path, csg.error().message());
      return 254;
    }
    data = std::move(*csg);
    // Encoded data goes to the console and the function returns here, so neither the write path
    // nor the overwrite check applies.
    if (encoding_flag(args)) {
      console.out << "\n" << armoured(data, args) << "\n\n";
      console.out << fmt::format("Signed file {} with {}\n", path, pretty_hash(identity.hash().bytes));
      return 0;
    }
  }
  // validate_signature builds its default signature name with the same append_extension call, so a
  // signature written without an explicit path is found again from the signed file's path alone.
  // Change both together.
  const std::string output = args.write ? *args.write : append_extension(path, "csg");
  // Anything at that path blocks the write, not just a regular file, unless force is given.
  if (path_exists(output) && !args.force) {
    console.err << fmt::format("Output file {} already exists. Not overwriting.\n", output);
    return 11;
  }
  if (auto written = write_output(output, data); !written) {
    console.err << written.error() << "\n";
    return 253;
  }
  if (!args.stdout_flag) {
    console.out << fmt::format("Signed file {} with {} to {}\n", path, pretty_hash(identity.hash().bytes), output);
  }
  return 0;
}

asio::awaitable<std::uint8_t> sign_message(const Identity& identity, const Args& args, Console& console) {
  // Checked before a message is collected, so nobody writes a text in the editor that then has
  // nowhere to go. It also guarantees that `args.write` holds a value wherever it is dereferenced
  // further down.
  if (!encoding_flag(args) && !args.write) {
    console.err << "No write path specified\n";
    co_return 250;
  }
  if (!identity.has_private_key()) {
    console.err << "Cannot sign, the identity does not hold a private key\n";
    co_return 4;
  }
  // The argument is an optional within an optional: the outer level is empty when the option
  // wasn't used, the inner one when it came without a value. Both end as "nothing given", which
  // leads to the editor unless an input file is named.
  const std::optional<std::string> given = args.sign_message ? *args.sign_message : std::nullopt;
  std::string message;
  if (args.read) {
    if (given) {
      console.err << "Both an input file and command-line provided message was specified, aborting\n";
      co_return 250;
    }
    if (!regular_file(*args.read)) {
      console.err << fmt::format("The file {} does not exist\n", *args.read);
      co_return 6;
    }
    auto text = read_utf8_file(*args.read);
    if (!text) {
      console.err << fmt::format("Could not read message from {}: {}\n", *args.read, text.error());
      co_return 252;
    }
    message = std::move(*text);
  } else if (given) {
    message = *given;
  } else {
    auto edited = co_await message_from_editor();
    if (!edited) {
      if (edited.error().launch_failed) {
        console.err << "Could not launch editor\n";
      } else {
        console.err << fmt::format("Could not get content from editor: {}\n", edited.error().detail);
      }
      co_return 252;
    }
    message = std::move(*edited);
  }
  // One check for all three sources: an empty input file, an empty command-line text and an editor
  // closed without writing anything.
  if (message.empty()) {
    console.err << "No message specified\n";
    co_return 250;
  }

  std::optional<MetaEntries> meta;
  if (args.embed_meta) {
    const std::string& meta_path = *args.embed_meta;
    const std::string spec_path =
        args.meta_spec && *args.meta_spec ? **args.meta_spec : append_extension(meta_path, "spec");
    if (!regular_file(meta_path)) {
      console.err << fmt::format("Metadata file {} does not exist\n", meta_path);
      co_return 6;
    }
    std::optional<std::string> spec;
    // The spec is optional. If its path is no regular file, `spec` stays empty and the metadata is
    // loaded without one, whereas a missing metadata file ends the command.
    if (regular_file(spec_path)) spec = spec_path;
    console.out << fmt::format("Embedding metadata from {}{}\n", meta_path,
                               spec ? fmt::format(" using spec from {}", *spec) : std::string());
    auto loaded = csg_meta_from_file(meta_path, spec);
    if (!loaded) {
      console.err << fmt::format("Could not load metadata from {}: {}\n", meta_path, loaded.error());
      co_return 254;
    }
    meta = std::move(*loaded);
  }

  // The span only borrows the bytes of `message`, so the string must stay alive and unchanged
  // until create_csg has returned.
  const ByteSpan content(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  auto csg = create_csg(identity, ContentSource(content), true, meta);
  if (!csg) {
    console.err << fmt::format("Could not sign message: {}\n", csg.error().message());
    co_return 254;
  }
  const std::string signer = pretty_hash(identity.hash().bytes);
  if (encoding_flag(args)) {
    console.out << "\n" << armoured(*csg, args) << "\n\n";
    console.out << fmt::format("Message signed with {}\n", signer);
    co_return 0;
  }
  std::string output = lossy_utf8(*args.write);
  // The suffix is what makes validate_signature treat the file as a signed message. The test here
  // is case-sensitive: "note" becomes "note.cqm" and "note.CQM" becomes "note.CQM.cqm".
  if (!output.ends_with(".cqm")) output += ".cqm";
  if (regular_file(output) && !args.force) {
    console.err << fmt::format("The signature file \"{}\" already exists, not overwriting\n", output);
    co_return 11;
  }
  // Opening truncates an existing file, so it comes after signing has succeeded; a signing error
  // leaves the old file as it was. The process umask narrows the 0666 mode.
  auto fd = platform::file::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  std::expected<void, platform::IoError> written = fd ? platform::file::write_all(*fd, *csg)
                                                      : std::expected<void, platform::IoError>(std::unexpected(fd.error()));
  // Closed explicitly because a write error may surface only at close. Open, write and close
  // errors all end up in `written` and share the message and status below.
  if (written && fd) written = fd->close();
  if (!written) {
    console.err << fmt::format("Could not sign message: {}\n", written.error().message());
    co_return 254;
  }
  console.out << fmt::format("Message signed with {} saved to {}\n", signer, output);
  co_return 0;
}

// Accepts either half of a pair: "a.txt.csg" is checked against "a.txt", and "a.txt" looks for its
// signature beside it. A ".cqm" path carries its own message and is handed over. Returns 6 when
// either file can't be opened, 2 or 8 for an unusable signer, 10 for a failed check.
std::uint8_t validate_signature(const Identity* identity, const std::optional<std::string>& identity_text,
                                const std::string& path, const Args& args, Console& console) {
  const std::string lowered = lower_text(path);
  if (lowered.ends_with(".cqm")) return validate_message_file(identity, identity_text, path, args, console);
  std::string signature_path;
  std::string target;
  if (lowered.ends_with(".csg")) {
    signature_path = path;
    // The 4 is the length of ".csg". The cut is made on the path as typed, not the lowered copy,
    // so "Doc.TXT.CSG" gives "Doc.TXT" and still matches on a case-sensitive file system.
    target = path.substr(0, path.size() - 4);
  } else {
    target = path;
    signature_path = append_extension(path, "csg");
  }
  auto signature = platform::file::read_file(signature_path, kWholeContentLimit);
  if (!signature) {
    console.err << fmt::format("An error occurred while opening {}: {}\n", signature_path, signature.error().message());
    return 6;
  }
  auto file = platform::file::open(target, O_RDONLY);
  if (!file) {
    console.err << fmt::format("The validation target \"{}\" does not exist: {}\n", target, file.error().message());
    return 6;
  }
  // Exactly 64 bytes is taken as a bare signature, which names no signer. A hash in
  // `identity_text` can't verify it either, since that takes the public key, so a loaded identity
  // is required.
  if (signature->size() == 64) {
    if (identity == nullptr) {
      console.err << "Cannot validate legacy csg signatures without an explicit required identity\n";
      return 2;
    }
    const std::string signer = pretty_hash(identity->hash().bytes);
    if (validate_legacy_signature(*signature, *file, *identity)) {
      console.out << fmt::format("Signature is valid, the file {} was signed by {}\n", target, signer);
      return 0;
    }
    console.err << fmt::format("Invalid signature {} for file {}\nThis file was NOT signed by {}\n", signature_path,
                               target, signer);
    return 10;
  }
  auto required = required_signer(identity, identity_text, console);
  if (!required) return required.error();
  auto checked = validate_csg(*signature, ContentSource(*file), *required);
  if (!checked) {
    console.err << fmt::format("Invalid signature {} for file {}{}: {}\n", signature_path, target,
                               not_signed_by(*required, "This file"),
                               platform::utf8::display_text(checked.error().message()));
    return 10;
  }
  // The name comes from the check's result, not from the request, so the signer is shown even when
  // none was demanded.
  console.out << fmt::format("Signature is valid, the file {} was signed by {}\n", target, pretty_hash(checked->signer));
  return 0;
}

// The message has to be taken out of the envelope before it can be checked, so everything read up
// to validate_csg is still unverified and is used only as input to that call. Message and metadata
// are printed only once the check has passed.
std::uint8_t validate_message_file(const Identity* identity, const std::optional<std::string>& identity_text,
                                   const std::string& path, const Args& args, Console& console) {
  if (!regular_file(path)) {
    console.err << fmt::format("The signature file \"{}\" does not exist\n", path);
    return 6;
  }
  auto data = platform::file::read_file(path, kWholeContentLimit);
  if (!data) {
    console.err << fmt::format("Could not read csg: {}\n", data.error().message());
    return 252;
  }
  auto required = required_signer(identity, identity_text, console);
  if (!required) return required.error();
  // `map`, `message_value` and `message` all refer into this value, so it must outlive the final
  // print.
  auto envelope = extract_signed_csg_data(*data);
  const msgpack::Value::Map* map = envelope ? envelope->as_map() : nullptr;
  if (map == nullptr) {
    console.err << fmt::format("Error while validating {}: could not decode cqm envelope\n", path);
    return 254;
  }
  const msgpack::Value* message_value = nullptr;
  for (const auto& [key, value] : *map) {
    // Comparing optionals lets a key that isn't a string simply fail to match. If the key occurs
    // twice, the first entry is used.
    if (key.as_str() == std::optional<std::string_view>("message")) {
      message_value = &value;
      break;
    }
  }
  if (message_value == nullptr) {
    console.err << fmt::format("No embedded message in {}\n", path);
    return 10;
  }
  ByteSpan message;
  // The message may be stored as a msgpack string or as binary; both become the same byte span, so
  // the check below doesn't depend on which was used.
  if (auto s = message_value->as_str()) {
    message = ByteSpan(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  } else if (auto b = message_value->as_bin()) {
    message = *b;
  } else {
    console.err << fmt::format("Error while validating {}: invalid embedded message type\n", path);
    return 254;
  }
  auto checked = validate_csg(*data, ContentSource(message), *required);
  if (!checked) {
    console.err << fmt::format("Invalid signature in {}{}: {}\n", path, not_signed_by(*required, "The message"),
                               platform::utf8::display_text(checked.error().message()));
    return 10;
  }
  if (args.meta) {
    std::string shown;
    // Entries come from the checked result, not from the envelope decoded earlier.
    for (const auto& [key, value] : checked->meta) {
      auto name = key.as_str();
      // A key that is no string, or isn't valid UTF-8, gets its label from legacy_str_value, so
      // every entry is still listed.
      const std::string label = name && platform::utf8::valid(*name) ? std::string(*name) : legacy_str_value(key);
      format_meta_entry(shown, value, label, 1);
    }
    console.out << "CQM Metadata\n============\n\n" << shown << "\nValidation\n==========\n";
  }
  // Without metadata the line reads "the following message was signed by ...:" and the text comes
  // next. With metadata, "following" and the colon are dropped because a "Message" heading is
  // printed in between.
  console.out << fmt::format("\nSignature is valid, the{} message was signed by {}{}\n\n", args.meta ? "" : " following",
                             pretty_hash(checked->signer), args.meta ? "" : ":");
  if (args.meta) console.out << "Message\n=======\n\n";
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  // A valid signature says nothing about the encoding, and a binary entry can hold any bytes. In
  // that case the signature line has already been printed, but the status is 254 and the message
  // isn't shown.
  if (!platform::utf8::valid(text)) {
    console.err << fmt::format("Error while validating {}: invalid utf-8 sequence\n", path);
    return 254;
  }
  // The message is the signer's text: its lines stay lines, but nothing in it reaches the terminal
  // as a control sequence.
  console.out << platform::utf8::display_text(text, true) << "\n";
  return 0;
}

}  // namespace cvn::tools::cvnid
