"""Live playback never drops a MIDI event when a sample holds more events
than an instrument takes in one call (256): what does not fit moves on to
the next sample, ahead of that sample's own events, even when the crowded
sample is the last of a device block. Each case crowds one sample beyond
256 events and plays it on the last sample of a block:

- a start inside held notes, whose chase lands on a sample that already
  holds 256 clip events, played with blocks of one sample;
- device MIDI (an armed track) on such a sample, blocks of one sample;
- a loop end right after a sample of 256 clip events, where the notes held
  at the loop end are released.

The reference is the same playback where the crowded sample is not the last
of its block (blocks of 64 samples, the crowd at their first sample), or,
for the loop, the same notes played straight on, their note-offs on the
sample after the loop end. The synth computes each sample from its notes
alone and takes the newest 16 notes, so any event dropped or moved changes
the sound: the per-64-sample peaks must be equal. The test synth plugin (in
process and sandboxed) takes the device case too: its 16 voices go to the
first notes that find one free, and the clip's note-offs free them for the
clip's notes, whose velocities differ from the device's."""

import json
import os
import shutil
import tempfile
import unittest

from test_plugins import SYNTH, PluginHomeTest

RATE = 44100
AT = 32768            # the crowded sample: a multiple of the reference's block
GRAIN = 64            # the reference's block
HEARD = 4096          # samples compared after the crowded sample
TOLERANCE = 1e-6      # the same arithmetic on both sides


def note(nid, start, length, pitch, velocity=100):
    return {"id": nid, "start": start, "length": length, "pitch": pitch, "velocity": velocity}


def crowd(at):
    """256 clip events at `at`: 128 notes that end there and 128 that start there."""
    ending = [note("e%d" % p, at - 2000, 2000, p) for p in range(128)]
    starting = [note("s%d" % p, at, 3000, p, 40 + p % 80) for p in range(128)]
    return ending + starting


