// Loading, announcing with and checkpointing the delivery destination's ratchet state.
#include "epistra/message/delivery_ratchet.hpp"

#include <cmath>
#include <utility>

#include "cvn/platform/file.hpp"
#include "cvn/platform/log.hpp"

namespace epistra::message {

namespace {

namespace identity = cvn::identity;
namespace log = cvn::platform::log;
using cvn::platform::IoError;

// Loads, advances and stores two signed files, a ratchet ring and an announce control state, and
// builds announces from them. load_or_initialize yields a state with a trust flag for each file.
// create_announce plans a new control state, stores a due rotation and then that plan, and only
// then updates memory and builds the packet, so memory does not run ahead of disk. An untrusted
// ring just stops rotation, while an untrusted control state stops new announces. Failures travel
// as DeliveryRatchetError.
constexpr std::string_view kDeliveryName = "epistra.delivery";

std::string ratchet_io_debug(const IoError& e) {
  return "IoError { kind: " + std::string(cvn::platform::to_string(e.kind())) + ", message: \"" + e.message() + "\" }";
}

// Whether something is at the path (a link is followed, so a dangling one counts as nothing).
bool ratchet_path_examinable(const std::string& path) { return cvn::platform::file::stat(path).has_value(); }

std::unexpected<DeliveryRatchetError> invalid_announce_time(double t) {
  return std::unexpected(DeliveryRatchetError::destination(identity::DestinationError(identity::DestinationError::InvalidAnnounceTime{t})));
}

}  // namespace

// Kinds that carry values have to be built through these factories. The constructor from a bare
// Kind leaves the optionals empty, and message() and debug() dereference them by kind without a
// check.
DeliveryRatchetError DeliveryRatchetError::untrusted_control(std::string path) {
  DeliveryRatchetError e(Kind::UntrustedControl);
  e.text_ = std::move(path);
  return e;
}

DeliveryRatchetError DeliveryRatchetError::plan(IoError source) {
  DeliveryRatchetError e(Kind::Plan);
  e.io_ = std::move(source);
  return e;
}

DeliveryRatchetError DeliveryRatchetError::persist_control(std::string path, IoError source) {
  DeliveryRatchetError e(Kind::PersistControl);
  e.text_ = std::move(path);
  e.io_ = std::move(source);
  return e;
}

DeliveryRatchetError DeliveryRatchetError::destination(identity::DestinationError source) {
  DeliveryRatchetError e(Kind::Destination);
  e.destination_ = std::move(source);
  return e;
}

DeliveryRatchetError DeliveryRatchetError::invariant(std::string text) {
  DeliveryRatchetError e(Kind::Invariant);
  e.text_ = std::move(text);
  return e;
}

const identity::IdentityError* DeliveryRatchetError::identity_source() const {
  return destination_ ? destination_->identity_source() : nullptr;
}

std::string DeliveryRatchetError::message() const {
  switch (kind_) {
    case Kind::DestinationMismatch:
      return "EPISTRA delivery destination does not match the supplied identity";
    case Kind::UntrustedControl:
      return "ratchet control state at " + text_ + " is untrusted; refusing to overwrite it";
    case Kind::Coalesced:
      return "announce coalesced until wall time advances";
    case Kind::Plan:
      return "failed to plan announce time: " + io_->message();
    case Kind::PersistControl:
      return "failed to persist announce ordering state at " + text_ + ": " + io_->message();
    case Kind::Destination:
      return destination_->message();
    case Kind::Invariant:
      return "internal ratchet invariant failed: " + text_;
  }
  // Each enumerator returns above, so only a value outside the enum gets here.
  return {};
}

std::string DeliveryRatchetError::debug() const {
  switch (kind_) {
    case Kind::DestinationMismatch:
      return "DestinationMismatch";
    case Kind::UntrustedControl:
      return "UntrustedControl { path: \"" + text_ + "\" }";
    case Kind::Coalesced:
      return "Coalesced";
    case Kind::Plan:
      return "Plan(" + ratchet_io_debug(*io_) + ")";
    case Kind::PersistControl:
      return "PersistControl { path: \"" + text_ + "\", source: " + ratchet_io_debug(*io_) + " }";
    case Kind::Destination:
      return "Destination(\"" + destination_->message() + "\")";
    case Kind::Invariant:
      return "Invariant(\"" + text_ + "\")";
  }
  return {};
}

// Fails only for a bad identity or destination. Trouble with either file is logged and shows up in
// the returned state instead, so the caller still gets a state to work with.
std::expected<DeliveryRatchetState, DeliveryRatchetError> DeliveryRatchetState::load_or_initialize(
    const identity::Identity& identity, const cvn::wire::DestHash& expected_destination, std::string ring_path,
    std::string control_path, std::uint64_t now) {
  // The destination only needs the identity's hash; a public-only copy keeps the secrets in one place.
  auto public_identity = identity::Identity::from_public_key(identity.get_public_key());
  if (!public_identity) {
    return std::unexpected(DeliveryRatchetError::destination(
        identity::DestinationError(identity::DestinationError::Identity{public_identity.error()})));
  }
  auto destination = identity::Destination::create(std::move(*public_identity), identity::Direction::Inbound,
                                                   identity::DestinationType::Single, std::string(kDeliveryName));
  if (!destination) return std::unexpected(DeliveryRatchetError::destination(destination.error()));
  // Checked before either path is touched, so a wrong identity cannot write to another
  // destination's files.
  if (destination->hash() != expected_destination) return std::unexpected(DeliveryRatchetError::Kind::DestinationMismatch);

  // Copied out first because the destination is moved into the state on the next statement, and
  // the control file is verified against this hash later.
  const cvn::wire::DestHash destination_hash = destination->hash();
  DeliveryRatchetState state(std::move(*destination), identity::RatchetControlState(identity.hash(), destination_hash),
                             std::move(ring_path), std::move(control_path));

  // With no file, the ring stays empty but trusted, which is what triggers the first rotation
  // further down.
  if (ratchet_path_examinable(state.ring_path_)) {
    auto loaded = identity::RatchetRing::load_verified(state.ring_path_, identity);
    if (!loaded) {
      log::error("ratchet ring is untrusted; preserving it and announcing without a ratchet",
                 {{"path", state.ring_path_}, {"error", loaded.error().message()}});
      // The flag keeps the file from being overwritten: both rotation sites and save_durable check
      // it.
      state.ring_trusted_ = false;
    } else {
      state.ring_ = std::move(loaded->ring);
      if (loaded->legacy) {
        // A failed rewrite is only a warning, since the verified ring is already in memory and
        // stays trusted.
        if (auto rewritten = state.ring_.save_verified_durable(state.ring_path_, identity)) {
          log::info("legacy ratchet ring migrated to the canonical format", {{"path", state.ring_path_}});
        } else {
          log::warn("legacy ratchet ring is valid but canonical rewrite failed",
                    {{"path", state.ring_path_}, {"error", rewritten.error().message()}});
        }
      }
    }
  }

  bool control_fresh = false;
  if (!ratchet_path_examinable(state.control_path_)) {
    // The rotation interval starts counting now, so a ring that was loaded with keys is not
    // rotated at once.
    state.control_.last_rotation_wall = now;
    control_fresh = true;
  } else {
    auto loaded = identity::RatchetControlState::load_verified(state.control_path_, identity, destination_hash);
    if (!loaded) {
      log::error("ratchet control state is untrusted; preserving it and deferring new announces",
                 {{"path", state.control_path_}, {"error", loaded.error().message()}});
      state.control_trusted_ = false;
      // Leaves before the first rotation and the control save, so neither file is written while
      // the control state is untrusted.
      return state;
    }
    state.control_ = std::move(*loaded);
    // Without a rotation time, create_announce would never find a non-empty ring due.
    if (!state.control_.last_rotation_wall) {
      state.control_.last_rotation_wall = now;
      control_fresh = true;
    }
  }

  bool rotated = false;
  if (state.ring_trusted_ && state.ring_.empty()) {
    auto prepared = state.ring_.prepare_rotation_at(static_cast<double>(now));
    // The prepared ring is stored before it is committed to memory. If the save fails, ring_ stays
    // empty, and create_announce treats an empty ring as due and tries again.
    if (auto saved = prepared.ring.save_verified_durable(state.ring_path_, identity)) {
      state.ring_.commit_prepared_rotation(std::move(prepared));
      state.control_.last_rotation_wall = now;
      rotated = true;
    } else {
      log::error("could not durably initialise ratchet ring; delivery announces will be unratcheted",
                 {{"path", state.ring_path_}, {"error", saved.error().message()}});
    }
  }

  if (control_fresh || rotated) {
    // Failure is tolerable here because create_announce must store the control state itself before
    // it builds a packet.
    if (auto saved = state.control_.save_verified_durable(state.control_path_, identity); !saved) {
      log::warn(
          "could not persist initial ratchet control state; new announces remain deferred until persistence recovers",
          {{"path", state.control_path_}, {"error", saved.error().message()}});
    }
  }
  return state;
}

std::expected<cvn::Bytes, DeliveryRatchetError> DeliveryRatchetState::create_announce(
    const identity::Identity& identity, cvn::ByteSpan app_data, std::uint64_t now_secs, double now,
    const std::optional<cvn::Bytes>& path_response_tag) {
  // The state keeps only a public identity, so the one passed in for signing has to be matched on
  // each call.
  if (identity::Destination::hash_from_name_and_identity(kDeliveryName, identity.hash()) != destination_.hash()) {
    return std::unexpected(DeliveryRatchetError::Kind::DestinationMismatch);
  }
  if (now_secs >= identity::kAnnounceWireTimeLimit || !std::isfinite(now) || now < 0.0) {
    return invalid_announce_time(now);
  }
  // Looked up before the trust check: a cached response uses no new wire time, so it can go out
  // even when the control state is untrusted. A miss falls through to a new announce that carries
  // the tag.
  if (path_response_tag) {
    auto cached = destination_.cached_path_response_packet(*path_response_tag, now);
    if (!cached) return std::unexpected(DeliveryRatchetError::destination(cached.error()));
    if (*cached) return std::move(**cached);
  }
  if (!control_trusted_) return std::unexpected(DeliveryRatchetError::untrusted_control(control_path_));

  // Three outcomes: an error, nothing (no announce may be made yet), or the next control state.
  // control_ is left alone until that next state is on disk.
  auto planned = control_.prepare_announce(now_secs);
  if (!planned) return std::unexpected(DeliveryRatchetError::plan(planned.error()));
  if (!*planned) return std::unexpected(DeliveryRatchetError::Kind::Coalesced);
  identity::RatchetControlState next = std::move(**planned);

  std::optional<cvn::crypto::X25519PublicKey> ratchet = ring_.current_public_key();
  const auto& last = control_.last_rotation_wall;
  // The `now_secs >= *last` test guards the unsigned subtraction, which would wrap to a huge age
  // if the clock had gone back. With last 1000 and an interval of 600, 1599 is not due, 1600 is,
  // and 990 is not.
  const bool due = ring_.empty() || (last && now_secs >= *last && now_secs - *last >= ring_.rotation_interval());
  std::optional<identity::PreparedRatchetRotation> rotation;
  if (ring_trusted_ && due) {
    auto prepared = ring_.prepare_rotation_at(static_cast<double>(now_secs));
    // The new key is announced only once its ring is on disk; otherwise a restart could lose the
    // secret for a key that peers already use. On failure `ratchet` keeps the previous key and no
    // new rotation time is set.
    if (auto saved = prepared.ring.save_verified_durable(ring_path_, identity)) {
      ratchet = prepared.public_key;
      next.last_rotation_wall = now_secs;
      rotation = std::move(prepared);
    } else {
      log::error("ratchet rotation was not persisted; reusing the last durable ratchet",
                 {{"path", ring_path_}, {"error", saved.error().message()}});
    }
  }

  // Stored before the packet exists, so a crash can waste a wire time but not reuse it. On failure
  // memory keeps the old ring and control state, and a key just rotated on disk has not been
  // announced.
  if (auto saved = next.save_verified_durable(control_path_, identity); !saved) {
    return std::unexpected(DeliveryRatchetError::persist_control(control_path_, saved.error()));
  }
  if (!next.last_announce_wire) {
    return std::unexpected(DeliveryRatchetError::invariant("prepared announce has no wire-order value"));
  }
  const std::uint64_t wire_time = *next.last_announce_wire;
  if (rotation) ring_.commit_prepared_rotation(std::move(*rotation));
  control_ = std::move(next);
  // The earlier limit check covered now_secs only, so the planned wire time is checked in its own
  // right. By now it is already recorded as used, as it also is when building the packet fails.
  if (wire_time >= identity::kAnnounceWireTimeLimit) return invalid_announce_time(now);

  auto packet = destination_.announce_packet_at(identity, cvn::Bytes(app_data.begin(), app_data.end()), ratchet, now,
                                                path_response_tag.has_value(), path_response_tag, wire_time);
  if (!packet) return std::unexpected(DeliveryRatchetError::destination(packet.error()));
  return std::move(*packet);
}

std::expected<void, IoError> DeliveryRatchetState::save_durable(const identity::Identity& identity) const {
  if (!ring_trusted_ || !control_trusted_) {
    return std::unexpected(IoError(IoError::Kind::InvalidData, "ratchet checkpoint contains untrusted state"));
  }
  // A failed ring save returns before the control file is touched. If only the second save fails,
  // the new ring stays on disk beside the older control state.
  if (auto saved = ring_.save_verified_durable(ring_path_, identity); !saved) return saved;
  return control_.save_verified_durable(control_path_, identity);
}

}  // namespace epistra::message
