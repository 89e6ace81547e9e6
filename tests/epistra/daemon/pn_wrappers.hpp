#pragma once
// Relay transfer wrappers stamped by the Python model of the stamp rules, shared by the relay
// ingress tests.

#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cvn/platform/hex.hpp"
#include "cvn/test/support.hpp"

namespace epistra::daemon::pn_wrappers {

inline constexpr std::uint8_t kCost = 6;

// The wrappers by case name, stamped at `kCost`; made once per process.
inline const std::map<std::string, cvn::Bytes>& python_wrappers() {
  static const auto wrappers = [] {
    auto py = cvn::test::run_python("pn_ingress_crosscheck.py", "wrappers " + std::to_string(kCost));
    if (py.exit_code != 0) throw std::runtime_error(py.output);
    std::map<std::string, cvn::Bytes> out;
    std::istringstream lines(py.output);
    std::string name;
    std::string hex;
    while (lines >> name >> hex) out[name] = *cvn::platform::hex::decode(hex);
    return out;
  }();
  return wrappers;
}

}  // namespace epistra::daemon::pn_wrappers
