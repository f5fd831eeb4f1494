#include "sparse_matmul/storage/cache_aligned_vector.h"

#include <cstdint>
#include <cstring>
#include <ios>
#include <ostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// Huge requests must come back as null (and so std::bad_alloc) instead of
// AddressSanitizer ending the process.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace csrblocksparse {

// Every member of every element type in use compiles.
template class CacheAlignedVector<float>;
template class CacheAlignedVector<short>;
template class CacheAlignedVector<int>;

namespace {

using test_util::Bits;

bool IsAligned64(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % 64 == 0;
}

// The first draws from state 1 and the matching values in [-10, 10). Each
// literal is exactly the float it names.
constexpr float kFirstDraws[] = {2.2477470e-5f, 0.085032448f, 0.60135263f,
                                 0.89161128f};
constexpr float kFirstFills[] = {-9.9995508f, -8.2993507f, 2.0270526f,
                                 7.8322258f};

TEST(CacheAlignedVectorTest, FreshVectorDrawsTheMinstdSequence) {
  CacheAlignedVector<float> a(5), b(5);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.NextUniform(), kFirstDraws[i]) << "vector a, draw " << i;
    EXPECT_EQ(b.NextUniform(), kFirstDraws[i]) << "vector b, draw " << i;
  }
}

TEST(CacheAlignedVectorTest, FillUniformTakesOneDrawPerElement) {
  CacheAlignedVector<float> v(4);
  EXPECT_EQ(v.generator_state(), 1u);
  v.FillUniform(-10.f, 10.f);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v[i], kFirstFills[i]) << "element " << i;
  }
  // Four steps from 1: 48271^4 mod 2^31 - 1.
  CacheAlignedVector<float> stepped(1);
  for (int i = 0; i < 4; ++i) stepped.NextUniform();
  EXPECT_EQ(v.generator_state(), stepped.generator_state());
}

// Draws near the top of the range. (x - 1) * 2^-31 rounds up to 1 exactly
// when x - 1 >= 2147483584; such a draw is clamped to 0x3F7FFFFF and its fill
// value is the separately rounded product plus min. One step below, the draw
// is already 0x3F7FFFFF without clamping and the fill is the fused value.
struct ClampCase {
  std::string name;
  std::uint64_t previous_state;  // the state one step before `state`
  std::uint64_t state;
  std::uint32_t draw_bits;
  std::uint32_t fill_bits;  // FillUniform(-10, 10)
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }

class ClampTest : public testing::TestWithParam<ClampCase> {};

TEST_P(ClampTest, DrawAndFill) {
  const ClampCase& c = GetParam();
  CacheAlignedVector<float> v(1);
  v.set_generator_state(c.previous_state);
  EXPECT_EQ(Bits(v.NextUniform()), c.draw_bits) << std::hex << "draw bits";
  ASSERT_EQ(v.generator_state(), c.state);

  v.set_generator_state(c.previous_state);
  v.FillUniform(-10.f, 10.f);
  EXPECT_EQ(Bits(v[0]), c.fill_bits)
      << "fill value " << v[0] << ", bits 0x" << std::hex << Bits(v[0]);
}

INSTANTIATE_TEST_SUITE_P(
    TopOfRange, ClampTest,
    testing::Values(
        ClampCase{"largest_unclamped", 570515015, 2147483584, 0x3F7FFFFF,
                  0x411FFFFF},
        ClampCase{"smallest_clamped", 322849927, 2147483585, 0x3F7FFFFF,
                  0x411FFFFE},
        ClampCase{"largest_state", 247665088, 2147483646, 0x3F7FFFFF,
                  0x411FFFFE}),
    [](const testing::TestParamInfo<ClampCase>& info) {
      return info.param.name;
    });

TEST(CacheAlignedVectorTest, EmptyVectorsDrawNothing) {
  CacheAlignedVector<float> counted(0);
  EXPECT_EQ(counted.rows(), 0u);
  counted.FillUniform(-10.f, 10.f);
  EXPECT_EQ(counted.generator_state(), 1u) << "FillUniform drew";

  CacheAlignedVector<float> empty;
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.generator_state(), 0u);
  empty.FillUniform(-10.f, 10.f);
  EXPECT_EQ(empty.generator_state(), 0u);
}

TEST(CacheAlignedVectorDeathTest, DrawWithoutGeneratorIsFatal) {
  CacheAlignedVector<float> empty;
  EXPECT_DEATH(empty.NextUniform(), "the vector has no generator");
}

