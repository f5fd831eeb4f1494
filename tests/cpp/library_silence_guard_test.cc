// The silence guard: when it acts and lets go, and the levels it compares.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tavrel/tavrel.h"

namespace {

TEST(SilenceGuard, ActsOnFramesTooQuietAndLetsGoWithinHalfTheMargin) {
  constexpr int kHop = 4;
  const std::uint8_t loud_class = 200;
  const std::vector<std::uint8_t> frame(kHop, loud_class);
  const double made =
      tavrel::frame_levels(tavrel::mulaw_decode(frame.data(), kHop).data(), kHop, kHop)[0];
  // The input's level above the output's, frame after frame, and whether the
  // guard acts after each: beyond the margin it acts, within half it lets go,
  // in between it stays as it was.
  const struct {
    double above;
    bool guarding;
  } steps[] = {{10, false}, {16, true}, {10, true}, {7, false}, {14, false}, {100, true}};
  tavrel::SilenceGuard guard(1.0);
  for (const auto& step : steps) {
    const double level = made + step.above;
    guard.made(frame.data(), frame.size(), &level, 1);
    EXPECT_EQ(guard.guarding(), step.guarding) << step.above;
  }
  // Guarding raises only what lies below its temperature.
  EXPECT_EQ(guard.temperature_of(0.5), 1.0);
  EXPECT_EQ(guard.temperature_of(1.2), 1.2);
  guard.made(frame.data(), frame.size(), &made, 1);
  EXPECT_EQ(guard.temperature_of(0.5), 0.5);
}

TEST(SilenceGuard, InputLevelsArePreEmphasisedWholeFramesPaddedWithZeros) {
  const std::vector<float> samples = {0.5f, 0.5f, -0.25f, 0.0f, 1.0f};
  const std::vector<double> levels = tavrel::input_levels(samples, 0.5, 2);
  // x[n] - 0.5 x[n-1]: 0.5, 0.25 | -0.5, 0.125 | 1, 0 (padded).
  const double expected[] = {10 * std::log10((0.25 + 0.0625) / 2),
                             10 * std::log10((0.25 + 0.015625) / 2), 10 * std::log10(0.5)};
  ASSERT_EQ(levels.size(), 3u);
  for (int f = 0; f < 3; ++f) EXPECT_NEAR(levels[f], expected[f], 1e-9) << f;
  EXPECT_EQ(tavrel::input_levels({0.0f, 0.0f}, 0.0, 2)[0], -100.0);
}

}  // namespace
