#!/usr/bin/env python3
"""The include-direction check on a copy of the sources: it passes on the tree as it is and fails,
naming the file and line, on a planted upward include (also between the services of src/platform,
and from a framework folder to the device simulator), on a folder or service without a row and on
a row that names no folder; the graph names the folders that include each other."""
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

    def check(self, *extra):
        return subprocess.run([sys.executable, SCRIPT, "--root", self.root, *extra],
                              capture_output=True, text=True, check=False)

    def edit_rules(self, old, new):
        """Replaces the first `old` from the rules table's begin marker on."""
        doc = os.path.join(self.root, "docs", "architecture.md")
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        begin = text.index("<!-- include-rules:begin -->")
        self.assertIn(old, text[begin:])
        with open(doc, "w", encoding="utf-8") as f:
            f.write(text[:begin] + text[begin:].replace(old, new, 1))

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
            # The log sits below base: nothing of base, however small.
            ("diagnostics/Log.cpp", '#include "base/Costants.h"',
             'diagnostics may not include "base/Costants.h"'),
            # Folders of one layer do not include each other.
            ("motion/PushMotionActivity.cpp", '#include "tracking/TrackerManager.h"',
             'motion may not include "tracking/TrackerManager.h"'),
            ("transport/PToken.cpp", '#include "registration/RegisteringProcedure.h"',
             'transport may not include "registration/RegisteringProcedure.h"'),
            ("positions/MovementState.cpp", '#include "nowhere/Thing.h"', "not under src/"),
            # The services of the platform have an order of their own.
            ("platform/clock/Clock.cpp", '#include "platform/app/Application.h"',
             'platform/clock may not include "platform/app/Application.h"'),
            ("platform/location/LocationManager.cpp", '#include "platform/motion/MotionActivity.h"',
             'platform/location may not include "platform/motion/MotionActivity.h"'),
            # The location and motion managers reach the device through their own interfaces.
            ("platform/motion/MotionActivityManager.cpp",
             '#include "platform/simulator/DeviceSimulator.h"',
             'platform/motion may not include "platform/simulator/DeviceSimulator.h"'),
            # The framework never sees the device simulator, although its row names `platform`.
            ("tracking/TrackerManager.cpp", '#include "platform/simulator/Track.h"',
             'tracking may not include "platform/simulator/Track.h"'),
        ]
        for relative, include, message in cases:
            with self.subTest(relative=relative, include=include):
                self.fresh_copy()
                line = self.plant(relative, include)
                result = self.check()
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"src/{relative}:{line}:", result.stderr)
                self.assertIn(message, result.stderr)

    def test_rows_must_match_the_folders_of_src(self):
        cases = [
            # (row text replaced, replacement, words of the message)
            ("| `crash_reports` |", "| `crash_report` |", "crash_report, which is no folder of src/"),
            ("| `crash_reports` |", "| `nowhere` |", "nowhere, which is no folder of src/"),
            ("`transport` `crash_reports` `consent_screens` `geofences`",
             "`transport` `crash_report` `consent_screens` `geofences`", "crash_report, which has no row"),
            ("| `platform/motion` |", "| `platform/motions` |",
             "platform/motions, which is no folder of src/platform/"),
            ("`platform/app` `platform/ui` `platform/location` `platform/http` `platform/motion` |",
             "`platform/app` `platform/ui` `platform/location` `platform/http` `platform/gps` |",
             "platform/gps, which has no row"),
        ]
        for old, new, message in cases:
            with self.subTest(new=new):
                self.fresh_copy()
                self.edit_rules(old, new)
                result = self.check()
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn(message, result.stderr)

    def test_a_folder_without_a_row_fails(self):
        os.makedirs(os.path.join(self.root, "src", "newfolder"))
        with open(os.path.join(self.root, "src", "newfolder", "Thing.h"), "w", encoding="utf-8") as f:
            f.write('#pragma once\n#include "base/Costants.h"\n')
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("src/newfolder: no row in the include rules", result.stderr)

    def test_a_platform_service_without_a_row_fails(self):
        os.makedirs(os.path.join(self.root, "src", "platform", "sensors"))
        with open(os.path.join(self.root, "src", "platform", "sensors", "Sensors.h"), "w",
                  encoding="utf-8") as f:
            f.write('#pragma once\n#include "platform/clock/Clock.h"\n')
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("src/platform/sensors: no row in the platform rules", result.stderr)

    def test_no_list_of_exceptions_is_read(self):
        # A table of exceptions in the document allows nothing.
        self.edit_rules("<!-- include-rules:end -->", "<!-- include-rules:end -->\n\n"
                        "<!-- include-exceptions:begin -->\n| folder | may also include | why |\n"
                        "|---|---|---|\n| `storage` | `facade/Core.h` | planted |\n"
                        "<!-- include-exceptions:end -->")
        line = self.plant("storage/PersistentManager.cpp", '#include "facade/Core.h"')
        result = self.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"src/storage/PersistentManager.cpp:{line}:", result.stderr)

    def test_the_graph_ends_with_the_mutual_pairs(self):
        last = self.check("--graph").stdout.strip().splitlines()[-1]
        self.assertTrue(last.startswith("mutual pairs: "), last)
        self.assertNotIn("motion <-> tracking", last)
        self.plant("motion/PushMotionActivity.cpp", '#include "tracking/TrackerManager.h"')
        self.plant("tracking/TrackerManager.cpp", '#include "motion/MotionActivityManager.h"')
        last = self.check("--graph").stdout.strip().splitlines()[-1]
        self.assertIn("motion <-> tracking", last)
        # The services of the platform as well.
        self.assertNotIn("platform/location <-> platform/motion", last)
        self.plant("platform/location/LocationManager.cpp", '#include "platform/motion/MotionActivity.h"')
        last = self.check("--graph").stdout.strip().splitlines()[-1]
        self.assertIn("platform/location <-> platform/motion", last)


if __name__ == "__main__":
    unittest.main()
