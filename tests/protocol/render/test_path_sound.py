"""A track sounds the same whatever latency other tracks have. A session
holds chorus, phaser and tremolo tracks, a compressor keyed by a track
"late", and that track "late" itself, routed through a bus. Giving "late"
latency in every way (the built-in "latency" insert, the test delay plugin
in process and sandboxed, an insert on its bus, a bypassed latent insert,
and a latent insert frozen into a file) leaves the stem of every other track,
and the whole mix, exactly as without it; the stems always sum to the mix.
And the LFO effects follow the timeline: stems of a range that starts inside
the song give the samples of the stems from 0 there (tremolo from the first
sample, chorus once its short line has filled, the phaser once its filters'
memory has died away).

A track keyed by another sounds from a start inside the song as it does
from 0, whatever latency a track it feeds a key to has: "b" is keyed by
muted bursts "c" and keys a compressor on "a", which has no latency or a
64-sample latency insert before or after that compressor."""

import json
import os
import random
import shutil
import unittest

from audio_fixtures import assert_same_samples, audio_clip, float_channels, write_wav
from test_plugins import DELAY, PluginHomeTest

RATE = 44100
SONG = 2 * RATE
START = 11 * 4096             # inside the song, on every job's block grid
LFO_TRACKS = ("chorus", "phaser", "tremolo")
OTHERS = LFO_TRACKS + ("keyed",)
CHORUS_FILLED = RATE * 16 // 1000   # past the chorus's longest delay (1 + 15 ms)
PHASER_SETTLED = RATE // 4          # its allpass and feedback memory long gone
PHASER_TOLERANCE = 1e-5
SYNC = {"QUENLAR_PLUGIN_ASYNC_LOAD": "0"}  # plugins are in place once the load answers


def latency(iid, samples):
    return {"id": iid, "type": "latency", "params": {"samples": samples}}


