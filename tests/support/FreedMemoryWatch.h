// Finds stray copies of secrets in freed memory: while a watch runs, every
// heap block handed back (operator delete, free, g_free, a realloc that
// moves, OpenSSL's frees: all of them end in free) is searched for the
// watched bytes before it goes.
//
// In an ordinary build the program's own free and realloc stand in front of
// the C library's; under AddressSanitizer or ThreadSanitizer, whose runtimes
// own the allocator, the sanitizer's free hook does the same. Either way
// the whole program is covered, libraries included.
//
// Defines free and realloc: include this header from exactly one source
// file of a test program.
#pragma once

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PL_FREED_WATCH_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PL_FREED_WATCH_SANITIZER 1
#endif
#endif

#ifdef PL_FREED_WATCH_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace pl::test {
namespace freed_memory {
inline std::atomic<const std::string*> g_watched{nullptr};
inline std::atomic<int> g_found{0};

inline void Check(const void* p, size_t size) noexcept {
  const std::string* needle = g_watched.load(std::memory_order_acquire);
  if (p != nullptr && needle != nullptr && ::memmem(p, size, needle->data(), needle->size()) != nullptr) {
    g_found.fetch_add(1, std::memory_order_relaxed);
  }
}

#ifdef PL_FREED_WATCH_SANITIZER
inline void OnFree(const volatile void* p) {
  const void* block = const_cast<const void*>(p);
  if (block != nullptr) Check(block, __sanitizer_get_allocated_size(block));
}
inline void OnMalloc(const volatile void*, size_t) {}
// Installed before main: the hooks see every free from then on.
inline const int g_hooked = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
#endif
}  // namespace freed_memory

// Runs `work` while freed blocks are searched for `needle`; the number of
// freed blocks that held it.
template <typename Work>
int FreedCopiesOf(const std::string& needle, Work work) {
  freed_memory::g_found = 0;
  freed_memory::g_watched = &needle;
  work();
  freed_memory::g_watched = nullptr;
  return freed_memory::g_found.load();
}

// Starts and stops a watch around work that spans callbacks (a main loop);
// Stop gives the count as FreedCopiesOf does. One watch at a time.
inline void StartFreedWatch(const std::string& needle) {
  freed_memory::g_found = 0;
  freed_memory::g_watched = &needle;
}
inline int StopFreedWatch() {
  freed_memory::g_watched = nullptr;
  return freed_memory::g_found.load();
}

}  // namespace pl::test

#ifndef PL_FREED_WATCH_SANITIZER
// The C library's own entry points, exported by glibc for this purpose.
extern "C" void __libc_free(void* p);

extern "C" void free(void* p) noexcept {
  if (p != nullptr) pl::test::freed_memory::Check(p, ::malloc_usable_size(p));
  __libc_free(p);
}

// A realloc that moves frees the old block itself, past free: this one moves
// through malloc and free so the old block is searched as well.
extern "C" void* realloc(void* p, size_t size) noexcept {
  if (p == nullptr) return std::malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  const size_t old = ::malloc_usable_size(p);
  if (size <= old) return p;
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  ::memcpy(moved, p, old);
  free(p);
  return moved;
}

extern "C" void* reallocarray(void* p, size_t count, size_t size) noexcept {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}
#endif
