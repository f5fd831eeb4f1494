// Audio in and out: reading (libsndfile) and resampling (libsoxr) as the
// Python package does with soundfile and soxr, mu-law decoding, the
// post-filter of generated audio, 16-bit mono WAV files.
#ifndef TAVREL_AUDIO_H_
#define TAVREL_AUDIO_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrel/export.h"

namespace tavrel {
namespace internal {
class OutputFile;
}

struct Audio {
  std::vector<float> samples;  // frames x channels, interleaved
  int channels = 0;
  int sample_rate = 0;
};

// WAV, FLAC or OGG as float32. std::system_error for a missing file,
// AudioError ("path: not a readable audio file: ...") for anything else.
TAVREL_API Audio read_audio(const std::string& path);
// The mean of the channels (float32).
TAVREL_API std::vector<float> to_mono(const Audio& audio);
// Mono audio from `rate` to `target` Hz (soxr, high quality).
TAVREL_API std::vector<float> resample(const std::vector<float>& samples,
                                       int rate, int target);
// Read, mixed down and resampled to sample_rate.
TAVREL_API std::vector<float> audio_for(int sample_rate, const std::string& path);

// Audio in [-1, 1] for sample classes: mu-law expansion with mu = 255.
TAVREL_API std::vector<float> mulaw_decode(const std::uint8_t* classes,
                                           std::size_t count);

// What generated audio goes through, chunk after chunk as it is made: the
// de-emphasis y[n] = x[n] + a y[n-1] of the model's pre-emphasis a, then,
// when pitch_strength is above 0, the pitch post-filter: per block of 10 ms,
// where the 40 ms around it are periodic enough (periodicity p above 0.5),
// y[n] = (x[n] + b/2 (x[n-T] + x[n+T])) / (1 + b) with b = strength * p and T
// its pitch period. Chunks give exactly what the whole signal would; flush()
// gives what is held back and starts afresh. As tavrel.postfilter.PostFilter.
class TAVREL_API PostFilter {
 public:
  // std::invalid_argument unless 0 <= pre_emphasis < 1, 0 <= pitch_strength
  // <= 1 and (with pitch_strength above 0) sample_rate >= 1000.
  explicit PostFilter(double pre_emphasis, double pitch_strength = 0.0,
                      int sample_rate = 16000);
  PostFilter(PostFilter&&) noexcept;
  PostFilter& operator=(PostFilter&&) noexcept;
  ~PostFilter();

  std::vector<float> operator()(const std::vector<float>& samples);
  std::vector<float> flush();
  // Samples held back until more audio or flush() comes.
  std::int64_t latency() const;

  struct Pitch;

 private:
  double coefficient_;
  double last_ = 0.0;
  std::unique_ptr<Pitch> pitch_;
};

// A mono 16-bit PCM WAV file written piece by piece through a temporary
// beside `path` that replaces it on commit(); destroyed without commit(), it
// leaves `path` as it was. A device or FIFO is written directly.
class TAVREL_API WavWriter {
 public:
  WavWriter(const std::string& path, int sample_rate, std::int64_t frames);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Appends audio in [-1, 1] (clipped outside).
  void write(const std::vector<float>& samples);
  void commit();

 private:
  std::unique_ptr<internal::OutputFile> file_;
  std::int64_t frames_ = 0, written_ = 0;
  int sample_rate_;
};

}  // namespace tavrel

#endif  // TAVREL_AUDIO_H_
