// The vector math against libm within its documented bounds, on a table of
// inputs that includes the saturated, overflowing and subnormal ranges, and
// its determinism: the same value gives the same result at every position,
// for every array length, in place or not.

#include <math.h>

#include <cfloat>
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
#include "sparse_matmul/compute/matmul.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/vector_math/vector_math.h"

namespace csrblocksparse {
namespace {

using test_util::Bits;

bool Usable(const VectorMathVariant& v) {
  static const MatmulBase report;
  return IsaUsable(v.isa, report);
}

// Distance of two finite floats in representable floats.
std::int64_t UlpDistance(float a, float b) {
  auto ordinal = [](float v) -> std::int64_t {
    std::int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits >= 0 ? bits : -static_cast<std::int64_t>(bits & 0x7FFFFFFF);
  };
  const std::int64_t d = ordinal(a) - ordinal(b);
  return d < 0 ? -d : d;
}

struct FunctionCase {
  const char* name;
  ArrayFn VectorMathVariant::* function;
  float (*libm)(float);
  VectorMathError bound;
  std::vector<float> inputs;
};

float Sigmoid(float x) { return ScalarSigmoid(x); }
float Exp(float x) { return expf(x); }
float Tanh(float x) { return tanhf(x); }

constexpr float kInf = std::numeric_limits<float>::infinity();

// Inputs every function takes: zeros, subnormal and tiny inputs, order-one
// values, the ends of the ranges that occur and beyond, the largest floats.
std::vector<float> CommonInputs() {
  std::vector<float> v = {
      0.f,       -0.f,   1.4e-45f, -1.4e-45f, 1e-38f, -1e-38f, 1e-30f,
      -1e-30f,   1e-8f,  -1e-8f,   0.5f,      -0.5f,  1.f,     -1.f,
      2.5f,      -2.5f,  8.f,      -8.f,      9.01f,  -9.01f,  16.7775f,
      -16.7775f, 20.f,   -20.f,    30.f,      -30.f,  88.f,    -88.f,
      1e10f,     -1e10f, FLT_MAX,  -FLT_MAX,  kInf,   -kInf};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> order_one(-4.f, 4.f);
  std::uniform_real_distribution<float> wide(-20.f, 20.f);
  for (int k = 0; k < 500; ++k) v.push_back(order_one(gen));
  for (int k = 0; k < 500; ++k) v.push_back(wide(gen));
  return v;
}

// exp's softmax range (-88 .. 0), its subnormal results (-87.34 .. -103.97),
// its overflow (above 88.72), and the worst input of the sweep.
std::vector<float> ExpInputs() {
  std::vector<float> v = CommonInputs();
  for (const float x :
       {-82.1371f, -87.3f, -87.34f, -90.f, -100.f, -103.9f, -103.97f, -104.f,
        -110.f, 88.7f, 88.72f, 88.73f, 89.f}) {
    v.push_back(x);
  }
  std::mt19937 gen(8);
  std::uniform_real_distribution<float> softmax(-104.f, 0.f);
  for (int k = 0; k < 500; ++k) v.push_back(softmax(gen));
  return v;
}

std::vector<FunctionCase> FunctionCases() {
  std::vector<float> tanh_inputs = CommonInputs();
  tanh_inputs.push_back(-0.999999f);
  return {
      {"exp", &VectorMathVariant::exp, Exp, kExpError, ExpInputs()},
      {"tanh", &VectorMathVariant::tanh, Tanh, kTanhError, tanh_inputs},
      {"sigmoid", &VectorMathVariant::sigmoid, Sigmoid, kSigmoidError,
       CommonInputs()},
  };
}

struct MathCase {
  const VectorMathVariant* variant;
  FunctionCase function;
};

void PrintTo(const MathCase& c, std::ostream* os) {
  *os << c.variant->name << " " << c.function.name;
}

std::vector<MathCase> MathCases() {
  std::vector<MathCase> cases;
  for (const VectorMathVariant& v : VectorMathVariants()) {
    if (v.isa == VectorIsa::kScalar) continue;
    for (const FunctionCase& f : FunctionCases()) cases.push_back({&v, f});
  }
  return cases;
}

class VectorMathTest : public testing::TestWithParam<MathCase> {
 protected:
  void SetUp() override {
    if (!Usable(*GetParam().variant)) {
      GTEST_SKIP() << "the " << GetParam().variant->name
                   << " vector math needs " << IsaName(GetParam().variant->isa)
                   << ", which this processor lacks";
    }
  }
  ArrayFn function() const {
    return GetParam().variant->*(GetParam().function.function);
  }
};

TEST_P(VectorMathTest, WithinTheDocumentedBoundOfLibm) {
  const FunctionCase& f = GetParam().function;
  const std::vector<float>& x = f.inputs;
  std::vector<float> y(x.size());
  function()(x.data(), y.data(), x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    const float want = f.libm(x[k]);
    SCOPED_TRACE("x = " + std::to_string(x[k]) + " (bits " +
                 std::to_string(Bits(x[k])) + ")");
    if (std::isinf(want)) {
      EXPECT_EQ(y[k], want);
      continue;
    }
    ASSERT_TRUE(std::isfinite(y[k])) << y[k] << " for libm's " << want;
    EXPECT_LE(UlpDistance(y[k], want), f.bound.ulp)
        << y[k] << " for libm's " << want;
    if (std::fabs(want) <= 1.f) {
      EXPECT_LE(std::fabs(static_cast<double>(y[k]) - want), f.bound.absolute)
          << y[k] << " for libm's " << want;
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float out = 0.f;
  function()(&nan, &out, 1);
  EXPECT_TRUE(std::isnan(out));
}

// Every length from 0 to 40 (the vector tails) and a long one, at every
// offset into the inputs, in arrays of exactly that length (so that the
// address sanitizer sees any access past them): each element gets what it
// gets in the whole array, and nothing past the output is written. In
// place gives the same.
TEST_P(VectorMathTest, SameResultAtEveryPositionAndLength) {
  const std::vector<float>& x = GetParam().function.inputs;
  std::vector<float> whole(x.size());
  function()(x.data(), whole.data(), x.size());
  std::vector<float> again(x.size());
  function()(x.data(), again.data(), x.size());
  ASSERT_EQ(std::memcmp(whole.data(), again.data(), x.size() * sizeof(float)),
            0);

  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(x.size() - 3);
  for (const std::size_t n : lengths) {
    for (std::size_t offset = 0; offset + n <= x.size();
         offset += n < 40 ? 7 : 1) {
      const std::vector<float> in(x.begin() + offset, x.begin() + offset + n);
      std::vector<float> out(n + 1, 12345.f);
      function()(in.data(), out.data(), n);
      ASSERT_EQ(out[n], 12345.f) << "written past " << n << " outputs";
      std::vector<float> in_place = in;
      function()(in_place.data(), in_place.data(), n);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(Bits(out[k]), Bits(whole[offset + k]))
            << "length " << n << ", offset " << offset << ", element " << k;
        ASSERT_EQ(Bits(in_place[k]), Bits(out[k]))
            << "in place, length " << n << ", element " << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Functions, VectorMathTest,
                         testing::ValuesIn(MathCases()),
                         [](const testing::TestParamInfo<MathCase>& info) {
                           return std::string(info.param.variant->name) + "__" +
                                  info.param.function.name;
                         });

// A VectorMath keeps the variant it was made with: the widest this
// processor runs by default, or the one asked for, which it must run.
TEST(VectorMathChoiceTest, PinsAVariantThisProcessorRuns) {
  const MatmulBase report;
  EXPECT_EQ(VectorMath().isa(), WidestUsableIsa(report));
  for (const VectorMathVariant& v : VectorMathVariants()) {
    if (IsaUsable(v.isa, report)) {
      const VectorMath math(v.isa);
      EXPECT_EQ(&math.variant(), &v);
    } else {
      try {
        const VectorMath math(v.isa);
        FAIL() << "made vector math this processor cannot run";
      } catch (const CheckError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Check failed: variant_ != nullptr && IsaUsable(isa, "
                  "MatmulBase()) vector math for " +
                      std::string(IsaName(v.isa)) +
                      ", which this processor lacks");
      }
    }
  }
}

}  // namespace
}  // namespace csrblocksparse
