/*
 * Estimates one periodicity and one f0 for each window of a signal. Each window is copied,
 * zero-padded and autocorrelated through an FFT, then every candidate lag is normalised by the
 * energy of the samples it compares. The largest value becomes the periodicity, and the shortest
 * near-equal peak sets the f0. One pair of FFT plans and its buffers serve all windows of a call,
 * and the planner mutex is held only while plans are made or destroyed.
 */
#include "pitch.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <new>

namespace tavrel::internal {
namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex planner;

// The autocorrelation of one zero-padded window: irfft(|rfft(x)|^2).
class Autocorrelation {
 public:
  explicit Autocorrelation(int size) : size_(size) {
    signal_ = fftw_alloc_real(static_cast<std::size_t>(size));
    spectrum_ = fftw_alloc_complex(static_cast<std::size_t>(size / 2 + 1));
    if (!signal_ || !spectrum_) {
      // Freed by hand, as the destructor does not run when a constructor throws. release() locks
      // the planner mutex, so it must be called before the lock below is taken.
      release();
      throw std::bad_alloc();
    }
    const std::lock_guard<std::mutex> lock(planner);
    forward_ = fftw_plan_dft_r2c_1d(size, signal_, spectrum_, FFTW_ESTIMATE);
    backward_ = fftw_plan_dft_c2r_1d(size, spectrum_, signal_, FFTW_ESTIMATE);
  }
  ~Autocorrelation() { release(); }

  double* signal() { return signal_; }
  // Replaces signal() (zero-padded by the caller) by its autocorrelation.
  void run() {
    fftw_execute(forward_);
    // FFTW leaves its transforms unscaled, so forward and backward together multiply by the size.
    const double scale = 1.0 / size_;
    for (int k = 0; k <= size_ / 2; ++k) {
      const double re = spectrum_[k][0], im = spectrum_[k][1];
      spectrum_[k][0] = (re * re + im * im) * scale;
      spectrum_[k][1] = 0.0;
    }
    fftw_execute(backward_);
  }

 private:
  void release() {
    const std::lock_guard<std::mutex> lock(planner);
    if (forward_) fftw_destroy_plan(forward_);
    if (backward_) fftw_destroy_plan(backward_);
    fftw_free(signal_);
    fftw_free(spectrum_);
  }
  int size_;
  double* signal_ = nullptr;
  fftw_complex* spectrum_ = nullptr;
  fftw_plan forward_ = nullptr, backward_ = nullptr;
};

}  // namespace

PitchTrack autocorrelation_pitch(const double* samples, std::int64_t count, int rate,
                                 int win_length, int hop, double f_min, double f_max,
                                 double octave_tolerance, bool centred) {
  const std::int64_t shortest = shortest_lag(rate, f_max);
  const std::int64_t longest = longest_lag(rate, f_min, f_max);
  std::int64_t frames, first;
  if (centred) {
    frames = (count + hop - 1) / hop;
    // Hop 160 and a window of 640 give 80 - 320 = -240: window 0 covers samples -240 to 399,
    // around the middle of frame 0.
    first = hop / 2 - win_length / 2;  // where window 0 starts
  } else {
    frames = std::max<std::int64_t>(0, (count - win_length) / hop + 1);
    first = 0;
  }
  // Padding by at least the longest lag keeps the circular correlation from wrapping into the lags
  // read. A window of 640 and a lag of 267 need 907, so 1024.
  int n_fft = 1;
  while (n_fft < win_length + longest) n_fft *= 2;
  PitchTrack track;
  track.periodicity.assign(static_cast<std::size_t>(frames), 0.0);
  track.f0.assign(static_cast<std::size_t>(frames), static_cast<double>(rate));
  Autocorrelation correlation(n_fft);
  const std::size_t lags = static_cast<std::size_t>(longest - shortest + 1);
  std::vector<double> window(static_cast<std::size_t>(win_length));
  std::vector<double> squares(static_cast<std::size_t>(win_length) + 1);
  std::vector<double> normalised(lags);
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::int64_t start = first + f * hop;
    for (int n = 0; n < win_length; ++n) {
      const std::int64_t at = start + n;
      window[static_cast<std::size_t>(n)] = at >= 0 && at < count ? samples[at] : 0.0;
    }
    double* signal = correlation.signal();
    std::copy(window.begin(), window.end(), signal);
    // run() overwrites the whole buffer, so the padding must be cleared again for each window.
    std::fill(signal + win_length, signal + n_fft, 0.0);
    correlation.run();
    // squares[n]: the sum of x[m]^2 over m < n.
    squares[0] = 0.0;
    for (int n = 0; n < win_length; ++n) {
      const double square = window[static_cast<std::size_t>(n)] * window[static_cast<std::size_t>(n)];
      squares[static_cast<std::size_t>(n) + 1] = squares[static_cast<std::size_t>(n)] + square;
    }
    const double energy = squares[static_cast<std::size_t>(win_length)];
    // Relative to the energy, so that rounding residue in a nearly silent stretch is not divided
    // up into a large value. For silence 0 is not above it, and the result is 0.
    const double threshold = 1e-12 * std::max(energy, 1e-300);
    double value = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < lags; ++i) {
      const std::size_t lag = static_cast<std::size_t>(shortest) + i;
      // The two stretches that overlap at this lag: for window 5 and lag 2, head sums samples 0 to
      // 2 and tail samples 2 to 4. The lag must not exceed the window, or the index underflows.
      const double head = squares[static_cast<std::size_t>(win_length) - lag];
      const double tail = energy - squares[lag];
      const double denominator = std::sqrt(head * tail);
      normalised[i] = denominator > threshold ? signal[lag] / denominator : 0.0;
      value = std::max(value, normalised[i]);
    }
    // The shortest peak within the tolerance of the largest value.
    std::size_t best = 0;
    // With a largest value of 0.90 and tolerance 0.03 the bar is 0.873, so a peak of 0.88 at lag
    // 50 beats 0.90 at lag 100. fabs keeps the bar below a negative value too.
    const double near = value - octave_tolerance * std::fabs(value);
    for (std::size_t i = 0; i < lags; ++i) {
      const bool peak = (i == 0 || normalised[i] >= normalised[i - 1]) &&
                        (i + 1 == lags || normalised[i] >= normalised[i + 1]);
      if (peak && normalised[i] >= near) {
        best = i;
        break;
      }
    }
    // The largest value is stored even when best is a shorter lag with a slightly lower one.
    track.periodicity[static_cast<std::size_t>(f)] = value;
    track.f0[static_cast<std::size_t>(f)] = static_cast<double>(rate) /
                                            static_cast<double>(shortest + static_cast<std::int64_t>(best));
  }
  return track;
}

}  // namespace tavrel::internal
