// Admission scopes and records: writers in both forms, readers of every form the codec takes.
#include "epistra/message/admission_records.hpp"

#include <string_view>

namespace epistra::message::admission {

namespace mp = cvn::platform::msgpack;
namespace codec = record_codec;
using codec::Result;

namespace {

// The order is the field index: write emits the fields in it and the switch in read uses the same
// numbers, so all three change together.
constexpr std::string_view kScopeFields[] = {"identity", "node", "transient_id"};
constexpr std::string_view kRecordFields[] = {"scope",       "message_id",  "received_wire_hash",
                                              "stored_message_wire_hash", "disposition", "committed_at"};
// Indexed by the numeric value of DurableDisposition in both directions. The names must stay in
// the order of the enum values, or records would be read back with another disposition.
constexpr std::string_view kDispositionNames[] = {"Committed", "Duplicate", "PolicyDiscard", "UserDeleted"};
// Bit 3 stands for field index 3, stored_message_wire_hash, in kRecordFields. It has to move if
// that field changes place.
constexpr std::uint64_t kStoredHashField = std::uint64_t{1} << 3;

// A bin longer than a byte field gives its first bytes; the admission store recomputes the ids
// these bytes feed, so damage is caught there.
constexpr auto kBin = codec::BinLength::AtLeast;

// Reads one value from the bytes and then calls finish, whose error discards a value that was
// itself read without trouble. An error from read is returned first, and finish is then not
// called.
template <class T, class F>
std::expected<T, RecordError> admission_decode_whole(cvn::ByteSpan bytes, std::size_t max_depth, F&& read) {
  RecordReader r(bytes, max_depth);
  auto value = read(r);
  if (!value) return std::unexpected(value.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return std::move(*value);
}

}  // namespace

std::size_t AdmissionScopeHash::operator()(const AdmissionScope& s) const noexcept {
  // FNV-1a over the 64 bytes: cheap, and every byte counts.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // h is carried through all three calls, so the fields form one byte stream and their order
  // counts: swapping identity and node normally gives another hash.
  auto mix = [&h](const auto& bytes) {
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  };
  mix(s.identity);
  mix(s.node);
  mix(s.transient_id);
  return static_cast<std::size_t>(h);
}

// The count in the header must equal the number of fields written after it. Names are passed in
// either form, and form decides how the codec treats them.
void AdmissionScope::write(mp::Writer& w, Form form) const {
  codec::write_struct_header(w, form, 3);
  codec::write_field_name(w, form, kScopeFields[0]);
  codec::write_byte_array(w, identity);
  codec::write_field_name(w, form, kScopeFields[1]);
  codec::write_byte_array(w, node);
  codec::write_field_name(w, form, kScopeFields[2]);
  codec::write_byte_array(w, transient_id);
}

cvn::Bytes AdmissionScope::encode(Form form) const {
  mp::Writer w;
  write(w, form);
  return w.take();
}

// depth is the nesting level of the struct itself and its fields are read one level deeper. A
// scope filled only in part is never returned, because any field error ends in the error branch.
Result<AdmissionScope> AdmissionScope::read(RecordReader& r, std::size_t depth) {
  static constexpr codec::StructShape shape{"AdmissionScope", kScopeFields};
  AdmissionScope s;
  auto done = r.read_struct(depth, shape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return r.read_bytes(depth + 1, s.identity, kBin);
      case 1: return r.read_bytes(depth + 1, s.node, kBin);
      // Stands for index 2, the last of the three names in the shape.
      default: return r.read_bytes(depth + 1, s.transient_id, kBin);
    }
  });
  if (!done) return std::unexpected(done.error());
  return s;
}

std::expected<AdmissionScope, RecordError> AdmissionScope::decode(cvn::ByteSpan bytes, std::size_t max_depth) {
  return admission_decode_whole<AdmissionScope>(bytes, max_depth,
                                                [](RecordReader& r) { return AdmissionScope::read(r, 0); });
}

