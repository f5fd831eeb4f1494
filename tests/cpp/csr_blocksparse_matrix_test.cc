#include "sparse_matmul/layers/csr_blocksparse_matrix.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/test_util.h"

#include "sparse_matmul/check.h"
#include "sparse_matmul/compute/thread_bounds.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace {

using Matrix = CsrBlockSparseMatrix<float, float, short>;

using test_util::ToVector;

// A mask and values for the constructor from arrays. Every value is
// distinct and exact, masked-out ones included, so a value read from the
// wrong place shows.
struct Layout {
  int rows;
  int cols;
  std::vector<int> mask;
  std::vector<float> values;

  MaskedSparseMatrix<float> Masked() const {
    return MaskedSparseMatrix<float>(rows, cols, mask.data(), values.data());
  }
};

float ValueAt(int r, int c) { return static_cast<float>(r * 100 + c + 1); }

Layout Empty(int rows, int cols) {
  Layout l{rows, cols, {}, {}};
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      l.mask.push_back(0);
      l.values.push_back(ValueAt(r, c));
    }
  }
  return l;
}

// Mask 1 on the given 4 x 4 tiles (block row, block column), clipped to the
// matrix.
Layout Tiles(int rows, int cols,
             const std::vector<std::pair<int, int>>& tiles) {
  Layout l = Empty(rows, cols);
  for (const auto& [i, j] : tiles) {
    for (int r = 4 * i; r < 4 * i + 4 && r < rows; ++r) {
      for (int c = 4 * j; c < 4 * j + 4; ++c) l.mask[r * cols + c] = 1;
    }
  }
  return l;
}

// The 16 values of tile (i, j), row by row; 0 for rows past the matrix.
std::vector<float> TileValues(const Layout& l, int i, int j) {
  std::vector<float> v;
  for (int r = 4 * i; r < 4 * i + 4; ++r) {
    for (int c = 4 * j; c < 4 * j + 4; ++c) {
      v.push_back(r < l.rows ? l.values[r * l.cols + c] : 0.f);
    }
  }
  return v;
}

