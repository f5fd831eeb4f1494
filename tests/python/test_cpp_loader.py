"""The C++ loader refuses every damaged model file that the Python loader
refuses, with the same message: the tables of test_modelfile.py, each file
read by both (the C++ one through `tavrel-cpp info`)."""

import importlib.util
import pathlib
import re
import zipfile

import numpy as np
import pytest

from tavrel import modelfile
from tavrel.modelfile import ModelFileError


def _load_tables():
    path = pathlib.Path(__file__).with_name("test_modelfile.py")
    spec = importlib.util.spec_from_file_location("modelfile_tables", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


TABLES = _load_tables()


def _cases(test):
    """The parametrize table of one of test_modelfile's tests, as pytest params."""
    mark = next(m for m in test.pytestmark if m.name == "parametrize")
    return [pytest.param(*values, id=name) for values, name in zip(mark.args[1], mark.kwargs["ids"])]


# Where the zip reader's own words differ (libzip's, not Python's zipfile's).
CPP_MESSAGES = {
    "member_bad_crc": r"cannot read embed\.npy \(truncated or damaged\?\): CRC error",
}

CASES = (_cases(TABLES.test_bad_files_are_refused_with_a_clear_error)
         + _cases(TABLES.test_bad_version_2_files_are_refused_with_a_clear_error)
         + _cases(TABLES.test_a_decompression_bomb_is_refused_within_what_the_sizes_need))


@pytest.mark.parametrize("write, message", CASES)
def test_both_loaders_refuse_a_damaged_file_alike(request, tmp_path, make_arrays, tavrel_cpp,
                                                 write, message):
    path = tmp_path / "model.npz"
    write(path, make_arrays, tmp_path)
    with pytest.raises(ModelFileError, match=f"^{re.escape(str(path))}: {message}") as python:
        modelfile.load(path)
    result = tavrel_cpp("info", path)
    assert result.returncode == 1, result.stdout
    line = result.stderr.rstrip("\n")
    assert "\n" not in line
    expected = CPP_MESSAGES.get(request.node.callspec.id, message)
    assert re.match(f"^tavrel-cpp: error: {re.escape(str(path))}: {expected}", line), (
        f"C++: {line}\nPython: {python.value}")
    # Word for word where the message is the loader's own (not a parser's
    # text after "(truncated or damaged?): ").
    python_text = str(python.value)
    if "(truncated or damaged?): " not in python_text:
        assert line == f"tavrel-cpp: error: {python_text}"
    assert not (tmp_path / "unpickled").exists(), "an object was unpickled"


def test_both_loaders_read_the_bundled_models(tavrel_cpp, capsys):
    from tavrel import cli

    root = pathlib.Path(__file__).parents[2] / "examples"
    for path in (root / "example_model.npz", root / "voice" / "voice.npz"):
        result = tavrel_cpp("info", path)
        assert result.returncode == 0, result.stderr
        assert cli.main(["info", str(path)]) == 0
        # The Python command's lines, its table of layers (a heading and a
        # line per layer) left out.
        python = capsys.readouterr().out.splitlines()[:-1 - len(modelfile.LAYERS)]
        assert result.stdout.splitlines() == python
        assert python[-1].startswith("recommended settings: ")


def test_both_refuse_members_declaring_far_more_than_the_file_holds(tmp_path, make_arrays,
                                                                   tavrel_cpp):
    # 80 MB of zeros deflate to about 80 kB: past 64 MiB and 256 times the
    # file, both readers refuse before decompressing anything.
    path = tmp_path / "model.npz"
    contents = TABLES.valid_contents(make_arrays)
    del contents["embed"]
    with open(path, "wb") as file:
        np.savez_compressed(file, **contents)
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("embed.npy", "w") as out:
            out.write(TABLES.npy_header((256, 24)))
            zeros = bytes(1 << 20)
            for _ in range(80):
                out.write(zeros)
    with pytest.raises(ModelFileError, match=rf"^{re.escape(str(path))}: its members declare \d+ "
                                             rf"bytes in all, more than the \d+ a file of \d+ "
                                             rf"bytes may hold$") as python:
        modelfile.load(path)
    result = tavrel_cpp("info", path)
    assert result.returncode == 1
    assert result.stderr == f"tavrel-cpp: error: {python.value}\n"


def test_a_missing_file_is_reported_as_python_reports_it(tmp_path, tavrel_cpp):
    result = tavrel_cpp("info", tmp_path / "absent.npz")
    assert result.returncode == 1
    assert result.stderr == f"tavrel-cpp: error: {tmp_path / 'absent.npz'}: No such file or directory\n"


def phase_changed(**changes):
    """Writes a valid version 2 file whose front end has a pitch-phase input
    (4 bins), with some keys replaced (None: removed)."""
    def write(path, make_arrays, tmp_path):
        from tavrel.frontend import FrontEnd

        _, conditioning = TABLES.version2_parts()
        front = FrontEnd.create(TABLES.RATE, TABLES.R, n_mels=6, phase_bins=4)
        phase_embed = np.random.default_rng(3).standard_normal((5, 3 * TABLES.H)).astype(np.float32)
        TABLES.save(path, make_arrays, frontend=front, conditioning=conditioning,
                    phase_embed=phase_embed)
        TABLES.replace_members(path, changes)
    return write


@pytest.mark.parametrize("write, message", [
    (phase_changed(), None),
    (phase_changed(phase_embed=None), "missing phase_embed$"),
    (phase_changed(frontend_phase_f_min=None, frontend_phase_bins=None),
     "missing frontend_phase_bins, frontend_phase_f_min$"),
    (phase_changed(phase_embed=np.zeros((4, 3 * TABLES.H), np.float32)),
     r"phase_embed must have shape \(5, 24\), got \(4, 24\)$"),
    (phase_changed(frontend_phase_bins=np.int64(300), phase_embed=np.zeros((301, 24), np.float32)),
     r"pitch phase: bins must lie in 2..255, got 300$"),
    (phase_changed(frontend_phase_voiced_threshold=np.float64(1.0)),
     r"pitch phase: voiced_threshold must lie in \[0, 1\), got 1.0$"),
    (phase_changed(frontend_phase_win_length=np.int64(50)),
     r"pitch phase: the window \(50 samples\) must be longer than the longest lag"),
    (phase_changed(frontend_phase_f_max=np.float64(np.inf)), "frontend_phase_f_max must be finite, got inf$"),
    (phase_changed(phase_embed=np.full((5, 24), np.nan, np.float32)),
     r"phase_embed must be finite, got nan at \(0, 0\)$"),
], ids=["valid", "no_table", "missing_settings", "table_rows", "bins", "threshold", "window",
        "f_max", "nan_table"])
def test_both_loaders_check_a_pitch_phase_input_alike(tmp_path, make_arrays, tavrel_cpp, write,
                                                      message):
    path = tmp_path / "model.npz"
    write(path, make_arrays, tmp_path)
    result = tavrel_cpp("info", path)
    if message is None:
        modelfile.load(path)
        assert result.returncode == 0, result.stderr
        return
    with pytest.raises(ModelFileError, match=f"^{re.escape(str(path))}: {message}") as python:
        modelfile.load(path)
    assert result.stderr == f"tavrel-cpp: error: {python.value}\n"