// Does no range check, so d must be one of the four named values; another would index past the
// table.
std::string_view to_string(DurableDisposition d) { return kDispositionNames[static_cast<std::size_t>(d)]; }

Result<DurableDisposition> read_disposition(RecordReader& r, std::size_t depth) {
  auto index = r.read_enum(depth, kDispositionNames);
  if (!index) return std::unexpected(index.error());
  // The index found in the name table is the enum value: "Duplicate" is at index 1 and becomes the
  // disposition with value 1.
  return static_cast<DurableDisposition>(*index);
}

void AdmissionRecord::write(mp::Writer& w, Form form) const {
  codec::write_struct_header(w, form, 6);
  codec::write_field_name(w, form, kRecordFields[0]);
  // The nested scope is written in the same form as the record around it.
  scope.write(w, form);
  codec::write_field_name(w, form, kRecordFields[1]);
  codec::write_byte_array(w, message_id);
  codec::write_field_name(w, form, kRecordFields[2]);
  codec::write_byte_array(w, received_wire_hash);
  codec::write_field_name(w, form, kRecordFields[3]);
  if (stored_message_wire_hash) {
    codec::write_byte_array(w, *stored_message_wire_hash);
  } else {
    // A missing hash is written as nil and not left out, so the header's count of six stays true
    // and the later fields keep their positions.
    w.nil();
  }
  codec::write_field_name(w, form, kRecordFields[4]);
  w.str(to_string(disposition));
  codec::write_field_name(w, form, kRecordFields[5]);
  w.uint64(committed_at);
}

cvn::Bytes AdmissionRecord::encode(Form form) const {
  mp::Writer w;
  write(w, form);
  return w.take();
}

// Mirrors write field by field. The scope is one level below the record and its ids two, so
// decode, which starts at depth 0, reads those ids at depth 2; max_depth has to leave room for
// that.
Result<AdmissionRecord> AdmissionRecord::read(RecordReader& r, std::size_t depth) {
  static constexpr codec::StructShape shape{"AdmissionRecord", kRecordFields};
  AdmissionRecord rec;
  auto done = r.read_struct(
      depth, shape, kStoredHashField,
      [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0: {
            auto scope = AdmissionScope::read(r, depth + 1);
            if (!scope) return std::unexpected(scope.error());
            rec.scope = *scope;
            return {};
          }
          case 1: return r.read_bytes(depth + 1, rec.message_id, kBin);
          case 2: return r.read_bytes(depth + 1, rec.received_wire_hash, kBin);
          case 3: {
            // Read into a local first, so an absent hash leaves the optional empty instead of
            // holding 32 zero bytes that would pass for a real hash.
            std::array<std::uint8_t, 32> hash{};
            auto present = r.read_optional_bytes(depth + 1, hash, kBin);
            if (!present) return std::unexpected(present.error());
            rec.stored_message_wire_hash.reset();
            if (*present) rec.stored_message_wire_hash = hash;
            return {};
          }
          case 4: {
            auto d = read_disposition(r, depth + 1);
            if (!d) return std::unexpected(d.error());
            rec.disposition = *d;
            return {};
          }
          default: {
            // The limit is the full 64-bit range, matching the uint64 that write emits, so no
            // written value is refused for its size.
            auto at = r.read_uint(depth + 1, UINT64_MAX, "u64");
            if (!at) return std::unexpected(at.error());
            rec.committed_at = *at;
            return {};
          }
        }
      });
  if (!done) return std::unexpected(done.error());
  return rec;
}

std::expected<AdmissionRecord, RecordError> AdmissionRecord::decode(cvn::ByteSpan bytes, std::size_t max_depth) {
  return admission_decode_whole<AdmissionRecord>(bytes, max_depth,
                                                 [](RecordReader& r) { return AdmissionRecord::read(r, 0); });
}

}  // namespace epistra::message::admission
