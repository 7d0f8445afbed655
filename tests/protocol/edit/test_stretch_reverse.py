"""Stretching clips (repitch and warp) and reversing them, read back through
consolidation: the samples come from the formulas, not from earlier runs."""

import math
import os
import resource
import unittest

from audio_fixtures import audio_clip, read_audio_file, sine, write_project, write_wav
from edit_session import FRAMES, RATE, EditSessionTest, clips_of, f32, find_clip, frame_value

BIG = 2**64 - 1


def source(channel, k):
    """The fixture's sample k; 0 outside the file."""
    return frame_value(channel, k) if 0 <= k < FRAMES else 0.0


def repitched(channel, a, r, m):
    """Repitch by r of the region starting at a: linear interpolation at a + j / r,
    weight and mix in single precision."""
    out = []
    for j in range(m):
        p = j / r
        i = int(p)
        f = f32(p - i)
        out.append(f32(f32(source(channel, a + i) * f32(1.0 - f)) + f32(source(channel, a + i + 1) * f)))
    return out


def frequency(samples):
    """Mean frequency in cycles per sample from the rising zero crossings (interpolated)."""
    rises = [n + samples[n] / (samples[n] - samples[n + 1])
             for n in range(len(samples) - 1) if samples[n] <= 0.0 < samples[n + 1]]
    return (len(rises) - 1) / (rises[-1] - rises[0])


