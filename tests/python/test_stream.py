"""Generation in chunks, from several threads, and its interruption."""

import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tavrel

H, R, FRAMES, T = 8, 3, 10, 1.0


@pytest.mark.parametrize("chunk_frames", [1, 2, 3, 4, FRAMES, FRAMES + 5],
                         ids=["one", "two", "three", "uneven_four", "all", "more_than_all"])
def test_chunks_join_to_the_samples_of_one_inference(make_model, make_features, chunk_frames):
    f = make_features(FRAMES, H)
    expected = make_model(H, R).inference(f, T)
    assert len(set(expected)) > 5, "the fixture should draw varied classes"

    chunks = list(tavrel.stream(make_model(H, R), f, T, chunk_frames=chunk_frames))
    assert [len(c) for c in chunks[:-1]] == [R * chunk_frames] * (len(chunks) - 1)
    assert all(c.dtype == np.uint8 for c in chunks)
    assert np.concatenate(chunks).tolist() == expected, "tavrel.stream"

    model = make_model(H, R)
    parts = [model.generate(f[start:start + chunk_frames], T, reset=start == 0)
             for start in range(0, FRAMES, chunk_frames)]
    assert np.concatenate(parts).tolist() == expected, "generate(reset=False)"

    # A fresh model is already at the start of a stream.
    model = make_model(H, R)
    parts = [model.generate(f[start:start + chunk_frames], T, reset=False)
             for start in range(0, FRAMES, chunk_frames)]
    assert np.concatenate(parts).tolist() == expected, "fresh model, never reset"


@pytest.mark.parametrize("reset", [False, True], ids=["continues", "starts_afresh"])
def test_generate_after_inference(make_model, make_features, reset):
    # The draws go on either way; only the hidden state and previous class differ.
    f = make_features(FRAMES, H)
    model, twin = make_model(H, R), make_model(H, R)
    model.inference(f[:4], T)
    if reset:
        twin.inference(f[:4], T)
        expected = twin.inference(f[4:], T)
    else:
        expected = twin.inference(f, T)[4 * R:]
    assert model.generate(f[4:], T, reset=reset).tolist() == expected


@pytest.mark.parametrize(
    "features, chunk_frames, message",
    [
        (np.zeros((2, 3 * H)), 0, "chunk_frames must be a positive integer, got 0"),
        (np.zeros((2, 3 * H)), 1.5, "chunk_frames must be a positive integer"),
        (np.zeros(3 * H), 1, r"two-dimensional \(frames x values\), got shape \(24,\)"),
    ],
    ids=["zero_chunk", "fractional_chunk", "one_dimension"],
)
def test_stream_arguments_are_checked_at_the_first_chunk(make_model, features, chunk_frames, message):
    with pytest.raises(ValueError, match=message):
        next(tavrel.stream(make_model(H, R), features, T, chunk_frames))


@pytest.mark.parametrize("chunk_frames", [1, 2, 3, FRAMES])
def test_one_temperature_per_frame_changes_it_at_the_frame_boundaries(make_model, make_features,
                                                                      chunk_frames):
    f = make_features(FRAMES, H)
    temps = [1.0, 1.0, 0.0, 0.5, 0.5, 0.5, np.inf, 1.0, 1.0, 0.0]
    model = make_model(H, R)
    runs = [(0, 2), (2, 3), (3, 6), (6, 7), (7, 9), (9, 10)]
    expected = np.concatenate([model.generate(f[a:b], temps[a], reset=a == 0) for a, b in runs])
    chunks = list(tavrel.stream(make_model(H, R), f, temps, chunk_frames=chunk_frames))
    assert [len(c) for c in chunks[:-1]] == [R * chunk_frames] * (len(chunks) - 1)
    np.testing.assert_array_equal(np.concatenate(chunks), expected)


@pytest.mark.parametrize("temperatures, message", [
    ([1.0] * (FRAMES - 1), r"one temperature or one per frame: 10 frames, got temperatures of "
                           r"shape \(9,\)"),
    ([1.0] * 8 + [np.nan, 1.0], "temperature must be a non-negative number, got nan for frame 8"),
    ([1.0] * 9 + [-0.5], "temperature must be a non-negative number, got -0.5 for frame 9"),
    (-1.0, "^temperature must be a non-negative number, got -1.0$"),
], ids=["one_short", "nan_in_the_last_chunk", "negative_last", "negative_for_all"])
def test_bad_frame_temperatures_are_refused_before_the_first_chunk(make_model, make_features,
                                                                   temperatures, message):
    model, f = make_model(H, R), make_features(FRAMES, H)
    with pytest.raises(ValueError, match=message):
        next(tavrel.stream(model, f, temperatures, chunk_frames=2))
    assert model.inference(f, T) == make_model(H, R).inference(f, T), "the model was used"


