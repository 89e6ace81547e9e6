// Ratchet rings, their signed files, and received ratchets with their files and sweep.
#include "cvn/identity/ratchet.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/identity/persistence/strict.hpp"
#include "cvn/identity/stored_record.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/msgpack.hpp"

namespace cvn::identity {

namespace {

namespace mp = platform::msgpack;
using stored_record::data_error;
using stored_record::decode_error;
using stored_record::kNestingBound;
using platform::IoError;
using Kind = IoError::Kind;

// Wall seconds for stamping: 0 when the clock reads before the epoch or nonsense.
double wall_now(const platform::Clock& clock) {
  // ensure_current_at counts a last rotation of 0 as due, so a ring stamped during a bad clock
  // reading rotates again once the clock is usable.
  const double now = clock.now_f64();
  return std::isfinite(now) && now >= 0.0 ? now : 0.0;
}

// The durable branch turns its failure into a plain IoError of kind Other. Callers can then tell
// an uncertain commit from an untouched target only by the message text, and the commit witness of
// a success is dropped.
std::expected<void, IoError> write_file(const std::string& path, ByteSpan bytes, bool durable) {
  if (!durable) return persistence::atomic_write(path, bytes);
  auto commit = persistence::strict::durable_write(path, bytes);
  if (!commit) return std::unexpected(IoError(Kind::Other, commit.error().message()));
  return {};
}

// Appends a MessagePack bin header for `n` bytes.
std::size_t bin_header(std::uint8_t* out, std::size_t n) {
  // Up to 255 bytes take the one-byte length form, and longer data takes a two-byte big-endian
  // length: 300 becomes c5 01 2c. The caller must keep n at or below 65535 and leave three bytes
  // of room.
  if (n < 256) {
    out[0] = 0xc4;
    out[1] = static_cast<std::uint8_t>(n);
    return 2;
  }
  out[0] = 0xc5;
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n);
  return 3;
}

// The length sits in the low five bits of the tag, so the string may have at most 31 bytes.
// "signature" has 9, which gives the tag a9 and a return value of 10.
std::size_t fixstr(std::uint8_t* out, std::string_view s) {
  out[0] = static_cast<std::uint8_t>(0xa0 | s.size());
  std::memcpy(out + 1, s.data(), s.size());
  return 1 + s.size();
}

std::expected<void, IoError> save_verified_impl(std::span<const crypto::X25519PrivateKey> keys, const std::string& path,
                                                const Identity& identity, bool durable) {
  // The signature covers exactly these packed bytes, not the file around them. verify_decoded
  // checks it against the same bytes as read back, so they must go into the image unchanged.
  auto packed = pack_ratchet_keys(keys);
  if (!packed) return std::unexpected(packed.error());
  auto signature = identity.sign(packed->span());
  if (!signature) return std::unexpected(IoError(Kind::PermissionDenied, "identity cannot sign ratchet ring"));

  // {"signature": bin 64, "ratchets": bin}, built in place so no copy of the keys is left behind.
  const std::size_t packed_header = packed->size() < 256 ? 2 : 3;
  // The terms follow the writes below: map tag, tagged "signature", its bin header and 64 bytes,
  // tagged "ratchets", its header and the packed keys. One key packs to 35 bytes, so the file
  // takes 1+10+2+64+9+2+35 = 123. The header width must switch at 256 just as bin_header does, or
  // the writes would not match the buffer.
  const std::size_t size = 1 + 10 + 2 + 64 + 9 + packed_header + packed->size();
  // try_load reads with this same limit, so a larger ring is refused here instead of being written
  // and then rejected on load.
  if (size > kRatchetRingFileLimit) {
    crypto::secure_zero(signature->data(), signature->size());
    return data_error("ratchet ring file exceeds size limit");
  }
  crypto::SecretBytes image(size);
  std::uint8_t* out = image.data();
  std::size_t at = 0;
  // 0x82 opens a map of two entries; adding a field means changing this tag as well as the size
  // sum.
  out[at++] = 0x82;
  at += fixstr(out + at, "signature");
  at += bin_header(out + at, signature->size());
  std::memcpy(out + at, signature->data(), signature->size());
  at += signature->size();
  at += fixstr(out + at, "ratchets");
  at += bin_header(out + at, packed->size());
  std::memcpy(out + at, packed->data(), packed->size());
  crypto::secure_zero(signature->data(), signature->size());
  return write_file(path, image.span(), durable);
}

}  // namespace

