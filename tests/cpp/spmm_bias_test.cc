#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/product_cases.h"
#include "tests/cpp/test_util.h"

#include "sparse_matmul/check.h"
#include "sparse_matmul/compute/spin_barrier.h"
#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace {

using namespace product_cases;  // NOLINT: the shared cases and model

// A kernel variant and a product case of its block shape.
struct KernelCase {
  const ProductVariant* variant;
  ProductCase shape;
};

void PrintTo(const KernelCase& c, std::ostream* os) {
  *os << c.variant->name << " " << c.shape.name;
}

std::string KernelCaseName(const testing::TestParamInfo<KernelCase>& info) {
  return std::string(info.param.variant->name) + "__" + info.param.shape.name;
}

// Every variant for `block_size` blocks (supported by this processor or not:
// those it lacks are skipped) with every one of `shapes`, cases of that
// block shape.
std::vector<KernelCase> KernelCases(const std::vector<ProductCase>& shapes,
                                    int block_size) {
  std::vector<KernelCase> cases;
  for (const ProductVariant& v : ProductVariants()) {
    if (v.block_size != block_size) continue;
    for (const ProductCase& shape : shapes) cases.push_back({&v, shape});
  }
  return cases;
}

std::vector<KernelCase> AllKernelCases() {
  std::vector<KernelCase> all = KernelCases(VectorCases(), 4);
  const std::vector<KernelCase> scalar = KernelCases(ScalarCases(), 1);
  all.insert(all.end(), scalar.begin(), scalar.end());
  return all;
}

// The inputs of a case with the matrix running the case's kernel.
struct KernelInputs : Inputs {
  explicit KernelInputs(const KernelCase& c) : Inputs(c.shape) {
    matrix.set_product_variant(*c.variant);
  }
};

class FourByFourKernelTest : public testing::TestWithParam<KernelCase> {};

TEST_P(FourByFourKernelTest, MatchesLaneModelBitForBit) {
  SKIP_UNLESS_USABLE(*GetParam().variant);
  SCOPED_TRACE("seed " + std::to_string(GetParam().shape.seed));
  const KernelInputs s(GetParam());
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

INSTANTIATE_TEST_SUITE_P(Shapes, FourByFourKernelTest,
                         testing::ValuesIn(KernelCases(VectorCases(), 4)),
                         KernelCaseName);

// The 1 x 1 kernels against a dense double-precision product with the
// quarter-bias convention, up to the rounding of the fused chain, and bit
// for bit against their scalar model.
class OneByOneKernelTest : public testing::TestWithParam<KernelCase> {};

TEST_P(OneByOneKernelTest, MatchesScalarModelBitForBit) {
  SKIP_UNLESS_USABLE(*GetParam().variant);
  SCOPED_TRACE("seed " + std::to_string(GetParam().shape.seed));
  KernelInputs s(GetParam());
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
      ASSERT_PRED2(SameFloat, out[r], model[r])
          << "relu " << relu << ", row " << r;
    }
  }
}

