// The runner's steps of downloads, the hook outbox and the tick's background jobs: each hands the
// runner's state to the stages of downloads_jobs.cpp, hook_outbox.cpp and background_jobs.cpp.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "epistra/daemon/announces.hpp"
#include "epistra/daemon/download_client.hpp"
#include "epistra/daemon/runner.hpp"
#include "epistra/daemon/runner_channels.hpp"
#include "epistra/propagation/propagation_client/client.hpp"
#include "epistra/relay/persist/suppression.hpp"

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

void EpistradRunner::create_download_client() {
  namespace log = cvn::platform::log;
  std::optional<message::PublicKey64> public_key;
  public_key.emplace();
  const auto key = identity_.get_public_key();
  std::copy(key.begin(), key.end(), public_key->begin());
  propagation_client = std::make_unique<propagation::propagation_client::PropagationClient>(
      transport_, public_key, identity_.get_signing_key(), *clock_);
  propagation_client->transfer_limit = config_.delivery_transfer_max_accepted_size;
  download_client_state = std::make_unique<DownloadClientState>();
  if (config_.outbound_node) {
    const std::string& text = *config_.outbound_node;
    std::optional<std::array<std::uint8_t, 16>> bytes;
    if (text.size() == 32) {
      if (auto decoded = cvn::platform::hex::decode_checked_array<16>(text)) bytes = *decoded;
    }
    if (!bytes) {
      log::warn("ignoring invalid outbound propagation node hash", {{"node", text}});
    } else {
      const cvn::wire::DestHash node(*bytes);
      outbound_node = node;
      propagation_client->outbound_node = *bytes;
      // Propagated sends go to the node downloads come from; without it they fail to pack.
      router_.outbound_propagation_node = *bytes;
      // The node is kept as a static peer whatever `max_peers` says, as configured static peers are.
      auto found = router_.peers.find(*bytes);
      if (found == router_.peers.end()) found = router_.peers.emplace(*bytes, message::EpmPeer(*bytes, *clock_)).first;
      found->second.is_static = true;
      if (std::find(router_.static_peers.begin(), router_.static_peers.end(), *bytes) == router_.static_peers.end()) {
        router_.static_peers.push_back(*bytes);
      }
      download_client_state->node_hex = node.to_hex();
      log::info("outbound propagation node configured", {{"node", download_client_state->node_hex}});
    }
  }
  if (auto ledger = relay::persist::load_suppression(paths_.epistra_storage_dir.string()); !ledger) {
    log::error("suppression state unavailable; automatic downloads paused", {{"error", ledger.error().message()}});
    propagation_client->suppression_unavailable = true;
  } else {
    propagation_client->set_suppression_ledger(std::move(*ledger), download_epochs());
  }
  log::info("propagation client initialized");
}

// Step 22: durable haves, the client's events and tick, and its downloaded messages taken.
void EpistradRunner::tick_download_client_service() {
  if (!propagation_client) return;
  auto& client = *propagation_client;
  auto& state = *download_client_state;
  if (outbound_node && downloads.store) {
    const auto haves = downloads.store->durable_haves(identity_.hash().bytes, outbound_node->bytes,
                                                      runner_wire_seconds(runner_wall_now(*clock_)));
    client.replace_durable_haves(haves);
  }
  // Only the node's own entry: refreshed in place, so a key learned or replaced is seen at once.
  if (!state.node_hex.empty()) {
    if (const auto known = known_identities_.find(state.node_hex); known != known_identities_.end()) {
      state.node_key.insert_or_assign(state.node_hex, known->second);
    } else {
      state.node_key.clear();
    }
  }
  client.drain_events(state.node_key);
  client.tick();
  auto taken = client.take_downloaded();
  if (state.taken.empty()) {
    state.taken = std::move(taken);
  } else {
    for (auto& m : taken) state.taken.push_back(std::move(m));
  }
}

// Step 23: every 90 s an idle client downloads, or asks for a path to a node it cannot reach yet.
void EpistradRunner::tick_download_trigger(bool node_identity_known, double now) {
  namespace log = cvn::platform::log;
  if (!propagation_client || !outbound_node) return;
  auto& client = *propagation_client;
  if (now - downloads.last_download_attempt <= kDownloadAttemptSeconds) return;
  if (client.state() != propagation::propagation_client::PropagationTransferState::Idle) return;
  downloads.last_download_attempt = now;
  if (downloads.store && node_identity_known) {
    (void)client.start_download();
    log::debug("auto-triggered propagation download");
    return;
  }
  queue_unknown_propagation_node_path_request(transport_, *outbound_node);
}

// Step 24: the transfer status copied; whether the download has finished.
bool EpistradRunner::tick_download_transfer_status() {
  if (!propagation_client) return false;
  download_client_state->transfer_status = propagation_client->status();
  return propagation::propagation_client::is_finished(download_client_state->transfer_status.state);
}

// Step 27: the taken messages queued for decoding, then a finished download acknowledged.
void EpistradRunner::tick_downloaded_messages(bool transfer_finished) {
  if (download_client_state && !download_client_state->taken.empty()) {
    auto env = download_env();
    downloads.queue_downloaded(env, std::exchange(download_client_state->taken, {}));
  }
  if (propagation_client && transfer_finished) {
    // The one line an operator (or a test) can tell a finished download by.
    const auto& status = download_client_state->transfer_status;
    cvn::platform::log::debug("propagation download finished",
                              {{"state", static_cast<unsigned>(status.state)},
                               {"received", status.messages_received},
                               {"committed", status.committed},
                               {"duplicates", status.duplicates},
                               {"failed", status.failed}});
    (void)propagation_client->acknowledge_transfer();
  }
}

asio::awaitable<void> EpistradRunner::close_downloads() {
  if (propagation_client) propagation_client->cancel_download();
  // Jobs whose token was cancelled above still report; their reports are applied below.
  for (auto& job : std::exchange(downloads.decode_jobs, {})) (void)co_await job.join();
  for (auto& job : std::exchange(downloads.commit_jobs, {})) (void)co_await job.join();
  downloads.queue.clear();
  if (download_client_state) download_client_state->taken.clear();
  poll_download_commits();
  // Tokens of the client are stale by now, so their decodes start no commit job; any other decode
  // applied just now has started one, which is joined and applied too, so no admission is left
  // half way between the store and the router. The queue is empty, so this ends.
  while (!downloads.commit_jobs.empty()) {
    for (auto& job : std::exchange(downloads.commit_jobs, {})) (void)co_await job.join();
    poll_download_commits();
  }
  if (auto task = std::exchange(suppression_persistence.task, std::nullopt)) (void)co_await task->job.join();
  if (auto job = std::exchange(hook_outbox.hook_job, std::nullopt)) (void)co_await job->join();
  if (auto job = std::exchange(hook_outbox.maintenance_job, std::nullopt)) (void)co_await job->join();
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
