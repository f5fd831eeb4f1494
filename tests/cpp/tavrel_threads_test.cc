// One stream, or a batch of streams, on several threads gives, bit for bit,
// what it gives on one.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tavrel_mod/recurrent_layer.h"
#include "tavrel_mod/tavrel.h"
#include "tavrel_mod/usable_cores.h"
#include "tavrel_mod/worker_pool.h"
#include "tests/cpp/tavrel_fixtures.h"
#include "tests/cpp/test_util.h"

namespace tavrel {
namespace {

using test_util::Bits;
using test_util::DenseLayer;
using test_util::Matrix;
using test_util::RandomLayer;
using test_util::RandomMatrix;

constexpr int kThreadCounts[] = {2, 3, 4, 5, 6, 7};

// Runs steps on `threads` threads however few processors this test may use:
// the samples must not depend on how the threads are scheduled.
void SetThreads(Tavrel* model, int threads) {
  model->set_num_threads(threads, /*cores=*/kMaxThreads);
}

struct LayerCase {
  const char* name;
  int h;
  int tile;  // 4: 4 x 4 blocks; 1: 1 x 1 blocks
  enum Shape {
    kRandom,
    // Whole block rows without a stored block, in every layer.
    kEmptyRows,
    // Element-wise masks, but 4 x 4-uniform in all rows past the first
    // 16 elements' rows of each gate: cut into slices, those rows alone
    // would be stored in 4 x 4 blocks.
    kUniformBeyondFirstUnit,
  } shape;
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

struct Model {
  DenseLayer recurrent, out1, out2;
  Matrix embed;
};

Model MakeModel(const LayerCase& c, std::mt19937* gen) {
  const int h = c.h;
  Model m{RandomLayer(3 * h, h, c.tile, 0.8f, gen), RandomLayer(h, h, c.tile, 0.8f, gen),
          RandomLayer(256, h, c.tile, 3.f, gen), RandomMatrix(256, 3 * h, 1.f, gen)};
  if (c.shape == LayerCase::kEmptyRows) {
    for (DenseLayer* layer : {&m.recurrent, &m.out1, &m.out2}) {
      const int cols = layer->weights.cols;
      for (int r = 0; r < layer->weights.rows; ++r) {
        if (r / 4 % 3 != 1) continue;  // every third block row
        for (int c2 = 0; c2 < cols; ++c2) layer->mask[r * cols + c2] = 0;
      }
    }
  }
  if (c.shape == LayerCase::kUniformBeyondFirstUnit) {
    DenseLayer tiled = RandomLayer(3 * h, h, 4, 0.8f, gen);
    for (int r = 0; r < 3 * h; ++r) {
      if (r % h < 16) continue;
      for (int c2 = 0; c2 < h; ++c2) m.recurrent.mask[r * h + c2] = tiled.mask[r * h + c2];
    }
  }
  return m;
}

void Load(const Model& m, Tavrel* model) {
  model->load_weights(m.recurrent.arrays(), m.out1.arrays(), m.out2.arrays());
  model->load_embed(m.embed.view());
}

// What one call leaves: its classes, the state and the generator.
struct CallResult {
  std::vector<int> classes;
  std::vector<std::uint32_t> hidden;
  std::uint64_t generator;
  int previous_class;

