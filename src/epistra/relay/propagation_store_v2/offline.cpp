// The store lock, relay writer names, the listing check and the offline guard.
#include "epistra/relay/propagation_store_v2/offline.hpp"

#include <fcntl.h>

#include <array>
#include <vector>

#include "cvn/identity/persistence/file_lock.hpp"
#include "cvn/platform/spawn.hpp"
#include "cvn/platform/utf8.hpp"
#include "epistra/relay/propagation_store_v2/layout.hpp"

namespace epistra::relay::propagation_store_v2::offline {

namespace file = cvn::platform::file;

namespace {

// Proves that no relay writer is active on a store root before an offline move may touch it.
// begin_offline_migration wants the operator's confirmation, makes the root canonical, takes the
// store lock and only then lists the processes, so lock_store refuses another taker from before
// the listing until the guard is dropped. The listing goes line by line through check_listing,
// which cuts words, parses the process id and compares names with this table. A line that cannot
// be read ends the check with an error and is not skipped. No state is shared between calls.
constexpr std::array<std::string_view, 5> kRelayWriterNames = {"epistrad", "epistrad.py", "epistrad.exe",
                                                               "halcyone", "halcyone.exe"};


// The line's words, split at runs of white space, at most `max` of them.
std::vector<std::string_view> listing_words(std::string_view line, std::size_t max) {
  // The words are views into `line`, so they stay valid only while the listing text does.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Stopping at `max` leaves the rest of a long command line unscanned. With max 5, "12 sh sh -c a
  // b" yields 12, sh, sh, -c and a.
  while (i < line.size() && words.size() < max) {
    if (const std::size_t n = white_space_len(line, i); n > 0) {
      i += n;
      continue;
    }
    // Stepping one byte at a time cannot split inside a character: UTF-8 continuation bytes lie in
    // 0x80 to 0xbf, and none of them is a first byte that white_space_len accepts.
    const std::size_t start = i;
    while (i < line.size() && white_space_len(line, i) == 0) ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// An unsigned decimal 32-bit number, optionally after "+", read digit by digit so the first fault
// met names the failure.
std::expected<std::uint32_t, IoError> listing_parse_pid(std::string_view word) {
  const auto fail = [](const char* text) { return std::unexpected(IoError(IoError::Kind::Other, text)); };
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return fail("invalid digit found in string");
  // The range is tested after each digit, so `value` is at most 4294967295 before it is multiplied
  // and the 64-bit sum cannot wrap. "4294967296" fails at its tenth digit.
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::size_t white_space_len(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches none of the bytes tested below, so a sequence cut off
  // by the end of `s` is not white space.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0d) || c0 == 0x20) return 1;
  if (c0 == 0xc2) return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;  // U+0085, U+00A0
  if (c0 == 0xe1) return (b(1) == 0x9a && b(2) == 0x80) ? 3 : 0;  // U+1680
  if (c0 == 0xe2) {
    const unsigned c1 = b(1), c2 = b(2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
    return 0;
  }
  if (c0 == 0xe3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

std::expected<cvn::platform::FileLock, IoError> lock_store(std::string_view root) {
  auto path = sibling(root, kStoreLockSuffix);
  if (!path) return std::unexpected(path.error());
  // A failed lstat is not an error here: a missing lock file is created by the open below, and
  // other faults surface there.
  if (auto status = file::lstat(*path); status && status->type != cvn::platform::FileType::Regular) {
    return std::unexpected(store_error(kInvalidLock));
  }
  // No link followed: one swapped in after the check would move the lock elsewhere.
  auto fd = file::open(*path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error());
  return cvn::identity::persistence::file_lock::try_lock_exclusive(std::move(*fd));
}

bool known_name(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  if (const auto slash = text.find_last_of("/\\"); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  // Text that ends in a separator, or held only quotes, has no name left to compare.
  if (text.empty()) return false;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto name : kRelayWriterNames) {
    if (lower == name) return true;
  }
  return false;
}

std::expected<void, IoError> check_listing(std::string_view listing, std::uint32_t own_pid) {
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    // The line is cut off before it is judged, so each `continue` below still moves forward.
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The process id, the command name and at most three words after it are all that is looked at.
    const auto words = listing_words(line, 5);
    if (words.empty()) continue;
    auto pid = listing_parse_pid(words[0]);
    if (!pid) return std::unexpected(pid.error());
    // The process doing the migration may carry a writer's name itself, so its own line is passed
    // over before any name is looked at.
    if (*pid == own_pid) continue;
    if (words.size() < 2) return std::unexpected(store_error(kMissingName));
    const std::string_view command = words[1];
    if (known_name(command)) return std::unexpected(store_error(kWriterRunning));
    // An interpreter runs the writer as a script: its path or first arguments name it.
    std::string_view base = command;
    if (const auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    if (base.size() >= 6 && base.starts_with("python")) {
      // The command line repeats the interpreter, so the script often comes a word or two later.
      // In "812 python3 python3 -u /srv/epistrad.py" the match is words[4], the last one kept.
      for (std::size_t k = 2; k < words.size(); ++k) {
        if (known_name(words[k])) return std::unexpected(store_error(kWriterRunning));
      }
    }
  }
  return {};
}

std::expected<OfflineMigrationGuard, IoError> begin_offline_migration(std::string_view root, bool writers_stopped) {
  if (!writers_stopped) return std::unexpected(store_error(kNotConfirmed));
  auto canonical = canonical_legacy(root);
  if (!canonical) return std::unexpected(canonical.error());
  // From here on the lock is released by every return that drops `lock`.
  auto lock = lock_store(*canonical);
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> argv{std::string(kListingProgram)};
  for (const auto arg : kListingArgs) argv.emplace_back(arg);
  auto run = cvn::platform::run_bounded_output(std::move(argv), kListingBound);
  if (!run) {
    using Stage = cvn::platform::BoundedOutputError::Stage;
    // Output that could not be read whole is reported as too large; a program that could not be
    // started or waited for keeps its own error.
    switch (run.error().stage) {
      case Stage::Read:
      case Stage::Overflow: return std::unexpected(store_error(kListingTooLarge));
      case Stage::Start:
      case Stage::Wait: break;
    }
    return std::unexpected(run.error().error);
  }
  // A listing from a failed run may be incomplete, and the absence of a writer in it would prove
  // nothing.
  if (!run->status.success()) return std::unexpected(store_error(kListingUnavailable));
  if (!cvn::platform::utf8::valid(run->output)) {
    return std::unexpected(IoError(IoError::Kind::Other, "invalid utf-8 sequence"));
  }
  const std::string_view text(reinterpret_cast<const char*>(run->output.data()), run->output.size());
  if (auto checked = check_listing(text, static_cast<std::uint32_t>(file::process_id())); !checked) {
    return std::unexpected(checked.error());
  }
  return OfflineMigrationGuard(std::move(*canonical), std::move(*lock));
}

}  // namespace epistra::relay::propagation_store_v2::offline
