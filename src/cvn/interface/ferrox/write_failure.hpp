// A failed write of the Ferrox modem's writer: what failed and in which phase. The I/O error is
// shared so that one failure can be handed to several waiters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cvn/platform/io_error.hpp"

namespace cvn::interface::ferrox {

enum class FerroxWritePhase : std::uint8_t { Detect = 0, Capability = 1, Init = 2, Packet = 3, Probe = 4, Detach = 5 };
std::string_view to_string(FerroxWritePhase phase);  // "detect", "capability", ...

class FerroxWriteFailure {
 public:
  enum class Kind : std::uint8_t { Write, Flush, WorkerTerminated, QueueClosed, AcknowledgementDropped, DeadlineElapsed };

  // Write and Flush carry the I/O error; the other kinds none.
  FerroxWriteFailure(Kind kind, FerroxWritePhase phase, std::shared_ptr<const platform::IoError> error = {})
      : kind_(kind), phase_(phase), error_(std::move(error)) {}
  static FerroxWriteFailure write(FerroxWritePhase phase, platform::IoError error) {
    return {Kind::Write, phase, std::make_shared<const platform::IoError>(std::move(error))};
  }
  static FerroxWriteFailure flush(FerroxWritePhase phase, platform::IoError error) {
    return {Kind::Flush, phase, std::make_shared<const platform::IoError>(std::move(error))};
  }

  Kind kind() const { return kind_; }
  FerroxWritePhase phase() const { return phase_; }
  const std::shared_ptr<const platform::IoError>& io_error() const { return error_; }
  // "<phase> write: <error>", "<phase> flush: <error>", "<phase> writer worker terminated",
  // "<phase> writer control queue closed", "<phase> writer acknowledgement dropped",
  // "<phase> deadline elapsed".
  std::string message() const;
  // The kind's name: "Write", "Flush", "WorkerTerminated", ...
  std::string_view kind_name() const;

 private:
  Kind kind_;
  FerroxWritePhase phase_;
  std::shared_ptr<const platform::IoError> error_;
};

}  // namespace cvn::interface::ferrox
