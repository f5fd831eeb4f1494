// The synthesis settings a model file may recommend, as the Python package's
// tavrel.synthesis.settings.Settings holds them; the loader checks them as it
// does (a file holds all four or none, and the guard temperature optionally).
#ifndef TAVREL_SETTINGS_H_
#define TAVREL_SETTINGS_H_

#include <optional>

namespace tavrel {

struct Settings {
  // Sampling temperature, 0 or more (0: greedy, infinity: uniform).
  double temperature = 1.0;
  // The temperature of the frames whose input periodicity exceeds
  // voiced_threshold (it needs the audio, so it applies to resynthesis);
  // none: `temperature` everywhere.
  std::optional<double> voiced_temperature;
  double voiced_threshold = 0.6;  // in [0, 1)
  // Strength of the pitch post-filter, in [0, 1] (0: off).
  double pitch_postfilter = 0.0;
  // In resynthesis, the temperature of the frames after one that came out
  // far quieter than the input's, until the output is back (SilenceGuard);
  // none: `temperature`, so that only a lowered voiced temperature is guarded.
  std::optional<double> guard_temperature;

  // The temperature the silence guard raises frames to, or none when no
  // frame is generated below it (no guard).
  std::optional<double> guarded_at() const {
    const double guard = guard_temperature.value_or(temperature);
    const double lowest =
        voiced_temperature && *voiced_temperature < temperature ? *voiced_temperature : temperature;
    if (lowest < guard) return guard;
    return std::nullopt;
  }
};

}  // namespace tavrel

#endif  // TAVREL_SETTINGS_H_