std::vector<float> Concat(const std::vector<std::vector<float>>& parts) {
  std::vector<float> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct ConstructionCase {
  const char* name;
  Layout layout;
  int block_size;
  int rows;
  int block_rows;
  int block_cols;
  std::vector<float> weights;
  std::vector<short> col_deltas;
  std::vector<int> nnz_per_row;
  std::vector<short> col_indices;
};

ConstructionCase OneBlock() {
  Layout l = Tiles(8, 8, {{0, 1}});
  return {"OneBlock8x8", l, 4, 8, 2, 2,
          {5, 6, 7, 8, 105, 106, 107, 108, 205, 206, 207, 208, 305, 306, 307,
           308},
          {16, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0, 0}};
}

ConstructionCase NegativeStep() {
  Layout l = Tiles(8, 24, {{0, 2}, {0, 5}, {1, 1}});
  return {"NegativeStep8x24", l, 4, 8, 2, 6,
          Concat({TileValues(l, 0, 2), TileValues(l, 0, 5),
                  TileValues(l, 1, 1)}),
          {32, 48, -64, 0, 0}, {2, 1, 1, 1}, {2, 5, 1, 0, 0, 0, 0}};
}

// 10 columns are not whole 4 x 4 tiles. Row 0 holds two values and is
// filled up to 8 from the left with zeros (the masked-out 9.0 at column 0 is
// not taken); row 1 is empty and stays so.
ConstructionCase FillUp() {
  Layout l = Empty(2, 10);
  l.values[0] = 9.0f;
  l.mask[3] = 1;
  l.values[3] = 1.5f;
  l.mask[7] = 1;
  l.values[7] = 2.5f;
  return {"FillUp2x10", l, 1, 2, 2, 10,
          {0, 0, 0, 1.5f, 0, 0, 0, 2.5f},
          {0, 4, 4, 4, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
          {8, 0, 0, 0},
          {0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
}

// All ones but (0, 5): not 4 x 4-uniform, so 1 x 1 blocks, and row 0's gap
// is filled back in with 0.
ConstructionCase NearFull() {
  Layout l = Empty(8, 8);
  for (int& m : l.mask) m = 1;
  l.mask[5] = 0;
  ConstructionCase c{"NearFull8x8", l, 1, 8, 8, 8, l.values, {}, {}, {}};
  c.weights[5] = 0.f;
  for (int r = 0; r < 8; ++r) {
    c.col_deltas.push_back(r == 0 ? 0 : -28);
    for (int j = 1; j < 8; ++j) c.col_deltas.push_back(4);
    c.nnz_per_row.push_back(8);
    for (short j = 0; j < 8; ++j) c.col_indices.push_back(j);
  }
  c.col_deltas.resize(64 + 9, 0);
  c.nnz_per_row.resize(10, 8);
  c.col_indices.resize(73 + 8, 0);
  return c;
}

// A 4 x 4-uniform mask decides the block shape; zero values inside stored
// blocks are stored like any other.
ConstructionCase ZerosInsideBlocks() {
  Layout l = Tiles(8, 8, {{0, 0}, {1, 1}});
  for (int k = 0; k < 64; ++k) {
    if (k % 3 == 0) l.values[k] = 0.f;
  }
  return {"ZerosInsideBlocks", l, 4, 8, 2, 2,
          Concat({TileValues(l, 0, 0), TileValues(l, 1, 1)}),
          {0, 16, 0, 0}, {1, 1, 1, 1}, {0, 1, 0, 0, 0, 0}};
}

// 10 rows: the last block row covers rows 8 and 9 only; its stored block
// holds 0.0 in its rows 2 and 3.
ConstructionCase PartialLastBlockRow() {
  Layout l = Tiles(10, 8, {{0, 1}, {2, 0}});
  ConstructionCase c{"PartialLastBlockRow10x8", l, 4, 12, 3, 2,
                     Concat({TileValues(l, 0, 1), TileValues(l, 2, 0)}),
                     {16, -16, 0, 0}, {1, 0, 1, 1, 1},
                     {1, 0, 0, 0, 0, 0, 0}};
  return c;
}

// A tile that differs only in its last row is not uniform either: 1 x 1
// blocks, every row filled up to 8 from the left.
ConstructionCase RaggedLastTileRow() {
  Layout l = Tiles(4, 8, {{0, 0}});
  l.mask[3 * 8 + 2] = 0;
  ConstructionCase c{"RaggedLastTileRow", l, 1, 4, 4, 8,
                     {1, 2, 3, 4, 0, 0, 0, 0,          //
                      101, 102, 103, 104, 0, 0, 0, 0,  //
                      201, 202, 203, 204, 0, 0, 0, 0,  //
                      301, 302, 0, 304, 0, 0, 0, 0},
                     {}, {8, 8, 8, 8, 8, 8}, {}};
  for (int r = 0; r < 4; ++r) {
    c.col_deltas.push_back(r == 0 ? 0 : -28);
    for (int j = 1; j < 8; ++j) c.col_deltas.push_back(4);
    for (short j = 0; j < 8; ++j) c.col_indices.push_back(j);
  }
  c.col_deltas.resize(32 + 9, 0);
  c.col_indices.resize(41 + 4, 0);
  return c;
}

// A tile of mask 2 is uniform but not stored.
ConstructionCase TileOfTwos() {
  Layout l = Tiles(8, 8, {{0, 0}, {1, 1}});
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) l.mask[r * 8 + c] = 2;
  }
  return {"TileOfTwos", l, 4, 8, 2, 2, TileValues(l, 1, 1), {16, 0, 0},
          {0, 1, 1, 1}, {1, 0, 0, 0, 0}};
}

// No block rows: the two repeats of the last count are 0.
ConstructionCase NoRows() {
  return {"NoRows0x8", Empty(0, 8), 4, 0, 0, 2, {}, {0, 0}, {0, 0}, {0, 0}};
}

// A mask entry of 2 counts toward the row's sum (3, so 5 blocks are added)
// but is neither stored nor filled in.
ConstructionCase MaskEntryTwo() {
  Layout l = Empty(1, 10);
  l.mask[0] = 2;
  l.mask[1] = 1;
  return {"MaskEntryTwo", l, 1, 1, 1, 10,
          {2, 0, 0, 0, 0, 0},
          {4, 4, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
          {6, 6, 6},
          {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
}

void PrintTo(const ConstructionCase& c, std::ostream* os) { *os << c.name; }

class ConstructionTest : public testing::TestWithParam<ConstructionCase> {};

TEST_P(ConstructionTest, StoresBlocksStepsCountsAndColumns) {
  const ConstructionCase& c = GetParam();
  const MaskedSparseMatrix<float> masked = c.layout.Masked();
  const Matrix m(masked);

  EXPECT_EQ(m.block_width(), c.block_size);
  EXPECT_EQ(m.block_height(), c.block_size);
  EXPECT_EQ(m.nnz_multiple(), c.block_size == 4 ? 1 : 8);
  EXPECT_EQ(m.rows(), c.rows);
  EXPECT_EQ(m.cols(), c.layout.cols);
  EXPECT_EQ(m.block_rows(), c.block_rows);
  EXPECT_EQ(m.block_cols(), c.block_cols);
  EXPECT_EQ(m.num_threads(), 1);
  EXPECT_EQ(ToVector(m.weights()), c.weights);
  EXPECT_EQ(ToVector(m.col_deltas()), c.col_deltas);
  EXPECT_EQ(ToVector(m.nnz_per_row()), c.nnz_per_row);
  EXPECT_EQ(ToVector(m.col_indices()), c.col_indices);

  // Every array starts on a cache line.
  for (const void* p : {static_cast<const void*>(m.weights().data()),
                        static_cast<const void*>(m.col_deltas().data()),
                        static_cast<const void*>(m.nnz_per_row().data()),
                        static_cast<const void*>(m.col_indices().data())}) {
    if (p != nullptr) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    }
  }

  // The masked matrix itself is not filled up.
  EXPECT_EQ(masked.mask(), c.layout.mask);
  EXPECT_EQ(masked.values(), c.layout.values);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ConstructionTest,
    testing::Values(OneBlock(), NegativeStep(), FillUp(), NearFull(),
                    RaggedLastTileRow(), ZerosInsideBlocks(),
                    PartialLastBlockRow(), NoRows(), MaskEntryTwo(),
                    TileOfTwos()),
    [](const testing::TestParamInfo<ConstructionCase>& info) {
      return std::string(info.param.name);
    });

TEST(DefaultMatrixTest, HoldsNothing) {
  const Matrix m;
  EXPECT_EQ(m.rows(), 0);
  EXPECT_EQ(m.cols(), 0);
  EXPECT_EQ(m.block_rows(), 0);
  EXPECT_EQ(m.block_width(), 0);
  EXPECT_EQ(m.num_threads(), 0);
  EXPECT_EQ(m.weights().rows(), 0u);
  EXPECT_EQ(m.col_deltas().rows(), 0u);
  EXPECT_EQ(m.nnz_per_row().rows(), 0u);
  EXPECT_EQ(m.col_indices().rows(), 0u);
  EXPECT_TRUE(m.thread_bounds().row_starts().empty());
}

// The product of a matrix, with bias 1 and rhs 1, 2, 3, ...
std::vector<float> ProductOf(const Matrix& m) {
  std::vector<float> rhs(static_cast<std::size_t>(m.cols()));
  for (std::size_t c = 0; c < rhs.size(); ++c) {
    rhs[c] = static_cast<float>(c + 1);
  }
  const CacheAlignedVector<float> bias(
      std::vector<float>(static_cast<std::size_t>(m.rows()), 1.f));
  CacheAlignedVector<float> out(static_cast<std::uint64_t>(m.rows()));
  m.SpMM_bias(CacheAlignedVector<float>(rhs), bias, &out);
  return ToVector(out);
}

// Moving leaves the source with empty arrays and split vectors; the
// destination, default or built, answers as the source did.
TEST(MoveTest, DestinationTakesOverTheMatrix) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    GTEST_SKIP() << "the 4 x 4 path needs AVX2 and FMA, which this processor "
                    "lacks";
  }
  for (const Layout& layout :
       {NegativeStep().layout, FillUp().layout, PartialLastBlockRow().layout}) {
    Matrix source(layout.Masked());
    const std::vector<float> product = ProductOf(source);
    const std::vector<short> deltas = ToVector(source.col_deltas());
    const std::vector<int> row_starts = source.thread_bounds().row_starts();

    Matrix fresh;
    Matrix built(Tiles(8, 8, {{0, 1}}).Masked());
    for (Matrix* destination : {&fresh, &built}) {
      Matrix moved(layout.Masked());
      *destination = std::move(moved);
      EXPECT_EQ(moved.weights().rows(), 0u);
      EXPECT_EQ(moved.col_deltas().rows(), 0u);
      EXPECT_EQ(moved.nnz_per_row().rows(), 0u);
      EXPECT_EQ(moved.col_indices().rows(), 0u);
      EXPECT_TRUE(moved.thread_bounds().row_starts().empty());
      EXPECT_EQ(moved.num_threads(), 0);
      EXPECT_THROW(ProductOf(moved), CheckError);
      EXPECT_EQ(destination->rows(), source.rows());
      EXPECT_EQ(destination->cols(), source.cols());
      EXPECT_EQ(destination->block_width(), source.block_width());
      EXPECT_EQ(destination->num_threads(), 1);
      EXPECT_EQ(ToVector(destination->col_deltas()), deltas);
      EXPECT_EQ(destination->thread_bounds().row_starts(), row_starts);
      EXPECT_EQ(ProductOf(*destination), product);
    }
  }
}

// Column steps and block columns must fit 16 bits. Steps count from column
// 0 for the first block; the largest accepted step is 32764 bytes (2047 4 x 4
// block columns).
struct StepCase {
  const char* name;
  Layout layout;
  const char* error;  // nullptr: accepted
  std::vector<short> first_deltas;
};

const char kStep32768[] =
    "Check failed: diff < std::numeric_limits<DeltaType>::max() delta between "
    "column indices in bytes 32768 exceeded the maximum size of the DeltaType "
    "32767";

// One block row with 1 x 1 values at the given columns (the row is filled up
// from the left to a multiple of 8).
Layout Values(int cols, const std::vector<int>& columns) {
  Layout l = Empty(1, cols);
  for (const int c : columns) l.mask[c] = 1;
  return l;
}

std::vector<StepCase> StepCases() {
  return {
      {"FirstBlockAt2047", Tiles(4, 4 * 2048, {{0, 2047}}), nullptr, {32752}},
      {"FirstBlockAt2048", Tiles(4, 4 * 2049, {{0, 2048}}), kStep32768, {}},
      {"Blocks2047Apart", Tiles(4, 4 * 2049, {{0, 1}, {0, 2048}}), nullptr,
       {16, 32752}},
      {"Blocks2048Apart", Tiles(4, 4 * 2050, {{0, 1}, {0, 2049}}), kStep32768,
       {}},
      {"StepBelowMinimum",
       Tiles(8, 4 * 4001, {{0, 0}, {0, 2000}, {0, 4000}, {1, 0}}),
       "Check failed: diff >= std::numeric_limits<DeltaType>::min() delta "
       "between column indices in bytes -64000 is below the minimum of the "
       "DeltaType -32768",
       {}},
      {"StepOfMinimum",
       Tiles(8, 4 * 4001, {{0, 0}, {0, 2000}, {0, 2048}, {1, 0}}), nullptr,
       {0, 32000, 768, -32768}},
      {"ColumnAbove32767",
       Values(32769, {0, 8000, 16000, 24000, 32000, 32767, 32768}),
       "Check failed: column <= std::numeric_limits<DeltaType>::max() block "
       "column 32768 exceeded the maximum size of the DeltaType 32767",
       {}},
      {"ColumnOf32767", Values(32769, {0, 8000, 16000, 24000, 32000, 32767}),
       nullptr, {0, 4, 4, 31992, 32000, 32000}},
  };
}

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class ColumnStepTest : public testing::TestWithParam<StepCase> {};

TEST_P(ColumnStepTest, AcceptsOrRejectsTheMatrix) {
  const StepCase& c = GetParam();
  const MaskedSparseMatrix<float> masked = c.layout.Masked();
  if (c.error == nullptr) {
    const Matrix m(masked);
    const std::vector<short> deltas = ToVector(m.col_deltas());
    ASSERT_GE(deltas.size(), c.first_deltas.size());
    EXPECT_EQ(std::vector<short>(deltas.begin(),
                                 deltas.begin() + c.first_deltas.size()),
              c.first_deltas);
    return;
  }
  try {
    const Matrix m(masked);
    FAIL() << "the matrix was built";
  } catch (const CheckError& e) {
    EXPECT_STREQ(e.what(), c.error);
  }

  // Assigning the failed construction leaves the destination as it was.
  Matrix destination(Tiles(8, 8, {{0, 1}}).Masked());
  EXPECT_THROW(destination = Matrix(masked), CheckError);
  EXPECT_EQ(destination.cols(), 8);
  EXPECT_EQ(ToVector(destination.col_deltas()),
            (std::vector<short>{16, 0, 0}));
  EXPECT_EQ(destination.thread_bounds().row_starts(),
            (std::vector<int>{0, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ColumnStepTest, testing::ValuesIn(StepCases()),
    [](const testing::TestParamInfo<StepCase>& info) {
      return std::string(info.param.name);
    });

// The one-thread partition and re-partitioning. The work unit is 4 block rows
// for 4 x 4 blocks and 16 for 1 x 1 blocks; a two-thread split tells it apart
// from other unit sizes.
struct PartitionCase {
  const char* name;
  Layout layout;
  int block_size;
  int unit_rows;
};

// Block row i holds counts[i] 4 x 4 blocks from block column 0.
Layout TilesPerRow(int cols, const std::vector<int>& counts) {
  std::vector<std::pair<int, int>> tiles;
  for (int i = 0; i < static_cast<int>(counts.size()); ++i) {
    for (int j = 0; j < counts[i]; ++j) tiles.push_back({i, j});
  }
  return Tiles(4 * static_cast<int>(counts.size()), cols, tiles);
}

// 40 rows of 1 x 1 values: rows 0-15 hold 8 values each, the rest none.
Layout SixteenFullRows() {
  Layout l = Empty(40, 10);
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 8; ++c) l.mask[r * 10 + c] = 1;
  }
  return l;
}

void PrintTo(const PartitionCase& c, std::ostream* os) { *os << c.name; }

class PartitionTest : public testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTest, PreparesWithTheUnitOfOneCacheLine) {
  const PartitionCase& c = GetParam();
  Matrix m(c.layout.Masked());
  ASSERT_EQ(m.block_width(), c.block_size);
  const int* counts = m.nnz_per_row().data();
  int blocks = 0;
  for (int i = 0; i < m.block_rows(); ++i) blocks += counts[i];
  const int block_values = c.block_size * c.block_size;

  const ThreadBounds& one = m.thread_bounds();
  EXPECT_EQ(m.num_threads(), 1);
  EXPECT_EQ(one.block_width(), c.block_size);
  EXPECT_EQ(one.block_height(), c.block_size);
  EXPECT_EQ(one.row_starts(), (std::vector<int>{0, m.block_rows()}));
  EXPECT_EQ(one.weight_starts(), (std::vector<int>{0, blocks * block_values}));
  EXPECT_EQ(one.nnz_starts(), (std::vector<int>{0, blocks}));
  EXPECT_EQ(one.bias_starts(), (std::vector<int>{0, m.rows()}));

  for (const int num_threads : {2, 3}) {
    SCOPED_TRACE(num_threads);
    m.PrepareForThreads(num_threads);
    ThreadBounds expected;
    expected.PrepareForThreads(c.block_size, c.block_size, num_threads,
                               c.unit_rows, m.block_rows(), counts);
    ThreadBounds unit_one;
    unit_one.PrepareForThreads(c.block_size, c.block_size, num_threads, 1,
                               m.block_rows(), counts);
    EXPECT_EQ(m.num_threads(), num_threads);
    EXPECT_EQ(m.thread_bounds().row_starts(), expected.row_starts());
    EXPECT_EQ(m.thread_bounds().weight_starts(), expected.weight_starts());
    EXPECT_EQ(m.thread_bounds().nnz_starts(), expected.nnz_starts());
    EXPECT_EQ(m.thread_bounds().bias_starts(), expected.bias_starts());
    EXPECT_NE(m.thread_bounds().row_starts(), unit_one.row_starts())
        << "the case does not tell the unit size apart";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Units, PartitionTest,
    testing::Values(
        PartitionCase{"FourByFour",
                      TilesPerRow(32, {3, 0, 1, 2, 5, 5, 0, 0, 1, 1}), 4, 4},
        PartitionCase{"OneByOne", SixteenFullRows(), 1, 16}),
    [](const testing::TestParamInfo<PartitionCase>& info) {
      return std::string(info.param.name);
    });

// The worked split: 10 block rows, 4 x 4 blocks, two threads.
TEST(TwoThreadSplitTest, TenBlockRows) {
  Matrix m(TilesPerRow(32, {3, 0, 1, 2, 5, 5, 0, 0, 1, 1}).Masked());
  m.PrepareForThreads(2);
  EXPECT_EQ(m.thread_bounds().row_starts(), (std::vector<int>{0, 8, 10}));
  EXPECT_EQ(m.thread_bounds().weight_starts(), (std::vector<int>{0, 256, 288}));
  EXPECT_EQ(m.thread_bounds().nnz_starts(), (std::vector<int>{0, 16, 18}));
  EXPECT_EQ(m.thread_bounds().bias_starts(), (std::vector<int>{0, 32, 40}));
}

// Each share's block rows by non-increasing stored-block count, equal counts
// in row order, for the four-row kernels; and every block row's first block.
TEST(TwoThreadSplitTest, RowOrderGroupsEachShareByCount) {
  Matrix m(TilesPerRow(32, {3, 0, 1, 2, 5, 5, 0, 0, 1, 1}).Masked());
  EXPECT_EQ(m.block_starts(),
            (std::vector<int>{0, 3, 3, 4, 6, 11, 16, 16, 16, 17, 18}));
  EXPECT_EQ(m.row_order(), (std::vector<int>{4, 5, 0, 3, 2, 8, 9, 1, 6, 7}));
  m.PrepareForThreads(2);
  EXPECT_EQ(m.row_order(), (std::vector<int>{4, 5, 0, 3, 2, 1, 6, 7, 8, 9}));
}

TEST(PartitionDeathTest, NoThreadsIsFatal) {
  Matrix m(Tiles(8, 8, {{0, 1}}).Masked());
  EXPECT_DEATH(m.PrepareForThreads(0), "num_threads > 0");
}

}  // namespace
}  // namespace csrblocksparse
