"""Fixtures of the tests of stem exports killed among their writes: engines
that share one state folder (and so one journal folder), sessions of sine
tracks, whole exports as the bytes of every stem, and a folder filled with a
set of stems."""

import os
import shutil
import signal
import tempfile
import time

from audio_fixtures import audio_clip, sine, write_project, write_wav
from quenlar_client import Engine

RATE = 44100


def process_state(pid):
    """The one-letter state of a process ("T" while stopped), None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def wait_stopped(pid, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = process_state(pid)
        if state == "T":
            return
        if state in (None, "Z"):
            raise AssertionError("the engine ended before it stopped at the rename")
        time.sleep(0.01)
    raise AssertionError("the engine never stopped at the rename")


def folder_bytes(folder):
    """Every entry of the folder by name, with its bytes (a folder as None)."""
    out = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            out[name] = None
        else:
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


class StemEngines:
    """Engines of a test that share its state folder (self.state), and whole
    exports of its session (self.project)."""

    def engine(self, prefix=(), **env):
        """An engine of the test; `prefix` runs it through another program (as Engine's)."""
        full = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache"), "XDG_STATE_HOME": self.state,
                "QUENLAR_PLUGIN_DB": None}
        full.update(env)
        e = Engine(env=full, prefix=prefix)
        self.addCleanup(e.kill)
        return e

    def export(self, folder, bits):
        e = self.engine()
        e.result("session.load", {"path": self.project}, timeout=300)
        e.result("render.exportStems", {"outDir": folder, "bitDepth": bits, "dither": False}, timeout=300)
        e.close()
        return folder_bytes(folder)


class StemFolder(StemEngines):
    """A test's own folder (self.dir), its state and journal folders, and the
    stems' folder (self.folder); sessions of `stems` sine tracks."""

    def make_folders(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")
        self.journals = os.path.join(self.state, "quenlar", "commits")
        self.folder = os.path.join(self.dir, "out")

    def write_session(self, name, frames, stems, lowest, step):
        """A project of `stems` tracks "Part <n>", each a sine of its own
        (lowest + step * n Hz) `frames` long; its path."""
        tracks = []
        for t in range(stems):
            wav = os.path.join(self.dir, "%s-t%d.wav" % (name, t))
            write_wav(wav, RATE, [sine(lowest + step * t, RATE, frames)], float32=True)
            tracks.append({"id": "track-%d" % t, "name": "Part %d" % t,
                           "clips": [audio_clip("clip-%d" % t, wav, 0, frames)]})
        path = os.path.join(self.dir, name)
        write_project(path, tracks, RATE)
        return path

    def place(self, files):
        """The stems' folder anew, holding just `files` (name: bytes)."""
        shutil.rmtree(self.folder, True)
        os.makedirs(self.folder)
        for name, data in files.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)

    def killed_among_renames(self, at, project=None):
        """An engine killed before rename `at` of a 24-bit export into the stems' folder."""
        e = self.engine(QUENLAR_TEST_MODE="1", QUENLAR_TEST_STOP_AT_RENAME=str(at))
        e.result("session.load", {"path": project or self.project}, timeout=300)
        e.send("render.exportStems", {"outDir": self.folder, "bitDepth": 24, "dither": False})
        wait_stopped(e.proc.pid)
        os.kill(e.proc.pid, signal.SIGKILL)
        e.kill()
