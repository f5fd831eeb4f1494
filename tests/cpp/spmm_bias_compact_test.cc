// The compact (bfloat16) products against their scalar model: the float
// product over the values rounded to bfloat16, bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/product_cases.h"
#include "tests/cpp/test_util.h"

#include "sparse_matmul/compute/spin_barrier.h"
#include "sparse_matmul/kernels/bf16_values.h"
#include "sparse_matmul/layers/batch_layout.h"
#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/layers/masked_sparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace csrblocksparse {
namespace {

using namespace product_cases;  // NOLINT: the shared cases and models

float FromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST(Bf16Test, RoundsToNearestEvenAndWidensExactly) {
  struct Case {
    std::uint32_t bits;
    std::uint16_t bf16;
  };
  const Case cases[] = {
      {0x3f800000u, 0x3f80},  // 1
      {0x3f808000u, 0x3f80},  // halfway, even below: down
      {0x3f818000u, 0x3f82},  // halfway, odd below: up
      {0x3f808001u, 0x3f81},  // past halfway: up
      {0xbf80ffffu, 0xbf81},  // negative, rounds away in magnitude
      {0x80000000u, 0x8000},  // -0
      {0x00000001u, 0x0000},  // smallest subnormal: to +0
      {0x7f7fffffu, 0x7f80},  // largest float: to infinity
      {0xff800000u, 0xff80},  // -infinity
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToBf16(FromBits(c.bits)), c.bf16) << std::hex << c.bits;
    EXPECT_EQ(Bits(FromBf16(c.bf16)), static_cast<std::uint32_t>(c.bf16) << 16);
  }
  EXPECT_TRUE(std::isnan(FromBf16(ToBf16(FromBits(0x7f800001u)))));
}

// The case's matrix with every value rounded to bfloat16.
MaskedSparseMatrix<float> Rounded(const MaskedSparseMatrix<float>& m) {
  std::vector<float> values = m.values();
  for (float& v : values) v = RoundedToBf16(v);
  return MaskedSparseMatrix<float>(m.rows(), m.cols(), m.mask().data(),
                                   values.data());
}

class CompactProductTest : public testing::TestWithParam<ProductCase> {};

TEST_P(CompactProductTest, MatchesTheFloatModelOfTheRoundedValues) {
  SCOPED_TRACE("seed " + std::to_string(GetParam().seed));
  Inputs s(GetParam());
  const MaskedSparseMatrix<float> rounded = Rounded(s.masked);
  const Matrix float_matrix(rounded);
  s.matrix.MakeCompact();
  ASSERT_TRUE(s.matrix.compact());
  EXPECT_EQ(s.matrix.compact_variant(),
            FastestVariant(CompactProductVariants(), s.matrix.block_width(),
                           MatmulBase()));
  for (std::size_t i = 0; i < s.matrix.weights().rows(); ++i) {
    ASSERT_EQ(Bits(s.matrix.weights()[i]), Bits(float_matrix.weights()[i]))
        << "stored value " << i;
  }
  for (const bool relu : {false, true}) {
    const std::vector<float> out = s.Product(relu);
    const std::vector<float> model =
        s.matrix.block_width() == 4
            ? LaneModel(rounded, s.rhs_values, s.bias_values, relu)
            : ScalarModel(rounded, s.rhs_values, s.bias_values, relu);
    ASSERT_GE(out.size(), static_cast<std::size_t>(rounded.rows()));
    for (int r = 0; r < rounded.rows(); ++r) {
      ASSERT_PRED2(SameFloat, out[r], model[r]) << "relu " << relu << ", row " << r;
    }
  }
}

// Thread shares, and the batched product (compact, or for 1 x 1 blocks the
// float kernel over the rounded values), give what one thread's compact
// product gives.
TEST_P(CompactProductTest, ThreadsAndBatchesMatchOneThread) {
  SCOPED_TRACE("seed " + std::to_string(GetParam().seed));
  Inputs s(GetParam());
  s.matrix.MakeCompact();
  const std::vector<float> one = s.Product(true);
  for (const int num_threads : {2, 3}) {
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
    for (int r = 0; r < s.masked.rows(); ++r) {
      ASSERT_PRED2(SameFloat, out[r], one[r]) << num_threads << " threads, row " << r;
    }
  }
  s.matrix.PrepareForThreads(1);
  EXPECT_EQ(s.matrix.compact_batch_variant(),
            FastestVariant(CompactBatchProductVariants(), s.matrix.block_width(),
                           MatmulBase()));
  const int cols = s.matrix.cols();
  // Whole chunks of streams and a last one shorter.
  for (const int streams : {2, 5, 8}) {
    CacheAlignedVector<float> rhs(BatchLength(cols, streams));
    for (int b = 0; b < streams; ++b) {
      for (int i = 0; i < cols; ++i) {
        rhs[(i / 4 * streams + b) * 4 + i % 4] = s.rhs_values[i];
      }
    }
    CacheAlignedVector<float> out(BatchLength(s.matrix.rows(), streams));
    s.matrix.SpMM_bias_batch(rhs, s.bias, &out, streams, true);
    for (int b = 0; b < streams; ++b) {
      for (int r = 0; r < s.masked.rows(); ++r) {
        ASSERT_PRED2(SameFloat, out[(r / 4 * streams + b) * 4 + r % 4], one[r])
            << streams << " streams: stream " << b << ", row " << r;
      }
    }
  }
}

// Dropping compact storage brings back the float kernel over the rounded
// values: the same results.
TEST_P(CompactProductTest, DroppedKeepsTheRoundedValues) {
  Inputs s(GetParam());
  s.matrix.MakeCompact();
  const std::vector<float> compact = s.Product(false);
  s.matrix.DropCompact();
  EXPECT_FALSE(s.matrix.compact());
  const std::vector<float> dropped = s.Product(false);
  for (std::size_t r = 0; r < compact.size(); ++r) {
    ASSERT_PRED2(SameFloat, dropped[r], compact[r]) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, CompactProductTest, testing::ValuesIn(AllCases()),
                         CaseName);

}  // namespace
}  // namespace csrblocksparse
