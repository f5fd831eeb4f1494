"""The voice corpus maker: its voice table and plan, and a smoke run through all
three synthesisers (skipped where one is not installed)."""

import json
import os
import shutil
import subprocess
import sys
import wave

import numpy as np
import pytest

HERE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "voice")
SCRIPT = os.path.join(HERE, "make_corpus.py")
sys.path.insert(0, HERE)
import corpus_texts  # noqa: E402
import make_corpus  # noqa: E402

FESTIVAL_VOICES = "/usr/share/festival/voices/english"
MISSING = [tool for tool in ("espeak-ng", "flite", "text2wave", "sox")
           if shutil.which(tool) is None]
MISSING += [voice for voice in ("kal_diphone", "ked_diphone")
            if not os.path.isdir(os.path.join(FESTIVAL_VOICES, voice))]
needs_synthesisers = pytest.mark.skipif(
    bool(MISSING),
    reason=f"not installed: {', '.join(MISSING)} (tools/install_deps.sh installs them)")


def wav_format(path):
    with wave.open(path, "rb") as w:
        return w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes()


def test_voices_span_synthesisers_languages_and_hold_out_one_of_each():
    voices = make_corpus.VOICES
    assert len({v.id for v in voices}) == len(voices) >= 20
    assert {v.synthesiser for v in voices} == {"espeak-ng", "flite", "festival"}
    assert len({v.language for v in voices}) >= 3
    assert {v.synthesiser for v in voices if v.held_out} == {"espeak-ng", "flite", "festival"}
    assert all(v.language in corpus_texts.LANGUAGES for v in voices)
    assert all(v.name in make_corpus.FESTIVAL_PACKAGES for v in voices
               if v.synthesiser == "festival")
    # Hindi, Marathi and Telugu voices speak only with their recommended language support.
    assert {"festival-hi", "festival-mr", "festival-te"} <= set(
        make_corpus.packages_for(voices, real=False))


def test_plan_is_reproducible_and_keeps_held_out_voices_apart():
    first = make_corpus.plan(make_corpus.VOICES, 0.5, 1.0, seed=3)
    assert first == make_corpus.plan(make_corpus.VOICES, 0.5, 1.0, seed=3)
    assert first != make_corpus.plan(make_corpus.VOICES, 0.5, 1.0, seed=4)
    for job in first:
        split, voice_id, _ = job.path.split(os.sep)
        assert voice_id == job.voice.id
        assert split == ("held_out" if job.voice.held_out else "train")
    # A voice's files do not depend on which other voices are made.
    alone = [v for v in make_corpus.VOICES if v.held_out]
    assert make_corpus.plan(alone, 0.5, 1.0, seed=3) == [j for j in first if j.voice.held_out]


@pytest.mark.parametrize("language", corpus_texts.LANGUAGES)
def test_sentences_encode_for_festival_and_vary(language):
    rng = np.random.default_rng(0)
    texts = [corpus_texts.sentence(language, rng) for _ in range(300)]
    encoding = make_corpus.FESTIVAL_ENCODINGS.get(language, "utf-8")
    for text in texts:
        text.encode(encoding)  # raises if festival could not read it
        assert "{" not in text and text[0] == text[0].upper()
    assert len(set(texts)) > 150
    assert any("?" in text for text in texts)


def test_committed_excerpts_are_short_16_khz_mono_16_bit():
    for name, _ in make_corpus.EXCERPTS:
        rate, channels, width, frames = wav_format(os.path.join(HERE, name))
        assert (rate, channels, width) == (16000, 1, 2)
        assert 1.0 * rate < frames <= 4.0 * rate


@needs_synthesisers
def test_smoke_run_makes_a_checked_resumable_corpus(tmp_path):
    out = str(tmp_path / "corpus")
    run = lambda *flags: subprocess.run(  # noqa: E731
        [sys.executable, SCRIPT, "--no-install", "--jobs", "2", *flags], capture_output=True,
        text=True, timeout=120)
    made = run("--smoke", out)
    assert made.returncode == 0, made.stderr
    summary = json.loads((tmp_path / "corpus" / "corpus.json").read_text())
    assert set(summary["synthesisers"]) == {"espeak-ng", "flite", "festival"}
    by_split = {split: {v["id"] for v in summary["voices"] if v["split"] == split}
                for split in ("train", "held_out")}
    assert {v.split("_")[0] for v in by_split["held_out"]} == {"espeak-ng", "flite", "festival"}
    assert sorted(os.listdir(os.path.join(out, "train"))) == sorted(by_split["train"])
    assert sorted(os.listdir(os.path.join(out, "held_out"))) == sorted(by_split["held_out"])
    for voice in summary["voices"]:
        folder = os.path.join(out, voice["split"], voice["id"])
        assert voice["files"] == len(os.listdir(folder)) >= 1
        for name in os.listdir(folder):
            rate, channels, width, frames = wav_format(os.path.join(folder, name))
            assert (rate, channels, width) == (16000, 1, 2) and frames > 0.3 * rate
    for real in summary["real"]["files"]:
        assert real["file"].startswith("real" + os.sep) and os.path.exists(real["source"])
    assert run("--check", out).returncode == 0

    # Resuming remakes only what is missing, and remakes it identically.
    victim = os.path.join(out, "train", sorted(by_split["train"])[0], "00000.wav")
    with open(victim, "rb") as f:
        before = f.read()
    os.remove(victim)
    again = run("--smoke", out)
    assert again.returncode == 0, again.stderr
    assert "(1 made" in again.stderr
    with open(victim, "rb") as f:
        assert f.read() == before

    # A held-out voice that leaks into train/ is caught, as is a missing file.
    leaked = sorted(by_split["held_out"])[0]
    shutil.copytree(os.path.join(out, "held_out", leaked), os.path.join(out, "train", leaked))
    os.remove(victim)
    checked = run("--check", out)
    assert checked.returncode == 1
    assert f"train/{leaked}: a held-out voice in train/" in checked.stdout
    assert "files, corpus.json says" in checked.stdout
