// The relay store's three records (object manifest, active index, deletion record) with their
// enumerations, the object name and the manifest's check against its object. Owned by epistra_relay;
// the store's operations, its migration and the recovery import read and write them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cvn/platform/bytes.hpp"
#include "epistra/message/propagation_entry.hpp"
#include "epistra/message/record_codec.hpp"

namespace epistra::relay::propagation_store_v2 {

using Id16 = std::array<std::uint8_t, 16>;
using Id32 = std::array<std::uint8_t, 32>;
using message::record_codec::RecordError;

// The version every record of this store carries.
inline constexpr std::uint8_t kRecordVersion = 2;
// The largest object the store holds (2^27 - 1 bytes).
inline constexpr std::uint64_t kMaxObjectBytes = 134'217'727;
// Nesting bound of every record decode.
inline constexpr std::size_t kRecordDepth = 1024;

enum class OpaqueIngress : std::uint8_t { ValidatedPropagation = 0, TrustedRecovery = 1 };
enum class AdmissionProtocol : std::uint8_t { StampedPropagation = 0, ExplicitTrustedRecovery = 1 };
enum class PublicationState : std::uint8_t { Committed = 0 };

std::string_view to_string(OpaqueIngress v);
std::string_view to_string(AdmissionProtocol v);
std::string_view to_string(PublicationState v);

// The provenance record beside each object (file "<object>.entry").
struct EntryManifest {
  std::uint8_t version = kRecordVersion;
  Id16 admission_id{};
  Id32 transient_id{};   // SHA-256 of the object without its trailing stamp (all of it when unstamped)
  Id32 content_hash{};   // SHA-256 of the whole object
  Id16 destination{};    // the object's first 16 bytes
  std::uint64_t size = 0;
  std::uint8_t stamp_value = 0;
  double stored_at = 0.0;
  bool stamped = false;  // the object ends in a 32-byte propagation stamp
  OpaqueIngress origin = OpaqueIngress::ValidatedPropagation;
  AdmissionProtocol protocol = AdmissionProtocol::StampedPropagation;
  PublicationState publication = PublicationState::Committed;

  // The manifest of a relay entry's object, with a fresh random admission id; checks nothing.
  static EntryManifest from_entry(const message::PropagationEntry& entry, cvn::ByteSpan bytes);

  // The object's name: "<transient id hex>_<stored_at rounded, half to even>_<stamp value>_<admission id hex>".
  std::string filename() const;
  // Whether `bytes` is the object this manifest describes.
  bool validate(cvn::ByteSpan bytes) const;

  cvn::Bytes encode() const;
  static std::expected<EntryManifest, RecordError> decode(cvn::ByteSpan bytes);

  friend bool operator==(const EntryManifest&, const EntryManifest&) = default;
};

// Names the committed object of one transient id (file "<transient id hex>.active").
struct ActiveIndex {
  std::uint8_t version = kRecordVersion;
  std::string object;  // the object's file name, no directory part
  Id32 manifest_hash{};  // SHA-256 of the exact bytes of the object's ".entry" file

  cvn::Bytes encode() const;
  static std::expected<ActiveIndex, RecordError> decode(cvn::ByteSpan bytes);

  friend bool operator==(const ActiveIndex&, const ActiveIndex&) = default;
};

// Present while the retirement of an object is under way (file "<object>.delete").
struct DeletionRecord {
  std::uint8_t version = kRecordVersion;
  std::string object;
  Id32 content_hash{};
  Id32 transient_id{};  // names the ".active" file to clear even when the manifest is gone

  cvn::Bytes encode() const;
  static std::expected<DeletionRecord, RecordError> decode(cvn::ByteSpan bytes);

  friend bool operator==(const DeletionRecord&, const DeletionRecord&) = default;
};

// `stored_at` as the object name prints it: rounded to an integer (a tie to the even neighbour),
// never in exponent form; "-0" for negative zero, "NaN", "inf" and "-inf" for the others.
std::string format_stored_at(double stored_at);

}  // namespace epistra::relay::propagation_store_v2
