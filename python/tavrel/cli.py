"""The ``tavrel`` command: vocode feature files or whole corpora, resynthesise
audio, make features, train models, describe model files, benchmark.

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
from typing import Any, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from tqdm import tqdm

from tavrel import __version__, audio, benchmark, corpus, features as frontend_features
from tavrel import modelfile, npyfile, plot, postfilter, resynthesis
from tavrel.audiostream import AudioStream
from tavrel.fileio import UsageError, error_message, output_file, read_frames
from tavrel.streaming import stream, stream_blocks
from tavrel.training import options as train_options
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


def _strength(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    try:
        return postfilter.check_strength(value)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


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


def configure(model: Tavrel, threads: int = 1, fast: bool = False,
              compact: bool = False) -> Tavrel:
    """Applies the engine options a command takes (`--threads`, `--fast`,
    `--compact`) to a loaded model, and returns it."""
    model.num_threads = threads
    model.fast_math = fast
    model.compact = compact
    return model


def add_engine_options(parser: argparse.ArgumentParser) -> None:
    """The options `configure` applies, for a command that generates."""
    parser.add_argument("--threads", type=benchmark.thread_count, default=1, metavar="N",
                        help="threads one generation step runs on, 1..64, at most the cores "
                             "this process may use (default: %(default)s); the samples are "
                             "the same for any number")
    parser.add_argument("--fast", action="store_true",
                        help="fast mode: vector math for the sigmoids, tanh and softmax, "
                             "not bit-identical to the default exact mode")
    parser.add_argument("--compact", action="store_true",
                        help="compact weights: the layers' weights rounded to bfloat16, "
                             "faster where they do not fit the cache")


def _open_model(args: argparse.Namespace) -> modelfile.LoadedModel:
    """The command's model, with the engine options of the command line applied:
    every command that generates opens its model here (one without them runs
    with the engine's defaults)."""
    model, metadata = modelfile.load(args.model)
    threads = getattr(args, "threads", 1)
    configure(model, threads=threads, fast=getattr(args, "fast", False),
              compact=getattr(args, "compact", False))
    if model.num_threads < threads:  # the engine runs on no more threads than cores
        used, s = model.num_threads, "" if model.num_threads == 1 else "s"
        print(f"{PROG}: --threads {threads}: this process may use {used} core{s}, "
              f"using {used} thread{s}", file=sys.stderr)
    seed = getattr(args, "seed", None)
    if seed is not None:
        model.seed(seed)
    return modelfile.LoadedModel(model, metadata)


def _synthesise(metadata: modelfile.Metadata, chunks: Iterable[np.ndarray], frames: int,
                output: str, pitch_postfilter: float = 0.0,
                keep: bool = False) -> Optional[np.ndarray]:
    """Writes the audio of the sample classes of `frames` frames, generated
    chunk by chunk (`tavrel.streaming`), to `output` as WAV while it is made
    (de-emphasised when the model says so, then through the pitch post-filter
    of that strength), then prints the summary line. With `keep`, returns the
    audio too."""
    total = frames * metadata.samples_per_frame
    post_filter = metadata.post_filter(pitch_postfilter)
    kept: List[np.ndarray] = []
    # Opened before generating, so a bad output path fails at once.
    with output_file(output) as out, audio.WavWriter(out, metadata.sample_rate, total) as wav:
        def put(samples: np.ndarray) -> None:
            wav.write(samples)
            if keep:
                kept.append(samples)

        start = time.perf_counter()
        # disable=None: the bar is drawn only when stderr is a terminal.
        with tqdm(total=total, unit="sample", unit_scale=True, file=sys.stderr,
                  disable=None, leave=False) as bar:
            for chunk in chunks:
                put(post_filter(audio.mulaw_decode(chunk)))
                bar.update(len(chunk))
            put(post_filter.flush())  # what the post-filter held back
        wall = max(time.perf_counter() - start, 1e-9)
    seconds = total / metadata.sample_rate
    # Audio written to standard output (-o /dev/stdout) keeps it to itself.
    report = sys.stderr if _is_stdout(output) else sys.stdout
    print(f"{output}: {total} samples, {seconds:.2f} s of audio at {metadata.sample_rate} Hz, "
          f"{wall:.3f} s wall time, {total / wall:,.0f} samples/s, real-time factor "
          f"{wall / seconds:.3f} ({seconds / wall:.1f}x real time)", file=report)
    return np.concatenate(kept) if keep else None


def vocode(args: argparse.Namespace) -> int:
    _check_not_an_input(args.output, (args.model, args.features))
    _check_plotting(args)
    model, metadata = _open_model(args)
    features, frames = read_frames(args.features, metadata)
    samples = _synthesise(metadata, stream(model, features, args.temperature), features.shape[0],
                          args.output, args.pitch_postfilter, keep=bool(args.plot))
    if args.plot:
        panel = (("input: log-mel", _log_mel_of(metadata, frames)) if frames is not None else
                 (f"input: feature rows ({metadata.feature_width} per frame)", features))
        _plot(args.plot, metadata, panel, samples)
    return 0


def _log_mel_of(metadata: modelfile.Metadata, frames: np.ndarray) -> np.ndarray:
    """The log-mel bands of front-end frames (without the pitch values)."""
    return frames[:, :metadata.frontend.n_mels]


def _is_stdout(path: str) -> bool:
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError):  # no such file, or a stdout without a descriptor
        return False


