"""The tavrel command, run as `python -m tavrel` in a subprocess."""

import io
import itertools
import os
import pathlib
import re
import signal
import stat
import subprocess
import sys
import time
import wave

import numpy as np
import pytest

from tavrel import __version__, audio, cli, modelfile, vocoder
from tavrel.synthesis.streaming import stream_blocks

H, R, RATE, FRAMES = 8, 40, 8000, 10


def tavrel(*args):
    return subprocess.run([sys.executable, "-m", "tavrel", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def files(tmp_path, make_arrays, make_features):
    """A model file (out1's mask made unstructured) and a matching feature file."""
    weights, embed = make_arrays(H)
    weights[4] = weights[4].copy()
    weights[4][0, 1] ^= 1
    model, features = tmp_path / "model.npz", tmp_path / "features.npy"
    modelfile.save(model, weights, embed, samples_per_frame=R, sample_rate=RATE)
    np.save(features, make_features(FRAMES, H))
    return model, features


@pytest.mark.parametrize(
    "temperature, engine",
    [(None, []), ("0.5", []), ("0", []), ("1e-39", []), ("inf", []), ("0.5", ["--threads", "3"]),
     (None, ["--fast"]), (None, ["--fast", "--threads", "2"])],
    ids=["default", "given", "greedy", "greedy_below_float32", "uniform", "threads", "fast",
         "fast_threads"])
def test_vocode_writes_the_decoded_samples_and_one_summary_line(tmp_path, files, temperature, engine):
    model, features = files
    out = tmp_path / "out.wav"
    extra = [] if temperature is None else ["--temperature", temperature]
    result = tavrel("vocode", model, features, "-o", out, *extra, *engine)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(
        rf"{re.escape(str(out))}: 400 samples, 0\.05 s of audio at 8000 Hz, [\d.]+ s wall time, "
        r"[\d,]+ samples/s, real-time factor [\d.]+ \([\d.]+x real time\)\n", result.stdout
    ), result.stdout

    # Threads never change the samples; fast mode is the model's own fast mode.
    reference = modelfile.load(model).model
    reference.fast_math = "--fast" in engine
    classes = reference.inference(np.load(features), float(temperature or 1.0))
    with wave.open(str(out), "rb") as wav:
        assert (wav.getnchannels(), wav.getsampwidth(), wav.getframerate()) == (1, 2, RATE)
        pcm = np.frombuffer(wav.readframes(wav.getnframes()), "<i2")
    np.testing.assert_array_equal(pcm, audio.to_pcm16(audio.mulaw_decode(classes)))


@pytest.mark.parametrize("threads, note", [
    (8, "tavrel: --threads 8: this process may use 1 core, using 1 thread\n"), (1, "")])
def test_vocode_says_when_it_uses_fewer_threads_than_asked(tmp_path, files, threads, note):
    model, features = files
    out, alone = tmp_path / "out.wav", tmp_path / "alone.wav"
    first = min(os.sched_getaffinity(0))
    narrowed = subprocess.run(
        [sys.executable, "-m", "tavrel", "vocode", str(model), str(features), "-o", str(out),
         "--threads", str(threads)],
        capture_output=True, text=True, timeout=120,
        preexec_fn=lambda: os.sched_setaffinity(0, {first}))
    assert narrowed.returncode == 0, narrowed.stderr
    assert narrowed.stderr == note
    assert tavrel("vocode", model, features, "-o", alone).returncode == 0
    assert out.read_bytes() == alone.read_bytes()


@pytest.mark.parametrize("option, value, reason", [
    ("--temperature", "nan", "temperature must be 0 or more, got nan"),
    ("--temperature", "-1", "temperature must be 0 or more, got -1"),
    ("--temperature", "-inf", "temperature must be 0 or more, got -inf"),
    ("--temperature", "warm", "not a number: 'warm'"),
    ("--pitch-postfilter", "1.5", "pitch post-filter strength must lie in [0, 1], got 1.5"),
    ("--pitch-postfilter", "nan", "pitch post-filter strength must lie in [0, 1], got nan"),
    ("--pitch-postfilter", "strong", "not a number: 'strong'"),
], ids=["nan", "negative", "minus_infinity", "not_a_number", "strength_above_1", "strength_nan",
        "strength_not_a_number"])
def test_vocode_refuses_temperatures_and_strengths_out_of_range(tmp_path, files, option, value,
                                                                 reason):
    result = tavrel("vocode", *files, "-o", tmp_path / "out.wav", f"{option}={value}")
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == \
        f"tavrel vocode: error: argument {option}: {reason}", result.stderr
    assert not (tmp_path / "out.wav").exists()


def test_version_is_the_one_in_pyproject():
    pyproject = pathlib.Path(__file__).parents[2] / "pyproject.toml"
    version = re.search(r'^version = "(.+)"$', pyproject.read_text(), re.MULTILINE).group(1)
    assert __version__ == version
    result = tavrel("--version")
    assert (result.returncode, result.stdout) == (0, f"tavrel {version}\n"), result.stderr


def test_info_describes_every_layer(files):
    result = tavrel("info", files[0])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == (f"{files[0]}: format version 1, hidden size 8, 40 samples per frame at "
                        "8000 Hz, features of 24 values per frame (3 x 8)")
    assert lines[1] == "recommended settings: none (the defaults: temperature 1, no pitch post-filter)"
    data = modelfile.read(files[0])
    for line, name in zip(lines[3:], modelfile.LAYERS):
        mask = data.layer(name)[1]
        blocks = "1x1" if name == "out1" else "4x4"
        assert line.split() == [name, str(mask.shape[0]), "x", str(mask.shape[1]),
                                str(mask.sum()), f"{modelfile.sparsity(mask):.3f}", blocks], line
    assert len(lines) == 3 + len(modelfile.LAYERS)


def test_bench_prints_one_line_per_hidden_size():
    result = tavrel("bench", "--hidden", 8, 12, "--seconds", 0.01, "--no-baseline")
    assert result.returncode == 0, result.stderr
    assert [line.split()[0] for line in result.stdout.splitlines()] == ["H=8", "H=12"]


def test_bench_prints_one_line_per_configuration():
    result = tavrel("bench", "--hidden", 8, "--seconds", 0.01, "--no-baseline",
                    "--threads", 1, 2, "--fast", "--batch", 1, 3)
    assert result.returncode == 0, result.stderr
    labels = [" ".join(line.split()[1:4]) for line in result.stdout.splitlines()]
    assert labels == [f"threads={t} {mode} batch={b}" for t in (1, 2) for mode in ("exact", "fast")
                      for b in (1, 3)]
    assert all(line.endswith("x threads=1 exact batch=1")
               for line in result.stdout.splitlines()[1:])


@pytest.mark.parametrize("argv, message", [
    (["vocode", "m.npz", "f.npy", "-o", "o.wav", "--threads", "0"], "thread count must be in 1..64"),
    (["vocode", "m.npz", "f.npy", "-o", "o.wav", "--threads", "65"], "thread count must be in 1..64"),
    (["bench", "--threads", "two"], "thread count must be an integer"),
    (["bench", "--batch", "0"], "batch size must be in 1..1024"),
], ids=["vocode_no_threads", "vocode_too_many_threads", "bench_threads_word", "bench_empty_batch"])
def test_engine_options_are_checked(argv, message, capsys):
    with pytest.raises(SystemExit) as exit_info:
        cli.main(argv)
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err


def write_bytes(name, data):
    def make(tmp_path, files):
        (tmp_path / name).write_bytes(data(files) if callable(data) else data)
        return tmp_path / name
    return make


def write_array(name, array):
    def make(tmp_path, files):
        np.save(tmp_path / name, array)
        return tmp_path / name
    return make


def given(index):
    return lambda tmp_path, files: files[index]


def absent(tmp_path, files):
    return tmp_path / "absent"


@pytest.mark.parametrize(
    "model, features, output, message",
    [
        (absent, given(1), "out.wav", r"\S*absent: No such file or directory"),
        (given(0), absent, "out.wav", r"\S*absent: No such file or directory"),
        (given(0), given(1), "absent/out.wav", r"\S*absent/out\.wav: No such file or directory"),
        (write_bytes("cut.npz", lambda files: files[0].read_bytes()[:100]), given(1), "out.wav",
         r"\S*cut\.npz: not a readable \.npz archive \(truncated or damaged\?\): .*"),
        (given(1), given(1), "out.wav", r"\S*features\.npy: holds a single array, not a model archive"),
        (given(0), write_array("wide.npy", np.zeros((FRAMES, 3 * H + 1), np.float32)), "out.wav",
         r"\S*wide\.npy: features have 25 values per frame, the model expects 24 \(3 x hidden size 8\)"),
        (given(0), write_array("flat.npy", np.zeros(3 * H, np.float32)), "out.wav",
         r"\S*flat\.npy: features must be a two-dimensional numeric array \(frames x 24\), "
         r"got float32 of shape \(24,\)"),
        (given(0), write_array("none.npy", np.zeros((0, 3 * H), np.float32)), "out.wav",
         r"\S*none\.npy: holds no frames"),
        (given(0), write_bytes("cut.npy", b"\x93NUMPY\x01\x00"), "out.wav",
         r"\S*cut\.npy: not a readable \.npy array: .*"),
        (given(0), given(0), "out.wav",
         r"\S*model\.npz: holds an \.npz archive, expected one \.npy array of features"),
        (write_bytes("notes.txt", b"not a model"), given(1), "out.wav",
         r"\S*notes\.txt: not a readable \.npz archive \(truncated or damaged\?\): "
         r"File is not a zip file"),
        (given(0), write_bytes("notes.txt", b"not features"), "out.wav",
         r"\S*notes\.txt: not a \.npy array"),
        (given(0), write_array("nan.npy", np.where(np.arange(FRAMES)[:, None] == 7, np.nan,
                                                    np.zeros((FRAMES, 3 * H)))), "out.wav",
         r"\S*nan\.npy: features must be finite, but frame 7 holds nan in column 0"),
        (given(0), write_array("huge.npy", np.full((FRAMES, 3 * H), 1e300)), "out.wav",
         r"\S*huge\.npy: features must be finite, but frame 0 holds inf in column 0"),
    ],
    ids=["missing_model", "missing_features", "missing_output_directory", "truncated_model",
         "features_as_model", "wide_features", "flat_features", "no_frames", "truncated_features",
         "model_as_features", "text_as_model", "text_as_features", "nan_features",
         "features_past_float32"],
)
def test_vocode_errors_are_one_line_and_write_nothing(tmp_path, files, model, features, output,
                                                      message):
    out = tmp_path / output
    result = tavrel("vocode", model(tmp_path, files), features(tmp_path, files), "-o", out)
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    assert re.fullmatch(f"tavrel: error: {message}\n", result.stderr), result.stderr
    assert not out.exists()


def test_info_of_a_missing_file_is_one_line(tmp_path):
    result = tavrel("info", tmp_path / "absent.npz")
    assert (result.returncode, result.stderr) == (
        1, f"tavrel: error: {tmp_path / 'absent.npz'}: No such file or directory\n")


def regular_file(tmp_path):
    out = tmp_path / "out.wav"
    out.write_bytes(b"old")
    out.chmod(0o640)
    return out


def symlink(tmp_path):
    (tmp_path / "link.wav").symlink_to(regular_file(tmp_path))
    return tmp_path / "link.wav"


def dev_null(tmp_path):
    if not os.access(os.devnull, os.W_OK):
        pytest.skip(f"{os.devnull} is not writable")
    return os.devnull


@pytest.mark.parametrize("make_output", [regular_file, symlink, dev_null],
                         ids=["regular_file", "symlink", "dev_null"])
def test_vocode_writes_over_an_existing_output(tmp_path, files, make_output):
    out = make_output(tmp_path)
    before = sorted(os.listdir(tmp_path))
    result = tavrel("vocode", *files, "-o", out)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(tmp_path)) == before, "a temporary file was left behind"
    if out == os.devnull:
        assert stat.S_ISCHR(os.stat(out).st_mode), f"{out} is no longer a device"
        return
    assert os.path.islink(out) == (out.name == "link.wav"), "the symlink was replaced"
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o640, "the file's mode changed"
    with wave.open(str(out), "rb") as wav:
        assert wav.getnframes() == FRAMES * R


def test_vocode_streams_a_complete_wav_to_standard_output(files):
    # A pipe cannot seek: the header must be right from the start, and the
    # summary line must go elsewhere.
    result = subprocess.run([sys.executable, "-m", "tavrel", "vocode", *map(str, files),
                             "-o", "/dev/stdout"], capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode().startswith("/dev/stdout: 400 samples, ")
    classes = modelfile.load(files[0]).model.inference(np.load(files[1]), 1.0)
    expected = io.BytesIO()
    audio.write_wav(expected, audio.mulaw_decode(classes), RATE)
    assert result.stdout == expected.getvalue()


@pytest.mark.parametrize(
    "exception, status, old",
    [
        (KeyboardInterrupt(), 130, b"old"),
        (ValueError("generation failed"), 1, b"old"),
        (KeyboardInterrupt(), 130, None),
    ],
    ids=["interrupted_over_existing", "error_over_existing", "interrupted_new"],
)
def test_a_failed_vocode_leaves_the_output_as_it_was(tmp_path, files, monkeypatch, capsys,
                                                     exception, status, old):
    def failing_stream(model, blocks, *rest):
        yield from itertools.islice(stream_blocks(model, blocks, *rest), 1)
        raise exception

    monkeypatch.setattr(vocoder, "stream_blocks", failing_stream)
    out = tmp_path / "out.wav"
    if old is not None:
        out.write_bytes(old)
    before = sorted(os.listdir(tmp_path))
    assert cli.main(["vocode", *map(str, files), "-o", str(out)]) == status
    assert capsys.readouterr().err.startswith("tavrel: ")
    assert sorted(os.listdir(tmp_path)) == before, "a temporary file was left behind"
    assert (out.read_bytes() if out.exists() else None) == old


def the_input(index, link=None):
    """An output that is input `index` itself, or a link to it ("hard", "symbolic")."""
    def make(tmp_path, files):
        out = tmp_path / "out.wav"
        if link == "hard":
            os.link(files[index], out)
        elif link == "symbolic":
            out.symlink_to(files[index])
        return (out if link else files[index]), files[index]
    return make


def named(output):
    return lambda tmp_path, files: (output(tmp_path) if callable(output) else output, None)


def special(path):
    def make(tmp_path):
        if not os.path.exists(path):
            pytest.skip(f"{path} does not exist here")
        return path
    return make


SAME_AS_INPUT = "{out}: is the input file {input}; give -o another file"


@pytest.mark.parametrize(
    "make_output, message",
    [
        (the_input(0), SAME_AS_INPUT),
        (the_input(1), SAME_AS_INPUT),
        (the_input(0, "symbolic"), SAME_AS_INPUT),
        (the_input(1, "hard"), SAME_AS_INPUT),
        (named(""), "the output file name (-o) is empty"),
        (named(lambda tmp_path: f"{tmp_path}/newdir/"), "{out}: Is a directory"),
        (named(lambda tmp_path: tmp_path), "{out}: Is a directory"),
        (named(special("/dev/full")), "{out}: No space left on device"),
        (named(special("/proc/version")), "{out}: cannot create a file in /proc to write it through"),
    ],
    ids=["model", "features", "symlink_to_model", "hard_link_to_features", "empty",
         "trailing_slash", "directory", "dev_full", "proc_file"],
)
def test_vocode_refuses_an_output_it_cannot_or_must_not_write(tmp_path, files, make_output,
                                                             message):
    out, input_file = make_output(tmp_path, files)
    inputs = {path: path.read_bytes() for path in files}
    before = sorted(os.listdir(tmp_path))
    result = tavrel("vocode", *files, "-o", out)
    assert result.returncode == 1
    assert result.stderr == f"tavrel: error: {message.format(out=out, input=input_file)}\n"
    assert sorted(os.listdir(tmp_path)) == before, "a file was made or left behind"
    assert {path: path.read_bytes() for path in files} == inputs, "an input was changed"


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129),
                                            (signal.SIGINT, 130)],
                         ids=["sigterm", "sighup", "sigint"])
