"""The ``tavrel`` command: vocode feature files, describe model files, benchmark.

Failures a user can cause (a missing or damaged file, features of the wrong
width) end with one line on standard error, "tavrel: error: ...", and exit
status 1; an interrupt exits with status 130, SIGTERM with 143 and SIGHUP with
129, each after removing what the command had begun to write.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import signal
import stat
import sys
import tempfile
import threading
import time
from typing import BinaryIO, Iterator, Optional, Sequence

import numpy as np
from tqdm import tqdm

from tavrel import __version__, audio, benchmark, modelfile
from tavrel.streaming import check_finite, stream
from tavrel_mod import Tavrel

__all__ = ["main", "build_parser", "configure", "add_engine_options"]

PROG = "tavrel"


class UsageError(Exception):
    """A problem with the user's files or arguments, reported in one line."""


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


def read_features(path: str, metadata: modelfile.Metadata) -> np.ndarray:
    """The feature matrix of a .npy file, as float32, checked against the model."""
    with open(path, "rb") as file:
        magic = file.read(6)
        if magic.startswith(b"PK"):
            raise UsageError(f"{path}: holds an .npz archive, expected one .npy array of features")
        if magic != b"\x93NUMPY":
            raise UsageError(f"{path}: not a .npy array")
        file.seek(0)
        try:
            features = np.load(file, allow_pickle=False)
        except Exception as exc:  # whatever the parser meets in a damaged file
            raise UsageError(f"{path}: not a readable .npy array: {exc}") from None
    if features.ndim != 2 or features.dtype.kind not in "fiu":
        raise UsageError(f"{path}: features must be a two-dimensional numeric array "
                         f"(frames x {metadata.feature_width}), got {features.dtype} "
                         f"of shape {features.shape}")
    frames, width = features.shape
    if width != metadata.feature_width:
        raise UsageError(f"{path}: features have {width} values per frame, the model expects "
                         f"{metadata.feature_width} (3 x hidden size {metadata.hidden_size})")
    if frames == 0:
        raise UsageError(f"{path}: holds no frames")
    with np.errstate(over="ignore"):  # what float32 cannot hold becomes infinite
        features = np.ascontiguousarray(features, dtype=np.float32)
    try:
        check_finite(features)
    except ValueError as exc:
        raise UsageError(f"{path}: {exc}") from None
    return features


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


@contextlib.contextmanager
def _output(path: str) -> Iterator[BinaryIO]:
    """The file to write `path` through.

    A device or FIFO is written directly and never removed. Anything else is
    written as a temporary file beside it that replaces `path` only once the
    block succeeds, so a failed run leaves an existing file as it was and
    nothing new behind. The result keeps the mode an existing file had, or
    gets the one a newly opened file would.
    """
    if path.endswith(os.sep) or (os.altsep and path.endswith(os.altsep)):
        # A directory's name, never a file to create.
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    try:
        existing: Optional[os.stat_result] = os.stat(path)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with _reported_as(path), open(path, "wb") as out:
            yield out
        return
    if existing is not None:
        mode = stat.S_IMODE(existing.st_mode)
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    target = os.path.realpath(path)  # a symlink keeps pointing at the new file
    directory = os.path.dirname(target)
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".tmp",
                                         dir=directory)
    except OSError as exc:
        if exc.errno == errno.ENOENT and os.path.isdir(directory):
            # The directory is there but takes no new files (/proc, for one).
            raise OSError(exc.errno, f"cannot create a file in {directory} to write it through",
                          path) from None
        exc.filename = path  # the user named the output, not the temporary
        raise
    try:
        with _reported_as(path, temporary):
            with open(fd, "wb") as out:
                os.fchmod(fd, mode)  # mkstemp makes it private to the owner
                yield out
            os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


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


@contextlib.contextmanager
def _reported_as(path: str, temporary: Optional[str] = None) -> Iterator[None]:
    """An OSError in the block that names no file (a full disk) or names the
    temporary is reported as `path`'s: that is the file the user named."""
    try:
        yield
    except OSError as exc:
        if exc.filename is None or exc.filename == temporary:
            exc.filename, exc.filename2 = path, None
        raise


def vocode(args: argparse.Namespace) -> int:
    _check_not_an_input(args.output, (args.model, args.features))
    model, metadata = modelfile.load(args.model)
    configure(model, threads=args.threads, fast=args.fast)
    features = read_features(args.features, metadata)
    total = features.shape[0] * metadata.samples_per_frame
    # Opened before generating, so a bad output path fails at once.
    with _output(args.output) as out, audio.WavWriter(out, metadata.sample_rate, total) as wav:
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


def _message(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return f"{exc.filename}: {exc.strerror}" if exc.filename else exc.strerror
    return str(exc)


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
        print(f"{PROG}: error: {_message(exc)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated as exc:
        return 128 + exc.signum
