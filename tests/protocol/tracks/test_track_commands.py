"""The commands that build a session: "session.addTrack", "session.addClip",
"session.clear" and "session.getRevision", with their refusals, which must
leave the session, its dirty flag and its revision as they were."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_plugins  # noqa: E402
from audio_fixtures import sine, write_wav  # noqa: E402
from quenlar_client import Engine  # noqa: E402

ASSET_FRAMES = 2000   # the fixture is at the 44.1 kHz session rate, so it keeps its length

INSTRUMENT_MESSAGE = ('instrument must be "", a built-in instrument type (synth, keys, bass, pluck, pad, drumkit) '
                      'or "plugin:<id>".')
ADD_CLIP_USAGE = "sessionAddClip requires trackId: string, filePath: string, timelineStartSample: integer."
GAIN_MESSAGE = "gain must be a finite number within single-precision range."


class TrackCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qnl-tracks-")
        cls.wav = os.path.join(cls.dir, "clip.wav")
        write_wav(cls.wav, 44100, [sine(440, 44100, ASSET_FRAMES)], float32=False)
        cls.text = os.path.join(cls.dir, "notes.txt")
        with open(cls.text, "w") as f:
            f.write("text\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)

    def revision(self):
        return self.e.result("session.getRevision")["revision"]

    def add_clip(self, track, **params):
        return self.e.result("session.addClip", dict({"trackId": track, "filePath": self.wav,
                                                      "timelineStartSample": 0}, **params))

    def assert_refusals_change_nothing(self, method, cases):
        """Each (params, code, message) is refused exactly so; nothing else moves."""
        before = self.e.result("session.getState")
        rev = self.revision()
        for params, code, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.e.error(method, params),
                                 {"code": code, "message": message, "recoverable": True})
        self.assertEqual(self.revision(), rev)
        self.assertEqual(self.e.result("session.getState"), before)

    def test_add_track_defaults_and_result(self):
        rev = self.revision()
        res = self.e.result("session.addTrack")
        (track,) = res["tracks"]
        self.assertEqual(res["trackId"], track["id"])
        self.assertTrue(track["id"].startswith("track-"))
        self.assertEqual((track["name"], track["channels"], track["gain"], track["pan"], track["instrument"],
                          track["clips"], track["inserts"], track["mute"]),
                         (track["id"], 2, 1.0, 0.0, "", [], [], False))
        self.assertEqual(res["revision"], rev + 1)
        self.assertTrue(res["metadata"]["dirty"])

        res = self.e.result("session.addTrack", {"name": "Vox", "channels": 1, "gain": 0.9, "instrument": "synth"})
        track = res["tracks"][1]
        # 0.9 is held in single precision and printed widened to double.
        self.assertEqual((track["name"], track["channels"], track["gain"], track["instrument"]),
                         ("Vox", 1, 0.8999999761581421, "synth"))
        self.assertEqual(self.e.result("session.addTrack", {"gain": "loud"})["tracks"][2]["gain"], 1.0)

    def test_add_track_with_midi_clip(self):
        res = self.e.result("session.addTrack", {"midiClip": {"timelineStartSample": 100, "lengthSamples": 50, "notes": [
            {"startSample": 0, "lengthSamples": 10, "pitch": 60},
            {"startSample": 40, "lengthSamples": 200, "pitch": 300, "velocity": 0}]}})
        (clip,) = res["tracks"][0]["clips"]
        self.assertEqual(res["clipId"], clip["id"])
        self.assertEqual(res["added"], 2)
        self.assertEqual(res["noteIds"], [n["id"] for n in clip["notes"]])
        self.assertEqual((clip["kind"], clip["timelineStartSample"], clip["filePath"]), ("midi", 100, ""))
        self.assertEqual(clip["lengthSamples"], 240)   # lengthened to the last note's end, 40 + 200
        self.assertEqual([(n["start"], n["length"], n["pitch"], n["velocity"]) for n in clip["notes"]],
                         [(0, 10, 60, 100), (40, 200, 127, 1)])

        res = self.e.result("session.addTrack", {"midiClip": {"timelineStartSample": 0, "lengthSamples": 0}})
        clip = res["tracks"][1]["clips"][0]
        self.assertEqual((clip["lengthSamples"], clip["notes"]), (1, []))
        self.assertNotIn("noteIds", res)
        self.assertNotIn("added", res)

    def test_add_track_refusals(self):
        self.e.result("session.addTrack")
        bad_note = "addTrack midiClip note %d requires startSample, lengthSamples, pitch."
        note = {"startSample": 0, "lengthSamples": 1, "pitch": 60}
        self.assert_refusals_change_nothing("session.addTrack", [
            ({"name": 5}, "QNL-BRIDGE-0004", "name must be a string."),
            ({"channels": 2.0}, "QNL-BRIDGE-0004", "channels must be 1 (mono) or 2 (stereo)."),
            ({"channels": 3}, "QNL-BRIDGE-0004", "channels must be 1 (mono) or 2 (stereo)."),
            ({"channels": "2"}, "QNL-BRIDGE-0004", "channels must be 1 (mono) or 2 (stereo)."),
            ({"instrument": 1}, "QNL-BRIDGE-0004", "instrument must be a string."),
            ({"instrument": "gain"}, "QNL-SESSION-0006", INSTRUMENT_MESSAGE),
            ({"instrument": "Synth"}, "QNL-SESSION-0006", INSTRUMENT_MESSAGE),
            ({"midiClip": {"timelineStartSample": 0}}, "QNL-BRIDGE-0004",
             "midiClip requires timelineStartSample, lengthSamples."),
            ({"midiClip": {"timelineStartSample": 0.5, "lengthSamples": 10}}, "QNL-BRIDGE-0004",
             "midiClip requires timelineStartSample, lengthSamples."),
            ({"midiClip": [0, 10]}, "QNL-BRIDGE-0004", "midiClip requires timelineStartSample, lengthSamples."),
            ({"midiClip": {"timelineStartSample": 0, "lengthSamples": 1, "notes": []}}, "QNL-BRIDGE-0004",
             "addTrack midiClip requires a non-empty notes array."),
            ({"midiClip": {"timelineStartSample": 0, "lengthSamples": 1, "notes": [{"startSample": 0}]}},
             "QNL-BRIDGE-0004", bad_note % 0),
            ({"midiClip": {"timelineStartSample": 0, "lengthSamples": 1,
                           "notes": [note, dict(note, pitch=60.5)]}}, "QNL-BRIDGE-0004", bad_note % 1),
            # 1e39 is a JSON number but infinite in single precision.
            ({"gain": 1e39}, "QNL-BRIDGE-0004", GAIN_MESSAGE),
            ({"gain": -1e39}, "QNL-BRIDGE-0004", GAIN_MESSAGE),
            ({"instrument": "plugin:com.example.Missing"}, "QNL-PLUGIN-0002",
             "Plugin not in database (run plugins.scan): com.example.Missing"),
        ])

    def test_refusals_leave_a_clean_session_clean(self):
        self.assertFalse(self.e.result("session.clear")["metadata"]["dirty"])
        self.assert_refusals_change_nothing("session.addTrack", [
            ({"channels": 0}, "QNL-BRIDGE-0004", "channels must be 1 (mono) or 2 (stereo)."),
            ({"instrument": "gain"}, "QNL-SESSION-0006", INSTRUMENT_MESSAGE),
            ({"gain": 1e39}, "QNL-BRIDGE-0004", GAIN_MESSAGE),
            ({"instrument": "plugin:com.example.Missing"}, "QNL-PLUGIN-0002",
             "Plugin not in database (run plugins.scan): com.example.Missing"),
        ])
        self.assert_refusals_change_nothing("session.addClip", [
            ({"trackId": "track-nope", "filePath": self.wav, "timelineStartSample": 0}, "QNL-SESSION-0001",
             "Unknown track: track-nope"),
            ({"trackId": "track-nope"}, "QNL-BRIDGE-0004", ADD_CLIP_USAGE),
        ])
        self.assertFalse(self.e.result("session.getState")["metadata"]["dirty"])

    def test_plugin_instrument_known_to_the_database(self):
        db = os.path.join(self.dir, "plugins.json")
        synth = "plugin:" + test_plugins.make_database(
            db, test_plugins.install(self.dir, [test_plugins.SYNTH]))[test_plugins.SYNTH]["identifier"]
        with Engine(env={"QUENLAR_PLUGIN_DB": db}) as e:
            res = e.result("session.addTrack", {"instrument": synth})
            (track,) = res["tracks"]
            self.assertEqual((track["id"], track["instrument"]), (res["trackId"], synth))
            # Another identifier is still unknown to that database.
            self.assertEqual(e.error("session.addTrack", {"instrument": "plugin:com.example.Other"})["message"],
                             "Plugin not in database (run plugins.scan): com.example.Other")

    def test_plugin_instrument_without_background_loading(self):
        with Engine(env={"QUENLAR_PLUGIN_ASYNC_LOAD": "0"}) as e:
            err = e.error("session.addTrack", {"instrument": "plugin:com.example.Missing"})
            self.assertEqual(err["code"], "QNL-PLUGIN-0002")
            self.assertTrue(err["message"].startswith("Cannot instantiate instrument: "), err)
            self.assertEqual(e.result("session.getState")["tracks"], [])

    def test_add_clip_lengths_offsets_gain_and_order(self):
        track = self.e.result("session.addTrack")["trackId"]
        res = self.add_clip(track, timelineStartSample=1000)
        self.assertEqual((res["assetSampleRate"], res["assetLengthSamples"], res["assetChannels"]),
                         (44100.0, ASSET_FRAMES, 1))
        clip = res["tracks"][0]["clips"][0]
        self.assertEqual(res["clipId"], clip["id"])
        self.assertEqual((clip["kind"], clip["filePath"], clip["timelineStartSample"], clip["sourceOffsetSamples"],
                          clip["lengthSamples"], clip["gain"], clip["missingAsset"]),
                         ("audio", self.wav, 1000, 0, ASSET_FRAMES, 1.0, False))

        cases = [  # (extra params, expected offset, expected length)
            ({"lengthSamples": ASSET_FRAMES + 500}, 0, ASSET_FRAMES),
            ({"lengthSamples": 100.9}, 0, 100),
            ({"lengthSamples": -5}, 0, 0),
            ({"sourceOffsetSamples": 10.7}, 10, ASSET_FRAMES - 10),
            ({"sourceOffsetSamples": 500, "lengthSamples": 5000}, 500, ASSET_FRAMES - 500),
            ({"sourceOffsetSamples": ASSET_FRAMES + 10}, ASSET_FRAMES + 10, 0),
        ]
        for extra, offset, length in cases:
            with self.subTest(extra=extra):
                res = self.add_clip(track, timelineStartSample=5000, **extra)
                clip = next(c for c in res["tracks"][0]["clips"] if c["id"] == res["clipId"])
                self.assertEqual((clip["sourceOffsetSamples"], clip["lengthSamples"]), (offset, length))

        res = self.add_clip(track, timelineStartSample=0, gain=0.9)
        clips = res["tracks"][0]["clips"]
        self.assertEqual(clips[0]["id"], res["clipId"])
        self.assertEqual(clips[0]["gain"], 0.8999999761581421)
        starts = [c["timelineStartSample"] for c in clips]
        self.assertEqual(starts, sorted(starts))
        # A gain that is no number is ignored.
        res = self.add_clip(track, timelineStartSample=1000, gain="x")
        self.assertEqual(next(c for c in res["tracks"][0]["clips"] if c["id"] == res["clipId"])["gain"], 1.0)

    def test_add_clip_refusals(self):
        track = self.e.result("session.addTrack")["trackId"]
        self.add_clip(track)
        missing = os.path.join(self.dir, "missing.wav")
        base = {"trackId": track, "filePath": self.wav, "timelineStartSample": 0}
        self.assert_refusals_change_nothing("session.addClip", [
            ({"filePath": self.wav, "timelineStartSample": 0}, "QNL-BRIDGE-0004", ADD_CLIP_USAGE),
            (dict(base, trackId=7), "QNL-BRIDGE-0004", ADD_CLIP_USAGE),
            (dict(base, filePath=None), "QNL-BRIDGE-0004", ADD_CLIP_USAGE),
            (dict(base, timelineStartSample=1.5), "QNL-BRIDGE-0004", ADD_CLIP_USAGE),
            (dict(base, timelineStartSample="0"), "QNL-BRIDGE-0004", ADD_CLIP_USAGE),
            (dict(base, sourceOffsetSamples="10"), "QNL-BRIDGE-0004", ADD_CLIP_USAGE),
            (dict(base, lengthSamples=1e300), "QNL-BRIDGE-0004", ADD_CLIP_USAGE),
            (dict(base, gain=1e39), "QNL-BRIDGE-0004", GAIN_MESSAGE),
            (dict(base, trackId="track-nope"), "QNL-SESSION-0001", "Unknown track: track-nope"),
            (dict(base, filePath=""), "QNL-BRIDGE-0004",
             "sessionAddClip filePath is empty; it must be the absolute path of an existing audio file."),
            (dict(base, filePath=missing), "QNL-FILE-0001", "Audio file not found: " + missing),
            (dict(base, filePath=self.dir), "QNL-FILE-0001", "Audio file not found: " + self.dir),
            (dict(base, filePath=self.text), "QNL-FILE-0002", "Unsupported or unreadable audio format: " + self.text),
        ])

    def test_clear_empties_the_session_and_keeps_settings(self):
        track = self.e.result("session.addTrack", {"name": "A"})["trackId"]
        before = self.add_clip(track)
        rev = self.revision()
        res = self.e.result("session.clear")
        self.assertEqual(res["tracks"], [])
        self.assertEqual(res["revision"], rev + 1)
        self.assertEqual(self.revision(), rev + 1)
        meta, old = res["metadata"], before["metadata"]
        self.assertFalse(meta["dirty"])
        self.assertEqual(meta["name"], "Untitled")
        self.assertNotEqual(meta["projectId"], old["projectId"])
        self.assertTrue(meta["projectId"].startswith("proj-"))
        for key in ("sampleRate", "bpm", "sigNumerator", "sigDenominator", "frameRate"):
            self.assertEqual(meta[key], old[key], key)
        self.assertEqual(meta["tempoMap"], [{"sample": 0, "bpm": old["bpm"]}])

    def test_a_rewritten_file_is_read_anew_before_and_after_clear(self):
        path = os.path.join(self.dir, "changing.wav")
        write_wav(path, 44100, [sine(440, 44100, 1000)], float32=False)
        track = self.e.result("session.addTrack")["trackId"]
        first = self.e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0})
        self.assertEqual(first["assetLengthSamples"], 1000)
        # A path already loaded whose file has changed since is read as it is now ...
        write_wav(path, 44100, [sine(440, 44100, 1500)], float32=False)
        again = self.e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0})
        self.assertEqual(again["assetLengthSamples"], 1500)
        # ... and so after the session is cleared.
        self.e.result("session.clear")
        write_wav(path, 44100, [sine(440, 44100, 2000)], float32=False)
        track = self.e.result("session.addTrack")["trackId"]
        fresh = self.e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0})
        self.assertEqual(fresh["assetLengthSamples"], 2000)

if __name__ == "__main__":
    unittest.main()
