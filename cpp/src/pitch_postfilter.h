// The pitch post-filter of PostFilter, chunk after chunk: a block of 10 ms
// leaves once the audio its 40 ms window and its forward taps reach has
// arrived (latency() samples beyond its start); flush() gives the rest, as if
// zeros followed. Step for step as tavrel.postfilter.PitchPostfilter.
#ifndef TAVREL_SRC_PITCH_POSTFILTER_H_
#define TAVREL_SRC_PITCH_POSTFILTER_H_

#include <cstdint>
#include <vector>

#include "tavrel/audio.h"

namespace tavrel {

struct PostFilter::Pitch {
  // std::invalid_argument unless sample_rate >= 1000.
  Pitch(int sample_rate, double strength);

  std::vector<float> operator()(const std::vector<float>& samples);
  std::vector<float> flush();
  std::int64_t latency() const { return latency_; }

 private:
  std::vector<float> emit(std::int64_t count, std::int64_t received);
  std::vector<float> emit_piece(std::int64_t count, std::int64_t received);
  // Input samples lo..hi-1, zeros outside 0..received-1.
  std::vector<double> take(std::int64_t lo, std::int64_t hi, std::int64_t received) const;
  void reset();

  int rate_;
  double strength_;
  std::int64_t block_, window_, longest_, reach_, latency_, history_;
  std::vector<double> kept_;  // the input from sample origin_ on
  std::int64_t origin_ = 0;
  std::int64_t done_ = 0;     // samples given out
};

}  // namespace tavrel

#endif  // TAVREL_SRC_PITCH_POSTFILTER_H_
