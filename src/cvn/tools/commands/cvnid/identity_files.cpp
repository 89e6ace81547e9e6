// Identity files, key import and export, printing, and the tool's shared text and output helpers.
#include "cvn/tools/commands/cvnid/identity_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "cvn/platform/base64.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/tools/commands/cvnid/text.hpp"

namespace cvn::tools::cvnid {

namespace msgpack = platform::msgpack;

namespace {

// The position of a character is its 5-bit value: 'A' is 0 and '2' is 26. `decode_base32` computes
// the same values from character ranges, so the two must agree.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string lower(std::string s) {
  // The parameter is unsigned because std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A missing path, a directory or a device gives false. The callers use this to tell a file name
// from a hash or an encoded key given in the same argument.
bool is_regular_file(const std::string& path) {
  auto st = platform::file::stat(path);
  return st && st->type == platform::FileType::Regular;
}

// Bytes that held key material go back to the allocator wiped.
void wipe(Bytes& b) {
  // Zeroing has to come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite.
  crypto::secure_zero(b.data(), b.size());
  b.clear();
}

// Takes the bytes by value and wipes them whether or not the length fits, so a rejected key is not
// left behind either. A failed decode passes through as nullopt, which lets callers chain the
// decoders.
std::optional<crypto::SecretArray<64>> exactly_64(std::optional<Bytes> bytes) {
  if (!bytes) return std::nullopt;
  std::optional<crypto::SecretArray<64>> out;
  if (bytes->size() == 64) out.emplace(std::span<const std::uint8_t, 64>(bytes->data(), 64));
  wipe(*bytes);
  return out;
}

std::string float_text(double d) {
  // Whole numbers below 1e16 keep one decimal, so 3 becomes "3.0". Everything else takes the
  // shortest text that reads back as the same value: 0.5 gives "0.5" and 1e16 gives "1e+16".
  // Infinities and NaN also take that path.
  if (std::isfinite(d) && std::fabs(d) < 1e16 && d == std::trunc(d)) return fmt::format("{:.1f}", d);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string pretty_hash(ByteSpan hash16) { return "<" + platform::hex::encode(hash16) + ">"; }

std::optional<Hash16> parse_hash16(std::string_view text) {
  // Sixteen bytes are exactly 32 digits; other lengths are turned away before decoding.
  if (text.size() != 32) return std::nullopt;
  return platform::hex::decode_array<16>(text);
}

std::optional<Hash16> hash16_from_slice(ByteSpan bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Hash16 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Bits collect in `acc` and leave five at a time from the top. The byte 0xFF gives 31, which is
// '7', and leaves three bits. These are shifted up to 28, which is '4', and padding makes
// "74======".
std::string encode_base32(ByteSpan bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // Up to 4 bits can be waiting when a byte arrives, so one byte releases one or two characters.
    // Bits already used stay in `acc`, and the mask with 31 hides them.
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 31]);
    }
  }
  // The remaining bits become the high bits of a last character, filled with zeros. A 64-byte key
  // has 2 bits left after 102 characters, giving 103 and one padding sign.
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

// Accepts either letter case, skips white space and stops at the first '=', ignoring what follows.
// Any other character fails the whole text. For "74" the values 31 and 28 make 1020, and dropping
// the lowest 2 bits gives back 255. Leftover bits are discarded unchecked, and an empty text gives
// empty bytes.
std::optional<Bytes> decode_base32(std::string_view text) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      continue;
    } else if (c == '=') {
      break;
    } else {
      // The bytes decoded so far may be part of a private key.
      wipe(out);
      return std::nullopt;
    }
    // At most 7 bits wait before a character adds 5, so the 16 bits kept always hold the 12 that
    // can matter.
    acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xFFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  acc = 0;
  return out;
}

// The extension is added, not substituted: "a.txt" with "cxe" becomes "a.txt.cxe".
std::string append_extension(const std::string& path, std::string_view extension) {
  return lossy_utf8(path) + "." + std::string(extension);
}

std::expected<platform::Fd, std::string> create_output(const std::string& path) {
  // O_TRUNC empties an existing file at once, so every overwrite check must be finished before
  // this call. The mode asks for read and write for all, which the process umask normally narrows.
  auto fd = platform::file::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(fmt::format("Could not open output file {} for writing: {}", path, fd.error().message()));
  return std::move(*fd);
}

