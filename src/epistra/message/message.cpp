// Parsing, ids, the signature check and the relay transfer wrapper. Nothing of the payload is
// copied: every part is a range into the shared wire image.
#include "epistra/message/message.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/sha.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/log.hpp"

namespace epistra::message {
namespace {

namespace log = cvn::platform::log;

// Turns received bytes into messages and relay entries, and derives the id and signed bytes that
// tie a message to its sender. Message parsing walks a cursor over one shared image, records
// offsets, and computes the id before the message takes the buffer. The signature check rebuilds
// its input from those offsets and that id, so it needs a completed parse, and the full check
// matches the source hash before it looks at the signature. Delivery state lives in separate
// metadata and never alters the image. Relay transfers have their own parser, which hands back raw
// entries without parsing them as messages.
constexpr std::size_t kPayloadOffset = 96;
constexpr std::size_t kMinRelayEntry = 145;
// MessagePack header for an array of exactly four elements. It replaces the sender's own header
// when a payload declares more, so a message whose payload began with 0x94 keeps its id and
// signature after a stamp is added as fifth element.
constexpr std::uint8_t kFourElementArray = 0x94;

std::unexpected<MessageError> wrapper_failure(const char* detail) {
  return std::unexpected(MessageError::unpack_failed(std::string("propagation wrapper: ") + detail));
}

// Appends `bytes` as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
void append_utf8_lossy(std::string& out, ByteSpan bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The lead byte fixes how many continuation bytes follow and the range of the first one. The
    // narrowed ranges shut out overlong forms (e0, f0), surrogates (ed) and values above U+10FFFF
    // (f4); a stray continuation byte, c0, c1 and f5 upward cannot lead and are replaced singly.
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b == 0xe0) {
      need = 2, lo = 0xa0;
    } else if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) {
      need = 2;
    } else if (b == 0xed) {
      need = 2, hi = 0x9f;
    } else if (b == 0xf0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xf1 && b <= 0xf3) {
      need = 3;
    } else if (b == 0xf4) {
      need = 3, hi = 0x8f;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1, got = 0;
    while (got < need && j < n) {
      const std::uint8_t c = bytes[j];
      const std::uint8_t l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xbf;
      if (c < l || c > h) break;
      ++j, ++got;
    }
    if (got == need)
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    else
      out += kReplacement;
    // Resumes at the byte that broke the sequence, which may itself start a character. For e2 82
    // 41, the 82 is accepted and 41 stops the loop, so e2 82 gives one U+FFFD and 41 is then read
    // as "A".
    i = j;
  }
}

// Both spans must point into the same buffer, with `part` inside `whole`. An exhausted cursor
// yields whole.size(), which serves as an end offset.
std::size_t offset_in(ByteSpan whole, ByteSpan part) { return static_cast<std::size_t>(part.data() - whole.data()); }

}  // namespace

// Copies share the field index through its shared_ptr and duplicate the metadata, callbacks
// included. A moved-from message has a null index, so field() and field_index() must not be called
// on it until it is assigned again.
EpMessage::EpMessage(const EpMessage&) = default;
EpMessage::EpMessage(EpMessage&&) noexcept = default;
EpMessage& EpMessage::operator=(const EpMessage&) = default;
EpMessage& EpMessage::operator=(EpMessage&&) noexcept = default;
EpMessage::~EpMessage() = default;

