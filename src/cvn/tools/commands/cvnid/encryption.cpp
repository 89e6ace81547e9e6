// Chunked file encryption and decryption with overwrite protection.
#include "cvn/tools/commands/cvnid/encryption.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <span>
#include <vector>

#include "cvn/platform/file.hpp"
#include "cvn/tools/commands/cvnid/identity_files.hpp"
#include "cvn/tools/commands/cvnid/text.hpp"

namespace cvn::tools::cvnid {

namespace {

// Fills `buf` from `fd` until it is full or the input ends, so a pipe's short reads still make
// full chunks (a short chunk before the last could not be decrypted as a chunked file).
std::expected<std::size_t, platform::IoError> read_chunk(const platform::Fd& fd, std::span<std::uint8_t> buf) {
  // Short reads add up: 256 reads of 64 KiB fill one 16 MiB chunk.
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = platform::file::read_some(fd, buf.subspan(filled));
    if (!n) return std::unexpected(n.error());
    // The span passed is not empty inside the loop, so a count of 0 means the end of input. The
    // result is then short, or 0 if nothing was left.
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// Writing onto the input would truncate it before it is read: refused even with --force.
bool is_same_file(const platform::Fd& input, const std::string& output) {
  // Device and inode identify the file itself, so another name for it, such as a hard link, is
  // recognised. A missing output fails its stat and gives false.
  auto in = platform::file::fstat(input);
  auto out = platform::file::stat(output);
  return in && out && in->dev == out->dev && in->ino == out->ino;
}

// 11 with its message when the output may not be written; nullopt when it may.
std::optional<std::uint8_t> refuse_output(const platform::Fd& input, const std::string& output, const Args& args,
                                          Console& console) {
  // With --force only the same-file test can still refuse. Callers must ask before they create the
  // output, because creating it empties an existing file.
  if ((path_exists(output) && !args.force) || is_same_file(input, output)) {
    console.err << fmt::format("Output file {} already exists. Not overwriting.\n", output);
    return 11;
  }
  return std::nullopt;
}

std::string remove_all(std::string text, std::string_view what) {
  // Each search starts again from the beginning, so an occurrence formed by an erasure goes too:
  // "a.c.cxexe" becomes "a.cxe" and then "a". `what` must not be empty, or the loop would not end.
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
  return text;
}

// The default decryption output: the extension text is taken out of the file name only, so a
// directory whose name holds it ("box.cxe/") never sends the output into another directory.
std::string decrypted_name(const std::string& path_text) {
  // Without a slash the name starts at 0. "box.cxe/a.cxe.cxe" becomes "box.cxe/a", with the
  // directory part copied unchanged.
  const std::size_t slash = path_text.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return path_text.substr(0, name_at) + remove_all(path_text.substr(name_at), ".cxe");
}

}  // namespace

std::uint8_t encrypt_file(const identity::Identity& identity, const std::string& path, const Args& args,
                          Console& console) {
  auto input = platform::file::open(path, O_RDONLY);
  if (!input) {
    console.err << fmt::format("Input file {} not found: {}\n", path, input.error().message());
    return 6;
  }
  const std::string output = args.write ? *args.write : append_extension(path, "cxe");
  if (auto refused = refuse_output(*input, output, args, console)) return *refused;
  auto out = create_output(output);
  if (!out) {
    console.err << out.error() << "\n";
    return 253;
  }
  // One buffer serves all chunks, so the plaintext held in memory does not grow with the file. A
  // 40 MiB input gives blocks for 16, 16 and 8 MiB, written with no length or separator between
  // them; `decrypt_content` relies on their fixed size to find the boundaries.
  std::vector<std::uint8_t> buffer(kEncryptChunkSize);
  for (;;) {
    auto n = read_chunk(*input, buffer);
    if (!n) {
      console.err << fmt::format("Could not read input file: {}\n", n.error().message());
      return 252;
    }
    // Reached for an empty input, whose output is an empty file, and after the last full chunk
    // when the input is an exact multiple of 16 MiB.
    if (*n == 0) break;
    auto block = identity.encrypt(ByteSpan(buffer.data(), *n));
    if (!block) {
      console.err << fmt::format("An error occurred while encrypting data: {}\n", block.error().message());
      return 254;
    }
    if (auto w = platform::file::write_all(*out, *block); !w) {
      console.err << fmt::format("Could not write encrypted output: {}\n", w.error().message());
      return 253;
    }
    // `read_chunk` returns a short count only at the end of input, so another read is not needed.
    if (*n < buffer.size()) break;
  }
  // Closed explicitly because a delayed write error may surface only here, and success must not be
  // reported before that.
  if (auto c = out->close(); !c) {
    console.err << fmt::format("Could not write encrypted output: {}\n", c.error().message());
    return 253;
  }
  if (!args.stdout_flag) {
    console.out << fmt::format("File {} encrypted for {} to {}\n", path, pretty_hash(identity.hash().bytes), output);
  }
  return 0;
}

std::optional<Bytes> decrypt_ciphertext_chunks(const identity::Identity& identity, ByteSpan ciphertext,
                                               std::size_t chunk_length) {
  Bytes plaintext;
  // `chunk_length` must be above 0, or `at` would not advance. The last piece may be shorter, and
  // an empty ciphertext gives an empty plaintext, not nullopt.
  for (std::size_t at = 0; at < ciphertext.size(); at += chunk_length) {
    const std::size_t n = std::min(chunk_length, ciphertext.size() - at);
    auto piece = identity.decrypt(ciphertext.subspan(at, n));
    if (!piece) return std::nullopt;
    plaintext.insert(plaintext.end(), piece->begin(), piece->end());
  }
  return plaintext;
}

std::optional<Bytes> decrypt_content(const identity::Identity& identity, ByteSpan ciphertext) {
  // The counterpart of `encrypt_file` on an empty input, which writes no block at all.
  if (ciphertext.empty()) return Bytes{};
  // Inputs of up to 16 MiB were written as a single block, so the whole content is tried as one
  // first.
  if (auto whole = identity.decrypt(ciphertext)) return std::move(*whole);
  // Up to this size either split below would give one piece equal to the whole that has just
  // failed.
  if (ciphertext.size() <= kEncryptChunkSize) return std::nullopt;
  // For a 40 MiB plaintext this cuts two pieces of 16,777,312 bytes and one of 8,388,704. If any
  // piece fails, the next attempt starts over with pieces of 16,777,216 encrypted bytes.
  auto plaintext = decrypt_ciphertext_chunks(identity, ciphertext, kEncryptedChunkSize);
  if (!plaintext) plaintext = decrypt_ciphertext_chunks(identity, ciphertext, kEncryptChunkSize);
  return plaintext;
}

std::uint8_t decrypt_file(const identity::Identity& identity, const std::string& path, const Args& args,
                          Console& console) {
  if (!identity.has_private_key()) {
    console.err << "Specified Identity does not hold a private key. Cannot decrypt.\n";
    return 4;
  }
  const std::string path_text = lossy_utf8(path);
  std::string lowered = path_text;
  // The cast matters: std::tolower is undefined for negative char values, which bytes above 127
  // can be.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lowered.ends_with(".cxe")) {
    console.err << fmt::format("The file {} does not appear to be a Corvane encrypted file\n", path);
    return 7;
  }
  auto input = platform::file::open(path, O_RDONLY);
  // An open failure is carried into `ciphertext`, so opening and reading share one report and
  // `*input` is valid after the check.
  auto ciphertext = input ? platform::file::read_all(*input, kDecryptInputLimit)
                          : std::expected<Bytes, platform::IoError>(std::unexpected(input.error()));
  if (!ciphertext) {
    console.err << fmt::format("Input file {} not found: {}\n", path, ciphertext.error().message());
    return 6;
  }
  const std::string output = args.write ? *args.write : decrypted_name(path_text);
  if (auto refused = refuse_output(*input, output, args, console)) return *refused;

  // Every piece must decrypt before the output is opened, so the wrong identity leaves an existing
  // output file as it was.
  const std::optional<Bytes> plaintext = decrypt_content(identity, *ciphertext);
  if (!plaintext) {
    console.err << "Data could not be decrypted with the specified Identity\n";
    return 12;
  }
  if (auto w = write_output(output, *plaintext); !w) {
    console.err << w.error() << "\n";
    return 253;
  }
  if (!args.stdout_flag) {
    console.out << fmt::format("File {} decrypted with {} to {}\n", path, pretty_hash(identity.hash().bytes), output);
  }
  return 0;
}

}  // namespace cvn::tools::cvnid