std::expected<void, std::string> write_output(const std::string& path, ByteSpan bytes) {
  auto fd = create_output(path);
  if (!fd) return std::unexpected(fd.error());
  if (auto w = platform::file::write_all(*fd, bytes); !w) {
    return std::unexpected(fmt::format("Could not write output: {}", w.error().message()));
  }
  // The close is checked like the write, since an error held back by the system may be reported
  // only now.
  if (auto c = fd->close(); !c) return std::unexpected(fmt::format("Could not write output: {}", c.error().message()));
  return {};
}

double now_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative time.
  if (since.count() < 0) return 0.0;
  // Whole seconds and the remaining nanoseconds are converted separately and then added, so 1.5 s
  // becomes 1 plus 500,000,000 / 1e9.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Renders a value in the style of Python's str(). A string at the top level stays bare, while
// elements of arrays and maps go through `legacy_repr_value` and get quotes: the array of "ab" and
// 1 gives ['ab', 1]. The two functions call each other, so the recursion goes as deep as the value
// is nested.
std::string legacy_str_value(const msgpack::Value& value) {
  using T = msgpack::Value::Type;
  switch (value.type()) {
    case T::Nil:
      return "None";
    case T::Bool:
      return *value.as_bool() ? "True" : "False";
    case T::Int:
      // The unsigned reading goes first to cover the values above the signed range; negative ones
      // fall to the signed reading.
      if (auto u = value.as_u64()) return std::to_string(*u);
      return std::to_string(*value.as_i64());
    case T::Float32:
    case T::Float64:
      return float_text(*value.as_f64());
    case T::Str: {
      const std::string_view s = *value.as_str();
      // Text that is not valid UTF-8 is replaced as a whole by an empty string.
      return is_valid_utf8(s) ? std::string(s) : std::string();
    }
    case T::Array: {
      std::string out = "[";
      const auto& items = *value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += legacy_repr_value(items[i]);
      }
      return out + "]";
    }
    case T::Bin:
      // The bytes appear as hexadecimal digits, not as Python escapes: 0x01 0xFF gives b'01ff'.
      return "b'" + platform::hex::encode(*value.as_bin()) + "'";
    case T::Map: {
      std::string out = "{";
      const auto& entries = *value.as_map();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += legacy_repr_value(entries[i].first) + ": " + legacy_repr_value(entries[i].second);
      }
      return out + "}";
    }
    case T::Ext: {
      const auto* e = value.as_ext();
      return fmt::format("ext({}, '{}')", e->type, platform::hex::encode(e->data));
    }
  }
  return {};
}