class StretchReverseTest(EditSessionTest):
    def stretch(self, clip, stretch, mode=None):
        params = {"clipId": clip, "stretch": stretch}
        if mode is not None:
            params["mode"] = mode
        return self.applied("session.setClipStretch", params, "Stretch clip")

    def clip_state(self, clip):
        return find_clip(self.state(), clip)[1]

    def load_project(self, clips):
        """A fresh session of one track "t" holding the given project-file clips."""
        path = os.path.join(self.dir, "p.json")
        write_project(path, [{"id": "t", "name": "t", "clips": clips}])
        self.e.result("session.load", {"path": path})

    def test_refusals(self):
        midi = self.e.result("session.addMidiClip", {"trackId": self.trackB, "timelineStartSample": 0,
                                                     "lengthSamples": 100})["clipId"]
        c = self.clip
        cases = [
            ("setClipStretch", {"stretch": 2}, "QNL-BRIDGE-0004", "setClipStretch requires clipId: string."),
            ("setClipStretch", {"clipId": "x", "stretch": 2}, "QNL-SESSION-0001", "Unknown clip: x"),
            ("setClipStretch", {"clipId": c, "stretch": "2"}, "QNL-BRIDGE-0004",
             "setClipStretch requires stretch: number."),
            ("setClipStretch", {"clipId": c, "stretch": 0.2499}, "QNL-SESSION-0006",
             "stretch must be within 0.25..4.0."),
            ("setClipStretch", {"clipId": c, "stretch": 4.0001}, "QNL-SESSION-0006",
             "stretch must be within 0.25..4.0."),
            ("setClipStretch", {"clipId": c, "stretch": 2, "mode": 1}, "QNL-BRIDGE-0004",
             "setClipStretch requires mode: string."),
            ("setClipStretch", {"clipId": c, "stretch": 2, "mode": "Warp"}, "QNL-SESSION-0006",
             'mode must be "repitch" or "warp".'),
            ("setClipStretch", {"clipId": midi, "stretch": 2}, "QNL-SESSION-0006",
             "MIDI clips cannot be audio-stretched."),
            ("reverseClip", {"outDir": self.dir}, "QNL-BRIDGE-0004", "reverseClip requires clipId: string."),
            ("reverseClip", {"clipId": c}, "QNL-BRIDGE-0004", "reverseClip requires outDir: string."),
            ("reverseClip", {"clipId": midi, "outDir": self.dir}, "QNL-SESSION-0006",
             "MIDI clips cannot be reversed (audio only)."),
        ]
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, code, message)

    def test_reverse_refusals_of_loaded_clips(self):
        longest = 1800 * RATE
        self.load_project([audio_clip("gone", os.path.join(self.dir, "missing.wav"), 0, 10),
                           audio_clip("empty", self.wav, 0, 0),
                           audio_clip("long", self.wav, 0, longest + 1),
                           audio_clip("ok", self.wav, 0, longest)])
        for clip, message in (("gone", "Clip has no audio to reverse."), ("empty", "Invalid clip length."),
                              ("long", "Invalid clip length.")):
            with self.subTest(clip=clip):
                self.refused("session.reverseClip", {"clipId": clip, "outDir": self.dir}, "QNL-SESSION-0006",
                             message)
        # A missing source is no failure of a stretch: the clip stays, marked missing.
        r = self.stretch("gone", 2.0)
        clip = find_clip(r, "gone")[1]
        self.assertEqual((clip["stretch"], clip["lengthSamples"], clip["missingAsset"]), (2.0, 10, True))

    def test_lengths_follow_the_stored_region(self):
        c = self.clip
        cases = [  # (stretch, mode, length after, offset after)
            (1.5, "repitch", 1500, 0),
            (2.0, "warp", 2000, 0),
            (0.5, None, 500, 0),      # from the region before the first stretch, not 2000 x 0.5
            (4.0, None, 4000, 0),
            (0.25, None, 250, 0),
            (1.0, None, FRAMES, 0),   # back to the region itself
        ]
        for stretch, mode, length, offset in cases:
            with self.subTest(stretch=stretch, mode=mode):
                r = self.stretch(c, stretch, mode)
                self.assertEqual(r["lengthSamples"], length)
                clip = find_clip(r, c)[1]
                self.assertEqual((clip["lengthSamples"], clip["sourceOffsetSamples"], clip["stretch"]),
                                 (length, offset, stretch))
                self.assertEqual((clip["origOffsetSamples"], clip["origLengthSamples"]), (0, FRAMES))
        self.assertEqual(self.clip_state(c)["stretchMode"], "warp")  # kept when mode is absent
        # A region of one sample stretched by 0.25 keeps one sample.
        one = self.add_clip(self.trackB, 0)
        self.e.result("session.trimClip", {"clipId": one, "edge": "start", "toSample": 300})
        self.e.result("session.trimClip", {"clipId": one, "edge": "end", "toSample": 301})
        self.assertEqual(self.stretch(one, 0.25)["lengthSamples"], 1)
        # Undo gives the clip back as it was before the stretch.
        self.e.result("edit.undo")
        clip = self.clip_state(one)
        self.assertEqual((clip["stretch"], clip["sourceOffsetSamples"], clip["lengthSamples"]), (1.0, 300, 1))

    def test_repitch_gives_the_interpolation_formula(self):
        c = self.clip
        # A region inside the file: the last output samples read past it, into the file.
        self.e.result("session.trimClip", {"clipId": c, "edge": "start", "toSample": 100 + 200})
        self.e.result("session.trimClip", {"clipId": c, "edge": "end", "toSample": 100 + 700})
        for stretch in (1.5, 0.75, 2.0):
            with self.subTest(stretch=stretch):
                m = self.stretch(c, stretch, "repitch")["lengthSamples"]
                self.assertEqual(m, round(stretch * 500))
                got = self.read_back(self.trackA, 300, 300 + m)
                for channel in (0, 1):
                    self.assertEqual(got[channel], repitched(channel, 200, stretch, m))
        # The region at the end of the file: the last sample mixes in the 0 beyond it.
        end = self.add_clip(self.trackB, 0)
        self.e.result("session.trimClip", {"clipId": end, "edge": "start", "toSample": FRAMES - 3})
        self.stretch(end, 2.0, "repitch")
        s = [frame_value(0, FRAMES - 3 + k) for k in range(3)]
        got = self.read_back(self.trackB, FRAMES - 3, FRAMES + 3)[0]
        self.assertEqual(got, [s[0], f32((s[0] + s[1]) / 2), s[1], f32((s[1] + s[2]) / 2), s[2], f32(s[2] / 2)])

    def test_warp_keeps_the_pitch_and_repitch_moves_it(self):
        tone = os.path.join(self.dir, "tone.wav")
        write_wav(tone, RATE, [sine(440, RATE, RATE)], float32=True)
        clip = self.add_clip(self.trackB, 0, filePath=tone)
        for stretch, mode, hz in ((1.5, "warp", 440.0), (0.75, "warp", 440.0), (2.0, "repitch", 220.0)):
            with self.subTest(stretch=stretch, mode=mode):
                m = self.stretch(clip, stretch, mode)["lengthSamples"]
                self.assertEqual(m, round(stretch * RATE))
                got = self.read_back(self.trackB, 0, m)[0]
                middle = got[m // 4: 3 * m // 4]
                self.assertAlmostEqual(frequency(middle) * RATE, hz, delta=hz * 0.01)
                # The level stays that of the source (amplitude 0.5).
                self.assertAlmostEqual(max(middle), 0.5, delta=0.05)

    def test_warp_of_silence_and_of_a_constant(self):
        flat = os.path.join(self.dir, "flat.wav")
        write_wav(flat, RATE, [[0.25] * 20000, [0.0] * 20000], float32=True)
        clip = self.add_clip(self.trackB, 0, filePath=flat)
        # Region [5000, 15000): the source goes on past it on both sides.
        self.e.result("session.trimClip", {"clipId": clip, "edge": "start", "toSample": 5000})
        self.e.result("session.trimClip", {"clipId": clip, "edge": "end", "toSample": 15000})
        m = self.stretch(clip, 1.7, "warp")["lengthSamples"]
        left, right = self.read_back(self.trackB, 5000, 5000 + m)
        self.assertEqual(right, [0.0] * m)
        self.assertEqual(left[0], 0.0)  # the window's weight is 0 there
        # Elsewhere 0.25 x W / (W + 1e-6), W the windows' summed weight: within
        # 1e-5 of 0.25 once W passes 0.025, past the first 128 samples.
        for n in range(128, m):
            self.assertAlmostEqual(left[n], 0.25, delta=1e-5, msg=n)

    def test_split_of_a_stretched_clip_survives_undo_and_redo(self):
        c = self.clip
        self.stretch(c, 2.0, "repitch")
        whole = self.read_back(self.trackA, 100, 2100)
        self.e.result("session.splitClip", {"clipId": c, "atSample": 800})
        split = clips_of(self.state(), self.trackA)
        self.assertEqual([(k["sourceOffsetSamples"], k["lengthSamples"]) for k in split], [(0, 700), (700, 1300)])
        self.assertEqual(self.read_back(self.trackA, 100, 2100), whole)
        self.e.result("edit.undo")
        self.assertEqual(len(clips_of(self.state(), self.trackA)), 1)
        self.e.result("edit.redo")
        self.assertEqual(clips_of(self.state(), self.trackA), split)
        self.assertEqual(self.read_back(self.trackA, 100, 2100), whole)
        # Saved and loaded again: still the two halves, and they heal.
        path = os.path.join(self.dir, "saved.json")
        self.e.result("session.save", {"path": path})
        self.e.result("session.load", {"path": path})
        self.assertEqual(clips_of(self.state(), self.trackA), split)
        self.applied("session.healClips", {"clipId": c}, "Heal separation")
        self.assertEqual(self.read_back(self.trackA, 100, 2100), whole)

    def test_loading_holds_stored_offsets_inside_the_stretched_audio(self):
        def stretched(cid, offset, length):
            return dict(audio_clip(cid, self.wav, 0, length, offset), stretch=2.0, stretchMode="repitch",
                        origOffsetSamples=0, origLengthSamples=FRAMES)
        self.load_project([stretched("inside", 300, 700), stretched("past", 5000, 10),
                           stretched("long", 1500, 900), stretched("before", -20, 50)])
        state = self.state()
        got = {cid: (find_clip(state, cid)[1]["sourceOffsetSamples"], find_clip(state, cid)[1]["lengthSamples"])
               for cid in ("inside", "past", "long", "before")}
        # The stretched audio is 2000 samples long.
        self.assertEqual(got, {"inside": (300, 700), "past": (1999, 1), "long": (1500, 500), "before": (0, 50)})

    def test_heal_joins_only_halves_of_one_stretch(self):
        """Two clips of one file placed end to end with contiguous offsets into
        their stretched audio heal only when that audio is the same: same factor,
        mode and stretched region."""
        left = self.clip
        self.stretch(left, 2.0, "repitch")
        # left: offset 0, 1000 long, ending at 1100
        piece = self.e.result("session.splitClip", {"clipId": left, "atSample": 1100})["rightClipId"]
        self.e.result("session.removeClip", {"clipId": piece})

        def right_clip(stretch, mode, region_start):
            clip = self.add_clip(self.trackB, 5000)
            self.e.result("session.trimClip", {"clipId": clip, "edge": "start", "toSample": 5000 + region_start})
            self.e.result("session.setClipStretch", {"clipId": clip, "stretch": stretch, "mode": mode})
            self.e.result("session.trimClip", {"clipId": clip, "edge": "start",
                                               "toSample": 5000 + region_start + 1000})
            self.e.result("session.moveClip", {"clipId": clip, "timelineStartSample": 1100,
                                               "toTrackId": self.trackA})
            return clip

        cases = [  # (stretch, mode, region start, heals)
            (2.0, "repitch", 0, True),
            (1.5, "repitch", 0, False),
            (2.0, "warp", 0, False),
            (2.0, "repitch", 100, False),  # stretched from another region
        ]
        for stretch, mode, region_start, heals in cases:
            with self.subTest(stretch=stretch, mode=mode):
                right = right_clip(stretch, mode, region_start)
                clips = clips_of(self.state(), self.trackA)
                self.assertEqual(clips[1]["id"], right)
                if heals:
                    self.applied("session.healClips", {"clipId": left}, "Heal separation")
                    self.e.result("edit.undo")
                else:
                    self.refused("session.healClips", {"clipId": left}, "QNL-SESSION-0006",
                                 "Clips are not a contiguous separation of the same media.")
                self.e.result("session.removeClip", {"clipId": right})

    def test_reverse_twice_gives_the_original(self):
        c = self.clip
        out = os.path.join(self.dir, "rev")
        r = self.applied("session.reverseClip", {"clipId": c, "outDir": out}, "Reverse clip")
        first = r["filePath"]
        self.assertTrue(first.startswith(out + "/reversed-") and first.endswith(".wav"), first)
        channels = read_audio_file(first)["channels"]
        for ch in (0, 1):
            self.assertEqual(channels[ch], [frame_value(ch, FRAMES - 1 - n) for n in range(FRAMES)])
        second = self.applied("session.reverseClip", {"clipId": c, "outDir": out}, "Reverse clip")["filePath"]
        self.assertNotEqual(second, first)
        channels = read_audio_file(second)["channels"]
        for ch in (0, 1):
            self.assertEqual(channels[ch], [frame_value(ch, n) for n in range(FRAMES)])
        self.assertEqual(self.read_back(self.trackA, 100, 100 + FRAMES), channels)
        # Undo goes back to the first reversed file, still playable from the cache.
        self.e.result("edit.undo")
        self.assertEqual(self.clip_state(c)["filePath"], first)

    def test_reverse_bakes_fades_gain_and_stretch(self):
        c = self.clip
        self.e.result("session.setClipFades", {"clipId": c, "fadeInSamples": 100, "fadeOutShape": "sCurve"})
        self.e.result("session.setClipGain", {"clipId": c, "gain": 0.5})
        self.e.result("session.setClipMuted", {"clipId": c, "muted": True})
        r = self.applied("session.reverseClip", {"clipId": c, "outDir": self.dir}, "Reverse clip")
        clip = find_clip(r, c)[1]
        expected = {"filePath": r["filePath"], "timelineStartSample": 100, "sourceOffsetSamples": 0,
                    "lengthSamples": FRAMES, "muted": True, "gain": 1.0, "fadeInSamples": 0, "fadeOutSamples": 0,
                    "fadeInShape": "linear", "fadeOutShape": "linear", "stretch": 1.0, "stretchMode": "repitch",
                    "origOffsetSamples": 0, "origLengthSamples": 0, "missingAsset": False}
        self.assertEqual({k: clip[k] for k in expected}, expected)
        left = read_audio_file(r["filePath"])["channels"][0]
        # Rendered although muted; the fade-in now fades out at the end.
        for k in range(FRAMES):
            gain = f32(k / 100) if k < 100 else 1.0
            self.assertEqual(left[FRAMES - 1 - k], f32(f32(gain * 0.5) * frame_value(0, k)), k)
        # A stretched clip reverses what it plays: its stretched audio.
        self.e.result("edit.undo")
        self.e.result("session.setClipMuted", {"clipId": c, "muted": False})
        self.e.result("session.setClipFades", {"clipId": c, "fadeInSamples": 0})
        self.e.result("session.setClipGain", {"clipId": c, "gain": 1.0})
        m = self.stretch(c, 1.5, "repitch")["lengthSamples"]
        path = self.applied("session.reverseClip", {"clipId": c, "outDir": self.dir}, "Reverse clip")["filePath"]
        self.assertEqual(read_audio_file(path)["channels"][0], repitched(0, 0, 1.5, m)[::-1])

    def test_stretch_that_does_not_fit_in_memory_changes_nothing(self):
        """The stretched audio is computed before anything is recorded; an
        address space too small for it refuses the command and leaves the
        session, history and revision as they were."""
        if os.environ.get("QUENLAR_SANITIZED") == "1":
            self.skipTest("sanitizers reserve shadow memory; the address-space cap does not apply")
        big = os.path.join(self.dir, "big.wav")
        write_wav(big, RATE, [[0.0] * (4 << 20)], float32=False)  # mono: 16 MB as floats
        clip = self.add_clip(self.trackB, 0, filePath=big)
        pid = self.e.proc.pid
        with open("/proc/%d/status" % pid) as f:
            size_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
        # 8 MB to spare: the 64 MB of a 4x stretch cannot be had.
        old = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (size_kb * 1024 + (8 << 20), old[1]))
        try:
            self.refused("session.setClipStretch", {"clipId": clip, "stretch": 4.0}, "QNL-SESSION-0006",
                         "Not enough memory for this command.")
        finally:
            resource.prlimit(pid, resource.RLIMIT_AS, old)
        self.assertEqual(self.stretch(clip, 4.0)["lengthSamples"], 16 << 20)