def test_a_signal_during_vocode_removes_the_temporary(tmp_path, files, make_features, signum,
                                                      status, default_signals):
    # Enough frames that generation is still running when the signal comes.
    np.save(files[1], make_features(100_000, H))
    before = sorted(os.listdir(tmp_path))
    process = subprocess.Popen([sys.executable, "-m", "tavrel", "vocode", *map(str, files),
                                "-o", str(tmp_path / "out.wav")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=default_signals)
    try:
        deadline = time.monotonic() + 60
        while not any(name.endswith(".tmp") for name in os.listdir(tmp_path)):
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "vocode made no temporary file"
            time.sleep(0.01)
        process.send_signal(signum)
        _, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == status, stderr
    assert "Traceback" not in stderr
    assert sorted(os.listdir(tmp_path)) == before, "a temporary file was left behind"


def test_vocode_writes_the_audio_while_it_is_generated(tmp_path, files, make_features,
                                                       monkeypatch):
    frames = 2_000
    np.save(files[1], make_features(frames, H))
    out = tmp_path / "out.wav"
    written = []

    def watched_stream(model, blocks, *rest):
        for chunk in stream_blocks(model, blocks, *rest):
            yield chunk
            # The temporary beside the output, as the previous chunk left it.
            (temporary,) = tmp_path.glob(".out.wav.*.tmp")
            written.append(temporary.stat().st_size)

    monkeypatch.setattr(vocoder, "stream_blocks", watched_stream)
    assert cli.main(["vocode", *map(str, files), "-o", str(out)]) == 0
    # All but what the file's buffer holds has reached the disk: 2 bytes a sample.
    chunk_bytes = 2 * R * 10
    assert written[-1] >= 2 * frames * R - chunk_bytes - (1 << 16), written
    with wave.open(str(out), "rb") as wav:
        assert wav.getnframes() == frames * R
