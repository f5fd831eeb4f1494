"""Whether this interpreter holds tavrel built from these very sources, so
that `make install` can skip pip (which takes tens of seconds to find that
nothing changed).

    install_stamp.py check STAMP   exit status 0 when STAMP holds the key of the
                                   sources and this interpreter, and both
                                   tavrel and its extension import here
    install_stamp.py write STAMP   records that key in STAMP (after installing)

The key is a SHA-256 of this interpreter's path and of every file that goes
into the package: the Python sources, the extension's, the build files."""

import hashlib
import os
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ("python", "tavrel_mod", "sparse_matmul", "CMakeLists.txt", "pyproject.toml")


def files():
    for source in SOURCES:
        path = os.path.join(TOP, source)
        if os.path.isfile(path):
            yield source
        for root, dirs, names in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for name in sorted(names):
                yield os.path.relpath(os.path.join(root, name), TOP)


def key():
    digest = hashlib.sha256(f"{sys.executable}\0{sys.prefix}\0".encode())
    for name in files():
        with open(os.path.join(TOP, name), "rb") as file:
            digest.update(f"{name}\0".encode() + hashlib.sha256(file.read()).digest())
    return digest.hexdigest()


def installed():
    """Whether tavrel and its extension import in this interpreter, from
    outside the source tree."""
    return subprocess.run([sys.executable, "-c", "import tavrel, tavrel_mod"], cwd="/",
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def main(command, stamp):
    if command == "check":
        try:
            with open(stamp) as file:
                recorded = file.read().strip()
        except OSError:
            return 1
        return 0 if recorded == key() and installed() else 1
    os.makedirs(os.path.dirname(os.path.abspath(stamp)), exist_ok=True)
    with open(stamp + ".tmp", "w") as file:
        file.write(key() + "\n")
    os.replace(stamp + ".tmp", stamp)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("check", "write"):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
