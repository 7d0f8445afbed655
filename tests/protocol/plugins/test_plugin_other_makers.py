"""Plugins as other makers build them, through the real binary, in process and
sandboxed, over QuenlarRawGain: a gain written on the VST3 interfaces alone,
with its edit controller in a class of its own and a factory that lists its
class only in UTF-16, under a non-ASCII name. It is scanned, listed, loaded
and scales the signal as the JUCE test gain does; it hears the session's tempo,
time signature, position and transport state per block (it writes what it
hears into silent blocks and into its state); a state read while stopped holds
the last parameter change; and a preset set with "session.setInsertState"
becomes the record's parameters, so renders and saved projects keep it. A
plugin host that is killed leaves its inserts and instruments reported missing
with a reason, until a scan or a load of the project makes them again in a
new host."""

import math
import os
import signal
import struct
import time
import unittest
import xml.etree.ElementTree as ET

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from test_plugins import ended, host_pids

RATE = 44100
DC = 0.5
RAW, RAW_NAME = tp.RAW, tp.RAW_NAME
MODES = {"in process": "0", "sandboxed": None}


JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


JUCE_BASE64_VALUES = {c: k for k, c in enumerate(JUCE_BASE64)}


def juce_base64(text):
    """Bytes of JUCE's memory-block base64 form: "<size>.<chars>", six bits a
    character, least significant first. In one pass over the text (a state of
    hundreds of kilobytes decodes in well under a second)."""
    size, chars = text.split(".", 1)
    out = bytearray()
    bits = 0
    held = 0
    for c in chars:
        held |= JUCE_BASE64_VALUES[c] << bits
        bits += 6
        if bits >= 8:
            out.append(held & 0xFF)
            held >>= 8
            bits -= 8
    if bits > 0:
        out.append(held & 0xFF)
    size = int(size)
    if any(out[size:]):
        raise ValueError("JUCE base64 text holds more than its %d bytes" % size)
    return bytes(out[:size]).ljust(size, b"\0")


def juce_base64_text(data):
    """JUCE's memory-block base64 form of bytes (the inverse of juce_base64), in one pass."""
    chars = []
    bits = 0
    held = 0
    for byte in data:
        held |= byte << bits
        bits += 8
        while bits >= 6:
            chars.append(JUCE_BASE64[held & 63])
            held >>= 6
            bits -= 6
    if bits > 0:
        chars.append(JUCE_BASE64[held & 63])
    return "%d.%s" % (len(data), "".join(chars))


def component_state(state_blob):
    """The plugin's own state inside a hosted VST3 state: JUCE's binary XML
    (magic "VC2!", length, text) whose IComponent element holds it."""
    data = juce_base64(state_blob)
    magic, length = struct.unpack("<II", data[:8])
    assert magic == 0x21324356, hex(magic)
    root = ET.fromstring(data[8:8 + length].rstrip(b"\0"))
    return juce_base64(root.find("IComponent").text.strip())


def stored_report(state_blob):
    """The gain and the last block's report of the plugin's state."""
    state = component_state(state_blob)
    assert state[:4] == b"QRG1"
    gain = struct.unpack("<f", state[4:8])[0]
    return gain, dict(zip(tp.REPORT_FIELDS, struct.unpack("<11d", state[8:8 + 88])))


