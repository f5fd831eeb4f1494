#!/usr/bin/env python3
"""Synthesises the bundled voice's training corpus and its held-out sentences
with Debian's espeak-ng (its own voices, no mbrola), at 16 kHz.

    python examples/voice/make_corpus.py build/voice/corpus            # the training corpus
    python examples/voice/make_corpus.py --held-out build/voice/held_out  # the 8 held-out sentences
    python examples/voice/make_corpus.py --check                       # the committed held-out WAV

Everything is deterministic: the sentences come from the word lists and
templates below through a seeded generator, and each file's voice, pitch and
speed from its index. The training corpus is `--minutes` of speech (default
45) in files of a few sentences each. The held-out sentences are written by
hand and checked to be absent from the corpus; the first of them, in the
en-us voice, is `held_out.wav` beside this script (made with `--commit`).

Needs espeak-ng (apt-get install espeak-ng) and NumPy plus soxr (resampling
espeak-ng's 22,050 Hz to 16 kHz); only retraining runs this script.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

SAMPLE_RATE = 16000
HERE = os.path.dirname(os.path.abspath(__file__))
COMMITTED = os.path.join(HERE, "held_out.wav")

# espeak-ng's own English voices, with a variant (+name) for two of them.
VOICES = ("en-us", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp+m3", "en-us+f2")

HELD_OUT = (
    ("en-us", "A new user hears speech from the very first command."),
    ("en-gb", "Nobody expected the violin to sound so warm in the empty hall."),
    ("en-gb-scotland", "Could you bring me three apples and a jar of honey tomorrow?"),
    ("en-029", "The engineer measured every frame twice before she went home."),
    ("en-gb-x-rp+m3", "Rain fell softly on the roofs of the village all evening."),
    ("en-us+f2", "Why does the little clock in the kitchen always run late?"),
    ("en-us", "Forty seven boats waited quietly at the mouth of the river."),
    ("en-gb", "He opened the letter, smiled, and read it aloud to his sister."),
)

NAMES = ("Anna", "Peter", "Maria", "John", "Lucy", "Thomas", "Oliver", "Emma", "David",
         "Sophie", "Henry", "Grace", "Samuel", "Ruth", "Victor", "Nora", "Martin", "Alice")
NOUNS = ("garden", "window", "river", "station", "teacher", "basket", "mountain", "letter",
         "doctor", "market", "engine", "island", "forest", "bicycle", "kitchen", "painting",
         "village", "library", "sailor", "bridge", "candle", "horse", "meadow", "castle",
         "piano", "farmer", "ocean", "pocket", "shadow", "winter", "summer", "morning",
         "question", "answer", "number", "machine", "signal", "mirror", "carpet", "harbour")
ADJECTIVES = ("old", "quiet", "bright", "heavy", "small", "yellow", "broken", "gentle",
              "famous", "narrow", "empty", "golden", "curious", "distant", "silver", "warm",
              "cold", "strange", "careful", "simple", "green", "tired", "noisy", "lovely")
VERBS_PAST = ("found", "painted", "carried", "opened", "watched", "followed", "repaired",
              "visited", "remembered", "described", "crossed", "cleaned", "borrowed",
              "noticed", "measured", "covered", "built", "sold", "lost", "heard")
VERBS = ("find", "paint", "carry", "open", "watch", "follow", "repair", "visit", "remember",
         "describe", "cross", "clean", "borrow", "notice", "measure", "build", "sell", "hear")
ADVERBS = ("slowly", "quickly", "carefully", "suddenly", "quietly", "happily", "rarely",
           "always", "never", "often", "early", "late")
PLACES = ("near the river", "behind the station", "in the old castle", "at the market",
          "under the bridge", "across the meadow", "on the island", "by the harbour",
          "in the kitchen", "above the village", "inside the library", "beyond the forest")
TIMES = ("yesterday", "last winter", "every morning", "on Sunday", "in the evening",
         "after lunch", "before dawn", "this summer", "at midnight", "next week")
NUMBERS = ("two", "three", "four", "five", "seven", "nine", "twelve", "twenty", "thirty one",
           "forty", "a hundred", "six hundred")
TEMPLATES = (
    "{name} {verb_past} the {adj} {noun} {place}.",
    "The {adj} {noun} was {adverb} {verb_past} {time}.",
    "Did {name} {verb} the {noun} {time}?",
    "{time_cap}, {name} and {name2} {verb_past} {number} {noun}s {place}.",
    "We will {verb} the {adj} {noun} {time}, if the weather stays {adj2}.",
    "Why did the {noun} look so {adj} {place}?",
    "{name} said that the {noun} is {adj}, but the {noun2} is {adj2}.",
    "There were {number} {adj} {noun}s {place} {time}.",
    "Please {verb} the {noun} {adverb}, and then {verb2} the {noun2}.",
    "How many {noun}s did {name} {verb} {place}?",
    "The {noun} and the {noun2} {adverb} {verb_past} each other.",
    "{name}, have you ever {verb_past} a {adj} {noun}?",
    "It is {adj} to {verb} a {noun} {place} {time}.",
    "Oh, the {adj} {noun}! {name} {verb_past} it {time}.",
)


def sentence(rng: np.random.Generator) -> str:
    pick = lambda words: words[int(rng.integers(len(words)))]  # noqa: E731
    time = pick(TIMES)
    text = pick(TEMPLATES).format(
        name=pick(NAMES), name2=pick(NAMES), noun=pick(NOUNS), noun2=pick(NOUNS),
        adj=pick(ADJECTIVES), adj2=pick(ADJECTIVES), verb=pick(VERBS), verb2=pick(VERBS),
        verb_past=pick(VERBS_PAST), adverb=pick(ADVERBS), place=pick(PLACES), time=time,
        time_cap=time[0].upper() + time[1:], number=pick(NUMBERS))
    return text[0].upper() + text[1:]


def speak(text: str, voice: str, pitch: int, speed: int) -> np.ndarray:
    """espeak-ng's speech of `text`, resampled to 16 kHz, float32 in [-1, 1]."""
    import soxr

    with tempfile.TemporaryDirectory(prefix="tavrel-espeak-") as tmp:
        path = os.path.join(tmp, "out.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed),
                        "-w", path, text], check=True, stdout=subprocess.DEVNULL)
        with wave.open(path, "rb") as w:
            rate, raw = w.getframerate(), w.readframes(w.getnframes())
    samples = np.frombuffer(raw, "<i2").astype(np.float32) / 32768.0
    return soxr.resample(samples, rate, SAMPLE_RATE, quality="VHQ").astype(np.float32)


