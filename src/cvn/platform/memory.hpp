// Large zeroed memory regions for flat in-memory tables: pages are backed only when first written,
// and the kernel is asked to back them with huge pages, so random probes miss the TLB less.
#pragma once

#include <cstddef>

namespace cvn::platform {

class ZeroedRegion {
 public:
  ZeroedRegion() = default;
  // `bytes` of zeroed memory; throws std::bad_alloc when the system has none to give.
  explicit ZeroedRegion(std::size_t bytes);
  ~ZeroedRegion();
  ZeroedRegion(ZeroedRegion&& other) noexcept;
  ZeroedRegion& operator=(ZeroedRegion&& other) noexcept;
  ZeroedRegion(const ZeroedRegion&) = delete;
  ZeroedRegion& operator=(const ZeroedRegion&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Writes zeros over the whole region (it stays backed).
  void zero();

 private:
  void release() noexcept;

  void* base_ = nullptr;  // the mapping
  std::size_t mapped_ = 0;
  void* data_ = nullptr;  // inside it, aligned for huge pages
  std::size_t size_ = 0;
};

}  // namespace cvn::platform
