// The runner's steps of downloads, the hook outbox and the tick's background jobs: each hands the
// runner's state to the stages of downloads_jobs.cpp, hook_outbox.cpp and background_jobs.cpp.
#include <cerrno>
#include <system_error>

#include "cvn/platform/log.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/propagation/propagation_client/client.hpp"

namespace epistra::daemon {

std::expected<void, cvn::platform::IoError> EpistradRunner::open_download_storage() {
  std::error_code ec;
  std::filesystem::create_directories(paths_.messages_dir, ec);
  if (ec) return std::unexpected(cvn::platform::IoError::from_errno(ec.value()));
  auto store = relay::admission_store::FileAdmissionStore::open(paths_.epistra_storage_dir.string(),
                                                                paths_.messages_dir.string());
  if (!store) {
    cvn::platform::log::error("durable download storage unavailable; propagation downloads disabled",
                              {{"error", store.error().message()}});
    return {};
  }
  downloads.store = std::move(*store);
  return {};
}

DownloadEnv EpistradRunner::download_env() {
  return DownloadEnv{
      .runtime = *runtime_,
      .clock = *clock_,
      .identity = download_identity_,
      .delivery_hash = delivery_hash_,
      .ratchet_keys = delivery_ratchets_.ring().keys(),
      .config = config_,
      .router = router_,
      .known_identities = known_identities_,
      .blackholed_identities = blackholed_identities,
      .decoded_sender = senders_->download_decoded,
      .commit_sender = senders_->download_commits,
      .decoded = receivers_->download_decoded,
      .commits = receivers_->download_commits,
  };
}

void EpistradRunner::poll_download_commits() {
  auto env = download_env();
  downloads.poll(env);
}

void EpistradRunner::drive_download_queue() {
  auto env = download_env();
  downloads.drive_queue(env);
}

void EpistradRunner::drive_hook_outbox() {
  hook_outbox.drive(*runtime_, *clock_, downloads.store, config_.on_inbound, receivers_->hook_completions,
                    senders_->hook_completions);
}

void EpistradRunner::drive_suppression_persistence() {
  if (!propagation_client) return;
  suppression_persistence.drive(*runtime_, *clock_, *propagation_client, paths_.epistra_storage_dir.string());
}

// Steps 29 to 31 of the tick.
void EpistradRunner::tick_relay_maintenance(double now) {
  // No relay node is made by this build, so maintenance plans no retirement.
  drive_relay_maintenance(relay_maintenance, now, *runtime_, router_, {});
}

void EpistradRunner::tick_daemon_checkpoint(double now) {
  drive_daemon_checkpoint(checkpoint, now, *runtime_, [this] {
    return DaemonCheckpoint{
        .ratchets_dir = paths_.ratchets_dir,
        .received_ratchets = received_ratchets_,
        .known_identities = known_identities_,
        .epistra_storage_dir = paths_.epistra_storage_dir,
        .router_state = router_state_snapshot(),
        .node_policies = node_policies_,
        .write_known_identities = !known_identities_unread,
        .write_router_state = !router_state_unread,
        .write_node_policies = !node_policies_unread,
    };
  });
}

void EpistradRunner::tick_crypto_cleanup(double now) {
  if (now - last_crypto_cleanup > kCryptoCleanupSeconds) {
    clean_crypto_cache(received_ratchets_, paths_.received_ratchets_dir, known_identities_, *clock_);
    last_crypto_cleanup = now;
  }
}

}  // namespace epistra::daemon
