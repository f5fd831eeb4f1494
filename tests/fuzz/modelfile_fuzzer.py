"""Atheris harness: `modelfile.load` on mutated bytes of model files.

Whatever the bytes, the only exceptions that may escape are ModelFileError (a
damaged or inconsistent file) and FileNotFoundError; any other is a finding.

    python tests/fuzz/modelfile_fuzzer.py CORPUS_DIR [libFuzzer options]

An empty or missing CORPUS_DIR is seeded with two models, each twice: as
written (deflated) and with its members stored, so that byte mutations reach
the .npy headers and data directly. One is the version 1 example; the other
a small version 2 file with a front end, pitch inputs and a conditioning
network (`fuzz_seeds.pitch_model`), so that mutations reach their checks.
Half the mutations are made inside one member's uncompressed bytes, and the
archive is packed again around them.
"""

import io
import pathlib
import random
import sys
import tempfile
import zipfile
from typing import Dict

import atheris
import numpy  # noqa: F401  (imported before instrumenting: only tavrel is traced)
import tavrel_mod  # noqa: F401

with atheris.instrument_imports(include=["tavrel"]):
    from tavrel import modelfile

import fuzz_seeds  # noqa: E402  (imports tavrel only when called: after instrumenting)

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "example_model.npz"
MODEL = pathlib.Path(tempfile.mkdtemp(prefix="modelfile_fuzzer.")) / "model.npz"


def test_one_input(data: bytes) -> None:
    MODEL.write_bytes(data)
    try:
        modelfile.load(MODEL)
    except (modelfile.ModelFileError, FileNotFoundError):
        pass


def repacked(data: bytes, compression: int) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w", compression) as copy:
        for name in source.namelist():
            copy.writestr(name, source.read(name))
    return out.getvalue()


def mutate(data: bytes, max_size: int, seed: int) -> bytes:
    rng = random.Random(seed)
    if rng.random() < 0.5:
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as source:
                members = {name: source.read(name) for name in source.namelist()}
                compression = source.infolist()[0].compress_type
            name = rng.choice(sorted(members))
            members[name] = atheris.Mutate(members[name], len(members[name]) + 64)
            out = io.BytesIO()
            with zipfile.ZipFile(out, "w", compression) as copy:
                for member_name, contents in members.items():
                    copy.writestr(member_name, contents)
            if out.tell() <= max_size:
                return out.getvalue()
        except Exception:  # not an archive (any more): mutate its bytes instead
            pass
    return atheris.Mutate(data, max_size)


def seeds() -> Dict[str, bytes]:
    fuzz_seeds.pitch_model(MODEL)
    models = {"example": EXAMPLE.read_bytes(), "pitch_v2": MODEL.read_bytes()}
    files = {f"{name}_deflated.npz": model for name, model in models.items()}
    files.update((f"{name}_stored.npz", repacked(model, zipfile.ZIP_STORED))
                 for name, model in models.items())
    return files


def main() -> None:
    fuzz_seeds.seed_corpus(sys.argv, seeds)
    atheris.Setup(sys.argv, test_one_input, custom_mutator=mutate)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
