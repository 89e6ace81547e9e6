// An encrypted point-to-point link as a state machine with no I/O: handshake, keepalive, stale
// detection, close, identification, packet proofs and requests. Owned by the link engine or the
// message layer, which sends the payloads returned here and feeds received payloads back in.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/link/encryption.hpp"
#include "cvn/link/handshake.hpp"
#include "cvn/link/keepalive.hpp"
#include "cvn/link/key_derivation.hpp"
#include "cvn/link/request.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/msgpack.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::link {

// Requests can only be built in Active: prepare_request and prepare_request_value refuse in every
// other state, Stale included, and register nothing.
enum class LinkState : std::uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };
enum class CloseReason : std::uint8_t { Timeout = 0, InitiatorClosed = 1, DestinationClosed = 2 };

std::string_view to_string(LinkState state);
std::string_view to_string(CloseReason reason);

// What a tick asks the owner to do; `code()` is the number the owner sees (0-4).
class LinkTickOutcome {
 public:
  struct Nothing {};
  struct KeepaliveDue {};
  struct BecameStale {};
  // Closed after the stale deadline; the owner sends the close payload (possibly empty).
  struct StaleClosed {
    Bytes close_payload;
  };
  struct EstablishmentTimedOut {};
  using Variant = std::variant<Nothing, KeepaliveDue, BecameStale, StaleClosed, EstablishmentTimedOut>;

  // Lets a function that returns LinkTickOutcome return an alternative such as BecameStale{}
  // directly. The constraint takes this constructor out of overload resolution for a type from
  // which no Variant can be built.
  template <class T>
    requires std::constructible_from<Variant, T>
  LinkTickOutcome(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  // The number is the position of the alternative in Variant, so the order of that list is part of
  // the interface: Nothing gives 0, BecameStale 2 and EstablishmentTimedOut 4. A new alternative
  // put anywhere but at the end shifts the codes after it.
  std::uint8_t code() const { return static_cast<std::uint8_t>(v_.index()); }
  // Gives nullptr when another alternative is held, so a caller can test and read in one step. The
  // pointer leads into this outcome and must not be kept after the outcome is gone.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_;
};

class LinkProofError {
 public:
  struct InvalidState {
    LinkState state;
  };
  struct NotResponder {};
  struct MissingSigningKey {};
  struct PeerKeyUnavailable {};
  struct InvalidProofLength {};
  struct PacketHashMismatch {};
  struct InvalidSignature {};
  using Variant = std::variant<InvalidState, NotResponder, MissingSigningKey, PeerKeyUnavailable,
                               InvalidProofLength, PacketHashMismatch, InvalidSignature>;

  // An alternative is first converted to Variant, so LinkProofError(NotResponder{}) compiles.
  // Returning a bare NotResponder{} as a LinkProofError does not, because that would take two
  // user-defined conversions in a row.
  LinkProofError(Variant v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  const Variant& variant() const { return v_; }
  // Tests only the kind of error. The state carried by InvalidState has to be read through
  // variant().
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;

 private:
  Variant v_;
};

using PacketHashBytes = std::array<std::uint8_t, 32>;
using ResourceHash = std::array<std::uint8_t, 32>;
using IdentityPublicKey = std::array<std::uint8_t, 64>;
// Signs for a destination whose key lives in its identity; nullopt is a refusal.
using Signer = std::function<std::optional<crypto::Ed25519Signature>(ByteSpan)>;

// 32 + 64: the length of a packet hash plus that of an Ed25519 signature, the two inputs of
// encode_packet_proof.
inline constexpr std::size_t kPacketProofSize = 96;
// 64 + 64: the length of an identity public key plus that of an Ed25519 signature.
inline constexpr std::size_t kIdentifySize = 128;

// The largest plaintext of one encrypted link packet for an MTU; 0 below 84, the smallest MTU
// that leaves room for one 16-byte block.
constexpr std::size_t link_mdu(std::uint32_t mtu) {
  // Takes 68 bytes off the MTU, rounds the rest down to whole 16-byte blocks and gives up one
  // byte. An MTU of 500 leaves 432, which is 27 blocks, so 431; 499 leaves 431, only 26 blocks, so
  // 415; 84 gives 15. Without the guard, 83 would give zero blocks and 0 - 1 would wrap to the
  // largest size_t; below 68 the unsigned subtraction itself would wrap.
  return mtu < 84 ? 0 : (static_cast<std::size_t>(mtu - 68) / 16) * 16 - 1;
}

// A peer's reported RTT in seconds: absent when negative or NaN, capped at 720 s.
std::optional<platform::Duration> peer_reported_rtt(double seconds);

// The class declares no lock, so the owner must not call into one link from several threads at
// once. Request callbacks run inside the call that settles the request, so the link can be
// re-entered from them; the methods that settle requests take the receipts out of the list first
// for that reason.
class Link {
 public:
  // The owner sends `handshake_payload()` (the 67-byte request) to the destination.
  static Link new_initiator(const wire::DestHash& destination, std::uint8_t hops,
                            const platform::Clock& clock = platform::system_clock());
  // The owner sends `handshake_payload()` (the 99-byte proof) in a proof packet.
  static std::expected<Link, HandshakeError> new_responder(ByteSpan request, const crypto::Ed25519PrivateKey& key,
                                                           const wire::DestHash& destination, std::uint8_t hops,
                                                           const platform::Clock& clock = platform::system_clock());
  // The same, signing the proof through `signer`; the local signing key is kept only when its seed
  // is given.
  static std::expected<Link, HandshakeError> new_responder_inner(
      ByteSpan request, const std::array<std::uint8_t, 32>& destination_key, const wire::DestHash& destination,
      std::uint8_t hops, std::optional<std::span<const std::uint8_t, 32>> private_seed, const Signer& signer,
      const platform::Clock& clock = platform::system_clock());

