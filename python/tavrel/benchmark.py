"""Whole-model throughput of tavrel_mod beside a NumPy loop of the same network.

Every configuration is a model of hidden size H with three layers of random
4 x 4 blocks at sparsity 0.9 (`tavrel.reference.random_model`), fed random
conditioning features with R = 80 samples per frame.
By default the extension generates one stream on the calling thread; the
NumPy baseline runs the same network one sample at a time in the
interpreter, also on one core (it calls no BLAS, so no thread pool joins
in). All runs take turns, so all see the machine alike and their ratios
stay honest on a busy machine. The baseline (`tavrel.reference.NumpyTavrel`) is the same network, not
bit-identical: it sums in its own order and draws from its own generator.

    python -m tavrel.benchmark --hidden 512 --seconds 2

prints one line per hidden size, for example

    H=512  tavrel_mod 14,808 samples/s  RTF@16kHz 1.08  RTF@24kHz 1.62  numpy 1,530 samples/s  speed-up 9.7x

where RTF, the real-time factor, is the time one core takes to generate audio
at that sample rate divided by the audio's duration (sample rate over samples
per second): below 1 is faster than real time, as in `tavrel vocode`.

`--threads`, `--fast`, `--compact` and `--batch` measure more
configurations of the extension in the same turns: every combination of the
thread counts given, exact mode (and fast mode with `--fast`), float weights
(and compact ones, bfloat16, with `--compact`) and the batch sizes given (B
streams through `generate_batch`). Each then gets a line of its own, for
example

    H=512  threads=4 exact batch=1  tavrel_mod 32,000 samples/s (8,000 per thread)  RTF@16kHz 0.50  \
      RTF@24kHz 0.75  1.64x threads=1 exact batch=1

with its rate per thread and its ratio to the first configuration.

`--model FILE` measures a model file (its weights and its R, random
features) instead of random models, for example the bundled voice:

    python -m tavrel.benchmark --model examples/voice/voice.npz --threads 1 4 --fast
"""

from __future__ import annotations

import argparse
import math
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Callable, List, Optional, Sequence, Tuple

from tavrel_mod import BLOCK_SIZE, MAX_THREADS

from tavrel.reference import (SPARSITY, LayerArrays, ModelArrays, NumpyTavrel, random_features,
                              random_model)

SAMPLES_PER_FRAME = 80
TEMPERATURE = 1.0
SAMPLE_RATES = (16000, 24000)
DEFAULT_HIDDEN = (384, 512, 896)
DEFAULT_SECONDS = 2.0


# --------------------------------------------------------------------------
# Measurement


Run = Callable[[], int]  # generates some samples, returns how many


def _interleaved_rates(runs: Sequence[Run], seconds: float) -> List[float]:
    """Samples per second of each run, measured in turns.

    After one warm-up call each, the runs take turns until every one has
    had `seconds` (and at least three turns); each gets the median rate of
    its turns. Taking turns exposes all of them alike to a machine whose
    speed drifts, which keeps their ratio honest.
    """
    for run in runs:
        run()
    rates: List[List[float]] = [[] for _ in runs]
    deadline = time.perf_counter() + seconds * len(runs)
    while min(map(len, rates)) < 3 or time.perf_counter() < deadline:
        for run, measured in zip(runs, rates):
            start = time.perf_counter()
            samples = run()
            measured.append(samples / (time.perf_counter() - start))
    return [statistics.median(measured) for measured in rates]


def _chunk(seconds: float, rough_rate: float, minimum: int) -> int:
    """Samples per turn: about a fifth of the budget."""
    return max(minimum, int(rough_rate * seconds / 5))


@dataclass(frozen=True)
class Config:
    """How the extension generates: threads per step, fast mode, streams per batch."""

    threads: int = 1
    fast: bool = False
    batch: int = 1
    compact: bool = False

    def label(self) -> str:
        compact = " compact" if self.compact else ""
        return (f"threads={self.threads} {'fast' if self.fast else 'exact'}{compact} "
                f"batch={self.batch}")


