"""Every name the file system takes can be written, by every writer: file names
of 230 to 255 bytes for the writers given a file, folder names of that length
for the writers given a folder, and track names of 230 to 256 bytes for stems
(whose file names are cut to the 255-byte limit). Each write succeeds, the file
is under exactly its name, and nothing else (no temporary sibling) is left."""

import os
import shutil
import tempfile
import time
import unittest

from audio_fixtures import audio_clip, sine, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
FRAMES = 4000
NAME_MAX = 255
LAME = shutil.which("lame") is not None


def name_of(length, ending="", letter="n"):
    """A file name of exactly `length` bytes ending in `ending`."""
    body = length - len(ending.encode())
    if letter == "é":  # two bytes a character, one "n" when the count is odd
        return "é" * (body // 2) + "n" * (body % 2) + ending
    return letter * body + ending


def file_writers():
    """(name, method, params for the target path, ending, needs) of every writer of one named file."""
    return [
        ("save", "session.save", lambda t: {"path": t}, ".qnl", None),
        ("autosave", "session.setAutosave", lambda t: {"enabled": True, "path": t, "intervalMs": 250}, ".qnl",
         "autosave"),
        ("render", "render.offline", lambda t: {"outPath": t, "startSample": 0, "lengthSamples": FRAMES}, ".wav",
         None),
        ("export wav", "render.export", lambda t: {"outPath": t, "format": "wav"}, ".wav", None),
        ("export aiff", "render.export", lambda t: {"outPath": t, "format": "aiff"}, ".aif", None),
        ("export mp3", "render.export", lambda t: {"outPath": t, "format": "mp3"}, ".mp3", "lame"),
        ("midi", "session.exportMidi", lambda t: {"outPath": t}, ".mid", "notes"),
    ]


def folder_writers():
    """(name, method, params for the folder, needs) of every writer into a folder it is given."""
    return [
        ("freeze", "session.freezeTrack", lambda d: {"trackId": "a", "outDir": d}, None),
        ("consolidate", "session.consolidateRange",
         lambda d: {"trackId": "a", "startSample": 0, "endSample": FRAMES, "outDir": d}, None),
        ("reverse", "session.reverseClip", lambda d: {"clipId": "c1", "outDir": d}, None),
        ("stems", "render.exportStems", lambda d: {"outDir": d}, None),
    ]


class LongNamesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-long-names-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tone = os.path.join(self.dir, "tone.wav")
        write_wav(self.tone, RATE, [sine(441, RATE, FRAMES), sine(661, RATE, FRAMES)], float32=True)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache"), "QUENLAR_PLUGIN_DB": None,
                             "XDG_STATE_HOME": os.path.join(self.dir, "state")})
        self.addCleanup(self.e.close)

    def project(self, track_name="A"):
        path = os.path.join(self.dir, "song.qnl")
        write_project(path, [{"id": "a", "name": track_name, "clips": [audio_clip("c1", self.tone, 0, FRAMES)]},
                             {"id": "m", "name": "M"}], RATE)
        self.e.result("session.load", {"path": path})

    def out_folder(self):
        folder = os.path.join(self.dir, "out")
        shutil.rmtree(folder, True)
        os.makedirs(folder)
        return folder

    def test_files_named_up_to_the_limit(self):
        for length in (230, 237, 246, 250, 254, 255):
            for name, method, params, ending, needs in file_writers():
                for letter in ("n", "é"):
                    if needs == "lame" and not LAME:
                        continue
                    with self.subTest(writer=name, length=length, letter=letter):
                        self.project()
                        if needs == "notes":
                            self.e.result("session.addMidiClip", {
                                "trackId": "m", "timelineStartSample": 0, "lengthSamples": FRAMES,
                                "notes": [{"startSample": 0, "lengthSamples": 1000, "pitch": 60}]})
                        folder = self.out_folder()
                        file_name = name_of(length, ending, letter)
                        self.assertEqual(len(file_name.encode()), length)
                        target = os.path.join(folder, file_name)
                        self.e.result(method, params(target), timeout=120)
                        if needs == "autosave":
                            self.e.result("session.addTrack", {"name": "B"})
                            deadline = time.monotonic() + 10
                            while not os.path.exists(target) and time.monotonic() < deadline:
                                time.sleep(0.05)
                            self.e.result("session.setAutosave", {"enabled": False})
                        self.assertEqual(os.listdir(folder), [file_name])
                        self.assertGreater(os.path.getsize(target), 0)

    def test_folders_and_track_names_up_to_the_limit(self):
        for length in (230, 237, 248, 249, 252, 255, 256):
            for name, method, params, needs in folder_writers():
                if name != "stems" and length > NAME_MAX:
                    continue  # no folder can have that name
                with self.subTest(writer=name, length=length):
                    if name == "stems":
                        # The track's name is the long one; the stem's file name keeps what fits.
                        track_name = name_of(length, "", "t")
                        self.project(track_name)
                        folder = self.out_folder()
                        expected = ["01-" + track_name[:NAME_MAX - len("01-.wav")] + ".wav",
                                    "02-M.wav"]
                    else:
                        self.project()
                        folder = os.path.join(self.out_folder(), name_of(length, "", "d"))
                    result = self.e.result(method, params(folder), timeout=120)
                    found = sorted(os.listdir(folder))
                    if name == "stems":
                        self.assertEqual(found, expected)
                        self.assertEqual([os.path.basename(s["outPath"]) for s in result["stems"]], expected)
                    else:
                        self.assertEqual(len(found), 1, found)
                        self.assertNotIn(".tmp-", found[0])
                    for entry in found:
                        self.assertGreater(os.path.getsize(os.path.join(folder, entry)), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