  // Declaring the moves suppresses the implicit copies, so keys and receipts stay with one object.
  // Receipts are built from the link id and the clock, not from the Link itself, so moving a Link
  // does not leave them pointing at the old one.
  Link(Link&&) noexcept = default;
  Link& operator=(Link&&) noexcept = default;

  // --- handshake ---
  // Initiator: checks the proof, derives the keys, becomes Active; returns the encrypted RTT payload.
  std::expected<Bytes, HandshakeError> validate_proof(ByteSpan proof, const crypto::Ed25519PublicKey& destination_key,
                                                      const std::array<std::uint8_t, 32>& destination_key_bytes);
  // Responder: becomes Active on the initiator's RTT packet.
  std::expected<void, HandshakeError> receive_rtt_packet(ByteSpan token);

  // request() reports any failure here as EncryptionFailed and takes back the receipt it has just
  // registered. A caller of prepare_request has to encrypt the plaintext itself and, if that
  // fails, settle the receipt, for instance with fail_pending_request.
  std::expected<Bytes, LinkCryptoError> encrypt(ByteSpan plaintext) const;
  std::expected<Bytes, LinkCryptoError> decrypt(ByteSpan token) const;
  std::optional<LinkKeys> session_keys() const;

  // --- lifecycle ---
  LinkTickOutcome tick();
  void close(CloseReason reason);
  void mark_closed(CloseReason reason);
  std::optional<Bytes> teardown(CloseReason reason);
  bool receive_teardown(ByteSpan token);

  std::expected<Bytes, LinkCryptoError> identify(const IdentityPublicKey& identity_public,
                                                 const crypto::Ed25519PrivateKey& identity_key);
  std::expected<IdentityPublicKey, LinkCryptoError> handle_identification(ByteSpan token);

  std::expected<Bytes, LinkProofError> prove_packet_with_local_signer(const PacketHashBytes& packet_hash) const;
  std::expected<Bytes, LinkProofError> prove_responder_packet_with(const PacketHashBytes& packet_hash,
                                                                  const Signer& signer) const;
  // The signature has the same optional type that a Signer returns, so a signer's result, refusal
  // included, can be passed in without unwrapping it.
  std::expected<Bytes, LinkProofError> encode_packet_proof(
      const PacketHashBytes& packet_hash, const std::optional<crypto::Ed25519Signature>& signature) const;
  std::expected<void, LinkProofError> validate_peer_packet_proof(const PacketHashBytes& expected, ByteSpan proof) const;
  bool validate_packet_proof(const PacketHashBytes& expected, ByteSpan proof) const;
  platform::Duration packet_proof_timeout() const;
  // True when refused (the timeout is then unchanged).
  bool try_extend_establishment_timeout(double seconds);

