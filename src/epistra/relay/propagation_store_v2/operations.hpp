// The relay store's operations: publishing an admitted object, retiring one, finishing retirements a
// crash interrupted, the load-time and duplicate checks, and verified reads for serving. Owned by
// epistra_relay; the relay node, the offline migration and the recovery import call them.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "epistra/relay/propagation_store_v2/records.hpp"

namespace epistra::relay::propagation_store_v2 {

using cvn::platform::IoError;
namespace strict = cvn::identity::persistence::strict;

// STORE_MUTATION_LOCK: held by publication, retirement and the duplicate check for their whole run,
// always before the crash-safe writer's own lock. An exception unwinds and frees it.
std::mutex& store_mutation_lock();

// A manifest with the exact bytes of its ".entry" file (the index holds their SHA-256).
struct ManifestRead {
  EntryManifest manifest;
  cvn::Bytes entry_bytes;
};

// The committed manifest and the path of its object.
struct PublishedObject {
  EntryManifest manifest;
  std::string object;
};

// Object paths always end in the object's file name; one that does not is a broken invariant and
// ends the process.

std::expected<ManifestRead, IoError> read_manifest(const std::string& object);
// Succeeds only when the object's transient id index names this admission with these entry bytes.
std::expected<void, IoError> check_index(const std::string& object, const EntryManifest& manifest,
                                         cvn::ByteSpan entry_bytes);
// The object path an index file names.
std::expected<std::string, IoError> indexed_object(const std::string& index);

// Writes object, manifest and then the index (the commit point). A message already committed is
// not written again: its committed copy is re-verified, re-flushed and returned.
std::expected<PublishedObject, IoError> publish_object(const std::string& object, const EntryManifest& manifest,
                                                       cvn::ByteSpan bytes,
                                                       const strict::DurableOps& ops = strict::DurableOps::system());
// Writes the deletion record, then removes index, object, manifest and the record. A failed cleanup
// is logged and still succeeds: the record stays for `reconcile_deletions`.
std::expected<void, IoError> retire_object(const std::string& object,
                                           const strict::DurableOps& ops = strict::DurableOps::system());
// Finishes every retirement whose deletion record is in the v2 directory's objects directory.
std::expected<void, IoError> reconcile_deletions(const std::string& v2_directory,
                                                 const strict::DurableOps& ops = strict::DurableOps::system());

// The cheap check at load: size and destination, no hashing.
std::expected<void, IoError> check_committed_on_load(const std::string& object, const EntryManifest& manifest);
// Proves a committed copy intact and durable before a relayed message counts as stored.
std::expected<void, IoError> verify_committed_object(const std::string& object,
                                                     const strict::DurableOps& ops = strict::DurableOps::system());
// The committed object's bytes, validated against its manifest; fails rather than return bytes of
// an object being retired.
std::expected<cvn::Bytes, IoError> read_validated_file_bounded(const std::string& object, std::uint64_t bound);

// Foreign failures as store errors of kind Other carrying their display text.
IoError err(const strict::DurableWriteError& e);
IoError err(const RecordError& e);

}  // namespace epistra::relay::propagation_store_v2
