"""The README's Python example runs and gives what its comments promise."""

import pathlib
import re

import numpy as np

from tavrel import audio

ROOT = pathlib.Path(__file__).parents[2]


def test_the_streamed_chunks_join_to_the_samples_generated_before(tmp_path, monkeypatch):
    code = re.search(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.DOTALL).group(1)
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    played = []
    names = {"play": played.append}
    exec(compile(code, "README.md", "exec"), names)
    np.testing.assert_array_equal(np.concatenate(played), audio.mulaw_decode(names["classes"]))
    assert (tmp_path / "out.wav").is_file()