// --- keys and packing ----------------------------------------------------------------------------

crypto::X25519PublicKey ratchet_public_bytes(std::span<const std::uint8_t, 32> secret) {
  return crypto::X25519PrivateKey::from_bytes(secret).public_key();
}

std::expected<crypto::SecretBytes, IoError> pack_ratchet_keys(std::span<const crypto::X25519PrivateKey> keys) {
  // The header takes one byte for up to 15 keys and three from 16 on, and each key adds 34. Three
  // keys need 1+102 = 103 bytes, sixteen need 3+544 = 547. The limit check divides the space left
  // by 34 instead of multiplying the key count, so a huge count cannot overflow it.
  const std::size_t header = keys.size() < 16 ? 1 : keys.size() <= 0xFFFF ? 3 : 5;
  // The size is known before anything is written, so an oversized ring leaves no partial copy.
  if (keys.size() > (kPackedRatchetRingLimit - header) / 34) {
    return data_error("packed ratchet ring exceeds size limit");
  }
  crypto::SecretBytes out(header + 34 * keys.size());
  std::uint8_t* p = out.data();
  const auto n = static_cast<std::uint32_t>(keys.size());
  if (header == 1) {
    *p++ = static_cast<std::uint8_t>(0x90 | n);
  } else {
    *p++ = 0xdc;
    *p++ = static_cast<std::uint8_t>(n >> 8);
    *p++ = static_cast<std::uint8_t>(n);
  }
  // Each key is a bin value with a one-byte length of 0x20, that is 2+32 bytes. Keys keep their
  // ring order, newest first, and decode_file relies on that order to know which one is current.
  for (const auto& key : keys) {
    *p++ = 0xc4;
    *p++ = 0x20;
    const auto secret = key.secret_bytes();
    std::copy(secret.begin(), secret.end(), p);
    p += secret.size();
  }
  return out;
}

// --- the ring ------------------------------------------------------------------------------------

RatchetRing::RatchetRing() { keys_.reserve(kRatchetRetainedCount); }

RatchetRing RatchetRing::clone() const {
  RatchetRing copy;
  // Room for one key more than is held lets rotate_at insert into the copy without growing the
  // vector.
  copy.keys_.reserve(std::max<std::size_t>(keys_.size() + 1, kRatchetRetainedCount));
  for (const auto& key : keys_) copy.keys_.push_back(key.clone());
  copy.last_rotation_ = last_rotation_;
  copy.retained_count_ = retained_count_;
  copy.rotation_interval_ = rotation_interval_;
  return copy;
}

// Keys run from newest at the front to oldest at the back. With a retained count of 3, the ring C,
// B, A drops A and becomes D, C, B. A retained count of 0 empties the ring first and still leaves
// the new key in it.
crypto::X25519PublicKey RatchetRing::rotate_at(double now) {
  auto key = crypto::X25519PrivateKey::generate();
  // The public key is taken now because the private key is moved into the ring below.
  const auto public_key = key.public_key();
  // Each key wipes itself as it is destroyed.
  while (!keys_.empty() && keys_.size() >= retained_count_) keys_.pop_back();
  keys_.insert(keys_.begin(), std::move(key));
  last_rotation_ = std::isfinite(now) && now >= 0.0 ? now : 0.0;
  return public_key;
}

// The rotation happens on a clone, so this ring stays as it was until commit_prepared_rotation.
// The caller can save the prepared ring in between and simply discard it if that fails.
PreparedRatchetRotation RatchetRing::prepare_rotation_at(double now) const {
  PreparedRatchetRotation prepared{clone(), {}};
  prepared.public_key = prepared.ring.rotate_at(now);
  return prepared;
}

// The prepared ring replaces this one whole. Any change made here after the matching
// prepare_rotation_at is lost, so nothing else may rotate the ring between the two calls.
crypto::X25519PublicKey RatchetRing::commit_prepared_rotation(PreparedRatchetRotation prepared) {
  *this = std::move(prepared.ring);
  return prepared.public_key;
}

