"""Project files through the protocol: "session.save" and "session.load" with
the exact file text, missing media, refusals, the serials a load uses up, the
autosave, and a kill -9 in the middle of a long series of saves."""

import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tracks"))

from audio_fixtures import sine, write_wav  # noqa: E402
from quenlar_client import Engine, address_space_limit  # noqa: E402

TOP_LEVEL_KEYS = {"schemaVersion", "projectId", "name", "bpm", "sigNumerator", "sigDenominator", "frameRate",
                  "videoPath", "videoStartSample", "startTimecodeFrame", "tempoMap", "sampleRate", "genre", "mood",
                  "tags", "notes", "transport", "tracks", "buses", "automationLanes", "masterGain", "markers",
                  "masterInserts", "outputPaths", "inputPaths"}


def file_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def expected_text(doc):
    """The file form by definition: sorted keys, two-space indent, raw non-ASCII, CR LF, trailing break."""
    return json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False).replace("\n", "\r\n") + "\r\n"


def without_run_values(state):
    state = json.loads(json.dumps(state))
    for key in ("revision", "warnings", "loadedFrom"):
        state.pop(key, None)
    state["metadata"].pop("dirty", None)
    return state


def serial(identifier):
    return int(identifier.rsplit("-", 1)[1])


class ProjectFilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-project-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = os.path.join(self.dir, "tone.wav")
        write_wav(self.wav, 44100, [sine(440, 44100, 1000)], float32=False)
        self.e = self.engine()

    def engine(self):
        e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(e.close)
        return e

    def path(self, name):
        return os.path.join(self.dir, name)

    def build_session(self, e, wav):
        vox = e.result("session.addTrack", {"name": "Vöcals ♪", "gain": 0.8, "channels": 1})["trackId"]
        e.result("session.addClip", {"trackId": vox, "filePath": wav, "timelineStartSample": 100})
        e.result("session.addTrack", {"name": "Keys", "instrument": "synth", "midiClip": {
            "timelineStartSample": 0, "lengthSamples": 4410,
            "notes": [{"startSample": 0, "lengthSamples": 100, "pitch": 60, "velocity": 90},
                      {"startSample": 200, "lengthSamples": 100, "pitch": 64}]}})
        return vox

    def test_round_trip_with_exact_file_text(self):
        self.build_session(self.e, self.wav)
        before = self.e.result("session.getState")
        self.assertTrue(before["metadata"]["dirty"])
        rev = self.e.result("session.getRevision")["revision"]

        target = self.path("songs/first.qnl")   # the folder does not exist yet
        saved = self.e.result("session.save", {"path": target, "name": "Grüße"})
        self.assertEqual(saved, {"path": target, "schemaVersion": 24, "projectId": before["metadata"]["projectId"],
                                 "name": "Grüße"})
        self.assertEqual(self.e.result("session.getRevision")["revision"], rev + 1)
        self.assertFalse(self.e.result("session.getState")["metadata"]["dirty"])
        before["metadata"]["name"] = "Grüße"

        text = file_text(target)
        doc = json.loads(text)
        self.assertEqual(text, expected_text(doc))
        self.assertNotIn("\\u", text)                       # non-ASCII written as it is
        self.assertEqual(text.count("\n"), text.count("\r\n"))
        self.assertEqual(set(doc), TOP_LEVEL_KEYS)
        self.assertEqual(doc["tracks"][0]["gain"], 0.800000011920929)   # 0.8f widened to double
        self.assertEqual(doc["transport"], {"positionSamples": 0,
                                            "loop": {"enabled": False, "startSample": 0, "endSample": 0}})
        self.assertEqual(os.listdir(self.path("songs")), ["first.qnl"])

        # Saving twice leaves one file and no temporary sibling.
        self.e.result("session.save", {"path": target})
        self.assertEqual(os.listdir(self.path("songs")), ["first.qnl"])

        self.e.result("session.clear")
        loaded = self.e.result("session.load", {"path": target})
        self.assertEqual(loaded["warnings"], [])
        self.assertEqual(loaded["loadedFrom"], target)
        self.assertFalse(loaded["metadata"]["dirty"])
        self.assertEqual(without_run_values(loaded), without_run_values(before))
        self.assertEqual(self.e.result("edit.getHistory"), {"undo": [], "redo": []})

        # Saved again, the document is the same text.
        self.e.result("session.save", {"path": self.path("second.qnl")})
        self.assertEqual(file_text(self.path("second.qnl")), text)

    def test_missing_media_is_kept_and_written_back_unchanged(self):
        media = self.path("media.wav")
        shutil.copy(self.wav, media)
        vox = self.build_session(self.e, media)
        first = self.path("with-media.qnl")
        self.e.result("session.save", {"path": first})
        clip_id = self.e.result("session.getState")["tracks"][0]["clips"][0]["id"]
        os.remove(media)

        fresh = self.engine()   # an engine whose asset cache never saw the file
        loaded = fresh.result("session.load", {"path": first})
        self.assertEqual(loaded["warnings"], [{"code": "QNL-FILE-0001", "message": "Audio file not found: " + media,
                                               "clipId": clip_id}])
        (clip,) = loaded["tracks"][0]["clips"]
        self.assertEqual((clip["id"], clip["missingAsset"], clip["filePath"]), (clip_id, True, media))
        self.assertEqual(loaded["tracks"][0]["id"], vox)
        again = self.path("again.qnl")
        fresh.result("session.save", {"path": again})
        self.assertEqual(file_text(again), file_text(first))

    def test_refusals_and_save_errors(self):
        self.build_session(self.e, self.wav)
        before = self.e.result("session.getState")
        with open(self.path("newer.qnl"), "w") as f:
            f.write('{"schemaVersion": 25, "tracks": []}')
        with open(self.path("text.qnl"), "w") as f:
            f.write("not a project")
        os.mkfifo(self.path("pipe-in.qnl"))
        corrupt = "Project file is corrupt or not a Quenlar project: "
        cases = [
            # A FIFO or a device is there but holds no project, as an audio reader finds;
            # nothing at the path, or a folder, is not found.
            ("session.load", {"path": self.path("pipe-in.qnl")}, "QNL-SESSION-0003", corrupt + self.path("pipe-in.qnl")),
            ("session.load", {"path": "/dev/null"}, "QNL-SESSION-0003", corrupt + "/dev/null"),
            ("session.load", {"path": self.dir}, "QNL-FILE-0001", "Project file not found: " + self.dir),
            ("session.load", {}, "QNL-BRIDGE-0004", "sessionLoad requires path: string."),
            ("session.load", {"path": self.path("none.qnl")}, "QNL-FILE-0001",
             "Project file not found: " + self.path("none.qnl")),
            ("session.load", {"path": self.path("newer.qnl")}, "QNL-SESSION-0002",
             "Project was saved by a newer Quenlar (schema v25 > v24)."),
            ("session.load", {"path": self.path("text.qnl")}, "QNL-SESSION-0003",
             "Project file is corrupt or not a Quenlar project: " + self.path("text.qnl")),
            ("session.save", {"path": 3}, "QNL-BRIDGE-0004", "sessionSave requires path: string."),
            ("session.save", {"path": self.path("text.qnl/x.qnl")}, "QNL-FILE-0003",
             "Cannot write project file: " + self.path("text.qnl/x.qnl")),
            ("session.save", {"path": self.dir}, "QNL-FILE-0003", "Cannot write project file: " + self.dir),
        ]
        rev = self.e.result("session.getRevision")["revision"]
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.e.error(method, params), {"code": code, "message": message, "recoverable": True})
        self.assertEqual(self.e.result("session.getRevision")["revision"], rev)
        after = self.e.result("session.getState")
        self.assertEqual(after, before)
        self.assertTrue(after["metadata"]["dirty"])
        self.assertFalse([n for n in os.listdir(self.dir) if ".tmp-" in n])

    def test_a_load_uses_up_serials_in_reading_order(self):
        # proj, marker, bus, bus insert, automation lane, track, track insert, clip, cc, note,
        # and the inactive take lane's clip: eleven fresh ids drawn though every element has its own.
        doc = {"schemaVersion": 24,
               "markers": [{"id": "m"}],
               "buses": [{"id": "b", "inserts": [{"id": "i1", "type": "gain"}, {"id": "no-type"}]}],
               "automationLanes": [{"id": "l", "ownerId": "b"}, {"id": "no-owner"}],
               "tracks": [{"id": "t", "inserts": [{"id": "i2", "type": "gain"}],
                           "clips": [{"id": "c", "kind": "midi", "ccs": [{"id": "cc"}], "notes": [{"id": "n"}]}],
                           "activeTakeLaneId": "t:lane:1",
                           "takeLanes": [{"id": "t:lane:1"}, {"id": "t:lane:2", "clips": [{"id": "p", "kind": "midi"}]}]},
                          {"name": "no id"}]}
        with open(self.path("serials.qnl"), "w") as f:
            json.dump(doc, f)
        # A fresh engine has used serial 1 for its project id.
        loaded = self.e.result("session.load", {"path": self.path("serials.qnl")})
        self.assertEqual(loaded["metadata"]["projectId"][:5], "proj-")
        new_track = self.e.result("session.addTrack")["trackId"]
        self.assertEqual(serial(new_track), 1 + 11 + 1)

    def test_autosave_writes_after_a_change_only_and_replaces_atomically(self):
        target = self.path("auto/auto.qnl")
        self.assertEqual(self.e.error("session.setAutosave", {"enabled": True}),
                         {"code": "QNL-BRIDGE-0004", "message": "Autosave requires a path before enabling.",
                          "recoverable": True})
        self.assertEqual(self.e.error("session.setAutosave", {"enabled": "yes"})["message"],
                         "sessionSetAutosave requires enabled: boolean.")
        rev = self.e.result("session.getRevision")["revision"]
        self.assertEqual(self.e.result("session.setAutosave", {"enabled": True, "path": target, "intervalMs": 100}),
                         {"enabled": True, "path": target, "intervalMs": 250})
        self.assertEqual(self.e.result("session.getRevision")["revision"], rev)

        # Clean session: nothing is written.
        time.sleep(1.2)
        self.assertFalse(os.path.exists(target))

        self.e.result("session.addTrack", {"name": "one"})
        # Due within the interval plus one 500 ms tick; the wait allows for a loaded machine.
        self.assertTrue(self.wait_for(lambda: os.path.exists(target), 10.0))
        first = os.stat(target)
        self.assertEqual([t["name"] for t in json.loads(file_text(target))["tracks"]], ["one"])
        self.assertTrue(self.e.result("session.getState")["metadata"]["dirty"])

        time.sleep(1.5)   # several ticks without a change
        self.assertEqual(os.stat(target).st_mtime_ns, first.st_mtime_ns)
        self.assertEqual(os.stat(target).st_ino, first.st_ino)

        self.e.result("session.addTrack", {"name": "two"})
        self.assertTrue(self.wait_for(lambda: os.stat(target).st_ino != first.st_ino, 10.0))
        self.assertEqual([t["name"] for t in json.loads(file_text(target))["tracks"]], ["one", "two"])
        self.assertEqual(os.listdir(self.path("auto")), ["auto.qnl"])

        # A path that fails only when written (its folder is a file): the first failed pass
        # says so, with a log line and an event; the next passes try again without repeating it.
        with open(self.path("blocker"), "w") as f:
            f.write("x")
        blocked = self.path("blocker/auto.qnl")
        self.e.result("session.setAutosave", {"enabled": True, "path": blocked})
        self.e.result("session.addTrack")
        failure = {"path": blocked, "code": "QNL-FILE-0003", "message": "Cannot write project file: " + blocked}
        self.assertEqual(self.e.wait_event("session.autosaveFailed", 10)["data"], failure)
        time.sleep(1.5)
        self.assertEqual(self.e.result("engine.ping", {"nonce": "n"})["nonce"], "n")
        self.assertEqual([m for m in self.e.events if m.get("event") == "session.autosaveFailed"], [])
        logged = [json.loads(line) for line in self.e.stderr_lines() if "autosave" in line]
        self.assertEqual(logged, [{"component": "engine.main", "level": "warning",
                                   "msg": "autosave failed: Cannot write project file: " + blocked}])
        self.assertFalse([n for n in os.listdir(self.dir) if ".tmp-" in n])
        self.assertEqual(self.e.result("session.setAutosave", {"enabled": False}),
                         {"enabled": False, "path": self.path("blocker/auto.qnl"), "intervalMs": 250})

    def test_autosave_settings_no_pass_could_write_are_refused_and_change_nothing(self):
        good = self.path("auto.qnl")
        self.assertEqual(self.e.result("session.setAutosave", {"enabled": True, "path": good, "intervalMs": 300}),
                         {"enabled": True, "path": good, "intervalMs": 300})
        os.mkfifo(self.path("fifo"))
        os.mkdir(self.path("folder"))
        os.symlink("fifo", self.path("to-fifo"))
        bad = [self.path("nul\0cut.qnl"), self.path("fifo"), "/dev/null", self.path("folder"), self.path("to-fifo")]
        cases = [({"enabled": True, "path": ""}, "QNL-BRIDGE-0004", "Autosave requires a path before enabling.")]
        cases += [({"enabled": True, "path": p, "intervalMs": 5000}, "QNL-FILE-0003", "Cannot write project file: " + p)
                  for p in bad]
        for params, code, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.e.error("session.setAutosave", params),
                                 {"code": code, "message": message, "recoverable": True})
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n not in ("cache", "tone.wav")),
                         ["fifo", "folder", "to-fifo"])
        self.assertTrue(stat.S_ISFIFO(os.stat(self.path("fifo")).st_mode))
        # Still on, with its path and interval: a change is written where it was set to go.
        self.e.result("session.addTrack", {"name": "kept"})
        self.assertTrue(self.wait_for(lambda: os.path.exists(good), 10.0))
        self.assertEqual([t["name"] for t in json.loads(file_text(good))["tracks"]], ["kept"])
        self.assertEqual(self.e.result("session.setAutosave", {"enabled": True}),
                         {"enabled": True, "path": good, "intervalMs": 300})
        self.assertEqual([m for m in self.e.events if m.get("event") == "session.autosaveFailed"], [])

    def test_autosave_can_be_turned_off_whatever_its_path_has_become_and_resumes_when_usable(self):
        target = self.path("became/auto.qnl")
        os.mkdir(self.path("became"))
        os.mkfifo(self.path("fifo"))
        self.e.result("session.setAutosave", {"enabled": True, "path": target, "intervalMs": 250})
        self.e.result("session.addTrack", {"name": "first"})
        self.assertTrue(self.wait_for(lambda: os.path.exists(target), 10.0))

        # The path turns into something no pass can write: a folder at the file, then a FIFO
        # and a device given with the call that turns autosave off. Each turning off succeeds,
        # keeps the path given (or the one set) and leaves autosave off.
        os.remove(target)
        os.mkdir(target)
        cases = [({"enabled": False}, target, 250),
                 ({"enabled": False, "path": self.path("fifo")}, self.path("fifo"), 250),
                 ({"enabled": False, "path": "/dev/null", "intervalMs": 400}, "/dev/null", 400),
                 ({"enabled": False, "path": target}, target, 400)]
        for params, path, interval in cases:
            with self.subTest(params=params):
                self.assertEqual(self.e.result("session.setAutosave", params),
                                 {"enabled": False, "path": path, "intervalMs": interval})
        # Off: no pass tries the folder, so no failure is reported however long it stays.
        self.e.result("session.addTrack", {"name": "second"})
        time.sleep(1.5)
        self.assertEqual([m for m in self.e.events if m.get("event") == "session.autosaveFailed"], [])
        self.assertTrue(stat.S_ISDIR(os.stat(target).st_mode))
        # Turning it on with the unusable path stays refused, and it stays off.
        self.assertEqual(self.e.error("session.setAutosave", {"enabled": True})["code"], "QNL-FILE-0003")
        self.assertEqual(self.e.result("session.setAutosave", {"enabled": False})["enabled"], False)

        # On while the path is usable, then the path breaks: the passes fail (reported once)
        # and the next pass after the path is usable again writes the session.
        os.rmdir(target)
        self.assertEqual(self.e.result("session.setAutosave", {"enabled": True, "intervalMs": 250}),
                         {"enabled": True, "path": target, "intervalMs": 250})
        self.assertTrue(self.wait_for(lambda: os.path.isfile(target), 10.0))
        os.remove(target)
        os.mkdir(target)
        self.e.result("session.addTrack", {"name": "third"})
        self.assertEqual(self.e.wait_event("session.autosaveFailed", 10)["data"]["code"], "QNL-FILE-0003")
        os.rmdir(target)
        self.assertTrue(self.wait_for(lambda: os.path.isfile(target), 10.0))
        self.assertEqual([t["name"] for t in json.loads(file_text(target))["tracks"]], ["first", "second", "third"])

    @staticmethod
    def wait_for(condition, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return condition()

    def test_kill_during_a_series_of_saves_leaves_a_whole_document(self):
        e = self.e
        notes = [{"startSample": i * 10, "lengthSamples": 5, "pitch": 60 + i % 12} for i in range(2000)]
        for _ in range(20):
            e.result("session.addTrack", {"midiClip": {"timelineStartSample": 0, "lengthSamples": 10, "notes": notes}})
        target = self.path("busy.qnl")
        e.result("session.save", {"path": target, "name": "v0"})
        names = {"v0"}
        rng = random.Random(5)
        for round_ in range(4):
            victim = self.engine() if round_ else e
            if round_:
                victim.result("session.load", {"path": target})
            # Many saves written without waiting for their answers, then a kill at a random moment.
            for i in range(60):
                name = "r%d-%d" % (round_, i)
                names.add(name)
                victim.send("session.save", {"path": target, "name": name})
            time.sleep(rng.uniform(0.05, 0.6))
            victim.proc.send_signal(signal.SIGKILL)
            victim.proc.wait(10)
            text = file_text(target)
            doc = json.loads(text)      # a partial file would not parse
            self.assertEqual(text, expected_text(doc))
            self.assertIn(doc["name"], names)
            self.assertEqual(len(doc["tracks"]), 20)
            # The file is written unnamed until its rename, so a kill leaves no sibling.
            self.assertEqual([n for n in os.listdir(self.dir) if ".tmp-" in n], [])


class SaveTargetsAndLimits(unittest.TestCase):
    """Only a regular file is ever replaced, a refusal changes nothing, and a load
    refuses a huge file before reading it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-targets-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}, preexec_fn=address_space_limit(1 << 30))
        self.addCleanup(self.e.close)
        self.e.result("session.addTrack", {"name": "One"})
        self.e.result("session.save", {"path": self.path("saved.qnl"), "name": "Before"})
        self.e.result("session.addTrack", {"name": "Two"})

    def path(self, name):
        return os.path.join(self.dir, name)

    def listing(self):
        return sorted(n for n in os.listdir(self.dir) if n != "cache")

    def test_targets_that_are_not_regular_files_are_refused_and_kept(self):
        os.mkfifo(self.path("fifo"))
        os.symlink("/dev/null", self.path("to-null"))
        os.mkdir(self.path("folder"))
        cases = [
            (self.path("fifo"), lambda st: stat.S_ISFIFO(st.st_mode)),
            (self.path("to-null"), lambda st: stat.S_ISLNK(st.st_mode)),
            (self.path("folder"), lambda st: stat.S_ISDIR(st.st_mode)),
            (self.path("nul\0cut.qnl"), None),
        ]
        state = self.e.result("session.getState")
        revision = self.e.result("session.getRevision")["revision"]
        for target, still in cases:
            with self.subTest(target=target):
                self.assertEqual(self.e.error("session.save", {"path": target, "name": "Renamed"}),
                                 {"code": "QNL-FILE-0003", "message": "Cannot write project file: " + target,
                                  "recoverable": True})
                if still:
                    self.assertTrue(still(os.lstat(target)))
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertFalse(os.path.exists(self.path("nul")))
        # A refused save changes nothing: not the name, not the dirty flag, not the revision.
        self.assertEqual(self.e.result("session.getState"), state)
        self.assertEqual(state["metadata"]["name"], "Before")
        self.assertEqual(self.e.result("session.getRevision")["revision"], revision)
        self.assertEqual(self.listing(), ["fifo", "folder", "saved.qnl", "to-null"])

    def test_a_read_only_file_is_replaced_as_every_writer_replaces_it(self):
        # The folder decides whether a file may be replaced, for a save as for an export;
        # the new file keeps the old one's permissions.
        target = self.path("readonly.qnl")
        with open(target, "w") as f:
            f.write("old text")
        os.chmod(target, 0o444)
        self.e.result("session.addTrack", {"name": "Two"})
        self.assertTrue(self.e.result("session.getState")["metadata"]["dirty"])
        saved = self.e.result("session.save", {"path": target, "name": "Replaced"})
        self.assertEqual(saved["path"], target)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o444)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["name"], "Replaced")
        self.assertFalse(self.e.result("session.getState")["metadata"]["dirty"])
        self.assertEqual([n for n in self.listing() if ".tmp-" in n], [])

    def test_a_symlink_is_written_through_and_the_permissions_are_kept(self):
        os.mkdir(self.path("real"))
        os.chmod(self.path("saved.qnl"), 0o600)
        os.symlink(self.path("saved.qnl"), self.path("real/link.qnl"))
        os.symlink("real/link.qnl", self.path("chain.qnl"))
        os.symlink(self.path("real/new.qnl"), self.path("dangling.qnl"))
        self.e.result("session.save", {"path": self.path("chain.qnl"), "name": "Through"})
        self.e.result("session.save", {"path": self.path("dangling.qnl")})
        for link in ("real/link.qnl", "chain.qnl", "dangling.qnl"):
            self.assertTrue(os.path.islink(self.path(link)), link)
        with open(self.path("saved.qnl"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual((doc["name"], len(doc["tracks"])), ("Through", 2))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("saved.qnl")).st_mode), 0o600)
        self.assertTrue(os.path.isfile(self.path("real/new.qnl")))

    def test_stale_temporary_siblings_are_removed_by_the_next_save(self):
        # A sibling an engine named carries its process id in the high 32 bits
        # of its number: one whose process is gone goes; the rest are a live
        # writer's or the user's own, however old.
        ended = subprocess.Popen(["true"])
        ended.wait()
        gone = (ended.pid << 32) | 7
        stale = [self.path("saved.qnl.tmp-%d" % gone), self.path("saved.qnl.tmp-%d.wav" % gone)]
        fresh = self.path("saved.qnl.tmp-%d" % ((os.getpid() << 32) | 7))  # a live process's
        unrelated = [self.path("saved.qnl.tmp-x1"), self.path("other.qnl.tmp-5"), self.path("saved.qnl.tmp-123"),
                     self.path("saved.qnl.tmp--9")]
        for name in stale + [fresh] + unrelated:
            with open(name, "w") as f:
                f.write("partial")
        old = time.time() - 3600
        for name in stale + [fresh] + unrelated:
            os.utime(name, (old, old))
        self.e.result("session.save", {"path": self.path("saved.qnl")})
        self.assertEqual(self.listing(), sorted(["saved.qnl"] + [os.path.basename(n) for n in [fresh] + unrelated]))

    def test_what_a_save_writes_a_load_reads_back(self):
        """Parameter values are read as they stand up to 8 levels deep; deeper
        ones (a file of 400 levels of a few hundred values each, which written
        back indented would pass the load's size limit) read as an empty object
        and the load says so. What a save then writes loads back the same."""
        def nested(depth, width):
            value = [0.5] * width
            for _ in range(depth - 1):
                value = [1] * width + [value]
            return value

        doc = {"schemaVersion": 1, "name": "Deep", "sampleRate": 44100,
               "tracks": [{"id": "track-deep", "name": "Deep", "instrument": "synth",
                           "instrumentParams": {"cutoff": nested(400, 200)},
                           "inserts": [{"id": "insert-kept", "type": "gain", "params": {"gain": nested(7, 3)}}]}]}
        source = self.path("deep.qnl")
        with open(source, "w") as f:
            json.dump(doc, f, separators=(",", ":"))
        loaded = self.e.result("session.load", {"path": source}, timeout=120)
        self.assertEqual(loaded["warnings"], [
            {"code": "QNL-SESSION-0006", "trackId": "track-deep",
             "message": "Parameter values nested deeper than 8 levels were not read."}])
        kept = loaded["tracks"][0]["inserts"][0]["params"]
        self.assertEqual(kept, {"gain": nested(7, 3)})

        saved = self.path("saved.qnl")
        self.e.result("session.save", {"path": saved})
        self.assertLess(os.path.getsize(saved), os.path.getsize(source))
        with open(saved, "rb") as f:
            written = json.loads(f.read())
        self.assertEqual(written["tracks"][0]["instrumentParams"], {})
        self.assertEqual(written["tracks"][0]["inserts"][0]["params"], {"gain": nested(7, 3)})
        again = self.e.result("session.load", {"path": saved})
        self.assertEqual(again["warnings"], [])
        self.assertEqual(without_run_values(again), without_run_values(loaded))

    def test_a_file_over_the_size_limit_is_refused_before_it_is_read(self):
        state = self.e.result("session.getState")
        huge = self.path("huge.qnl")
        with open(huge, "wb") as f:             # sparse: no disk space, but 1 GiB to read
            f.write(b'{"schemaVersion":24,"tracks":[],"pad":"')
            f.truncate(1 << 30)
        just_over = self.path("over.qnl")
        with open(just_over, "wb") as f:
            f.truncate(256 * 1024 * 1024 + 1)
        for target in (huge, just_over):
            with self.subTest(target=target):
                self.assertEqual(self.e.error("session.load", {"path": target}),
                                 {"code": "QNL-SESSION-0003",
                                  "message": "Project file is larger than the 256 MiB limit: " + target,
                                  "recoverable": True})
        self.assertEqual(self.e.error("session.load", {"path": self.path("fifo-less")})["code"], "QNL-FILE-0001")
        os.mkfifo(self.path("pipe.qnl"))
        self.assertEqual(self.e.error("session.load", {"path": self.path("pipe.qnl")})["code"], "QNL-SESSION-0003")
        self.assertEqual(self.e.result("session.getState"), state)


if __name__ == "__main__":
    unittest.main()
