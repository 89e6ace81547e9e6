// The daemon's durable state: the periodic checkpoint (a snapshot the tick moves into a blocking
// task), the crypto state saved at shutdown, and the admission epochs that tie stored download
// decisions to the current policy, keys and limits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "cvn/crypto/x25519.hpp"
#include "cvn/identity/ratchet.hpp"
#include "cvn/platform/io_error.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/daemon/transport_staging.hpp"
#include "epistra/message/persist.hpp"
#include "epistra/message/router.hpp"
#include "epistra/relay/admission/records.hpp"

namespace cvn::identity {
class Identity;
}
namespace epistra::message {
class DeliveryRatchetState;
}

namespace epistra::daemon {

using ReceivedRatchets = std::map<std::string, cvn::identity::ReceivedRatchet>;

// One known identity in the file: the 16-byte destination, then its 64-byte public key.
inline constexpr std::size_t kKnownIdentityRecordBytes = 80;

// The snapshot owns copies of everything it writes, so the main task goes on changing the live state.
struct DaemonCheckpoint {
  std::filesystem::path ratchets_dir;
  ReceivedRatchets received_ratchets;
  KnownIdentities known_identities;
  std::filesystem::path epistra_storage_dir;
  message::RouterStateSnapshot router_state;
  message::persist::NodePolicies node_policies;
  // A file that was there but could not be read at start-up is left as found: this run's copy would
  // replace what it holds with next to nothing.
  bool write_known_identities = true;
  bool write_router_state = true;
  bool write_node_policies = true;

  // Received ratchets, known identities, router state, node policies; the first failure ends it
  // (each file written is complete in itself).
  std::expected<void, cvn::platform::IoError> persist() const;
};

// The shutdown save: delivery ratchets, received ratchets, known identities (a bad key is left out;
// without `write_known_identities` their file stays as it is).
std::expected<void, cvn::platform::IoError> save_crypto_state(const std::filesystem::path& ratchets_dir,
                                                              const message::DeliveryRatchetState& delivery_ratchets,
                                                              const cvn::identity::Identity& identity,
                                                              const ReceivedRatchets& received_ratchets,
                                                              const KnownIdentities& known_identities,
                                                              bool write_known_identities = true);

struct DownloadEpochInputs {
  bool enforce_stamps = false;
  std::optional<std::uint8_t> delivery_stamp_cost;
  std::span<const cvn::wire::IdentityHash> blackholed_identities;  // as last fetched from transport
  const KnownIdentities* known_identities = nullptr;
  std::span<const cvn::crypto::X25519PublicKey> delivery_ratchet_keys;
  double delivery_transfer_max_accepted_size = 0.0;
};

// The public keys of the ratchets the delivery destination holds.
std::vector<cvn::crypto::X25519PublicKey> delivery_ratchet_public_keys(const message::DeliveryRatchetState& state);

// The shortest decimal text that reads back to `value`, never with an exponent ("1", "0.38").
std::string plain_decimal(double value);

relay::admission::AdmissionEpochs download_epochs(const DownloadEpochInputs& inputs);

}  // namespace epistra::daemon
