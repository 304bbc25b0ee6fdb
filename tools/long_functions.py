#!/usr/bin/env python3
"""Lists the functions over a length outside tests, longest first, and fails when there is one.

usage: long_functions.py SOURCE_DIR [--max LINES] [--warn]

A function's length runs from the line of its name to its closing brace, as Universal Ctags reads
them. --warn reports without failing. Tests, and what the build generates, are left out."""

import argparse
import os
import shutil
import subprocess
import sys

SKIP = ("tests", "build", ".git")


def ctags():
    for name in ("ctags-universal", "universal-ctags", "ctags"):
        path = shutil.which(name)
        if path:
            out = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
            if "Universal Ctags" in out:
                return path
    return None


def functions(src, tool):
    folders = [d for d in sorted(os.listdir(src))
               if os.path.isdir(os.path.join(src, d)) and not d.startswith(".") and not d.startswith(SKIP)]
    cmd = [tool, "-x", "-R", "--languages=C++", "--map-C++=+.h", "--kinds-C++=f", "--fields=+ne",
           "--_xformat=%n %{end} %F %N"] + folders
    out = subprocess.run(cmd, cwd=src, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split(" ", 3)
        if len(parts) != 4 or not parts[1].isdigit():
            continue
        start, end, path, name = int(parts[0]), int(parts[1]), parts[2], parts[3]
        yield end - start + 1, path, start, name


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("src")
    ap.add_argument("--max", type=int, default=100)
    ap.add_argument("--warn", action="store_true", help="report without failing")
    args = ap.parse_args()
    tool = ctags()
    if tool is None:
        print("long_functions: needs Universal Ctags (Debian: universal-ctags)", file=sys.stderr)
        return 2
    long = sorted((f for f in functions(args.src, tool) if f[0] > args.max), reverse=True)
    for length, path, start, name in long:
        print(f"{path}:{start}: {name} is {length} lines")
    if not long:
        print(f"no function over {args.max} lines outside tests")
        return 0
    print(f"{len(long)} function(s) over {args.max} lines", file=sys.stderr)
    return 0 if args.warn else 1


if __name__ == "__main__":
    sys.exit(main())
