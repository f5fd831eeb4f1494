"""Every Python block of the README and of docs/ runs as written.

A block runs in a fresh namespace and a fresh working directory in which the
repository's `examples/` is at hand, so each one must stand alone. Blocks that
cannot run here (two machines, long training) are fenced ```python no-run
and start with a comment that says why; shell blocks are not run."""

import pathlib
import re
from typing import List, NamedTuple

import pytest

ROOT = pathlib.Path(__file__).parents[2]
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
NOT_RUN = "python no-run"
# Languages that would look like Python to a reader but escape both the run and the marker.
PYTHON_ALIASES = {"py", "python3", "pycon", "ipython"}


class Block(NamedTuple):
    page: pathlib.Path
    line: int  # of the block's first line of code
    info: str
    code: str

    @property
    def where(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def blocks() -> List[Block]:
    found = []
    for page in PAGES:
        text = page.read_text()
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start(2)) + 1
            found.append(Block(page, line, match.group(1).strip(), match.group(2)))
    return found


BLOCKS = blocks()
RUNNABLE = [b for b in BLOCKS if b.info == "python"]


@pytest.mark.parametrize("block", RUNNABLE, ids=[b.where for b in RUNNABLE])
def test_the_block_runs_as_written(block, tmp_path, monkeypatch):
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    # Padded so that a traceback names the page's own line numbers.
    code = compile("\n" * (block.line - 1) + block.code, str(block.page), "exec")
    exec(code, {"__name__": "__docs__"})


def test_blocks_left_unrun_are_marked_few_and_say_why():
    python = [b for b in BLOCKS if b.info.split()[:1] == ["python"]]
    assert [b for b in RUNNABLE if b.page == ROOT / "README.md"], "the README's own example is found"
    assert not [b.where for b in BLOCKS if b.info.split()[:1] and b.info.split()[0] in PYTHON_ALIASES]
    assert not [b.where for b in python if b.info not in ("python", NOT_RUN)]
    unrun = [b for b in python if b.info == NOT_RUN]
    assert not [b.where for b in unrun if b.page.name == "README.md" and b.page.parent == ROOT]
    assert not [b.where for b in unrun if not b.code.startswith("# ")]
    assert len(unrun) <= len(python) // 4, [b.where for b in unrun]
