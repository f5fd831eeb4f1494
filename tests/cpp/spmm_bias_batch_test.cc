// The batched product: every batch kernel, for numbers of streams around
// its chunk sizes, gives each stream bit for bit what the scalar model of the
// single-vector product gives that stream.

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/product_cases.h"
#include "tests/cpp/test_util.h"

#include "sparse_matmul/check.h"
#include "sparse_matmul/compute/spin_barrier.h"
#include "sparse_matmul/kernels/product_variants.h"
#include "sparse_matmul/layers/batch_layout.h"
#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace {

using namespace product_cases;  // NOLINT: the shared cases and model

constexpr float kUntouched = 12345.f;

// Around the chunks of four (AVX2) and eight (AVX-512) streams.
const int kStreamCounts[] = {1, 2, 3, 4, 5, 8, 9, 16, 17};

TEST(BatchLayoutTest, QuadsOfEachStreamInTurn) {
  // Six elements of three streams: quads {0..3} and {4, 5, padding}.
  EXPECT_EQ(BatchLength(6, 3), 24u);
  EXPECT_EQ(BatchLength(0, 3), 0u);
  EXPECT_EQ(BatchLength(8, 1), 8u);
  const std::size_t stream1[] = {4, 5, 6, 7, 16, 17};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(BatchIndex(i, 1, 3), stream1[i]);
  EXPECT_EQ(BatchIndex(5, 2, 3), 21u);

  std::vector<float> batch(BatchLength(6, 3), kUntouched);
  for (int s = 0; s < 3; ++s) {
    const std::vector<float> v = {10.f * s,     10.f * s + 1, 10.f * s + 2,
                                  10.f * s + 3, 10.f * s + 4, 10.f * s + 5};
    CopyToBatch(v.data(), 6, s, 3, batch.data());
  }
  const std::vector<float> expected = {
      0,  1,  2,          3,          10, 11, 12,         13,
      20, 21, 22,         23,         4,  5,  kUntouched, kUntouched,
      14, 15, kUntouched, kUntouched, 24, 25, kUntouched, kUntouched};
  EXPECT_EQ(batch, expected);
  std::vector<float> back(6);
  CopyFromBatch(batch.data(), 6, 2, 3, back.data());
  EXPECT_EQ(back, (std::vector<float>{20, 21, 22, 23, 24, 25}));
}

struct BatchCase {
  const BatchProductVariant* variant;
  ProductCase shape;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.variant->name << " " << c.shape.name;
}

std::string BatchCaseName(const testing::TestParamInfo<BatchCase>& info) {
  return std::string(info.param.variant->name) + "__" + info.param.shape.name;
}

std::vector<BatchCase> BatchCases() {
  std::vector<BatchCase> cases;
  for (const BatchProductVariant& v : BatchProductVariants()) {
    for (const ProductCase& shape :
         v.block_size == 4 ? VectorCases() : ScalarCases()) {
      cases.push_back({&v, shape});
    }
  }
  return cases;
}

// A case's matrix and bias, running the case's batch kernel, with
// `num_streams` right-hand vectors drawn from the case's generator.
struct BatchInputs : Inputs {
  explicit BatchInputs(const BatchCase& c) : Inputs(c.shape) {
    matrix.set_batch_product_variant(*c.variant);
  }

  // Right-hand vectors of every stream, and the batch holding them.
  void DrawStreams(int num_streams) {
    streams.clear();
    for (int s = 0; s < num_streams; ++s) {
      streams.push_back(Uniform(rhs_values.size(), &gen));
    }
    std::vector<float> packed(BatchLength(matrix.cols(), num_streams),
                              kUntouched);
    for (int s = 0; s < num_streams; ++s) {
      CopyToBatch(streams[s].data(), matrix.cols(), s, num_streams,
                  packed.data());
    }
    batch = CacheAlignedVector<float>(packed);
  }

  // What the scalar model of the single-vector product gives stream s.
  std::vector<float> Single(int s, bool relu) const {
    return matrix.block_width() == 4
               ? LaneModel(masked, streams[s], bias_values, relu)
               : ScalarModel(masked, streams[s], bias_values, relu);
  }

  std::vector<std::vector<float>> streams;
  CacheAlignedVector<float> batch;
};

// Each stream of the result against its own product, and every entry that
// is no stream's row (padding of a last partial quad, and past the batch)
// untouched.
void ExpectStreams(const BatchInputs& s, const CacheAlignedVector<float>& out,
                   int num_streams, bool relu) {
  const int rows = s.matrix.rows();
  std::vector<bool> written(out.rows(), false);
  for (int stream = 0; stream < num_streams; ++stream) {
    const std::vector<float> single = s.Single(stream, relu);
    for (int r = 0; r < rows; ++r) {
      const std::size_t k = BatchIndex(r, stream, num_streams);
      written[k] = true;
      ASSERT_PRED2(SameFloat, out[k], single[r])
          << num_streams << " streams, relu " << relu << ", stream " << stream
          << ", row " << r;
    }
  }
  for (std::size_t k = 0; k < out.rows(); ++k) {
    if (!written[k]) {
      ASSERT_EQ(out[k], kUntouched) << "entry " << k;
    }
  }
}

