// The ratchet control state of a destination that announces with ratchets: when its ring was last
// rotated and the last announce time put on the wire, signed by and bound to one identity and one
// destination. Owned by cvn_identity; the message daemon's delivery destination keeps one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/wire/types.hpp"

namespace cvn::identity {

inline constexpr std::size_t kControlStateFileLimit = 4096;
// Announce times travel in a 40-bit field.
inline constexpr std::uint64_t kAnnounceWireTimeLimit = std::uint64_t{1} << 40;

class RatchetControlState {
 public:
  // A new state for this identity and destination, with both times absent.
  RatchetControlState(const wire::IdentityHash& identity_hash, const wire::DestHash& destination_hash)
      : identity_hash(identity_hash), destination_hash(destination_hash) {}

  std::optional<std::uint64_t> last_rotation_wall;  // set by the owner when it rotates
  std::optional<std::uint64_t> last_announce_wire;  // always below kAnnounceWireTimeLimit
  wire::IdentityHash identity_hash;
  wire::DestHash destination_hash;

  // The file, its signature checked against the identity and its binding against both hashes.
  static std::expected<RatchetControlState, platform::IoError> load_verified(const std::string& path,
                                                                            const Identity& identity,
                                                                            const wire::DestHash& destination_hash);
  // The same checks on a file's content.
  static std::expected<RatchetControlState, platform::IoError> decode_verified(ByteSpan content,
                                                                              const Identity& identity,
                                                                              const wire::DestHash& destination_hash);

  std::expected<void, platform::IoError> save_verified_durable(const std::string& path, const Identity& identity) const;
  // Signs and writes the state with the durable writer, or the crash-safe one when `durable` is false.
  std::expected<void, platform::IoError> save_verified_impl(const std::string& path, const Identity& identity,
                                                            bool durable) const;
  // The signed file image.
  std::expected<Bytes, platform::IoError> to_signed_bytes(const Identity& identity) const;

  // The next state to save and adopt before announcing with `wire_time`; nullopt when that time is
  // not later than the last one, so the owner must not announce with it.
  std::expected<std::optional<RatchetControlState>, platform::IoError> prepare_announce(std::uint64_t wire_time) const;

  std::expected<void, platform::IoError> validate() const;

  friend bool operator==(const RatchetControlState&, const RatchetControlState&) = default;
};

}  // namespace cvn::identity
