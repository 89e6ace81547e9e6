// The Ferrox writer's failure texts.
#include "cvn/interface/ferrox/write_failure.hpp"

namespace cvn::interface::ferrox {

// Turns a write failure's phase and kind into text: lower-case phase names, a full message that
// starts with the phase, and the kind's bare name. Each switch names its enum's values without a
// default label, so a new value gets the fallback after the switch until it has a case of its own.
std::string_view to_string(FerroxWritePhase phase) {
  switch (phase) {
    case FerroxWritePhase::Detect: return "detect";
    case FerroxWritePhase::Capability: return "capability";
    case FerroxWritePhase::Init: return "init";
    case FerroxWritePhase::Packet: return "packet";
    case FerroxWritePhase::Probe: return "probe";
    case FerroxWritePhase::Detach: return "detach";
  }
  return "unknown";
}

std::string FerroxWriteFailure::message() const {
  const std::string phase(to_string(phase_));
  // Empty when no I/O error was given; only the Write and Flush texts use it. A Write failure in
  // the Packet phase with the error "x" reads "packet write: x".
  const std::string error = error_ ? error_->message() : std::string();
  switch (kind_) {
    case Kind::Write: return phase + " write: " + error;
    case Kind::Flush: return phase + " flush: " + error;
    case Kind::WorkerTerminated: return phase + " writer worker terminated";
    case Kind::QueueClosed: return phase + " writer control queue closed";
    case Kind::AcknowledgementDropped: return phase + " writer acknowledgement dropped";
    case Kind::DeadlineElapsed: return phase + " deadline elapsed";
  }
  return phase;
}

std::string_view FerroxWriteFailure::kind_name() const {
  switch (kind_) {
    case Kind::Write: return "Write";
    case Kind::Flush: return "Flush";
    case Kind::WorkerTerminated: return "WorkerTerminated";
    case Kind::QueueClosed: return "QueueClosed";
    case Kind::AcknowledgementDropped: return "AcknowledgementDropped";
    case Kind::DeadlineElapsed: return "DeadlineElapsed";
  }
  return "Unknown";
}

}  // namespace cvn::interface::ferrox
