#!/usr/bin/env python3
"""Checks the direction of every #include between the folders of src/.

The allowed dependencies are the table between the markers "include-rules:begin" and
"include-rules:end" in docs/architecture.md: one row per folder of src/, its second column the
folders it may include (besides itself). The exceptions are the table between
"include-exceptions:begin" and "include-exceptions:end": each row names folders, the headers they
may include although their rules do not allow those headers' folders, and the reason.

Usage:
  scripts/check-includes.py [--root DIR]   check the tree at DIR (the repository by default);
                                           exits 1 and names each include against the table
  scripts/check-includes.py --graph        print which folder includes which (measured)
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
CODE = re.compile(r"`([^`]+)`")


def table_rows(text, name):
    """The rows of the Markdown table between the markers of `name`, as lists of cells."""
    begin = text.find(f"<!-- {name}:begin -->")
    end = text.find(f"<!-- {name}:end -->")
    if begin < 0 or end < begin:
        raise ValueError(f"the markers of {name} are missing")
    rows = []
    for line in text[begin:end].splitlines():
        line = line.strip()
        if not line.startswith("|") or re.match(r"^\|[\s:|-]+\|$", line):
            continue
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows.append(cells)
    return rows[1:]  # without the header row


def read_rules(doc):
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    allowed = {}
    for cells in table_rows(text, "include-rules"):
        names = CODE.findall(cells[0])
        if len(names) != 1:
            raise ValueError(f"a rule row names no single folder: {cells}")
        allowed[names[0]] = set(CODE.findall(cells[1]))
    for folder, targets in allowed.items():
        for target in targets - set(allowed):
            raise ValueError(f"the rule of {folder} names {target}, which has no row")
    exceptions = set()
    for cells in table_rows(text, "include-exceptions"):
        folders = CODE.findall(cells[0])
        headers = CODE.findall(cells[1])
        if not folders or not headers or len(cells) < 3 or not cells[2]:
            raise ValueError(f"an exception row needs folders, headers and a reason: {cells}")
        for folder in folders:
            for header in headers:
                exceptions.add((folder, header))
    return allowed, exceptions


def includes(root):
    """(file, line number, including folder, included header) for every quoted include of src/."""
    src = os.path.join(root, "src")
    for directory, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(directory, name)
            folder = os.path.relpath(path, src).split(os.sep)[0]
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if match:
                        yield os.path.relpath(path, root), number, folder, match.group(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    src_folders = {e.name for e in os.scandir(os.path.join(root, "src")) if e.is_dir()}

    if args.graph:
        edges = {}
        for _, _, folder, header in includes(root):
            target = header.split("/")[0]
            if target != folder and target in src_folders:
                edges.setdefault(folder, set()).add(target)
        for folder in sorted(src_folders):
            print(f"{folder}: {' '.join(sorted(edges.get(folder, ())))}")
        return 0

    try:
        allowed, exceptions = read_rules(os.path.join(root, "docs", "architecture.md"))
    except (OSError, ValueError) as error:
        print(f"check-includes: {error}", file=sys.stderr)
        return 2
    problems = []
    for folder in sorted(src_folders - set(allowed)):
        problems.append(f"src/{folder}: no row in the include rules of docs/architecture.md")
    used = set()
    for path, number, folder, header in includes(root):
        target = header.split("/")[0]
        if "/" not in header or target == folder:
            continue
        if target not in src_folders:
            problems.append(f"{path}:{number}: includes \"{header}\", which is not under src/")
        elif target in allowed.get(folder, set()):
            continue
        elif (folder, header) in exceptions:
            used.add((folder, header))
        else:
            problems.append(f"{path}:{number}: {folder} may not include \"{header}\"")
    for folder, header in sorted(exceptions - used):
        problems.append(f"the exception {folder} -> {header} is no longer needed: remove it")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check-includes: {len(problems)} problem(s); the rules are in docs/architecture.md",
              file=sys.stderr)
        return 1
    print(f"check-includes: every include follows the rules ({len(used)} listed exceptions)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
