"""Every method that writes a file, given targets a new user's mistake or a
hostile project would name: a FIFO, a character device, symbolic links, a
folder, a plain file where a folder belongs, and a path with a NUL byte. A
target is replaced only when it is a regular file or nothing (a link is
followed to its file); anything else is refused with the file error and left
as it was, and no temporary file stays behind. Reads of a named plugin
database never wait on a FIFO. Temporary siblings that a killed export left
are removed by the next export of the same target."""

import os
import shutil
import signal
import stat
import sys
import tempfile
import time
import unittest

from audio_fixtures import audio_clip, sine, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
FRAMES = 4000
ROOT = os.geteuid() == 0
FILE_ERROR = "QNL-FILE-0003"


def file_writers():
    """(name, method, params for a target path, needs) of every writer of one file."""
    return [
        ("save", "session.save", lambda t: {"path": t}, None),
        ("render", "render.offline", lambda t: {"outPath": t, "startSample": 0, "lengthSamples": FRAMES}, None),
        ("export wav", "render.export",
         lambda t: {"outPath": t, "format": "wav", "startSample": 0, "lengthSamples": FRAMES}, None),
        ("export aiff", "render.export",
         lambda t: {"outPath": t, "format": "aiff", "startSample": 0, "lengthSamples": FRAMES}, None),
        ("export mp3", "render.export",
         lambda t: {"outPath": t, "format": "mp3", "startSample": 0, "lengthSamples": FRAMES}, "lame"),
        ("midi", "session.exportMidi", lambda t: {"outPath": t}, "notes"),
        ("plugin database", "plugins.scan", lambda t: {"dbPath": t, "formats": ["VST3"]}, None),
    ]


def folder_writers():
    """(name, method, params for a folder path, needs) of every writer into a folder."""
    return [
        ("stems", "render.exportStems", lambda d: {"outDir": d, "format": "wav", "lengthSamples": FRAMES}, None),
        ("freeze", "session.freezeTrack", lambda d: {"trackId": "a", "outDir": d}, None),
        ("consolidate", "session.consolidateRange",
         lambda d: {"trackId": "a", "startSample": 0, "endSample": FRAMES, "outDir": d}, None),
        ("reverse", "session.reverseClip", lambda d: {"clipId": "c1", "outDir": d}, None),
        ("takes", "transport.record", lambda d: {"takeDir": d, "punchInSample": 0}, "armed"),
    ]


def running(pid):
    """Whether pid runs (a zombie waiting for its reaper has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def kind(path):
    """What stands at path, links not followed."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "nothing"
    for test, name in ((stat.S_ISLNK, "link"), (stat.S_ISFIFO, "fifo"), (stat.S_ISCHR, "device"),
                       (stat.S_ISDIR, "folder"), (stat.S_ISREG, "file")):
        if test(st.st_mode):
            return name
    return "other"


class FileTargetsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-file-targets-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.media = os.path.join(self.dir, "media")
        os.makedirs(self.media)
        tone = os.path.join(self.media, "tone.wav")
        write_wav(tone, RATE, [sine(441, RATE, FRAMES), sine(661, RATE, FRAMES)], float32=True)
        self.project = os.path.join(self.media, "song.qnl")
        write_project(self.project, [{"id": "a", "clips": [audio_clip("c1", tone, 0, FRAMES)]}, {"id": "m"}])
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        self.e = self.engine()

    def engine(self, **env):
        full = {"QUENLAR_TEST_MODE": "1", "QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache"), "HOME": self.home,
                "QUENLAR_PLUGIN_DB": None}
        full.update(env)
        e = Engine(env=full)
        self.addCleanup(e.close)
        return e

    def prepare(self, needs):
        """A fresh session for one case, with what the writer needs."""
        self.e.result("session.load", {"path": self.project})
        if needs == "notes":
            self.e.result("session.addMidiClip", {"trackId": "m", "timelineStartSample": 0, "lengthSamples": FRAMES,
                                                  "notes": [{"startSample": 0, "lengthSamples": 1000,
                                                             "pitch": 60}]})
        if needs == "armed":
            self.e.result("session.setTrackArmed", {"trackId": "a", "armed": True, "inputChannel": 0})

    def finish(self, method, response):
        """Ends what a successful case started."""
        if response["ok"] and method == "transport.record":
            self.e.result("audio.testPump", {"blocks": 2, "blockSize": 512})
            self.e.result("transport.stop")

    def temporaries(self):
        found = []
        for top, dirs, files in os.walk(self.dir):
            found += [os.path.join(top, n) for n in dirs + files if ".tmp-" in n]
        return found

    def case_folder(self, label):
        folder = os.path.join(self.dir, label.replace(" ", "-"))
        os.makedirs(folder)
        return folder

    def bad_nodes(self, folder):
        """The nodes no writer may replace, made in folder: name -> kind."""
        os.mkfifo(os.path.join(folder, "fifo"))
        os.mkfifo(os.path.join(folder, "fifo-behind"))
        os.symlink("fifo-behind", os.path.join(folder, "link-to-fifo"))
        nodes = {"fifo": "fifo", "link-to-fifo": "link"}
        if ROOT:
            os.mknod(os.path.join(folder, "device"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            nodes["device"] = "device"
        return nodes

    def test_file_writers_replace_regular_files_only(self):
        if not ROOT:
            print("not root: the character device cases are skipped", file=sys.stderr)
        for label, method, params, needs in file_writers():
            with self.subTest(writer=label):
                if needs == "lame" and shutil.which("lame") is None:
                    print("no lame encoder installed: the MP3 cases are skipped", file=sys.stderr)
                    continue
                folder = self.case_folder(label)
                nodes = self.bad_nodes(folder)
                os.makedirs(os.path.join(folder, "folder"))
                nodes["folder"] = "folder"
                victim = os.path.join(folder, "victim.txt")
                with open(victim, "w") as f:
                    f.write("nobody named me")
                targets = [(os.path.join(folder, name), False) for name in sorted(nodes)]
                targets.append((victim + "\u0000x", False))
                # A link to a regular file is followed: the file is replaced, the link stays.
                with open(os.path.join(folder, "behind.txt"), "w") as f:
                    f.write("old")
                os.symlink("behind.txt", os.path.join(folder, "link-to-file"))
                targets.append((os.path.join(folder, "link-to-file"), True))
                self.write_to_each(method, params, needs, targets)
                for name, node in nodes.items():
                    self.assertEqual(kind(os.path.join(folder, name)), node, name)
                self.assertEqual(os.listdir(os.path.join(folder, "folder")), [])
                self.assertEqual(kind(os.path.join(folder, "fifo-behind")), "fifo")
                with open(victim) as f:
                    self.assertEqual(f.read(), "nobody named me")
                self.assertEqual(kind(os.path.join(folder, "link-to-file")), "link")
                self.assertEqual(kind(os.path.join(folder, "behind.txt")), "file")
                with open(os.path.join(folder, "behind.txt"), "rb") as f:
                    self.assertNotEqual(f.read(), b"old")

    def write_to_each(self, method, params, needs, targets):
        """Runs the writer once per (target, accepted): accepted targets answer ok, the others the
        file error; no temporary sibling is left either way."""
        for target, accepted in targets:
            with self.subTest(target=os.path.basename(target)):
                self.prepare(needs)
                res = self.e.request(method, params(target), timeout=120)
                self.finish(method, res)
                if accepted:
                    self.assertTrue(res["ok"], res)
                else:
                    self.assertFalse(res["ok"], res)
                    self.assertEqual(res["error"]["code"], FILE_ERROR, res)
                self.assertEqual(self.temporaries(), [])

    def test_folder_writers_check_the_folder_and_each_file(self):
        for label, method, params, needs in folder_writers():
            with self.subTest(writer=label):
                folder = self.case_folder(label)
                nodes = self.bad_nodes(folder)
                victim = os.path.join(folder, "victim.txt")
                with open(victim, "w") as f:
                    f.write("nobody named me")
                targets = [(os.path.join(folder, name), False) for name in sorted(nodes)]
                targets += [(victim, False), (victim + "\u0000x", False)]
                # A link to a folder is followed: the files go into that folder.
                os.makedirs(os.path.join(folder, "real"))
                os.symlink("real", os.path.join(folder, "link-to-folder"))
                targets.append((os.path.join(folder, "link-to-folder"), True))
                self.write_to_each(method, params, needs, targets)
                for name, node in nodes.items():
                    self.assertEqual(kind(os.path.join(folder, name)), node, name)
                with open(victim) as f:
                    self.assertEqual(f.read(), "nobody named me")
                self.assertEqual(kind(os.path.join(folder, "link-to-folder")), "link")
                written = os.listdir(os.path.join(folder, "real"))
                self.assertTrue(written and all(n.endswith(".wav") for n in written), written)

    def test_a_fifo_plugin_database_never_stalls_the_engine(self):
        fifo = os.path.join(self.dir, "plugins.fifo")
        os.mkfifo(fifo)
        # Nobody writes the FIFO: a blocking open would never return. It is no
        # database: the list is refused with the reason.
        self.assertEqual(self.e.error("plugins.list", {"dbPath": fifo}),
                         {"code": "QNL-SESSION-0006", "message": "Plugin database is not a regular file: " + fifo,
                          "recoverable": True})
        err = self.e.error("plugins.scan", {"dbPath": fifo, "formats": ["VST3"]})
        self.assertEqual(err["code"], FILE_ERROR)
        self.assertIsInstance(self.e.result("plugins.list")["plugins"], list)
        self.assertEqual(kind(fifo), "fifo")

        # Named at start-up, it is skipped and the engine answers its first request.
        started = self.engine(QUENLAR_PLUGIN_DB=fifo)  # its client sends "engine.hello" and reads the answer
        self.assertIsInstance(started.result("plugins.list")["plugins"], list)
        self.assertEqual(kind(fifo), "fifo")

        # A FIFO named like a scan journal (another engine's) is neither read nor replaced.
        db_dir = os.path.join(self.dir, "db")
        os.makedirs(db_dir)
        journals = [os.path.join(db_dir, "plugins.json.%s.scan-journal" % id) for id in
                    ("1", "%d-0123456789abcdef" % self.e.proc.pid)]
        for journal in journals:
            os.mkfifo(journal)
        self.e.result("plugins.scan", {"dbPath": os.path.join(db_dir, "plugins.json"), "formats": ["VST3"]},
                      timeout=120)
        self.assertEqual([kind(journal) for journal in journals], ["fifo", "fifo"])
        self.assertEqual(kind(os.path.join(db_dir, "plugins.json")), "file")

    def test_siblings_of_a_killed_export_go_with_the_next_start(self):
        if shutil.which("lame") is None:
            self.skipTest("no lame encoder installed")
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        target = os.path.join(out, "song.mp3")
        marker = os.path.join(self.dir, "encoding")
        # An encoder that says it runs and then waits: the engine is killed meanwhile,
        # with the intermediate WAV and the MP3's temporary file on disk.
        slow = os.path.join(self.dir, "slow-lame")
        with open(slow, "w") as f:
            f.write("#!/bin/sh\necho $$ > '%s'\nexec sleep 60\n" % marker)
        os.chmod(slow, 0o755)
        victim = self.engine(QUENLAR_LAME_PATH=slow)
        victim.result("session.load", {"path": self.project})
        victim.send("render.export", {"outPath": target, "format": "mp3", "startSample": 0, "lengthSamples": FRAMES})
        deadline = time.monotonic() + 60
        while not (os.path.exists(marker) and os.path.getsize(marker) > 0) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(marker) as f:
            encoder = int(f.read())
        victim.proc.kill()
        victim.proc.wait()
        # The encoder dies with the engine: it does not go on writing beside the target.
        deadline = time.monotonic() + 5
        while running(encoder) and time.monotonic() < deadline:
            time.sleep(0.02)
        outlived = running(encoder)
        if outlived:
            os.kill(encoder, signal.SIGKILL)
        self.assertFalse(outlived, "the encoder outlived the engine")
        left = sorted(os.listdir(out))
        self.assertTrue(left and all(n.startswith("song.mp3.tmp-") for n in left), left)

        # The export's journal names both files: the next engine's start removes them, and an
        # export made then leaves the target alone in the folder.
        after = self.engine()
        self.assertEqual(os.listdir(out), [])
        after.result("session.load", {"path": self.project})
        after.result("render.export", {"outPath": target, "format": "mp3", "startSample": 0,
                                       "lengthSamples": FRAMES}, timeout=120)
        self.assertEqual(os.listdir(out), ["song.mp3"])


if __name__ == "__main__":
    unittest.main()
