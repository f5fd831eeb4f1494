// The refusal on a processor without AVX2 or FMA: its message for each
// feature set, and the library and the environment variable that shows it
// on a processor that has them.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tavrel/errors.h"
#include "tavrel/model.h"
#include "tavrel_mod/processor_features.h"

namespace {

struct Case {
  const char* name;
  bool avx2, fma;
  const char* message;  // empty: supported
};

class Refusal : public testing::TestWithParam<Case> {};

TEST_P(Refusal, NamesWhatIsMissing) {
  const Case& c = GetParam();
  char message[128];
  const bool supported = tavrel::processor_supported({c.avx2, c.fma}, message, sizeof message);
  EXPECT_EQ(supported, std::string(c.message).empty());
  EXPECT_EQ(std::string(message), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Features, Refusal,
    testing::Values(
        Case{"both", true, true, ""},
        Case{"no_fma", true, false,
             "tavrel needs a processor with AVX2 and FMA; this one has no FMA"},
        Case{"no_avx2", false, true,
             "tavrel needs a processor with AVX2 and FMA; this one has no AVX2"},
        Case{"neither", false, false,
             "tavrel needs a processor with AVX2 and FMA; this one has no AVX2 and no FMA"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Refusal, ShortBufferStaysTerminated) {
  char message[8];
  EXPECT_FALSE(tavrel::processor_supported({false, false}, message, sizeof message));
  EXPECT_EQ(std::string(message), "tavrel ");
}

// Runs with TAVREL_HIDE_PROCESSOR_FEATURES set, putting back what was there.
class HiddenFeatures : public testing::Test {
 protected:
  void Hide(const char* features) { setenv("TAVREL_HIDE_PROCESSOR_FEATURES", features, 1); }
  void TearDown() override { unsetenv("TAVREL_HIDE_PROCESSOR_FEATURES"); }
};

TEST_F(HiddenFeatures, EnvironmentHidesFeatures) {
  const tavrel::ProcessorFeatures real = tavrel::processor_features();
  if (!real.avx2 || !real.fma) GTEST_SKIP() << "this processor lacks AVX2 or FMA";
  Hide("fma");
  EXPECT_TRUE(tavrel::processor_features().avx2);
  EXPECT_FALSE(tavrel::processor_features().fma);
  Hide("avx2,fma");
  EXPECT_FALSE(tavrel::processor_features().avx2);
  Hide("avx");  // a name of its own, not a prefix
  EXPECT_TRUE(tavrel::processor_features().avx2);
}

TEST_F(HiddenFeatures, LoadRefusesBeforeReadingTheFile) {
  Hide("avx2");
  try {
    tavrel::Model::load("/nonexistent/model.npz");
    FAIL() << "loaded on a processor said to lack AVX2";
  } catch (const tavrel::UnsupportedProcessor& e) {
    EXPECT_STREQ(e.what(), "tavrel needs a processor with AVX2 and FMA; this one has no AVX2");
  }
}

}  // namespace
