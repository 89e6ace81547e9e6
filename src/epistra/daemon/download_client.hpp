// What the tick keeps beside the download client: the transfer status it last copied, the messages
// it took from the client before queueing them, and the one key the client looks up.
#pragma once

#include <string>
#include <vector>

#include "epistra/propagation/propagation_client/client.hpp"
#include "epistra/relay/admission/token.hpp"

namespace epistra::daemon {

inline constexpr double kDownloadAttemptSeconds = 90.0;

struct DownloadClientState {
  // The client's transfer status as the last tick saw it.
  propagation::propagation_client::PropagationTransferStatus transfer_status;
  // Taken from the client early in the tick, queued for decoding later in it.
  std::vector<relay::admission::DownloadedPropagationMessage> taken;
  // The client only reads the outbound node's key, so it gets that entry alone rather than a
  // per-tick copy of the whole known-identities table (which is ordered, the client's is hashed).
  propagation::propagation_client::KnownIdentities node_key;
  std::string node_hex;
};

}  // namespace epistra::daemon
