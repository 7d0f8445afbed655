"""MIDI input as the front end sees it: the "midiin." methods on a machine
without MIDI devices, the refusals of "midiin.note" and "midiin.testInject",
injected notes played live by an armed instrument track, heard through the
test pump, and injected notes recorded into a MIDI take once the count-in is
over, with input quantisation, held notes and overdub."""

import shutil
import tempfile
import unittest

from quenlar_client import Engine

NOTE_FAILS = {"code": "QNL-BRIDGE-0004", "message": "note requires pitch: 0-127.", "recoverable": True}
# 80 ms release of the synth down to its 1e-4 end at 44.1 kHz is about 32,500
# samples: 80 blocks of 512 leave every voice finished.
RELEASE_BLOCKS = 80


class MidiInputCommandsTest(unittest.TestCase):
    def test_devices_open_and_close_without_devices(self):
        with Engine() as e:
            listing = e.result("midiin.getDevices")
            self.assertEqual(set(listing), {"devices", "open", "openName"})
            self.assertFalse(listing["open"])
            self.assertEqual(listing["openName"], "")
            for device in listing["devices"]:
                self.assertEqual(set(device), {"identifier", "name"})
            if listing["devices"]:
                self.skipTest("this machine has MIDI inputs")
            none = {"code": "QNL-AUDIO-0002", "message": "No MIDI input devices available.", "recoverable": True}
            for params in (None, {}, {"identifier": "x"}, {"identifier": 7}):
                with self.subTest(params=params):
                    self.assertEqual(e.error("midiin.open", params), none)
            self.assertEqual(e.result("midiin.close"), {"open": False})
            self.assertEqual(e.result("midiin.getDevices"), {"devices": [], "open": False, "openName": ""})

    def test_unknown_methods_name_themselves(self):
        with Engine() as e:
            for name in ("bogus", "", "Note", "note.x"):
                with self.subTest(name=name):
                    self.assertEqual(e.error("midiin." + name, {"pitch": 60}),
                                     {"code": "QNL-BRIDGE-0003", "message": "Unknown midiin method: %s." % name,
                                      "recoverable": True})

    def test_note_refusals(self):
        with Engine() as e:
            for params in ({"pitch": 128}, {"pitch": -1}, {"pitch": 60.0}, {"pitch": "60"}, {"pitch": None},
                           {"pitch": True}, {}, None, {"velocity": 100}):
                with self.subTest(params=params):
                    self.assertEqual(e.error("midiin.note", params), NOTE_FAILS)
            for params in ({"pitch": 0}, {"pitch": 127}, {"pitch": 60, "noteOn": "false"},
                           {"pitch": 60, "noteOn": False}, {"pitch": 60, "velocity": 0}, {"pitch": 60, "velocity": 1e3}):
                with self.subTest(params=params):
                    self.assertEqual(e.result("midiin.note", params), {"ok": True})

    def test_inject_refusals(self):
        for mode in (None, "true", "0", ""):
            with self.subTest(mode=mode), Engine(env={"QUENLAR_TEST_MODE": mode}) as e:
                self.assertEqual(e.error("midiin.testInject", {"events": []}),
                                 {"code": "QNL-BRIDGE-0002",
                                  "message": "midiin.testInject requires QUENLAR_TEST_MODE=1.", "recoverable": True})
        with Engine(env={"QUENLAR_TEST_MODE": "1"}) as e:
            for params in (None, {}, {"events": {}}, {"events": "[]"}, {"events": None}):
                with self.subTest(params=params):
                    self.assertEqual(e.error("midiin.testInject", params),
                                     {"code": "QNL-BRIDGE-0004", "message": "testInject requires events: array.",
                                      "recoverable": True})
            for events in ([{"pitch": "60"}], [{"noteOn": 1}], [{"velocity": [1]}], [{"cc": "true"}]):
                with self.subTest(events=events):
                    self.assertEqual(e.error("midiin.testInject", {"events": events})["code"], "QNL-BRIDGE-0004")
            for events, count in (([], 0), ([{"pitch": 200}, 5], 1), ([{}, {}, "x", None, [1]], 2)):
                with self.subTest(events=events):
                    self.assertEqual(e.result("midiin.testInject", {"events": events}), {"injected": count})

    def test_commands_leave_the_session_alone(self):
        with Engine(env={"QUENLAR_TEST_MODE": "1"}) as e:
            before = e.result("session.getRevision")
            e.result("midiin.getDevices")
            e.result("midiin.close")
            e.result("midiin.note", {"pitch": 60})
            e.result("midiin.testInject", {"events": [{"pitch": 61}]})
            e.error("midiin.open")
            self.assertEqual(e.result("session.getRevision"), before)


