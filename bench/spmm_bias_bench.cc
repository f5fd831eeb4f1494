// SpMM_bias on random block-sparse layers of the model's shapes: 3H x H (the
// recurrent layer), H x H and 256 x H (the output layers), at sparsity 0.9.
//
//   spmm_bias_bench --benchmark_min_time=0.2 --benchmark_repetitions=5
//
// Besides the time per call, each case reports the stored blocks and the time
// per stored block (per_block; for 1 x 1 blocks, per stored value). On a
// machine shared with other work the "min" aggregate of the repetitions is
// the steadiest figure.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace {

using Matrix = CsrBlockSparseMatrix<float, float, short>;

// Random 4 x 4 blocks make a 4 x 4-block matrix; random 1 x 1 blocks make a
// mask that is not 4 x 4-uniform, so the matrix falls back to 1 x 1 blocks.
void BM_SpMM_bias(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int cols = static_cast<int>(state.range(1));
  const int block = static_cast<int>(state.range(2));
  const MaskedSparseMatrix<float> masked(rows, cols, 0.9f, block, block);
  const Matrix matrix(masked);
  if (matrix.block_width() != block) {
    state.SkipWithError("unexpected block shape");
    return;
  }

  CacheAlignedVector<float> rhs(static_cast<std::uint64_t>(cols));
  rhs.FillUniform(-1.f, 1.f);
  CacheAlignedVector<float> bias(static_cast<std::uint64_t>(matrix.rows()));
  bias.FillUniform(-0.25f, 0.25f);
  CacheAlignedVector<float> out(static_cast<std::uint64_t>(matrix.rows()));

  for (auto _ : state) {
    matrix.SpMM_bias(rhs, bias, &out, /*relu=*/false);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }

  const double blocks =
      static_cast<double>(matrix.thread_bounds().nnz_starts().back());
  state.counters["blocks"] = blocks;
  // The inverted rate of stored blocks: time per stored block.
  state.counters["per_block"] = benchmark::Counter(
      blocks, benchmark::Counter::kIsIterationInvariantRate |
                  benchmark::Counter::kInvert);
}

void LayerShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "cols", "block"});
  for (const int block : {4, 1}) {
    for (const int h : {384, 512, 896}) {
      b->Args({3 * h, h, block});
      b->Args({h, h, block});
      b->Args({256, h, block});
    }
  }
}

double Min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_SpMM_bias)->Apply(LayerShapes)->ComputeStatistics("min", Min);

}  // namespace
}  // namespace csrblocksparse

BENCHMARK_MAIN();
