// A test-only program around the routing actor's saved state. Modes:
//   snapshot <dir> identity|none   writes one sample routing snapshot into <dir>, logging at trace
//                                  to standard output
//   first-run <dir>                an actor on <dir> accepts an announce on "if-A" (id 1), blackholes
//                                  an identity, retains the destination, serves a save request and
//                                  shuts down; prints "result payload|destination|identity <hex>"
//   second-run <dir> <dest> <id>   a new actor on <dir> registers "if-A" as id 7 and "if-B" as id 8,
//                                  answers a path request for <dest> arriving on "if-B"; prints
//                                  "result promoted <id>", "result response <payload hex>",
//                                  "result blackholed 0|1" and "result retained 0|1"
//   save-loop <dir>                writes one round, then for every byte read from standard input
//                                  forks a writer that saves two alternating snapshots and the hash
//                                  list until it is killed, printing its process id and, once it
//                                  is gone, "killed" or "ended"
#include "announce_node.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/actor/actor.hpp"
#include "cvn/transport/persistence/hashlist.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace log = cvn::platform::log;
using namespace cvn;
using namespace cvn::transport;
using cvn::test::FakeInterface;

constexpr double kWall = 1'700'000'000.0;

wire::IdentityHash identity_hash(std::uint8_t b) {
  std::array<std::uint8_t, 16> a{};
  a.fill(b);
  return wire::IdentityHash(a);
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a{};
  a.fill(b);
  return a;
}

// Two contents that differ in every file: `variant` 1 holds more of everything.
RoutingSnapshot sample_snapshot(unsigned variant) {
  RoutingSnapshot s;
  s.interface_names.emplace(1, "if-A");
  s.transport_identity = identity_hash(0xEE);
  const unsigned count = 3 + 5 * variant;
  for (unsigned i = 0; i < count; ++i) {
    const auto b = static_cast<std::uint8_t>(0x10 + i);
    PathEntry p;
    p.random_blobs = {filled<10>(b), filled<10>(static_cast<std::uint8_t>(b + 1))};
    p.timestamp = kWall;
    p.expires = kWall + 3600 + variant;
    p.interface_id = 1;
    p.packet_hash = filled<32>(b);
    p.hops = static_cast<std::uint8_t>(i);
    s.paths.emplace(wire::DestHash(filled<16>(b)), p);
    RecentAnnounce r;
    r.destination = wire::DestHash(filled<16>(b));
    r.hops = p.hops;
    r.received = kWall;
    r.packet_hash = p.packet_hash;
    r.retained = i % 2 == 0;
    s.recent_announces.push_back(r);
    BlackholeEntry blocked;
    blocked.created = kWall;
    if (i % 2 != 0) blocked.source = identity_hash(0x77);
    s.blackhole.insert(identity_hash(b), blocked);
  }
  TunnelEntry t;
  t.tunnel_id = filled<32>(static_cast<std::uint8_t>(0xA0 + variant));
  t.interface_id = 1;
  t.expires = kWall + 7200;
  for (unsigned i = 0; i <= variant; ++i) {
    TunnelPath path;
    path.expires = kWall + 3600;
    path.timestamp = kWall;
    path.packet_hash = filled<32>(static_cast<std::uint8_t>(0x40 + i));
    t.paths.emplace(wire::DestHash(filled<16>(static_cast<std::uint8_t>(0x40 + i))), path);
  }
  s.tunnels.emplace(t.tunnel_id, t);
  return s;
}

void result(std::string_view key, std::string_view value) {
  std::printf("result %.*s %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()), value.data());
}

void quiet_ingress(TransportActor& actor, std::uint64_t id, const platform::Clock& clock) {
  if (auto it = actor.interfaces.find(id); it != actor.interfaces.end()) it->second.ingress = IngressController::disabled(clock);
}

int first_run(const fs::path& dir) {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 3, .wall_start = kWall}};
  auto created = TransportActor::create_with_capacity(64, 1000, rt.clock());
  TransportActor& actor = *created.actor;
  actor.handle_message(TransportMessage::SetTransportEnabled{true});
  actor.initialize_storage(dir);
  FakeInterface a(1, created.sender, {.name = "if-A"});
  actor.handle_message(a.registration());
  quiet_ingress(actor, 1, rt.clock());
  const testing::Announcer announcer;
  const Bytes raw = announcer.packet(static_cast<std::uint64_t>(kWall));
  actor.handle_message(a.inbound(raw));
  if (actor.path_table.get(announcer.dest) == nullptr) return 1;
  const wire::IdentityHash blocked = identity_hash(0x5B);
  actor.blackhole_table.add_with_reason_label(blocked, std::nullopt, BlackholeReason::Manual, std::nullopt);
  actor.blackhole_table_changed();
  actor.recent_announces.at(announcer.dest).retained = true;
  const std::size_t header = wire::PacketHeader::unpack(raw)->second;
  result("payload", platform::hex::encode(ByteSpan(raw).subspan(header)));
  result("destination", platform::hex::encode(announcer.dest.span()));
  result("identity", platform::hex::encode(blocked.span()));

  if (!actor.persist_sender().try_send(PersistRequest{})) return 1;
  auto loop = rt.spawn(TransportActor::run(std::move(created.actor)));
  rt.run_until_idle();  // the save request and its background jobs
  if (!created.sender.try_send(TransportMessage::Shutdown{})) return 1;
  rt.run_until_idle();
  return loop.is_finished() ? 0 : 1;
}

