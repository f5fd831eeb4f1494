// The scalar model of the vector math: the platform's libm, one call an
// element. These are the exact results the vector functions are measured
// against (vector_math.h states the bounds).
#ifndef SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_SCALAR_H_
#define SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_SCALAR_H_

#include <math.h>

#include <cstddef>

namespace csrblocksparse {

inline float ScalarSigmoid(float x) { return 1.f / (expf(-x) + 1.f); }

inline void ExpScalar(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = expf(x[i]);
}
inline void TanhScalar(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = tanhf(x[i]);
}
// 1 / (exp(-x) + 1).
inline void SigmoidScalar(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = ScalarSigmoid(x[i]);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_SCALAR_H_