std::expected<EpMessage, MessageError> EpMessage::unpack_owned(SharedBytes wire, std::size_t max_bytes,
                                                               std::size_t max_fields) {
  // A null buffer is treated as an empty one, so it ends in the too-short error instead of a null
  // dereference.
  if (!wire) wire = cvn::make_shared_bytes(Bytes{});
  const ByteSpan image(*wire);
  const std::size_t length = image.size();
  if (length > max_bytes) return std::unexpected(MessageError::too_large(length, max_bytes));
  if (length < kMinWireLength) return std::unexpected(MessageError::too_short(length));

  EpMessage m;
  Cursor cursor = image.subspan(kPayloadOffset);
  auto declared = read_msgpack_array_len(cursor);
  if (!declared) return std::unexpected(declared.error());
  if (*declared < 4) return std::unexpected(MessageError::unpack_failed("payload array too short"));
  // Taken after the array header has been read, so the range hashed later leaves out the sender's
  // header, whichever encoding it used.
  const std::size_t body_start = offset_in(image, cursor);

  auto timestamp = read_msgpack_float(cursor);
  if (!timestamp) return std::unexpected(timestamp.error());
  m.timestamp_ = *timestamp;

  auto title = read_text_range(cursor);
  if (!title) return std::unexpected(title.error());
  auto content = read_text_range(cursor);
  if (!content) return std::unexpected(content.error());
  m.title_ = {offset_in(image, *title), offset_in(image, *title) + title->size()};
  m.content_ = {offset_in(image, *content), offset_in(image, *content) + content->size()};

  auto fields = std::make_shared<std::vector<FieldIndex>>();
  if (!cursor.empty() && is_msgpack_map_marker(cursor.front())) {
    auto count = read_msgpack_map_len(cursor);
    if (!count) return std::unexpected(count.error());
    if (*count > max_fields) return std::unexpected(MessageError(MessageError::Kind::TooManyFields));
    // A field needs at least one byte for its id and one for its value, so 10 remaining bytes can
    // hold no more than 5 fields. Checking this before the reserve keeps a tiny message from
    // claiming a huge index.
    if (*count > cursor.size() / 2) return std::unexpected(MessageError::unpack_failed("impossible field count"));
    try {
      fields->reserve(*count);
    } catch (const std::bad_alloc&) {
      return std::unexpected(MessageError(MessageError::Kind::TooManyFields));
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto id = read_msgpack_integer(cursor);
      if (!id) return std::unexpected(id.error());
      if (*id < kFieldIdMin || *id > kFieldIdMax)
        return std::unexpected(MessageError(MessageError::Kind::InvalidFieldId));
      const std::size_t start = offset_in(image, cursor);
      // The value is only stepped over, not decoded; the cursor before and after it gives the
      // range that field() returns.
      if (auto r = skip_msgpack_value(cursor, 0); !r) return std::unexpected(r.error());
      fields->push_back(FieldIndex{*id, start, offset_in(image, cursor)});
    }
    // Sorting brings equal ids next to each other for the duplicate check and gives field() the
    // order its binary search relies on.
    std::sort(fields->begin(), fields->end(), [](const FieldIndex& a, const FieldIndex& b) { return a.id < b.id; });
    const auto dup = std::adjacent_find(fields->begin(), fields->end(),
                                        [](const FieldIndex& a, const FieldIndex& b) { return a.id == b.id; });
    if (dup != fields->end()) return std::unexpected(MessageError(MessageError::Kind::DuplicateField));
  } else if (auto r = skip_msgpack_value(cursor, 0); !r) {
    return std::unexpected(r.error());
  }
  const std::size_t body_end = offset_in(image, cursor);

  // With exactly four elements `first_four_` stays empty and the whole payload is hashed. With
  // more, the fifth is read as the stamp and the range ends before it, so neither the stamp nor
  // later elements affect the id.
  if (*declared > 4) {
    auto stamp = read_recipient_stamp(cursor);
    if (!stamp) return std::unexpected(stamp.error());
    m.stamp_ = *stamp;
    m.first_four_ = std::pair{body_start, body_end};
  }

  // The id over the positions just read (the same bytes `message_id_from_payload` finds).
  cvn::crypto::Sha256Stream hasher;
  // Covers destination and source only; the signature in bytes 32 to 95 is left out because it is
  // itself made over data containing this id.
  hasher.update(image.first(32));
  if (m.first_four_) {
    hasher.update(ByteSpan(&kFourElementArray, 1));
    hasher.update(image.subspan(body_start, body_end - body_start));
  } else {
    hasher.update(image.subspan(kPayloadOffset));
  }
  m.id_ = hasher.finish();

  m.fields_ = std::move(fields);
  m.wire_ = std::move(wire);
  m.max_bytes_ = max_bytes;
  m.max_fields_ = max_fields;
  return m;
}

