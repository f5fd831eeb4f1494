/*
 * Measures frame loudness in dB and compares generated audio with the levels expected for it,
 * switching the guard flag on when the output falls too far below them.
 */
#include "tavrel/silence_guard.h"

#include <algorithm>
#include <cmath>

#include "tavrel/audio.h"

namespace tavrel {
namespace {

constexpr double kFloorDb = -100.0;

}  // namespace

std::vector<double> frame_levels(const float* samples, std::size_t count, int hop) {
  const std::size_t h = static_cast<std::size_t>(hop);
  // Integer division drops a trailing partial frame, so 250 samples at hop 100 give two levels.
  std::vector<double> levels(count / h);
  for (std::size_t f = 0; f < levels.size(); ++f) {
    double power = 0;
    for (std::size_t i = f * h; i < (f + 1) * h; ++i) {
      const double x = samples[i];
      power += x * x;
    }
    power /= static_cast<double>(h);
    // The inner bound keeps log10 away from zero: silence gives -300 dB, then rises to the floor.
    levels[f] = std::max(10.0 * std::log10(std::max(power, 1e-30)), kFloorDb);
  }
  return levels;
}

std::vector<double> input_levels(const std::vector<float>& samples, double pre_emphasis, int hop) {
  const std::size_t h = static_cast<std::size_t>(hop);
  // Rounds up to whole frames, zero-filled, so the tail is measured too: 250 samples at hop 100
  // become 300.
  std::vector<float> drawn((samples.size() + h - 1) / h * h, 0.0f);
  const float a = static_cast<float>(pre_emphasis);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    drawn[n] = n == 0 || pre_emphasis == 0 ? samples[n] : samples[n] - a * samples[n - 1];
  }
  return frame_levels(drawn.data(), drawn.size(), hop);
}

void SilenceGuard::made(const std::uint8_t* classes, std::size_t count, const double* levels,
                        std::size_t frames) {
  if (frames == 0) return;
  const std::vector<float> audio = mulaw_decode(classes, count);
  const std::vector<double> made =
      frame_levels(audio.data(), audio.size(), static_cast<int>(count / frames));
  for (std::size_t f = 0; f < made.size() && f < frames; ++f) {
    // Between the two thresholds the flag keeps its previous state, also across calls, so the last
    // frame outside that band decides.
    if (made[f] < levels[f] - kSilenceGuardDb) {
      guarding_ = true;
    } else if (made[f] >= levels[f] - kSilenceGuardDb / 2) {
      guarding_ = false;
    }
  }
}

}  // namespace tavrel