def poisoned(frame, column, value, frames=30):
    f = np.zeros((frames, 3 * H))
    f[frame, column] = value
    return f


@pytest.mark.parametrize(
    "features, message",
    [
        (poisoned(25, 3, np.nan), "^features must be finite, but frame 25 holds nan in column 3$"),
        (poisoned(9, 0, -np.inf), "^features must be finite, but frame 9 holds -inf in column 0$"),
        (poisoned(29, 3 * H - 1, 1e300),
         "^features must be finite, but frame 29 holds inf in column 23$"),
        (np.broadcast_to(poisoned(0, 5, np.inf, frames=1), (100_000, 3 * H)),
         "^features must be finite, but frame 0 holds inf in column 5$"),
    ],
    ids=["nan_in_a_later_chunk", "minus_inf_ending_a_chunk", "past_float32_in_the_last_frame",
         "broadcast_rows"],
)
def test_non_finite_features_are_refused_before_the_first_chunk(make_model, make_features,
                                                                features, message):
    # Frames are named by their place in the features, not in their chunk.
    model = make_model(H, R)
    with pytest.raises(ValueError, match=message):
        next(tavrel.stream(model, features, T, chunk_frames=10))
    f = make_features(4, H)
    assert model.inference(f, T) == make_model(H, R).inference(f, T), "the model was used"


@pytest.mark.parametrize("sizes", [[FRAMES], [1] * FRAMES, [3, 0, 4, 3], [7, 3], [2, 2, 2, 4]],
                         ids=["one_block", "frame_by_frame", "with_an_empty_block", "uneven",
                              "chunk_sized"])
def test_blocks_stream_the_chunks_of_their_frames_joined(make_model, make_features, sizes):
    from tavrel.synthesis.streaming import stream_blocks

    f = make_features(FRAMES, H)
    temps = np.array([1.0, 1.0, 0.0, 0.5, 0.5, 0.5, np.inf, 1.0, 1.0, 0.0])
    expected = list(tavrel.stream(make_model(H, R), f, temps, chunk_frames=3))
    starts = np.cumsum([0] + sizes)
    blocks = [(f[a:b], temps[a:b]) for a, b in zip(starts, starts[1:])]
    chunks = list(stream_blocks(make_model(H, R), blocks, chunk_frames=3))
    # The same chunks: a post-filter sees the audio cut in the same places.
    assert [c.tolist() for c in chunks] == [c.tolist() for c in expected]
    one = list(stream_blocks(make_model(H, R), [(f[:4], 0.5), (f[4:], 0.5)], chunk_frames=3))
    np.testing.assert_array_equal(np.concatenate(one),
                                  np.concatenate(list(tavrel.stream(make_model(H, R), f, 0.5))))


@pytest.mark.parametrize("second, message", [
    ((poisoned(6, 2, np.nan, frames=8), 1.0), "^features must be finite, but frame 10 holds nan"),
    ((np.zeros((8, 3 * H)), [1.0] * 7 + [-1.0]), "got -1.0 for frame 11$"),
], ids=["nan", "negative_temperature"])
def test_a_bad_block_is_named_by_its_frame_in_the_sequence(make_model, second, message):
    from tavrel.synthesis.streaming import stream_blocks

    got = []
    with pytest.raises(ValueError, match=message):
        for chunk in stream_blocks(make_model(H, R), [(np.zeros((4, 3 * H)), 1.0), second],
                                   chunk_frames=2):
            got.append(chunk)
    assert len(got) == 2, "the chunks of the first block come before the second is checked"


def run_together(calls):
    """Runs the calls in threads released at the same moment; their results in order."""
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def work(i):
        start.wait()
        results[i] = calls[i]().tolist()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def test_two_models_generate_at_once_as_they_do_alone(make_model, make_features):
    h, r, frames = 32, 50, 100
    f = make_features(frames, h)
    alone = [make_model(h, r, seed).generate(f, T).tolist() for seed in (0, 1)]
    models = [make_model(h, r, seed) for seed in (0, 1)]
    together = run_together([lambda m=m: m.generate(f, T) for m in models])
    assert together == alone


