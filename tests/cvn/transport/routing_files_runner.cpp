// A test-only program: rewrites the path table, tunnel table and duplicate filter files in
// <directory> in a loop, alternating two contents, until it is killed. It writes one round itself,
// then for every byte read from standard input forks a writer that loops from the content that
// byte names ('0' or '1'), prints the writer's process id and, once the writer is gone, its
// status; a killer thus pays for one fork per kill, not for a program start. A writer marks each
// round it finishes with a byte on descriptor 3.
#include "routing_files_contents.hpp"
#include "cvn/transport/persistence/codec.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

namespace persistence = cvn::transport::persistence;
namespace contents = cvn::transport::routing_files_contents;

struct Contents {
  persistence::PersistedPathTable paths[2] = {contents::path_content(0), contents::path_content(1)};
  persistence::PersistedTunnelTable tunnels[2] = {contents::tunnel_content(0), contents::tunnel_content(1)};
  std::vector<cvn::wire::PacketHash> hashes[2] = {contents::hash_content(0), contents::hash_content(1)};
};

bool write_round(const std::filesystem::path& dir, const Contents& c, unsigned which) {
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
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  const Contents c;
  if (!write_round(dir, c, 0)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char command = 0;
  while (::read(STDIN_FILENO, &command, 1) == 1) {
    const pid_t writer = ::fork();
    if (writer < 0) return 1;
    if (writer == 0) {
      for (unsigned which = command == '1' ? 1 : 0;; which ^= 1U) {
        if (!write_round(dir, c, which)) ::_exit(1);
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
