"""Training from the corpus cache, and across torchrun nodes on this machine."""

import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

torch = pytest.importorskip("torch")
sys.path.insert(0, os.path.dirname(__file__))  # the tiny corpus and runs of test_training

from tavrel import audio  # noqa: E402
from tavrel.cli import main  # noqa: E402
from tavrel.training import checkpoint  # noqa: E402
from tavrel.training import cache, train  # noqa: E402
from tavrel.training.data import Recording, find_audio, load_recording, load_recordings  # noqa: E402
from tavrel.training.data import normalisation, split  # noqa: E402
from tavrel.training.launch import Launch, backend_for, choose_device  # noqa: E402
from tavrel.training.train import _Corpus, _worker  # noqa: E402

from test_training import HOP, RATE, tavrel_train, tiny_config, write_corpus  # noqa: E402


def same_weights(a, b):
    for key, value in a["model"].items():
        torch.testing.assert_close(b["model"][key], value, rtol=0, atol=0, msg=key)


# --------------------------------------------------------------------------
# The corpus cache


def in_memory_corpus(config):
    """The corpus read wholly into memory, normalised as NumPy does it for
    all frames at once: how runs read it before there was a cache."""
    files = find_audio(config.corpus)
    frontend = config.frontend()
    recordings, _ = load_recordings(files, frontend)
    train_set, held_out = split(recordings, config.held_out, HOP)
    frames = np.concatenate([r.frames for r in train_set]).astype(np.float64)
    mean = frames.mean(axis=0).astype(np.float32)
    std = np.maximum(frames.std(axis=0), 1e-3).astype(np.float32)
    return _Corpus(frontend.with_normalisation(mean, std), train_set, held_out,
                   [os.path.relpath(f, config.corpus) for f in files])


@pytest.mark.parametrize("overrides", [{}, {"pitch": True, "phase_bins": 8, "input_noise": 2.0}],
                         ids=["log_mel", "pitch_and_phase"])
def test_training_from_the_cache_gives_the_weights_of_the_corpus_in_memory(tmp_path, overrides):
    config = tiny_config(tmp_path, steps=6, **overrides)
    train(config)
    from_cache = checkpoint.load(config.output + ".ckpt")
    assert os.path.isfile(os.path.join(config.output + ".cache", "index.json"))
    memory = tiny_config(tmp_path, steps=6, output=str(tmp_path / "memory.npz"), **overrides)
    _worker(0, 1, memory, in_memory_corpus(memory), None, None, lambda: 0)
    in_memory = checkpoint.load(memory.output + ".ckpt")
    same_weights(in_memory, from_cache)
    assert from_cache["history"][-1][2] == in_memory["history"][-1][2]
    assert checkpoint.frontend_of(from_cache) == checkpoint.frontend_of(in_memory)


def test_statistics_read_a_block_at_a_time_are_those_of_all_frames_at_once(monkeypatch):
    from tavrel.training import data

    monkeypatch.setattr(data, "_STATISTICS_ROWS", 7)
    rng = np.random.default_rng(3)
    recordings = [Recording(str(n), np.zeros(1, np.uint8),
                            (rng.standard_normal((n, 5)) * [1, 10, 0.1, 3, 1e-5] + [0, -20, 5, 1, 3])
                            .astype(np.float32)) for n in (1, 7, 30, 64)]
    frames = np.concatenate([r.frames for r in recordings]).astype(np.float64)
    mean, std = normalisation(recordings)
    np.testing.assert_array_equal(mean, frames.mean(axis=0).astype(np.float32))
    np.testing.assert_array_equal(std, np.maximum(frames.std(axis=0), 1e-3).astype(np.float32))


@pytest.fixture
def computed(monkeypatch):
    """The audio files whose arrays the cache computes (in this process)."""
    done = []
    compute = cache._compute_job

    def counted(job):
        done.append(os.path.basename(job[0]))
        return compute(job)
    monkeypatch.setattr(cache, "_compute_job", counted)
    return done


def test_the_cache_is_built_once_reused_and_rebuilt_for_what_changed(tmp_path, computed):
    corpus = write_corpus(tmp_path / "corpus")
    files = find_audio(str(corpus))
    directory = str(tmp_path / "cache")
    frontend = tiny_config(tmp_path).frontend()

    def ensure(front=frontend):
        computed.clear()
        return cache.ensure(directory, str(corpus), files, front)

    index = ensure()
    assert sorted(computed) == ["00.wav", "01.wav", "02.wav", "03.wav"]
    for recording, path in zip(cache.open_recordings(directory, index, str(corpus)), files):
        expected = load_recording(path, frontend)
        np.testing.assert_array_equal(np.asarray(recording.classes), expected.classes)
        np.testing.assert_array_equal(np.asarray(recording.frames), expected.frames)
        np.testing.assert_array_equal(np.asarray(recording.frames[3:5]), expected.frames[3:5])
    assert ensure() == index and computed == []
    os.utime(files[1], ns=(1, 1))  # touched, the same contents: hashed, not computed
    assert ensure()["recordings"][1]["sha256"] == index["recordings"][1]["sha256"]
    assert computed == []
    audio.write_wav(files[2], np.zeros(4000), RATE)
    changed = ensure()
    assert computed == ["02.wav"] and changed["recordings"][2]["samples"] == 4000
    assert len([n for n in os.listdir(directory) if n.endswith(".npy")]) == 8  # the old ones gone
    assert ensure(tiny_config(tmp_path, n_mels=6).frontend()) and len(computed) == 4


