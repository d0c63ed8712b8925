#!/usr/bin/env python3
"""Tests of the layering check, on small trees of its own and on a copy of
the project's tree with one include against the direction added."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(SCRIPTS, "check-layers")
PROJECT = os.path.dirname(SCRIPTS)


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_layers", CHECK)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


layers = load_check()


def run_check(root, known_linux_users=frozenset()):
    """The check of a small tree, in this process: its own trees are held to
    their own list of known Linux users, not the project's."""
    faults = layers.Tree(os.path.abspath(root), known_linux_users).check()
    return (1 if faults else 0), "\n".join(faults)


def run_script(root):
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


class FixtureCase(unittest.TestCase):
    """A tree of its own per test, built by setUp."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, self.root)

    def expect_faults(self, cases, known_linux_users=frozenset()):
        """Each case (name, files, expected faults) added to the tree alone:
        the check fails with each expected text, or passes when none is
        expected; the tree passes again once the case's files are gone."""
        for name, files, expected in cases:
            with self.subTest(name):
                for path, text in files.items():
                    write(self.root, path, text)
                try:
                    status, output = run_check(self.root, known_linux_users)
                    self.assertEqual(status, 1 if expected else 0, output)
                    for text in expected:
                        self.assertIn(text, output)
                finally:
                    for path in files:
                        os.remove(os.path.join(self.root, path))
        status, output = run_check(self.root, known_linux_users)
        self.assertEqual(status, 0, output)


class LinuxInTheLayer(FixtureCase):
    def setUp(self):
        super().setUp()
        write(self.root, "platform/README.md", "# platform\n\nMay depend on: Linux.\n")
        write(self.root, "lib/low/README.md", "# low\n\nMay depend on: `platform/`.\n")
        write(self.root, "lib/low/Low.h", "#pragma once\n#include <string>\n")

    def test_only_the_layer_and_the_exempt_folders_include_linux(self):
        self.expect_faults([
            ("a POSIX header in library code", {"lib/low/Low.cpp": "#include <string>\n#include <unistd.h>\n"},
             ["lib/low/Low.cpp:2: includes <unistd.h>, a Linux header outside the layer"]),
            ("signal.h in a test", {"lib/low/Low_test.cpp": "#include <signal.h>\n"},
             ["lib/low/Low_test.cpp:1: includes <signal.h>"]),
            ("a sys/ header in test support", {"lib/testing/Child.h": "#pragma once\n#include <sys/wait.h>\n"},
             ["lib/testing/Child.h:2: includes <sys/wait.h>"]),
            ("a file of no declared folder", {"tools/Probe.cpp": "#include <pthread.h>\n"},
             ["tools/Probe.cpp:1: includes <pthread.h>"]),
            ("pid_t in a public header", {"lib/low/Process.h": "#pragma once\n\npid_t Child();\n"},
             ["lib/low/Process.h:3: a public header outside the layer names pid_t"]),
            ("uid_t and gid_t in test support's header",
             {"lib/testing/User.h": "#pragma once\nstruct User {\n  uid_t uid;\n  gid_t gid;\n};\n"},
             ["lib/testing/User.h:3: a public header outside the layer names uid_t",
              "lib/testing/User.h:4: a public header outside the layer names gid_t"]),
            # What stays allowed.
            ("the layer's own files", {"platform/files.cpp": "#include <unistd.h>\n#include <sys/stat.h>\n",
                                       "platform/process.h": "#pragma once\nint Wait(int pid_t_value);\n"}, []),
            ("the layer's test support", {"platform/testing/Spawn.cpp": "#include <sys/wait.h>\n"}, []),
            ("the peer server", {"testserver/main.cpp": "#include <signal.h>\n#include <sys/socket.h>\n"}, []),
            ("the benchmarks", {"bench/Bench.cpp": "#include <sys/stat.h>\n"}, []),
            ("the C++ wrappers of the C library", {"lib/low/Low.cpp": "#include <csignal>\n#include <cstdio>\n"}, []),
            ("a type named only in a comment or a text",
             {"lib/low/Ids.h": "#pragma once\n// returns the pid_t of\n/* uid_t */\nconst char* k = \"gid_t\";\n"
                               "const char* r = R\"x(pid_t \" uid_t)x\";\n"}, []),
            ("a longer word", {"lib/low/Ids.h": "#pragma once\nint mypid_t;\nint pid_tag;\n"}, []),
            ("an internal header", {"lib/low/Ids_internal.h": "#pragma once\nuid_t Owner();\n"}, []),
            ("a source file", {"lib/low/Ids.cpp": "pid_t Child() { return 0; }\n"}, []),
        ])

    def test_the_known_users_only_shrink(self):
        known = {"lib/low/Fork.cpp", "lib/low/Process.h"}
        write(self.root, "lib/low/Fork.cpp", "#include <sys/wait.h>\n")
        write(self.root, "lib/low/Process.h", "#pragma once\npid_t Child();\n")
        status, output = run_check(self.root, known)
        self.assertEqual(status, 0, output)

        write(self.root, "lib/low/Other.cpp", "#include <unistd.h>\n")
        write(self.root, "lib/low/Fork.cpp", '#include "lib/low/Low.h"\n')
        os.remove(os.path.join(self.root, "lib/low/Process.h"))
        status, output = run_check(self.root, known)
        self.assertEqual(status, 1, output)
        self.assertEqual(output.split("\n"), [
            "lib/low/Other.cpp:1: includes <unistd.h>, a Linux header outside the layer",
            "lib/low/Fork.cpp: no longer uses Linux outside the layer: take it out of KNOWN_LINUX_USERS",
            "lib/low/Process.h: no longer uses Linux outside the layer: take it out of KNOWN_LINUX_USERS",
        ])


