#!/usr/bin/env python3
"""The compile-commands check on made-up databases of this source tree: a database that lists
every source file passes; one that misses a file, lists a batch or needs a precompiled header
fails and names the file."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, "scripts", "check-compile-commands.py")


def every_source():
    sources = []
    for folder in ("src", "tests", "tools", "bench", "fuzz"):
        for root, _, files in os.walk(os.path.join(TOP, folder)):
            sources += [os.path.join(root, name) for name in files if name.endswith(".cpp")]
    return sorted(sources)


def entry(source, extra=""):
    return {"directory": "/tmp/tree", "file": source,
            "command": f"/usr/bin/clang++ -std=c++20 {extra} -c {source}"}


class CheckCompileCommandsTest(unittest.TestCase):
    def check(self, entries):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(entries, f)
        self.addCleanup(os.unlink, f.name)
        return subprocess.run([sys.executable, SCRIPT, f.name], capture_output=True, text=True,
                              check=False)

    def test_a_complete_database_passes(self):
        result = self.check([entry(s) for s in every_source()])
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_fault_fails_and_names_the_file(self):
        sources = every_source()
        test_file = next(s for s in sources if "/tests/unit/" in s)
        library_file = next(s for s in sources if "/src/" in s)
        batch = "/tmp/tree/tests/CMakeFiles/unit_x.dir/Unity/unity_0_cxx.cxx"
        cases = {
            "a missing test file": ([entry(s) for s in sources if s != test_file],
                                    os.path.relpath(test_file, TOP) + " is not listed"),
            "a batch": ([entry(s) for s in sources] + [entry(batch)],
                        "lists the batch " + batch),
            "a precompiled header": (
                [entry(s, "-include /tmp/tree/CMakeFiles/quorvel.dir/cmake_pch.hxx")
                 if s == library_file else entry(s) for s in sources],
                library_file + " needs a precompiled header"),
        }
        for name, (entries, message) in cases.items():
            with self.subTest(name):
                result = self.check(entries)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)

    def test_an_unreadable_database_fails(self):
        result = subprocess.run([sys.executable, SCRIPT, "/nonexistent/compile_commands.json"],
                                capture_output=True, text=True, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot be read", result.stderr)


if __name__ == "__main__":
    unittest.main()
