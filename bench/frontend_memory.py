"""Peak memory of `tavrel features` and `tavrel resynth` against the length of
the audio.

    python bench/frontend_memory.py --minutes 10 60
    python bench/frontend_memory.py --minutes 10 60 --rate 44100 --source OLD/python

makes speech of each length (the bundled held-out sentence again and again,
at --rate, 16-bit WAV, written a block at a time), runs each command on it
with the bundled voice in a process of its own and prints one line per run:
the peak resident set size (VmHWM), wall time and what the run made.
Generation takes longer than the audio lasts, so resynth is stopped with
SIGINT after --resynth-seconds: its line then gives the peak up to that moment,
when every feature a whole-file front end makes already exists and a streaming
one is in its steady state. --source runs the package from another source
tree (say `git archive REV python | tar -x -C OLD`) with this interpreter's
extension, to compare revisions.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
from typing import List, Optional, Tuple

import numpy as np
import soundfile

HERE = os.path.dirname(os.path.abspath(__file__))
VOICE = os.path.join(HERE, os.pardir, "examples", "voice", "voice.npz")
SPEECH = os.path.join(HERE, os.pardir, "examples", "voice", "held_out.wav")


def write_speech(path: str, minutes: float, rate: int) -> None:
    """`minutes` of the held-out sentence over and over, at `rate` Hz."""
    sentence, source_rate = soundfile.read(SPEECH, dtype="float32")
    if source_rate != rate:
        import soxr

        sentence = soxr.resample(sentence, source_rate, rate, quality="HQ")
    left = int(minutes * 60 * rate)
    with soundfile.SoundFile(path, "w", rate, 1, "PCM_16") as out:
        while left > 0:
            piece = sentence[:left]
            out.write(piece)
            left -= piece.size


def peak_kib(pid: int) -> Optional[int]:
    """The peak resident set size of a running process so far (VmHWM), in KiB."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run(argv: List[str], env: dict, limit: Optional[float]) -> Tuple[int, float, str]:
    """Peak RSS in KiB, wall seconds and how it ended, of one command."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    peak = 0
    stopped = False
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:  # ru_maxrss: the peak of the whole run, in KiB
            peak = max(peak, usage.ru_maxrss)
            child.returncode = os.waitstatus_to_exitcode(status)
            break
        peak = max(peak, peak_kib(child.pid) or 0)
        if limit is not None and not stopped and time.perf_counter() - start > limit:
            child.send_signal(signal.SIGINT)
            stopped = True
        time.sleep(0.05)
    wall = time.perf_counter() - start
    out, err = child.stdout.read(), child.stderr.read()
    if stopped:
        how = f"stopped after {limit:g} s"
    elif child.returncode == 0:
        how = out.strip().splitlines()[-1] if out.strip() else "done"
    else:
        how = f"failed ({child.returncode}): {err.strip().splitlines()[-1] if err.strip() else ''}"
    return peak, wall, how


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, nargs="+", default=[10.0, 60.0])
    parser.add_argument("--rate", type=int, default=16000, help="the audio's sample rate")
    parser.add_argument("--commands", nargs="+", default=["features", "resynth"],
                        choices=["features", "resynth"])
    parser.add_argument("--resynth-seconds", type=float, default=60.0,
                        help="stop resynth after this many seconds (default: %(default)s)")
    parser.add_argument("--source", help="run the tavrel package of this source directory")
    args = parser.parse_args()
    env = dict(os.environ)
    if args.source:
        env["PYTHONPATH"] = os.path.abspath(args.source) + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory(prefix="tavrel-frontend-memory-") as tmp:
        for minutes in args.minutes:
            wav = os.path.join(tmp, f"{minutes:g}min.wav")
            write_speech(wav, minutes, args.rate)
            for command in args.commands:
                output = os.path.join(tmp, "out.npy" if command == "features" else "out.wav")
                argv = [sys.executable, "-m", "tavrel", command, VOICE, wav, "-o", output]
                if command == "resynth":
                    argv += ["--voiced-temperature", "0.7"]
                limit = args.resynth_seconds if command == "resynth" else None
                peak, wall, how = run(argv, env, limit)
                print(f"{command:<8} {minutes:>5g} min at {args.rate} Hz: peak RSS "
                      f"{peak / 1024:8.1f} MiB, {wall:7.1f} s wall; {how}", flush=True)
                if os.path.exists(output):
                    os.unlink(output)
            os.unlink(wav)


if __name__ == "__main__":
    main()
