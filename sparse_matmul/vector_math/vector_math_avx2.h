// The vector math for AVX2: glibc's vector math library (libmvec), eight
// floats a call. Sigmoid is 1 / (exp(-x) + 1), the scalar model's formula,
// with libmvec's exp and a correctly rounded division.
#ifndef SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_AVX2_H_
#define SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_AVX2_H_

#include <immintrin.h>

#include <cstddef>

#include "sparse_matmul/vector_math/array_map.h"

// libmvec's AVX2 entry points (glibc 2.22 for exp, 2.35 for tanh).
extern "C" __m256 _ZGVdN8v_expf(__m256 x);
extern "C" __m256 _ZGVdN8v_tanhf(__m256 x);

namespace csrblocksparse {

struct Avx2Math {
  using Vector = __m256;
  static constexpr int kWidth = 8;
  static Vector Load(const float* p) { return _mm256_loadu_ps(p); }
  static void Store(float* p, Vector v) { _mm256_storeu_ps(p, v); }
  static Vector Exp(Vector x) { return _ZGVdN8v_expf(x); }
  static Vector Tanh(Vector x) { return _ZGVdN8v_tanhf(x); }
  static Vector Sigmoid(Vector x) {
    const __m256 one = _mm256_set1_ps(1.f);
    const __m256 minus_x = _mm256_xor_ps(x, _mm256_set1_ps(-0.f));
    return _mm256_div_ps(one, _mm256_add_ps(_ZGVdN8v_expf(minus_x), one));
  }
};

inline void ExpAvx2(const float* x, float* y, std::size_t n) {
  ArrayMap<Avx2Math>::Exp(x, y, n);
}
inline void TanhAvx2(const float* x, float* y, std::size_t n) {
  ArrayMap<Avx2Math>::Tanh(x, y, n);
}
inline void SigmoidAvx2(const float* x, float* y, std::size_t n) {
  ArrayMap<Avx2Math>::Sigmoid(x, y, n);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_AVX2_H_
