#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/spmm_bias_model.h"
#include "tests/cpp/test_util.h"

#include "sparse_matmul/check.h"
#include "sparse_matmul/compute/spin_barrier.h"
#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace {

using Matrix = CsrBlockSparseMatrix<float, float, short>;

// The 4 x 4 path needs AVX2 and FMA; without them its tests are skipped.
bool HasAvx2Fma() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#define SKIP_VECTOR_PATH_WITHOUT_AVX2(matrix)                        \
  do {                                                               \
    if ((matrix).block_width() == 4 && !HasAvx2Fma())                \
      GTEST_SKIP() << "the 4 x 4 path needs AVX2 and FMA, which this " \
                      "processor lacks";                             \
  } while (0)

using test_util::Bits;

// Equal bit for bit; any two NaNs count as equal.
bool SameFloat(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b);
}

using test_util::ToVector;
using spmm_bias_model::LaneModel;
using spmm_bias_model::ScalarModel;

std::vector<float> Uniform(std::size_t n, std::mt19937* gen) {
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(*gen);
  return v;
}

// A mask whose 4 x 4 tiles (i, j) are 1 exactly where keep(i, j), and values
// that differ from each other everywhere, masked-out elements included.
MaskedSparseMatrix<float> Tiles(int rows, int cols,
                                const std::function<bool(int, int)>& keep,
                                std::mt19937* gen) {
  const int block_cols = cols / 4;
  std::vector<int> tiles;
  for (int i = 0; i < (rows + 3) / 4; ++i) {
    for (int j = 0; j < block_cols; ++j) tiles.push_back(keep(i, j));
  }
  std::vector<int> mask(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      mask[r * cols + c] = tiles[(r / 4) * block_cols + c / 4];
    }
  }
  const std::vector<float> values = Uniform(mask.size(), gen);
  return MaskedSparseMatrix<float>(rows, cols, mask.data(), values.data());
}

// An element-wise mask: 1 where keep(r, c).
MaskedSparseMatrix<float> Elements(int rows, int cols,
                                   const std::function<bool(int, int)>& keep,
                                   std::mt19937* gen) {
  std::vector<int> mask(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) mask[r * cols + c] = keep(r, c);
  }
  const std::vector<float> values = Uniform(mask.size(), gen);
  return MaskedSparseMatrix<float>(rows, cols, mask.data(), values.data());
}

std::function<bool(int, int)> Random(double density, std::mt19937* gen) {
  return [density, gen](int, int) {
    return std::uniform_real_distribution<double>(0, 1)(*gen) < density;
  };
}

// A product case: the masked matrix and the seed of everything random in it
// (mask, values, right-hand vector, bias).
struct ProductCase {
  const char* name;
  std::uint32_t seed;
  std::function<MaskedSparseMatrix<float>(std::mt19937*)> make;
};

void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<ProductCase>& info) {
  return info.param.name;
}

