#!/usr/bin/env bash
# Prints the Python interpreter that building, testing and the demo use, and
# makes it first when it does not exist yet.
#
# PYTHON, when set, names an interpreter that is used as it is, unless it is
# a system interpreter that refuses pip installs (Debian's /usr/bin/python3):
# then, as when PYTHON is unset, a project-local virtual environment VENV
# (default .venv) is made from it (default python3) and its interpreter is
# printed. Messages go to standard error, so the one line on standard output
# is the interpreter's path.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
requested=${PYTHON:-}
base=${requested:-python3}
venv=${VENV:-.venv}
case "$venv" in /*) ;; *) venv="$top/$venv" ;; esac

externally_managed() {
  "$1" - <<'EOF'
import os, sys, sysconfig
in_venv = sys.prefix != sys.base_prefix
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(0 if not in_venv and os.path.exists(marker) else 1)
EOF
}

if ! command -v "$base" >/dev/null 2>&1; then
  echo "python_env: no interpreter '$base' (set PYTHON to one)" >&2
  exit 1
fi
if [ -n "$requested" ] && ! externally_managed "$requested"; then
  echo "$requested"
  exit 0
fi
if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c 'import sys' 2>/dev/null; then
  echo "$venv/bin/python"
  exit 0
fi

echo "python_env: making the virtual environment $venv from $(command -v "$base")" >&2
rm -rf "$venv"
if ! "$base" -m venv "$venv" >/dev/null 2>&1; then
  # Debian ships venv's pip bootstrap as a package of its own.
  version=$("$base" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  echo "python_env: installing python${version}-venv" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "python${version}-venv" >&2
  rm -rf "$venv"
  "$base" -m venv "$venv" >&2
fi
echo "$venv/bin/python"
