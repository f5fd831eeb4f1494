#!/usr/bin/env python3
"""The bundled voice's quality: `make demo`'s figures, README's table and picture,
and a voice's report beside its peers.

    python examples/voice/evaluate.py demo [-o build/held_out_voice.wav]
    python examples/voice/evaluate.py table build/voice/held_out      # README's table
    python examples/voice/evaluate.py picture examples/voice/spectrogram.png
    python examples/voice/evaluate.py report MODEL.npz build/voice/diverse [--files 4] \
        [--seconds 3] [--jobs 2] [-o report.md] [--json report.json] [--picture report.png]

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

`report` measures a voice on a corpus of make_corpus.py's diverse layout:
in domain (files of its training voices that training on CORPUS/train held
out, a few voices of each synthesiser), each voice of CORPUS/held_out (its
first `--files`) and every real recording (CORPUS/real). Of the first
`--seconds` of each file it measures the voice's copy (its own settings),
for a voice with pitch inputs also its copy from the log-mel bands alone
(pitch values estimated from the bands, as a text-to-speech pipeline that
predicts only bands drives it), WORLD's and the 8-bit mu-law floor's (the
voice's pre-emphasis) with
peers.py's `scores`, and prints a markdown table of the means over each set's
files ("n/a": a measure whose package is missing); `--json` keeps every
file's figures, `--picture` draws the log-mel of the first in-domain and the
first held-out file above the voice's copies.
"""

from __future__ import annotations

import argparse
import dataclasses
import itertools
import json
import multiprocessing
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from typing import Dict, Iterator, List, Optional, Tuple

import numpy as np

from tavrel import Settings, Vocoder, audio, files, modelfile, quality, voices
from tavrel.audio import audio_for
from tavrel.frontend import Conditioning
from tavrel.synthesis.postfilter import PitchPostfilter
from tavrel.training.data import Recording, find_audio, split

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from peers import mulaw_copy, scores, world_copy  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
MODEL = os.path.join(HERE, "voice.npz")
HELD_OUT = os.path.join(HERE, "held_out.wav")

SEED = 0


def untrained_like(data: modelfile.ModelData, seed: int = 0) -> modelfile.ModelData:
    """The same network before training: dense layers and biases uniform in
    +-1/sqrt(columns), an embedding of deviation 0.1, convolutions uniform in
    +-1/sqrt(fan-in) (PyTorch's defaults), a pitch-phase table (when the
    voice has one) like the embedding, the front end unchanged."""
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
    phase_embed = (None if data.phase_embed is None else
                   (0.1 * rng.standard_normal(data.phase_embed.shape)).astype(np.float32))
    untrained = dataclasses.replace(meta, conditioning=Conditioning(tuple(layers)))
    return modelfile.ModelData(untrained, tuple(weights), embed, phase_embed)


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
            "8-bit mu-law": mulaw_copy(original),
            f"8-bit mu-law, pre-emphasis {meta.frontend.pre_emphasis:g}":
                mulaw_copy(original, meta.frontend.pre_emphasis),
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
    panels = log_mel_panels(original, out, front.sample_rate,
                            "original (espeak-ng, held out): log-mel, dB",
                            f"bundled voice, {settings_of(data).describe()}")
    plot.spectrograms(args.output, panels, front.hop_length / front.sample_rate, front.f_max)
    print(f"{args.output}: {os.path.getsize(args.output):,} bytes")
    return 0


def log_mel_panels(original: np.ndarray, out: np.ndarray, rate: int, original_title: str,
                   out_title: str) -> List[Tuple[str, np.ndarray]]:
    """The log-mel panels of an original and its copy, floored `quality.FLOOR_DB`
    below the original's loudest (as the distance is)."""
    panels = [(original_title, quality.log_mel_db(original, rate)),
              (out_title, quality.log_mel_db(out[:original.size], rate))]
    floor = panels[0][1].max() - quality.FLOOR_DB
    return [(title, np.maximum(values, floor)) for title, values in panels]


# The report's measures (`peers.scores`' keys): the column, its format and the
# factor its value is shown at.
MEASURES = (("distance_db", "log-mel distance", "{:.1f} dB", 1),
            ("f0_within_5", "f0 within 5 %", "{:.0f} %", 100),
            ("periodicity", "periodicity", "{:.2f}", 1), ("silenced", "silenced", "{:.1f} %", 100),
            ("pesq_wb", "PESQ-WB", "{:.2f}", 1), ("stoi", "STOI", "{:.2f}", 1))
