"""MIDI clips, notes and controller events, quantise and the note transforms,
and Standard MIDI File export, as the front end sees them: refusals, reply
keys, undo labels, and results worked out from the formulas in the test
(humanising against a Mersenne Twister written here)."""

import json
import os
import shutil
import struct
import tempfile
import unittest

from audio_fixtures import sine, write_wav
from quenlar_client import Engine

DEFAULT_SEED = 1903062049  # "qnl!" read as a big-endian 32-bit number


class MT19937:
    """The 32-bit Mersenne Twister with its standard seeding, written from its definition."""

    def __init__(self, seed):
        self.mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            self.mt.append((1812433253 * (self.mt[-1] ^ (self.mt[-1] >> 30)) + i) & 0xFFFFFFFF)
        self.index = 624

    def next(self):
        if self.index >= 624:
            for i in range(624):
                y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
                self.mt[i] = self.mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y


def jitter(rng, amount):
    return rng.next() % (2 * amount + 1) - amount


def bad(message):
    return {"code": "QNL-BRIDGE-0004", "message": message, "recoverable": True}


def unknown(message):
    return {"code": "QNL-SESSION-0001", "message": message, "recoverable": True}


def forbidden(message):
    return {"code": "QNL-SESSION-0006", "message": message, "recoverable": True}


def find_clip(state, clip_id):
    for track in state["tracks"]:
        for clip in track["clips"]:
            if clip["id"] == clip_id:
                return clip
    raise AssertionError("no clip " + clip_id)


class MidiSessionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-midi-notes-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)
        self.track = self.e.result("session.addTrack", {"name": "keys"})["trackId"]

    def clip(self, notes=None, length=48000, start=0):
        params = {"trackId": self.track, "timelineStartSample": start, "lengthSamples": length}
        if notes is not None:
            params["notes"] = notes
        return self.e.result("session.addMidiClip", params)

    def notes(self, clip_id):
        return find_clip(self.e.result("session.getState"), clip_id)["notes"]

    def history(self):
        return self.e.result("edit.getHistory")["undo"]

    def revision(self):
        return self.e.result("session.getRevision")["revision"]


