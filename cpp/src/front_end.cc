// The front end and the conditioning network in float32, step for step as
// tavrel.features computes them: each product rounds on its own (no fused
// multiply-adds), each sum runs in float32 from the first term.
#include "tavrel/front_end.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "fft.h"
#include "pitch.h"
#include "python_text.h"
#include "tavrel/errors.h"

namespace tavrel {

// Rounds up, so a partial last hop still gets a frame: with a hop of 160, 160 samples give 1 frame
// and 161 give 2. No samples give 0.
std::int64_t FrontEnd::frame_count(std::int64_t samples) const {
  return (samples + hop_length - 1) / hop_length;
}

Matrix FrontEnd::frames(const std::vector<float>& samples) const {
  for (float x : samples) {
    if (!std::isfinite(x)) throw AudioError("audio samples must be finite");
  }
  const std::int64_t size = static_cast<std::int64_t>(samples.size());
  const std::int64_t count = frame_count(size);
  const int bins = n_fft / 2 + 1;
  // Sample f*hop + hop/2 is the centre of frame f; zeros outside the signal.
  const std::int64_t left = n_fft / 2 - hop_length / 2;
  // With n_fft 512 and hop 160, left is 176, so frame 0 covers samples -176 to 335, centred on 80.
  // The extra n_fft lets the last frame read past the signal's end into zeros.
  std::vector<float> padded(static_cast<std::size_t>(left + count * hop_length + n_fft), 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + left);
  // The window is centred in the FFT length: 400 points in 512 leave 56 zeros on each side.
  std::vector<float> full_window(static_cast<std::size_t>(n_fft), 0.0f);
  std::copy(window.begin(), window.end(), full_window.begin() + (n_fft - win_length) / 2);
  const float floor = static_cast<float>(log_floor);

  // Planned once for the whole call, since the same buffers serve each frame.
  internal::RealFft fft(n_fft);
  std::vector<float> power(static_cast<std::size_t>(bins));
  Matrix out(count, inputs());
  for (std::int64_t f = 0; f < count; ++f) {
    const float* frame = &padded[static_cast<std::size_t>(f * hop_length)];
    for (int k = 0; k < n_fft; ++k) fft.input()[k] = frame[k] * full_window[k];
    fft.run();
    for (int k = 0; k < bins; ++k) {
      const float re = fft.output()[k].real(), im = fft.output()[k].imag();
      const float re2 = re * re, im2 = im * im;
      power[k] = re2 + im2;
    }
    float* row = out.row(f);
    for (int m = 0; m < n_mels(); ++m) {
      const float* filter = mel_filters.row(m);
      float sum = 0.0f;
      for (int k = 0; k < bins; ++k) {
        const float product = power[k] * filter[k];
        sum += product;
      }
      // A silent band sums to 0, whose logarithm would be minus infinity; the floor is taken
      // instead.
      row[m] = std::log(std::fmax(sum, floor));
    }
  }
  if (pitch) {
    // ln f0 and the periodicity of the window centred on each frame.
    const std::vector<double> x(samples.begin(), samples.end());
    // Given the same hop as the spectra, because the loop below reads one track entry for each of
    // the count frames.
    const internal::PitchTrack track = internal::autocorrelation_pitch(
        x.data(), size, sample_rate, pitch->win_length, hop_length, pitch->f_min, pitch->f_max,
        pitch->octave_tolerance, true);
    for (std::int64_t f = 0; f < count; ++f) {
      // The pitch values go into the two columns after the mel bands, the order normalise expects.
      out.row(f)[n_mels()] = static_cast<float>(std::log(track.f0[static_cast<std::size_t>(f)]));
      out.row(f)[n_mels() + 1] = static_cast<float>(track.periodicity[static_cast<std::size_t>(f)]);
    }
  }
  return out;
}

// Subtracts the mean and divides by the deviation, column by column. The pitch statistics are
// indexed from 0, so column n_mels() uses entry 0. When inputs() equals n_mels() the second loop
// does nothing and pitch is not dereferenced.
Matrix FrontEnd::normalise(const Matrix& frames) const {
  if (frames.cols != inputs() ||
      static_cast<std::int64_t>(frames.values.size()) != frames.rows * frames.cols) {
    throw AudioError("the front end takes frames x " + std::to_string(inputs()) +
                     " values, got shape " + internal::python_tuple({frames.rows, frames.cols}));
  }
  Matrix out(frames.rows, frames.cols);
  for (std::int64_t f = 0; f < frames.rows; ++f) {
    for (int i = 0; i < n_mels(); ++i) {
      out.row(f)[i] = (frames.row(f)[i] - mel_mean[i]) / mel_std[i];
    }
    for (int i = n_mels(); i < inputs(); ++i) {
      out.row(f)[i] = (frames.row(f)[i] - pitch->mean[i - n_mels()]) / pitch->std[i - n_mels()];
    }
  }
  return out;
}

// A stack of one-dimensional convolutions over time. Each layer keeps the number of frames and
// changes the width from layer.in to layer.out, so the next layer's in must match.
Matrix Conditioning::operator()(const Matrix& normalised) const {
  if (normalised.cols != input_width() ||
      static_cast<std::int64_t>(normalised.values.size()) != normalised.rows * normalised.cols) {
    throw AudioError("conditioning needs frames x " + std::to_string(input_width()) +
                     " values, got shape " +
                     internal::python_tuple({normalised.rows, normalised.cols}));
  }
  Matrix x = normalised;
  const std::int64_t frames = x.rows;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const Layer& layer = layers[l];
    // A kernel of 3 gives half = 1, so the taps read frames f - 1, f and f + 1.
    const int half = layer.kernel / 2;
    Matrix y(frames, layer.out);
    for (std::int64_t f = 0; f < frames; ++f) {
      for (int o = 0; o < layer.out; ++o) y.row(f)[o] = layer.bias[o];
    }
    // y += (frames shifted by j - half) x weights[:, :, j]^T, tap after tap.
    for (int j = 0; j < layer.kernel; ++j) {
      for (std::int64_t f = 0; f < frames; ++f) {
        const std::int64_t source = f + j - half;
        float* out = y.row(f);
        for (int o = 0; o < layer.out; ++o) {
          float sum = 0.0f;
          // Frames beyond either end count as zeros: at f = 0 the first tap of a 3-wide kernel has
          // source -1 and adds 0.
          if (source >= 0 && source < frames) {
            const float* in = x.row(source);
            // Weights are stored by output, then input, then tap. With in = 2 and kernel = 3,
            // output 1, input 1, tap 2 is at 6 + 3 + 2 = 11; the inner loop steps by kernel to
            // stay on one tap.
            const float* w = &layer.weights[static_cast<std::size_t>(o) * layer.in * layer.kernel + j];
            for (int i = 0; i < layer.in; ++i) {
              const float product = in[i] * w[static_cast<std::size_t>(i) * layer.kernel];
              sum += product;
            }
          }
          // Each tap is summed on its own and then added to the bias. Merging the loops would
          // change the float32 rounding and so the result.
          out[o] += sum;
        }
      }
    }
    // The last layer stays linear, so its outputs are not confined to -1 to 1.
    if (l + 1 < layers.size()) {
      for (float& v : y.values) v = std::tanh(v);
    }
    x = std::move(y);
  }
  return x;
}

