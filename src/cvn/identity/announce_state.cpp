// The signed control-state file: an envelope with the signature over the exact body bytes.
#include "cvn/identity/announce_state.hpp"

#include <cerrno>

#include "cvn/identity/persistence/persistence.hpp"
#include "cvn/identity/persistence/strict.hpp"
#include "cvn/identity/stored_record.hpp"
#include "cvn/platform/msgpack.hpp"

namespace cvn::identity {

namespace {

namespace mp = platform::msgpack;
using stored_record::data_error;
using stored_record::decode_error;
using stored_record::kNestingBound;
using stored_record::Wiped;
using platform::IoError;
using Kind = IoError::Kind;

// Reads and writes the ratchet control state as a MessagePack envelope holding a signature and the
// body bytes it covers. load_verified reads the file and decode_verified checks the signature,
// then parses the body and compares its version and hashes. Saving runs through to_signed_bytes,
// which checks the state before signing it, and save_verified_impl, which chooses how to write.
// prepare_announce works in memory only and hands back an updated copy.
std::unexpected<IoError> wire_time_too_large() { return data_error("stored announce time exceeds 40-bit field"); }

// A null pointer and a nil value both mean that the time is not set. A value of another type is an
// error, so it is not mistaken for an unset time.
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const mp::Value* v, std::string_view name) {
  if (v == nullptr || v->is_nil()) return std::nullopt;
  if (auto u = v->as_u64()) return *u;
  return std::unexpected("invalid type for field `" + std::string(name) + "`");
}

}  // namespace

std::expected<RatchetControlState, IoError> RatchetControlState::decode_verified(ByteSpan content,
                                                                                const Identity& identity,
                                                                                const wire::DestHash& destination_hash) {
  constexpr std::string_view kEnvelope = "control-state file";
  auto envelope = mp::decode_prefix(content, mp::Limits{content.size(), kNestingBound});
  if (!envelope) return decode_error(kEnvelope, envelope.error().message());
  auto ef = stored_record::fields(envelope->value, {"signature", "state"}, 2, 2);
  if (!ef) return decode_error(kEnvelope, ef.error());
  // Results come in the order of the names passed to fields(), so index 0 is the signature and
  // index 1 the state; reordering the names means changing the indices.
  auto signature = stored_record::as_bytes(*(*ef)[0]);
  if (!signature) return decode_error(kEnvelope, "invalid type for field `signature`");
  auto state_bytes = stored_record::as_bytes(*(*ef)[1]);
  if (!state_bytes) return decode_error(kEnvelope, "invalid type for field `state`");
  Wiped state{std::move(*state_bytes)};

  if (signature->size() != 64) return data_error("invalid control-state signature length");
  // The signature covers the stored body bytes, so nothing of the body is read before it checks out.
  if (!identity.verify(state.bytes, *signature)) return data_error("invalid ratchet control-state signature");

  constexpr std::string_view kBody = "control-state body";
  auto body = mp::decode_prefix(state.bytes, mp::Limits{state.bytes.size(), kNestingBound});
  if (!body) return decode_error(kBody, body.error().message());
  // The first three fields are dereferenced directly below, while the two times may be null and go
  // through optional_u64.
  auto bf = stored_record::fields(
      body->value, {"version", "identity_hash", "destination_hash", "last_rotation_wall", "last_announce_wire"}, 5, 3);
  if (!bf) return decode_error(kBody, bf.error());
  auto version = (*bf)[0]->as_u64();
  if (!version) return decode_error(kBody, "invalid type for field `version`");
  auto identity_bytes = stored_record::as_bytes(*(*bf)[1]);
  if (!identity_bytes) return decode_error(kBody, "invalid type for field `identity_hash`");
  auto destination_bytes = stored_record::as_bytes(*(*bf)[2]);
  if (!destination_bytes) return decode_error(kBody, "invalid type for field `destination_hash`");
  auto rotation = optional_u64((*bf)[3], "last_rotation_wall");
  if (!rotation) return decode_error(kBody, rotation.error());
  auto announce = optional_u64((*bf)[4], "last_announce_wire");
  if (!announce) return decode_error(kBody, announce.error());

  // Field types are checked before the version, so a body with another version and differently
  // typed fields is reported as a decode error, not as an unsupported version.
  if (*version != 1) return data_error("unsupported ratchet control-state version " + std::to_string(*version));
  auto stored_identity = wire::IdentityHash::from_slice(*identity_bytes);
  if (!stored_identity) return data_error("invalid control-state identity hash");
  auto stored_destination = wire::DestHash::from_slice(*destination_bytes);
  if (!stored_destination) return data_error("invalid control-state destination hash");
  if (*stored_identity != identity.hash()) return data_error("control state belongs to another identity");
  // The signature alone does not settle this: one identity can sign states for several
  // destinations, and a file of one must not be loaded for another.
  if (*stored_destination != destination_hash) return data_error("control state belongs to another destination");

  RatchetControlState out(*stored_identity, *stored_destination);
  out.last_rotation_wall = *rotation;
  out.last_announce_wire = *announce;
  // A valid signature says nothing about the range of the stored announce time, so it is checked
  // separately.
  if (auto valid = out.validate(); !valid) return std::unexpected(valid.error());
  return out;
}

