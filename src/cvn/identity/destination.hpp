// Destinations: addressable endpoints named by a dotted name and, for typed ones, an identity; their
// hashes, decryption of received payloads, proofs, links, request handlers and announce packets
// with a short-lived cache of path responses. Owned by one task of the link engine or runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cvn/crypto/secret.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/identity/name_hash.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/variant_alternative.hpp"
#include "cvn/wire/flags.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::identity {

// The header's destination-type values; Link marks packets addressed to a link.
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };
enum class Direction : std::uint8_t { Inbound = 0, Outbound = 1 };
enum class ProofStrategy : std::uint8_t { ProveNone = 0x21, ProveApp = 0x22, ProveAll = 0x23 };

// Path responses built for a request tag are reused for this many seconds.
inline constexpr double kPathResponseCacheSeconds = 30.0;
// Path responses cached at once: a peer sending many distinct request tags within the lifetime
// cannot grow the cache further; the oldest entries go first.
inline constexpr std::size_t kPathResponseCacheMax = 512;
// Announce times are below 2^40 s.
inline constexpr double kMaxAnnounceTime = 1'099'511'627'775.0;

class DestinationError {
 public:
  struct MissingIdentity {};
  struct OutboundMissingIdentity {};
  struct PlainWithIdentity {};
  struct EncryptionUnavailable {};
  struct DecryptionFailed {};
  struct ProveNotSingle {};
  struct Identity {
    IdentityError source;
  };
  struct InvalidAnnounceTime {
    double time;
  };
  struct InvalidNameComponent {
    std::string component;
  };
  struct NotGroup {};
  struct InvalidGroupKeyLength {
    std::size_t length;
  };
  struct NotSingle {};
  struct NotInbound {};
  struct IdentityMismatch {};
  struct SigningUnavailable {};
  using Variant = std::variant<MissingIdentity, OutboundMissingIdentity, PlainWithIdentity, EncryptionUnavailable,
                               DecryptionFailed, ProveNotSingle, Identity, InvalidAnnounceTime, InvalidNameComponent,
                               NotGroup, InvalidGroupKeyLength, NotSingle, NotInbound, IdentityMismatch,
                               SigningUnavailable>;

  DestinationError(Variant v);  // NOLINT(google-explicit-constructor)
  template <class V>
    requires platform::is_alternative_v<std::remove_cvref_t<V>, Variant>
  DestinationError(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_type<std::remove_cvref_t<V>>, std::forward<V>(v)) {}
  // Defined in destination.cpp: copying, moving and destroying visit every alternative, and every
  // fallible call passes the error on, so that code is generated once there.
  DestinationError(const DestinationError&);
  DestinationError& operator=(const DestinationError&);
  DestinationError(DestinationError&&) noexcept(std::is_nothrow_move_constructible_v<Variant>);
  DestinationError& operator=(DestinationError&&) noexcept(std::is_nothrow_move_assignable_v<Variant>);
  ~DestinationError();
  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  std::string message() const;
  // The wrapped identity error of the Identity variant; null for the others.
  const IdentityError* identity_source() const;

 private:
  Variant v_;
};

// Fixed bytes, or a callback asked at each announce (it may return none).
using DefaultAppData = std::variant<Bytes, std::function<std::optional<Bytes>()>>;

struct RequestHandler {
  Bytes path;
  std::uint8_t allow = 0;   // 0 nobody, 1 everybody, 2 only `allowed`; interpreted by the owner
  std::uint8_t option = 0;  // kept for the owner
  std::vector<wire::IdentityHash> allowed;
};

struct PathResponseCache {
  Bytes announce_data;
  double time = 0;  // seconds since the epoch when it was built
  bool has_ratchet = false;
};

// Orders request tags by length, then bytes.
struct TagLess {
  bool operator()(const Bytes& a, const Bytes& b) const;
};

struct AnnounceBuilt {
  Bytes announce_data;
  bool has_ratchet = false;
};

class Destination {
 public:
  using PacketCallback = std::function<void(ByteSpan plaintext, ByteSpan raw_packet)>;
  using LinkEstablishedCallback = std::function<void(const wire::LinkId&)>;
  using ProofCallback = std::function<bool(ByteSpan packet)>;

  static std::expected<Destination, DestinationError> create(std::optional<Identity> identity, Direction direction,
                                                             DestinationType type, std::string name);

  // truncated_hash(name hash ‖ identity hash), or of the name hash alone without an identity.
  static wire::DestHash hash_from_name_and_identity(std::string_view name,
                                                    const std::optional<wire::IdentityHash>& identity_hash);
  static wire::DestHash hash_from_name_hash(const NameHash& name_hash,
                                            const std::optional<wire::IdentityHash>& identity_hash);

  Destination(Destination&&) noexcept = default;
  Destination& operator=(Destination&&) noexcept = default;

