// Where the time of one generation step goes, at hidden size H:
//  - StepProducts: the step's three block-sparse products (3H x H, H x H with
//    ReLU, 256 x H), random 4 x 4 blocks at sparsity 0.9 as the model's
//    default layers;
//  - Expf: the step's 2H + 256 expf calls (update and reset gates, softmax);
//  - Tanhf: the step's H tanhf calls (candidate state);
//  - Step: whole steps of the model (products, GRU arithmetic, softmax
//    and draw) on 1, 2 and 4 threads, exact and fast. Step (one thread,
//    exact) minus StepProducts minus Expf minus Tanhf is the plain
//    arithmetic around the libm calls;
//  - FrameCheck: the finiteness check of one frame of features, made once
//    per frame (R steps) before generation starts.
//
//   step_breakdown_bench --benchmark_min_time=0.1
//       --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true     (one command line)
//
// On a shared machine single runs vary by tens of percent; interleaved
// repetitions keep the parts comparable with one another.
//
// Arguments of the libm calls are drawn to look like a trained model's
// (gate and candidate pre-activations of order one, softmax arguments from
// -12 to 0): glibc's tanhf and expf take shortcuts for large arguments.

#include <cmath>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"
#include "tavrel_mod/tavrel.h"

namespace csrblocksparse {
namespace {

using Matrix = CsrBlockSparseMatrix<float, float, short>;
using Vector = CacheAlignedVector<float>;

using tavrel::kNumClasses;

Vector Uniform(int size, float min, float max, int skip = 0) {
  Vector v(static_cast<std::uint64_t>(size));
  // Different vectors get different values: each starts its own generator,
  // so skip ahead by a few draws.
  for (int i = 0; i < skip; ++i) v.NextUniform();
  v.FillUniform(min, max);
  return v;
}

void BM_StepProducts(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const Matrix recurrent = tavrel::create_mat(h, 3 * h);
  const Matrix out1 = tavrel::create_mat(h, h);
  const Matrix out2 = tavrel::create_mat(h, kNumClasses);
  const Vector hidden = Uniform(h, -1.f, 1.f);
  const Vector recurrent_bias = Uniform(3 * h, -0.05f, 0.05f, 1);
  const Vector out1_bias = Uniform(h, -0.05f, 0.05f, 2);
  const Vector out2_bias = Uniform(kNumClasses, -0.05f, 0.05f, 3);
  Vector recurrent_out(static_cast<std::uint64_t>(3 * h));
  Vector out1_act(static_cast<std::uint64_t>(h));
  Vector logits(kNumClasses);
  for (auto _ : state) {
    recurrent.SpMM_bias(hidden, recurrent_bias, &recurrent_out, false);
    out1.SpMM_bias(hidden, out1_bias, &out1_act, true);
    out2.SpMM_bias(out1_act, out2_bias, &logits, false);
    benchmark::DoNotOptimize(logits.data());
    benchmark::ClobberMemory();
  }
  const double blocks =
      static_cast<double>(recurrent.thread_bounds().nnz_starts().back() +
                          out1.thread_bounds().nnz_starts().back() +
                          out2.thread_bounds().nnz_starts().back());
  state.counters["blocks"] = blocks;
  state.counters["ns_per_block"] = benchmark::Counter(
      blocks * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Expf(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const Vector gates = Uniform(2 * h, -4.f, 4.f);
  const Vector softmax = Uniform(kNumClasses, -12.f, 0.f, 1);
  Vector out(static_cast<std::uint64_t>(2 * h + kNumClasses));
  for (auto _ : state) {
    float* o = out.data();
    for (int k = 0; k < 2 * h; ++k) o[k] = expf(gates[k]);
    for (int k = 0; k < kNumClasses; ++k) o[2 * h + k] = expf(softmax[k]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_call"] = benchmark::Counter(
      (2.0 * h + kNumClasses) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Tanhf(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const Vector in = Uniform(h, -3.f, 3.f);
  Vector out(static_cast<std::uint64_t>(h));
  for (auto _ : state) {
    float* o = out.data();
    for (int k = 0; k < h; ++k) o[k] = tanhf(in[k]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_call"] = benchmark::Counter(
      h * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Whole generation steps of the model: the products, the GRU arithmetic
// and the draw, 64 steps a call, on `threads` threads, in exact or fast
// mode. Step (threads 1, exact) minus StepProducts is everything but the
// products.
void BM_Step(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  constexpr int kSteps = 64;
  tavrel::Tavrel model(h, /*samples_per_frame=*/kSteps);
  model.set_num_threads(static_cast<int>(state.range(1)));
  model.set_fast_math(state.range(2) != 0);
  // A small embedding and features keep the gates and the candidate in the
  // range a trained model sees.
  const Vector table = Uniform(kNumClasses * 3 * h, -1.f, 1.f, 1);
  const std::int64_t row_bytes = 3 * h * static_cast<std::int64_t>(sizeof(float));
  model.load_embed({reinterpret_cast<const unsigned char*>(table.data()),
                    kNumClasses, 3 * h, row_bytes, sizeof(float)});
  const Vector features = Uniform(3 * h, -1.f, 1.f, 2);
  const tavrel::StridedMatrix<float> frame{
      reinterpret_cast<const unsigned char*>(features.data()), 1, 3 * h,
      row_bytes, sizeof(float)};
  model.start_stream();
  std::uint8_t samples[kSteps];
  for (auto _ : state) {
    model.generate(frame, 1.f, 0, kSteps, samples);
    benchmark::DoNotOptimize(samples);
  }
  state.counters["samples_per_s"] =
      benchmark::Counter(kSteps, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["us_per_step"] = benchmark::Counter(
      kSteps * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The check that every feature of a frame is finite, which generation makes
// once per frame before it starts: 3H comparisons, next to R steps.
void BM_FrameCheck(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const tavrel::Tavrel model(h, /*samples_per_frame=*/1);
  const Vector features = Uniform(3 * h, -1.f, 1.f, 2);
  const tavrel::StridedMatrix<float> frame{
      reinterpret_cast<const unsigned char*>(features.data()), 1, 3 * h,
      3 * h * static_cast<std::int64_t>(sizeof(float)), sizeof(float)};
  for (auto _ : state) benchmark::DoNotOptimize(model.sample_count(frame));
}

void HiddenSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("H");
  for (const int h : {384, 512, 896}) b->Arg(h);
}

BENCHMARK(BM_StepProducts)->Apply(HiddenSizes);
BENCHMARK(BM_Expf)->Apply(HiddenSizes);
BENCHMARK(BM_Tanhf)->Apply(HiddenSizes);
// H x threads x fast mode.
void StepConfigurations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"H", "threads", "fast"});
  for (const int h : {384, 512, 896}) {
    for (const int threads : {1, 2, 4}) {
      for (const int fast : {0, 1}) b->Args({h, threads, fast});
    }
  }
}

BENCHMARK(BM_Step)->Apply(StepConfigurations)->UseRealTime();
BENCHMARK(BM_FrameCheck)->Apply(HiddenSizes);

}  // namespace
}  // namespace csrblocksparse

BENCHMARK_MAIN();
