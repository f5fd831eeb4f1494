#!/usr/bin/env python3
"""Aggregate throughput of `tavrel vocode-corpus` beside separate `tavrel vocode` processes.

A random model of hidden size H (sparsity 0.9, R = 80 samples per frame at
16 kHz, as `tavrel bench` builds) and FILES feature files of SECONDS seconds
each. For every N:

- corpus B: ``tavrel vocode-corpus --workers N --batch-size B`` (a local
  cluster of N worker processes, one thread each, generating up to B files
  together), the whole command timed, so the cluster's start-up counts
  against it; one column per batch size B given;
- separate: the same files by ``tavrel vocode`` processes, one per file and N
  at a time (as ``xargs -P N`` would run them), timed from the first start to
  the last end, so each process's start-up and model loading count too.

All write every file, with the same seeds, and every set of WAV files is
checked to be identical to the separate processes' (batches change no
sample). Samples/s is all samples over the wall time; the best of --repeat
runs is shown, the runs of one N taking turns (the machine may be shared).
"batch gain" is the largest batch's rate over the first's at the same N,
"speed-up" the first batch size's rate over its rate at the first N, per
worker. Needs the installed package with its extra [cluster] (`make
install`).

    python bench/corpus.py [--workers 1 2 4 8] [--batch-size 1 8] [--files 32] [--seconds 5]
        [--hidden 512] [--fast] [--compact]
"""


from __future__ import annotations

import argparse
import concurrent.futures
import filecmp
import pathlib
import subprocess
import sys
import tempfile
import time
from typing import List, Sequence

import numpy as np

from tavrel import benchmark, corpus, modelfile, reference

SAMPLE_RATE = 16000


def make_corpus(root: pathlib.Path, hidden: int, files: int, seconds: float) -> List[str]:
    arrays = reference.random_model(hidden)
    modelfile.save(root / "model.npz", arrays.weight_args(), arrays.embed,
                   samples_per_frame=benchmark.SAMPLES_PER_FRAME, sample_rate=SAMPLE_RATE)
    frames = round(seconds * SAMPLE_RATE / benchmark.SAMPLES_PER_FRAME)
    names = [f"book{i % 4}/chapter{i:02d}.npy" for i in range(files)]
    for i, name in enumerate(names):
        (root / "in" / name).parent.mkdir(parents=True, exist_ok=True)
        np.save(root / "in" / name, reference.random_features(hidden, frames, seed=i))
    return names


def tavrel(*args: object) -> None:
    subprocess.run([sys.executable, "-m", "tavrel", *map(str, args)], check=True,
                   stdout=subprocess.DEVNULL)


def corpus_run(root: pathlib.Path, workers: int, batch_size: int, modes: Sequence[str]) -> float:
    start = time.perf_counter()
    tavrel("vocode-corpus", root / "model.npz", root / "in", "-o", root / f"corpus{batch_size}",
           "--workers", workers, "--batch-size", batch_size, "--overwrite", *modes)
    return time.perf_counter() - start


def separate_run(root: pathlib.Path, names: Sequence[str], processes: int,
                 modes: Sequence[str]) -> float:
    def vocode(name: str) -> None:
        output = (root / "separate" / name).with_suffix(".wav")
        output.parent.mkdir(parents=True, exist_ok=True)
        tavrel("vocode", root / "model.npz", root / "in" / name, "-o", output,
               "--seed", corpus.file_seed(0, name), *modes)

    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(processes) as pool:
        list(pool.map(vocode, names))
    return time.perf_counter() - start


def start_up(workers: int) -> float:
    """Seconds to start and stop a local cluster of `workers` processes."""
    code = ("import distributed, sys\nfrom tavrel import corpus\n"
            "with corpus.local_cluster(int(sys.argv[1])) as c, distributed.Client(c):\n"
            "    pass\n")
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code, str(workers)], check=True)
    return time.perf_counter() - start


def main(argv: Sequence[str] = ()) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8], metavar="N")
    parser.add_argument("--batch-size", type=int, nargs="+", default=[1, corpus.DEFAULT_BATCH_SIZE],
                        metavar="B", help="batch sizes of vocode-corpus to measure")
    parser.add_argument("--files", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=5.0, help="audio per file")
    parser.add_argument("--hidden", type=int, default=512, metavar="H")
    parser.add_argument("--repeat", type=int, default=1, help="runs per N; the best is shown")
    parser.add_argument("--fast", action="store_true", help="every command in fast mode")
    parser.add_argument("--compact", action="store_true", help="every command with compact weights")
    args = parser.parse_args(argv or None)
    batches = args.batch_size
    modes = [flag for flag, on in (("--fast", args.fast), ("--compact", args.compact)) if on]

    with tempfile.TemporaryDirectory(prefix="tavrel-corpus-bench-") as directory:
        root = pathlib.Path(directory)
        names = make_corpus(root, args.hidden, args.files, args.seconds)
        frames = np.load(root / "in" / names[0], mmap_mode="r").shape[0]
        samples = len(names) * frames * benchmark.SAMPLES_PER_FRAME
        described = "".join(" " + mode for mode in modes)
        print(f"H={args.hidden}{described}, {len(names)} files of {args.seconds:g} s at "
              f"{SAMPLE_RATE} Hz ({samples:,} samples); samples/s")
        print(f"{'N':>3} {'separate':>10} " + " ".join(f"{f'corpus B={b}':>13}" for b in batches)
              + f" {'batch gain':>11} {'speed-up':>9} {'cluster start-up':>17}")
        base = None
        for workers in args.workers:
            separate_wall = float("inf")
            corpus_wall = {b: float("inf") for b in batches}
            for _ in range(args.repeat):  # alternate, so all see the machine alike
                separate_wall = min(separate_wall, separate_run(root, names, workers, modes))
                for b in batches:
                    corpus_wall[b] = min(corpus_wall[b], corpus_run(root, workers, b, modes))
            for name in names:
                wav = pathlib.Path(name).with_suffix(".wav")
                for b in batches:
                    if not filecmp.cmp(root / f"corpus{b}" / wav, root / "separate" / wav,
                                       shallow=False):
                        raise SystemExit(f"{wav}: vocode-corpus --batch-size {b} and vocode "
                                         f"wrote different files")
            rates = [samples / corpus_wall[b] for b in batches]
            base = base or rates[0] / workers
            print(f"{workers:>3} {samples / separate_wall:>10,.0f} "
                  + " ".join(f"{rate:>13,.0f}" for rate in rates)
                  + f" {rates[-1] / rates[0]:>10.2f}x {rates[0] / base:>8.2f}x "
                  f"{start_up(workers):>15.1f} s", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
