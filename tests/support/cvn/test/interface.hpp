// Registration of an interface handle as interface registration does it, for tests that run an
// interface against a routing actor (or a test playing one).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/runtime.hpp"
#include "cvn/test/transport.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::test {

// The actor's record built from a handle: its queue, owner, sizes, counters, flag and mode.
transport::InterfaceEntry entry_from_handle(const interface::InterfaceHandle& handle);

// Sends the handle's registration on the actor's main channel without waiting; false when the
// channel is full or closed.
bool register_handle(const transport::TransportMessageSender& main, const interface::InterfaceHandle& handle);

// A handle as a spawn returns it, over a fake interface's queue, owner, sizes and online flag, with
// `task` as the interface's task.
interface::InterfaceHandle handle_from_fake(const FakeInterface& iface, platform::JoinHandle<void> task);

// Plays the routing actor for interface tests: accepts registrations and records what the
// interfaces pass up. Every event must carry the id its inner message names.
struct RecordingActor {
  std::vector<std::pair<std::uint64_t, Bytes>> inbound;  // (interface id, packet)
  std::vector<std::uint64_t> deregistered;
  std::vector<transport::InterfaceEntry> registered;
  // Called for every inbound packet as it is recorded (a program printing what arrives).
  std::function<void(std::uint64_t, const Bytes&)> on_inbound;

  // The packets that arrived from interface `id`, in order.
  std::vector<Bytes> packets_of(std::uint64_t id) const;
};

asio::awaitable<void> run_recording_actor(RecordingActor* actor,
                                          platform::mpsc::Receiver<transport::TransportMessage> rx);

// A deterministic runtime with a recording actor on a 64-slot main channel.
struct InterfaceFixture {
  platform::Runtime rt{platform::Runtime::Deterministic{.seed = 23}};
  RecordingActor actor;
  std::pair<transport::TransportMessageSender, platform::mpsc::Receiver<transport::TransportMessage>> channel =
      platform::mpsc::channel<transport::TransportMessage>(64).value();
  transport::TransportMessageSender main = channel.first;
  platform::JoinHandle<void> actor_task = rt.spawn(run_recording_actor(&actor, std::move(channel.second)));

  template <class T>
  T in_task(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
};

// A loopback TCP port free at the time of the call.
asio::awaitable<std::uint16_t> free_tcp_port();

}  // namespace cvn::test
