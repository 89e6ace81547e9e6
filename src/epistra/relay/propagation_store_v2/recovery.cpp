// The trusted recovery manifest, the check of one archived image and the import.
#include "epistra/relay/propagation_store_v2/recovery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/file.hpp"
#include "epistra/message/message.hpp"
#include "epistra/message/propagation_entry.hpp"
#include "epistra/message/stamper.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"
#include "epistra/relay/propagation_store_v2/migration.hpp"
#include "epistra/relay/propagation_store_v2/operations.hpp"
#include "epistra/relay/store_path.hpp"

namespace epistra::relay::propagation_store_v2::recovery {

namespace file = cvn::platform::file;
namespace codec = message::record_codec;
using codec::Result;

namespace {

template <class T>
using RecoveryResult = std::expected<T, IoError>;

// The positions in these two tables are the case numbers in the manifest and entry decoders below,
// so table and switch must change together.
constexpr std::string_view kRecoveryManifestFields[] = {"version", "provenance", "entries"};
constexpr std::string_view kRecoveryEntryFields[] = {"archive_relative_path", "content_hash", "transient_id", "stamped",
                                             "stored_at"};

template <class T>
Result<void> recovery_assign(Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// `depth` is the level of the entry itself and its fields lie one deeper. In a recovery manifest
// the top struct is level 0, the entry array 1, an entry 2 and its fields 3.
Result<void> recovery_read_entry(codec::RecordReader& r, std::size_t depth, RecoveryEntry& e) {
  static constexpr codec::StructShape shape{"RecoveryEntry", kRecoveryEntryFields};
  return r.read_struct(depth, shape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return recovery_assign(r.read_path(depth + 1), e.archive_relative_path);
      case 1: return r.read_bytes(depth + 1, e.content_hash);
      case 2: return r.read_bytes(depth + 1, e.transient_id);
      case 3: return recovery_assign(r.read_bool(depth + 1), e.stamped);
      default: return recovery_assign(r.read_f64(depth + 1), e.stored_at);
    }
  });
}

// Keeps at most 65,537 entries, one more than kMaxRecoveryEntries. That extra entry lets the
// importer tell an overfull list from one that is exactly full.
Result<void> recovery_read_entries(codec::RecordReader& r, std::size_t depth, std::vector<RecoveryEntry>& out) {
  // The count is a claim made by the input, so it drives the loop but is not used to reserve
  // memory.
  auto count = r.read_array_len(depth);
  if (!count) return std::unexpected(count.error());
  out.clear();
  RecoveryEntry scratch;
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Past the bound entries are still read but not kept, so memory stays bounded.
    RecoveryEntry& e = out.size() <= kMaxRecoveryEntries ? out.emplace_back() : scratch;
    if (auto done = recovery_read_entry(r, depth + 1, e); !done) return done;
  }
  return {};
}

// Empty text counts as blank too. The step is the length white_space_len reports, because one
// white-space character may take several bytes.
bool recovery_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = offline::white_space_len(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The hashed files of the verified inventory, keyed by their components.
using RecoveryInventoryView = std::map<std::vector<std::string>, const migration::InventoryEntry*>;

// The active objects: transient id to content hash, and their total size.
struct RecoveryActiveView {
  // The content hash lets the importer tell a repeat of an active object from a different image
  // with the same transient id.
  std::map<Id32, Id32> content;
  std::uint64_t total = 0;
};

// Compares against the room left, since a sum formed first would already have wrapped. With a
// total 10 below the maximum, a size of 10 is accepted and 11 is refused.
RecoveryResult<std::uint64_t> recovery_add(std::uint64_t total, std::uint64_t size) {
  if (total > std::numeric_limits<std::uint64_t>::max() - size) return std::unexpected(store_error(kSizeOverflow));
  return total + size;
}

// Follows each ".active" file to its object, manifest and validated bytes. One that cannot be
// followed or verified fails the whole view, and with it the import, because the quota and
// duplicate checks need a complete picture.
RecoveryResult<RecoveryActiveView> recovery_active_view(const std::string& objects) {
  auto names = file::list_dir(objects);
  if (!names) return std::unexpected(names.error());
  RecoveryActiveView view;
  for (const auto& name : *names) {
    if (store_path::extension(name) != "active") continue;
    auto object = indexed_object(store_path::join(objects, name));
    if (!object) return std::unexpected(object.error());
    auto read = read_manifest(*object);
    if (!read) return std::unexpected(read.error());
    auto bytes = read_validated_file_bounded(*object, kMaxObjectBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto total = recovery_add(view.total, bytes->size());
    if (!total) return std::unexpected(total.error());
    view.total = *total;
    // emplace does not overwrite, so a second index leading to the same transient id shows up here
    // as a failed insertion.
    if (!view.content.emplace(read->manifest.transient_id, read->manifest.content_hash).second) {
      return std::unexpected(store_error(kDuplicateActive));
    }
  }
  return view;
}

}  // namespace

// Checks form only. The rules on version, provenance and entry count are applied by
// import_trusted_recovery_manifest, so a caller that decodes directly has to apply them itself.
std::expected<TrustedRecoveryManifest, RecordError> TrustedRecoveryManifest::decode(cvn::ByteSpan bytes) {
  static constexpr codec::StructShape shape{"TrustedRecoveryManifest", kRecoveryManifestFields};
  codec::RecordReader r(bytes, kRecordDepth);
  TrustedRecoveryManifest m;
  auto done = r.read_struct(0, shape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: {
        auto v = r.read_uint(1, 255, "u8");
        if (!v) return std::unexpected(v.error());
        m.version = static_cast<std::uint8_t>(*v);
        return {};
      }
      case 1: return recovery_assign(r.read_text(1), m.provenance);
      default: return recovery_read_entries(r, 1, m.entries);
    }
  });
  if (!done) return std::unexpected(done.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return m;
}