# The diverse voice's held-out fraction (train.py's h384-diverse): which files
# of the training voices its training never saw.
TRAINING_HELD_OUT = 0.05


def in_domain_files(corpus: str, count: int, held_out: float) -> List[str]:
    """`count` of the files of CORPUS/train that training on that folder holds
    out (`split` of the files in the order training reads them): the first of
    each voice's, one voice of each synthesiser in turn (a voice's folder is
    named <synthesiser>_<voice>; a synthesiser's voices in sorted order)."""
    paths = find_audio(os.path.join(corpus, "train"))
    if len(paths) < 2:
        raise SystemExit(f"{corpus}/train: one file, which training does not hold out whole")
    nothing = np.empty(0, np.uint8)
    _, held = split([Recording(p, nothing, nothing) for p in paths], held_out, 1)
    first: Dict[str, str] = {}
    for recording in held:
        first.setdefault(os.path.basename(os.path.dirname(recording.name)), recording.name)
    by_synthesiser: Dict[str, List[str]] = {}
    for voice in sorted(first):
        by_synthesiser.setdefault(voice.split("_", 1)[0], []).append(first[voice])
    turns = itertools.zip_longest(*(by_synthesiser[s] for s in sorted(by_synthesiser)))
    return [path for turn in turns for path in turn if path is not None][:count]


def report_sets(corpus: str, count: int, held_out: float) -> Dict[str, List[str]]:
    """The files of each set: in domain, each held-out voice's first `count`,
    and every real recording."""
    sets = {"in domain": in_domain_files(corpus, count, held_out)}
    voices = os.path.join(corpus, "held_out")
    for voice in sorted(os.listdir(voices)):
        if os.path.isdir(os.path.join(voices, voice)):
            sets[f"held out: {voice}"] = find_audio(os.path.join(voices, voice))[:count]
    sets["real recordings"] = find_audio(os.path.join(corpus, "real"))
    return sets


_vocoder: Optional[Vocoder] = None  # a worker's, loaded once


def _load_vocoder(model: str) -> None:
    global _vocoder
    _vocoder = Vocoder.load(model, threads=1)


def systems_copy(job: Tuple[str, float]) -> Tuple[Dict[str, Dict[str, Optional[float]]],
                                                   np.ndarray, np.ndarray]:
    """The measures of each system's copy of the first seconds of a file (all
    None for WORLD without pyworld), that excerpt and the voice's copy."""
    path, seconds = job
    assert _vocoder is not None
    rate = _vocoder.sample_rate
    original = audio_for(rate, path)[:int(round(seconds * rate))]
    voice = _vocoder.resynthesise(original, rate, seed=SEED)
    try:
        world: Dict[str, Optional[float]] = scores(original, world_copy(original, rate), rate)
    except ImportError:
        world = {key: None for key, *_ in MEASURES}
    mulaw = mulaw_copy(original, _vocoder.metadata.pre_emphasis)
    measured = {"voice": scores(original, voice, rate)}
    front = _vocoder.frontend
    if front is not None and front.pitch is not None:
        # As a text-to-speech pipeline drives it: the log-mel bands alone,
        # their pitch values estimated from the bands.
        bands = _vocoder.frames(original, rate)[:, :front.n_mels]
        measured["voice, bands alone"] = scores(original, _vocoder.generate(bands, seed=SEED), rate)
    return {**measured, "WORLD": world, "8-bit mu-law": scores(original, mulaw, rate)}, original, voice


def systems_copies(model: str, jobs: List[Tuple[str, float]], workers: int) -> Iterator[
        Tuple[Dict[str, Dict[str, Optional[float]]], np.ndarray, np.ndarray]]:
    """`systems_copy` of each job in turn, from `workers` processes."""
    if workers == 1:
        _load_vocoder(model)
        yield from map(systems_copy, jobs)
        return
    # Spawned: a worker starts with none of this process's threads.
    with ProcessPoolExecutor(workers, multiprocessing.get_context("spawn"),
                             initializer=_load_vocoder, initargs=(model,)) as pool:
        yield from pool.map(systems_copy, jobs)


def mean_of(values: List[Optional[float]]) -> Optional[float]:
    """The mean of the values that could be taken (None: none could)."""
    taken = [v for v in values if v is not None]
    return float(np.mean(taken)) if taken else None