@pytest.mark.parametrize("scheduler", [None, "local"], ids=["process_pool", "dask_local_cluster"])
def test_the_cache_built_in_parallel_holds_what_one_process_computes(tmp_path, scheduler):
    if scheduler is not None:
        pytest.importorskip("distributed")
    corpus = write_corpus(tmp_path / "corpus")
    files = find_audio(str(corpus))
    frontend = tiny_config(tmp_path, pitch=True).frontend()
    one = cache.ensure(str(tmp_path / "one"), str(corpus), files, frontend)
    many = cache.ensure(str(tmp_path / "many"), str(corpus), files, frontend, workers=2,
                        scheduler=scheduler)
    assert many == one
    for a, b in zip(cache.open_recordings(str(tmp_path / "one"), one, str(corpus)),
                    cache.open_recordings(str(tmp_path / "many"), many, str(corpus))):
        np.testing.assert_array_equal(np.asarray(a.frames), np.asarray(b.frames))


LIMITED_RUN = textwrap.dedent("""
    import resource, sys
    from tavrel.training import train
    from test_training import tiny_config
    import pathlib
    small, large = (pathlib.Path(p) for p in sys.argv[1:3])
    settings = dict(hop_length=8, n_mels=32, steps=2, batch_size=2, segment_frames=20,
                    held_out_segments=2, sparsity=0.0, eval_every=1000)
    train(tiny_config(small, **settings))  # everything a run allocates, once
    with open("/proc/self/status") as file:
        peak = next(int(line.split()[1]) for line in file if line.startswith("VmPeak")) * 1024
    limit = peak + int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    config = tiny_config(large, **settings)
    config.corpus = str(large / "long")
    print(train(config).steps)
""")