  void record_inbound();
  // Adds one received packet of `bytes` bytes to the received counters.
  void record_rx(std::uint64_t bytes);
  void record_tx(std::uint64_t bytes);
  void record_tx_keepalive(std::uint64_t bytes);
  bool should_respond_to_keepalive() const;
  platform::Duration no_data_for() const;
  platform::Duration no_outbound_for() const;

  void track_incoming_resource(const ResourceHash& hash);
  void track_outgoing_resource(const ResourceHash& hash);
  void untrack_resource(const ResourceHash& hash);

  // --- requests and responses ---
  std::expected<std::pair<Bytes, RequestId>, LinkCryptoError> request(ByteSpan path, std::optional<ByteSpan> data,
                                                                      platform::Duration timeout);
  // Registers the receipt but returns the plaintext unencrypted, for a caller that does the
  // sending itself. The bytes must reach the peer unchanged, because the peer computes the request
  // id from them.
  std::expected<std::pair<Bytes, RequestId>, LinkCryptoError> prepare_request(ByteSpan path,
                                                                              std::optional<ByteSpan> data,
                                                                              platform::Duration timeout);
  // Differs from prepare_request in how the data is written: the value is encoded as it stands, so
  // there is no guess whether some bytes are already MessagePack.
  std::expected<std::pair<Bytes, RequestId>, LinkCryptoError> prepare_request_value(
      ByteSpan path, const platform::msgpack::Value& data, platform::Duration timeout);
  std::expected<ParsedRequest, LinkCryptoError> handle_request(ByteSpan token) const;
  // Static because it needs no keys or link state: it also serves a plaintext that was decrypted
  // or assembled elsewhere.
  static std::expected<ParsedRequest, LinkCryptoError> parse_request(ByteSpan plaintext);
  static std::expected<Bytes, LinkCryptoError> pack_response(const RequestId& request_id, ByteSpan response);
  std::expected<ParsedResponse, LinkCryptoError> handle_response(ByteSpan token);
  // The second half of handle_response, for a response that is already in plaintext. It both
  // settles the matching receipt and returns the parsed response.
  std::expected<ParsedResponse, LinkCryptoError> handle_response_plaintext(ByteSpan plaintext);
  static std::expected<ParsedResponse, LinkCryptoError> parse_response_plaintext(ByteSpan plaintext);
  // The result tells whether a receipt with this id was found, not whether a callback ran: the
  // receipt may have no callback set.
  bool deliver_response_data(const RequestId& request_id, Bytes data);
  bool fail_pending_request(const RequestId& request_id);
  // Call this before the response arrives if the peer will answer under another id; afterwards the
  // old id no longer finds this receipt.
  bool update_pending_request_id(const RequestId& old_id, const RequestId& new_id);
  bool mark_request_resource_sending(const RequestId& request_id);
  bool mark_request_resource_sent(const RequestId& request_id);
  // Sets the callbacks of the first receipt with that id; false when there is none.
  bool set_request_callbacks(const RequestId& request_id, RequestCallbacks callbacks);
  platform::Duration default_request_timeout() const;
  // The reference shows the live list. Registering or settling a request may move or erase
  // elements, so pointers and iterators into it must not be kept across such calls. A receipt
  // whose callback is running from deliver_response_data or fail_pending_request is no longer in
  // it.
  const std::vector<RequestReceipt>& pending_requests() const { return pending_requests_; }

