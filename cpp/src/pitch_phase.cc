// The phase class of every sample, as tavrel.pitch_phase.PitchPhase.of_audio
// makes it: the pitch tracked per frame, a running phase summed from the f0
// over each voiced stretch, corrected by the angle of the audio shifted down
// by it and low-passed (a 40 ms Hann window), then binned.
#include <cmath>
#include <complex>
#include <limits>

#include "pitch.h"
#include "tavrel/errors.h"
#include "tavrel/front_end.h"

namespace tavrel {
namespace {

constexpr double kLowpassSeconds = 0.04;

// psi per sample (periods; NaN where unvoiced): within each voiced stretch
// the running sum, from 0, of f0 / rate, the f0 linear between frame centres
// and constant beyond the first and last.
std::vector<double> running_phase(const std::vector<double>& f0, const std::vector<bool>& voiced,
                                  int hop, int rate) {
  const std::int64_t frames = static_cast<std::int64_t>(f0.size());
  std::vector<double> out(static_cast<std::size_t>(frames * hop),
                          std::numeric_limits<double>::quiet_NaN());
  const auto centre = [&](std::int64_t f) { return f * hop + (hop - 1) / 2.0; };
  for (std::int64_t first = 0; first < frames;) {
    if (!voiced[first]) {
      ++first;
      continue;
    }
    std::int64_t stop = first;
    while (stop < frames && voiced[stop]) ++stop;
    double sum = 0.0, start_rate = 0.0;
    std::int64_t j = first;  // the centre at or before the sample, within the stretch
    for (std::int64_t n = first * hop; n < stop * hop; ++n) {
      const double x = static_cast<double>(n);
      double value;
      if (x <= centre(first)) {
        value = f0[first];
      } else if (x >= centre(stop - 1)) {
        value = f0[stop - 1];
      } else {
        while (centre(j + 1) <= x) ++j;
        const double slope = (f0[j + 1] - f0[j]) / (centre(j + 1) - centre(j));
        value = slope * (x - centre(j)) + f0[j];
      }
      const double rate_here = value / rate;
      if (n == first * hop) start_rate = rate_here;
      sum += rate_here;
      out[static_cast<std::size_t>(n)] = sum - start_rate;
    }
    first = stop;
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> FrontEnd::phases(const std::vector<float>& samples) const {
  if (!phase) return {};
  for (float x : samples) {
    if (!std::isfinite(x)) throw AudioError("audio samples must be finite");
  }
  const std::vector<double> x(samples.begin(), samples.end());
  const internal::PitchTrack track = internal::autocorrelation_pitch(
      x.data(), static_cast<std::int64_t>(x.size()), sample_rate, phase->win_length, hop_length,
      phase->f_min, phase->f_max, phase->octave_tolerance, true);
  std::vector<bool> voiced(track.periodicity.size());
  for (std::size_t f = 0; f < voiced.size(); ++f) {
    voiced[f] = track.periodicity[f] > phase->voiced_threshold;
  }
  const std::vector<double> running = running_phase(track.f0, voiced, hop_length, sample_rate);
  const std::int64_t count = static_cast<std::int64_t>(running.size());

  // The audio shifted down by the running phase (0 where unvoiced) ...
  std::vector<std::complex<double>> shifted(static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) {
    const double psi = running[static_cast<std::size_t>(n)];
    if (std::isnan(psi) || n >= static_cast<std::int64_t>(x.size())) continue;
    shifted[static_cast<std::size_t>(n)] =
        x[static_cast<std::size_t>(n)] * std::exp(std::complex<double>(0.0, -2.0 * M_PI * psi));
  }
  // ... low-passed by a Hann window (NumPy's hanning(length + 2) without its
  // zero ends), centred as np.convolve(mode="same") centres it.
  const int length = std::max(3, static_cast<int>(std::nearbyint(kLowpassSeconds * sample_rate)) | 1);
  std::vector<double> window(static_cast<std::size_t>(length));
  for (int k = 0; k < length; ++k) {
    window[static_cast<std::size_t>(k)] = 0.5 - 0.5 * std::cos(2.0 * M_PI * (k + 1) / (length + 1));
  }
  const std::int64_t half = (length - 1) / 2;
  std::vector<std::uint8_t> classes(static_cast<std::size_t>(count),
                                    static_cast<std::uint8_t>(phase->bins));
  for (std::int64_t n = 0; n < count; ++n) {
    const double psi = running[static_cast<std::size_t>(n)];
    if (std::isnan(psi)) continue;
    std::complex<double> sum = 0.0;
    for (int k = 0; k < length; ++k) {
      const std::int64_t at = n + half - k;
      if (at >= 0 && at < count) sum += shifted[static_cast<std::size_t>(at)] * window[static_cast<std::size_t>(k)];
    }
    const double aligned = psi + std::arg(sum) / (2.0 * M_PI);
    // np.mod(aligned, 1.0): in [0, 1) also for negative values.
    double fraction = std::fmod(aligned, 1.0);
    if (fraction != 0.0 && fraction < 0.0) fraction += 1.0;
    const std::int64_t bin = static_cast<std::int64_t>(std::floor(fraction * phase->bins));
    classes[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(std::min(bin, phase->bins - 1));
  }
  return classes;
}

}  // namespace tavrel