class ClipNoteAndCcCommandsTest(MidiSessionTest):
    def test_commands_reply_keys_and_undo_labels(self):
        res = self.clip([{"startSample": 0, "lengthSamples": 100, "pitch": 60},
                         {"startSample": 50, "lengthSamples": 48000, "pitch": 64, "velocity": 90}])
        cid = res["clipId"]
        self.assertEqual(res["added"], 2)
        self.assertEqual(len(res["noteIds"]), 2)
        self.assertEqual(find_clip(res, cid)["lengthSamples"], 48050)  # grown to the last note's end
        n0, n1 = res["noteIds"]
        steps = [
            ("session.addNote", {"clipId": cid, "startSample": 10, "lengthSamples": 5, "pitch": 70},
             {"noteId"}, "Add note"),
            ("session.updateNote", {"clipId": cid, "noteId": n0, "pitch": 61}, set(), "Edit note"),
            ("session.addNotes", {"clipId": cid, "notes": [{"startSample": 1, "lengthSamples": 1, "pitch": 1}]},
             {"noteIds", "added"}, "Add notes"),
            ("session.updateNotes", {"clipId": cid, "notes": [{"noteId": n1, "velocity": 5}]}, {"updated"},
             "Edit notes"),
            ("session.addCc", {"clipId": cid, "timeSamples": 5, "controller": 7, "value": 100}, {"ccId"}, "Add CC"),
            ("session.removeNote", {"clipId": cid, "noteId": n0}, set(), "Remove note"),
            ("session.quantizeClip", {"clipId": cid, "gridSamples": 10}, set(), "Quantize"),
            ("session.transformNotes", {"clipId": cid, "op": "transpose", "semitones": 1}, {"transformed"},
             "Transform notes"),
            ("session.removeNotes", {"clipId": cid, "pitchLow": 2}, {"removed"}, "Remove notes"),
        ]
        state_keys = set(self.e.result("session.getState"))
        for method, params, keys, label in steps:
            with self.subTest(method=method):
                rev = self.revision()
                res = self.e.result(method, params)
                self.assertEqual(set(res) - state_keys, keys)
                self.assertEqual(res["revision"], rev + 1)
                self.assertTrue(res["metadata"]["dirty"])
                self.assertEqual(self.history()[-1], label)
        cc = find_clip(self.e.result("session.getState"), cid)["ccs"][0]["id"]
        self.e.result("session.removeCc", {"clipId": cid, "ccId": cc})
        self.assertEqual(self.history()[-1], "Remove CC")
        self.assertEqual(self.history()[:2], ["Add track", "Add MIDI clip"])
        # Undo of the last step brings the controller event back.
        self.e.result("edit.undo")
        self.assertEqual(len(find_clip(self.e.result("session.getState"), cid)["ccs"]), 1)

    def test_refusals_change_nothing(self):
        cid = self.clip([{"startSample": 0, "lengthSamples": 100, "pitch": 60}])["clipId"]
        wav = os.path.join(self.dir, "a.wav")
        write_wav(wav, 44100, [sine(440, 44100, 4410)], False)
        audio = self.e.result("session.addClip", {"trackId": self.track, "filePath": wav,
                                                  "timelineStartSample": 0})["clipId"]
        cases = [
            ("session.addMidiClip", {"trackId": self.track, "timelineStartSample": 0.0, "lengthSamples": 1},
             bad("addMidiClip requires trackId, timelineStartSample, lengthSamples.")),
            ("session.addMidiClip", {"trackId": "nope", "timelineStartSample": 0, "lengthSamples": 1},
             unknown("Unknown track: nope")),
            ("session.addMidiClip", {"trackId": self.track, "timelineStartSample": 0, "lengthSamples": 1,
                                     "notes": []}, bad("addMidiClip requires a non-empty notes array.")),
            ("session.addMidiClip", {"trackId": self.track, "timelineStartSample": 0, "lengthSamples": 1,
                                     "notes": [{"startSample": 0, "lengthSamples": 1, "pitch": 1}, {"pitch": 3}]},
             bad("addMidiClip note 1 requires startSample, lengthSamples, pitch.")),
            ("session.addNote", {"startSample": 0, "lengthSamples": 1, "pitch": 60},
             bad("addNote requires clipId: string.")),
            ("session.addNote", {"clipId": "clip-x", "startSample": 0, "lengthSamples": 1, "pitch": 60},
             unknown("Unknown clip.")),
            ("session.addNote", {"clipId": audio, "startSample": 0, "lengthSamples": 1, "pitch": 60},
             forbidden("Not a MIDI clip.")),
            ("session.addNote", {"clipId": cid, "startSample": 1.0, "lengthSamples": 1, "pitch": 60},
             bad("addNote requires startSample, lengthSamples, pitch.")),
            ("session.addNote", {"clipId": cid, "startSample": 1, "lengthSamples": 1, "pitch": 60, "velocity": "9"},
             bad("addNote requires velocity: number.")),
            ("session.addNotes", {"clipId": cid}, bad("addNotes requires a non-empty notes array.")),
            ("session.addNotes", {"clipId": cid, "notes": {}}, bad("addNotes requires a non-empty notes array.")),
            ("session.addNotes", {"clipId": cid, "notes": [{"startSample": 0, "lengthSamples": 1, "pitch": 1,
                                                            "velocity": "loud"}]},
             bad("addNotes note 0 requires velocity: number.")),
            ("session.updateNote", {"clipId": cid, "noteId": 3}, bad("updateNote requires noteId: string.")),
            ("session.updateNote", {"clipId": cid, "noteId": "note-x"}, unknown("Unknown note: note-x")),
            ("session.removeNote", {"clipId": cid}, bad("removeNote requires noteId: string.")),
            ("session.removeNote", {"clipId": cid, "noteId": "note-x"}, unknown("Unknown note: note-x")),
            ("session.updateNotes", {"clipId": cid, "notes": []}, bad("updateNotes requires a non-empty notes array.")),
            ("session.removeNotes", {"clipId": cid, "pitchLow": 61}, forbidden("removeNotes matched no notes in this clip.")),
            ("session.removeNotes", {"clipId": cid, "fromSample": {}}, bad("removeNotes requires fromSample: number.")),
            ("session.getClipNotes", {"clipId": cid, "maxNotes": "all"}, bad("getClipNotes requires maxNotes: number.")),
            ("session.addCc", {"clipId": cid, "timeSamples": 0, "controller": 7},
             bad("addCc requires timeSamples, controller, value.")),
            ("session.addCc", {"clipId": cid, "timeSamples": 0, "controller": 7, "value": "64"},
             bad("addCc requires timeSamples, controller, value.")),
            ("session.removeCc", {"clipId": cid}, bad("removeCc requires ccId: string.")),
            ("session.removeCc", {"clipId": cid, "ccId": "cc-x"}, unknown("Unknown cc: cc-x")),
        ]
        before = self.e.result("session.getState")
        history = self.history()
        for method, params, error in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.e.error(method, params), error)
        self.assertEqual(self.e.result("session.getState"), before)
        self.assertEqual(self.history(), history)

    def test_updates_second_entry_fails_atomically(self):
        res = self.clip([{"startSample": i, "lengthSamples": 1, "pitch": 60} for i in range(3)])
        ids = res["noteIds"]
        before = self.notes(res["clipId"])
        entries = [{"noteId": ids[0], "pitch": 1}, {"noteId": ids[1], "pitch": 2}, {"pitch": 3}]
        self.assertEqual(self.e.error("session.updateNotes", {"clipId": res["clipId"], "notes": entries}),
                         bad("updateNotes entry 2 requires noteId: string."))
        entries[2] = {"noteId": "note-gone"}
        self.assertEqual(self.e.error("session.updateNotes", {"clipId": res["clipId"], "notes": entries}),
                         unknown("Unknown note: note-gone"))
        self.assertEqual(self.notes(res["clipId"]), before)
        entries[2] = {"noteId": ids[0], "pitch": 9, "velocity": "x"}  # listed twice: the later entry wins
        self.assertEqual(self.e.result("session.updateNotes", {"clipId": res["clipId"], "notes": entries})["updated"], 3)
        self.assertEqual([(n["pitch"], n["velocity"]) for n in self.notes(res["clipId"])],
                         [(9, 100), (2, 100), (60, 100)])

    def test_values_are_clamped_and_clips_grow(self):
        cid = self.clip(length=0, start=-100)["clipId"]
        state = self.e.result("session.getState")
        self.assertEqual((find_clip(state, cid)["lengthSamples"], find_clip(state, cid)["timelineStartSample"]),
                         (1, -100))
        a = self.e.result("session.addNote", {"clipId": cid, "startSample": -5, "lengthSamples": 0, "pitch": 200,
                                              "velocity": 0})["noteId"]
        b = self.e.result("session.addNote", {"clipId": cid, "startSample": 0, "lengthSamples": 10, "pitch": -3,
                                              "velocity": 64.9})["noteId"]
        huge = 2 ** 63 - 1
        limit = 2 ** 61  # every stored position and length is held to +-2^61
        c = self.e.result("session.addNote", {"clipId": cid, "startSample": huge, "lengthSamples": huge,
                                              "pitch": 2 ** 64 - 1, "velocity": 1e300})["noteId"]
        notes = {n["id"]: n for n in self.notes(cid)}
        self.assertEqual([notes[a][k] for k in ("start", "length", "pitch", "velocity")], [0, 1, 127, 1])
        self.assertEqual([notes[b][k] for k in ("start", "length", "pitch", "velocity")], [0, 10, 0, 64])
        self.assertEqual([notes[c][k] for k in ("start", "length", "pitch", "velocity")], [limit, limit, 127, 127])
        # The end of that note is held to the range rather than wrapping below zero.
        self.assertEqual(find_clip(self.e.result("session.getState"), cid)["lengthSamples"], limit)

        cid = self.clip(length=48000)["clipId"]
        n = self.e.result("session.addNote", {"clipId": cid, "startSample": 0, "lengthSamples": 10, "pitch": 60})["noteId"]
        rev = self.revision()
        self.e.result("session.updateNote", {"clipId": cid, "noteId": n, "pitch": "61"})  # ignored, still an edit
        self.assertEqual(self.revision(), rev + 1)
        self.assertEqual(self.history()[-1], "Edit note")
        self.e.result("session.updateNote", {"clipId": cid, "noteId": n, "startSample": 100000})
        self.assertEqual(find_clip(self.e.result("session.getState"), cid)["lengthSamples"], 100010)
        self.e.result("session.updateNote", {"clipId": cid, "noteId": n, "startSample": 0})
        self.assertEqual(find_clip(self.e.result("session.getState"), cid)["lengthSamples"], 100010)
        self.assertEqual(self.notes(cid)[0]["pitch"], 60)

    def test_selection_and_listing(self):
        notes = [{"startSample": 100 * i, "lengthSamples": 50, "pitch": 40 + i, "velocity": 10 + i} for i in range(10)]
        res = self.clip(notes)
        cid, ids = res["clipId"], res["noteIds"]

        def listing(**selection):
            return self.e.result("session.getClipNotes", dict(clipId=cid, **selection))

        full = listing()
        self.assertEqual(full["clipId"], cid)
        self.assertEqual(full["trackId"], self.track)
        self.assertEqual((full["notesInClip"], full["ccCount"], full["matched"], full["returned"], full["truncated"]),
                         (10, 0, 10, 10, False))
        self.assertEqual((full["pitchLow"], full["pitchHigh"], full["lastNoteEndSample"]), (40, 49, 950))
        self.assertEqual(full["notes"][3], {"id": ids[3], "start": 300, "length": 50, "pitch": 43, "velocity": 13})
        self.assertNotIn("revision", full)
        # selection -> the matched note indices
        cases = [
            ({"noteIds": [ids[2], ids[5], 7, "note-unknown"]}, [2, 5]),
            ({"noteIds": []}, list(range(10))),
            ({"fromSample": 250}, list(range(3, 10))),
            ({"fromSample": 250.9, "toSample": 600}, [3, 4, 5]),
            ({"toSample": 600.5}, list(range(10))),       # a bound that is no integer is ignored
            ({"pitchLow": 45, "pitchHigh": 46}, [5, 6]),
            ({"pitchLow": 47, "pitchHigh": 45}, []),
            ({"pitchLow": -10, "pitchHigh": 1000}, list(range(10))),
        ]
        for selection, expected in cases:
            with self.subTest(selection=selection):
                got = listing(**selection)
                self.assertEqual(got["matched"], len(expected))
                self.assertEqual([n["id"] for n in got["notes"]], [ids[i] for i in expected])
        one = listing(maxNotes=0)
        self.assertEqual((one["returned"], one["truncated"], one["lastNoteEndSample"]), (1, True, 950))
        empty = listing(pitchLow=100)
        self.assertEqual(empty, {"clipId": cid, "trackId": self.track, "timelineStartSample": 0,
                                 "lengthSamples": 48000, "notesInClip": 10, "ccCount": 0, "matched": 0,
                                 "returned": 0, "truncated": False, "notes": []})
        big = self.e.result("session.addNotes", {"clipId": cid, "notes": [
            {"startSample": i, "lengthSamples": 1, "pitch": 1} for i in range(4500)]})
        self.assertEqual(big["added"], 4500)
        self.assertEqual(listing(maxNotes=10000)["returned"], 4000)
        self.assertEqual(listing()["returned"], 400)

        removed = self.e.result("session.removeNotes", {"clipId": cid, "noteIds": [ids[1], ids[8]]})
        self.assertEqual(removed["removed"], 2)
        self.assertEqual([n["id"] for n in self.notes(cid)[:8]], [ids[i] for i in (0, 2, 3, 4, 5, 6, 7, 9)])
        self.assertEqual(self.e.result("session.removeNotes", {"clipId": cid, "noteIds": []})["removed"], 4508)
        self.assertEqual(self.notes(cid), [])

    def test_controller_events_are_clamped_and_sorted(self):
        cid = self.clip()["clipId"]
        for time, controller, value in ((500, 7, 10), (-3, 200, -1), (250.7, 1.9, 127.5)):
            self.e.result("session.addCc", {"clipId": cid, "timeSamples": time, "controller": controller,
                                            "value": value})
        ccs = find_clip(self.e.result("session.getState"), cid)["ccs"]
        self.assertEqual([(c["time"], c["controller"], c["value"]) for c in ccs],
                         [(0, 127, 0), (250, 1, 127), (500, 7, 10)])
        self.assertEqual(self.e.result("session.getClipNotes", {"clipId": cid})["ccCount"], 3)

    def test_batch_binds_the_new_clip(self):
        res = self.e.result("session.applyBatch", {"ops": [
            {"method": "session.addMidiClip", "as": "m",
             "params": {"trackId": self.track, "timelineStartSample": 0, "lengthSamples": 10}},
            {"method": "session.addNote", "params": {"clipId": "m", "startSample": 0, "lengthSamples": 5,
                                                     "pitch": 60}},
        ]})
        self.assertEqual(len(self.notes(res["bound"]["m"])), 1)


