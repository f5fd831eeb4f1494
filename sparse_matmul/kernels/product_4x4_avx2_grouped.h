// The AVX2 4 x 4 product with block rows taken four at a time in storage
// order: eight accumulator chains in flight (the fused multiply-add's
// latency hidden twice over the two-row kernels' four), and the group's
// loop state (one block count, one pass index for the four rows' values and
// block columns) shared by its rows. Blocks are addressed from their block
// column (col_indices), as in product_4x4_avx2_column_pairs.h.
//
// A pass first takes the blocks all four rows have, one of each row per
// turn; then the first pair of rows and the second pair go on together for
// the blocks both rows of their pair still have, and each row finishes
// alone. Every row keeps its own accumulation order, so the results are
// those of the other kernels bit for bit. Large shares prefetch the values
// ahead into L2, as the column-pairs kernel does.
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_GROUPED_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_GROUPED_H_

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "sparse_matmul/kernels/block_4x4_avx2.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

template <bool kPrefetch>
struct GroupedAvx2 {
  using Block = Avx2Block4x4;
  static constexpr std::uintptr_t kAhead = 2048;

  // One row of a group: its values and block columns from its first block
  // on, its block count and accumulators.
  struct Row {
    const float* weights;
    const std::uint16_t* columns;
    int count;
    Block::Acc acc;
  };

  static void Step(const char* rhs, Row& row, int b) {
    Block::Accumulate(rhs + 16 * static_cast<std::size_t>(row.columns[b]),
                      Block::Load(row.weights + 16 * b), &row.acc);
  }

  // Before pass b over a group whose first row's values start at `weights`:
  // the two 64-byte lines kAhead bytes past 4b blocks' worth of values
  // (the group has read about that many by then). Never faults.
  static void Prefetch(const float* weights, int b) {
    const std::uintptr_t line = reinterpret_cast<std::uintptr_t>(weights) +
                                256 * static_cast<std::uintptr_t>(b) + kAhead;
    for (std::uintptr_t offset = 0; offset < 256; offset += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(line + offset), _MM_HINT_T1);
    }
  }

  // Rows x and y together for the blocks from `from` that both still have,
  // then each alone.
  static void Pair(const char* rhs, Row& x, Row& y, int from) {
    const int both = std::min(x.count, y.count);
    int b = from;
    for (; b < both; ++b) {
      Step(rhs, x, b);
      Step(rhs, y, b);
    }
    for (int i = b; i < x.count; ++i) Step(rhs, x, i);
    for (int i = b; i < y.count; ++i) Step(rhs, y, i);
  }

  static Row Start(const ProductShare& share, const std::uint16_t* columns,
                   const float* bias, int r) {
    const std::ptrdiff_t k = share.block_starts[r];
    return {share.weights + 16 * k, columns + k, share.nnz_per_row[r],
            Block::Start(bias + 4 * r)};
  }

  static void Run(const ProductShare& share, const float* rhs_floats,
                  const float* bias, float* out, bool relu) {
    const char* const rhs = reinterpret_cast<const char*>(rhs_floats);
    // Block columns are below 32768, so their 16 bits read the same
    // unsigned.
    const std::uint16_t* const columns =
        reinterpret_cast<const std::uint16_t*>(share.col_indices);
    const int end = share.first_row + share.num_rows;
    int r = share.first_row;
    for (; r + 4 <= end; r += 4) {
      Row rows[4] = {Start(share, columns, bias, r),
                     Start(share, columns, bias, r + 1),
                     Start(share, columns, bias, r + 2),
                     Start(share, columns, bias, r + 3)};
      const int all = std::min(std::min(rows[0].count, rows[1].count),
                               std::min(rows[2].count, rows[3].count));
      for (int b = 0; b < all; ++b) {
        if constexpr (kPrefetch) Prefetch(rows[0].weights, b);
        Step(rhs, rows[0], b);
        Step(rhs, rows[1], b);
        Step(rhs, rows[2], b);
        Step(rhs, rows[3], b);
      }
      Pair(rhs, rows[0], rows[1], all);
      Pair(rhs, rows[2], rows[3], all);
      Block::FinishTwo(rows[0].acc, rows[1].acc, relu, out + 4 * r);
      Block::FinishTwo(rows[2].acc, rows[3].acc, relu, out + 4 * (r + 2));
    }
    if (r + 2 <= end) {
      Row x = Start(share, columns, bias, r);
      Row y = Start(share, columns, bias, r + 1);
      Pair(rhs, x, y, 0);
      Block::FinishTwo(x.acc, y.acc, relu, out + 4 * r);
      r += 2;
    }
    if (r < end) {
      Row x = Start(share, columns, bias, r);
      for (int i = 0; i < x.count; ++i) Step(rhs, x, i);
      Block::Finish(x.acc, relu, out + 4 * r);
    }
  }
};

inline void Product4x4Avx2Grouped(const ProductShare& share, const float* rhs,
                                  const float* bias, float* out, bool relu) {
  // Shares of more stored values than this prefetch (as the column-pairs
  // kernel, whose measurements set it).
  constexpr std::ptrdiff_t kPrefetchBytes = 256 * 1024;
  const int* const starts = share.block_starts;
  const std::ptrdiff_t blocks =
      starts[share.first_row + share.num_rows] - starts[share.first_row];
  if (64 * blocks > kPrefetchBytes) {
    GroupedAvx2<true>::Run(share, rhs, bias, out, relu);
  } else {
    GroupedAvx2<false>::Run(share, rhs, bias, out, relu);
  }
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_GROUPED_H_
