"""Inputs a careless user or an attacker gives: each is refused at once with a
clear message, within little time and memory, and never reads without end,
blocks, or ends in a traceback.

One table for the command line (run in a subprocess under an address-space
limit and a timeout) and one for the API."""

import errno
import io
import os
import pathlib
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import time
import zipfile
from dataclasses import replace

import numpy as np
import pytest

from tavrel import audio, files, modelfile
from tavrel.audio import read_audio, resample
from tavrel.errors import AudioError
from tavrel.frontend import Conditioning, FrontEnd, from_audio
from tavrel.modelfile import ModelFileError
from tavrel.files import NotARegularFile

H, R, RATE = 8, 40, 8000
# The address space a command may take: the interpreter with NumPy and the
# extension need a few hundred megabytes, a model of hidden size 8192 gigabytes.
ADDRESS_SPACE = 1 << 30
SECONDS = 60


def wav_file(path, samples, rate, float_samples=False):
    """A mono WAV file of `samples` (16-bit PCM, or 32-bit float), its header
    saying `rate` whatever that is."""
    data = (np.asarray(samples, "<f4") if float_samples
            else np.rint(np.asarray(samples) * 32767).astype("<i2")).tobytes()
    width = 4 if float_samples else 2
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16,
                         3 if float_samples else 1, 1, rate, rate * width, width, 8 * width,
                         b"data", len(data))
    pathlib.Path(path).write_bytes(header + data)
    return path


def flac_declaring(path, samples):
    """A FLAC file of 800 samples whose STREAMINFO says it holds `samples`."""
    import soundfile

    soundfile.write(path, np.zeros(800), RATE)
    contents = bytearray(pathlib.Path(path).read_bytes())
    # "fLaC", a block header, 10 bytes of block and frame sizes, then 64 bits:
    # rate (20), channels (3), bits per sample (5) and the sample count (36).
    fields = int.from_bytes(contents[18:26], "big")
    fields = fields >> 36 << 36 | samples
    contents[18:26] = fields.to_bytes(8, "big")
    pathlib.Path(path).write_bytes(bytes(contents))
    return path


def rewritten(source, path, **changes):
    """The model file `source` written to `path` with some members replaced."""
    with np.load(source) as archive:
        contents = {**dict(archive), **{key: np.asarray(value) for key, value in changes.items()}}
    with open(path, "wb") as file:
        np.savez(file, **contents)
    return path


def npy_header(shape, descr):
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": descr, "fortran_order": False,
                                                  "shape": shape})
    return header.getvalue()


def declaring(path, hidden_size):
    """A model file of a few kilobytes whose archive directory and .npy headers
    agree on the arrays of `hidden_size` (gigabytes for 8192), holding almost
    none of their data: a decompression bomb's metadata."""
    members = {key: (shape, "<i4" if key.endswith("_mask") else "<f4") for key, shape in
               [("embed", (256, 3 * hidden_size))] + [
                   (f"{layer}_{part}", (rows, cols) if part != "bias" else (rows,))
                   for layer, (rows, cols) in modelfile.layer_shapes(hidden_size).items()
                   for part in ("weights", "mask", "bias")]}
    members.update({key: ((), "<i8") for key in modelfile.METADATA_KEYS})
    with zipfile.ZipFile(path, "w") as archive:
        for key, (shape, descr) in members.items():
            archive.writestr(f"{key}.npy", npy_header(shape, descr) + bytes(8))
    # Each member's uncompressed size in the central directory, made what its
    # header declares.
    contents = bytearray(pathlib.Path(path).read_bytes())
    at = contents.find(b"PK\x01\x02")
    while at >= 0:
        name_length = struct.unpack_from("<H", contents, at + 28)[0]
        key = contents[at + 46:at + 46 + name_length].decode()[:-len(".npy")]
        shape, descr = members[key]
        size = len(npy_header(shape, descr)) + int(np.prod(shape)) * np.dtype(descr).itemsize
        struct.pack_into("<I", contents, at + 24, size)
        at = contents.find(b"PK\x01\x02", at + 46)
    pathlib.Path(path).write_bytes(bytes(contents))
    return path


