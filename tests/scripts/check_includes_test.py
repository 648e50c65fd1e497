#!/usr/bin/env python3
"""The include-direction check on a copy of the sources: it passes on the tree as it is and fails,
naming the file and line, on a planted upward include and on an exception nothing uses."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, "scripts", "check-includes.py")


class CheckIncludesTest(unittest.TestCase):
    def setUp(self):
        self.fresh_copy()

    def fresh_copy(self):
        self.root = tempfile.mkdtemp(prefix="quorvel-includes-")
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copytree(os.path.join(TOP, "src"), os.path.join(self.root, "src"))
        shutil.copytree(os.path.join(TOP, "docs"), os.path.join(self.root, "docs"))

    def check(self):
        return subprocess.run([sys.executable, SCRIPT, "--root", self.root],
                              capture_output=True, text=True, check=False)

    def plant(self, relative, line):
        path = os.path.join(self.root, "src", relative)
        with open(path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
        with open(path, encoding="utf-8") as f:
            return sum(1 for _ in f)

    def test_the_tree_as_it_is_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_upward_includes_fail_with_file_and_line(self):
        cases = [
            # (file that includes, planted include, words of the message)
            ("storage/PersistentManager.cpp", '#include "facade/Core.h"',
             'storage may not include "facade/Core.h"'),
            ("platform/clock/Clock.cpp", '#include "storage/PersistentManager.h"',
             'platform may not include "storage/PersistentManager.h"'),
            # An exception names headers: another header of the same folder stays forbidden.
            ("transport/PToken.cpp", '#include "facade/Quorvel.h"',
             'transport may not include "facade/Quorvel.h"'),
            ("positions/MovementState.cpp", '#include "nowhere/Thing.h"', "not under src/"),
        ]
        for relative, include, message in cases:
            with self.subTest(relative=relative, include=include):
                self.fresh_copy()
                line = self.plant(relative, include)
                result = self.check()
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"src/{relative}:{line}:", result.stderr)
                self.assertIn(message, result.stderr)

    def test_an_exception_nothing_uses_fails(self):
        doc = os.path.join(self.root, "docs", "architecture.md")
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        marker = "<!-- include-exceptions:end -->"
        text = text.replace(marker, "| `storage` | `facade/Core.h` | planted |\n" + marker)
        with open(doc, "w", encoding="utf-8") as f:
            f.write(text)
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("storage -> facade/Core.h is no longer needed", result.stderr)


if __name__ == "__main__":
    unittest.main()
