"""Every environment variable that the engine's and the plugin host's sources
read (a getenv call naming it) has a row in the README's environment table."""

import os
import re
import unittest

ROOT = os.environ.get("QUENLAR_SOURCE_ROOT",
                      os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
SOURCE_DIRS = ("bridge", "engine", "host")
GETENV = re.compile(r'getenv\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)"')
ANY_GETENV = re.compile(r'\bgetenv\s*\(')


def source_files():
    for top in SOURCE_DIRS:
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if name.endswith((".cpp", ".h", ".mm")):
                    yield os.path.join(folder, name)


def environment_table(readme):
    """The variables named in the first column of the README's environment table."""
    section = readme.split("## Environment", 1)[1].split("\n## ", 1)[0]
    return set(re.findall(r"^\| `([A-Z_0-9]+)` \|", section, re.MULTILINE))


class ReadmeEnvironmentTest(unittest.TestCase):
    def test_every_variable_read_is_in_the_readme(self):
        read = {}
        for path in source_files():
            with open(path, encoding="utf-8") as f:
                text = f.read()
            names = GETENV.findall(text)
            # A getenv of a name held elsewhere would escape this check: every call names its variable.
            self.assertEqual(len(ANY_GETENV.findall(text)), len(names), path)
            for name in names:
                read.setdefault(name, os.path.relpath(path, ROOT))
        self.assertIn("QUENLAR_PLUGIN_HOST_THREADS", read)  # the plugin host's sources are searched
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            documented = environment_table(f.read())
        missing = {name: where for name, where in read.items() if name not in documented}
        self.assertEqual(missing, {}, "read but not in the README's environment table")


if __name__ == "__main__":
    unittest.main()