def front_end_parts():
    rng = np.random.default_rng(3)
    front = FrontEnd.create(RATE, R, n_mels=6)
    conditioning = Conditioning(((rng.standard_normal((3 * H, 6, 1)).astype(np.float32),
                                  rng.standard_normal(3 * H).astype(np.float32)),))
    return front, conditioning


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, make_arrays, make_features):
    """Every input of the tables, by name."""
    d = tmp_path_factory.mktemp("inputs")
    weights, embed = make_arrays(H)
    front, conditioning = front_end_parts()
    made = {"dir": d, "arrays": (weights, embed), "v1": d / "v1.npz", "v2": d / "v2.npz",
            "fifo": d / "fifo", "features": d / "features.npy", "tone": d / "tone.wav"}
    modelfile.save(made["v1"], weights, embed, samples_per_frame=R, sample_rate=RATE)
    modelfile.save(made["v2"], weights, embed, samples_per_frame=R, sample_rate=RATE,
                   frontend=front, conditioning=conditioning)
    os.mkfifo(made["fifo"])
    np.save(made["features"], make_features(8, H))
    tone = 0.5 * np.sin(np.arange(800) * 0.3)
    wav_file(made["tone"], tone, RATE)
    long_frames = d / "long_frames.npz"  # 8 frames of 2**28 samples: a WAV of 2**31
    modelfile.save(long_frames, weights, embed, samples_per_frame=2**28, sample_rate=RATE)
    made["long_frames"] = long_frames
    for name, rate in [("rate_1", 1), ("rate_int_max", 2**31 - 1)]:
        made[f"model_{name}"] = rewritten(made["v1"], d / f"model_{name}.npz",
                                          sample_rate=np.int64(rate))
        made[f"wav_{name}"] = wav_file(d / f"wav_{name}.wav", tone, rate)
    made["f_max_1e9"] = rewritten(made["v2"], d / "f_max_1e9.npz", frontend_f_max=1e9)
    made["f_min_above_f_max"] = rewritten(made["v2"], d / "f_min_above_f_max.npz",
                                          frontend_f_min=3000.0, frontend_f_max=2000.0)
    made["hop_not_r"] = rewritten(made["v2"], d / "hop_not_r.npz",
                                  frontend_hop_length=np.int64(2 * R))
    made["bomb"] = declaring(d / "bomb.npz", 8192)
    for name, value in [("huge", 1e30), ("inf", np.inf), ("nan", np.nan)]:
        made[f"wav_{name}"] = wav_file(d / f"wav_{name}.wav", np.r_[tone[:3], value, tone[4:]],
                                       RATE, float_samples=True)
    made["empty_wav"] = wav_file(d / "empty.wav", [], RATE)
    made["flac_2_32"] = flac_declaring(d / "flac_2_32.flac", 2**32)
    return made


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


def tavrel(*args):
    # One BLAS thread: OpenBLAS takes address space per thread it starts.
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    return subprocess.run([sys.executable, "-m", "tavrel", *map(str, args)], capture_output=True,
                          text=True, timeout=SECONDS, preexec_fn=limited, env=env)