class MembersOnTheirFloor(FixtureCase):
    def setUp(self):
        super().setUp()
        write(self.root, "lib/low/README.md", "# low\n\nMay depend on: nothing.\n")
        write(self.root, "lib/middle/README.md", "# middle\n\nMay depend on: `lib/low`.\n")
        write(self.root, "lib/high/README.md", "# high\n\nMay depend on: `lib/middle`.\n")
        write(self.root, "lib/low/Low.h", "#pragma once\n#include <memory>\n\nclass Low final : public Base,\n"
                                          "                  public Other {\n public:\n  Low();\n  void Run();\n"
                                          "  std::unique_ptr<Low> Copy() const;\n  bool operator==(const Low&) const;\n"
                                          "  struct Part {\n    void Use();\n  };\n};\n")
        write(self.root, "lib/low/Low.cpp", '#include "lib/low/Low.h"\n\nLow::Low() {}\n\nvoid Low::Run() {\n'
                                            "  Low::Part().Use();\n}\n\nstd::unique_ptr<Low>\nLow::Copy() const {\n"
                                            "  return nullptr;\n}\n\nbool Low::operator==(const Low&) const "
                                            "{ return true; }\n\nvoid Low::Part::Use() {}\n")
        write(self.root, "lib/low/Shared.h", "#pragma once\nstruct Shared {\n  void Go();\n};\n")
        write(self.root, "lib/middle/Shared.h", "#pragma once\nstruct Shared {\n  void Go();\n};\n")
        write(self.root, "lib/middle/Middle.h", "#pragma once\nclass Low;\nenum class Mode { kOn };\n")

    def test_a_member_is_defined_in_its_class_s_folder(self):
        self.expect_faults([
            ("a member defined a floor up", {"lib/middle/LowRules.cpp": '#include "lib/low/Low.h"\n\n'
                                                                        "void Low::Run() {}\n"},
             ['lib/middle/LowRules.cpp:3: defines a member of Low, which "lib/low/Low.h" declares: '
              "a member is defined in its class's folder"]),
            ("a constructor", {"lib/high/Make.cpp": "Low::Low() {}\n"},
             ['lib/high/Make.cpp:1: defines a member of Low']),
            ("a return type on the line before", {"lib/high/Make.cpp": "std::unique_ptr<Low>\nLow::Copy() const {}\n"},
             ['lib/high/Make.cpp:2: defines a member of Low']),
            ("an operator", {"lib/high/Make.cpp": "bool Low::operator==(const Low&) const { return true; }\n"},
             ['lib/high/Make.cpp:1: defines a member of Low']),
            ("a nested class's member", {"lib/high/Make.cpp": "void Low::Part::Use() {}\n"},
             ['lib/high/Make.cpp:1: defines a member of Part']),
            ("a name of two folders, told by the include",
             {"lib/high/Go.cpp": '#include "lib/middle/Shared.h"\n\nvoid Shared::Go() {}\n'},
             ['lib/high/Go.cpp:3: defines a member of Shared, which "lib/middle/Shared.h" declares']),
            # What stays allowed.
            ("a name of two folders, in one of them", {"lib/middle/Shared.cpp": "void Shared::Go() {}\n"}, []),
            ("a name of two folders, untold", {"lib/high/Go.cpp": "void Shared::Go() {}\n"}, []),
            ("a class the file declares itself",
             {"lib/high/Low_test.cpp": "namespace {\nclass Low {\n  void Run();\n};\n\nvoid Low::Run() {}\n}\n"}, []),
            ("a call in a body and a definition in a comment",
             {"lib/high/Calls.cpp": "void Call() {\n  Low::Part().Use();\n}\n// void Low::Run() {}\n"
                                    "/*\nvoid Low::Run() {}\n*/\n"}, []),
            ("a class only forward-declared or an enum",
             {"lib/high/Mode.cpp": "int Mode::kOn(int) {}\nvoid Middle::Go() {}\n"}, []),
        ])


