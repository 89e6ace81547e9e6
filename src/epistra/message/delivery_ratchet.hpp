// The delivery destination's ratchet state: its signed ratchet ring and the signed announce control
// state that keeps its announces in strict wire order across restarts. Owned by the daemon's runner.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cvn/identity/announce_state.hpp"
#include "cvn/identity/destination.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/identity/ratchet.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/wire/types.hpp"

namespace epistra::message {

class DeliveryRatchetError {
 public:
  // In this order.
  enum class Kind : std::uint8_t {
    DestinationMismatch,
    UntrustedControl,  // path
    Coalesced,
    Plan,            // I/O error
    PersistControl,  // path, I/O error
    Destination,     // destination error
    Invariant,       // text
  };

  DeliveryRatchetError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static DeliveryRatchetError untrusted_control(std::string path);
  static DeliveryRatchetError plan(cvn::platform::IoError source);
  static DeliveryRatchetError persist_control(std::string path, cvn::platform::IoError source);
  static DeliveryRatchetError destination(cvn::identity::DestinationError source);
  static DeliveryRatchetError invariant(std::string text);

  Kind kind() const { return kind_; }
  // UntrustedControl, PersistControl: the control path; Invariant: the text.
  const std::string& text() const { return text_; }
  const cvn::identity::DestinationError* destination_error() const { return destination_ ? &*destination_ : nullptr; }

  // The source error: the I/O error of Plan and PersistControl; for Destination, the identity error
  // the destination error wraps. Null otherwise.
  const cvn::platform::IoError* io_source() const { return io_ ? &*io_ : nullptr; }
  const cvn::identity::IdentityError* identity_source() const;

  std::string message() const;
  // The variant's name with its values ("PersistControl { path: \"...\", source: ... }").
  std::string debug() const;

 private:
  Kind kind_;
  std::string text_;
  std::optional<cvn::platform::IoError> io_;
  std::optional<cvn::identity::DestinationError> destination_;
};

class DeliveryRatchetState {
 public:
  // Loads both files, or starts them: a new ring gets its first ratchet at `now` (stored before it
  // is used), a new control state is stored. A file that fails verification is kept untouched and
  // marked untrusted for the life of this state.
  static std::expected<DeliveryRatchetState, DeliveryRatchetError> load_or_initialize(
      const cvn::identity::Identity& identity, const cvn::wire::DestHash& expected_destination, std::string ring_path,
      std::string control_path, std::uint64_t now);

  // The announce packet for wire time `now_secs` (strictly later than every earlier one, also across
  // restarts), rotating the ring first when a rotation is due. With a path-response tag, a cached
  // response for the tag is returned as it is.
  std::expected<cvn::Bytes, DeliveryRatchetError> create_announce(const cvn::identity::Identity& identity,
                                                                  cvn::ByteSpan app_data, std::uint64_t now_secs,
                                                                  double now,
                                                                  const std::optional<cvn::Bytes>& path_response_tag);

  // Stores the ring, then the control state; refused while either is untrusted.
  std::expected<void, cvn::platform::IoError> save_durable(const cvn::identity::Identity& identity) const;

  const cvn::identity::Destination& destination() const { return destination_; }
  const cvn::identity::RatchetRing& ring() const { return ring_; }
  const cvn::identity::RatchetControlState& control() const { return control_; }
  const std::string& ring_path() const { return ring_path_; }
  const std::string& control_path() const { return control_path_; }
  bool ring_trusted() const { return ring_trusted_; }
  bool control_trusted() const { return control_trusted_; }

 private:
  DeliveryRatchetState(cvn::identity::Destination destination, cvn::identity::RatchetControlState control,
                       std::string ring_path, std::string control_path)
      : destination_(std::move(destination)),
        control_(std::move(control)),
        ring_path_(std::move(ring_path)),
        control_path_(std::move(control_path)) {}

  cvn::identity::Destination destination_;
  cvn::identity::RatchetRing ring_;
  cvn::identity::RatchetControlState control_;
  std::string ring_path_;
  std::string control_path_;
  bool ring_trusted_ = true;
  bool control_trusted_ = true;
};

}  // namespace epistra::message