def memory_kb(pid, field):
    """A VmRSS/VmHWM line of /proc/<pid>/status, in kB."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


class StretchedRegionBoundsTest(EditSessionTest):
    def test_a_claimed_region_is_cut_to_the_file(self):
        """A document's stretched region is read as far as the file holds it: the
        rendering is the stretch of those frames, and a region wholly past the
        end leaves the clip missing."""
        cases = [  # (claimed offset, claimed length, region kept or None for missing)
            (0, 2**31, (0, FRAMES)),
            (300, 2**31, (300, FRAMES - 300)),
            (-50, 2**40, (0, FRAMES)),
            (0, FRAMES, (0, FRAMES)),
            (FRAMES, 10, None),
            (FRAMES + 5, 2**31, None),
        ]
        ratio = 2.0
        clips = []
        for n, (offset, length, _) in enumerate(cases):
            clips.append(dict(audio_clip("c%d" % n, self.wav, 0, 2**31), stretch=ratio, stretchMode="warp",
                              origOffsetSamples=offset, origLengthSamples=length))
        path = os.path.join(self.dir, "claims.json")
        write_project(path, [{"id": "t", "name": "t", "clips": clips}])
        self.e.result("session.load", {"path": path})
        state = self.state()
        for n, (offset, length, kept) in enumerate(cases):
            with self.subTest(offset=offset, length=length):
                clip = find_clip(state, "c%d" % n)[1]
                if kept is None:
                    self.assertTrue(clip["missingAsset"])
                    continue
                self.assertFalse(clip["missingAsset"])
                self.assertEqual((clip["origOffsetSamples"], clip["origLengthSamples"]), kept)
                # The clip plays at most the whole rendering of the kept region.
                self.assertEqual(clip["lengthSamples"], round(ratio * kept[1]))
        # Renderings of at most FRAMES frames: nowhere near the claimed lengths.
        self.assertLess(memory_kb(self.e.proc.pid, "VmHWM"), 200 * 1024)

    def test_copies_of_a_stretched_clip_share_one_rendering(self):
        """64 copies of a 60 s clip stretched 1.5x hold one rendering of 90 s,
        after the edits, after undo and redo and after a load."""
        seconds, ratio, copies = 60, 1.5, 64
        long_wav = os.path.join(self.dir, "long.wav")
        write_wav(long_wav, RATE, [[0.25] * (seconds * RATE)] * 2, float32=True)
        rendering_kb = round(ratio * seconds * RATE) * 2 * 4 // 1024
        base_kb = memory_kb(self.e.proc.pid, "VmRSS")
        # The source and, at most, the rendering of each session form held at
        # once and a few being made: far below one rendering per copy.
        bound_kb = base_kb + seconds * RATE * 2 * 4 // 1024 + 6 * rendering_kb
        self.assertLess(bound_kb, base_kb + copies * rendering_kb // 4)

        clip = self.add_clip(self.trackB, 0, filePath=long_wav)
        self.applied("session.setClipStretch", {"clipId": clip, "stretch": ratio, "mode": "repitch"}, "Stretch clip")
        ops = [{"method": "session.duplicateClip", "params": {"clipId": clip}} for _ in range(copies - 1)]
        self.e.result("session.applyBatch", {"ops": ops, "label": "Copies"}, timeout=120)
        stretched = [c for c in clips_of(self.state(), self.trackB) if c["stretch"] == ratio]
        self.assertEqual(len(stretched), copies)
        self.assertLess(memory_kb(self.e.proc.pid, "VmRSS"), bound_kb)

        for method in ("edit.undo", "edit.redo", "edit.undo", "edit.redo"):
            self.e.result(method, timeout=120)
            self.assertLess(memory_kb(self.e.proc.pid, "VmRSS"), bound_kb, method)
        path = os.path.join(self.dir, "copies.json")
        self.e.result("session.save", {"path": path})
        self.e.result("session.load", {"path": path}, timeout=120)
        self.assertEqual(len([c for c in clips_of(self.state(), self.trackB) if c["stretch"] == ratio]), copies)
        self.assertLess(memory_kb(self.e.proc.pid, "VmRSS"), bound_kb)


if __name__ == "__main__":
    unittest.main()
