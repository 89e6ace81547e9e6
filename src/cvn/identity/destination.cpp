// Destination creation, hashes, decryption, proofs, links, handlers and announce building.
#include "cvn/identity/destination.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

#include "cvn/crypto/sha.hpp"
#include "cvn/crypto/token.hpp"
#include "cvn/identity/announce.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/wire/header.hpp"

namespace cvn::identity {

// Implements addressable endpoints whose address is a hash of a name hash and, where there is one,
// an identity hash, and turns every failure into a DestinationError. create fixes the address
// once; decryption, proofs and announces then work from it, with the caller passing in the
// identity to use. Incoming payloads go through receive_packet_with_ratchets, which decrypts them
// and may call the owner's callback. Announces go through create_announce_at, which signs the
// data, and packet_with_header, which puts the header in front. Tagged announces share one cache,
// purged by the caller's clock before each look-up.
DestinationError::DestinationError(Variant v) : v_(std::move(v)) {}
DestinationError::DestinationError(const DestinationError&) = default;
DestinationError& DestinationError::operator=(const DestinationError&) = default;
DestinationError::DestinationError(DestinationError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
DestinationError& DestinationError::operator=(DestinationError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
DestinationError::~DestinationError() = default;

namespace {

namespace log = platform::log;

// Shortest text that reads back as the same double, without an exponent ("1.5", "-1", "NaN", "inf").
std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest subnormal, 5e-324, takes 326 characters. 400 bytes hold either with a sign, so the
  // conversion cannot run out of room.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Owner callbacks must not unwind through the destination; a throwing one counts as no answer.
template <class F>
auto guarded(std::string_view which, F&& f) -> std::optional<decltype(f())> {
  // The result is an optional around whatever f returns, so a callback that itself returns an
  // optional gives a nested one that the caller must flatten.
  try {
    return f();
  } catch (const std::exception& e) {
    log::error("destination callback panicked", {{"callback", which}, {"error", e.what()}});
  } catch (...) {
    log::error("destination callback panicked", {{"callback", which}});
  }
  return std::nullopt;
}

template <class F>
void guarded_void(std::string_view which, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::error("destination callback panicked", {{"callback", which}, {"error", e.what()}});
  } catch (...) {
    log::error("destination callback panicked", {{"callback", which}});
  }
}

// NaN must be kept out because it compares false with everything, so cache entries would not
// expire, and converting it or a negative time to an unsigned wire time is undefined.
bool valid_clock(double now) { return std::isfinite(now) && now >= 0.0; }

// Registering and deregistering both derive the key here, so the same path bytes reach the same
// handler entry.
wire::TruncatedHash path_key(ByteSpan path) { return wire::TruncatedHash(crypto::truncated_hash(path)); }

}  // namespace

// The one-byte tag FF sorts before the two-byte tag 00 00, since length decides first. Equal tags
// give false both ways, as the map needs to treat them as one key. Empty tags return before
// memcmp, which must not get a null pointer even for zero bytes.
bool TagLess::operator()(const Bytes& a, const Bytes& b) const {
  if (a.size() != b.size()) return a.size() < b.size();
  return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// --- errors ---------------------------------------------------------------------------------------

std::string DestinationError::message() const {
  // The branches are tested at compile time for each alternative, and the last else stands for
  // SigningUnavailable. An alternative added without its own branch would get that text too.
  // Identity here means the nested error wrapper, not the key-holding class.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MissingIdentity>) return "SINGLE destination requires an identity";
        else if constexpr (std::is_same_v<T, OutboundMissingIdentity>) return "outbound SINGLE destination requires an identity";
        else if constexpr (std::is_same_v<T, PlainWithIdentity>) return "PLAIN destination cannot have an identity";
        else if constexpr (std::is_same_v<T, EncryptionUnavailable>) return "encryption not available for this destination type";
        else if constexpr (std::is_same_v<T, DecryptionFailed>) return "decryption failed";
        else if constexpr (std::is_same_v<T, ProveNotSingle>) return "only SINGLE destinations can be proved";
        else if constexpr (std::is_same_v<T, Identity>) return "identity error: " + v.source.message();
        else if constexpr (std::is_same_v<T, InvalidAnnounceTime>) return "invalid announce clock value: " + format_f64(v.time);
        else if constexpr (std::is_same_v<T, InvalidNameComponent>) return "name component contains a dot: " + v.component;
        else if constexpr (std::is_same_v<T, NotGroup>) return "operation requires a GROUP destination";
        else if constexpr (std::is_same_v<T, InvalidGroupKeyLength>)
          return "invalid GROUP key length: expected 32 or 64, got " + std::to_string(v.length);
        else if constexpr (std::is_same_v<T, NotSingle>) return "operation requires a SINGLE destination";
        else if constexpr (std::is_same_v<T, NotInbound>) return "operation requires an inbound destination";
        else if constexpr (std::is_same_v<T, IdentityMismatch>) return "identity does not address this destination";
        else return "identity cannot sign";
      },
      v_);
}

const IdentityError* DestinationError::identity_source() const {
  // The pointer refers into this error object, so it must not be used after the error is destroyed
  // or assigned.
  const auto* e = std::get_if<Identity>(&v_);
  return e != nullptr ? &e->source : nullptr;
}

// --- hashes and creation --------------------------------------------------------------------------

wire::DestHash Destination::hash_from_name_hash(const NameHash& name_hash,
                                                const std::optional<wire::IdentityHash>& identity_hash) {
  if (!identity_hash) return wire::DestHash(crypto::truncated_hash(name_hash));
  // The name hash starts at byte 0 and the identity hash at byte 10, which leaves it 16 of the 26
  // bytes. A change to either length must change both the array size and the offset, and would
  // change the addresses.
  std::array<std::uint8_t, 26> material{};
  std::copy(name_hash.begin(), name_hash.end(), material.begin());
  std::copy(identity_hash->bytes.begin(), identity_hash->bytes.end(), material.begin() + 10);
  return wire::DestHash(crypto::truncated_hash(material));
}

wire::DestHash Destination::hash_from_name_and_identity(std::string_view name,
                                                        const std::optional<wire::IdentityHash>& identity_hash) {
  // The name is hashed without the identity suffix that full_name_ carries; passing a full name
  // here would give a different address from the one create computes.
  return hash_from_name_hash(name_hash::name_hash(name), identity_hash);
}

std::expected<Destination, DestinationError> Destination::create(std::optional<Identity> identity, Direction direction,
                                                                 DestinationType type, std::string name) {
  Destination d;
  d.direction_ = direction;
  d.type_ = type;
  d.name_hash_ = name_hash::name_hash(name);
  // The switch settles which identity hash, if any, enters the address, so it has to finish before
  // hash_ is computed below.
  switch (type) {
    case DestinationType::Single:
    case DestinationType::Group:
      if (identity) {
        // Only the hash of a supplied identity is kept. identity() stays null, and the caller must
        // pass the identity again to decrypt, prove or announce.
        d.identity_hash_ = identity->hash();
      } else if (direction == Direction::Outbound) {
        return std::unexpected(DestinationError(DestinationError::OutboundMissingIdentity{}));
      } else {
        // Only an inbound endpoint may make its own identity; an outbound one addresses somebody
        // else, whose identity cannot be invented here.
        d.identity_ = Identity::generate();
        d.identity_hash_ = d.identity_->hash();
      }
      break;
    case DestinationType::Plain:
      if (identity) return std::unexpected(DestinationError(DestinationError::PlainWithIdentity{}));
      break;
    case DestinationType::Link:
      if (identity) d.identity_hash_ = identity->hash();
      break;
  }
  d.hash_ = hash_from_name_hash(d.name_hash_, d.identity_hash_);
  // Reads name before the next line moves it away; swapping the two would build the full name from
  // a moved-from string.
  d.full_name_ = d.identity_hash_ ? name + "." + d.identity_hash_->to_hex() : name;
  d.name_ = std::move(name);
  return d;
}

// --- decryption -----------------------------------------------------------------------------------

std::expected<Decrypted, DestinationError> Destination::decrypt_with_ratchet_id(ByteSpan ciphertext,
                                                                               const Identity* identity,
                                                                               RatchetSecrets ratchets) const {
  switch (type_) {
    case DestinationType::Group: {
      if (!group_key_) return std::unexpected(DestinationError(DestinationError::EncryptionUnavailable{}));
      auto plain = crypto::token::decrypt(ciphertext, group_key_->span());
      if (!plain) return std::unexpected(DestinationError(DestinationError::DecryptionFailed{}));
      return Decrypted{std::move(*plain), std::nullopt};
    }
    case DestinationType::Link:
      return std::unexpected(DestinationError(DestinationError::EncryptionUnavailable{}));
    case DestinationType::Plain:
      return Decrypted{Bytes(ciphertext.begin(), ciphertext.end()), std::nullopt};
    case DestinationType::Single:
      break;
  }
  // The null test must come first because the later ones dereference the pointer. The last test
  // derives the address again from the name hash and this identity, so the identity must match the
  // address itself and not only the stored identity hash.
  if (identity == nullptr || !identity_hash_ || identity->hash() != *identity_hash_ ||
      hash_from_name_hash(name_hash_, identity->hash()) != hash_) {
    return std::unexpected(DestinationError(DestinationError::IdentityMismatch{}));
  }
  // With ratchets disabled the caller's secrets are withheld, while enforce_ratchets is passed on
  // as set in both cases.
  auto d = identity->decrypt_with_ratchet_id(ciphertext, ratchets_enabled ? ratchets : std::nullopt, enforce_ratchets);
  // The cause is wrapped, not flattened to text, so callers can still reach it through
  // identity_source.
  if (!d) return std::unexpected(DestinationError(DestinationError::Identity{d.error()}));
  return std::move(*d);
}

std::expected<Bytes, DestinationError> Destination::receive_packet_with_ratchets(wire::PacketType packet_type,
                                                                                ByteSpan payload, ByteSpan raw_packet,
                                                                                const Identity* identity,
                                                                                RatchetSecrets ratchets) {
  // A link request payload is returned as it came, before any identity check or decryption, and
  // does not reach the packet callback.
  if (packet_type == wire::PacketType::LinkRequest) return Bytes(payload.begin(), payload.end());
  auto d = decrypt_with_ratchet_id(payload, identity, ratchets);
  if (!d) return std::unexpected(d.error());
  // Other packet types are decrypted and returned too, but only data packets are announced to the
  // owner. A callback that throws is logged and the plaintext is still returned.
  if (packet_type == wire::PacketType::Data && packet_callback_) {
    guarded_void("packet", [&] { packet_callback_(d->plaintext, raw_packet); });
  }
  // The move has to follow the callback, which was given a view of this same buffer.
  return std::move(d->plaintext);
}

// --- proofs and links -----------------------------------------------------------------------------

bool Destination::should_prove(ByteSpan packet) const {
  // This only decides; prove builds the proof. In the ProveApp case a missing callback and a
  // throwing one both mean no proof, while the default case covers ProveAll.
  switch (proof_strategy) {
    case ProofStrategy::ProveNone:
      return false;
    case ProofStrategy::ProveApp:
      if (!proof_callback_) return false;
      return guarded("proof", [&] { return proof_callback_(packet); }).value_or(false);
    default:
      return true;
  }
}

std::expected<Bytes, DestinationError> Destination::prove(ByteSpan packet_hash, const Identity& identity,
                                                          bool implicit) const {
  if (type_ != DestinationType::Single) return std::unexpected(DestinationError(DestinationError::ProveNotSingle{}));
  // Applies the same identity match as decryption, so a proof is not signed with a key that does
  // not belong to this address.
  if (!identity_hash_ || identity.hash() != *identity_hash_ || hash_from_name_hash(name_hash_, identity.hash()) != hash_) {
    return std::unexpected(DestinationError(DestinationError::IdentityMismatch{}));
  }
  auto proof = identity.prove(packet_hash, implicit);
  if (!proof) return std::unexpected(DestinationError(DestinationError::Identity{proof.error()}));
  return std::move(*proof);
}

bool Destination::incoming_link_request(const wire::LinkId& link_id) {
  if (!accepts_link_requests) return false;
  // Repeating a request for a known link leaves the set unchanged and still returns true. The
  // entry stays until remove_link is called.
  links_.insert(link_id);
  return true;
}

void Destination::remove_link(const wire::LinkId& link_id) { links_.erase(link_id); }

void Destination::on_link_established(const wire::LinkId& link_id) const {
  // Only notifies: the link set is neither checked nor changed here, so recording the link is left
  // to incoming_link_request.
  if (link_established_) guarded_void("link_established", [&] { link_established_(link_id); });
}

// --- request handlers -----------------------------------------------------------------------------

bool Destination::register_request_handler(ByteSpan path, std::uint8_t allow,
                                           std::optional<std::vector<wire::IdentityHash>> allowed, std::uint8_t option) {
  if (path.empty()) return false;
  // Registering a path again replaces its whole entry. An absent allowed list is stored as an
  // empty one, so the owner cannot tell the two apart later.
  handlers_.insert_or_assign(path_key(path), RequestHandler{Bytes(path.begin(), path.end()), allow, option,
                                                            allowed ? std::move(*allowed) : std::vector<wire::IdentityHash>{}});
  return true;
}

// Returns false when nothing was registered under the path, so removing it twice is harmless.
bool Destination::deregister_request_handler(ByteSpan path) { return handlers_.erase(path_key(path)) > 0; }

// --- announces ------------------------------------------------------------------------------------

void Destination::drop_expired(double now) {
  // An entry built at 100 is still served at 130 and goes once now passes 130. If the clock steps
  // back to 50, it stays until the clock passes 130 again.
  std::erase_if(cache_, [now](const auto& entry) { return entry.second.time + kPathResponseCacheSeconds < now; });
}

std::expected<AnnounceBuilt, DestinationError> Destination::create_announce_at(
    const Identity& identity, std::optional<Bytes> app_data, const std::optional<crypto::X25519PublicKey>& ratchet,
    double now, const std::optional<Bytes>& request_tag, std::uint64_t wire_time) {
  // These checks come before the cache is touched, so a refused call changes nothing.
  if (!valid_clock(now) || wire_time >= kWireTimeLimit) {
    return std::unexpected(DestinationError(DestinationError::InvalidAnnounceTime{now}));
  }
  if (type_ != DestinationType::Single) return std::unexpected(DestinationError(DestinationError::NotSingle{}));
  if (direction_ != Direction::Inbound) return std::unexpected(DestinationError(DestinationError::NotInbound{}));
  drop_expired(now);
  if (request_tag) {
    if (auto it = cache_.find(*request_tag); it != cache_.end()) {
      // A hit returns the stored bytes unchanged: the app data, ratchet and wire time of this call
      // are ignored. The ratchet flag must come from the entry too, because it describes those
      // bytes and not the current argument.
      return AnnounceBuilt{it->second.announce_data, it->second.has_ratchet};
    }
  }
  // Defaults apply only when the caller gave no app data; a present but empty value counts as
  // given and is kept.
  if (!app_data && default_app_data_) {
    if (const auto* fixed = std::get_if<Bytes>(&*default_app_data_)) {
      app_data = *fixed;
    } else if (const auto& fn = std::get<1>(*default_app_data_)) {
      // Flattens the nested optional: a callback that throws and one that returns none both lead
      // to an announce without app data.
      app_data = guarded("default_app_data", [&] { return fn(); }).value_or(std::nullopt);
    }
  }
  const RandomHash random_hash = announce::make_random_hash(wire_time);
  const PublicKeyBytes public_key = identity.get_public_key();
  Bytes signed_data;
  // The signature covers the destination hash, which is not a field of the announce data but
  // travels in the packet header. Any value changed between here and the packing below would no
  // longer match what was signed.
  announce::signed_data_into(hash_, public_key, name_hash_, random_hash, ratchet, app_data, signed_data);
  auto sig = identity.sign(signed_data);
  // Returns before the cache is written, so a failed signature leaves no entry for the tag.
  if (!sig) return std::unexpected(DestinationError(DestinationError::SigningUnavailable{}));

  // app_data may be moved only now, after it has been signed.
  AnnounceData a{public_key, name_hash_, random_hash, ratchet, *sig, std::move(app_data)};
  AnnounceBuilt built{a.pack(), ratchet.has_value()};
  if (request_tag) {
    // Full: the oldest entry makes room (the tag is not cached, or it would have been answered).
    if (cache_.size() >= kPathResponseCacheMax) {
      // The map is ordered by tag, not by age, so finding the oldest means scanning all entries.
      // With 512 cached, one leaves and the insert below brings the count back to 512.
      cache_.erase(std::ranges::min_element(cache_, {}, [](const auto& entry) { return entry.second.time; }));
    }
    // Stamped with now, not wire_time, because expiry is measured against now.
    cache_.insert_or_assign(*request_tag, PathResponseCache{built.announce_data, now, built.has_ratchet});
  }
  return built;
}

Bytes Destination::packet_with_header(ByteSpan announce_data, bool has_ratchet, bool path_response) const {
  wire::PacketHeader h;
  // Must agree with the announce data, since it tells the receiver whether a ratchet is among the
  // packed fields.
  h.context_flag = has_ratchet;
  h.transport_type = 0;
  // Can be fixed because create_announce_at refuses other types and is the one place that fills
  // the cache.
  h.destination_type = static_cast<std::uint8_t>(DestinationType::Single);
  h.packet_type = wire::PacketType::Announce;
  h.hops = 0;
  h.destination_hash = hash_.bytes;
  // The context lies outside the announce data, so the same cached bytes can be sent with either
  // value.
  h.context = path_response ? wire::PacketContext::PathResponse : wire::PacketContext::None;
  Bytes out = h.pack();
  out.insert(out.end(), announce_data.begin(), announce_data.end());
  return out;
}

std::expected<Bytes, DestinationError> Destination::announce_packet(const Identity& identity,
                                                                    std::optional<Bytes> app_data,
                                                                    const std::optional<crypto::X25519PublicKey>& ratchet,
                                                                    double now, bool path_response,
                                                                    const std::optional<Bytes>& request_tag) {
  // Bounding now here keeps the cast below defined and the wire time within 40 bits. The upper
  // limit is 2^40 - 1, so 1099511627775 passes and 1099511627775.5 is refused.
  if (!valid_clock(now) || now > kMaxAnnounceTime) {
    return std::unexpected(DestinationError(DestinationError::InvalidAnnounceTime{now}));
  }
  // The cast drops the fraction, so 1700000000.9 is sent as 1700000000, while the cache still gets
  // the full value of now.
  return announce_packet_at(identity, std::move(app_data), ratchet, now, path_response, request_tag,
                            static_cast<std::uint64_t>(now));
}

std::expected<Bytes, DestinationError> Destination::announce_packet_at(
    const Identity& identity, std::optional<Bytes> app_data, const std::optional<crypto::X25519PublicKey>& ratchet,
    double now, bool path_response, const std::optional<Bytes>& request_tag, std::uint64_t wire_time) {
  // Here the caller picks the wire time separately from now: the first goes into the announce, the
  // second drives the cache.
  auto built = create_announce_at(identity, std::move(app_data), ratchet, now, request_tag, wire_time);
  if (!built) return std::unexpected(built.error());
  return packet_with_header(built->announce_data, built->has_ratchet, path_response);
}

std::expected<std::optional<Bytes>, DestinationError> Destination::cached_path_response_packet(const Bytes& request_tag,
                                                                                               double now) {
  // Answers from the cache alone, without signing, which is why no identity is needed. An invalid
  // clock is an error, whereas an unknown or expired tag is a success holding no packet, telling
  // the caller to build a new announce.
  if (!valid_clock(now)) return std::unexpected(DestinationError(DestinationError::InvalidAnnounceTime{now}));
  drop_expired(now);
  auto it = cache_.find(request_tag);
  if (it == cache_.end()) return std::optional<Bytes>();
  // Only the announce data is cached; the header is built anew and marked as a path response.
  return std::optional<Bytes>(packet_with_header(it->second.announce_data, it->second.has_ratchet, true));
}

}  // namespace cvn::identity
