// Admission store records: map writers, tolerant readers, the admission id.
#include "epistra/relay/admission_store/records.hpp"

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/utf8.hpp"

namespace epistra::relay::admission_store {

namespace mp = cvn::platform::msgpack;
namespace codec = message::record_codec;
using message::admission::Form;
using Result = codec::Result<void>;

namespace {

// Turns the store's intents, commits and tombstones into MessagePack maps and back, and writes the
// bootstrap and pruning journal as arrays. An intent on its own and one nested in a commit share a
// single writer and a single reader, so their layouts cannot drift apart. The decoders run through
// store_decode, which turns reader errors into an AdmissionError. The position of a name in these
// tables is its case number in the reader, so both must change together.
constexpr std::string_view kIntentFields[] = {"version", "admission_id", "record", "body_path", "hook_event"};
constexpr std::string_view kCommitFields[] = {"intent", "hook_completed"};
constexpr std::string_view kTombstoneFields[] = {"version", "identity", "message_id", "deleted_at"};
// Bits 3 and 4 stand for body_path and hook_event by their positions in kIntentFields; moving
// either name means moving its bit.
constexpr std::uint64_t kIntentOptional = (std::uint64_t{1} << 3) | (std::uint64_t{1} << 4);

AdmissionError store_bad_path() { return other("path contains invalid UTF-8 characters"); }

std::expected<void, AdmissionError> store_write_intent(mp::Writer& w, const AdmissionIntent& i) {
  // All five keys are written, with nil for an absent path or event, so this count holds in each
  // case.
  w.map_header(5);
  w.str(kIntentFields[0]).uint64(i.version);
  w.str(kIntentFields[1]);
  codec::write_byte_array(w, i.admission_id);
  w.str(kIntentFields[2]);
  i.record.write(w, Form::Map);
  w.str(kIntentFields[3]);
  if (i.body_path) {
    // The one step that can fail: a file path may hold arbitrary bytes, while a MessagePack string
    // is meant to be UTF-8. The map is half written by then, so callers discard the writer on
    // error.
    if (!cvn::platform::utf8::valid(*i.body_path)) return std::unexpected(store_bad_path());
    w.str(*i.body_path);
  } else {
    w.nil();
  }
  w.str(kIntentFields[4]);
  if (i.hook_event) {
    codec::write_byte_array(w, *i.hook_event);
  } else {
    w.nil();
  }
  return {};
}

codec::Result<std::uint8_t> store_u8(codec::RecordReader& r, std::size_t depth) {
  auto v = r.read_uint(depth, 255, "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint8_t>(*v);
}

// Takes its depth from the caller because an intent occurs at two levels: 0 in its own file, 1
// inside a commit. Values are read one level below that.
codec::Result<AdmissionIntent> store_read_intent(codec::RecordReader& r, std::size_t depth) {
  static constexpr codec::StructShape shape{"AdmissionIntent", kIntentFields};
  AdmissionIntent in;
  auto done = r.read_struct(
      depth, shape, kIntentOptional,
      [&](std::size_t i) -> Result {
        switch (i) {
          case 0: {
            auto v = store_u8(r, depth + 1);
            if (!v) return std::unexpected(v.error());
            in.version = *v;
            return {};
          }
          case 1: return r.read_bytes(depth + 1, in.admission_id, codec::BinLength::AtLeast);
          case 2: {
            auto rec = AdmissionRecord::read(r, depth + 1);
            if (!rec) return std::unexpected(rec.error());
            in.record = *rec;
            return {};
          }
          case 3: {
            auto path = r.read_optional_text(depth + 1);
            if (!path) return std::unexpected(path.error());
            in.body_path = std::move(*path);
            return {};
          }
          default: {
            // A local buffer receives the bytes, and hook_event is set only if a value was
            // present; an absent event thus stays nullopt instead of becoming 32 zero bytes.
            Id32 event{};
            auto present = r.read_optional_bytes(depth + 1, event, codec::BinLength::AtLeast);
            if (!present) return std::unexpected(present.error());
            in.hook_event.reset();
            if (*present) in.hook_event = event;
            return {};
          }
        }
      });
  if (!done) return std::unexpected(done.error());
  return in;
}

// The common frame of the decoders: `read` takes one value from the start of the bytes, and any
// reader error becomes a not-committed error with the same text.
template <class T, class F>
std::expected<T, AdmissionError> store_decode(cvn::ByteSpan bytes, F&& read) {
  codec::RecordReader r(bytes, admission::kAdmissionDepth);
  auto value = read(r);
  if (!value) return std::unexpected(other(value.error().message()));
  // Runs after the value was read, so an error from finish refuses a record that decoded well.
  if (auto end = r.finish(); !end) return std::unexpected(other(end.error().message()));
  return std::move(*value);
}

}  // namespace

AdmissionError other(std::string text) { return AdmissionError::not_committed(std::move(text)); }

AdmissionError error(const cvn::identity::persistence::strict::DurableWriteError& e) {
  using cvn::identity::persistence::strict::DurableCommitPhase;
  // A write whose commit is uncertain may have reached the disk, so it is kept apart from the
  // other phases, which are reported as not committed.
  if (e.phase() == DurableCommitPhase::CommitUncertain) return AdmissionError::commit_uncertain(e.message());
  return AdmissionError::not_committed(e.message());
}

// The same scope gives the same id in each run, and with it the same intent and commit paths. The
// hash covers the Map form, field names included, so renaming a scope field or using the Array
// form would yield different ids for scopes already stored.
Id32 admission_id(const AdmissionScope& scope) { return cvn::crypto::sha256(scope.encode(Form::Map)); }

std::expected<cvn::Bytes, AdmissionError> encode(const AdmissionIntent& intent) {
  mp::Writer w;
  if (auto r = store_write_intent(w, intent); !r) return std::unexpected(r.error());
  return w.take();
}

// Embeds the whole intent, so a commit can be decoded without its intent file. It can fail only
// through the path check of that intent.
std::expected<cvn::Bytes, AdmissionError> encode(const AdmissionCommit& commit) {
  mp::Writer w;
  w.map_header(2);
  w.str(kCommitFields[0]);
  if (auto r = store_write_intent(w, commit.intent); !r) return std::unexpected(r.error());
  w.str(kCommitFields[1]).boolean(commit.hook_completed);
  return w.take();
}

// Holds no path text and so has nothing to refuse, hence the plain return type.
cvn::Bytes encode(const UserDeletedMessage& t) {
  mp::Writer w;
  w.map_header(4);
  w.str(kTombstoneFields[0]).uint64(t.version);
  w.str(kTombstoneFields[1]);
  codec::write_byte_array(w, t.identity);
  w.str(kTombstoneFields[2]);
  codec::write_byte_array(w, t.message_id);
  w.str(kTombstoneFields[3]).uint64(t.deleted_at);
  return w.take();
}

std::expected<cvn::Bytes, AdmissionError> encode_bootstrap(const std::string& storage, const std::string& inbox) {
  // Both paths are tested before the writer exists, so a bad one leaves no partial output.
  if (!cvn::platform::utf8::valid(storage) || !cvn::platform::utf8::valid(inbox)) {
    return std::unexpected(store_bad_path());
  }
  mp::Writer w;
  w.array_header(3).uint64(1).str(storage).str(inbox);
  return w.take();
}

cvn::Bytes encode_pruning_journal(const std::vector<std::pair<AdmissionScope, Id32>>& entries) {
  mp::Writer w;
  w.array_header(2).uint64(1);
  // Written for an empty list too, as a header of 0, so the outer array keeps its two elements.
  w.array_header(static_cast<std::uint32_t>(entries.size()));
  // An entry is a pair: the scope in its Map form, as hashed by admission_id, then the id stored
  // with it. The id is written as given and not recomputed.
  for (const auto& [scope, id] : entries) {
    w.array_header(2);
    scope.write(w, Form::Map);
    codec::write_byte_array(w, id);
  }
  return w.take();
}

std::expected<AdmissionIntent, AdmissionError> decode_intent(cvn::ByteSpan bytes) {
  return store_decode<AdmissionIntent>(bytes, [](codec::RecordReader& r) { return store_read_intent(r, 0); });
}

std::expected<AdmissionCommit, AdmissionError> decode_commit(cvn::ByteSpan bytes) {
  return store_decode<AdmissionCommit>(bytes, [](codec::RecordReader& r) -> codec::Result<AdmissionCommit> {
    static constexpr codec::StructShape shape{"AdmissionCommit", kCommitFields};
    AdmissionCommit c;
    auto done = r.read_struct(0, shape, [&](std::size_t i) -> Result {
      if (i == 0) {
        // The intent is a value inside the commit's map, so it starts one level deeper than in
        // decode_intent.
        auto in = store_read_intent(r, 1);
        if (!in) return std::unexpected(in.error());
        c.intent = std::move(*in);
        return {};
      }
      auto b = r.read_bool(1);
      if (!b) return std::unexpected(b.error());
      c.hook_completed = *b;
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return c;
  });
}

std::expected<UserDeletedMessage, AdmissionError> decode_tombstone(cvn::ByteSpan bytes) {
  return store_decode<UserDeletedMessage>(bytes, [](codec::RecordReader& r) -> codec::Result<UserDeletedMessage> {
    static constexpr codec::StructShape shape{"UserDeletedMessage", kTombstoneFields};
    // Filled field by field, but returned only after the whole struct was read, so a failure
    // halfway lets no partial tombstone out.
    UserDeletedMessage t;
    auto done = r.read_struct(0, shape, [&](std::size_t i) -> Result {
      switch (i) {
        case 0: {
          auto v = store_u8(r, 1);
          if (!v) return std::unexpected(v.error());
          t.version = *v;
          return {};
        }
        case 1: return r.read_bytes(1, t.identity, codec::BinLength::AtLeast);
        case 2: return r.read_bytes(1, t.message_id, codec::BinLength::AtLeast);
        default: {
          auto at = r.read_uint(1, UINT64_MAX, "u64");
          if (!at) return std::unexpected(at.error());
          t.deleted_at = *at;
          return {};
        }
      }
    });
    if (!done) return std::unexpected(done.error());
    return t;
  });
}

}  // namespace epistra::relay::admission_store
