// The step's element-wise phases in fast mode stay within the vector math's
// documented error of exact mode (vector_math.h), saturated inputs included.
#include "tavrel_mod/step_phases.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "sparse_matmul/compute/matmul.h"
#include "sparse_matmul/compute/vector_isa.h"
#include "sparse_matmul/vector_math/vector_math.h"
#include "tests/cpp/test_util.h"

namespace tavrel {
namespace {

using csrblocksparse::VectorIsa;
using csrblocksparse::VectorMath;

// Distance in units in the last place between two finite floats of the
// same sign (results of exp, sigmoid and tanh of the same input).
std::int64_t Ulps(float a, float b) {
  return std::llabs(static_cast<std::int64_t>(test_util::Bits(a)) -
                    static_cast<std::int64_t>(test_util::Bits(b)));
}

// Gate and candidate pre-activations: order one, saturated, tiny, zero.
std::vector<float> Inputs() {
  std::vector<float> x = {0.f, -0.f, 1e-30f, -1e-30f, 1e-7f, 0.5f, -0.5f, 1.f, -1.f,
                          3.f, -3.f, 8.f, -8.f, 9.1f, -9.1f, 15.f, -15.f, 19.9f,
                          -19.9f, 20.f, -20.f, 40.f, -40.f, 90.f, -90.f, 1e10f, -1e10f};
  for (int k = 0; k < 200; ++k) x.push_back(-10.f + 0.1f * k);
  return x;
}

using csrblocksparse::kExpError;
using csrblocksparse::kSigmoidError;
using csrblocksparse::kTanhError;

class FastPhases : public ::testing::TestWithParam<VectorIsa> {
 protected:
  void SetUp() override {
    if (!csrblocksparse::IsaUsable(GetParam(), csrblocksparse::MatmulBase())) {
      GTEST_SKIP() << "this processor has no " << csrblocksparse::IsaName(GetParam());
    }
  }
};

TEST_P(FastPhases, GatesAndCandidateStayWithinTheDocumentedBound) {
  const VectorMath fast(GetParam()), exact(VectorIsa::kScalar);
  const std::vector<float> x = Inputs();
  const std::int64_t n = static_cast<std::int64_t>(x.size());
  std::vector<float> z_fast = x, r_fast = x, z_exact = x, r_exact = x;
  Gates(fast, z_fast.data(), r_fast.data(), n);
  Gates(exact, z_exact.data(), r_exact.data(), n);
  // The candidate of recurrent value x, reset gate 1 and input 0 is tanh(x).
  const std::vector<float> ones(x.size(), 1.f), zeros(x.size(), 0.f);
  std::vector<float> c_fast(x.size()), c_exact(x.size());
  Candidate(fast, x.data(), ones.data(), zeros.data(), c_fast.data(), n);
  Candidate(exact, x.data(), ones.data(), zeros.data(), c_exact.data(), n);
  for (std::size_t k = 0; k < x.size(); ++k) {
    EXPECT_EQ(z_exact[k], 1.f / (expf(-x[k]) + 1.f)) << "exact sigmoid at " << x[k];
    EXPECT_LE(Ulps(z_fast[k], z_exact[k]), kSigmoidError.ulp) << "sigmoid at " << x[k];
    EXPECT_LE(std::fabs(z_fast[k] - z_exact[k]), kSigmoidError.absolute) << "sigmoid at " << x[k];
    EXPECT_EQ(z_fast[k], r_fast[k]) << "update and reset gate at " << x[k];
    EXPECT_EQ(c_exact[k], tanhf(x[k])) << "exact tanh at " << x[k];
    EXPECT_LE(Ulps(c_fast[k], c_exact[k]), kTanhError.ulp) << "tanh at " << x[k];
    EXPECT_LE(std::fabs(c_fast[k] - c_exact[k]), kTanhError.absolute) << "tanh at " << x[k];
    // Saturated exactly as libm saturates.
    if (std::fabs(x[k]) >= 20.f) {
      EXPECT_EQ(c_fast[k], c_exact[k]) << "tanh at " << x[k];
    }
    if (x[k] >= 20.f || x[k] <= -90.f) {
      EXPECT_EQ(z_fast[k], z_exact[k]) << "sigmoid at " << x[k];
    }
  }
}

TEST_P(FastPhases, SoftmaxTermsStayWithinTheDocumentedBound) {
  const VectorMath fast(GetParam()), exact(VectorIsa::kScalar);
  // Logits from far below the maximum (terms that vanish) to the maximum.
  std::vector<float> logits(kNumClasses);
  for (int k = 0; k < kNumClasses; ++k) logits[k] = -110.f + 0.43f * k;
  for (const float inverse_temperature : {1.f, 0.37f, 2.5f}) {
    std::vector<float> p_fast = logits, p_exact = logits;
    DrawClass(fast, p_fast.data(), 0.5f, inverse_temperature);
    DrawClass(exact, p_exact.data(), 0.5f, inverse_temperature);
    for (int k = 0; k < kNumClasses; ++k) {
      const float m = logits[kNumClasses - 1];
      EXPECT_EQ(p_exact[k], expf((logits[k] - m) * inverse_temperature)) << "class " << k;
      EXPECT_LE(Ulps(p_fast[k], p_exact[k]), kExpError.ulp)
          << "class " << k << " at inverse temperature " << inverse_temperature;
    }
  }
}

// The bounds vector_math.h states for every vector variant.
INSTANTIATE_TEST_SUITE_P(Isas, FastPhases,
                         ::testing::Values(VectorIsa::kAvx2, VectorIsa::kAvx512),
                         [](const auto& info) {
                           return std::string(csrblocksparse::IsaName(info.param));
                         });

}  // namespace
}  // namespace tavrel
