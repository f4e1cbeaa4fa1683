#!/usr/bin/env python3
"""Writes the input of the offline-layout fuzz target (fuzz/offline_layout_fuzz.cpp)
that builds the tree of FOLDER: its "config.toml" as the settings file, then
its folders, files and links breadth first, as many as the target reads.

The target names entries from a fixed list (kNames, read from its source so
the two cannot drift apart); a name of the tree that is not on the list takes
a free plain name of the list instead. A link's target is kept when it is on
the list; an absolute target is made the target's "outside" folder's entry of
the same name. Files keep their first bytes.

Usage: fuzz/offline_layout_seed.py FOLDER OUT
"""
import os
import re
import sys
from collections import deque
from pathlib import Path

MAX_ENTRIES = 24
MAX_SETTINGS = 200
MAX_FILE = 16


def target_names():
    source = (Path(__file__).parent / "offline_layout_fuzz.cpp").read_text()
    block = re.search(r"kNames = \{(.*?)\};", source, re.S)
    if not block:
        sys.exit("offline_layout_seed.py: no kNames list in offline_layout_fuzz.cpp")
    return [bytes(m, "utf-8").decode("unicode_escape") for m in re.findall(r'"((?:[^"\\]|\\.)*)"', block.group(1))]


def filename(name):
    """What std::filesystem::path(name).filename() gives."""
    return "" if name.endswith("/") else name.rsplit("/", 1)[-1]


def encode(root, names):
    usable = [i for i, n in enumerate(names) if filename(n) not in ("", ".", "..")]
    exact = {n: i for i, n in enumerate(names) if i in usable and filename(n) == n}
    spare = [i for i in usable if names[i] not in ("v5.4", "v6.0", "components", "config.toml", "dist", "vesk-tarvik")]
    by_filename = {}
    for i in usable:
        by_filename.setdefault(filename(names[i]), i)

    out = bytearray()
    settings = root / "config.toml"
    text = settings.read_bytes()[:MAX_SETTINGS] if settings.is_file() and not settings.is_symlink() else b""
    out.append(len(text))
    out += text

    folders = 2  # the unpacked folder and its "components", made before any entry
    taken = {0: {"config.toml", "components"}, 1: set()}
    queue = deque([(root, 0)])
    entries = 0
    while queue and entries < MAX_ENTRIES:
        folder, index = queue.popleft()
        for child in sorted(folder.iterdir(), key=lambda p: p.name):
            if entries >= MAX_ENTRIES:
                break
            if index == 0 and child.name == "config.toml":
                continue
            if index == 0 and child.name == "components" and child.is_dir() and not child.is_symlink():
                queue.append((child, 1))
                continue
            name = exact.get(child.name)
            if name is None or filename(names[name]) in taken[index]:
                name = next((i for i in spare if filename(names[i]) not in taken[index]), None)
                if name is None:
                    continue
            taken[index].add(filename(names[name]))
            entries += 1
            if child.is_symlink():
                link = os.readlink(child)
                if link in exact or link in names:
                    out += bytes([2, index, name, names.index(link), 1])
                elif os.path.isabs(link) and os.path.basename(link) in by_filename:
                    out += bytes([2, index, name, by_filename[os.path.basename(link)], 0])
                else:
                    out += bytes([2, index, name, spare[0], 1])
            elif child.is_dir():
                out += bytes([0, index, name])
                taken[folders] = set()
                queue.append((child, folders))
                folders += 1
            else:
                data = child.read_bytes()[:MAX_FILE]
                out += bytes([1, index, name, len(data)]) + data
    if folders > 255:
        sys.exit("offline_layout_seed.py: too many folders")
    return bytes(out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    Path(sys.argv[2]).write_bytes(encode(Path(sys.argv[1]), target_names()))


if __name__ == "__main__":
    main()
