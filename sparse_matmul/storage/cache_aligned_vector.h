// A fixed-length vector on 64-byte-aligned storage that carries its own
// MINSTD pseudo-random generator.
#ifndef SPARSE_MATMUL_STORAGE_CACHE_ALIGNED_VECTOR_H_
#define SPARSE_MATMUL_STORAGE_CACHE_ALIGNED_VECTOR_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include <glog/logging.h>

#include "sparse_matmul/storage/aligned_malloc.h"

namespace csrblocksparse {

// Used for T = float, short and int. The elements lie in one block that starts
// on a cache line (64 bytes); the length is fixed at construction.
//
// Each vector owns its generator state, a MINSTD linear congruential generator
// (x <- x * 48271 mod 2^31 - 1) that starts at 1 in every vector built with a
// count or from a std::vector, so vectors built the same way draw the same
// sequence. The state survives any number of draws and is never reseeded.
//
// There is deliberately no move constructor: a std::vector of these grows by
// copy-constructing every element (storage and generator state) into the new
// buffer.
template <typename T>
class CacheAlignedVector {
  static_assert(std::is_trivially_copyable<T>::value,
                "elements are copied bytewise");

 public:
  // Size 0, no storage and no generator.
  CacheAlignedVector() = default;

  // `size` elements, not filled: construction only allocates. Throws
  // std::bad_alloc when the storage cannot be had.
  explicit CacheAlignedVector(std::uint64_t size) : size_(size) {
    gen_ = std::make_unique<std::uint64_t>(kInitialState);
    data_ = Allocate(size_);
  }

  // A copy of `v`'s elements with a fresh generator.
  explicit CacheAlignedVector(const std::vector<T>& v) : size_(v.size()) {
    gen_ = std::make_unique<std::uint64_t>(kInitialState);
    data_ = Allocate(size_);
    if (size_ != 0) std::memcpy(data_, v.data(), size_ * sizeof(T));
  }

  // A deep copy; the copy and the source then continue the same sequence
  // independently.
  CacheAlignedVector(const CacheAlignedVector& other) : size_(other.size_) {
    if (other.gen_ != nullptr) {
      gen_ = std::make_unique<std::uint64_t>(*other.gen_);
    }
    if (other.data_ != nullptr) {
      data_ = Allocate(size_);
      if (size_ != 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
    }
  }

  // Takes over the source's storage. The generator state is copied, not
  // taken: the destination continues the source's sequence and the source
  // keeps its own generator, with size 0 and no storage.
  CacheAlignedVector& operator=(CacheAlignedVector&& other) {
    if (this == &other) return *this;
    // Made first so that a failed allocation leaves both vectors unchanged.
    std::unique_ptr<std::uint64_t> gen;
    if (other.gen_ != nullptr) {
      gen = std::make_unique<std::uint64_t>(*other.gen_);
    }
    aligned_free(data_);
    data_ = other.data_;
    size_ = other.size_;
    gen_ = std::move(gen);
    other.data_ = nullptr;
    other.size_ = 0;
    return *this;
  }

  CacheAlignedVector& operator=(const CacheAlignedVector&) = delete;

  ~CacheAlignedVector() { aligned_free(data_); }

  // The element count.
  std::uint64_t rows() const { return size_; }

  T* data() { return data_; }
  const T* data() const { return data_; }

  T& operator[](std::uint64_t i) {
    DCHECK_LT(i, size_);
    return data_[i];
  }
  const T& operator[](std::uint64_t i) const {
    DCHECK_LT(i, size_);
    return data_[i];
  }

  // Advances the generator once and returns a float in [0, 1).
  float NextUniform() {
    CHECK(gen_ != nullptr) << "the vector has no generator";
    const float u = Unclamped(Step());
    return u < 1.0f ? u : kLargestBelowOne;
  }

  // Element i = a uniform value in [min, max), one draw per element in index
  // order. Nothing is drawn for an empty vector.
  void FillUniform(float min, float max) {
    if (size_ == 0) return;
    // Every vector with elements has a generator.
    DCHECK(gen_ != nullptr);
    const float range = max - min;
    for (std::uint64_t i = 0; i < size_; ++i) {
      const float u = Unclamped(Step());
      float v;
      if (u < 1.0f) {
        v = std::fma(u, range, min);
      } else {
        // A clamped draw: the product is rounded on its own before the sum
        // (volatile keeps the two from ever being fused), which for
        // [-10, 10) gives 9.999998f rather than the fused 9.999999f.
        const volatile float scaled = range * kLargestBelowOne;
        v = scaled + min;
      }
      data_[i] = static_cast<T>(v);
    }
  }

  // The generator state, 0 when the vector has none. For tests.
  std::uint64_t generator_state() const {
    return gen_ != nullptr ? *gen_ : 0;
  }

  // Sets the generator state, creating the generator if the vector has none.
  // For tests.
  void set_generator_state(std::uint64_t x) {
    CHECK_GE(x, std::uint64_t{1});
    CHECK_LT(x, kModulus);
    if (gen_ == nullptr) {
      gen_ = std::make_unique<std::uint64_t>(x);
    } else {
      *gen_ = x;
    }
  }

 private:
  static constexpr int kAlignment = 64;
  static constexpr std::uint64_t kInitialState = 1;
  static constexpr std::uint64_t kMultiplier = 48271;
  static constexpr std::uint64_t kModulus = 2147483647;
  // 0x3F7FFFFF, the largest float below 1.
  static constexpr float kLargestBelowOne = 0x1.fffffep-1f;

  // Storage for n elements on a 64-byte boundary.
  static T* Allocate(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) {
      throw std::bad_alloc();
    }
    void* p = aligned_malloc(n * sizeof(T), kAlignment);
    if (p == nullptr && n != 0) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  // One generator step; the new state is stored before it is used. The state
  // stays below 2^31, so the product fits in 64 bits.
  std::uint64_t Step() {
    *gen_ = *gen_ * kMultiplier % kModulus;
    return *gen_;
  }

  // (x - 1) * 2^-31: x - 1 rounds to the nearest float (ties to even) and the
  // scaling is exact. This is 1.0f exactly when x - 1 >= 2147483584.
  static float Unclamped(std::uint64_t x) {
    return static_cast<float>(x - 1) * 0x1p-31f;
  }

  std::uint64_t size_ = 0;
  T* data_ = nullptr;
  std::unique_ptr<std::uint64_t> gen_;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_STORAGE_CACHE_ALIGNED_VECTOR_H_
