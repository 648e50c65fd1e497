#!/usr/bin/env python3
"""Checks that a compile_commands.json names every source file of the libraries, tests, tools,
benchmarks and fuzz targets itself (not batched "unity" files), and that no entry needs a
precompiled header, so that an editor or clang-tidy finds the flags of each file it opens in a
tree that was only configured (`make compile-commands`).

Usage: scripts/check-compile-commands.py BUILD/compile_commands.json
"""
import json
import os
import sys


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = sys.argv[1]
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, ValueError) as error:
        print(f"{path}: cannot be read: {error}", file=sys.stderr)
        return 1
    listed = set()
    precompiled = set()
    for entry in entries:
        source = os.path.normpath(os.path.join(entry.get("directory", ""), entry["file"]))
        listed.add(source)
        command = entry.get("command", " ".join(entry.get("arguments", [])))
        if "cmake_pch" in command:
            precompiled.add(source)
    batched = sorted(f for f in listed if os.path.basename(f).startswith("unity_") or "/Unity/" in f)
    missing = []
    for folder in ("src", "tests", "tools", "bench", "fuzz"):
        for root, _, files in os.walk(os.path.join(top, folder)):
            for name in files:
                source = os.path.normpath(os.path.join(root, name))
                if name.endswith(".cpp") and source not in listed:
                    missing.append(os.path.relpath(source, top))
    for source in sorted(missing):
        print(f"{path}: {source} is not listed", file=sys.stderr)
    for source in batched:
        print(f"{path}: lists the batch {source}", file=sys.stderr)
    for source in sorted(precompiled):
        print(f"{path}: {source} needs a precompiled header", file=sys.stderr)
    if missing or batched or precompiled:
        print("configure the tree with -DQUORVEL_UNITY=OFF -DQUORVEL_UNITY_TESTS=OFF "
              "-DQUORVEL_PCH=OFF -DQUORVEL_FUZZ=ON (make compile-commands)", file=sys.stderr)
        return 1
    print(f"{path}: every source file listed ({len(listed)} entries)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
