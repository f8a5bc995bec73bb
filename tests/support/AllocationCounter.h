// Counts every heap allocation of a program, C++ and OpenSSL alike, so that a
// test or benchmark can show that a data path allocates nothing per unit.
//
// Replacing the global operators is allowed once per program: include this
// header from exactly one source file of a test or benchmark program.
// ThreadSanitizer's runtime defines the global operator new itself, so there
// only OpenSSL's allocations are counted.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace pl::test {
namespace allocation_counter {
inline std::atomic<uint64_t> g_count{0};

inline void* Malloc(size_t size, const char*, int) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
inline void* Realloc(void* p, size_t size, const char*, int) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, size);
}
inline void Free(void* p, const char*, int) { std::free(p); }

// OpenSSL takes the hooks only before its first allocation, hence a static
// initialiser (not inline: it must run whether or not anyone asks).
const bool g_opensslCounted = CRYPTO_set_mem_functions(Malloc, Realloc, Free) == 1;
}  // namespace allocation_counter

// Heap allocations so far.
inline uint64_t Allocations() { return allocation_counter::g_count.load(std::memory_order_relaxed); }

// False when OpenSSL refused the counting hooks (it had allocated already).
inline bool OpenSslAllocationsCounted() { return allocation_counter::g_opensslCounted; }

}  // namespace pl::test

#if defined(__SANITIZE_THREAD__)
#define PL_TSAN_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PL_TSAN_RUNTIME 1
#endif
#endif

#ifndef PL_TSAN_RUNTIME
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  pl::test::allocation_counter::g_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