def _plot(path: str, metadata: modelfile.Metadata, input_panel: Tuple[str, np.ndarray],
          samples: np.ndarray) -> None:
    """The input panel above the log-mel of the generated audio (made with the
    model's front end, or a default one of the model's rate and hop)."""
    front = metadata.frontend or frontend_features.FrontEnd.create(
        metadata.sample_rate, metadata.samples_per_frame)
    plot.spectrograms(path, [input_panel, ("output: log-mel", front.log_mel(samples))],
                      front.hop_length / front.sample_rate, front.f_max,
                      shared_scale=input_panel[0].startswith("input: log-mel"))
    print(f"{path}: spectrograms of input and output")


def _check_plotting(args: argparse.Namespace) -> None:
    """Refuses --plot before generating when matplotlib is missing."""
    if args.plot and not plot.available():
        raise UsageError(f"--plot needs matplotlib: {plot.PLOT_EXTRA}")


def _audio_input(path: str, metadata: modelfile.Metadata, command: str) -> AudioStream:
    """The audio file, to be read a block at a time at the model's rate."""
    if metadata.frontend is None:
        raise UsageError(f"{command} needs a model with a front end (format version 2); "
                         f"this one (version {metadata.format_version}) takes feature rows only")
    source = AudioStream(path, metadata.frontend.sample_rate)
    if source.samples == 0:
        source.close()
        raise UsageError(f"{path}: holds no audio")
    return source


def resynth(args: argparse.Namespace) -> int:
    _check_not_an_input(args.output, (args.model, args.input))
    _check_plotting(args)
    model, metadata = _open_model(args)
    log_mel: List[np.ndarray] = []  # the input's bands, for the plot

    def blocks(made: Iterable[resynthesis.Inputs]) -> Iterator[Tuple[Any, ...]]:
        for block in made:
            if args.plot:
                log_mel.append(_log_mel_of(metadata, block.frames))
            yield block.features, block.temperatures, block.phases

    with _audio_input(args.input, metadata, "resynth") as source:
        made = resynthesis.input_blocks(metadata, source, source.samples, args.temperature,
                                        args.voiced_temperature)
        out = _synthesise(metadata, stream_blocks(model, blocks(made)),
                          metadata.frontend.frame_count(source.samples), args.output,
                          args.pitch_postfilter, keep=bool(args.plot))
    if args.plot:
        _plot(args.plot, metadata, ("input: log-mel", np.concatenate(log_mel)), out)
    return 0


def features_command(args: argparse.Namespace) -> int:
    _check_not_an_input(args.output, (args.model, args.input))
    metadata = modelfile.read(args.model).metadata
    with _audio_input(args.input, metadata, "features") as source:
        front = metadata.frontend
        if args.mel:
            blocks, width = front.frame_blocks(source, source.samples), front.inputs
        else:
            blocks = frontend_features.feature_blocks(metadata, source, source.samples)
            width = metadata.feature_width
        shape = (front.frame_count(source.samples), width)
        with output_file(args.output) as out:
            npyfile.write_rows(out, shape, blocks)
    kind = ("log-mel frames" if front.pitch is None else "log-mel and pitch frames"
            ) if args.mel else "feature rows"
    print(f"{args.output}: {shape[0]} {kind} of {shape[1]} values")
    return 0


