"""A .npy file written a block of rows at a time: its header, which holds the
shape, goes first, so the number of rows must be known before they are made."""

from __future__ import annotations

from typing import BinaryIO, Iterable, Tuple

import numpy as np

__all__ = ["write_rows"]


def write_rows(file: BinaryIO, shape: Tuple[int, int], blocks: Iterable[np.ndarray],
               dtype: "np.typing.DTypeLike" = np.float32) -> None:
    """Writes the two-dimensional array of `shape` and `dtype` whose rows come
    in `blocks`, in the bytes `np.save` gives the whole array. Blocks of
    another width, or rows that do not add up to `shape`, raise ValueError
    (the file is then incomplete: write it through a temporary)."""
    kind = np.dtype(dtype)
    rows, width = shape
    header = {"descr": np.lib.format.dtype_to_descr(kind), "fortran_order": False,
              "shape": (int(rows), int(width))}
    np.lib.format.write_array_header_1_0(file, header)
    written = 0
    for block in blocks:
        values = np.ascontiguousarray(block, dtype=kind)
        if values.ndim != 2 or values.shape[1] != width or written + values.shape[0] > rows:
            raise ValueError(f"rows of shape {values.shape} do not fit the {rows} x {width} "
                             f"announced, after {written} rows")
        file.write(values.data)
        written += values.shape[0]
    if written != rows:
        raise ValueError(f"{written} rows were made of the {rows} announced")
