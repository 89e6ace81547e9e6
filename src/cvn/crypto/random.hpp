// The operating-system random source, through libsodium (getrandom on Linux, no user-space
// generator in between). A failure of the source ends the process; callers never see one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

// Initialises libsodium once per process (thread-safe); aborts if it cannot.
void ensure_sodium();

Bytes random_bytes(std::size_t n);

// Fills the buffer from the same source, without allocating.
void fill_random(std::span<std::uint8_t> out);

}  // namespace cvn::crypto
