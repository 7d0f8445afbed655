"""A parameter change a plugin cannot be given is refused as such, never as an
unknown parameter: a sandboxed insert whose plugin host was killed (only this
test's engine's hosts, by pid) and whose instance was then given up (a block
found the host ended) refuses a change of one of its settings, by name or by
key, with "QNL-PLUGIN-0001" and a message that says the plugin could not be
given it; a name the plugin does not have is still "Unknown parameter", in
both modes. Nothing refused reaches the record."""

import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, write_project, write_wav
from test_plugins import host_pids, kill_ended

RATE = 44100
DC = 0.5
BEFORE = 0.75
NOT_TAKEN = ("Parameter change could not be handed to the plugin (it stopped working, or its plugin host did "
             "not take it in time) for ")


class RefusedChangesTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, tp.GAIN]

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
            env = {"QUENLAR_PLUGIN_ASYNC_LOAD": "0", "QUENLAR_CHAIN_SUSPEND_MS": "0"}
            if not sandboxed:
                env["QUENLAR_PLUGIN_SANDBOX"] = "0"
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


if __name__ == "__main__":
    unittest.main()
