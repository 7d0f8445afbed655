"""What a start puts right after an engine killed while it wrote files, and
what it leaves alone. A stem export killed among its renames or during its
renders is put right by the first start that can change the stems' folder: a
start that finds it read-only changes nothing, says so, and keeps the journal
for the next. A journal written by hand (names leading out of its folder, a
folder reached through a link, a user's file named like a temporary one,
fields of the wrong kind, a huge one) touches nothing outside its folder and
nothing it does not prove, and holds no start up. A killed MP3 export leaves
nothing of its own once the next engine has started."""

import os
import shutil
import signal
import stat
import subprocess
import time
import unittest

from audio_fixtures import audio_clip, sine, write_project, write_wav
from stem_exports import StemFolder, folder_bytes

RATE = 44100
FRAMES = 600
STEMS = 8

# Runs a program with a folder read-only for it, also as root (which ignores
# permission bits): a read-only bind mount in a mount namespace of its own.
READ_ONLY = ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"']


def read_only_way(folder):
    """How a folder can be made unwritable for the engine here: "mount" (READ_ONLY
    runs it), "immutable" (chattr +i on the folder, where mounts are not allowed),
    or None."""
    probe = os.path.join(folder, "probe")
    try:
        ran = subprocess.run(READ_ONLY + [folder, "true"], capture_output=True).returncode == 0
        wrote = subprocess.run(READ_ONLY + [folder, "touch", probe], capture_output=True).returncode == 0
        if ran and not wrote:
            return "mount"
        if os.path.exists(probe):
            os.remove(probe)
        if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode == 0:
            wrote = subprocess.run(["touch", probe], capture_output=True).returncode == 0
            subprocess.run(["chattr", "-i", folder], capture_output=True)
            if not wrote:
                return "immutable"
    except OSError:
        pass
    if os.path.exists(probe):
        os.remove(probe)
    return None