def train_command(args: argparse.Namespace) -> int:
    try:
        from tavrel.training import train
        from tavrel.training.train import TrainingError
    except ImportError as exc:
        raise UsageError(f"tavrel train needs PyTorch: pip install 'tavrel[train]' ({exc})") from None
    config = train_options.config_from(args)
    try:
        result = train(config)
    except TrainingError as exc:
        raise UsageError(str(exc)) from None
    if result.rank != 0:  # rank 0 reports the run
        return 0
    print(f"{config.output}: {result.steps} steps in {result.seconds / 60:.1f} min, "
          f"held-out loss {result.held_out_loss:.3f} nats (train {result.train_loss:.3f}), "
          f"{result.samples_per_second:,.0f} samples/s")
    return 0


def convert_checkpoint(args: argparse.Namespace) -> int:
    _check_not_an_input(args.new, (args.old,))
    try:
        from tavrel.training import checkpoint
    except ImportError as exc:
        raise UsageError(f"tavrel convert-checkpoint needs PyTorch: pip install 'tavrel[train]' "
                         f"({exc})") from None
    checkpoint.convert(args.old, args.new)
    print(f"{args.new}: the checkpoint {args.old} in the current form")
    return 0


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
            temperature=args.temperature, pitch_postfilter=args.pitch_postfilter,
            seed=args.seed, overwrite=args.overwrite,
            workers=args.workers, threads_per_worker=args.threads_per_worker,
            dashboard_address=args.dashboard, progress=True, batch_size=args.batch_size,
            fast_math=args.fast, compact=args.compact)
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
    if meta.frontend is not None and meta.conditioning is not None:
        front = meta.frontend
        kernels = ", ".join(str(w.shape[2]) for w, _ in meta.conditioning.layers)
        print(f"front end: {front.n_mels} log-mel bands {front.f_min:g}-{front.f_max:g} Hz, "
              f"n_fft {front.n_fft}, window {front.win_length}, hop {front.hop_length}, "
              f"pre-emphasis {front.pre_emphasis:g}; conditioning: "
              f"{len(meta.conditioning.layers)} layers (kernels {kernels})")
        if front.pitch is not None:
            print(f"pitch inputs: ln f0 and periodicity, {front.pitch.f_min:g}-"
                  f"{front.pitch.f_max:g} Hz, window {front.pitch.win_length}")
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
                  benchmark.configurations(args.threads, args.fast, args.batch, args.compact),
                  args.model)
    return 0


def _temperature_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--temperature", type=_temperature, default=1.0, metavar="T",
                   help="sampling temperature: 0 is greedy decoding, inf the uniform "
                        "distribution (default: %(default)s)")
    p.add_argument("--pitch-postfilter", type=_strength, default=0.0, metavar="S",
                   help="strength 0..1 of the pitch post-filter, which deepens the gaps "
                        "between the harmonics of voiced output (0.5 suits the bundled voice; "
                        "default: 0, off)")


def _generation_arguments(p: argparse.ArgumentParser) -> None:
    """The options of every command that generates (its engine options beside
    them are applied in `_open_model`)."""
    p.add_argument("-o", "--output", required=True, metavar="OUT.wav", help="WAV file to write")
    _temperature_option(p)
    p.add_argument("--plot", metavar="OUT.png",
                   help="also draw the log-mel spectrograms of input and output (needs matplotlib)")