std::optional<crypto::X25519PublicKey> RatchetRing::current_public_key() const {
  if (keys_.empty()) return std::nullopt;
  return keys_.front().public_key();
}

std::expected<void, IoError> RatchetRing::save_verified(const std::string& path, const Identity& identity) const {
  return save_verified_impl(keys_, path, identity, false);
}

std::expected<void, IoError> RatchetRing::save_verified_durable(const std::string& path,
                                                                const Identity& identity) const {
  return save_verified_impl(keys_, path, identity, true);
}

// Decoding has two layers: the outer map, then the key array held as bytes inside it. The
// signature is only extracted here, so the result must go through verify_decoded before its keys
// are used.
std::expected<DecodedRatchetRing, IoError> RatchetRing::decode_file(ByteSpan content) {
  constexpr std::string_view kWhat = "ratchet ring file";
  auto decoded = stored_record::decode_secret_prefix(content);
  if (!decoded) return decode_error(kWhat, decoded.error().message());
  mp::Value& root = decoded->value;
  // The guard wipes the decoded tree on every later return, including the error paths. It is
  // declared after the value it refers to, so it runs while that value still exists.
  struct Wipe {
    mp::Value& v;
    ~Wipe() { stored_record::wipe(v); }
  } wipe_root{root};

  // The first two results are dereferenced without a null test and must be present, while
  // `last_rotation` may be null.
  auto f = stored_record::fields(root, {"signature", "ratchets", "last_rotation"}, 2, 2);
  if (!f) return decode_error(kWhat, f.error());
  auto signature = stored_record::as_bytes(*(*f)[0]);
  if (!signature) return decode_error(kWhat, "invalid type for field `signature`");
  auto packed_bytes = stored_record::as_bytes(*(*f)[1]);
  if (!packed_bytes) {
    stored_record::wipe(*signature);
    return decode_error(kWhat, "invalid type for field `ratchets`");
  }
  // The raw bytes are kept because the signature was made over them, so no re-encoding has to
  // match. The plain buffer is wiped as soon as the copy exists.
  crypto::SecretBytes packed(*packed_bytes);
  stored_record::wipe(*packed_bytes);
  bool had_last_rotation = false;
  // An explicit nil counts as absent. Only the presence of the time is recorded, for
  // verify_decoded; its value is not put into the ring.
  if (const mp::Value* last = (*f)[2]; last != nullptr && !last->is_nil()) {
    if (!stored_record::as_number(*last)) return decode_error(kWhat, "invalid type for field `last_rotation`");
    had_last_rotation = true;
  }

  // The length must be checked before the copy, since the destination is a fixed 64-byte array.
  if (signature->size() != 64) return data_error("invalid signature length in ratchet file");
  crypto::Ed25519Signature sig{};
  std::copy(signature->begin(), signature->end(), sig.begin());
  if (packed.size() > kPackedRatchetRingLimit) return data_error("packed ratchet ring exceeds size limit");

  constexpr std::string_view kPackedWhat = "packed ratchet ring";
  auto keys_value = stored_record::decode_secret_prefix(packed.span());
  if (!keys_value) return decode_error(kPackedWhat, keys_value.error().message());
  struct WipeKeys {
    mp::Value& v;
    ~WipeKeys() { stored_record::wipe(v); }
  } wipe_keys{keys_value->value};
  const auto* items = keys_value->value.as_array();
  if (items == nullptr) return decode_error(kPackedWhat, "expected an array of byte strings");

  std::vector<crypto::X25519PrivateKey> keys;
  std::vector<Bytes> raw;
  raw.reserve(items->size());
  struct WipeRaw {
    std::vector<Bytes>& r;
    ~WipeRaw() {
      for (auto& b : r) stored_record::wipe(b);
    }
  } wipe_raw{raw};
  for (const auto& item : *items) {
    auto b = stored_record::as_bytes(item);
    if (!b) return decode_error(kPackedWhat, "expected an array of byte strings");
    raw.push_back(std::move(*b));
  }
  // The count is tested before any private key object is built, so an overlong array is refused
  // while its contents are still only in the buffers that wipe_raw clears.
  if (raw.size() > kRatchetRetainedCount) {
    return data_error("ratchet ring contains " + std::to_string(raw.size()) + " keys; maximum is " +
                      std::to_string(kRatchetRetainedCount));
  }
  keys.reserve(kRatchetRetainedCount);
  for (const auto& b : raw) {
    // The fixed-extent span below needs exactly 32 readable bytes; a shorter entry would make it
    // read past the end of its buffer.
    if (b.size() != 32) return data_error("ratchet private key must be exactly 32 bytes");
    keys.push_back(crypto::X25519PrivateKey::from_bytes(std::span<const std::uint8_t, 32>(b.data(), 32)));
  }

  DecodedRatchetRing out;
  // File order is kept, so the front key is the newest and current_public_key works on the loaded
  // ring.
  out.ring.keys_ = std::move(keys);
  out.signature = sig;
  out.packed = std::move(packed);
  out.had_last_rotation = had_last_rotation;
  return out;
}

