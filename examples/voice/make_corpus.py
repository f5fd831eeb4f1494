#!/usr/bin/env python3
"""Synthesises a voice corpus: many voices of three synthesisers in thirteen
languages, augmented, at 16 kHz, with whole voices held out.

    python examples/voice/make_corpus.py OUT                   # the diverse corpus (--hours 5)
    python examples/voice/make_corpus.py --smoke OUT           # a few short files, seconds
    python examples/voice/make_corpus.py --check OUT           # verifies a made corpus
    python examples/voice/make_corpus.py --excerpts            # the committed held-out excerpts
    python examples/voice/make_corpus.py --check               # ... and held_out.wav still match
    python examples/voice/make_corpus.py --preset espeak6 build/voice/corpus   # the bundled
    python examples/voice/make_corpus.py --preset espeak6 --held-out build/voice/held_out
                                                               # voice's corpus, as before

The diverse corpus (`--preset diverse`, the default) speaks with `VOICES`:
espeak-ng's voices and variants in English and nine other languages, flite's
built-in voices, and every festival voice Debian packages (English diphone and
HTS voices; Italian, Catalan, Czech, Russian, Finnish, Hindi, Marathi and Telugu
ones). The voices marked held out (at least one of each synthesiser) go to
OUT/held_out/VOICE/ and nowhere else; all others to OUT/train/VOICE/, about
`--hours` of speech shared equally among them. Texts come from
`corpus_texts` (templated sentences, one to five to a file). Each file is then
augmented with sox: a pitch shift of up to 4 semitones, a tempo of 0.85 to 1.2,
room reverberation, resampling to 16 kHz mono, a peak of -25 to -3 dBFS and
white noise at 25 to 40 dB SNR, each (but the peak) only in some files. Every
choice comes from a generator seeded by (`--seed`, voice, file), so the
corpus is the same on every run, in any order and with any `--jobs`.

OUT/real/ holds recordings of real people that Debian packages ship
(alsa-utils' channel announcements), resampled to 16 kHz with their sources in
corpus.json. They are for evaluation only: training must never read them, nor
OUT/held_out/ (point training at OUT/train/).

Every file is written through a temporary and renamed, so an interrupted run
resumes where it stopped: finished files are skipped. OUT/texts.tsv lists each
file's voice, augmentation and text; OUT/corpus.json each voice's synthesiser,
language, split, file count and duration, written last.

`--excerpts` writes the first sentences of two held-out voices, unaugmented,
to held_out_flite.wav and held_out_festival.wav beside this script. The
espeak6 preset is the bundled voice's original corpus (six English espeak-ng
voices, `--minutes` 45, files named by index) and its eight hand-written
held-out sentences, the first of which is held_out.wav (`--commit`).

Installs what it needs with apt-get (as root, or through sudo) unless
`--no-install`; needs NumPy, and soxr for the espeak6 preset.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from dataclasses import dataclass
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from corpus_texts import english, sentence  # noqa: E402

SAMPLE_RATE = 16000
COMMITTED = os.path.join(HERE, "held_out.wav")


@dataclass(frozen=True)
class Voice:
    synthesiser: str   # "espeak-ng", "flite" or "festival"
    name: str          # the synthesiser's own name for it
    language: str      # a code of corpus_texts.LANGUAGES
    held_out: bool = False

    @property
    def id(self) -> str:
        return f"{self.synthesiser}_{self.name}".replace("+", "_")


def _espeak(language: str, *names: str, held_out: Sequence[str] = ()) -> List[Voice]:
    return [Voice("espeak-ng", name, language, name in held_out) for name in names]


VOICES: Tuple[Voice, ...] = tuple(
    _espeak("en", "en-us", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp+m3", "en-us+f2",
            "en-us+m1", "en-us+m4", "en-gb+m7", "en-gb+f3", "en-us+f5", "en-gb-x-gbclan+m2",
            "en-gb-x-gbcwmd+f1", "en-us+f4", held_out=("en-us+f4",))
    + _espeak("de", "de", "de+f2") + _espeak("fr", "fr", "fr+m3") + _espeak("es", "es", "es+f3")
    + _espeak("it", "it", "it+m2") + _espeak("nl", "nl") + _espeak("ca", "ca")
    + _espeak("cs", "cs") + _espeak("fi", "fi") + _espeak("ru", "ru")
    + [Voice("flite", name, "en", name == "awb") for name in ("kal16", "rms", "slt", "awb")]
    + [Voice("festival", name, language, name == "ked_diphone") for name, language in (
        ("kal_diphone", "en"), ("cmu_us_slt_arctic_hts", "en"), ("ked_diphone", "en"),
        ("lp_diphone", "it"), ("pc_diphone", "it"), ("upc_ca_ona_hts", "ca"),
        ("czech_dita", "cs"), ("czech_krb", "cs"), ("czech_machac", "cs"), ("czech_ph", "cs"),
        ("msu_ru_nsh_clunits", "ru"), ("suo_fi_lj_diphone", "fi"), ("hy_fi_mv_diphone", "fi"),
        ("hindi_NSK_diphone", "hi"), ("marathi_NSK_diphone", "mr"),
        ("telugu_NSK_diphone", "te"))])

# Debian packages: the synthesisers and sox, and each festival voice's package.
TOOLS = ("espeak-ng", "flite", "festival", "sox")
FESTIVAL_PACKAGES = {
    "kal_diphone": "festvox-kallpc16k", "ked_diphone": "festvox-kdlpc16k",
    "cmu_us_slt_arctic_hts": "festvox-us-slt-hts", "lp_diphone": "festvox-italp16k",
    "pc_diphone": "festvox-itapc16k", "upc_ca_ona_hts": "festvox-ca-ona-hts",
    "czech_dita": "festvox-czech-dita", "czech_krb": "festvox-czech-krb",
    "czech_machac": "festvox-czech-machac", "czech_ph": "festvox-czech-ph",
    "msu_ru_nsh_clunits": "festvox-ru", "suo_fi_lj_diphone": "festvox-suopuhe-lj",
    "hy_fi_mv_diphone": "festvox-suopuhe-mv", "hindi_NSK_diphone": "festvox-hi-nsk",
    "marathi_NSK_diphone": "festvox-mr-nsk", "telugu_NSK_diphone": "festvox-te-nsk"}
# Voices whose language support festival only recommends (and so would lack
# with --no-install-recommends): their lexicon and phone set.
FESTIVAL_LANGUAGE_PACKAGES = {"hi": "festival-hi", "mr": "festival-mr", "te": "festival-te"}
REAL_PACKAGE = "alsa-utils"
# The text encodings festival's front ends for these languages read.
FESTIVAL_ENCODINGS = {"it": "iso-8859-1", "fi": "iso-8859-1", "cs": "iso-8859-2"}

# Real speech that Debian ships: alsa-utils' speaker-test announcements (one
# woman's voice); Noise.wav is pink noise, not speech.
REAL_DIRECTORY = "/usr/share/sounds/alsa"
REAL_EXCLUDED = ("Noise.wav",)

SMOKE_VOICES = ("en-us", "en-us+f4", "slt", "awb", "kal_diphone", "ked_diphone")
EXCERPTS = (("held_out_flite.wav", "awb"), ("held_out_festival.wav", "ked_diphone"))
EXCERPT_TEXT = "A new user hears speech from the very first command."
EXCERPT_SECONDS = 4.0

# Seconds of speech per character of text at tempo 1, per synthesiser: plans
# files until a voice's share of --hours is reached (measured on this corpus).
SECONDS_PER_CHARACTER = {"espeak-ng": 0.07, "flite": 0.062, "festival": 0.088}
HELD_OUT_MINUTES = 6.0


class Augmentation(NamedTuple):
    semitones: float     # pitch shift, 0 for none
    tempo: float         # 1 for none
    reverberance: float  # sox reverb's reverberance (%), 0 for none
    room_scale: float    # sox reverb's room scale (%)
    peak_dbfs: float
    snr_db: float        # inf for no noise

    def describe(self) -> str:
        parts = [f"peak {self.peak_dbfs:.1f} dBFS"]
        if self.semitones:
            parts.append(f"pitch {self.semitones:+.2f} st")
        if self.tempo != 1:
            parts.append(f"tempo {self.tempo:.3f}")
        if self.reverberance:
            parts.append(f"reverb {self.reverberance:.0f}/{self.room_scale:.0f}")
        if np.isfinite(self.snr_db):
            parts.append(f"noise {self.snr_db:.1f} dB SNR")
        return ", ".join(parts)


NO_AUGMENTATION = Augmentation(0.0, 1.0, 0.0, 0.0, float("nan"), float("inf"))


def draw_augmentation(rng: np.random.Generator) -> Augmentation:
    """About 70 % of files shifted in pitch, 60 % in tempo, 30 % reverberated,
    40 % with noise; every file's peak somewhere in -25..-3 dBFS."""
    semitones = float(rng.uniform(-4, 4)) if rng.random() < 0.7 else 0.0
    tempo = float(rng.uniform(0.85, 1.2)) if rng.random() < 0.6 else 1.0
    reverb = rng.random() < 0.3
    reverberance = float(rng.uniform(10, 50)) if reverb else 0.0
    room_scale = float(rng.uniform(10, 60)) if reverb else 0.0
    peak = float(rng.uniform(-25, -3))
    snr = float(rng.uniform(25, 40)) if rng.random() < 0.4 else float("inf")
    return Augmentation(semitones, tempo, reverberance, room_scale, peak, snr)


