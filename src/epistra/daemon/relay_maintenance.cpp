// The offline relay store maintenance mode.
#include "epistra/daemon/relay_maintenance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "cvn/config/config.hpp"
#include "cvn/platform/hex.hpp"
#include "epistra/daemon/daemon.hpp"
#include "epistra/daemon/epistrad_runtime.hpp"
#include "epistra/relay/propagation_store_v2/migration.hpp"
#include "epistra/relay/propagation_store_v2/offline.hpp"
#include "epistra/relay/propagation_store_v2/recovery.hpp"

namespace epistra::daemon {

namespace {

namespace store_v2 = epistra::relay::propagation_store_v2;

// Turns the daemon's configured limits into the policy the manifest import runs under, working in
// types wide enough that no setting can wrap round.
store_v2::recovery::RecoveryNodePolicy maintenance_import_policy(const DaemonConfig& config) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t kb = config.propagation_message_max_accepted_size;
  store_v2::recovery::RecoveryNodePolicy policy;
  // The setting counts units of 1000 bytes, so 256 becomes 256,000. A value whose product would
  // not fit in 64 bits is pinned to the maximum instead of wrapping to a small limit.
  policy.object_size_limit = kb > kMax / 1000 ? kMax : kb * 1000;
  // Without a configured storage limit the quota equals the limit for one object.
  policy.storage_quota = config.message_storage_limit.value_or(policy.object_size_limit);
  // The subtraction is done in int because it may go below zero: cost 16 with flexibility 3 gives
  // 13, while cost 2 with flexibility 5 gives -3, which the next line raises to 0.
  const int least = static_cast<int>(config.propagation_stamp_cost) - config.propagation_stamp_cost_flexibility;
  policy.minimum_stamp_cost = static_cast<std::uint8_t>(std::max(least, 0));
  return policy;
}

}  // namespace

std::expected<void, std::string> run_relay_maintenance(const std::filesystem::path& daemon_dir, bool writers_stopped,
                                                       const std::optional<std::filesystem::path>& manifest,
                                                       const std::optional<std::string>& digest, std::ostream& out) {
  const EpistradPaths paths(daemon_dir);
  // Both the migration and the import take this guard, so it must come first and stay in scope
  // until the function returns.
  auto guard = store_v2::offline::begin_offline_migration(paths.message_store_dir.string(), writers_stopped);
  if (!guard) return std::unexpected(guard.error().message());
  auto report = store_v2::migration::migrate_store_offline(*guard);
  if (!report) return std::unexpected(report.error().message());
  out << fmt::format("Relay store v2 ready at {}. Preserved {} legacy files ({} bytes) in quarantine.\n", report->v2,
                     report->preserved_files, report->preserved_bytes)
      << std::flush;

  // The migration has already finished and been reported by now, so an error in this block
  // concerns the import alone.
  if (manifest) {
    auto approved = cvn::platform::hex::decode_checked(digest.value_or(""));
    if (!approved) return std::unexpected(approved.error().message());
    // The length is checked before the copy because the target holds exactly 32 bytes and a longer
    // digest would be written past its end.
    if (approved->size() != 32) return std::unexpected(std::string(kRecoveryDigestLength));
    store_v2::Id32 sha256{};
    std::copy(approved->begin(), approved->end(), sha256.begin());

    auto file = cvn::config::Config::from_file((daemon_dir / "config").string());
    if (!file) return std::unexpected(file.error().message());
    const auto policy = maintenance_import_policy(DaemonConfig::from_config(*file));
    auto counts = store_v2::recovery::import_trusted_recovery_manifest(*guard, manifest->string(), sha256, policy);
    if (!counts) return std::unexpected(counts.error().message());
    out << store_v2::recovery::result_text(*counts) << "\n" << std::flush;
  }
  out << kRelayMaintenanceAdvice << "\n" << std::flush;
  return {};
}

}  // namespace epistra::daemon