std::string legacy_repr_value(const msgpack::Value& value) {
  // Strings are the sole difference from `legacy_str_value`; other types are handed over
  // unchanged.
  if (!value.is_str()) return legacy_str_value(value);
  const std::string_view s = *value.as_str();
  if (!is_valid_utf8(s)) return "''";
  std::string out = "'";
  for (char c : s) {
    // Backslash and quote are escaped so that the closing quote stays unambiguous: it's becomes
    // 'it\'s'. Working by bytes is sound because no byte of a multi-byte UTF-8 character equals an
    // ASCII one.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool path_exists(const std::string& path) { return platform::file::stat(path).has_value(); }

// --- working identity ---------------------------------------------------------------------------

std::expected<Identity, Failure> generate_identity(const std::string& path, bool force, Console& console) {
  // Checked before a key is generated, so a refusal costs nothing and leaves the existing key file
  // alone.
  if (path_exists(path) && !force) {
    return std::unexpected(Failure{11, fmt::format("Output file {} already exists. Not overwriting.", path)});
  }
  Identity id = Identity::generate();
  if (auto w = id.to_file(path); !w) {
    return std::unexpected(
        Failure{253, fmt::format("An error occurred while saving the generated Identity: {}", w.error().message())});
  }
  console.out << fmt::format("New identity {} written to {}\n", platform::hex::encode(id.hash().bytes), path);
  return id;
}

std::expected<Identity, Failure> load_identity_file(const std::string& path) {
  // The extension, in any letter case, decides the reading. A ".pub" file is tried as a public key
  // alone; any other is tried as an identity file first and then as a public key.
  const std::string ext = std::filesystem::path(path).extension().string();
  if (lower(ext) == ".pub") {
    auto bytes = platform::file::read_file(path, identity::kIdentityFileLimit);
    if (!bytes) {
      return std::unexpected(
          Failure{8, fmt::format("Could not decode Identity from specified file: {}", bytes.error().message())});
    }
    auto id = Identity::from_public_key(*bytes);
    if (!id) {
      return std::unexpected(
          Failure{8, fmt::format("Could not decode public Identity from specified file: {}", id.error().message())});
    }
    return std::move(*id);
  }
  auto id = Identity::from_file(path);
  if (id) return std::move(*id);
  // Kept because the second attempt may fail too: the report then gives both reasons, or this one
  // alone if the file cannot be read again.
  const std::string e1 = id.error().message();
  auto bytes = platform::file::read_file(path, identity::kIdentityFileLimit);
  if (!bytes) return std::unexpected(Failure{8, fmt::format("Could not decode Identity from specified file: {}", e1)});
  auto pub = Identity::from_public_key(*bytes);
  // The file was not marked as public, so its bytes may be private key material and are wiped
  // whether or not they parse.
  wipe(*bytes);
  if (!pub) {
    return std::unexpected(Failure{
        8, fmt::format("Could not decode Identity from specified file: {}; public key: {}", e1, pub.error().message())});
  }
  return std::move(*pub);
}

// Tries a file of 64 raw bytes, then hexadecimal, base32 and URL-style base64, and takes the first
// that yields exactly 64 bytes. The length keeps the forms apart: 64 bytes take 88 characters in
// padded base64, and 88 characters read as base32 could give no more than 55 bytes. A file of the
// wrong size does not end the search; its name is then tried as encoded text.
std::optional<crypto::SecretArray<64>> decode_import_identity_data(std::string_view text) {
  const std::string path(text);
  if (is_regular_file(path)) {
    if (auto bytes = platform::file::read_file(path, 64)) {
      if (auto key = exactly_64(std::move(*bytes))) return key;
    }
  }
  if (text.size() == 128) {
    if (auto key = exactly_64(platform::hex::decode(text))) return key;
  }
  if (!text.empty()) {
    if (auto key = exactly_64(decode_base32(text))) return key;
  }
  return exactly_64(platform::base64::decode_url(text));
}

namespace {

std::expected<Identity, Failure> import_identity(std::string_view text, bool is_private, Console& console) {
  // Public and private keys are both 64 bytes, so the data cannot show which it is; the caller's
  // flag decides how it is read.
  const char* kind = is_private ? "private" : "public";
  auto key = decode_import_identity_data(text);
  if (!key) {
    return std::unexpected(
        Failure{8, fmt::format("Could not decode specified data to a valid {} Corvane Identity", kind)});
  }
  auto id = is_private ? Identity::from_private_key(key->span()) : Identity::from_public_key(key->span());
  if (!id) {
    return std::unexpected(
        Failure{8, fmt::format("Could not create Corvane identity from specified data: {}", id.error().message())});
  }
  console.out << "Corvane Identity imported\n";
  return std::move(*id);
}

}  // namespace

std::expected<Identity, Failure> import_public_identity(std::string_view text, Console& console) {
  return import_identity(text, false, console);
}

std::expected<Identity, Failure> import_private_identity(std::string_view text, Console& console) {
  return import_identity(text, true, console);
}

asio::awaitable<std::expected<std::optional<Identity>, Failure>> get_operating_identity(
    const Args& args, bool identity_needed, Console& console, const IdentityLookup& lookup) {
  using Result = std::expected<std::optional<Identity>, Failure>;
  // Turns a plain identity result into one that may be empty, passing failures on unchanged. An
  // empty success means that no identity was found or given, and `run` decides whether that
  // matters.
  auto lift = [](std::expected<Identity, Failure> r) -> Result {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<Identity>(std::move(*r));
  };
  // Generation and import finish here without using the lookup. `run` has already refused
  // combinations of them, so their order does not decide anything for it.
  if (args.generate) co_return lift(generate_identity(*args.generate, args.force, console));
  if (args.import_pub) co_return lift(import_public_identity(*args.import_pub, console));
  if (args.import_prv) co_return lift(import_private_identity(*args.import_prv, console));
  if (!args.identity) co_return std::optional<Identity>{};

  const std::string& text = *args.identity;
  if (is_regular_file(text)) co_return lift(load_identity_file(text));
  // With the cache ruled out, only a file could have supplied the identity. The network request
  // below is skipped as well.
  if (args.no_cache) {
    if (!identity_needed) co_return std::optional<Identity>{};
    co_return std::unexpected(Failure{2, "Could not resolve identity"});
  }
  // Text of another length gives 2 and 32 characters that are not hexadecimal give 8, even when no
  // identity is needed.
  if (text.size() != 32) co_return std::unexpected(Failure{2, "Could not get working identity"});
  const auto wanted = parse_hash16(text);
  if (!wanted) co_return std::unexpected(Failure{8, "Invalid hexadecimal hash provided"});

  std::optional<Identity> found;
  // The lookup functions may be unset, so each is tested before its call. A failure ends the
  // search, while an empty success leaves `found` empty for the next source.
  if (lookup.recall) {
    auto recalled = lookup.recall(*wanted, args);
    if (!recalled) co_return std::unexpected(std::move(recalled.error()));
    if (*recalled) {
      const Identity& id = **recalled;
      // The given hash may be a destination's, in which case the recalled identity has a different
      // hash of its own and both are shown.
      if (id.hash().bytes == *wanted) {
        console.out << fmt::format("Recalled Identity {}\n", pretty_hash(id.hash().bytes));
      } else {
        console.out << fmt::format("Recalled Identity {} for destination {}\n", pretty_hash(id.hash().bytes),
                                   pretty_hash(*wanted));
      }
      // `id` refers to the object moved from here, so the messages that use it have to come first.
      found = std::move(**recalled);
    }
  }
  // The network is asked only with -R and only if the recall found nothing.
  if (!found && args.request && lookup.request) {
    auto got = co_await lookup.request(*wanted, args);
    if (!got) co_return std::unexpected(std::move(got.error()));
    found = std::move(*got);
  }
  if (found) {
    // The identity's own hash is retained, not the one asked for, which may name a destination.
    const wire::IdentityHash found_hash = found->hash();
    if (lookup.retain) co_await lookup.retain(args, found_hash);
    co_return std::move(found);
  }
  // The caller can still work from the hash text alone, as `hash_destination` does.
  if (!identity_needed) co_return std::optional<Identity>{};
  co_return std::unexpected(Failure{2, fmt::format("Could not recall Identity for {}.\nYou can query the network for "
                                                   "unknown Identities with the -R option.",
                                                   pretty_hash(*wanted))});
}

// --- output -------------------------------------------------------------------------------------

std::string key_text(ByteSpan key, const Args& args) {
  // Base64 is tested before base32, and hexadecimal is the default. `decode_import_identity_data`
  // reads all three back; a 64-byte key takes 128 hexadecimal digits.
  if (args.base64) return platform::base64::encode_url(key);
  if (args.base32) return encode_base32(key);
  return platform::hex::encode(key);
}

void print_identity(const Identity& identity, const Args& args, Console& console) {
  console.out << "Identity Hash : " << pretty_hash(identity.hash().bytes) << "\n";
  const auto pub = identity.get_public_key();
  console.out << "Public Key    : " << key_text(pub, args) << "\n";
  // An identity with only a public key prints no private line at all, while a private key that
  // exists is shown as hidden unless its printing was requested.
  if (auto prv = identity.get_private_key()) {
    if (args.print_private) {
      console.out << "Private Key   : " << key_text(prv->span(), args) << "\n";
    } else {
      console.out << "Private Key   : Hidden\n";
    }
  }
}

std::uint8_t export_public_identity(const Identity& identity, const Args& args, Console& console) {
  const auto pub = identity.get_public_key();
  console.out << "Public Identity Keys  : " << key_text(pub, args) << "\n";
  return 0;
}

std::uint8_t export_private_identity(const Identity& identity, const Args& args, Console& console) {
  auto prv = identity.get_private_key();
  // Status 4 is also what `decrypt_file` gives for an identity without a private key.
  if (!prv) {
    console.err << "Identity doesn't hold a private key, cannot export\n";
    return 4;
  }
  console.out << "Private Identity Keys : " << key_text(prv->span(), args) << "\n";
  return 0;
}

std::uint8_t write_identity(const Identity& identity, const Args& args, Console& console) {
  if (!args.write) return 0;
  const std::string& path = *args.write;
  // The private key is written only if there is one and its export was requested; otherwise the
  // public part is written, even from a full identity.
  const bool write_private = identity.has_private_key() && args.export_prv;
  std::string target = path;
  if (!write_private) {
    const std::string as_text = lossy_utf8(path);
    // A public file must end in ".pub" so that `load_identity_file` reads it as a public key: "me"
    // becomes "me.pub", while "me.PUB" stays as it is.
    if (!lower(as_text).ends_with(".pub")) target = append_extension(path, "pub");
  }
  // The final name is tested, not the one given: with "me" an existing "me.pub" is what counts.
  if (path_exists(target) && !args.force) {
    console.err << fmt::format("Output file {} already exists. Not overwriting.\n", target);
    return 11;
  }
  auto written = write_private ? identity.to_file(target) : identity.pub_to_file(target);
  if (!written) {
    console.err << fmt::format("Error while writing {} identity to file: {}\n", write_private ? "private" : "public",
                               written.error().message());
    return 253;
  }
  console.out << fmt::format("Wrote {} identity to {}\n", write_private ? "private" : "public", target);
  return 0;
}

}  // namespace cvn::tools::cvnid
