"""Names and fader groups have a length limit, the same for every command that
sets one and for a project file read back; the numbers of "session.stripSilence"
outside their ranges act as the nearest value inside them."""

import json
import os
import shutil
import tempfile
import unittest

from audio_fixtures import sine, write_wav
from quenlar_client import Engine

LIMIT = 256   # bytes of UTF-8
RATE = 48000


def fits(limit):
    """Names of exactly `limit` bytes: one-byte and two-byte characters."""
    return ["n" * limit, "\u00e9" * (limit // 2)]


def too_long(limit):
    """Names one byte over, one with a character that would cross the limit."""
    return ["n" * (limit + 1), "n" + "\u00e9" * (limit // 2)]


class NameLimitTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-limits-")
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})

    def tearDown(self):
        self.e.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def track(self):
        return self.e.result("session.addTrack", {})["trackId"]

    def lane_of(self, track):
        self.e.result("session.addTakeLane", {"trackId": track})
        state = self.e.result("session.getState")
        return next(t for t in state["tracks"] if t["id"] == track)["takeLanes"][0]["id"]

    def test_every_name_setter_takes_the_limit_and_refuses_a_byte_more(self):
        e = self.e
        save = os.path.join(self.dir, "named.qnl")

        def marker_name(state, reply):
            return next(m["name"] for m in state["markers"] if m["id"] == reply["markerId"])

        # (method, key, params without the name, where the stored name is read back)
        cases = [
            ("session.addTrack", "name", lambda: {},
             lambda s, r: next(t["name"] for t in s["tracks"] if t["id"] == r["trackId"])),
            ("session.setTrackMixer", "name", lambda: {"trackId": self.track()}, None),
            ("session.setTrackMixer", "group", lambda: {"trackId": self.track()}, None),
            ("session.addBus", "name", lambda: {},
             lambda s, r: next(b["name"] for b in s["buses"] if b["id"] == r["busId"])),
            ("session.setBusMixer", "name", lambda: {"busId": e.result("session.addBus", {})["busId"]}, None),
            ("session.addMarker", "name", lambda: {"positionSamples": 0}, marker_name),
            ("session.updateMarker", "name",
             lambda: {"markerId": e.result("session.addMarker", {"positionSamples": 0})["markerId"]}, None),
            ("session.addTakeLane", "name", lambda: {"trackId": self.track()}, None),
            ("session.renameTakeLane", "name", lambda: (lambda t: {"trackId": t, "laneId": self.lane_of(t)})(
                self.track()), None),
            ("session.save", "name", lambda: {"path": save}, None),
        ]
        for method, key, base, stored in cases:
            edit = method.split(".", 1)[1]
            for name in fits(LIMIT):
                with self.subTest(method=method, key=key, bytes=len(name.encode())):
                    params = dict(base(), **{key: name})
                    reply = e.result(method, params)
                    if stored is not None:
                        self.assertEqual(stored(e.result("session.getState"), reply), name)
            for name in too_long(LIMIT):
                with self.subTest(method=method, key=key, bytes=len(name.encode())):
                    params = dict(base(), **{key: name})
                    revision = e.result("session.getRevision")["revision"]
                    self.assertEqual(e.error(method, params),
                                     {"code": "QNL-BRIDGE-0004", "recoverable": True,
                                      "message": "%s requires %s: string of at most %d bytes." % (edit, key, LIMIT)})
                    self.assertEqual(e.result("session.getRevision")["revision"], revision)

        # The mixer renames and the groups are stored whole at the limit.
        track = self.track()
        state = e.result("session.setTrackMixer", {"trackId": track, "name": fits(LIMIT)[1],
                                                   "group": fits(LIMIT)[0]})
        stored = next(t for t in state["tracks"] if t["id"] == track)
        self.assertEqual((stored["name"], stored["group"]), (fits(LIMIT)[1], fits(LIMIT)[0]))

    def test_a_project_file_has_its_names_cut_to_the_limit_on_whole_characters(self):
        e = self.e
        track = self.track()
        e.result("session.addBus", {"name": "b"})
        e.result("session.addMarker", {"positionSamples": 0, "name": "m"})
        path = os.path.join(self.dir, "long.qnl")
        e.result("session.save", {"path": path, "name": "p"})
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        # 255 one-byte characters then two-byte ones: the first of those would end at byte 257.
        long_name = "n" * (LIMIT - 1) + "\u00e9" * 10
        cut = "n" * (LIMIT - 1)
        doc["name"] = long_name
        doc["tracks"][0]["name"] = long_name
        doc["tracks"][0]["group"] = "g" * (LIMIT + 50)
        doc["buses"][0]["name"] = long_name
        doc["markers"][0]["name"] = long_name
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        state = e.result("session.load", {"path": path})
        stored = next(t for t in state["tracks"] if t["id"] == track)
        self.assertEqual([stored["name"], stored["group"], state["buses"][0]["name"], state["markers"][0]["name"]],
                         [cut, "g" * LIMIT, cut, cut])
        again = os.path.join(self.dir, "again.qnl")
        self.assertEqual(e.result("session.save", {"path": again})["name"], cut)


class HeldNumberTest(unittest.TestCase):
    """Numbers the reference says are held to a range: a value outside answers as its bound."""

    def test_values_outside_their_range_are_stored_as_the_bound(self):
        folder = tempfile.mkdtemp(prefix="qnl-held-")
        self.addCleanup(shutil.rmtree, folder, True)
        wav = os.path.join(folder, "tone.wav")
        write_wav(wav, RATE, [sine(440, RATE, RATE // 2)], False)
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(folder, "cache")}) as e:
            track = e.result("session.addTrack", {})["trackId"]
            clip = e.result("session.addClip", {"trackId": track, "filePath": wav, "timelineStartSample": 0})["clipId"]
            bus = e.result("session.addBus", {})["busId"]
            midi = e.result("session.addMidiClip", {"trackId": track, "timelineStartSample": RATE, "lengthSamples": RATE,
                                                    "notes": [{"startSample": k * 6000, "lengthSamples": 100,
                                                               "pitch": 60} for k in range(8)]})["clipId"]

            def clip_gain(reply):
                return next(c["gain"] for t in reply["tracks"] for c in t["clips"] if c["id"] == clip)

            def send_gain(reply):
                return next(s["gain"] for t in reply["tracks"] if t["id"] == track for s in t["sends"])

            # (method, params with the value outside, what the answer holds, the bound)
            cases = [
                ("session.getClipPeaks", {"clipId": clip, "buckets": 5}, lambda r: r["buckets"], 16),
                ("session.getClipPeaks", {"clipId": clip, "buckets": 10 ** 9}, lambda r: r["buckets"], 4096),
                ("session.extractGroove", {"clipId": midi, "gridSamples": 6000, "slots": 500}, lambda r: r["slots"], 128),
                ("session.extractGroove", {"clipId": midi, "gridSamples": 6000, "slots": 0}, lambda r: r["slots"], 1),
                ("session.setClipGain", {"clipId": clip, "gain": 9}, clip_gain, 4.0),
                ("session.setClipGain", {"clipId": clip, "gain": -1}, clip_gain, 0.0),
                ("session.setSend", {"trackId": track, "busId": bus, "gain": 1e308}, send_gain, 4.0),
                ("session.setTrackMixer", {"trackId": track, "pan": -3},
                 lambda r: next(t["pan"] for t in r["tracks"] if t["id"] == track), -1.0),
                ("session.setBusMixer", {"busId": bus, "gain": 7.5},
                 lambda r: next(b["gain"] for b in r["buses"] if b["id"] == bus), 4.0),
            ]
            for method, params, read, bound in cases:
                with self.subTest(method=method, params=params):
                    self.assertEqual(read(e.result(method, params)), bound)


class StripSilenceRangeTest(unittest.TestCase):
    """Each number outside its range strips exactly as the nearest value inside it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-strip-ranges-")
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.e.result("session.setSampleRate", {"rate": RATE})
        # Half a second of tone at 0.5, a quarter second of a 0.01 hum, a quarter second of
        # digital silence, half a second of tone: thresholds 0, 0.02 and 1 each strip differently.
        tone = sine(440, RATE, RATE // 2)
        hum = [0.01] * (RATE // 4)
        samples = tone + hum + [0.0] * (RATE // 4) + tone
        self.wav = os.path.join(self.dir, "gaps.wav")
        write_wav(self.wav, RATE, [samples], True)

    def tearDown(self):
        self.e.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def strip(self, params):
        track = self.e.result("session.addTrack", {})["trackId"]
        clip = self.e.result("session.addClip", {"trackId": track, "filePath": self.wav,
                                                 "timelineStartSample": 0})["clipId"]
        reply = self.e.result("session.stripSilence", dict(params, clipId=clip))
        pieces = [(c["timelineStartSample"], c["lengthSamples"], c["fadeInSamples"], c["fadeOutSamples"])
                  for t in reply["tracks"] if t["id"] == track for c in t["clips"]]
        counters = {k: reply[k] for k in ("strippedRanges", "removedClips", "fadedEdges", "crossfades")}
        return pieces, counters

    def test_numbers_outside_their_ranges_act_as_the_nearest_bound(self):
        # (params outside the range, the same params held to it)
        cases = [
            ({"threshold": -1}, {"threshold": 0}),
            ({"threshold": 1e308}, {"threshold": 1}),
            ({"threshold": 7}, {"threshold": 1}),
            ({"fadeMs": -1}, {"fadeMs": 0}),
            ({"padMs": -50}, {"padMs": 0}),
            ({"minSilenceMs": -1, "threshold": 0.02}, {"minSilenceMs": 0, "threshold": 0.02}),
        ]
        distinct = set()
        for outside, held in cases:
            with self.subTest(params=outside):
                result = self.strip(outside)
                self.assertEqual(result, self.strip(held))
                distinct.add(json.dumps(result))
        # The cases differ from each other: each bound changes what is stripped.
        self.assertGreaterEqual(len(distinct), 4)
        # Below 0 the fade is none: no faded edge at all, where the default fades both.
        self.assertEqual(self.strip({"fadeMs": -1})[1]["fadedEdges"], 0)
        self.assertEqual(self.strip({})[1]["fadedEdges"], 2)
        # Above 1 every block is silent: the clip is removed.
        self.assertEqual(self.strip({"threshold": 1e308}), ([], {"strippedRanges": 1, "removedClips": 1,
                                                                 "fadedEdges": 0, "crossfades": 0}))


if __name__ == "__main__":
    unittest.main()
