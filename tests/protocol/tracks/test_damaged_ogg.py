"""Ogg Vorbis files with one byte of the comment or setup header changed (the
page checksum made good again), through the real engine: many of them make
libvorbisfile die (a division by zero in its residue decoder) when decoded
unchecked. Each is refused with QNL-FILE-0002 or read, by
"session.probeAudioFiles" and "session.addClip", and the engine lives on; a
project holding them opens with the clips of the refused files missing."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import kills_unchecked_decode as fixture_kills, ogg_header_mutations, run, sine, write_wav  # noqa: E402
from quenlar_client import Engine, engine_path  # noqa: E402

UNREADABLE = "Unsupported or unreadable audio format: "
RATE = 22050
MUTATIONS = 30
# Each file's first probe or load decodes it in a child forked by the checker
# server (one program start per engine, then a fork per file): a bound for a
# request about every file, far beyond what it needs on a loaded machine.
ALL_FILES_TIMEOUT = 60


def kills_unchecked_decode(path):
    """Whether a full decode of the file, as the engine makes it, dies (the checker beside the engine)."""
    return fixture_kills(os.path.join(os.path.dirname(engine_path()), "quenlar-audio-check"), path)


class DamagedOggTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qnl-damaged-ogg-")
        source = os.path.join(cls.dir, "source.wav")
        write_wav(source, RATE, [sine(440, RATE, 8000), sine(660, RATE, 8000, 0.25)], float32=False)
        cls.sound = os.path.join(cls.dir, "sound.ogg")
        run("sox", source, cls.sound)
        with open(cls.sound, "rb") as f:
            data = f.read()
        cls.files = []
        for position, mutated in ogg_header_mutations(data, 59):
            if len(cls.files) == MUTATIONS:
                break
            path = os.path.join(cls.dir, "mutated-%02d-at-%d.ogg" % (len(cls.files), position))
            with open(path, "wb") as f:
                f.write(mutated)
            cls.files.append(path)
        cls.killers = {p for p in cls.files if kills_unchecked_decode(p)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_the_mutations_include_files_that_kill_an_unchecked_decode(self):
        # Without such files the other tests would prove nothing.
        self.assertGreater(len(self.killers), 0)
        self.assertFalse(kills_unchecked_decode(self.sound))

    def assert_alive(self, e):
        self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")

    def test_probe_and_add_clip_refuse_or_read_each_file(self):
        with Engine() as e:
            entries = e.result("session.probeAudioFiles", {"filePaths": self.files + [self.sound]},
                               timeout=ALL_FILES_TIMEOUT)["files"]
            self.assert_alive(e)
            self.assertEqual([x["filePath"] for x in entries], self.files + [self.sound])
            self.assertEqual(entries[-1]["channels"], 2)
            track = e.result("session.addTrack")["trackId"]
            for path, entry in zip(self.files, entries):
                with self.subTest(os.path.basename(path)):
                    params = {"trackId": track, "filePath": path, "timelineStartSample": 0}
                    if path in self.killers or "error" in entry:
                        self.assertEqual(entry.get("error"), UNREADABLE + path)
                        err = e.error("session.addClip", params)
                        self.assertEqual((err["code"], err["message"]), ("QNL-FILE-0002", UNREADABLE + path))
                    else:
                        self.assertGreater(entry["lengthSamples"], 0)
                        added = e.result("session.addClip", params)
                        self.assertEqual(added["assetChannels"], entry["channels"])
                    self.assert_alive(e)
            self.assertEqual(e.close(), 0)

    def test_a_project_holding_them_opens_with_the_refused_clips_missing(self):
        clips = [{"id": "c%d" % n, "kind": "audio", "filePath": path, "timelineStartSample": 0,
                  "sourceOffsetSamples": 0, "lengthSamples": 1000} for n, path in enumerate(self.files)]
        project = os.path.join(self.dir, "damaged.json")
        with open(project, "w") as f:
            json.dump({"schemaVersion": 24, "sampleRate": RATE,
                       "tracks": [{"id": "t1", "name": "T", "clips": clips}]}, f)
        # A fresh engine: nothing it knows of the files beforehand.
        with Engine() as e:
            loaded = e.result("session.load", {"path": project}, timeout=ALL_FILES_TIMEOUT)
            self.assert_alive(e)
            missing = {w["clipId"]: w for w in loaded["warnings"]}
            by_path = {c["filePath"]: c["id"] for c in clips}
            for path in self.killers:
                self.assertIn(by_path[path], missing)
            # Missing are exactly the clips of the files the probe refuses.
            entries = e.result("session.probeAudioFiles", {"filePaths": self.files})["files"]
            refused = {by_path[x["filePath"]] for x in entries if "error" in x}
            self.assertEqual(set(missing), refused)
            for path, clip_id in by_path.items():
                if clip_id in missing:
                    self.assertEqual(missing[clip_id]["code"], "QNL-FILE-0002")
                    self.assertIn(path, missing[clip_id]["message"])
            # Every clip is kept, its audio or not.
            (track,) = loaded["tracks"]
            self.assertEqual({c["id"] for c in track["clips"]}, set(by_path.values()))
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
