"""One stream on several threads: the same samples and state as on one, and
idle workers that cost nothing. (Interrupts: test_stream.py.)"""

import json
import os
import pathlib
import resource
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from tavrel_mod import Tavrel

R, T = 3, 0.9


def calls(model, features, thread_counts):
    """Three calls (a fresh stream, then two continuing it), each after
    setting num_threads from `thread_counts` in turn; their samples."""
    out = []
    for call, chunk in enumerate(np.array_split(features, 3)):
        model.num_threads = thread_counts[call % len(thread_counts)]
        out.append(model.generate(chunk, T, reset=call == 0).tolist())
    return out


def tile_weights(weights, tile):
    """The arrays with masks of random tile x tile tiles (1: element by element)."""
    rng = np.random.default_rng(5)
    result = list(weights)
    for i in (1, 4, 7):
        rows, cols = weights[i].shape
        result[i] = np.kron(rng.integers(0, 2, (rows // tile, cols // tile), dtype=np.int32),
                            np.ones((tile, tile), np.int32))
    return result


@pytest.mark.parametrize("tile", [4, 1], ids=["blocks", "elements"])
@pytest.mark.parametrize("hidden_size", [4, 12, 96, 512])
def test_every_thread_count_gives_the_samples_of_one_thread(make_arrays, make_features, hidden_size,
                                                            tile):
    weights, embed = make_arrays(hidden_size)
    weights = tile_weights(weights, tile)
    features = make_features(12, hidden_size)

    def model():
        m = Tavrel(hidden_size, R)
        m.load_weights(*weights)
        m.load_embed(embed)
        return m

    expected = calls(model(), features, [1])
    # The second call's samples depend on the hidden state the first left.
    assert len(set(expected[1])) > 3
    for threads in [2, 3, 4, 7]:
        assert calls(model(), features, [threads, 1, threads]) == expected, f"{threads} threads"


def test_num_threads_is_checked_and_kept(make_model):
    model = make_model()
    assert model.num_threads == 1
    for bad in [0, -3, 65]:
        with pytest.raises(ValueError, match=r"num_threads must be an integer in 1\.\.64"):
            model.num_threads = bad
        assert model.num_threads == 1
    with pytest.raises(TypeError):
        model.num_threads = 2.5
    model.num_threads = 64
    assert model.num_threads == min(64, len(os.sched_getaffinity(0)))


# Narrows this process to the first `cores` processors it may use, then sets
# num_threads; setting it again after widening reads the mask anew.
AFFINITY = textwrap.dedent("""
    import json, os, sys
    sys.path.insert(0, sys.argv[1])
    from conftest import random_features, random_model

    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[:int(sys.argv[2])])
    f = random_features(12, 64)
    model = random_model(64, 3)
    model.num_threads = int(sys.argv[3])
    narrowed = model.num_threads
    same = model.generate(f, 0.9).tolist() == random_model(64, 3).generate(f, 0.9).tolist()
    os.sched_setaffinity(0, allowed)
    model.num_threads = int(sys.argv[3])
    print(json.dumps([narrowed, same, model.num_threads]))
""")


@pytest.mark.parametrize("cores, requested", [(1, 8), (2, 8), (2, 2), (2, 1)])
def test_num_threads_is_at_most_the_cores_this_process_may_use(cores, requested):
    allowed = len(os.sched_getaffinity(0))
    if allowed < cores:
        pytest.skip(f"this process may use {allowed} core(s)")
    result = subprocess.run(
        [sys.executable, "-c", AFFINITY, str(pathlib.Path(__file__).parent), str(cores), str(requested)],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [min(cores, requested), True, min(allowed, requested)]


def test_an_idle_model_with_workers_uses_no_processor_time(make_model, make_features):
    model = make_model(64, 40)
    model.num_threads = 4
    model.generate(make_features(20, 64), T)
    time.sleep(0.1)  # the workers' brief spin and yield after a call
    before = resource.getrusage(resource.RUSAGE_SELF)
    time.sleep(1.0)
    after = resource.getrusage(resource.RUSAGE_SELF)
    used = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    assert used < 0.1, f"{used:.3f} s of processor time while idle"


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_generates_with_workers_of_its_own(make_model, make_features):
    f = make_features(10)
    expected = make_model().generate(f, T).tolist()
    model = make_model()
    model.num_threads = 3
    model.generate(f[:1], T)  # the workers have run in the parent
    model.seed(0)
    child = os.fork()
    if child == 0:
        same = model.generate(f, T).tolist() == expected
        os._exit(0 if same else 1)
    # A child waiting for its parent's workers would wait forever.
    deadline = time.monotonic() + 60
    while (waited := os.waitpid(child, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if waited[0] == 0:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        pytest.fail("the forked child hung")
    assert os.waitstatus_to_exitcode(waited[1]) == 0
