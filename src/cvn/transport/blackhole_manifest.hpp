// Blackhole manifests: the document in which a node publishes its own blocked identities and from
// which its followers learn them. Building and reading them is not in this build yet: both answer
// with one fixed error, so the actor's manifest queries already take their final shape.
#pragma once

#include "cvn/platform/bytes.hpp"
#include "cvn/transport/blackhole.hpp"
#include "cvn/wire/types.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cvn::transport::blackhole_manifest {

class ManifestError {
 public:
  enum class Kind : std::uint8_t { Unavailable };
  explicit ManifestError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

// One decoded entry: who listed the identity, until when, and why.
struct BlackholeManifestEntry {
  wire::IdentityHash source;
  std::optional<double> until;
  std::string reason;
};
using DecodedManifest = std::vector<std::pair<wire::IdentityHash, BlackholeManifestEntry>>;

std::expected<Bytes, ManifestError> build_local_manifest(const BlackholeTable& table,
                                                         const wire::IdentityHash& publisher,
                                                         const std::unordered_set<wire::IdentityHash>& known);
std::expected<DecodedManifest, ManifestError> decode_manifest(ByteSpan bytes);
// How many entries were taken into the table.
std::size_t apply_manifest(BlackholeTable& table, const DecodedManifest& entries, double now);

}  // namespace cvn::transport::blackhole_manifest
