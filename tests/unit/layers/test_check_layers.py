"""The layer check fails on an include of a layer the including layer does not
link (a sibling family, a layer above, a program's folder) and passes otherwise."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.environ.get("QUENLAR_LAYER_SCRIPT", "")
LAYERS_FILE = os.environ.get("QUENLAR_LAYERS_FILE", "")
SOURCE_ROOT = os.environ.get("QUENLAR_SOURCE_ROOT", "")


def run_check(layers_file, root):
    return subprocess.run([sys.executable, SCRIPT, str(layers_file), str(root)],
                          capture_output=True, text=True, check=False)


def write(root, relative, text):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


# A small engine: a base layer, two sibling families over it, and a router over
# both. Each line: target|folders|linked libraries (as the build writes them).
SYNTHETIC_LAYERS = """\
q_base|engine/base|nlohmann_json
q_alpha|engine/alpha|q_base;q_juce
q_beta|engine/beta|q_base
q_router|engine/router|q_alpha;q_beta
"""

SYNTHETIC_FILES = {
    "engine/base/Record.h": "#pragma once\nstruct Record {};\n",
    "engine/base/Record.cpp": '#include "engine/base/Record.h"\n#include <vector>\n',
    "engine/alpha/Alpha.h": '#pragma once\n#include "engine/base/Record.h"\n',
    "engine/alpha/Alpha.cpp": '#include "engine/alpha/Alpha.h"\n',
    "engine/beta/Beta.h": '#pragma once\n#include "engine/base/Record.h"\n',
    "engine/beta/Beta.cpp": '#include "engine/beta/Beta.h"\n',
    # Reaches the base only through the families it links.
    "engine/router/Router.cpp": '#include "engine/alpha/Alpha.h"\n#include "engine/beta/Beta.h"\n'
                                '#include "engine/base/Record.h"\n',
    "tests/support/Fixture.h": "#pragma once\n",
}


@unittest.skipUnless(SCRIPT, "QUENLAR_LAYER_SCRIPT not set")
class SyntheticTreeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        for relative, text in SYNTHETIC_FILES.items():
            write(self.root, relative, text)
        self.layers = self.root / "layers.txt"
        self.layers.write_text(SYNTHETIC_LAYERS)

    def tearDown(self):
        self.dir.cleanup()

    def test_clean_tree_passes(self):
        result = run_check(self.layers, self.root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_planted_include_fails_naming_file_header_and_layers(self):
        # (file that gets the include, included header, its owner, the including layer)
        cases = [
            ("engine/alpha/Alpha.cpp", "engine/beta/Beta.h", "q_beta", "q_alpha"),   # sibling family
            ("engine/beta/Beta.h", "engine/alpha/Alpha.h", "q_alpha", "q_beta"),     # sibling, from a header
            ("engine/base/Record.cpp", "engine/router/Router.cpp", "q_router", "q_base"),  # pointing up
            ("engine/base/Record.h", "engine/alpha/Alpha.h", "q_alpha", "q_base"),   # up, two layers
            ("engine/beta/Beta.cpp", "tests/support/Fixture.h", "no layer", "q_beta"),  # a test's folder
        ]
        for path, header, owner, including in cases:
            with self.subTest(path=path, header=header):
                original = (self.root / path).read_text()
                write(self.root, path, original + f'#include "{header}"\n')
                try:
                    result = run_check(self.layers, self.root)
                finally:
                    write(self.root, path, original)
                self.assertEqual(result.returncode, 1)
                faults = result.stderr.strip().splitlines()
                self.assertEqual(len(faults), 1, result.stderr)
                self.assertTrue(faults[0].startswith(f'{path}: includes "{header}"'), faults[0])
                self.assertIn(owner, faults[0])
                self.assertIn(f"which {including} does not link", faults[0])

    def test_every_planted_include_is_reported(self):
        write(self.root, "engine/alpha/Alpha.cpp",
              SYNTHETIC_FILES["engine/alpha/Alpha.cpp"] + '#include "engine/beta/Beta.h"\n')
        write(self.root, "engine/beta/Beta.cpp",
              SYNTHETIC_FILES["engine/beta/Beta.cpp"] + '  #  include "engine/alpha/Alpha.h"\n')
        result = run_check(self.layers, self.root)
        self.assertEqual(result.returncode, 1)
        reported = sorted(line.split(":")[0] for line in result.stderr.strip().splitlines())
        self.assertEqual(reported, ["engine/alpha/Alpha.cpp", "engine/beta/Beta.cpp"])

    def test_includes_that_are_not_project_headers_pass(self):
        # Angle-bracket includes, and quoted names that are no file of the tree
        # (a library's header found on the include path), are not the check's.
        write(self.root, "engine/alpha/Alpha.cpp",
              SYNTHETIC_FILES["engine/alpha/Alpha.cpp"]
              + '#include <engine/beta/Beta.h>\n#include "engine/beta/Missing.h"\n')
        result = run_check(self.layers, self.root)
        self.assertEqual(result.returncode, 0, result.stderr)


def real_layers():
    """target -> (folders, linked) from the build's layers.txt."""
    layers = {}
    for line in pathlib.Path(LAYERS_FILE).read_text().splitlines():
        if line.strip():
            target, folders, linked = line.split("|")
            layers[target] = ([f for f in folders.split(";") if f], [l for l in linked.split(";") if l])
    return layers