class DeclaredLibraries(FixtureCase):
    def setUp(self):
        super().setUp()
        write(self.root, "lib/low/README.md", "# low\n\nMay depend on: nothing.\n\n"
                                              "External libraries: `wxWidgets`,\n`ISA-L` (tests).\n")
        write(self.root, "lib/middle/README.md", "# middle\n\nMay depend on: `lib/low`.\n\nExternal libraries: none.\n")
        write(self.root, "lib/high/README.md", "# high\n\nMay depend on: `lib/middle`.\n")
        write(self.root, "lib/low/Low.cpp", "#include <wx/string.h>\n#include <isa-l/crc.h>\n#include <string>\n")
        write(self.root, "lib/low/Low_test.cpp", "#include <gtest/gtest.h>\n#include <wx/log.h>\n")

    def test_a_file_includes_only_the_libraries_its_folder_names(self):
        self.expect_faults([
            ("a library the folder names none of", {"lib/middle/Middle.cpp": "#include <string>\n#include <wx/log.h>\n"},
             ["lib/middle/Middle.cpp:2: includes <wx/log.h> of wxWidgets, which lib/middle/README.md does not name "
              "among its external libraries"]),
            ("wxSQLite3 is not wxWidgets", {"lib/low/Db.cpp": "#include <wx/wxsqlite3.h>\n"},
             ["lib/low/Db.cpp:1: includes <wx/wxsqlite3.h> of wxSQLite3"]),
            ("SQLite", {"lib/low/Db.cpp": "#include <sqlite3.h>\n"}, ["lib/low/Db.cpp:1: includes <sqlite3.h> of SQLite"]),
            ("a folder without the line names none", {"lib/high/High.cpp": "#include <openssl/evp.h>\n"},
             ["lib/high/High.cpp:1: includes <openssl/evp.h> of OpenSSL, which lib/high/README.md"]),
            ("GoogleTest in library code", {"lib/low/Checks.cpp": "#include <gtest/gtest.h>\n"},
             ["lib/low/Checks.cpp:1: includes <gtest/gtest.h> of GoogleTest"]),
            ("a library of a quoted include", {"lib/middle/Zip.cpp": '#include "zlib.h"\n'},
             ["lib/middle/Zip.cpp:1: includes <zlib.h> of zlib"]),
            # What stays allowed.
            ("GoogleTest in a test and its support",
             {"lib/middle/Middle_test.cpp": "#include <gtest/gtest.h>\n",
              "lib/middle/testing/Fixture.h": "#pragma once\n#include <gmock/gmock.h>\n"}, []),
            ("a tree file that has a library's name",
             {"lib/middle/proxy.h": "#pragma once\n", "lib/middle/Uses.cpp": '#include "proxy.h"\n'}, []),
            ("headers of no library", {"lib/middle/Std.cpp": "#include <vector>\n#include <cpuid.h>\n"}, []),
        ])


