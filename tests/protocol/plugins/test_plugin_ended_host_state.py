"""A sandboxed insert whose plugin host was killed (only this test's engine's
hosts, by pid) answers "session.getInsertState" within a second, asking
nothing of the host: the record's parameters, the last state known (the last
one read from the plugin) or none, and that it is missing; never the
plugin's defaults. A host held stopped (SIGSTOP) is given up as soon as it
is seen stopped: "session.getInsertState" answers the same way and
"session.save" saves the last state known, both far sooner than their
requests' time-outs; resumed, the host answers again with its own state.
Killed hosts of a track's, a bus's and the master's inserts leave each
missing in "session.getState" and "session.getInsertState", and out of live
playback and a render alike."""

import json
import os
import signal
import time
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from quenlar_client import wait_until
from test_plugins import ended, host_pids, kill_ended, stop

RATE = 44100
DC = 0.5
# Before, a stopped host held "session.getInsertState" 7 s (a 2 s parameter
# read, then a 5 s state read); it is given up within a fraction of a second.
STOPPED_BOUND = 3.0


def saved_insert(path, insert_id):
    """The insert's object in a saved project file."""
    with open(path) as f:
        doc = json.load(f)
    for track in doc["tracks"]:
        for insert in track.get("inserts", []):
            if insert["id"] == insert_id:
                return insert
    raise AssertionError("no insert %s in %s" % (insert_id, path))


class EndedHostStateTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, tp.GAIN]
    ZAM = [tp.ZAM_COMP] if tp.zam_installed(tp.ZAM_COMP) else []

    def for_each_case(self, name, check):
        """Calls check(engine, read, known, pids) for each plugin and whether its state was read
        first, in an engine of its own whose insert "g" was set to 0.3, maybe read (`known`, the
        reply), then set to 0.6; `pids` are its live plugin hosts."""
        dc = os.path.join(self.home, "dc.wav")
        write_wav(dc, RATE, [[DC] * RATE], float32=True)
        cases = [(plugin, read) for plugin in (tp.RAW_NAME, tp.GAIN) for read in (False, True)]
        for plugin, read in cases:
            with self.subTest(plugin=plugin, read_before=read), \
                    self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None) as e:
                path = os.path.join(self.home, name + ".qnl")
                write_project(path, [{"id": "t", "clips": [audio_clip("c", dc, 0, RATE)],
                                      "inserts": [{"id": "g", "type": self.plugin(plugin)}]}])
                e.result("session.load", {"path": path})
                e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.3})
                known = e.result("session.getInsertState", {"insertId": "g"}) if read else None
                e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.6})
                pids = host_pids(e)
                self.assertTrue(pids)
                check(e, read, known, pids)

    def assert_last_known(self, reply, read, known):
        """The answer for a host that cannot answer: missing, the record's 0.6 and the state last read, if any."""
        self.assertEqual(reply["missing"], True)
        self.assertAlmostEqual(reply["params"]["0"], 0.6, places=6)
        if read:
            self.assertEqual(reply["stateBlob"], known["stateBlob"])
        else:
            self.assertNotIn("stateBlob", reply)

    def test_the_state_of_an_insert_whose_host_was_killed(self):
        def check(e, read, known, pids):
            kill_ended(pids)
            asked = time.monotonic()
            reply = e.result("session.getInsertState", {"insertId": "g"}, timeout=10)
            self.assertLess(time.monotonic() - asked, 1.0)
            self.assert_last_known(reply, read, known)
        self.for_each_case("killed", check)

    def test_the_state_of_an_insert_whose_host_is_stopped(self):
        saved = os.path.join(self.home, "stopped-saved.qnl")

        def check(e, read, known, pids):
            try:
                for pid in pids:
                    stop(pid)
                asked = time.monotonic()
                reply = e.result("session.getInsertState", {"insertId": "g"}, timeout=30)
                self.assertLess(time.monotonic() - asked, STOPPED_BOUND)
                self.assert_last_known(reply, read, known)
                # A change made now reaches the record at once (the plugin takes it when resumed).
                asked = time.monotonic()
                e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.9}, timeout=30)
                reply = e.result("session.getInsertState", {"insertId": "g"}, timeout=30)
                self.assertLess(time.monotonic() - asked, STOPPED_BOUND)
                self.assertEqual(reply["missing"], True)
                self.assertAlmostEqual(reply["params"]["0"], 0.9, places=6)
                # Saving asks the stopped host nothing it waits for: the last state known goes to the file.
                asked = time.monotonic()
                e.result("session.save", {"path": saved}, timeout=30)
                self.assertLess(time.monotonic() - asked, STOPPED_BOUND)
                insert = saved_insert(saved, "g")
                self.assertAlmostEqual(insert["params"]["0"], 0.9, places=6)
                self.assertEqual(insert.get("stateBlob", ""), known["stateBlob"] if read else "")
                self.assertTrue(all(not ended(pid) for pid in pids), "stopped, not ended")
            finally:
                for pid in pids:
                    os.kill(pid, signal.SIGCONT)
            # Resumed: the plugin itself answers again, holding the change made while it was stopped.
            fresh = e.result("session.getInsertState", {"insertId": "g"}, timeout=30)
            self.assertNotIn("missing", fresh)
            self.assertAlmostEqual(fresh["params"]["0"], 0.9, places=6)
            self.assertTrue(fresh["stateBlob"])
            if read:
                self.assertNotEqual(fresh["stateBlob"], known["stateBlob"], "a state read from the plugin")
            e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.2})
            again = e.result("session.getInsertState", {"insertId": "g"}, timeout=30)
            self.assertNotIn("missing", again)
            self.assertAlmostEqual(again["params"]["0"], 0.2, places=6)
            self.assertNotEqual(again["stateBlob"], fresh["stateBlob"])
        self.for_each_case("stopped", check)

    def test_a_state_given_after_the_host_ended_leaves_no_value_from_before_it(self):
        # The state read at 0.3 is given back after the gain was set to 0.6 and
        # the host was killed. The plugin never takes it, but the record keeps
        # it as given: no value from before it (the 0.6) stands beside it, so a
        # save, loaded into a fresh engine, plays the state's 0.3.
        dc = os.path.join(self.home, "dc.wav")
        write_wav(dc, RATE, [[DC] * RATE], float32=True)
        for plugin in (tp.RAW_NAME, tp.GAIN):
            saved = os.path.join(self.home, "ended-state-saved.qnl")
            with self.subTest(plugin=plugin):
                with self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None) as e:
                    path = os.path.join(self.home, "ended-state.qnl")
                    write_project(path, [{"id": "t", "clips": [audio_clip("c", dc, 0, RATE)],
                                          "inserts": [{"id": "g", "type": self.plugin(plugin)}]}])
                    e.result("session.load", {"path": path})
                    e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.3})
                    state = e.result("session.getInsertState", {"insertId": "g"})["stateBlob"]
                    e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.6})
                    pids = host_pids(e)
                    self.assertTrue(pids)
                    kill_ended(pids)
                    e.result("session.setInsertState", {"insertId": "g", "stateBlob": state}, timeout=30)
                    reply = e.result("session.getInsertState", {"insertId": "g"}, timeout=10)
                    self.assertEqual(reply["missing"], True)
                    self.assertEqual(reply["stateBlob"], state)
                    if "0" in reply["params"]:
                        self.assertAlmostEqual(reply["params"]["0"], 0.3, places=6)
                    e.result("session.save", {"path": saved}, timeout=30)
                    insert = saved_insert(saved, "g")
                    self.assertEqual(insert["stateBlob"], state)
                    if "0" in insert.get("params", {}):
                        self.assertAlmostEqual(insert["params"]["0"], 0.3, places=6)
                with self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0") as fresh:
                    self.assertFalse(fresh.result("session.load", {"path": saved})["tracks"][0]["inserts"][0]["missing"])
                    out = os.path.join(self.home, "ended-state.wav")
                    fresh.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 8,
                                                    "bitDepth": 32}, timeout=120)
                    channel = read_audio_file(out)["channels"][0]
                    self.assertEqual(min(channel), max(channel), "a steady level")
                    self.assertAlmostEqual(channel[0], DC * 2 * 0.3, places=6)

    def test_an_insert_whose_host_was_killed_is_missing_and_left_out_everywhere(self):
        # A test gain (2 * its "0") on a track, on the bus the track plays
        # into and on the master, and ZamComp (makeup "8") in each place:
        # once their hosts are killed, every state view shows each missing,
        # and live playback and a render both play the clip without them.
        dc = os.path.join(self.home, "dc.wav")
        write_wav(dc, RATE, [[DC] * RATE], float32=True)
        plugins = [(tp.GAIN, "0", (0.6, 0.7, 0.8))]
        if tp.zam_installed(tp.ZAM_COMP):
            plugins.append((tp.ZAM_COMP, "8", (0.05, 0.05, 0.05)))
        for plugin, key, values in plugins:
            with self.subTest(plugin=plugin), \
                    self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None) as e:
                kind = self.plugin(plugin)
                insert = lambda insert_id, value: {"id": insert_id, "type": kind, "params": {key: value}}
                doc = {"schemaVersion": 24, "sampleRate": RATE,
                       "tracks": [{"id": "t", "output": "b", "clips": [audio_clip("c", dc, 0, RATE)],
                                   "inserts": [insert("gt", values[0])]}],
                       "buses": [{"id": "b", "inserts": [insert("gb", values[1])]}],
                       "masterInserts": [insert("gm", values[2])]}
                path = os.path.join(self.home, "killed-everywhere.qnl")
                with open(path, "w") as f:
                    json.dump(doc, f)
                e.result("session.load", {"path": path})
                self.assertGreater(self.heard_peak(e), DC * 1.01, "the plugins play before their hosts end")
                pids = host_pids(e)
                self.assertTrue(pids)
                kill_ended(pids)

                def shown():
                    state = e.result("session.getState")
                    chains = [state["tracks"][0]["inserts"], state["buses"][0]["inserts"], state["masterInserts"]]
                    return {i["id"]: i["missing"] for chain in chains for i in chain}
                self.assertEqual(wait_until(shown, lambda m: all(m.values()), timeout=30),
                                 {"gt": True, "gb": True, "gm": True})
                for insert_id in ("gt", "gb", "gm"):
                    self.assertIs(e.result("session.getInsertState", {"insertId": insert_id}).get("missing"), True)
                self.assertAlmostEqual(self.heard_peak(e), DC, places=6)
                out = os.path.join(self.home, "killed-everywhere.wav")
                done = e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 8,
                                                   "bitDepth": 32}, timeout=120)
                self.assertAlmostEqual(max(max(c) for c in read_audio_file(out)["channels"]), DC, places=6)
                self.assertEqual(sorted(p["insertId"] for p in done["leftOutPlugins"]), ["gb", "gm", "gt"])


if __name__ == "__main__":
    unittest.main()
