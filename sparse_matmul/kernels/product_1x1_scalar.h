// The scalar product, right for 1 x 1 blocks: one output row per block row,
// one fused multiply-add per stored value.
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_1X1_SCALAR_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_1X1_SCALAR_H_

#include <cmath>
#include <cstdint>

#include "sparse_matmul/kernels/product_cursor.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

struct ScalarBlock1x1 {};

// Row r's sum starts at 4 * bias[r] (the quarter-bias convention) and takes
// the stored values in storage order, `value(weights[k])` being stored value
// k of the share's first block on as a float; ReLU turns a negative sum into
// +0 and lets NaN and -0 pass.
template <typename Block, typename Weight, typename Value>
inline void Product1x1ScalarOf(const ProductShare& share, const Weight* weights,
                               Value value, const float* rhs, const float* bias,
                               float* out, bool relu) {
  using Cursor = ProductCursor<Block>;
  const int first_block = share.block_starts[share.first_row];
  const std::int16_t* deltas = share.col_deltas + first_block;
  weights += first_block;
  const char* cursor = Cursor::Before(share, rhs, 1, first_block);
  const int end = share.first_row + share.num_rows;
  for (int r = share.first_row; r < end; ++r) {
    float sum = 4.0f * bias[r];
    for (int b = 0; b < share.nnz_per_row[r]; ++b) {
      cursor = Cursor::Step(cursor, *deltas++);
      sum = std::fma(*reinterpret_cast<const float*>(cursor), value(*weights++), sum);
    }
    if (relu && sum < 0) sum = 0.0f;
    out[r] = sum;
  }
}

inline void Product1x1Scalar(const ProductShare& share, const float* rhs,
                             const float* bias, float* out, bool relu) {
  Product1x1ScalarOf<ScalarBlock1x1>(
      share, share.weights, [](float w) { return w; }, rhs, bias, out, relu);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_1X1_SCALAR_H_
