// The identity side of the identity tool: where a run's identity comes from, identity files, key
// import and export as text, printing, and the small text and output helpers the tool shares.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cvn/crypto/secret.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/tools/commands/cvnid/args.hpp"
#include "cvn/tools/commands/cvnid/console.hpp"

namespace cvn::tools::cvnid {

using identity::Identity;
using Hash16 = std::array<std::uint8_t, 16>;

// --- helpers shared by the tool -----------------------------------------------------------------

// "<" + 32 lower-case hex digits + ">".
std::string pretty_hash(ByteSpan hash16);
// 16 bytes when `text` is exactly 32 hex digits (either case).
std::optional<Hash16> parse_hash16(std::string_view text);
std::optional<Hash16> hash16_from_slice(ByteSpan bytes);
// RFC 4648 base32, upper case, "=" padded to a multiple of 8 characters.
std::string encode_base32(ByteSpan bytes);
// Lenient base32 as typed by people: either case, whitespace skipped, the first "=" ends the input,
// leftover bits dropped; nullopt on any other character.
std::optional<Bytes> decode_base32(std::string_view text);
// The path as text (invalid UTF-8 replaced), ".", then the extension.
std::string append_extension(const std::string& path, std::string_view extension);
// Creates or truncates `path` for writing (mode 0666 before the umask).
std::expected<platform::Fd, std::string> create_output(const std::string& path);
// create_output, then every byte; the file is closed on return.
std::expected<void, std::string> write_output(const std::string& path, ByteSpan bytes);
// Wall-clock seconds since the epoch; 0 before it.
double now_epoch();
// Texts of MessagePack values in the legacy release's style.
std::string legacy_str_value(const platform::msgpack::Value& value);
std::string legacy_repr_value(const platform::msgpack::Value& value);
// Whether something exists at `path` (a failed query counts as nothing there).
bool path_exists(const std::string& path);

// --- where the working identity comes from ------------------------------------------------------

// The stores and the network behind a hash given with -i. Each member may be empty: an empty
// recall finds nothing, an empty request fails as not found, an empty retain does nothing. The
// request and the retention may start a stack, so they are awaited.
struct IdentityLookup {
  std::function<std::expected<std::optional<Identity>, Failure>(const Hash16&, const Args&)> recall;
  std::function<asio::awaitable<std::expected<Identity, Failure>>(const Hash16&, const Args&)> request;
  std::function<asio::awaitable<void>(const Args&, const wire::IdentityHash&)> retain;
};

asio::awaitable<std::expected<std::optional<Identity>, Failure>> get_operating_identity(
    const Args& args, bool identity_needed, Console& console, const IdentityLookup& lookup = {});
std::expected<Identity, Failure> generate_identity(const std::string& path, bool force, Console& console);
std::expected<Identity, Failure> load_identity_file(const std::string& path);
std::optional<crypto::SecretArray<64>> decode_import_identity_data(std::string_view text);
std::expected<Identity, Failure> import_public_identity(std::string_view text, Console& console);
std::expected<Identity, Failure> import_private_identity(std::string_view text, Console& console);

// --- output of an identity ----------------------------------------------------------------------

// Key bytes in the encoding the flags select: -b base64 (URL-safe), else -B base32, else hex.
std::string key_text(ByteSpan key, const Args& args);
void print_identity(const Identity& identity, const Args& args, Console& console);
std::uint8_t export_public_identity(const Identity& identity, const Args& args, Console& console);
std::uint8_t export_private_identity(const Identity& identity, const Args& args, Console& console);
std::uint8_t write_identity(const Identity& identity, const Args& args, Console& console);

}  // namespace cvn::tools::cvnid
