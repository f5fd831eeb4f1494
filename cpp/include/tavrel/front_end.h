// The audio front end: mono audio at the model's rate to log-mel frames
// (FrontEnd), and normalised frames to the model's feature rows
// (Conditioning). A model file of format version 2 holds both; they make the
// features exactly as the Python package's tavrel.features does, up to the
// rounding of its FFT and its sums (docs/cpp.md).
#ifndef TAVREL_FRONT_END_H_
#define TAVREL_FRONT_END_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "tavrel/export.h"
#include "tavrel/matrix.h"

namespace tavrel {

// Pitch inputs: ln f0 and the periodicity of the win_length samples centred
// on each frame, searched from f_min to f_max Hz, normalised with mean and
// std (two values each).
struct PitchFeature {
  int win_length = 0;
  double f_min = 0;
  double f_max = 0;
  double octave_tolerance = 0;
  std::vector<float> mean;
  std::vector<float> std;
};

// A pitch-phase input: the phase class of every sample (bins classes per
// period, class `bins` unvoiced), added to the step's input through a table
// of the model's own. Frames count as voiced where their periodicity exceeds
// voiced_threshold; pitch is tracked over win_length samples, f_min..f_max Hz.
struct PitchPhase {
  std::int64_t bins = 0;
  double voiced_threshold = 0;
  int win_length = 0;
  double f_min = 0;
  double f_max = 0;
  double octave_tolerance = 0;

  std::int64_t classes() const { return bins + 1; }
};

struct TAVREL_API FrontEnd {
  int sample_rate = 0;
  int n_fft = 0;
  int hop_length = 0;  // the model's samples per frame
  int win_length = 0;
  std::vector<float> window;  // win_length values
  double f_min = 0;
  double f_max = 0;
  Matrix mel_filters;  // n_mels x (n_fft / 2 + 1)
  double log_floor = 0;
  std::vector<float> mel_mean;  // n_mels
  std::vector<float> mel_std;   // n_mels, positive
  double pre_emphasis = 0;      // of the training targets; 0: none
  std::optional<PitchFeature> pitch;
  std::optional<PitchPhase> phase;

  int n_mels() const { return static_cast<int>(mel_filters.rows); }
  // Values per frame: the bands, then 2 pitch values when there are any.
  int inputs() const { return n_mels() + (pitch ? 2 : 0); }
  // ceil(samples / hop_length).
  std::int64_t frame_count(std::int64_t samples) const;

  // frames x inputs of mono audio at sample_rate, before normalisation.
  // Throws AudioError for samples that are not finite.
  Matrix frames(const std::vector<float>& samples) const;
  // The phase class of each of the frame_count(N) x hop_length samples that
  // the frames of `samples` condition, for a front end with a pitch-phase
  // input (empty without one).
  std::vector<std::uint8_t> phases(const std::vector<float>& samples) const;
  // (frames - mean) / std; AudioError unless frames has inputs() columns.
  Matrix normalise(const Matrix& frames) const;
};

// One-dimensional convolutions over frames (odd kernels, zero padding), tanh
// between them; the last layer gives the model's 3H values per frame.
struct TAVREL_API Conditioning {
  struct Layer {
    int out = 0;
    int in = 0;
    int kernel = 0;
    std::vector<float> weights;  // out x in x kernel
    std::vector<float> bias;     // out
  };
  std::vector<Layer> layers;

  int input_width() const { return layers.empty() ? 0 : layers.front().in; }
  int output_width() const { return layers.empty() ? 0 : layers.back().out; }
  // Feature rows of normalised frames; AudioError for the wrong width.
  Matrix operator()(const Matrix& normalised) const;
};

// The periodicity (0..1) of the 40 ms window centred on each frame of `hop`
// samples, ceil(N / hop) values: how voiced the audio is there, as the
// Python package's tavrel.quality.periodicity(..., centred=True) measures it.
TAVREL_API std::vector<double> frame_periodicity(const std::vector<float>& samples,
                                                 int sample_rate, int hop);

}  // namespace tavrel

#endif  // TAVREL_FRONT_END_H_
