"""A plugin that fails during "render.offline", "render.export" or
"render.exportStems" (its host crashes or is killed, or it stalls past the
deadline; at the start of the job or in its middle; an effect or an
instrument) fails the job with "QNL-PLUGIN-0004" and leaves no file under the
final name; a stall shorter than the deadline does not (see plugin_failures).
A plugin already missing when a job starts is left out and named in every
kind of job's answer."""

import os
import unittest

import test_plugins as tp
from plugin_failures import (DC, DEADLINE_MS, GAIN_UP, LENGTH, MIDDLE_BLOCK, PluginFailureTest, audio_clip,
                             read_audio_file, write_project)


def close(test, channels, expected, tolerance=1e-5):
    test.assertEqual(len(channels[0]), len(expected[0]))
    for got, want in zip(channels, expected):
        test.assertLess(max(abs(a - b) for a, b in zip(got, want)), tolerance)


class RenderPluginFailureTest(PluginFailureTest):

    def test_render_offline(self):
        def job(e, tracks, plugin):
            path = os.path.join(self.out, "render.wav")
            params = {"outPath": path, "startSample": 0, "lengthSamples": LENGTH}
            return ("render.offline", params, lambda: [path],
                    lambda reply: self.assertEqual(read_audio_file(path)["channels"], self.reference))
        self.run_table(job, 0)

    def test_render_export(self):
        def job(e, tracks, plugin):
            path = os.path.join(self.out, "export.wav")
            params = {"outPath": path, "bitDepth": 32, "dither": False, "lengthSamples": LENGTH}
            return ("render.export", params, lambda: [path],
                    lambda reply: close(self, read_audio_file(path)["channels"], self.reference))
        self.run_table(job, 1)

    def test_render_export_stems(self):
        def job(e, tracks, plugin):
            names = {"Drums": "01-Drums.wav", "Keys": "02-Keys.wav"}
            params = {"outDir": self.out, "bitDepth": 32, "dither": False, "lengthSamples": LENGTH,
                      "trackIds": [tracks["Drums"], tracks["Keys"]]}

            def final_names():
                # The failing track's stem is not there, and no temporary file is left.
                for name in os.listdir(self.out):
                    self.assertIn(name, names.values())
                return [os.path.join(self.out, names[plugin[0]])]

            def check(reply):
                self.assertEqual([s["trackName"] for s in reply["stems"]], ["Drums", "Keys"])
                drums = read_audio_file(os.path.join(self.out, names["Drums"]))["channels"]
                close(self, drums, [[DC * 1.5] * LENGTH] * 2)
                keys = read_audio_file(os.path.join(self.out, names["Keys"]))["channels"][0]
                # The sine of the mix without the drums: mean 0, peak 0.25.
                self.assertAlmostEqual(sum(keys) / len(keys), 0.0, delta=1e-3)
                self.assertAlmostEqual(max(keys), 0.25, delta=2e-3)
            return ("render.exportStems", params, final_names, check)
        self.run_table(job, 0)

    def test_a_failed_stem_export_leaves_no_stem_and_keeps_what_was_there(self):
        """Three stems, the middle one (Keys) failing: its instrument crashes in
        the middle of its render, or a folder comes in the way of the last
        stem's name while the middle one renders (its instrument held in a
        stall meanwhile). Afterwards no stem is under its name, and files that
        were at the stems' names before are byte for byte as they were."""
        stems = ["01-Drums.wav", "02-Keys.wav", "03-Bass.wav"]
        # (case, failure, names holding a file of their own before the job)
        cases = [("plugin crash", "crash", []),
                 ("plugin crash over old files", "crash", stems),
                 ("folder in the way", "folder", []),
                 ("folder in the way of old files", "folder", stems[:2])]
        with self.engine() as e:
            tracks = self.load_session(e)
            e.result("session.addTrack", {"name": "Bass"})
            params = {"outDir": self.out, "bitDepth": 32, "dither": False, "lengthSamples": LENGTH}
            for case, failure, old_names in cases:
                with self.subTest(case):
                    try:
                        old = {}
                        for i, name in enumerate(old_names):
                            old[name] = ("the old %s, not audio\n" % name).encode() * (i + 1)
                            with open(os.path.join(self.out, name), "wb") as f:
                                f.write(old[name])
                        action = "crash" if failure == "crash" else "stall"
                        with open(os.path.join(self.control, "%s.block.%s" % (tp.SYNTH, action)), "w") as f:
                            f.write("after=%d" % MIDDLE_BLOCK)
                        rid = e.send("render.exportStems", params)
                        folder = os.path.join(self.out, stems[2])
                        if failure == "folder":
                            self.fired_pid(60)  # Keys, the second stem, is held in its render
                            os.makedirs(os.path.join(folder, "inside"))
                            self.clear_controls()  # and goes on
                        reply = e.response(rid, timeout=DEADLINE_MS / 1000 + 60)
                        self.assertFalse(reply.get("ok"), reply)
                        if failure == "crash":
                            self.assertEqual(reply["error"]["code"], "QNL-PLUGIN-0004", reply["error"])
                            self.assertIn('track "Keys" (%s)' % tracks["Keys"], reply["error"]["message"])
                        else:
                            self.assertEqual(reply["error"]["code"], "QNL-FILE-0003", reply["error"])
                            self.assertIn(stems[2], reply["error"]["message"])
                            self.assertEqual(os.listdir(folder), ["inside"])
                        expected = set(old_names) | ({stems[2]} if failure == "folder" else set())
                        # No new stem, no temporary file, no kept copy.
                        self.assertEqual(set(os.listdir(self.out)), expected)
                        for name, data in old.items():
                            with open(os.path.join(self.out, name), "rb") as f:
                                self.assertEqual(f.read(), data, name)
                    finally:
                        self.clear_controls()
                        e.result("plugins.scan", timeout=300)
                        for name in os.listdir(self.out):
                            path = os.path.join(self.out, name)
                            if os.path.isdir(path):
                                os.rmdir(os.path.join(path, "inside"))
                                os.rmdir(path)
                            else:
                                os.remove(path)
            # Without a fault the same job writes all three, over files of its own.
            for name in stems:
                with open(os.path.join(self.out, name), "wb") as f:
                    f.write(b"old")
            reply = e.result("render.exportStems", params, timeout=120)
            self.assertEqual([os.path.basename(s["outPath"]) for s in reply["stems"]], stems)
            self.assertEqual(sorted(os.listdir(self.out)), stems)
            drums = read_audio_file(os.path.join(self.out, stems[0]))["channels"]
            close(self, drums, [[DC * 1.5] * LENGTH] * 2)
            bass = read_audio_file(os.path.join(self.out, stems[2]))["channels"]
            close(self, bass, [[0.0] * LENGTH] * 2)

    def test_a_plugin_missing_at_the_start_is_left_out_and_named(self):
        """A plugin the database does not know is missing before any job: every
        kind of job runs without it and says so in `leftOutPlugins`."""
        gone = "plugin:VST3-QuenlarGone-00000000-00000000"
        with self.engine() as e:
            path = os.path.join(self.home, "gone.qnl")
            write_project(path, [{"id": "drums", "name": "Drums", "clips": [audio_clip("c", self.dc, 0, LENGTH)],
                                  "inserts": [{"id": "fx", "type": self.plugin(tp.GAIN),
                                               "params": {"Gain": GAIN_UP}},
                                              {"id": "lost", "type": gone}]}])
            e.result("session.load", {"path": path})
            expected = [{"owner": "track", "ownerId": "drums", "name": "Drums", "insertId": "lost",
                         "instrument": False, "type": gone}]
            out = os.path.join(self.out, "x.wav")
            jobs = [("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": LENGTH}),
                    ("render.export", {"outPath": out, "bitDepth": 32, "dither": False}),
                    ("render.exportStems", {"outDir": self.out, "bitDepth": 32, "dither": False}),
                    ("session.freezeTrack", {"trackId": "drums", "outDir": self.out}),
                    ("analysis.run", {}),
                    ("analysis.compare", {"a": {"trackIds": ["drums"]}, "b": {"trackIds": ["drums"]}})]
            for method, params in jobs:
                with self.subTest(method):
                    reply = e.result(method, params, timeout=120)
                    self.assertEqual(reply["leftOutPlugins"], expected)
                    if method == "render.offline":
                        # The plugin that is there still plays.
                        close(self, read_audio_file(out)["channels"], [[DC * 1.5] * LENGTH] * 2)
                    if method == "session.freezeTrack":
                        e.result("session.unfreezeTrack", {"trackId": "drums"})


if __name__ == "__main__":
    unittest.main()
