"""Imports into an asset cache folder that cannot take the decoded audio: a
200 KiB tmpfs the engine is given in a mount namespace of its own (skipped
where the test may not mount one). Ogg Vorbis, MP3 and FLAC files load as they
do with a roomy folder, whether their decoded audio is below the streaming
threshold (held in memory, the folder not written) or above it (the cache file
cannot be written: held in memory too); a project naming them opens with none
missing; and a render of the session is the roomy engine's, sample for sample."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import audio_clip, run, sine, write_project, write_wav  # noqa: E402
from quenlar_client import Engine, engine_path  # noqa: E402

RATE = 44100
CHILD_TIMEOUT = 120


def can_mount_private_tmpfs(directory):
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            'mount -t tmpfs -o size=200k,mode=0700 none "$0"', directory],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


class EngineOnSmallCacheFolder(Engine):
    """The engine with a 200 KiB tmpfs mounted at `cache` for it alone."""

    def __init__(self, cache, env):
        script = 'mount -t tmpfs -o size=200k,mode=0700 none "$0" && exec "$1"'
        super().__init__(env=env, argv=["unshare", "-m", "--propagation", "private", "sh", "-c", script, cache,
                                        engine_path()])
        self.started = self.read_message()
        self.hello()


class FullCacheFolderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-full-cache-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.small = os.path.join(self.dir, "small-cache")
        os.mkdir(self.small, 0o700)
        if os.geteuid() != 0 or not can_mount_private_tmpfs(self.small):
            self.skipTest("no tmpfs can be mounted in a private mount namespace here")

    def files(self):
        """{label: (path, frames)}: a 1.3 s Ogg and 60 s Ogg, MP3 and FLAC files (stereo)."""
        made = {}
        for label, seconds, encode in (
                ("short.ogg", 1.3, lambda s, d: run("sox", s, d)),
                ("long.ogg", 60, lambda s, d: run("sox", s, d)),
                ("long.mp3", 60, lambda s, d: run("lame", "--quiet", s, d)),
                ("long.flac", 60, lambda s, d: run("sox", s, d))):
            frames = int(RATE * seconds)
            source = os.path.join(self.dir, label + ".wav")
            write_wav(source, RATE, [sine(440, RATE, frames), sine(660, RATE, frames, 0.25)], float32=False)
            path = os.path.join(self.dir, label)
            encode(source, path)
            os.remove(source)
            made[label] = path
        return made

    def session(self, e, files):
        """Imports each file as a clip of a track of its own, then loads a project of the same
        clips: ([addClip results], [missingAsset of each loaded clip], warnings of the load)."""
        added = []
        for label, path in files.items():
            track = e.result("session.addTrack", {"name": label})["trackId"]
            added.append(e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0},
                                  timeout=CHILD_TIMEOUT))
        project = os.path.join(self.dir, "project.qnl")
        write_project(project, [{"id": "t%d" % n, "clips": [audio_clip("c%d" % n, path, 0, RATE)]}
                                for n, path in enumerate(files.values())], rate=RATE)
        loaded = e.result("session.load", {"path": project}, timeout=CHILD_TIMEOUT)
        missing = [c["missingAsset"] for t in loaded["tracks"] for c in t["clips"]]
        return added, missing, loaded.get("warnings", [])

    def render(self, e, name):
        out = os.path.join(self.dir, name)
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE}, timeout=CHILD_TIMEOUT)
        with open(out, "rb") as f:
            return f.read()

    def test_files_load_whatever_the_cache_folder_can_take(self):
        files = self.files()
        roomy = os.path.join(self.dir, "roomy-cache")
        with Engine(env={"QUENLAR_CACHE_DIR": roomy}) as e:
            expected, _, _ = self.session(e, files)
            reference = self.render(e, "roomy.wav")
            self.assertEqual(e.close(), 0)
        keys = ("assetLengthSamples", "assetChannels", "assetSampleRate")
        # Below the threshold (the default, 64 MiB) and above it (1 MiB: each 60 s file's
        # 21 MB of decoded audio is over it, the short file's 0.46 MB under).
        for threshold in (None, "1"):
            with self.subTest(threshold=threshold):
                env = {"QUENLAR_CACHE_DIR": self.small, "QUENLAR_STREAM_THRESHOLD_MB": threshold}
                with EngineOnSmallCacheFolder(self.small, env) as e:
                    added, missing, warnings = self.session(e, files)
                    self.assertEqual([{k: a[k] for k in keys} for a in added],
                                     [{k: a[k] for k in keys} for a in expected])
                    self.assertEqual((missing, warnings), ([False] * len(files), []))
                    self.assertEqual(self.render(e, "small.wav"), reference)
                    self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