class CrowdedLiveMidiTest(PluginHomeTest):
    VARIANTS = [SYNTH]

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="crowded-midi-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {}

    def project(self, notes, ccs=(), instrument="synth"):
        doc = {"schemaVersion": 24, "sampleRate": RATE,
               "tracks": [{"id": "t", "instrument": instrument,
                           "clips": [{"id": "c", "kind": "midi", "timelineStartSample": 0,
                                      "lengthSamples": 4 * RATE, "notes": notes, "ccs": list(ccs)}]}]}
        path = os.path.join(self.dir, "crowd.qnl")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def play(self, path, start, size, samples, inject=None, loop_end=None):
        """Peaks of every GRAIN samples from `start`, played in blocks of `size`
        by a fresh engine (armed with `inject`: device events before the first block)."""
        with self.plugin_engine(**self.env) as e:
            e.result("session.load", {"path": path})
            if inject:
                e.result("session.setTrackArmed", {"trackId": "t", "armed": True})
            if loop_end is not None:
                e.result("transport.setLoop", {"enabled": True, "startSample": start, "endSample": loop_end})
            e.result("transport.locate", {"positionSamples": start})
            e.result("transport.play")
            if inject:
                e.result("midiin.testInject", {"events": inject})
            per_block = [e.result("audio.testPump", {"blocks": 1, "blockSize": size})["channelPeaks"][0]
                         for _ in range(samples // size)]
        step = GRAIN // size
        return [max(per_block[k:k + step]) for k in range(0, len(per_block), step)]

    def assertSamePeaks(self, got, want):
        self.assertEqual(len(got), len(want))
        worst = max(range(len(got)), key=lambda k: abs(got[k] - want[k]))
        self.assertLess(abs(got[worst] - want[worst]), TOLERANCE,
                        "stretch %d: %.6f against %.6f" % (worst, got[worst], want[worst]))
        self.assertGreater(max(want), 0.01)

    def test_a_chase_on_a_crowded_sample(self):
        held = [note("h%d" % p, 1000, 60000, p) for p in range(20, 120)]
        path = self.project(held + crowd(AT))
        self.assertSamePeaks(self.play(path, AT, 1, HEARD), self.play(path, AT, GRAIN, HEARD))

    def test_device_midi_on_a_crowded_sample(self):
        device = [{"pitch": p, "velocity": 30 + p} for p in range(64)]
        for instrument, env in (("synth", {}),
                                ("plugin, in process", {"QUENLAR_PLUGIN_SANDBOX": "0", "QUENLAR_PLUGIN_ASYNC_LOAD": "0"}),
                                ("plugin, sandboxed", {"QUENLAR_PLUGIN_ASYNC_LOAD": "0"})):
            with self.subTest(instrument=instrument):
                self.env = env
                path = self.project(crowd(AT), instrument=self.plugin(SYNTH) if "plugin" in instrument else "synth")
                self.assertSamePeaks(self.play(path, AT, 1, HEARD, device),
                                     self.play(path, AT, GRAIN, HEARD, device))

    def test_a_loop_end_after_a_crowded_sample(self):
        # 128 notes of one sample on the loop's last sample, and 128 controller
        # changes there too: 256 events, and the loop end releases the notes.
        chord = [note("n%d" % p, AT - 1, 1, p, 40 + p % 80) for p in range(128)]
        ccs = [{"id": "cc%d" % k, "time": AT - 1, "controller": 16, "value": k} for k in range(128)]
        path = self.project(chord, ccs)
        lead = 16 * GRAIN
        straight = self.play(path, AT - lead, GRAIN, lead + HEARD)
        looped = self.play(path, AT - lead, GRAIN, 2 * lead, loop_end=AT)
        # The second pass starts with the chord's release, as the straight play
        # does after the end; its last stretch plays the chord again.
        second = looped[lead // GRAIN:-1]
        self.assertSamePeaks(second, straight[lead // GRAIN:lead // GRAIN + len(second)])

    def test_owed_notes_go_with_their_instrument(self):
        # Blocks of 512 whose last sample is a crowded loop start (the chase
        # and 256 clip events): note-ons are owed to the next block. Then the
        # instrument goes before that block (set again, frozen, or the session
        # replaced by one with the same track and no notes), playback moves to
        # where no note sounds, and the instrument comes back: nothing owed to
        # the one before may reach it, and no note may sound there.
        loop = (2 * RATE, 2 * RATE + 10000)
        held = [note("h%d" % p, loop[0] - 1000, 1100, p) for p in range(10)]
        path = self.project(held + crowd(loop[0]))
        empty = os.path.join(self.dir, "empty.qnl")
        with open(path) as f:
            doc = json.load(f)
        doc["tracks"][0]["clips"][0]["notes"] = []
        with open(empty, "w") as f:
            json.dump(doc, f)
        plugin_env = {"QUENLAR_PLUGIN_ASYNC_LOAD": "0"}
        cases = [("instrument off and on", "synth", {}),
                 ("instrument off, then the plugin in process", SYNTH, dict(plugin_env, QUENLAR_PLUGIN_SANDBOX="0")),
                 ("instrument off, then the plugin sandboxed", SYNTH, plugin_env),
                 ("frozen and unfrozen", "synth", {}),
                 ("session loaded while playing", "synth", {})]
        for action, instrument, env in cases:
            with self.subTest(action=action):
                with self.plugin_engine(**env) as e:
                    e.result("session.load", {"path": path})
                    e.result("transport.setLoop", {"enabled": True, "startSample": loop[0], "endSample": loop[1]})
                    e.result("transport.locate", {"positionSamples": loop[1] - 511})
                    e.result("transport.play")
                    e.result("audio.testPump", {"blocks": 1, "blockSize": 512})
                    e.result("transport.setLoop", {"enabled": False, "startSample": loop[0], "endSample": loop[1]})
                    if action.startswith("instrument"):
                        e.result("session.setTrackInstrument", {"trackId": "t", "instrument": ""})
                    elif action.startswith("frozen"):
                        e.result("session.freezeTrack", {"trackId": "t", "outDir": self.dir}, timeout=120)
                    else:
                        e.result("session.load", {"path": empty})
                        e.result("transport.play")
                    e.result("transport.locate", {"positionSamples": 3 * RATE})
                    e.result("audio.testPump", {"blocks": 4, "blockSize": 512})
                    if action.startswith("instrument"):
                        e.result("session.setTrackInstrument", {
                            "trackId": "t", "instrument": self.plugin(SYNTH) if instrument == SYNTH else "synth"})
                    elif action.startswith("frozen"):
                        e.result("session.unfreezeTrack", {"trackId": "t"})
                    # Two seconds on, any release is over: what sounds now hangs.
                    e.result("audio.testPump", {"blocks": 172, "blockSize": 512})
                    late = e.result("audio.testPump", {"blocks": 8, "blockSize": 512})["channelPeaks"][0]
                    playing = e.result("transport.getState")["state"]
                self.assertEqual(playing, "playing")
                self.assertEqual(late, 0.0)

    def test_a_note_sounding_when_its_track_is_frozen_ends_when_unfrozen(self):
        # A note sounds when its track is frozen; playback moves to where no
        # note is and the track is unfrozen: its instrument, the same one,
        # releases what it sounded before the freeze.
        path = self.project([note("a", 0, RATE, 60)])
        with self.plugin_engine() as e:
            e.result("session.load", {"path": path})
            e.result("transport.play")
            sounding = e.result("audio.testPump", {"blocks": 8, "blockSize": 512})["channelPeaks"][0]
            e.result("session.freezeTrack", {"trackId": "t", "outDir": self.dir}, timeout=120)
            e.result("transport.locate", {"positionSamples": 3 * RATE})
            e.result("audio.testPump", {"blocks": 8, "blockSize": 512})
            e.result("session.unfreezeTrack", {"trackId": "t"})
            e.result("audio.testPump", {"blocks": 172, "blockSize": 512})
            late = e.result("audio.testPump", {"blocks": 8, "blockSize": 512})["channelPeaks"][0]
        self.assertGreater(sounding, 0.01)
        self.assertEqual(late, 0.0)


if __name__ == "__main__":
    unittest.main()
