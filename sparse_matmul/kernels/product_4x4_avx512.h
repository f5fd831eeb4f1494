// The AVX-512 4 x 4 product: the four-row schedule over AVX-512 block
// arithmetic (one 512-bit accumulator a block row). Compiled on its own for
// AVX-512 (product_4x4_avx512.cc); call it only where IsaUsable(kAvx512).
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX512_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX512_H_

#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

void Product4x4Avx512(const ProductShare& share, const float* rhs,
                      const float* bias, float* out, bool relu);

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX512_H_
