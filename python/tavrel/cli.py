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
import math
import os
import signal
import sys
import threading
import time
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from tqdm import tqdm

from tavrel_mod import MAX_SEED, MAX_THREADS

from tavrel import __version__, benchmark, corpus, modelfile, plot, voices
from tavrel.audio import AudioStream, WavWriter
from tavrel.files import STDIO, error_message, output_file, write_rows
from tavrel.frontend import FrontEnd, feature_blocks
from tavrel.synthesis import resynthesis
from tavrel.synthesis.settings import (DEFAULT_VOICED_THRESHOLD, Settings, check_strength,
                                       check_temperature, check_voiced_threshold)
from tavrel.training import options as train_options
from tavrel.vocoder import DEFAULT_THREADS, Vocoder

__all__ = ["main", "build_parser", "add_engine_options"]

PROG = "tavrel"


class UsageError(Exception):
    """A problem with the user's files or arguments, reported in one line."""


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: like KeyboardInterrupt, it unwinds the
    command, so whatever it had begun to write is removed on the way out."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _setting(check: Callable[[Any], float]) -> Callable[[str], float]:
    """An argparse type of a synthesis setting, checked where every setting is."""
    def parse(text: str) -> float:
        try:
            float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        try:
            return check(text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
    return parse


_temperature = _setting(check_temperature)
_strength = _setting(check_strength)
_threshold = _setting(check_voiced_threshold)


def _optional_temperature(text: str) -> float:
    """A voiced or guard temperature, or "none" (NaN: the temperature)."""
    return math.nan if text.lower() == "none" else _temperature(text)


def _check_not_an_input(output: str, inputs: Sequence[str]) -> None:
    """Refuses an output that is one of the input files (by device and inode,
    so also through a link): writing it would replace the input."""
    if not output:
        raise UsageError("the output file name (-o) is empty")
    if output == STDIO:
        return
    for name in inputs:
        try:
            same = os.path.samefile(output, name)
        except OSError:  # one of them does not exist, or is standard input
            continue
        if same:
            raise UsageError(f"{output}: is the input file {name}; give -o another file")


def _integer(low: int, high: int, what: str) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{what} must lie in {low}..{high}, got {text}")
        return value
    return parse


def add_engine_options(parser: argparse.ArgumentParser) -> None:
    """`--threads`, `--fast` and `--compact`, for a command that generates."""
    parser.add_argument("--threads", type=benchmark.thread_count, metavar="N",
                        help=f"threads one generation step runs on, 1..{MAX_THREADS}, at most "
                             f"the cores this process may use (default: {DEFAULT_THREADS}); "
                             f"the samples are the same for any number")
    parser.add_argument("--fast", action="store_true",
                        help="fast mode: vector math for the sigmoids, tanh and softmax, "
                             "not bit-identical to the default exact mode")
    parser.add_argument("--compact", action="store_true",
                        help="compact weights: the layers' weights rounded to bfloat16, "
                             "faster where they do not fit the cache")


def _open_vocoder(args: argparse.Namespace) -> Vocoder:
    """The command's model (a file or an installed voice), with the engine
    options of the command line applied: every command that generates opens
    its model here."""
    threads = getattr(args, "threads", None)
    vocoder = Vocoder.load(args.model, threads=threads, fast=getattr(args, "fast", False),
                           compact=getattr(args, "compact", False))
    if threads is not None and vocoder.threads < threads:  # no more threads than cores
        used, s = vocoder.threads, "" if vocoder.threads == 1 else "s"
        print(f"{PROG}: --threads {threads}: this process may use {used} core{s}, "
              f"using {used} thread{s}", file=sys.stderr)
    return vocoder


def _settings(vocoder: Vocoder, args: argparse.Namespace) -> Settings:
    """The model's recommended settings with those the command line gives."""
    return vocoder.settings_with(**{name: getattr(args, name, None)
                                    for name in Settings.__dataclass_fields__})


def _write_audio(chunks: Iterable[np.ndarray], samples: int, sample_rate: int, output: str,
                 keep: bool = False) -> Optional[np.ndarray]:
    """Writes the audio of `samples` samples that comes in `chunks` to `output`
    as WAV while it is made, then prints the summary line. With `keep`, returns
    the audio too."""
    kept: List[np.ndarray] = []
    # Opened before generating, so a bad output path fails at once.
    with output_file(output) as out, WavWriter(out, sample_rate, samples) as wav:
        start = time.perf_counter()
        # disable=None: the bar is drawn only when stderr is a terminal.
        with tqdm(total=samples, unit="sample", unit_scale=True, file=sys.stderr,
                  disable=None, leave=False) as bar:
            for chunk in chunks:
                wav.write(chunk)
                if keep:
                    kept.append(chunk)
                bar.update(len(chunk))
        wall = max(time.perf_counter() - start, 1e-9)
    seconds = samples / sample_rate
    # Audio written to standard output keeps it to itself.
    report = sys.stderr if _is_stdout(output) else sys.stdout
    print(f"{output}: {samples} samples, {seconds:.2f} s of audio at {sample_rate} Hz, "
          f"{wall:.3f} s wall time, {samples / wall:,.0f} samples/s, real-time factor "
          f"{wall / seconds:.3f} ({seconds / wall:.1f}x real time)", file=report)
    return np.concatenate(kept) if keep else None


def vocode(args: argparse.Namespace) -> int:
    _check_not_an_input(args.output, (args.model, args.features))
    _check_plotting(args)
    vocoder = _open_vocoder(args)
    given = vocoder.read_features(args.features)
    chunks = vocoder.stream(given, seed=args.seed, settings=_settings(vocoder, args))
    samples = _write_audio(chunks, given.rows.shape[0] * vocoder.samples_per_frame,
                           vocoder.sample_rate, args.output, keep=bool(args.plot))
    if args.plot:
        panel = (("input: log-mel", _log_mel_of(vocoder, given.frames))
                 if given.frames is not None else
                 (f"input: feature rows ({vocoder.feature_width} per frame)", given.rows))
        _plot(args.plot, vocoder, panel, samples, args.output)
    return 0


# The front end's natural-log power in decibels: 10 log10(p) = (10 / ln 10) ln(p).
DB_PER_NEPER = 10.0 / math.log(10.0)


def _log_mel_of(vocoder: Vocoder, frames: np.ndarray) -> np.ndarray:
    """The log-mel bands of front-end frames (without the pitch values), in dB."""
    assert vocoder.frontend is not None
    return DB_PER_NEPER * frames[:, :vocoder.frontend.n_mels]


def _is_stdout(path: str) -> bool:
    if path == STDIO:
        return True
    try:
        return os.path.samestat(os.stat(path), os.fstat(sys.stdout.fileno()))
    except (OSError, ValueError):  # no such file, or a stdout without a descriptor
        return False


def _plot(path: str, vocoder: Vocoder, input_panel: Tuple[str, np.ndarray],
          samples: Optional[np.ndarray], output: str) -> None:
    """The input panel above the log-mel of the generated audio (made with the
    model's front end, or a default one of the model's rate and hop)."""
    assert samples is not None
    front = vocoder.frontend or FrontEnd.create(vocoder.sample_rate, vocoder.samples_per_frame)
    output_panel = ("output: log-mel", DB_PER_NEPER * front.log_mel(samples))
    plot.spectrograms(path, [input_panel, output_panel],
                      front.hop_length / front.sample_rate, front.f_max,
                      shared_scale=input_panel[0].startswith("input: log-mel"))
    print(f"{path}: spectrograms of input and output",
          file=sys.stderr if _is_stdout(output) else sys.stdout)


def _check_plotting(args: argparse.Namespace) -> None:
    """Refuses --plot before generating when matplotlib is missing."""
    if args.plot and not plot.available():
        raise UsageError(f"--plot needs matplotlib: {plot.PLOT_EXTRA}")


def _audio_input(path: str, vocoder: Vocoder, command: str) -> AudioStream:
    """The audio file, to be read a block at a time at the model's rate."""
    if vocoder.frontend is None:
        raise UsageError(f"{command} needs a model with a front end (format version 2); "
                         f"this one (version {vocoder.format_version}) takes feature rows only")
    source = AudioStream(path, vocoder.frontend.sample_rate)
    if source.samples == 0:
        source.close()
        raise UsageError(f"{path}: holds no audio")
    return source


def resynth(args: argparse.Namespace) -> int:
    _check_not_an_input(args.output, [name for name in (args.model, args.input)
                                      if name is not None])
    _check_plotting(args)
    vocoder = _open_vocoder(args)
    log_mel: List[np.ndarray] = []  # the input's bands, for the plot

    def seen(block: resynthesis.Inputs) -> None:
        if args.plot:
            log_mel.append(_log_mel_of(vocoder, block.frames))

    with _audio_input(args.input, vocoder, "resynth") as source:
        chunks = vocoder.resynthesis_stream(source, source.samples, seed=args.seed, inputs=seen,
                                            settings=_settings(vocoder, args))
        assert vocoder.frontend is not None
        frames = vocoder.frontend.frame_count(source.samples)
        out = _write_audio(chunks, frames * vocoder.samples_per_frame, vocoder.sample_rate,
                           args.output, keep=bool(args.plot))
    if args.plot:
        _plot(args.plot, vocoder, ("input: log-mel", np.concatenate(log_mel)), out, args.output)
    return 0


def features_command(args: argparse.Namespace) -> int:
    _check_not_an_input(args.output, (args.model, args.input))
    metadata = modelfile.read(voices.path_of(args.model)).metadata
    if metadata.frontend is None:
        raise UsageError(f"features needs a model with a front end (format version 2); this "
                         f"one (version {metadata.format_version}) takes feature rows only")
    front = metadata.frontend
    with AudioStream(args.input, front.sample_rate) as source:
        if source.samples == 0:
            raise UsageError(f"{args.input}: holds no audio")
        if args.mel:
            blocks, width = front.frame_blocks(source, source.samples), front.inputs
        else:
            blocks = feature_blocks(metadata, source, source.samples)
            width = metadata.feature_width
        shape = (front.frame_count(source.samples), width)
        with output_file(args.output) as out:
            write_rows(out, shape, blocks)
    kind = ("log-mel frames" if front.pitch is None else "log-mel and pitch frames"
            ) if args.mel else "feature rows"
    print(f"{args.output}: {shape[0]} {kind} of {shape[1]} values",
          file=sys.stderr if _is_stdout(args.output) else sys.stdout)
    return 0


def train_command(args: argparse.Namespace) -> int:
    try:
        from tavrel.training.train import TrainingError, train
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
            temperature=args.temperature, voiced_temperature=args.voiced_temperature,
            voiced_threshold=args.voiced_threshold, pitch_postfilter=args.pitch_postfilter,
            guard_temperature=args.guard_temperature, seed=args.seed, overwrite=args.overwrite,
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
    data = modelfile.read(voices.path_of(args.model))
    meta = data.metadata
    name = args.model if args.model is not None else voices.DEFAULT_VOICE
    print(f"{name}: format version {meta.format_version}, hidden size {meta.hidden_size}, "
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
        if front.phase is not None:
            print(f"pitch-phase input: {front.phase.bins} classes per period, voiced above "
                  f"periodicity {front.phase.voiced_threshold:g}")
    print("recommended settings: " + (meta.settings.describe() if meta.settings is not None
                                      else f"none (the defaults: {Settings().describe()})"))
    print(f"{'layer':<10} {'rows x cols':>12} {'weights':>9} {'sparsity':>9} {'blocks':>7}")
    for name in modelfile.LAYERS:
        _, mask, _ = data.layer(name)
        rows, cols = mask.shape
        height, width = modelfile.block_shape(mask)
        print(f"{name:<10} {f'{rows} x {cols}':>12} {int(mask.sum()):>9} "
              f"{modelfile.sparsity(mask):>9.3f} {f'{height}x{width}':>7}")
    return 0


def set_defaults(args: argparse.Namespace) -> int:
    data = modelfile.read(args.model)
    given = {name: getattr(args, name) for name in Settings.__dataclass_fields__}
    if args.clear:
        if any(value is not None for value in given.values()):
            raise UsageError("--clear removes the recommended settings: give no others with it")
        settings = None
    else:
        settings = (data.metadata.settings or Settings()).replace(**given)
    modelfile.write(args.model, modelfile.with_settings(data, settings))
    print(f"{args.model}: recommends " + (settings.describe() if settings is not None
                                          else "no settings"))
    return 0


def bench(args: argparse.Namespace) -> int:
    benchmark.run(args.hidden, args.seconds, args.baseline,
                  benchmark.configurations(args.threads, args.fast, args.batch, args.compact),
                  args.model)
    return 0


RECOMMENDED = "default: the model's recommendation, else"
MODEL_HELP = (f"model file, or the name of an installed voice ({', '.join(voices.names())}; "
              f"the default voice is {voices.DEFAULT_VOICE})")


def _temperature_option(p: argparse.ArgumentParser, voiced: bool = False) -> None:
    """The synthesis settings (`Settings`): left out, the model's recommended ones."""
    p.add_argument("--temperature", type=_temperature, metavar="T",
                   help="sampling temperature: 0 is greedy decoding, inf the uniform "
                        f"distribution ({RECOMMENDED} 1)")
    if voiced:
        p.add_argument("--voiced-temperature", type=_optional_temperature, metavar="T",
                       help="sampling temperature in the frames where the input audio is "
                            "voiced (periodicity above --voiced-threshold), --temperature "
                            "elsewhere; lower than 1 keeps harmonics clear; none: "
                            f"--temperature everywhere ({RECOMMENDED} none)")
        p.add_argument("--voiced-threshold", type=_threshold, metavar="P",
                       help="periodicity 0..1 above which a frame counts as voiced "
                            f"({RECOMMENDED} {DEFAULT_VOICED_THRESHOLD:g})")
        p.add_argument("--guard-temperature", type=_optional_temperature, metavar="T",
                       help="sampling temperature of the frames after one that came out "
                            "more than 15 dB quieter than the input, until the output is "
                            "back; above --temperature it also guards frames at "
                            f"--temperature; none: --temperature ({RECOMMENDED} none)")
    p.add_argument("--pitch-postfilter", type=_strength, metavar="S",
                   help="strength 0..1 of the pitch post-filter, which deepens the gaps "
                        f"between the harmonics of voiced output ({RECOMMENDED} 0, off)")


def _generation_arguments(p: argparse.ArgumentParser, voiced: bool = False) -> None:
    """The options of every command that generates (its engine options beside
    them are applied in `_open_vocoder`)."""
    p.add_argument("-o", "--output", required=True, metavar="OUT.wav",
                   help="WAV file to write (-: standard output)")
    _temperature_option(p, voiced)
    p.add_argument("--plot", metavar="OUT.png",
                   help="also draw the log-mel spectrograms of input and output (needs matplotlib)")


def _seed_option(p: argparse.ArgumentParser, more: str = "") -> None:
    p.add_argument("--seed", type=_integer(0, MAX_SEED, "the seed"), metavar="N",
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
    p.add_argument("model", metavar="MODEL", help=MODEL_HELP)
    p.add_argument("features", metavar="FEATURES.npy",
                   help="frames x 3H conditioning features, or for a model with a front "
                        "end its frames (`tavrel features --mel`: n_mels log-mel bands, "
                        "and 2 pitch values when it has pitch inputs); -: standard input")
    _generation_arguments(p)
    add_engine_options(p)
    _seed_option(p, "; `vocode-corpus --seed S` vocodes a file as N = "
                    "tavrel.corpus.file_seed(S, its path below the input directory)")
    p.set_defaults(run=vocode)

    p = commands.add_parser(
        "vocode-corpus",
        help="vocode every feature or audio file under a directory, on a Dask cluster",
        description="Vocodes every file under INPUT_DIR that matches the pattern (.npy "
                    "feature files as vocode takes them; WAV, FLAC or OGG audio copied "
                    "through the model's front end as resynth does) "
                    "into OUTPUT_DIR/<its relative path, suffix .wav>, on a local Dask cluster "
                    "on 127.0.0.1 or on the one at --scheduler. An output an earlier run made "
                    "with the same model, input, seed and settings, unchanged "
                    "since, is skipped, so an interrupted run resumes; the others are vocoded "
                    "again. A file that fails is reported and the others go on; a second run "
                    "into OUTPUT_DIR at once is refused. Appends what happened to each file to "
                    f"OUTPUT_DIR/{corpus.MANIFEST_NAME}, prints a summary and exits with "
                    "status 1 if any file failed. Needs the extra [cluster] (Dask's "
                    "distributed).")
    p.add_argument("model", metavar="MODEL", help=MODEL_HELP)
    p.add_argument("input_dir", metavar="INPUT_DIR", help="directory of feature or audio files")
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
    _temperature_option(p, voiced=True)
    p.add_argument("--seed", type=_integer(0, corpus.MAX_CORPUS_SEED, "the seed"), default=0,
                   metavar="S", help="corpus seed; each file's generator is seeded with "
                                     "file_seed(S, relative path) (default: %(default)s)")
    p.add_argument("--pattern", default="*.npy",
                   help="glob pattern of the input files' names, e.g. '*.wav' "
                        "(default: %(default)s)")
    p.add_argument("--overwrite", action="store_true",
                   help="vocode every file again, even those an earlier run made with "
                        "these settings")
    p.set_defaults(run=vocode_corpus)

    p = commands.add_parser(
        "resynth", help="copy synthesis: audio to features to audio",
        description="Makes the features of an audio file (WAV, FLAC or OGG; mixed down to "
                    "mono and resampled to the model's rate) with the model's front end and "
                    "generates audio from them, written as a 16-bit mono WAV file. With one "
                    "name, it is the audio and the model is the default voice.")
    p.add_argument("model", nargs="?", metavar="MODEL",
                   help=f"{MODEL_HELP}, with a front end (version 2)")
    p.add_argument("input", metavar="IN.wav", help="audio file (-: standard input)")
    _generation_arguments(p, voiced=True)
    add_engine_options(p)
    _seed_option(p)
    p.set_defaults(run=resynth)

    p = commands.add_parser(
        "features", help="make the features of an audio file",
        description="Writes the feature rows (frames x 3H) of an audio file, made with the "
                    "model's front end and conditioning network, as a .npy file for vocode.")
    p.add_argument("model", metavar="MODEL", help=f"{MODEL_HELP}, with a front end (version 2)")
    p.add_argument("input", metavar="IN.wav", help="audio file (-: standard input)")
    p.add_argument("-o", "--output", required=True, metavar="F.npy",
                   help=".npy file to write (-: standard output)")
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
    p.add_argument("model", nargs="?", metavar="MODEL",
                   help=f"{MODEL_HELP}; without it, the default voice")
    p.set_defaults(run=info)

    p = commands.add_parser(
        "set-defaults", help="set the synthesis settings a model file recommends",
        description="Rewrites a model file (through a temporary) to recommend synthesis "
                    "settings, which resynth, vocode, vocode-corpus and tavrel.Vocoder use "
                    "where no other is given. Settings not named keep the file's "
                    "recommendation (or the default); then prints what it recommends.")
    p.add_argument("model", metavar="MODEL.npz", help="model file to rewrite")
    _temperature_option(p, voiced=True)
    p.add_argument("--clear", action="store_true",
                   help="remove the recommended settings (the defaults then apply)")
    p.set_defaults(run=set_defaults)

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
    except (OSError, ValueError, UsageError) as exc:  # every TavrelError is a ValueError
        print(f"{PROG}: error: {error_message(exc)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Terminated as exc:
        return 128 + exc.signum
