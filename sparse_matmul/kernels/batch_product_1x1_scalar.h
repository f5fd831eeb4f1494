// The batched scalar product, right for 1 x 1 blocks: each stream's rows
// computed exactly as the single-vector scalar product does
// (product_1x1_scalar.h), four streams at a time so that four fused
// multiply-add chains are in flight.
//
// Layout (batch_layout.h): column c of stream s is at
// rhs[(c / 4 * B + s) * 4 + c % 4], row r of stream s at
// out[(r / 4 * B + s) * 4 + r % 4].
#ifndef SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_1X1_SCALAR_H_
#define SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_1X1_SCALAR_H_

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

struct BatchProductScalar {
  static void Run(const ProductShare& share, const float* rhs,
                  const float* bias, float* out, int num_streams, bool relu) {
    const int end = share.first_row + share.num_rows;
    for (int r = share.first_row; r < end; ++r) {
      int s = 0;
      for (; s + 4 <= num_streams; s += 4) {
        Streams<4>(share, rhs, bias, out, num_streams, r, s, relu);
      }
      for (; s < num_streams; ++s) {
        Streams<1>(share, rhs, bias, out, num_streams, r, s, relu);
      }
    }
  }

  // Row r for streams s .. s + S - 1: each sum starts at 4 * bias[r] and
  // takes the stored values in storage order; ReLU turns a negative sum
  // into +0 and lets NaN and -0 pass.
  template <int S>
  static void Streams(const ProductShare& share, const float* rhs,
                      const float* bias, float* out, int num_streams, int r,
                      int s, bool relu) {
    float sums[S];
    for (int i = 0; i < S; ++i) sums[i] = 4.0f * bias[r];
    const int first = share.block_starts[r];
    const int count = share.nnz_per_row[r];
    const std::ptrdiff_t quad = 4 * static_cast<std::ptrdiff_t>(num_streams);
    const float* streams = rhs + 4 * s;
    for (int b = 0; b < count; ++b) {
      const int c = share.col_indices[first + b];
      const float* x = streams + c / 4 * quad + c % 4;
      const float w = share.weights[first + b];
      for (int i = 0; i < S; ++i) sums[i] = std::fma(x[4 * i], w, sums[i]);
    }
    float* results = out + r / 4 * quad + 4 * s + r % 4;
    for (int i = 0; i < S; ++i) {
      if (relu && sums[i] < 0) sums[i] = 0.0f;
      results[4 * i] = sums[i];
    }
  }
};

inline void BatchProduct1x1Scalar(const ProductShare& share, const float* rhs,
                                  const float* bias, float* out,
                                  int num_streams, bool relu) {
  BatchProductScalar::Run(share, rhs, bias, out, num_streams, relu);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_1X1_SCALAR_H_
