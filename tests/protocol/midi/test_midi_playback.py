"""MIDI played through instruments, heard through the test pump: a clip's notes
sound where they are and nowhere else, a locate while playing ends the notes
held where playback was and starts those held where it goes on, and notes injected at the MIDI input reach an
instrument given to the track afterwards and are captured into a MIDI take."""

import shutil
import tempfile
import unittest

from quenlar_client import Engine

BLOCK = 512
# The synth at its defaults: -6 dB of a sine at velocity / 127, an 80 ms release
# down to its 1e-4 end (about 32,500 samples at 44.1 kHz: under 64 blocks of 512).
SYNTH_PEAK = 10 ** (-6 / 20)
RELEASE_BLOCKS = 80


class PlaybackCase(unittest.TestCase):
    def setUp(self):
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1"})
        self.addCleanup(self.e.close)

    def pump(self, blocks):
        return self.e.result("audio.testPump", {"blocks": blocks, "blockSize": BLOCK})["channelPeaks"]


class ClipThroughInstrumentTest(PlaybackCase):
    def test_notes_sound_at_their_place_only(self):
        # Notes at 20 to 30 blocks and at 150 to 160 blocks, in a clip starting at block 10.
        e = self.e
        e.result("session.addTrack", {"instrument": "synth", "midiClip": {
            "timelineStartSample": 10 * BLOCK, "lengthSamples": 400 * BLOCK,
            "notes": [{"startSample": 10 * BLOCK, "lengthSamples": 10 * BLOCK, "pitch": 69, "velocity": 127},
                      {"startSample": 140 * BLOCK, "lengthSamples": 10 * BLOCK, "pitch": 57, "velocity": 127}]}})
        e.result("transport.play")
        self.assertEqual(self.pump(20), [0.0, 0.0])           # before the first note
        on = self.pump(10)                                     # the first note
        self.assertAlmostEqual(on[0], SYNTH_PEAK, delta=5e-3)
        self.assertEqual(on[0], on[1])
        self.pump(RELEASE_BLOCKS)                              # its release
        self.assertEqual(self.pump(150 - 30 - RELEASE_BLOCKS), [0.0, 0.0])
        self.assertAlmostEqual(self.pump(10)[0], SYNTH_PEAK, delta=5e-3)
        self.pump(RELEASE_BLOCKS)
        self.assertEqual(self.pump(20), [0.0, 0.0])


class LocateWhilePlayingTest(PlaybackCase):
    def test_a_locate_ends_the_notes_held_where_playback_was(self):
        e = self.e
        e.result("session.addTrack", {"instrument": "synth", "midiClip": {
            "timelineStartSample": 0, "lengthSamples": 100 * BLOCK,
            "notes": [{"startSample": 0, "lengthSamples": 100 * BLOCK, "pitch": 69, "velocity": 127}]}})
        e.result("transport.play")
        self.assertGreater(self.pump(20)[0], 0.4)
        # Past the clip: nothing there starts a note, and the held one must end.
        e.result("transport.locate", {"positionSamples": 1000 * BLOCK})
        self.pump(RELEASE_BLOCKS)
        self.assertEqual(self.pump(10), [0.0, 0.0])
        # Back into the note: it starts again where playback goes on, at its velocity.
        e.result("transport.locate", {"positionSamples": 50 * BLOCK})
        self.pump(2)
        self.assertAlmostEqual(self.pump(10)[0], SYNTH_PEAK, delta=5e-3)


class InjectedNotesTest(PlaybackCase):
    def test_injected_notes_reach_an_assigned_instrument_and_the_take(self):
        e = self.e
        take_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, take_dir, True)
        track = e.result("session.addTrack", {})["trackId"]
        e.result("session.setTrackArmed", {"trackId": track, "armed": True})
        e.result("midiin.testInject", {"events": [{"pitch": 69, "velocity": 127}]})
        self.assertEqual(self.pump(20), [0.0, 0.0])  # no instrument yet
        e.result("midiin.testInject", {"events": [{"pitch": 69, "noteOn": False}]})
        e.result("session.setTrackInstrument", {"trackId": track, "instrument": "synth"})
        e.result("midiin.testInject", {"events": [{"pitch": 69, "velocity": 127}]})
        self.assertAlmostEqual(self.pump(20)[0], SYNTH_PEAK, delta=5e-3)
        e.result("midiin.testInject", {"events": [{"pitch": 69, "noteOn": False}]})
        self.pump(RELEASE_BLOCKS)
        self.assertEqual(self.pump(4), [0.0, 0.0])

        e.result("transport.record", {"takeDir": take_dir, "punchInSample": 0})
        self.pump(4)
        e.result("midiin.testInject", {"events": [{"pitch": 72, "velocity": 100}]})
        self.assertGreater(self.pump(2)[0], 0.1)
        e.result("midiin.testInject", {"events": [{"pitch": 72, "noteOn": False}]})
        self.pump(1)
        self.assertEqual([m["notes"] for m in e.result("transport.stop")["recordedMidi"]], [1])
        (clip,) = next(t for t in e.result("session.getState")["tracks"] if t["id"] == track)["clips"]
        self.assertEqual([(n["start"], n["length"], n["pitch"], n["velocity"]) for n in clip["notes"]],
                         [(4 * BLOCK, 2 * BLOCK, 72, 100)])


if __name__ == "__main__":
    unittest.main()
