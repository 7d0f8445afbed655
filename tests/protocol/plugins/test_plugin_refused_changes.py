"""A parameter change a plugin cannot be given is refused as such, never as an
unknown parameter: a sandboxed insert whose plugin host was killed (only this
test's engine's hosts, by pid) and whose instance was then given up (a block
found the host ended) refuses a change of one of its settings, by name or by
key, with "QNL-PLUGIN-0001" and a message that says the plugin could not be
given it; a name the plugin does not have is still "Unknown parameter", in
both modes. A state that cannot be handed to a running plugin host (another
instance's load holds the host past the wait) is refused the same way, and
the insert keeps, and plays, what it had. Nothing refused reaches the record."""

import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, write_project, write_wav
from quenlar_client import wait_until
from test_plugins import host_pids, kill_ended

RATE = 44100
DC = 0.5
BEFORE = 0.75
NOT_TAKEN = ("Parameter change could not be handed to the plugin (it stopped working, or its plugin host did "
             "not take it in time) for ")
STATE_NOT_TAKEN = "State could not be handed to the plugin (its plugin host did not take it in time, or refused it) for "
LATER = 0.4  # the gain of the state given while the host is held


class RefusedChangesTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, tp.GAIN, tp.SYNTH]

    def load(self, e, plugin):
        dc = os.path.join(self.home, "dc.wav")
        write_wav(dc, RATE, [[DC] * RATE], float32=True)
        path = os.path.join(self.home, "refused.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", dc, 0, RATE)],
                              "inserts": [{"id": "g", "type": self.plugin(plugin), "params": {"0": BEFORE}}]}])
        self.assertFalse(e.result("session.load", {"path": path})["tracks"][0]["inserts"][0]["missing"])

    def give_up(self, e):
        """Kills the insert's plugin hosts; a block then finds them ended and gives the instance up."""
        pids = host_pids(e)
        self.assertTrue(pids)
        kill_ended(pids)
        self.assertTrue(e.result("session.getInsertState", {"insertId": "g"}, timeout=10)["missing"])
        e.result("transport.locate", {"positionSamples": 0})
        e.result("transport.play")
        e.result("audio.testPump", {"blocks": 4})
        e.result("transport.stop")

    def test_a_change_that_cannot_reach_the_plugin_is_refused_as_such(self):
        # (sandboxed, plugin given up first, name, refusal: None for ok, else (code, message prefix))
        unknown = ("QNL-BRIDGE-0004", "Unknown parameter for ")
        not_taken = ("QNL-PLUGIN-0001", NOT_TAKEN)
        cases = []
        for plugin in (tp.RAW_NAME, tp.GAIN):
            cases += [(plugin, True, False, "NoSuchParameter", unknown),
                      (plugin, True, True, "Gain", not_taken), (plugin, True, True, "0", not_taken),
                      (plugin, True, True, "NoSuchParameter", unknown),
                      (plugin, False, False, "NoSuchParameter", unknown), (plugin, False, False, "Gain", None)]
        for plugin, sandboxed, given_up, name, refusal in cases:
            env = {"QUENLAR_PLUGIN_ASYNC_LOAD": "0", "QUENLAR_CHAIN_SUSPEND_MS": "0",
                   "QUENLAR_PLUGIN_SANDBOX": None if sandboxed else "0"}
            with self.subTest(plugin=plugin, sandboxed=sandboxed, given_up=given_up, name=name), \
                    self.plugin_engine(**env) as e:
                self.load(e, plugin)
                if given_up:
                    self.give_up(e)
                revision = e.result("session.getRevision")["revision"]
                params = {"insertId": "g", "name": name, "value": 0.25}
                if refusal is None:
                    e.result("session.setInsertParam", params, timeout=60)
                    self.assertAlmostEqual(e.result("session.getInsertState", {"insertId": "g"})["params"]["0"],
                                           0.25, places=6)
                    continue
                error = e.error("session.setInsertParam", params, timeout=60)
                code, prefix = refusal
                self.assertEqual(error["code"], code)
                self.assertEqual(error["message"], prefix + self.plugin(plugin) + ": " + name)
                self.assertEqual(e.result("session.getRevision")["revision"], revision, "nothing recorded")
                self.assertAlmostEqual(e.result("session.getInsertState", {"insertId": "g"})["params"]["0"],
                                       BEFORE, places=6)

    def test_a_state_that_cannot_reach_a_running_host_is_refused_and_changes_nothing(self):
        # The test synth, of the gain's maker, shares its plugin host; its load
        # stalls there, holding the host, while the gain is given a state.
        with self.plugin_engine(QUENLAR_CHAIN_SUSPEND_MS="0", QUENLAR_PLUGIN_SANDBOX=None) as e:
            self.load(e, tp.GAIN)
            wait_until(lambda: e.result("session.getState")["tracks"][0]["inserts"][0],
                       lambda insert: not insert.get("loading", False))
            gain = self.plugin(tp.GAIN)
            e.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": LATER})
            later = e.result("session.getInsertState", {"insertId": "g"})["stateBlob"]
            e.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": BEFORE})
            # Nothing is played before: a host that has played takes no new instance.
            stall = os.path.join(self.control, "%s.load.stall" % tp.SYNTH)
            open(stall, "w").close()
            other = e.result("session.addTrack", {})["trackId"]
            e.result("session.addInsert", {"ownerId": other, "type": self.plugin(tp.SYNTH)})
            self.assertTrue(wait_until(lambda: [n for n in os.listdir(self.control) if n.startswith("fired-")],
                                       bool, timeout=30), "the synth's load began")
            revision = e.result("session.getRevision")["revision"]
            error = e.error("session.setInsertState", {"insertId": "g", "stateBlob": later}, timeout=60)
            self.assertEqual((error["code"], error["message"]), ("QNL-PLUGIN-0001", STATE_NOT_TAKEN + gain))
            self.assertEqual(e.result("session.getRevision")["revision"], revision, "nothing recorded")
            self.assertAlmostEqual(self.insert_state(e)["params"]["0"], BEFORE, places=6)
            os.remove(stall)
            inserts = wait_until(lambda: [i for t in e.result("session.getState")["tracks"] for i in t["inserts"]],
                                 lambda found: not any(i.get("loading", False) for i in found), timeout=60)
            self.assertEqual([i["missing"] for i in inserts], [False, False])
            # The plugin kept the state it had, and plays it.
            self.assertAlmostEqual(self.insert_state(e)["params"]["0"], BEFORE, places=6)
            self.assertAlmostEqual(self.heard_peak(e), DC * 2 * BEFORE, places=3)
            # Once the host is free, the same state is taken.
            e.result("session.setInsertState", {"insertId": "g", "stateBlob": later})
            self.assertAlmostEqual(self.insert_state(e)["params"]["0"], LATER, places=6)
            self.assertAlmostEqual(self.heard_peak(e), DC * 2 * LATER, places=3)


if __name__ == "__main__":
    unittest.main()
