// Applies a vector function to every element of a float array, a whole
// vector at a time, written once for every instruction set's `Math`:
//
//   struct Math {
//     using Vector = ...;             // kWidth floats
//     static constexpr int kWidth;
//     static Vector Load(const float* p);   // unaligned
//     static void Store(float* p, Vector v);
//     static Vector Exp(Vector x), Tanh(Vector x), Sigmoid(Vector x);
//   };
//
// The last n % kWidth elements are copied into a zero-padded vector, mapped
// with the same vector function and copied back, so nothing past the arrays
// is read or written, and every element's result depends on its value alone
// (the functions work lane by lane), never on its position.
//
// A class template with static members only, and no calls into other inline
// code, so that each instruction set's copy is compiled for that instruction
// set alone (see vector_math.h).
#ifndef SPARSE_MATMUL_VECTOR_MATH_ARRAY_MAP_H_
#define SPARSE_MATMUL_VECTOR_MATH_ARRAY_MAP_H_

#include <cstddef>

namespace csrblocksparse {

template <typename Math>
struct ArrayMap {
  using Vector = typename Math::Vector;
  static constexpr int kWidth = Math::kWidth;

  template <Vector (*kFunction)(Vector)>
  static void Run(const float* x, float* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + kWidth <= n; i += kWidth) {
      Math::Store(y + i, kFunction(Math::Load(x + i)));
    }
    if (i == n) return;
    alignas(64) float tail[kWidth] = {};
    const std::size_t rest = n - i;
    for (std::size_t k = 0; k < rest; ++k) tail[k] = x[i + k];
    Math::Store(tail, kFunction(Math::Load(tail)));
    for (std::size_t k = 0; k < rest; ++k) y[i + k] = tail[k];
  }

  static void Exp(const float* x, float* y, std::size_t n) {
    Run<&Math::Exp>(x, y, n);
  }
  static void Tanh(const float* x, float* y, std::size_t n) {
    Run<&Math::Tanh>(x, y, n);
  }
  static void Sigmoid(const float* x, float* y, std::size_t n) {
    Run<&Math::Sigmoid>(x, y, n);
  }
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_VECTOR_MATH_ARRAY_MAP_H_
