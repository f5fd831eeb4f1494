// AVX-512 code (avx512_target.h): the four-row schedule instantiated for
// AVX-512 block arithmetic alone.
#include "sparse_matmul/kernels/avx512_target.h"

#include "sparse_matmul/kernels/block_4x4_avx512.h"
#include "sparse_matmul/kernels/four_row_product.h"
#include "sparse_matmul/kernels/product_4x4_avx512.h"

namespace csrblocksparse {

void Product4x4Avx512(const ProductShare& share, const float* rhs,
                      const float* bias, float* out, bool relu) {
  FourRowProduct<Avx512Block4x4>::Run(share, rhs, bias, out, relu);
}

}  // namespace csrblocksparse

#include "sparse_matmul/kernels/avx512_target_end.h"
