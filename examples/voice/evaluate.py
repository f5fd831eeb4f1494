#!/usr/bin/env python3
"""The bundled voice's quality: `make demo`'s figures, README's table and picture.

    python examples/voice/evaluate.py demo [-o build/held_out_voice.wav]
    python examples/voice/evaluate.py table build/voice/held_out      # README's table
    python examples/voice/evaluate.py picture examples/voice/spectrogram.png

`demo` resynthesises the committed held-out sentence with the bundled voice and
prints the summary line and both measures (`tavrel.quality`), beside those of
the same network untrained (random weights of the shapes and initial
distributions training starts from, NumPy only). `table` does the same for the
eight held-out sentences of make_corpus.py --preset espeak6 --held-out, adding white noise of
the original's loudness and the original through 8-bit mu-law (plain, and
with the voice's pre-emphasis). `picture` draws the original's log-mel above
the resynthesis's. Generation: `tavrel.Vocoder` with seed `SEED` and the
settings the voice recommends (its temperature, a lower one in voiced frames,
then the pitch post-filter: `tavrel info` shows them); `demo` and `table`
also measure the output without the post-filter.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Dict, List, Tuple

import numpy as np

from tavrel import Settings, Vocoder, audio, files, modelfile, quality
from tavrel.audio import audio_for, preemphasis
from tavrel.frontend import Conditioning
from tavrel.synthesis.postfilter import PitchPostfilter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MODEL = os.path.join(HERE, "voice.npz")
HELD_OUT = os.path.join(HERE, "held_out.wav")

SEED = 0


def untrained_like(data: modelfile.ModelData, seed: int = 0) -> modelfile.ModelData:
    """The same network before training: dense layers and biases uniform in
    +-1/sqrt(columns), an embedding of deviation 0.1, convolutions uniform in
    +-1/sqrt(fan-in) (PyTorch's defaults), the front end unchanged."""
    rng = np.random.default_rng(seed)
    meta = data.metadata
    weights: List[np.ndarray] = []
    for i in range(0, len(data.weights), 3):
        rows, cols = data.weights[i].shape
        bound = 1.0 / np.sqrt(cols)
        weights += [rng.uniform(-bound, bound, (rows, cols)).astype(np.float32),
                    np.ones((rows, cols), np.int32),
                    rng.uniform(-bound, bound, rows).astype(np.float32)]
    embed = (0.1 * rng.standard_normal(data.embed.shape)).astype(np.float32)
    layers = []
    for weight, bias in meta.conditioning.layers:
        bound = 1.0 / np.sqrt(weight.shape[1] * weight.shape[2])
        layers.append((rng.uniform(-bound, bound, weight.shape).astype(np.float32),
                       rng.uniform(-bound, bound, bias.shape).astype(np.float32)))
    untrained = modelfile.Metadata(meta.hidden_size, meta.samples_per_frame, meta.sample_rate,
                                   meta.format_version, meta.frontend, Conditioning(tuple(layers)),
                                   meta.settings)
    return modelfile.ModelData(untrained, tuple(weights), embed)


def settings_of(data: modelfile.ModelData) -> Settings:
    """The settings the voice recommends (the defaults if none)."""
    return data.metadata.settings or Settings()


def resynthesise(data: modelfile.ModelData, samples: np.ndarray,
                 **settings: float) -> Tuple[np.ndarray, float]:
    """The copy of `samples` with the voice's settings but those given (a voiced
    temperature of NaN: none), and its wall time."""
    vocoder = Vocoder(data)
    start = time.perf_counter()
    out = vocoder.resynthesise(samples, vocoder.sample_rate, seed=SEED, **settings)
    return out, time.perf_counter() - start


def pitch_post_filtered(bare: np.ndarray, rate: int, strength: float) -> np.ndarray:
    """A copy made without the pitch post-filter through it: what `resynthesise`
    gives with it, without generating again."""
    post_filter = PitchPostfilter(rate, strength)
    return np.concatenate([post_filter(bare), post_filter.flush()])


def measures(original: np.ndarray, output: np.ndarray, rate: int) -> Tuple[float, quality.Voicing]:
    return quality.log_mel_distance(original, output, rate), quality.voicing(original, output, rate)


def white_noise(original: np.ndarray, seed: int = SEED) -> np.ndarray:
    """Gaussian white noise of the original's RMS."""
    rms = float(np.sqrt(np.mean(np.square(original, dtype=np.float64))))
    return (rms * np.random.default_rng(seed).standard_normal(original.size)).astype(np.float32)


def mulaw_floor(original: np.ndarray, pre_emphasis: float = 0.0) -> np.ndarray:
    """The original through the model's 8-bit mu-law targets and back."""
    classes = audio.mulaw_encode(preemphasis(original, pre_emphasis))
    return audio.Deemphasis(pre_emphasis)(audio.mulaw_decode(classes))


def demo(args: argparse.Namespace) -> int:
    data = modelfile.read(args.model)
    rate = data.metadata.sample_rate
    original = audio_for(rate, args.input)
    with files.output_file(args.output) as file:  # through a temporary
        bare, wall = resynthesise(data, original, pitch_postfilter=0.0)
        start = time.perf_counter()
        out = pitch_post_filtered(bare, rate, settings_of(data).pitch_postfilter)
        wall += time.perf_counter() - start
        audio.write_wav(file, out, rate)
    seconds = out.size / rate
    print(f"{args.output}: {out.size} samples, {seconds:.2f} s of audio at {rate} Hz, "
          f"{wall:.3f} s wall time, {out.size / wall:,.0f} samples/s, real-time factor "
          f"{wall / seconds:.3f} ({seconds / wall:.1f}x real time)")
    distance, voiced = measures(original, out, rate)
    bare_distance, bare_voiced = measures(original, bare, rate)
    untrained, _ = resynthesise(untrained_like(data), original)
    untrained_distance, untrained_voiced = measures(original, untrained, rate)
    print(f"log-mel distance to {args.input}: {distance:.2f} dB "
          f"(without the pitch post-filter {bare_distance:.2f} dB; the untrained network: "
          f"{untrained_distance:.2f} dB, white noise as loud: "
          f"{quality.log_mel_distance(original, white_noise(original), rate):.2f} dB)")
    print(f"voiced frames ({voiced.frames}): periodicity {voiced.periodicity:.2f} "
          f"(without the post-filter {bare_voiced.periodicity:.2f}; original "
          f"{voiced.original_periodicity:.2f}, untrained {untrained_voiced.periodicity:.2f}), "
          f"f0 within 5 % in {100 * voiced.f0_agreement:.0f} % "
          f"(without {100 * bare_voiced.f0_agreement:.0f} %; untrained "
          f"{100 * untrained_voiced.f0_agreement:.0f} %)")
    return 0


def table(args: argparse.Namespace) -> int:
    data = modelfile.read(args.model)
    meta = data.metadata
    rate = meta.sample_rate
    names = sorted(f for f in os.listdir(args.directory) if f.endswith(".wav"))
    rows: Dict[str, List[Tuple[float, quality.Voicing]]] = {}
    untrained = untrained_like(data)
    chosen = settings_of(data)
    t, voiced, strength = chosen.temperature, chosen.voiced_temperature, chosen.pitch_postfilter
    for name in names:
        original = audio_for(rate, os.path.join(args.directory, name))
        bare = resynthesise(data, original, pitch_postfilter=0.0)[0]
        bare_t1 = resynthesise(data, original, voiced_temperature=np.nan, pitch_postfilter=0.0)[0]
        outputs = {
            f"voice, T = {t:g} / {voiced:g} voiced, pitch post-filter "
            f"{strength:g}": pitch_post_filtered(bare, rate, strength),
            f"voice, T = {t:g} / {voiced:g} voiced": bare,
            f"voice, T = {t:g}, pitch post-filter {strength:g}":
                pitch_post_filtered(bare_t1, rate, strength),
            f"voice, T = {t:g}": bare_t1,
            "untrained network": resynthesise(untrained, original)[0],
            "white noise as loud": white_noise(original),
            "8-bit mu-law": mulaw_floor(original),
            f"8-bit mu-law, pre-emphasis {meta.frontend.pre_emphasis:g}":
                mulaw_floor(original, meta.frontend.pre_emphasis),
        }
        for extra in args.temperature:
            label = f"voice, T = {t:g} / {extra:g} voiced, pitch post-filter {strength:g}"
            outputs[label] = resynthesise(data, original, voiced_temperature=extra)[0]
        for label, out in outputs.items():
            rows.setdefault(label, []).append(measures(original, out, rate))
        print(f"{name}: " + ", ".join(f"{label} {rows[label][-1][0]:.2f} dB "
                                      f"{rows[label][-1][1].periodicity:.2f} "
                                      f"{100 * rows[label][-1][1].f0_agreement:.0f} %"
                                      for label in outputs), file=sys.stderr, flush=True)
    print("| output | log-mel distance, dB: mean (range) | voiced periodicity | f0 within 5 % |")
    print("|---|---|---|---|")
    for label, values in rows.items():
        d = np.array([v[0] for v in values])
        p = np.array([v[1].periodicity for v in values])
        f = np.array([v[1].f0_agreement for v in values])
        print(f"| {label} | {d.mean():.1f} ({d.min():.1f}-{d.max():.1f}) | "
              f"{p.mean():.2f} ({p.min():.2f}-{p.max():.2f}) | "
              f"{100 * f.mean():.0f} % ({100 * f.min():.0f}-{100 * f.max():.0f} %) |")
    # Every output was measured against its original: the first row's measures hold them.
    original_p = [v.original_periodicity for _, v in next(iter(rows.values()))]
    print(f"\noriginals' voiced periodicity: {np.mean(original_p):.2f}")
    return 0


def picture(args: argparse.Namespace) -> int:
    from tavrel import plot

    data = modelfile.read(args.model)
    front = data.metadata.frontend
    original = audio_for(front.sample_rate, args.input)
    out, _ = resynthesise(data, original)
    chosen = settings_of(data)
    panels = [("original (espeak-ng, held out): log-mel, dB", quality.log_mel_db(original, front.sample_rate)),
              (f"bundled voice, {chosen.describe()}",
               quality.log_mel_db(out[:original.size], front.sample_rate))]
    floor = panels[0][1].max() - quality.FLOOR_DB
    panels = [(title, np.maximum(values, floor)) for title, values in panels]
    plot.spectrograms(args.output, panels, 1.0 / 100, front.f_max)
    print(f"{args.output}: {os.path.getsize(args.output):,} bytes")
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default=MODEL)
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("demo")
    p.add_argument("--input", default=HELD_OUT)
    p.add_argument("-o", "--output", default=os.path.join(ROOT, "build", "held_out_voice.wav"))
    p.set_defaults(run=demo)
    p = commands.add_parser("table")
    p.add_argument("directory")
    p.add_argument("--temperature", type=float, action="append", default=[],
                   help="also measure this voiced temperature")
    p.set_defaults(run=table)
    p = commands.add_parser("picture")
    p.add_argument("output")
    p.add_argument("--input", default=HELD_OUT)
    p.set_defaults(run=picture)
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