std::expected<DecodedRatchetRing, IoError> RatchetRing::try_load(const std::string& path) {
  auto content = persistence::read_file_bounded(path, kRatchetRingFileLimit);
  if (!content) return std::unexpected(content.error());
  // A missing file comes back as an empty optional and is turned into ENOENT, which callers can
  // tell apart from a damaged file.
  if (!*content) return std::unexpected(IoError::from_errno(ENOENT));
  auto decoded = decode_file(**content);
  // The file image holds private keys, so it is wiped once decoding has finished, whether or not
  // that succeeded.
  stored_record::wipe(**content);
  return decoded;
}

// Two signature forms are accepted. The first covers the packed keys. The second, tried only when
// the file carried `last_rotation`, covers the newest public key alone, and the flag in the result
// is then true. An empty ring has no newest key and cannot pass the second form.
std::expected<LoadedRatchetRing, IoError> RatchetRing::verify_decoded(DecodedRatchetRing decoded,
                                                                      const Identity& identity) {
  if (identity.verify(decoded.packed.span(), decoded.signature)) return LoadedRatchetRing{std::move(decoded.ring), false};
  if (decoded.had_last_rotation) {
    if (auto newest = decoded.ring.current_public_key(); newest && identity.verify(*newest, decoded.signature)) {
      return LoadedRatchetRing{std::move(decoded.ring), true};
    }
  }
  return data_error("invalid ratchet ring signature");
}

std::expected<LoadedRatchetRing, IoError> RatchetRing::load_verified(const std::string& path, const Identity& identity) {
  auto decoded = try_load(path);
  if (!decoded) return std::unexpected(decoded.error());
  return verify_decoded(std::move(*decoded), identity);
}

// --- the self-saving ring --------------------------------------------------------------------------

PersistentRatchetRing::PersistentRatchetRing(RatchetRing ring, std::string path, const platform::Clock& clock)
    : ring_(std::move(ring)), path_(std::move(path)), clock_(&clock) {}

std::expected<crypto::X25519PublicKey, IoError> PersistentRatchetRing::ensure_current(const Identity& identity) {
  return ensure_current_at(identity, wall_now(*clock_));
}

std::expected<crypto::X25519PublicKey, IoError> PersistentRatchetRing::ensure_current_at(const Identity& identity,
                                                                                        double now) {
  const double last = ring_.last_rotation();
  // With a last rotation at 1000 and an interval of 600, a call at 1599 keeps the key and one at
  // 1600 rotates. A clock that has gone back behind the last rotation does not trigger one. An
  // unusable time also keeps the current key, but with an empty ring it goes on to rotate_at,
  // which returns InvalidInput.
  const bool due = ring_.empty() ||
                   (std::isfinite(now) && now >= 0.0 &&
                    (last <= 0.0 || (now >= last && now - last >= static_cast<double>(ring_.rotation_interval()))));
  if (due) return rotate_at(identity, now);
  if (auto current = ring_.current_public_key()) return *current;
  return data_error("ratchet ring has no current key");
}