def tavrel_run(arrays: ModelArrays, seconds: float, samples_per_frame: int = SAMPLES_PER_FRAME,
               config: Config = Config()) -> Run:
    """One turn of the extension: whole frames, about a fifth of `seconds`.

    A batch of one goes through `generate`, larger ones through
    `generate_batch` with B streams of their own features.
    """
    h = arrays.hidden
    model = arrays.build(samples_per_frame)
    model.num_threads = config.threads
    model.fast_math = config.fast
    model.compact = config.compact

    def turn(frames: int) -> Run:
        if config.batch == 1:
            features = random_features(h, frames)
            return lambda: len(model.generate(features, TEMPERATURE))
        streams = [random_features(h, frames, seed=1 + b) for b in range(config.batch)]
        return lambda: sum(map(len, model.generate_batch(streams, TEMPERATURE)))

    probe = turn(2)
    start = time.perf_counter()
    rough = probe() / (time.perf_counter() - start)
    return turn(max(1, _chunk(seconds, rough, samples_per_frame) // samples_per_frame))


def numpy_run(arrays: ModelArrays, seconds: float, samples_per_frame: int = SAMPLES_PER_FRAME) -> Run:
    """One turn of the NumPy loop, about a fifth of `seconds`."""
    model = NumpyTavrel(arrays, samples_per_frame)
    h = arrays.hidden
    probe = 50
    start = time.perf_counter()
    model.generate(random_features(h, 1), TEMPERATURE, count=probe)
    rough = probe / (time.perf_counter() - start)
    count = _chunk(seconds, rough, 10)
    features = random_features(h, -(-count // samples_per_frame))
    return lambda: len(model.generate(features, TEMPERATURE, count=count))


@dataclass
class Result:
    hidden: int
    samples_per_second: float
    numpy_samples_per_second: Optional[float] = None
    config: Config = Config()
    # The first configuration of the same run, when there are several.
    reference: Optional["Result"] = None
    labelled: bool = False

    def real_time_factor(self, sample_rate: int) -> float:
        return sample_rate / self.samples_per_second

    def line(self) -> str:
        parts = [f"H={self.hidden}"]
        if self.labelled:
            parts.append(self.config.label())
        rate = f"tavrel_mod {self.samples_per_second:,.0f} samples/s"
        if self.config.threads > 1:
            rate += f" ({self.samples_per_second / self.config.threads:,.0f} per thread)"
        parts.append(rate)
        parts += [
            f"RTF@{rate // 1000}kHz {self.real_time_factor(rate):.2f}" for rate in SAMPLE_RATES
        ]
        if self.numpy_samples_per_second is not None:
            parts.append(f"numpy {self.numpy_samples_per_second:,.0f} samples/s")
            parts.append(f"speed-up {self.samples_per_second / self.numpy_samples_per_second:.1f}x")
        if self.reference is not None:
            ratio = self.samples_per_second / self.reference.samples_per_second
            parts.append(f"{ratio:.2f}x {self.reference.config.label()}")
        return "  ".join(parts)


def model_arrays(path: str) -> Tuple[ModelArrays, int]:
    """A model file's arrays and its samples per frame."""
    from tavrel import modelfile

    data = modelfile.read(path)
    recurrent, out1, out2 = (LayerArrays(*data.layer(name)) for name in modelfile.LAYERS)
    return (ModelArrays(data.metadata.hidden_size, recurrent, out1, out2, data.embed),
            data.metadata.samples_per_frame)


def run(hidden_sizes: Sequence[int], seconds: float, baseline: bool = True,
        configs: Sequence[Config] = (Config(),), model: Optional[str] = None) -> List[Result]:
    """Measures every hidden size in turn (or the model file `model`), every
    configuration in the same turns, printing a hidden size's lines as soon
    as it is done."""
    results = []
    models = (iter([model_arrays(model)]) if model is not None else
              ((random_model(h), SAMPLES_PER_FRAME) for h in hidden_sizes))  # made one at a time
    for arrays, r in models:
        h = arrays.hidden
        runs = [tavrel_run(arrays, seconds, r, config=config) for config in configs]
        if baseline:
            runs.append(numpy_run(arrays, seconds, r))
        rates = _interleaved_rates(runs, seconds)
        numpy_rate = rates[len(configs)] if baseline else None
        labelled = len(configs) > 1 or configs[0] != Config()
        first = None
        for i, config in enumerate(configs):
            result = Result(h, rates[i], numpy_rate if i == 0 else None, config, first, labelled)
            first = first or result
            print(result.line(), flush=True)
            results.append(result)
    return results


def configurations(threads: Sequence[int], fast: bool, batches: Sequence[int],
                   compact: bool = False) -> List[Config]:
    """Every combination, in the order thread count, exact before fast, float
    before compact, batch size."""
    modes = [False, True] if fast else [False]
    weights = [False, True] if compact else [False]
    return [Config(t, f, b, c) for t in threads for f in modes for c in weights for b in batches]


def _hidden_size(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"hidden size must be an integer, got {text!r}") from None
    if value <= 0 or value % BLOCK_SIZE:
        raise argparse.ArgumentTypeError(
            f"hidden size must be a positive multiple of {BLOCK_SIZE}, got {value}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"time budget must be a positive number of seconds, got {text!r}")
    return value


def _positive(name: str, largest: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name} must be an integer, got {text!r}") from None
        if not 1 <= value <= largest:
            raise argparse.ArgumentTypeError(f"{name} must be in 1..{largest}, got {value}")
        return value
    return parse


MAX_BATCH = 1024
thread_count = _positive("thread count", MAX_THREADS)


def build_parser(prog: Optional[str] = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description=(
            "Whole-model generation throughput: random 4 x 4-block layers at "
            f"sparsity {SPARSITY}, {SAMPLES_PER_FRAME} samples per frame, one stream on one "
            "core beside a NumPy loop of the same network, and optionally more threads, "
            "fast mode and batches, all measured in turns."
        ),
    )
    parser.add_argument(
        "--hidden", type=_hidden_size, nargs="+", default=list(DEFAULT_HIDDEN), metavar="H",
        help="hidden sizes to measure (default: " + " ".join(map(str, DEFAULT_HIDDEN)) + ")",
    )
    parser.add_argument(
        "--seconds", type=_seconds, default=DEFAULT_SECONDS, metavar="S",
        help="seconds spent on each measurement, after a short warm-up (default: %(default)s)",
    )
    parser.add_argument(
        "--baseline", action=argparse.BooleanOptionalAction, default=True,
        help="also time the NumPy loop (default: on)",
    )
    parser.add_argument(
        "--threads", type=thread_count, nargs="+", default=[1],
        metavar="N", help="threads per generation step to measure (default: 1)",
    )
    parser.add_argument(
        "--fast", action="store_true",
        help="measure fast mode (vector math) beside exact mode",
    )
    parser.add_argument(
        "--batch", type=_positive("batch size", MAX_BATCH), nargs="+", default=[1], metavar="B",
        help="streams generated together (generate_batch) to measure (default: 1)",
    )
    parser.add_argument(
        "--compact", action="store_true",
        help="measure compact weights (bfloat16) beside float weights",
    )
    parser.add_argument(
        "--model", metavar="FILE",
        help="measure this model file (random features) instead of random models of --hidden",
    )
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    run(args.hidden, args.seconds, args.baseline,
        configurations(args.threads, args.fast, args.batch, args.compact), args.model)
    return 0


if __name__ == "__main__":
    sys.exit(main())
