// A small threaded runtime for tests that need real threads; most async tests use the
// deterministic runtime instead.
#pragma once

#include "cvn/platform/runtime.hpp"

namespace cvn::test {

inline platform::Runtime::Options small_runtime() {
  return platform::Runtime::Options{.worker_threads = 2, .blocking_threads = 2};
}

}  // namespace cvn::test
