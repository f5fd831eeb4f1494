// The vector math (sparse_matmul/vector_math) against the scalar libm calls
// it stands in for.
//
//  - BM_Exp, BM_Tanh, BM_Sigmoid / variant: time per element (ns_per_element)
//    on arrays of 1024 arguments of a trained model's range, and the speedup
//    over libm measured alongside;
//  - BM_Sweep* (one iteration each, several threads): every float of the
//    range that occurs, each vector variant this processor runs against
//    libm: the largest distance in units in the last place (max_ulp), the
//    largest absolute error over results of magnitude at most 1 (max_abs),
//    the largest relative error over normal results (max_rel), and the input
//    of the largest ULP distance (at); mismatch counts the inputs whose
//    results differ in kind (NaN, infinity or a number) from libm's. These
//    are the bounds vector_math.h documents.
//
//   vector_math_bench --benchmark_filter=Sweep        (about a minute)
//   vector_math_bench --benchmark_filter=-Sweep --benchmark_min_time=0.2
//       --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <math.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "sparse_matmul/compute/matmul.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"
#include "sparse_matmul/vector_math/vector_math.h"

namespace csrblocksparse {
namespace {

using Clock = std::chrono::steady_clock;

enum class Function { kExp, kTanh, kSigmoid };

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

ArrayFn Pick(const VectorMathVariant& v, Function f) {
  switch (f) {
    case Function::kExp:
      return v.exp;
    case Function::kTanh:
      return v.tanh;
    case Function::kSigmoid:
      return v.sigmoid;
  }
  return nullptr;
}

bool Usable(const VectorMathVariant& v) {
  static const MatmulBase report;
  return IsaUsable(v.isa, report);
}

// 1024 arguments of a trained model's range: gate and candidate
// pre-activations of order one, softmax arguments from -12 to 0. Each
// iteration maps them with the variant and then with libm, alternately:
// the iteration's time is the variant's, speedup the ratio of the median
// times (1 for libm itself).
void BM_Function(benchmark::State& state, Function f,
                 const VectorMathVariant* variant) {
  if (!Usable(*variant)) {
    state.SkipWithError("this processor lacks the instruction set");
    return;
  }
  constexpr int kSize = 1024;
  CacheAlignedVector<float> x(kSize);
  if (f == Function::kExp) {
    x.FillUniform(-12.f, 0.f);
  } else {
    x.FillUniform(-4.f, 4.f);
  }
  CacheAlignedVector<float> y(kSize);
  const ArrayFn fn = Pick(*variant, f);
  const ArrayFn libm = Pick(VectorMathVariants().front(), f);
  std::vector<double> times;
  std::vector<double> libm_times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    fn(x.data(), y.data(), kSize);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    libm(x.data(), y.data(), kSize);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    libm_times.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(times.back());
  }
  state.counters["ns_per_element"] = Median(times) * 1e9 / kSize;
  state.counters["speedup"] = Median(libm_times) / Median(times);
}

// Position of a float on the number line, counted in representable floats,
// so that the difference of two is their distance in ULP.
std::int64_t Ordinal(float v) {
  std::int32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits >= 0 ? bits : -static_cast<std::int64_t>(bits & 0x7FFFFFFF);
}

float NextUp(float v) { return std::nextafter(v, INFINITY); }

struct Errors {
  std::int64_t max_ulp = 0;
  double max_abs = 0;
  double max_rel = 0;
  std::int64_t mismatch = 0;
  float worst_input = 0;
  void Merge(const Errors& o) {
    if (o.max_ulp > max_ulp) {
      max_ulp = o.max_ulp;
      worst_input = o.worst_input;
    }
    max_abs = std::max(max_abs, o.max_abs);
    max_rel = std::max(max_rel, o.max_rel);
    mismatch += o.mismatch;
  }
};

// Compares `fn` with libm on every float in [lo, hi].
Errors Sweep(Function f, ArrayFn fn, float lo, float hi) {
  const VectorMathVariant& scalar = VectorMathVariants().front();
  const ArrayFn model = Pick(scalar, f);
  // Split the range into chunks of consecutive floats by ordinal.
  const std::int64_t first = Ordinal(lo);
  const std::int64_t last = Ordinal(hi);
  const int threads = static_cast<int>(
      std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  std::vector<Errors> errors(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::int64_t begin = first + (last - first + 1) * t / threads;
      const std::int64_t end = first + (last - first + 1) * (t + 1) / threads;
      constexpr std::size_t kChunk = 4096;
      std::vector<float> x(kChunk), y(kChunk), want(kChunk);
      float v = 0;
      {
        const std::int64_t o = begin;
        const std::int32_t bits =
            o >= 0 ? static_cast<std::int32_t>(o)
                   : static_cast<std::int32_t>(0x80000000u |
                                               static_cast<std::uint32_t>(-o));
        std::memcpy(&v, &bits, sizeof v);
      }
      Errors& e = errors[static_cast<std::size_t>(t)];
      for (std::int64_t o = begin; o < end;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::int64_t>(kChunk, end - o));
        for (std::size_t k = 0; k < n; ++k) {
          x[k] = v;
          v = NextUp(v);
        }
        o += static_cast<std::int64_t>(n);
        fn(x.data(), y.data(), n);
        model(x.data(), want.data(), n);
        for (std::size_t k = 0; k < n; ++k) {
          const float a = y[k];
          const float b = want[k];
          if (std::isnan(a) || std::isnan(b) || std::isinf(a) ||
              std::isinf(b)) {
            if (!(std::isnan(a) && std::isnan(b)) && a != b) ++e.mismatch;
            continue;
          }
          const std::int64_t ulp = std::llabs(Ordinal(a) - Ordinal(b));
          if (ulp > e.max_ulp) {
            e.max_ulp = ulp;
            e.worst_input = x[k];
          }
          const double abs = std::fabs(static_cast<double>(a) - b);
          if (std::fabs(b) <= 1.f) e.max_abs = std::max(e.max_abs, abs);
          if (std::fabs(b) >= 0x1p-126f) {
            e.max_rel = std::max(e.max_rel, abs / std::fabs(b));
          }
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  Errors all;
  for (const Errors& e : errors) all.Merge(e);
  return all;
}

void BM_Sweep(benchmark::State& state, Function f,
              const VectorMathVariant* variant, float lo, float hi) {
  if (!Usable(*variant)) {
    state.SkipWithError("this processor lacks the instruction set");
    return;
  }
  Errors e;
  for (auto _ : state) e = Sweep(f, Pick(*variant, f), lo, hi);
  state.counters["max_ulp"] = static_cast<double>(e.max_ulp);
  state.counters["at"] = e.worst_input;
  state.counters["max_abs"] = e.max_abs;
  state.counters["max_rel"] = e.max_rel;
  state.counters["mismatch"] = static_cast<double>(e.mismatch);
}

void Register() {
  struct Named {
    const char* name;
    Function f;
    float lo;
    float hi;
  };
  // exp's range reaches its subnormal results and its overflow (the softmax
  // takes arguments <= 0, the sigmoid any); tanh and sigmoid saturate well
  // inside theirs.
  const Named functions[] = {{"Exp", Function::kExp, -104.f, 89.f},
                             {"Tanh", Function::kTanh, -90.f, 90.f},
                             {"Sigmoid", Function::kSigmoid, -90.f, 90.f}};
  for (const Named& fn : functions) {
    for (const VectorMathVariant& v : VectorMathVariants()) {
      benchmark::RegisterBenchmark(
          (std::string("BM_") + fn.name + "/" + v.name).c_str(), BM_Function,
          fn.f, &v)
          ->UseManualTime();
    }
  }
  for (const Named& fn : functions) {
    for (const VectorMathVariant& v : VectorMathVariants()) {
      if (v.isa == VectorIsa::kScalar) continue;
      benchmark::RegisterBenchmark(
          (std::string("BM_Sweep") + fn.name + "/" + v.name).c_str(), BM_Sweep,
          fn.f, &v, fn.lo, fn.hi)
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    }
  }
}

// The variants come from the kernel registry, so the benchmarks are
// registered when the program starts.
const bool registered = (Register(), true);

}  // namespace
}  // namespace csrblocksparse

BENCHMARK_MAIN();
