// The step's element-wise phases in fast mode stay within the vector math's
// documented error of exact mode, saturated inputs included.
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

struct Bound {
  VectorIsa isa;
  int sigmoid_ulps, tanh_ulps, exp_ulps;
};

class FastPhases : public ::testing::TestWithParam<Bound> {
 protected:
  void SetUp() override {
    if (!csrblocksparse::IsaUsable(GetParam().isa, csrblocksparse::MatmulBase())) {
      GTEST_SKIP() << "this processor has no " << csrblocksparse::IsaName(GetParam().isa);
    }
  }
};

TEST_P(FastPhases, GatesAndCandidateStayWithinTheDocumentedBound) {
  const VectorMath fast(GetParam().isa), exact(VectorIsa::kScalar);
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
    EXPECT_LE(Ulps(z_fast[k], z_exact[k]), GetParam().sigmoid_ulps) << "sigmoid at " << x[k];
    EXPECT_LE(std::fabs(z_fast[k] - z_exact[k]), 1.2e-7f) << "sigmoid at " << x[k];
    EXPECT_EQ(z_fast[k], r_fast[k]) << "update and reset gate at " << x[k];
    EXPECT_EQ(c_exact[k], tanhf(x[k])) << "exact tanh at " << x[k];
    EXPECT_LE(Ulps(c_fast[k], c_exact[k]), GetParam().tanh_ulps) << "tanh at " << x[k];
    EXPECT_LE(std::fabs(c_fast[k] - c_exact[k]), 1.2e-7f) << "tanh at " << x[k];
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
  const VectorMath fast(GetParam().isa), exact(VectorIsa::kScalar);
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
      EXPECT_LE(Ulps(p_fast[k], p_exact[k]), GetParam().exp_ulps)
          << "class " << k << " at inverse temperature " << inverse_temperature;
    }
  }
}

// The largest differences from libm over every float of the ranges (exp on
// [-104, 89], tanh and sigmoid on [-20, 20]) measured for AVX2; libmvec's
// accuracy class for AVX-512, which was not measured.
INSTANTIATE_TEST_SUITE_P(Isas, FastPhases,
                         ::testing::Values(Bound{VectorIsa::kAvx2, 4, 2, 3},
                                           Bound{VectorIsa::kAvx512, 4, 4, 4}),
                         [](const auto& info) {
                           return std::string(csrblocksparse::IsaName(info.param.isa));
                         });

}  // namespace
}  // namespace tavrel
