"""A file's audio is what it holds, not what its status claims. A file
replaced by other audio of the same size with its modification time set back
(as cp -p, rsync -t, tar and backup tools do, or an in-place rewrite followed
by touch -d) is read anew by an import, a load in a new engine and an undo, in
every format, whether its asset streams from an asset cache file or not. A
metadata change (chmod, a hard link, an extended attribute) changes nothing:
an undo brings a removed clip back with its audio."""

import math
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from audio_fixtures import read_audio_file, sine, write_wav
from quenlar_client import Engine

RATE = 44100
FRAMES = 22050
A_LEVEL = 0.5    # amplitude of the first take
B_LEVEL = 0.1    # amplitude of the take that replaces it
FORMATS = ("wav", "aiff", "flac", "ogg", "mp3")


def encode(wav, path, comment):
    """wav converted to path's format, with a comment of `comment` characters
    where the format keeps one (its size is how the same-size takes are made)."""
    kind = os.path.splitext(path)[1][1:]
    if kind == "mp3":   # constant bit rate: the same frames give the same size
        subprocess.run(["lame", "--quiet", "--cbr", "-b", "128", wav, path], check=True)
    elif kind in ("flac", "ogg"):
        subprocess.run(["sox", wav, "--comment", "c" + "x" * comment, path], check=True)
    else:
        subprocess.run(["sox", wav, path], check=True)


def takes(directory, kind):
    """Two takes of the format, A (a 440 Hz sine at A_LEVEL) and B (a 1 kHz sine
    at B_LEVEL), of exactly the same size in bytes: (bytes of A, bytes of B)."""
    out = []
    for name, freq, level in (("a", 440, A_LEVEL), ("b", 1000, B_LEVEL)):
        wav = os.path.join(directory, "%s-src.wav" % name)
        write_wav(wav, RATE, [sine(freq, RATE, FRAMES, level), sine(freq, RATE, FRAMES, level)], float32=False)
        out.append(wav)
    a, b = (os.path.join(directory, "%s.%s" % (n, kind)) for n in "ab")
    encode(out[0], a, 4000)
    target = os.path.getsize(a)
    comment = 0
    for _ in range(20):
        encode(out[1], b, comment)
        size = os.path.getsize(b)
        if size == target:
            break
        comment += target - size
        if comment < 0:
            raise AssertionError("take B of %s cannot be padded to %d bytes" % (kind, target))
    with open(a, "rb") as fa, open(b, "rb") as fb:
        data = fa.read(), fb.read()
    if len(data[0]) != len(data[1]) or data[0] == data[1]:
        raise AssertionError("no same-size takes for %s" % kind)
    return data


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def replace_keeping_status(path, data, in_place):
    """path holds `data` (of its size), its modification time set back: written
    in place (same inode, as dd conv=notrunc and touch -d) or as a new file
    renamed over it (as cp -p, rsync -t and tar)."""
    before = os.stat(path)
    time.sleep(0.02)   # the status change time moves on with any coarse clock
    if in_place:
        with open(path, "r+b") as f:
            f.write(data)
    else:
        put(path + ".new", data)
        os.replace(path + ".new", path)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)
    assert (after.st_ino == before.st_ino) == in_place


