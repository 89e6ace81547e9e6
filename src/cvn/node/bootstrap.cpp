// First-run files and node identities. The rule throughout: something that already exists at a
// path is read or reported, never replaced; only an empty path gets a new file.
#include "cvn/node/bootstrap.hpp"

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/interface/local.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/rpc/auth.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include <array>
#include <utility>

namespace cvn::node {

namespace log = platform::log;
namespace file = platform::file;


namespace {

bool nothing_at(const std::expected<platform::FileStatus, platform::IoError>& st) {
  return !st && st.error().kind() == platform::IoError::Kind::NotFound;
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool links_unsupported(const platform::IoError& e) {
  const auto os = e.raw_os_error();
  return os && (*os == EPERM || *os == EOPNOTSUPP || *os == ENOSYS || *os == EXDEV);
}

bool renames_unsupported(const platform::IoError& e) {
  const auto os = e.raw_os_error();
  return os && (*os == EINVAL || *os == EOPNOTSUPP || *os == ENOSYS);
}

}  // namespace

PublishSteps system_publish_steps() {
  return PublishSteps{
      .link = [](const std::string& from, const std::string& to) { return file::link(from, to); },
      .rename_no_replace = [](const std::string& from, const std::string& to) -> std::expected<void, platform::IoError> {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
          return std::unexpected(platform::IoError::last_os_error());
        }
        return {};
      },
      .write = [](const platform::Fd& fd, ByteSpan bytes) { return file::write_all(fd, bytes); },
  };
}

// Publishes `bytes` as a new file at `path`, never over one that exists: the content is written
// and flushed under a temporary name beside it, then the temporary file gets the name. Two first
// starts on one directory therefore never both think they created the file, and the one that
// finds it there (AlreadyExists, the file left as it is) reads a complete file, not one still
// being written. Only where the file system can neither link nor rename without replacing is the
// file created exclusively in place; a write that fails there takes the partial file away again.
std::expected<void, platform::IoError> publish_new_file(const std::string& path, ByteSpan bytes, mode_t mode,
                                                        const PublishSteps& steps) {
  auto write_into = [&](const platform::Fd& fd) -> std::expected<void, platform::IoError> {
    if (auto w = steps.write(fd, bytes); !w) return w;
    return file::fsync(fd);
  };
  auto temp = identity::persistence::unique_temp_path(path);
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto fd = file::create_new(*temp, mode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct RemoveTemp {
    const std::string& path;
    ~RemoveTemp() { (void)file::unlink(path); }  // gone already after a rename: nothing to do
  } remove_temp{*temp};
  if (auto w = write_into(*fd); !w) return w;
  if (auto closed = fd->close(); !closed) return closed;
  auto published = steps.link(*temp, path);
  if (!published && links_unsupported(published.error())) {
    published = steps.rename_no_replace(*temp, path);
    if (!published && renames_unsupported(published.error())) {
      auto direct = file::create_new(path, mode);
      if (!direct) return std::unexpected(std::move(direct.error()));
      published = write_into(*direct);
      if (!published) (void)file::unlink(path);  // created by this call, so ours to take back
    }
  }
  if (!published) return published;
  // The new name is what must survive a crash; a failed directory flush leaves the content safe.
  (void)file::fsync_dir(parent_dir(path));
  return {};
}

namespace {

bool already_exists(const platform::IoError& e) { return e.kind() == platform::IoError::Kind::AlreadyExists; }

}  // namespace

std::expected<LoadedConfig, config::ConfigError> load_or_create_config(const std::string& path) {
  const auto st = file::lstat(path);
  if (st) {
    auto cfg = config::Config::from_file(path);
    if (!cfg) return std::unexpected(std::move(cfg.error()));
    return LoadedConfig{std::move(*cfg), false};
  }
  // A path that cannot be examined may hold a file; only a missing entry is ours to fill.
  if (!nothing_at(st)) return std::unexpected(config::ConfigError(config::ConfigError::Io{st.error()}));
  const ByteSpan text(reinterpret_cast<const std::uint8_t*>(kDefaultConfigText.data()), kDefaultConfigText.size());
  if (auto w = publish_new_file(path, text, 0644); !w) {
    if (!already_exists(w.error())) return std::unexpected(config::ConfigError(config::ConfigError::Io{std::move(w.error())}));
    // Another first start wrote it in the meantime: that file is the configuration.
    auto cfg = config::Config::from_file(path);
    if (!cfg) return std::unexpected(std::move(cfg.error()));
    return LoadedConfig{std::move(*cfg), false};
  }
  auto cfg = config::Config::parse(kDefaultConfigText);
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  return LoadedConfig{std::move(*cfg), true};
}

std::string NodeIdentityError::message() const { return "could not load " + path + ": " + cause; }

namespace {

std::string_view persist_warning(NodeIdentityKind kind) {
  switch (kind) {
    case NodeIdentityKind::Transport:
      return "failed to persist transport identity — path request identity will change on restart";
    case NodeIdentityKind::RemoteManagement:
      return "failed to persist remote management identity — destination hash will change on restart";
    case NodeIdentityKind::Probe:
      return "failed to persist probe identity — destination hash will change on restart";
  }
  return "failed to persist identity";
}

// The identity's private key as a new file (mode 0600), never over an existing one.
std::expected<void, platform::IoError> publish_identity(const identity::Identity& id, const std::string& path) {
  const auto key = id.get_private_key();
  if (!key) return std::unexpected(platform::IoError(platform::IoError::Kind::InvalidInput, "identity holds no private key"));
  return publish_new_file(path, key->span(), 0600);
}

std::string_view kind_name(NodeIdentityKind kind) {
  switch (kind) {
    case NodeIdentityKind::Transport: return "transport";
    case NodeIdentityKind::RemoteManagement: return "remote management";
    case NodeIdentityKind::Probe: return "probe";
  }
  return "node";
}

}  // namespace

std::expected<identity::Identity, NodeIdentityError> load_or_create_node_identity(const std::string& path,
                                                                                  NodeIdentityKind kind) {
  const auto st = file::lstat(path);
  if (nothing_at(st)) {
    identity::Identity fresh = identity::Identity::generate();
    auto w = publish_identity(fresh, path);
    if (w) return fresh;
    // Unless another start published one first, which is then the node's identity.
    if (!already_exists(w.error())) {
      log::warn(persist_warning(kind), {{"path", path}, {"error", w.error().message()}});
      return fresh;
    }
  }
  std::string cause;
  if (!st && !nothing_at(st)) {
    cause = st.error().message();
  } else {
    auto loaded = identity::Identity::from_file(path);
    if (loaded) return std::move(*loaded);
    cause = loaded.error().message();
  }
  // Whatever is at the path may be the only copy of a key: leave it for the operator.
  if (kind == NodeIdentityKind::Transport) return std::unexpected(NodeIdentityError{path, std::move(cause)});
  log::warn("identity file exists but does not load; using a fresh identity for this run only",
            {{"identity", std::string(kind_name(kind))}, {"path", path}, {"error", cause}});
  return identity::Identity::generate();
}

std::expected<std::shared_ptr<const identity::Identity>, config::ConfigError> load_or_create_network_identity(
    const std::string& path) {
  auto invalid = [&](std::string message) {
    return std::unexpected(config::ConfigError(config::ConfigError::InvalidValue{"corvane", "network_identity", std::move(message)}));
  };
  const auto st = file::lstat(path);
  if (nothing_at(st)) {
    identity::Identity fresh = identity::Identity::generate();
    auto w = publish_identity(fresh, path);
    if (w) return std::make_shared<const identity::Identity>(std::move(fresh));
    if (!already_exists(w.error())) return invalid("could not generate " + path + ": " + w.error().message());
  }
  if (!st && !nothing_at(st)) return invalid("could not load " + path + ": " + st.error().message());
  auto loaded = identity::Identity::from_file(path);
  if (!loaded) return invalid("could not load " + path + ": " + loaded.error().message());
  return std::make_shared<const identity::Identity>(std::move(*loaded));
}

void choose_rpc_key(config::CorvaneConfig& settings, const identity::Identity& transport_identity) {
  if (settings.rpc_key) return;
  // The secret copy wipes itself when it goes out of scope.
  const std::optional<crypto::SecretArray<64>> secret = transport_identity.get_private_key();
  if (!secret) return;
  const crypto::SecretArray<32> key = rpc::derive_rpc_key(secret->span());
  settings.rpc_key.emplace(key.span());
}

std::string shared_unix_socket_path(std::string_view instance_name) {
  return interface::local::shared_instance_socket_name(instance_name);
}

std::string shared_unix_rpc_socket_path(std::string_view instance_name) {
  return shared_unix_socket_path(instance_name) + "/rpc";
}

std::string socket_path_display(std::string_view path) {
  if (path.empty()) return {};
  return interface::local::display_socket_path(path);
}

interface::TcpClientConfig shared_tcp_client_config(std::uint16_t port) {
  return interface::TcpClientConfig("SharedInstanceClient", "127.0.0.1", port);
}

std::optional<identity::Identity> clone_identity(const identity::Identity& identity) {
  if (!identity.has_private_key() || !identity.get_signing_key()) return std::nullopt;
  return identity.clone();
}

std::uint32_t hardware_mtu_for_forced_bitrate(std::uint64_t bitrate) {
  // Lower bound (exclusive) of each band, highest first.
  static constexpr std::array<std::pair<std::uint64_t, std::uint32_t>, 10> kBands{{
      {999'999'999, 524'288},
      {750'000'000, 262'144},
      {400'000'000, 131'072},
      {200'000'000, 65'536},
      {100'000'000, 32'768},
      {10'000'000, 16'384},
      {5'000'000, 8'192},
      {2'000'000, 4'096},
      {1'000'000, 2'048},
      {62'500, 1'024},
  }};
  for (const auto& [above, mtu] : kBands) {
    if (bitrate > above) return mtu;
  }
  return 500;
}

void apply_forced_shared_instance_bitrate(interface::InterfaceHandle& handle, std::optional<std::uint64_t> forced) {
  if (!forced || *forced == 0) return;
  handle.bitrate = *forced;
  // The wire size of the packet capacity is the hardware MTU the routing actor records.
  handle.packet_capacity.wire_mtu = hardware_mtu_for_forced_bitrate(*forced);
}

}  // namespace cvn::node
