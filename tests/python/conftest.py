"""Small random models shared by the toolkit's tests."""

from typing import Callable, List, Tuple

import numpy as np
import pytest

Arrays = Tuple[List[np.ndarray], np.ndarray]


def random_arrays(hidden_size: int = 8, seed: int = 0) -> Arrays:
    """The nine load_weights arrays (masks of random 4 x 4 tiles at about half
    density) and an embedding table, from a fixed seed."""
    rng = np.random.default_rng(seed)
    h = hidden_size
    weights: List[np.ndarray] = []
    for rows, cols in [(3 * h, h), (h, h), (256, h)]:
        tiles = rng.integers(0, 2, size=(rows // 4, cols // 4), dtype=np.int32)
        weights += [rng.uniform(-1, 1, (rows, cols)).astype(np.float32),
                    np.kron(tiles, np.ones((4, 4), np.int32)),
                    rng.uniform(-0.5, 0.5, rows).astype(np.float32)]
    embed = rng.uniform(-1, 1, (256, 3 * h)).astype(np.float32)
    return weights, embed


@pytest.fixture(scope="session")
def make_arrays() -> Callable[..., Arrays]:
    return random_arrays


def random_model(hidden_size: int = 8, samples_per_frame: int = 3, seed: int = 0):
    """A Tavrel loaded with `random_arrays(hidden_size, seed)`."""
    from tavrel_mod import Tavrel

    weights, embed = random_arrays(hidden_size, seed)
    model = Tavrel(hidden_size, samples_per_frame)
    model.load_weights(*weights)
    model.load_embed(embed)
    return model


@pytest.fixture
def make_model() -> Callable[..., object]:
    return random_model


def random_features(frames: int, hidden_size: int = 8, seed: int = 1) -> np.ndarray:
    return np.random.default_rng(seed).uniform(-1, 1, (frames, 3 * hidden_size)).astype(np.float32)


@pytest.fixture(scope="session")
def make_features() -> Callable[..., np.ndarray]:
    return random_features


def _default_signals() -> None:
    import signal

    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


@pytest.fixture(scope="session")
def default_signals() -> Callable[[], None]:
    """For `subprocess.Popen(preexec_fn=...)`: a child that a test signals gets
    the default dispositions, whatever the test run inherited (a run under
    nohup, or started in the background by a shell, ignores SIGHUP or SIGINT,
    and a child would inherit that)."""
    return _default_signals


@pytest.fixture(scope="session")
def tavrel_cpp() -> Callable[..., "subprocess.CompletedProcess[str]"]:
    """Runs the C++ command tavrel-cpp (TAVREL_CPP, else the one `make
    test-cpp` builds) with these arguments, its path as `.path`; skips when it
    has not been built."""
    import os
    import pathlib
    import subprocess

    default = pathlib.Path(__file__).parents[2] / "build" / "cpp" / "cpp" / "tavrel-cpp"
    command = pathlib.Path(os.environ.get("TAVREL_CPP", default))
    if not command.is_file():
        pytest.skip(f"tavrel-cpp is not built ({command}): make test-cpp builds it")

    def run(*args: object) -> "subprocess.CompletedProcess[str]":
        return subprocess.run([str(command), *map(str, args)], capture_output=True, text=True,
                              timeout=300)
    run.path = command
    return run
