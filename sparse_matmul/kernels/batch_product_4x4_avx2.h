// The AVX2 batched 4 x 4 product: four streams at a time, eight accumulator
// chains of 8 floats in flight.
#ifndef SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_AVX2_H_
#define SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_AVX2_H_

#include "sparse_matmul/kernels/batch_product_4x4.h"
#include "sparse_matmul/kernels/block_4x4_avx2.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

inline void BatchProduct4x4Avx2(const ProductShare& share, const float* rhs,
                                const float* bias, float* out, int num_streams,
                                bool relu) {
  BatchProduct4x4<Avx2Block4x4, 4>::Run(share, rhs, bias, out, num_streams,
                                        relu);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_AVX2_H_