std::expected<crypto::X25519PublicKey, IoError> PersistentRatchetRing::rotate_at(const Identity& identity, double now) {
  if (!std::isfinite(now) || now < 0.0) {
    return std::unexpected(IoError(Kind::InvalidInput, "ratchet rotation time must be finite and non-negative"));
  }
  // The new ring is saved before it replaces the one in memory. If the save fails, the old keys
  // stay in use and the caller gets an error, so a new public key is not handed out without its
  // private key having been written.
  auto prepared = ring_.prepare_rotation_at(now);
  if (auto saved = save_verified_impl(prepared.ring.keys(), path_, identity, false); !saved) {
    return std::unexpected(saved.error());
  }
  return ring_.commit_prepared_rotation(std::move(prepared));
}

// --- received ratchets -------------------------------------------------------------------------------

ReceivedRatchet::ReceivedRatchet(const crypto::X25519PublicKey& ratchet, const platform::Clock& clock)
    : ratchet_(ratchet), received_(wall_now(clock)) {}

// An age equal to the lifetime is still valid. If the clock is not finite or reads earlier than
// the receipt time, the ratchet counts as unexpired, so a clock set back does not discard it.
bool ReceivedRatchet::is_expired(const platform::Clock& clock) const {
  const double now = clock.now_f64();
  return std::isfinite(now) && now >= received_ && now - received_ > kReceivedRatchetLifetime;
}

Bytes ReceivedRatchet::to_bytes() const {
  mp::Writer w;
  w.map_header(2).str("ratchet").bin(ratchet_).str("received").f64(received_);
  return w.take();
}

std::expected<void, IoError> ReceivedRatchet::save_durable(const std::string& path) const {
  return write_file(path, to_bytes(), true);
}

std::expected<ReceivedRatchet, IoError> ReceivedRatchet::from_bytes(ByteSpan content) {
  constexpr std::string_view kWhat = "received-ratchet file";
  // The record holds a public key and a time, so the ordinary decoder is used and nothing is
  // wiped, unlike in decode_file.
  auto decoded = mp::decode_prefix(content, mp::Limits{content.size(), kNestingBound});
  if (!decoded) return decode_error(kWhat, decoded.error().message());
  auto f = stored_record::fields(decoded->value, {"ratchet", "received"}, 2, 2);
  if (!f) return decode_error(kWhat, f.error());
  auto ratchet = stored_record::as_bytes(*(*f)[0]);
  if (!ratchet) return decode_error(kWhat, "invalid type for field `ratchet`");
  auto received = stored_record::as_number(*(*f)[1]);
  if (!received) return decode_error(kWhat, "invalid type for field `received`");
  if (ratchet->size() != 32) return data_error("invalid ratchet public key length");
  // is_expired subtracts this time without checking it, so the finite, non-negative value that the
  // clock-based constructor ensures must be enforced for stored records too.
  if (!std::isfinite(*received) || *received < 0.0) return data_error("invalid received-ratchet timestamp");
  crypto::X25519PublicKey key{};
  std::copy(ratchet->begin(), ratchet->end(), key.begin());
  return ReceivedRatchet(key, *received);
}

std::expected<ReceivedRatchet, IoError> ReceivedRatchet::load(const std::string& path) {
  auto content = persistence::read_file_bounded(path, kReceivedRatchetFileLimit);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::unexpected(IoError::from_errno(ENOENT));
  return from_bytes(**content);
}

// The directory should hold ratchet files only: a regular file that does not load as one, for
// whatever reason, is removed just like an expired one. A directory that cannot be listed yields
// 0, the same as one with nothing to remove.
std::size_t clean_received_ratchets_dir(const std::string& directory, const platform::Clock& clock) {
  auto names = platform::file::list_dir(directory);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    const std::string path = directory.ends_with('/') ? directory + name : directory + "/" + name;
    auto st = platform::file::stat(path);
    if (!st || st->type != platform::FileType::Regular) continue;
    auto ratchet = ReceivedRatchet::load(path);
    if (ratchet && !ratchet->is_expired(clock)) continue;
    // A failed removal is logged and left out of the count, and the sweep goes on with the next
    // name.
    if (auto r = platform::file::unlink(path); !r) {
      platform::log::error("failed to remove expired/corrupt ratchet file", {{"path", path}, {"error", r.error().message()}});
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace cvn::identity
