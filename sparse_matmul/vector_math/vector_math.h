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
// range with bench/vector_math_bench.cc (BM_Sweep*) for the AVX2 variant;
// the absolute error is over results of magnitude at most 1:
//
//   Exp      [-104, 89]  3 ULP (at -82.14)   1.2e-7 absolute   2.6e-7 relative
//   Tanh     [-90, 90]   2 ULP (at -1.0)     1.2e-7 absolute
//   Sigmoid  [-90, 90]   4 ULP (at -16.78)   1.2e-7 absolute
//
// Exp's range takes in its subnormal results (below -87.34) and its overflow
// to +inf (above 88.72), both as libm's; tanh and sigmoid saturate to +-1
// and to 0 or 1 well inside theirs, as libm's do. NaN gives NaN. kExpError,
// kTanhError and kSigmoidError state these bounds for every vector variant;
// the AVX-512 variant has not been measured against them (libmvec gives the
// same 4-ULP accuracy class for both).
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

// The largest error of a vector function against libm: in units in the last
// place, and absolute over results of magnitude at most 1.
struct VectorMathError {
  int ulp;
  float absolute;
};
constexpr VectorMathError kExpError = {3, 1.2e-7f};
constexpr VectorMathError kTanhError = {2, 1.2e-7f};
constexpr VectorMathError kSigmoidError = {4, 1.2e-7f};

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
        << "vector math for " << IsaName(isa) << ", which this processor lacks";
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
