// Small helpers at the root of cvn_transport: the wall-clock timestamp of every routing record.
// Owned by cvn_transport; interface writers read it too.
#pragma once

#include "cvn/platform/clock.hpp"

namespace cvn::transport {

// Wall-clock seconds since the Unix epoch; 0.0 when the clock reads before the epoch.
double now_f64(const platform::Clock& clock = platform::system_clock());

}  // namespace cvn::transport