def test_two_threads_on_one_model_take_turns(make_model, make_features):
    # Each call runs whole: the results are the first and second call of a twin.
    h, r, frames = 32, 50, 100
    f = make_features(frames, h)
    twin = make_model(h, r)
    one_after_other = [twin.generate(f, T).tolist(), twin.generate(f, T).tolist()]
    model = make_model(h, r)
    together = run_together([lambda: model.generate(f, T)] * 2)
    assert sorted(together) == sorted(one_after_other)


@pytest.mark.parametrize("method", ["generate", "generate_batch"])
def test_threads_sharing_a_model_with_seeds_get_the_samples_of_sequential_calls(
        make_model, make_features, method):
    # A seed passed with the call is used by that call, whatever the other
    # threads do between seed() and generate() calls of their own.
    h, r, frames = 32, 20, 20
    f = make_features(frames, h)
    call = {
        "generate": lambda model, seed: model.generate(f, T, seed=seed),
        "generate_batch": lambda model, seed: model.generate_batch([f], T, [seed])[0],
    }[method]
    sequential = make_model(h, r)
    expected = [call(sequential, seed).tolist() for seed in range(8)] * 3
    assert len(set(map(tuple, expected))) == 8
    model = make_model(h, r)
    model.num_threads = 2
    assert run_together([lambda s=seed: call(model, s) for seed in range(8)] * 3) == expected


@pytest.mark.parametrize("method", ["generate", "inference", "generate_batch"])
def test_other_threads_run_while_a_model_generates(make_model, method):
    # The main thread wakes from a short sleep while the call is still busy
    # only if the call has let go of the interpreter lock.
    model = make_model(64, 1000)
    features = np.zeros((200, 192), np.float32)
    call = {
        "generate": lambda: model.generate(features, T),
        "inference": lambda: model.inference(features, T),
        "generate_batch": lambda: model.generate_batch([features[:100], features[:50]], T),
    }[method]
    finished = []
    worker = threading.Thread(target=lambda: (call(), finished.append(time.monotonic())))
    worker.start()
    time.sleep(0.05)
    woke = time.monotonic()
    worker.join()
    assert woke < finished[0]


INTERRUPTED = textwrap.dedent("""
    import signal
    import sys
    import numpy as np
    import tavrel_mod

    signal.signal(signal.SIGINT, signal.default_int_handler)

    def model():
        m = tavrel_mod.Tavrel(64, 16)
        m.load_embed(np.random.default_rng(0).uniform(-1, 1, (256, 192)).astype(np.float32))
        return m

    method, threads = sys.argv[1], int(sys.argv[2])
    interrupted = model()
    interrupted.num_threads = threads
    # Two million frames (32 million samples) that take no memory.
    features = np.broadcast_to(np.zeros(192, np.float32), (2_000_000, 192))
    print("generating", flush=True)
    try:
        if method == "generate_batch":
            interrupted.generate_batch([features, features[:1000]], 1.0)
        else:
            getattr(interrupted, method)(features, 1.0)
    except KeyboardInterrupt:
        # Usable, and still bit for bit what a one-thread model gives.
        interrupted.seed(7)
        one = model()
        one.seed(7)
        samples = interrupted.generate(features[:3], 1.0)
        same = samples.tolist() == one.generate(features[:3], 1.0).tolist()
        print(f"model still usable: {len(samples)} samples, as on one thread: {same}", flush=True)
        raise
""")


@pytest.mark.parametrize("method, threads", [("generate", 1), ("inference", 1), ("generate", 3),
                                             ("generate_batch", 2)],
                         ids=["generate", "inference", "threaded", "batch"])
def test_sigint_interrupts_a_long_generation_promptly(method, threads, default_signals):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, method, str(threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=default_signals)
    try:
        assert child.stdout.readline() == "generating\n"
        time.sleep(0.5)  # well inside generate by now
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        child.wait(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        child.kill()
        out, err = child.communicate()
    assert out == "model still usable: 48 samples, as on one thread: True\n", err
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert child.returncode == -signal.SIGINT
    assert elapsed < 1.0, f"{elapsed:.2f} s from the signal to the exit"


def test_a_call_on_a_model_from_a_signal_handler_inside_its_generate_raises(make_model):
    # The handler runs on the thread that holds the model, while generate
    # checks for signals: waiting for the model would wait forever.
    model = make_model(H, R)
    features = np.broadcast_to(np.zeros(3 * H, np.float32), (10_000_000, 3 * H))
    previous = signal.signal(signal.SIGALRM, lambda *_: model.inference(features[:1], T))
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(RuntimeError, match="already running a call on this thread"):
            model.generate(features, T)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(model.inference(features[:2], T)) == 2 * R