class ContentIdentityTest(unittest.TestCase):
    engine_env = {}   # the default streaming threshold: these takes stay in memory (compressed ones are cached)

    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.mkdtemp(prefix="qnl-content-")
        cls.takes = {kind: takes(cls.fixtures, kind) for kind in FORMATS}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures, True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-content-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cache = os.path.join(self.dir, "cache")
        self.renders = 0
        self.e = self.engine()
        self.addCleanup(self.e.close)

    def engine(self):
        """A new engine on the test's cache folder; `with` closes it, so at most two run at once."""
        return Engine(env=dict(self.engine_env, QUENLAR_CACHE_DIR=self.cache))

    def level(self, e, start):
        """The peak of the mix over the clip at start (alone there, centred, at
        unity gain): the take's sine amplitude, within what a lossy codec keeps."""
        self.renders += 1
        out = os.path.join(self.dir, "render-%d.wav" % self.renders)
        e.result("render.offline", {"outPath": out, "startSample": start + 2048, "lengthSamples": FRAMES - 4096})
        left = read_audio_file(out)["channels"][0]
        return math.sqrt(2.0 * sum(v * v for v in left) / len(left))

    def wrong_take(self, e, start, level, what):
        """Nothing when the clip at start plays the take of `level`; else what it plays."""
        got = self.level(e, start)
        return [] if abs(got - level) < 0.2 * level else ["%s: plays level %.3f, not %.3f" % (what, got, level)]

    def assert_take(self, e, start, level, what):
        self.assertEqual(self.wrong_take(e, start, level, what), [])

    def add(self, e, path, start):
        track = e.result("session.addTrack", {"name": "T%d" % start})["trackId"]
        return e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": start})

    def test_a_same_size_same_time_replacement_is_read_anew(self):
        for kind in FORMATS:
            for in_place in (False, True):
                with self.subTest(kind=kind, in_place=in_place):
                    a, b = self.takes[kind]
                    path = os.path.join(self.dir, "take-%d.%s" % (in_place, kind))
                    put(path, a)
                    with self.engine() as e:
                        first = self.add(e, path, 0)["clipId"]
                        self.assert_take(e, 0, A_LEVEL, "the first import")
                        project = os.path.join(self.dir, "p-%s-%d.qnlp" % (kind, in_place))
                        e.result("session.save", {"path": project})
                        e.result("session.removeClip", {"clipId": first})
                        replace_keeping_status(path, b, in_place)

                        # An import in the same engine reads the new take.
                        self.add(e, path, 2 * FRAMES)
                        wrong = self.wrong_take(e, 2 * FRAMES, B_LEVEL, "an import after the replacement")
                        # An undo of that import and a redo: the new take again.
                        e.result("edit.undo")
                        self.assertEqual(e.result("edit.redo")["warnings"], [])
                        wrong += self.wrong_take(e, 2 * FRAMES, B_LEVEL, "the redo of that import")
                        # Undoing it and the removal brings the first clip back with
                        # the audio it played, or missing: never with the new take.
                        for _ in ("import", "its track"):
                            e.result("edit.undo")
                        undone = e.result("edit.undo")
                        clip = next(c for t in undone["tracks"] for c in t["clips"] if c["id"] == first)
                        if not clip["missingAsset"]:
                            wrong += self.wrong_take(e, 0, A_LEVEL, "the undone removal")
                    # A new engine loading the project saved before reads the new take.
                    with self.engine() as fresh:
                        self.assertEqual(fresh.result("session.load", {"path": project})["warnings"], [])
                        wrong += self.wrong_take(fresh, 0, B_LEVEL, "a load in a new engine")
                    self.assertEqual(wrong, [])

    def test_undo_and_redo_never_bring_back_the_replacement(self):
        # A clip removed or cleared, its file then replaced keeping its size
        # and modification time: every undo gives the clip back with the take
        # it played or missing, however often redo and undo alternate.
        for kind in ("wav", "flac"):
            for how in ("remove", "clear"):
                with self.subTest(kind=kind, how=how):
                    a, b = self.takes[kind]
                    path = os.path.join(self.dir, "again-%s.%s" % (how, kind))
                    put(path, a)
                    wrong = []
                    with self.engine() as e:
                        clip = self.add(e, path, 0)["clipId"]
                        if how == "remove":
                            e.result("session.removeClip", {"clipId": clip})
                        else:
                            e.result("session.clear")
                        replace_keeping_status(path, b, True)
                        for round_ in range(3):
                            undone = e.result("edit.undo")
                            state = next(c for t in undone["tracks"] for c in t["clips"] if c["id"] == clip)
                            if not state["missingAsset"]:
                                wrong += self.wrong_take(e, 0, A_LEVEL, "undo %d" % round_)
                            e.result("edit.redo")
                    self.assertEqual(wrong, [])

    def test_an_undo_after_a_metadata_change_brings_the_clip_back(self):
        def chmod(path):
            os.chmod(path, 0o600)

        def hard_link(path):
            os.link(path, path + ".link")

        def attribute(path):
            os.setxattr(path, "user.indexed", b"1")

        for kind in FORMATS:
            for change in (chmod, hard_link, attribute):
                with self.subTest(kind=kind, change=change.__name__):
                    path = os.path.join(self.dir, "meta-%s.%s" % (change.__name__, kind))
                    put(path, self.takes[kind][0])
                    e = self.e
                    e.result("session.clear")
                    clip = self.add(e, path, 0)["clipId"]
                    e.result("session.removeClip", {"clipId": clip})
                    time.sleep(0.02)
                    before = os.stat(path).st_ctime_ns
                    change(path)
                    self.assertNotEqual(os.stat(path).st_ctime_ns, before)
                    undone = e.result("edit.undo")
                    self.assertEqual(undone["warnings"], [])
                    state = next(c for t in undone["tracks"] for c in t["clips"] if c["id"] == clip)
                    self.assertFalse(state["missingAsset"])
                    self.assert_take(e, 0, A_LEVEL, "the undone removal")


    def test_an_undo_after_a_metadata_change_brings_a_high_rate_clip_back(self):
        # 40 s of 192 kHz 24-bit stereo: 46 MB of audio, a file larger than
        # twice its asset's floats at 44.1 kHz. It is hashed by its own bytes
        # (and, streamed, gets its cache file), so a chmod changes nothing.
        path = os.path.join(self.dir, "high-rate.wav")
        write_high_rate_wav(path, 192000, 40, 480, A_LEVEL)
        e = self.e
        clip = self.add(e, path, 0)["clipId"]
        if self.engine_env:   # every asset streams: from its cache file
            names = os.listdir(self.cache) if os.path.isdir(self.cache) else []
            self.assertEqual(len([n for n in names if n.endswith(".qnac")]), 1)
        e.result("session.removeClip", {"clipId": clip})
        time.sleep(0.02)
        os.chmod(path, 0o600)
        undone = e.result("edit.undo")
        self.assertEqual(undone["warnings"], [])
        state = next(c for t in undone["tracks"] for c in t["clips"] if c["id"] == clip)
        self.assertFalse(state["missingAsset"])
        self.assert_take(e, 0, A_LEVEL, "the undone removal")


