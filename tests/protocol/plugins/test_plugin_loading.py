"""Background plugin loading through the real binary. A plugin whose load is
held up (its prepare stalls while a control file exists) is `loading`, refuses
parameter edits, and is adopted by the main loop once it finishes; a maker's
plugins wait for that maker's slowest; a load that fails marks its insert
`missing` with the reason and an "engine.plugins" line, and "plugins.scan"
clears the mark so that it loads again; a loaded plugin's parameters and state
round-trip through the insert edits; an in-process load ends while the front
end keeps the engine's input busy; shutting down while a load waits for the
main thread ends the engine."""

import json
import os
import time
import unittest

import test_plugins as tp
from audio_fixtures import write_project

LOADING = "QNL-SESSION-0006"


def inserts(state, owner):
    for group in ("tracks", "buses"):
        for item in state[group]:
            if item["id"] == owner:
                return {i["id"]: i for i in item["inserts"]}
    raise KeyError(owner)


class PluginLoadingTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN, tp.NO_EDITOR, tp.DELAY, tp.SURROUND]

    def engine(self, **env):
        # Sandboxed unless a test says otherwise, whatever the run's setting:
        # the faults here crash or stall a plugin's host.
        return self.plugin_engine(**{"QUENLAR_PLUGIN_ASYNC_LOAD": None, "QUENLAR_PLUGIN_SANDBOX": None, **env})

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
            # Nothing live yet: the record's empty parameters and no state, even with one stored.
            e.result("session.setInsertState", {"insertId": insert, "stateBlob": tp.empty_plugin_state()})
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
            added = time.monotonic()
            quick = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.NO_EDITOR)})["insertId"]
            slow = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.GAIN)})["insertId"]
            other = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.DELAY)})["insertId"]
            # The second maker's plugin is installed on its own ...
            found = self.settled(e, track, [other])
            self.assertEqual(found[other]["latencySamples"], 256)
            # ... while the quick one of the first maker waits for the stalled one (its hold
            # starts when its own load is back, so before 10 s it cannot have ended).
            time.sleep(0.3)
            found = inserts(e.result("session.getState"), track)
            self.assertEqual(found[slow]["loading"], True)
            if time.monotonic() - added < 9:
                self.assertEqual(found[quick]["loading"], True)
            # Held 10 seconds at most: then it is installed while its maker's other load still runs.
            found = self.settled(e, track, [quick])
            self.assertEqual((found[quick]["missing"], found[slow]["loading"]), (False, True), (found, e.stderr_lines()))
            os.remove(stall)
            found = self.settled(e, track, [quick, slow])
            self.assertEqual([found[i]["missing"] for i in (quick, slow, other)], [False, False, False])

    def test_a_project_plugin_made_at_once_that_fails_says_why(self):
        reason = "Plugin cannot run on a stereo bus (surround-only variant?): " + tp.SURROUND
        path = os.path.join(self.home, "surround.qnl")
        write_project(path, [{"id": "t", "clips": [], "inserts": [{"id": "s", "type": self.plugin(tp.SURROUND)}]}])
        for sandbox in (None, "0"):
            with self.subTest(sandbox=sandbox), \
                    self.engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox) as e:
                e.result("session.load", {"path": path})
                found = inserts(e.result("session.getState"), "t")["s"]
                self.assertEqual((found["loading"], found["missing"], found["loadError"]), (False, True, reason))

    def test_a_failed_load_is_missing_until_a_scan_clears_it(self):
        with self.engine() as e:
            track = e.result("session.addTrack", {})["trackId"]
            surround = self.plugin(tp.SURROUND)
            refused = e.result("session.addInsert", {"ownerId": track, "type": surround})["insertId"]
            reason = "Plugin cannot run on a stereo bus (surround-only variant?): " + tp.SURROUND
            # Its maker's host is the gain's too: its load ends before that host is made to crash.
            self.settled(e, track, [refused])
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
            # Text that is no state is refused and reaches no plugin.
            for junk in ("", "0.", "12.abc", "-4.AAAA", quarter["stateBlob"][:-1]):
                refused = e.error("session.setInsertState", {"insertId": source, "stateBlob": junk})
                self.assertEqual(refused["code"], "QNL-PLUGIN-0001")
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

    def test_loads_whose_records_went_are_dropped(self):
        with self.engine() as e:
            track = e.result("session.addTrack", {})["trackId"]
            gain = self.plugin(tp.GAIN)
            stall = self.control_file("%s.prepare.stall" % tp.GAIN)
            removed = e.result("session.addInsert", {"ownerId": track, "type": gain})["insertId"]
            e.result("session.removeInsert", {"insertId": removed})
            revision = e.result("session.getState")["revision"]
            os.remove(stall)
            # Nothing is installed, yet the session is marked and published once more.
            deadline = time.monotonic() + 60
            while e.result("session.getState")["revision"] == revision:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            self.assertEqual(inserts(e.result("session.getState"), track), {})

            # A project loaded while a load runs: that load's result is dropped
            # unlogged, and the loaded project's plugin queues a load of its own.
            stall = self.control_file("%s.prepare.stall" % tp.GAIN)
            e.result("session.addInsert", {"ownerId": track, "type": gain})
            path = os.path.join(self.home, "loaded.qnl")
            with open(path, "w") as f:
                json.dump({"schemaVersion": 24, "sampleRate": 44100,
                           "tracks": [{"id": "t", "inserts": [{"id": "g", "type": gain}]}]}, f)
            loaded = e.result("session.load", {"path": path})
            self.assertEqual(inserts(loaded, "t")["g"]["loading"], True)
            os.remove(stall)
            found = self.settled(e, "t", ["g"])
            self.assertEqual(found["g"]["missing"], False)
            e.close()
            self.assertEqual([line for line in e.stderr_lines() if '"engine.plugins"' in line], [])

    def test_a_failed_instrument_is_tried_again_after_a_scan(self):
        with self.engine() as e:
            crash = self.control_file("%s.load.crash" % tp.GAIN)
            track = e.result("session.addTrack", {"instrument": self.plugin(tp.GAIN)})["trackId"]
            deadline = time.monotonic() + 60
            state = e.result("session.getState")
            while state["tracks"][0]["instrumentLoading"]:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
                state = e.result("session.getState")
            self.assertEqual(state["tracks"][0]["instrumentMissing"], True)
            os.remove(crash)
            stall = self.control_file("%s.prepare.stall" % tp.GAIN)
            e.result("plugins.scan", {"nameFilter": "QuenlarTest"}, timeout=120)
            again = e.result("session.getState")["tracks"][0]
            self.assertEqual((again["id"], again["instrumentLoading"], again["instrumentMissing"]),
                             (track, True, False))
            os.remove(stall)

    def test_an_in_process_load_ends_while_requests_keep_coming(self):
        # In process the plugin is made and prepared on the main thread, in its
        # message loop. A front end that never lets the engine's input rest
        # (here a request always waiting behind the one answered) must not
        # hold the load off.
        with self.engine(QUENLAR_PLUGIN_SANDBOX="0") as e:
            track = e.result("session.addTrack", {})["trackId"]
            insert = e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.GAIN)})["insertId"]
            deadline = time.monotonic() + 60
            waiting = e.send("session.getState")
            while True:
                following = e.send("session.getState")
                answer = e.response(waiting)
                self.assertTrue(answer["ok"], answer)
                found = inserts(answer["result"], track)[insert]
                if not found["loading"] or time.monotonic() > deadline:
                    break
                waiting = following
            e.response(following)
            self.assertEqual((found["loading"], found["missing"], found["loadError"]), (False, False, ""))
            e.result("session.setInsertParam", {"insertId": insert, "name": "Gain", "value": 0.25})
            self.assertEqual(e.result("session.getInsertState", {"insertId": insert})["params"]["0"], 0.25)

    def test_shutting_down_while_a_sandboxed_load_waits_for_its_host_ends_the_engine(self):
        # The plugin host stalls while it loads the plugin, for as long as the file exists.
        with self.engine() as e:
            track = e.result("session.addTrack", {})["trackId"]
            stall = self.control_file("%s.load.stall" % tp.GAIN)
            try:
                e.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.GAIN)})
                time.sleep(0.5)
                # A load is waited for up to five minutes while its host lives; a stopping engine does not wait.
                self.assertEqual(e.close(timeout=60), 0)
            finally:
                os.remove(stall)  # a host left behind would go on stalling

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
