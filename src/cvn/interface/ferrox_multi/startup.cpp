// The multi-port modem's start-up on a blocking thread.
#include "cvn/interface/ferrox_multi/startup.hpp"

#include <array>
#include <thread>

#include "cvn/interface/kiss.hpp"
#include "cvn/platform/log.hpp"

namespace cvn::interface::ferrox_multi {

namespace {

using Steady = std::chrono::steady_clock;

// Both prefixes come from the caller, so the error text tells which phase failed and whether it
// was the write or the flush.
std::expected<void, std::string> write_flushed(platform::SerialPort& port, const Bytes& bytes,
                                               const std::string& write_failed, const std::string& flush_failed) {
  std::size_t done = 0;
  // A write may take only part of the bytes; if 12 of 20 are accepted, the next call starts at
  // offset 12.
  while (done < bytes.size()) {
    auto n = port.write(std::span(bytes).subspan(done));
    if (!n) return std::unexpected(write_failed + n.error().description());
    // Zero bytes accepted counts as a time-out and ends the loop, which would otherwise spin
    // without progress.
    if (*n == 0) return std::unexpected(write_failed + platform::kSerialWriteTimedOutText);
    done += *n;
  }
  if (auto ok = port.drain(); !ok) return std::unexpected(flush_failed + ok.error().description());
  return {};
}

// Reads and folds answers until `done` holds after a frame (the rest of that read is dropped) or
// the phase's deadline passes.
template <class Done>
std::expected<void, std::string> gather(platform::SerialPort& port, RawKissDeframer& frames, StartupEvidence& evidence,
                                        Done done) {
  // Each call gets its own deadline, so a slow earlier phase takes no time from a later one.
  const auto deadline = Steady::now() + kStartupPhase;
  std::array<std::uint8_t, 1024> buffer{};
  while (true) {
    // Checked before every read, so a silent line and a stream of irrelevant frames both end here.
    // A read begun just before the deadline may still run for the port's own time-out.
    if (Steady::now() >= deadline) return std::unexpected(std::string("FerroxMulti startup validation timed out"));
    auto n = port.read(buffer);
    if (!n) return std::unexpected("FerroxMulti startup read failed: " + n.error().description());
    if (*n == 0) continue;
    const ByteSpan got(buffer.data(), *n);
    std::size_t pos = 0;
    while (auto frame = frames.next(got, pos)) {
      if (auto ok = evidence.apply_frame(frame->first, frame->second); !ok) return ok;
      // Tested only after a frame was folded in, so a phase needs at least one new frame even if
      // its evidence is already complete.
      if (done()) return {};
    }
  }
}

}  // namespace

void sleep_for_real(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

std::expected<platform::SerialPort, std::string> initialise_ferrox_multi(platform::SerialPort port,
                                                                         FerroxMultiConfig settings,
                                                                         const StartupSleeper& sleep) {
  sleep(kStartupSettle);
  // One deframer and one evidence object serve all phases, so the radio types learned in detection
  // are still there for later checks.
  RawKissDeframer frames;
  StartupEvidence evidence;
  if (auto ok = write_flushed(port, build_detect_sequence(), "FerroxMulti detect write failed: ",
                              "FerroxMulti detect flush failed: ");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = gather(port, frames, evidence, [&] { return detection_complete(evidence, settings); }); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_detection(evidence, settings); !ok) return std::unexpected(ok.error());

  for (const SubInterfaceConfig& sub : settings.subinterfaces) {
    sleep(kStartupSettle);
    // Must come before the init bytes go out: reports left from earlier could otherwise make
    // complete() hold on the first new frame, before the new settings were answered.
    evidence.forget_port(sub.vport);
    if (auto ok = write_flushed(port, build_subinterface_init(sub.vport, sub), "FerroxMulti " + sub.name + " init write failed: ",
                                "FerroxMulti " + sub.name + " init flush failed: ");
        !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = gather(port, frames, evidence, [&] { return evidence.port(sub.vport).complete(); }); !ok) {
      return std::unexpected(ok.error());
    }
    // complete() only says that every value arrived; whether the values match the settings is
    // decided here.
    if (auto ok = check_subinterface(evidence.port(sub.vport), sub); !ok) return std::unexpected(ok.error());
    sleep(kStartupBetween);
  }
  return port;
}

}  // namespace cvn::interface::ferrox_multi
