"""What a start after a killed stem export touches: only files that are still
the ones the killed engine left. Engines share one state folder (as two front
ends of one user do); one is stopped (its own SIGSTOP, a test-mode hook) before
a rename of a 6-stem export, or during its renders, and killed with SIGKILL.
Newer stems another engine exported meanwhile, and a user's file written or
edited under a stem's name, are left as they are; the temporary stems of an
export killed while rendering are gone once the next engine has started; and
an export whose journal cannot be kept is refused before it writes anything."""

import os
import shutil
import signal
import unittest

from stem_exports import StemFolder, folder_bytes, wait_stopped

RATE = 44100
FRAMES = 600
STEMS = 6


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if ".tmp-" in n)


class StemRecoveryTest(StemFolder, unittest.TestCase):
    def setUp(self):
        self.make_folders("qnl-stem-recovery-")
        self.project = self.write_session("stems.qnl", FRAMES, STEMS, 300, 41)
        # The two sets: 16-bit stems are there before each export, 24-bit ones are what it writes.
        self.old = self.export(os.path.join(self.dir, "old"), 16)
        self.new = self.export(os.path.join(self.dir, "new"), 24)
        self.names = sorted(self.new)
        self.assertEqual(len(self.names), STEMS)
        for name in self.names:
            self.assertNotEqual(self.old[name], self.new[name])

    def test_the_next_start_leaves_stems_another_engine_exported_since(self):
        # Engine B is running before A exports (its start had nothing to put
        # right). A is killed before its third rename; B then exports the same
        # stems into the same folder, removing A's temporary stems on the way.
        # The next start must leave B's stems, every one, as B wrote them.
        for before in ("old", "none"):
            with self.subTest(before=before):
                self.place(self.old if before == "old" else {})
                b = self.engine()
                b.result("session.load", {"path": self.project})
                self.killed_among_renames(3)
                b.result("render.exportStems", {"outDir": self.folder, "bitDepth": 24, "dither": False},
                         timeout=300)
                b.close()
                self.engine().result("session.getRevision")
                found = folder_bytes(self.folder)
                for name in self.names:
                    self.assertTrue(found.get(name) == self.new[name], "%s is not the stem B exported" % name)
                # Nothing of A's beside B's stems: B's export replaced the
                # earlier files A had kept.
                self.assertEqual(sorted(found), self.names)
                self.assertEqual(os.listdir(self.journals), [])

    def test_an_export_never_renames_among_a_stopped_engines_renames(self):
        # Engine A is stopped before its fourth rename (its first three stems
        # new); B exports 32-bit stems into the same folder meanwhile. B must
        # not rename among A's renames: it gives up with nothing replaced.
        # Then A is killed (the next start puts the old set back) or goes on
        # (A's new set). Either way one whole set and nothing else is left.
        for then in ("killed", "resumed"):
            with self.subTest(a=then):
                self.place(self.old)
                a = self.engine(QUENLAR_TEST_MODE="1", QUENLAR_TEST_STOP_AT_RENAME="4")
                a.result("session.load", {"path": self.project})
                exported = a.send("render.exportStems", {"outDir": self.folder, "bitDepth": 24, "dither": False})
                wait_stopped(a.proc.pid)
                b = self.engine()
                b.result("session.load", {"path": self.project})
                response = b.request("render.exportStems", {"outDir": self.folder, "bitDepth": 32,
                                                            "dither": False}, timeout=300)
                b.close()
                self.assertFalse(response["ok"], "B renamed its stems among A's")
                self.assertEqual(response["error"]["code"], "QNL-FILE-0003")
                if then == "killed":
                    os.kill(a.proc.pid, signal.SIGKILL)
                    a.kill()
                    self.engine().result("session.getRevision")
                    expected = self.old
                else:
                    os.kill(a.proc.pid, signal.SIGCONT)
                    self.assertTrue(a.response(exported, timeout=300)["ok"])
                    a.close()
                    expected = self.new
                found = folder_bytes(self.folder)
                self.assertEqual(sorted(found), sorted(expected))
                self.assertTrue(found == expected, "the stems are not one whole set")
                self.assertEqual(os.listdir(self.journals), [])

    def test_two_sets_killed_in_one_folder_end_as_one_whole_set(self):
        # A is killed before its third rename; B, running since before A's
        # kill, exports 32-bit stems into the same folder and is killed before
        # its third rename too. The next start finds both journals: the stems
        # must be one whole set (the old, A's or B's), nothing beside them.
        floats = self.export(os.path.join(self.dir, "floats"), 32)
        for first, second in ((3, 3), (2, 5), (5, 2)):
            with self.subTest(a=first, b=second):
                self.place(self.old)
                b = self.engine(QUENLAR_TEST_MODE="1", QUENLAR_TEST_STOP_AT_RENAME=str(second))
                b.result("session.load", {"path": self.project})
                self.killed_among_renames(first)
                b.send("render.exportStems", {"outDir": self.folder, "bitDepth": 32, "dither": False})
                wait_stopped(b.proc.pid)
                os.kill(b.proc.pid, signal.SIGKILL)
                b.kill()
                self.assertEqual(len(os.listdir(self.journals)), 2)
                self.engine().result("session.getRevision")
                found = folder_bytes(self.folder)
                self.assertEqual(sorted(found), self.names)
                whole = [kind for kind, files in (("old", self.old), ("A's", self.new), ("B's", floats))
                         if all(found[name] == files[name] for name in self.names)]
                self.assertEqual(len(whole), 1, "the stems are no one whole set")
                self.assertEqual(os.listdir(self.journals), [])

    def test_a_file_written_under_a_stems_name_after_a_kill_is_never_replaced(self):
        # Killed before the third rename, so stems 1 and 2 are the new ones.
        # The user then writes one of them anew, or edits it in place, and the
        # next start runs. That file keeps the user's bytes and cannot be put
        # back, so the export is finished around it: every other stem is the
        # new one, nothing of the export is left beside them, and the log
        # names the user's file.
        for how in ("written anew", "edited in place"):
            for before in ("old", "none"):
                with self.subTest(how=how, before=before):
                    earlier = self.old if before == "old" else {}
                    self.place(earlier)
                    self.killed_among_renames(3)
                    touched = self.names[1] if how == "edited in place" else self.names[0]
                    path = os.path.join(self.folder, touched)
                    self.assertTrue(folder_bytes(self.folder)[touched] == self.new[touched])
                    if how == "written anew":
                        os.remove(path)
                        mine = b"the user's own file"
                        with open(path, "wb") as f:
                            f.write(mine)
                    else:
                        mine = bytearray(self.new[touched])
                        mine[-4:] = b"\x01\x02\x03\x04"
                        mine = bytes(mine)
                        with open(path, "r+b") as f:
                            f.seek(len(mine) - 4)
                            f.write(mine[-4:])
                    e = self.engine()
                    e.result("session.getRevision")
                    e.close()
                    found = folder_bytes(self.folder)
                    self.assertTrue(found.pop(touched, None) == mine, "the user's file was replaced or removed")
                    expected = {n: d for n, d in self.new.items() if n != touched}
                    self.assertEqual(sorted(found), sorted(expected))
                    self.assertTrue(found == expected, "a stem is not the one the export wrote")
                    self.assertIn(touched, "".join(e.stderr_lines()))
                    self.assertEqual(os.listdir(self.journals), [])

    def test_an_export_is_refused_when_its_journal_cannot_be_kept(self):
        # The journal folder is a regular file, a folder others may write, or
        # another user's folder: the export answers an error naming the folder
        # and leaves the stems there before as they were, with nothing beside them.
        parent = os.path.dirname(self.journals)
        for how in ("a regular file", "writable by others", "another user's"):
            with self.subTest(journals=how):
                shutil.rmtree(self.state, True)
                os.makedirs(parent)
                if how == "a regular file":
                    with open(self.journals, "w") as f:
                        f.write("not a folder")
                else:
                    os.makedirs(self.journals)
                    if how == "writable by others":
                        os.chmod(self.journals, 0o777)
                    else:
                        os.chown(self.journals, 54321, 54321)
                self.place(self.old)
                e = self.engine()
                e.result("session.load", {"path": self.project})
                # Into the folder there, and into folders not there yet: a
                # refused export makes none of them.
                unmade = os.path.join(self.dir, "unmade")
                for out, kind in ((self.folder, "exportStems"), (os.path.join(unmade, "stems"), "exportStems"),
                                  (os.path.join(unmade, "song.mp3"), "export")):
                    params = ({"outDir": out, "bitDepth": 24, "dither": False} if kind == "exportStems"
                              else {"outPath": out, "format": "mp3"})
                    response = e.request("render." + kind, params, timeout=300)
                    self.assertFalse(response["ok"], "the export answered ok without a journal")
                    self.assertEqual(response["error"]["code"], "QNL-FILE-0003")
                    self.assertIn(self.journals, response["error"]["message"])
                    self.assertFalse(os.path.exists(unmade), "a refused %s made a folder" % kind)
                e.close()
                found = folder_bytes(self.folder)
                self.assertEqual(sorted(found), sorted(self.old))
                self.assertTrue(found == self.old)

    def test_a_journal_of_an_older_engine_replaces_no_file(self):
        # An older engine's journal knows files by inode number alone. Here it
        # says the first stem's name holds its new file (the inode of what is
        # there now, the user's file) and the second was never renamed, which
        # would undo the set: the earlier file kept beside the first stem
        # would go back over the user's file. The start must leave both files
        # as they are and remove the journal.
        self.place({})
        first, second = self.names[0], self.names[1]
        kept = first + ".old-1"
        with open(os.path.join(self.folder, first), "wb") as f:
            f.write(b"the user's own file")
        with open(os.path.join(self.folder, kept), "wb") as f:
            f.write(self.old[first])
        hexed = lambda text: text.encode().hex()
        folder = os.stat(self.folder)
        lines = ["quenlar-file-set 1"]
        for name, new_inode, kept_name, old_inode in (
                (first, os.stat(os.path.join(self.folder, first)).st_ino, kept,
                 os.stat(os.path.join(self.folder, kept)).st_ino),
                (second, 1, "-", 0)):
            lines.append("entry %s %d %d %s %s %d %s %d" % (
                hexed(os.path.realpath(self.folder)), folder.st_dev, folder.st_ino, hexed(name),
                hexed(name + ".tmp-1"), new_inode, hexed(kept_name) if kept_name != "-" else "-", old_inode))
        lines.append("end")
        os.makedirs(self.journals, 0o700, exist_ok=True)
        with open(os.path.join(self.journals, "1-0000000000000001.journal"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.engine().result("session.getRevision")
        found = folder_bytes(self.folder)
        self.assertTrue(found == {first: b"the user's own file", kept: self.old[first]})
        self.assertEqual(os.listdir(self.journals), [])

    def test_no_temporary_stem_outlives_a_kill_during_the_renders(self):
        # Long stems, stopped once the third one renders (the first two are
        # then complete under temporary names) and killed: once the next
        # engine has started, the folder holds what it held before, and no
        # temporary stem.
        project = self.write_session("long.qnl", RATE * 40, STEMS, 300, 41)
        for before in ("old", "none"):
            with self.subTest(before=before):
                self.place(self.old if before == "old" else {})
                e = self.engine()
                e.result("session.load", {"path": project})
                e.send("render.exportStems", {"outDir": self.folder, "bitDepth": 24, "dither": False})
                while True:
                    progress = e.wait_event("render.progress", timeout=300)["data"]
                    if progress.get("stemIndex", 0) >= 3:
                        break
                os.kill(e.proc.pid, signal.SIGSTOP)
                left = temporaries(self.folder)
                self.assertGreaterEqual(len(left), 2, "the first stems are not under temporary names")
                os.kill(e.proc.pid, signal.SIGKILL)
                e.kill()
                self.engine().result("session.getRevision")
                self.assertEqual(temporaries(self.folder), [])
                found = folder_bytes(self.folder)
                self.assertTrue(found == (self.old if before == "old" else {}))
                self.assertEqual(os.listdir(self.journals), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
