// The road of one message downloaded from the outbound relay node to its exactly-once admission:
// the bounded queue, the decode job, the main task's reservation and policy inputs, the commit job
// into the download admission store, and the resolution of its token. The runner keeps one
// `DownloadStages` and hands each call the state it reads (`DownloadEnv`), so the stages run alike
// inside the runner and beside a test's own router and store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "cvn/identity/identity.hpp"
#include "cvn/platform/channel.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/wire/types.hpp"
#include "epistra/daemon/daemon.hpp"
#include "epistra/daemon/downloads.hpp"
#include "epistra/daemon/transport_staging.hpp"
#include "epistra/message/router.hpp"
#include "epistra/relay/admission/budget.hpp"
#include "epistra/relay/admission/token.hpp"
#include "epistra/relay/admission_store/store.hpp"

namespace epistra::daemon {

// Payloads waiting for a worker slot, at most.
inline constexpr std::size_t kDownloadQueueLimit = 4096;

// A decode job's report: the parsed message or why it failed, with what the job held.
struct DownloadDecoded {
  std::expected<message::EpMessage, SuppressionReason> outcome;
  relay::admission::DownloadAdmissionToken token;
  relay::admission::ProcessingLease lease;
  message::SharedSlice payload;  // a view into the retained response, shared to the end
};

// A commit job's report: the admission record now durable, the policy's reason, or the store's error.
struct DownloadCommitResult {
  message::EpMessage message;
  std::optional<message::PublicKey64> sender_key;
  message::InboundReservation reservation;
  relay::admission::DownloadAdmissionToken token;
  relay::admission::ProcessingLease lease;
  message::SharedSlice payload;  // a view into the retained response, shared to the end
  std::variant<relay::admission::AdmissionRecord, SuppressionReason, relay::admission::AdmissionError> outcome;
};

struct QueuedDownload {
  message::SharedSlice payload;  // a view into the retained response, shared to the end
  relay::admission::DownloadAdmissionToken token;
};

// What the stages read and write of the runner on the main task.
struct DownloadEnv {
  cvn::platform::Runtime& runtime;
  const cvn::platform::Clock& clock;
  std::shared_ptr<const cvn::identity::Identity> identity;
  cvn::wire::DestHash delivery_hash;
  std::span<const cvn::crypto::X25519PrivateKey> ratchet_keys;
  const DaemonConfig& config;
  message::EpmRouter& router;
  const KnownIdentities& known_identities;
  const std::set<cvn::wire::IdentityHash>& blackholed_identities;
  cvn::platform::mpsc::UnboundedSender<DownloadDecoded> decoded_sender;
  cvn::platform::mpsc::UnboundedSender<DownloadCommitResult> commit_sender;
  cvn::platform::mpsc::UnboundedReceiver<DownloadDecoded>& decoded;
  cvn::platform::mpsc::UnboundedReceiver<DownloadCommitResult>& commits;
};

struct DownloadStages {
  std::deque<QueuedDownload> queue;
  std::vector<cvn::platform::JoinHandle<void>> decode_jobs;
  std::vector<cvn::platform::JoinHandle<void>> commit_jobs;
  std::optional<relay::admission_store::FileAdmissionStore> store;
  double last_download_attempt = 0.0;

  // Each message in order: a full queue rejects it with Quota, else it is queued and the queue driven.
  void queue_downloaded(DownloadEnv& env, std::vector<relay::admission::DownloadedPropagationMessage> messages);
  // Starts decode jobs from the front while worker slots and processing weight allow.
  void drive_queue(DownloadEnv& env);
  // Every decode and commit report already waiting (never waits), then the queue.
  void poll(DownloadEnv& env);

 private:
  void handle_decoded(DownloadEnv& env, DownloadDecoded decoded);
  void handle_commit(DownloadEnv& env, DownloadCommitResult result);
};

}  // namespace epistra::daemon