class Job(NamedTuple):
    path: str            # relative to the corpus directory
    voice: Voice
    text: str
    augmentation: Augmentation
    seed: Tuple[int, ...]  # of the noise


# -- synthesis ---------------------------------------------------------------

def synthesise(voice: Voice, text: str, path: str, rng: Optional[np.random.Generator]) -> None:
    """Writes `voice`'s speech of `text` to the WAV file `path` at the
    synthesiser's own rate; espeak-ng's pitch and speed vary with `rng`."""
    if voice.synthesiser == "espeak-ng":
        pitch, speed = (50, 170) if rng is None else (int(rng.integers(30, 71)),
                                                      int(rng.integers(145, 191)))
        command = ["espeak-ng", "-v", voice.name, "-p", str(pitch), "-s", str(speed),
                   "-w", path, text]
    elif voice.synthesiser == "flite":
        command = ["flite", "-voice", voice.name, "-t", text, "-o", path]
    else:
        source = path + ".txt"
        with open(source, "wb") as out:
            out.write(text.encode(FESTIVAL_ENCODINGS.get(voice.language, "utf-8")))
        command = ["text2wave", "-eval", f"(voice_{voice.name})", "-o", path, source]
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0 or not os.path.exists(path) or os.path.getsize(path) <= 44:
        raise RuntimeError(f"{voice.id} made no speech of {text!r}: "
                           f"{result.stderr.decode(errors='replace').strip()[-300:]}")


