/*
 * Carries downloaded messages through two background jobs with a main-task step between them. The
 * queue feeds decode jobs; their reports return over a channel to handle_decoded, which reserves
 * the message in the router, gathers the policy inputs and starts a commit job, and handle_commit
 * settles both reservation and token. The router, config and identity tables are used only on the
 * calling task, while jobs work on values they captured. The token goes with the message and is
 * checked again at each stage, so an abandoned download stops at the next check.
 */
#include "epistra/daemon/downloads_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cvn/crypto/sha.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/relay/admission/suppression.hpp"

namespace epistra::daemon {

namespace log = cvn::platform::log;
using relay::admission::AdmissionOutcome;
using relay::admission::DownloadAdmissionToken;
using relay::admission::ProcessingLease;

namespace {

// A refusal the consumer may act on; a token whose generation moved on reports nothing (the token
// itself withholds it).
void reject_download(DownloadAdmissionToken token, SuppressionReason reason) {
  (void)DownloadAdmissionToken::resolve(std::move(token), AdmissionOutcome::failed(reason));
}

// DownloadEnv only borrows the ratchet keys, and a job outlives the call that spawned it, so each
// job needs copies of its own.
std::vector<cvn::crypto::X25519PrivateKey> clone_ratchet_keys(std::span<const cvn::crypto::X25519PrivateKey> keys) {
  std::vector<cvn::crypto::X25519PrivateKey> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(key.clone());
  return out;
}

// A NaN, infinite or negative clock reading becomes 0, so ticket lookup and the record's whole
// seconds get a finite, non-negative time.
double download_wall_now(const cvn::platform::Clock& clock) {
  const double now = clock.now_f64();
  return std::isfinite(now) && now > 0.0 ? now : 0.0;
}

// The jobs return nothing through their handles, as reports go over the channels, so dropping a
// finished handle loses no result.
template <class T>
void prune_finished_jobs(std::vector<cvn::platform::JoinHandle<T>>& jobs) {
  std::erase_if(jobs, [](const cvn::platform::JoinHandle<T>& h) { return h.is_finished(); });
}

}  // namespace

void DownloadStages::queue_downloaded(DownloadEnv& env,
                                      std::vector<relay::admission::DownloadedPropagationMessage> messages) {
  for (auto& m : messages) {
    if (queue.size() >= kDownloadQueueLimit) {
      reject_download(std::move(m.token), SuppressionReason::Quota);
      continue;
    }
    queue.push_back(QueuedDownload{std::move(m.body), std::move(m.token)});
    // Driving after each push lets an entry leave at once while slots are free, so the limit
    // counts payloads that really wait, not the size of the batch.
    drive_queue(env);
  }
}

void DownloadStages::drive_queue(DownloadEnv& env) {
  while (!queue.empty()) {
    QueuedDownload& front = queue.front();
    if (!front.token.is_current()) {
      // Dropped without a report: its download was abandoned, and the token reports to nobody.
      queue.pop_front();
      continue;
    }
    // Without a store nothing could be made durable, so the entry is refused before any decryption
    // is spent on it.
    if (!store) {
      QueuedDownload entry = std::move(front);
      queue.pop_front();
      reject_download(std::move(entry.token), SuppressionReason::StorageUnavailable);
      continue;
    }
    auto lease = ProcessingLease::try_acquire(front.payload.size());
    if (!lease) {
      // No worker slot is free now: the entry stays at the front, keeping the order, and a later
      // drive tries it again. Any other lease error rejects the entry, so it cannot hold up those
      // behind it.
      if (lease.error() == SuppressionReason::WorkerUnavailable) return;
      QueuedDownload entry = std::move(front);
      queue.pop_front();
      reject_download(std::move(entry.token), lease.error());
      continue;
    }
    QueuedDownload entry = std::move(front);
    queue.pop_front();
    decode_jobs.push_back(env.runtime.spawn_blocking(
        [identity = env.identity, delivery = env.delivery_hash, keys = clone_ratchet_keys(env.ratchet_keys),
         size_limit = download_size_limit(env.config.delivery_transfer_max_accepted_size),
         payload = std::move(entry.payload), token = std::move(entry.token), lease = std::move(*lease),
         sender = env.decoded_sender]() mutable {
          // The token may have gone stale since the job was spawned; the decryption is then
          // skipped, but a report is still sent.
          std::expected<message::EpMessage, SuppressionReason> outcome =
              token.is_current()
                  ? decode_download_payload(payload.bytes(), *identity, delivery, keys, size_limit, kDownloadFieldLimit)
                  : std::unexpected(SuppressionReason::Cancelled);
          // Drops the private key copies once decoding is over instead of keeping them until the
          // closure is destroyed.
          keys.clear();
          // A runner that is gone gets nothing: the report's token, lease and payload go with it.
          (void)sender.send(DownloadDecoded{std::move(outcome), std::move(token), std::move(lease), std::move(payload)});
        }));
  }
  prune_finished_jobs(decode_jobs);
}

void DownloadStages::handle_decoded(DownloadEnv& env, DownloadDecoded decoded) {
  if (!decoded.outcome) {
    reject_download(std::move(decoded.token), decoded.outcome.error());
    return;
  }
  if (!decoded.token.is_current()) return;
  if (!store) {
    reject_download(std::move(decoded.token), SuppressionReason::StorageUnavailable);
    return;
  }
  message::EpMessage& msg = *decoded.outcome;
  // Reserved before the commit job starts, so a router that refuses leaves nothing in the store.
  // From here handle_commit must see a result, even a cancelled one, because only it commits or
  // aborts the reservation.
  auto reservation = env.router.reserve_inbound(msg);
  if (!reservation) {
    reject_download(std::move(decoded.token), SuppressionReason::WorkerUnavailable);
    return;
  }
  cvn::wire::DestHash source;
  std::copy_n(msg.source_hash().begin(), source.bytes.size(), source.bytes.begin());
  std::optional<message::PublicKey64> sender_key;
  if (auto it = env.known_identities.find(source.to_hex()); it != env.known_identities.end()) sender_key = it->second;
  const double now = download_wall_now(env.clock);
  std::vector<message::TicketToken> tokens = env.router.ticket_store.inbound_tokens(source.bytes, now);
  // Cost 0 switches the stamp check off; a cost applies only when enforcement is on and a cost is
  // configured.
  const std::uint8_t cost =
      env.config.enforce_stamps && env.config.stamp_cost ? *env.config.stamp_cost : std::uint8_t{0};
  const auto sender_identity = recall_identity_hash(env.known_identities, source);
  // A blackholed sender is not rejected here: its message passes the same checks and is recorded,
  // but as PolicyDiscard. A source whose identity cannot be recalled counts as not blackholed.
  const auto disposition = sender_identity && env.blackholed_identities.contains(*sender_identity)
                               ? relay::admission::DurableDisposition::PolicyDiscard
                               : relay::admission::DurableDisposition::Committed;
  // Filled before the captures below move the message, token and payload away. The wire hash
  // covers the payload as received, still encrypted.
  relay::admission::AdmissionRecord record;
  record.scope = decoded.token.scope();
  record.message_id = msg.message_id();
  record.received_wire_hash = cvn::crypto::sha256(decoded.payload.bytes());
  record.disposition = disposition;
  record.committed_at = relay::admission::whole_seconds(now);
  const bool hook = env.config.on_inbound.has_value();
  commit_jobs.push_back(env.runtime.spawn_blocking(
      [msg = std::move(msg), sender_key, tokens = std::move(tokens), cost, hook, record = std::move(record),
       store = *store, reservation = *reservation, token = std::move(decoded.token),
       lease = std::move(decoded.lease), payload = std::move(decoded.payload),
       sender = env.commit_sender]() mutable {
        // Starts out as Cancelled, which is what a stale token reports. The message is copied
        // because the checks and the store still use the job's own.
        DownloadCommitResult result{msg, sender_key, reservation, std::move(token), std::move(lease), std::move(payload),
                                    SuppressionReason::Cancelled};
        if (result.token.is_current()) {
          const std::uint8_t verdict = validate_download_policy(msg, sender_key, tokens, cost);
          if (verdict != kDownloadPolicyAccepted) {
            result.outcome = static_cast<SuppressionReason>(verdict);
          } else {
            // Reached only after the policy accepts, so a refused message leaves no record in the
            // store.
            auto committed = store.prepare(std::move(record), msg.wire_owned(), hook).commit();
            if (committed) {
              result.outcome = std::move(committed->record);
            } else {
              result.outcome = std::move(committed.error());
            }
          }
        }
        (void)sender.send(std::move(result));
      }));
}

void DownloadStages::handle_commit(DownloadEnv& env, DownloadCommitResult result) {
  if (auto* record = std::get_if<relay::admission::AdmissionRecord>(&result.outcome)) {
    if (!result.token.is_current()) {
      env.router.abort_inbound(result.reservation);
      return;
    }
    // An accepted message need not be verified, since the policy lets a sender without a known key
    // through. The signature is therefore checked again, and the router gets null unless it holds.
    const bool verified = result.sender_key && result.message.verify(cvn::ByteSpan(*result.sender_key)).has_value();
    (void)env.router.commit_inbound(result.reservation, result.message, *record, verified ? &result.message : nullptr);
    const AdmissionOutcome outcome = AdmissionOutcome::admitted(*record);
    (void)DownloadAdmissionToken::resolve(std::move(result.token), outcome);
    return;
  }
  env.router.abort_inbound(result.reservation);
  // Stands for a store error, whose details go only to the log; a policy refusal or cancellation
  // replaces it with its own reason.
  SuppressionReason reason = SuppressionReason::StorageUnavailable;
  if (const auto* error = std::get_if<relay::admission::AdmissionError>(&result.outcome)) {
    log::warn("download admission failed; ciphertext retained remotely", {{"error", error->message()}});
  } else {
    reason = std::get<SuppressionReason>(result.outcome);
  }
  reject_download(std::move(result.token), reason);
}

void DownloadStages::poll(DownloadEnv& env) {
  while (auto decoded = env.decoded.try_recv()) handle_decoded(env, std::move(*decoded));
  prune_finished_jobs(commit_jobs);
  while (auto result = env.commits.try_recv()) handle_commit(env, std::move(*result));
  // Last, so that the leases held by the reports just handled are gone before waiting payloads ask
  // for new ones.
  drive_queue(env);
}

}  // namespace epistra::daemon
