// The access code unit migration command.
#include "cvn/tools/commands/cvnd/ifac_migration.hpp"

#include <fmt/format.h>

#include <optional>

#include "cvn/identity/persistence/strict.hpp"
#include "cvn/platform/file.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/utf8.hpp"
#include "cvn/config/config.hpp"
#include "cvn/config/ifac_lock.hpp"

namespace cvn::tools::cvnd::ifac_migration {

namespace {

using platform::IoError;
namespace strict = identity::persistence::strict;

// A file that is not valid UTF-8 fails with the same error type as one that cannot be read, so
// callers report both alike.
std::expected<std::string, IoError> read_text(const std::filesystem::path& path) {
  auto bytes = platform::file::read_regular_file(path.string(), config::kConfigFileLimit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!platform::utf8::valid(ByteSpan(*bytes))) {
    return std::unexpected(IoError(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return std::string(bytes->begin(), bytes->end());
}

// A view of the string's own bytes: the string has to outlive it unchanged.
ByteSpan as_bytes(const std::string& text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::optional<std::filesystem::path> backup_path(const std::filesystem::path& config_path, std::uint64_t pid,
                                                 std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  // A time before the epoch has no name here; cast to unsigned, its negative count would turn into
  // a huge number.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return std::nullopt;
  // The clock counts 64-bit nanoseconds, so seconds * 10^9 + nanoseconds is that count itself.
  const auto nanos =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // Process 42 at 1.5 seconds after the epoch gives config.ifac-backup-42-1500000000, placed
  // beside the configuration file.
  const std::string name = fmt::format("config.ifac-backup-{}-{}", pid, nanos);
  const auto parent = config_path.parent_path();
  return parent.empty() ? std::filesystem::path(name) : parent / name;
}

// The order carries the guarantee: lock, compare, validate, save the backup, compare again, and
// only then replace the configuration. Each failure before the last write returns with the
// configuration not rewritten by this call.
std::expected<void, std::string> publish(const std::filesystem::path& config_path, const std::string& snapshot,
                                         const config::IfacMigrationPlan& plan, std::ostream& out,
                                         const WallClock& now) {
  auto lock = config::ConfigWriteLock::acquire(config_path.string());
  if (!lock) return std::unexpected("cannot lock config: " + lock.error().message());

  auto current = read_text(config_path);
  if (!current) return std::unexpected("cannot reread config: " + current.error().message());
  // The snapshot was read before the lock was taken, so an edit made in between has to be caught
  // here.
  if (!plan.source_matches(*current) || *current != snapshot) {
    return std::unexpected(std::string("config changed since the snapshot; nothing was rewritten"));
  }
  // Comes before the first write, so a rejected candidate leaves no backup file behind.
  if (auto checked = config::validate_ifac_update(snapshot, plan.updated_source); !checked) {
    return std::unexpected("candidate config rejected: " + checked.error().message());
  }

  auto backup = backup_path(config_path, platform::file::process_id(), now());
  if (!backup) return std::unexpected(std::string("clock predates epoch"));
  // Reserved first, so an existing file of that name is refused rather than replaced.
  if (auto reserved = platform::file::create_new(backup->string(), 0600); !reserved) {
    return std::unexpected("cannot reserve private backup: " + reserved.error().message());
  }
  // Saves the snapshot, which the check above found equal to the file. It has to succeed before
  // the configuration is touched, or there would be nothing to go back to.
  if (auto saved = strict::durable_write(backup->string(), as_bytes(snapshot)); !saved) {
    return std::unexpected("backup publication failed (" + saved.error().message() + "); preserve recovery files");
  }

  // Looks once more for an edit made while the backup was being written, for instance by an editor
  // that does not take the lock. The backup stays on disk in that case.
  auto before = read_text(config_path);
  if (!before) return std::unexpected("cannot reread config: " + before.error().message());
  if (!plan.source_matches(*before)) {
    return std::unexpected(std::string("config changed before publication; private backup retained"));
  }
  // The backup is kept on failure as well, since it holds the text from before the conversion.
  if (auto written = strict::durable_write(config_path.string(), as_bytes(plan.updated_source)); !written) {
    return std::unexpected("config publication failed (" + written.error().message() +
                           "); preserve private backup and reconcile before restarting");
  }
  out << "IFAC units migrated. Private rollback backup: " << backup->string() << "\n";
  out << "Restore this backup before running a cvnd older than this migration; older versions read these sizes "
         "differently.\n";
  return {};
}

// Reads and plans without the lock, so a preview takes none; publish takes it and compares the
// file with the snapshot passed on from here.
std::expected<void, std::string> Command::run(const std::filesystem::path& configdir, std::ostream& out,
                                              const WallClock& now) const {
  const auto path = configdir / "config";
  auto snapshot = read_text(path);
  if (!snapshot) return std::unexpected("cannot read config: " + snapshot.error().message());

  const auto units = ifac_units.units == Units::Bits ? config::IfacSourceUnits::Bits : config::IfacSourceUnits::Bytes;
  auto plan = config::plan_ifac_unit_migration(*snapshot, ifac_units.interfaces, units);
  if (!plan) return std::unexpected(plan.error().message());

  out << "Source: " << platform::hex::encode(plan->source_sha256) << "\n";
  // Returns before the --write check, so a run with nothing to convert makes no backup and leaves
  // the file alone.
  if (plan->changes.empty()) {
    out << "No changes required.\n";
    return {};
  }
  // Sizes are planned in bytes and shown in bits as well: 8 bytes appear as "64 bits (8 bytes)".
  for (const auto& change : plan->changes) {
    out << fmt::format("{}: ifac_size -> {} bits ({} bytes), ifac_size_unit = bits\n", change.interface,
                       change.size_bytes * 8, change.size_bytes);
  }
  // Without --write the run ends here, after showing the same list of changes that a publishing
  // run shows.
  if (!ifac_units.apply) {
    out << "Preview only. Stop external config writers and repeat with --write to publish.\n";
    return {};
  }
  return publish(path, *snapshot, *plan, out, now);
}

}  // namespace cvn::tools::cvnd::ifac_migration
