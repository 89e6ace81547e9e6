// Directory search, platform defaults and storage tree creation.
#include "cvn/config/directories.hpp"

#include <cstdlib>

#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/config/config.hpp"

namespace cvn::config {

namespace {

bool regular_file_at(const std::filesystem::path& p) {
  // A failed stat gives false just as a missing file does, so a `config` that cannot be examined
  // makes the search move on instead of reporting an error.
  const auto st = platform::file::stat(p.string());
  return st && st->type == platform::FileType::Regular;
}

bool directory_at(const std::filesystem::path& p) {
  const auto st = platform::file::stat(p.string());
  return st && st->type == platform::FileType::Directory;
}

// mkdir with parents: a missing parent is made first; an error on a path that is (now) a
// directory is no error.
std::expected<void, platform::IoError> create_dir_all(const std::filesystem::path& dir) {
  // The parent of a one-part relative path such as "a" is the empty path, so success here ends the
  // recursion for relative directories.
  if (dir.empty()) return {};
  auto made = platform::file::mkdir(dir.string(), 0777);
  if (made) return {};
  // With neither part of "a/b" present, the first mkdir reports NotFound, the recursion makes "a",
  // and the retry below makes "a/b". A bare root has no relative part and is its own parent, so it
  // never recurses.
  if (made.error().kind() == platform::IoError::Kind::NotFound && dir.has_relative_path() &&
      dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    made = platform::file::mkdir(dir.string(), 0777);
    if (made) return {};
  }
  // Asking the file system rather than the error kind also covers a directory that another process
  // made in the meantime; a regular file at this path still returns the mkdir error.
  if (directory_at(dir)) return {};
  return std::unexpected(made.error());
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  std::string text(value);
  if (!platform::utf8::valid(text)) return std::nullopt;
  return text;
}

std::filesystem::path Platform::config_dir(Kind kind) {
  switch (kind) {
    case Kind::Windows: {
      const auto appdata = env_text("APPDATA");
      return appdata ? std::filesystem::path(*appdata) / "Corvanix" : std::filesystem::path(".Corvanix");
    }
    case Kind::Android:
      platform::log::warn("Platform::config_dir() called on Android without explicit configdir");
      return "/data/local/tmp/.Corvanix";
    case Kind::Other: break;
  }
  const auto home = env_text("HOME");
  return home ? std::filesystem::path(*home) / ".Corvanix" : std::filesystem::path(".Corvanix");
}

std::filesystem::path resolve_config_dir(const std::optional<std::filesystem::path>& explicit_dir,
                                         const std::filesystem::path& system_dir) {
  if (explicit_dir) return *explicit_dir;
  // The directory merely existing is not enough: without a regular `config` inside, the search
  // goes on to the user's directory.
  if (regular_file_at(system_dir / "config")) return system_dir;
  if (const auto home = env_text("HOME")) {
    const std::filesystem::path user_dir = std::filesystem::path(*home) / ".config" / "Corvanix";
    if (regular_file_at(user_dir / "config")) return user_dir;
  }
  // Nothing is checked for this last choice, so the returned directory may not exist yet.
  return Platform::config_dir(Platform::Kind::Other);
}

StoragePaths StoragePaths::from_config_dir(const std::filesystem::path& dir) {
  const std::filesystem::path storage = dir / "storage";
  return StoragePaths{
      .config_dir = dir,
      .interfaces_dir = dir / "interfaces",
      .storage_dir = storage,
      .cache_dir = storage / "cache",
      .resources_dir = storage / "resources",
      .identities_dir = storage / "identities",
      .blackhole_dir = storage / "blackhole",
      .announces_dir = storage / "cache" / "announces",
  };
}

std::expected<void, platform::IoError> StoragePaths::ensure_dirs() const {
  // Parents stand before their children here, and directories made before a failure stay in place;
  // calling again is harmless.
  for (const auto* dir : {&config_dir, &interfaces_dir, &storage_dir, &cache_dir, &resources_dir, &identities_dir,
                          &blackhole_dir, &announces_dir}) {
    // The OS text alone does not say which of the directories it was.
    if (auto made = create_dir_all(*dir); !made) return std::unexpected(made.error().naming(dir->string()));
  }
  return {};
}

}  // namespace cvn::config
