// A model loaded from a model file, and generation: feature rows (frames x
// 3H) to sample classes 0..255, R per row, bit for bit as the Python
// package's Tavrel generates them on the same rows, seed and settings.
#ifndef TAVREL_MODEL_H_
#define TAVREL_MODEL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/export.h"
#include "tavrel/front_end.h"
#include "tavrel/matrix.h"

namespace tavrel {

// What a model file says besides the weights.
struct Metadata {
  int format_version = 1;
  int hidden_size = 0;
  int samples_per_frame = 0;  // R
  int sample_rate = 0;        // in Hz
  // Version 2: how feature rows are made from audio.
  std::optional<FrontEnd> front_end;
  std::optional<Conditioning> conditioning;

  int feature_width() const { return 3 * hidden_size; }
};


// One model. Its methods must not run at once from several threads: give
// each thread its own Model (loading the file again), or guard it. A step
// runs on num_threads() threads of the model's own.
class TAVREL_API Model {
 public:
  // Reads and checks a model file (either format version) and builds the
  // model. Throws std::system_error when the file cannot be opened,
  // ModelFileError when it cannot make a model, UnsupportedProcessor on a
  // processor without AVX2 or FMA.
  static Model load(const std::string& path);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  const Metadata& metadata() const;

  // Feature rows of mono audio at the model's sample rate, made with its
  // front end and conditioning network. AudioError for a version 1 model
  // (no front end) or samples that are not finite.
  Matrix features(const std::vector<float>& samples) const;

  // Threads of a step, 1..64 (std::invalid_argument otherwise); the samples
  // are the same for any number.
  int num_threads() const;
  void set_num_threads(int threads);
  // Fast mode: vector math for the sigmoids, tanh and softmax; not
  // bit-identical to the default exact mode.
  bool fast_math() const;
  void set_fast_math(bool fast);
  // Puts the sampling generator in the state of `value` (0..2147483645,
  // std::invalid_argument otherwise); a new model is as seed 0.
  void seed(std::int64_t value);

  // The R x rows sample classes of `features` from a fresh start (zero
  // state, previous class 127), continuing the generator. Throws
  // std::invalid_argument for features narrower than 3H, values that are not
  // finite, or a negative or NaN temperature (0: greedy, infinity: uniform).
  // A model whose front end has a pitch-phase input also needs the phase
  // class of every sample (R x rows of them, each below its table's rows);
  // one without takes none.
  std::vector<std::uint8_t> generate(const Matrix& features, float temperature,
                                     const std::vector<std::uint8_t>& phases = {});

  // Streaming: start() makes a fresh start; generate(features, temperature,
  // begin, end, out) writes samples [begin, end) of the stream over
  // `features` to out[0 .. end - begin), continuing from where the last call
  // left. Consecutive ranges give exactly the samples of one generate().
  void start();
  void generate(const Matrix& features, float temperature, std::int64_t begin,
                std::int64_t end, std::uint8_t* out,
                const std::vector<std::uint8_t>& phases = {});

  // Several streams at once, each exactly as a fresh model with these
  // weights generates it from seeds[b] (or a new model's state when seeds is
  // empty); the model's own stream is left alone. Not for a model with a
  // pitch-phase input.
  std::vector<std::vector<std::uint8_t>> generate_batch(
      const std::vector<Matrix>& features, float temperature,
      const std::vector<std::int64_t>& seeds = {});

  struct Impl;

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A feature file (one .npy array) for the model of `metadata`: frames x 3H
// feature rows, or, for a model with a front end, its frames (frames x
// inputs: log-mel, and pitch when it has it), which are normalised and
// projected. `frames` gets those frames, or is emptied for feature rows.
// std::system_error when it cannot be opened, FeatureFileError otherwise.
TAVREL_API Matrix read_features(const std::string& path, const Metadata& metadata,
                                Matrix* frames = nullptr);

// Writes `values` as a float32 .npy array, through a temporary beside `path`
// (std::system_error when it cannot).
TAVREL_API void write_features(const std::string& path, const Matrix& values);

}  // namespace tavrel

#endif  // TAVREL_MODEL_H_