class PathSoundTest(PluginHomeTest):
    VARIANTS = [DELAY]

    def setUp(self):
        super().setUp()
        self.dir = self.fresh_dir()
        rng = random.Random(81)
        self.noise = os.path.join(self.dir, "noise.wav")
        write_wav(self.noise, RATE, [[rng.uniform(-0.4, 0.4) for _ in range(SONG)] for _ in range(2)],
                  float32=True)
        # Bursts for the key: 0.1 s of noise every half second.
        self.bursts = os.path.join(self.dir, "bursts.wav")
        write_wav(self.bursts, RATE, [[rng.uniform(-0.9, 0.9) if i % (RATE // 2) < RATE // 10 else 0.0
                                       for i in range(SONG)]], float32=True)

    def project(self, late_inserts=(), bus_inserts=()):
        clip = lambda cid, path=None: audio_clip(cid, path or self.noise, 0, SONG)
        fx = {
            "chorus": {"rateHz": 3.0, "depthMs": 8.0, "mix": 0.5},
            "phaser": {"rateHz": 2.0, "depth": 0.9, "feedback": 0.5, "mix": 0.5},
            "tremolo": {"rateHz": 7.0, "depth": 0.8, "stereoPhaseDeg": 90.0},
        }
        tracks = [{"id": name, "clips": [clip("c-" + name)],
                   "inserts": [{"id": "fx-" + name, "type": name, "params": params}]}
                  for name, params in fx.items()]
        tracks.append({"id": "keyed", "clips": [clip("c-keyed")],
                       "inserts": [{"id": "comp", "type": "compressor", "keySource": "late",
                                    "params": {"thresholdDb": -30.0, "ratio": 8.0, "attackMs": 1.0,
                                               "releaseMs": 40.0}}]})
        tracks.append({"id": "late", "output": "lb", "clips": [clip("c-late", self.bursts)],
                       "inserts": list(late_inserts)})
        doc = {"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks,
               "buses": [{"id": "lb", "inserts": list(bus_inserts)}]}
        path = os.path.join(self.dir, "paths.qnl")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def stems(self, e, start=0, length=SONG):
        folder = os.path.join(self.dir, "stems")
        shutil.rmtree(folder, True)
        reply = e.result("render.exportStems", {"outDir": folder, "startSample": start, "lengthSamples": length,
                                                 "bitDepth": 32, "dither": False}, timeout=300)
        return {s["trackId"]: float_channels(self, s["outPath"]) for s in reply["stems"]}

    def mix(self, e):
        out = os.path.join(self.dir, "mix.wav")
        e.result("render.export", {"outPath": out, "startSample": 0, "lengthSamples": SONG, "bitDepth": 32,
                                   "dither": False}, timeout=300)
        return float_channels(self, out)

    def assert_sum_is_mix(self, stems, mix, what):
        for c in range(2):
            worst = max(abs(sum(s[c][i] for s in stems.values()) - mix[c][i]) for i in range(SONG))
            self.assertLess(worst, 1e-6, "%s: the stems do not sum to the mix (channel %d)" % (what, c))

    # name: (the engine's settings, the late track's inserts, its bus's inserts, freeze it)
    def variants(self):
        plugin = [{"id": "late-d", "type": self.plugin(DELAY)}]
        return {
            "latency insert": ({}, [latency("late-l", 64)], [], False),
            "bypassed latency insert": ({}, [latency("late-l", 64)], [], False),
            "latency in its bus": ({}, [], [latency("lb-l", 700)], False),
            "frozen latency insert": ({}, [latency("late-l", 64)], [], True),
            "test delay, in process": (dict(SYNC, QUENLAR_PLUGIN_SANDBOX="0"), plugin, [], False),
            "test delay, sandboxed": (SYNC, plugin, [], False),
            "frozen test delay, sandboxed": (SYNC, plugin, [], True),
        }

    def test_latency_elsewhere_changes_no_other_track(self):
        with self.plugin_engine() as e:
            e.result("session.load", {"path": self.project()})
            want = self.stems(e)
            want_mix = self.mix(e)
            self.assert_sum_is_mix(want, want_mix, "without latency")
        for name, (env, inserts, bus, freeze) in self.variants().items():
            with self.subTest(variant=name), self.plugin_engine(**env) as e:
                state = e.result("session.load", {"path": self.project(inserts, bus)})
                late = [t for t in state["tracks"] if t["id"] == "late"][0]
                self.assertGreater(late["pathLatencySamples"], 0, name)
                if name.startswith("bypassed"):
                    e.result("session.setInsertBypass", {"insertId": "late-l", "bypassed": True})
                if freeze:
                    e.result("session.freezeTrack", {"trackId": "late", "outDir": os.path.join(self.dir, "frozen")},
                             timeout=300)
                got = self.stems(e)
                for track in OTHERS:
                    assert_same_samples(self, got[track], want[track], "%s: stem %s" % (name, track))
                assert_same_samples(self, got["late"], want["late"], "%s: stem late" % name)
                got_mix = self.mix(e)
                assert_same_samples(self, got_mix, want_mix, "%s: the mix" % name)
                self.assert_sum_is_mix(got, got_mix, name)

    def test_lfo_follows_the_timeline(self):
        with self.plugin_engine() as e:
            for name, (env, inserts, bus, _) in [("no latency", ({}, [], [], False)),
                                                 ("latency in its bus", self.variants()["latency in its bus"])]:
                e.result("session.load", {"path": self.project(inserts, bus)})
                whole = self.stems(e)
                part = self.stems(e, START, SONG - START)
                for track in LFO_TRACKS:
                    want = [c[START:] for c in whole[track]]
                    got = part[track]
                    what = "%s: stem %s from %d" % (name, track, START)
                    self.assertGreater(max(abs(x) for x in want[0]), 0.05, what)
                    if track == "tremolo":
                        assert_same_samples(self, got, want, what)
                    elif track == "chorus":
                        assert_same_samples(self, [c[CHORUS_FILLED:] for c in got],
                                            [c[CHORUS_FILLED:] for c in want], what)
                    else:
                        for c in range(2):
                            worst = max(abs(g - w) for g, w in zip(got[c][PHASER_SETTLED:], want[c][PHASER_SETTLED:]))
                            self.assertLess(worst, PHASER_TOLERANCE, "%s, channel %d" % (what, c))

    def test_keyed_track_from_inside_the_song(self):
        comp = {"thresholdDb": -30.0, "ratio": 8.0, "attackMs": 1.0, "releaseMs": 40.0}
        noise = lambda cid: audio_clip(cid, self.noise, 0, SONG)
        path = os.path.join(self.dir, "keys.qnl")
        for place in ("before", "after"):
            for samples in (0, 64):
                name = "latency %d %s a's compressor" % (samples, place)
                keyed = [{"id": "ca", "type": "compressor", "keySource": "b", "params": comp}]
                lat = [latency("la", samples)] if samples else []
                tracks = [{"id": "a", "clips": [noise("c-a")], "inserts": lat + keyed if place == "before" else keyed + lat},
                          {"id": "b", "clips": [noise("c-b")],
                           "inserts": [{"id": "cb", "type": "compressor", "keySource": "c", "params": comp}]},
                          {"id": "c", "mute": True, "clips": [audio_clip("c-c", self.bursts, 0, SONG)]}]
                with open(path, "w") as f:
                    json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, f)
                with self.subTest(case=name), self.plugin_engine() as e:
                    e.result("session.load", {"path": path})
                    whole = self.stems(e)["b"]
                    part = self.stems(e, START, SONG - START)["b"]
                    for c in range(2):
                        worst = max(abs(g - w) for g, w in zip(part[c], whole[c][START:]))
                        self.assertLess(worst, 1e-6, "%s: stem b from %d, channel %d" % (name, START, c))


if __name__ == "__main__":
    unittest.main()
