import os

import pytest

from tavrel.files import NotARegularFile, open_regular


def test_a_regular_file_and_a_link_to_it_open(tmp_path):
    target = tmp_path / "data.bin"
    target.write_bytes(b"abc")
    link = tmp_path / "link.bin"
    link.symlink_to(target)
    for path in (target, link):
        with open_regular(path) as file:
            assert file.read() == b"abc"


@pytest.mark.parametrize("kind", ["fifo", "device", "directory", "link_to_fifo"])
def test_anything_else_is_refused_without_blocking(tmp_path, kind):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    path = {"fifo": fifo, "device": "/dev/zero", "directory": tmp_path,
            "link_to_fifo": tmp_path / "link"}[kind]
    if kind == "link_to_fifo":
        path.symlink_to(fifo)
    with pytest.raises(NotARegularFile, match="not a regular file") as caught:
        open_regular(path)
    assert caught.value.filename == os.fspath(path)


def test_a_missing_file_raises_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        open_regular(tmp_path / "absent")
