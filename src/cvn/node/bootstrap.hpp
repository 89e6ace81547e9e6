// What a first start needs before anything runs: the built-in configuration file, the node's
// identity files, the control RPC key, the local shared-instance socket names and the loopback
// client settings. Owned by cvn_node; start-up calls these in its fixed order.
#pragma once

#include "cvn/identity/identity.hpp"
#include "cvn/interface/tcp.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/config/config.hpp"
#include "cvn/config/settings.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/file.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::node {

// Written byte for byte as the `config` of a configuration directory that has none.
using config::kDefaultConfigText;

struct LoadedConfig {
  config::Config config;
  bool created = false;
};

// Parses the file at `path`. Only when nothing at all exists there (not even a dangling link) is
// the built-in text written, by exclusive create and a flush, and then parsed from memory. Every
// other failure to examine, read or write the path is the configuration's I/O error; an existing
// file is never replaced.
std::expected<LoadedConfig, config::ConfigError> load_or_create_config(const std::string& path);

enum class NodeIdentityKind : std::uint8_t { Transport, RemoteManagement, Probe };

// The transport identity exists but cannot be loaded: "could not load {path}: {cause}".
struct NodeIdentityError {
  std::string path;
  std::string cause;
  std::string message() const;
};

// Loads the identity at `path`, or creates one and writes it there (mode 0600) when nothing exists
// at the path. A path that holds something that does not load (a damaged file, a link to a missing
// target, a directory) is never written over: the transport identity then fails; the others use a
// fresh identity for this run only, unwritten, with a warning naming the path. A failed write of a
// new identity is a warning and the new identity is used anyway.
std::expected<identity::Identity, NodeIdentityError> load_or_create_node_identity(const std::string& path,
                                                                                  NodeIdentityKind kind);

// The optional network identity named by the settings: loaded when the path leads to a regular
// file, created and written when nothing exists there; anything else is an invalid value of
// [corvane] network_identity.
std::expected<std::shared_ptr<const identity::Identity>, config::ConfigError> load_or_create_network_identity(
    const std::string& path);

// Keeps a configured key; otherwise stores SHA-256 of the transport identity's 64-byte private key
// in `settings`, so every later reader of the settings sees one key.
void choose_rpc_key(config::CorvaneConfig& settings, const identity::Identity& transport_identity);

// Abstract socket names (leading NUL) of the shared instance's packet and control endpoints.
std::string shared_unix_socket_path(std::string_view instance_name);
std::string shared_unix_rpc_socket_path(std::string_view instance_name);
// For logs: empty stays empty, an abstract name shows as "\0" and the name proper.
std::string socket_path_display(std::string_view path);

// The TCP client that reaches a shared instance on loopback at `port`.
interface::TcpClientConfig shared_tcp_client_config(std::uint16_t port);

// A copy when the identity can sign and decrypt; otherwise nothing.
std::optional<identity::Identity> clone_identity(const identity::Identity& identity);

// The hardware MTU a forced shared-instance bitrate (bits per second, not 0) stands for.
std::uint32_t hardware_mtu_for_forced_bitrate(std::uint64_t bitrate);
// Sets the handle's bitrate and hardware MTU when a forced bitrate is present and not 0.
void apply_forced_shared_instance_bitrate(interface::InterfaceHandle& handle, std::optional<std::uint64_t> forced);

// How a new node file gets its name, never over an existing one: a flushed temporary file linked
// to the name, or renamed there without replacing where the file system has no hard links, or
// (where it has neither) written in place, removed again when the write fails. The steps are
// parameters so a test can take the file system's place.
struct PublishSteps {
  std::function<std::expected<void, platform::IoError>(const std::string& from, const std::string& to)> link;
  std::function<std::expected<void, platform::IoError>(const std::string& from, const std::string& to)>
      rename_no_replace;
  std::function<std::expected<void, platform::IoError>(const platform::Fd& fd, ByteSpan bytes)> write;
};
PublishSteps system_publish_steps();
std::expected<void, platform::IoError> publish_new_file(const std::string& path, ByteSpan bytes, mode_t mode,
                                                        const PublishSteps& steps = system_publish_steps());

}  // namespace cvn::node
