"""Clip edits through the protocol: what each one changes and answers, and
each refusal with its code and message, leaving the session untouched."""

import unittest

from edit_session import FRAMES, EditSessionTest, clips_of, find_clip

I64_MAX = 2**63 - 1
BIG = 2**64 - 1  # a JSON unsigned beyond int64


class ClipEditsTest(EditSessionTest):
    def test_refusals(self):
        c = self.clip
        unknown = ("QNL-SESSION-0001", "Unknown clip: nope")
        cases = [
            ("removeClip", {}, "QNL-BRIDGE-0004", "removeClip requires clipId: string."),
            ("removeClip", {"clipId": 5}, "QNL-BRIDGE-0004", "removeClip requires clipId: string."),
            ("removeClip", {"clipId": "nope"}) + unknown,
            ("moveClip", {"clipId": "nope", "timelineStartSample": 0}) + unknown,
            ("moveClip", {"clipId": c}, "QNL-BRIDGE-0004", "moveClip requires timelineStartSample: integer."),
            ("moveClip", {"clipId": c, "timelineStartSample": 1.0}, "QNL-BRIDGE-0004",
             "moveClip requires timelineStartSample: integer."),
            ("moveClip", {"clipId": c, "timelineStartSample": -1}, "QNL-SESSION-0006",
             "Clip cannot start before the timeline origin."),
            ("moveClip", {"clipId": c, "timelineStartSample": 0, "toTrackId": 3}, "QNL-BRIDGE-0004",
             "toTrackId must be a string."),
            ("moveClip", {"clipId": c, "timelineStartSample": 0, "toTrackId": "t"}, "QNL-SESSION-0001",
             "Unknown track: t"),
            ("moveClip", {"clipId": c, "timelineStartSample": BIG}, "QNL-SESSION-0006",
             "Sample position out of range."),
            ("splitClip", {"clipId": c}, "QNL-BRIDGE-0004", "splitClip requires atSample: integer."),
            ("splitClip", {"clipId": c, "atSample": 100}, "QNL-SESSION-0006", "Split point must fall inside the clip."),
            ("splitClip", {"clipId": c, "atSample": 100 + FRAMES}, "QNL-SESSION-0006",
             "Split point must fall inside the clip."),
            ("splitClip", {"clipId": c, "atSample": BIG}, "QNL-SESSION-0006", "Split point must fall inside the clip."),
            ("trimClip", {"clipId": c, "toSample": 5}, "QNL-BRIDGE-0004",
             'trimClip requires edge: "start"|"end" and toSample: integer.'),
            ("trimClip", {"clipId": c, "edge": "end"}, "QNL-BRIDGE-0004",
             'trimClip requires edge: "start"|"end" and toSample: integer.'),
            ("trimClip", {"clipId": c, "edge": "middle", "toSample": 5}, "QNL-BRIDGE-0004",
             'edge must be "start" or "end".'),
            # the offset would go below 0 / the length to 0
            ("trimClip", {"clipId": c, "edge": "start", "toSample": 99}, "QNL-SESSION-0006",
             "Start trim outside valid range."),
            ("trimClip", {"clipId": c, "edge": "start", "toSample": 100 + FRAMES}, "QNL-SESSION-0006",
             "Start trim outside valid range."),
            ("trimClip", {"clipId": c, "edge": "start", "toSample": -I64_MAX}, "QNL-SESSION-0006",
             "Start trim outside valid range."),
            ("trimClip", {"clipId": c, "edge": "end", "toSample": 100}, "QNL-SESSION-0006",
             "End trim outside valid range."),
            # past the source's frames
            ("trimClip", {"clipId": c, "edge": "end", "toSample": 101 + FRAMES}, "QNL-SESSION-0006",
             "End trim outside valid range."),
            ("trimClip", {"clipId": c, "edge": "end", "toSample": BIG}, "QNL-SESSION-0006",
             "End trim outside valid range."),
            ("duplicateClip", {"clipId": c, "timelineStartSample": "0"}, "QNL-BRIDGE-0004",
             "timelineStartSample must be an integer."),
            ("duplicateClip", {"clipId": c, "count": 0}, "QNL-BRIDGE-0004", "count must be an integer 1..256."),
            ("duplicateClip", {"clipId": c, "count": 257}, "QNL-BRIDGE-0004", "count must be an integer 1..256."),
            ("duplicateClip", {"clipId": c, "count": 2.0}, "QNL-BRIDGE-0004", "count must be an integer 1..256."),
            ("duplicateClip", {"clipId": c, "count": BIG}, "QNL-BRIDGE-0004", "count must be an integer 1..256."),
            # the last copy would end past the int64 range
            ("duplicateClip", {"clipId": c, "timelineStartSample": I64_MAX - 2 * FRAMES, "count": 3},
             "QNL-SESSION-0006", "Sample position out of range."),
            ("setClipGain", {"clipId": c, "gain": "1"}, "QNL-BRIDGE-0004", "setClipGain requires gain: number."),
            ("setClipMuted", {"clipId": c, "muted": 1}, "QNL-BRIDGE-0004", "setClipMuted requires muted: boolean."),
            ("setClipFades", {"clipId": c, "fadeInSamples": 1.5}, "QNL-BRIDGE-0004",
             "fadeInSamples must be an integer."),
            ("setClipFades", {"clipId": c, "fadeInSamples": 10, "fadeOutSamples": "x"}, "QNL-BRIDGE-0004",
             "fadeOutSamples must be an integer."),
            ("setClipFades", {"clipId": c, "fadeInShape": 1}, "QNL-BRIDGE-0004",
             "setClipFades requires fadeInShape: string."),
            ("setClipFades", {"clipId": c, "fadeInSamples": 10, "fadeInShape": "Linear"}, "QNL-SESSION-0006",
             "Unknown fadeInShape."),
            ("setClipFades", {"clipId": c, "fadeInSamples": 10, "fadeOutShape": "cosine"}, "QNL-SESSION-0006",
             "Unknown fadeOutShape."),
            ("healClips", {}, "QNL-BRIDGE-0004", "healClips requires clipId: string."),
            ("healClips", {"clipId": "nope"}, "QNL-SESSION-0001", "Unknown clip."),
            ("healClips", {"clipId": c}, "QNL-SESSION-0006", "No right neighbor to heal."),
        ]
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, code, message)

    def test_edits_change_their_records(self):
        c = self.clip
        # (method, params, label, check(result)) applied one after another to the same clip
        def clip(result, cid=None):
            return find_clip(result, cid or c)[1]

        cases = [
            ("setClipGain", {"clipId": c, "gain": 7.5}, "Clip gain", lambda r: self.assertEqual(clip(r)["gain"], 4.0)),
            ("setClipGain", {"clipId": c, "gain": -1}, "Clip gain", lambda r: self.assertEqual(clip(r)["gain"], 0.0)),
            ("setClipGain", {"clipId": c, "gain": 1e300}, "Clip gain",
             lambda r: self.assertEqual(clip(r)["gain"], 4.0)),
            ("setClipGain", {"clipId": c, "gain": 0.5}, "Clip gain", lambda r: self.assertEqual(clip(r)["gain"], 0.5)),
            ("setClipMuted", {"clipId": c, "muted": True}, "Clip mute", lambda r: self.assertTrue(clip(r)["muted"])),
            ("setClipFades", {"clipId": c}, "Set clip fades", lambda r: self.assertEqual(
                (clip(r)["fadeInSamples"], clip(r)["fadeOutSamples"]), (0, 0))),
            ("setClipFades", {"clipId": c, "fadeInSamples": FRAMES + 5, "fadeOutSamples": -3,
                              "fadeInShape": "sCurve", "fadeOutShape": "equalPower"}, "Set clip fades",
             lambda r: self.assertEqual(
                 [clip(r)[k] for k in ("fadeInSamples", "fadeOutSamples", "fadeInShape", "fadeOutShape")],
                 [FRAMES, 0, "sCurve", "equalPower"])),
            ("moveClip", {"clipId": c, "timelineStartSample": 0}, "Move clip",
             lambda r: self.assertEqual(clip(r)["timelineStartSample"], 0)),
            ("moveClip", {"clipId": c, "timelineStartSample": 40, "toTrackId": self.trackB}, "Move clip",
             lambda r: self.assertEqual((find_clip(r, c)[0], clip(r)["timelineStartSample"]), (self.trackB, 40))),
            ("trimClip", {"clipId": c, "edge": "start", "toSample": 140}, "Trim clip",
             lambda r: self.assertEqual([clip(r)[k] for k in ("timelineStartSample", "sourceOffsetSamples",
                                                               "lengthSamples")], [140, 100, FRAMES - 100])),
            ("trimClip", {"clipId": c, "edge": "start", "toSample": 40}, "Trim clip",
             lambda r: self.assertEqual([clip(r)[k] for k in ("timelineStartSample", "sourceOffsetSamples",
                                                               "lengthSamples")], [40, 0, FRAMES])),
            ("trimClip", {"clipId": c, "edge": "end", "toSample": 41}, "Trim clip",
             lambda r: self.assertEqual(clip(r)["lengthSamples"], 1)),
            ("trimClip", {"clipId": c, "edge": "end", "toSample": 40 + FRAMES}, "Trim clip",
             lambda r: self.assertEqual(clip(r)["lengthSamples"], FRAMES)),
            ("removeClip", {"clipId": c}, "Delete clip", lambda r: self.assertIsNone(clip(r))),
        ]
        for method, params, label, check in cases:
            with self.subTest(method=method, params=params):
                check(self.applied("session." + method, params, label))

    def test_split_then_heal_restores_the_clip(self):
        c = self.clip
        self.e.result("session.setClipFades", {"clipId": c, "fadeInSamples": 30, "fadeOutSamples": 20,
                                               "fadeOutShape": "sCurve"})
        whole = find_clip(self.state(), c)[1]
        r = self.applied("session.splitClip", {"clipId": c, "atSample": 101}, "Split clip")
        self.assertEqual(r["leftClipId"], c)
        left, right = clips_of(r, self.trackA)
        self.assertEqual((left["id"], right["id"]), (c, r["rightClipId"]))
        self.assertEqual([left[k] for k in ("timelineStartSample", "lengthSamples", "fadeInSamples",
                                            "fadeOutSamples")], [100, 1, 30, 0])
        self.assertEqual([right[k] for k in ("timelineStartSample", "sourceOffsetSamples", "lengthSamples",
                                             "fadeInSamples", "fadeOutSamples", "fadeOutShape")],
                         [101, 1, FRAMES - 1, 0, 20, "sCurve"])
        healed = self.applied("session.healClips", {"clipId": c}, "Heal separation")
        self.assertEqual(clips_of(healed, self.trackA), [whole])

    def test_heal_refuses_what_is_not_one_piece(self):
        c = self.clip
        right = self.e.result("session.splitClip", {"clipId": c, "atSample": 600})["rightClipId"]
        self.e.result("session.moveClip", {"clipId": right, "timelineStartSample": 601})
        self.refused("session.healClips", {"clipId": c}, "QNL-SESSION-0006",
                     "Clips are not a contiguous separation of the same media.")
        self.e.result("session.moveClip", {"clipId": right, "timelineStartSample": 600})
        self.e.result("session.setClipGain", {"clipId": right, "gain": 2})  # gain is not compared
        self.e.result("session.healClips", {"clipId": c})
        self.assertEqual([x["id"] for x in clips_of(self.state(), self.trackA)], [c])

    def test_duplicate(self):
        c = self.clip
        r = self.applied("session.duplicateClip", {"clipId": c}, "Duplicate clip")
        self.assertEqual(r["newClipIds"], [r["newClipId"]])
        self.assertEqual(find_clip(r, r["newClipId"])[1]["timelineStartSample"], 100 + FRAMES)

        r = self.applied("session.duplicateClip", {"clipId": c, "count": 256, "timelineStartSample": -7},
                         "Duplicate clip")
        ids = r["newClipIds"]
        self.assertEqual((len(ids), len(set(ids)), r["newClipId"]), (256, 256, ids[0]))
        for k, cid in enumerate(ids):
            copy = find_clip(r, cid)[1]
            self.assertEqual(copy["timelineStartSample"], k * FRAMES)
            self.assertEqual({**copy, "id": c, "timelineStartSample": 100}, find_clip(r, c)[1])

    def test_duplicate_alias_binds_the_new_clip_in_a_batch(self):
        r = self.e.result("session.applyBatch", {"label": "dup", "ops": [
            {"method": "session.duplicateClip", "as": "copy", "params": {"clipId": self.clip}},
            {"method": "session.setClipGain", "params": {"clipId": "copy", "gain": 2}}]})
        copy = r["bound"]["copy"]
        self.assertNotEqual(copy, self.clip)
        self.assertEqual(find_clip(r, copy)[1]["gain"], 2.0)
        self.assertEqual(find_clip(r, self.clip)[1]["gain"], 1.0)


if __name__ == "__main__":
    unittest.main()
