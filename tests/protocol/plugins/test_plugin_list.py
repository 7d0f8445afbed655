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

    def test_a_database_that_cannot_be_read_is_refused_with_its_reason(self):
        folder = os.path.join(self.home, "folder.json")
        os.makedirs(folder)
        big = os.path.join(self.home, "big.json")
        with open(big, "wb") as f:  # sparse, one byte over the 64 MiB a read takes
            f.truncate(64 * 1024 * 1024 + 1)
        missing = os.path.join(self.home, "missing.json")
        with self.engine() as e:
            for path, message in ((folder, "Plugin database is not a regular file: "),
                                  (big, "Plugin database is larger than the 64 MiB limit: ")):
                with self.subTest(path=path):
                    self.assertEqual(e.error("plugins.list", {"dbPath": path}),
                                     {"code": "QNL-SESSION-0006", "message": message + path, "recoverable": True})
                    err = e.error("plugins.scan", {"dbPath": path, "formats": ["VST3"]}, timeout=120)
                    self.assertEqual(err["code"], "QNL-FILE-0003" if path == folder else "QNL-SESSION-0006")
            # A missing file is where a first scan writes: an empty list, as before.
            self.assertEqual(e.result("plugins.list", {"dbPath": missing}),
                             {"plugins": [], "blacklist": [], "blocked": []})
        with open(big, "rb") as f:
            self.assertEqual(f.read(16), bytes(16))  # the scan wrote nothing over it

    def test_a_large_database_lists_every_plugin_newest_first(self):
        # Entries of one file and ids replace the earlier entry where it stands;
        # the others go first, so the list runs from the last new entry back.
        count = 30000
        entry = lambda k, name: {"name": name, "format": "VST3", "fileOrIdentifier": "/v/P%05d.vst3" % k,  # noqa
                                 "manufacturer": "Acme", "category": "Fx", "version": "1", "isInstrument": False,
                                 "numInputs": 2, "numOutputs": 2, "uniqueId": k + 1, "deprecatedUid": 0}
        plugins = [entry(k, "P%d" % k) for k in range(count)] + [entry(5, "P5 again")]
        db = os.path.join(self.home, "many.json")
        with open(db, "w") as f:
            json.dump({"plugins": plugins}, f)
        with self.engine() as e:
            listed = e.result("plugins.list", {"dbPath": db}, timeout=120)["plugins"]
        expected = ["P%d" % k for k in reversed(range(count))]
        expected[count - 1 - 5] = "P5 again"
        self.assertEqual([p["name"] for p in listed], expected)


if __name__ == "__main__":
    unittest.main()