const std::vector<ProductCase>& VectorCases() {
  static const std::vector<ProductCase> cases = {
      {"one_block_8x8", 1,
       [](std::mt19937* g) {
         return Tiles(8, 8, [](int i, int j) { return i == 0 && j == 1; }, g);
       }},
      {"negative_steps_8x24", 2,
       [](std::mt19937* g) {
         return Tiles(8, 24, [](int i, int j) {
           return (i == 0 && (j == 2 || j == 5)) || (i == 1 && j == 1);
         }, g);
       }},
      {"empty_block_rows", 3,
       [](std::mt19937* g) {
         return Tiles(24, 16, [](int i, int j) {
           return (i == 1 && j != 2) || (i == 4 && j == 3);
         }, g);
       }},
      {"first_blocks_at_column_0", 4,
       [](std::mt19937* g) {
         return Tiles(12, 16, [](int i, int j) {
           return j == 0 || (i == 1 && j == 3);
         }, g);
       }},
      {"partial_last_block_row_10x8", 5,
       [](std::mt19937* g) {
         return Tiles(10, 8, [](int i, int j) {
           return (i == 0 && j == 1) || i == 2;
         }, g);
       }},
      {"all_blocks_16x32", 6,
       [](std::mt19937* g) {
         return Tiles(16, 32, [](int, int) { return true; }, g);
       }},
      {"widest_steps_8x8192", 7,
       [](std::mt19937* g) {
         return Tiles(8, 8192, [](int, int j) { return j == 0 || j == 2047; },
                      g);
       }},
      {"random_36x64", 8,
       [](std::mt19937* g) { return Tiles(36, 64, Random(0.3, g), g); }},
      {"random_partial_102x48", 9,
       [](std::mt19937* g) { return Tiles(102, 48, Random(0.5, g), g); }},
      {"random_1536x512", 10,
       [](std::mt19937* g) { return Tiles(1536, 512, Random(0.1, g), g); }},
      {"layer_3hxh_512", 11,
       [](std::mt19937*) {
         return MaskedSparseMatrix<float>(1536, 512, 0.9f, 4, 4);
       }},
  };
  return cases;
}

const std::vector<ProductCase>& ScalarCases() {
  static const std::vector<ProductCase> cases = {
      {"fill_up_2x10", 21,
       [](std::mt19937* g) {
         return Elements(2, 10, [](int r, int c) {
           return r == 0 && (c == 3 || c == 7);
         }, g);
       }},
      {"near_full_8x8", 22,
       [](std::mt19937* g) {
         return Elements(8, 8, [](int r, int c) { return r != 0 || c != 5; },
                         g);
       }},
      {"empty_rows_40x10", 23,
       [](std::mt19937* g) {
         return Elements(40, 10, [](int r, int c) {
           return r % 3 == 1 && c != r % 10;
         }, g);
       }},
      {"random_37x30", 24,
       [](std::mt19937* g) { return Elements(37, 30, Random(0.3, g), g); }},
      {"ragged_mask_64x64", 25,
       [](std::mt19937* g) { return Elements(64, 64, Random(0.2, g), g); }},
      {"layer_1x1_256x512", 26,
       [](std::mt19937*) {
         return MaskedSparseMatrix<float>(256, 512, 0.9f, 1, 1);
       }},
  };
  return cases;
}

// Everything a product needs, built from one case.
struct Inputs {
  explicit Inputs(const ProductCase& c)
      : gen(c.seed),
        masked(c.make(&gen)),
        matrix(masked),
        rhs_values(Uniform(static_cast<std::size_t>(masked.cols()), &gen)),
        bias_values(Uniform(static_cast<std::size_t>(matrix.rows()), &gen)),
        rhs(rhs_values),
        bias(bias_values) {}

  std::vector<float> Product(bool relu) const {
    CacheAlignedVector<float> out(static_cast<std::uint64_t>(matrix.rows()));
    matrix.SpMM_bias(rhs, bias, &out, relu);
    return ToVector(out);
  }

  std::mt19937 gen;
  MaskedSparseMatrix<float> masked;
  Matrix matrix;
  std::vector<float> rhs_values;
  std::vector<float> bias_values;
  CacheAlignedVector<float> rhs;
  CacheAlignedVector<float> bias;
};

class VectorPathTest : public testing::TestWithParam<ProductCase> {};

