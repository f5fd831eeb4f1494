#!/usr/bin/env bash
# Draws the README's picture: the log-mel spectrograms of a sentence spoken by
# espeak-ng and of its copy synthesis by MODEL.npz (a model with a front end).
#
#   examples/readme_picture.sh MODEL.npz [OUT.png]     (default docs/resynth.png)
#
# Needs espeak-ng (Debian: apt-get install espeak-ng) and an interpreter
# (PYTHON, default python3; .venv/bin/python after make install) with tavrel
# and its extras [audio] (or [train]) and [plot].
set -euo pipefail
model=${1:?usage: examples/readme_picture.sh MODEL.npz [OUT.png]}
out=${2:-docs/resynth.png}
python=${PYTHON:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
espeak-ng -v en -w "$work/speech.wav" \
  "Copy synthesis turns the features of speech back into speech, one sample at a time."
"$python" -m tavrel resynth "$model" "$work/speech.wav" -o "$work/copy.wav" --plot "$out"
