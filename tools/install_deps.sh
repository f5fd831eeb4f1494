#!/usr/bin/env bash
# Installs what building, testing and benchmarking need, and nothing when all of
# it is already there: Debian packages with apt-get, Python packages with pip.
set -euo pipefail

PYTHON=${PYTHON:-python3}
here=$(cd "$(dirname "$0")" && pwd)

# clang and its libFuzzer and sanitizer runtimes (14 is Debian 12's clang)
# build the C++ fuzz target.
# The C++ library reads model files with libzip, audio with libsndfile and
# libsoxr, transforms with FFTW; its command parses with CLI11.
debian_packages=(g++ make libgoogle-glog-dev libgflags-dev libgtest-dev libbenchmark-dev
                 clang libclang-rt-14-dev pkg-config libzip-dev libsndfile1-dev libsoxr-dev
                 libfftw3-dev libcli11-dev)
# The voice corpus maker's smoke test: its three synthesisers, two festival
# voices and sox (examples/voice/make_corpus.py installs the rest itself).
voice_corpus_packages=(espeak-ng flite festival festvox-kallpc16k festvox-kdlpc16k sox)
missing=()
for package in "${debian_packages[@]}" "${voice_corpus_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "installing Debian packages: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# pip does nothing (and asks no index) when every requirement is already met.
PIP_ROOT_USER_ACTION=ignore "$PYTHON" -m pip install -q --disable-pip-version-check \
  -r "$here/requirements-dev.txt"