def identity(path):
    st = os.stat(path, follow_symlinks=False)
    return "%d:%d:%d:%d:%d" % (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def hexed(text):
    return text.encode().hex() if text else "-"


def log_text(e):
    return "".join(e.stderr_lines())


class InterruptedStemsTest(StemFolder, unittest.TestCase):
    def setUp(self):
        self.make_folders("qnl-interrupted-")

    def read_only_start(self):
        """An engine started with the stems' folder read-only, closed once it answers; its log."""
        if self.way == "mount":
            e = self.engine(prefix=READ_ONLY + [self.folder])
        else:
            subprocess.run(["chattr", "+i", self.folder], check=True)
            self.addCleanup(subprocess.run, ["chattr", "-i", self.folder], capture_output=True)
            e = self.engine()
        try:
            e.result("session.getRevision", timeout=300)
            e.close()
        finally:
            if self.way == "immutable":
                subprocess.run(["chattr", "-i", self.folder], check=True)
        return log_text(e)

    def test_a_start_that_cannot_change_the_folder_leaves_the_repair_to_one_that_can(self):
        self.way = read_only_way(self.dir)
        if self.way is None:
            self.skipTest("no way here to make a folder unwritable for root (unshare and mount, or chattr)")
        self.project = self.write_session("stems.qnl", FRAMES, STEMS, 250, 53)
        self.old = self.export(os.path.join(self.dir, "old"), 16)
        self.new = self.export(os.path.join(self.dir, "new"), 24)
        long_project = self.write_session("long.qnl", RATE * 20, STEMS, 250, 53)
        sets = {"old": self.old, "new": self.new, "none": {}}
        # (where the engine is killed, the stems there before, the set the writable start leaves)
        cases = [(3, "old", "old"), (STEMS // 2, "none", "none"), (STEMS + 1, "old", "new"),
                 ("renders", "old", "old"), ("renders", "none", "none")]
        for at, before, after in cases:
            with self.subTest(killed=at, before=before):
                shutil.rmtree(self.state, True)
                self.place(sets[before])
                if at == "renders":
                    # Stopped once the third stem renders: the first two are
                    # complete under temporary names.
                    e = self.engine()
                    e.result("session.load", {"path": long_project}, timeout=300)
                    e.send("render.exportStems", {"outDir": self.folder, "bitDepth": 24, "dither": False})
                    while e.wait_event("render.progress", timeout=300)["data"].get("stemIndex", 0) < 3:
                        pass
                    os.kill(e.proc.pid, signal.SIGSTOP)
                    self.assertGreaterEqual(len([n for n in os.listdir(self.folder) if ".tmp-" in n]), 2)
                    os.kill(e.proc.pid, signal.SIGKILL)
                    e.kill()
                else:
                    self.killed_among_renames(at)
                left = folder_bytes(self.folder)
                self.assertEqual(len(os.listdir(self.journals)), 1)

                log = self.read_only_start()
                self.assertTrue(folder_bytes(self.folder) == left, "the read-only start changed the folder")
                self.assertEqual(len(os.listdir(self.journals)), 1, "the read-only start dropped the journal")
                for claim in ("temporary files removed", "finished", "undone"):
                    self.assertNotIn(claim, log)
                self.assertIn("not put right now", log)

                self.engine().result("session.getRevision", timeout=300)
                found = folder_bytes(self.folder)
                self.assertEqual(sorted(found), sorted(sets[after]))
                self.assertTrue(found == sets[after], "a stem is not the one of the %s set" % after)
                self.assertEqual(os.listdir(self.journals), [])


class KilledAmongRenamesTest(StemFolder, unittest.TestCase):
    """A stem export killed among its renames, then something in the journal
    folder or the stems' folder that is no part of the export."""

    def setUp(self):
        self.make_folders("qnl-interrupted-")
        self.project = self.write_session("stems.qnl", FRAMES, STEMS, 250, 53)
        self.old = self.export(os.path.join(self.dir, "old"), 16)
        self.new = self.export(os.path.join(self.dir, "new"), 24)

    def killed_at(self, rename):
        """The old set placed, an export killed before its rename `rename` (1-based; past the last: after all)."""
        shutil.rmtree(self.state, True)
        self.place(self.old)
        self.killed_among_renames(rename)
        self.assertEqual(len(os.listdir(self.journals)), 1)
        return os.listdir(self.journals)[0]

    def start(self):
        e = self.engine()
        e.result("session.getRevision", timeout=300)
        e.close()
        return log_text(e)

    def test_files_that_are_no_journals_do_not_keep_a_start_from_a_real_one(self):
        # As many full-size files as a start reads many times over (newlines
        # only, and ones that begin like a journal), and more small files than
        # the journals one start reads. The first start repairs the real set.
        # Each file is renamed out of the journals' names, bytes intact, by
        # the first start that reads it (one that begins like a journal costs
        # a start its whole read, so a few go each start), and then no start
        # spends anything on it.
        for kind, start, count, size in (("junk", b"", 40, 4 << 20), ("headed", b"quenlar-file-set 3\n", 40, 4 << 20),
                                         ("many", b"", 1200, 1)):
            with self.subTest(kind=kind):
                real = self.killed_at(STEMS // 2)
                junk = {}
                for i in range(count):
                    junk["%s-%04d.journal" % (kind, i)] = start + b"\n" * (size - len(start))
                    with open(os.path.join(self.journals, "%s-%04d.journal" % (kind, i)), "wb") as f:
                        f.write(junk["%s-%04d.journal" % (kind, i)])
                self.start()
                self.assertTrue(folder_bytes(self.folder) == self.old, "the set was not put back")
                self.assertNotIn(real, os.listdir(self.journals))
                for _ in range(count):
                    if not [n for n in os.listdir(self.journals) if n.endswith(".journal")]:
                        break
                    self.start()
                left = folder_bytes(self.journals)
                self.assertEqual([n for n in left if n.endswith(".journal")], [])
                self.assertTrue(left == {n + ".rejected": data for n, data in junk.items()},
                                "a file that is no journal was removed or changed")
                self.assertNotIn(kind + "-", self.start())

    def test_journals_of_this_engines_form_near_the_largest_are_read_a_few_per_start(self):
        # Four journals near the largest one an engine writes, each naming
        # thousands of temporary files that are not there, beside a real
        # journal: one start reads at most 8 MiB of journals, smallest first,
        # so the real set is put right at once, most of the large ones wait,
        # and later starts take the rest.
        real = self.killed_at(STEMS // 2)
        folder = os.stat(self.folder)
        for j in range(4):
            lines = ["quenlar-file-set 3", "folder %s %d %d" % (hexed(os.path.realpath(self.folder)),
                                                               folder.st_dev, folder.st_ino)]
            size, i = 0, 0
            while size < (4 << 20) - 300000:
                name = "%06d-%02d-%s.wav" % (i, j, "x" * 30)
                pair = ["target " + hexed(name), "temporary %s %s %d:%d:0:0:0" % (
                    hexed(name), hexed(name + ".tmp-5"), folder.st_dev, i + 1)]
                lines += pair
                size += sum(len(line) + 1 for line in pair)
                i += 1
            with open(os.path.join(self.journals, "1-%016x.journal" % j), "w") as f:
                f.write("\n".join(lines) + "\n")
        self.start()
        self.assertTrue(folder_bytes(self.folder) == self.old, "the set was not put back")
        self.assertNotIn(real, os.listdir(self.journals))
        self.assertGreaterEqual(len(os.listdir(self.journals)), 2, "one start read more than 8 MiB of journals")
        for _ in range(4):
            self.start()
        self.assertEqual(os.listdir(self.journals), [])
        self.assertTrue(folder_bytes(self.folder) == self.old)

    def test_a_file_whose_metadata_changed_after_the_kill_is_still_the_one_the_export_left(self):
        # (killed before rename, what changes, the stem it happens to, the set left)
        cases = [(STEMS + 1, "chmod", "new", "new"), (STEMS + 1, "hard link", "new", "new"),
                 (STEMS // 2, "chmod", "kept", "old"), (STEMS // 2, "chmod", "new", "old"),
                 (STEMS // 2, "hard link", "kept", "old")]
        victim = sorted(self.old)[2]
        sets = {"old": self.old, "new": self.new}
        for at, how, which, after in cases:
            with self.subTest(killed=at, how=how, which=which):
                self.killed_at(at)
                if which == "new":
                    path = os.path.join(self.folder, victim)
                else:
                    kept = [n for n in os.listdir(self.folder) if n.startswith(victim + ".old-")]
                    self.assertEqual(len(kept), 1)
                    path = os.path.join(self.folder, kept[0])
                if how == "chmod":
                    os.chmod(path, 0o640)
                else:
                    os.link(path, os.path.join(self.dir, "backup"))
                self.start()
                if how == "hard link":
                    os.remove(os.path.join(self.dir, "backup"))
                found = folder_bytes(self.folder)
                self.assertEqual(sorted(found), sorted(sets[after]))
                self.assertTrue(found == sets[after], "a stem is not the one of the %s set" % after)
                self.assertEqual(os.listdir(self.journals), [])

    def test_a_stem_edited_after_the_kill_is_left_as_it_is_and_the_rest_made_to_match(self):
        # Edited after every rename: the set is the new one with that stem as edited.
        victim = sorted(self.old)[2]
        for at in (STEMS + 1, STEMS // 2):
            with self.subTest(killed=at):
                self.killed_at(at)
                with open(os.path.join(self.folder, victim), "ab") as f:
                    f.write(b"\0")
                log = self.start()
                found = folder_bytes(self.folder)
                self.assertEqual(sorted(found), sorted(self.new))
                for name in self.new:
                    self.assertEqual(found[name], self.new[name] + (b"\0" if name == victim else b""), name)
                self.assertIn(victim, log)
                self.assertEqual(os.listdir(self.journals), [])

    def test_an_earlier_stem_edited_before_its_rename_is_put_back_as_edited(self):
        # Killed before the fourth rename: the sixth stem's name still holds
        # its earlier file (also under its second name). Edited in place, it
        # is still that file: the set is put back, that stem as edited, and
        # no second name is left beside it.
        victim = sorted(self.old)[5]
        self.killed_at(STEMS // 2)
        with open(os.path.join(self.folder, victim), "ab") as f:
            f.write(b"\0")
        self.start()
        found = folder_bytes(self.folder)
        self.assertEqual(sorted(found), sorted(self.old))
        for name in self.old:
            self.assertEqual(found[name], self.old[name] + (b"\0" if name == victim else b""), name)
        self.assertEqual(os.listdir(self.journals), [])


class UserFilesNamedLikeTemporariesTest(StemFolder, unittest.TestCase):
    def test_an_export_leaves_a_users_files_named_like_its_temporary_ones(self):
        self.make_folders("qnl-interrupted-")
        self.project = self.write_session("stems.qnl", FRAMES, STEMS, 250, 53)
        names = ["01-Part-0.wav.tmp-7", "01-Part-0.wav.tmp-7.wav", "01-Part-0.wav.tmp-12.wav.tmp-3",
                 "song.mp3.tmp-123", "song.mp3.tmp-99.wav", "song.mp3.tmp-99.wav.mp3", "01-Part-0.wav.old-5"]
        os.makedirs(self.folder)
        old = time.time() - 3600
        for name in names:
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(b"the user's own " + name.encode())
            os.utime(os.path.join(self.folder, name), (old, old))
        e = self.engine()
        e.result("session.load", {"path": self.project}, timeout=300)
        e.result("render.exportStems", {"outDir": self.folder, "bitDepth": 24, "dither": False}, timeout=300)
        e.result("render.export", {"outPath": os.path.join(self.folder, "song.mp3"), "format": "mp3",
                                   "bitrateKbps": 192}, timeout=300)
        e.close()
        found = folder_bytes(self.folder)
        for name in names:
            self.assertEqual(found.get(name), b"the user's own " + name.encode(), name)
        self.assertIn("song.mp3", found)


class HandWrittenJournalTest(StemFolder, unittest.TestCase):
    """Journals as an older engine (2) and this one (3) write them, with what
    a buggy or hostile writer could put there."""

    def setUp(self):
        self.make_folders("qnl-hostile-journal-")
        self.victims = os.path.join(self.dir, "victim")

    def fresh(self):
        for path in (self.state, self.folder, self.victims):
            shutil.rmtree(path, True)
        os.makedirs(self.folder)
        os.makedirs(self.victims)
        os.makedirs(self.journals, 0o700)
        files = {os.path.join(self.folder, "x.wav"): b"the user's x", os.path.join(self.folder, "y.wav"): b"y",
                 os.path.join(self.victims, "precious.txt"): b"precious"}
        # A file of the user's own, named like a temporary file of x.wav, an hour old.
        files[os.path.join(self.folder, "x.wav.tmp-123")] = b"the user's own file"
        for path, data in files.items():
            with open(path, "wb") as f:
                f.write(data)
        hour_ago = time.time() - 3600
        os.utime(os.path.join(self.folder, "x.wav.tmp-123"), (hour_ago, hour_ago))

    def second_entry(self, folder, name, temporary, new_id, kept, old_id):
        st = os.stat(folder)
        return "entry %s %d %d %s %s %s %s %s" % (hexed(folder), st.st_dev, st.st_ino, hexed(name), hexed(temporary),
                                                  new_id, hexed(kept), old_id)

    def journal(self, case):
        """The journal text of a case."""
        out = os.path.realpath(self.folder)
        precious = os.path.join(os.path.realpath(self.victims), "precious.txt")
        x, y = os.path.join(out, "x.wav"), os.path.join(out, "y.wav")
        never = "1:1:1:1:1"  # no file has this identity: its entry was never renamed
        v2 = ["quenlar-file-set 2"]
        if case == "kept names a file outside (relative)":
            return v2 + [self.second_entry(out, "x.wav", "x.wav.tmp-1", never, "../victim/precious.txt",
                                           identity(precious)),
                         "commit", "linked", "renamed 0 %s %s" % (identity(x), identity(precious))]
        if case == "kept names a file outside (absolute)":
            return v2 + [self.second_entry(out, "x.wav", "x.wav.tmp-1", never, precious, identity(precious)),
                         "commit", "linked", "renamed 0 %s %s" % (identity(x), identity(precious))]
        if case == "kept moves a file in":
            return v2 + [self.second_entry(out, "x.wav", "x.wav.tmp-1", never, "../victim/precious.txt",
                                           identity(precious)),
                         self.second_entry(out, "y.wav", "y.wav.tmp-1", never, "", "-"),
                         "commit", "linked", "renamed 0 %s %s" % (identity(x), identity(precious))]
        if case == "name outside":
            return v2 + [self.second_entry(out, "../victim/precious.txt", "x.wav.tmp-1", identity(precious), "",
                                           "-"),
                         self.second_entry(out, "y.wav", "y.wav.tmp-1", never, "", "-"),
                         "commit", "linked"]
        if case == "folder through a link":
            link = os.path.join(self.dir, "link-to-victim")
            if not os.path.islink(link):
                os.symlink(self.victims, link)
            return v2 + [self.second_entry(link, "precious.txt", "precious.txt.tmp-1", identity(precious), "", "-"),
                         self.second_entry(link, "zz.wav", "zz.wav.tmp-1", never, "", "-"),
                         "commit", "linked"]
        if case == "a user's file named like a temporary one":
            return v2 + ["target %s" % hexed(x)]
        if case == "this engine's form, a user's file named like a temporary one":
            other = identity(y)  # the identity of another file
            return ["quenlar-file-set 3", "folder %s %d %d" % (hexed(out), os.stat(out).st_dev, os.stat(out).st_ino),
                    "target %s" % hexed("x.wav"), "temporary %s %s %s" % (hexed("x.wav"), hexed("x.wav.tmp-123"), other)]
        if case == "this engine's form, a temporary outside":
            head = ["quenlar-file-set 3", "folder %s %d %d" % (hexed(out), os.stat(out).st_dev, os.stat(out).st_ino),
                    "target %s" % hexed("x.wav")]
            return head + ["temporary %s %s %s" % (hexed("x.wav"), hexed("../victim/precious.txt"),
                                                   identity(precious))]
        if case == "fields of the wrong kind":
            return v2 + ["entry zz 1 2 3 4 5 6 7", "entry %s x y %s %s a:b - -" % (hexed(out), hexed("x.wav"),
                                                                               hexed("x.wav.tmp-1")),
                         "commit", "linked", "renamed 99 1:2:3:4:5 -", "kept -1 1:2:3:4:5"]
        if case == "huge":
            # Many times the largest journal an engine writes, of targets.
            line = "target %s" % hexed(os.path.join(out, "x" * 40 + ".wav"))
            return v2 + [line] * (15 * 1024 * 1024 // len(line))
        if case == "large, within the bound":
            # Near the largest journal an engine writes, in its own form.
            head = ["quenlar-file-set 3", "folder %s %d %d" % (hexed(out), os.stat(out).st_dev, os.stat(out).st_ino)]
            names = ["%06d-%s.wav" % (i, "x" * 30) for i in range(14000)]
            return head + ["target %s" % hexed(n) for n in names] + [
                "temporary %s %s %s" % (hexed(n), hexed(n + ".tmp-5"), "1:%d:0:0:0" % i) for i, n in enumerate(names)]
        raise AssertionError(case)

    def test_a_hand_written_journal_touches_nothing_outside_its_folder_nor_what_it_does_not_prove(self):
        cases = ["kept names a file outside (relative)", "kept names a file outside (absolute)",
                 "kept moves a file in", "name outside", "folder through a link",
                 "a user's file named like a temporary one",
                 "this engine's form, a user's file named like a temporary one",
                 "this engine's form, a temporary outside", "fields of the wrong kind", "huge",
                 "large, within the bound", "a link to a journal", "a folder", "a FIFO"]
        for case in cases:
            with self.subTest(case):
                self.fresh()
                path = os.path.join(self.journals, "1-00000000000000aa.journal")
                if case == "a link to a journal":
                    elsewhere = os.path.join(self.dir, "elsewhere.journal")
                    with open(elsewhere, "w") as f:
                        f.write("\n".join(self.journal("kept names a file outside (relative)")) + "\n")
                    os.symlink(elsewhere, path)
                elif case == "a folder":
                    os.makedirs(path)
                elif case == "a FIFO":
                    os.mkfifo(path)
                elif case == "huge":
                    # A folder of many files, as a stems folder can be.
                    for i in range(2000):
                        with open(os.path.join(self.folder, "%04d-stem.wav" % i), "wb") as f:
                            f.write(b"a stem")
                if case not in ("a link to a journal", "a folder", "a FIFO"):
                    with open(path, "w") as f:
                        f.write("\n".join(self.journal(case)) + "\n")
                before = (folder_bytes(self.folder), folder_bytes(self.victims))
                # The engine answers within the client's usual wait.
                self.engine().result("session.getRevision")
                self.assertTrue(folder_bytes(self.victims) == before[1], "a file outside the folder was touched")
                self.assertTrue(folder_bytes(self.folder) == before[0], "a file the journal does not prove was touched")


class InterruptedMp3Test(StemFolder, unittest.TestCase):
    def setUp(self):
        self.make_folders("qnl-interrupted-mp3-")
        wav = os.path.join(self.dir, "tone.wav")
        write_wav(wav, RATE, [sine(440, RATE, RATE)], float32=True)
        self.project = os.path.join(self.dir, "song.qnl")
        write_project(self.project, [{"id": "t1", "name": "Tone", "clips": [audio_clip("c1", wav, 0, RATE)]}], RATE)

    def stalling_lame(self, pid_file):
        """An encoder that writes part of its MP3, says it did, and waits to be killed."""
        path = os.path.join(self.dir, "stalling-lame")
        with open(path, "w") as f:
            f.write('#!/bin/sh\nprintf partial > "$5"\necho $$ > "%s.tmp"\nmv "%s.tmp" "%s"\nexec sleep 600\n'
                    % (pid_file, pid_file, pid_file))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def test_a_killed_mp3_export_leaves_nothing_of_its_own_after_the_next_start(self):
        target = os.path.join(self.folder, "song.mp3")
        for earlier in (b"the user's earlier mp3", None):
            with self.subTest(earlier=earlier is not None):
                shutil.rmtree(self.folder, True)
                os.makedirs(self.folder)
                if earlier is not None:
                    with open(target, "wb") as f:
                        f.write(earlier)
                pid_file = os.path.join(self.dir, "lame.pid")
                if os.path.exists(pid_file):
                    os.remove(pid_file)
                e = self.engine(QUENLAR_LAME_PATH=self.stalling_lame(pid_file))
                e.result("session.load", {"path": self.project}, timeout=300)
                e.send("render.export", {"outPath": target, "format": "mp3", "bitrateKbps": 192})
                deadline = time.monotonic() + 300
                while not os.path.exists(pid_file) and time.monotonic() < deadline:
                    time.sleep(0.02)
                with open(pid_file) as f:
                    lame = int(f.read())
                self.addCleanup(lambda pid=lame: os.kill(pid, signal.SIGKILL) if os.path.exists("/proc/%d" % pid)
                                else None)
                # The encoder is running: its WAV and its MP3 are beside the target.
                written = sorted(n for n in os.listdir(self.folder) if n != "song.mp3")
                self.assertEqual(len(written), 2, written)
                os.kill(e.proc.pid, signal.SIGKILL)
                e.kill()
                os.kill(lame, signal.SIGKILL)
                self.engine().result("session.getRevision", timeout=300)
                expected = {} if earlier is None else {"song.mp3": earlier}
                self.assertTrue(folder_bytes(self.folder) == expected, sorted(os.listdir(self.folder)))
                self.assertEqual(os.listdir(self.journals), [])

    def test_an_mp3_export_leaves_no_journal(self):
        e = self.engine()
        e.result("session.load", {"path": self.project}, timeout=300)
        e.result("render.export", {"outPath": os.path.join(self.folder, "song.mp3"), "format": "mp3",
                                   "bitrateKbps": 128}, timeout=300)
        self.assertEqual(sorted(os.listdir(self.folder)), ["song.mp3"])
        self.assertEqual(os.listdir(self.journals), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