std::expected<EpMessage, MessageError> EpMessage::unpack(ByteSpan wire) {
  // Checked before the copy, so an oversized input is refused without allocating a second buffer
  // for it.
  if (wire.size() > kDefaultMaxBytes) return std::unexpected(MessageError::too_large(wire.size(), kDefaultMaxBytes));
  return unpack_owned(cvn::make_shared_bytes(wire), kDefaultMaxBytes, kDefaultMaxFields);
}

std::string EpMessage::title_text() const {
  std::string out;
  append_utf8_lossy(out, title_bytes());
  return out;
}

std::optional<ByteSpan> EpMessage::field(FieldId id) const {
  const auto& index = *fields_;
  auto it = std::lower_bound(index.begin(), index.end(), id, [](const FieldIndex& f, FieldId v) { return f.id < v; });
  if (it == index.end() || it->id != id) return std::nullopt;
  return wire().subspan(it->start, it->end - it->start);
}

Bytes EpMessage::signed_data() const {
  const ByteSpan image = wire();
  // Must select the same bytes as the id computation in unpack_owned. For a five-element payload
  // that is 0x94 plus the first four elements, making the result 32 + 1 + body + 32 bytes long.
  const ByteSpan body = first_four_ ? image.subspan(first_four_->first, first_four_->second - first_four_->first)
                                    : image.subspan(kPayloadOffset);
  const std::size_t marker = first_four_ ? 1 : 0;
  Bytes out(32 + marker + body.size() + id_.size());
  std::uint8_t* p = out.data();
  std::memcpy(p, image.data(), 32);
  p += 32;
  if (first_four_) *p++ = kFourElementArray;
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  p += body.size();
  std::memcpy(p, id_.data(), id_.size());
  return out;
}

bool EpMessage::verify_signature(const cvn::crypto::Ed25519PublicKey& key) const {
  cvn::crypto::Ed25519Signature signature{};
  std::copy_n(wire().begin() + 32, signature.size(), signature.begin());
  return key.verify(signed_data(), signature).has_value();
}

std::expected<EpMessage::Verified, MessageError> EpMessage::verify(ByteSpan public_key) const {
  auto identity = cvn::identity::Identity::from_public_key(public_key);
  if (!identity) return std::unexpected(MessageError(MessageError::Kind::InvalidSignature));
  // The signature alone would only show that the key's owner signed the message. Deriving the
  // delivery hash from the same key and matching it to the source hash binds that key to the
  // claimed sender.
  const auto delivery = cvn::identity::Destination::hash_from_name_and_identity("epistra.delivery", identity->hash());
  if (!std::equal(delivery.bytes.begin(), delivery.bytes.end(), source_hash().begin()))
    return std::unexpected(MessageError(MessageError::Kind::SourceMismatch));
  auto key = cvn::crypto::Ed25519PublicKey::from_bytes(public_key.subspan(32, 32));
  if (!key) return std::unexpected(MessageError(MessageError::Kind::InvalidSignature));
  if (!verify_signature(*key)) return std::unexpected(MessageError(MessageError::Kind::InvalidSignature));
  // Verified holds a reference to this message, not a copy, so the message must outlive it and
  // must not be a temporary.
  Verified v{*this, {}};
  std::copy_n(public_key.begin(), 64, v.public_key.begin());
  return v;
}

namespace {

// Callbacks belong to the application: one that throws is logged and the caller goes on.
void run_message_callback(const MessageMetadata::Callback& callback, const EpMessage& message, const char* which) {
  // Calling an empty std::function throws bad_function_call, which would otherwise be logged as a
  // callback error for every message without one.
  if (!callback) return;
  try {
    callback(message);
  } catch (const std::exception& e) {
    log::error("message callback panicked", {{"callback", which}, {"error", e.what()}});
  } catch (...) {
    log::error("message callback panicked", {{"callback", which}});
  }
}

}  // namespace

void EpMessage::mark_failed() {
  // The state is set before the callback runs, so the callback already sees the final value;
  // mark_delivered keeps the same order.
  metadata_.state = kStateFailed;
  run_failed_callback();
}

void EpMessage::run_failed_callback() { run_message_callback(metadata_.failed_callback, *this, "failed"); }