def _seed_option(p: argparse.ArgumentParser, more: str = "") -> None:
    p.add_argument("--seed", type=_integer(0, corpus.MAX_FILE_SEED, "the seed"), metavar="N",
                   help="seed the sampling generator with N (default: a new model's state, "
                        "as N = 0)" + more)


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
                   help="frames x 3H conditioning features, or for a model with a front "
                        "end its frames (`tavrel features --mel`: n_mels log-mel bands, "
                        "and 2 pitch values when it has pitch inputs)")
    _generation_arguments(p)
    add_engine_options(p)
    _seed_option(p, "; `vocode-corpus --seed S` vocodes a file as N = "
                    "tavrel.corpus.file_seed(S, its path below the input directory)")
    p.set_defaults(run=vocode)

    p = commands.add_parser(
        "vocode-corpus", help="vocode every feature file under a directory, on a Dask cluster",
        description="Vocodes every feature file under INPUT_DIR that matches the pattern "
                    "into OUTPUT_DIR/<its relative path, suffix .wav>, on a local Dask cluster "
                    "on 127.0.0.1 or on the one at --scheduler. An output an earlier run made "
                    "with the same model, input, seed, temperature and post-filter, unchanged "
                    "since, is skipped, so an interrupted run resumes; the others are vocoded "
                    "again. A file that fails is reported and the others go on; a second run "
                    "into OUTPUT_DIR at once is refused. Appends what happened to each file to "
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
    p.add_argument("--batch-size", type=_integer(1, 4096, "the batch size"),
                   default=corpus.DEFAULT_BATCH_SIZE, metavar="B",
                   help="files a worker thread generates together, the same samples as one "
                        "at a time but more per second (default: %(default)s)")
    p.add_argument("--fast", action="store_true",
                   help="fast mode, as vocode --fast (batches gain most in it)")
    p.add_argument("--compact", action="store_true", help="compact weights, as vocode --compact")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="use the Dask cluster whose scheduler is at ADDRESS "
                        "(e.g. tcp://127.0.0.1:8786) instead of starting one")
    p.add_argument("--dashboard", nargs="?", const="127.0.0.1:8787", metavar="ADDRESS",
                   help="serve the local cluster's dashboard at ADDRESS "
                        "(default when given: %(const)s; needs bokeh)")
    _temperature_option(p)
    p.add_argument("--seed", type=_integer(0, corpus.MAX_CORPUS_SEED, "the seed"), default=0,
                   metavar="S", help="corpus seed; each file's generator is seeded with "
                                     "file_seed(S, relative path) (default: %(default)s)")
    p.add_argument("--pattern", default="*.npy",
                   help="glob pattern of the feature files' names (default: %(default)s)")
    p.add_argument("--overwrite", action="store_true",
                   help="vocode every file again, even those an earlier run made with "
                        "these settings")
    p.set_defaults(run=vocode_corpus)

    p = commands.add_parser(
        "resynth", help="copy synthesis: audio to features to audio",
        description="Makes the features of an audio file (WAV, FLAC or OGG; mixed down to "
                    "mono and resampled to the model's rate) with the model's front end and "
                    "generates audio from them, written as a 16-bit mono WAV file.")
    p.add_argument("model", metavar="MODEL.npz", help="model file with a front end (version 2)")
    p.add_argument("input", metavar="IN.wav", help="audio file")
    _generation_arguments(p)
    p.add_argument("--voiced-temperature", type=_temperature, metavar="T",
                   help="sampling temperature in the frames where the input is voiced "
                        f"(periodicity above {resynthesis.DEFAULT_VOICED_THRESHOLD:g}), "
                        "--temperature elsewhere; lower than 1 keeps harmonics clear "
                        "(default: --temperature everywhere)")
    add_engine_options(p)
    _seed_option(p)
    p.set_defaults(run=resynth)

    p = commands.add_parser(
        "features", help="make the features of an audio file",
        description="Writes the feature rows (frames x 3H) of an audio file, made with the "
                    "model's front end and conditioning network, as a .npy file for vocode.")
    p.add_argument("model", metavar="MODEL.npz", help="model file with a front end (version 2)")
    p.add_argument("input", metavar="IN.wav", help="audio file")
    p.add_argument("-o", "--output", required=True, metavar="F.npy", help=".npy file to write")
    p.add_argument("--mel", action="store_true",
                   help="write the front end's frames instead (frames x n_mels log-mel, "
                        "followed by ln f0 and periodicity for a model with pitch inputs)")
    p.set_defaults(run=features_command)

    p = commands.add_parser(
        "train", help="train a model on a folder of audio files (needs PyTorch)",
        description="Teacher-forced training on every .wav, .flac and .ogg file under "
                    "CORPUS_DIR, with gradual pruning of 4 x 4 blocks, a held-out split "
                    "and checkpoints (OUT.npz.ckpt unless --checkpoint names one); writes a model "
                    "file with its front end.")
    train_options.add_options(p)
    p.set_defaults(run=train_command)

    p = commands.add_parser(
        "convert-checkpoint", help="convert a training checkpoint of the earlier form",
        description="Writes a training checkpoint of the earlier form (pickled objects, "
                    "which this version no longer reads) in the current form, which holds "
                    "only tensors and plain values. Reading the old file builds nothing but "
                    "NumPy arrays and plain values: one that names anything else is refused.")
    p.add_argument("old", metavar="OLD.ckpt", help="checkpoint of the earlier form")
    p.add_argument("new", metavar="NEW.ckpt", help="checkpoint file to write")
    p.set_defaults(run=convert_checkpoint)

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