OUT = "{dir}/out"
# Each row: the arguments ({name} is the input of that name), a fragment of the
# one line on standard error, the exit status.
COMMAND_LINE = {
    "info_dev_zero": (["info", "/dev/zero"], "/dev/zero: is a device, not a regular file", 1),
    "info_fifo": (["info", "{fifo}"], "fifo: is a FIFO, not a regular file", 1),
    "info_directory": (["info", "{dir}"], "is a directory, not a regular file", 1),
    "resynth_dev_zero_model": (["resynth", "/dev/zero", "{tone}", "-o", OUT + ".wav"],
                               "/dev/zero: is a device, not a regular file", 1),
    "resynth_fifo_audio": (["resynth", "{v2}", "{fifo}", "-o", OUT + ".wav"],
                           "fifo: is a FIFO, not a regular file", 1),
    "features_fifo_audio": (["features", "{v2}", "{fifo}", "-o", OUT + ".npy"],
                            "fifo: is a FIFO, not a regular file", 1),
    "vocode_fifo_model": (["vocode", "{fifo}", "{features}", "-o", OUT + ".wav"],
                          "fifo: is a FIFO, not a regular file", 1),
    "vocode_fifo_features": (["vocode", "{v1}", "{fifo}", "-o", OUT + ".wav"],
                             "fifo: is a FIFO, not a regular file", 1),
    "model_rate_1": (["info", "{model_rate_1}"],
                     "model_rate_1.npz: sample_rate must lie in 4000..192000 Hz, got 1", 1),
    "model_rate_int_max": (["vocode", "{model_rate_int_max}", "{features}", "-o", OUT + ".wav"],
                           "sample_rate must lie in 4000..192000 Hz, got 2147483647", 1),
    "wav_rate_1": (["resynth", "{v2}", "{wav_rate_1}", "-o", OUT + ".wav"],
                   "wav_rate_1.wav: sample rate must lie in 4000..192000 Hz, got 1", 1),
    "wav_rate_int_max": (["features", "{v2}", "{wav_rate_int_max}", "-o", OUT + ".npy"],
                         "wav_rate_int_max.wav: sample rate must lie in 4000..192000 Hz, "
                         "got 2147483647", 1),
    "f_max_above_nyquist": (["info", "{f_max_1e9}"],
                            "need 0 <= f_min < f_max <= sample_rate / 2, got f_min 0, "
                            "f_max 1e+09 at 8000 Hz", 1),
    "f_min_above_f_max": (["resynth", "{f_min_above_f_max}", "{tone}", "-o", OUT + ".wav"],
                          "got f_min 3000, f_max 2000 at 8000 Hz", 1),
    "hop_not_samples_per_frame": (["info", "{hop_not_r}"],
                                  "samples_per_frame is 40, but the front end was made with a "
                                  "hop of 80 samples", 1),
    "declares_hidden_8192": (["info", "{bomb}"], "bomb.npz: its members declare", 1),
    "features_huge_sample": (["features", "{v2}", "{wav_huge}", "-o", OUT + ".npy"],
                             "wav_huge.wav: sample 3 is 1e+30; audio samples must be finite", 1),
    "resynth_huge_sample": (["resynth", "{v2}", "{wav_huge}", "-o", OUT + ".wav"],
                            "wav_huge.wav: sample 3 is 1e+30; audio samples must be finite", 1),
    "features_inf_sample": (["features", "{v2}", "{wav_inf}", "-o", OUT + ".npy"],
                            "wav_inf.wav: sample 3 is inf", 1),
    "resynth_nan_sample": (["resynth", "{v2}", "{wav_nan}", "-o", OUT + ".wav"],
                           "wav_nan.wav: sample 3 is nan", 1),
    "features_empty_wav": (["features", "{v2}", "{empty_wav}", "-o", OUT + ".npy"],
                           "empty.wav: holds no audio", 1),
    "resynth_empty_wav": (["resynth", "{v2}", "{empty_wav}", "-o", OUT + ".wav"],
                          "empty.wav: holds no audio", 1),
    "flac_declaring_2_32_samples": (["features", "{v2}", "{flac_2_32}", "-o", OUT + ".npy"],
                                    "flac_2_32.flac: holds 4294967296 samples, more than the "
                                    "2147483629 of the longest WAV file", 1),
    "vocode_wav_of_2_31_samples": (["vocode", "{long_frames}", "{features}", "-o", OUT + ".wav"],
                                   "2147483648 samples are more than a WAV file holds", 1),
}


@pytest.mark.parametrize("args, message, status", COMMAND_LINE.values(), ids=COMMAND_LINE.keys())
def test_the_command_line_refuses_bad_inputs_at_once(inputs, args, message, status):
    result = tavrel(*(arg.format(**inputs) for arg in args))
    assert result.returncode == status, result.stderr
    assert result.stderr.count("\n") == 1 and result.stderr.startswith("tavrel: error: "), \
        result.stderr
    assert message in result.stderr
    assert not any(name.startswith(("out", ".out")) for name in os.listdir(inputs["dir"]))


