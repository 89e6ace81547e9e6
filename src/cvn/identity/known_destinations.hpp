// The known-destinations file: for each announced destination the announcing public key, packet
// hash, time, app data and retained mark. Loaded in the native or the compatibility layout, saved
// in the compatibility layout. Owned by cvn_identity; the identity tool retains entries through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::identity {

// The most a known-destinations file may hold.
inline constexpr std::uint64_t kKnownDestinationsFileLimit = 64ull * 1024 * 1024;

struct KnownDestination {
  double timestamp = 0.0;  // seconds since the Unix epoch
  wire::PacketHash packet_hash{};
  PublicKeyBytes public_key{};  // X25519 public ‖ Ed25519 public
  std::optional<Bytes> app_data;
  bool retained = false;

  friend bool operator==(const KnownDestination&, const KnownDestination&) = default;
};

class KnownDestinations {
 public:
  using Map = std::map<wire::DestHash, KnownDestination>;

  KnownDestinations() = default;

  // A missing or empty file is an empty table. Content that is neither layout is InvalidData, so a
  // caller never mistakes a damaged file for an empty one and saves over it.
  static std::expected<KnownDestinations, platform::IoError> load(const std::string& path);
  // The table in a file's content, by the same rules as `load`.
  static std::expected<KnownDestinations, platform::IoError> from_bytes(ByteSpan content);

  // The compatibility layout through the crash-safe writer.
  std::expected<void, platform::IoError> save(const std::string& path) const;
  // The compatibility layout: a MessagePack map from destination hash to its entry.
  Bytes to_bytes() const;

  // Marks every entry announced by the identity with this hash; counts the matches, including
  // entries that were retained already.
  std::size_t retain_identity(const wire::IdentityHash& identity_hash);

  // Load, retain and save. A file that cannot be read or parsed is reported and left untouched.
  static std::expected<std::size_t, platform::IoError> retain_identity_in_file(const std::string& path,
                                                                             const wire::IdentityHash& identity_hash);

  const Map& entries() const { return entries_; }
  Map& entries() { return entries_; }

  // False when the content this table was read from held more than the table keeps (keys of
  // another length, elements past the fifth, a key given twice, bytes after the table): saving
  // the table would lose that content.
  bool holds_whole_content() const { return holds_whole_content_; }

 private:
  Map entries_;
  bool holds_whole_content_ = true;
};

}  // namespace cvn::identity