  // --- state ---
  LinkState state() const { return state_; }
  bool is_initiator() const { return initiator_; }
  const wire::LinkId& link_id() const { return link_id_; }
  const wire::DestHash& destination_hash() const { return destination_hash_; }
  // A view of the link's own buffer, not a copy: send it or copy it while the link is alive.
  ByteSpan handshake_payload() const { return handshake_payload_; }
  std::optional<platform::Duration> rtt() const { return rtt_; }
  platform::Instant created() const { return created_; }
  std::optional<platform::Instant> activated() const { return activated_; }
  std::optional<platform::Instant> stale_since() const { return stale_since_; }
  platform::Duration establishment_timeout() const { return establishment_timeout_; }
  std::optional<std::uint8_t> initiator_hops() const { return initiator_hops_; }
  std::uint32_t own_mtu() const { return own_mtu_; }
  std::uint32_t link_mtu() const { return link_mtu_; }
  std::size_t mdu() const { return mdu_; }
  std::uint8_t mode() const { return mode_; }
  std::uint64_t establishment_cost() const { return establishment_cost_; }
  std::optional<double> establishment_rate() const { return establishment_rate_; }
  std::optional<CloseReason> close_reason() const { return close_reason_; }
  const std::optional<IdentityPublicKey>& remote_identity() const { return remote_identity_; }
  bool identified() const { return identified_; }
  const std::optional<crypto::X25519PublicKey>& peer_x25519_public() const { return peer_x25519_; }
  const std::optional<std::array<std::uint8_t, 32>>& peer_ed25519_public() const { return peer_ed25519_; }
  bool has_ephemeral_keys() const { return ephemeral_.has_value(); }
  bool has_local_signing_key() const { return local_signing_key_.has_value(); }
  const KeepaliveState& keepalive() const { return keepalive_; }
  KeepaliveState& keepalive() { return keepalive_; }
  std::uint64_t tx_bytes() const { return tx_bytes_; }
  std::uint64_t rx_bytes() const { return rx_bytes_; }
  std::uint64_t tx_packets() const { return tx_packets_; }
  std::uint64_t rx_packets() const { return rx_packets_; }
  const std::vector<ResourceHash>& incoming_resources() const { return incoming_resources_; }
  const std::vector<ResourceHash>& outgoing_resources() const { return outgoing_resources_; }

 private:
  // Private, so outside code gets its links from the static factories. clock_, state_ and
  // initiator_ have no default initialiser and must be set here.
  Link(bool initiator, const wire::LinkId& id, const wire::DestHash& destination, EphemeralKeys keys,
       const platform::Clock& clock);

  std::expected<std::pair<Bytes, RequestId>, LinkCryptoError> register_request(Bytes plaintext,
                                                                               platform::Duration timeout);
  // Fails the waiting receipts and empties the list in one go; requests made by the callbacks
  // meanwhile are kept.
  void fail_waiting_requests();
  std::vector<RequestReceipt>::iterator find_request(const RequestId& id);
  void remove_requests(const RequestId& id);

  // Not owned: the clock given to the factory must outlive the link and its receipts, which take
  // the address of the same clock. A pointer rather than a reference, since a reference member
  // would make the defaulted move assignment deleted.
  const platform::Clock* clock_;
  LinkState state_;
  bool initiator_;
  wire::LinkId link_id_;
  wire::DestHash destination_hash_;
  std::optional<EphemeralKeys> ephemeral_;
  std::optional<crypto::Ed25519PrivateKey> local_signing_key_;
  std::optional<LinkKeys> keys_;
  std::optional<crypto::X25519PublicKey> peer_x25519_;
  std::optional<std::array<std::uint8_t, 32>> peer_ed25519_;
  std::optional<IdentityPublicKey> remote_identity_;
  bool identified_ = false;
  platform::Instant created_;
  platform::Duration establishment_timeout_{};
  std::optional<std::uint8_t> initiator_hops_;
  KeepaliveState keepalive_;
  // While this is empty, default_request_timeout reckons with one second.
  std::optional<platform::Duration> rtt_;
  std::optional<platform::Instant> activated_;
  std::optional<platform::Instant> stale_since_;
  std::uint32_t own_mtu_ = wire::kDefaultLinkMtu;
  std::uint32_t link_mtu_ = wire::kDefaultLinkMtu;
  // Derived from the MTU by link_mdu and stored separately, so a change to link_mtu_ has to be
  // followed by a new value here. The two initialisers agree because both start from the same
  // constant.
  std::size_t mdu_ = link_mdu(wire::kDefaultLinkMtu);
  std::uint8_t mode_ = wire::kDefaultLinkMode;
  Bytes handshake_payload_;
  std::uint64_t establishment_cost_ = 0;
  std::optional<double> establishment_rate_;
  std::optional<CloseReason> close_reason_;
  bool closing_ = false;  // inside close, while the failure callbacks run
  std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t tx_packets_ = 0;
  std::uint64_t rx_packets_ = 0;
  // In order of registration. Ids need not be unique: two requests with the same timestamp, path
  // and data have the same plaintext and so the same id. Lookups then take the first one.
  std::vector<RequestReceipt> pending_requests_;
  std::vector<ResourceHash> incoming_resources_;
  std::vector<ResourceHash> outgoing_resources_;
};

}  // namespace cvn::link
