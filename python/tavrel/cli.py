"""The ``tavrel`` command: vocode feature files, describe model files, benchmark.

Failures a user can cause (a missing or damaged file, features of the wrong
width) end with one line on standard error, "tavrel: error: ...", and exit
status 1; an interrupt exits with status 130.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from typing import List, Optional, Sequence

import numpy as np
from tqdm import tqdm

from tavrel import audio, benchmark, modelfile
from tavrel.fileio import UsageError, error_message, output_file, read_features
from tavrel.streaming import stream

__all__ = ["main", "build_parser"]

PROG = "tavrel"


def _temperature(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"temperature must be positive and finite, got {text}")
    return value


def vocode(args: argparse.Namespace) -> int:
    model, metadata = modelfile.load(args.model)
    features = read_features(args.features, metadata)
    total = features.shape[0] * metadata.samples_per_frame
    # Opened before generating, so a bad output path fails at once.
    with output_file(args.output) as out:
        chunks: List[np.ndarray] = []
        start = time.perf_counter()
        # disable=None: the bar is drawn only when stderr is a terminal.
        with tqdm(total=total, unit="sample", unit_scale=True, file=sys.stderr,
                  disable=None, leave=False) as bar:
            for chunk in stream(model, features, args.temperature):
                chunks.append(chunk)
                bar.update(len(chunk))
        wall = max(time.perf_counter() - start, 1e-9)
        audio.write_wav(out, audio.mulaw_decode(np.concatenate(chunks)), metadata.sample_rate)
    seconds = total / metadata.sample_rate
    print(f"{args.output}: {total} samples, {seconds:.2f} s of audio at {metadata.sample_rate} Hz, "
          f"{wall:.3f} s wall time, {total / wall:,.0f} samples/s, real-time factor "
          f"{wall / seconds:.3f} ({seconds / wall:.1f}x real time)")
    return 0


def info(args: argparse.Namespace) -> int:
    data = modelfile.read(args.model)
    meta = data.metadata
    print(f"{args.model}: format version {meta.format_version}, hidden size {meta.hidden_size}, "
          f"{meta.samples_per_frame} samples per frame at {meta.sample_rate} Hz, "
          f"features of {meta.feature_width} values per frame (3 x {meta.hidden_size})")
    print(f"{'layer':<10} {'rows x cols':>12} {'weights':>9} {'sparsity':>9} {'blocks':>7}")
    for name in modelfile.LAYERS:
        _, mask, _ = data.layer(name)
        rows, cols = mask.shape
        height, width = modelfile.block_shape(mask)
        print(f"{name:<10} {f'{rows} x {cols}':>12} {int(mask.sum()):>9} "
              f"{modelfile.sparsity(mask):>9.3f} {f'{height}x{width}':>7}")
    return 0


def bench(args: argparse.Namespace) -> int:
    benchmark.run(args.hidden, args.seconds, args.baseline)
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Block-sparse GRU sample generator: features to audio.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser(
        "vocode", help="generate a WAV file from a feature file",
        description="Generates audio from conditioning features and writes it as a 16-bit "
                    "mono WAV file, then prints one line: samples, seconds of audio, wall "
                    "time, samples per second and the real-time factor (wall time over "
                    "audio time; below 1 is faster than real time).")
    p.add_argument("model", metavar="MODEL.npz", help="model file")
    p.add_argument("features", metavar="FEATURES.npy",
                   help="frames x 3H conditioning features")
    p.add_argument("-o", "--output", required=True, metavar="OUT.wav", help="WAV file to write")
    p.add_argument("--temperature", type=_temperature, default=1.0, metavar="T",
                   help="sampling temperature (default: %(default)s)")
    p.set_defaults(run=vocode)

    p = commands.add_parser(
        "info", help="describe a model file",
        description="Prints the model's sizes and, per layer, its shape, stored weights, "
                    "sparsity and block shape.")
    p.add_argument("model", metavar="MODEL.npz", help="model file")
    p.set_defaults(run=info)

    timing = benchmark.build_parser()
    p = commands.add_parser("bench", parents=[timing], add_help=False,
                            help="measure whole-model throughput",
                            description=timing.description)
    p.set_defaults(run=bench)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader of our output went away (`tavrel info ... | head`): stop
        # quietly, and keep Python from complaining when it flushes stdout.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (OSError, ValueError, UsageError) as exc:  # ModelFileError is a ValueError
        print(f"{PROG}: error: {error_message(exc)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