def test_a_corpus_larger_than_the_memory_limit_trains_from_its_cache(tmp_path):
    """The corpus's arrays take several times the address space the run may
    grow by; its cache is built beforehand (without the limit)."""
    large = tmp_path / "large"
    (large / "long").mkdir(parents=True)
    rng = np.random.default_rng(0)
    for i in range(20):  # a minute of noise each, every file different
        audio.write_wav(large / "long" / f"{i:02d}.wav", 0.2 * rng.standard_normal(60 * RATE), RATE)
    settings = dict(hop_length=8, n_mels=32, held_out_segments=2, sparsity=0.0)
    from tavrel.training.train import _prepare
    config = tiny_config(large, **settings)
    config.corpus = str(large / "long")
    _prepare(config)
    arrays = sum(os.path.getsize(os.path.join(config.output + ".cache", n))
                 for n in os.listdir(config.output + ".cache"))
    margin = 48 << 20
    assert arrays > 2 * margin
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(__file__), *os.environ.get("PYTHONPATH", "").split(os.pathsep)]))
    run = subprocess.run([sys.executable, "-c", LIMITED_RUN, str(tmp_path / "small"), str(large),
                          str(margin)], capture_output=True, text=True, timeout=240, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[-1] == "2"


# --------------------------------------------------------------------------
# Devices and the backend


@pytest.mark.parametrize("requested, gpus, mps, local_rank, expected", [
    ("auto", 0, False, 0, "cpu"), ("auto", 2, False, 3, "cuda:1"), ("auto", 0, True, 0, "mps"),
    ("auto", 1, True, 0, "cuda:0"), ("cpu", 4, True, 0, "cpu"), ("cuda", 4, False, 2, "cuda:2"),
    ("mps", 1, True, 0, "mps")])
def test_the_device_is_the_best_there_is_or_the_one_asked_for(requested, gpus, mps, local_rank,
                                                              expected):
    device = choose_device(requested, local_rank, cuda=lambda: gpus, mps=lambda: mps)
    assert str(device) == expected
    assert backend_for(device) == ("nccl" if expected.startswith("cuda") else "gloo")


@pytest.mark.parametrize("requested, message", [
    ("cuda", "no CUDA device"), ("mps", "no MPS device"), ("tpu", "device must be one of")])
def test_a_device_that_is_not_there_is_refused(requested, message):
    with pytest.raises(ValueError, match=message):
        choose_device(requested, cuda=lambda: 0, mps=lambda: False)


def test_a_launch_without_torchruns_environment_says_how_to_start_one():
    with pytest.raises(ValueError, match="RANK, WORLD_SIZE, MASTER_ADDR, MASTER_PORT not set"):
        Launch.from_environment({})
    launch = Launch.from_environment({"RANK": "3", "WORLD_SIZE": "4", "LOCAL_RANK": "1",
                                      "LOCAL_WORLD_SIZE": "2", "MASTER_ADDR": "10.0.0.1",
                                      "MASTER_PORT": "29500"})
    assert (launch.rank, launch.world, launch.local_rank, launch.local_world) == (3, 4, 1, 2)


# --------------------------------------------------------------------------
# Two torchrun nodes on this machine


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def node(port, corpus, output, *options):
    """One torchrun node of a two-node run (c10d rendezvous on 127.0.0.1)."""
    return subprocess.Popen(
        [sys.executable, "-m", "torch.distributed.run", "--nnodes", "2", "--nproc-per-node", "1",
         "--rdzv-backend", "c10d", "--rdzv-endpoint", f"127.0.0.1:{port}", "--rdzv-id", "t",
         "--max-restarts", "0", "-m", "tavrel",
         *tavrel_train(corpus, output, "--threads", "1", "--collective-timeout", "30", *options)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


def two_nodes(corpus, outputs, *options, timeout=180):
    port = free_port()
    runs = [node(port, corpus, output, *options) for output in outputs]
    results = [run.communicate(timeout=timeout) for run in runs]
    for run, (_, err) in zip(runs, results):
        assert run.returncode == 0, err
    return [out for out, _ in results]


@pytest.fixture(scope="module")
def one_machine(tmp_path_factory):
    """Six steps of two workers on one machine."""
    tmp = tmp_path_factory.mktemp("one_machine")
    corpus = write_corpus(tmp / "corpus")
    assert main(tavrel_train(corpus, tmp / "m.npz", "--steps", "6", "--workers", "2",
                             "--threads", "2")) == 0
    return corpus, checkpoint.load(f"{tmp}/m.npz.ckpt")


def test_two_torchrun_nodes_train_as_one_machine_and_rank_0_alone_writes(tmp_path, one_machine):
    corpus, expected = one_machine
    outputs = [tmp_path / "a" / "m.npz", tmp_path / "b" / "m.npz"]
    for output in outputs:
        output.parent.mkdir()
    printed = two_nodes(corpus, outputs, "--steps", "6")
    written = [output for output in outputs if output.exists()]
    assert len(written) == 1 and sum("6 steps" in out for out in printed) == 1
    for output in outputs:  # each node built its own corpus cache
        assert (output.parent / "m.npz.cache" / "index.json").exists()
        assert (output.parent / "m.npz.ckpt").exists() == (output in written)
    ckpt = checkpoint.load(f"{written[0]}.ckpt")
    same_weights(expected, ckpt)
    assert len(ckpt["rng"]) == 2 and ckpt["history"][-1][2] == expected["history"][-1][2]


def test_two_torchrun_nodes_stopped_and_resumed_end_as_an_uninterrupted_run(tmp_path, one_machine):
    corpus, expected = one_machine
    output = tmp_path / "m.npz"  # on storage both nodes share
    two_nodes(corpus, [output, output], "--steps", "6", "--stop-after", "3")
    assert checkpoint.load(f"{output}.ckpt")["step"] == 3
    two_nodes(corpus, [output, output], "--steps", "6", "--resume")
    same_weights(expected, checkpoint.load(f"{output}.ckpt"))


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as file:
        return [int(child) for child in file.read().split()]


def test_a_node_that_dies_ends_the_other_with_the_name_of_its_rank(tmp_path):
    corpus = write_corpus(tmp_path / "corpus")
    outputs = [tmp_path / "a" / "m.npz", tmp_path / "b" / "m.npz"]
    for output in outputs:
        output.parent.mkdir()
    port = free_port()
    runs = [node(port, corpus, output, "--steps", "100000", "--checkpoint-minutes", "0")
            for output in outputs]
    try:
        deadline = time.monotonic() + 120
        while not any(os.path.exists(f"{output}.ckpt") for output in outputs):
            assert all(run.poll() is None for run in runs) and time.monotonic() < deadline
            time.sleep(0.1)
        rank0 = 0 if os.path.exists(f"{outputs[0]}.ckpt") else 1
        survivor, victim = runs[rank0], runs[1 - rank0]
        for pid in children(victim.pid):  # its rank, which torchrun runs in a session of its own
            os.kill(pid, signal.SIGKILL)
        os.killpg(victim.pid, signal.SIGKILL)
        killed = time.monotonic()
        _, err = survivor.communicate(timeout=90)
        assert time.monotonic() - killed < 60
        assert survivor.returncode != 0
        # The survivor names the lost rank; or, when the lost node kept torchrun's
        # rendezvous (the agent that reached the endpoint first), torchrun ends it.
        assert re.search(r"rank 0: rank 1 stopped answering; the run ends", err) or \
            "RendezvousConnectionError" in err, err
    finally:
        for run in runs:
            if run.poll() is None:
                for pid in children(run.pid):
                    os.kill(pid, signal.SIGKILL)
                os.killpg(run.pid, signal.SIGKILL)
            run.communicate()
    assert checkpoint.load(f"{outputs[rank0]}.ckpt")["step"] >= 1
