// The blocking start-up of a multi-port Ferrox modem: detect it, check its firmware and radios,
// then configure and verify every sub-interface in turn. Runs on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "cvn/interface/ferrox_multi/settings.hpp"
#include "cvn/platform/serial.hpp"

namespace cvn::interface::ferrox_multi {

inline constexpr auto kStartupSettle = std::chrono::milliseconds(2000);   // before detection and each port
inline constexpr auto kStartupPhase = std::chrono::milliseconds(2000);    // for the answers of one phase
inline constexpr auto kStartupBetween = std::chrono::milliseconds(300);   // after each port

// The pauses of the start-up; tests pass a shorter one, the deadlines stay as they are.
using StartupSleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_for_real(std::chrono::milliseconds pause);

// Gives the port back when every check passed; on failure the port is closed and the text says
// what failed. Reads wait at most the port's own time-out.
std::expected<platform::SerialPort, std::string> initialise_ferrox_multi(
    platform::SerialPort port, FerroxMultiConfig settings, const StartupSleeper& sleep = sleep_for_real);

}  // namespace cvn::interface::ferrox_multi
