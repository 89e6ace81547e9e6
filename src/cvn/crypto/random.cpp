// OS randomness and the once-per-process libsodium start-up.
#include "cvn/crypto/random.hpp"

#include "cvn/platform/log.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace cvn::crypto {

void ensure_sodium() {
  // Function-local static: initialised once, thread-safe, and cheap on every later call.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      platform::log::error("libsodium initialisation failed");
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

void fill_random(std::span<std::uint8_t> out) {
  ensure_sodium();
  // libsodium's system source aborts the process itself when the kernel refuses to deliver bytes.
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

}  // namespace cvn::crypto
