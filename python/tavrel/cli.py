"""The ``tavrel`` command: vocode feature files or whole corpora, describe model
files, benchmark.

Failures a user can cause (a missing or damaged file, features of the wrong
width) end with one line on standard error, "tavrel: error: ...", and exit
status 1; an interrupt exits with status 130, SIGTERM with 143 and SIGHUP with
129, each after removing what the command had begun to write.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
from typing import Iterator, Optional, Sequence

from tqdm import tqdm

from tavrel import __version__, audio, benchmark, corpus, modelfile
from tavrel.fileio import UsageError, error_message, output_file, read_features
from tavrel.streaming import stream
from tavrel_mod import Tavrel

__all__ = ["main", "build_parser", "configure", "add_engine_options"]

PROG = "tavrel"


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: like KeyboardInterrupt, it unwinds the
    command, so whatever it had begun to write is removed on the way out."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _temperature(text: str) -> float:
    """What `Tavrel.generate` takes: 0 (and anything too small to invert in
    float32) is greedy decoding, infinity the uniform distribution."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value >= 0:  # NaN fails too
        raise argparse.ArgumentTypeError(f"temperature must be 0 or more, got {text}")
    return value


def _check_not_an_input(output: str, inputs: Sequence[str]) -> None:
    """Refuses an output that is one of the input files (by device and inode,
    so also through a link): writing it would replace the input."""
    if not output:
        raise UsageError("the output file name (-o) is empty")
    for name in inputs:
        try:
            same = os.path.samefile(output, name)
        except OSError:  # one of them does not exist: reading the input reports it
            continue
        if same:
            raise UsageError(f"{output}: is the input file {name}; give -o another file")


def _integer(low: int, high: int, what: str):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{what} must lie in {low}..{high}, got {text}")
        return value
    return parse


def configure(model: Tavrel, threads: int = 1, fast: bool = False) -> Tavrel:
    """Applies the engine options a command takes (`--threads`, `--fast`) to a
    loaded model, and returns it."""
    model.num_threads = threads
    model.fast_math = fast
    return model


def add_engine_options(parser: argparse.ArgumentParser) -> None:
    """The options `configure` applies, for a command that generates."""
    parser.add_argument("--threads", type=benchmark.thread_count, default=1, metavar="N",
                        help="threads one generation step runs on, 1..64 (default: %(default)s); "
                             "the samples are the same for any number")
    parser.add_argument("--fast", action="store_true",
                        help="fast mode: vector math for the sigmoids, tanh and softmax, "
                             "not bit-identical to the default exact mode")


def vocode(args: argparse.Namespace) -> int:
    _check_not_an_input(args.output, (args.model, args.features))
    model, metadata = modelfile.load(args.model)
    configure(model, threads=args.threads, fast=args.fast)
    if args.seed is not None:
        model.seed(args.seed)
    features = read_features(args.features, metadata)
    total = features.shape[0] * metadata.samples_per_frame
    # Opened before generating, so a bad output path fails at once.
    with output_file(args.output) as out, audio.WavWriter(out, metadata.sample_rate, total) as wav:
        start = time.perf_counter()
        # disable=None: the bar is drawn only when stderr is a terminal.
        with tqdm(total=total, unit="sample", unit_scale=True, file=sys.stderr,
                  disable=None, leave=False) as bar:
            for chunk in stream(model, features, args.temperature):
                wav.write(audio.mulaw_decode(chunk))
                bar.update(len(chunk))
        wall = max(time.perf_counter() - start, 1e-9)
    seconds = total / metadata.sample_rate
    # Audio written to standard output (-o /dev/stdout) keeps it to itself.
    report = sys.stderr if _is_stdout(args.output) else sys.stdout
    print(f"{args.output}: {total} samples, {seconds:.2f} s of audio at {metadata.sample_rate} Hz, "
          f"{wall:.3f} s wall time, {total / wall:,.0f} samples/s, real-time factor "
          f"{wall / seconds:.3f} ({seconds / wall:.1f}x real time)", file=report)
    return 0


def _is_stdout(path: str) -> bool:
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError):  # no such file, or a stdout without a descriptor
        return False


