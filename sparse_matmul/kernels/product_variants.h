// Every product kernel, listed once, with the block shape it is written for
// and the instruction set it needs; and the choice of the fastest one a
// processor can run.
//
// All variants of one kind and block shape give bit-identical results: they
// differ only in speed. A matrix picks its variants when it is built
// (CsrBlockSparseMatrix::product_variant(), batch_product_variant()) and
// keeps them.
//
// Kernels for AVX-512 are compiled in files of their own (*_avx512.cc),
// whose functions avx512_target.h compiles for AVX-512; the rest of the
// library is built for AVX2 and FMA. The inline code those files
// instantiate is instantiated for AVX-512 types only (the schedules are class
// templates over the block arithmetic), so no AVX-512 instruction reaches
// code that runs elsewhere, and the kernels are called only where
// IsaUsable(kAvx512).
#ifndef SPARSE_MATMUL_KERNELS_PRODUCT_VARIANTS_H_
#define SPARSE_MATMUL_KERNELS_PRODUCT_VARIANTS_H_

#include <string>
#include <vector>

#include "sparse_matmul/compute/matmul.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/kernels/batch_product_1x1_scalar.h"
#include "sparse_matmul/kernels/batch_product_4x4_avx2.h"
#include "sparse_matmul/kernels/batch_product_4x4_avx512.h"
#include "sparse_matmul/kernels/product_1x1_scalar.h"
#include "sparse_matmul/kernels/product_1x1_bf16_scalar.h"
#include "sparse_matmul/kernels/product_4x4_avx2_bf16.h"
#include "sparse_matmul/kernels/product_4x4_avx2_column_pairs.h"
#include "sparse_matmul/kernels/product_4x4_avx2_four_rows.h"
#include "sparse_matmul/kernels/product_4x4_avx2_grouped.h"
#include "sparse_matmul/kernels/product_4x4_avx2_two_rows.h"
#include "sparse_matmul/kernels/product_4x4_avx512.h"
#include "sparse_matmul/kernels/product_share.h"

namespace csrblocksparse {

template <typename Fn>
struct KernelVariant {
  const char* name;
  int block_size;  // the kernel is written for block_size x block_size blocks
  VectorIsa isa;   // and needs this instruction set
  Fn kernel;
};

using ProductVariant = KernelVariant<ProductFn>;
using BatchProductVariant = KernelVariant<BatchProductFn>;

// Single-vector products, slowest first for each block shape. On AVX2 the
// four-row schedule measured slower than two rows at a time (an AMD Zen 3,
// bench/spmm_bias_bench.cc, BM_Kernel): it stays a variant, the AVX2 twin
// of the AVX-512 kernel's schedule. The column-pairs kernel measured 1.15 to
// 1.2 times as fast as the two-row kernel on a step's three products
// (BM_StepKernel) at H = 384, 512 and 896 on the same machine; the two-row
// kernel stays as the reference the benchmarks compare with. The grouped
// kernel (four block rows a pass, eight chains in flight) measured 3 to 8 %
// slower than column pairs on the same machine (BM_Kernel on 3H x H and
// H x H at H = 512, BM_StepKernel at H = 512 and 896; 0.93 to 0.99 ns a
// block against 0.86 to 0.95 on one layer): the products stream their values
// from L2, and two rows' values read in storage order keep that stream
// steadier than four.
inline const std::vector<ProductVariant>& ProductVariants() {
  static const std::vector<ProductVariant> variants = {
      {"1x1_scalar", 1, VectorIsa::kScalar, &Product1x1Scalar},
      {"4x4_avx2_four_rows", 4, VectorIsa::kAvx2, &Product4x4Avx2FourRows},
      {"4x4_avx2_two_rows", 4, VectorIsa::kAvx2, &Product4x4Avx2TwoRows},
      {"4x4_avx2_grouped", 4, VectorIsa::kAvx2, &Product4x4Avx2Grouped},
      {"4x4_avx2_column_pairs", 4, VectorIsa::kAvx2,
       &Product4x4Avx2ColumnPairs},
      {"4x4_avx512_four_rows", 4, VectorIsa::kAvx512, &Product4x4Avx512},
  };
  return variants;
}

// Single-vector products over compact (bfloat16) values, slowest first for
// each block shape: each gives the results of the float kernels over the
// values widened from bfloat16 (bf16_values.h). On the Zen 3 measured a
// step's three products ran 1.1 to 1.4 times as fast compact as with the
// column-pairs kernel at H = 384 to 896 (sparsity 0.9), and 1.4 times at
// H = 256 dense, whose 1.3 MB of float values do not fit L2
// (BM_CompactStep).
inline const std::vector<ProductVariant>& CompactProductVariants() {
  static const std::vector<ProductVariant> variants = {
      {"1x1_bf16_scalar", 1, VectorIsa::kScalar, &Product1x1Bf16Scalar},
      {"4x4_avx2_bf16", 4, VectorIsa::kAvx2, &Product4x4Avx2Bf16},
  };
  return variants;
}

// Batched products over compact values, as CompactProductVariants(). 1 x 1
// blocks have none: their compact matrices run the float batched kernel over
// the rounded floats, which gives the same results.
inline const std::vector<BatchProductVariant>& CompactBatchProductVariants() {
  static const std::vector<BatchProductVariant> variants = {
      {"4x4_avx2_bf16", 4, VectorIsa::kAvx2, &BatchProduct4x4Avx2Bf16},
  };
  return variants;
}

// Batched products, slowest first for each block shape.
inline const std::vector<BatchProductVariant>& BatchProductVariants() {
  static const std::vector<BatchProductVariant> variants = {
      {"1x1_scalar", 1, VectorIsa::kScalar, &BatchProduct1x1Scalar},
      {"4x4_avx2", 4, VectorIsa::kAvx2, &BatchProduct4x4Avx2},
      {"4x4_avx512", 4, VectorIsa::kAvx512, &BatchProduct4x4Avx512},
  };
  return variants;
}

// The fastest of `variants` for `block_size` blocks that the processor
// `report` describes can run; null when there is none.
template <typename Fn>
const KernelVariant<Fn>* FastestVariant(
    const std::vector<KernelVariant<Fn>>& variants, int block_size,
    const MatmulBase& report) {
  const KernelVariant<Fn>* fastest = nullptr;
  for (const KernelVariant<Fn>& v : variants) {
    if (v.block_size == block_size && IsaUsable(v.isa, report)) fastest = &v;
  }
  return fastest;
}

// The variant of `variants` called `name`; null when there is none.
template <typename Fn>
const KernelVariant<Fn>* FindVariant(
    const std::vector<KernelVariant<Fn>>& variants, const std::string& name) {
  for (const KernelVariant<Fn>& v : variants) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_KERNELS_PRODUCT_VARIANTS_H_
