"""On a processor without AVX2 or FMA the extension's import raises
ImportError naming what is missing, before any code built for them runs
(seen here by hiding the features through TAVREL_HIDE_PROCESSOR_FEATURES)."""

import os
import subprocess
import sys

import pytest


@pytest.mark.parametrize("hidden, missing", [("fma", "FMA"), ("avx2", "AVX2"),
                                             ("avx2,fma", "AVX2 and no FMA")],
                         ids=["no_fma", "no_avx2", "neither"])
@pytest.mark.parametrize("module", ["tavrel_mod", "tavrel"])
def test_import_names_what_the_processor_lacks(hidden, missing, module):
    env = dict(os.environ, TAVREL_HIDE_PROCESSOR_FEATURES=hidden)
    result = subprocess.run([sys.executable, "-c", f"import {module}"], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith(
        f"ImportError: tavrel needs a processor with AVX2 and FMA; this one has no {missing}")


def test_import_goes_on_when_nothing_is_hidden():
    env = dict(os.environ, TAVREL_HIDE_PROCESSOR_FEATURES="")
    result = subprocess.run([sys.executable, "-c", "import tavrel_mod; tavrel_mod.Tavrel(4, 1)"],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