// Measures periodicity with the fixed pitch constants instead of a model's front end, so it works
// without a model. The track's f0 is dropped.
std::vector<double> frame_periodicity(const std::vector<float>& samples, int sample_rate,
                                      int hop) {
  if (hop <= 0 || sample_rate <= 0) {
    throw std::invalid_argument("hop and sample rate must be positive, got " +
                                std::to_string(hop) + " and " + std::to_string(sample_rate));
  }
  // Rounded to whole samples, with halves going to the even number in the default rounding mode.
  const int window = static_cast<int>(std::nearbyint(internal::kPitchWindowSeconds * sample_rate));
  // Equality is refused too: the longest lag searched must be shorter than the window. The check
  // comes after the one above, so the rate is known to be positive.
  if (internal::longest_lag(sample_rate, internal::kPitchFmin, internal::kPitchFmax) >= window) {
    throw std::invalid_argument("the sample rate " + std::to_string(sample_rate) +
                                " Hz is too low for the periodicity measure");
  }
  for (float x : samples) {
    if (!std::isfinite(x)) throw AudioError("audio samples must be finite");
  }
  const std::vector<double> x(samples.begin(), samples.end());
  return internal::autocorrelation_pitch(x.data(), static_cast<std::int64_t>(x.size()),
                                         sample_rate, window, hop, internal::kPitchFmin,
                                         internal::kPitchFmax, internal::kOctaveTolerance, true)
      .periodicity;
}

}  // namespace tavrel