class QuantizeAndTransformTest(MidiSessionTest):
    def make(self, specs, length=1000000):
        notes = [{"startSample": s, "lengthSamples": l, "pitch": p, "velocity": v} for s, l, p, v in specs]
        res = self.clip(notes, length=length)
        return res["clipId"], res["noteIds"]

    def transform(self, cid, **params):
        return self.e.result("session.transformNotes", dict(clipId=cid, **params))

    def test_quantize(self):
        cid, _ = self.make([(s, 10, 60, 100) for s in (239, 240, 480, 719, 720)])
        self.e.result("session.quantizeClip", {"clipId": cid, "gridSamples": 480})
        self.assertEqual([n["start"] for n in self.notes(cid)], [0, 480, 480, 480, 960])
        cid, _ = self.make([(100, 10, 60, 100), (300, 10, 60, 100)])
        self.e.result("session.quantizeClip", {"clipId": cid, "gridSamples": 480, "strength": 0.5})
        self.assertEqual([n["start"] for n in self.notes(cid)], [50, 390])
        cid, ids = self.make([(470, 4, 60, 100)], length=475)
        self.e.result("session.quantizeClip", {"clipId": cid, "gridSamples": 480})
        self.assertEqual(self.notes(cid)[0]["start"], 474)
        self.assertEqual(find_clip(self.e.result("session.getState"), cid)["lengthSamples"], 475)
        for grid in (0, -480, 480.0, "480", None):
            with self.subTest(grid=grid):
                params = {"clipId": cid} if grid is None else {"clipId": cid, "gridSamples": grid}
                self.assertEqual(self.e.error("session.quantizeClip", params),
                                 bad("quantizeClip requires gridSamples: positive integer."))
        empty = self.clip()["clipId"]
        self.e.result("session.quantizeClip", {"clipId": empty, "gridSamples": 7})
        self.assertEqual(self.history()[-1], "Quantize")

    def test_transpose_and_scale(self):
        cid, ids = self.make([(0, 10, 120, 100), (10, 10, 5, 100)])
        self.assertEqual(self.transform(cid, op="transpose", semitones=13)["transformed"], 2)
        self.assertEqual([n["pitch"] for n in self.notes(cid)], [127, 18])
        self.transform(cid, op="transpose", semitones=-200, noteIds=[ids[1]])
        self.assertEqual([n["pitch"] for n in self.notes(cid)], [127, 0])
        self.transform(cid, op="transpose", semitones=-1e300)  # saturates, then clamps
        self.assertEqual([n["pitch"] for n in self.notes(cid)], [0, 0])

        pitches = [61, 66, 70, 71, 62]
        cases = [
            ({"scale": "major", "root": "C"}, [60, 65, 69, 71, 62]),
            ({}, [60, 65, 69, 71, 62]),                               # major on C by default
            ({"scale": "major", "root": 14}, [61, 66, 69, 71, 62]),   # D major
            ({"scale": "major", "root": -1}, [61, 66, 70, 71, 61]),   # B major
            ({"scale": "pentatonicMajor", "root": 0}, [60, 67, 69, 72, 62]),
        ]
        for params, expected in cases:
            with self.subTest(params=params):
                cid, _ = self.make([(i, 10, p, 100) for i, p in enumerate(pitches)])
                self.transform(cid, op="scale", **params)
                self.assertEqual([n["pitch"] for n in self.notes(cid)], expected)
        refusals = [
            ({"op": "scale", "root": "Db"}, bad("root must be a pitch-class name (C, C#, D, ...) or 0-11: Db")),
            ({"op": "scale", "scale": "Major"}, bad("Unknown scale: Major")),
            ({"op": "scale", "root": []}, bad("transformNotes requires root: number.")),
            ({"op": "transpose", "semitones": "3"}, bad("transformNotes requires semitones: number.")),
            ({"op": "invert"}, bad("Unknown transformNotes op: invert")),
            ({"op": "invert", "pitchLow": 127}, forbidden("transformNotes matched no notes in this clip.")),
            ({"op": 3}, bad("transformNotes requires op: string (transpose, scale, humanize, velocity, legato, "
                            "arpeggiate).")),
            ({"op": "humanize", "seed": "1"}, bad("transformNotes requires seed: number.")),
            ({"op": "legato", "perPitch": 1}, bad("transformNotes requires perPitch: boolean.")),
            ({"op": "arpeggiate"}, bad("arpeggiate requires rateSamples: positive integer.")),
            ({"op": "arpeggiate", "rateSamples": 120.0}, bad("arpeggiate requires rateSamples: positive integer.")),
        ]
        before = self.notes(cid)
        history = self.history()
        for params, error in refusals:
            with self.subTest(params=params):
                self.assertEqual(self.e.error("session.transformNotes", dict(clipId=cid, **params)), error)
        self.assertEqual(self.notes(cid), before)
        self.assertEqual(self.history(), history)

    def test_humanize_follows_the_seeded_generator(self):
        specs = [(1000 + 100 * i, 50, 60, 20 + 10 * i) for i in range(8)] + [(3, 5, 60, 126)]
        cases = [
            ({"timingSamples": 40, "velocityAmount": 10, "seed": 7}, 7, 40, 10),
            ({"timingSamples": 40, "velocityAmount": 10}, DEFAULT_SEED, 40, 10),
            ({"timingSamples": 0, "velocityAmount": 10, "seed": 2 ** 32 + 5}, 5, 0, 10),  # low 32 bits
            ({"timingSamples": 500.9, "seed": -1}, 2 ** 32 - 1, 500, 0),
            ({"velocityAmount": 300, "seed": 11}, 11, 0, 127),
        ]
        for params, seed, timing, amount in cases:
            with self.subTest(params=params):
                cid, _ = self.make(specs)
                self.transform(cid, op="humanize", **params)
                rng = MT19937(seed)
                expected = []
                for start, length, pitch, velocity in specs:
                    if timing >= 1:
                        start = max(0, start + jitter(rng, timing))
                    if amount >= 1:
                        velocity = min(127, max(1, velocity + jitter(rng, amount)))
                    expected.append((start, velocity))
                got = [(n["start"], n["velocity"]) for n in self.notes(cid)]
                self.assertEqual(got, expected)
                cid2, _ = self.make(specs)
                self.transform(cid2, op="humanize", **params)
                self.assertEqual([(n["start"], n["velocity"]) for n in self.notes(cid2)], got)

    def test_mersenne_twister_of_this_test(self):
        rng = MT19937(5489)  # the standard default seed: its 10000th output is fixed by the algorithm
        for _ in range(9999):
            rng.next()
        self.assertEqual(rng.next(), 4123659995)

    def test_velocity_modes(self):
        cases = [
            ({"mode": "set", "value": 0}, [100, 63, 1], [1, 1, 1]),
            ({"mode": "set"}, [5, 6, 7], [100, 100, 100]),
            ({"mode": "ramp", "from": 40, "to": 120}, [1, 1, 1], [40, 80, 120]),
            ({"mode": "ramp", "from": 0, "to": 200}, [1, 1, 1], [1, 64, 127]),   # 1 + 126 x 0.5 = 64
            ({"mode": "ramp", "from": 10, "to": 11}, [1, 1, 1], [10, 11, 11]),   # 10.5 rounds up
            ({"factor": 0.5}, [63, 1, 127], [32, 1, 64]),
            ({"mode": "other", "factor": -3}, [63, 1, 127], [1, 1, 1]),
        ]
        for params, before, after in cases:
            with self.subTest(params=params):
                cid, _ = self.make([(10 * i, 5, 60, v) for i, v in enumerate(before)])
                self.transform(cid, op="velocity", **params)
                self.assertEqual([n["velocity"] for n in self.notes(cid)], after)
        # A ramp goes by start, not by list order; a single note gets `to`.
        cid, _ = self.make([(200, 5, 60, 1), (0, 5, 60, 1), (100, 5, 60, 1)])
        self.transform(cid, op="velocity", mode="ramp", **{"from": 40, "to": 120})
        self.assertEqual([n["velocity"] for n in self.notes(cid)], [120, 40, 80])
        cid, _ = self.make([(0, 5, 60, 1)])
        self.transform(cid, op="velocity", mode="ramp", to=99)
        self.assertEqual(self.notes(cid)[0]["velocity"], 99)

    def test_legato(self):
        specs = [(0, 10, 60, 100), (0, 20, 62, 100), (100, 10, 60, 100), (250, 10, 64, 100), (400, 5, 60, 100)]
        cases = [
            ({}, [100, 100, 150, 150, 5]),
            ({"gapSamples": 10}, [90, 90, 140, 140, 5]),
            ({"gapSamples": 1000}, [1, 1, 1, 1, 5]),
            ({"perPitch": True}, [100, 20, 300, 10, 5]),
            ({"gapSamples": -5, "noteIds": []}, [100, 100, 150, 150, 5]),
        ]
        for params, lengths in cases:
            with self.subTest(params=params):
                cid, _ = self.make(specs)
                self.transform(cid, op="legato", **params)
                self.assertEqual([n["length"] for n in self.notes(cid)], lengths)
        # Unselected notes play no part: only the outer two, so the first reaches 400.
        cid, ids = self.make(specs)
        self.transform(cid, op="legato", noteIds=[ids[0], ids[4]])
        self.assertEqual([n["length"] for n in self.notes(cid)], [400, 20, 10, 10, 5])

    def test_arpeggiate(self):
        cid, ids = self.make([(1000, 5, 70, 1), (100, 480, 60, 90)])
        res = self.transform(cid, op="arpeggiate", rateSamples=120, noteIds=[ids[1]])
        self.assertEqual(res["transformed"], 1)
        notes = self.notes(cid)
        self.assertEqual(notes[0]["id"], ids[0])
        self.assertEqual([n["id"] for n in notes[1:]], res["noteIds"])
        self.assertEqual([(n["start"], n["length"], n["pitch"], n["velocity"]) for n in notes[1:]],
                         [(100 + 120 * k, 108, 60, 90) for k in range(4)])

        cid, _ = self.make([(0, 480, 60, 90)])
        self.transform(cid, op="arpeggiate", rateSamples=120, octaves=2)
        self.assertEqual([n["pitch"] for n in self.notes(cid)], [60, 72, 60, 72])

        # A chord of three (the third starts 1 sample late, inside the window of 12).
        chord = [(0, 600, 67, 30), (0, 600, 60, 10), (1, 600, 64, 20)]
        cases = [
            ({"pattern": "up"}, [60, 64, 67, 60, 64], [10, 20, 30, 10, 20]),
            ({"pattern": "down"}, [67, 64, 60, 67, 64], [10, 20, 30, 10, 20]),
            ({"pattern": "upDown"}, [60, 64, 67, 64, 60], [10, 20, 30, 10, 20]),
            ({"pattern": "up", "octaves": 3}, [60, 64, 67, 72, 76], [10, 20, 30, 10, 20]),
        ]
        for params, pitches, velocities in cases:
            with self.subTest(params=params):
                cid, _ = self.make(chord)
                self.transform(cid, op="arpeggiate", rateSamples=120, gate=0.5, **params)
                notes = self.notes(cid)
                self.assertEqual([n["pitch"] for n in notes], pitches)
                self.assertEqual([n["velocity"] for n in notes], velocities)
                self.assertEqual({n["length"] for n in notes}, {60})
        cid, _ = self.make(chord)
        self.transform(cid, op="arpeggiate", rateSamples=120, pattern="random", seed=3)
        rng = MT19937(3)
        self.assertEqual([n["pitch"] for n in self.notes(cid)], [[60, 64, 67][rng.next() % 3] for _ in range(5)])

        # With a rate of 5 the window is 1 sample: starts 0 and 2 make two chords.
        cid, _ = self.make([(0, 5, 60, 100), (2, 5, 64, 100)])
        self.transform(cid, op="arpeggiate", rateSamples=5)
        self.assertEqual([(n["start"], n["pitch"]) for n in self.notes(cid)], [(0, 60), (2, 64)])

    def test_arpeggiate_refuses_more_than_a_million_notes(self):
        cid, _ = self.make([(0, 1000001, 60, 100)])
        before = self.notes(cid)
        self.assertEqual(self.e.error("session.transformNotes", {"clipId": cid, "op": "arpeggiate",
                                                                 "rateSamples": 1}),
                         forbidden("arpeggiate would create more than 1000000 notes."))
        self.assertEqual(self.notes(cid), before)


