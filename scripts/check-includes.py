#!/usr/bin/env python3
"""Checks the direction of every #include between the folders of src/.

The allowed dependencies are the table between the markers "include-rules:begin" and
"include-rules:end" in docs/architecture.md: one row per folder of src/, its second column the
folders it may include (besides itself), its third column why. Every folder named must be a
folder of src/ with a row of its own. There is no list of exceptions: an include that the rows do
not allow fails, whatever the reason.

Inside src/platform the same holds one level down: the table between "platform-rules:begin" and
"platform-rules:end" has one row per service folder of src/platform (`platform/clock`, ...), the
services it may include besides itself, and why. A framework folder whose row names `platform`
may include every service but the device simulator (`platform/simulator`): the framework runs over
the OS services alone, and only hosts and tests drive the simulator.

Usage:
  scripts/check-includes.py [--root DIR]   check the tree at DIR (the repository by default);
                                           exits 1 and names each include against the table
  scripts/check-includes.py --graph        print which folder includes which (measured), for the
                                           folders of src/ and for the services of src/platform,
                                           and last the pairs of folders that include each other
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
CODE = re.compile(r"`([^`]+)`")
RULES = "include-rules"
PLATFORM_RULES = "platform-rules"
SIMULATOR = "platform/simulator"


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


def read_table(doc, marker, known, rule, unit, where):
    """The rows of one rules table: each names one `unit` of `known` and what it may include."""
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    allowed = {}
    for cells in table_rows(text, marker):
        names = CODE.findall(cells[0])
        if len(names) != 1 or len(cells) < 2:
            raise ValueError(f"a {rule} row names no single {unit}: {cells}")
        if names[0] in allowed:
            raise ValueError(f"{names[0]} has two rows")
        allowed[names[0]] = set(CODE.findall(cells[1]))
    for name, targets in allowed.items():
        if name not in known:
            raise ValueError(f"the {rule}s name {name}, which is no folder of {where}")
        for target in sorted(targets - set(allowed)):
            raise ValueError(f"the {rule} of {name} names {target}, which has no row")
    return allowed


def read_rules(doc, src_folders):
    return read_table(doc, RULES, src_folders, "rule", "folder", "src/")


def read_platform_rules(doc, services):
    return read_table(doc, PLATFORM_RULES, services, "platform rule", "service", "src/platform/")


def platform_services(root):
    platform_dir = os.path.join(root, "src", "platform")
    if not os.path.isdir(platform_dir):
        return set()
    return {"platform/" + e.name for e in os.scandir(platform_dir) if e.is_dir()}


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


def platform_service(path):
    """The service folder of a path under src/platform ("platform/location"), or None."""
    parts = path.replace(os.sep, "/").split("/")
    if "platform" in parts:
        at = parts.index("platform")
        if len(parts) > at + 2:
            return "platform/" + parts[at + 1]
    return None


def graph(root, src_folders):
    edges = {}
    services = {}
    for path, _, folder, header in includes(root):
        target = header.split("/")[0]
        if target != folder and target in src_folders:
            edges.setdefault(folder, set()).add(target)
        service = platform_service(path)
        target_service = platform_service("src/" + header)
        if service and target_service and service != target_service:
            services.setdefault(service, set()).add(target_service)
    lines = [f"{folder}: {' '.join(sorted(edges.get(folder, ())))}" for folder in sorted(src_folders)]
    platform_dir = os.path.join(root, "src", "platform")
    if os.path.isdir(platform_dir):
        for entry in sorted(e.name for e in os.scandir(platform_dir) if e.is_dir()):
            service = "platform/" + entry
            lines.append(f"{service}: {' '.join(sorted(services.get(service, ())))}")
    pairs = []
    for level in (edges, services):
        for folder, targets in sorted(level.items()):
            for target in sorted(targets):
                if folder < target and folder in level.get(target, ()):
                    pairs.append(f"{folder} <-> {target}")
    lines.append(f"mutual pairs: {', '.join(pairs) if pairs else 'none'}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    src_folders = {e.name for e in os.scandir(os.path.join(root, "src")) if e.is_dir()}

    if args.graph:
        print("\n".join(graph(root, src_folders)))
        return 0

    services = platform_services(root)
    doc = os.path.join(root, "docs", "architecture.md")
    try:
        allowed = read_rules(doc, src_folders)
        platform_allowed = read_platform_rules(doc, services) if services else {}
    except (OSError, ValueError) as error:
        print(f"check-includes: {error}", file=sys.stderr)
        return 2
    problems = []
    for folder in sorted(src_folders - set(allowed)):
        problems.append(f"src/{folder}: no row in the include rules of docs/architecture.md")
    for service in sorted(services - set(platform_allowed)):
        problems.append(f"src/{service}: no row in the platform rules of docs/architecture.md")
    for path, number, folder, header in includes(root):
        target = header.split("/")[0]
        if "/" not in header:
            continue
        service = platform_service(path)
        target_service = platform_service("src/" + header)
        if service and target_service and service != target_service:
            if target_service not in platform_allowed.get(service, set()):
                problems.append(f"{path}:{number}: {service} may not include \"{header}\"")
            continue
        if folder != "platform" and target_service == SIMULATOR:
            problems.append(f"{path}:{number}: {folder} may not include \"{header}\": "
                            "the framework does not see the device simulator")
            continue
        if target == folder:
            continue
        if target not in src_folders:
            problems.append(f"{path}:{number}: includes \"{header}\", which is not under src/")
        elif target not in allowed.get(folder, set()):
            problems.append(f"{path}:{number}: {folder} may not include \"{header}\"")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check-includes: {len(problems)} problem(s); the rules are in docs/architecture.md",
              file=sys.stderr)
        return 1
    print("check-includes: every include follows the rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
