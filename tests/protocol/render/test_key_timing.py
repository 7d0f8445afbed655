"""A side-chain key reaches its processor at the timeline position of the
audio it keys. A muted "kick" track plays a burst from KICK; a "bass" track
plays a constant level through a compressor keyed by the kick, which pulls
it down within a sample or two of the burst. The bass ducks at KICK, not
before or after it, when the kick has latency after the key is taken (a
2,000-sample built-in "latency" insert; the test delay plugin's 256, in
process and sandboxed) and when the bass has latency after its compressor
(so the kick must be read further ahead than its own path needs): offline
("render.offline" from 0 and from inside the song) and live ("audio.testPump",
blocks of 64 samples from 0).

A key source plays on without a gap while the hold-back its key needs
changes during playback: a ramp track keys a compressor on a silent track
with the lookahead test plugin after it, whose latency (so the ramp's
read-ahead for the key) is moved up and down while playing; every block of
the ramp's own output follows on from the one before.

A key that needs its track less far ahead after a change during playback
still reaches its insert at the kick: the bass's lookahead plugin after its
compressor shrinks while playing, and the bass ducks at the kick, in process
and sandboxed.

A key does not fall silent while its hold-back grows during playback: a
steady kick with the lookahead test plugin on it (after its key is taken)
keeps the bass down while that latency is moved up and down, in process and
sandboxed.

The same holds when several graphs are built between two blocks (two changes
of a built-in "latency" insert before the next block): the key of a steady
kick whose hold-back grows twice keeps the bass down, and a ramp read ahead
for a key plays on without a gap while that read-ahead grows twice.

A keyed track rendered from inside the song gives the samples of the render
from 0 there when its key waits in a hold-back line: the kick's latency after
its key is taken (built-in, the lookahead test plugin and zam-plugins'
ZaMaximX2, each in process and sandboxed) holds the key back, and a short
kick lies in that line when the bass starts its pre-roll, with a release long
enough that a kick missed there would still be heard at the start. Stems and
"render.offline" from the start and from 0 run one after another in one
engine, so a line that kept one job's audio into the next would show too."""

import json
import os
import time
import unittest

from audio_fixtures import audio_clip, float_channels, write_wav
from test_plugins import (DELAY, RAW_LOOKAHEAD, RAW_LOOKAHEAD_MAX, RAW_LOOKAHEAD_NAME, PluginHomeTest,
                          zam_installed)

RATE = 44100
SONG = RATE
KICK = 22050
LEVEL = 0.5          # the bass, undisturbed
DUCKED = 0.45        # below this, the compressor has pulled the bass down
ONSET = 8            # samples the compressor may take to pull it down
PUMP = 64            # live block length
ZAM_LIMITER = "ZaMaximX2"   # a zam-plugin with latency
# Inside the song on every job's block grid; a keyed track's pre-roll is one
# granule of 8,192 samples, so the bass starts its pre-roll at BASS_PREROLL.
MID_SONG = 2 * RATE
MID_START = 11 * 4096
BASS_PREROLL = MID_START - 8192
# Kicks: one that the bass's pre-roll finds in its key's hold-back line (inside
# the shortest hold-back below, 480 samples), and one inside the range.
MID_KICKS = ((BASS_PREROLL + 100, 300), (MID_START + 5000, 1000))


def latency(iid, samples):
    return {"id": iid, "type": "latency", "params": {"samples": samples}}


