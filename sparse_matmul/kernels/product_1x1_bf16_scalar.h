// The scalar product over bfloat16 values (bf16_values.h), right for 1 x 1
// blocks: Product1x1Scalar with each stored value widened from bfloat16.
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_1X1_BF16_SCALAR_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_1X1_BF16_SCALAR_H_

#include <cstdint>

#include "sparse_matmul/kernels/bf16_values.h"
#include "sparse_matmul/kernels/product_1x1_scalar.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

struct ScalarBf16Block1x1 {};

inline void Product1x1Bf16Scalar(const ProductShare& share, const float* rhs,
                                 const float* bias, float* out, bool relu) {
  Product1x1ScalarOf<ScalarBf16Block1x1>(
      share, share.bf16_weights, [](std::uint16_t w) { return FromBf16(w); }, rhs, bias, out,
      relu);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_1X1_BF16_SCALAR_H_