TEST_P(VectorPathTest, MatchesLaneModelBitForBit) {
  SCOPED_TRACE("seed " + std::to_string(GetParam().seed));
  const Inputs s(GetParam());
  ASSERT_EQ(s.matrix.block_width(), 4);
  SKIP_VECTOR_PATH_WITHOUT_AVX2(s.matrix);
  for (const bool relu : {false, true}) {
    const std::vector<float> out = s.Product(relu);
    const std::vector<float> model =
        LaneModel(s.masked, s.rhs_values, s.bias_values, relu);
    ASSERT_EQ(out.size(), model.size());
    for (std::size_t r = 0; r < out.size(); ++r) {
      ASSERT_PRED2(SameFloat, out[r], model[r])
          << "relu " << relu << ", row " << r << " (block row " << r / 4
          << ", row " << r % 4 << " in it)";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, VectorPathTest,
                         testing::ValuesIn(VectorCases()), CaseName);

// The 1 x 1 path against a dense double-precision product with the
// quarter-bias convention, up to the rounding of the fused chain, and bit
// for bit against its scalar model.
class ScalarPathTest : public testing::TestWithParam<ProductCase> {};

TEST_P(ScalarPathTest, MatchesScalarModelBitForBit) {
  SCOPED_TRACE("seed " + std::to_string(GetParam().seed));
  Inputs s(GetParam());
  ASSERT_EQ(s.matrix.block_width(), 1);
  // An infinite right-hand value makes every stored element count, the
  // zeros that fill up a row too: inf * 0 is NaN.
  s.rhs_values[0] = INFINITY;
  s.rhs = CacheAlignedVector<float>(s.rhs_values);
  for (const bool relu : {false, true}) {
    const std::vector<float> out = s.Product(relu);
    const std::vector<float> model =
        ScalarModel(s.masked, s.rhs_values, s.bias_values, relu);
    ASSERT_EQ(out.size(), model.size());
    for (std::size_t r = 0; r < out.size(); ++r) {
      ASSERT_PRED2(SameFloat, out[r], model[r]) << "relu " << relu << ", row " << r;
    }
  }
}

TEST_P(ScalarPathTest, MatchesDenseProduct) {
  SCOPED_TRACE("seed " + std::to_string(GetParam().seed));
  const Inputs s(GetParam());
  ASSERT_EQ(s.matrix.block_width(), 1);
  const std::vector<float> out = s.Product(false);
  const int cols = s.masked.cols();
  for (int r = 0; r < s.masked.rows(); ++r) {
    double sum = 4.0 * s.bias_values[r];
    double magnitude = std::fabs(sum);
    int terms = 1;
    for (int c = 0; c < cols; ++c) {
      if (s.masked.mask()[r * cols + c] != 1) continue;
      const double term =
          static_cast<double>(s.masked.values()[r * cols + c]) *
          s.rhs_values[c];
      sum += term;
      magnitude += std::fabs(term);
      ++terms;
    }
    EXPECT_NEAR(out[r], sum, terms * magnitude * 0x1p-24) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ScalarPathTest,
                         testing::ValuesIn(ScalarCases()), CaseName);

std::vector<ProductCase> AllCases() {
  std::vector<ProductCase> all = VectorCases();
  all.insert(all.end(), ScalarCases().begin(), ScalarCases().end());
  return all;
}

// Re-partitioned for 2, 3 and 4 threads, each on its own thread with one
// shared barrier, the threads together write what one thread writes.
class ThreadsTest : public testing::TestWithParam<ProductCase> {};

TEST_P(ThreadsTest, ThreadsTogetherMatchOneThread) {
  SCOPED_TRACE("seed " + std::to_string(GetParam().seed));
  Inputs s(GetParam());
  SKIP_VECTOR_PATH_WITHOUT_AVX2(s.matrix);
  const std::vector<float> one = s.Product(true);
  for (const int num_threads : {2, 3, 4}) {
    s.matrix.PrepareForThreads(num_threads);
    CacheAlignedVector<float> out(std::vector<float>(one.size(), 12345.f));
    SpinBarrier barrier(num_threads);
    std::vector<std::thread> threads;
    for (int tid = 0; tid < num_threads; ++tid) {
      threads.emplace_back([&, tid] {
        s.matrix.SpMM_bias(s.rhs, s.bias, &out, true, tid, &barrier);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(barrier.generation(), 1);
    for (std::size_t r = 0; r < one.size(); ++r) {
      ASSERT_PRED2(SameFloat, out[r], one[r])
          << num_threads << " threads, row " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadsTest, testing::ValuesIn(AllCases()),
                         CaseName);

// Rows 0-3 have no stored blocks and give 4 * bias: -4, NaN, -0.0 and 1.
// Rows 4-7 hold one 4-column block with rhs (1, 2, 3, 4): -10, 11, -1, 0.5.
// The 1 x 1 matrix has a fifth column (rhs 1) that its rows 4-7 are filled
// up with as zeros.
struct ReluCase {
  const char* name;
  int cols;
  int block_size;
  std::vector<std::uint32_t> plain;
  std::vector<std::uint32_t> relu;
};

const std::uint32_t kPlusZero = 0x00000000;
const std::uint32_t kMinusZero = 0x80000000;
const std::uint32_t kNaN = 0x7FC00000;

std::vector<std::uint32_t> BitsOf(const std::vector<float>& v) {
  std::vector<std::uint32_t> b;
  for (const float f : v) b.push_back(Bits(f));
  return b;
}

void PrintTo(const ReluCase& c, std::ostream* os) { *os << c.name; }

class ReluTest : public testing::TestWithParam<ReluCase> {};

TEST_P(ReluTest, NegativeNaNAndMinusZero) {
  const ReluCase& c = GetParam();
  std::vector<int> mask(8 * c.cols, 0);
  std::vector<float> values(8 * c.cols, 0.f);
  const float block[4][4] = {
      {-1, -1, -1, -1}, {1, 1, 1, 1}, {1, -1, 0, 0}, {0.5f, 0, 0, 0}};
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) {
      mask[(4 + r) * c.cols + k] = 1;
      values[(4 + r) * c.cols + k] = block[r][k];
    }
  }
  const Matrix m(MaskedSparseMatrix<float>(8, c.cols, mask.data(),
                                           values.data()));
  ASSERT_EQ(m.block_width(), c.block_size);
  SKIP_VECTOR_PATH_WITHOUT_AVX2(m);

  std::vector<float> rhs_values = {1, 2, 3, 4};
  rhs_values.resize(c.cols, 1.f);
  const CacheAlignedVector<float> rhs(rhs_values);
  const CacheAlignedVector<float> bias(std::vector<float>{
      -1.f, std::nanf(""), -0.f, 0.25f, 0.f, 0.25f, 0.f, 0.f});
  CacheAlignedVector<float> out(8);
  m.SpMM_bias(rhs, bias, &out, false);
  std::vector<std::uint32_t> plain = BitsOf(ToVector(out));
  m.SpMM_bias(rhs, bias, &out, true);
  std::vector<std::uint32_t> relu = BitsOf(ToVector(out));
  // Any NaN will do.
  for (auto* v : {&plain, &relu}) {
    for (std::uint32_t& b : *v) {
      if ((b & 0x7FFFFFFF) > 0x7F800000) b = kNaN;
    }
  }
  EXPECT_EQ(plain, c.plain);
  EXPECT_EQ(relu, c.relu);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReluTest,
    testing::Values(
        ReluCase{"vector", 4, 4,
                 BitsOf({-4, std::nanf(""), -0.f, 1, -10, 11, -1, 0.5f}),
                 {kPlusZero, kPlusZero, kPlusZero, Bits(1), kPlusZero,
                  Bits(11), kPlusZero, Bits(0.5f)}},
        ReluCase{"scalar", 5, 1,
                 BitsOf({-4, std::nanf(""), -0.f, 1, -10, 11, -1, 0.5f}),
                 {kPlusZero, kNaN, kMinusZero, Bits(1), kPlusZero, Bits(11),
                  kPlusZero, Bits(0.5f)}}),
    [](const testing::TestParamInfo<ReluCase>& info) {
      return std::string(info.param.name);
    });

// Cases for the tests below that just need one matrix of each block shape.
std::vector<ProductCase> OneOfEach() {
  return {VectorCases()[2], ScalarCases()[2]};
}

class OneOfEachTest : public testing::TestWithParam<ProductCase> {};

// An output longer than rows() keeps its entries past rows().
TEST_P(OneOfEachTest, LongerOutputIsUntouchedPastRows) {
  const Inputs s(GetParam());
  SKIP_VECTOR_PATH_WITHOUT_AVX2(s.matrix);
  const std::vector<float> exact = s.Product(false);
  const std::size_t rows = exact.size();
  CacheAlignedVector<float> out(std::vector<float>(rows + 7, 12345.f));
  s.matrix.SpMM_bias(s.rhs, s.bias, &out);
  for (std::size_t r = 0; r < rows + 7; ++r) {
    ASSERT_PRED2(SameFloat, out[r], r < rows ? exact[r] : 12345.f)
        << "row " << r;
  }
}

// With a zero right-hand vector and a bias of b / 4, the result is b.
TEST_P(OneOfEachTest, ZeroRhsGivesTheFullBias) {
  const Inputs s(GetParam());
  SKIP_VECTOR_PATH_WITHOUT_AVX2(s.matrix);
  const std::size_t rows = static_cast<std::size_t>(s.matrix.rows());
  std::vector<float> b(rows);
  std::vector<float> quarter(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    b[r] = static_cast<float>(r) - 7.5f;
    quarter[r] = 0.25f * b[r];
  }
  const CacheAlignedVector<float> zero(std::vector<float>(s.rhs.rows(), 0.f));
  CacheAlignedVector<float> out(static_cast<std::uint64_t>(rows));
  s.matrix.SpMM_bias(zero, CacheAlignedVector<float>(quarter), &out);
  EXPECT_EQ(ToVector(out), b);
}

INSTANTIATE_TEST_SUITE_P(Paths, OneOfEachTest, testing::ValuesIn(OneOfEach()),
                         CaseName);

// The size checks throw before anything is written.
struct SizeCheckCase {
  const char* name;
  int tid;
  int rhs_extra;
  int out_extra;
  int bias_extra;
  const char* message;
};

void PrintTo(const SizeCheckCase& c, std::ostream* os) { *os << c.name; }

class SizeCheckTest : public testing::TestWithParam<SizeCheckCase> {};

TEST_P(SizeCheckTest, ThrowsAndWritesNothing) {
  const SizeCheckCase& c = GetParam();
  std::mt19937 gen(31);
  const Matrix m(
      Tiles(8, 8, [](int i, int j) { return i == 0 && j == 1; }, &gen));
  const CacheAlignedVector<float> rhs(std::vector<float>(8 + c.rhs_extra, 1.f));
  const CacheAlignedVector<float> bias(
      std::vector<float>(8 + c.bias_extra, 1.f));
  CacheAlignedVector<float> out(std::vector<float>(8 + c.out_extra, 12345.f));
  try {
    m.SpMM_bias(rhs, bias, &out, false, c.tid);
    FAIL() << "no check failed";
  } catch (const CheckError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(ToVector(out), std::vector<float>(out.rows(), 12345.f));
}

INSTANTIATE_TEST_SUITE_P(
    Checks, SizeCheckTest,
    testing::Values(
        SizeCheckCase{"tid_is_num_threads", 1, 0, 0, 0,
                      "Check failed: tid < num_threads_ (1 vs. 1)"},
        SizeCheckCase{"tid_checked_first", 1, -1, -1, 0,
                      "Check failed: tid < num_threads_ (1 vs. 1)"},
        SizeCheckCase{"negative_tid", -1, 0, 0, 0,
                      "Check failed: tid >= 0 (-1 vs. 0)"},
        SizeCheckCase{"rhs_one_short", 0, -1, 0, 0,
                      "Check failed: rhs.rows() == cols_ (7 vs. 8)"},
        SizeCheckCase{"rhs_one_long", 0, 1, 0, 0,
                      "Check failed: rhs.rows() == cols_ (9 vs. 8)"},
        SizeCheckCase{"out_one_short", 0, 0, -1, 0,
                      "Check failed: out->rows() >= rows_ (7 vs. 8)"},
        SizeCheckCase{"bias_one_short", 0, 0, 0, -1,
                      "Check failed: bias.rows() >= rows_ (7 vs. 8)"}),
    [](const testing::TestParamInfo<SizeCheckCase>& info) {
      return std::string(info.param.name);
    });

// Blocks (0, 2), (0, 5) and (1, 1) of an 8 x 24 matrix, split between two
// threads at block row 1. Thread 1's cursor starts 80 bytes into rhs and its
// first step (-64) takes it to rhs[4], the first column of its block, even
// though the previous block (thread 0's) lies at rhs[20].
TEST(CursorTest, ThreadStartingAtBlockRowOne) {
  std::vector<int> mask(8 * 24, 0);
  std::vector<float> values(8 * 24);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 24; ++c) {
      const int j = c / 4;
      mask[r * 24 + c] = r < 4 ? (j == 2 || j == 5) : j == 1;
      values[r * 24 + c] = static_cast<float>(r * 24 + c + 1);
    }
  }
  const MaskedSparseMatrix<float> masked(8, 24, mask.data(), values.data());
  Matrix m(masked);
  SKIP_VECTOR_PATH_WITHOUT_AVX2(m);
  m.PrepareForThreads(2);
  ASSERT_EQ(m.thread_bounds().row_starts(), (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(m.thread_bounds().nnz_starts(), (std::vector<int>{0, 2, 3}));

  std::vector<float> rhs_values(24);
  for (int c = 0; c < 24; ++c) rhs_values[c] = static_cast<float>(c + 1);
  const CacheAlignedVector<float> rhs(rhs_values);
  const std::vector<float> bias_values = {1, 2, 3, 4, 5, 6, 7, 8};
  const CacheAlignedVector<float> bias(bias_values);
  // Small integers: every sum is exact.
  std::vector<float> expected(8);
  for (int r = 0; r < 8; ++r) {
    double sum = 4.0 * bias_values[r];
    for (int c = 0; c < 24; ++c) {
      if (mask[r * 24 + c] == 1) sum += values[r * 24 + c] * rhs_values[c];
    }
    expected[r] = static_cast<float>(sum);
  }

  for (const int tid : {1, 0}) {
    SCOPED_TRACE("tid " + std::to_string(tid));
    CacheAlignedVector<float> out(std::vector<float>(8, 12345.f));
    m.SpMM_bias(rhs, bias, &out, false, tid);
    for (int r = 0; r < 8; ++r) {
      const bool own = (r / 4) == tid;
      EXPECT_EQ(out[r], own ? expected[r] : 12345.f) << "row " << r;
    }
  }
}

// A thread whose share is empty writes nothing and still waits on the
// barrier.
TEST(CursorTest, EmptyShareWaitsOnTheBarrier) {
  std::mt19937 gen(41);
  Matrix m(Tiles(4, 8, [](int, int j) { return j == 1; }, &gen));
  SKIP_VECTOR_PATH_WITHOUT_AVX2(m);
  m.PrepareForThreads(2);
  ASSERT_EQ(m.thread_bounds().row_starts(), (std::vector<int>{0, 1, 1}));

  const CacheAlignedVector<float> rhs(std::vector<float>(8, 1.f));
  const CacheAlignedVector<float> bias(std::vector<float>(4, 1.f));
  CacheAlignedVector<float> out(std::vector<float>(4, 12345.f));
  SpinBarrier barrier(2);
  std::thread empty([&] { m.SpMM_bias(rhs, bias, &out, false, 1, &barrier); });

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (barrier.arrived() != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const bool arrived = barrier.arrived() == 1;
  EXPECT_TRUE(arrived) << "thread 1 did not wait on the barrier";
  EXPECT_EQ(ToVector(out), std::vector<float>(4, 12345.f));
  if (arrived) barrier.barrier();
  empty.join();
}

}  // namespace
}  // namespace csrblocksparse
