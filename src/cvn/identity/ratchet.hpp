// Ratchets: a destination's ring of short-lived X25519 keys with its signed ring file, and the
// ratchets a sender learned from announces with their small files and sweep. Owned by cvn_identity;
// link managers and the message daemon hold rings, the message daemon keeps received ratchets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <concepts>

#include "cvn/crypto/ed25519.hpp"
#include "cvn/crypto/secret.hpp"
#include "cvn/crypto/x25519.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/io_error.hpp"

namespace cvn::identity {

inline constexpr std::uint64_t kRatchetRetainedCount = 512;
inline constexpr std::uint64_t kRatchetRotationInterval = 1800;  // seconds
inline constexpr std::size_t kRatchetRingFileLimit = 65536;
inline constexpr std::size_t kPackedRatchetRingLimit = 32768;
inline constexpr double kReceivedRatchetLifetime = 2'592'000.0;  // 30 days in seconds
inline constexpr std::size_t kReceivedRatchetFileLimit = 1024;

// The X25519 public key of a ratchet secret.
crypto::X25519PublicKey ratchet_public_bytes(std::span<const std::uint8_t, 32> secret);

// The keys as a MessagePack array of 32-byte bin values, in a buffer that wipes itself. More than
// kPackedRatchetRingLimit bytes is InvalidData "packed ratchet ring exceeds size limit".
std::expected<crypto::SecretBytes, platform::IoError> pack_ratchet_keys(std::span<const crypto::X25519PrivateKey> keys);

struct PreparedRatchetRotation;
struct DecodedRatchetRing;
struct LoadedRatchetRing;

class RatchetRing {
 public:
  // Empty, with room for kRatchetRetainedCount keys.
  RatchetRing();
  RatchetRing(RatchetRing&&) noexcept = default;
  RatchetRing& operator=(RatchetRing&&) noexcept = default;

  // Adds a fresh key as the current one, dropping (and wiping) the oldest beyond the retained count.
  crypto::X25519PublicKey rotate_at(double now);
  // A rotated copy; this ring stays as it is until the copy is committed.
  PreparedRatchetRotation prepare_rotation_at(double now) const;
  // Adopts a prepared copy; call only once the copy is saved. Returns its new public key.
  crypto::X25519PublicKey commit_prepared_rotation(PreparedRatchetRotation prepared);

  std::optional<crypto::X25519PublicKey> current_public_key() const;
  // Newest first: the order in which decryption tries them.
  std::span<const crypto::X25519PrivateKey> keys() const { return keys_; }
  bool empty() const { return keys_.empty(); }
  double last_rotation() const { return last_rotation_; }
  std::uint64_t retained_count() const { return retained_count_; }
  std::uint64_t rotation_interval() const { return rotation_interval_; }

  // The signed ring file, plaintext keys by format, mode 0600: crash-safe or durable writer.
  std::expected<void, platform::IoError> save_verified(const std::string& path, const Identity& identity) const;
  std::expected<void, platform::IoError> save_verified_durable(const std::string& path, const Identity& identity) const;

  // The ring file without checking its signature; an absent file is NotFound.
  static std::expected<DecodedRatchetRing, platform::IoError> try_load(const std::string& path);
  // The ring file's content without checking its signature.
  static std::expected<DecodedRatchetRing, platform::IoError> decode_file(ByteSpan content);
  // The ring, its signature checked against the identity.
  static std::expected<LoadedRatchetRing, platform::IoError> load_verified(const std::string& path,
                                                                          const Identity& identity);
  static std::expected<LoadedRatchetRing, platform::IoError> verify_decoded(DecodedRatchetRing decoded,
                                                                           const Identity& identity);

 private:
  RatchetRing clone() const;

  std::vector<crypto::X25519PrivateKey> keys_;
  double last_rotation_ = 0.0;
  std::uint64_t retained_count_ = kRatchetRetainedCount;
  std::uint64_t rotation_interval_ = kRatchetRotationInterval;
};

struct PreparedRatchetRotation {
  RatchetRing ring;
  crypto::X25519PublicKey public_key{};
};

struct DecodedRatchetRing {
  RatchetRing ring;  // keys as stored, last rotation 0
  crypto::Ed25519Signature signature{};
  crypto::SecretBytes packed;  // the signed key bytes
  bool had_last_rotation = false;  // carried a numeric "last_rotation" (an older form of the file)
};

struct LoadedRatchetRing {
  RatchetRing ring;
  // The signature covered only the newest public key (an older form of the file); rewrite it.
  bool legacy = false;
};

// A ring bound to its file: every rotation is saved, with the crash-safe writer, before it takes
// effect, so a ratchet that was ever announced is on disk.
class PersistentRatchetRing {
 public:
  PersistentRatchetRing(RatchetRing ring, std::string path, const platform::Clock& clock = platform::system_clock());

  // The current public key, rotating first when the ring is empty or the interval has passed.
  std::expected<crypto::X25519PublicKey, platform::IoError> ensure_current(const Identity& identity);
  std::expected<crypto::X25519PublicKey, platform::IoError> ensure_current_at(const Identity& identity, double now);
  std::expected<crypto::X25519PublicKey, platform::IoError> rotate_at(const Identity& identity, double now);

  const RatchetRing& ring() const { return ring_; }
  const std::string& path() const { return path_; }

 private:
  RatchetRing ring_;
  std::string path_;
  const platform::Clock* clock_;
};

// A ratchet public key learned from a remote destination's announce, trusted for 30 days.
class ReceivedRatchet {
 public:
  // Stamped with the clock's wall time (0 when that is before the epoch or not finite).
  explicit ReceivedRatchet(const crypto::X25519PublicKey& ratchet,
                           const platform::Clock& clock = platform::system_clock());

  const crypto::X25519PublicKey& ratchet() const { return ratchet_; }
  double received() const { return received_; }

  // More than the lifetime has passed; a clock earlier than `received` never expires a ratchet.
  bool is_expired(const platform::Clock& clock = platform::system_clock()) const;

  // The 61-byte file through the durable writer; the directory must exist.
  std::expected<void, platform::IoError> save_durable(const std::string& path) const;
  Bytes to_bytes() const;

  static std::expected<ReceivedRatchet, platform::IoError> load(const std::string& path);
  static std::expected<ReceivedRatchet, platform::IoError> from_bytes(ByteSpan content);

 private:
  ReceivedRatchet(const crypto::X25519PublicKey& ratchet, double received) : ratchet_(ratchet), received_(received) {}

  crypto::X25519PublicKey ratchet_{};
  double received_ = 0.0;
};

// Removes the directory's regular files that fail to load or hold an expired ratchet; returns how
// many were removed. A directory that cannot be listed gives 0.
std::size_t clean_received_ratchets_dir(const std::string& directory,
                                        const platform::Clock& clock = platform::system_clock());

// Drops the expired ratchets from a map keyed by the caller's destination text.
template <class Map>
  requires std::same_as<typename Map::key_type, std::string> &&
           std::same_as<typename Map::mapped_type, ReceivedRatchet>
void purge_expired_ratchets_in_memory(Map& ratchets, const platform::Clock& clock = platform::system_clock()) {
  std::erase_if(ratchets, [&](const auto& entry) { return entry.second.is_expired(clock); });
}

}  // namespace cvn::identity