TEST_P(OneByOneKernelTest, MatchesDenseProduct) {
  SKIP_UNLESS_USABLE(*GetParam().variant);
  SCOPED_TRACE("seed " + std::to_string(GetParam().shape.seed));
  const KernelInputs s(GetParam());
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

INSTANTIATE_TEST_SUITE_P(Shapes, OneByOneKernelTest,
                         testing::ValuesIn(KernelCases(ScalarCases(), 1)),
                         KernelCaseName);

// Re-partitioned for 2, 3 and 4 threads, each on its own thread with one
// shared barrier, the threads together write what one thread writes: every
// share (and its own row order) starts and ends where it should.
class ThreadsTest : public testing::TestWithParam<KernelCase> {};

TEST_P(ThreadsTest, ThreadsTogetherMatchOneThread) {
  SKIP_UNLESS_USABLE(*GetParam().variant);
  SCOPED_TRACE("seed " + std::to_string(GetParam().shape.seed));
  KernelInputs s(GetParam());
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

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadsTest,
                         testing::ValuesIn(AllKernelCases()),
                         KernelCaseName);

// The matrix runs the fastest variant of its block shape this processor
// offers, and takes another only for its block shape and if this processor
// runs it.
TEST(VariantChoiceTest, FastestUsableOfTheBlockShape) {
  for (const ProductCase& shape : {VectorCases()[0], ScalarCases()[0]}) {
    const Inputs s(shape);
    const int block = s.matrix.block_width();
    EXPECT_EQ(&s.matrix.product_variant(),
              FastestVariant(ProductVariants(), block, MatmulBase()));
    EXPECT_EQ(&s.matrix.batch_product_variant(),
              FastestVariant(BatchProductVariants(), block, MatmulBase()));
  }
}

TEST(VariantChoiceTest, RefusesAnotherBlockShapeOrMissingInstructions) {
  Inputs s(VectorCases()[0]);
  try {
    s.matrix.set_product_variant(
        *FindVariant(ProductVariants(), "1x1_scalar"));
    FAIL() << "a 1 x 1 kernel was taken for 4 x 4 blocks";
  } catch (const CheckError& e) {
    EXPECT_STREQ(e.what(),
                 "Check failed: variant.block_size == block_width_ the kernel "
                 "1x1_scalar is for 1 x 1 blocks, the matrix has 4 x 4");
  }
  const ProductVariant& avx512 =
      *FindVariant(ProductVariants(), "4x4_avx512_four_rows");
  if (Usable(avx512)) {
    s.matrix.set_product_variant(avx512);
    EXPECT_EQ(&s.matrix.product_variant(), &avx512);
  } else {
    EXPECT_THROW(s.matrix.set_product_variant(avx512), CheckError);
  }
}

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

class ReluTest : public testing::TestWithParam<
                     std::tuple<const ProductVariant*, ReluCase>> {};

TEST_P(ReluTest, NegativeNaNAndMinusZero) {
  const ProductVariant& variant = *std::get<0>(GetParam());
  const ReluCase& c = std::get<1>(GetParam());
  SKIP_UNLESS_USABLE(variant);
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
  Matrix m(MaskedSparseMatrix<float>(8, c.cols, mask.data(), values.data()));
  ASSERT_EQ(m.block_width(), c.block_size);
  m.set_product_variant(variant);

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

std::vector<ReluCase> ReluCases() {
  return {ReluCase{"vector", 4, 4,
                 BitsOf({-4, std::nanf(""), -0.f, 1, -10, 11, -1, 0.5f}),
                 {kPlusZero, kPlusZero, kPlusZero, Bits(1), kPlusZero,
                  Bits(11), kPlusZero, Bits(0.5f)}},
        ReluCase{"scalar", 5, 1,
                 BitsOf({-4, std::nanf(""), -0.f, 1, -10, 11, -1, 0.5f}),
                 {kPlusZero, kNaN, kMinusZero, Bits(1), kPlusZero, Bits(11),
                  kPlusZero, Bits(0.5f)}}};
}

// Every variant with the case of its block shape.
std::vector<ReluTest::ParamType> ReluParams() {
  std::vector<ReluTest::ParamType> params;
  for (const ProductVariant& v : ProductVariants()) {
    for (const ReluCase& c : ReluCases()) {
      if (c.block_size == v.block_size) params.emplace_back(&v, c);
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReluTest, testing::ValuesIn(ReluParams()),
    [](const testing::TestParamInfo<ReluTest::ParamType>& info) {
      return std::string(std::get<0>(info.param)->name) + "__" +
             std::get<1>(info.param).name;
    });

// Cases for the tests below that just need one matrix of each block shape.
std::vector<ProductCase> OneOfEach() {
  return {VectorCases()[2], ScalarCases()[2]};
}

class OneOfEachTest : public testing::TestWithParam<ProductCase> {};

// An output longer than rows() keeps its entries past rows().
TEST_P(OneOfEachTest, LongerOutputIsUntouchedPastRows) {
  const Inputs s(GetParam());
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