std::string result_text(const RecoveryImportCounts& counts) {
  return "Recovered " + std::to_string(counts.recovered) + " verified opaque entries; " +
         std::to_string(counts.already_present) + " were already present.";
}

// The cap comes before the narrowing, as a plain cast would turn 256 into 0.
std::uint8_t stamp_value_capped(unsigned value) { return static_cast<std::uint8_t>(std::min(255u, value)); }

// The order matters: the length check makes the later slices valid, and the transient id is
// matched to the body before the stamp is measured against it.
std::expected<EntryManifest, IoError> validate(const RecoveryEntry& entry, cvn::ByteSpan image,
                                               std::uint8_t minimum_stamp_cost) {
  // A stamped image needs at least 112 + 32 = 144 bytes. Length is tested first in the condition
  // below, so a short image is refused before it is hashed and `n - stamp` cannot wrap.
  const std::size_t stamp = entry.stamped ? kRecoveryStampBytes : 0;
  const std::size_t n = image.size();
  // -0.0 compares equal to 0.0, so it passes as zero.
  if (n < kMinEnvelopeBytes + stamp || !std::isfinite(entry.stored_at) || entry.stored_at < 0.0 ||
      cvn::crypto::sha256(image) != entry.content_hash) {
    return std::unexpected(store_error(kHashLengthTime));
  }
  const cvn::ByteSpan body = image.first(n - stamp);
  // Testing the whole length also covers the body, since the 32-byte stamp is itself a multiple of
  // 16: 144 stamped bytes leave 112, or 7 blocks.
  if (n % 16 != 0 || cvn::crypto::sha256(body) != entry.transient_id) {
    return std::unexpected(store_error(kEnvelopeMismatch));
  }
  // Success is the failure case here: bytes that unpack as a message are not an opaque envelope.
  // The whole image is tried as well as the body, because the last 32 bytes might be message
  // content and not a stamp.
  if (message::EpMessage::unpack(body) || message::EpMessage::unpack(image)) {
    return std::unexpected(store_error(kPlaintext));
  }
  std::uint8_t value = 0;
  if (entry.stamped) {
    const auto workblock = message::stamp_workblock(entry.transient_id, message::kRelayStampRounds);
    // The cap cannot cause a wrong refusal, because the minimum is itself at most 255.
    value = stamp_value_capped(message::stamp_value(workblock, image.last(stamp)));
    if (value < minimum_stamp_cost) return std::unexpected(store_error(kStampTooLow));
  } else if (minimum_stamp_cost > 0) {
    // An unstamped image is accepted only when the policy's minimum is 0, and its recorded stamp
    // value stays 0.
    return std::unexpected(store_error(kUnstamped));
  }
  Id16 destination{};
  std::copy_n(image.begin(), destination.size(), destination.begin());
  message::PropagationEntry relay(entry.transient_id, entry.transient_id, destination, n, value);
  // The temporary entry only feeds from_entry, which copies `received` into stored_at, so the
  // object keeps its archived time and not the time of the import.
  relay.received = entry.stored_at;
  relay.stamped = entry.stamped;
  EntryManifest manifest = EntryManifest::from_entry(relay, image);
  // from_entry marks the manifest as normal propagation. Origin and protocol must change together,
  // since EntryManifest::validate refuses a mixed pair, and the recovery origin is the one that
  // permits an unstamped object.
  manifest.origin = OpaqueIngress::TrustedRecovery;
  manifest.protocol = AdmissionProtocol::ExplicitTrustedRecovery;
  return manifest;
}

