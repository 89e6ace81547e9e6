// One auto interface in a process of its own, for the tests that run nodes in network namespaces.
// Lines starting "@@ " on standard output are for the test (the log shares the stream):
//   @@ GROUP <addr>   @@ LOCAL <dev> <addr> <scope>   @@ READY
//   @@ PEER ADD <addr> <scope> <source>   @@ PEER DEL <addr> <scope>   @@ RX <hex>
//   @@ PEERS <addr>%<scope> ...   (answer to PEERS)
// Standard input takes "SEND <hex>" (one outbound packet) and "PEERS"; its end stops the node.
// Arguments: [--group-id G] [--debug]
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cvn/interface/auto_interface.hpp"
#include "cvn/platform/hex.hpp"
#include "cvn/platform/log.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/platform/timer.hpp"
#include "cvn/test/interface.hpp"

namespace {

using namespace cvn;
using interface::auto_interface::AutoInterfaceState;

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << "@@ " << line << std::endl;
}

std::string peer_key(const interface::Peer& p) { return p.addr.to_string() + " " + std::to_string(p.scope_id); }

// Reports peers as they come and go, by comparing snapshots of the table.
asio::awaitable<void> watch_peers(std::shared_ptr<AutoInterfaceState> state) {
  std::map<std::string, std::string> known;  // key -> source
  for (;;) {
    std::map<std::string, std::string> now;
    for (const auto& p : state->peers_copy()) now[peer_key(p)] = std::string(interface::to_string(p.scope_source));
    for (const auto& [k, source] : now)
      if (!known.contains(k)) say("PEER ADD " + k + " " + source);
    for (const auto& [k, source] : known)
      if (!now.contains(k)) say("PEER DEL " + k);
    known = std::move(now);
    co_await platform::sleep(std::chrono::milliseconds(100));
  }
}

// Reads commands until standard input ends.
void read_commands(std::shared_ptr<AutoInterfaceState> state, transport::InterfaceOutboundSender queue) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("SEND ")) {
      auto packet = platform::hex::decode(line.substr(5));
      if (!packet || !queue.try_send(make_shared_bytes(std::move(*packet)))) say("ERROR send refused");
    } else if (line == "PEERS") {
      std::string text = "PEERS";
      for (const auto& p : state->peers_copy()) text += " " + p.addr.to_string() + "%" + std::to_string(p.scope_id);
      say(text);
    }
  }
}

asio::awaitable<int> run_node(interface::AutoInterfaceConfig config) {
  auto channel = platform::mpsc::channel<transport::TransportMessage>(64).value();
  test::RecordingActor actor;
  actor.on_inbound = [](std::uint64_t, const Bytes& packet) { say("RX " + platform::hex::encode(packet)); };
  auto actor_task = platform::spawn(test::run_recording_actor(&actor, std::move(channel.second)));
  auto started = co_await interface::auto_interface::start_auto_interface(std::move(config), 1, channel.first);
  if (!started) {
    say("ERROR " + started.error().message());
    co_return 1;
  }
  if (!test::register_handle(channel.first, started->handle)) {
    say("ERROR registration refused");
    co_return 1;
  }
  say("GROUP " + started->state->group.to_string());
  for (const auto& e : started->state->link_locals_copy())
    say("LOCAL " + e.ifname + " " + e.addr.to_string() + " " + std::to_string(e.scope_id));
  say("READY");
  auto watcher = platform::spawn(watch_peers(started->state));
  auto commands = platform::Runtime::current()->spawn_blocking(
      [state = started->state, queue = started->handle.outbound_queue] { read_commands(state, queue); });
  (void)co_await commands.join();
  watcher.abort();
  started->handle.task.abort();
  (void)co_await started->handle.task.join();
  actor_task.abort();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  interface::AutoInterfaceConfig config("auto");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--group-id" && i + 1 < argc) {
      config.group_id = argv[++i];
    } else if (arg == "--debug") {
      platform::log::set_level(platform::log::Level::Debug);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
      return 2;
    }
  }
  platform::Runtime rt(platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  return rt.block_on(run_node(std::move(config)));
}
