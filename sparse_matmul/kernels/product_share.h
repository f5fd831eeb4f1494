// What the product kernels read of a block-sparse matrix for one thread's
// share of its block rows, and the signatures every product kernel has.
//
// Kernels are plain functions over raw arrays, so that a kernel for an
// instruction set beyond the build's baseline can be compiled on its own
// (see product_variants.h).
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_SHARE_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_SHARE_H_

#include <cstdint>

namespace csrblocksparse {

// The matrix's arrays (all of them, indexed by absolute block and block row)
// and the block rows of one share. Storage is as in CsrBlockSparseMatrix:
// stored block k's values at weights[k * B .. k * B + B - 1] (B = block
// height x width; 4 x 4 blocks start on 64-byte boundaries), its column step
// in bytes col_deltas[k] and its block column col_indices[k]. Both step and
// column arrays have trailing zeros, so entry k exists for k = the number of
// stored blocks too.
struct ProductShare {
  const float* weights;
  const std::int16_t* col_deltas;
  const std::int16_t* col_indices;
  const int* nnz_per_row;   // stored blocks of each block row
  const int* block_starts;  // first stored block of each block row
  // The share's block rows in the order the four-row kernels take them: in
  // groups of four consecutive entries (the last group may be shorter), with
  // non-increasing stored-block counts within every group.
  const int* row_order;
  int first_row;  // the share is block rows [first_row, first_row + num_rows)
  int num_rows;
  // The stored values in bfloat16 (bf16_values.h) when the matrix is
  // compact, for the compact kernels; null otherwise.
  const std::uint16_t* bf16_weights = nullptr;
};

// The stored values as the float kernels read them, for a kernel schedule
// written over the way it reads a block (`Values`: Type, Of, Load; the
// bfloat16 values of product_4x4_avx2_bf16.h are the other): floats, a
// block's loaded as the block arithmetic `Block` loads them.
template <typename Block>
struct FloatBlockValues {
  using Type = float;
  static const float* Of(const ProductShare& share) { return share.weights; }
  static typename Block::Weights Load(const float* block) {
    return Block::Load(block);
  }
};

// Single-vector product: for every block row r of the share, output rows
// r * h .. r * h + h - 1 (h the block height) of out = W * rhs + 4 * bias,
// then ReLU (v > 0 ? v : +0 for 4 x 4 blocks; negative to +0 for 1 x 1).
// rhs, bias and out are whole vectors, indexed by column and output row.
using ProductFn = void (*)(const ProductShare& share, const float* rhs,
                           const float* bias, float* out, bool relu);

// Batched product over num_streams >= 1 vectors in the batch layout of
// batch_layout.h: the same rows for every stream, each stream computed with
// exactly the arithmetic of the single-vector product.
using BatchProductFn = void (*)(const ProductShare& share, const float* rhs,
                                const float* bias, float* out, int num_streams,
                                bool relu);

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_SHARE_H_
