// Finds stray copies of secrets in freed memory: replaces the global
// operator new and delete so that, while a watch runs, every block handed
// back to the heap is searched for the watched bytes.
//
// Replacing the global operators is allowed once per program: include this
// header from exactly one source file of a test program. Not for the
// ThreadSanitizer build, whose runtime defines these operators itself.
#pragma once

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace pl::test {
namespace freed_memory {
inline std::atomic<const std::string*> g_watched{nullptr};
inline std::atomic<int> g_found{0};

inline void Release(void* p) noexcept {
  const std::string* needle = g_watched.load(std::memory_order_relaxed);
  if (p != nullptr && needle != nullptr &&
      ::memmem(p, ::malloc_usable_size(p), needle->data(), needle->size()) != nullptr) {
    g_found.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(p);
}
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

}  // namespace pl::test

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { pl::test::freed_memory::Release(p); }
void operator delete[](void* p) noexcept { pl::test::freed_memory::Release(p); }
void operator delete(void* p, size_t) noexcept { pl::test::freed_memory::Release(p); }
void operator delete[](void* p, size_t) noexcept { pl::test::freed_memory::Release(p); }
#pragma GCC diagnostic pop