void EpMessage::mark_delivered() {
  metadata_.state = kStateDelivered;
  run_message_callback(metadata_.delivered_callback, *this, "delivered");
}

MessageId message_id_from_payload(ByteSpan destination, ByteSpan source, ByteSpan payload) {
  if (auto body = first_four_msgpack_array_body(payload))
    return cvn::crypto::sha256_concat({destination, source, ByteSpan(&kFourElementArray, 1), *body});
  return cvn::crypto::sha256_concat({destination, source, payload});
}

std::expected<PropagationWrapper, MessageError> unpack_propagation_wrapper_owned(SharedBytes data,
                                                                                 std::size_t max_bytes) {
  if (!data) data = cvn::make_shared_bytes(Bytes{});
  const ByteSpan input(*data);
  if (input.size() > max_bytes) return wrapper_failure("wire image exceeds transfer limit");
  Cursor cursor = input;
  auto outer = read_msgpack_array_len(cursor);
  if (!outer) return std::unexpected(outer.error());
  if (*outer != 2) return wrapper_failure("expected timestamp and entries");

  PropagationWrapper out;
  // 0xca and 0xcb mark 32-bit and 64-bit floats. Anything else must be an integer, which is
  // widened to double.
  if (!cursor.empty() && (cursor.front() == 0xca || cursor.front() == 0xcb)) {
    auto t = read_msgpack_float(cursor);
    if (!t) return std::unexpected(t.error());
    out.timestamp = *t;
  } else {
    auto t = read_msgpack_integer(cursor);
    if (!t) return std::unexpected(t.error());
    out.timestamp = static_cast<double>(*t);
  }

  auto count = read_msgpack_array_len(cursor);
  if (!count) return std::unexpected(count.error());
  // Each entry takes at least kMinRelayEntry bytes, so 1450 remaining bytes allow a count of 10
  // and reject 11 before anything is reserved.
  if (*count > std::min(max_bytes, cursor.size()) / kMinRelayEntry)
    return wrapper_failure("entry count exceeds possible transfer size");
  try {
    out.entries.reserve(*count);
  } catch (const std::bad_alloc&) {
    return wrapper_failure("entry index allocation failed");
  }
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (!cursor.empty() && (cursor.front() == 0xc4 || cursor.front() == 0xc5 || cursor.front() == 0xc6)) {
      auto bin = read_msgpack_binary(cursor);
      if (!bin) return std::unexpected(bin.error());
      if (bin->size() < kMinRelayEntry) return wrapper_failure("entry below minimum message size");
      // The slice shares ownership of `data`, so a single surviving entry keeps the entire
      // transfer buffer in memory.
      out.entries.emplace_back(data, offset_in(input, *bin), bin->size());
      continue;
    }
    // The legacy form spells an entry as an array of integers, one per byte. Each takes at least
    // one encoded byte, so a length above the remaining input is impossible. These entries are
    // rebuilt in a buffer of their own.
    auto length = read_msgpack_array_len(cursor);
    if (!length) return std::unexpected(length.error());
    if (*length < kMinRelayEntry || *length > cursor.size()) return wrapper_failure("invalid legacy byte-array length");
    Bytes entry;
    try {
      entry.reserve(*length);
    } catch (const std::bad_alloc&) {
      return wrapper_failure("entry allocation failed");
    }
    for (std::uint32_t k = 0; k < *length; ++k) {
      auto v = read_msgpack_integer(cursor);
      if (!v) return std::unexpected(v.error());
      if (*v < 0 || *v > 255) return std::unexpected(MessageError(MessageError::Kind::InvalidByte));
      entry.push_back(static_cast<std::uint8_t>(*v));
    }
    out.entries.emplace_back(cvn::make_shared_bytes(std::move(entry)));
  }
  if (!cursor.empty()) return wrapper_failure("trailing wrapper data");
  return out;
}

Bytes encode_value(const cvn::platform::msgpack::Value& value) { return cvn::platform::msgpack::encode(value); }

double now_f64(const cvn::platform::Clock& clock) {
  const double t = clock.now_f64();
  // The comparison is written so that a NaN reading also becomes 0.0, as a negative one does.
  return t > 0.0 ? t : 0.0;
}

}  // namespace epistra::message
