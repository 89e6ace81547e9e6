// Blackhole manifests: the document in which a node publishes its own blocked identities and from
// which its followers learn them. A map from identity hash (bin 16) to {"source", "until",
// "reason"}; the directory files of the blackhole list use the same per-identity layout.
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
  enum class Kind : std::uint8_t {
    RootNotMap,
    KeyNotIdentityHash,
    EntryNotMap,
    MissingField,  // detail: the field name
    MalformedField,  // detail: the field name
    Decode,  // detail: the reader's message
    Encode,  // detail: the writer's message
  };
  explicit ManifestError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

// One decoded entry: who listed the identity, until when (Unix seconds), and why.
struct BlackholeManifestEntry {
  wire::IdentityHash source;
  std::optional<double> until;
  std::string reason;
};
// One pair per identity, ascending by identity hash.
using DecodedManifest = std::vector<std::pair<wire::IdentityHash, BlackholeManifestEntry>>;

// The local entries (learned ones never travel on), restricted to `filter` when one is given (an
// empty set selects nothing), each under `publisher` as its source, in table order.
std::expected<Bytes, ManifestError> build_local_manifest(const BlackholeTable& table,
                                                         const wire::IdentityHash& publisher,
                                                         const std::unordered_set<wire::IdentityHash>* filter);
// The first fault rejects the whole manifest; bytes after the first value are ignored.
std::expected<DecodedManifest, ManifestError> decode_manifest(ByteSpan bytes);
// Learned entries the table holds at most. Every followed source may name new identities at each
// pull and applying never removes any, so without a bound one source could grow the table (and
// the files it is saved to) without end.
inline constexpr std::size_t kMaxLearnedBlackholeEntries = 65'536;

// Takes in the unexpired entries whose source is `publisher` as learned entries, never over a
// local entry; gives how many were inserted. Nothing is removed. Once the table holds
// kMaxLearnedBlackholeEntries learned entries, only identities it already lists are taken.
std::size_t apply_manifest(BlackholeTable& table, const DecodedManifest& entries, const wire::IdentityHash& publisher,
                           double now);

}  // namespace cvn::transport::blackhole_manifest
