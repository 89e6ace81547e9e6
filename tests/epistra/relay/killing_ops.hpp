// Durable operations for the relay's crash tests: every flush and rename is counted, and the
// process kills itself with SIGKILL at the armed one.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>

#include "cvn/identity/persistence/strict.hpp"

namespace epistra::relay::test_ops {

// `kill_at` is read at each step, so a test may arm it after opening the store.
inline cvn::identity::persistence::strict::DurableOps killing_ops(int* counter, const int* kill_at) {
  namespace strict = cvn::identity::persistence::strict;
  strict::DurableOps ops = strict::DurableOps::system();
  const auto base = strict::DurableOps::system();
  auto step = [counter, kill_at] {
    if (++*counter == *kill_at) ::kill(::getpid(), SIGKILL);
  };
  ops.fsync = [base, step](const cvn::platform::Fd& fd) {
    step();
    return base.fsync(fd);
  };
  ops.rename = [base, step](const std::string& from, const std::string& to) {
    step();
    return base.rename(from, to);
  };
  return ops;
}

}  // namespace epistra::relay::test_ops
