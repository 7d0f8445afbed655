"""A stem export replaces its files as one set, also when the engine dies among
the renames. The engine is stopped (its own SIGSTOP, a test-mode hook) before
the n-th rename of a 40-stem export, or after the last, and killed there with
SIGKILL; the next engine started finishes or undoes the set before it answers:
the folder then holds every old stem or every new one, byte for byte, and
nothing else. A rename that fails while an earlier file cannot be put back is
answered with an error naming where that earlier file is now."""

import os
import shutil
import signal
import tempfile
import unittest

from audio_fixtures import audio_clip, sine, write_project, write_wav
from stem_exports import StemEngines, folder_bytes, wait_stopped

RATE = 44100
FRAMES = 600
STEMS = 40


class StemCrashTest(StemEngines, unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-stem-crash-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")
        tracks = []
        for t in range(STEMS):
            wav = os.path.join(self.dir, "t%02d.wav" % t)
            write_wav(wav, RATE, [sine(200 + 37 * t, RATE, FRAMES)], float32=True)
            tracks.append({"id": "track-%02d" % t, "name": "Part %d" % t,
                           "clips": [audio_clip("clip-%02d" % t, wav, 0, FRAMES)]})
        self.project = os.path.join(self.dir, "stems.qnl")
        write_project(self.project, tracks, RATE)
        # The two sets: 16-bit stems are there before each export, 24-bit ones are what it writes.
        self.old = self.export(os.path.join(self.dir, "old"), 16)
        self.new = self.export(os.path.join(self.dir, "new"), 24)
        self.assertEqual(len(self.old), STEMS)
        self.assertEqual(set(self.old), set(self.new))
        for name in self.old:
            self.assertNotEqual(self.old[name], self.new[name])

    def stopped_export(self, folder, at, e=None):
        """An engine (new, or `e` started with the hook at `at`) stopped before
        rename `at` of an export into folder; the engine and the export's request id."""
        e = e or self.hooked(at)
        e.result("session.load", {"path": self.project})
        rid = e.send("render.exportStems", {"outDir": folder, "bitDepth": 24, "dither": False})
        wait_stopped(e.proc.pid)
        return e, rid

    def hooked(self, at):
        return self.engine(QUENLAR_TEST_MODE="1", QUENLAR_TEST_STOP_AT_RENAME=str(at))

    def place(self, folder, files):
        shutil.rmtree(folder, True)
        os.makedirs(folder)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)

    def test_a_kill_at_any_rename_leaves_the_whole_old_or_new_set(self):
        # (stop before rename n, or after the last; the stems there before; the set the next start leaves)
        cases = [(n, "old", "old") for n in range(1, STEMS + 1)]
        cases += [(STEMS + 1, "old", "new"), (1, "none", "none"), (STEMS // 2, "none", "none"),
                  (STEMS + 1, "none", "new")]
        sets = {"old": self.old, "new": self.new, "none": {}}
        folder = os.path.join(self.dir, "out")
        journals = os.path.join(self.state, "quenlar", "commits")
        # Each case's engine, once it answers, has put right what the case
        # before it left; a plain engine checks the last case.
        left = None
        for at, before, after in cases + [(None, None, None)]:
            e = self.hooked(at) if at is not None else self.engine()
            e.result("session.getRevision")
            if left is not None:
                with self.subTest(stop_at=left[0], before=left[1]):
                    found = folder_bytes(folder)
                    self.assertEqual(sorted(found), sorted(sets[left[2]]))
                    self.assertTrue(found == sets[left[2]], "a stem's bytes are not those of the %s set" % left[2])
                    self.assertEqual(os.listdir(journals), [])
            if at is None:
                break
            self.place(folder, sets[before])
            self.stopped_export(folder, at, e)
            os.kill(e.proc.pid, signal.SIGKILL)
            e.kill()
            left = (at, before, after)

    def test_a_set_whose_folder_moved_since_is_not_followed_and_its_journal_goes(self):
        # Killed among the renames; the folder is then moved away on its disk
        # (or moved and another folder made under its name, as an empty mount
        # point would be). The next start touches nothing where the folder
        # went or under its name, and says so in its log. A folder gone from
        # its parent drops the journal rather than keep it for good; another
        # folder in its place may be a mount away: the journal is kept, and
        # the start after the folder is back puts the set right.
        folder = os.path.join(self.dir, "out")
        away = os.path.join(self.dir, "away")
        journals = os.path.join(self.state, "quenlar", "commits")
        for how in ("moved", "another folder"):
            with self.subTest(away=how):
                shutil.rmtree(away, True)
                self.place(folder, self.old)
                e, _ = self.stopped_export(folder, STEMS // 2)
                os.kill(e.proc.pid, signal.SIGKILL)
                e.kill()
                left = folder_bytes(folder)
                os.rename(folder, away)
                if how == "another folder":
                    os.makedirs(folder)
                started = self.engine()
                started.result("session.getRevision")
                started.close()
                log = "".join(started.stderr_lines())
                self.assertTrue(folder_bytes(away) == left, "a file where the folder went was changed")
                if how == "moved":
                    self.assertIn("is dropped", log)
                    self.assertEqual(os.listdir(journals), [])
                    os.rename(away, folder)
                    continue
                self.assertIn("stays for a later start", log)
                self.assertEqual(len(os.listdir(journals)), 1)
                self.assertEqual(os.listdir(folder), [])
                os.rmdir(folder)
                os.rename(away, folder)
                self.engine().result("session.getRevision")
                found = folder_bytes(folder)
                self.assertTrue(found == self.old, "the set is not put back whole once its folder is back")
                self.assertEqual(os.listdir(journals), [])

    def test_a_failed_undo_names_where_the_old_file_is(self):
        # Stopped before the third rename: the third target becomes a folder
        # (its rename fails) and so does the second (the new stem there cannot
        # give way to the old one again). The first stem is put back; the
        # second old stem stays under its kept name, which the error names.
        folder = os.path.join(self.dir, "out")
        self.place(folder, self.old)
        names = sorted(self.old)
        e, rid = self.stopped_export(folder, 3)
        for name in names[1:3]:
            os.remove(os.path.join(folder, name))
            os.makedirs(os.path.join(folder, name, "inside"))
        os.kill(e.proc.pid, signal.SIGCONT)
        response = e.response(rid, timeout=120)
        self.assertFalse(response["ok"])
        error = response["error"]
        self.assertEqual(error["code"], "QNL-FILE-0003")
        prefix = ("Atomic replace failed, and an earlier file could not be put back under its name; "
                  "it is now at ")
        self.assertTrue(error["message"].startswith(prefix), error["message"])
        kept = error["message"][len(prefix):].rstrip(".")
        self.assertEqual(os.path.dirname(kept), os.path.realpath(folder))
        self.assertTrue(os.path.basename(kept).startswith(names[1] + ".old-"), kept)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), self.old[names[1]])
        found = folder_bytes(folder)
        # Every other stem is the old one again, and nothing else is there.
        expected = {n: self.old[n] for n in names if n not in names[1:3]}
        expected.update({names[1]: None, names[2]: None, os.path.basename(kept): self.old[names[1]]})
        self.assertEqual(sorted(found), sorted(expected))
        self.assertTrue(found == expected)
        # The engine still serves, and the kept file is no stale sibling: the
        # next export to the same names leaves it where it is.
        for name in names[1:3]:
            shutil.rmtree(os.path.join(folder, name))
        e.close()
        e = self.engine()
        e.result("session.load", {"path": self.project})
        e.result("render.exportStems", {"outDir": folder, "bitDepth": 24, "dither": False}, timeout=300)
        found = folder_bytes(folder)
        self.assertEqual(found.pop(os.path.basename(kept)), self.old[names[1]])
        self.assertTrue(found == self.new)


if __name__ == "__main__":
    unittest.main(verbosity=2)
