/*
 * Checks how the daemon finds its directory, reads its configuration and lays out its files, all
 * against real files under temporary roots. One table drives the directory search and the loader
 * together: each row's files are written, the search runs, and the directory it returns is what
 * the loader reads, so a row fails if either step goes wrong. The log is captured during the load
 * to tell a fall-back to the built-in text from a file that merely yields defaults. The remaining
 * tests cover the path tree and the choice between the current and the older identity file.
 */
#include "epistra/daemon/epistrad_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cvn/platform/log.hpp"
#include "cvn/test/support.hpp"

namespace epistrad_runtime_test {
namespace {

namespace fs = std::filesystem;
using epistra::daemon::DaemonConfig;
using epistra::daemon::EpistradPaths;

// Makes the parent directories first, so a row can name "etc/config/x" and thereby turn "config"
// itself into a directory. The text is written byte for byte, without an added newline.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  cvn::test::put_file(p, cvn::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Runs with the working directory moved, for the relative directory of the search.
struct WorkingDirectory {
  // Initialised before the constructor's body runs, so it holds the directory from before the
  // move.
  fs::path before = fs::current_path();
  explicit WorkingDirectory(const fs::path& to) { fs::current_path(to); }
  ~WorkingDirectory() { fs::current_path(before); }
};

// Starts from a default record and applies the change, so a row names only the fields that differ
// from the defaults. The comparison covers the whole record, so a key that wrongly touches another
// field fails too.
DaemonConfig with(std::function<void(DaemonConfig&)> change) {
  DaemonConfig d;
  change(d);
  return d;
}

// The directory search and the configuration read from the directory it finds, as one table: the
// files laid out under a fresh root ("etc" is the system directory, "home" the home directory), the
// directory found, the record, and whether the fall-back was logged.
TEST(DaemonConfiguration, SearchAndKeysAsATable) {
  // One row: what lies on disk, how the search is called, and what must come out of the search and
  // the load.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    // Nothing here means that --config was not given, which starts the search; a value is taken as
    // the directory even if it does not exist.
    std::optional<std::string> config;  // --config, below the root
    std::optional<std::string> home;    // below the root; nothing: HOME unset
    std::string found;                  // below the root; ".Epistrix" stays relative
    bool fallback;                      // the two messages and the built-in text
    DaemonConfig expected;
  };
  // Lays out a single file, d/config. Rows using it also pass "d" as the explicit directory, so
  // they test the reading of keys and not the search.
  const auto d = [](std::string text) { return std::vector<std::pair<std::string, std::string>>{{"d/config", std::move(text)}}; };
  const std::vector<Case> cases = {
      {"nothing anywhere and HOME unset", {}, std::nullopt, std::nullopt, ".Epistrix", true, DaemonConfig{}},
      {"a system directory without config is passed over",
       {{"etc/notes", ""}, {"home/.config/Epistrix/config", "[epistra]\ndisplay_name = Home\n"}},
       std::nullopt, "home", "home/.config/Epistrix", false,
       with([](DaemonConfig& c) { c.display_name = "Home"; })},
      {"a directory named config is no config file",
       {{"etc/config/x", ""}, {"home/.config/Epistrix/config/x", ""}}, std::nullopt, "home", "home/.Epistrix", true,
       DaemonConfig{}},
      {"the system directory comes first",
       {{"etc/config", "[epistra]\nstamp_cost = 20\n"}, {"home/.config/Epistrix/config", "[epistra]\n"}},
       std::nullopt, "home", "etc", false, with([](DaemonConfig& c) { c.stamp_cost = 20; })},
      {"an explicit directory is taken unchecked", {{"etc/config", ""}}, "no/such", "home", "no/such", true,
       DaemonConfig{}},
      {"a file that does not parse", d("[epistra\nstamp_cost = 3\n"), "d", "home", "d", true, DaemonConfig{}},
      {"a duplicate key", d("[epistra]\nstamp_cost = 3\nstamp_cost = 4\n"), "d", "home", "d", true, DaemonConfig{}},
      {"an empty file: every default", d(""), "d", "home", "d", false, DaemonConfig{}},
      {"costs below their minimum, above a byte, and the legacy cost",
       d("[epistra]\nstamp_cost = 0\n[propagation]\npropagation_stamp_cost_target = 5\n"
         "propagation_stamp_cost_flexibility = -3\npeering_cost = 300\nremote_peering_cost_max = -1\n"),
       "d", "home", "d", false,
       with([](DaemonConfig& c) {
         // A stamp cost of 0 is raised to 1; it does not turn stamps off, which only the 255 in
         // the next row does.
         c.stamp_cost = 1;
         // A target of 5 is raised to 13. The minimum belongs to the target key alone: the legacy
         // key's 8 further down is kept.
         c.propagation_stamp_cost = 13;
         c.propagation_stamp_cost_flexibility = 0;
         // 300 does not fit a byte and is capped at 255; cutting it down to its low byte would
         // give 44.
         c.peering_cost = 255;
         c.remote_peering_cost_max = 0;
       })},
      {"a stamp cost of 255 turns stamps off; a target of 300 is 255",
       d("[epistra]\nstamp_cost = 255\n[propagation]\npropagation_stamp_cost_target = 300\n"), "d", "home", "d",
       false,
       with([](DaemonConfig& c) {
         // For this key 255 means no cost at all, while the relay's target on the next line keeps
         // 255 as an ordinary number.
         c.stamp_cost = std::nullopt;
         c.propagation_stamp_cost = 255;
       })},
      {"254 is still a cost", d("[epistra]\nstamp_cost = 254\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.stamp_cost = 254; })},
      {"the legacy cost without a target, below the minimum",
       d("[propagation]\npropagation_stamp_cost = 8\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.propagation_stamp_cost = 8; })},
      {"the legacy cost beyond a byte is 255", d("[propagation]\npropagation_stamp_cost = 300\n"), "d", "home", "d",
       false, with([](DaemonConfig& c) { c.propagation_stamp_cost = 255; })},
      {"the legacy cost stands in for a target that is not an integer",
       d("[propagation]\npropagation_stamp_cost_target = 16.5\npropagation_stamp_cost = 9\n"), "d", "home", "d",
       false, with([](DaemonConfig& c) { c.propagation_stamp_cost = 9; })},
      {"a target wins over the legacy cost",
       d("[propagation]\npropagation_stamp_cost_target = 20\npropagation_stamp_cost = 9\n"), "d", "home", "d",
       false, with([](DaemonConfig& c) { c.propagation_stamp_cost = 20; })},
      {"sizes: minimum, rounding up, not a number",
       d("[epistra]\ndelivery_transfer_max_accepted_size = nan\n[propagation]\n"
         "propagation_message_max_accepted_size = 0.1\npropagation_sync_max_accepted_size = 1.2\n"
         "message_storage_limit = 0\n"),
       "d", "home", "d", false,
       with([](DaemonConfig& c) {
         // The text "nan" must come out as a usable number. A nan left in the record would not
         // even compare equal to itself.
         c.delivery_transfer_max_accepted_size = 0.38;
         // 0.1 gives 1 and, on the next line, 1.2 gives 2: a fraction goes up to the next whole
         // number, so a small limit never becomes 0.
         c.propagation_message_max_accepted_size = 1;
         c.propagation_sync_max_accepted_size = 2;
         // A storage limit of 0 comes out as 5000, not as zero or as unlimited.
         c.message_storage_limit = 5000;
       })},
      {"sizes too large for 64 bits saturate",
       d("[propagation]\nmessage_storage_limit = 1e300\npropagation_sync_max_accepted_size = inf\n"), "d", "home",
       "d", false,
       with([](DaemonConfig& c) {
         // Both 1e300 and infinity lie beyond 64 bits. Converting such a double to an integer is
         // undefined in C++, so the limit has to be capped before the conversion.
         c.message_storage_limit = std::numeric_limits<std::uint64_t>::max();
         c.propagation_sync_max_accepted_size = std::numeric_limits<std::uint64_t>::max();
       })},
      {"the legacy per-message limit, taken as it is", d("[propagation]\npropagation_limit = 500\n"), "d", "home",
       "d", false, with([](DaemonConfig& c) { c.propagation_message_max_accepted_size = 500; })},
      {"no minimum for the legacy limit", d("[propagation]\npropagation_limit = 0\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.propagation_message_max_accepted_size = 0; })},
      {"the current key wins over the legacy limit",
       d("[propagation]\npropagation_message_max_accepted_size = 300\npropagation_limit = 500\n"), "d", "home", "d",
       false, with([](DaemonConfig& c) { c.propagation_message_max_accepted_size = 300; })},
      {"the transfer size sets nothing and hides the legacy limit",
       d("[propagation]\npropagation_transfer_max_accepted_size = 700\npropagation_limit = 500\n"), "d", "home", "d",
       false, DaemonConfig{}},
      {"intervals in minutes, negative ones 0",
       d("[epistra]\nannounce_interval = 2\n[propagation]\nannounce_interval = 5\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) {
         // Minutes in the file, seconds in the record: 2 gives 120, and the relay's 5 gives 300.
         // The same key name in two sections feeds two separate fields.
         c.announce_interval = 120;
         c.pn_announce_interval = 300;
       })},
      {"a negative interval is 0", d("[propagation]\nannounce_interval = -5\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.pn_announce_interval = 0; })},
      {"negative peers and depth take their defaults; syncs at least 1",
       d("[propagation]\nmax_peers = -1\nautopeer_maxdepth = -1\nmax_inbound_syncs = 0\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.max_inbound_syncs = 1; })},
      {"peers and depth as given", d("[propagation]\nmax_peers = 7\nautopeer_maxdepth = 0\nmax_inbound_syncs = 9\n"),
       "d", "home", "d", false,
       with([](DaemonConfig& c) {
         c.max_peers = 7;
         // A depth of 0 is a real value and is kept; in the row above, -1 falls back to the
         // default.
         c.autopeer_maxdepth = 0;
         c.max_inbound_syncs = 9;
       })},
      {"the relay section's auth_required wins over the control section's",
       d("[propagation]\nauth_required = yes\n[control]\nauth_required = no\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.auth_required = true; })},
      {"the control section's auth_required when the relay's is off", d("[control]\nauth_required = ON\n"), "d",
       "home", "d", false, with([](DaemonConfig& c) { c.auth_required = true; })},
      {"the control section's allowed text, split, trimmed, empty parts dropped",
       d("[control]\nallowed = \"aa, , bb ,\"\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.control_allowed = {"aa", "bb"}; })},
      {"the relay section's list wins over the control section's text",
       d("[propagation]\ncontrol_allowed = cc\n[control]\nallowed = \"aa, bb\"\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.control_allowed = {"cc"}; })},
      {"an outbound node of blanks is none", d("[propagation]\noutbound_node = \"   \"\n"), "d", "home", "d", false,
       DaemonConfig{}},
      {"an outbound node is trimmed", d("[propagation]\noutbound_node = \"  abc \"\n"), "d", "home", "d", false,
       with([](DaemonConfig& c) { c.outbound_node = "abc"; })},
      {"texts, lists and booleans in any case",
       d("[epistra]\ndisplay_name = Node\non_inbound = \" hook --x \"\n[propagation]\nenable_node = TRUE\n"
         "autopeer = Off\nnode_name = Relay\nstatic_peers = aa, bb\nprioritise_destinations = cc\n"
         "from_static_only = 1\nenforce_stamps = yes\nsequential_pn_stamp_validation = no\n"
         "static_peers_bypass_sequential = false\nannounce_at_start = yes\n"),
       "d", "home", "d", false,
       with([](DaemonConfig& c) {
         c.display_name = "Node";
         // The hook command keeps its outer blanks, unlike the outbound node in the rows above,
         // which is trimmed.
         c.on_inbound = " hook --x ";
         c.enable_node = true;
         c.autopeer = false;
         c.node_name = "Relay";
         c.static_peers = {"aa", "bb"};
         c.prioritise_destinations = {"cc"};
         c.from_static_only = true;
         c.enforce_stamps = true;
         c.sequential_pn_stamp_validation = false;
         c.static_peers_bypass_sequential = false;
         // The key stands in the relay section, so it sets the relay's own flag; the daemon's
         // announce_at_start stays at its default.
         c.pn_announce_at_start = true;
       })},
      {"values that cannot be read are defaults",
       d("[epistra]\nstamp_cost = many\nannounce_at_start = maybe\n[propagation]\nmax_peers = 1.5\n"
         "message_storage_limit = lots\n"),
       "d", "home", "d", false, DaemonConfig{}},
  };
  for (const auto& c : cases) {
    // A fresh root for each row, so no file of an earlier row can be found by the search.
    cvn::test::TempDir root;
    for (const auto& [name, text] : c.files) write_text(root.path() / name, text);
    // Stays empty when the row has no --config: an empty option and a path to a missing directory
    // lead to different searches.
    std::optional<std::string> config;
    if (c.config) config = (root.path() / *c.config).string();
    std::optional<std::string> home;
    if (c.home) home = (root.path() / *c.home).string();
    const std::string stack = (root.path() / "stack").string();
    // Declared after the root and therefore destroyed before it, so the process has left the
    // temporary directory when that is removed. Without the move, the relative ".Epistrix" could
    // pick up a real directory where the tests are run.
    WorkingDirectory cwd(root.path());
    const auto dirs = epistra::daemon::resolve_config_dirs(config, stack, root.path() / "etc", home);
    // Path comparison is textual, so the last resort must come back exactly as the relative name;
    // an absolute path to the same place would fail.
    const fs::path found = c.found == ".Epistrix" ? fs::path(".Epistrix") : root.path() / c.found;
    EXPECT_EQ(dirs.daemon_dir, found) << c.name;
    // The stack's directory is handed through unchanged, whatever the search for the daemon's
    // directory finds.
    EXPECT_EQ(dirs.stack_dir, fs::path(stack)) << c.name;

    // Has to exist before the load, whose messages it collects. Created after the search, it holds
    // no lines from there.
    cvn::platform::log::MemorySink sink;
    const DaemonConfig loaded = epistra::daemon::load_daemon_config(dirs.daemon_dir);
    EXPECT_EQ(loaded, c.expected) << c.name;
    // Exactly one message on a fall-back and none otherwise. This separates an empty file, which
    // loads as all defaults without a message, from one that does not parse, although both give
    // the same record.
    EXPECT_EQ(sink.count("Using default configuration"), c.fallback ? 1u : 0u) << c.name;
    const auto records = sink.records();
    const std::string prefix = "Could not load config from " + (dirs.daemon_dir / "config").string() + ": ";
    // The warning must be the first record, name the file tried and go on after the colon with a
    // reason, whose wording is left open. The check for an empty list comes first because front()
    // needs an element.
    const bool warned = !records.empty() && records.front().level == cvn::platform::log::Level::Warn &&
                        records.front().message.starts_with(prefix) && records.front().message.size() > prefix.size();
    EXPECT_EQ(warned, c.fallback) << c.name;
  }
}

// Pins every path as literal text, since a changed name would make a daemon miss the files it
// already has on disk. The storage and state directories are deliberately the same path here.
TEST(EpistradPaths, TreeBelowTheDirectory) {
  const EpistradPaths p("/tmp/d");
  EXPECT_EQ(p.config_dir, fs::path("/tmp/d"));
  EXPECT_EQ(p.identity_path, fs::path("/tmp/d/identity"));
  EXPECT_EQ(p.storage_dir, fs::path("/tmp/d/storage"));
  EXPECT_EQ(p.messages_dir, fs::path("/tmp/d/storage/messages"));
  EXPECT_EQ(p.epistra_storage_dir, fs::path("/tmp/d/storage/epistra"));
  EXPECT_EQ(p.epistra_state_dir, fs::path("/tmp/d/storage/epistra"));
  EXPECT_EQ(p.message_store_dir, fs::path("/tmp/d/storage/epistra/messagestore"));
  EXPECT_EQ(p.ratchets_dir, fs::path("/tmp/d/storage/epistra/ratchets"));
  EXPECT_EQ(p.ratchet_ring_path, fs::path("/tmp/d/storage/epistra/ratchets/ring"));
  EXPECT_EQ(p.ratchet_control_path, fs::path("/tmp/d/storage/epistra/ratchets/ring.control"));
  EXPECT_EQ(p.received_ratchets_dir, fs::path("/tmp/d/storage/epistra/ratchets/received"));
  EXPECT_EQ(p.known_identities_path, fs::path("/tmp/d/storage/epistra/ratchets/known_identities"));
  EXPECT_EQ(p.legacy_dir, fs::path("/tmp/d/.epistra"));
  EXPECT_EQ(p.legacy_identity_path, fs::path("/tmp/d/.epistra/identity"));
  // Relative stays relative, and nothing is normalised.
  EXPECT_EQ(EpistradPaths("cfg").identity_path, fs::path("cfg/identity"));
  // The trailing slash does not produce a second separator, and the ".." stays in place: resolving
  // it by text could lead elsewhere when "a" is a link.
  EXPECT_EQ(EpistradPaths("a/../b/").storage_dir, fs::path("a/../b/storage"));
}

// Which identity file is loaded for each combination of the two layouts, a dangling link included.
TEST(EpistradPaths, IdentityChoice) {
  // Each row describes the files present; the two flags for the current identity exclude each
  // other, since a file and a link cannot share one name.
  struct Case {
    std::string name;
    bool current;            // a file at `identity`
    bool dangling;           // `identity` a link to nothing
    bool older;              // a file at `.epistra/identity`
    bool older_chosen;
  };
  // The older file is chosen only when it exists and the current path leads to no file. With
  // neither present the current path is the answer, so the result is never empty.
  const std::vector<Case> cases = {
      {"neither", false, false, false, false},
      {"only the older", false, false, true, true},
      {"both", true, false, true, false},
      {"only the current", true, false, false, false},
      {"a dangling current link beside the older", false, true, true, true},
      {"a dangling current link alone", false, true, false, false},
  };
  for (const auto& c : cases) {
    cvn::test::TempDir root;
    const EpistradPaths p(root.path());
    if (c.current) write_text(p.identity_path, "x");
    // The target is never created, so the link exists as a directory entry but leads nowhere. A
    // test for the entry alone would take it for an identity and pass over the older file.
    if (c.dangling) fs::create_symlink(root.path() / "missing", p.identity_path);
    if (c.older) write_text(p.legacy_identity_path, "y");
    EXPECT_EQ(p.preferred_identity_path(), c.older_chosen ? p.legacy_identity_path : p.identity_path) << c.name;
  }
}

}  // namespace
}  // namespace epistrad_runtime_test
