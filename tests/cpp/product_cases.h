// The product cases shared by the tests of the single-vector and the batched
// products: masked matrices of both block shapes with their seeds and the
// inputs built from one case; the scalar models are spmm_bias_model.h's.
#ifndef TESTS_CPP_PRODUCT_CASES_H_
#define TESTS_CPP_PRODUCT_CASES_H_

#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/spmm_bias_model.h"
#include "tests/cpp/test_util.h"

#include "sparse_matmul/compute/matmul.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/kernels/product_variants.h"
#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace product_cases {

using Matrix = CsrBlockSparseMatrix<float, float, short>;
using test_util::Bits;
using test_util::ToVector;

// Whether this processor runs `variant`'s kernel.
template <typename Fn>
bool Usable(const KernelVariant<Fn>& variant) {
  static const MatmulBase report;
  return IsaUsable(variant.isa, report);
}

#define SKIP_UNLESS_USABLE(variant)                                \
  do {                                                             \
    if (!::csrblocksparse::product_cases::Usable(variant))         \
      GTEST_SKIP() << "the kernel " << (variant).name << " needs " \
                   << ::csrblocksparse::IsaName((variant).isa)     \
                   << ", which this processor lacks";              \
  } while (0)

// Equal bit for bit; any two NaNs count as equal.
inline bool SameFloat(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b);
}

inline std::vector<float> Uniform(std::size_t n, std::mt19937* gen) {
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(*gen);
  return v;
}

// A mask whose 4 x 4 tiles (i, j) are 1 exactly where keep(i, j), and values
// that differ from each other everywhere, masked-out elements included.
inline MaskedSparseMatrix<float> Tiles(
    int rows, int cols, const std::function<bool(int, int)>& keep,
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
inline MaskedSparseMatrix<float> Elements(
    int rows, int cols, const std::function<bool(int, int)>& keep,
    std::mt19937* gen) {
  std::vector<int> mask(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) mask[r * cols + c] = keep(r, c);
  }
  const std::vector<float> values = Uniform(mask.size(), gen);
  return MaskedSparseMatrix<float>(rows, cols, mask.data(), values.data());
}

inline std::function<bool(int, int)> Random(double density, std::mt19937* gen) {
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

inline void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

inline std::string CaseName(const testing::TestParamInfo<ProductCase>& info) {
  return info.param.name;
}

inline const std::vector<ProductCase>& VectorCases() {
  static const std::vector<ProductCase> cases = {
      {"one_block_8x8", 1,
       [](std::mt19937* g) {
         return Tiles(8, 8, [](int i, int j) { return i == 0 && j == 1; }, g);
       }},
      {"negative_steps_8x24", 2,
       [](std::mt19937* g) {
         return Tiles(
             8, 24,
             [](int i, int j) {
               return (i == 0 && (j == 2 || j == 5)) || (i == 1 && j == 1);
             },
             g);
       }},
      {"empty_block_rows", 3,
       [](std::mt19937* g) {
         return Tiles(
             24, 16,
             [](int i, int j) {
               return (i == 1 && j != 2) || (i == 4 && j == 3);
             },
             g);
       }},
      {"first_blocks_at_column_0", 4,
       [](std::mt19937* g) {
         return Tiles(
             12, 16, [](int i, int j) { return j == 0 || (i == 1 && j == 3); },
             g);
       }},
      {"partial_last_block_row_10x8", 5,
       [](std::mt19937* g) {
         return Tiles(
             10, 8, [](int i, int j) { return (i == 0 && j == 1) || i == 2; },
             g);
       }},
      {"all_blocks_16x32", 6,
       [](std::mt19937* g) {
         return Tiles(16, 32, [](int, int) { return true; }, g);
       }},
      {"widest_steps_8x8192", 7,
       [](std::mt19937* g) {
         return Tiles(
             8, 8192, [](int, int j) { return j == 0 || j == 2047; }, g);
       }},
      {"random_36x64", 8,
       [](std::mt19937* g) { return Tiles(36, 64, Random(0.3, g), g); }},
      {"random_partial_102x48", 9,
       [](std::mt19937* g) { return Tiles(102, 48, Random(0.5, g), g); }},
      // 300 KB of stored values: kernels that prefetch for large shares
      // (product_4x4_avx2_column_pairs.h) do it here, on one thread.
      {"random_1536x512", 10,
       [](std::mt19937* g) { return Tiles(1536, 512, Random(0.1, g), g); }},
      // Block counts that differ from row to row, and 11 block rows: the
      // grouped kernel's groups of four end in every way (all four rows
      // together, pairs, single rows), and the share ends in a pair and a
      // single row.
      {"ragged_counts_44x64", 12,
       [](std::mt19937* g) {
         return Tiles(
             44, 64, [](int i, int j) { return j < (5 * i) % 17; }, g);
       }},
      // Rows of zero, one or two blocks mostly.
      {"random_sparsity_97_132x384", 13,
       [](std::mt19937* g) { return Tiles(132, 384, Random(0.03, g), g); }},
      {"layer_3hxh_512", 11,
       [](std::mt19937*) {
         return MaskedSparseMatrix<float>(1536, 512, 0.9f, 4, 4);
       }},
  };
  return cases;
}

inline const std::vector<ProductCase>& ScalarCases() {
  static const std::vector<ProductCase> cases = {
      {"fill_up_2x10", 21,
       [](std::mt19937* g) {
         return Elements(
             2, 10, [](int r, int c) { return r == 0 && (c == 3 || c == 7); },
             g);
       }},
      {"near_full_8x8", 22,
       [](std::mt19937* g) {
         return Elements(
             8, 8, [](int r, int c) { return r != 0 || c != 5; }, g);
       }},
      {"empty_rows_40x10", 23,
       [](std::mt19937* g) {
         return Elements(
             40, 10, [](int r, int c) { return r % 3 == 1 && c != r % 10; }, g);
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

using spmm_bias_model::LaneModel;
using spmm_bias_model::ScalarModel;

inline std::vector<ProductCase> AllCases() {
  std::vector<ProductCase> all = VectorCases();
  all.insert(all.end(), ScalarCases().begin(), ScalarCases().end());
  return all;
}

}  // namespace product_cases
}  // namespace csrblocksparse

#endif  // TESTS_CPP_PRODUCT_CASES_H_