class KeyTimingTest(PluginHomeTest):
    VARIANTS = [DELAY, RAW_LOOKAHEAD]
    ZAM = [ZAM_LIMITER] if zam_installed(ZAM_LIMITER) else []

    def setUp(self):
        super().setUp()
        self.dir = self.fresh_dir()
        self.kick = os.path.join(self.dir, "kick.wav")
        write_wav(self.kick, RATE, [[0.9 if KICK <= i < KICK + 4000 else 0.0 for i in range(SONG)]], float32=True)
        self.dc = os.path.join(self.dir, "dc.wav")
        write_wav(self.dc, RATE, [[LEVEL] * SONG], float32=True)

    # name: (engine settings, the kick's inserts, the bass's inserts after its compressor)
    def cases(self):
        plugin = [{"id": "kick-d", "type": self.plugin(DELAY)}]
        return {
            "no latency": ({}, [], []),
            "kick: latency 2000": ({}, [latency("kick-l", 2000)], []),
            "kick: test delay, in process": ({"QUENLAR_PLUGIN_SANDBOX": "0", "QUENLAR_PLUGIN_ASYNC_LOAD": "0"},
                                             plugin, []),
            "kick: test delay, sandboxed": ({"QUENLAR_PLUGIN_ASYNC_LOAD": "0"}, plugin, []),
            "bass: latency 1000 after its compressor": ({}, [], [latency("bass-l", 1000)]),
            "both latent": ({}, [latency("kick-l", 300)], [latency("bass-l", 1000)]),
        }

    def project(self, kick_inserts, bass_after):
        comp = {"id": "comp", "type": "compressor", "keySource": "kick",
                "params": {"thresholdDb": -20.0, "ratio": 20.0, "attackMs": 0.1, "releaseMs": 5.0}}
        tracks = [
            {"id": "kick", "mute": True, "clips": [audio_clip("c-kick", self.kick, 0, SONG)],
             "inserts": list(kick_inserts)},
            {"id": "bass", "clips": [audio_clip("c-bass", self.dc, 0, SONG)], "inserts": [comp] + list(bass_after)},
        ]
        path = os.path.join(self.dir, "key.qnl")
        with open(path, "w") as f:
            json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, f)
        return path

    def first_ducked(self, channel, what):
        for i, x in enumerate(channel):
            if abs(x) < DUCKED:
                return i
        self.fail("%s: the bass never ducks" % what)

    def test_offline(self):
        out = os.path.join(self.dir, "out.wav")
        for name, (env, kick, bass) in self.cases().items():
            with self.subTest(case=name), self.plugin_engine(**env) as e:
                state = e.result("session.load", {"path": self.project(kick, bass)})
                self.assertEqual([t["mute"] for t in state["tracks"]], [True, False])
                for start in (0, 20000):
                    e.result("render.offline", {"outPath": out, "startSample": start,
                                                "lengthSamples": SONG - start}, timeout=120)
                    left = float_channels(self, out)[0]
                    what = "%s, from %d" % (name, start)
                    # Undisturbed until the kick.
                    self.assertAlmostEqual(left[0], LEVEL, places=6, msg=what)
                    at = start + self.first_ducked(left, what)
                    self.assertTrue(KICK <= at <= KICK + ONSET, "%s: ducks at %d, the kick is at %d" % (what, at, KICK))

    def test_live(self):
        for name, (env, kick, bass) in self.cases().items():
            with self.subTest(case=name), self.plugin_engine(**env) as e:
                state = e.result("session.load", {"path": self.project(kick, bass)})
                self.assertFalse(any(i.get("loading") for t in state["tracks"] for i in t["inserts"]), name)
                e.result("transport.locate", {"positionSamples": 0})
                e.result("transport.play")
                # Playback from 0 fades in, and a latent path is silent until
                # its delay fills: the bass ducks once it has been heard.
                heard = False
                ducked = None
                for block in range((KICK + 4000) // PUMP):
                    peaks = e.result("audio.testPump", {"blocks": 1, "blockSize": PUMP})["channelPeaks"]
                    if heard and peaks[0] < DUCKED:
                        ducked = block
                        break
                    heard = heard or peaks[0] > DUCKED
                e.result("transport.stop")
                self.assertIsNotNone(ducked, "%s: the bass never ducks" % name)
                # The first block wholly after the kick and the compressor's onset.
                first = (KICK + ONSET) // PUMP + 1
                self.assertTrue(first - 1 <= ducked <= first,
                                "%s: ducks in block %d (from %d), the kick is at %d" % (name, ducked, ducked * PUMP,
                                                                                        KICK))

    def test_key_source_plays_on_while_its_hold_back_changes(self):
        scale = 2.0 ** 21   # the ramp's sample at timeline position i is (i + 1) / scale
        length = 1 << 19
        ramp = os.path.join(self.dir, "ramp.wav")
        write_wav(ramp, RATE, [[(i + 1) / scale for i in range(length)]], float32=True)
        doc = {"schemaVersion": 24, "sampleRate": RATE, "tracks": [
            {"id": "ramp", "clips": [audio_clip("c-ramp", ramp, 0, length)]},
            {"id": "keyed", "clips": [], "inserts": [
                {"id": "comp", "type": "compressor", "keySource": "ramp", "params": {"thresholdDb": -30.0}},
                {"id": "look", "type": self.plugin(RAW_LOOKAHEAD_NAME)}]}]}
        path = os.path.join(self.dir, "ramp.qnl")
        with open(path, "w") as f:
            json.dump(doc, f)
        # Up and down, past the line's room and back, and to none.
        values = [0.2, 0.8, 0.5, 0.9, 0.1, 1.0, 0.0, 0.6]
        for mode, env in (("in process", {"QUENLAR_PLUGIN_SANDBOX": "0"}), ("sandboxed", {})):
            with self.subTest(mode=mode), self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", **env) as e:
                e.result("session.load", {"path": path})
                e.result("transport.locate", {"positionSamples": 0})
                e.result("transport.play")
                checked = 0

                def pump(what):
                    nonlocal checked
                    peak = e.result("audio.testPump", {"blocks": 1, "blockSize": PUMP})["channelPeaks"][0]
                    at = e.result("transport.getState")["positionSamples"]
                    if at > 8192:   # past the fade-in of playback from 0
                        # The block's last sample is the ramp at timeline position at - 1.
                        self.assertAlmostEqual(peak * scale, at, delta=1.0,
                                               msg="%s, %s: the ramp's block ending at %d" % (mode, what, at))
                        checked += 1

                for _ in range(200):
                    pump("steady")
                for v in values:
                    e.result("session.setInsertParam", {"insertId": "look", "name": self.lookahead_param(e),
                                                        "value": v, "transient": True})
                    want = round(v * RAW_LOOKAHEAD_MAX)
                    for _ in range(40):
                        pump("lookahead %.1f" % v)
                        if e.result("session.getState")["tracks"][1]["pathLatencySamples"] == want:
                            break
                        time.sleep(0.05)
                    self.assertEqual(e.result("session.getState")["tracks"][1]["pathLatencySamples"], want,
                                     "%s: lookahead %.1f" % (mode, v))
                    for _ in range(30):
                        pump("after lookahead %.1f" % v)
                e.result("transport.stop")
                self.assertGreaterEqual(checked, 200 - 8192 // PUMP + len(values) * 31, mode)

    def lookahead_param(self, e):
        return list(e.result("session.getInsertState", {"insertId": "look"})["params"])[0]

    def test_held_back_key_from_inside_the_song(self):
        kicks = os.path.join(self.dir, "kicks.wav")
        write_wav(kicks, RATE, [[0.9 if any(at <= i < at + n for at, n in MID_KICKS) else 0.0
                                 for i in range(MID_SONG)]], float32=True)
        dc = os.path.join(self.dir, "long-dc.wav")
        write_wav(dc, RATE, [[LEVEL] * MID_SONG], float32=True)
        comp = {"id": "comp", "type": "compressor", "keySource": "kick",
                "params": {"thresholdDb": -20.0, "ratio": 20.0, "attackMs": 0.1, "releaseMs": 300.0}}
        look = [{"id": "kick-p", "type": self.plugin(RAW_LOOKAHEAD_NAME)}]
        cases = [("latency 3000", {}, [latency("kick-l", 3000)])]
        for mode, env in (("in process", {"QUENLAR_PLUGIN_SANDBOX": "0"}), ("sandboxed", {})):
            cases.append(("lookahead plugin, " + mode, env, look))
            if self.ZAM:
                cases.append((ZAM_LIMITER + ", " + mode, env, [{"id": "kick-p", "type": self.plugin(ZAM_LIMITER)}]))
        path = os.path.join(self.dir, "held.qnl")
        for name, env, inserts in cases:
            with open(path, "w") as f:
                json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": [
                    {"id": "kick", "mute": True, "clips": [audio_clip("c-kick", kicks, 0, MID_SONG)],
                     "inserts": inserts},
                    {"id": "bass", "clips": [audio_clip("c-bass", dc, 0, MID_SONG)], "inserts": [comp]}]}, f)
            with self.subTest(case=name), self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", **env) as e:
                state = e.result("session.load", {"path": path})
                held = state["tracks"][0]["pathLatencySamples"] - state["tracks"][1]["pathLatencySamples"]
                # The kick in the bass's pre-roll lies inside the hold-back.
                self.assertGreaterEqual(held, MID_KICKS[0][0] + MID_KICKS[0][1] - BASS_PREROLL, name)
                for job in ("stems", "render.offline"):
                    part = self.job(e, job, MID_START)
                    whole = self.job(e, job, 0)
                    what = "%s: %s from %d" % (name, job, MID_START)
                    # The kick inside the range ducks the bass.
                    self.assertLess(min(part[0]), DUCKED, what)
                    for c in range(2):
                        worst = max(abs(g - w) for g, w in zip(part[c], whole[c][MID_START:]))
                        self.assertLess(worst, 1e-6, "%s, channel %d" % (what, c))

    def job(self, e, kind, start):
        """The bass from `start` to the song's end, as a stem or (the kick is muted) as the render."""
        if kind == "stems":
            folder = os.path.join(self.dir, "stems-%d" % start)
            reply = e.result("render.exportStems", {"outDir": folder, "startSample": start,
                                                     "lengthSamples": MID_SONG - start, "bitDepth": 32, "dither": False},
                             timeout=120)
            return [float_channels(self, s["outPath"]) for s in reply["stems"] if s["trackId"] == "bass"][0]
        out = os.path.join(self.dir, "render-%d.wav" % start)
        e.result("render.offline", {"outPath": out, "startSample": start, "lengthSamples": MID_SONG - start},
                 timeout=120)
        return float_channels(self, out)

    def test_key_goes_on_while_its_hold_back_grows(self):
        # A steady kick keeps the bass down; the lookahead plugin on the kick
        # (after its key is taken) sets how long the key is held back, and it
        # grows and shrinks while playing. The key goes on from the kick's
        # past each time, so the bass never comes back up.
        kick = os.path.join(self.dir, "steady-kick.wav")
        write_wav(kick, RATE, [[0.9] * (4 * RATE)], float32=True)
        dc = os.path.join(self.dir, "long-dc.wav")
        write_wav(dc, RATE, [[LEVEL] * (4 * RATE)], float32=True)
        comp = {"id": "comp", "type": "compressor", "keySource": "kick",
                "params": {"thresholdDb": -20.0, "ratio": 20.0, "attackMs": 0.1, "releaseMs": 5.0}}
        path = os.path.join(self.dir, "grow.qnl")
        with open(path, "w") as f:
            json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": [
                {"id": "kick", "mute": True, "clips": [audio_clip("c-kick", kick, 0, 4 * RATE)],
                 "inserts": [{"id": "look", "type": self.plugin(RAW_LOOKAHEAD_NAME)}]},
                {"id": "bass", "clips": [audio_clip("c-bass", dc, 0, 4 * RATE)], "inserts": [comp]}]}, f)
        values = [0.1, 0.4, 1.0, 0.2, 0.7]
        for mode, env in (("in process", {"QUENLAR_PLUGIN_SANDBOX": "0"}), ("sandboxed", {})):
            with self.subTest(mode=mode), self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", **env) as e:
                e.result("session.load", {"path": path})
                name = self.lookahead_param(e)
                e.result("session.setInsertParam", {"insertId": "look", "name": name, "value": values[0]})
                e.result("transport.locate", {"positionSamples": 0})
                e.result("transport.play")
                pump = lambda: e.result("audio.testPump", {"blocks": 1, "blockSize": PUMP})["channelPeaks"][0]
                # Past the fade-in of playback from 0 and the kick's first hold-back.
                for _ in range(8192 // PUMP):
                    pump()
                self.assertLess(pump(), DUCKED, mode)
                for v in values[1:]:
                    e.result("session.setInsertParam", {"insertId": "look", "name": name, "value": v,
                                                        "transient": True})
                    want = round(v * RAW_LOOKAHEAD_MAX)
                    blocks = 0
                    while blocks < 40 and e.result("session.getState")["tracks"][0]["pathLatencySamples"] != want:
                        self.assertLess(pump(), DUCKED, "%s: lookahead %.1f, block %d" % (mode, v, blocks))
                        blocks += 1
                        time.sleep(0.02)
                    for block in range(2 * RAW_LOOKAHEAD_MAX // PUMP):
                        self.assertLess(pump(), DUCKED, "%s: lookahead %.1f, block %d after" % (mode, v, block))
                e.result("transport.stop")

    def test_live_key_after_the_keyed_tracks_latency_shrinks(self):
        # The bass has the lookahead plugin after its compressor, so the kick
        # is read ahead for its key; the lookahead shrinks while playing, well
        # before the kick, and the kick plays on with the read-ahead it has
        # until the next jump: its key comes from that much earlier in its
        # hold-back line, so the bass still ducks at the kick.
        for mode, env in (("in process", {"QUENLAR_PLUGIN_SANDBOX": "0"}), ("sandboxed", {})):
            look = [{"id": "look", "type": self.plugin(RAW_LOOKAHEAD_NAME)}]
            with self.subTest(mode=mode), self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", **env) as e:
                e.result("session.load", {"path": self.project([], look)})
                name = self.lookahead_param(e)
                e.result("session.setInsertParam", {"insertId": "look", "name": name, "value": 1.0})
                e.result("transport.locate", {"positionSamples": 0})
                e.result("transport.play")
                pump = lambda: e.result("audio.testPump", {"blocks": 1, "blockSize": PUMP})["channelPeaks"][0]
                for _ in range(12000 // PUMP):
                    pump()
                e.result("session.setInsertParam", {"insertId": "look", "name": name, "value": 0.2,
                                                    "transient": True})
                block = 12000 // PUMP
                while e.result("session.getState")["tracks"][1]["pathLatencySamples"] != 200:
                    self.assertLess(block * PUMP, KICK - 4000, "%s: the lookahead did not change in time" % mode)
                    pump()
                    block += 1
                    time.sleep(0.02)
                ducked = None
                for b in range(block, (KICK + 4000) // PUMP):
                    if pump() < DUCKED:
                        ducked = b
                        break
                e.result("transport.stop")
                first = (KICK + ONSET) // PUMP + 1
                self.assertIsNotNone(ducked, "%s: the bass never ducks" % mode)
                self.assertTrue(first - 1 <= ducked <= first,
                                "%s: ducks in block %d (from %d), the kick is at %d" % (mode, ducked, ducked * PUMP,
                                                                                         KICK))

    def test_several_rebuilds_between_two_blocks(self):
        # Each pair of changes is applied before the next block, so the line
        # of the first graph built never plays: the second goes on from the
        # line that played before both.
        steps = [(1200, 1900), (2600, 3300), (4000, 4700), (5400, 6100)]
        length = 1 << 18
        scale = 2.0 ** 21   # the ramp's sample at timeline position i is (i + 1) / scale
        ramp = os.path.join(self.dir, "ramp.wav")
        write_wav(ramp, RATE, [[(i + 1) / scale for i in range(length)]], float32=True)
        steady = os.path.join(self.dir, "steady.wav")
        write_wav(steady, RATE, [[0.9] * length], float32=True)
        dc = os.path.join(self.dir, "long-dc.wav")
        write_wav(dc, RATE, [[LEVEL] * length], float32=True)
        comp = {"id": "comp", "type": "compressor", "keySource": "src",
                "params": {"thresholdDb": -20.0, "ratio": 20.0, "attackMs": 0.1, "releaseMs": 5.0}}
        cases = {
            # The kick's hold-back line grows: the bass stays down.
            "hold-back grows": ([
                {"id": "src", "mute": True, "clips": [audio_clip("c-src", steady, 0, length)],
                 "inserts": [latency("lat", 500)]},
                {"id": "bass", "clips": [audio_clip("c-bass", dc, 0, length)], "inserts": [comp]}],
                lambda peak, at: self.assertLess(peak, DUCKED, "the key fell silent at %d" % at)),
            # The ramp's own hold-back line grows: its output follows on.
            "read-ahead grows": ([
                {"id": "src", "clips": [audio_clip("c-src", ramp, 0, length)]},
                {"id": "bass", "clips": [], "inserts": [comp, latency("lat", 500)]}],
                lambda peak, at: self.assertAlmostEqual(peak * scale, at, delta=1.0,
                                                        msg="the ramp's block ending at %d" % at)),
        }
        path = os.path.join(self.dir, "rebuilds.qnl")
        for name, (tracks, check) in cases.items():
            with open(path, "w") as f:
                json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, f)
            with self.subTest(case=name), self.plugin_engine() as e:
                e.result("session.load", {"path": path})
                e.result("transport.locate", {"positionSamples": 0})
                e.result("transport.play")

                def pump():
                    peak = e.result("audio.testPump", {"blocks": 1, "blockSize": PUMP})["channelPeaks"][0]
                    return peak, e.result("transport.getState")["positionSamples"]

                # Past the fade-in of playback from 0 and the first hold-back.
                for _ in range(8192 // PUMP):
                    pump()
                checked = 0
                for pair in steps:
                    for v in pair:
                        e.result("session.setInsertParam", {"insertId": "lat", "name": "samples", "value": v})
                    for _ in range(2 * pair[1] // PUMP):
                        check(*pump())
                        checked += 1
                e.result("transport.stop")
                self.assertEqual(checked, sum(2 * b // PUMP for _, b in steps), name)


if __name__ == "__main__":
    unittest.main()
