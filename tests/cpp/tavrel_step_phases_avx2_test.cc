// The AVX2 kernels of the step phases against their scalar models, bit for
// bit: GruInput over feature layouts, counts and numbers of streams;
// DrawClass over logits with ties, NaN, infinities, signed zeros and the
// lowest float, at every kind of temperature, in both modes' math.
#include "tavrel_mod/step_phases_avx2.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/vector_math/vector_math.h"
#include "tavrel_mod/step_phases_scalar.h"
#include "tests/cpp/test_util.h"

namespace tavrel {
namespace {

using csrblocksparse::VectorIsa;
using csrblocksparse::VectorMath;
using test_util::Bits;

std::vector<float> Uniform(std::size_t n, float lo, float hi, std::mt19937* gen) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(*gen);
  return v;
}

struct GruInputCase {
  int count;
  int streams;
  int col_stride;  // bytes
  int offset;      // bytes from a float boundary
};

class GruInputTest : public testing::TestWithParam<GruInputCase> {};

TEST_P(GruInputTest, MatchesScalarModel) {
  const GruInputCase c = GetParam();
  std::mt19937 gen(static_cast<std::uint32_t>(c.count * 131 + c.streams));
  const std::vector<float> embedding = Uniform(static_cast<std::size_t>(c.count), -3, 3, &gen);
  const std::vector<float> values = Uniform(static_cast<std::size_t>(c.count), -3, 3, &gen);
  // The last float starts at offset + (count - 1) * col_stride, so the extra 4 bytes leave room
  // for it even at stride 0: count 16, stride 0, offset 0 gives 4 bytes, exactly one float.
  std::vector<unsigned char> features(static_cast<std::size_t>(c.count) * c.col_stride + c.offset + 4);
  for (int j = 0; j < c.count; ++j) {
    std::memcpy(features.data() + c.offset + j * c.col_stride, &values[j], sizeof(float));
  }
  // Room for every stream's quads; each stream's slots differ.
  const std::size_t room = static_cast<std::size_t>((c.count + 3) / 4 * 4 * c.streams);
  for (int stream = 0; stream < c.streams; ++stream) {
    // The count is rounded up to whole quads: 21 values in 3 streams need 24 * 3 = 72 slots, and
    // stream 2 starts at slot 8. Both buffers are prefilled with -7 and compared in full, so a
    // slot that just one kernel writes shows up, also outside the stream under test.
    std::vector<float> model(room, -7.f), kernel(room, -7.f);
    GruInputScalar(embedding.data(), features.data() + c.offset, c.col_stride, c.count,
                   c.streams, model.data() + 4 * stream);
    GruInputAvx2(embedding.data(), features.data() + c.offset, c.col_stride, c.count,
                 c.streams, kernel.data() + 4 * stream);
    for (std::size_t k = 0; k < room; ++k) {
      ASSERT_EQ(Bits(kernel[k]), Bits(model[k])) << "stream " << stream << ", slot " << k;
    }
  }
}

// Counts 3, 37, 21 and 29 leave a partial quad, offsets 1 to 3 break float alignment, strides 8
// and 12 leave gaps between columns, and stride 0 repeats one value. With count 0 there is no slot
// to compare, so that case only runs the kernels.
INSTANTIATE_TEST_SUITE_P(
    Layouts, GruInputTest,
    testing::Values(GruInputCase{0, 1, 4, 0}, GruInputCase{3, 1, 4, 0},
                    GruInputCase{16, 1, 4, 0}, GruInputCase{37, 1, 4, 1},
                    GruInputCase{512, 1, 4, 0}, GruInputCase{21, 3, 4, 2},
                    GruInputCase{64, 2, 4, 0}, GruInputCase{48, 8, 4, 0},
                    GruInputCase{29, 1, 12, 0}, GruInputCase{32, 2, 8, 3},
                    GruInputCase{16, 1, 0, 0}),
    [](const testing::TestParamInfo<GruInputCase>& info) {
      const GruInputCase& c = info.param;
      return "count" + std::to_string(c.count) + "_streams" + std::to_string(c.streams) +
             "_stride" + std::to_string(c.col_stride) + "_offset" + std::to_string(c.offset);
    });

// Logits that exercise the maximum, the greedy choice and the walk.
std::vector<std::vector<float>> LogitTables() {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  std::mt19937 gen(28);
  std::vector<std::vector<float>> tables;
  tables.push_back(Uniform(kNumClasses, -8, 8, &gen));
  tables.push_back(Uniform(kNumClasses, -200, 5, &gen));
  std::vector<float> ties = Uniform(kNumClasses, -4, 1, &gen);
  ties[9] = ties[77] = ties[200] = 3.f;  // the first of equal maxima
  tables.push_back(ties);
  // The two kinds of zero compare equal but differ in bits, so a scan for a strictly greater value
  // stays at index 5, a negative zero.
  std::vector<float> zeros(kNumClasses, -1.f);
  zeros[5] = -0.f;
  zeros[6] = 0.f;
  zeros[130] = -0.f;
  tables.push_back(zeros);
  // NaN compares false with everything: a greater-than test neither picks it nor replaces it once
  // it is the maximum. Index 0 covers the start of a scan.
  std::vector<float> nan = Uniform(kNumClasses, -4, 4, &gen);
  nan[0] = NAN;
  nan[100] = NAN;
  tables.push_back(nan);
  tables.push_back(std::vector<float>(kNumClasses, NAN));
  tables.push_back(std::vector<float>(kNumClasses, -kInf));
  // A scan that starts at the lowest float and wants something strictly greater finds nothing
  // here, neither in -infinity nor in the two lowest entries.
  std::vector<float> lowest(kNumClasses, -kInf);
  lowest[40] = kLowest;
  lowest[41] = kLowest;
  tables.push_back(lowest);
  std::vector<float> inf = Uniform(kNumClasses, -4, 4, &gen);
  inf[17] = kInf;
  inf[18] = kInf;
  tables.push_back(inf);
  std::vector<float> equal(kNumClasses, 0.25f);
  tables.push_back(equal);
  // At inverse temperature 1 the other classes sit 60 below the maximum, so nearly the whole sum
  // is in the last term and the walk has to reach the final class for the tested u above 0.
  std::vector<float> last(kNumClasses, -50.f);
  last[kNumClasses - 1] = 10.f;
  tables.push_back(last);
  return tables;
}

class DrawClassTest : public testing::TestWithParam<VectorIsa> {
 protected:
  void SetUp() override {
    if (!csrblocksparse::IsaUsable(GetParam(), csrblocksparse::MatmulBase())) {
      GTEST_SKIP() << "this processor has no " << csrblocksparse::IsaName(GetParam());
    }
  }
};

TEST_P(DrawClassTest, MatchesScalarModel) {
  const VectorMath math(GetParam());
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<float>> tables = LogitTables();
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const float inverse_temperature : {1.f, 0.37f, 2.5f, 0.f, kInf}) {
      for (const float u : {0.f, 2.2477470e-5f, 0.085032448f, 0.5f, 0.99999994f}) {
        // The draw works in place on the logits, so each kernel needs a fresh copy for each
        // setting. The buffers are compared as well as the class, since the same class can come
        // from different terms.
        std::vector<float> model = tables[t], kernel = tables[t];
        const int expected = DrawClassScalar(math, model.data(), u, inverse_temperature);
        const int got = DrawClassAvx2(math, kernel.data(), u, inverse_temperature);
        const std::string where = "table " + std::to_string(t) + ", inverse temperature " +
                                  std::to_string(inverse_temperature) + ", u " +
                                  std::to_string(u);
        ASSERT_EQ(got, expected) << where;
        for (int k = 0; k < kNumClasses; ++k) {
          ASSERT_EQ(Bits(kernel[k]), Bits(model[k])) << where << ", class " << k;
        }
      }
    }
  }
}

// The parameter selects the math handed to both kernels, not the kernel: DrawClassAvx2 runs in
// each instance that is not skipped.
INSTANTIATE_TEST_SUITE_P(Math, DrawClassTest,
                         testing::Values(VectorIsa::kScalar, VectorIsa::kAvx2,
                                         VectorIsa::kAvx512),
                         [](const auto& info) {
                           return std::string(csrblocksparse::IsaName(info.param));
                         });

}  // namespace
}  // namespace tavrel
