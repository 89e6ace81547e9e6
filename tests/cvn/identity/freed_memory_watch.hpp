// Watches heap blocks as they are freed for a byte pattern, through AddressSanitizer's free hook,
// so a test can show that key material was wiped before its buffer went back to the allocator.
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

}  // namespace cvn::test