class OtherMakersTest(tp.PluginHomeTest):
    VARIANTS = [RAW, tp.GAIN, tp.SYNTH]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * RATE], float32=True)

    def engine(self, sandbox):
        # Chains never suspend, so silent blocks still reach the plugin.
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox,
                                  QUENLAR_CHAIN_SUSPEND_MS="0")

    def load(self, e, inserts, clips=True, name="project.qnl"):
        path = os.path.join(self.home, name)
        clip = [audio_clip("c", self.dc, 0, RATE)] if clips else []
        write_project(path, [{"id": "t", "clips": clip, "inserts": inserts}])
        return e.result("session.load", {"path": path})["tracks"][0]

    def render(self, e, start, length, name="out.wav"):
        out = os.path.join(self.home, name)
        e.result("render.offline", {"outPath": out, "startSample": start, "lengthSamples": length, "bitDepth": 32},
                 timeout=120)
        return read_audio_file(out)["channels"]

    def raw(self, **params):
        return {"id": "r", "type": self.plugin(RAW_NAME), "params": params}

    def expected_quarters(self, sample, points):
        """Quarter notes at `sample` under tempo points [(sample, bpm), ...] from 0."""
        quarters = 0.0
        for k, (at, bpm) in enumerate(points):
            end = points[k + 1][0] if k + 1 < len(points) else math.inf
            if sample <= at:
                break
            quarters += (min(sample, end) - at) * bpm / 60.0 / RATE
        return quarters

    def test_the_unicode_only_class_is_found_by_a_scan_and_the_database_maker(self):
        self.assertEqual(self.plugins[RAW_NAME]["manufacturer"], "Quenlar Test")
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                reply = e.result("plugins.scan", {"dbPath": self.db}, timeout=120)
                found = {p["name"]: p for p in reply["plugins"]}
                self.assertEqual(reply["blocked"], [])
                self.assertEqual(found[RAW_NAME], self.plugins[RAW_NAME])
                listed = e.result("plugins.list", {})
                self.assertIn(RAW_NAME, [p["name"] for p in listed["plugins"]])

    def test_it_scales_the_signal_as_the_juce_test_gain_does(self):
        # Both run 0..2 linearly on the parameter keyed "0": 0.25 halves the signal.
        renders = {}
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                for name in (RAW_NAME, tp.GAIN):
                    track = self.load(e, [{"id": "g", "type": self.plugin(name), "params": {"0": 0.25}}])
                    self.assertEqual(track["inserts"][0]["missing"], False)
                    e.result("transport.play")
                    self.assertEqual(e.result("audio.testPump", {"blocks": 8})["channelPeaks"], [DC / 2] * 2)
                    e.result("transport.stop")
                    renders[mode, name] = self.render(e, 0, RATE // 4)
        expected = [[DC / 2] * (RATE // 4)] * 2
        for key, channels in renders.items():
            self.assertEqual(channels, expected, key)

    def test_offline_blocks_hear_the_tempo_map_and_the_position(self):
        start, length = RATE, 2 * RATE
        change = RATE + RATE // 2  # a tempo point inside the render
        cases = [("100 bpm", [(0, 100.0)]), ("150 bpm", [(0, 150.0)]),
                 ("100 then 150 bpm", [(0, 100.0), (change, 150.0)])]
        for mode, sandbox in MODES.items():
            with self.engine(sandbox) as e:
                for label, points in cases:
                    with self.subTest(mode=mode, case=label):
                        self.load(e, [self.raw()], clips=False)
                        e.result("session.setTempo", {"bpm": points[0][1], "sigNumerator": 3,
                                                      "sigDenominator": 4})
                        for at, bpm in points[1:]:
                            e.result("session.setTempoPoint", {"sample": at, "bpm": bpm})
                        reports = tp.context_reports(self.render(e, start, length)[0], start)
                        self.assertEqual(reports[0]["at"], start)
                        self.assertGreater(len(reports), 10)
                        for r in reports:
                            bpm = [b for at, b in points if at <= r["at"]][-1]
                            quarters = self.expected_quarters(r["at"], points)
                            self.assertAlmostEqual(r["samples"], r["at"], delta=0.05)
                            self.assertAlmostEqual(r["tempo"], bpm, places=4)
                            self.assertAlmostEqual(r["quarters"], quarters, places=4)
                            self.assertAlmostEqual(r["barStart"], 3 * math.floor(quarters / 3 + 1e-9), places=4)
                            self.assertEqual((round(r["numerator"]), round(r["denominator"])), (3, 4))
                            self.assertEqual((r["playing"], r["recording"], r["looping"]), (1, 0, 0))
                        # Blocks on both sides of the change were checked.
                        if len(points) > 1:
                            self.assertTrue(any(r["at"] < change for r in reports))
                            self.assertTrue(any(r["at"] > change for r in reports))

    def test_live_blocks_hear_playing_a_loop_wrap_and_stopped(self):
        block = 512
        loop_start, loop_end = 4 * block, 20 * block
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                insert = self.load(e, [self.raw()], clips=False)["inserts"][0]["id"]
                e.result("session.setTempo", {"bpm": 150})
                e.result("transport.setLoop", {"enabled": True, "startSample": loop_start, "endSample": loop_end})

                def heard():
                    state = e.result("session.getInsertState", {"insertId": insert})["stateBlob"]
                    return stored_report(state)[1]

                loop_quarters = (loop_start * 150 / 60 / RATE, loop_end * 150 / 60 / RATE)
                # Playing: the last of three blocks from 8 blocks in.
                e.result("transport.locate", {"positionSamples": 8 * block})
                e.result("transport.play")
                e.result("audio.testPump", {"blocks": 3, "blockSize": block})
                r = heard()
                self.assertEqual((r["playing"], r["looping"], r["tempo"]), (1, 1, 150))
                self.assertEqual(r["samples"], 10 * block)
                self.assertAlmostEqual(r["quarters"], 10 * block * 150 / 60 / RATE, places=9)
                self.assertEqual((r["loopStart"], r["loopEnd"]), loop_quarters)
                # Across the wrap: a block from 300 samples before the loop end
                # ends with its part from the loop start on.
                e.result("transport.locate", {"positionSamples": loop_end - 300})
                e.result("audio.testPump", {"blocks": 1, "blockSize": block})
                r = heard()
                self.assertEqual((r["playing"], r["samples"]), (1, loop_start))
                self.assertAlmostEqual(r["quarters"], loop_quarters[0], places=9)
                # Stopped: the blocks after the stop say so.
                e.result("transport.stop")
                e.result("audio.testPump", {"blocks": 2, "blockSize": block})
                r = heard()
                self.assertEqual((r["playing"], r["tempo"]), (0, 150))

    def test_a_state_read_while_stopped_holds_the_last_change(self):
        for mode, sandbox in MODES.items():
            with self.engine(sandbox) as e:
                for name in (RAW_NAME, tp.GAIN):
                    with self.subTest(mode=mode, plugin=name):
                        track = self.load(e, [{"id": "a", "type": self.plugin(name)},
                                              {"id": "b", "type": self.plugin(name)}])
                        self.assertEqual([i["missing"] for i in track["inserts"]], [False, False])
                        for value in (0.3, 0.7):
                            e.result("session.setInsertParam", {"insertId": "a", "name": "0", "value": value})
                            state = e.result("session.getInsertState", {"insertId": "a"})["stateBlob"]
                            if name == RAW_NAME:
                                self.assertAlmostEqual(stored_report(state)[0], value, places=6)
                            # The state alone carries the value to another instance.
                            e.result("session.setInsertState", {"insertId": "b", "stateBlob": state})
                            got = e.result("session.getInsertState", {"insertId": "b"})["params"]["0"]
                            self.assertAlmostEqual(got, value, places=6)

    def test_a_preset_set_by_state_is_rendered_and_saved(self):
        for mode, sandbox in MODES.items():
            with self.engine(sandbox) as e:
                for name in (RAW_NAME, tp.GAIN):
                    with self.subTest(mode=mode, plugin=name):
                        self.load(e, [{"id": "g", "type": self.plugin(name)}])
                        e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.25})
                        preset = e.result("session.getInsertState", {"insertId": "g"})["stateBlob"]
                        e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.75})
                        e.result("session.setInsertState", {"insertId": "g", "stateBlob": preset})
                        record = e.result("session.getState")["tracks"][0]["inserts"][0]
                        self.assertAlmostEqual(record["params"]["0"], 0.25, places=6)
                        # Heard, rendered, saved and loaded again: the preset's half gain.
                        e.result("transport.play")
                        self.assertEqual(e.result("audio.testPump", {"blocks": 8})["channelPeaks"], [DC / 2] * 2)
                        e.result("transport.stop")
                        self.assertEqual(self.render(e, 0, RATE // 4), [[DC / 2] * (RATE // 4)] * 2)
                        saved = os.path.join(self.home, "saved.qnl")
                        e.result("session.save", {"path": saved})
                        e.result("session.clear")
                        reloaded = e.result("session.load", {"path": saved})["tracks"][0]["inserts"][0]
                        self.assertAlmostEqual(reloaded["params"]["0"], 0.25, places=6)
                        self.assertEqual(self.render(e, 0, RATE // 4), [[DC / 2] * (RATE // 4)] * 2)

    def test_plugins_of_a_killed_host_come_back_with_a_scan_or_a_load(self):
        host_ended = ("Plugin host ended: the plugin no longer processes (a plugin scan or loading the project "
                      "starts a new one).")
        level = 0.25      # the DC clip's level here
        sine = 0.25       # the test synth's peak at velocity 127
        dc = os.path.join(self.home, "quarter.wav")
        write_wav(dc, RATE, [[level] * (4 * RATE)], float32=True)
        project = os.path.join(self.home, "killed.qnl")

        def shown(e):
            state = e.result("session.getState")
            tracks = {t["id"]: t for t in state["tracks"]}
            insert = tracks["t"]["inserts"][0]
            synth = [t for t in state["tracks"] if t["id"] != "t"][0]
            return insert, synth

        def settle(e, done):
            deadline = time.monotonic() + 30
            while not done(*shown(e)):
                self.assertLess(time.monotonic(), deadline, shown(e))
                time.sleep(0.05)
            return shown(e)

        def peak(e):
            e.result("transport.locate", {"positionSamples": 0})
            e.result("transport.play")
            peaks = e.result("audio.testPump", {"blocks": 20})["channelPeaks"]
            e.result("transport.stop")
            return peaks[0]

        for how in ("plugins.scan", "session.load"):
            with self.subTest(how), self.engine(None) as e:
                write_project(project, [{"id": "t", "clips": [audio_clip("c", dc, 0, 4 * RATE)],
                                         "inserts": [{"id": "g", "type": self.plugin(tp.GAIN),
                                                      "params": {"0": 0.75}}]}])
                e.result("session.load", {"path": project})
                e.result("session.addTrack", {"instrument": self.plugin(tp.SYNTH), "midiClip": {
                    "timelineStartSample": 0, "lengthSamples": 4 * RATE,
                    "notes": [{"startSample": 0, "lengthSamples": 4 * RATE, "pitch": 69, "velocity": 127}]}})
                e.result("session.save", {"path": project})
                # The gain scales by 1.5; the synth's sine adds its peak.
                self.assertAlmostEqual(peak(e), 1.5 * level + sine, delta=0.002)

                before = host_pids(e)
                self.assertTrue(before)
                for pid in before:
                    os.kill(pid, signal.SIGKILL)
                deadline = time.monotonic() + 10
                while not all(ended(pid) for pid in before) and time.monotonic() < deadline:
                    time.sleep(0.01)
                insert, synth = settle(e, lambda i, s: i["missing"] and s["instrumentMissing"])
                self.assertEqual((insert["loadError"], synth["instrumentLoadError"]), (host_ended, host_ended))
                self.assertEqual(peak(e), level)  # the insert passes through, the synth is silent

                if how == "plugins.scan":
                    e.result("plugins.scan", {"dbPath": self.db}, timeout=120)
                else:
                    e.result("session.load", {"path": project})
                insert, synth = settle(e, lambda i, s: not (i["missing"] or i["loading"] or s["instrumentMissing"]
                                                            or s["instrumentLoading"]))
                self.assertEqual((insert["loadError"], synth["instrumentLoadError"]), ("", ""))
                self.assertAlmostEqual(insert["params"]["0"], 0.75, places=6)
                self.assertTrue(set(host_pids(e)).isdisjoint(before))
                self.assertAlmostEqual(peak(e), 1.5 * level + sine, delta=0.002)


if __name__ == "__main__":
    unittest.main()