def write_high_rate_wav(path, rate, seconds, freq, level):
    """A 24-bit stereo WAV of a sine of `freq` (a whole number of samples per period)."""
    period = rate // freq
    assert period * freq == rate
    frame = bytearray()
    for n in range(period):
        v = int(round(level * 8388607 * math.sin(2 * math.pi * n / period)))
        sample = struct.pack("<i", v)[:3]
        frame += sample + sample
    data = bytes(frame) * (seconds * freq)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 6, 6, 24) + b"data" + struct.pack("<I", len(data)))
        f.write(data)


class ContentIdentityCachedTest(ContentIdentityTest):
    """Every asset streams from its asset cache file."""
    engine_env = {"QUENLAR_STREAM_THRESHOLD_MB": "0"}

    def cache_files(self):
        """{name: inode} of the cache folder's files."""
        if not os.path.isdir(self.cache):
            return {}
        return {n: os.stat(os.path.join(self.cache, n)).st_ino for n in os.listdir(self.cache)}

    def test_an_undo_of_a_clear_after_a_metadata_change_brings_the_clip_back(self):
        # The table of assets is emptied by the clear: the clip's record alone
        # must tell the metadata change from a new content.
        for kind in ("wav", "aiff", "flac"):
            with self.subTest(kind=kind):
                path = os.path.join(self.dir, "cleared.%s" % kind)
                put(path, self.takes[kind][0])
                e = self.e
                e.result("session.clear")
                clip = self.add(e, path, 0)["clipId"]
                e.result("session.clear")
                time.sleep(0.02)
                os.chmod(path, 0o600)
                undone = e.result("edit.undo")
                self.assertEqual(undone["warnings"], [])
                state = next(c for t in undone["tracks"] for c in t["clips"] if c["id"] == clip)
                self.assertFalse(state["missingAsset"])
                self.assert_take(e, 0, A_LEVEL, "the undone clear")

    def test_a_metadata_change_keeps_the_cache_file(self):
        # A source changed only in its metadata is loaded by a new engine
        # from the very cache file it had, whatever its format (decoded here
        # or in a child): none is written again, none is added. A rewrite
        # keeping the status after all that is still read anew.
        changes = (("chmod", lambda p: os.chmod(p, 0o600)),
                   ("hard link", lambda p: os.link(p, p + ".link")),
                   ("attribute", lambda p: os.setxattr(p, "user.indexed", b"1")))
        for kind in FORMATS:
            with self.subTest(kind=kind):
                shutil.rmtree(self.cache, True)
                a, b = self.takes[kind]
                path = os.path.join(self.dir, "kept.%s" % kind)
                put(path, a)
                project = os.path.join(self.dir, "kept-%s.qnlp" % kind)
                with self.engine() as e:
                    self.add(e, path, 0)
                    e.result("session.save", {"path": project})
                files = self.cache_files()
                self.assertEqual(len(files), 1)
                for name, change in changes:
                    time.sleep(0.02)
                    change(path)
                    with self.engine() as e:
                        self.assertEqual(e.result("session.load", {"path": project})["warnings"], [])
                        self.assert_take(e, 0, A_LEVEL, "a load after a " + name)
                    self.assertEqual(self.cache_files(), files, "after a " + name)
                replace_keeping_status(path, b, True)
                with self.engine() as e:
                    self.assertEqual(e.result("session.load", {"path": project})["warnings"], [])
                    self.assert_take(e, 0, B_LEVEL, "a load after an in-place rewrite")

    def test_a_cache_file_serves_only_the_source_it_was_made_from(self):
        # Two sources of one shape, their cache files swapped (as a copy from
        # another cache folder or a restore from a backup could leave them):
        # a new engine plays each source's own audio.
        for kind in FORMATS:
            with self.subTest(kind=kind):
                shutil.rmtree(self.cache, True)
                a, b = self.takes[kind]
                paths = [os.path.join(self.dir, "swap-%s.%s" % (n, kind)) for n in "ab"]
                put(paths[0], a)
                put(paths[1], b)
                project = os.path.join(self.dir, "swap-%s.qnlp" % kind)
                names = []
                with self.engine() as e:
                    for i, path in enumerate(paths):
                        before = set(self.cache_files())
                        self.add(e, path, 2 * i * FRAMES)
                        (name,) = set(self.cache_files()) - before
                        names.append(os.path.join(self.cache, name))
                    e.result("session.save", {"path": project})
                os.rename(names[0], names[0] + ".swap")
                os.rename(names[1], names[0])
                os.rename(names[0] + ".swap", names[1])
                with self.engine() as e:
                    self.assertEqual(e.result("session.load", {"path": project})["warnings"], [])
                    wrong = self.wrong_take(e, 0, A_LEVEL, "the first source")
                    wrong += self.wrong_take(e, 2 * FRAMES, B_LEVEL, "the second source")
                self.assertEqual(wrong, [])

    def test_a_superseded_cache_file_serves_its_own_content_only(self):
        # A source replaced by other audio, renamed over it or rewritten in
        # place with a new modification time: while the engine that read the
        # first take runs, an undo still brings the removed clip back with it
        # from its cache file; a later engine's load of the source plays the
        # new take, never the first take's file, which stays on disk.
        for kind in FORMATS:
            for renamed in (True, False):
                with self.subTest(kind=kind, renamed=renamed):
                    shutil.rmtree(self.cache, True)
                    a, b = self.takes[kind]
                    path = os.path.join(self.dir, "superseded-%d.%s" % (renamed, kind))
                    put(path, a)
                    with self.engine() as e:
                        first = self.add(e, path, 0)["clipId"]
                        (old,) = self.cache_files()
                        e.result("session.removeClip", {"clipId": first})
                        time.sleep(0.02)   # a new modification time on any clock
                        if renamed:
                            put(path + ".new", b)
                            os.replace(path + ".new", path)
                        else:
                            put(path, b)
                        self.add(e, path, 2 * FRAMES)
                        wrong = self.wrong_take(e, 2 * FRAMES, B_LEVEL, "the new take")
                        for _ in ("import", "its track"):
                            e.result("edit.undo")
                        undone = e.result("edit.undo")
                        clip = next(c for t in undone["tracks"] for c in t["clips"] if c["id"] == first)
                        self.assertFalse(clip["missingAsset"])
                        wrong += self.wrong_take(e, 0, A_LEVEL, "the undone removal")
                    self.assertEqual(wrong, [])
                    self.assertIn(old, self.cache_files())
                    with self.engine() as e:
                        self.add(e, path, 0)
                        self.assert_take(e, 0, B_LEVEL, "a new engine's import")
                    files = self.cache_files()
                    self.assertEqual(len(files), 2, files)
                    self.assertIn(old, files)

    def test_cache_files_of_earlier_versions_are_not_played(self):
        # An earlier engine's cache files (version 2, with or without its
        # source's record) are never played; they, and a file being written
        # (a temporary name), are left where they are.
        path = os.path.join(self.dir, "earlier.wav")
        put(path, self.takes["wav"][0])
        os.makedirs(self.cache, 0o700, exist_ok=True)
        silence = struct.pack("<IIIIqd", 0x514E4143, 2, 2, 0, FRAMES, float(RATE)) + bytes(2 * FRAMES * 4)
        planted = {"6a1f0c3d2b4e5f70-%d.qnac" % os.path.getsize(path): silence,
                   "r6a1f0c3d2b4e5f71-%d.qnac" % os.path.getsize(path): silence + bytes(24),
                   "6a1f0c3d2b4e5f72-1.qnac.tmp-12.qnac": silence}
        for name, data in planted.items():
            put(os.path.join(self.cache, name), data)
        with self.engine() as e:
            self.add(e, path, 0)
            self.assert_take(e, 0, A_LEVEL, "an import beside earlier cache files")
        files = self.cache_files()
        self.assertEqual(sorted(n for n in planted if n in files), sorted(planted))
        self.assertEqual(len(files), len(planted) + 1, files)


if __name__ == "__main__":
    unittest.main()