FAMILIES = ["edit", "midi", "rhythm", "freeze", "transport", "project", "session", "plugins"]
# Folders with command rows that are layers of their own: the device service is
# a sibling of the families; the render and analysis jobs lie below them.
SIBLING_SERVICES = ["juce_audio_service"]
JOBS_BELOW = ["offline", "analysis"]


@unittest.skipUnless(SCRIPT and LAYERS_FILE and SOURCE_ROOT, "layer files of a build not given")
class ThisTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.layers = real_layers()
        cls.dir = tempfile.TemporaryDirectory()
        cls.copy = pathlib.Path(cls.dir.name) / "tree"
        source = pathlib.Path(SOURCE_ROOT)
        for folders, _ in cls.layers.values():
            for folder in folders:
                shutil.copytree(source / folder, cls.copy / folder,
                                ignore=shutil.ignore_patterns("*.txt", "*.py", "*.md"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_tree_passes(self):
        result = run_check(LAYERS_FILE, SOURCE_ROOT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_family_and_plugin_folder_is_its_own_layer(self):
        owners = {folder: target for target, (folders, _) in self.layers.items() for folder in folders}
        folders = [f"engine/{name}" for name in FAMILIES + SIBLING_SERVICES + JOBS_BELOW]
        folders += ["engine/plugin_host", "engine/plugin_sandbox"]
        for folder in folders:
            with self.subTest(folder=folder):
                self.assertIn(folder, owners)
                self.assertEqual(self.layers[owners[folder]][0], [folder])

    def test_include_of_another_family_or_plugin_side_fails(self):
        siblings = [f"engine/{name}" for name in FAMILIES + SIBLING_SERVICES]
        below = [f"engine/{name}" for name in JOBS_BELOW]
        folders = siblings + below + ["engine/plugin_host", "engine/plugin_sandbox"]
        headers, sources = {}, {}
        for folder in folders:
            found = sorted((self.copy / folder).glob("*.h"))
            self.assertTrue(found, folder)
            headers[folder] = found[0].relative_to(self.copy).as_posix()
            sources[folder] = sorted((self.copy / folder).glob("*.cpp"))[0]
        # Every ordered pair of siblings, a job below the families reaching up
        # into one, and the two plugin folders both ways: a family may run a
        # job, the host side may run sandboxed plugins, the sandbox knows no plugin.
        families = [f"engine/{family}" for family in FAMILIES]
        pairs = [(a, b) for a in siblings for b in siblings if a != b]
        pairs += [(job, family) for job in below for family in families]
        pairs += [("engine/plugin_sandbox", "engine/plugin_host")]
        allowed = [(family, job) for family in families for job in below]
        allowed += [("engine/plugin_host", "engine/plugin_sandbox")]
        originals = {folder: path.read_text() for folder, path in sources.items()}
        planted = {folder: "" for folder in folders}
        for including, included in pairs + allowed:
            planted[including] += f'#include "{headers[included]}"\n'
        try:
            for folder, path in sources.items():
                path.write_text(originals[folder] + planted[folder])
            result = run_check(LAYERS_FILE, self.copy)
        finally:
            for folder, path in sources.items():
                path.write_text(originals[folder])
        self.assertEqual(result.returncode, 1)
        faults = result.stderr.strip().splitlines()
        for including, included in pairs:
            with self.subTest(including=including, included=included):
                name = sources[including].relative_to(self.copy).as_posix()
                expected = f'{name}: includes "{headers[included]}"'
                self.assertEqual(sum(line.startswith(expected) for line in faults), 1, result.stderr)
        self.assertEqual(len(faults), len(pairs), result.stderr)

    def test_copy_without_plants_passes(self):
        result = run_check(LAYERS_FILE, self.copy)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
