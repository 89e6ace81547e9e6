#include "cvn/transport/blackhole_manifest.hpp"

namespace cvn::transport::blackhole_manifest {

std::string ManifestError::message() const {
  switch (kind_) {
    case Kind::Unavailable:
      return "blackhole manifests are not available in this build";
  }
  return "blackhole manifest error";
}

std::expected<Bytes, ManifestError> build_local_manifest(const BlackholeTable&, const wire::IdentityHash&,
                                                         const std::unordered_set<wire::IdentityHash>&) {
  return std::unexpected(ManifestError(ManifestError::Kind::Unavailable));
}

std::expected<DecodedManifest, ManifestError> decode_manifest(ByteSpan) {
  return std::unexpected(ManifestError(ManifestError::Kind::Unavailable));
}

std::size_t apply_manifest(BlackholeTable&, const DecodedManifest&, double) {
  return 0;  // nothing decodes yet, so nothing reaches here
}

}  // namespace cvn::transport::blackhole_manifest
