// The multi-port Ferrox modem's spawn: every radio behind the one serial line runs as an interface
// of its own. The settings are in ferrox_multi/settings; called by the interface spawner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cvn/interface/ferrox_multi/settings.hpp"
#include "cvn/interface/ferrox_multi/startup.hpp"
#include "cvn/interface/traits.hpp"
#include "cvn/platform/bytes.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

namespace ferrox_multi {

// The modem's running flags, shared by its reader, writer and watch tasks. Nothing sets a flag back
// to true: a tripped modem stays down until its interfaces are spawned again.
class OnlineFlags {
 public:
  explicit OnlineFlags(std::size_t subinterfaces);
  // The device flag, then every sub-interface's flag, false.
  void trip_device();
  // The device flag and at least one sub-interface's flag are true.
  bool device_running() const;
  const SharedFlag& device() const { return device_; }
  const SharedFlag& subinterface(std::size_t position) const { return subs_.at(position); }

 private:
  SharedFlag device_;
  std::vector<SharedFlag> subs_;
};

// Checks the sub-interface list against the ids (one per sub-interface, same order), opens the
// port, runs the start-up on the blocking pool (its pauses through `sleep`) and gives one handle
// per sub-interface in configuration order. The writer's waits and the watch tasks run on `clock`.
asio::awaitable<std::expected<std::vector<InterfaceHandle>, InterfaceError>> spawn_ferrox_multi_interface(
    FerroxMultiConfig config, std::vector<std::uint64_t> interface_ids, transport::TransportMessageSender transport,
    StartupSleeper sleep = sleep_for_real, const platform::Clock& clock = platform::system_clock());

}  // namespace ferrox_multi

}  // namespace cvn::interface
