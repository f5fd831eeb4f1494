/*
 * Replays the random draws behind a MaskedSparseMatrix and checks the mask and values it builds
 * from them. Blocks are decided in row-major order with one draw each, and a retained block then
 * takes one draw per element before the next decision, so the replay must advance in exact step
 * with init. A pass that retains nothing is followed by another. The other tests cover constant
 * fill, the size checks, sparsities that no draw can exceed, and matrices copied from given
 * arrays, where the sparsity is measured instead of requested.
 */
#include "sparse_matmul/layers/masked_sparse_matrix.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/test_util.h"

#include "sparse_matmul/check.h"

namespace csrblocksparse {

// Every member compiles for the element type in use.
template class MaskedSparseMatrix<float>;

namespace {

using test_util::Bits;

// The draws init makes, replayed from a fresh MT19937 seeded with 0.
class Draws {
 public:
  // Scales a 32-bit output to [0, 1).
  float Next() {
    const float u = static_cast<float>(gen_()) * 0x1p-32f;
    // Rounding to float can reach 1: the output 4294967295 becomes 2^32, and the scaled value is
    // exactly 1. It is replaced by the largest float below 1, which is therefore the largest
    // possible draw.
    return u < 1.f ? u : 0x1.fffffep-1f;
  }

 private:
  std::mt19937 gen_{0};
};

// One block decision of init, in draw order. `draw` is the expected decision
// draw (NaN when not pinned).
struct Decision {
  int block_row;
  int block_col;
  // True when the block's draw is strictly greater than the sparsity; a draw equal to it drops the
  // block.
  bool retained;
  float draw;
};

struct InitCase {
  std::string name;
  float sparsity;
  int passes_without_retention;  // whole passes before `last_pass`
  // Must list all four blocks in row-major order, dropped ones too, since each of them uses up a
  // draw.
  std::vector<Decision> last_pass;
  // First row of the first retained block, when pinned.
  std::vector<float> first_values;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of its raw bytes.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

// 8 x 8 matrices of 4 x 4 blocks, followed draw by draw.
class InitExampleTest : public testing::TestWithParam<InitCase> {};

TEST_P(InitExampleTest, FollowsTheDrawSequence) {
  const InitCase& c = GetParam();
  constexpr int kSize = 8;
  constexpr int kBlock = 4;
  const MaskedSparseMatrix<float> m(kSize, kSize, c.sparsity, kBlock, kBlock);
  // The sizes are asserted because the loops below index both vectors up to 63.
  ASSERT_EQ(m.mask().size(), 64u);
  ASSERT_EQ(m.values().size(), 64u);
  EXPECT_EQ(m.sparsity(), c.sparsity);

  Draws draws;
  // A pass without retention uses exactly four draws, one per block. Four such passes put the
  // first decision of last_pass at the 17th draw.
  for (int pass = 0; pass < c.passes_without_retention; ++pass) {
    for (int b = 0; b < 4; ++b) {
      EXPECT_LE(draws.Next(), c.sparsity) << "pass " << pass << ", block " << b;
    }
  }
  std::vector<int> expected_mask(64, 0);
  bool first_block = true;
  for (const Decision& d : c.last_pass) {
    const float u = draws.Next();
    const std::string where = "block (" + std::to_string(d.block_row) + "," +
                              std::to_string(d.block_col) + ")";
    if (!std::isnan(d.draw)) {
      EXPECT_EQ(u, d.draw) << where;
    }
    // Stops the test at once: after a wrong decision the replay would be out of step, and every
    // later comparison would be meaningless.
    ASSERT_EQ(u > c.sparsity, d.retained) << where << ", draw " << u;
    // A dropped block draws no values, so the next draw is already the next block's decision.
    if (!d.retained) continue;
    for (int r = d.block_row * kBlock; r < (d.block_row + 1) * kBlock; ++r) {
      for (int col = d.block_col * kBlock; col < (d.block_col + 1) * kBlock;
           ++col) {
        const int k = r * kSize + col;
        expected_mask[k] = 1;
        // Maps [0, 1) to [-1, 1). A draw of about 0.71518934 gives 0.43037868, the first value
        // pinned for sparsity_0_55.
        const float value = std::fma(draws.Next(), 2.f, -1.f);
        EXPECT_EQ(Bits(m.values()[k]), Bits(value))
            << where << ", row " << r << ", column " << col;
        if (first_block && r == d.block_row * kBlock) {
          const int i = col - d.block_col * kBlock;
          // An empty or short first_values leaves the remaining columns unpinned.
          if (i < static_cast<int>(c.first_values.size())) {
            EXPECT_FLOAT_EQ(m.values()[k], c.first_values[i])
                << where << ", column " << col;
          }
        }
      }
    }
    // Dropped blocks skip this line through the continue above. In sparsity_0_55 block (0,0) is
    // dropped, so (0,1) still counts as the first.
    first_block = false;
  }
  // Sweeps the whole mask, so ones outside the retained blocks are caught as well. Values in
  // dropped blocks are not checked.
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(m.mask()[k], expected_mask[k])
        << "row " << k / kSize << ", column " << k % kSize;
  }
}

// Serves as the "not pinned" mark for draws, and as the NaN sparsity in NoBlockTest.
constexpr float kUnpinned = std::numeric_limits<float>::quiet_NaN();

// In sparsity_0_55 only the second draw, 0.59284461, exceeds 0.55. The 16 values of that block lie
// between it and the decision for (1,0).
INSTANTIATE_TEST_SUITE_P(
    Examples, InitExampleTest,
    testing::Values(
        InitCase{"sparsity_0_55",
                 0.55f,
                 0,
                 {{0, 0, false, 0.54881352f},
                  {0, 1, true, 0.59284461f},
                  {1, 0, false, 0.38344151f},
                  {1, 1, false, 0.47766513f}},
                 {0.43037868f, 0.68853152f, 0.20552671f, 0.71589124f}},
        InitCase{"sparsity_0_9",
                 0.9f,
                 4,
                 {{0, 0, true, 0.96366274f},
                  {0, 1, false, 0.36824155f},
                  {1, 0, false, 0.83261985f},
                  {1, 1, true, 0.95715517f}},
                 {}},
        InitCase{"sparsity_0_keeps_every_block",
                 0.f,
                 0,
                 {{0, 0, true, kUnpinned},
                  {0, 1, true, kUnpinned},
                  {1, 0, true, kUnpinned},
                  {1, 1, true, kUnpinned}},
                 {}}),
    [](const testing::TestParamInfo<InitCase>& info) {
      return info.param.name;
    });

TEST(MaskedSparseMatrixTest, SameArgumentsGiveTheSameMatrix) {
  const MaskedSparseMatrix<float> a(16, 32, 0.9f, 4, 4, 0.f, true);
  MaskedSparseMatrix<float> b(16, 32, 0.9f, 4, 4, 0.f, true);
  EXPECT_EQ(a.mask(), b.mask());
  EXPECT_EQ(a.values(), b.values());
  // init restarts the generator on every call.
  b.init(0.9f, 4, 4, 0.f, true);
  EXPECT_EQ(a.mask(), b.mask());
  EXPECT_EQ(a.values(), b.values());
}

TEST(MaskedSparseMatrixTest, NotRandomGivesTheConstant) {
  constexpr float kConstant = 0.375f;
  // With the last argument false, retained elements take kConstant instead of a draw. 0.375 is
  // exact in binary, so equality is a fair test.
  const MaskedSparseMatrix<float> m(16, 16, 0.5f, 4, 2, kConstant, false);
  int retained = 0;
  for (std::size_t k = 0; k < m.mask().size(); ++k) {
    if (m.mask()[k] == 0) continue;
    ++retained;
    EXPECT_EQ(m.values()[k], kConstant)
        << "row " << k / 16 << ", column " << k % 16;
  }
  // Without this, an all-zero mask would pass the loop without a single comparison.
  EXPECT_GT(retained, 0);
  EXPECT_EQ(retained % 8, 0) << "not whole 4 x 2 blocks";
}

struct CheckCase {
  std::string name;
  int rows, cols, block_height, block_width;
  std::string message;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class SizeCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(SizeCheckTest, Throws) {
  const CheckCase& c = GetParam();
  try {
    // The constructor itself must throw, and the message must carry both operands: 6 rows in
    // blocks of 4 leave "2 vs. 0".
    MaskedSparseMatrix<float> m(c.rows, c.cols, 0.5f, c.block_height,
                                c.block_width);
    FAIL() << "no CheckError";
  } catch (const CheckError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// Order matters in these checks. The zero height has to be caught before the remainder is taken,
// as 8 % 0 is undefined, and -4 % 4 is 0, so negative rows would get past the divisibility check
// alone.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SizeCheckTest,
    testing::Values(
        CheckCase{"rows_not_whole_blocks", 6, 8, 4, 4,
                  "Check failed: rows % block_height == 0 (2 vs. 0)"},
        CheckCase{"cols_not_whole_blocks", 8, 6, 4, 4,
                  "Check failed: cols % block_width == 0 (2 vs. 0)"},
        CheckCase{"both_checked_in_order", 6, 6, 4, 4,
                  "Check failed: rows % block_height == 0 (2 vs. 0)"},
        CheckCase{"zero_block_height", 8, 8, 0, 4,
                  "Check failed: block_height > 0 (0 vs. 0)"},
        CheckCase{"negative_rows", -4, 8, 4, 4,
                  "Check failed: rows >= 0 (-4 vs. 0)"}),
    [](const testing::TestParamInfo<CheckCase>& info) {
      return info.param.name;
    });

// No block can ever be retained: init returns with the whole mask at 0.
struct NoBlockCase {
  std::string name;
  int rows, cols;
  float sparsity;
};

void PrintTo(const NoBlockCase& c, std::ostream* os) { *os << c.name; }

class NoBlockTest : public testing::TestWithParam<NoBlockCase> {};

TEST_P(NoBlockTest, ReturnsWithAnEmptyMask) {
  const NoBlockCase& c = GetParam();
  // Returning at all is part of the test: repeating passes until a block is retained would never
  // end for these cases.
  const MaskedSparseMatrix<float> m(c.rows, c.cols, c.sparsity, 4, 4);
  // The cast comes first so that the product is computed in std::size_t.
  const std::size_t n = static_cast<std::size_t>(c.rows) * c.cols;
  ASSERT_EQ(m.mask().size(), n);
  ASSERT_EQ(m.values().size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(m.mask()[k], 0) << "entry " << k;
  }
}

// Empty sizes have no blocks to decide. For the others no draw is strictly greater than the
// sparsity: the largest draw only equals 0x1.fffffep-1, 1 is above every draw, and a comparison
// with NaN is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoBlockTest,
    testing::Values(NoBlockCase{"empty", 0, 0, 0.5f},
                    NoBlockCase{"no_rows", 0, 8, 0.5f},
                    NoBlockCase{"no_cols", 8, 0, 0.5f},
                    NoBlockCase{"largest_draw", 8, 8, 0x1.fffffep-1f},
                    NoBlockCase{"one", 8, 8, 1.f},
                    NoBlockCase{"nan", 8, 8, kUnpinned}),
    [](const testing::TestParamInfo<NoBlockCase>& info) {
      return info.param.name;
    });

// A 2 x 3 matrix holds no whole 4 x 4 block. Unlike the constructor in SizeCheckTest, init accepts
// the mismatch here and must return without touching the values.
TEST(MaskedSparseMatrixTest, InitOnMatrixSmallerThanABlockReturns) {
  const int mask[] = {0, 0, 0, 0, 0, 0};
  const float values[] = {1.f, 2.f, 3.f, 4.f, 5.f, 6.f};
  MaskedSparseMatrix<float> m(2, 3, mask, values);
  m.init(0.5f, 4, 4, 1.f, true);
  EXPECT_EQ(m.mask(), std::vector<int>(6, 0));
  EXPECT_EQ(m.values(), std::vector<float>(values, values + 6))
      << "existing entries are kept";
}

// One float below the largest draw, blocks can still be retained: only a
// draw of 0x3F7FFFFF (about one in 10^7) exceeds this sparsity, and init keeps
// passing over the 4096 1 x 1 blocks until one comes.
TEST(MaskedSparseMatrixTest, JustBelowTheLargestDrawRetainsABlock) {
  // At about one draw in 10^7 and 4096 draws a pass, a retained block takes some 2,400 passes on
  // average, so init must not give up early.
  const float sparsity = std::nextafter(0x1.fffffep-1f, 0.f);
  const MaskedSparseMatrix<float> m(64, 64, sparsity, 1, 1, 1.f, false);
  int retained = 0;
  // Mask entries are 0 or 1, so their sum is the number of retained elements.
  for (const int v : m.mask()) retained += v;
  EXPECT_GT(retained, 0);
}

struct ArraysCase {
  std::string name;
  int rows, cols;
  std::vector<int> mask;
  float sparsity;
};

void PrintTo(const ArraysCase& c, std::ostream* os) { *os << c.name; }

class FromArraysTest : public testing::TestWithParam<ArraysCase> {};

TEST_P(FromArraysTest, CopiesAndMeasuresSparsity) {
  const ArraysCase& c = GetParam();
  std::vector<float> values(c.mask.size());
  // Gives -1, -0.5, 0, 0.5 and so on, each different, so a misplaced element shows.
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = 0.5f * k - 1.f;
  const MaskedSparseMatrix<float> m(c.rows, c.cols, c.mask.data(),
                                    values.data());
  EXPECT_EQ(m.rows(), c.rows);
  EXPECT_EQ(m.cols(), c.cols);
  EXPECT_EQ(m.mask(), c.mask);
  // Values under a zero in the mask must be copied too, not cleared.
  EXPECT_EQ(m.values(), values);
  // The sparsity is the share of zeros: six of eight entries in "quarter" give 0.75. The expected
  // shares are exact in binary, so they compare equal.
  EXPECT_EQ(m.sparsity(), c.sparsity);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, FromArraysTest,
    testing::Values(ArraysCase{"diagonal", 2, 2, {1, 0, 0, 1}, 0.5f},
                    ArraysCase{"all_ones", 2, 3, {1, 1, 1, 1, 1, 1}, 0.f},
                    ArraysCase{
                        "quarter", 2, 4, {0, 1, 0, 0, 0, 0, 1, 0}, 0.75f},
                    ArraysCase{"all_zeros", 1, 3, {0, 0, 0}, 1.f}),
    [](const testing::TestParamInfo<ArraysCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace csrblocksparse
