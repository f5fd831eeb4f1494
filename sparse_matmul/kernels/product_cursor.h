// The right-hand cursor of the single-vector kernels: a byte address into
// the right-hand vector that each stored block's column step advances.
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_CURSOR_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_CURSOR_H_

#include <cstddef>
#include <cstdint>

#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

// A class template over the kernel's block arithmetic `Block` only so that
// every instruction set's kernels get their own copy, compiled for that
// instruction set (see product_variants.h).
template <typename Block>
struct ProductCursor {
  // The cursor for a run of blocks starting at stored block k, in a matrix
  // of `block_width`-wide blocks: the first column of the block before it,
  // so that adding block k's step lands on block k's first column whichever
  // block (of whatever share) precedes it. Reads entry k of the steps and
  // block columns, which exist even when k is the number of stored blocks.
  static const char* Before(const ProductShare& share, const float* rhs,
                            int block_width, int k) {
    const int start =
        share.col_indices[k] * block_width - (share.col_deltas[k] >> 2);
    return reinterpret_cast<const char*>(rhs) +
           static_cast<std::ptrdiff_t>(sizeof(float)) * start;
  }

  // Advances the cursor by one step. The two low bits of a step are zero and
  // carry no meaning; they are cleared all the same.
  static const char* Step(const char* cursor, std::int16_t delta) {
    return cursor + (static_cast<int>(delta) & ~3);
  }
};

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_CURSOR_H_
