// Link creation, handshake completion, lifecycle, identification and packet proofs.
#include "cvn/link/link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cvn/platform/log.hpp"
#include "cvn/wire/link_signalling.hpp"

namespace cvn::link {

namespace log = platform::log;
namespace msgpack = platform::msgpack;
using platform::Duration;
using platform::Instant;

namespace {

// Runs one link from handshake to close as a state machine. new_initiator builds the request,
// new_responder answers it with a signed proof and derived keys, validate_proof makes the
// initiator Active and returns the encrypted RTT packet, and receive_rtt_packet uses that packet
// to make the responder Active. Afterwards tick() reports due keepalives and moves a silent link
// to Stale and then Closed, while record_inbound() brings a stale one back. Payloads are returned
// for the caller to send, so the caller must also report traffic through the record functions, or
// the timing goes wrong.
constexpr Duration kHopTimeout = std::chrono::seconds(6);
// Added on the responder side only: over 2 hops the initiator waits 12 s and the responder 372 s.
constexpr Duration kResponderExtraTimeout = std::chrono::seconds(360);
constexpr std::size_t kLinkNestingBound = 1024;

// Zero hops count as one, so the timeout is at least 6 s; 3 hops give 18 s.
Duration establishment_timeout_for(std::uint8_t hops) {
  return kHopTimeout * std::max<int>(hops, 1);
}

// Seconds to a duration rounded to the nearest nanosecond; nullopt when not representable.
std::optional<Duration> rounded_duration(double seconds) {
  // NaN needs its own test because it compares false with everything and would slip past the sign
  // check.
  if (std::isnan(seconds) || seconds < 0.0) return std::nullopt;
  const double ns = std::round(seconds * 1e9);
  // Casting an out-of-range double to an integer is undefined, so the range is tested before the
  // cast. With a 64-bit count the maximum rounds up to 2^63 as a double, which is why equality is
  // refused too. Infinity also ends here.
  if (ns >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return std::nullopt;
  return Duration(static_cast<Duration::rep>(ns));
}

// A MessagePack number of any width as seconds.
std::optional<double> number_as_f64(const msgpack::Value& v) {
  // Integers are accepted beside floats, so a peer that encodes one second as the integer 1 is
  // read as 1.0.
  if (auto f = v.as_f64()) return *f;
  if (auto u = v.as_u64()) return static_cast<double>(*u);
  if (auto i = v.as_i64()) return static_cast<double>(*i);
  return std::nullopt;
}

std::array<std::uint8_t, 3> default_signalling() {
  return wire::link_signalling::encode(wire::kDefaultLinkMtu, wire::kDefaultLinkMode);
}

}  // namespace

std::string_view to_string(LinkState state) {
  switch (state) {
    case LinkState::Pending: return "Pending";
    case LinkState::Handshake: return "Handshake";
    case LinkState::Active: return "Active";
    case LinkState::Stale: return "Stale";
    case LinkState::Closed: return "Closed";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "Closed";
}

std::string_view to_string(CloseReason reason) {
  switch (reason) {
    case CloseReason::Timeout: return "Timeout";
    case CloseReason::InitiatorClosed: return "InitiatorClosed";
    case CloseReason::DestinationClosed: return "DestinationClosed";
  }
  return "Timeout";
}

std::string LinkProofError::message() const {
  struct Visitor {
    std::string operator()(const InvalidState& e) const {
      return "invalid link state: " + std::string(to_string(e.state));
    }
    std::string operator()(const NotResponder&) const { return "not a responder link"; }
    std::string operator()(const MissingSigningKey&) const { return "missing signing key"; }
    std::string operator()(const PeerKeyUnavailable&) const { return "peer key unavailable"; }
    std::string operator()(const InvalidProofLength&) const { return "invalid proof length"; }
    std::string operator()(const PacketHashMismatch&) const { return "packet hash mismatch"; }
    std::string operator()(const InvalidSignature&) const { return "invalid signature"; }
  };
  return std::visit(Visitor{}, v_);
}

std::optional<Duration> peer_reported_rtt(double seconds) {
  if (std::isnan(seconds) || seconds < 0.0) return std::nullopt;
  // The cap comes before the conversion, so 1000 s and even infinity become 720 s instead of
  // failing as unrepresentable.
  return rounded_duration(std::min(seconds, 720.0));
}

// An initiator starts Pending because it still waits for the proof. A responder starts in
// Handshake: new_responder_inner has already derived its keys and lacks only the RTT packet. The
// creation time set here is the start point for both the establishment timeout and the RTT
// measurement.
Link::Link(bool initiator, const wire::LinkId& id, const wire::DestHash& destination, EphemeralKeys keys,
           const platform::Clock& clock)
    : clock_(&clock),
      state_(initiator ? LinkState::Pending : LinkState::Handshake),
      initiator_(initiator),
      link_id_(id),
      destination_hash_(destination),
      ephemeral_(std::move(keys)),
      created_(clock.now()),
      keepalive_(initiator, clock) {}

// --- creation -------------------------------------------------------------------------------------

Link Link::new_initiator(const wire::DestHash& destination, std::uint8_t hops, const platform::Clock& clock) {
  const log::Span span(log::Level::Debug, "link.handshake",
                       {log::Field::hex("destination_hash", destination.span()), {"role", "initiator"},
                        {"hops", hops}});
  auto keys = EphemeralKeys::generate();
  Bytes request;
  request.reserve(kLinkRequestSize);
  request.insert(request.end(), keys.x25519_public.begin(), keys.x25519_public.end());
  request.insert(request.end(), keys.ed25519_public.begin(), keys.ed25519_public.end());
  const auto trailer = default_signalling();
  request.insert(request.end(), trailer.begin(), trailer.end());

  // The id is hashed from the finished request bytes, the same bytes the responder hashes on
  // arrival.
  Link link(true, compute_link_id(destination, request), destination, std::move(keys), clock);
  link.establishment_timeout_ = establishment_timeout_for(hops);
  link.initiator_hops_ = hops;
  // The size must be read before the request is moved away on the next line. The 67 request bytes
  // counted here are later joined by those of the proof.
  link.establishment_cost_ = request.size();
  link.handshake_payload_ = std::move(request);
  return link;
}

std::expected<Link, HandshakeError> Link::new_responder(ByteSpan request, const crypto::Ed25519PrivateKey& key,
                                                        const wire::DestHash& destination, std::uint8_t hops,
                                                        const platform::Clock& clock) {
  // The lambda holds the key by reference, which is enough because the signer is used only during
  // this call and is not stored in the link.
  const Signer signer = [&key](ByteSpan data) -> std::optional<crypto::Ed25519Signature> { return key.sign(data); };
  // The seed is passed on so that the link can keep a signing key of its own for later packet
  // proofs.
  return new_responder_inner(request, key.public_key().to_bytes(), destination, hops, key.seed(), signer, clock);
}

std::expected<Link, HandshakeError> Link::new_responder_inner(
    ByteSpan request, const std::array<std::uint8_t, 32>& destination_key, const wire::DestHash& destination,
    std::uint8_t hops, std::optional<std::span<const std::uint8_t, 32>> private_seed, const Signer& signer,
    const platform::Clock& clock) {
  const log::Span span(log::Level::Debug, "link.handshake",
                       {log::Field::hex("destination_hash", destination.span()), {"role", "responder"},
                        {"hops", hops}});
  auto data = LinkRequestData::unpack(request);
  if (!data) return std::unexpected(data.error());
  // Computed from the raw request rather than the parsed fields, so it matches what the initiator
  // hashed.
  const wire::LinkId id = compute_link_id(destination, request);
  // Key derivation could also handle mode 0, but a responder accepts the default mode alone.
  if (data->mode != wire::kDefaultLinkMode) {
    return std::unexpected<HandshakeError>(HandshakeError::UnsupportedMode{data->mode});
  }
  // A signalled 0 is let through as unspecified, while any other value must lie between the
  // default and the maximum; 499 is refused.
  if (data->mtu != 0 && (data->mtu < wire::kDefaultLinkMtu || data->mtu > wire::kMaxLinkMtu)) {
    return std::unexpected<HandshakeError>(
        HandshakeError::Signalling{wire::LinkSignallingError(wire::LinkSignallingError::InvalidMtu{data->mtu})});
  }

  // Key generation and agreement wait until the request has passed its checks, so a malformed
  // request costs neither.
  auto keys = EphemeralKeys::generate();
  auto link_keys = perform_handshake(keys.x25519, data->x25519_public, id, wire::kDefaultLinkMode);
  if (!link_keys) return std::unexpected<HandshakeError>(HandshakeError::KeyDerivation{link_keys.error()});

  // These bytes are signed below and must equal the trailer that pack() writes into the proof,
  // because the initiator verifies over the trailer it receives.
  const auto trailer = default_signalling();
  Bytes signed_data;
  // Link id 16, ephemeral key 32, destination key 32 and trailer 3 make 83 bytes. validate_proof
  // rebuilds the same sequence, so a change of order here has to be made there too.
  signed_data.reserve(83);
  signed_data.insert(signed_data.end(), id.bytes.begin(), id.bytes.end());
  signed_data.insert(signed_data.end(), keys.x25519_public.begin(), keys.x25519_public.end());
  signed_data.insert(signed_data.end(), destination_key.begin(), destination_key.end());
  signed_data.insert(signed_data.end(), trailer.begin(), trailer.end());
  std::optional<crypto::Ed25519Signature> signature;
  // An empty signer, one that throws and one that returns nothing all end in InvalidSignature; no
  // exception from the signer leaves this function.
  if (signer) {
    try {
      signature = signer(signed_data);
    } catch (...) {
      signature.reset();
    }
  }
  if (!signature) return std::unexpected<HandshakeError>(HandshakeError::InvalidSignature{});

  LinkProofData proof{*signature, keys.x25519_public, wire::kDefaultLinkMtu, wire::kDefaultLinkMode};
  const auto packed = LinkProofData::pack(proof);

  // The link is created after the last step that can refuse the request, and after the proof has
  // copied the public key out of the keys moved here.
  Link link(false, id, destination, std::move(keys), clock);
  link.keys_ = std::move(*link_keys);
  link.peer_x25519_ = data->x25519_public;
  // This is the initiator's ephemeral signing key from the request, against which its packet
  // proofs are checked later.
  link.peer_ed25519_ = data->ed25519_public;
  link.establishment_timeout_ = establishment_timeout_for(hops) + kResponderExtraTimeout;
  link.establishment_cost_ = request.size() + packed.size();
  link.handshake_payload_.assign(packed.begin(), packed.end());
  // Without a seed the link holds no signing key, and packet proofs have to go through
  // prove_responder_packet_with and an outside signer.
  if (private_seed) link.local_signing_key_ = crypto::Ed25519PrivateKey::from_bytes(*private_seed);
  return link;
}

// --- handshake completion -------------------------------------------------------------------------

std::expected<Bytes, HandshakeError> Link::validate_proof(ByteSpan proof, const crypto::Ed25519PublicKey& destination_key,
                                                          const std::array<std::uint8_t, 32>& destination_key_bytes) {
  auto refused = [] { return std::unexpected<HandshakeError>(HandshakeError::InvalidSignature{}); };
  // A second proof is refused here, since the first valid one has already moved the link out of
  // Pending.
  if (!initiator_ || state_ != LinkState::Pending) return refused();

  auto signalling = wire::link_signalling::parse_proof_signalling(proof);
  if (!signalling) return std::unexpected<HandshakeError>(HandshakeError::Signalling{signalling.error()});
  if (signalling->mode != mode_) return refused();
  const std::uint32_t mtu = signalling->mtu;  // a signalled 0 is read as 500 here
  // The responder may lower the MTU but not raise it above what this end supports.
  if (mtu > own_mtu_) {
    return std::unexpected<HandshakeError>(HandshakeError::Signalling{wire::LinkSignallingError(wire::LinkSignallingError::InvalidMtu{mtu})});
  }
  // The first test stops the unsigned subtraction from wrapping. The second needs room for at
  // least one 16-byte block after 68 bytes of overhead: 83 leaves 15 and is refused, 84 leaves
  // exactly 16.
  if (mtu < 68 || (mtu - 68) / 16 * 16 == 0) {
    return std::unexpected<HandshakeError>(HandshakeError::Signalling{wire::LinkSignallingError(wire::LinkSignallingError::MduUnavailable{})});
  }

  auto data = LinkProofData::unpack(proof);
  if (!data) return std::unexpected(data.error());
  if (!ephemeral_) return refused();

  Bytes signed_data;
  signed_data.reserve(83);
  signed_data.insert(signed_data.end(), link_id_.bytes.begin(), link_id_.bytes.end());
  signed_data.insert(signed_data.end(), data->x25519_public.begin(), data->x25519_public.end());
  signed_data.insert(signed_data.end(), destination_key_bytes.begin(), destination_key_bytes.end());
  // The trailer is taken from the proof as received, so a 96-byte proof adds nothing and the
  // signature covers 80 bytes instead of 83. unpack() has already guaranteed that the offset is in
  // range.
  signed_data.insert(signed_data.end(), proof.begin() + kLinkProofBaseSize, proof.end());
  // The signature ties the ephemeral key to the destination key and this link id; no key is
  // derived from a peer value that fails it.
  if (!destination_key.verify(signed_data, data->signature)) return refused();

  auto keys = LinkKeys::derive(ephemeral_->x25519, data->x25519_public, link_id_, mode_);
  if (!keys) return std::unexpected<HandshakeError>(HandshakeError::KeyDerivation{keys.error()});

  const Instant now = clock_->now();
  // Measured from the creation of the link, so any delay before the request was sent counts as
  // part of the RTT.
  const Duration rtt = platform::saturating_since(now, created_);
  const Bytes rtt_plain = msgpack::Writer().f64(platform::duration_as_secs_f64(rtt)).take();
  // Encrypted with the local keys before any member is touched, so a failure here still leaves the
  // link Pending.
  auto rtt_packet = link_encrypt(*keys, rtt_plain);
  if (!rtt_packet) return refused();

  // Nothing below can refuse the proof any more, so the members change together. The cost stops at
  // the maximum instead of wrapping.
  establishment_cost_ = establishment_cost_ > std::numeric_limits<std::uint64_t>::max() - proof.size()
                            ? std::numeric_limits<std::uint64_t>::max()
                            : establishment_cost_ + proof.size();
  peer_x25519_ = data->x25519_public;
  // The responder signs packet proofs with the destination key, not with an ephemeral one, so that
  // is the key to remember.
  peer_ed25519_ = destination_key_bytes;
  keys_ = std::move(*keys);
  link_mtu_ = mtu;
  mdu_ = link_mdu(mtu);
  rtt_ = rtt;
  state_ = LinkState::Active;
  activated_ = now;
  keepalive_.activated = now;
  keepalive_.update_from_rtt(rtt);
  // A zero RTT would divide by zero, so the rate is left as it was.
  if (rtt > Duration::zero()) {
    establishment_rate_ = static_cast<double>(establishment_cost_) / platform::duration_as_secs_f64(rtt);
  }
  log::debug("link state -> Active (initiator)",
             {log::Field::hex("link_id", link_id_.span()),
              {"rtt_ms", std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count()}});
  // The caller must send this packet: the responder stays in Handshake until it arrives.
  return std::move(*rtt_packet);
}

std::expected<void, HandshakeError> Link::receive_rtt_packet(ByteSpan token) {
  auto refused = [] { return std::unexpected<HandshakeError>(HandshakeError::InvalidSignature{}); };
  // A repeated RTT packet is refused here, because the first one has made the link Active.
  if (initiator_ || state_ != LinkState::Handshake) return refused();
  if (link_mtu_ != 0 && (link_mtu_ < wire::kDefaultLinkMtu || link_mtu_ > wire::kMaxLinkMtu)) {
    return std::unexpected<HandshakeError>(
        HandshakeError::Signalling{wire::LinkSignallingError(wire::LinkSignallingError::InvalidMtu{link_mtu_})});
  }
  // An MTU of 0 is sized as the default. The value is kept aside and stored only once the token
  // has decrypted.
  const std::size_t new_mdu = link_mtu_ == 0 ? link_mdu(wire::kDefaultLinkMtu) : link_mdu(link_mtu_);
  establishment_cost_ = establishment_cost_ > std::numeric_limits<std::uint64_t>::max() - token.size()
                            ? std::numeric_limits<std::uint64_t>::max()
                            : establishment_cost_ + token.size();
  if (!keys_) return refused();
  // Successful decryption shows that the sender derived the same keys, which is what completes the
  // handshake for the responder.
  auto plain = link_decrypt(*keys_, token);
  if (!plain) return refused();

  const Instant now = clock_->now();
  auto decoded = msgpack::decode_prefix(*plain, {plain->size(), kLinkNestingBound});
  if (decoded) {
    if (auto secs = number_as_f64(decoded->value)) {
      const Duration measured = platform::saturating_since(now, created_);
      const auto reported = peer_reported_rtt(*secs);
      // The larger value wins: 0.3 s measured against 0.5 s reported gives 0.5 s. A negative or
      // NaN report falls back to the measurement.
      rtt_ = reported ? std::max(measured, *reported) : measured;
      keepalive_.update_from_rtt(*rtt_);
    }
  }
  // Also reached when the payload holds no readable number; the link then becomes Active with its
  // RTT and keepalive interval unchanged.
  state_ = LinkState::Active;
  activated_ = now;
  keepalive_.activated = now;
  mdu_ = new_mdu;
  log::debug("link state -> Active (responder)", {log::Field::hex("link_id", link_id_.span())});
  if (rtt_ && *rtt_ > Duration::zero() && establishment_cost_ != 0) {
    establishment_rate_ = static_cast<double>(establishment_cost_) / platform::duration_as_secs_f64(*rtt_);
  }
  return {};
}

std::expected<Bytes, LinkCryptoError> Link::encrypt(ByteSpan plaintext) const {
  // Keys are absent before the handshake has derived them and again after close(), so both cases
  // fail like a cryptographic error.
  if (!keys_) return std::unexpected(LinkCryptoError::EncryptionFailed);
  return link_encrypt(*keys_, plaintext);
}

std::expected<Bytes, LinkCryptoError> Link::decrypt(ByteSpan token) const {
  if (!keys_) return std::unexpected(LinkCryptoError::DecryptionFailed);
  return link_decrypt(*keys_, token);
}

std::optional<LinkKeys> Link::session_keys() const {
  if (!keys_) return std::nullopt;
  // The caller receives its own copy, which close() does not wipe; whoever holds it decides how
  // long those keys live.
  return keys_->clone();
}

// --- lifecycle ------------------------------------------------------------------------------------

LinkTickOutcome Link::tick() {
  const log::Span span(log::Level::Trace, "link.tick",
                       {log::Field::hex("link_id", link_id_.span()), {"state", to_string(state_)}});
  const Instant now = clock_->now();
  // Receipts that time out leave the list before their failure callbacks run: a callback may use
  // the link (a retry starts a new request), which must not change the list under this walk.
  std::vector<RequestReceipt> due;
  for (auto it = pending_requests_.begin(); it != pending_requests_.end();) {
    if (it->status == RequestStatus::Sent && platform::saturating_since(now, it->sent) >= it->timeout) {
      // The receipt is moved out before its slot is erased, and erase() supplies the iterator for
      // the next step.
      due.push_back(std::move(*it));
      it = pending_requests_.erase(it);
    } else {
      ++it;
    }
  }
  // Finished requests are dropped here without a callback, as they are no longer waiting for
  // anything.
  std::erase_if(pending_requests_, [](const RequestReceipt& r) {
    return r.status == RequestStatus::Failed || r.status == RequestStatus::Ready;
  });
  for (auto& receipt : due) receipt.check_timeout();

  // The state is read after the callbacks, so a callback that closed the link leads to the Closed
  // case and not to a keepalive.
  switch (state_) {
    case LinkState::Active: {
      // A due keepalive takes this tick, and the staleness test waits for a later one. Since the
      // send time is noted at once, the next tick within the interval gets past this branch.
      if (keepalive_.should_send_keepalive_at(now)) {
        keepalive_.last_keepalive_sent = now;
        return LinkTickOutcome::KeepaliveDue{};
      }
      // Silence counts from the latest of activity, proof and activation, so a link activated long
      // after its creation is not stale at once. With an RTT of 0.1 s the limit is about 41 s.
      Instant reference = keepalive_.last_activity;
      if (keepalive_.last_proof) reference = std::max(reference, *keepalive_.last_proof);
      if (keepalive_.activated) reference = std::max(reference, *keepalive_.activated);
      if (platform::saturating_since(now, reference) >= keepalive_.stale_time) {
        state_ = LinkState::Stale;
        stale_since_ = now;
        span.debug("link state -> Stale", {log::Field::hex("link_id", link_id_.span())});
        return LinkTickOutcome::BecameStale{};
      }
      return LinkTickOutcome::Nothing{};
    }
    case LinkState::Stale: {
      // The grace period is four RTTs plus 5 s: an RTT of 0.5 s gives 7 s, and an unknown one is
      // taken as 1 s and gives 9 s.
      const Duration deadline = platform::saturating_add(
          platform::saturating_mul(rtt_.value_or(std::chrono::seconds(1)), 4), std::chrono::seconds(5));
      if (stale_since_ && platform::saturating_since(now, *stale_since_) >= deadline) {
        Bytes payload;
        // The closing token has to be made before close() drops the keys. If it cannot be made,
        // the link still closes and the payload is empty.
        if (keys_) {
          if (auto token = link_encrypt(*keys_, link_id_.span())) payload = std::move(*token);
        }
        close(CloseReason::Timeout);
        return LinkTickOutcome::StaleClosed{std::move(payload)};
      }
      return LinkTickOutcome::Nothing{};
    }
    case LinkState::Closed:
      return LinkTickOutcome::Nothing{};
    case LinkState::Pending:
    case LinkState::Handshake:
      // Both unfinished states share one deadline, counted from creation; the constructor
      // functions set its length by role and hop count.
      if (platform::saturating_since(now, created_) > establishment_timeout_) {
        close(CloseReason::Timeout);
        return LinkTickOutcome::EstablishmentTimedOut{};
      }
      return LinkTickOutcome::Nothing{};
  }
  return LinkTickOutcome::Nothing{};
}

void Link::close(CloseReason reason) {
  // A close from a failure callback of this same close: the link is closed already.
  if (closing_) return;
  log::debug("link state -> Closed", {log::Field::hex("link_id", link_id_.span()), {"reason", to_string(reason)}});
  close_reason_ = reason;
  // The link is closed and its keys gone before any failure callback runs, so a callback that
  // retries is refused instead of encrypting with dying keys and leaving a receipt nobody fails.
  state_ = LinkState::Closed;
  ephemeral_.reset();
  keys_.reset();
  peer_x25519_.reset();
  peer_ed25519_.reset();
  local_signing_key_.reset();
  // Set only while the failure callbacks run, so a nested close() returns early and cannot replace
  // the reason or fail the requests twice.
  closing_ = true;
  fail_waiting_requests();
  closing_ = false;
}

void Link::mark_closed(CloseReason reason) {
  // Keeps the first close reason, which a direct close() on a closed link would overwrite.
  if (state_ != LinkState::Closed) close(reason);
}

std::optional<Bytes> Link::teardown(CloseReason reason) {
  if (state_ == LinkState::Closed) return std::nullopt;
  // Stays empty when the link has no keys yet, so the caller gets nullopt both for a closed link
  // and for one with nothing to send.
  std::optional<Bytes> payload;
  if (keys_) {
    if (auto token = link_encrypt(*keys_, link_id_.span())) payload = std::move(*token);
  }
  close(reason);
  return payload;
}

bool Link::receive_teardown(ByteSpan token) {
  // Since close() drops the keys, a repeated teardown stops here and returns false.
  if (!keys_) return false;
  auto plain = link_decrypt(*keys_, token);
  // The plaintext must begin with this link's id; the length test keeps the comparison in range,
  // and bytes after the id are ignored.
  if (!plain || plain->size() < link_id_.bytes.size()) return false;
  if (!std::equal(link_id_.bytes.begin(), link_id_.bytes.end(), plain->begin())) return false;
  close(CloseReason::DestinationClosed);
  return true;
}

// --- identification -------------------------------------------------------------------------------

std::expected<Bytes, LinkCryptoError> Link::identify(const IdentityPublicKey& identity_public,
                                                     const crypto::Ed25519PrivateKey& identity_key) {
  if (!initiator_ || state_ != LinkState::Active || !keys_) return std::unexpected(LinkCryptoError::EncryptionFailed);
  // The link id is signed but not sent. The responder puts in its own, so an identification
  // recorded on one link does not verify on another.
  Bytes signed_data(link_id_.bytes.begin(), link_id_.bytes.end());
  signed_data.insert(signed_data.end(), identity_public.begin(), identity_public.end());
  const auto signature = identity_key.sign(signed_data);
  Bytes plain(identity_public.begin(), identity_public.end());
  plain.insert(plain.end(), signature.begin(), signature.end());
  return link_encrypt(*keys_, plain);
}

std::expected<IdentityPublicKey, LinkCryptoError> Link::handle_identification(ByteSpan token) {
  auto refused = [] { return std::unexpected(LinkCryptoError::DecryptionFailed); };
  // A responder accepts identification from Handshake on, because its keys exist before the RTT
  // packet arrives.
  if (initiator_ || state_ == LinkState::Pending || state_ == LinkState::Closed || !keys_) return refused();
  auto plain = link_decrypt(*keys_, token);
  if (!plain || plain->size() != kIdentifySize) return refused();
  // Bytes 32 to 63 are the Ed25519 half of the identity key, and the signature follows from byte
  // 64.
  auto key = crypto::Ed25519PublicKey::from_bytes(ByteSpan(*plain).subspan(32, 32));
  if (!key) return refused();
  Bytes signed_data(link_id_.bytes.begin(), link_id_.bytes.end());
  signed_data.insert(signed_data.end(), plain->begin(), plain->begin() + 64);
  crypto::Ed25519Signature signature{};
  std::copy(plain->begin() + 64, plain->end(), signature.begin());
  if (!key->verify(signed_data, signature)) return refused();
  // The first identity stays for the life of the link: a later valid identification, even with
  // another key, returns the stored one.
  if (remote_identity_) return *remote_identity_;
  IdentityPublicKey identity{};
  std::copy_n(plain->begin(), identity.size(), identity.begin());
  remote_identity_ = identity;
  identified_ = true;
  return identity;
}

// --- packet proofs --------------------------------------------------------------------------------

std::expected<Bytes, LinkProofError> Link::prove_packet_with_local_signer(const PacketHashBytes& packet_hash) const {
  // A responder may prove packets before it is Active, whereas an initiator has to wait for
  // activation.
  const bool allowed = state_ == LinkState::Active || state_ == LinkState::Stale ||
                       (!initiator_ && state_ == LinkState::Handshake);
  if (!allowed) return std::unexpected<LinkProofError>(LinkProofError::InvalidState{state_});
  std::optional<crypto::Ed25519Signature> signature;
  // Each role signs with the key its peer has on record: the initiator with the ephemeral key from
  // its request, the responder with the destination key.
  if (initiator_) {
    if (ephemeral_) signature = ephemeral_->ed25519.sign(packet_hash);
  } else if (local_signing_key_) {
    signature = local_signing_key_->sign(packet_hash);
  }
  return encode_packet_proof(packet_hash, signature);
}

std::expected<Bytes, LinkProofError> Link::prove_responder_packet_with(const PacketHashBytes& packet_hash,
                                                                      const Signer& signer) const {
  if (initiator_) return std::unexpected<LinkProofError>(LinkProofError::NotResponder{});
  if (state_ != LinkState::Handshake && state_ != LinkState::Active && state_ != LinkState::Stale) {
    return std::unexpected<LinkProofError>(LinkProofError::InvalidState{state_});
  }
  std::optional<crypto::Ed25519Signature> signature;
  // A throwing or empty signer leaves the signature unset, which encode_packet_proof turns into
  // MissingSigningKey.
  if (signer) {
    try {
      signature = signer(packet_hash);
    } catch (...) {
      signature.reset();
    }
  }
  return encode_packet_proof(packet_hash, signature);
}

std::expected<Bytes, LinkProofError> Link::encode_packet_proof(
    const PacketHashBytes& packet_hash, const std::optional<crypto::Ed25519Signature>& signature) const {
  // The state is tested again after the signer has run, so a signer that closes the link yields no
  // proof.
  const bool allowed = state_ == LinkState::Active || state_ == LinkState::Stale ||
                       (!initiator_ && state_ == LinkState::Handshake);
  if (!allowed) return std::unexpected<LinkProofError>(LinkProofError::InvalidState{state_});
  if (!signature) return std::unexpected<LinkProofError>(LinkProofError::MissingSigningKey{});
  // The proof is the 32-byte hash followed by the 64-byte signature; validate_peer_packet_proof
  // splits it at the same offset.
  Bytes proof(packet_hash.begin(), packet_hash.end());
  proof.insert(proof.end(), signature->begin(), signature->end());
  return proof;
}

std::expected<void, LinkProofError> Link::validate_peer_packet_proof(const PacketHashBytes& expected,
                                                                     ByteSpan proof) const {
  // The length must be settled first, because the comparison and the copies below read at fixed
  // offsets.
  if (proof.size() != kPacketProofSize) return std::unexpected<LinkProofError>(LinkProofError::InvalidProofLength{});
  if (!std::equal(expected.begin(), expected.end(), proof.begin())) {
    return std::unexpected<LinkProofError>(LinkProofError::PacketHashMismatch{});
  }
  // The peer key is unknown to an initiator before validate_proof, and close() removes it again.
  if (!peer_ed25519_) return std::unexpected<LinkProofError>(LinkProofError::PeerKeyUnavailable{});
  auto key = crypto::Ed25519PublicKey::from_bytes(*peer_ed25519_);
  if (!key) return std::unexpected<LinkProofError>(LinkProofError::PeerKeyUnavailable{});
  crypto::Ed25519Signature signature{};
  std::copy(proof.begin() + 32, proof.end(), signature.begin());
  // A key that is no usable point refuses every signature here.
  if (!key->verify(ByteSpan(proof).first(32), signature)) {
    return std::unexpected<LinkProofError>(LinkProofError::InvalidSignature{});
  }
  return {};
}

bool Link::validate_packet_proof(const PacketHashBytes& expected, ByteSpan proof) const {
  return validate_peer_packet_proof(expected, proof).has_value();
}

Duration Link::packet_proof_timeout() const {
  // An unknown RTT counts as 500 ms and gives 3 s. The 5 ms floor matters for RTTs under about
  // 0.83 ms.
  const Duration rtt = rtt_.value_or(std::chrono::milliseconds(500));
  const Duration t = platform::saturating_mul(rtt, 6);
  return std::max<Duration>(t, std::chrono::milliseconds(5));
}

bool Link::try_extend_establishment_timeout(double seconds) {
  auto extra = rounded_duration(seconds);
  // True means the timeout was not extended, false that it was. NaN, negative and oversized values
  // are reported this way.
  if (!extra) return true;
  Duration::rep sum = 0;
  if (__builtin_add_overflow(establishment_timeout_.count(), extra->count(), &sum)) return true;
  Duration::rep deadline = 0;
  // The sum must also fit when added to the creation time, so that the deadline itself is
  // representable. The timeout is stored after both tests: 18 s extended by 30 s becomes 48 s.
  if (__builtin_add_overflow(created_.time_since_epoch().count(), sum, &deadline)) return true;
  establishment_timeout_ = Duration(sum);
  return false;
}

// --- counters -------------------------------------------------------------------------------------

void Link::record_inbound() {
  keepalive_.last_activity = clock_->now();
  // Any recorded inbound packet revives a stale link; clearing the stale time lets a later silence
  // start a fresh grace period.
  if (state_ == LinkState::Stale) {
    state_ = LinkState::Active;
    stale_since_.reset();
  }
}

void Link::record_rx(std::uint64_t bytes) {
  rx_bytes_ += bytes;
  rx_packets_ += 1;
}

void Link::record_tx(std::uint64_t bytes) {
  tx_bytes_ += bytes;
  tx_packets_ += 1;
  // The keepalive timing reads this instant, so a send that is not recorded makes the link look
  // silent.
  keepalive_.last_outbound = clock_->now();
}

void Link::record_tx_keepalive(std::uint64_t bytes) {
  record_tx(bytes);
  // Copies the instant that record_tx has just set, so both times agree exactly.
  keepalive_.last_keepalive_sent = keepalive_.last_outbound;
}

bool Link::should_respond_to_keepalive() const {
  if (initiator_) return false;
  if (!keepalive_.last_outbound) return true;
  // A responder answers only if it has itself been silent for a full interval, as other recent
  // traffic already shows it is alive. The plain interval is used, without jitter.
  return platform::saturating_since(clock_->now(), *keepalive_.last_outbound) >= keepalive_.interval;
}

Duration Link::no_data_for() const { return platform::saturating_since(clock_->now(), keepalive_.last_data); }

Duration Link::no_outbound_for() const {
  // A link that has sent nothing counts as silent for the longest possible time, so it passes any
  // threshold.
  if (!keepalive_.last_outbound) return platform::max_duration();
  return platform::saturating_since(clock_->now(), *keepalive_.last_outbound);
}

void Link::track_incoming_resource(const ResourceHash& hash) { incoming_resources_.push_back(hash); }
void Link::track_outgoing_resource(const ResourceHash& hash) { outgoing_resources_.push_back(hash); }
void Link::untrack_resource(const ResourceHash& hash) {
  // Removes every equal entry from both lists, so the caller need not know the direction; an
  // unknown hash changes nothing.
  std::erase(incoming_resources_, hash);
  std::erase(outgoing_resources_, hash);
}

}  // namespace cvn::link