int second_run(const fs::path& dir, const std::string& destination_hex, const std::string& identity_hex) {
  auto destination = platform::hex::decode(destination_hex);
  auto identity = platform::hex::decode(identity_hex);
  if (!destination || !identity) return 2;
  const wire::DestHash dest = *wire::DestHash::from_slice(*destination);
  platform::ManualClock clock{kWall + 10};
  auto created = TransportActor::create_with_capacity(64, 1000, clock);
  TransportActor& actor = *created.actor;
  actor.handle_message(TransportMessage::SetTransportEnabled{true});
  actor.initialize_storage(dir);
  FakeInterface a(7, created.sender, {.name = "if-A"});
  FakeInterface b(8, created.sender, {.name = "if-B"});
  actor.handle_message(a.registration());
  actor.handle_message(b.registration());
  quiet_ingress(actor, 7, clock);
  quiet_ingress(actor, 8, clock);
  if (const PathEntry* path = actor.path_table.get(dest)) result("promoted", std::to_string(path->interface_id));

  const wire::DestHash path_request =
      identity::Destination::hash_from_name_and_identity("cvntransport.path.request", std::nullopt);
  Bytes request(dest.bytes.begin(), dest.bytes.end());
  for (std::uint8_t i = 0; i < 16; ++i) request.push_back(static_cast<std::uint8_t>(0x60 + i));
  {
    wire::PacketHeader h;
    h.packet_type = wire::PacketType::Data;
    h.destination_type = 2;
    h.destination_hash = path_request.bytes;
    Bytes packet = h.pack();
    packet.insert(packet.end(), request.begin(), request.end());
    actor.handle_message(b.inbound(packet));
  }
  for (int i = 0; i < 8; ++i) {  // the answer waits 0.4 s on an ordinary interface
    clock.advance(std::chrono::milliseconds(250));
    actor.on_tick();
  }
  for (const SharedBytes& sent : b.take_sent()) {
    auto parsed = wire::PacketHeader::unpack(*sent);
    if (!parsed || parsed->first.packet_type != wire::PacketType::Announce || parsed->first.dest_hash() != dest) continue;
    result("response", platform::hex::encode(ByteSpan(*sent).subspan(parsed->second)));
  }
  result("blackholed", actor.blackhole_snapshot()->contains(*wire::IdentityHash::from_slice(*identity)) ? "1" : "0");
  auto recent = actor.recent_announces.find(dest);
  result("retained", recent != actor.recent_announces.end() && recent->second.retained ? "1" : "0");
  return 0;
}

bool save_round(const fs::path& dir, const RoutingSnapshot& snapshot, const std::vector<wire::PacketHash>& hashes) {
  persistence::write_routing_snapshot(dir, snapshot);
  return persistence::save_raw_hashes(hashes, dir / persistence::kRawHashlistFile).has_value();
}

int save_loop(const fs::path& dir) {
  const RoutingSnapshot snapshots[2] = {sample_snapshot(0), sample_snapshot(1)};
  std::vector<wire::PacketHash> hashes[2];
  for (unsigned v = 0; v < 2; ++v) {
    for (unsigned i = 0; i < 50 + 100 * v; ++i) hashes[v].push_back(filled<32>(static_cast<std::uint8_t>(i)));
  }
  if (!save_round(dir, snapshots[0], hashes[0])) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char command = 0;
  while (::read(STDIN_FILENO, &command, 1) == 1) {
    const pid_t writer = ::fork();
    if (writer < 0) return 1;
    if (writer == 0) {
      for (unsigned which = command == '1' ? 1 : 0;; which ^= 1U) {
        if (!save_round(dir, snapshots[which], hashes[which])) ::_exit(1);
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

}  // namespace

// As in the other kill-loop runner: without the quarantine a fork under AddressSanitizer is cheap.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string_view mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "snapshot" && argc == 4) {
    log::init_stdout(false);
    log::set_level(log::Level::Trace);
    RoutingSnapshot s = sample_snapshot(0);
    if (std::string_view(argv[3]) != "identity") s.transport_identity.reset();
    persistence::write_routing_snapshot(dir, s);
    return 0;
  }
  if (mode == "first-run") return first_run(dir);
  if (mode == "second-run" && argc == 5) return second_run(dir, argv[3], argv[4]);
  if (mode == "save-loop") return save_loop(dir);
  return 2;
}
