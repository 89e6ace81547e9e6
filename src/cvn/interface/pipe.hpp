// The pipe interface: packets travel HDLC-framed through a subprocess's standard input and output;
// the subprocess is started again after a delay whenever it ends, while the interface is online.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cvn/interface/traits.hpp"
#include "cvn/platform/clock.hpp"
#include "cvn/transport/messages.hpp"

namespace cvn::interface {

struct PipeInterfaceConfig {
  std::string name;
  std::string command;
  double respawn_delay = 5.0;  // seconds
  InterfaceMode mode = InterfaceMode::Full;
};

namespace pipe {

inline constexpr std::size_t kOutboundQueue = 256;
inline constexpr std::size_t kWriterQueue = 256;
inline constexpr std::size_t kReadBuffer = 2048;
inline constexpr std::uint64_t kBitrate = 1'000'000;
inline constexpr std::uint32_t kPacketMtu = 500;
inline constexpr std::uint32_t kHardwareMtu = 1064;
// The shortest wait before a subprocess is started again: a command that ends at once (or cannot
// be started) would otherwise be restarted in a tight loop.
inline constexpr double kMinRespawnDelay = 1.0;  // seconds

// The command's words: split at runs of white space; quotes and backslashes are ordinary bytes.
std::vector<std::string> split_command(std::string_view command);

// Returns at once (inside a task of the runtime); the first subprocess starts in the interface's
// task. Waits run on `clock`. When the interface's task ends or is stopped, the running subprocess
// is killed and reaped.
InterfaceHandle spawn_pipe_interface(PipeInterfaceConfig config, transport::TransportMessageSender transport,
                                     std::uint64_t interface_id,
                                     const platform::Clock& clock = platform::system_clock());

}  // namespace pipe

}  // namespace cvn::interface
