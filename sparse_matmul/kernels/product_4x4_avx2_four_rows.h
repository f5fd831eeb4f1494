// The four-row schedule over AVX2 block arithmetic (eight accumulator chains
// of 8 floats in flight): the same schedule as the AVX-512 kernel, so that
// it is tested on every processor. On the AMD Zen 3 measured it is slower
// than the two-row kernel (see product_variants.h).
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_FOUR_ROWS_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_FOUR_ROWS_H_

#include "sparse_matmul/kernels/block_4x4_avx2.h"
#include "sparse_matmul/kernels/four_row_product.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

inline void Product4x4Avx2FourRows(const ProductShare& share, const float* rhs,
                                   const float* bias, float* out, bool relu) {
  FourRowProduct<Avx2Block4x4>::Run(share, rhs, bias, out, relu);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_FOUR_ROWS_H_