def call(function, *args, **kwargs):
    return lambda made: function(*(arg.format(**made) if isinstance(arg, str) else arg
                                   for arg in args), **kwargs)


def loaded(made):
    return modelfile.read(made["v2"]).metadata


def save_with(front_change):
    def run(made):
        front, conditioning = front_end_parts()
        modelfile.save(made["dir"] / "saved.npz", *made["arrays"], samples_per_frame=R,
                       sample_rate=RATE, frontend=replace(front, **front_change),
                       conditioning=conditioning)
    return run


def write_wav_of(samples):
    def run(made):
        audio.WavWriter(io.BytesIO(), RATE, samples)
    return run


def write_more_than_declared(made):
    with audio.WavWriter(io.BytesIO(), RATE, 0) as wav:
        wav._written = audio.MAX_WAV_SAMPLES  # as if that much had been written
        wav.write(np.zeros(1))


ZERO_STRIDE_SAMPLES = np.broadcast_to(np.float32(0), (50_000_000,))  # no memory behind it

# Each row: what is called with the inputs, the exception, a fragment of its message.
API = {
    "read_dev_zero": (call(modelfile.read, "/dev/zero"), NotARegularFile, "not a regular file"),
    "read_fifo": (call(modelfile.read, "{fifo}"), NotARegularFile, "is a FIFO"),
    "read_audio_fifo": (call(read_audio, "{fifo}"), NotARegularFile, "is a FIFO"),
    "read_features_fifo": (lambda made: files.read_matrix(str(made["fifo"])),
                           NotARegularFile, "is a FIFO"),
    "model_rate_1": (call(modelfile.load, "{model_rate_1}"), ModelFileError,
                     "sample_rate must lie in 4000..192000 Hz, got 1"),
    "model_rate_int_max": (call(modelfile.read, "{model_rate_int_max}"), ModelFileError,
                           "sample_rate must lie in 4000..192000 Hz, got 2147483647"),
    "audio_rate_1": (call(read_audio, "{wav_rate_1}"), AudioError,
                     "wav_rate_1.wav: sample rate must lie in 4000..192000 Hz, got 1"),
    "from_audio_at_1_hz": (lambda made: from_audio(loaded(made), np.zeros(100), 1), AudioError,
                           "the audio sample rate must lie in 4000..192000 Hz, got 1"),
    "resampled_too_long": (call(resample, ZERO_STRIDE_SAMPLES, 4000, 192000), AudioError,
                           "audio of 50000000 samples at 4000 Hz is 2400000000 at 192000 Hz"),
    "create_at_1_hz": (call(FrontEnd.create, 1, 1), ValueError,
                       "front end: sample_rate must lie in 4000..192000 Hz, got 1"),
    "create_f_max_above_nyquist": (call(FrontEnd.create, RATE, R, f_max=1e9), ValueError,
                                   "f_max <= sample_rate / 2"),
    "create_f_min_above_f_max": (call(FrontEnd.create, RATE, R, f_min=3000, f_max=2000),
                                 ValueError, "need 0 <= f_min < f_max"),
    "check_f_max_above_nyquist": (lambda made: replace(front_end_parts()[0], f_max=1e9).check(),
                                  ValueError, "got f_min 0, f_max 1e+09 at 8000 Hz"),
    "load_f_min_above_f_max": (call(modelfile.read, "{f_min_above_f_max}"), ModelFileError,
                               "got f_min 3000, f_max 2000 at 8000 Hz"),
    "load_hop_not_samples_per_frame": (call(modelfile.read, "{hop_not_r}"), ModelFileError,
                                       "samples_per_frame is 40, but the front end was made "
                                       "with a hop of 80 samples"),
    "save_hop_not_samples_per_frame": (save_with({"hop_length": 2 * R}), ModelFileError,
                                       "the front end works at 8000 Hz with a hop of 80 samples, "
                                       "the model at 8000 Hz with 40 samples per frame"),
    "save_rate_not_model_rate": (save_with({"sample_rate": 2 * RATE}), ModelFileError,
                                 "the front end works at 16000 Hz"),
    "declares_hidden_8192": (call(modelfile.read, "{bomb}"), ModelFileError,
                             "its members declare 2189560608 bytes in all, more than the "
                             "67108864 a file of"),
    "from_audio_huge_sample": (lambda made: from_audio(loaded(made), [0, 0.5, 1e30], RATE),
                               AudioError, "audio: sample 2 is 1e+30"),
    "from_audio_nan": (lambda made: from_audio(loaded(made), [np.nan], RATE), AudioError,
                       "audio: sample 0 is nan"),
    "read_audio_huge_sample": (call(read_audio, "{wav_huge}"), AudioError,
                               "wav_huge.wav: sample 3 is 1e+30"),
    "read_audio_declaring_2_32_samples": (call(read_audio, "{flac_2_32}"), AudioError,
                                          "holds 4294967296 samples"),
    "wav_of_2_31_samples": (write_wav_of(2**31), ValueError,
                            "2147483648 samples are more than a WAV file holds (2147483629)"),
    "wav_written_past_its_limit": (write_more_than_declared, ValueError,
                                   "2147483630 samples are more than a WAV file holds"),
}


