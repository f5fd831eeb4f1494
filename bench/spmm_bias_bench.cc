// SpMM_bias on random block-sparse layers of the model's shapes: 3H x H (the
// recurrent layer), H x H and 256 x H (the output layers), at sparsity 0.9,
// H = 384, 512, 896.
//
//  - BM_SpMM_bias: the kernel each matrix picks, 4 x 4 and 1 x 1 blocks.
//    Besides the time per call, the stored blocks and the time per stored
//    block (per_block; for 1 x 1 blocks, per stored value).
//  - BM_Kernel/<variant>: every single-vector 4 x 4 kernel this processor
//    runs against the first one (4x4_avx2_two_rows), calls alternating
//    between the two: speedup is the ratio of their median call times, so
//    that it holds on a machine shared with other work.
//  - BM_StepKernel/<variant>/H:<H>: the three products of a step at hidden
//    size H (3H x H, H x H, 256 x H), with the variant against the first
//    kernel, steps alternating: with the three layers competing for the
//    cache as in the model, which one layer alone does not show.
//  - BM_CompactStep/H:<H>/sparsity:<S>: a step's three products with the
//    float kernel against the same layers made compact (bfloat16 values).
//  - BM_Batch/<variant>/streams:B: the batched product of B streams against
//    B single-vector products (the matrix's own kernel), alternating:
//    ns_per_stream is the batched time per stream-step, speedup the single
//    products' median time over the batched product's.
//
//   spmm_bias_bench --benchmark_min_time=0.2 --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true      (one command line)
//
// On a machine shared with other work the "median" aggregate of the
// repetitions is the steadiest figure.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sparse_matmul/compute/matmul.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/kernels/product_variants.h"
#include "sparse_matmul/layers/batch_layout.h"
#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace {

using Matrix = CsrBlockSparseMatrix<float, float, short>;
using Clock = std::chrono::steady_clock;

