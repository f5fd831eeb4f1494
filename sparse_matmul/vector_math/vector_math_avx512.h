// The vector math for AVX-512: glibc's vector math library (libmvec),
// sixteen floats a call. Compiled on its own for AVX-512
// (vector_math_avx512.cc); call these only where IsaUsable(kAvx512).
#ifndef SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_AVX512_H_
#define SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_AVX512_H_

#include <cstddef>

namespace csrblocksparse {

void ExpAvx512(const float* x, float* y, std::size_t n);
void TanhAvx512(const float* x, float* y, std::size_t n);
void SigmoidAvx512(const float* x, float* y, std::size_t n);

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_AVX512_H_
