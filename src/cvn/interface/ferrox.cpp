// The Ferrox modem's spawn.
#include "cvn/interface/ferrox.hpp"

namespace cvn::interface {

// Implicit on purpose, as is the next one, so a bare error of either kind converts to this type.
FerroxSpawnError::FerroxSpawnError(InterfaceError error) : error_(std::move(error)) {}
FerroxSpawnError::FerroxSpawnError(FerroxCapabilityAdmissionError error) : error_(std::move(error)) {}
FerroxSpawnError::FerroxSpawnError(const FerroxSpawnError& other) = default;
FerroxSpawnError::FerroxSpawnError(FerroxSpawnError&& other) noexcept = default;
FerroxSpawnError& FerroxSpawnError::operator=(const FerroxSpawnError& other) = default;
FerroxSpawnError& FerroxSpawnError::operator=(FerroxSpawnError&& other) noexcept = default;
FerroxSpawnError::~FerroxSpawnError() = default;

std::string FerroxSpawnError::message() const {
  // One generic lambda serves both alternatives, so each needs a `message()` with the same return
  // type; an added alternative without one will not compile.
  return std::visit([](const auto& e) { return e.message(); }, error_);
}

}  // namespace cvn::interface
