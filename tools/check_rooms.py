#!/usr/bin/env python3
"""Checks that each room includes only its own headers and those of the rooms it declares, and that
the benchmarks and fuzzers include no test source and none of the stand-in's private headers.

usage: check_rooms.py SOURCE_DIR ROOMS_FILE

ROOMS_FILE is what the build writes (build/rooms.txt): one room a line, "name=folder=dep,dep".
The build enforces the same through each room's include directories; this names the line."""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.M)
SOURCES = (".cpp", ".h", ".hpp", ".cc")
# Folders of the tree that only build or check, never included from.
NOT_ROOMS = {"build", "cmake", "docs", "dist", "tools"}
# The stand-in's faces: a host runs on host.h and loader.h; testing.h holds the controls only tests
# use, and the host's protocol, which offers fault injection and the verifier to outside suites.
# The driver sees the platform as a driver does, through none of them.
TEST_FACE = "platform/testing.h"
TEST_FACE_ROOMS = {"platform", "host"}
OUTSIDE_FACES = {"platform/testing.h", "platform/loader.h", "platform/host.h"}


def read_rooms(path):
    rooms = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            name, folder, deps = line.split("=")
            if not folder:
                raise SystemExit(f"check_rooms: room {name} has no folder in {path}")
            rooms[name] = (folder, [d for d in deps.split(",") if d])
    return rooms


def sources(top):
    for dirpath, _, files in os.walk(top):
        for f in sorted(files):
            if f.endswith(SOURCES):
                yield os.path.join(dirpath, f)


def includes(path, src):
    """Quoted includes, and the bracketed ones that name a file of the tree (<platform/ke.h>, not
    <linux/netfilter.h>)."""
    with open(path, errors="replace") as f:
        for m in INCLUDE.finditer(f.read()):
            if m.group(1):
                yield m.group(1)
            elif os.path.exists(os.path.join(src, m.group(2))) or m.group(2).startswith("platform/"):
                yield m.group(2)


def tree_folders(src):
    return {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)) and not d.startswith(".")}


def check_room(src, name, folder, allowed, room_of_prefix, folders, out):
    for path in sources(os.path.join(src, folder)):
        rel = os.path.relpath(path, src)
        for inc in includes(path, src):
            head = inc.split("/")[0]
            if inc == TEST_FACE and name not in TEST_FACE_ROOMS:
                out.append(f"{rel}: includes \"{inc}\", the controls only tests use")
            if name == "driver" and inc in OUTSIDE_FACES:
                out.append(f"{rel}: includes \"{inc}\", a face of the platform the driver never sees")
            if "/" not in inc or head in ("..", "."):
                if head == ".." and os.path.normpath(os.path.join(os.path.dirname(rel), inc)).split("/")[0] != folder:
                    out.append(f"{rel}: includes \"{inc}\", outside its room")
                continue
            if head in allowed:
                continue
            if head in room_of_prefix:
                out.append(f"{rel}: includes \"{inc}\" of room {room_of_prefix[head]}, which {name} does not declare")
            elif head in folders and head not in NOT_ROOMS:
                out.append(f"{rel}: includes \"{inc}\", and {head}/ is not a room of the build")


def check_outside(src, folder, private, out):
    top = os.path.join(src, folder)
    if not os.path.isdir(top):
        return
    for path in sources(top):
        rel = os.path.relpath(path, src)
        for inc in includes(path, src):
            target = os.path.normpath(os.path.join(os.path.dirname(path), inc))
            if inc.startswith("tests/") or os.path.relpath(target, src).startswith("tests/"):
                out.append(f"{rel}: includes the test source \"{inc}\"")
            elif "/" not in inc and not os.path.exists(target) and inc in private:
                out.append(f"{rel}: includes the stand-in's private header \"{inc}\"")
            elif os.path.relpath(target, src).startswith("platform/src/"):
                out.append(f"{rel}: includes the stand-in's private header \"{inc}\"")
    cml = os.path.join(top, "CMakeLists.txt")
    if os.path.exists(cml):
        with open(cml) as f:
            text = f.read()
        for bad in ("/tests/", "platform/src"):
            if bad in text:
                out.append(f"{folder}/CMakeLists.txt: names {bad.strip('/')}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    src, rooms_file = sys.argv[1], sys.argv[2]
    rooms = read_rooms(rooms_file)
    room_of_prefix = {os.path.basename(folder): name for name, (folder, _) in rooms.items()}
    folders = tree_folders(src)
    out = []
    for name, (folder, deps) in sorted(rooms.items()):
        allowed = {os.path.basename(folder)}
        for d in deps:
            if d not in rooms:
                out.append(f"room {name} declares {d}, which is not a room")
            else:
                allowed.add(os.path.basename(rooms[d][0]))
        check_room(src, name, folder, allowed, room_of_prefix, folders, out)
    private = set(os.listdir(os.path.join(src, "platform", "src")))
    for folder in ("bench", "fuzz"):
        check_outside(src, folder, private, out)
    for line in out:
        print(line)
    if out:
        print(f"{len(out)} include(s) across rooms not declared", file=sys.stderr)
        return 1
    print(f"{len(rooms)} rooms include only what they declare")
    return 0


if __name__ == "__main__":
    sys.exit(main())