std::expected<RatchetControlState, IoError> RatchetControlState::load_verified(const std::string& path,
                                                                              const Identity& identity,
                                                                              const wire::DestHash& destination_hash) {
  auto content = persistence::read_file_bounded(path, kControlStateFileLimit);
  if (!content) return std::unexpected(content.error());
  // An empty inner optional becomes ENOENT, which lets callers tell this case from read errors and
  // from content that fails to verify.
  if (!*content) return std::unexpected(IoError::from_errno(ENOENT));
  Wiped image{std::move(**content)};
  return decode_verified(image.bytes, identity, destination_hash);
}

std::expected<Bytes, IoError> RatchetControlState::to_signed_bytes(const Identity& identity) const {
  // Signing with another identity would produce a file that decode_verified rejects, because the
  // stored hash would not match the signer.
  if (identity_hash != identity.hash()) return data_error("control state identity binding mismatch");
  if (auto valid = validate(); !valid) return std::unexpected(valid.error());

  mp::Writer body_writer;
  // The count must equal the pairs written below. An unset time is written as nil instead of being
  // left out, so there are five in every case.
  body_writer.map_header(5).str("version").uint64(1);
  body_writer.str("identity_hash").bin(identity_hash.span());
  body_writer.str("destination_hash").bin(destination_hash.span());
  body_writer.str("last_rotation_wall");
  if (last_rotation_wall) {
    body_writer.uint64(*last_rotation_wall);
  } else {
    body_writer.nil();
  }
  body_writer.str("last_announce_wire");
  if (last_announce_wire) {
    body_writer.uint64(*last_announce_wire);
  } else {
    body_writer.nil();
  }
  Wiped body{body_writer.take()};

  // The signature is made over the same bytes that go into the envelope. Encoding the body again
  // after this point could change them and break verification.
  auto signature = identity.sign(body.bytes);
  if (!signature) return std::unexpected(IoError(Kind::PermissionDenied, "identity cannot sign ratchet control state"));
  mp::Writer envelope;
  envelope.map_header(2).str("signature").bin(*signature).str("state").bin(body.bytes);
  Bytes image = envelope.take();
  // load_verified reads with the same limit, so a larger file could be written but not loaded
  // again. The image is still a plain buffer here, so it is wiped by hand before the error return.
  if (image.size() > kControlStateFileLimit) {
    stored_record::wipe(image);
    return data_error("ratchet control state exceeds size limit");
  }
  return image;
}

// Checks, encoding and signing finish before the path is touched, so a failure there leaves an
// existing file as it was.
std::expected<void, IoError> RatchetControlState::save_verified_impl(const std::string& path, const Identity& identity,
                                                                     bool durable) const {
  auto signed_bytes = to_signed_bytes(identity);
  if (!signed_bytes) return std::unexpected(signed_bytes.error());
  Wiped image{std::move(*signed_bytes)};
  if (!durable) return persistence::atomic_write(path, image.bytes);
  auto commit = persistence::strict::durable_write(path, image.bytes);
  // Only the message of a durable write error is kept, under Kind::Other, while the result of
  // atomic_write is returned unchanged.
  if (!commit) return std::unexpected(IoError(Kind::Other, commit.error().message()));
  return {};
}

std::expected<void, IoError> RatchetControlState::save_verified_durable(const std::string& path,
                                                                        const Identity& identity) const {
  return save_verified_impl(path, identity, true);
}

// Accepted wire times strictly increase: after 100, both 99 and 100 give nullopt and 101 gives a
// copy holding 101. This object does not change, so the caller has to keep the returned state, and
// save it if it should outlast the process.
std::expected<std::optional<RatchetControlState>, IoError> RatchetControlState::prepare_announce(
    std::uint64_t wire_time) const {
  if (wire_time >= kAnnounceWireTimeLimit) {
    return data_error("wall time " + std::to_string(wire_time) + " exceeds 40-bit announce field");
  }
  // This is not an error; it happens, for example, when a second announce falls within the same
  // whole second.
  if (last_announce_wire && *last_announce_wire >= wire_time) return std::nullopt;
  RatchetControlState next = *this;
  next.last_announce_wire = wire_time;
  return next;
}

// Runs after decoding and before signing, so both directions enforce the same bound. An unset
// announce time is valid.
std::expected<void, IoError> RatchetControlState::validate() const {
  if (last_announce_wire && *last_announce_wire >= kAnnounceWireTimeLimit) return wire_time_too_large();
  return {};
}

}  // namespace cvn::identity