// A random layer and its vectors.
struct Layer {
  Layer(int rows, int cols, int block, float sparsity = 0.9f)
      : matrix(MaskedSparseMatrix<float>(rows, cols, sparsity, block, block)),
        rhs(static_cast<std::uint64_t>(cols)),
        bias(static_cast<std::uint64_t>(matrix.rows())),
        out(static_cast<std::uint64_t>(matrix.rows())) {
    rhs.FillUniform(-1.f, 1.f);
    bias.FillUniform(-0.25f, 0.25f);
  }
  double blocks() const {
    return static_cast<double>(matrix.block_starts().back());
  }
  Matrix matrix;
  CacheAlignedVector<float> rhs;
  CacheAlignedVector<float> bias;
  CacheAlignedVector<float> out;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Random 4 x 4 blocks make a 4 x 4-block matrix; random 1 x 1 blocks make a
// mask that is not 4 x 4-uniform, so the matrix falls back to 1 x 1 blocks.
void BM_SpMM_bias(benchmark::State& state) {
  const int block = static_cast<int>(state.range(2));
  Layer layer(static_cast<int>(state.range(0)),
              static_cast<int>(state.range(1)), block);
  if (layer.matrix.block_width() != block) {
    state.SkipWithError("unexpected block shape");
    return;
  }
  for (auto _ : state) {
    layer.matrix.SpMM_bias(layer.rhs, layer.bias, &layer.out, false);
    benchmark::DoNotOptimize(layer.out.data());
    benchmark::ClobberMemory();
  }
  state.counters["blocks"] = layer.blocks();
  // The inverted rate of stored blocks: time per stored block.
  state.counters["per_block"] = benchmark::Counter(
      layer.blocks(), benchmark::Counter::kIsIterationInvariantRate |
                          benchmark::Counter::kInvert);
  state.SetLabel(layer.matrix.product_variant().name);
}

// The kernel the others are compared with.
const ProductVariant& Baseline() {
  return *FindVariant(ProductVariants(), "4x4_avx2_two_rows");
}

// One iteration: a call of the baseline, then one of the variant; the
// iteration's time is the variant's.
void BM_Kernel(benchmark::State& state, const ProductVariant* variant) {
  static const MatmulBase report;
  if (!IsaUsable(variant->isa, report)) {
    state.SkipWithError("this processor lacks the instruction set");
    return;
  }
  Layer layer(static_cast<int>(state.range(0)),
              static_cast<int>(state.range(1)), 4);
  const ProductVariant& baseline = Baseline();
  std::vector<double> base_times;
  std::vector<double> times;
  for (auto _ : state) {
    layer.matrix.set_product_variant(baseline);
    const auto t0 = Clock::now();
    layer.matrix.SpMM_bias(layer.rhs, layer.bias, &layer.out, false);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    layer.matrix.set_product_variant(*variant);
    const auto t2 = Clock::now();
    layer.matrix.SpMM_bias(layer.rhs, layer.bias, &layer.out, false);
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    base_times.push_back(Seconds(t0, t1));
    times.push_back(Seconds(t2, t3));
    state.SetIterationTime(times.back());
  }
  state.counters["speedup"] = Median(base_times) / Median(times);
  state.counters["per_block_ns"] = Median(times) * 1e9 / layer.blocks();
}

// The three products of a generation step at hidden size H (3H x H, H x H
// with ReLU, 256 x H; the last fed the second's output), once with the
// baseline kernel and once with the variant, which goes first in every
// other iteration: the layers' values (460 KB at H = 512) compete for the
// cache as they do in the model.
void BM_StepKernel(benchmark::State& state, const ProductVariant* variant) {
  static const MatmulBase report;
  if (!IsaUsable(variant->isa, report)) {
    state.SkipWithError("this processor lacks the instruction set");
    return;
  }
  const int h = static_cast<int>(state.range(0));
  Layer recurrent(3 * h, h, 4);
  Layer out1(h, h, 4);
  Layer out2(256, h, 4);
  const double blocks = recurrent.blocks() + out1.blocks() + out2.blocks();
  auto step = [&](const ProductVariant& v) {
    recurrent.matrix.set_product_variant(v);
    out1.matrix.set_product_variant(v);
    out2.matrix.set_product_variant(v);
    const auto t0 = Clock::now();
    recurrent.matrix.SpMM_bias(recurrent.rhs, recurrent.bias, &recurrent.out,
                               false);
    out1.matrix.SpMM_bias(recurrent.rhs, out1.bias, &out1.out, true);
    out2.matrix.SpMM_bias(out1.out, out2.bias, &out2.out, false);
    benchmark::ClobberMemory();
    return Seconds(t0, Clock::now());
  };
  const ProductVariant& baseline = Baseline();
  std::vector<double> base_times;
  std::vector<double> times;
  bool variant_first = false;
  for (auto _ : state) {
    if (variant_first) times.push_back(step(*variant));
    base_times.push_back(step(baseline));
    if (!variant_first) times.push_back(step(*variant));
    variant_first = !variant_first;
    state.SetIterationTime(times.back());
  }
  state.counters["speedup"] = Median(base_times) / Median(times);
  state.counters["per_block_ns"] = Median(times) * 1e9 / blocks;
  state.counters["base_per_block_ns"] = Median(base_times) * 1e9 / blocks;
}

// The three products of a step at hidden size H and sparsity S percent
// with the layers' own (fastest float) kernel against the same layers made
// compact (bfloat16 values, CsrBlockSparseMatrix::MakeCompact), steps
// alternating, the compact one first in every other iteration: speedup is
// the float step's median time over the compact one's.
void BM_CompactStep(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const float sparsity = static_cast<float>(state.range(1)) / 100.f;
  struct Step {
    Step(int h, float sparsity)
        : recurrent(3 * h, h, 4, sparsity),
          out1(h, h, 4, sparsity),
          out2(256, h, 4, sparsity) {}
    double Run() {
      const auto t0 = Clock::now();
      recurrent.matrix.SpMM_bias(recurrent.rhs, recurrent.bias,
                                 &recurrent.out, false);
      out1.matrix.SpMM_bias(recurrent.rhs, out1.bias, &out1.out, true);
      out2.matrix.SpMM_bias(out1.out, out2.bias, &out2.out, false);
      benchmark::ClobberMemory();
      return Seconds(t0, Clock::now());
    }
    Layer recurrent, out1, out2;
  };
  Step float_step(h, sparsity);
  Step compact_step(h, sparsity);
  compact_step.recurrent.matrix.MakeCompact();
  compact_step.out1.matrix.MakeCompact();
  compact_step.out2.matrix.MakeCompact();
  const double blocks = float_step.recurrent.blocks() +
                        float_step.out1.blocks() + float_step.out2.blocks();
  std::vector<double> float_times;
  std::vector<double> times;
  bool compact_first = false;
  for (auto _ : state) {
    if (compact_first) times.push_back(compact_step.Run());
    float_times.push_back(float_step.Run());
    if (!compact_first) times.push_back(compact_step.Run());
    compact_first = !compact_first;
    state.SetIterationTime(times.back());
  }
  state.counters["speedup"] = Median(float_times) / Median(times);
  state.counters["per_block_ns"] = Median(times) * 1e9 / blocks;
  state.counters["float_per_block_ns"] = Median(float_times) * 1e9 / blocks;
}

// One iteration: num_streams single-vector products, then one batched.
void BM_Batch(benchmark::State& state, const BatchProductVariant* variant) {
  static const MatmulBase report;
  if (!IsaUsable(variant->isa, report)) {
    state.SkipWithError("this processor lacks the instruction set");
    return;
  }
  const int streams = static_cast<int>(state.range(2));
  Layer layer(static_cast<int>(state.range(0)),
              static_cast<int>(state.range(1)), variant->block_size);
  if (layer.matrix.block_width() != variant->block_size) {
    state.SkipWithError("unexpected block shape");
    return;
  }
  layer.matrix.set_batch_product_variant(*variant);
  CacheAlignedVector<float> rhs(BatchLength(layer.matrix.cols(), streams));
  rhs.FillUniform(-1.f, 1.f);
  CacheAlignedVector<float> out(BatchLength(layer.matrix.rows(), streams));
  std::vector<double> single_times;
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int s = 0; s < streams; ++s) {
      layer.matrix.SpMM_bias(layer.rhs, layer.bias, &layer.out, false);
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    layer.matrix.SpMM_bias_batch(rhs, layer.bias, &out, streams, false);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    single_times.push_back(Seconds(t0, t1));
    times.push_back(Seconds(t1, t2));
    state.SetIterationTime(times.back());
  }
  state.counters["ns_per_stream"] = Median(times) * 1e9 / streams;
  state.counters["speedup"] = Median(single_times) / Median(times);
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

void Register() {
  benchmark::RegisterBenchmark("BM_SpMM_bias", BM_SpMM_bias)
      ->Apply(LayerShapes);
  for (const ProductVariant& v : ProductVariants()) {
    if (v.block_size != 4 || &v == &Baseline()) continue;
    auto* b = benchmark::RegisterBenchmark(
        (std::string("BM_Kernel/") + v.name).c_str(), BM_Kernel, &v);
    b->ArgNames({"rows", "cols"})->UseManualTime();
    for (const int h : {384, 512, 896}) {
      b->Args({3 * h, h})->Args({h, h})->Args({256, h});
    }
    auto* s = benchmark::RegisterBenchmark(
        (std::string("BM_StepKernel/") + v.name).c_str(), BM_StepKernel, &v);
    s->ArgName("H")->UseManualTime();
    for (const int h : {384, 512, 896}) s->Arg(h);
  }
  auto* c = benchmark::RegisterBenchmark("BM_CompactStep", BM_CompactStep);
  c->ArgNames({"H", "sparsity"})->UseManualTime();
  for (const int h : {384, 512, 896}) c->Args({h, 90});
  c->Args({256, 0});  // the bundled voice's shape: dense
  for (const BatchProductVariant& v : BatchProductVariants()) {
    auto* b = benchmark::RegisterBenchmark(
        (std::string("BM_Batch/") + v.name).c_str(), BM_Batch, &v);
    b->ArgNames({"rows", "cols", "streams"})->UseManualTime();
    for (const int h : {384, 512, 896}) {
      for (const int streams : {1, 4, 8, 16}) {
        b->Args({3 * h, h, streams})->Args({h, h, streams});
        b->Args({256, h, streams});
      }
    }
  }
}

// The variants come from the kernel registry, so the benchmarks are
// registered when the program starts.
const bool registered = (Register(), true);

}  // namespace
}  // namespace csrblocksparse

BENCHMARK_MAIN();