def write(path: str, samples: np.ndarray) -> None:
    pcm = np.round(np.clip(samples, -1.0, 32767 / 32768) * 32768.0).astype("<i2")
    temporary = path + ".tmp"
    with wave.open(temporary, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        out.writeframes(pcm.tobytes())
    os.replace(temporary, path)


def corpus_plan(minutes: float, seed: int):
    """(file name, voice, pitch, speed, text) of every corpus file: files of 3 to 5
    sentences, about 3.1 s a sentence, until `minutes` are planned; no held-out
    sentence among them."""
    rng = np.random.default_rng(seed)
    held = {text for _, text in HELD_OUT}
    plan, seconds, index = [], 0.0, 0
    while seconds < minutes * 60:
        voice = VOICES[index % len(VOICES)]
        pitch = int(rng.integers(35, 66))
        speed = int(rng.integers(150, 191))
        count = int(rng.integers(3, 6))
        texts = []
        while len(texts) < count:
            text = sentence(rng)
            if text not in held:
                texts.append(text)
        plan.append((f"{index:04d}_{voice.replace('+', '_')}.wav", voice, pitch, speed,
                     " ".join(texts)))
        seconds += 3.1 * count * 175 / speed
        index += 1
    return plan


def make(directory: str, plan, jobs: int) -> None:
    os.makedirs(directory, exist_ok=True)

    def one(entry):
        name, voice, pitch, speed, text = entry
        write(os.path.join(directory, name), speak(text, voice, pitch, speed))
        return name

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for done, _ in enumerate(pool.map(one, plan), 1):
            if done % 50 == 0 or done == len(plan):
                print(f"{directory}: {done}/{len(plan)} files", file=sys.stderr)
    with open(os.path.join(directory, "texts.tsv"), "w") as listing:
        for name, voice, pitch, speed, text in plan:
            listing.write(f"{name}\t{voice}\t{pitch}\t{speed}\t{text}\n")


def held_out_plan():
    return [(f"held_out_{i}.wav", voice, 50, 170, text)
            for i, (voice, text) in enumerate(HELD_OUT)]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", nargs="?", help="where to write the WAV files")
    parser.add_argument("--held-out", action="store_true",
                        help="write the held-out sentences instead of the training corpus")
    parser.add_argument("--commit", action="store_true",
                        help=f"write the first held-out sentence to {COMMITTED}")
    parser.add_argument("--check", action="store_true",
                        help="check that the committed held-out sentence is what this script makes")
    parser.add_argument("--minutes", type=float, default=45.0,
                        help="minutes of training speech (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=0, help="sentence seed (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args(argv)
    if shutil.which("espeak-ng") is None:
        parser.error("needs espeak-ng: apt-get install espeak-ng")
    first = held_out_plan()[0]
    if args.commit or args.check:
        made = speak(first[4], first[1], first[2], first[3])
        if args.commit:
            write(COMMITTED, made)
            print(f"{COMMITTED}: {made.size} samples, '{first[4]}' ({first[1]})")
            return 0
        with wave.open(COMMITTED, "rb") as w:
            stored = np.frombuffer(w.readframes(w.getnframes()), "<i2")
        expected = np.round(np.clip(made, -1.0, 32767 / 32768) * 32768.0).astype("<i2")
        same = stored.shape == expected.shape and np.array_equal(stored, expected)
        print(f"{COMMITTED}: {'matches' if same else 'DIFFERS from'} what espeak-ng makes here")
        return 0 if same else 1
    if not args.directory:
        parser.error("name the directory to write")
    plan = held_out_plan() if args.held_out else corpus_plan(args.minutes, args.seed)
    make(args.directory, plan, args.jobs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
