"""MIDI devices as the front end sees them: the "midiout." methods on a machine
without MIDI devices (and no ALSA text on standard error), the device methods of
both directions over the test backend with their exact refusals, and what a
track with MIDI output sends to the open output device: its clip events at the
device samples where they fall, notes held at a locate released there, and an
all-notes-off per track when the transport stops."""

import json
import os
import shutil
import tempfile
import unittest

from quenlar_client import Engine

BLOCK = 512
TEST_INPUTS = [{"identifier": "test-in", "name": "Quenlar Test In"},
               {"identifier": "test-in-broken", "name": "Quenlar Broken In"}]
TEST_OUTPUTS = [{"identifier": "test-out", "name": "Quenlar Test Out"},
                {"identifier": "test-out-2", "name": "Quenlar Test Out 2"},
                {"identifier": "test-out-broken", "name": "Quenlar Broken Out"}]
NOTE_ON, NOTE_OFF, CONTROLLER = 0x90, 0x80, 0xB0  # channel 1
ALL_NOTES_OFF = [CONTROLLER, 123, 0]


def error(code, message):
    return {"code": code, "message": message, "recoverable": True}


class NoDevicesTest(unittest.TestCase):
    def test_output_methods_without_devices(self):
        with Engine() as e:
            before = e.result("session.getRevision")
            listing = e.result("midiout.getDevices")
            self.assertEqual(set(listing), {"devices", "open", "openName"})
            if listing["devices"]:
                self.skipTest("this machine has MIDI outputs")
            self.assertEqual(listing, {"devices": [], "open": False, "openName": ""})
            for params in (None, {}, {"identifier": "x"}, {"identifier": 7}):
                with self.subTest(params=params):
                    self.assertEqual(e.error("midiout.open", params),
                                     error("QNL-AUDIO-0002", "No MIDI output devices available."))
            self.assertEqual(e.result("midiout.close"), {"open": False})
            for name in ("bogus", "", "Open", "open.x"):
                with self.subTest(name=name):
                    self.assertEqual(e.error("midiout." + name),
                                     error("QNL-BRIDGE-0003", "Unknown midiout method: %s." % name))
            e.result("midiin.getDevices")
            self.assertEqual(e.result("session.getRevision"), before)
            e.close()
            # Listing the devices reached ALSA's sequencer: its complaints are log lines too.
            for line in e.stderr_lines():
                with self.subTest(line=line):
                    self.assertIsInstance(json.loads(line), dict)


class TestBackendCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-midi-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "sent.jsonl")
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1", "QUENLAR_TEST_MIDI_LOG": self.log})
        self.addCleanup(self.e.close)

    def sent(self):
        """What the outputs closed so far were sent: (time, bytes) per message."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [(m["time"], m["bytes"]) for m in map(json.loads, f)]

    def pump(self, blocks):
        return self.e.result("audio.testPump", {"blocks": blocks, "blockSize": BLOCK})["channelPeaks"]


class DeviceMethodsTest(TestBackendCase):
    def test_listing_opening_and_refusals(self):
        e = self.e
        before = e.result("session.getRevision")
        for family, devices, word in (("midiin", TEST_INPUTS, "input"), ("midiout", TEST_OUTPUTS, "output")):
            with self.subTest(family=family):
                self.assertEqual(e.result(family + ".getDevices"), {"devices": devices, "open": False, "openName": ""})
                first = devices[0]["name"]
                self.assertEqual(e.result(family + ".open", {"identifier": 7}), {"open": True, "name": first})
                self.assertEqual(e.error(family + ".open", {"identifier": "nope"}),
                                 error("QNL-AUDIO-0002", "Unknown MIDI %s: nope" % word))
                # A failure before anything is closed leaves the device open.
                self.assertEqual(e.result(family + ".getDevices")["openName"], first)
                broken = devices[-1]
                self.assertEqual(e.error(family + ".open", {"identifier": broken["identifier"]}),
                                 error("QNL-AUDIO-0003", "Cannot open MIDI %s: %s" % (word, broken["name"])))
                self.assertEqual(e.result(family + ".getDevices"), {"devices": devices, "open": False, "openName": ""})
                self.assertEqual(e.result(family + ".open"), {"open": True, "name": first})
                self.assertEqual(e.result(family + ".close"), {"open": False})
                self.assertEqual(e.result(family + ".close"), {"open": False})
        self.assertEqual(e.result("midiout.open", {"identifier": "test-out-2"}),
                         {"open": True, "name": "Quenlar Test Out 2"})
        self.assertEqual(e.result("session.getRevision"), before)


class MidiOutputTest(TestBackendCase):
    def setUp(self):
        super().setUp()
        e = self.e
        # Timeline: note 60 from 1100 to 1600, controller 7 = 50 at 1700, note 64
        # from 3000 to 3300 (a clip at 1000); a second track's notes are not sent.
        self.track = e.result("session.addTrack", {"instrument": "synth", "midiClip": {
            "timelineStartSample": 1000, "lengthSamples": 5000,
            "notes": [{"startSample": 100, "lengthSamples": 500, "pitch": 60, "velocity": 100},
                      {"startSample": 2000, "lengthSamples": 300, "pitch": 64, "velocity": 90}]}})
        e.result("session.addCc", {"clipId": self.track["clipId"], "timeSamples": 700, "controller": 7, "value": 50})
        self.track = self.track["trackId"]
        self.other = e.result("session.addTrack", {"midiClip": {
            "timelineStartSample": 0, "lengthSamples": 5000,
            "notes": [{"startSample": 10, "lengthSamples": 20, "pitch": 40, "velocity": 20}]}})["trackId"]
        e.result("session.setTrackMidiOut", {"trackId": self.track, "enabled": True})

    def test_clip_events_go_out_at_their_samples_and_stop_sends_all_notes_off(self):
        e = self.e
        e.result("midiout.open")
        e.result("transport.play")
        self.pump(10)  # 0 .. 5120
        e.result("transport.stop")
        self.pump(1)
        e.result("midiout.close")
        self.assertEqual(self.sent(), [(1100, [NOTE_ON, 60, 100]), (1600, [NOTE_OFF, 60, 0]),
                                       (1700, [CONTROLLER, 7, 50]), (3000, [NOTE_ON, 64, 90]),
                                       (3300, [NOTE_OFF, 64, 0]), (5120, ALL_NOTES_OFF)])

    def test_each_midi_out_track_gets_all_notes_off_and_a_closed_output_gets_nothing(self):
        e = self.e
        e.result("session.setTrackMidiOut", {"trackId": self.other, "enabled": True})
        e.result("transport.play")
        self.pump(2)  # nothing is open: nothing is kept
        e.result("midiout.open", {"identifier": "test-out-2"})
        e.result("transport.stop")
        self.pump(1)
        e.result("midiout.close")
        self.assertEqual(self.sent(), [(0, ALL_NOTES_OFF), (0, ALL_NOTES_OFF)])

    def test_a_locate_while_playing_releases_the_held_note(self):
        e = self.e
        e.result("midiout.open")
        e.result("transport.play")
        self.pump(3)  # 0 .. 1536: note 60 is held at the end
        e.result("transport.locate", {"positionSamples": 2048})
        self.pump(1)  # device samples 1536 .. 2048 play timeline 2048 .. 2560
        e.result("transport.stop")
        self.pump(1)
        e.result("midiout.close")
        # At the locate: the held note ends, then the controller's value at 2048
        # (set at 1700) is sent again; no note is held there.
        self.assertEqual(self.sent(), [(1100, [NOTE_ON, 60, 100]), (1536, [NOTE_OFF, 60, 0]),
                                       (1536, [CONTROLLER, 7, 50]), (2048, ALL_NOTES_OFF)])


if __name__ == "__main__":
    unittest.main()
