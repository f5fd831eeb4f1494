// A lowered temperature that cannot silence speech, as the Python package's
// tavrel.synthesis.silence_guard.SilenceGuard: once a frame generated below
// the guard's temperature comes out more than kSilenceGuardDb quieter than the
// input's frame (levels of the pre-emphasised samples, the domain the model
// draws in), the lowered frames after it are generated at the guard's
// temperature until a frame comes back within half that.
#ifndef TAVREL_SILENCE_GUARD_H_
#define TAVREL_SILENCE_GUARD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavrel/export.h"

namespace tavrel {

inline constexpr double kSilenceGuardDb = 15.0;

// The level in dB (at least -100) of each whole `hop` samples of `samples`.
TAVREL_API std::vector<double> frame_levels(const float* samples, std::size_t count, int hop);

// The levels of the frames of audio as a model with pre-emphasis a draws it:
// x[n] - a x[n-1] (x[-1] = 0), ceil(N / hop) frames, the last padded with zeros.
TAVREL_API std::vector<double> input_levels(const std::vector<float>& samples,
                                            double pre_emphasis, int hop);

class TAVREL_API SilenceGuard {
 public:
  explicit SilenceGuard(double temperature) : temperature_(temperature) {}

  double temperature() const { return temperature_; }
  // What a frame asked to be generated at `requested` is generated at.
  double temperature_of(double requested) const {
    return guarding_ && requested < temperature_ ? temperature_ : requested;
  }
  // Sees the classes of whole frames just generated and the input's levels of them.
  void made(const std::uint8_t* classes, std::size_t count, const double* levels,
            std::size_t frames);
  bool guarding() const { return guarding_; }

 private:
  double temperature_;
  bool guarding_ = false;
};

}  // namespace tavrel

#endif  // TAVREL_SILENCE_GUARD_H_
