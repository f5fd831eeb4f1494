// AVX-512 code (avx512_target.h): the batched schedule instantiated for
// AVX-512 block arithmetic alone.
#include "sparse_matmul/kernels/avx512_target.h"

#include "sparse_matmul/kernels/batch_product_4x4.h"
#include "sparse_matmul/kernels/batch_product_4x4_avx512.h"
#include "sparse_matmul/kernels/block_4x4_avx512.h"

namespace csrblocksparse {

void BatchProduct4x4Avx512(const ProductShare& share, const float* rhs,
                           const float* bias, float* out, int num_streams,
                           bool relu) {
  BatchProduct4x4<Avx512Block4x4, 8>::Run(share, rhs, bias, out, num_streams,
                                          relu);
}

}  // namespace csrblocksparse

#include "sparse_matmul/kernels/avx512_target_end.h"
