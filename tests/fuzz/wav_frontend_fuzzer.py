"""Atheris harness: the audio front end on mutated bytes of WAV files.

Each input is written to a file and taken the way `tavrel features` takes
audio: read, mixed down and resampled to the model's rate
(`audio.audio_for`), cut into log-mel and pitch frames and projected to
feature rows, for a small version 2 model with pitch inputs
(`fuzz_seeds.pitch_model`). Whatever the bytes, the only exception that may
escape is AudioError (audio that cannot be read or used), and rows that are
made must be finite; anything else is a finding.

    python tests/fuzz/wav_frontend_fuzzer.py CORPUS_DIR [libFuzzer options]

An empty or missing CORPUS_DIR is seeded with short WAV files of several
layouts (`fuzz_seeds.wav_files`). Half the mutations overwrite one field of
the WAV header (channels, rate, bits, data size) with a value from the edges
of its range; the rest are atheris's own.
"""

import pathlib
import random
import struct
import sys
import tempfile

import atheris
import numpy as np
import soundfile  # noqa: F401  (imported before instrumenting: only tavrel is traced)
import soxr  # noqa: F401

with atheris.instrument_imports(include=["tavrel"]):
    from tavrel import audio, errors, frontend, modelfile

import fuzz_seeds  # noqa: E402  (imports tavrel only when called: after instrumenting)

WORK = pathlib.Path(tempfile.mkdtemp(prefix="wav_frontend_fuzzer."))
AUDIO = WORK / "input.wav"
fuzz_seeds.pitch_model(WORK / "model.npz")
METADATA = modelfile.read(WORK / "model.npz").metadata

# (offset, struct format) of header fields in the canonical 44-byte layout,
# and values from the edges of their ranges.
HEADER_FIELDS = [(22, "<H"), (24, "<I"), (28, "<I"), (32, "<H"), (34, "<H"), (40, "<I")]
EDGE_VALUES = [0, 1, 2, 3, 7, 8, 24, 255, 256, 4000, 192001, 2**15, 2**16 - 1, 2**31 - 1,
               2**32 - 1]


def test_one_input(data: bytes) -> None:
    AUDIO.write_bytes(data)
    try:
        samples = audio.audio_for(METADATA.frontend.sample_rate, AUDIO)
        rows = frontend.from_frames(METADATA, METADATA.frontend.frames(samples))
    except errors.AudioError:
        return
    if not np.isfinite(rows).all():
        raise AssertionError(f"feature rows with NaN or infinity from {samples.size} samples, "
                             f"without an AudioError")


def mutate(data: bytes, max_size: int, seed: int) -> bytes:
    rng = random.Random(seed)
    if rng.random() < 0.5 and len(data) >= 44:
        offset, layout = rng.choice(HEADER_FIELDS)
        value = rng.choice(EDGE_VALUES) % (1 << (8 * struct.calcsize(layout)))
        return data[:offset] + struct.pack(layout, value) + data[offset + struct.calcsize(layout):]
    return atheris.Mutate(data, max_size)


def main() -> None:
    fuzz_seeds.seed_corpus(sys.argv, fuzz_seeds.wav_files)
    atheris.Setup(sys.argv, test_one_input, custom_mutator=mutate)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
