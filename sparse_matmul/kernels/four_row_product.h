// The four-row schedule of the single-vector 4 x 4 product, written once for
// every instruction set's block arithmetic `Block`:
//
//   struct Block {
//     struct Acc;      // the partial sums of one block row
//     struct Weights;  // one stored block's 16 values
//     static Acc Start(const float* bias);           // four quarter biases
//     static Weights Load(const float* weights);     // 64-byte aligned
//     static void Accumulate(const char* x, const Weights& w, Acc* acc);
//     static void Finish(const Acc& acc, bool relu, float* out);
//   };
//
// Block rows are taken four at a time in the share's row order, whose
// groups of four have non-increasing stored-block counts c0 >= c1 >= c2 >= c3:
// all four rows advance together for c3 blocks, then the first three for
// c2 - c3 blocks, then two, then one. With rows grouped by count (as the
// matrix orders them) the tails are short, the loop counts repeat from group
// to group, and eight (AVX2) or four (AVX-512) independent accumulator
// chains hide the latency of the fused multiply-adds. Each row keeps its own
// accumulation order, so the result is bit-identical to the rows taken one
// by one.
//
// A class template with static members only, and no calls into other inline
// code, so that each instruction set's copy is compiled for that instruction
// set alone (see product_variants.h).
#ifndef SPARSE_MATMUL_KERNELS_FOUR_ROW_PRODUCT_H_
#define SPARSE_MATMUL_KERNELS_FOUR_ROW_PRODUCT_H_

#include <cstddef>
#include <cstdint>

#include "sparse_matmul/kernels/product_cursor.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

template <typename Block>
class FourRowProduct {
 public:
  static void Run(const ProductShare& share, const float* rhs,
                  const float* bias, float* out, bool relu) {
    const int* order = share.row_order;
    int g = 0;
    for (; g + 4 <= share.num_rows; g += 4) {
      Group<4>(share, rhs, order + g, bias, out, relu);
    }
    switch (share.num_rows - g) {
      case 3:
        Group<3>(share, rhs, order + g, bias, out, relu);
        break;
      case 2:
        Group<2>(share, rhs, order + g, bias, out, relu);
        break;
      case 1:
        Group<1>(share, rhs, order + g, bias, out, relu);
        break;
      default:
        break;
    }
  }

 private:
  using Cursor = ProductCursor<Block>;

  struct Row {
    const char* cursor;
    const std::int16_t* deltas;
    const float* weights;
  };

  // N block rows, order[0 .. N - 1], with non-increasing counts.
  template <int N>
  static void Group(const ProductShare& share, const float* rhs,
                    const int* order, const float* bias, float* out,
                    bool relu) {
    Row rows[N];
    typename Block::Acc acc[N];
    int counts[N];
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) {
      const int r = order[i];
      const int k = share.block_starts[r];
      counts[i] = share.nnz_per_row[r];
      rows[i] = {Cursor::Before(share, rhs, 4, k), share.col_deltas + k,
                 share.weights + 16 * static_cast<std::ptrdiff_t>(k)};
      acc[i] = Block::Start(bias + 4 * r);
    }
    Advance<N>(counts[N - 1], rows, acc);
    if constexpr (N >= 2)
      Advance<N - 1>(counts[N - 2] - counts[N - 1], rows, acc);
    if constexpr (N >= 3)
      Advance<N - 2>(counts[N - 3] - counts[N - 2], rows, acc);
    if constexpr (N >= 4)
      Advance<N - 3>(counts[N - 4] - counts[N - 3], rows, acc);
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) Block::Finish(acc[i], relu, out + 4 * order[i]);
  }

  // The first M rows take `steps` blocks each, interleaved.
  template <int M, int N>
  static void Advance(int steps, Row (&rows)[N],
                      typename Block::Acc (&acc)[N]) {
    for (int b = 0; b < steps; ++b) {
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i) {
        rows[i].cursor = Cursor::Step(rows[i].cursor, *rows[i].deltas++);
        Block::Accumulate(rows[i].cursor, Block::Load(rows[i].weights),
                          &acc[i]);
        rows[i].weights += 16;
      }
    }
  }
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_FOUR_ROW_PRODUCT_H_
