// Element-wise exp, tanh and sigmoid over float arrays, vectorised with
// glibc's vector math library (libmvec), for code that trades a few units in
// the last place for speed; and the scalar libm functions they stand in for.
//
// Usage: a VectorMath pins one variant (an instruction set) for its whole
// life, so that whoever holds it gets the same results for the same inputs
// every time, on the same machine and build:
//
//   const VectorMath math;                       // the fastest usable here
//   const VectorMath exact(VectorIsa::kScalar);  // libm, one call a float
//   math.Sigmoid(x, y, n);                       // y[i] = 1 / (exp(-x[i]) + 1)
//
// Every function reads n floats at x and writes n floats at y, nothing past
// either; x == y (in place) is allowed, other overlaps are not. Each result
// depends on its input value alone, not on its position in the array nor on
// n. Variants (VectorMathVariants()): "scalar" (libm expf and tanhf), "avx2"
// (libmvec _ZGVdN8v_expf / _ZGVdN8v_tanhf), "avx512" (_ZGVeN16v_expf /
// _ZGVeN16v_tanhf). The vector variants may give different results from one
// another; each is deterministic.
//
// Error against the scalar variant (libm), measured over every float of the
// range (bench/vector_math_bench.cc, BM_Sweep*), AVX2 variant:
//   Exp      over [-104, 89] (results down to the subnormals; overflow
//            to +inf above 88.72, as libm): at most 1 ULP; relative error
//            at most 1.2e-7 for normal results.
//   Tanh     over [-20, 20]: at most 2 ULP, absolute error at most 1.2e-7.
//   Sigmoid  over [-20, 20]: at most 2 ULP, absolute error at most 6e-8.
// Outside these ranges the functions saturate exactly as libm does
// (tanh = +-1, sigmoid = 0 or 1, exp = 0 or +inf); NaN gives NaN. The
// AVX-512 variant was not measured here (no AVX-512 processor); libmvec
// documents the same accuracy class (4 ULP) for both.
#ifndef SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_H_
#define SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_H_

#include <cstddef>
#include <vector>

#include "sparse_matmul/check.h"
#include "sparse_matmul/compute/matmul.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/vector_math/vector_math_avx2.h"
#include "sparse_matmul/vector_math/vector_math_avx512.h"
#include "sparse_matmul/vector_math/vector_math_scalar.h"

namespace csrblocksparse {

using ArrayFn = void (*)(const float* x, float* y, std::size_t n);

struct VectorMathVariant {
  const char* name;
  VectorIsa isa;  // the instruction set it needs
  ArrayFn exp;
  ArrayFn tanh;
  ArrayFn sigmoid;
};

// Every variant, slowest first.
inline const std::vector<VectorMathVariant>& VectorMathVariants() {
  static const std::vector<VectorMathVariant> variants = {
      {"scalar", VectorIsa::kScalar, &ExpScalar, &TanhScalar, &SigmoidScalar},
      {"avx2", VectorIsa::kAvx2, &ExpAvx2, &TanhAvx2, &SigmoidAvx2},
      {"avx512", VectorIsa::kAvx512, &ExpAvx512, &TanhAvx512, &SigmoidAvx512},
  };
  return variants;
}

class VectorMath {
 public:
  // The fastest variant this processor can run: AVX-512 where it has it,
  // AVX2 otherwise.
  VectorMath() : VectorMath(WidestUsableIsa(MatmulBase())) {}

  // The variant for `isa`; throws CheckError when this processor cannot run
  // it.
  explicit VectorMath(VectorIsa isa) {
    for (const VectorMathVariant& v : VectorMathVariants()) {
      if (v.isa == isa) variant_ = &v;
    }
    SPARSE_CHECK(variant_ != nullptr && IsaUsable(isa, MatmulBase()))
        << "vector math for " << IsaName(isa)
        << ", which this processor lacks";
  }

  VectorIsa isa() const { return variant_->isa; }
  const VectorMathVariant& variant() const { return *variant_; }

  // y[i] = exp(x[i]).
  void Exp(const float* x, float* y, std::size_t n) const {
    variant_->exp(x, y, n);
  }
  // y[i] = tanh(x[i]).
  void Tanh(const float* x, float* y, std::size_t n) const {
    variant_->tanh(x, y, n);
  }
  // y[i] = 1 / (exp(-x[i]) + 1).
  void Sigmoid(const float* x, float* y, std::size_t n) const {
    variant_->sigmoid(x, y, n);
  }

 private:
  const VectorMathVariant* variant_ = nullptr;
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_VECTOR_MATH_VECTOR_MATH_H_
