/*
 * Filters a stream in blocks, mixing each sample with those one pitch period before and after it.
 * A call appends its input to kept_ and emits the blocks whose look-ahead has arrived; flush()
 * emits the rest and resets. emit() splits the work for emit_piece(), which tracks the pitch,
 * filters and drops old history. Positions are absolute: origin_ is that of kept_[0], and done_
 * that of the next output sample.
 */
#include "pitch_postfilter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "pitch.h"

namespace tavrel {
namespace {

constexpr double kThreshold = 0.5;
// Bounds the size of the working buffers when one call brings a long signal.
constexpr std::int64_t kBlocksAtATime = 1000;

// Python's a // b for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so negatives are rounded by hand: -127 over 160 gives -1,
  // not 0.
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

PostFilter::Pitch::Pitch(int sample_rate, double strength) : rate_(sample_rate), strength_(strength) {
  if (sample_rate < 1000) {
    throw std::invalid_argument("sample rate must be an integer of at least 1000 Hz, got " +
                                std::to_string(sample_rate));
  }
  block_ = static_cast<std::int64_t>(std::nearbyint(rate_ / 100.0));
  window_ = static_cast<std::int64_t>(std::nearbyint(internal::kPitchWindowSeconds * rate_));
  longest_ = internal::longest_lag(rate_, internal::kPitchFmin, internal::kPitchFmax);
  // Block k's window is [k*B + reach - W, k*B + reach), centred on the block.
  reach_ = (block_ + window_) / 2;
  // A block needs its window's end and the forward tap of its last sample. At 16000 Hz the block
  // is 160, the window 640, the longest lag 267 and reach_ 400, so latency_ is max(400, 427) =
  // 427.
  latency_ = std::max(reach_, block_ + longest_);
  // History kept before the next block: its window's start and its backward taps.
  history_ = std::max(window_ - reach_, longest_);
}

void PostFilter::Pitch::reset() {
  kept_.clear();
  origin_ = 0;
  done_ = 0;
}

std::vector<float> PostFilter::Pitch::operator()(const std::vector<float>& samples) {
  // Checked before anything is stored, so a refused chunk leaves the stream unchanged.
  for (float x : samples) {
    if (!std::isfinite(x)) throw std::invalid_argument("audio samples must be finite");
  }
  kept_.insert(kept_.end(), samples.begin(), samples.end());
  const std::int64_t received = origin_ + static_cast<std::int64_t>(kept_.size());
  // At latency 427 and block 160, 1000 samples received from the start give floor(573 / 160) + 1 =
  // 4 blocks, while 300 give -1 + 1 = 0.
  const std::int64_t blocks =
      std::max<std::int64_t>(0, floor_div(received - latency_ - done_, block_) + 1);
  return emit(blocks * block_, received);
}

std::vector<float> PostFilter::Pitch::flush() {
  const std::int64_t received = origin_ + static_cast<std::int64_t>(kept_.size());
  std::vector<float> out = emit(received - done_, received);
  reset();
  return out;
}

std::vector<float> PostFilter::Pitch::emit(std::int64_t count, std::int64_t received) {
  // A multiple of the block, so each piece starts on a block boundary and only the last can end in
  // a partial block.
  const std::int64_t most = kBlocksAtATime * block_;
  std::vector<float> out;
  for (std::int64_t done = 0; done < count; done += most) {
    const std::vector<float> piece = emit_piece(std::min(most, count - done), received);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

std::vector<float> PostFilter::Pitch::emit_piece(std::int64_t count, std::int64_t received) {
  const std::int64_t start = done_;
  const std::int64_t blocks = (count + block_ - 1) / block_;
  const std::int64_t first = start + reach_ - window_;  // block 0's window start
  const std::vector<double> windows =
      take(first, first + (blocks - 1) * block_ + window_, received);
  const internal::PitchTrack track = internal::autocorrelation_pitch(
      windows.data(), static_cast<std::int64_t>(windows.size()), rate_,
      static_cast<int>(window_), static_cast<int>(block_), internal::kPitchFmin,
      internal::kPitchFmax, internal::kOctaveTolerance, false);
  const std::vector<double> context = take(start - longest_, start + count + longest_, received);
  std::vector<float> y(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::size_t which = static_cast<std::size_t>(i / block_);
    const double value = track.periodicity[which];
    const double b = value > kThreshold ? strength_ * value : 0.0;
    // Recovers the whole-sample lag from the f0. It is at most longest_, so both taps stay inside
    // context.
    const std::int64_t t = static_cast<std::int64_t>(std::nearbyint(rate_ / track.f0[which]));
    const std::size_t n = static_cast<std::size_t>(i + longest_);
    const double taps = context[n - static_cast<std::size_t>(t)] + context[n + static_cast<std::size_t>(t)];
    // Dividing by 1 + b keeps the level of a periodic signal: with b = 0.4 and three equal samples
    // of 1, (1 + 0.2 * 2) / 1.4 = 1.
    y[static_cast<std::size_t>(i)] = static_cast<float>((context[n] + 0.5 * b * taps) / (1.0 + b));
  }
  done_ += count;
  // Keeps history_ samples before the new done_, which the next block's window and backward taps
  // may reach.
  const std::int64_t drop = std::max<std::int64_t>(0, done_ - history_ - origin_);
  kept_.erase(kept_.begin(), kept_.begin() + drop);
  origin_ += drop;
  return y;
}

// Copies positions lo to hi, with zeros before the stream's start and past what was received. That
// is how flush() gets its look-ahead.
std::vector<double> PostFilter::Pitch::take(std::int64_t lo, std::int64_t hi,
                                            std::int64_t received) const {
  std::vector<double> out(static_cast<std::size_t>(hi - lo), 0.0);
  const std::int64_t a = std::max(lo, origin_), b = std::min(hi, received);
  for (std::int64_t i = a; i < b; ++i) {
    out[static_cast<std::size_t>(i - lo)] = kept_[static_cast<std::size_t>(i - origin_)];
  }
  return out;
}

}  // namespace tavrel
