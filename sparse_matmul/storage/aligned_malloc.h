// The library's allocation functions. Every array of the library is allocated
// with aligned_malloc(bytes, 64), so it starts on a cache line, and released
// with aligned_free.
#ifndef SPARSE_MATMUL_STORAGE_ALIGNED_MALLOC_H_
#define SPARSE_MATMUL_STORAGE_ALIGNED_MALLOC_H_

#include <stdlib.h>

#include <cstddef>
#include <cstdint>

namespace csrblocksparse {

// The system malloc of `bytes` bytes.
inline void* Malloc(std::uint64_t bytes) { return malloc(bytes); }

// The system free.
inline void Free(void* p) { free(p); }

// A block of `bytes` bytes starting on a multiple of `alignment`, which must
// be a power of two and a multiple of sizeof(void*) when larger than 7.
// Alignments of 7 or less are what malloc gives anyway. The only failure report
// is the null result; callers that cannot work without the memory test it.
inline void* aligned_malloc(std::uint64_t bytes, int alignment) {
  if (alignment <= 7) return Malloc(bytes);
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<std::size_t>(alignment), bytes) != 0) {
    return nullptr;
  }
  return p;
}

// Releases a block from aligned_malloc; posix_memalign blocks go back to free.
inline void aligned_free(void* p) { Free(p); }

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_STORAGE_ALIGNED_MALLOC_H_
