"""Requests whose answer would exceed the 64 MiB frame limit: a change is never
kept and then reported as failed. The answer is refused and the session, its
history and its dirty flag are as they were; the engine keeps serving."""

import json
import os
import unittest

from oversized_session import SLOW, TOO_LARGE, OversizedSessionTest

NOTES_PER_CLIP = 100000


def dense_project(clips, id_length):
    """`clips` MIDI clips of NOTES_PER_CLIP notes each; note ids padded to id_length."""
    def note_id(c, k):
        text = "n%d-%d-" % (c, k)
        return text + "x" * max(0, id_length - len(text))
    tracks = [{"id": "track-1", "name": "Dense", "clips": [
        {"id": "c%d" % c, "kind": "midi", "timelineStartSample": c * NOTES_PER_CLIP,
         "lengthSamples": NOTES_PER_CLIP,
         "notes": [{"id": note_id(c, k), "start": k, "length": 1, "pitch": k % 128, "velocity": 100}
                   for k in range(NOTES_PER_CLIP)]}
        for c in range(clips)]}]
    return {"schemaVersion": 1, "name": "Dense", "sampleRate": 48000, "tracks": tracks}


class OversizedAnswerTest(OversizedSessionTest):

    def write(self, name, doc):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, separators=(",", ":"))
        return path

    def test_a_700000_note_load_answers_or_is_refused_with_nothing_changed(self):
        track = self.e.result("session.addTrack", {"name": "kept"})["trackId"]
        self.e.result("session.addMidiClip", {"trackId": track, "timelineStartSample": 0, "lengthSamples": 480,
                                              "notes": [{"startSample": 0, "lengthSamples": 10, "pitch": 60}]})
        before = self.seen()
        # (clips of 100,000 notes, note id length, whether the state fits in a frame):
        # each note's entry holds its id, so 400,000 ids of 200 characters alone
        # pass 64 MiB, while the file's tree and records stay within the load's
        # memory budget (512 MiB), so it is the answer that is refused.
        cases = [(4, 200, False), (7, 0, True)]
        for clips, id_length, fits in cases:
            with self.subTest(id_length=id_length):
                path = self.write("dense-%d.qnl" % id_length, dense_project(clips, id_length))
                if not fits:
                    self.assertEqual(self.e.error("session.load", {"path": path}, timeout=SLOW), TOO_LARGE)
                    self.assertEqual(self.seen(), before)
                    continue
                state = self.e.result("session.load", {"path": path}, timeout=SLOW)
                self.assertEqual(sum(len(c["notes"]) for t in state["tracks"] for c in t["clips"]),
                                 clips * NOTES_PER_CLIP)


if __name__ == "__main__":
    unittest.main()
