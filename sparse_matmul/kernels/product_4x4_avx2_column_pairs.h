// The AVX2 4 x 4 product with the schedule of product_4x4_avx2_two_rows.h
// (block rows two at a time in storage order, four accumulator chains in
// flight) and less work per block and per pair of block rows:
//  - each block's right-hand values are addressed from its block column
//    (col_indices) instead of a cursor advanced by the column steps: a load
//    and a shift per block, and no chain of additions from block to block;
//  - the loop over the two rows' common blocks takes two blocks of each row
//    per pass;
//  - the pair's eight results are summed and stored together (FinishTwo).
// A share of more than 256 KB of stored values (kPrefetchBytes below) also
// prefetches the values 2 KB ahead into L2. On the Zen 3 measured, a step's
// recurrent layer that large (H = 512 and up) does not stay in the core's
// 512 KB L2 beside the other layers, and the prefetches made the step's
// products 5 to 7 % (H = 512) and 10 to 15 % (H = 896) faster; on layers
// that stay in L2 they cost a few per cent of instructions and gain nothing.
//
// Each row keeps its own accumulation order, so the results are those of
// the other kernels bit for bit.
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_COLUMN_PAIRS_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_COLUMN_PAIRS_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sparse_matmul/kernels/block_4x4_avx2.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

template <bool kPrefetch, typename Values = FloatBlockValues<Avx2Block4x4>>
struct ColumnPairsAvx2 {
  using Block = Avx2Block4x4;
  using Value = typename Values::Type;
  static constexpr std::uintptr_t kBlockBytes = 16 * sizeof(Value);
  // How far ahead the prefetches run, in bytes of stored values.
  static constexpr std::uintptr_t kAhead = 2048;

  // One block: the right-hand values of block column `column`, times the
  // block's values at `weights`.
  static void Step(const char* rhs, std::uint16_t column,
                   const Value* weights, Block::Acc* acc) {
    Block::Accumulate(rhs + 16 * static_cast<std::size_t>(column),
                      Values::Load(weights), acc);
  }

  // At pass b of a pair whose first row's values start at `weights` (the
  // pair has read about 2b blocks by then): hints into L2 the 64-byte lines
  // of four blocks kAhead bytes past the pair's 2b-th block, so that the
  // passes together cover the values in storage order. The address may lie
  // past the stored values; a prefetch never faults.
  static void Prefetch(const Value* weights, int b) {
    const std::uintptr_t line = reinterpret_cast<std::uintptr_t>(weights) +
                                2 * kBlockBytes * static_cast<std::uintptr_t>(b) +
                                kAhead;
    for (std::uintptr_t offset = 0; offset < 4 * kBlockBytes; offset += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(line + offset), _MM_HINT_T1);
    }
  }

  static void Run(const ProductShare& share, const float* rhs_floats,
                  const float* bias, float* out, bool relu) {
    const char* const rhs = reinterpret_cast<const char*>(rhs_floats);
    const Value* const weights = Values::Of(share);
    // Block columns are below 32768, so their 16 bits read the same
    // unsigned.
    const std::uint16_t* const columns =
        reinterpret_cast<const std::uint16_t*>(share.col_indices);
    const int* const counts = share.nnz_per_row;
    const int* const starts = share.block_starts;
    const int end = share.first_row + share.num_rows;
    int r = share.first_row;
    for (; r + 2 <= end; r += 2) {
      const std::ptrdiff_t k0 = starts[r];
      const std::ptrdiff_t k1 = starts[r + 1];
      const Value* const w0 = weights + 16 * k0;
      const Value* const w1 = weights + 16 * k1;
      const std::uint16_t* const c0 = columns + k0;
      const std::uint16_t* const c1 = columns + k1;
      Block::Acc a0 = Block::Start(bias + 4 * r);
      Block::Acc a1 = Block::Start(bias + 4 * (r + 1));
      const int n0 = counts[r];
      const int n1 = counts[r + 1];
      const int both = n0 < n1 ? n0 : n1;
      int b = 0;
      for (; b + 2 <= both; b += 2) {
        if constexpr (kPrefetch) Prefetch(w0, b);
        Step(rhs, c0[b], w0 + 16 * b, &a0);
        Step(rhs, c1[b], w1 + 16 * b, &a1);
        Step(rhs, c0[b + 1], w0 + 16 * (b + 1), &a0);
        Step(rhs, c1[b + 1], w1 + 16 * (b + 1), &a1);
      }
      for (; b < both; ++b) {
        Step(rhs, c0[b], w0 + 16 * b, &a0);
        Step(rhs, c1[b], w1 + 16 * b, &a1);
      }
      for (int i = b; i < n0; ++i) Step(rhs, c0[i], w0 + 16 * i, &a0);
      for (int i = b; i < n1; ++i) Step(rhs, c1[i], w1 + 16 * i, &a1);
      Block::FinishTwo(a0, a1, relu, out + 4 * r);
    }
    if (r < end) {
      const std::ptrdiff_t k = starts[r];
      Block::Acc a = Block::Start(bias + 4 * r);
      for (int i = 0; i < counts[r]; ++i) {
        Step(rhs, columns[k + i], weights + 16 * (k + i), &a);
      }
      Block::Finish(a, relu, out + 4 * r);
    }
  }
};

// The column-pairs product over the stored values `Values` reads, with the
// prefetches for shares of more stored values than 256 KB (see above).
template <typename Values>
void ColumnPairsProduct(const ProductShare& share, const float* rhs,
                        const float* bias, float* out, bool relu) {
  constexpr std::ptrdiff_t kPrefetchBytes = 256 * 1024;
  constexpr std::ptrdiff_t kBlockBytes =
      ColumnPairsAvx2<false, Values>::kBlockBytes;
  const int* const starts = share.block_starts;
  const std::ptrdiff_t blocks =
      starts[share.first_row + share.num_rows] - starts[share.first_row];
  if (kBlockBytes * blocks > kPrefetchBytes) {
    ColumnPairsAvx2<true, Values>::Run(share, rhs, bias, out, relu);
  } else {
    ColumnPairsAvx2<false, Values>::Run(share, rhs, bias, out, relu);
  }
}

inline void Product4x4Avx2ColumnPairs(const ProductShare& share,
                                      const float* rhs, const float* bias,
                                      float* out, bool relu) {
  ColumnPairsProduct<FloatBlockValues<Avx2Block4x4>>(share, rhs, bias, out,
                                                     relu);
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_4X4_AVX2_COLUMN_PAIRS_H_
