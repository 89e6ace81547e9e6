// A test-only program: upserts three discovered-interface records under <storage directory> in a
// loop until it is killed. It writes each record once itself, then for every byte read from
// standard input forks a writer that loops, prints the writer's process id and, once the writer is
// gone, "killed"; a killer thus pays for one fork per kill, not for a program start.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cvn/transport/discovery/storage.hpp"

namespace {

cvn::transport::DiscoveredInterface runner_record(const char* name, std::uint64_t round) {
  cvn::transport::DiscoveredInterface r;
  r.info.interface_type = "TCPClientInterface";
  r.info.name = name;
  r.info.transport_id = cvn::wire::IdentityHash::from_hex("00112233445566778899aabbccddeeff").value();
  r.info.reachable_on = "relay-" + std::to_string(round) + ".example";
  r.info.port = static_cast<std::uint16_t>(round);
  r.info.ifac_netkey = "secret passphrase";
  r.stamp = cvn::Bytes(32, static_cast<std::uint8_t>(round));
  r.discovered = 1'700'000'000;
  r.last_heard = 1'700'000'000 + round;
  return r;
}

bool runner_round(const cvn::transport::DiscoveryStore& store, std::uint64_t round) {
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    if (!store.upsert(runner_record(name, round))) return false;
  }
  return true;
}

}  // namespace

// Under AddressSanitizer freed memory waits in a quarantine whose pages every fork copies the
// mappings of; without it a fork stays cheap. Other builds never call it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto store = cvn::transport::DiscoveryStore::open(argv[1]);
  if (!store || !runner_round(*store, 0)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char command = 0;
  while (::read(STDIN_FILENO, &command, 1) == 1) {
    const pid_t writer = ::fork();
    if (writer < 0) return 1;
    if (writer == 0) {
      // A writer never outlives its runner, whatever ends the test.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (std::uint64_t round = 1;; ++round) {
        if (!runner_round(*store, round)) ::_exit(1);
      }
    }
    std::printf("%d\n", static_cast<int>(writer));
    std::fflush(stdout);
    int status = 0;
    while (::waitpid(writer, &status, 0) < 0) {
    }
    std::printf("killed\n");
    std::fflush(stdout);
  }
  return 0;
}
