#!/usr/bin/env python3
"""Fails when a source of a layer includes a header of a layer it does not link.

Usage: check-layers.py <layers.txt> <source root>
layers.txt has one line per layer: "<target>|<folder;folder...>|<linked;libraries...>",
written by cmake/QuenlarLayers.cmake. Only quoted includes of the project
("dir/..." or "engine/dir/...") are checked; a folder that is no layer's is
above every layer (programs, tests, benchmarks) and may not be included by one.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    layers_file, root = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    folders, links = {}, {}
    for line in layers_file.read_text().splitlines():
        if not line.strip():
            continue
        target, dirs, linked = line.split("|")
        folders[target] = [d for d in dirs.split(";") if d]
        links[target] = [l for l in linked.split(";") if l]

    def reach(target, seen):
        for lib in links.get(target, []):
            if lib in folders and lib not in seen:
                seen.add(lib)
                reach(lib, seen)
        return seen

    owner = {d: t for t, ds in folders.items() for d in ds}
    faults = []
    for target, dirs in folders.items():
        allowed = {d for lib in reach(target, {target}) for d in folders[lib]}
        for d in dirs:
            for path in sorted((root / d).glob("*")):
                if path.suffix not in (".h", ".cpp", ".hpp"):
                    continue
                for included in INCLUDE.findall(path.read_text(errors="replace")):
                    folder = str(pathlib.PurePosixPath(included).parent)
                    if not (root / included).exists() or folder in allowed:
                        continue
                    where = owner.get(folder, "no layer (a program or a test)")
                    faults.append(f"{path.relative_to(root)}: includes \"{included}\" of {where}, "
                                  f"which {target} does not link")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
