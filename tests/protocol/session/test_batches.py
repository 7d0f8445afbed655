"""Atomic batches through the protocol: every validation message, aliases that
bind new ids, a failing operation that rolls everything back (the saved
document byte-identical to before), one undo for a whole batch, transient batches."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tracks"))

from audio_fixtures import sine, write_wav  # noqa: E402
from quenlar_client import Engine  # noqa: E402


def bad(message):
    return {"code": "QNL-BRIDGE-0004", "message": message, "recoverable": True}


class BatchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-batch-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = os.path.join(self.dir, "tone.wav")
        write_wav(self.wav, 44100, [sine(440, 44100, 500)], float32=False)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)

    def saved_text(self, name):
        path = os.path.join(self.dir, name)
        self.e.result("session.save", {"path": path})
        with open(path, "rb") as f:
            return f.read()

    def history(self):
        return self.e.result("edit.getHistory")

    def test_validation_refuses_before_anything_changes(self):
        track = self.e.result("session.addTrack")["trackId"]
        before = self.e.result("session.getState")
        add = {"method": "session.addTrack"}
        cases = [
            ({}, "applyBatch requires a non-empty 'ops' array."),
            ({"ops": []}, "applyBatch requires a non-empty 'ops' array."),
            ({"ops": {"method": "session.addTrack"}}, "applyBatch requires a non-empty 'ops' array."),
            ({"ops": [add, "session.addTrack"]}, "applyBatch op 1 must be { method, params }."),
            ({"ops": [{"params": {}}]}, "applyBatch op 0 must be { method, params }."),
            ({"ops": [{"method": 5}]}, "applyBatch op 0 must be { method, params }."),
        ]
        for method in ("session.applyBatch", "session.getState", "transport.play", "session.getInsertState",
                       "session.getClipNotes", "edit.undo"):
            cases.append(({"ops": [add, {"method": method}]},
                          "applyBatch op 1 is not a batchable mutation: %s." % method))
        cases += [
            ({"ops": [{"method": "session.addTrack", "as": ""}]}, "applyBatch op 0: 'as' must be a non-empty string."),
            ({"ops": [{"method": "session.addTrack", "as": 7}]}, "applyBatch op 0: 'as' must be a non-empty string."),
            ({"ops": [{"method": "session.removeTrack", "as": "x", "params": {"trackId": track}}]},
             "applyBatch op 0 (session.removeTrack) creates nothing, so it cannot bind 'as'."),
            ({"ops": [{"method": "session.addTrack", "as": "t"}, {"method": "session.addBus", "as": "t"}]},
             'applyBatch op 1: \'as\' "t" is bound twice in this batch.'),
        ]
        for params, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.e.error("session.applyBatch", params), bad(message))
        self.assertEqual(self.e.result("session.getState"), before)   # not even the revision moved
        self.assertEqual(self.history()["undo"], ["Add track"])

    def test_aliases_bind_new_ids(self):
        res = self.e.result("session.applyBatch", {"label": "Drums", "ops": [
            {"method": "session.addTrack", "as": "kick", "params": {"name": "Kick"}},
            {"method": "session.addClip", "as": "c", "params": {"trackId": "kick", "filePath": self.wav,
                                                                "timelineStartSample": 0}},
            {"method": "session.addTrack", "params": {"name": "kick"}},      # a whole string: replaced
            {"method": "session.addTrack", "params": {"name": "kick drum"}},  # inside a longer one: kept
        ]})
        kick = res["bound"]["kick"]
        self.assertEqual(res["batch"], 4)
        self.assertEqual(set(res["bound"]), {"kick", "c"})
        tracks = res["tracks"]
        self.assertEqual([t["name"] for t in tracks], ["Kick", kick, "kick drum"])
        self.assertEqual(tracks[0]["id"], kick)
        self.assertEqual([c["id"] for c in tracks[0]["clips"]], [res["bound"]["c"]])
        self.assertEqual(self.history(), {"undo": ["Drums"], "redo": []})
        self.assertTrue(res["metadata"]["dirty"])

        # One undo takes the whole batch away.
        undone = self.e.result("edit.undo")
        self.assertEqual(undone["undone"], "Drums")
        self.assertEqual(undone["tracks"], [])
        self.assertEqual(self.e.result("session.applyBatch", {"ops": [{"method": "session.addTrack"}]})["bound"], {})
        self.assertEqual(self.history(), {"undo": ["Apply AI changes"], "redo": []})

    def test_failures_roll_everything_back(self):
        self.e.result("session.addTrack", {"name": "first"})
        self.e.result("session.addTrack", {"name": "second"})
        self.e.result("edit.undo")
        before_text = self.saved_text("before.qnl")
        before = self.e.result("session.getState")
        rev = before["revision"]

        failing = [
            ([{"method": "session.addTrack", "as": "t"},
              {"method": "session.addClip", "params": {"trackId": "t", "filePath": os.path.join(self.dir, "no.wav"),
                                                       "timelineStartSample": 0}}],
             "QNL-FILE-0001",
             "applyBatch op 1 (session.addClip) failed: Audio file not found: " + os.path.join(self.dir, "no.wav")),
            ([{"method": "session.addTrack"}, {"method": "session.addTrack"},
              {"method": "session.addClip", "params": {"trackId": "nope", "filePath": self.wav,
                                                       "timelineStartSample": 0}}],
             "QNL-SESSION-0001", "applyBatch op 2 (session.addClip) failed: Unknown track: nope"),
            ([{"method": "session.addTrack", "params": {"name": "later"}},
              {"method": "session.addTrack", "as": "later"}],
             "QNL-BRIDGE-0004", 'applyBatch op 0 (session.addTrack) names "later" before the op that creates it has run.'),
            ([{"method": "session.addTrack", "as": "self", "params": {"name": "self"}}],
             "QNL-BRIDGE-0004", 'applyBatch op 0 (session.addTrack) names "self" before the op that creates it has run.'),
            ([{"method": "session.addTrack", "params": {"name": 5}}],
             "QNL-BRIDGE-0004", "applyBatch op 0 (session.addTrack) failed: name must be a string."),
        ]
        for transient in (False, True):
            for ops, code, message in failing:
                with self.subTest(ops=ops, transient=transient):
                    err = self.e.error("session.applyBatch", {"ops": ops, "transient": transient})
                    self.assertEqual(err, {"code": code, "message": message, "recoverable": True})
                    self.assertEqual(self.history(), {"undo": ["Add track"], "redo": ["Add track"]})
                    state = self.e.result("session.getState")
                    self.assertEqual(state["revision"], rev)   # no trace, the revision included
                    self.assertEqual(state, before)   # saved before, so still not dirty
                    self.assertEqual(self.saved_text("after.qnl"), before_text)
                    before = self.e.result("session.getState")
                    rev = before["revision"]

        # The last step before the batches is still the one undo takes away.
        self.assertEqual(self.e.result("edit.undo")["undone"], "Add track")
        self.assertEqual(self.e.result("session.getState")["tracks"], [])

    def test_rollback_keeps_what_the_document_does_not_hold(self):
        # Arming, input channels and automation modes live only in the running
        # session; a refused batch must leave them, and the saved state, alone.
        a = self.e.result("session.addTrack", {"name": "a"})["trackId"]
        b = self.e.result("session.addTrack", {"name": "b"})["trackId"]
        self.e.result("session.setTrackArmed", {"trackId": a, "armed": True, "inputChannel": 3})
        self.e.result("session.setTrackArmed", {"trackId": b, "armed": True, "inputChannel": 5})
        self.e.result("transport.setAutomationMode", {"ownerId": a, "mode": "write"})
        self.e.result("transport.setAutomationMode", {"ownerId": b, "mode": "off"})
        self.saved_text("armed.qnl")
        before = self.e.result("session.getState")
        modes = self.e.result("transport.getState")["automationModes"]
        self.assertEqual(modes, {a: "write", b: "off"})
        self.assertFalse(before["metadata"]["dirty"])
        self.assertEqual([(t["armed"], t["inputChannel"]) for t in before["tracks"]], [(True, 3), (True, 5)])

        for transient in (False, True):
            with self.subTest(transient=transient):
                err = self.e.error("session.applyBatch", {"transient": transient, "ops": [
                    {"method": "session.setTrackArmed", "params": {"trackId": a, "armed": False, "inputChannel": 9}},
                    {"method": "session.setTrackArmed", "params": {"trackId": b, "armed": False}},
                    {"method": "session.addTrack", "params": {"name": "c"}},
                    {"method": "session.setTrackArmed", "params": {"trackId": "nope", "armed": True}}]})
                self.assertEqual(err["code"], "QNL-SESSION-0001")
                state = self.e.result("session.getState")
                self.assertEqual(state, before)   # the revision included
                self.assertEqual(self.e.result("transport.getState")["automationModes"], modes)

    def test_transient_batch_leaves_no_step(self):
        res = self.e.result("session.applyBatch", {"transient": True, "label": "Preview",
                                                   "ops": [{"method": "session.addTrack", "as": "t"}]})
        self.assertEqual(len(res["tracks"]), 1)
        self.assertEqual(self.history(), {"undo": [], "redo": []})

    def test_full_history_survives_a_failed_batch(self):
        self.e.result("session.clear")
        for _ in range(99):
            self.e.result("session.addTrack")
        full = self.history()
        self.assertEqual(len(full["undo"]), 100)
        self.assertEqual(full["undo"][0], "New project")
        self.e.error("session.applyBatch", {"ops": [{"method": "session.addTrack"},
                                                   {"method": "session.addClip", "params": {}}]})
        self.assertEqual(self.history(), full)
        for _ in range(100):
            self.e.result("edit.undo")
        self.assertEqual(self.e.error("edit.undo")["message"], "Nothing to undo.")
        self.assertEqual(self.e.result("session.getState")["tracks"], [])


if __name__ == "__main__":
    unittest.main()
