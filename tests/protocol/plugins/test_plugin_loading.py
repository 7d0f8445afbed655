"""Background plugin loading through the real binary. A plugin whose load is
held up (its prepare stalls while a control file exists) is `loading`, refuses
parameter edits, and is adopted by the main loop once it finishes; a maker's
plugins wait for that maker's slowest; a load that fails marks its insert
`missing` with the reason and an "engine.plugins" line, and "plugins.scan"
clears the mark so that it loads again; a loaded plugin's parameters and state
round-trip through the insert edits; shutting down while a load waits for the
main thread ends the engine."""

import json
import os
import shutil
import tempfile
import time
import unittest

import test_plugins as tp
from quenlar_client import Engine

LOADING = "QNL-SESSION-0006"


def inserts(state, owner):
    for group in ("tracks", "buses"):
        for item in state[group]:
            if item["id"] == owner:
                return {i["id"]: i for i in item["inserts"]}
    raise KeyError(owner)


class PluginLoadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qnl-loading-")
        bundles = tp.install(cls.home, [tp.GAIN, tp.NO_EDITOR, tp.DELAY, tp.SURROUND])
        cls.db = os.path.join(cls.home, "plugins.json")
        cls.plugins = tp.make_database(cls.db, bundles)
        cls.control = os.path.join(cls.home, "control")
        os.makedirs(cls.control)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, True)

    def tearDown(self):
        for name in os.listdir(self.control):
            os.remove(os.path.join(self.control, name))

    def engine(self, **env):
        base = {"QUENLAR_TEST_MODE": "1", "HOME": self.home, "QUENLAR_PLUGIN_DB": self.db,
                "QUENLAR_CACHE_DIR": os.path.join(self.home, "cache"), tp.CONTROL_ENV: self.control,
                "QUENLAR_PLUGIN_ASYNC_LOAD": None}
        base.update(env)
        return Engine(env=base)

    def plugin(self, name):
        return "plugin:" + self.plugins[name]["identifier"]

    def control_file(self, name):
        path = os.path.join(self.control, name)
        open(path, "w").close()
        return path

    def settled(self, e, owner, insert_ids, timeout=60):
        """The owner's inserts once none of insert_ids is loading any more."""
        deadline = time.monotonic() + timeout
        while True:
            found = inserts(e.result("session.getState"), owner)
            if not any(found[i]["loading"] for i in insert_ids):
                return found
            self.assertLess(time.monotonic(), deadline, "still loading: %s" % found)
            time.sleep(0.02)

    def test_a_slow_load_is_loading_until_the_main_loop_adopts_it(self):
        # Sandboxed: in process a plugin is prepared on the main thread.
        with self.engine() as e:
            track = e.result("session.addTrack", {})["trackId"]
            stall = self.control_file("%s.prepare.stall" % tp.GAIN)
            gain = self.plugin(tp.GAIN)
            added = e.result("session.addInsert", {"ownerId": track, "type": gain})
            insert = added["insertId"]
            self.assertEqual(inserts(added, track)[insert]["loading"], True)
            state = inserts(e.result("session.getState"), track)[insert]
            self.assertEqual((state["loading"], state["missing"], state["latencySamples"]), (True, False, 0))
            refused = e.error("session.setInsertParam", {"insertId": insert, "name": "Gain", "value": 0.5})
            self.assertEqual((refused["code"], refused["message"]), (LOADING, "Plugin is still loading: " + gain))
            # Nothing live yet: the record's empty parameters and no state.
            self.assertEqual(e.result("session.getInsertState", {"insertId": insert}),
                             {"insertId": insert, "type": gain, "params": {}})
            os.remove(stall)
            done = self.settled(e, track, [insert])[insert]
            self.assertEqual((done["missing"], done["loadError"]), (False, ""))
            e.result("session.setInsertParam", {"insertId": insert, "name": "Gain", "value": 0.5})
            self.assertEqual(e.result("session.getInsertState", {"insertId": insert})["params"]["0"], 0.5)

    def test_a_makers_plugins_wait_for_its_slowest(self):
        # A plugin host per instance, so that the stalled prepare holds up only its own load.
        with self.engine(QUENLAR_PLUGIN_SANDBOX_GROUP="instance") as e:
            track = e.result("session.addTrack", {})["trackId"]
            stall = self.control_file("%s.prepare.stall" % tp.GAIN)
            quick = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.NO_EDITOR)})["insertId"]
            slow = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.GAIN)})["insertId"]
            other = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.DELAY)})["insertId"]
            # The second maker's plugin is installed on its own ...
            found = self.settled(e, track, [other])
            self.assertEqual(found[other]["latencySamples"], 256)
            # ... while the quick one of the first maker waits for the stalled one.
            time.sleep(0.3)
            found = inserts(e.result("session.getState"), track)
            self.assertEqual((found[quick]["loading"], found[slow]["loading"]), (True, True))
            os.remove(stall)
            found = self.settled(e, track, [quick, slow])
            self.assertEqual([found[i]["missing"] for i in (quick, slow, other)], [False, False, False])

    def test_a_failed_load_is_missing_until_a_scan_clears_it(self):
        with self.engine() as e:
            track = e.result("session.addTrack", {})["trackId"]
            surround = self.plugin(tp.SURROUND)
            refused = e.result("session.addInsert", {"ownerId": track, "type": surround})["insertId"]
            reason = "Plugin cannot run on a stereo bus (surround-only variant?): " + tp.SURROUND
            # The gain's plugin host crashes while loading it (and once more on the retry).
            crash = self.control_file("%s.load.crash" % tp.GAIN)
            crashed = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.GAIN)})["insertId"]
            found = self.settled(e, track, [refused, crashed])
            self.assertEqual((found[refused]["missing"], found[refused]["loadError"]), (True, reason))
            self.assertEqual(found[crashed]["missing"], True)
            self.assertNotEqual(found[crashed]["loadError"], "")
            # Not tried again by later graphs.
            e.result("session.addTrack", {})
            self.assertEqual(inserts(e.result("session.getState"), track)[crashed]["loading"], False)

            os.remove(crash)
            stall = self.control_file("%s.prepare.stall" % tp.GAIN)
            revision = e.result("session.getState")["revision"]
            scanned = e.result("plugins.scan", {"nameFilter": "QuenlarTest"}, timeout=120)
            self.assertIn(tp.GAIN, [p["name"] for p in scanned["plugins"]])
            state = e.result("session.getState")
            self.assertGreater(state["revision"], revision)
            again = inserts(state, track)[crashed]
            self.assertEqual((again["loading"], again["missing"], again["loadError"]), (True, False, ""))
            os.remove(stall)
            found = self.settled(e, track, [refused, crashed])
            self.assertEqual((found[crashed]["missing"], found[crashed]["loadError"]), (False, ""))
            self.assertEqual((found[refused]["missing"], found[refused]["loadError"]), (True, reason))
            e.close()
            failures = [json.loads(line)["msg"] for line in e.stderr_lines() if '"engine.plugins"' in line]
            self.assertIn("Background plugin load failed for %s: %s" % (surround, reason), failures)
            self.assertEqual(failures.count("Background plugin load failed for %s: %s" % (surround, reason)), 2)

    def test_parameters_and_state_round_trip_through_the_insert_edits(self):
        with self.engine() as e:
            track = e.result("session.addTrack", {})["trackId"]
            bus = e.result("session.addBus", {})["busId"]
            source = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.GAIN)})["insertId"]
            self.settled(e, track, [source])
            e.result("session.setInsertParam", {"insertId": source, "name": "Gain", "value": 0.25})
            quarter = e.result("session.getInsertState", {"insertId": source})
            self.assertEqual(quarter["params"]["0"], 0.25)
            e.result("session.setInsertParam", {"insertId": source, "name": "0", "value": 0.75})
            self.assertEqual(e.result("session.getInsertState", {"insertId": source})["params"]["0"], 0.75)
            # A stored state restores the live plugin at once.
            e.result("session.setInsertState", {"insertId": source, "stateBlob": quarter["stateBlob"]})
            restored = e.result("session.getInsertState", {"insertId": source})
            self.assertEqual((restored["params"]["0"], restored["stateBlob"]), (0.25, quarter["stateBlob"]))
            # Text that is no state reaches no plugin.
            for junk in ("", "12.abc", "-4.AAAA", quarter["stateBlob"][:-1]):
                e.result("session.setInsertState", {"insertId": source, "stateBlob": junk})
                self.assertEqual(e.result("session.getInsertState", {"insertId": source})["params"]["0"], 0.25)
            # A copy carries the running state and loads with it.
            copy = e.result("session.copyInsert", {"insertId": source, "ownerId": bus})["insertId"]
            self.settled(e, bus, [copy])
            self.assertEqual(e.result("session.getInsertState", {"insertId": copy})["params"]["0"], 0.25)
            # A move keeps the running processor: nothing loads.
            moved = e.result("session.copyInsert", {"insertId": source, "ownerId": bus, "move": True})
            self.assertEqual(inserts(moved, bus)[source]["loading"], False)
            self.assertEqual(e.result("session.getInsertState", {"insertId": source})["stateBlob"],
                             quarter["stateBlob"])

    def test_shutting_down_while_a_load_waits_for_the_main_thread_ends_the_engine(self):
        # In process the plugin is made on the main thread, which handles the
        # shutdown before it next runs the message loop.
        with self.engine(QUENLAR_PLUGIN_SANDBOX="0") as e:
            track = e.result("session.addTrack", {})["trackId"]
            add = e.send("session.addInsert", {"ownerId": track, "type": self.plugin(tp.GAIN)})
            stop = e.send("engine.shutdown")
            self.assertTrue(e.response(add)["ok"])
            self.assertTrue(e.response(stop)["ok"])
            self.assertEqual(e.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
