"""The audio front end: audio to log-mel frames (and pitch) to the model's
feature rows (`tavrel.frontend.features`), the conditioning network
(`tavrel.frontend.conditioning`), the pitch tracker (`tavrel.frontend.pitch`),
the pitch-phase input (`tavrel.frontend.pitch_phase`) and the framing of long
audio (`tavrel.frontend.framing`). NumPy only."""

from tavrel.frontend.conditioning import Conditioning
from tavrel.frontend.features import (PITCH_VALUES, FrontEnd, HasFrontEnd, PitchFeature,
                                      feature_blocks, frames_description, from_audio, from_frames,
                                      from_log_mel, hann_window, mel_filter_bank, mel_frequencies)
from tavrel.frontend.pitch_phase import PitchPhase

__all__ = ["PITCH_VALUES", "Conditioning", "FrontEnd", "HasFrontEnd", "PitchFeature", "PitchPhase",
           "feature_blocks", "frames_description", "from_audio", "from_frames", "from_log_mel",
           "hann_window", "mel_filter_bank", "mel_frequencies"]
