// Holders for secret key material: wiped with sodium_memzero when released, move-only, copied only
// through an explicit clone(). Owned by cvn_crypto; every library above keeps its keys in these.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "cvn/platform/bytes.hpp"

namespace cvn::crypto {

// Overwrites memory with zeros in a way the optimiser keeps.
void secure_zero(void* data, std::size_t size) noexcept;

// A fixed-size secret (keys, seeds, shared secrets).
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept : bytes_{} {}
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  ~SecretArray() { secure_zero(bytes_.data(), N); }

  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) {
    secure_zero(other.bytes_.data(), N);
  }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      secure_zero(other.bytes_.data(), N);
    }
    return *this;
  }

  SecretArray clone() const noexcept { return SecretArray(span()); }

  static constexpr std::size_t size() noexcept { return N; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> mutable_span() noexcept { return std::span<std::uint8_t, N>(bytes_); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A secret of a length known only at run time (derived key material).
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteSpan bytes);
  ~SecretBytes();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  SecretBytes clone() const { return SecretBytes(span()); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::uint8_t* data() noexcept { return data_.get(); }
  ByteSpan span() const noexcept { return ByteSpan(data_.get(), size_); }
  std::span<std::uint8_t> mutable_span() noexcept { return std::span<std::uint8_t>(data_.get(), size_); }

 private:
  void release() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace cvn::crypto
