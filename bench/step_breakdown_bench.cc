// Where the time of one generation step goes, at hidden size H:
//  - StepProducts: the step's three block-sparse products (3H x H, H x H with
//    ReLU, 256 x H), random 4 x 4 blocks at sparsity 0.9 as the model's
//    default layers;
//  - Expf: the step's 2H + 256 expf calls (update and reset gates, softmax);
//  - Tanhf: the step's H tanhf calls (candidate state);
//  - Elementwise: everything of a step but the products, written as the
//    generation loop writes it: GRU input, gates, candidate, state update,
//    softmax with temperature and the cumulative walk. Elementwise minus
//    Expf minus Tanhf is the plain arithmetic around the libm calls.
// StepProducts + Elementwise is one step; 1 / step bounds the throughput.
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
#include <cstring>
#include <limits>

#include <benchmark/benchmark.h>

#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace {

using Matrix = CsrBlockSparseMatrix<float, float, short>;
using Vector = CacheAlignedVector<float>;

constexpr int kNumClasses = 256;

Vector Uniform(int size, float min, float max, int skip = 0) {
  Vector v(static_cast<std::uint64_t>(size));
  // Different vectors get different values: each starts its own generator,
  // so skip ahead by a few draws.
  for (int i = 0; i < skip; ++i) v.NextUniform();
  v.FillUniform(min, max);
  return v;
}

Matrix RandomLayer(int rows, int cols) {
  const MaskedSparseMatrix<float> masked(rows, cols, /*sparsity=*/0.9f,
                                         /*block_height=*/4,
                                         /*block_width=*/4,
                                         /*constant=*/0.f, /*random=*/true);
  return Matrix(masked);
}

void BM_StepProducts(benchmark::State& state) {
  const int h = static_cast<int>(state.range(0));
  const Matrix recurrent = RandomLayer(3 * h, h);
  const Matrix out1 = RandomLayer(h, h);
  const Matrix out2 = RandomLayer(kNumClasses, h);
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

// The vectors of one step besides the layers; the products' outputs are
// fixed inputs here.
struct StepVectors {
  explicit StepVectors(int h)
      : h(h),
        recurrent_out(Uniform(3 * h, -2.f, 2.f)),
        embed_row(Uniform(3 * h, -1.f, 1.f, 1)),
        features(Uniform(3 * h, -1.f, 1.f, 2)),
        out2(Uniform(kNumClasses, -6.f, 6.f, 3)),
        gru_input(static_cast<std::uint64_t>(3 * h)),
        update_gate(static_cast<std::uint64_t>(h)),
        reset_gate(static_cast<std::uint64_t>(h)),
        candidate(static_cast<std::uint64_t>(h)),
        hidden(Uniform(h, -1.f, 1.f, 4)),
        logits(kNumClasses) {}

  int h;
  const Vector recurrent_out, embed_row, features, out2;
  Vector gru_input, update_gate, reset_gate, candidate, hidden, logits;
};

// One step's arithmetic besides the products, as the generation loop does
// it. Returns the class.
int Elementwise(StepVectors& v, float inverse_temperature) {
  const int h = v.h;
  float* input = v.gru_input.data();
  for (int k = 0; k < 3 * h; ++k) input[k] = v.embed_row[k] + v.features[k];
  const float* recurrent = v.recurrent_out.data();
  float* z = v.update_gate.data();
  float* r = v.reset_gate.data();
  float* n = v.candidate.data();
  float* state = v.hidden.data();
  for (int k = 0; k < h; ++k) {
    z[k] = recurrent[k] + input[k];
    r[k] = recurrent[h + k] + input[h + k];
  }
  for (int k = 0; k < h; ++k) z[k] = 1.f / (expf(-z[k]) + 1.f);
  for (int k = 0; k < h; ++k) r[k] = 1.f / (expf(-r[k]) + 1.f);
  for (int k = 0; k < h; ++k) {
    n[k] = std::fma(recurrent[2 * h + k], r[k], input[2 * h + k]);
  }
  for (int k = 0; k < h; ++k) n[k] = tanhf(n[k]);
  for (int k = 0; k < h; ++k) {
    const float p = z[k] * n[k];
    const double a = 1.0 - static_cast<double>(z[k]);
    state[k] = static_cast<float>(std::fma(a, static_cast<double>(state[k]),
                                           static_cast<double>(p)));
  }

  std::memcpy(v.logits.data(), v.out2.data(), kNumClasses * sizeof(float));
  const float u = v.logits.NextUniform();
  float* p = v.logits.data();
  float m = std::numeric_limits<float>::lowest();
  for (int k = 0; k < kNumClasses; ++k) {
    if (p[k] > m) m = p[k];
  }
  float total = 0.f;
  for (int k = 0; k < kNumClasses; ++k) {
    p[k] = expf((p[k] - m) * inverse_temperature);
    total += p[k];
  }
  const float threshold = total * u;
  float cumulative = 0.f;
  for (int k = 0; k < kNumClasses; ++k) {
    cumulative += p[k];
    if (cumulative >= threshold) return k;
  }
  return kNumClasses - 1;
}

void BM_Elementwise(benchmark::State& state) {
  StepVectors v(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Elementwise(v, 1.f));
    benchmark::ClobberMemory();
  }
}

void HiddenSizes(benchmark::internal::Benchmark* b) {
  b->ArgName("H");
  for (const int h : {384, 512, 896}) b->Arg(h);
}

BENCHMARK(BM_StepProducts)->Apply(HiddenSizes);
BENCHMARK(BM_Expf)->Apply(HiddenSizes);
BENCHMARK(BM_Tanhf)->Apply(HiddenSizes);
BENCHMARK(BM_Elementwise)->Apply(HiddenSizes);

}  // namespace
}  // namespace csrblocksparse

BENCHMARK_MAIN();
