// A test-only program: rewrites the path table, tunnel table and duplicate filter files in
// <directory> in a loop, alternating two contents, until it is killed. With "legacy" after the
// directory it rewrites `destination_table` and `tunnels` instead and writes one new cached
// announce file per round under `cache/announces`. It writes one round itself,
// then for every byte read from standard input forks a writer that loops from the content that
// byte names ('0' or '1'), prints the writer's process id and, once the writer is gone, its
// status; a killer thus pays for one fork per kill, not for a program start. A writer marks each
// round it finishes with a byte on descriptor 3.
#include "routing_files_contents.hpp"
#include "cvn/transport/persistence/cached_announce.hpp"
#include "cvn/transport/persistence/codec.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace persistence = cvn::transport::persistence;
namespace contents = cvn::transport::routing_files_contents;

struct Contents {
  persistence::PersistedPathTable paths[2] = {contents::path_content(0), contents::path_content(1)};
  persistence::PersistedTunnelTable tunnels[2] = {contents::tunnel_content(0), contents::tunnel_content(1)};
  std::vector<cvn::wire::PacketHash> hashes[2] = {contents::hash_content(0), contents::hash_content(1)};
  std::vector<persistence::LegacyDestinationEntry> destinations[2] = {contents::legacy_destination_content(0),
                                                                      contents::legacy_destination_content(1)};
  std::vector<persistence::LegacyTunnelEntry> legacy_tunnels[2] = {contents::legacy_tunnel_content(0),
                                                                   contents::legacy_tunnel_content(1)};
};

bool legacy = false;

// A cached announce no other round or writer has written: the writer's process id and its round.
bool write_cached_announce(const std::filesystem::path& dir, std::uint64_t round) {
  cvn::wire::PacketHash hash{};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (std::size_t i = 0; i < 4; ++i) hash[i] = static_cast<std::uint8_t>(pid >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) hash[4 + i] = static_cast<std::uint8_t>(round >> (8 * i));
  const cvn::Bytes raw(100 + round % 300, static_cast<std::uint8_t>(round));
  const std::optional<std::string> name = round % 2 == 0 ? std::optional<std::string>("radio") : std::nullopt;
  return persistence::write_legacy_cached_announce_if_absent(persistence::announce_cache_dir(dir), hash, raw, name)
      .has_value();
}

bool write_round(const std::filesystem::path& dir, const Contents& c, unsigned which, std::uint64_t round = 0) {
  if (legacy) {
    return persistence::write_legacy_destination_table(c.destinations[which], dir / "destination_table") &&
           persistence::write_legacy_tunnel_table(c.legacy_tunnels[which], dir / "tunnels") &&
           write_cached_announce(dir, round);
  }
  return persistence::atomic_write(dir / "path_table.msgpack", c.paths[which]) &&
         persistence::atomic_write(dir / "tunnel_table.msgpack", c.tunnels[which]) &&
         persistence::save_raw_hashes(c.hashes[which], dir / persistence::kRawHashlistFile);
}

}  // namespace

// Under AddressSanitizer freed memory waits in a quarantine whose pages every fork copies the
// mappings of; this program frees little, and without it a fork costs a few milliseconds, not
// tens, which bounds the kill test's time. Other builds never call it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::filesystem::path dir = argv[1];
  legacy = argc == 3 && std::string_view(argv[2]) == "legacy";
  const Contents c;
  if (!write_round(dir, c, 0)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char command = 0;
  while (::read(STDIN_FILENO, &command, 1) == 1) {
    const pid_t writer = ::fork();
    if (writer < 0) return 1;
    if (writer == 0) {
      std::uint64_t round = 0;
      for (unsigned which = command == '1' ? 1 : 0;; which ^= 1U) {
        if (!write_round(dir, c, which, ++round)) ::_exit(1);
        // One byte per finished round on descriptor 3, when the caller gave one.
        (void)!::write(3, "w", 1);
      }
    }
    std::printf("%d\n", static_cast<int>(writer));
    std::fflush(stdout);
    int status = 0;
    if (::waitpid(writer, &status, 0) != writer) return 1;
    std::printf("%s\n", WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed" : "ended");
    std::fflush(stdout);
  }
  return 0;
}