class BatchKernelTest : public testing::TestWithParam<BatchCase> {};

TEST_P(BatchKernelTest, EachStreamMatchesItsSingleProduct) {
  SKIP_UNLESS_USABLE(*GetParam().variant);
  SCOPED_TRACE("seed " + std::to_string(GetParam().shape.seed));
  BatchInputs s(GetParam());
  for (const int num_streams : kStreamCounts) {
    s.DrawStreams(num_streams);
    for (const bool relu : {false, true}) {
      // Room for more streams than there are: a batch that has lost some.
      CacheAlignedVector<float> out(std::vector<float>(
          BatchLength(s.matrix.rows(), num_streams) + 16, kUntouched));
      s.matrix.SpMM_bias_batch(s.batch, s.bias, &out, num_streams, relu);
      ExpectStreams(s, out, num_streams, relu);
      if (HasFatalFailure()) return;
    }
  }
}

// Partitioned for 3 threads, each on its own thread with one shared
// barrier, the threads together write what one thread writes.
TEST_P(BatchKernelTest, ThreadsTogetherMatchOneThread) {
  SKIP_UNLESS_USABLE(*GetParam().variant);
  SCOPED_TRACE("seed " + std::to_string(GetParam().shape.seed));
  BatchInputs s(GetParam());
  constexpr int kStreams = 9;
  s.DrawStreams(kStreams);
  const std::size_t length = BatchLength(s.matrix.rows(), kStreams);
  CacheAlignedVector<float> one(std::vector<float>(length, kUntouched));
  s.matrix.SpMM_bias_batch(s.batch, s.bias, &one, kStreams, true);

  constexpr int kThreads = 3;
  s.matrix.PrepareForThreads(kThreads);
  CacheAlignedVector<float> out(std::vector<float>(length, kUntouched));
  SpinBarrier barrier(kThreads);
  std::vector<std::thread> threads;
  for (int tid = 0; tid < kThreads; ++tid) {
    threads.emplace_back([&, tid] {
      s.matrix.SpMM_bias_batch(s.batch, s.bias, &out, kStreams, true, tid,
                               &barrier);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(barrier.generation(), 1);
  for (std::size_t k = 0; k < length; ++k) {
    ASSERT_PRED2(SameFloat, out[k], one[k]) << "entry " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BatchKernelTest,
                         testing::ValuesIn(BatchCases()), BatchCaseName);

// The size checks throw before anything is written.
struct BatchCheckCase {
  const char* name;
  int tid;
  int num_streams;
  int rhs_extra;
  int out_extra;
  int bias_extra;
  const char* message;
};

void PrintTo(const BatchCheckCase& c, std::ostream* os) { *os << c.name; }

class BatchCheckTest : public testing::TestWithParam<BatchCheckCase> {};

TEST_P(BatchCheckTest, ThrowsAndWritesNothing) {
  const BatchCheckCase& c = GetParam();
  std::mt19937 gen(31);
  // 8 x 8, 4 x 4 blocks: batches of 8 * num_streams floats.
  const Matrix m(
      Tiles(8, 8, [](int i, int j) { return i == 0 && j == 1; }, &gen));
  const int streams = c.num_streams < 0 ? 0 : c.num_streams;
  const CacheAlignedVector<float> rhs(
      std::vector<float>(8 * streams + c.rhs_extra, 1.f));
  const CacheAlignedVector<float> bias(
      std::vector<float>(8 + c.bias_extra, 1.f));
  CacheAlignedVector<float> out(
      std::vector<float>(8 * streams + c.out_extra, kUntouched));
  try {
    m.SpMM_bias_batch(rhs, bias, &out, c.num_streams, false, c.tid);
    FAIL() << "no check failed";
  } catch (const CheckError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(ToVector(out), std::vector<float>(out.rows(), kUntouched));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, BatchCheckTest,
    testing::Values(
        BatchCheckCase{"tid_is_num_threads", 1, 2, 0, 0, 0,
                       "Check failed: tid < num_threads_ (1 vs. 1)"},
        BatchCheckCase{"negative_tid", -1, 2, 0, 0, 0,
                       "Check failed: tid >= 0 (-1 vs. 0)"},
        BatchCheckCase{"negative_streams", 0, -1, 0, 0, 0,
                       "Check failed: num_streams >= 0 (-1 vs. 0)"},
        BatchCheckCase{"rhs_one_short", 0, 3, -1, 0, 0,
                       "Check failed: rhs.rows() >= BatchLength(cols_, "
                       "num_streams) (23 vs. 24)"},
        BatchCheckCase{"out_one_short", 0, 3, 0, -1, 0,
                       "Check failed: out->rows() >= BatchLength(rows_, "
                       "num_streams) (23 vs. 24)"},
        BatchCheckCase{"bias_one_short", 0, 3, 0, 0, -1,
                       "Check failed: bias.rows() >= rows_ (7 vs. 8)"}),
    [](const testing::TestParamInfo<BatchCheckCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace csrblocksparse