@pytest.mark.parametrize("run, error, message", API.values(), ids=API.keys())
def test_the_api_refuses_bad_inputs(inputs, run, error, message):
    with pytest.raises(error) as caught:
        run(inputs)
    assert message in str(caught.value)


def test_every_error_message_has_a_reason(tmp_path):
    out = str(tmp_path / "o.npy")
    cases = [(OSError("No space left on device"), "o.npy: No space left on device"),
             (OSError(errno.ENOSPC, None), "o.npy: No space left on device"),
             (OSError(), "o.npy: OSError")]
    for raised, message in cases:
        with pytest.raises(OSError) as caught:
            with files.output_file(out):
                raise raised
        assert files.error_message(caught.value) == f"{tmp_path}/{message}"
    assert os.listdir(tmp_path) == []


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


def test_temporaries_carry_their_writers_pid_and_are_removed_once_it_is_gone(tmp_path):
    host = socket.gethostname()
    abandoned = tmp_path / f".out.wav.{dead_pid()}@{host}.k2j4h5g6.tmp"
    live = tmp_path / f".out.wav.{os.getppid()}@{host}.a1b2c3d4.tmp"
    elsewhere = tmp_path / f".out.wav.{dead_pid()}@another-{host}.a1b2c3d4.tmp"
    for path in (abandoned, live, elsewhere):
        path.write_bytes(b"half a file")
    with files.output_file(str(tmp_path / "out.wav")) as out:
        ours = [name for name in os.listdir(tmp_path)
                if name.startswith(f".out.wav.{os.getpid()}@{host}.")]
        assert len(ours) == 1 and os.path.samefile(tmp_path / ours[0], out.fileno())
        out.write(b"whole")
    assert sorted(os.listdir(tmp_path)) == sorted(["out.wav", live.name, elsewhere.name])


def test_a_killed_vocode_leaves_a_temporary_the_next_one_removes(tmp_path, inputs, make_features):
    out, long = tmp_path / "out.wav", tmp_path / "long.npy"
    # Enough frames that generation is still running when the signal comes.
    np.save(long, make_features(100_000, H))
    writer = subprocess.Popen([sys.executable, "-m", "tavrel", "vocode", inputs["v1"], long,
                               "-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + SECONDS
        while not (temporaries := [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]):
            assert writer.poll() is None and time.monotonic() < deadline, "no temporary file"
            time.sleep(0.01)
    finally:
        writer.kill()
        writer.wait()
    assert len(temporaries) == 1 and re.fullmatch(
        rf"\.out\.wav\.{writer.pid}@{re.escape(socket.gethostname())}\.\w+\.tmp", temporaries[0])
    assert tavrel("vocode", inputs["v1"], inputs["features"], "-o", out).returncode == 0
    assert sorted(os.listdir(tmp_path)) == ["long.npy", "out.wav"]
