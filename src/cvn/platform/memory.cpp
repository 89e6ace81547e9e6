/*
 * Reserves large blocks of zeroed memory straight from the kernel, with the usable start aligned
 * to a huge page. Each region keeps two views: the raw mapping, needed to unmap it, and the
 * aligned part inside it that callers use. Ownership is exclusive: moving empties the source, and
 * `release` returns the object to the empty state, so a second release does nothing.
 */
#include "cvn/platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace cvn::platform {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

ZeroedRegion::ZeroedRegion(std::size_t bytes) : size_(bytes) {
  // A region of zero bytes maps nothing and keeps its null pointers, which `zero` and `release`
  // both accept.
  if (bytes == 0) return;
  // Room to align the start to a huge page; anonymous mappings read as zero until written.
  mapped_ = bytes + kHugePage;
  base_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    throw std::bad_alloc();
  }
  const auto addr = reinterpret_cast<std::uintptr_t>(base_);
  // Rounds up to the next 2 MiB boundary: 0x201000 + 0x1fffff = 0x400fff, masked to 0x400000. At
  // most one byte less than a huge page is skipped, so `bytes` still fits in the mapping.
  const std::uintptr_t aligned = (addr + kHugePage - 1) & ~(kHugePage - 1);
  data_ = reinterpret_cast<void*>(aligned);
  if (bytes >= kHugePage) ::madvise(data_, bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
}

ZeroedRegion::~ZeroedRegion() { release(); }

ZeroedRegion::ZeroedRegion(ZeroedRegion&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ZeroedRegion& ZeroedRegion::operator=(ZeroedRegion&& other) noexcept {
  if (this != &other) {
    // Unmaps the current region before its pointers are overwritten; the self-check above keeps a
    // self-assignment from unmapping its own memory.
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ZeroedRegion::zero() {
  if (data_ != nullptr) std::memset(data_, 0, size_);
}

void ZeroedRegion::release() noexcept {
  // Unmapping takes the original base and full length, not the aligned pointer.
  if (base_ != nullptr) ::munmap(base_, mapped_);
  base_ = nullptr;
  data_ = nullptr;
  mapped_ = 0;
  size_ = 0;
}

}  // namespace cvn::platform
