// Compiled with -mavx512f -mavx512dq -mavx512bw. Includes only the kernel
// headers, whose inline code is instantiated here for AVX-512 block
// arithmetic alone.
#include "sparse_matmul/kernels/product_4x4_avx512.h"

#include "sparse_matmul/kernels/block_4x4_avx512.h"
#include "sparse_matmul/kernels/four_row_product.h"

namespace csrblocksparse {

void Product4x4Avx512(const ProductShare& share, const float* rhs,
                      const float* bias, float* out, bool relu) {
  FourRowProduct<Avx512Block4x4>::Run(share, rhs, bias, out, relu);
}

}  // namespace csrblocksparse
