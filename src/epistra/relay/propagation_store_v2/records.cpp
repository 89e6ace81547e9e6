// The relay store's records: map writers, tolerant readers, the object name and the manifest check.
#include "epistra/relay/propagation_store_v2/records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cvn/crypto/random.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/platform/hex.hpp"

namespace epistra::relay::propagation_store_v2 {

namespace mp = cvn::platform::msgpack;
namespace codec = message::record_codec;
using codec::Result;

namespace {

// Each table is used in both directions: to_string indexes it with the enumerator, and
// records_enum casts the index found by the reader back to the enum. The order must therefore
// match the enum values, as "TrustedRecovery" at index 1 matches OpaqueIngress::TrustedRecovery =
// 1.
constexpr std::string_view kIngressNames[] = {"ValidatedPropagation", "TrustedRecovery"};
constexpr std::string_view kProtocolNames[] = {"StampedPropagation", "ExplicitTrustedRecovery"};
constexpr std::string_view kPublicationNames[] = {"Committed"};

// A name's position here is its case number in EntryManifest::decode, so moving a name means
// renumbering that switch. encode() spells the same names as literals, so a rename has to be made
// in both places.
constexpr std::string_view kManifestFields[] = {"version",     "admission_id", "transient_id", "content_hash",
                                                "destination", "size",         "stamp_value",  "stored_at",
                                                "stamped",     "origin",       "protocol",     "publication"};
constexpr std::string_view kIndexFields[] = {"version", "object", "manifest_hash"};
constexpr std::string_view kDeletionFields[] = {"version", "object", "content_hash", "transient_id"};

// The limit of 255 handed to read_uint is what keeps the narrowing cast lossless.
Result<std::uint8_t> records_u8(codec::RecordReader& r, std::size_t depth) {
  auto v = r.read_uint(depth, 255, "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

// Turns a reader result that carries a value into the plain success or error a field callback
// returns. On an error `out` keeps its previous value.
template <class T>
Result<void> records_assign(Result<T> value, T& out) {
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// The cast is valid because `names` lists the enumerators in value order, starting at 0. A failed
// read leaves `out` unchanged.
template <class E>
Result<void> records_enum(codec::RecordReader& r, std::size_t depth, std::span<const std::string_view> names,
                          E& out) {
  auto index = r.read_enum(depth, names);
  if (!index) return std::unexpected(index.error());
  out = static_cast<E>(*index);
  return {};
}

// Shared decode path of the three records: `field` receives the position of a field and reads its
// value into `rec`. Any error drops the partly filled record, and finish() must succeed as well,
// so a record whose fields were all readable can still be refused.
template <class Record, class F>
std::expected<Record, RecordError> records_decode(cvn::ByteSpan bytes, const codec::StructShape& shape, F&& field) {
  codec::RecordReader r(bytes, kRecordDepth);
  Record rec;
  auto done = r.read_struct(0, shape, [&](std::size_t i) { return field(r, rec, i); });
  if (!done) return std::unexpected(done.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return rec;
}

}  // namespace

// The value is used as a table index without a range check, so `v` must be a declared enumerator.
std::string_view to_string(OpaqueIngress v) { return kIngressNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(AdmissionProtocol v) { return kProtocolNames[static_cast<std::size_t>(v)]; }
std::string_view to_string(PublicationState v) { return kPublicationNames[static_cast<std::size_t>(v)]; }

// The content hash and size come from `bytes`, while the transient id, destination and stamp
// fields are copied from `entry`. Nothing here compares the two sources; validate() does that.
EntryManifest EntryManifest::from_entry(const message::PropagationEntry& entry, cvn::ByteSpan bytes) {
  EntryManifest m;
  m.version = kRecordVersion;
  // The random id is part of filename(), so two manifests made from the same entry name different
  // objects.
  cvn::crypto::fill_random(m.admission_id);
  m.transient_id = entry.transient_id;
  m.content_hash = cvn::crypto::sha256(bytes);
  m.destination = entry.destination_hash;
  m.size = bytes.size();
  m.stamp_value = entry.stamp_value;
  m.stored_at = entry.received;
  m.stamped = entry.stamped;
  // Origin and protocol form a pair that validate() checks together. The recovery import
  // overwrites both after this call.
  m.origin = OpaqueIngress::ValidatedPropagation;
  m.protocol = AdmissionProtocol::StampedPropagation;
  m.publication = PublicationState::Committed;
  return m;
}

std::string format_stored_at(double stored_at) {
  // printf may spell these values in other ways, such as "nan" or "infinity", and the text becomes
  // part of a file name, so the spelling is fixed here.
  if (std::isnan(stored_at)) return "NaN";
  if (std::isinf(stored_at)) return stored_at < 0 ? "-inf" : "inf";
  // printf rounds the exact binary value to nearest, ties to even, and never uses an exponent
  // with %f; the largest double needs 309 digits.
  char buf[400];
  // Ties go to the even neighbour: 2.5 prints "2" and 3.5 prints "4". Even with a sign and the
  // terminator the longest text needs 311 bytes, so it is not cut off and `n` is its true length.
  const int n = std::snprintf(buf, sizeof buf, "%.0f", stored_at);
  return std::string(buf, static_cast<std::size_t>(n));
}

// A stored_at of 1700000000.5 with stamp value 16 gives 64 hex digits, "_1700000000_16_" and 32
// hex digits. The fraction is lost in the name, so the exact time has to be read from the
// manifest.
std::string EntryManifest::filename() const {
  return cvn::platform::hex::encode(transient_id) + "_" + format_stored_at(stored_at) + "_" +
         std::to_string(stamp_value) + "_" + cvn::platform::hex::encode(admission_id);
}

// The inexpensive field and length checks come first, and the hashing and slicing below them rely
// on those lengths. The stamp's value is not recomputed here.
bool EntryManifest::validate(cvn::ByteSpan bytes) const {
  if (version != kRecordVersion) return false;
  // Written as a negated acceptance test so that NaN, which fails both comparisons, is refused.
  // Negative zero equals 0.0 and passes.
  if (!(stored_at == 0.0 || (stored_at > 0.0 && std::isfinite(stored_at)))) return false;
  if (size > kMaxObjectBytes || size != bytes.size()) return false;
  const std::size_t stamp_bytes = stamped ? 32 : 0;
  // Ensures that the 16 destination bytes and the stamp exist before they are sliced below, with
  // at least one byte between them: a stamped object of 48 bytes is refused and one of 49 goes on.
  if (bytes.size() <= 16 + stamp_bytes) return false;
  if (!std::equal(destination.begin(), destination.end(), bytes.begin())) return false;
  if (cvn::crypto::sha256(bytes) != content_hash) return false;
  // For an unstamped object nothing is cut off, so the transient id and the content hash must be
  // equal.
  if (cvn::crypto::sha256(bytes.first(bytes.size() - stamp_bytes)) != transient_id) return false;
  // A recovered object may be unstamped, whereas one from normal propagation must carry a stamp.
  switch (origin) {
    case OpaqueIngress::TrustedRecovery: return protocol == AdmissionProtocol::ExplicitTrustedRecovery;
    case OpaqueIngress::ValidatedPropagation: return protocol == AdmissionProtocol::StampedPropagation && stamped;
  }
  // Reached when `origin` holds a value outside its enumerators.
  return false;
}

// The count in the map header must equal the number of key and value pairs written after it, or a
// reader would misjudge where the map ends. A new field needs the header, the name table and the
// decode switch changed together.
cvn::Bytes EntryManifest::encode() const {
  mp::Writer w;
  w.map_header(12);
  w.str("version").uint64(version);
  w.str("admission_id");
  codec::write_byte_array(w, admission_id);
  w.str("transient_id");
  codec::write_byte_array(w, transient_id);
  w.str("content_hash");
  codec::write_byte_array(w, content_hash);
  w.str("destination");
  codec::write_byte_array(w, destination);
  w.str("size").uint64(size);
  w.str("stamp_value").uint64(stamp_value);
  // Written as a double, so the fraction that filename() rounds away is kept.
  w.str("stored_at").f64(stored_at);
  w.str("stamped").boolean(stamped);
  w.str("origin").str(to_string(origin));
  w.str("protocol").str(to_string(protocol));
  w.str("publication").str(to_string(publication));
  return w.take();
}

// Checks form, not meaning: a version of 7 or a size above kMaxObjectBytes decodes and is refused
// later by validate(). The default case stands for position 11, `publication`.
std::expected<EntryManifest, RecordError> EntryManifest::decode(cvn::ByteSpan bytes) {
  static constexpr codec::StructShape shape{"EntryManifest", kManifestFields};
  return records_decode<EntryManifest>(
      bytes, shape, [](codec::RecordReader& r, EntryManifest& m, std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return records_assign(records_u8(r, 1), m.version);
          case 1: return r.read_bytes(1, m.admission_id);
          case 2: return r.read_bytes(1, m.transient_id);
          case 3: return r.read_bytes(1, m.content_hash);
          case 4: return r.read_bytes(1, m.destination);
          case 5: return records_assign(r.read_uint(1, UINT64_MAX, "u64"), m.size);
          case 6: return records_assign(records_u8(r, 1), m.stamp_value);
          case 7: return records_assign(r.read_f64(1), m.stored_at);
          case 8: return records_assign(r.read_bool(1), m.stamped);
          case 9: return records_enum(r, 1, kIngressNames, m.origin);
          case 10: return records_enum(r, 1, kProtocolNames, m.protocol);
          default: return records_enum(r, 1, kPublicationNames, m.publication);
        }
      });
}

cvn::Bytes ActiveIndex::encode() const {
  mp::Writer w;
  w.map_header(3);
  w.str("version").uint64(version);
  w.str("object").str(object);
  w.str("manifest_hash");
  codec::write_byte_array(w, manifest_hash);
  return w.take();
}

// The version and the object name are returned as stored; neither is compared with kRecordVersion
// or checked for a directory part here.
std::expected<ActiveIndex, RecordError> ActiveIndex::decode(cvn::ByteSpan bytes) {
  static constexpr codec::StructShape shape{"ActiveIndex", kIndexFields};
  return records_decode<ActiveIndex>(bytes, shape,
                                     [](codec::RecordReader& r, ActiveIndex& a, std::size_t i) -> Result<void> {
                                       switch (i) {
                                         case 0: return records_assign(records_u8(r, 1), a.version);
                                         case 1: return records_assign(r.read_text(1), a.object);
                                         default: return r.read_bytes(1, a.manifest_hash);
                                       }
                                     });
}

cvn::Bytes DeletionRecord::encode() const {
  mp::Writer w;
  w.map_header(4);
  w.str("version").uint64(version);
  w.str("object").str(object);
  w.str("content_hash");
  codec::write_byte_array(w, content_hash);
  w.str("transient_id");
  codec::write_byte_array(w, transient_id);
  return w.take();
}

// Case numbers follow kDeletionFields, and the default case is position 3, `transient_id`.
std::expected<DeletionRecord, RecordError> DeletionRecord::decode(cvn::ByteSpan bytes) {
  static constexpr codec::StructShape shape{"DeletionRecord", kDeletionFields};
  return records_decode<DeletionRecord>(bytes, shape,
                                        [](codec::RecordReader& r, DeletionRecord& d, std::size_t i) -> Result<void> {
                                          switch (i) {
                                            case 0: return records_assign(records_u8(r, 1), d.version);
                                            case 1: return records_assign(r.read_text(1), d.object);
                                            case 2: return r.read_bytes(1, d.content_hash);
                                            default: return r.read_bytes(1, d.transient_id);
                                          }
                                        });
}

}  // namespace epistra::relay::propagation_store_v2
