// The AVX2 4 x 4 product: block rows taken two at a time in storage order,
// so that four accumulator chains are in flight while the stored values
// stream through in order. The kernel the others are compared with.
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_TWO_ROWS_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_TWO_ROWS_H_

#include <cstdint>

#include "sparse_matmul/kernels/block_4x4_avx2.h"
#include "sparse_matmul/kernels/product_cursor.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

// Each row keeps its own accumulation order, and each row's cursor starts as
// a share's does.
inline void Product4x4Avx2TwoRows(const ProductShare& share, const float* rhs,
                                  const float* bias, float* out, bool relu) {
  using Block = Avx2Block4x4;
  using Cursor = ProductCursor<Block>;
  struct Row {
    const char* cursor;
    const std::int16_t* deltas;
    const float* weights;
    Block::Acc acc;
  };
  auto start = [&](int r) {
    const int k = share.block_starts[r];
    return Row{Cursor::Before(share, rhs, 4, k), share.col_deltas + k,
               share.weights + 16 * static_cast<std::ptrdiff_t>(k),
               Block::Start(bias + 4 * r)};
  };
  auto advance = [](Row& row) {
    row.cursor = Cursor::Step(row.cursor, *row.deltas++);
    Block::Accumulate(row.cursor, Block::Load(row.weights), &row.acc);
    row.weights += 16;
  };

  const int end = share.first_row + share.num_rows;
  int r = share.first_row;
  for (; r + 2 <= end; r += 2) {
    Row row0 = start(r);
    Row row1 = start(r + 1);
    const int count0 = share.nnz_per_row[r];
    const int count1 = share.nnz_per_row[r + 1];
    const int both = count0 < count1 ? count0 : count1;
    for (int b = 0; b < both; ++b) {
      advance(row0);
      advance(row1);
    }
    for (int b = both; b < count0; ++b) advance(row0);
    for (int b = both; b < count1; ++b) advance(row1);
    Block::Finish(row0.acc, relu, out + 4 * r);
    Block::Finish(row1.acc, relu, out + 4 * (r + 1));
  }
  if (r < end) {
    Row row = start(r);
    for (int b = 0; b < share.nnz_per_row[r]; ++b) advance(row);
    Block::Finish(row.acc, relu, out + 4 * r);
  }
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_TWO_ROWS_H_
