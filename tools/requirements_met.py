"""Exits with status 0 when every requirement of the given requirement files
(and of those they include with -r) is installed in this interpreter, in a
version the requirement allows; 1 otherwise, naming the first one that is
not. It asks no package index, so it takes a fraction of a second where
pip's own check takes several."""

import importlib.metadata
import os
import sys

from pip._vendor.packaging.requirements import Requirement


def requirements(path):
    with open(path) as file:
        for line in file:
            line = line.split("#", 1)[0].strip()
            if line.startswith("-r"):
                yield from requirements(os.path.join(os.path.dirname(path), line[2:].strip()))
            elif line:
                yield Requirement(line)


def main(paths):
    for path in paths:
        for requirement in requirements(path):
            try:
                version = importlib.metadata.version(requirement.name)
            except importlib.metadata.PackageNotFoundError:
                print(f"{requirement.name}: not installed", file=sys.stderr)
                return 1
            if not requirement.specifier.contains(version, prereleases=True):
                print(f"{requirement.name}: {version} installed, {requirement} wanted",
                      file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
