// Helpers for the async tests: a small runtime per test and a manual clock.
#pragma once

#include "cvn/platform/runtime.hpp"

namespace cvn::platform::test {

inline Runtime::Options small_runtime() { return Runtime::Options{.worker_threads = 2, .blocking_threads = 2}; }

}  // namespace cvn::platform::test