MAX_NOTES_PER_CLIP = 100000


class ClipNoteLimitTest(MidiSessionTest):
    """A clip holds at most MAX_NOTES_PER_CLIP notes: an arpeggio that would pass
    it is refused with the clip as it was, and a project's clip keeps its first
    that many notes."""

    def test_arpeggiate_stops_at_the_clip_limit(self):
        rate = 27
        # (length of the one selected note, unselected notes beside it, accepted):
        # a note of n x rate samples arpeggiates into n notes.
        cases = [
            (600 * 44100, 0, False),
            (MAX_NOTES_PER_CLIP * rate, 0, True),
            (MAX_NOTES_PER_CLIP * rate, 1, False),
            ((MAX_NOTES_PER_CLIP - 1) * rate, 1, True),
            ((MAX_NOTES_PER_CLIP - 2) * rate, 3, False),
        ]
        for length, others, accepted in cases:
            with self.subTest(length=length, others=others):
                notes = [{"startSample": 0, "lengthSamples": length, "pitch": 60}]
                notes += [{"startSample": k, "lengthSamples": 1, "pitch": 20} for k in range(others)]
                res = self.clip(notes)
                cid, arp = res["clipId"], res["noteIds"][0]
                params = {"clipId": cid, "op": "arpeggiate", "rateSamples": rate, "noteIds": [arp]}
                before, history = self.notes(cid), self.history()
                if accepted:
                    res = self.e.result("session.transformNotes", params, timeout=120)
                    self.assertEqual(len(res["noteIds"]), length // rate)
                    self.assertEqual(len(find_clip(res, cid)["notes"]), length // rate + others)
                else:
                    self.assertEqual(self.e.error("session.transformNotes", params),
                                     forbidden("arpeggiate would leave more than %d notes in the clip."
                                               % MAX_NOTES_PER_CLIP))
                    self.assertEqual(self.notes(cid), before)
                    self.assertEqual(self.history(), history)
                self.e.result("session.removeClip", {"clipId": cid})

    def test_every_way_of_adding_notes_keeps_the_limit(self):
        """Single and bulk adds, a MIDI clip given alone or with a new track:
        past the limit refused with the session as it was; up to it accepted,
        and undo, redo and a save and load give back every note."""
        limit = MAX_NOTES_PER_CLIP
        slow = 300  # every answer carries the whole state: 200,000 notes

        def notes(count):
            return [{"startSample": k, "lengthSamples": 1, "pitch": k % 128} for k in range(count)]

        full = self.e.result("session.addMidiClip", {"trackId": self.track, "timelineStartSample": 0,
                                                     "lengthSamples": 1, "notes": notes(limit)}, slow)["clipId"]
        almost = self.e.result("session.addMidiClip", {"trackId": self.track, "timelineStartSample": 0,
                                                       "lengthSamples": 1, "notes": notes(limit - 1)}, slow)["clipId"]
        clip_of = lambda count: {"timelineStartSample": 0, "lengthSamples": 1, "notes": notes(count)}  # noqa: E731
        refused = [
            ("session.addNote", {"clipId": full, "startSample": 5, "lengthSamples": 1, "pitch": 60}, "addNote"),
            ("session.addNotes", {"clipId": almost, "notes": notes(2)}, "addNotes"),
            ("session.addNotes", {"clipId": full, "notes": notes(limit)}, "addNotes"),
            ("session.addMidiClip", dict(clip_of(limit + 1), trackId=self.track), "addMidiClip"),
            ("session.addTrack", {"name": "more", "midiClip": clip_of(limit + 1)}, "addTrack midiClip"),
        ]
        before = self.e.result("session.getState", None, slow)
        history, revision = self.history(), self.revision()
        for method, params, name in refused:
            with self.subTest(method=method, name=name):
                self.assertEqual(self.e.error(method, params, slow),
                                 forbidden("%s would leave more than %d notes in the clip." % (name, limit)))
        self.assertEqual(self.e.result("session.getState", None, slow), before)
        self.assertEqual((self.history(), self.revision()), (history, revision))

        # Up to the limit a single add is accepted and the clip holds every note.
        added = self.e.result("session.addNote", {"clipId": almost, "startSample": 7, "lengthSamples": 1,
                                                  "pitch": 61}, slow)
        self.assertEqual(len(find_clip(added, almost)["notes"]), limit)

        # Undo and redo across the full clips give back exactly what was stored,
        # and so does a save and a load.
        self.e.result("session.setMaster", {"gain": 0.5}, slow)
        stored = self.e.result("session.getState", None, slow)
        for method in ("edit.undo", "edit.undo", "edit.redo", "edit.redo"):
            after = self.e.result(method, None, slow)
        self.assertEqual(after["tracks"], stored["tracks"])
        path = os.path.join(self.dir, "full.qnl")
        self.e.result("session.save", {"path": path}, slow)
        loaded = self.e.result("session.load", {"path": path}, slow)
        self.assertEqual(loaded["warnings"], [])
        self.assertEqual(loaded["tracks"], stored["tracks"])

    def test_an_arpeggio_past_the_position_range_is_refused(self):
        # One note 10 samples below 2^61 whose steps at rate 397 would start past it.
        top = 1 << 61
        res = self.clip([{"startSample": top - 10, "lengthSamples": 5000, "pitch": 60}])
        cid = res["clipId"]
        before, history = self.notes(cid), self.history()
        self.assertEqual(self.e.error("session.transformNotes", {"clipId": cid, "op": "arpeggiate",
                                                                 "rateSamples": 397}),
                         forbidden("arpeggiate would start notes beyond the sample position range."))
        self.assertEqual((self.notes(cid), self.history()), (before, history))
        # Steps that all start within it are made: a note of 15 samples at rate 5
        # is three steps, the last at 2^61 itself; undo gives the note back.
        cid = self.clip([{"startSample": top - 10, "lengthSamples": 15, "pitch": 60}])["clipId"]
        before = self.notes(cid)
        res = self.e.result("session.transformNotes", {"clipId": cid, "op": "arpeggiate", "rateSamples": 5})
        self.assertEqual([n["start"] for n in find_clip(res, cid)["notes"]], [top - 10, top - 5, top])
        self.e.result("edit.undo")
        self.assertEqual(self.notes(cid), before)

    def test_a_project_clip_keeps_its_first_notes_up_to_the_limit(self):
        for count in (MAX_NOTES_PER_CLIP, MAX_NOTES_PER_CLIP + 1, MAX_NOTES_PER_CLIP + 500):
            with self.subTest(count=count):
                notes = [{"id": "n%d" % k, "start": k, "length": 1, "pitch": k % 128} for k in range(count)]
                doc = {"schemaVersion": 1, "name": "Dense", "sampleRate": 48000,
                       "tracks": [{"id": "track-1", "name": "T",
                                   "clips": [{"id": "clip-1", "kind": "midi", "timelineStartSample": 0,
                                              "lengthSamples": count, "notes": notes}]}]}
                path = os.path.join(self.dir, "dense.qnl")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(doc, f)
                state = self.e.result("session.load", {"path": path}, timeout=120)
                kept = find_clip(state, "clip-1")["notes"]
                self.assertEqual([n["id"] for n in kept],
                                 ["n%d" % k for k in range(min(count, MAX_NOTES_PER_CLIP))])
                # What was left out, the load says.
                left_out = count - MAX_NOTES_PER_CLIP
                expected = [] if left_out <= 0 else [
                    {"code": "QNL-SESSION-0006", "clipId": "clip-1",
                     "message": "Clip holds more than %d notes; %d after the first %d were not read."
                                % (MAX_NOTES_PER_CLIP, left_out, MAX_NOTES_PER_CLIP)}]
                self.assertEqual(state["warnings"], expected)


def parse_midi_file(data):
    """Format, division and the track's events (absolute tick, bytes) of a one-track file."""
    assert data[:4] == b"MThd"
    length, fmt, ntracks, division = struct.unpack(">IHHH", data[4:14])
    assert length == 6 and ntracks == 1
    assert data[14:18] == b"MTrk"
    (track_length,) = struct.unpack(">I", data[18:22])
    assert 22 + track_length == len(data)
    pos, tick, events = 22, 0, []
    while pos < len(data):
        delta = 0
        while True:
            byte = data[pos]
            pos += 1
            delta = (delta << 7) | (byte & 0x7F)
            if not byte & 0x80:
                break
        tick += delta
        if data[pos] == 0xFF:
            size = data[pos + 2]
            events.append((tick, bytes(data[pos:pos + 3 + size])))
            pos += 3 + size
        else:
            events.append((tick, bytes(data[pos:pos + 3])))
            pos += 3
    return fmt, division, events


class ExportMidiTest(MidiSessionTest):
    def test_export_through_the_protocol(self):
        out = os.path.join(self.dir, "new", "song.mid")
        self.assertEqual(self.e.error("session.exportMidi", {}), bad("exportMidi requires outPath: string."))
        self.assertEqual(self.e.error("session.exportMidi", {"outPath": out}), forbidden("No MIDI notes to export."))
        self.clip(length=10)
        self.assertEqual(self.e.error("session.exportMidi", {"outPath": out}), forbidden("No MIDI notes to export."))

        state = self.e.result("session.getState")
        rate, bpm = state["metadata"]["sampleRate"], state["metadata"]["bpm"]

        def tick(position):
            return int(position / (rate * 60 / bpm) * 960 + 0.5)  # the nearest tick

        beat = int(rate * 60 / bpm)
        self.clip([{"startSample": 0, "lengthSamples": beat, "pitch": 60, "velocity": 100},
                   {"startSample": beat // 2, "lengthSamples": 5000, "pitch": 72}], start=beat)
        rev = self.revision()
        dirty = self.e.result("session.getState")["metadata"]["dirty"]
        for _ in range(2):  # the second export replaces the first file
            res = self.e.result("session.exportMidi", {"outPath": out})
            self.assertEqual(res["outPath"], out)
            self.assertEqual(res["events"], 4)
            self.assertEqual(res["bytes"], os.path.getsize(out))
        self.assertEqual(self.revision(), rev)
        self.assertEqual(self.e.result("session.getState")["metadata"]["dirty"], dirty)
        self.assertEqual(self.history()[-1], "Add MIDI clip")

        with open(out, "rb") as f:
            fmt, division, events = parse_midi_file(f.read())
        self.assertEqual((fmt, division), (0, 960))
        tempo = round(60000000 / bpm)
        self.assertEqual(events[0], (0, bytes([0xFF, 0x51, 0x03]) + tempo.to_bytes(3, "big")))
        self.assertEqual(events[1], (0, bytes([0xFF, 0x58, 0x04, 4, 2, 0x18, 0x08])))
        notes = events[2:-1]
        self.assertEqual(notes, [(tick(beat), bytes([0x90, 60, 100])), (tick(beat + beat // 2), bytes([0x90, 72, 100])),
                                 (tick(beat + beat // 2 + 5000), bytes([0x80, 72, 0])),
                                 (tick(2 * beat), bytes([0x80, 60, 0]))])
        self.assertEqual(events[-1][1], bytes([0xFF, 0x2F, 0x00]))

    # (rate, bpm, tempo points {sample: bpm} after the first): a tick is
    # rate x 60 / (bpm x 960) samples, 7.5 at 400 bpm and 48 kHz, 275.6 at 20
    # bpm and 88.2 kHz. The first point is on a whole beat, the second not.
    GRID_CASES = [
        (48000, 120.0, {}),
        (44100, 120.0, {}),
        (44100, 97.0, {}),
        (48000, 400.0, {}),
        (88200, 20.0, {}),
        (96000, 133.3, {}),
        (44100, 120.0, {88200: 87.0, 88200 + 4 * 30414: 151.0}),
    ]

    def test_notes_at_the_samples_of_whole_ticks_export_on_their_ticks(self):
        for rate, bpm, points in self.GRID_CASES:
            with self.subTest(rate=rate, bpm=bpm, points=points):
                self.e.result("session.clear")
                self.e.result("session.setSampleRate", {"rate": rate})
                self.e.result("session.setTempo", {"bpm": bpm})
                for sample, point_bpm in points.items():
                    self.e.result("session.setTempoPoint", {"sample": sample, "bpm": point_bpm})
                segments = [(0, bpm)] + sorted(points.items())

                def exact_sample(tick):
                    """Where tick `tick` falls on the timeline, as a real number of samples."""
                    at, ticks = 0.0, 0.0
                    for k, (start, b) in enumerate(segments):
                        per_tick = rate * 60.0 / (b * 960)
                        end_ticks = ticks + (segments[k + 1][0] - start) / per_tick if k + 1 < len(segments) \
                            else float("inf")
                        if tick <= end_ticks:
                            return start + (tick - ticks) * per_tick
                        ticks = end_ticks
                    raise AssertionError("unreachable")

                # 80 notes on ticks spread over every segment, each at the sample nearest its tick.
                ticks = [i * 241 + (i * i) % 97 for i in range(80)]
                track = self.e.result("session.addTrack", {"name": "grid"})["trackId"]
                notes = []
                for i, tick in enumerate(ticks):
                    on = round(exact_sample(tick))
                    off = round(exact_sample(tick + 120))
                    notes.append({"startSample": on, "lengthSamples": off - on, "pitch": 24 + i, "velocity": 100})
                self.e.result("session.addMidiClip", {"trackId": track, "timelineStartSample": 0,
                                                      "lengthSamples": 1, "notes": notes})
                out = os.path.join(self.dir, "grid-%d-%g.mid" % (rate, bpm))
                self.assertEqual(self.e.result("session.exportMidi", {"outPath": out})["events"], 160)
                with open(out, "rb") as f:
                    _, _, events = parse_midi_file(f.read())
                got = {(data[0], data[1]): tick for tick, data in events if data[0] in (0x80, 0x90)}
                want = {}
                for i, tick in enumerate(ticks):
                    want[(0x90, 24 + i)] = tick
                    want[(0x80, 24 + i)] = tick + 120
                self.assertEqual(got, want)
                # Tempo changes land on the nearest tick of their sample too.
                tempo_ticks = [tick for tick, data in events if data[:2] == bytes([0xFF, 0x51])][1:]
                want_tempo, ticks_at = [], 0.0
                for k in range(1, len(segments)):
                    ticks_at += (segments[k][0] - segments[k - 1][0]) / (rate * 60.0 / (segments[k - 1][1] * 960))
                    want_tempo.append(int(ticks_at + 0.5))
                self.assertEqual(tempo_ticks, want_tempo)


if __name__ == "__main__":
    unittest.main()