class ArmedSynthCase(unittest.TestCase):
    """A test-mode engine with one armed synth track."""

    def setUp(self):
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1"})
        self.addCleanup(self.e.close)
        self.track = self.e.result("session.addTrack", {"instrument": "synth"})["trackId"]
        self.e.result("session.setTrackArmed", {"trackId": self.track, "armed": True})


class LiveInputTest(ArmedSynthCase):
    """An armed synth track plays what arrives at the MIDI input, while the
    transport is stopped."""

    def pump(self, blocks=20):
        return self.e.result("audio.testPump", {"blocks": blocks, "blockSize": 512})["channelPeaks"]

    def held_peak(self, method, params):
        """The peak of one note held over 20 blocks, and silence once it is released."""
        self.e.result(method, params)
        peaks = self.pump()
        self.assertEqual(peaks[0], peaks[1])
        self.e.result("midiin.note", {"pitch": 69, "noteOn": False})
        self.pump(RELEASE_BLOCKS)
        self.assertEqual(self.pump(4), [0.0, 0.0])
        return peaks[0]

    def test_injected_notes_sound_at_their_clamped_velocity(self):
        self.assertEqual(self.pump(), [0.0, 0.0])
        full = self.held_peak("midiin.note", {"pitch": 69, "velocity": 127})
        self.assertGreater(full, 0.1)
        # The same note again from a silent synth: the level scales with velocity / 127.
        cases = [
            ("midiin.note", {"pitch": 69, "velocity": 1000}, 127),
            ("midiin.note", {"pitch": 69, "velocity": 32}, 32),
            ("midiin.note", {"pitch": 69, "velocity": 0}, 1),  # a note-on keeps velocity 1
            ("midiin.note", {"pitch": 69}, 100),
            ("midiin.note", {"pitch": 69, "noteOn": "false", "velocity": 64}, 64),  # a string is no note-off
            ("midiin.testInject", {"events": [{"pitch": 69, "velocity": 500}]}, 127),
            ("midiin.testInject", {"events": [{"pitch": 69, "velocity": -7}]}, 1),
            ("midiin.testInject", {"events": [{"pitch": 69.9, "velocity": 80.5}]}, 80),
        ]
        for method, params, velocity in cases:
            with self.subTest(method=method, params=params):
                self.assertAlmostEqual(self.held_peak(method, params), full * velocity / 127, delta=full * 1e-5)

    def test_controllers_and_refused_injections_play_nothing(self):
        self.e.result("midiin.testInject", {"events": [{"cc": True, "pitch": 7, "velocity": 100}]})
        self.assertEqual(self.pump(), [0.0, 0.0])
        # A refused injection pushes none of its events, not even the readable first one.
        self.e.error("midiin.testInject", {"events": [{"pitch": 69}, {"pitch": "69"}]})
        self.assertEqual(self.pump(), [0.0, 0.0])

    def test_a_disarmed_track_does_not_play_live_input(self):
        self.e.result("session.setTrackArmed", {"trackId": self.track, "armed": False})
        self.e.result("midiin.note", {"pitch": 69})
        self.assertEqual(self.pump(), [0.0, 0.0])


