// The schedule of the batched 4 x 4 product, written once for every
// instruction set's block arithmetic `Block` (the interface of
// four_row_product.h): block rows in storage order, and for each, the
// streams in chunks of kChunk (the last chunk shorter). Every stored block is
// loaded once per chunk and applied to each stream of the chunk, whose
// accumulators stay in registers over the whole block row. Each stream's
// arithmetic is the single-vector product's: the same partial sums started
// at the quarter bias, one fused multiply-add per block in storage order, the
// same row sums; so each stream's result is bit-identical to the
// single-vector product of that stream.
//
// Layout (batch_layout.h): the four right-hand values of block column j for
// stream s are at rhs + (j * B + s) * 4, the four results of block row r at
// out + (r * B + s) * 4.
//
// A class template with static members only, and no calls into other inline
// code, so that each instruction set's copy is compiled for that instruction
// set alone (see product_variants.h).
#ifndef SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_H_
#define SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_H_

#include <cstddef>
#include <cstdint>

#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

// `Values` reads the stored values (FloatBlockValues, or the bfloat16 ones
// of product_4x4_avx2_bf16.h).
template <typename Block, int kChunk, typename Values = FloatBlockValues<Block>>
class BatchProduct4x4 {
 public:
  static void Run(const ProductShare& share, const float* rhs,
                  const float* bias, float* out, int num_streams, bool relu) {
    const int end = share.first_row + share.num_rows;
    for (int r = share.first_row; r < end; ++r) {
      int s = 0;
      for (; s + kChunk <= num_streams; s += kChunk) {
        Streams<kChunk>(share, rhs, bias, out, num_streams, r, s, relu);
      }
      if (s < num_streams) {
        LastChunk<kChunk - 1>(num_streams - s, share, rhs, bias, out,
                              num_streams, r, s, relu);
      }
    }
  }

 private:
  // A last chunk of `streams` (1 .. S) streams.
  template <int S>
  static void LastChunk(int streams, const ProductShare& share,
                        const float* rhs, const float* bias, float* out,
                        int num_streams, int r, int s, bool relu) {
    if constexpr (S >= 1) {
      if (streams == S) {
        Streams<S>(share, rhs, bias, out, num_streams, r, s, relu);
      } else {
        LastChunk<S - 1>(streams, share, rhs, bias, out, num_streams, r, s,
                         relu);
      }
    }
  }

  // Block row r for streams s .. s + S - 1.
  template <int S>
  static void Streams(const ProductShare& share, const float* rhs,
                      const float* bias, float* out, int num_streams, int r,
                      int s, bool relu) {
    typename Block::Acc acc[S];
    const typename Block::Acc start = Block::Start(bias + 4 * r);
#pragma GCC unroll 16
    for (int i = 0; i < S; ++i) acc[i] = start;

    const int first = share.block_starts[r];
    const int count = share.nnz_per_row[r];
    const typename Values::Type* weights =
        Values::Of(share) + 16 * static_cast<std::ptrdiff_t>(first);
    const std::int16_t* columns = share.col_indices + first;
    const char* streams = reinterpret_cast<const char*>(rhs + 4 * s);
    const std::ptrdiff_t column_bytes =
        16 * static_cast<std::ptrdiff_t>(num_streams);
    for (int b = 0; b < count; ++b) {
      const char* x = streams + columns[b] * column_bytes;
      const typename Block::Weights w = Values::Load(weights + 16 * b);
#pragma GCC unroll 16
      for (int i = 0; i < S; ++i) Block::Accumulate(x + 16 * i, w, &acc[i]);
    }

    float* results =
        out + 4 * (static_cast<std::ptrdiff_t>(r) * num_streams + s);
#pragma GCC unroll 16
    for (int i = 0; i < S; ++i) Block::Finish(acc[i], relu, results + 4 * i);
  }
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_BATCH_PRODUCT_4X4_H_
