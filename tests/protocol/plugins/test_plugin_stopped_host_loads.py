"""Plugin loads that meet a plugin host held stopped (SIGSTOP, only this
test's engine's hosts, by pid), through the real binary. A copy of a
sandboxed insert made while its host is stopped loads once the host runs
again: live playback and a render both play it at the copied setting, and
the session shows it loaded. In process (nothing to stop) the same copy is
played alike. A load that did fail leaves the insert `missing` everywhere: a
render leaves it out as live playback does, however well a plugin would load
for the render.

Levels come from the plugins' definitions over a DC clip: the JUCE test gain
scales by 2 * its normalised "0"; ZamComp, below its threshold, adds its
makeup "8" of 30 dB * its normalised value."""

import os
import signal
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from quenlar_client import wait_until
from test_plugins import host_pids, stop

RATE = 44100
DC = 0.5
LENGTH = RATE // 4
MODES = {"in process": "0", "sandboxed": None}
STOPPED_LOG = "is stopped (a signal or a debugger)"
# Each plugin with the setting it is given and the gain that gives (its definition).
PLUGINS = {"test gain": (tp.GAIN, "0", 0.3, 2 * 0.3),
           "ZamComp": (tp.ZAM_COMP, "8", 0.1, 10 ** (tp.ZAM_MAKEUP_DB * 0.1 / 20))}


def find_insert(state, insert_id):
    for chain in [t["inserts"] for t in state["tracks"] + state["buses"]] + [state["masterInserts"]]:
        for insert in chain:
            if insert["id"] == insert_id:
                return insert
    raise KeyError(insert_id)


class StoppedHostLoadsTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN]
    ZAM = [tp.ZAM_COMP] if tp.zam_installed(tp.ZAM_COMP) else []

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * LENGTH], float32=True)

    def engine(self, sandbox):
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD=None, QUENLAR_PLUGIN_SANDBOX=sandbox)

    def load(self, e, inserts):
        path = os.path.join(self.home, "stopped-loads.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, LENGTH)], "inserts": inserts}])
        e.result("session.load", {"path": path})
        for insert in inserts:
            self.settled(e, insert["id"])

    def settled(self, e, insert_id):
        """The insert as the session shows it once its plugin no longer loads."""
        return wait_until(lambda: find_insert(e.result("session.getState"), insert_id),
                          lambda found: not found["loading"], timeout=120)

    def played(self, e):
        e.result("transport.locate", {"positionSamples": 0})
        e.result("transport.play")
        try:
            return max(e.result("audio.testPump", {"blocks": 8})["channelPeaks"])
        finally:
            e.result("transport.stop")

    def rendered(self, e):
        """The rendered peak, and the plugins the render left out."""
        out = os.path.join(self.home, "stopped-loads.wav")
        done = e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": LENGTH,
                                           "bitDepth": 32}, timeout=120)
        return max(max(c) for c in read_audio_file(out)["channels"]), done["leftOutPlugins"]

    def test_a_copy_made_while_its_host_is_stopped_loads_once_it_runs(self):
        for (label, (name, key, value, gain)), (mode, sandbox) in \
                [(p, m) for p in PLUGINS.items() for m in MODES.items()]:
            if name not in self.plugins:
                continue
            with self.subTest(plugin=label, mode=mode), self.engine(sandbox) as e:
                self.load(e, [{"id": "g", "type": self.plugin(name), "params": {key: value}}])
                pids = host_pids(e) if sandbox is None else []
                self.assertEqual(len(pids), 1 if sandbox is None else 0)
                for pid in pids:
                    stop(pid)
                copy = e.result("session.copyInsert", {"insertId": "g", "ownerId": "master"})["insertId"]
                # The copy's load has met the stopped host (the engine says so) before it runs again.
                if pids:
                    wait_until(lambda: e.stderr_lines(), lambda lines: any(STOPPED_LOG in l for l in lines),
                               timeout=60)
                for pid in pids:
                    os.kill(pid, signal.SIGCONT)
                shown = self.settled(e, copy)
                self.assertEqual(shown["missing"], False)
                self.assertAlmostEqual(shown["params"][key], value, delta=1e-6)
                heard = DC * gain * gain
                self.assertAlmostEqual(self.played(e), heard, delta=heard * 1e-5)
                peak, left_out = self.rendered(e)
                self.assertAlmostEqual(peak, heard, delta=heard * 1e-5)
                self.assertEqual(left_out, [])

    def test_a_load_that_failed_is_left_out_of_renders_as_of_playback(self):
        # Sandboxed: the test gain's host crashes while loading it (and on the retry).
        with self.engine(None) as e:
            crash = os.path.join(self.control, "%s.load.crash" % tp.GAIN)
            open(crash, "w").close()
            gain = self.plugin(tp.GAIN)
            self.load(e, [{"id": "g", "type": gain, "params": {"0": 0.25}}])
            shown = find_insert(e.result("session.getState"), "g")
            self.assertEqual(shown["missing"], True)
            self.assertNotEqual(shown["loadError"], "")
            # The plugin would load now, but the insert is missing: nothing plays it.
            os.remove(crash)
            self.assertEqual(self.played(e), DC)
            peak, left_out = self.rendered(e)
            self.assertEqual(peak, DC)
            self.assertEqual([(p["insertId"], p["type"]) for p in left_out], [("g", gain)])
            self.assertEqual(find_insert(e.result("session.getState"), "g")["missing"], True)

if __name__ == "__main__":
    unittest.main()