// Works in two passes: the first checks all entries and plans the missing ones, the second
// publishes the plan. An error in the second pass leaves objects published before it in place, and
// a later run counts those as already present.
std::expected<RecoveryImportCounts, IoError> import_trusted_recovery_manifest(const OfflineMigrationGuard& guard,
                                                                              const std::string& manifest_path,
                                                                              const Id32& approved_sha256,
                                                                              const RecoveryNodePolicy& policy,
                                                                              const strict::DurableOps& ops) {
  auto bytes = read_bounded(manifest_path, kManifestBound);
  if (!bytes) return std::unexpected(bytes.error());
  // The digest covers the same buffer that is decoded next, so a change to the file after this
  // read has no effect.
  if (cvn::crypto::sha256(*bytes) != approved_sha256) return std::unexpected(store_error(kManifestChanged));
  auto manifest = TrustedRecoveryManifest::decode(*bytes);
  if (!manifest) return std::unexpected(err(manifest.error()));
  if (manifest->version != kManifestVersion || recovery_blank(manifest->provenance) ||
      manifest->provenance.size() > kMaxProvenanceBytes || manifest->entries.size() > kMaxRecoveryEntries) {
    return std::unexpected(store_error(kInvalidManifest));
  }

  auto archive = migration::verified_archive(guard.root());
  if (!archive) return std::unexpected(archive.error());
  RecoveryInventoryView inventory;
  for (const auto& e : archive->inventory) {
    // Files without a hash are left out, so an entry naming one is refused as outside the
    // inventory. The view points into archive->inventory, which must stay unchanged while the view
    // is in use.
    if (e.hash) inventory.emplace(store_path::components(e.path), &e);
  }
  // Must run before the active view is built: an object still under retirement would fail its
  // verified read there and stop the import.
  if (auto r = reconcile_deletions(archive->v2, ops); !r) return std::unexpected(r.error());
  const std::string objects = store_path::join(archive->v2, kObjectsDir);
  auto active = recovery_active_view(objects);
  if (!active) return std::unexpected(active.error());
  // A policy limit above the store's own maximum is cut down to it, since EntryManifest::validate
  // would refuse a larger object.
  const std::uint64_t limit = std::min<std::uint64_t>(policy.object_size_limit, kMaxObjectBytes);

  // `entry` points into manifest->entries, so that vector must not change until publishing ends.
  // The image itself is not kept, which limits memory to about one image at a time.
  struct RecoveryPlanned {
    const RecoveryEntry* entry;
    std::string source;
    EntryManifest manifest;
  };
  std::vector<RecoveryPlanned> planned;
  std::set<Id32> seen;
  RecoveryImportCounts counts;
  std::uint64_t total = active->total;
  for (const auto& entry : manifest->entries) {
    // Even two identical entries refuse the whole import.
    if (!seen.insert(entry.transient_id).second) return std::unexpected(store_error(kDuplicateEntry));
    // Looked up by components before any system call: the raw value never names a file.
    const auto found = inventory.find(store_path::components(entry.archive_relative_path));
    if (found == inventory.end()) return std::unexpected(store_error(kOutsideInventory));
    const auto& listed = *found->second;
    if (*listed.hash != entry.content_hash || listed.bytes > limit) {
      return std::unexpected(store_error(kInventoryMismatch));
    }
    std::string source = store_path::join(archive->archive, listed.path);
    auto image = read_bounded(source, static_cast<std::size_t>(limit));
    if (!image) return std::unexpected(image.error());
    auto checked = validate(entry, *image, policy.minimum_stamp_cost);
    if (!checked) return std::unexpected(checked.error());
    // The transient id leaves out the stamp, so one body with two different stamps gives the same
    // id and different content hashes. Such an image is refused, while an identical one is skipped
    // without adding to the quota sum, which already includes it.
    if (auto present = active->content.find(entry.transient_id); present != active->content.end()) {
      if (present->second != entry.content_hash) return std::unexpected(store_error(kWouldReplace));
      ++counts.already_present;
      continue;
    }
    auto grown = recovery_add(total, image->size());
    if (!grown) return std::unexpected(grown.error());
    total = *grown;
    // The sum starts with the active objects and grows with each planned image. With a quota of
    // 1000 and 704 bytes active, images of 160 and 112 bring it to 976, and another 112 would make
    // 1088 and be refused.
    if (total > policy.storage_quota) return std::unexpected(store_error(kQuotaExceeded));
    planned.push_back({&entry, std::move(source), std::move(*checked)});
  }

  for (const auto& p : planned) {
    // Read and checked again: a file changed since the check pass is never published.
    auto image = read_bounded(p.source, static_cast<std::size_t>(limit));
    if (!image) return std::unexpected(image.error());
    // The manifest from this second check is dropped. It has a new admission id and so another
    // file name; the planned manifest is the one published.
    if (auto again = validate(*p.entry, *image, policy.minimum_stamp_cost); !again) {
      return std::unexpected(again.error());
    }
    const std::string target = store_path::join(objects, p.manifest.filename());
    // A file already at the target is accepted only if its bytes equal the image, so different
    // content is not handed over for replacement.
    if (file::stat(target)) {
      auto existing = read_bounded(target, static_cast<std::size_t>(limit));
      if (!existing) return std::unexpected(existing.error());
      if (*existing != *image) return std::unexpected(store_error(kTargetDiffers));
    }
    if (auto published = publish_object(target, p.manifest, *image, ops); !published) {
      return std::unexpected(published.error());
    }
    ++counts.recovered;
  }
  return counts;
}

}  // namespace epistra::relay::propagation_store_v2::recovery
