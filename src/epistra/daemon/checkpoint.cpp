/*
 * Writes the daemon's ratchets, known identities, router state and node policies to disk, and
 * condenses the settings and keys that bear on admission into hashes. Both save paths prepare
 * their directories first, then write one part after another and stop at the first error, so parts
 * written before it stay on disk. They share the helpers for received ratchets and known
 * identities, but differ in how strictly they treat a malformed identity key. The hashes are
 * computed purely from the inputs passed in and touch no files.
 */
#include "epistra/daemon/checkpoint.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "cvn/crypto/sha.hpp"
#include "cvn/identity/identity.hpp"
#include "cvn/platform/hex.hpp"
#include "epistra/daemon/storage_namespace.hpp"
#include "epistra/message/delivery_ratchet.hpp"
#include "epistra/relay/admission/budget.hpp"

namespace epistra::daemon {

namespace fs = std::filesystem;
namespace hex = cvn::platform::hex;
using cvn::platform::IoError;

namespace {

// A view, not a copy: the text must outlive the span.
cvn::ByteSpan checkpoint_text_bytes(std::string_view text) {
  return cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

IoError checkpoint_invalid(std::string_view text) { return IoError(IoError::Kind::InvalidInput, std::string(text)); }

// Each ratchet gets a file named after its key. The key is checked before it becomes part of a
// path, so a name consists of 32 hex digits; a bad key ends the loop, with the files of earlier
// keys already written.
std::expected<void, IoError> save_received_ratchets(const fs::path& received_dir, const ReceivedRatchets& ratchets,
                                                    std::string_view bad_key_text) {
  for (const auto& [key, ratchet] : ratchets) {
    if (!hex::decode_array<16>(key)) return std::unexpected(checkpoint_invalid(bad_key_text));
    if (auto saved = ratchet.save_durable((received_dir / (key + ".ratchet")).native()); !saved) return saved;
  }
  return {};
}

// One file of 80-byte records; `skip_bad` leaves out a key that is not 16 bytes of hex instead of failing.
std::expected<void, IoError> save_known_identities(const fs::path& ratchets_dir, const KnownIdentities& known,
                                                   bool skip_bad) {
  cvn::Bytes records;
  records.reserve(known.size() * kKnownIdentityRecordBytes);
  for (const auto& [key, public_key] : known) {
    auto decoded = hex::decode_checked(key);
    // Both the hex and the length matter: records follow each other without separators or a count,
    // so one key of another length would shift all that come after it.
    if (!decoded || decoded->size() != 16) {
      if (skip_bad) continue;
      // Text that is not hex is reported as invalid data with the decoder's message, while good
      // hex of the wrong length is invalid input.
      if (!decoded) return std::unexpected(IoError(IoError::Kind::InvalidData, decoded.error().message()));
      return std::unexpected(checkpoint_invalid("invalid identity destination"));
    }
    records.insert(records.end(), decoded->begin(), decoded->end());
    records.insert(records.end(), public_key.begin(), public_key.end());
  }
  // Written only once all records are gathered, so a rejected key leaves the existing file as it
  // was.
  return message::persist::write_file_atomic((ratchets_dir / "known_identities").native(), records);
}

}  // namespace

// Received ratchets are saved on each call; the other three parts depend on their flags. A
// malformed identity key fails the checkpoint here instead of being left out.
std::expected<void, IoError> DaemonCheckpoint::persist() const {
  const fs::path received_dir = ratchets_dir / "received";
  if (auto ok = require_real_durable_directory(received_dir); !ok) return ok;
  if (auto ok = save_received_ratchets(received_dir, received_ratchets, "invalid ratchet destination"); !ok) return ok;
  if (write_known_identities) {
    if (auto ok = save_known_identities(ratchets_dir, known_identities, false); !ok) return ok;
  }
  if (write_router_state) {
    if (auto ok = router_state.save_state(epistra_storage_dir.native()); !ok) return ok;
  }
  if (!write_node_policies) return {};
  return message::persist::save_node_policies(epistra_storage_dir.native(), node_policies);
}

// Unlike the checkpoint, this also saves the daemon's own delivery ratchets, for which it needs
// the identity, and passes over malformed identity keys so that one of them does not keep the rest
// from being saved.
std::expected<void, IoError> save_crypto_state(const fs::path& ratchets_dir,
                                               const message::DeliveryRatchetState& delivery_ratchets,
                                               const cvn::identity::Identity& identity,
                                               const ReceivedRatchets& received_ratchets,
                                               const KnownIdentities& known_identities,
                                               bool write_known_identities) {
  const fs::path received_dir = ratchets_dir / "received";
  if (auto ok = require_real_durable_directory(ratchets_dir); !ok) return ok;
  if (auto ok = require_real_durable_directory(received_dir); !ok) return ok;
  if (auto ok = delivery_ratchets.save_durable(identity); !ok) return ok;
  if (auto ok = save_received_ratchets(received_dir, received_ratchets, "invalid received ratchet destination"); !ok) {
    return ok;
  }
  if (!write_known_identities) return {};
  return save_known_identities(ratchets_dir, known_identities, true);
}

std::vector<cvn::crypto::X25519PublicKey> delivery_ratchet_public_keys(const message::DeliveryRatchetState& state) {
  std::vector<cvn::crypto::X25519PublicKey> out;
  for (const auto& key : state.ring().keys()) out.push_back(key.public_key());
  return out;
}

// Fixed notation without an exponent, using the fewest digits that read back as the same value:
// 1000.0 gives 1000 and 0.5 gives 0.5. The buffer holds any finite double, since the largest has
// 309 digits and the smallest needs 324 places after the point.
std::string plain_decimal(double value) {
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// Gives each group of inputs its own hash, so a new delivery ratchet changes the keys hash and
// leaves the policy and budget hashes alone. Equal inputs must give equal hashes, hence the care
// about order below.
relay::admission::AdmissionEpochs download_epochs(const DownloadEpochInputs& in) {
  relay::admission::AdmissionEpochs out;

  cvn::Bytes policy(checkpoint_text_bytes("epistrad admission policy v1").begin(),
                    checkpoint_text_bytes("epistrad admission policy v1").end());
  policy.push_back(in.enforce_stamps ? 1 : 0);
  // One byte each for the flag and the cost: enforcement with a cost of 8 adds 1 and 8. No cost is
  // hashed as 0.
  policy.push_back(in.delivery_stamp_cost.value_or(0));
  std::vector<cvn::wire::IdentityHash> blackholed(in.blackholed_identities.begin(), in.blackholed_identities.end());
  // Sorted so that the hash depends on which identities are blackholed and not on the order they
  // arrive in.
  std::sort(blackholed.begin(), blackholed.end());
  for (const auto& h : blackholed) policy.insert(policy.end(), h.bytes.begin(), h.bytes.end());
  out.policy = cvn::crypto::sha256(policy);

  const auto keys_tag = checkpoint_text_bytes("epistrad admission keys v1");
  cvn::Bytes keys(keys_tag.begin(), keys_tag.end());
  // A null map adds nothing and so hashes like an empty one.
  if (in.known_identities != nullptr) {
    for (const auto& [text, public_key] : *in.known_identities) {  // the map holds them by ascending text
      const auto t = checkpoint_text_bytes(text);
      keys.insert(keys.end(), t.begin(), t.end());
      keys.insert(keys.end(), public_key.begin(), public_key.end());
    }
  }
  std::vector<cvn::crypto::X25519PublicKey> ratchets(in.delivery_ratchet_keys.begin(), in.delivery_ratchet_keys.end());
  // The ring's order does not count either; the same keys in another order give the same hash.
  std::sort(ratchets.begin(), ratchets.end());
  for (const auto& k : ratchets) keys.insert(keys.end(), k.begin(), k.end());
  out.keys = cvn::crypto::sha256(keys);

  // Colons keep neighbouring numbers apart, so 12 and 3 cannot read the same as 1 and 23.
  const std::string budget = "epistrad file admission v1:" + plain_decimal(in.delivery_transfer_max_accepted_size) +
                             ":" + std::to_string(relay::admission::processing_budget::BYTES) + ":" +
                             std::to_string(relay::admission::raw_budget::BUDGET);
  out.budget = cvn::crypto::sha256(checkpoint_text_bytes(budget));
  // Hashes a fixed text, so this value is the same for all inputs and changes only with the text.
  out.storage_health = cvn::crypto::sha256(checkpoint_text_bytes("epistrad file admission storage schema v1"));
  return out;
}

}  // namespace epistra::daemon
