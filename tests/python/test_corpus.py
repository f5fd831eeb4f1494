"""vocode-corpus and tavrel.corpus on local Dask clusters (loopback only).

One cluster of two worker processes (two threads each) is shared by the
module; the command-line runs that start a cluster of their own run in a
subprocess. Every output is compared byte for byte with what `tavrel vocode
--seed file_seed(S, path)` writes for that file alone.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid
import wave
from pathlib import Path
from typing import Dict, List, NamedTuple

import numpy as np
import pytest

import tavrel
from tavrel import audio, cli, corpus, modelfile
from tavrel.vocoder import FeatureRows

distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")  # a dependency of distributed

H, R, RATE = 8, 40, 8000
WAIT = 120  # seconds: the limit of every wait, generous for a loaded machine
NAMES = ["one.npy", "a/two.npy", "a/three.npy", "a/b/four.npy", "a/b/c/five.npy", "d/six.npy",
         "d/e/seven.npy", "d/e/eight.npy", "f/nine.npy", "f/g/ten.npy", "f/g/h/eleven.npy",
         "twelve.npy"]


class Corpus(NamedTuple):
    model: Path
    inputs: Path
    names: List[str]  # relative POSIX paths of the feature files


def make_corpus(root: Path, make_arrays, make_features, frames) -> Corpus:
    weights, embed = make_arrays(H)
    model = root / "model.npz"
    modelfile.save(model, weights, embed, samples_per_frame=R, sample_rate=RATE)
    for i, name in enumerate(NAMES):
        (root / "in" / name).parent.mkdir(parents=True, exist_ok=True)
        np.save(root / "in" / name, make_features(frames(i), H, seed=100 + i))
    return Corpus(model, root / "in", list(NAMES))


@pytest.fixture(scope="module")
def small(tmp_path_factory, make_arrays, make_features):
    """Twelve files of 3 to 14 frames in nested folders."""
    return make_corpus(tmp_path_factory.mktemp("small"), make_arrays, make_features,
                       lambda i: 3 + i)


@pytest.fixture(scope="module")
def slow(tmp_path_factory, make_arrays, make_features):
    """Twelve files long enough (160,000 samples each, some tenths of a
    second) for a run to be stopped half-way."""
    return make_corpus(tmp_path_factory.mktemp("slow"), make_arrays, make_features,
                       lambda i: 4000)


@pytest.fixture(scope="module")
def client():
    with corpus.local_cluster(2, 2) as cluster, distributed.Client(cluster) as client:
        yield client


def run_tavrel(*args):
    return subprocess.run([sys.executable, "-m", "tavrel", *map(str, args)],
                          capture_output=True, text=True, timeout=WAIT)


def output_of(out: Path, name: str) -> Path:
    return (out / name).with_suffix(".wav")


def files_under(root: Path) -> List[str]:
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file())


def manifest(out: Path) -> List[dict]:
    return [json.loads(line) for line in (out / corpus.MANIFEST_NAME).read_text().splitlines()]


def single_file_outputs(data: Corpus, tmp_path: Path, seed: int, extra=()) -> Dict[str, bytes]:
    """What `tavrel vocode --seed file_seed(seed, name)` writes for each file."""
    expected = {}
    for name in data.names:
        wav = tmp_path / "single.wav"
        assert cli.main(["vocode", str(data.model), str(data.inputs / name), "-o", str(wav),
                         "--seed", str(corpus.file_seed(seed, name)), *extra]) == 0
        expected[name] = wav.read_bytes()
    return expected


def assert_outputs(out: Path, expected: Dict[str, bytes]) -> None:
    for name, data in expected.items():
        assert output_of(out, name).read_bytes() == data, f"{name} differs"
    wavs = {output_of(Path(), name).as_posix() for name in expected}
    assert set(files_under(out)) == wavs | {corpus.MANIFEST_NAME}, "stray or missing files"


def through_cli(data, out, client, seed, temperature, strength, batch_size, modes):
    """A local cluster of two worker processes started by the command."""
    result = run_tavrel("vocode-corpus", data.model, data.inputs, "-o", out, "--workers", 2,
                        "--seed", seed, "--temperature", temperature, "--pitch-postfilter", strength,
                        "--batch-size", batch_size, *modes)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"12 files: 12 done, 0 skipped, 0 failed; [\d.]+ s of audio in [\d.]+ s "
                        r"wall time, [\d,]+ samples/s, real-time factor [\d.]+ \([\d.]+x real "
                        r"time\)\n", result.stdout), result.stdout


def through_api(data, out, client, seed, temperature, strength, batch_size, modes):
    """The shared cluster: several models per worker process."""
    records = corpus.vocode_corpus(data.model, data.inputs, out, client, seed=seed,
                                   temperature=float(temperature), pitch_postfilter=float(strength),
                                   batch_size=batch_size, fast_math="--fast" in modes,
                                   compact="--compact" in modes)
    assert [r.input for r in records] == [str(data.inputs / name) for name in sorted(data.names)]


@pytest.mark.parametrize("run, seed, temperature, strength, batch_size, modes",
                         [(through_cli, 7, "0.5", "0", 1, []),
                          (through_api, 0, "1", "1", corpus.DEFAULT_BATCH_SIZE, []),
                          (through_cli, 3, "1", "0", 4, ["--fast", "--compact"])],
                         ids=["cli_local_cluster_one_at_a_time",
                              "api_with_client_pitch_postfilter_batches",
                              "cli_fast_compact_batches"])
def test_every_output_equals_vocode_of_that_file_with_its_seed(small, client, tmp_path, capsys,
                                                               run, seed, temperature, strength,
                                                               batch_size, modes):
    out = tmp_path / "out"
    run(small, out, client, seed, temperature, strength, batch_size, modes)
    expected = single_file_outputs(small, tmp_path, seed, ["--temperature", temperature,
                                                           "--pitch-postfilter", strength, *modes])
    assert_outputs(out, expected)

    records = manifest(out)
    assert len({r["run"] for r in records}) == 1
    by_input = {r["input"]: r for r in records}
    assert sorted(by_input) == sorted(str(small.inputs / name) for name in small.names)
    for name in small.names:
        record = by_input[str(small.inputs / name)]
        samples = np.load(small.inputs / name).shape[0] * R
        assert (record["output"], record["status"], record["samples"], record["seconds"],
                record["seed"], record["error"]) == (
            str(output_of(out, name)), "done", samples, samples / RATE,
            corpus.file_seed(seed, name), None), name
        assert record["worker"].startswith("tcp://127.0.0.1:"), record
        assert record["wall_time"] > 0
        assert 1 <= record["batch"] <= batch_size
        assert {key: record["settings"].get(key, False) for key in ("fast_math", "compact")} == {
            "fast_math": "--fast" in modes, "compact": "--compact" in modes}
    if batch_size > 1:
        assert max(r["batch"] for r in records) > 1, "no files were generated together"


def test_long_files_go_alone(small, tmp_path, monkeypatch):
    """A batch takes another file only while its frames stay within the
    bound: with a bound of 10 frames, files of 3 to 14 frames longest
    first, only those of 5 frames or fewer can share a batch. One worker
    thread, so that batches of more than one file are asked for."""
    monkeypatch.setattr(corpus, "_BATCH_FRAMES", 10)
    corpus.vocode_corpus(small.model, small.inputs, tmp_path / "out", workers=1)
    batches = {Path(r["input"]).relative_to(small.inputs).as_posix(): r["batch"]
               for r in manifest(tmp_path / "out")}
    frames = {name: np.load(small.inputs / name).shape[0] for name in small.names}
    assert all(frames[name] <= 5 for name, batch in batches.items() if batch > 1), batches
    assert max(batches.values()) > 1, "no files were generated together"


def test_a_batch_gives_each_file_what_it_gives_alone(small, tmp_path):
    """Twelve files of different lengths in one batch, and one the model
    refuses: that one fails alone, the others as if vocoded one by one."""
    data = modelfile.read(small.model)
    settings = {"synthesis": corpus.SYNTHESIS_VERSION, "temperature": 1.0,
                "pitch_postfilter": 0.5}
    names = sorted(small.names)
    features = [FeatureRows(np.load(small.inputs / name)) for name in names]
    seeds = [corpus.file_seed(3, name) for name in names]
    refused = features[0].rows.copy()
    refused[1, 2] = np.nan
    results = corpus._vocode_files(data, "token", [*features, FeatureRows(refused)],
                                   [{**settings, "seed": seed} for seed in [*seeds, 0]])
    assert results[-1] == corpus._Failure(
        "ValueError: features must be finite, but frame 1 holds nan in column 2"), results[-1]
    expected = single_file_outputs(small, tmp_path, 3, ["--pitch-postfilter", "0.5"])
    for name, result in zip(names, results):
        assert (result.wav, result.samples, result.batch) == (
            expected[name], len(np.load(small.inputs / name)) * R, len(names) + 1), name


def speech_like(samples, seed):
    """A gliding harmonic with noise, then near silence: voiced and unvoiced frames."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / RATE
    x = 0.4 * np.sin(2 * np.pi * (100 * t + 60 * t * t)) + 0.05 * rng.standard_normal(samples)
    x[samples * 2 // 3:] *= 0.001
    return x.astype(np.float32)


def test_audio_inputs_are_copied_as_resynth_copies_each_file(client, tmp_path, make_arrays):
    from tavrel.frontend import Conditioning, FrontEnd

    front = FrontEnd.create(RATE, R, n_mels=10, pitch=True, pre_emphasis=0.5)
    rng = np.random.default_rng(3)
    conditioning = Conditioning(((rng.uniform(-0.5, 0.5, (3 * H, front.inputs, 3)).astype(np.float32),
                                  rng.uniform(-0.5, 0.5, 3 * H).astype(np.float32)),))
    model = tmp_path / "model.npz"
    # The model recommends a voiced temperature: the run's flags override the rest.
    modelfile.save(model, *make_arrays(H), samples_per_frame=R, sample_rate=RATE, frontend=front,
                   conditioning=conditioning, settings=tavrel.Settings(voiced_temperature=0.4))
    names = ["one.wav", "a/two.flac", "a/b/three.wav"]
    for i, name in enumerate(names):
        (tmp_path / "in" / name).parent.mkdir(parents=True, exist_ok=True)
        # The second at another rate: both paths resample it alike.
        rate = RATE if i != 1 else 11025
        import soundfile
        soundfile.write(tmp_path / "in" / name, speech_like(rate // 3 + 500 * i, i), rate)
    out = tmp_path / "out"
    records = corpus.vocode_corpus(model, tmp_path / "in", out, client, pattern="*.*", seed=4,
                                   temperature=0.9, pitch_postfilter=0.3)
    assert [r.status for r in records] == ["done"] * 3, [r.error for r in records]
    expected = {}
    for name in names:
        single = tmp_path / "single.wav"
        assert cli.main(["resynth", str(model), str(tmp_path / "in" / name), "-o", str(single),
                         "--seed", str(corpus.file_seed(4, name)), "--temperature", "0.9",
                         "--pitch-postfilter", "0.3"]) == 0
        expected[name] = single.read_bytes()
    assert_outputs(out, expected)
    settings = {r["input"]: r["settings"] for r in manifest(out)}
    assert settings[str(tmp_path / "in" / "one.wav")] == {
        "synthesis": corpus.SYNTHESIS_VERSION, "temperature": 0.9, "pitch_postfilter": 0.3,
        "voiced_temperature": 0.4, "voiced_threshold": 0.6, "seed": corpus.file_seed(4, "one.wav")}
    # Another voiced temperature reaches the audio: every file is made again.
    again = corpus.vocode_corpus(model, tmp_path / "in", out, client, pattern="*.*", seed=4,
                                 temperature=0.9, pitch_postfilter=0.3, voiced_temperature=np.nan)
    assert [r.status for r in again] == ["done"] * 3
    assert all(r.settings["voiced_temperature"] is None for r in again)
    # With no voiced temperature the copies go in one batch, each as resynth copies it.
    by_input = {r.input: r.settings for r in again}
    inputs = [str(tmp_path / "in" / name) for name in names]
    # A token of its own: this thread's vocoder of another test is not this model's.
    results = corpus._vocode_files(modelfile.read(model), uuid.uuid4().hex,
                                   [audio.audio_for(RATE, path) for path in inputs],
                                   [by_input[path] for path in inputs])
    for name, path, result in zip(names, inputs, results):
        single = tmp_path / "single.wav"
        assert cli.main(["resynth", str(model), path, "-o", str(single), "--seed",
                         str(corpus.file_seed(4, name)), "--temperature", "0.9",
                         "--pitch-postfilter", "0.3", "--voiced-temperature", "none"]) == 0
        assert (result.wav, result.batch) == (single.read_bytes(), len(names)), name


@pytest.mark.parametrize("seed", [None, 0, 5, corpus.MAX_FILE_SEED],
                         ids=["unseeded", "seed_0", "seed_5", "largest"])
def test_vocode_seed_puts_the_generator_in_that_state(small, tmp_path, capsys, seed):
    features = np.load(small.inputs / "twelve.npy")
    model = modelfile.load(small.model).model
    model.seed(seed or 0)
    classes = model.generate(features, 1.0)
    wav = tmp_path / "out.wav"
    extra = [] if seed is None else ["--seed", str(seed)]
    assert cli.main(["vocode", str(small.model), str(small.inputs / "twelve.npy"), "-o", str(wav),
                     *extra]) == 0
    with wave.open(str(wav), "rb") as out:
        pcm = np.frombuffer(out.readframes(out.getnframes()), "<i2")
    np.testing.assert_array_equal(pcm, audio.to_pcm16(audio.mulaw_decode(classes)))
    if seed:
        model.seed(0)
        assert not np.array_equal(model.generate(features, 1.0), classes), "the seed did nothing"


@pytest.mark.parametrize("seed", ["-1", str(corpus.MAX_FILE_SEED + 1), "1.5"],
                         ids=["negative", "too_large", "not_an_integer"])
def test_vocode_refuses_a_seed_the_generator_cannot_take(small, tmp_path, capsys, seed):
    with pytest.raises(SystemExit) as exit:
        cli.main(["vocode", str(small.model), str(small.inputs / "one.npy"),
                  "-o", str(tmp_path / "out.wav"), "--seed", seed])
    assert exit.value.code == 2
    assert "--seed" in capsys.readouterr().err


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def test_a_stopped_run_resumes_and_ends_as_an_uninterrupted_one(slow, client, tmp_path,
                                                                default_signals):
    reference = tmp_path / "reference"
    corpus.vocode_corpus(slow.model, slow.inputs, reference, client)
    expected = {name: output_of(reference, name).read_bytes() for name in slow.names}

    out = tmp_path / "out"
    wavs = lambda: list(out.rglob("*.wav")) if out.exists() else []  # noqa: E731
    command = subprocess.Popen(
        [sys.executable, "-m", "tavrel", "vocode-corpus", str(slow.model), str(slow.inputs),
         "-o", str(out), "--workers", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_signals)
    try:
        wait_for(lambda: len(wavs()) >= 2 or command.poll() is not None, "the first outputs")
        cluster_processes = psutil.Process(command.pid).children(recursive=True)
        command.send_signal(signal.SIGTERM)
        _, stderr = command.communicate(timeout=WAIT)
    finally:
        command.kill()
    assert command.returncode == 128 + signal.SIGTERM, stderr
    _, alive = psutil.wait_procs(cluster_processes, timeout=WAIT)
    assert not alive, "the local cluster outlived the command"

    finished = {p.relative_to(out).as_posix(): (p.stat().st_ino, p.stat().st_mtime_ns)
                for p in wavs()}
    assert 2 <= len(finished) < len(slow.names), "the run was not stopped half-way"
    assert set(files_under(out)) == set(finished) | {corpus.MANIFEST_NAME}, "a temporary was left"
    assert {r["output"] for r in manifest(out)} == {str(out / name) for name in finished}

    records = corpus.vocode_corpus(slow.model, slow.inputs, out, client)
    statuses = {Path(r.output).relative_to(out).as_posix(): r.status for r in records}
    assert statuses == {output_of(Path(), name).as_posix():
                        "skipped" if output_of(Path(), name).as_posix() in finished else "done"
                        for name in slow.names}
    for name, (inode, mtime) in finished.items():
        stat = (out / name).stat()
        assert (stat.st_ino, stat.st_mtime_ns) == (inode, mtime), f"{name} was written again"
    assert_outputs(out, expected)
    assert len({r["run"] for r in manifest(out)}) == 2


def test_ctrl_c_while_the_workers_start_stops_the_run_in_one_line(small, tmp_path,
                                                                  default_signals):
    # Ctrl-C reaches the terminal's whole process group: here, while the
    # worker processes are still importing, before they can ignore it.
    command = subprocess.Popen(
        [sys.executable, "-m", "tavrel", "vocode-corpus", str(small.model), str(small.inputs),
         "-o", str(tmp_path / "out"), "--workers", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_signals,
        start_new_session=True)
    try:
        def a_worker_started():
            if command.poll() is not None:
                return True
            for child in psutil.Process(command.pid).children(recursive=True):
                try:
                    if "--multiprocessing-fork" in child.cmdline():
                        return True
                except psutil.NoSuchProcess:
                    pass
            return False
        wait_for(a_worker_started, "a worker process")
        cluster_processes = psutil.Process(command.pid).children(recursive=True)
        os.killpg(command.pid, signal.SIGINT)
        _, stderr = command.communicate(timeout=WAIT)
    finally:
        command.kill()
    assert (command.returncode, stderr) == (130, "tavrel: interrupted\n")
    _, alive = psutil.wait_procs(cluster_processes, timeout=WAIT)
    assert not alive, "the local cluster outlived the command"


class ExitOnFirstFile(distributed.WorkerPlugin):
    """Ends the worker process that starts the cluster's first file, once:
    the first worker to create `marker` exits at once, as if it crashed."""

    def __init__(self, marker: str) -> None:
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("vocode-"):
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return
            os._exit(1)


@pytest.fixture
def one_worker():
    with corpus.local_cluster(1, 2) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.mark.parametrize("cluster", ["client", "one_worker"],
                         ids=["one_of_two_workers", "the_only_worker"])
def test_a_worker_dying_mid_run_loses_nothing(small, tmp_path, request, cluster):
    """With two workers the scheduler runs the lost file elsewhere; with one,
    the model's only copy is gone too, and the run sends it again."""
    client = request.getfixturevalue(cluster)
    expected = single_file_outputs(small, tmp_path, 0)
    marker = tmp_path / "worker-exited"
    workers = len(client.scheduler_info()["workers"])
    # The plugin travels by value: workers cannot import this test module.
    import cloudpickle
    cloudpickle.register_pickle_by_value(sys.modules[ExitOnFirstFile.__module__])
    name = f"exit-{uuid.uuid4().hex}"
    client.register_plugin(ExitOnFirstFile(str(marker)), name=name)
    try:
        out = tmp_path / "out"
        records = corpus.vocode_corpus(small.model, small.inputs, out, client)
    finally:
        client.unregister_worker_plugin(name)
        cloudpickle.unregister_pickle_by_value(sys.modules[ExitOnFirstFile.__module__])
        client.wait_for_workers(workers, timeout=WAIT)
    assert marker.exists(), "no worker was stopped"
    assert [(r.status, r.error) for r in records] == [("done", None)] * len(small.names)
    assert_outputs(out, expected)


def test_bad_files_are_reported_and_the_good_ones_written(small, client, tmp_path):
    inputs = tmp_path / "in"
    good = ["one.npy", "a/b/four.npy", "d/e/seven.npy"]
    for name in good:
        (inputs / name).parent.mkdir(parents=True, exist_ok=True)
        (inputs / name).write_bytes((small.inputs / name).read_bytes())
    np.save(inputs / "a/wide.npy", np.zeros((5, 3 * H + 1), np.float32))
    (inputs / "a/b/cut.npy").write_bytes((small.inputs / "twelve.npy").read_bytes()[:100])
    np.save(inputs / "empty.npy", np.zeros((0, 3 * H), np.float32))
    bad = {
        "a/wide.npy": r"features have 25 values per frame, the model expects 24 \(3 x hidden "
                      r"size 8\)",
        "a/b/cut.npy": r"not a readable \.npy array: .+",
        "empty.npy": "holds no frames",
    }
    out = tmp_path / "out"
    result = run_tavrel("vocode-corpus", small.model, inputs, "-o", out,
                        "--scheduler", client.scheduler.address)
    assert result.returncode == 1, result.stderr
    assert result.stdout.startswith("6 files: 3 done, 0 skipped, 3 failed; "), result.stdout
    errors = sorted(result.stderr.splitlines())
    assert len(errors) == len(bad), result.stderr
    for line, (name, message) in zip(errors, sorted(bad.items())):
        assert re.fullmatch(f"tavrel: error: {re.escape(str(inputs / name))}: {message}",
                            line), line

    records = {r["input"]: r for r in manifest(out)}
    for name, message in bad.items():
        record = records[str(inputs / name)]
        assert (record["status"], record["samples"], record["worker"]) == ("failed", 0, None)
        assert re.fullmatch(f"{re.escape(str(inputs / name))}: {message}", record["error"])
    expected = single_file_outputs(small._replace(inputs=inputs, names=good), tmp_path, 0)
    assert_outputs(out, expected)


def garbage(path: Path) -> None:
    path.write_bytes(b"not a WAV file")


def cut_short(path: Path) -> None:
    path.write_bytes(path.read_bytes()[:-2])


def other_length(path: Path) -> None:
    with wave.open(str(path), "rb") as wav:
        frames = wav.readframes(wav.getnframes())
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(RATE)
        wav.writeframes(frames[:-2 * R])


def other_rate(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[24:28] = (RATE * 2).to_bytes(4, "little")
    path.write_bytes(bytes(data))


DAMAGE = {"one.npy": garbage, "a/two.npy": cut_short, "a/b/four.npy": other_length,
          "d/six.npy": other_rate}


def test_only_complete_outputs_are_skipped_and_overwrite_redoes_all(small, client, tmp_path):
    out = tmp_path / "out"
    corpus.vocode_corpus(small.model, small.inputs, out, client)
    expected = {name: output_of(out, name).read_bytes() for name in small.names}
    for name, damage in DAMAGE.items():
        damage(output_of(out, name))

    records = corpus.vocode_corpus(small.model, small.inputs, out, client)
    assert {Path(r.input).relative_to(small.inputs).as_posix(): r.status for r in records} == {
        name: "done" if name in DAMAGE else "skipped" for name in small.names}
    skipped = [r for r in records if r.status == "skipped"]
    assert all(r.samples == np.load(r.input).shape[0] * R and r.worker is None for r in skipped)
    assert_outputs(out, expected)

    inodes = {name: output_of(out, name).stat().st_ino for name in small.names}
    records = corpus.vocode_corpus(small.model, small.inputs, out, client, overwrite=True)
    assert {r.status for r in records} == {"done"}
    assert all(output_of(out, name).stat().st_ino != inodes[name] for name in small.names)
    assert_outputs(out, expected)


def one_sample_changed(path: Path) -> None:
    """What the header cannot show: same format, same length."""
    data = bytearray(path.read_bytes())
    data[-1] ^= 0x40
    path.write_bytes(bytes(data))


ALL = set(NAMES)


def other_model(data, out, tmp_path):
    """Of the same size, with the weights of opposite sign."""
    old = modelfile.read(data.model)
    model = tmp_path / "other.npz"
    modelfile.save(model, [-w if w.dtype == np.float32 else w for w in old.weights], old.embed,
                   samples_per_frame=R, sample_rate=RATE)
    return {"model_path": model}, ALL


def changed_input(data, out, tmp_path):
    path = data.inputs / "a/two.npy"
    np.save(path, -np.load(path))  # as many frames as before
    return {}, {"a/two.npy"}


def damaged_output(data, out, tmp_path):
    one_sample_changed(output_of(out, "d/e/seven.npy"))
    return {}, {"d/e/seven.npy"}


def manifest_without_records(data, out, tmp_path):
    """As an older version left it: nothing says what made the outputs."""
    (out / corpus.MANIFEST_NAME).unlink()
    return {}, ALL


def last_line_cut_short(data, out, tmp_path):
    """As a run killed while writing it leaves the manifest."""
    path = out / corpus.MANIFEST_NAME
    text = path.read_text()
    last = text.splitlines()[-1]
    path.write_text(text[:-len(last) // 2])
    return {}, {Path(json.loads(last)["input"]).relative_to(data.inputs).as_posix()}


@pytest.mark.parametrize("change", [
    lambda data, out, tmp_path: ({}, set()),
    lambda data, out, tmp_path: ({"seed": 1}, ALL),
    lambda data, out, tmp_path: ({"temperature": 0.5}, ALL),
    lambda data, out, tmp_path: ({"pitch_postfilter": 0.5}, ALL),
    lambda data, out, tmp_path: ({"fast_math": True}, ALL),
    other_model, changed_input, damaged_output, manifest_without_records, last_line_cut_short,
], ids=["same_settings", "other_seed", "other_temperature", "other_strength", "fast_mode",
        "other_model", "changed_input", "damaged_output", "manifest_without_records",
        "last_line_cut_short"])
def test_a_rerun_redoes_exactly_the_outputs_it_would_make_otherwise(small, client, tmp_path,
                                                                     change):
    inputs = tmp_path / "in"
    shutil.copytree(small.inputs, inputs)
    data = small._replace(inputs=inputs)
    out = tmp_path / "out"
    corpus.vocode_corpus(data.model, inputs, out, client)
    inodes = {name: output_of(out, name).stat().st_ino for name in data.names}

    settings, redone = change(data, out, tmp_path)
    arguments = {"model_path": data.model, **settings}
    records = corpus.vocode_corpus(inputs=inputs, output_dir=out, client=client, **arguments)
    assert {Path(r.input).relative_to(inputs).as_posix(): r.status for r in records} == {
        name: "done" if name in redone else "skipped" for name in data.names}
    for name in ALL - redone:
        assert output_of(out, name).stat().st_ino == inodes[name], f"{name} was written again"

    fresh = tmp_path / "fresh"
    corpus.vocode_corpus(inputs=inputs, output_dir=fresh, client=client, **arguments)
    assert_outputs(out, {name: output_of(fresh, name).read_bytes() for name in data.names})
    # The re-run's lines are whole, each on its own.
    lines = (out / corpus.MANIFEST_NAME).read_text().splitlines()[-len(data.names):]
    written = [json.loads(line) for line in lines]
    assert {r["output"]: r["status"] for r in written} == {r.output: r.status for r in records}


def test_a_second_run_into_a_directory_is_refused_until_the_first_ends(
        small, client, tmp_path, capsys, default_signals):
    out = tmp_path / "out"
    out.mkdir()
    # What a killed run leaves while writing one.wav, and a file of another name.
    stale, unrelated = out / ".one.wav.k2x_9q0a.tmp", out / ".notes.txt.k2x_9q0a.tmp"
    for path in (stale, unrelated):
        path.write_bytes(b"cut short")
    # Every worker thread waits at a gate, so the first run cannot end by itself.
    gate = distributed.Event(f"gate-{uuid.uuid4().hex}")
    blockers = [client.submit(gate.wait, WAIT, workers=[worker], pure=False)
                for worker, threads in client.nthreads().items() for _ in range(threads)]
    command = [str(a) for a in ("vocode-corpus", small.model, small.inputs, "-o", out,
                                "--scheduler", client.scheduler.address)]
    first = subprocess.Popen([sys.executable, "-m", "tavrel", *command],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=default_signals)
    try:
        # It removes the temporary once it holds the lock.
        wait_for(lambda: not stale.exists() or first.poll() is not None, "the first run's lock")
        assert first.poll() is None, first.communicate()
        assert cli.main(command) == 1
        assert capsys.readouterr().err == (f"tavrel: error: {out}: another vocode-corpus run is "
                                           f"writing to it (it holds the lock on "
                                           f"{corpus.MANIFEST_NAME})\n")
        first.send_signal(signal.SIGKILL)  # the lock goes with the process
        first.wait(timeout=WAIT)
    finally:
        first.kill()
        first.communicate()
        gate.set()
        client.gather(blockers)
    assert unrelated.exists()
    unrelated.unlink()
    records = corpus.vocode_corpus(small.model, small.inputs, out, client)
    assert {r.status for r in records} == {"done"}
    assert_outputs(out, single_file_outputs(small, tmp_path, 0))


def features_of_widths(root: Path, widths: List[int]) -> Path:
    root.mkdir()
    for i, width in enumerate(widths):
        np.save(root / f"{i}.npy", np.zeros((5, width), np.float32))
    return root


def no_distributed(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)  # import distributed fails


@pytest.mark.parametrize(
    "make_args, message, prepare",
    [
        (lambda c, t: [c.model, t / "absent"], r"\S*absent: No such file or directory", None),
        (lambda c, t: [c.model, c.model], r"\S*model\.npz: Not a directory", None),
        (lambda c, t: [t / "absent.npz", c.inputs], r"\S*absent\.npz: No such file or directory",
         None),
        (lambda c, t: [c.model, c.inputs, "--pattern", "*.wav"],
         r"\S*in: no files match '\*\.wav'", None),
        (lambda c, t: [c.model, c.inputs, "--workers", "2", "--threads-per-worker", "1",
                       "--scheduler", "tcp://127.0.0.1:1"],
         "--workers, --threads-per-worker describe a local cluster: they cannot be given with "
         "--scheduler", None),
        (lambda c, t: [c.model, c.inputs],
         re.escape(corpus.INSTALL_HINT), no_distributed),
        (lambda c, t: [c.model, features_of_widths(t / "wide", [36, 48, 48])],
         r"\S*model\.npz: takes 24 values per frame \(3 x hidden size 8\), the features under "
         r"\S*wide have 36 or 48", None),
    ],
    ids=["missing_input_dir", "input_dir_is_a_file", "missing_model", "no_matches",
         "local_options_with_scheduler", "no_distributed", "model_fits_no_file"],
)
def test_problems_found_before_starting_are_one_line_and_write_nothing(
        small, tmp_path, capsys, monkeypatch, make_args, message, prepare):
    if prepare:
        prepare(monkeypatch)
    out = tmp_path / "out"
    args = [str(a) for a in make_args(small, tmp_path)]
    assert cli.main(["vocode-corpus", *args, "-o", str(out)]) == 1
    assert re.fullmatch(f"tavrel: error: {message}\n", capsys.readouterr().err)
    assert not out.exists()


def test_outputs_that_would_collide_are_refused(tmp_path, small, capsys):
    inputs = tmp_path / "in"
    inputs.mkdir()
    for name in ("x.npy", "x.f32"):
        (inputs / name).write_bytes((small.inputs / "one.npy").read_bytes())
    out = tmp_path / "out"
    assert cli.main(["vocode-corpus", str(small.model), str(inputs), "-o", str(out),
                     "--pattern", "x.*"]) == 1
    assert capsys.readouterr().err == (f"tavrel: error: {inputs / 'x.f32'} and {inputs / 'x.npy'} "
                                       f"would both be written to {out / 'x.wav'}\n")
    assert not out.exists()


@pytest.mark.parametrize("seed, path, value", [
    (0, "one.npy", 83852076), (0, "a/b/four.npy", 130303620), (7, "a/b/four.npy", 36055243),
    (2**64 - 1, "d/e/seven.npy", 1927122556),
], ids=["seed_0", "nested", "seed_7", "largest_seed"])
def test_file_seed_is_the_documented_hash_and_never_changes(seed, path, value):
    """Fixed values: a corpus vocoded once is reproduced by every later version."""
    digest = hashlib.blake2b(seed.to_bytes(8, "little") + path.encode(), digest_size=8,
                             person=b"tavrel.file_seed").digest()
    assert int.from_bytes(digest, "little") % 2147483646 == value
    for form in (path, Path(path), f"./{path}", path.replace("/", "//")):
        assert corpus.file_seed(seed, form) == value, form


@pytest.mark.parametrize("seed, path, error", [
    (-1, "a.npy", ValueError), (2**64, "a.npy", ValueError), (True, "a.npy", TypeError),
    (1.0, "a.npy", TypeError), (0, "/a.npy", ValueError), (0, "../a.npy", ValueError),
    (0, ".", ValueError),
], ids=["negative", "too_large", "bool", "float", "absolute", "parent", "empty"])
def test_file_seed_refuses_what_is_not_a_seed_and_a_relative_path(seed, path, error):
    with pytest.raises(error):
        corpus.file_seed(seed, path)