  bool operator==(const CallResult& o) const {
    return classes == o.classes && hidden == o.hidden && generator == o.generator &&
           previous_class == o.previous_class;
  }
};

// An inference, then calls continuing it, each over features of its own
// from sample 0 and stopped early by a deadline already past, then
// finished; on the thread counts of `threads` in turn.
std::vector<CallResult> Calls(Tavrel* model, const std::vector<Matrix>& features,
                              const std::vector<int>& threads) {
  std::vector<CallResult> results;
  for (std::size_t call = 0; call < features.size(); ++call) {
    SetThreads(model, threads[call % threads.size()]);
    CallResult r;
    const StridedMatrix<float> view = features[call].view();
    const std::int64_t count = model->sample_count(view);
    if (call == 0) {
      r.classes = model->inference(view, 0.9f);
    } else {
      r.classes.assign(count, -1);
      std::int64_t done = model->generate(view, 0.9f, 0, count, r.classes.data(),
                                          Clock::now() - std::chrono::seconds(1));
      EXPECT_GE(done, 1) << "a past deadline still makes one step";
      model->generate(view, 0.9f, done, count, r.classes.data() + done);
    }
    for (std::uint64_t k = 0; k < model->hidden().rows(); ++k) {
      r.hidden.push_back(Bits(model->hidden()[k]));
    }
    r.generator = model->generator_state();
    r.previous_class = model->previous_class();
    results.push_back(r);
  }
  return results;
}

class TavrelThreads : public ::testing::TestWithParam<LayerCase> {};

TEST_P(TavrelThreads, EveryThreadCountGivesWhatOneThreadGives) {
  const LayerCase& c = GetParam();
  const unsigned seed = 99u + c.h;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  const Model arrays = MakeModel(c, &gen);
  std::vector<Matrix> features;
  for (const int frames : {4, 3, 5, 2}) features.push_back(RandomMatrix(frames, 3 * c.h, 1.f, &gen));

  // Exact and fast mode: each divides the layer by its own costs; float
  // and compact weights, whose slices divided anew are compact too.
  for (const auto& [fast, compact] : {std::pair{false, false}, std::pair{true, false},
                                     std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(std::string(fast ? "fast" : "exact") + (compact ? " compact" : ""));
    Tavrel reference(c.h, 3);
    reference.set_fast_math(fast);
    Load(arrays, &reference);
    reference.set_compact(compact);
    ASSERT_EQ(reference.recurrent_layer.block_size(), c.tile);
    const std::vector<CallResult> expected = Calls(&reference, features, {1});
    ASSERT_GT(std::set<int>(expected[0].classes.begin(), expected[0].classes.end()).size(), 3u);

    for (const int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      // Divided before loading, and re-divided between calls; two calls
      // in turn on the same threads, the second one from another sample.
      Tavrel model(c.h, 3);
      model.set_fast_math(fast);
      model.set_compact(compact);
      SetThreads(&model, threads);
      Load(arrays, &model);
      const std::vector<CallResult> got = Calls(&model, features, {threads, threads, 1, threads == 2 ? 3 : 2});
      for (std::size_t call = 0; call < expected.size(); ++call) {
        EXPECT_EQ(got[call].classes, expected[call].classes) << "call " << call;
        EXPECT_TRUE(got[call] == expected[call]) << "state after call " << call;
      }
      // Every slice keeps the layer's block shape: each row is summed as in the
      // whole layer.
      SetThreads(&model, threads);
      for (int t = 0; t < threads; ++t) {
        if (model.recurrent_layer.elements(t) == 0) continue;
        EXPECT_EQ(model.recurrent_layer.slice(t).compact(), compact) << "slice " << t;
        EXPECT_EQ(model.recurrent_layer.slice(t).block_height(), c.tile) << "slice " << t;
        EXPECT_EQ(model.recurrent_layer.first_element(t) % 16, 0) << "slice " << t;
      }
      if (c.shape == LayerCase::kUniformBeyondFirstUnit) {
        // The rows of every slice past the first 16 elements are all tiled:
        // those slices carry the spare row.
        int spared = 0;
        for (int t = 0; t < threads; ++t) {
          const int n = model.recurrent_layer.elements(t);
          if (n == 0 || model.recurrent_layer.first_element(t) < 16) continue;
          EXPECT_EQ(model.recurrent_layer.slice(t).rows(), 3 * n + 1) << "slice " << t;
          ++spared;
        }
        EXPECT_GT(spared, 0);
      }
    }
  }
}

// A batch whose streams end at different steps, generated in calls that stop
// early (a deadline already past: after a stream's end or a read of the
// clock, often within a frame) on thread counts that change between calls:
// each stream gets the classes one thread generates for it alone.
TEST_P(TavrelThreads, BatchOnEveryThreadCountGivesEachStreamWhatItGetsAlone) {
  const LayerCase& c = GetParam();
  const unsigned seed = 7u + c.h;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  const Model arrays = MakeModel(c, &gen);
  constexpr int kR = 3;
  const std::vector<int> frames = {3, 0, 5, 1, 4, 2};
  const std::vector<std::int64_t> seeds = {-1, 5, 17, -1, 2, 40};
  std::vector<Matrix> features;
  for (const int f : frames) features.push_back(RandomMatrix(f, 3 * c.h, 1.f, &gen));

  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "exact");
    std::vector<std::vector<int>> alone;
    for (std::size_t b = 0; b < frames.size(); ++b) {
      Tavrel model(c.h, kR);
      model.set_fast_math(fast);
      Load(arrays, &model);
      if (seeds[b] != -1) model.seed(seeds[b]);
      alone.push_back(model.inference(features[b].view(), 0.9f));
    }
    for (const int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      Tavrel model(c.h, kR);
      model.set_fast_math(fast);
      Load(arrays, &model);
      std::vector<std::vector<std::uint8_t>> out;
      std::vector<BatchStream> streams;
      for (std::size_t b = 0; b < frames.size(); ++b) {
        out.emplace_back(static_cast<std::size_t>(kR * frames[b]), 0);
        streams.push_back({features[b].view(), nullptr, kR * frames[b], out[b].data(), seeds[b]});
      }
      StreamSet batch = model.start_batch(streams);
      // The first calls stop at once, two of them in turn on the same
      // threads; the last one runs to the end, from each stream's end to the
      // next on the same threads.
      const int counts[] = {threads, threads, 1, threads == 2 ? 3 : 2, threads};
      bool done = false;
      for (int call = 0; call < 5 && !done; ++call) {
        SetThreads(&model, counts[call]);
        const Clock::time_point deadline =
            call < 4 ? Clock::now() - std::chrono::seconds(1) : Clock::time_point::max();
        done = model.generate_batch(batch, 0.9f, deadline);
        EXPECT_EQ(done, call == 4) << "call " << call;
      }
      for (std::size_t b = 0; b < frames.size(); ++b) {
        EXPECT_EQ(std::vector<int>(out[b].begin(), out[b].end()), alone[b]) << "stream " << b;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layers, TavrelThreads,
    ::testing::Values(LayerCase{"h4_blocks", 4, 4, LayerCase::kRandom},
                      LayerCase{"h12_blocks", 12, 4, LayerCase::kRandom},
                      LayerCase{"h96_blocks", 96, 4, LayerCase::kRandom},
                      LayerCase{"h512_blocks", 512, 4, LayerCase::kRandom},
                      LayerCase{"h12_elements", 12, 1, LayerCase::kRandom},
                      LayerCase{"h96_elements", 96, 1, LayerCase::kRandom},
                      LayerCase{"h96_empty_block_rows", 96, 4, LayerCase::kEmptyRows},
                      LayerCase{"h96_elements_tiled_beyond_first_unit", 96, 1,
                                LayerCase::kUniformBeyondFirstUnit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TavrelThreads, RejectsThreadCountsOutsideOneTo64) {
  Tavrel model(8, 1);
  for (const int threads : {0, -1, 65}) {
    EXPECT_THROW(model.set_num_threads(threads), std::invalid_argument) << threads;
    EXPECT_EQ(model.num_threads(), 1);
  }
  model.set_num_threads(64, 64);
  EXPECT_EQ(model.num_threads(), 64);
}

TEST(TavrelThreads, RunsOnNoMoreThreadsThanCores) {
  Tavrel model(8, 1);
  model.set_num_threads(8, 3);
  EXPECT_EQ(model.num_threads(), 3);
  model.set_num_threads(2, 3);
  EXPECT_EQ(model.num_threads(), 2);
  model.set_num_threads(8, 0);
  EXPECT_EQ(model.num_threads(), 1);
  // The count is checked before it is clamped.
  EXPECT_THROW(model.set_num_threads(65, 1), std::invalid_argument);
  model.set_num_threads(kMaxThreads);
  EXPECT_EQ(model.num_threads(), std::min(kMaxThreads, UsableCores()));
}

// The affinity mask is the calling thread's, read at every call.
TEST(UsableCores, CountsTheCallingThreadsAffinityMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&mask));
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  int narrowed = 0, threads = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) return;
    narrowed = UsableCores();
    Tavrel model(8, 1);
    model.set_num_threads(4);
    threads = model.num_threads();
  }).join();
  EXPECT_EQ(narrowed, 1);
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&mask)) << "another thread's mask";
}

TEST(WorkerPool, EveryRunCallsEachThreadOnceAndResizes) {
  WorkerPool pool;
  EXPECT_EQ(pool.num_threads(), 1);
  for (const int threads : {3, 7, 2, 1, 4}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    pool.Resize(threads);
    ASSERT_EQ(pool.num_threads(), threads);
    std::vector<std::atomic<int>> calls(8);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> on_caller{-1};
    const std::function<void(int)> work = [&](int tid) {
      calls[tid].fetch_add(1);
      if (std::this_thread::get_id() == caller) on_caller = tid;
    };
    for (int run = 0; run < 200; ++run) pool.Run(work);
    for (int tid = 0; tid < 8; ++tid) {
      EXPECT_EQ(calls[tid].load(), tid < threads ? 200 : 0) << "tid " << tid;
    }
    EXPECT_EQ(on_caller.load(), 0);
  }
}

}  // namespace
}  // namespace tavrel
