"""The README names each test plugin written on the VST3 interfaces alone
(the raw gain and its copies) that the build makes: a test that uses one
leads a reader to the README, which says what it does."""

import os
import unittest

ROOT = os.environ.get("QUENLAR_SOURCE_ROOT",
                      os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
RAW_PREFIX = "QuenlarRaw"


class ReadmeTestPluginsTest(unittest.TestCase):
    def test_every_raw_test_plugin_the_build_makes_is_named(self):
        made = sorted(name[:-len(".vst3")] for name in os.listdir(os.environ["QUENLAR_TEST_PLUGIN_DIR"])
                      if name.startswith(RAW_PREFIX) and name.endswith(".vst3"))
        self.assertIn(RAW_PREFIX + "Gain", made)
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertEqual([name for name in made if "`%s`" % name not in readme], [])


if __name__ == "__main__":
    unittest.main()
