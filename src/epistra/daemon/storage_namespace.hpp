// The daemon's private storage namespace: a fixed set of real directories below the configuration
// directory, created once with durable writes and marked ready by a marker file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"

namespace epistra::daemon {

inline constexpr std::string_view kNamespaceMarkerName = ".epistrad-namespace-ready";
inline constexpr std::string_view kNamespaceMarkerContent = "epistrad-private-namespace-v1\n";

// A durable writer failure as the I/O error callers report (the writer's own text, its cause's kind).
cvn::platform::IoError durable_io_error(const cvn::identity::persistence::strict::DurableWriteError& e);

// ".epistrad-root-<sha256 hex of the absolute directory's bytes>.witness"
std::string namespace_witness_name(const std::filesystem::path& absolute_config_dir);

// Fails unless `directory` is a directory itself (not a link to one) that the durable writer accepts.
std::expected<void, cvn::platform::IoError> require_real_durable_directory(const std::filesystem::path& directory);

// Creates the namespace (witness in the nearest existing ancestor, the directories, then the marker)
// or, when the marker is already there, only tests it.
std::expected<void, cvn::platform::IoError> initialize_storage_namespace(const std::filesystem::path& config_dir);

// The marker holds exactly its content and every namespace directory is real and durable.
std::expected<void, cvn::platform::IoError> require_storage_namespace(const EpistradPaths& paths);

}  // namespace epistra::daemon
