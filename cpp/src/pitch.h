// Pitch by normalised autocorrelation, as tavrel.pitch computes it (in
// float64): the one estimator behind the front end's pitch inputs, the
// voiced frames of resynthesis and the pitch post-filter.
#ifndef TAVREL_SRC_PITCH_H_
#define TAVREL_SRC_PITCH_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrel::internal {

// The settings of the quality measure, and the defaults of the pitch inputs.
constexpr double kPitchFmin = 60.0;
constexpr double kPitchFmax = 400.0;
constexpr double kOctaveTolerance = 0.03;
constexpr double kPitchWindowSeconds = 0.04;

struct PitchTrack {
  std::vector<double> periodicity;
  std::vector<double> f0;  // Hz
};

// floor(rate / f_max) (at least 1) and ceil(rate / f_min) (at least that).
inline std::int64_t shortest_lag(int rate, double f_max) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(rate / f_max)));
}
inline std::int64_t longest_lag(int rate, double f_min, double f_max) {
  return std::max(shortest_lag(rate, f_max),
                  static_cast<std::int64_t>(std::ceil(rate / f_min)));
}

// Per window of win_length samples: the periodicity (the largest normalised
// autocorrelation over the lags of f_min..f_max, 0 for silence) and the f0
// of the shortest peak within octave_tolerance of it. Windows start every
// hop samples at sample 0 (centred = false: floor((N - win) / hop) + 1 of
// them), or are centred on the frames of that hop (centred = true:
// ceil(N / hop) of them, zeros beyond the signal). The caller checks that
// the longest lag is shorter than the window.
PitchTrack autocorrelation_pitch(const double* samples, std::int64_t count, int rate,
                                 int win_length, int hop, double f_min, double f_max,
                                 double octave_tolerance, bool centred);

}  // namespace tavrel::internal

#endif  // TAVREL_SRC_PITCH_H_