class PlatformFloors(FixtureCase):
    FLOORS = ("# platform\n\nMay depend on: Linux.\n\nFloors:\n- 0 base: `types.h`, `errors.h`,\n  `files_shared.h`\n"
              "- 1 files: `files.h`, `files_internal.h`\n\n## More\n")

    def setUp(self):
        super().setUp()
        write(self.root, "platform/types.h", "#pragma once\n")
        write(self.root, "platform/errors.h", '#pragma once\n#include "platform/types.h"\n')
        write(self.root, "platform/errors.cpp", '#include "platform/errors.h"\n')
        write(self.root, "platform/files_shared.h", '#pragma once\n#include "platform/errors.h"\n')
        write(self.root, "platform/files.h", '#pragma once\n#include "platform/files_shared.h"\n')
        write(self.root, "platform/files_internal.h", '#pragma once\n#include "platform/files.h"\n')
        write(self.root, "platform/files.cpp", '#include "platform/files.h"\n#include "platform/files_internal.h"\n')
        write(self.root, "platform/files_handles.cpp", '#include "platform/files_internal.h"\n')
        write(self.root, "platform/errors_test.cpp", '#include "platform/files.h"\n')
        write(self.root, "platform/testing/Tree.cpp", '#include "platform/files.h"\n')
        write(self.root, "platform/tools/reg.cpp", '#include "platform/files.h"\n')

    def test_without_floors_the_rule_waits(self):
        write(self.root, "platform/README.md", "# platform\n\nMay depend on: Linux.\n")
        write(self.root, "platform/types.h", '#pragma once\n#include "platform/files.h"\n')
        status, output = run_check(self.root)
        self.assertEqual(status, 0, output)

    def test_a_platform_file_includes_its_floor_and_below(self):
        write(self.root, "platform/README.md", self.FLOORS)
        self.expect_faults([
            ("a file of a lower floor", {"platform/errors.cpp": '#include "platform/errors.h"\n#include "platform/files.h"\n'},
             ['platform/errors.cpp:2: floor 0 (base) may not include "platform/files.h" (floor 1, files)']),
            ("a header of a lower floor", {"platform/types.h": '#pragma once\n#include "platform/files_internal.h"\n'},
             ['platform/types.h:2: floor 0 (base) may not include "platform/files_internal.h" (floor 1, files)']),
            ("the longest stem decides",
             {"platform/files_shared_ops.cpp": '#include "platform/files_shared.h"\n#include "platform/files.h"\n'},
             ['platform/files_shared_ops.cpp:2: floor 0 (base) may not include "platform/files.h"']),
            ("a header on no floor", {"platform/extra.h": "#pragma once\n"},
             ["platform/extra.h: the header is on no floor of platform/README.md"]),
            ("a file of no header", {"platform/orphan.cpp": '#include "platform/types.h"\n'},
             ["platform/orphan.cpp: the file belongs to no floor of platform/README.md"]),
            ("a stem without its underscore", {"platform/filesystem.cpp": "\n"},
             ["platform/filesystem.cpp: the file belongs to no floor"]),
            # What stays allowed.
            ("a file of the top floor", {"platform/files_links.cpp": '#include "platform/files.h"\n'
                                                                     '#include "platform/types.h"\n'}, []),
            ("a fuzz driver", {"platform/ErrorsFuzzer.cpp": '#include "platform/files.h"\n'}, []),
        ])

    def test_a_floors_paragraph_that_can_t_be_read(self):
        cases = [
            ("a line without its number", "Floors:\n- base: `types.h`\n",
             'platform/README.md: a floor line is not "- N name: `file.h`, ...": - base: `types.h`'),
            ("a header on two floors", "Floors:\n- 0 base: `types.h`, `errors.h`, `files_shared.h`\n"
                                       "- 1 files: `files.h`, `files_internal.h`, `types.h`\n",
             "platform/README.md: types.h is on two floors, 0 and 1"),
        ]
        for name, floors, expected in cases:
            with self.subTest(name):
                write(self.root, "platform/README.md", "# platform\n\n" + floors)
                status, output = run_check(self.root)
                self.assertEqual(status, 1, output)
                self.assertIn(expected, output)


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
        status, output = run_script(root)
        self.assertEqual(status, 0, output)

        path = os.path.join(root, "common", "foundation", "PathSet.cpp")
        with open(path, encoding="utf-8") as handle:
            lines = handle.read().split("\n")
        lines.insert(1, '#include "common/state/ScanCache.h"')
        with open(path, "w", encoding="utf-8") as handle:
            handle.write("\n".join(lines))
        status, output = run_script(root)
        self.assertEqual(status, 1, output)
        self.assertIn('common/foundation/PathSet.cpp:2: common/foundation may not include "common/state/ScanCache.h"',
                      output)


    def test_the_ui_library_uses_common_and_nothing_below_it_uses_the_ui_library(self):
        root = self.copy_of_project()
        cases = [
            ("common/transport/PipeThread.cpp", "uicommon/wxPipeClientThread.h",
             'common/transport/PipeThread.cpp:2: common/transport may not include "uicommon/wxPipeClientThread.h"'),
            ("platform/pipes.cpp", "uicommon/UiShuttingDown.h",
             'platform/pipes.cpp:2: platform may not include "uicommon/UiShuttingDown.h"'),
            ("uicommon/PipeEvents.cpp", "backup/service/PipeServerThread.h",
             'uicommon/PipeEvents.cpp:2: uicommon may not include "backup/service/PipeServerThread.h"'),
        ]
        for path, included, _ in cases:
            full = os.path.join(root, path)
            with open(full, encoding="utf-8") as handle:
                lines = handle.read().split("\n")
            lines.insert(1, f'#include "{included}"')
            with open(full, "w", encoding="utf-8") as handle:
                handle.write("\n".join(lines))
        status, output = run_script(root)
        self.assertEqual(status, 1, output)
        for path, _, fault in cases:
            with self.subTest(path):
                self.assertIn(fault, output)
        # What the ui library itself includes of common/ and platform/ is no fault.
        self.assertNotIn("uicommon/wxPipeClientThread.h:", output)
        self.assertNotIn("uicommon/wxPipeClientConnection.cpp:", output)


if __name__ == "__main__":
    unittest.main()
