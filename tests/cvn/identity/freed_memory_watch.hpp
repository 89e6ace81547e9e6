// Watches heap blocks as they are freed for a byte pattern, through AddressSanitizer's free hook,
// so a test can show that key material was wiped before its buffer went back to the allocator; and
// measures the peak of heap bytes in use through the same hooks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cvn/platform/bytes.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define CVN_TEST_FREE_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CVN_TEST_FREE_HOOK 1
#endif
#endif

#ifdef CVN_TEST_FREE_HOOK
// The sanitizer runtime's allocator interface (GCC ships the runtime but not this header).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace cvn::test {

class FreedMemoryWatch {
 public:
  static constexpr std::size_t kMaxPattern = 64;

  // False without AddressSanitizer: there is then no hook to watch frees with.
  static bool available() {
#ifdef CVN_TEST_FREE_HOOK
    return true;
#else
    return false;
#endif
  }

  // Counts every block freed from now until destruction that still holds `pattern`.
  explicit FreedMemoryWatch(ByteSpan pattern) {
    length_ = std::min(pattern.size(), kMaxPattern);
    std::copy_n(pattern.begin(), length_, pattern_.begin());
#ifdef CVN_TEST_FREE_HOOK
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
      return true;
    }();
    (void)installed;
#endif
    hits_.store(0);
    active_.store(this);
  }
  ~FreedMemoryWatch() { active_.store(nullptr); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  std::size_t hits() const { return hits_.load(); }

 private:
#ifdef CVN_TEST_FREE_HOOK
  static void on_malloc(const volatile void*, std::size_t) {}
  // Runs inside free, before the block is poisoned; must not allocate.
  static void on_free(const volatile void* ptr) {
    const FreedMemoryWatch* watch = active_.load();
    const void* p = const_cast<const void*>(ptr);
    if (watch == nullptr || p == nullptr || watch->length_ == 0 || __sanitizer_get_ownership(ptr) == 0) return;
    const std::size_t size = __sanitizer_get_allocated_size(ptr);
    if (::memmem(p, size, watch->pattern_.data(), watch->length_) != nullptr) hits_.fetch_add(1);
  }
#endif

  std::array<std::uint8_t, kMaxPattern> pattern_{};
  std::size_t length_ = 0;
  static inline std::atomic<const FreedMemoryWatch*> active_{nullptr};
  static inline std::atomic<std::size_t> hits_{0};
};

// The most heap bytes in use at once, above what was in use at construction, until destruction.
class HeapPeakWatch {
 public:
  static bool available() { return FreedMemoryWatch::available(); }

  HeapPeakWatch() {
#ifdef CVN_TEST_FREE_HOOK
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
      return true;
    }();
    (void)installed;
#endif
    const std::int64_t now = in_use_.load();
    base_.store(now);
    peak_.store(now);
    active_.store(true);
  }
  ~HeapPeakWatch() { active_.store(false); }
  HeapPeakWatch(const HeapPeakWatch&) = delete;
  HeapPeakWatch& operator=(const HeapPeakWatch&) = delete;

  std::size_t peak_bytes() const { return static_cast<std::size_t>(std::max<std::int64_t>(0, peak_.load() - base_.load())); }

 private:
#ifdef CVN_TEST_FREE_HOOK
  static void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now = in_use_.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    if (!active_.load()) return;
    std::int64_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  static void on_free(const volatile void* ptr) {
    if (ptr == nullptr || __sanitizer_get_ownership(ptr) == 0) return;
    in_use_.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(ptr)));
  }
#endif

  // Counted from the first watch on; blocks allocated before that only lower the count when
  // freed, which can make a peak look smaller, never larger.
  static inline std::atomic<std::int64_t> in_use_{0};
  static inline std::atomic<std::int64_t> base_{0};
  static inline std::atomic<std::int64_t> peak_{0};
  static inline std::atomic<bool> active_{false};
};

}  // namespace cvn::test