class CaptureTest(ArmedSynthCase):
    def setUp(self):
        super().setUp()
        self.take_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.take_dir, True)

    def test_notes_arriving_after_the_count_in_become_the_take(self):
        e, track, take_dir = self.e, self.track, self.take_dir
        # One bar at 120 bpm in 4/4 at 44.1 kHz: 88,200 samples, over inside the 173rd block of 512.
        e.result("transport.record", {"takeDir": take_dir, "punchInSample": 0, "countInBars": 1})
        e.result("midiin.note", {"pitch": 60})  # during the count-in: played, not recorded
        pump = lambda blocks: e.result("audio.testPump", {"blocks": blocks, "blockSize": 512})
        pump(173)
        e.result("midiin.note", {"pitch": 60, "noteOn": False})
        pump(4)
        e.result("midiin.testInject", {"events": [{"pitch": 64, "velocity": 90},
                                                  {"cc": True, "pitch": 74, "velocity": 100}]})
        live = e.result("session.getRecordingState")["midi"]
        self.assertEqual([m["notes"] for m in live],
                         [[{"start": 2048, "length": 1, "pitch": 64, "velocity": 90, "held": True}]])
        pump(2)
        e.result("midiin.note", {"pitch": 64, "noteOn": False})
        pump(1)
        self.assertEqual([m["notes"] for m in e.result("transport.stop")["recordedMidi"]], [1])
        (clip,) = next(t for t in e.result("session.getState")["tracks"] if t["id"] == track)["clips"]
        self.assertEqual((clip["kind"], clip["timelineStartSample"], clip["lengthSamples"]), ("midi", 0, 3584))
        self.assertEqual([(n["start"], n["length"], n["pitch"], n["velocity"]) for n in clip["notes"]],
                         [(2048, 1024, 64, 90)])
        self.assertEqual([(c["time"], c["controller"], c["value"]) for c in clip["ccs"]], [(2048, 74, 100)])

    def test_quantised_take_held_note_and_overdub(self):
        e, track, take_dir = self.e, self.track, self.take_dir
        pump = lambda blocks: e.result("audio.testPump", {"blocks": blocks, "blockSize": 512})
        inject = lambda **event: e.result("midiin.testInject", {"events": [event]})

        def clip_notes():
            (clip,) = next(t for t in e.result("session.getState")["tracks"] if t["id"] == track)["clips"]
            return clip, sorted((n["start"], n["length"], n["pitch"]) for n in clip["notes"])

        # A 1024-sample input grid: 1536 goes up to 2048 (a half), 2560 to 3072.
        e.result("transport.record", {"takeDir": take_dir, "punchInSample": 0, "inputQuantizeSamples": 1024})
        pump(3)
        inject(pitch=60)
        pump(2)
        inject(pitch=62)
        pump(2)
        inject(pitch=60, noteOn=False)
        pump(1)  # 62 is still held when the transport stops at 4096
        stopped = e.result("transport.stop")
        self.assertEqual((stopped["positionSamples"], stopped["recordedMidi"][0]["notes"]), (4096, 2))
        clip, notes = clip_notes()
        self.assertEqual((clip["timelineStartSample"], clip["lengthSamples"]), (0, 4096))
        self.assertEqual(notes, [(2048, 2048, 60), (3072, 1536, 62)])
        first_ids = {n["id"] for n in clip["notes"]}

        # Overdub from 1024: a note at 2048 lands at 2048 of the clip, which grows to the stop at 7680.
        e.result("transport.record", {"takeDir": take_dir, "punchInSample": 1024, "midiMode": "overdub"})
        pump(2)
        inject(pitch=67)
        pump(1)
        inject(pitch=67, noteOn=False)
        pump(10)
        (entry,) = e.result("transport.stop")["recordedMidi"]
        self.assertEqual((entry["trackId"], entry["clipId"], entry["notes"], entry["merged"]),
                         (track, clip["id"], 3, True))
        merged, notes = clip_notes()
        self.assertEqual((merged["timelineStartSample"], merged["lengthSamples"]), (0, 7680))
        self.assertEqual(notes, [(2048, 512, 67), (2048, 2048, 60), (3072, 1536, 62)])
        self.assertEqual(len({n["id"] for n in merged["notes"]} - first_ids), 1)

    def test_a_take_keeps_its_punch_range(self):
        # Punch range [1024, 3072) with 1024 samples of pre-roll: the playhead
        # starts at 0 and each pump of one block moves it by 512. An armed audio
        # track records the test input beside the synth: both takes cover the
        # punch range.
        e = Engine(env={"QUENLAR_TEST_MODE": "1", "QUENLAR_TEST_INPUT_TONE_HZ": "441"})
        self.addCleanup(e.close)
        take_dir = self.take_dir
        track = e.result("session.addTrack", {"instrument": "synth"})["trackId"]
        e.result("session.setTrackArmed", {"trackId": track, "armed": True})
        audio = e.result("session.addTrack", {"name": "audio"})["trackId"]
        e.result("session.setTrackArmed", {"trackId": audio, "armed": True, "inputChannel": 0})
        pump = lambda blocks: e.result("audio.testPump", {"blocks": blocks, "blockSize": 512})
        note = lambda pitch, on=True: e.result("midiin.testInject", {"events": [{"pitch": pitch, "noteOn": on}]})
        e.result("transport.record", {"takeDir": take_dir, "punchInSample": 1024, "punchOutSample": 3072,
                                      "preRollSamples": 1024})
        pump(1)
        note(60)          # 512, in the pre-roll: held across the punch-in
        pump(2)
        note(60, False)   # 1536
        note(62)
        pump(1)
        note(62, False)   # 2048
        note(64)          # held across the punch-out
        live = e.result("session.getRecordingState")["midi"]
        self.assertEqual([(m["startSample"], m["lengthSamples"]) for m in live], [(1024, 1024)])
        pump(3)
        note(64, False)   # 3584, after the punch-out
        note(67)
        pump(1)
        note(67, False)   # 4096
        note(69)          # still held at the stop
        pump(1)
        live = e.result("session.getRecordingState")["midi"]
        self.assertEqual([(m["startSample"], m["lengthSamples"], len(m["notes"])) for m in live], [(1024, 2048, 3)])
        stopped = e.result("transport.stop")
        self.assertEqual(stopped["positionSamples"], 4608)
        (take,) = stopped["recordedTakes"]
        self.assertEqual((take["trackId"], take["startSample"], take["lengthSamples"]), (audio, 1024, 2048))
        (entry,) = stopped["recordedMidi"]
        self.assertEqual((entry["trackId"], entry["notes"]), (track, 3))
        (clip,) = next(t for t in e.result("session.getState")["tracks"] if t["id"] == track)["clips"]
        self.assertEqual((clip["id"], clip["timelineStartSample"], clip["lengthSamples"]),
                         (entry["clipId"], take["startSample"], take["lengthSamples"]))
        self.assertEqual(sorted((n["start"], n["length"], n["pitch"]) for n in clip["notes"]),
                         [(0, 512, 60), (512, 512, 62), (1024, 1024, 64)])

    def test_a_take_with_nothing_in_its_punch_range_makes_no_clip(self):
        # A punch-in beyond the range is held to 2^61, the end of the timeline:
        # notes played before it (from the playhead there, or from 0 with a
        # pre-roll) fall outside the take, as do notes after a punch-out; the
        # take then makes no clip and carves nothing out of the track.
        e, track, take_dir = self.e, self.track, self.take_dir
        pump = lambda blocks: e.result("audio.testPump", {"blocks": blocks, "blockSize": 512})
        e.result("session.addMidiClip", {"trackId": track, "timelineStartSample": 0, "lengthSamples": 100000})
        cases = [
            {"punchInSample": 2 ** 62},
            {"punchInSample": 2 ** 62, "preRollSamples": 2 ** 61},
            {"punchInSample": 0, "punchOutSample": 256},
        ]
        for params in cases:
            with self.subTest(params=params):
                e.result("transport.record", dict({"takeDir": take_dir}, **params))
                pump(1)
                e.result("midiin.testInject", {"events": [{"pitch": 60}, {"cc": True, "pitch": 7, "velocity": 90}]})
                pump(2)
                e.result("midiin.testInject", {"events": [{"pitch": 60, "noteOn": False}]})
                pump(1)
                stopped = e.result("transport.stop")
                self.assertEqual(stopped["recordedMidi"], [])
                (clip,) = next(t for t in e.result("session.getState")["tracks"] if t["id"] == track)["clips"]
                self.assertEqual((clip["timelineStartSample"], clip["lengthSamples"]), (0, 100000))
                e.result("transport.locate", {"positionSamples": 0})


if __name__ == "__main__":
    unittest.main()