def sox_effects(augmentation: Augmentation) -> List[str]:
    effects = ["rate", "-v", str(SAMPLE_RATE)]
    if augmentation.semitones:
        effects += ["pitch", f"{100 * augmentation.semitones:.1f}"]
    if augmentation.tempo != 1:
        effects += ["tempo", "-s", f"{augmentation.tempo:.4f}"]
    if augmentation.reverberance:
        effects += ["reverb", f"{augmentation.reverberance:.1f}", "50",
                    f"{augmentation.room_scale:.1f}"]
    return effects


def render(source: str, augmentation: Augmentation, noise_seed) -> np.ndarray:
    """The synthesiser's file through sox (mono, 16 kHz, the augmentation's
    effects), scaled to its peak and with its noise: float32 samples."""
    result = subprocess.run(
        ["sox", "-G", "-D", source, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1",
         "-"] + sox_effects(augmentation), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"sox failed on {source}: {result.stderr.decode(errors='replace')}")
    samples = np.frombuffer(result.stdout, "<f4").astype(np.float64)
    peak = float(np.max(np.abs(samples), initial=0.0))
    if peak == 0:
        raise RuntimeError(f"{source}: silent")
    if np.isfinite(augmentation.peak_dbfs):
        samples *= 10 ** (augmentation.peak_dbfs / 20) / peak
    if np.isfinite(augmentation.snr_db):
        rms = float(np.sqrt(np.mean(samples ** 2)))
        noise = np.random.default_rng(noise_seed).standard_normal(samples.size)
        samples += noise * rms * 10 ** (-augmentation.snr_db / 20)
    return samples.astype(np.float32)