def vocode_corpus(args: argparse.Namespace) -> int:
    local = {"--workers": args.workers, "--threads-per-worker": args.threads_per_worker,
             "--dashboard": args.dashboard}
    given = [option for option, value in local.items() if value is not None]
    if args.scheduler is not None and given:
        raise UsageError(f"{', '.join(given)} describe a local cluster: they cannot be given "
                         f"with --scheduler")
    start = time.perf_counter()
    try:
        records = corpus.vocode_corpus(
            args.model, args.input_dir, args.output_dir, args.scheduler, pattern=args.pattern,
            temperature=args.temperature, seed=args.seed, overwrite=args.overwrite,
            workers=args.workers, threads_per_worker=args.threads_per_worker,
            dashboard_address=args.dashboard, progress=True)
    except corpus.DistributedMissing as exc:
        raise UsageError(str(exc)) from None
    print(corpus.summary(records, time.perf_counter() - start))
    failed = [record for record in records if record.status == "failed"]
    for record in failed:
        print(f"{PROG}: error: {record.error}", file=sys.stderr)
    return 1 if failed else 0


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
    benchmark.run(args.hidden, args.seconds, args.baseline,
                  benchmark.configurations(args.threads, args.fast, args.batch))
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Block-sparse GRU sample generator: features to audio.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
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
                   help="sampling temperature: 0 is greedy decoding, inf the uniform "
                        "distribution (default: %(default)s)")
    add_engine_options(p)
    p.add_argument("--seed", type=_integer(0, corpus.MAX_FILE_SEED, "the seed"), metavar="N",
                   help="seed the sampling generator with N (default: a new model's state, "
                        "as N = 0); `vocode-corpus --seed S` vocodes a file as N = "
                        "tavrel.corpus.file_seed(S, its path below the input directory)")
    p.set_defaults(run=vocode)

    p = commands.add_parser(
        "vocode-corpus", help="vocode every feature file under a directory, on a Dask cluster",
        description="Vocodes every feature file under INPUT_DIR that matches the pattern "
                    "into OUTPUT_DIR/<its relative path, suffix .wav>, on a local Dask cluster "
                    "on 127.0.0.1 or on the one at --scheduler. Outputs already complete are "
                    "skipped, so an interrupted run resumes; a file that fails is reported and "
                    "the others go on. Appends what happened to each file to "
                    f"OUTPUT_DIR/{corpus.MANIFEST_NAME}, prints a summary and exits with "
                    "status 1 if any file failed. Needs the extra [cluster] (Dask's "
                    "distributed).")
    p.add_argument("model", metavar="MODEL.npz", help="model file")
    p.add_argument("input_dir", metavar="INPUT_DIR", help="directory of feature files")
    p.add_argument("-o", "--output", dest="output_dir", required=True, metavar="OUTPUT_DIR",
                   help="directory to write the WAV files and the manifest to")
    p.add_argument("--workers", type=_integer(1, 4096, "the worker count"), metavar="N",
                   help="worker processes of the local cluster (default: the cores available)")
    p.add_argument("--threads-per-worker", type=_integer(1, 4096, "the thread count"),
                   metavar="K", help="files each local worker vocodes at once (default: 1)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="use the Dask cluster whose scheduler is at ADDRESS "
                        "(e.g. tcp://127.0.0.1:8786) instead of starting one")
    p.add_argument("--dashboard", nargs="?", const="127.0.0.1:8787", metavar="ADDRESS",
                   help="serve the local cluster's dashboard at ADDRESS "
                        "(default when given: %(const)s; needs bokeh)")
    p.add_argument("--temperature", type=_temperature, default=1.0, metavar="T",
                   help="sampling temperature: 0 is greedy decoding, inf the uniform "
                        "distribution (default: %(default)s)")
    p.add_argument("--seed", type=_integer(0, corpus.MAX_CORPUS_SEED, "the seed"), default=0,
                   metavar="S", help="corpus seed; each file's generator is seeded with "
                                     "file_seed(S, relative path) (default: %(default)s)")
    p.add_argument("--pattern", default="*.npy",
                   help="glob pattern of the feature files' names (default: %(default)s)")
    p.add_argument("--overwrite", action="store_true",
                   help="vocode every file again, also those already complete")
    p.set_defaults(run=vocode_corpus)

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


@contextlib.contextmanager
def _terminate_by_raising() -> Iterator[None]:
    """While the block runs, SIGTERM and SIGHUP raise Terminated in the main
    thread, unless they were set to be ignored (nohup); the handlers that were
    there are put back afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def terminate(signum: int, frame: object) -> None:
        raise Terminated(signum)

    previous = {}
    try:
        for signum in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) == signal.SIG_DFL:
                previous[signum] = signal.signal(signum, terminate)
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        with _terminate_by_raising():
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
    except Terminated as exc:
        return 128 + exc.signum
