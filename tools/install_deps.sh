#!/usr/bin/env bash
# Installs what the demo needs (install_deps.sh demo), or what building,
# testing and benchmarking need (install_deps.sh, or install_deps.sh dev), and
# nothing when all of it is already there: Debian packages with apt-get,
# Python packages with pip.
set -euo pipefail

PYTHON=${PYTHON:-python3}
here=$(cd "$(dirname "$0")" && pwd)
level=${1:-dev}

# Building the extension.
debian_packages=(g++ make libgoogle-glog-dev libgflags-dev)
requirements="$here/requirements-demo.txt"
case "$level" in
  demo) ;;
  dev)
    # The C++ tests and benchmarks; clang and its libFuzzer and sanitizer
    # runtimes (14 is Debian 12's clang) build the C++ fuzz target.
    debian_packages+=(libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)
    # The C++ library reads model files with libzip, audio with libsndfile and
    # libsoxr, transforms with FFTW; its command parses with CLI11.
    debian_packages+=(pkg-config libzip-dev libsndfile1-dev libsoxr-dev libfftw3-dev
                      libcli11-dev)
    # The voice corpus maker's smoke test: its three synthesisers, two festival
    # voices and sox (examples/voice/make_corpus.py installs the rest itself).
    debian_packages+=(espeak-ng flite festival festvox-kallpc16k festvox-kdlpc16k sox)
    requirements="$here/requirements-dev.txt" ;;
  *) echo "install_deps.sh: the level is demo or dev, not '$level'" >&2; exit 2 ;;
esac
missing=()
for package in "${debian_packages[@]}"; do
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

# pip is run only when a requirement is not met (its own check of that takes seconds).
if ! "$PYTHON" "$here/requirements_met.py" "$requirements" 2>/dev/null; then
  PIP_ROOT_USER_ACTION=ignore "$PYTHON" -m pip install -q --disable-pip-version-check \
    -r "$requirements"
fi
