"""Small inputs the Python fuzz harnesses start from, made afresh each time.

`pitch_model` writes a version 2 model file whose front end has pitch inputs:
H = 8, 8 kHz, 80 samples per frame, 4 log-mel bands, random weights from a
fixed seed. `wav_files` gives short WAV files of several layouts. The tavrel
modules are imported only when these are called, so that a harness can
instrument them first. `seed_corpus` fills a harness's empty corpus.
"""

import io
import pathlib
import sys
from typing import Callable, Dict, List


def seed_corpus(argv: List[str], seeds: Callable[[], Dict[str, bytes]]) -> None:
    """Writes `seeds()` into the corpus directory named on the command line
    when it is empty or missing; a file named there is an input to replay."""
    paths = [arg for arg in argv[1:] if not arg.startswith("-")]
    if not paths:
        sys.exit(f"usage: {argv[0]} CORPUS_DIR [libFuzzer options]")
    corpus = pathlib.Path(paths[0])
    if corpus.is_file():
        return
    corpus.mkdir(parents=True, exist_ok=True)
    if not any(corpus.iterdir()):
        for name, contents in seeds().items():
            (corpus / name).write_bytes(contents)

import numpy as np

HIDDEN, RATE, HOP, N_MELS = 8, 8000, 80, 4


def pitch_model(path: pathlib.Path) -> None:
    from tavrel import modelfile
    from tavrel.frontend import Conditioning, FrontEnd

    rng = np.random.default_rng(24)
    weights = []
    for rows, cols in modelfile.layer_shapes(HIDDEN).values():
        tiles = rng.integers(0, 2, (rows // 4, cols // 4), dtype=np.int32)
        weights += [rng.uniform(-1, 1, (rows, cols)).astype(np.float32),
                    np.kron(tiles, np.ones((4, 4), np.int32)),
                    rng.uniform(-0.5, 0.5, rows).astype(np.float32)]
    embed = rng.uniform(-1, 1, (256, 3 * HIDDEN)).astype(np.float32)
    front = FrontEnd.create(RATE, HOP, n_mels=N_MELS, pre_emphasis=0.5, pitch=True)
    front = front.with_normalisation(rng.standard_normal(front.inputs),
                                     rng.uniform(0.5, 2, front.inputs))
    conditioning = Conditioning((
        (rng.standard_normal((5, front.inputs, 3)).astype(np.float32),
         rng.standard_normal(5).astype(np.float32)),
        (rng.standard_normal((3 * HIDDEN, 5, 1)).astype(np.float32),
         rng.standard_normal(3 * HIDDEN).astype(np.float32))))
    modelfile.save(path, weights, embed, samples_per_frame=HOP, sample_rate=RATE,
                   frontend=front, conditioning=conditioning)


def wav_files() -> Dict[str, bytes]:
    """A tenth of a second of a 150 Hz tone in noise, as mono 16-bit PCM at the
    model's rate, stereo 16-bit at 16 kHz (mixed down and resampled), mono
    32-bit float and unsigned 8-bit at 11025 Hz."""
    import soundfile

    rng = np.random.default_rng(5)
    files = {}
    for name, rate, channels, subtype in [("pcm16_8k", RATE, 1, "PCM_16"),
                                          ("pcm16_stereo_16k", 16000, 2, "PCM_16"),
                                          ("float_11k", 11025, 1, "FLOAT"),
                                          ("u8_11k", 11025, 1, "PCM_U8")]:
        t = np.arange(rate // 10) / rate
        tone = 0.5 * np.sin(2 * np.pi * 150 * t) + 0.05 * rng.standard_normal(t.size)
        out = io.BytesIO()
        soundfile.write(out, np.repeat(tone[:, None], channels, axis=1), rate,
                        subtype=subtype, format="WAV")
        files[f"{name}.wav"] = out.getvalue()
    return files
