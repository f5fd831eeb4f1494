// The scalar product over bfloat16 values (bf16_values.h), right for 1 x 1
// blocks: Product1x1Scalar with each stored value widened from bfloat16.
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_1X1_BF16_SCALAR_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_1X1_BF16_SCALAR_H_

#include <cmath>
#include <cstdint>

#include "sparse_matmul/kernels/bf16_values.h"
#include "sparse_matmul/kernels/product_cursor.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

struct ScalarBf16Block1x1 {};

inline void Product1x1Bf16Scalar(const ProductShare& share, const float* rhs,
                                 const float* bias, float* out, bool relu) {
  using Cursor = ProductCursor<ScalarBf16Block1x1>;
  const int first_block = share.block_starts[share.first_row];
  const std::int16_t* deltas = share.col_deltas + first_block;
  const std::uint16_t* weights = share.bf16_weights + first_block;
  const char* cursor = Cursor::Before(share, rhs, 1, first_block);
  const int end = share.first_row + share.num_rows;
  for (int r = share.first_row; r < end; ++r) {
    float sum = 4.0f * bias[r];
    for (int b = 0; b < share.nnz_per_row[r]; ++b) {
      cursor = Cursor::Step(cursor, *deltas++);
      sum = std::fma(*reinterpret_cast<const float*>(cursor),
                     FromBf16(*weights++), sum);
    }
    if (relu && sum < 0) sum = 0.0f;
    out[r] = sum;
  }
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_1X1_BF16_SCALAR_H_