def table_lines(means: Dict[str, Dict[str, Dict[str, Optional[float]]]], files_in: Dict[str, int],
                label: Dict[str, str]) -> List[str]:
    """The markdown table of each set's (and its number of files) means of each system."""
    lines = ["| set | system | " + " | ".join(column for _, column, *_ in MEASURES) + " |",
             "|---|---|" + "---|" * len(MEASURES)]
    for name, systems in means.items():
        for system, values in systems.items():
            cells = ["n/a" if values[key] is None else form.format(scale * values[key])
                     for key, _, form, scale in MEASURES]
            lines.append(f"| {name} ({files_in[name]}) | {label[system]} | " + " | ".join(cells) + " |")
    return lines


def report(args: argparse.Namespace) -> int:
    data = modelfile.read(args.model)
    front = data.metadata.frontend
    sets = report_sets(args.corpus, args.files, args.held_out)
    jobs = [(path, args.seconds) for paths in sets.values() for path in paths]
    measured, copies = {}, {}
    for (path, _), (scored, original, voice) in zip(jobs, systems_copies(args.model, jobs, args.jobs)):
        measured[path], copies[path] = scored, (original, voice)
        print(f"{path}: " + ", ".join(f"{system} {s['distance_db']:.2f} dB" for system, s in scored.items()
                                      if s["distance_db"] is not None), file=sys.stderr, flush=True)
    systems = list(measured[jobs[0][0]])
    means = {name: {system: {key: mean_of([measured[p][system][key] for p in paths])
                             for key, *_ in MEASURES}
                    for system in systems} for name, paths in sets.items()}
    label = {"voice": f"voice ({os.path.basename(args.model)})",
             "voice, bands alone": "the voice, pitch from the bands alone",
             "WORLD": "WORLD (pyworld)",
             "8-bit mu-law": f"8-bit mu-law, pre-emphasis {data.metadata.pre_emphasis:g}"}
    lines = [f"The first {args.seconds:g} s of each file; the voice at its settings "
             f"({settings_of(data).describe()}), seed {SEED}; means over the files.", "",
             *table_lines(means, {name: len(paths) for name, paths in sets.items()}, label), "",
             "In domain: " + ", ".join(os.path.relpath(p, args.corpus) for p in sets["in domain"])
             + f" (held out of training, fraction {args.held_out:g})."]
    text = "\n".join(lines) + "\n"
    print(text, end="")
    if args.output:
        with files.output_file(args.output) as file:
            file.write(text.encode())
    if args.json:
        figures = {"model": args.model, "corpus": args.corpus, "seconds": args.seconds,
                   "settings": settings_of(data).as_dict(), "means": means,
                   "files": {name: {os.path.relpath(p, args.corpus): measured[p] for p in paths}
                             for name, paths in sets.items()}}
        with files.output_file(args.json) as file:
            file.write((json.dumps(figures, indent=1) + "\n").encode())
    if args.picture:
        from tavrel import plot

        held = next(name for name in sets if name.startswith("held out"))
        panels = []
        for path in (sets["in domain"][0], sets[held][0]):
            name = os.path.relpath(path, args.corpus)
            panels += log_mel_panels(*copies[path], front.sample_rate, f"{name}: log-mel, dB",
                                     f"{name}, {label['voice']}")
        plot.spectrograms(args.picture, panels, front.hop_length / front.sample_rate, front.f_max)
        print(f"{args.picture}: {os.path.getsize(args.picture):,} bytes", file=sys.stderr)
    return 0


def at_least_one(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def positive_seconds(text: str) -> float:
    value = float(text)
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text}")
    return value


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
    p = commands.add_parser("report")
    p.add_argument("model")
    p.add_argument("corpus")
    p.add_argument("--files", type=at_least_one, default=4, help="files of each set but the real recordings")
    p.add_argument("--seconds", type=positive_seconds, default=3.0,
                   help="seconds from the start of each file")
    p.add_argument("--jobs", type=at_least_one, default=1, help="worker processes")
    p.add_argument("--held-out", type=float, default=TRAINING_HELD_OUT,
                   help="the fraction of the training files training held out")
    p.add_argument("-o", "--output", help="also write the table here")
    p.add_argument("--json", help="write every file's figures here")
    p.add_argument("--picture", help="draw the first in-domain and held-out files' log-mel here")
    p.set_defaults(run=report)
    args = parser.parse_args(argv)
    args.model = voices.path_of(args.model)  # an installed voice's name names its file
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