TEST(CacheAlignedVectorTest, CopyContinuesTheSequenceIndependently) {
  CacheAlignedVector<float> source(3);
  source.FillUniform(-10.f, 10.f);
  CacheAlignedVector<float> copy(source);

  EXPECT_NE(copy.data(), source.data());
  EXPECT_TRUE(IsAligned64(copy.data()));
  ASSERT_EQ(copy.rows(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(copy[i], kFirstFills[i]) << "element " << i;
  }

  EXPECT_EQ(source.NextUniform(), kFirstDraws[3]);
  EXPECT_EQ(copy.NextUniform(), kFirstDraws[3])
      << "the copy did not continue the source's sequence";
  copy[0] = 1.f;
  EXPECT_EQ(source[0], kFirstFills[0])
      << "the copy shares the source's storage";

  const CacheAlignedVector<float> empty;
  const CacheAlignedVector<float> empty_copy(empty);
  EXPECT_EQ(empty_copy.rows(), 0u);
  EXPECT_EQ(empty_copy.data(), nullptr);
  EXPECT_EQ(empty_copy.generator_state(), 0u);
}

TEST(CacheAlignedVectorTest, MoveAssignmentCopiesTheGenerator) {
  CacheAlignedVector<float> source(3);
  source.FillUniform(-10.f, 10.f);
  const float* storage = source.data();
  CacheAlignedVector<float> destination(7);
  destination.set_generator_state(12345);

  destination = std::move(source);
  EXPECT_EQ(destination.data(), storage);
  ASSERT_EQ(destination.rows(), 3u);
  EXPECT_EQ(destination[2], kFirstFills[2]);
  EXPECT_EQ(source.rows(), 0u);
  EXPECT_EQ(source.data(), nullptr);
  // Both continue from the same state, each with its own word.
  EXPECT_EQ(destination.NextUniform(), kFirstDraws[3]);
  EXPECT_EQ(source.NextUniform(), kFirstDraws[3]);

  destination = CacheAlignedVector<float>();
  EXPECT_EQ(destination.rows(), 0u);
  EXPECT_EQ(destination.data(), nullptr);
  EXPECT_EQ(destination.generator_state(), 0u) << "the source had no generator";
}

TEST(CacheAlignedVectorTest, ConstructionFromStdVectorCopiesElements) {
  const std::vector<short> values = {-3, 0, 7, 32767, -32768};
  const CacheAlignedVector<short> v(values);
  ASSERT_EQ(v.rows(), values.size());
  EXPECT_TRUE(IsAligned64(v.data()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(v[i], values[i]) << "element " << i;
  }
  EXPECT_EQ(v.generator_state(), 1u);
}

// The table grows by copying each row (storage and generator) into the new
// buffer; every row keeps its values and its place in its sequence.
TEST(CacheAlignedVectorTest, StdVectorGrowthKeepsValuesAndGenerators) {
  constexpr int kRows = 40;
  constexpr int kWidth = 5;
  std::vector<CacheAlignedVector<float>> table;
  for (int r = 0; r < kRows; ++r) {
    table.emplace_back(kWidth);
    table.back().FillUniform(-10.f, 10.f);
    for (int d = 0; d < r; ++d) table.back().NextUniform();  // r extra draws
  }
  for (int r = 0; r < kRows; ++r) {
    CacheAlignedVector<float> expected(kWidth);
    expected.FillUniform(-10.f, 10.f);
    for (int d = 0; d < r; ++d) expected.NextUniform();
    const CacheAlignedVector<float>& row = table[r];
    ASSERT_EQ(row.rows(), static_cast<std::uint64_t>(kWidth)) << "row " << r;
    EXPECT_TRUE(IsAligned64(row.data())) << "row " << r;
    EXPECT_EQ(row.generator_state(), expected.generator_state()) << "row " << r;
    for (int c = 0; c < kWidth; ++c) {
      EXPECT_EQ(row[c], expected[c]) << "row " << r << ", element " << c;
    }
  }
}

template <typename T>
class AlignmentTest : public testing::Test {};
using ElementTypes = testing::Types<float, short, int>;
TYPED_TEST_SUITE(AlignmentTest, ElementTypes);

TYPED_TEST(AlignmentTest, EveryNonEmptyVectorStartsOnACacheLine) {
  for (const std::uint64_t n : {1, 2, 3, 15, 16, 17, 63, 1000}) {
    const CacheAlignedVector<TypeParam> counted(n);
    const CacheAlignedVector<TypeParam> from_std{std::vector<TypeParam>(n)};
    const CacheAlignedVector<TypeParam> copied(counted);
    EXPECT_TRUE(IsAligned64(counted.data())) << "count " << n;
    EXPECT_TRUE(IsAligned64(from_std.data())) << "from std::vector, size " << n;
    EXPECT_TRUE(IsAligned64(copied.data())) << "copy, size " << n;
  }
}

struct HugeCase {
  std::string name;
  std::uint64_t count;
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }

class HugeAllocationTest : public testing::TestWithParam<HugeCase> {};

TEST_P(HugeAllocationTest, ThrowsBadAlloc) {
  EXPECT_THROW(CacheAlignedVector<float>{GetParam().count}, std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, HugeAllocationTest,
    testing::Values(
        // 2^62 bytes: more than the address space, posix_memalign fails.
        HugeCase{"more_than_memory", std::uint64_t{1} << 60},
        // 2^64 bytes would wrap to 0 in 64 bits.
        HugeCase{"byte_count_overflows", std::uint64_t{1} << 62}),
    [](const testing::TestParamInfo<HugeCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace csrblocksparse