  const std::string& name() const { return name_; }
  const std::string& full_name() const { return full_name_; }
  DestinationType type() const { return type_; }
  Direction direction() const { return direction_; }
  // Present only when the destination made its identity itself.
  const Identity* identity() const { return identity_ ? &*identity_ : nullptr; }
  const std::optional<wire::IdentityHash>& identity_hash() const { return identity_hash_; }
  const NameHash& name_hash() const { return name_hash_; }
  const wire::DestHash& hash() const { return hash_; }

  // Flags and state the owner (link engine, message layer) sets.
  ProofStrategy proof_strategy = ProofStrategy::ProveNone;
  bool accepts_link_requests = true;
  bool ratchets_enabled = false;
  bool enforce_ratchets = false;
  // The ratchet public key the owner announces next, if any.
  std::optional<crypto::X25519PublicKey> current_ratchet;

  const std::unordered_set<wire::LinkId>& links() const { return links_; }
  const std::unordered_map<wire::TruncatedHash, RequestHandler>& request_handlers() const { return handlers_; }
  const std::map<Bytes, PathResponseCache, TagLess>& path_response_cache() const { return cache_; }

  // `identity` must be the destination's own for SINGLE destinations; GROUP and PLAIN ignore it.
  std::expected<Decrypted, DestinationError> decrypt_with_ratchet_id(ByteSpan ciphertext, const Identity* identity,
                                                                     RatchetSecrets ratchets) const;
  std::expected<Bytes, DestinationError> receive_packet_with_ratchets(wire::PacketType packet_type, ByteSpan payload,
                                                                      ByteSpan raw_packet, const Identity* identity,
                                                                      RatchetSecrets ratchets);

  bool should_prove(ByteSpan packet) const;
  std::expected<Bytes, DestinationError> prove(ByteSpan packet_hash, const Identity& identity, bool implicit) const;

  bool incoming_link_request(const wire::LinkId& link_id);
  void remove_link(const wire::LinkId& link_id);
  void on_link_established(const wire::LinkId& link_id) const;

  void set_packet_callback(PacketCallback callback) { packet_callback_ = std::move(callback); }
  void set_link_established_callback(LinkEstablishedCallback callback) { link_established_ = std::move(callback); }
  void set_proof_callback(ProofCallback callback) { proof_callback_ = std::move(callback); }
  void set_default_app_data(DefaultAppData data) { default_app_data_ = std::move(data); }
  void clear_default_app_data() { default_app_data_.reset(); }

  bool register_request_handler(ByteSpan path, std::uint8_t allow,
                                std::optional<std::vector<wire::IdentityHash>> allowed, std::uint8_t option);
  bool deregister_request_handler(ByteSpan path);

  // Announce data for this destination signed by `identity` (not compared with the destination's
  // identity hash); with a request tag, reused from the cache for 30 s.
  std::expected<AnnounceBuilt, DestinationError> create_announce_at(const Identity& identity,
                                                                    std::optional<Bytes> app_data,
                                                                    const std::optional<crypto::X25519PublicKey>& ratchet,
                                                                    double now, const std::optional<Bytes>& request_tag,
                                                                    std::uint64_t wire_time);
  // The complete announce packet (header and announce data); the wire time is `now` in whole seconds.
  std::expected<Bytes, DestinationError> announce_packet(const Identity& identity, std::optional<Bytes> app_data,
                                                         const std::optional<crypto::X25519PublicKey>& ratchet,
                                                         double now, bool path_response,
                                                         const std::optional<Bytes>& request_tag);
  std::expected<Bytes, DestinationError> announce_packet_at(const Identity& identity, std::optional<Bytes> app_data,
                                                            const std::optional<crypto::X25519PublicKey>& ratchet,
                                                            double now, bool path_response,
                                                            const std::optional<Bytes>& request_tag,
                                                            std::uint64_t wire_time);
  std::expected<std::optional<Bytes>, DestinationError> cached_path_response_packet(const Bytes& request_tag,
                                                                                    double now);

 private:
  Destination() = default;
  void drop_expired(double now);
  Bytes packet_with_header(ByteSpan announce_data, bool has_ratchet, bool path_response) const;

  std::string name_;
  std::string full_name_;
  DestinationType type_ = DestinationType::Single;
  Direction direction_ = Direction::Inbound;
  std::optional<Identity> identity_;
  std::optional<wire::IdentityHash> identity_hash_;
  NameHash name_hash_{};
  wire::DestHash hash_;
  // No operation of the system sets it; GROUP payloads are refused while it is absent.
  std::optional<crypto::SecretBytes> group_key_;
  std::optional<DefaultAppData> default_app_data_;
  // A set, so that closing many links costs each one a look-up, not a scan of the rest.
  std::unordered_set<wire::LinkId> links_;
  PacketCallback packet_callback_;
  LinkEstablishedCallback link_established_;
  ProofCallback proof_callback_;
  std::unordered_map<wire::TruncatedHash, RequestHandler> handlers_;
  std::map<Bytes, PathResponseCache, TagLess> cache_;
};

}  // namespace cvn::identity
