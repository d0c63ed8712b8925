#!/usr/bin/env python3
"""Tests of the layering check, on small trees of its own and on a copy of
the project's tree with one include against the direction added."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(SCRIPTS, "check-layers")
PROJECT = os.path.dirname(SCRIPTS)


def run_check(root):
    result = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as handle:
        handle.write(text)


class SmallTrees(unittest.TestCase):
    """low may use nothing, middle may use low, high may use middle (and so low)."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, self.root)
        write(self.root, "platform/README.md", "# platform\n\nMay depend on: Linux.\n")
        write(self.root, "lib/low/README.md", "# low\n\nMay depend on: `platform/`.\n")
        write(self.root, "lib/middle/README.md", "# middle\n\nMay depend on: `lib/low`,\n`platform/`.\n")
        write(self.root, "lib/high/README.md", "# high\n\nMay depend on: `lib/middle`.\n")
        write(self.root, "lib/testing/README.md", "# testing\n\nMay depend on: `lib/`, `platform/`.\n")
        write(self.root, "platform/files.h", "#pragma once\n#include <string>\n")
        write(self.root, "platform/files_internal.h", "#pragma once\n#include <unistd.h>\n")
        write(self.root, "lib/low/Low.h", '#pragma once\n#include "platform/files.h"\n')
        write(self.root, "lib/middle/Middle.h", '#pragma once\n#include "lib/low/Low.h"\n')
        write(self.root, "lib/high/High.cpp", '#include "lib/middle/Middle.h"\n#include "lib/low/Low.h"\n')
        write(self.root, "lib/testing/MiddleFixture.h", '#pragma once\n#include "lib/middle/Middle.h"\n')
        write(self.root, "lib/middle/Middle_test.cpp", '#include "lib/testing/MiddleFixture.h"\n')
        write(self.root, "platform/files.cpp", '#include "platform/files.h"\n#include "platform/files_internal.h"\n')

    def test_a_tree_that_keeps_the_direction_passes(self):
        status, output = run_check(self.root)
        self.assertEqual(status, 0, output)

    def test_faults_name_the_file_and_the_line(self):
        cases = [
            ("an include upwards", "lib/low/Low.cpp", '#include "lib/low/Low.h"\n#include "lib/middle/Middle.h"\n',
             'lib/low/Low.cpp:2: lib/low may not include "lib/middle/Middle.h"'),
            ("an include sideways past the declared folders", "lib/middle/Other.cpp",
             '// nothing\n\n#include "lib/high/High.cpp"\n', 'lib/middle/Other.cpp:3: lib/middle may not include'),
            ("library code that includes test support", "lib/high/Uses.cpp", '#include "lib/testing/MiddleFixture.h"\n',
             'lib/high/Uses.cpp:1: lib/high may not include test support "lib/testing/MiddleFixture.h"'),
            ("a test that reaches higher through a helper", "lib/low/Low_test.cpp",
             '#include "lib/testing/MiddleFixture.h"\n',
             'lib/testing/MiddleFixture.h:2 (reached from lib/low/Low_test.cpp): lib/low may not include '
             '"lib/middle/Middle.h"'),
            ("another folder's internal header", "lib/high/Peek.cpp", '#include "platform/files_internal.h"\n',
             'lib/high/Peek.cpp:1: "platform/files_internal.h" is internal to platform'),
            ("a Linux header in the layer's public header", "platform/handles.h", "#pragma once\n#include <pthread.h>\n",
             "platform/handles.h:2: the layer's public header includes <pthread.h>"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                write(self.root, path, text)
                try:
                    status, output = run_check(self.root)
                    self.assertEqual(status, 1, output)
                    self.assertIn(expected, output)
                finally:
                    os.remove(os.path.join(self.root, path))
        status, output = run_check(self.root)
        self.assertEqual(status, 0, output)

    def test_a_folder_uses_what_its_folders_may_use(self):
        write(self.root, "lib/high/Deep.cpp", '#include "platform/files.h"\n')
        status, output = run_check(self.root)
        self.assertEqual(status, 0, output)


class ProjectTree(unittest.TestCase):
    def copy_of_project(self):
        root = tempfile.mkdtemp(prefix="layers-project-")
        self.addCleanup(shutil.rmtree, root)
        for directory, subdirectories, files in os.walk(PROJECT):
            subdirectories[:] = [d for d in subdirectories if d not in ("build", ".git")]
            for name in files:
                if name == "README.md" or name.endswith((".h", ".cpp")):
                    source = os.path.join(directory, name)
                    target = os.path.join(root, os.path.relpath(source, PROJECT))
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    shutil.copyfile(source, target)
        return root

    def test_the_project_keeps_the_direction_until_an_upward_include_is_added(self):
        root = self.copy_of_project()
        status, output = run_check(root)
        self.assertEqual(status, 0, output)

        path = os.path.join(root, "common", "foundation", "PathSet.cpp")
        with open(path, encoding="utf-8") as handle:
            lines = handle.read().split("\n")
        lines.insert(1, '#include "common/state/ScanCache.h"')
        with open(path, "w", encoding="utf-8") as handle:
            handle.write("\n".join(lines))
        status, output = run_check(root)
        self.assertEqual(status, 1, output)
        self.assertIn('common/foundation/PathSet.cpp:2: common/foundation may not include "common/state/ScanCache.h"',
                      output)


if __name__ == "__main__":
    unittest.main()