def write(path: str, samples: np.ndarray) -> None:
    """16-bit mono WAV at 16 kHz, through a temporary renamed into place."""
    pcm = np.round(np.clip(samples, -1.0, 32767 / 32768) * 32768.0).astype("<i2")
    temporary = path + ".tmp"
    with wave.open(temporary, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        out.writeframes(pcm.tobytes())
    os.replace(temporary, path)


def speech(voice: Voice, text: str, augmentation: Augmentation = NO_AUGMENTATION,
           seed: Optional[Tuple[int, ...]] = None) -> np.ndarray:
    """`voice` speaking `text` as a corpus file: with a seed, espeak-ng's pitch
    and speed and the noise come from it; without, the synthesiser's defaults."""
    with tempfile.TemporaryDirectory(prefix="tavrel-voice-") as tmp:
        source = os.path.join(tmp, "speech.wav")
        rng = None if seed is None else np.random.default_rng(seed + (1,))
        synthesise(voice, text, source, rng)
        return render(source, augmentation, None if seed is None else seed + (2,))


def make_one(directory: str, job: Job) -> bool:
    """Makes one corpus file unless it is already there; True if it made it."""
    path = os.path.join(directory, job.path)
    if os.path.exists(path):
        return False
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write(path, speech(job.voice, job.text, job.augmentation, job.seed))
    return True


# -- planning ----------------------------------------------------------------

def split_of(voice: Voice) -> str:
    return "held_out" if voice.held_out else "train"


def plan(voices: Sequence[Voice], hours: float, held_out_minutes: float, seed: int,
         sentences: Tuple[int, int] = (1, 5)) -> List[Job]:
    """Files for every voice, in order: training voices share `hours`, each
    held-out voice gets `held_out_minutes`; durations are estimated from the
    text's length and the tempo."""
    training = [voice for voice in voices if not voice.held_out]
    jobs = []
    for number, voice in enumerate(VOICES):
        if voice not in voices:
            continue
        target = (held_out_minutes * 60 if voice.held_out
                  else hours * 3600 / max(1, len(training)))
        planned, index = 0.0, 0
        while planned < target:
            file_seed = (seed, number, index)
            rng = np.random.default_rng(file_seed)
            count = int(rng.integers(sentences[0], sentences[1] + 1))
            text = " ".join(sentence(voice.language, rng) for _ in range(count))
            augmentation = draw_augmentation(rng)
            path = os.path.join(split_of(voice), voice.id, f"{index:05d}.wav")
            jobs.append(Job(path, voice, text, augmentation, file_seed))
            planned += (len(text) * SECONDS_PER_CHARACTER[voice.synthesiser]
                        / augmentation.tempo)
            index += 1
    return jobs


def _work(args):
    return make_one(*args)


def make(directory: str, jobs: Sequence[Job], workers: int) -> int:
    """Makes the files of `jobs` that are missing; the number made."""
    os.makedirs(directory, exist_ok=True)
    made = done = 0
    started = time.monotonic()
    with multiprocessing.Pool(workers) as pool:
        for fresh in pool.imap_unordered(_work, [(directory, job) for job in jobs]):
            made += fresh
            done += 1
            if done % 100 == 0 or done == len(jobs):
                print(f"{directory}: {done}/{len(jobs)} files ({made} made, "
                      f"{time.monotonic() - started:.0f} s)", file=sys.stderr, flush=True)
    return made


def write_text(path: str, text: str) -> None:
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(temporary, path)


def wav_seconds(path: str) -> float:
    with wave.open(path, "rb") as w:
        return w.getnframes() / w.getframerate()


def copy_real(directory: str) -> List[Dict[str, object]]:
    """The real recordings resampled into OUT/real/, with their sources."""
    if not os.path.isdir(REAL_DIRECTORY):
        return []
    os.makedirs(os.path.join(directory, "real"), exist_ok=True)
    entries = []
    for name in sorted(os.listdir(REAL_DIRECTORY)):
        if not name.endswith(".wav") or name in REAL_EXCLUDED:
            continue
        source = os.path.join(REAL_DIRECTORY, name)
        path = os.path.join("real", name)
        if not os.path.exists(os.path.join(directory, path)):
            write(os.path.join(directory, path), render(source, NO_AUGMENTATION, None))
        entries.append({"file": path, "source": source, "package": REAL_PACKAGE,
                        "seconds": round(wav_seconds(os.path.join(directory, path)), 3)})
    return entries


def describe(directory: str, jobs: Sequence[Job], real, settings) -> Dict[str, object]:
    """corpus.json's content: every voice's files and seconds as made."""
    voices: Dict[str, Dict[str, object]] = {}
    for job in jobs:
        entry = voices.setdefault(job.voice.id, {
            "id": job.voice.id, "synthesiser": job.voice.synthesiser, "voice": job.voice.name,
            "language": job.voice.language, "split": split_of(job.voice), "files": 0,
            "seconds": 0.0})
        entry["files"] += 1
        entry["seconds"] += wav_seconds(os.path.join(directory, job.path))
    splits = {}
    for split in ("train", "held_out"):
        chosen = [v for v in voices.values() if v["split"] == split]
        splits[split] = {"voices": len(chosen), "files": sum(v["files"] for v in chosen),
                         "hours": round(sum(v["seconds"] for v in chosen) / 3600, 4)}
    for entry in voices.values():
        entry["seconds"] = round(entry["seconds"], 3)
    return {"sample_rate": SAMPLE_RATE, "settings": settings, "splits": splits,
            "synthesisers": sorted({v["synthesiser"] for v in voices.values()}),
            "languages": sorted({v["language"] for v in voices.values()}),
            "voices": list(voices.values()),
            "real": {"note": "recordings of real people, for evaluation only: never train on them",
                     "files": real}}


def make_corpus(directory: str, voices: Sequence[Voice], hours: float, held_out_minutes: float,
                seed: int, workers: int, sentences: Tuple[int, int] = (1, 5)) -> Dict[str, object]:
    jobs = plan(voices, hours, held_out_minutes, seed, sentences)
    make(directory, jobs, workers)
    write_text(os.path.join(directory, "texts.tsv"), "".join(
        f"{job.path}\t{job.voice.synthesiser}\t{job.voice.name}\t{job.voice.language}\t"
        f"{job.augmentation.describe()}\t{job.text}\n" for job in jobs))
    settings = {"hours": hours, "held_out_minutes": held_out_minutes, "seed": seed,
                "sentences_per_file": list(sentences)}
    summary = describe(directory, jobs, copy_real(directory), settings)
    write_text(os.path.join(directory, "corpus.json"), json.dumps(summary, indent=1) + "\n")
    return summary


# -- checking ----------------------------------------------------------------

def check_corpus(directory: str) -> List[str]:
    """What is wrong with the corpus in `directory` (nothing: an empty list)."""
    try:
        with open(os.path.join(directory, "corpus.json"), encoding="utf-8") as listing:
            summary = json.load(listing)
    except (OSError, ValueError) as error:
        return [f"{directory}: no readable corpus.json ({error})"]
    problems = []
    listed = {(v["split"], v["id"]): v for v in summary["voices"]}
    for split in ("train", "held_out"):
        root = os.path.join(directory, split)
        present = sorted(os.listdir(root)) if os.path.isdir(root) else []
        for name in present:
            if (split, name) not in listed:
                other = "held-out" if split == "train" else "training"
                known = any(key[1] == name for key in listed)
                problems.append(f"{split}/{name}: " + (f"a {other} voice in {split}/" if known
                                                       else "not a voice of corpus.json"))
    for (split, name), voice in listed.items():
        folder = os.path.join(directory, split, name)
        files = sorted(f for f in os.listdir(folder)) if os.path.isdir(folder) else []
        if len(files) != voice["files"]:
            problems.append(f"{split}/{name}: {len(files)} files, "
                            f"corpus.json says {voice['files']}")
        seconds = 0.0
        for file in files:
            path = os.path.join(folder, file)
            try:
                with wave.open(path, "rb") as w:
                    layout = (w.getframerate(), w.getnchannels(), w.getsampwidth())
                    if layout != (SAMPLE_RATE, 1, 2):
                        problems.append(f"{path}: not 16 kHz mono 16-bit")
                    seconds += w.getnframes() / w.getframerate()
            except (OSError, wave.Error, EOFError) as error:
                problems.append(f"{path}: unreadable ({error})")
        if abs(seconds - voice["seconds"]) > 0.01:
            problems.append(f"{split}/{name}: {seconds:.2f} s, "
                            f"corpus.json says {voice['seconds']} s")
    for split, totals in summary["splits"].items():
        hours = sum(v["seconds"] for v in summary["voices"] if v["split"] == split) / 3600
        if abs(hours - totals["hours"]) > 1e-3:
            problems.append(f"{split}: {hours:.4f} h, corpus.json says {totals['hours']} h")
    return problems


def check_committed() -> List[str]:
    """Whether held_out.wav and the excerpts are what this machine makes."""
    problems = []
    first = espeak6_held_out()[0]
    made = {COMMITTED: espeak6_speech(first[4], first[1], first[2], first[3])}
    for name, voice in EXCERPTS:
        made[os.path.join(HERE, name)] = excerpt(voice)
    for path, samples in made.items():
        with wave.open(path, "rb") as w:
            stored = np.frombuffer(w.readframes(w.getnframes()), "<i2")
        expected = np.round(np.clip(samples, -1.0, 32767 / 32768) * 32768.0).astype("<i2")
        same = stored.shape == expected.shape and np.array_equal(stored, expected)
        print(f"{path}: {'matches' if same else 'DIFFERS from'} what this machine makes")
        if not same:
            problems.append(path)
    return problems


def excerpt(name: str) -> np.ndarray:
    voice = next(v for v in VOICES if v.name == name)
    return speech(voice, EXCERPT_TEXT)[:int(EXCERPT_SECONDS * SAMPLE_RATE)]


# -- the bundled voice's original corpus (espeak6) ----------------------------

ESPEAK6_VOICES = ("en-us", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp+m3", "en-us+f2")
ESPEAK6_HELD_OUT = (
    ("en-us", "A new user hears speech from the very first command."),
    ("en-gb", "Nobody expected the violin to sound so warm in the empty hall."),
    ("en-gb-scotland", "Could you bring me three apples and a jar of honey tomorrow?"),
    ("en-029", "The engineer measured every frame twice before she went home."),
    ("en-gb-x-rp+m3", "Rain fell softly on the roofs of the village all evening."),
    ("en-us+f2", "Why does the little clock in the kitchen always run late?"),
    ("en-us", "Forty seven boats waited quietly at the mouth of the river."),
    ("en-gb", "He opened the letter, smiled, and read it aloud to his sister."),
)


def espeak6_speech(text: str, voice: str, pitch: int, speed: int) -> np.ndarray:
    """espeak-ng's speech of `text`, resampled to 16 kHz by soxr, float32 in [-1, 1]."""
    import soxr

    with tempfile.TemporaryDirectory(prefix="tavrel-espeak-") as tmp:
        path = os.path.join(tmp, "out.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed),
                        "-w", path, text], check=True, stdout=subprocess.DEVNULL)
        with wave.open(path, "rb") as w:
            rate, raw = w.getframerate(), w.readframes(w.getnframes())
    samples = np.frombuffer(raw, "<i2").astype(np.float32) / 32768.0
    return soxr.resample(samples, rate, SAMPLE_RATE, quality="VHQ").astype(np.float32)


def espeak6_plan(minutes: float, seed: int):
    """(file name, voice, pitch, speed, text) of every corpus file: files of 3 to 5
    sentences, about 3.1 s a sentence, until `minutes` are planned; no held-out
    sentence among them."""
    rng = np.random.default_rng(seed)
    held = {text for _, text in ESPEAK6_HELD_OUT}
    files, seconds, index = [], 0.0, 0
    while seconds < minutes * 60:
        voice = ESPEAK6_VOICES[index % len(ESPEAK6_VOICES)]
        pitch = int(rng.integers(35, 66))
        speed = int(rng.integers(150, 191))
        count = int(rng.integers(3, 6))
        texts = []
        while len(texts) < count:
            text = english(rng)
            if text not in held:
                texts.append(text)
        files.append((f"{index:04d}_{voice.replace('+', '_')}.wav", voice, pitch, speed,
                      " ".join(texts)))
        seconds += 3.1 * count * 175 / speed
        index += 1
    return files


def espeak6_held_out():
    return [(f"held_out_{i}.wav", voice, 50, 170, text)
            for i, (voice, text) in enumerate(ESPEAK6_HELD_OUT)]


def espeak6_make(directory: str, files, jobs: int) -> None:
    os.makedirs(directory, exist_ok=True)

    def one(entry):
        name, voice, pitch, speed, text = entry
        write(os.path.join(directory, name), espeak6_speech(text, voice, pitch, speed))
        return name

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for done, _ in enumerate(pool.map(one, files), 1):
            if done % 50 == 0 or done == len(files):
                print(f"{directory}: {done}/{len(files)} files", file=sys.stderr)
    write_text(os.path.join(directory, "texts.tsv"), "".join(
        f"{name}\t{voice}\t{pitch}\t{speed}\t{text}\n"
        for name, voice, pitch, speed, text in files))


# -- installing ----------------------------------------------------------------

def packages_for(voices: Sequence[Voice], real: bool) -> List[str]:
    used = {voice.synthesiser for voice in voices} | {"espeak-ng", "sox"}
    wanted = [tool for tool in TOOLS if tool in used]
    festival = [v for v in voices if v.synthesiser == "festival"]
    wanted += [FESTIVAL_PACKAGES[v.name] for v in festival]
    wanted += sorted({FESTIVAL_LANGUAGE_PACKAGES[v.language] for v in festival
                      if v.language in FESTIVAL_LANGUAGE_PACKAGES})
    return wanted + ([REAL_PACKAGE] if real else [])


def install(packages: Sequence[str]) -> None:
    """apt-get installs those of `packages` that are missing (apt-get update
    first if the package lists are empty)."""
    def installed(package):
        query = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                               capture_output=True, text=True)
        return query.returncode == 0 and "install ok installed" in query.stdout

    missing = [package for package in packages if not installed(package)]
    if not missing:
        return
    prefix = [] if os.geteuid() == 0 else ["sudo"]
    if prefix and shutil.which("sudo") is None:
        raise SystemExit(f"needs {' '.join(missing)}: "
                         f"apt-get install {' '.join(missing)} (as root)")
    policy = subprocess.run(["apt-cache", "policy", missing[0]], capture_output=True, text=True)
    if "Candidate: (none)" in policy.stdout or "Candidate:" not in policy.stdout:
        subprocess.run(prefix + ["apt-get", "update", "-qq"], check=True)
    print(f"installing {' '.join(missing)}", file=sys.stderr)
    subprocess.run(prefix + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"]
                   + missing, check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


# -- command line ----------------------------------------------------------------

def totals(splits) -> str:
    return ", ".join(f"{name} {s['voices']} voices {s['files']} files {s['hours']:.2f} h"
                     for name, s in splits.items())


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", nargs="?", help="where to write the corpus")
    parser.add_argument("--preset", choices=("diverse", "espeak6"), default="diverse")
    parser.add_argument("--hours", type=float, default=5.0,
                        help="hours of training speech, after augmentation (default: %(default)s)")
    parser.add_argument("--held-out-minutes", type=float, default=HELD_OUT_MINUTES,
                        help="minutes of each held-out voice (default: %(default)s)")
    parser.add_argument("--minutes", type=float, default=45.0,
                        help="espeak6: minutes of training speech (default: %(default)s)")
    parser.add_argument("--held-out", action="store_true",
                        help="only the held-out voices (espeak6: its held-out sentences)")
    parser.add_argument("--smoke", action="store_true",
                        help="a few short files from each synthesiser, for tests")
    parser.add_argument("--check", action="store_true",
                        help="verify the corpus in DIRECTORY; without one, that the committed "
                             "held-out WAVs are what this machine makes")
    parser.add_argument("--excerpts", action="store_true",
                        help="write the committed held-out excerpts beside this script")
    parser.add_argument("--commit", action="store_true",
                        help=f"espeak6: write the first held-out sentence to {COMMITTED}")
    parser.add_argument("--no-install", action="store_true",
                        help="install nothing: fail if something is missing")
    parser.add_argument("--seed", type=int, default=0, help="(default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args(argv)
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")

    if args.check and args.directory:
        problems = check_corpus(args.directory)
        for problem in problems:
            print(problem)
        if not problems:
            with open(os.path.join(args.directory, "corpus.json"), encoding="utf-8") as listing:
                splits = json.load(listing)["splits"]
            print(f"{args.directory}: complete, {totals(splits)}")
        return 1 if problems else 0

    if args.preset == "espeak6" or args.commit:
        if not args.no_install:
            install(["espeak-ng"])
        first = espeak6_held_out()[0]
        if args.commit:
            made = espeak6_speech(first[4], first[1], first[2], first[3])
            write(COMMITTED, made)
            print(f"{COMMITTED}: {made.size} samples, '{first[4]}' ({first[1]})")
            return 0
        if not args.directory:
            parser.error("name the directory to write")
        files = espeak6_held_out() if args.held_out else espeak6_plan(args.minutes, args.seed)
        espeak6_make(args.directory, files, args.jobs)
        return 0

    if args.check or args.excerpts:
        voices = [v for v in VOICES if v.name in dict(EXCERPTS).values()]
    elif args.smoke:
        voices = [v for v in VOICES if v.name in SMOKE_VOICES]
    else:
        voices = [v for v in VOICES if v.held_out or not args.held_out]
    if not args.no_install:
        install(packages_for(voices, real=not (args.check or args.excerpts)))
    if args.check:
        return 1 if check_committed() else 0
    if args.excerpts:
        for name, voice in EXCERPTS:
            path = os.path.join(HERE, name)
            samples = excerpt(voice)
            write(path, samples)
            print(f"{path}: {samples.size / SAMPLE_RATE:.2f} s of {voice}, '{EXCERPT_TEXT}'")
        return 0
    if not args.directory:
        parser.error("name the directory to write")
    started = time.monotonic()
    if args.smoke:
        summary = make_corpus(args.directory, voices, hours=0.004, held_out_minutes=0.05,
                              seed=args.seed, workers=args.jobs, sentences=(1, 1))
    else:
        summary = make_corpus(args.directory, voices, args.hours, args.held_out_minutes,
                              args.seed, args.jobs)
    print(f"{args.directory}: {totals(summary['splits'])}, "
          f"{len(summary['real']['files'])} real recordings, in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
