// The trusted recovery import: archived relay images that an approved manifest lists, each checked
// again as an opaque relay envelope, published into the v2 store. Owned by epistra_relay; the
// daemon's offline migration mode calls it under its guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/relay/propagation_store_v2/offline.hpp"
#include "epistra/relay/propagation_store_v2/records.hpp"

namespace epistra::relay::propagation_store_v2::recovery {

using cvn::platform::IoError;
namespace strict = cvn::identity::persistence::strict;

inline constexpr std::size_t kManifestBound = 33'554'432;
inline constexpr std::uint8_t kManifestVersion = 2;
inline constexpr std::size_t kMaxProvenanceBytes = 4096;
inline constexpr std::size_t kMaxRecoveryEntries = 65'536;
// The smallest relay envelope: destination 16, ephemeral key 32, IV 16, one cipher block, HMAC 32.
inline constexpr std::size_t kMinEnvelopeBytes = 112;
inline constexpr std::size_t kRecoveryStampBytes = 32;

inline constexpr std::string_view kManifestChanged = "recovery manifest changed after approval";
inline constexpr std::string_view kInvalidManifest = "invalid trusted recovery manifest";
inline constexpr std::string_view kDuplicateActive = "duplicate active relay TID";
inline constexpr std::string_view kSizeOverflow = "relay size overflow";
inline constexpr std::string_view kDuplicateEntry = "duplicate recovery TID";
inline constexpr std::string_view kOutsideInventory = "recovery entry is outside the committed legacy inventory";
inline constexpr std::string_view kInventoryMismatch = "recovery inventory hash/size mismatch";
inline constexpr std::string_view kWouldReplace = "recovery would replace the first accepted relay image";
inline constexpr std::string_view kQuotaExceeded = "trusted recovery exceeds active relay storage quota";
inline constexpr std::string_view kTargetDiffers = "recovery object target contains different bytes";
inline constexpr std::string_view kHashLengthTime = "recovery content hash/length/time mismatch";
inline constexpr std::string_view kEnvelopeMismatch = "recovery envelope/TID mismatch";
inline constexpr std::string_view kPlaintext = "raw plaintext EPISTRA is never eligible for relay recovery";
inline constexpr std::string_view kStampTooLow = "recovered stamp does not meet node policy";
inline constexpr std::string_view kUnstamped = "unstamped recovery does not meet node policy";

struct RecoveryEntry {
  std::string archive_relative_path;  // any bytes
  Id32 content_hash{};
  Id32 transient_id{};
  bool stamped = false;
  double stored_at = 0.0;

  friend bool operator==(const RecoveryEntry&, const RecoveryEntry&) = default;
};

struct TrustedRecoveryManifest {
  std::uint8_t version = kManifestVersion;
  std::string provenance;
  std::vector<RecoveryEntry> entries;

  // Maps (names as str or bin, or positions) or arrays of exactly the field count; 32-byte fields
  // as 32-byte bins or arrays of 32 integers. More entries than a manifest may hold are read but not
  // kept beyond the first one too many.
  static std::expected<TrustedRecoveryManifest, RecordError> decode(cvn::ByteSpan bytes);
};

struct RecoveryNodePolicy {
  std::uint64_t storage_quota = 0;
  std::uint64_t object_size_limit = 0;
  std::uint8_t minimum_stamp_cost = 0;
};

struct RecoveryImportCounts {
  std::uint64_t recovered = 0;
  std::uint64_t already_present = 0;

  friend bool operator==(const RecoveryImportCounts&, const RecoveryImportCounts&) = default;
};

// "Recovered {} verified opaque entries; {} were already present." (the caller adds the line break).
std::string result_text(const RecoveryImportCounts& counts);

// A stamp's value as the relay records it: at most 255.
std::uint8_t stamp_value_capped(unsigned value);

// One archived image checked as a recovered relay envelope; its manifest, with a fresh admission id.
std::expected<EntryManifest, IoError> validate(const RecoveryEntry& entry, cvn::ByteSpan image,
                                               std::uint8_t minimum_stamp_cost);

// Publishes the manifest's images after checking every one of them; nothing is published when a
// check fails. `ops` reaches the store's reconciliation and every publication.
std::expected<RecoveryImportCounts, IoError> import_trusted_recovery_manifest(
    const OfflineMigrationGuard& guard, const std::string& manifest_path, const Id32& approved_sha256,
    const RecoveryNodePolicy& policy, const strict::DurableOps& ops = strict::DurableOps::system());

}  // namespace epistra::relay::propagation_store_v2::recovery
