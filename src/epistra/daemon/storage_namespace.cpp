/*
 * Sets up or checks the daemon's private directory tree. Setup makes the configuration path
 * absolute, writes a witness file in the nearest existing ancestor, creates the directories
 * against that witness and writes the marker last, so a marker on disk means the earlier steps
 * succeeded. When the marker is already there, setup hands over to the check, which settles the
 * marker and then tests the directories one by one. Errors of the durable writer are turned into
 * IoError on the way out.
 */
#include "epistra/daemon/storage_namespace.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"

namespace epistra::daemon {

namespace fs = std::filesystem;
namespace strict = cvn::identity::persistence::strict;
using cvn::platform::IoError;

namespace {

cvn::ByteSpan namespace_text_bytes(std::string_view text) {
  return cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

IoError namespace_invalid(std::string text) { return IoError(IoError::Kind::InvalidInput, std::move(text)); }

// Trailing separators would make the directory its own parent ("x/cfg/" has the parent "x/cfg").
fs::path namespace_without_trailing_separators(fs::path p) {
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Absence is an answer here, not an error: ENOENT, or ENOTDIR when a parent is a plain file. Other
// failures, such as EACCES, are returned, because reading them as absence would send an existing
// namespace down the creation path.
std::expected<bool, IoError> namespace_path_exists(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;
  return std::unexpected(IoError::from_errno(err).naming(p.native()));
}

}  // namespace

IoError durable_io_error(const strict::DurableWriteError& e) { return IoError(e.source().kind(), e.message()); }

std::string namespace_witness_name(const fs::path& absolute_config_dir) {
  // Only the spelling of the path is hashed, so "/srv/./cfg" and "/srv/cfg" get different witness
  // names.
  const auto digest = cvn::crypto::sha256(namespace_text_bytes(absolute_config_dir.native()));
  return ".epistrad-root-" + cvn::platform::hex::encode(digest) + ".witness";
}

std::expected<void, IoError> require_real_durable_directory(const fs::path& directory) {
  struct stat st{};
  // lstat does not follow a final link, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(directory.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error().naming(directory.native()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(namespace_invalid("daemon namespace must contain real directories"));
  if (auto ok = strict::validate_durable_storage_directory(directory.native()); !ok) {
    return std::unexpected(durable_io_error(ok.error()));
  }
  return {};
}

std::expected<void, IoError> initialize_storage_namespace(const fs::path& config_dir) {
  if (config_dir.empty()) return std::unexpected(namespace_invalid("cannot make an empty path absolute"));
  std::error_code ec;
  fs::path absolute = fs::absolute(config_dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  absolute = namespace_without_trailing_separators(std::move(absolute));

  const fs::path marker = absolute / kNamespaceMarkerName;
  auto marker_exists = namespace_path_exists(marker);
  if (!marker_exists) return std::unexpected(marker_exists.error());
  // With a marker present nothing is created: a namespace directory that has gone missing is
  // reported, not made again.
  if (*marker_exists) return require_storage_namespace(EpistradPaths(absolute));

  // The root directory has no parent outside itself in which the witness could be written.
  if (!absolute.has_relative_path()) {
    return std::unexpected(namespace_invalid("daemon config directory needs an outside namespace anchor"));
  }
  fs::path anchor = absolute.parent_path();
  // For "/srv/a/b/cfg" with only "/srv" present, this tries "/srv/a/b", then "/srv/a", and stops
  // at "/srv".
  for (;;) {
    auto exists = namespace_path_exists(anchor);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) break;
    if (!anchor.has_relative_path()) return std::unexpected(namespace_invalid("daemon namespace has no existing anchor"));
    anchor = anchor.parent_path();
  }

  const auto content = namespace_text_bytes(kNamespaceMarkerContent);
  auto witness = strict::durable_write((anchor / namespace_witness_name(absolute)).native(), content);
  if (!witness) return std::unexpected(durable_io_error(witness.error()));

  const EpistradPaths paths(absolute);
  for (const fs::path* dir :
       {&paths.config_dir, &paths.storage_dir, &paths.epistra_storage_dir, &paths.ratchets_dir, &paths.received_ratchets_dir}) {
    // Creation takes the witness, which is why that write has to come first.
    if (auto made = strict::durable_create_dir_all(dir->native(), *witness); !made) {
      return std::unexpected(durable_io_error(made.error()));
    }
  }
  // A run that stops before this write leaves no marker, so the next call goes through creation
  // again.
  if (auto written = strict::durable_write(marker.native(), content); !written) {
    return std::unexpected(durable_io_error(written.error()));
  }
  return {};
}

std::expected<void, IoError> require_storage_namespace(const EpistradPaths& paths) {
  const fs::path marker = paths.config_dir / kNamespaceMarkerName;
  if (auto settled = strict::durable_reconcile(marker.native(), namespace_text_bytes(kNamespaceMarkerContent)); !settled) {
    return std::unexpected(durable_io_error(settled.error()));
  }
  for (const fs::path* dir :
       {&paths.config_dir, &paths.storage_dir, &paths.epistra_storage_dir, &paths.ratchets_dir, &paths.received_ratchets_dir}) {
    if (auto ok = require_real_durable_directory(*dir); !ok) return ok;
  }
  return {};
}

}  // namespace epistra::daemon
