// Wiping and ownership of run-time sized secrets.
#include "cvn/crypto/secret.hpp"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace cvn::crypto {

// Zeroes heap secrets before their memory is freed. Destruction and move assignment both go
// through release(), which wipes while the size is still recorded, then frees the buffer and sets
// the size to 0.
void secure_zero(void* data, std::size_t size) noexcept {
  if (size != 0) sodium_memzero(data, size);
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(ByteSpan bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret has to be wiped first, since assigning the unique_ptr would free its buffer
    // without zeroing it.
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::release() noexcept {
  if (data_) secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace cvn::crypto
