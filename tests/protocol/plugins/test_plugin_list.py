""""plugins.list": the plugins a loaded database names, in their six-member
list form, with the block list; a dbPath that is no string is ignored."""

import json
import os
import shutil
import tempfile
import unittest

import test_plugins as tp
from quenlar_client import Engine

LIST_KEYS = ["identifier", "name", "format", "manufacturer", "category", "isInstrument"]


class PluginListTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qnl-list-")

    def tearDown(self):
        shutil.rmtree(self.home, True)

    def engine(self):
        return Engine(env={"HOME": self.home, "QUENLAR_PLUGIN_SANDBOX": None})

    def database(self, variants, blocked):
        """A database of the variants' plugins plus a block list; returns its path
        and {name: full description}."""
        path = os.path.join(self.home, "plugins.json")
        described = tp.make_database(path, tp.install(self.home, variants))
        with open(path, "rb") as f:
            doc = json.loads(f.read())
        doc["blocked"] = blocked
        with open(path, "w") as f:
            json.dump(doc, f)
        return path, described

    def test_the_list_shows_what_a_database_holds(self):
        blocked = [{"path": "/x/Crash.vst3", "format": "VST3", "name": "Crash", "reason": "crash", "attempts": 2},
                   {"path": "/x/Hang.vst3", "format": "VST3", "name": "", "reason": "timeout", "attempts": 1}]
        db, described = self.database([tp.GAIN, tp.SYNTH], blocked)
        with self.engine() as e:
            self.assertEqual(e.result("plugins.list", {}), {"plugins": [], "blacklist": [], "blocked": []})
            # Another type of dbPath is ignored: nothing is loaded, nothing fails.
            for bad in (5, None, ["a"], {"p": db}):
                with self.subTest(dbPath=bad):
                    self.assertEqual(e.result("plugins.list", {"dbPath": bad})["plugins"], [])

            listed = e.result("plugins.list", {"dbPath": db})
            self.assertEqual(sorted(p["name"] for p in listed["plugins"]), sorted(described))
            for plugin in listed["plugins"]:
                self.assertEqual(plugin, {k: described[plugin["name"]][k] for k in LIST_KEYS})
            self.assertEqual([p["isInstrument"] for p in sorted(listed["plugins"], key=lambda p: p["name"])],
                             [False, True])  # QuenlarTestGain, QuenlarTestSynth
            self.assertEqual(listed["blacklist"], [b["path"] for b in blocked])
            self.assertEqual(listed["blocked"], blocked)

            # Once loaded, the list stays without the path; the same path is not read again.
            os.remove(db)
            self.assertEqual(e.result("plugins.list", {})["plugins"], listed["plugins"])
            self.assertEqual(e.result("plugins.list", {"dbPath": db}), listed)


if __name__ == "__main__":
    unittest.main()
