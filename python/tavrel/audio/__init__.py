"""Audio in and out: mu-law classes and the pre-emphasis filters
(`tavrel.audio.mulaw`), 16-bit WAV files (`tavrel.audio.wav`), audio files read
whole (`tavrel.audio.reading`) or a block at a time (`tavrel.audio.stream`)."""

from tavrel.audio.mulaw import MU, NUM_CLASSES, Deemphasis, mulaw_decode, mulaw_encode, preemphasis
from tavrel.audio.reading import (AUDIO_EXTRA, MAX_AMPLITUDE, audio_for, check_samples, read_audio,
                                  resample, to_mono)
from tavrel.audio.stream import AudioStream
from tavrel.audio.wav import (MAX_SAMPLE_RATE, MAX_WAV_SAMPLES, MIN_SAMPLE_RATE, WavWriter,
                              check_sample_rate, to_pcm16, write_wav)

__all__ = ["AUDIO_EXTRA", "MAX_AMPLITUDE", "MAX_SAMPLE_RATE", "MAX_WAV_SAMPLES", "MIN_SAMPLE_RATE",
           "MU", "NUM_CLASSES", "AudioStream", "Deemphasis", "WavWriter", "audio_for",
           "check_sample_rate", "check_samples", "mulaw_decode", "mulaw_encode", "preemphasis",
           "read_audio", "resample", "to_mono", "to_pcm16", "write_wav"]
