// The AVX-512 batched 4 x 4 product: eight streams at a time, one 512-bit
// accumulator per stream. Compiled on its own for AVX-512
// (batch_product_4x4_avx512.cc); call it only where IsaUsable(kAvx512).
#ifndef SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_AVX512_H_
#define SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_AVX512_H_

#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

void BatchProduct4x4Avx512(const ProductShare& share, const float* rhs,
                           const float* bias, float* out, int num_streams,
                           bool relu);

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_AVX512_H_
