"""session.getState and session.getRevision of a freshly started engine."""

import json
import re
import unittest

from quenlar_client import Engine

# The state of a new session, written out from the document's definition:
# compact, every object's keys in ascending byte order, doubles with ".0" on
# whole values. The two run-dependent values are filled in per run.
FRESH_STATE = (
    '{"automationLanes":[],"buses":[],"inputPaths":[],"markers":[],"masterGain":1.0,'
    '"masterInserts":[],'
    '"metadata":{"bpm":120.0,"dirty":false,"frameRate":"30","genre":"","mood":"",'
    '"name":"Untitled","notes":"","projectId":"%(projectId)s","sampleRate":44100.0,'
    '"schemaVersion":24,"sigDenominator":4,"sigNumerator":4,"startTimecodeFrame":0,'
    '"tags":[],"tempoMap":[{"bpm":120.0,"sample":0}],"videoPath":"","videoStartSample":0},'
    '"outputPaths":[],"revision":%(revision)d,"tracks":[]}'
)

PROJECT_ID = re.compile(r"^proj-[0-9a-f]{12}-1$")



class FreshSessionState(unittest.TestCase):
    def test_state_is_the_new_session_document_byte_for_byte(self):
        with Engine() as engine:
            text = engine.raw_result("session.getState")
            parsed = json.loads(text)
            project_id = parsed["metadata"]["projectId"]
            revision = parsed["revision"]
            self.assertRegex(project_id, PROJECT_ID)
            self.assertIsInstance(revision, int)
            self.assertEqual(text, FRESH_STATE % {"projectId": project_id, "revision": revision})

            # Params are not read: any params, or none, give the same document.
            self.assertEqual(engine.raw_result("session.getState", {"anything": [1, 2]}), text)
            self.assertEqual(engine.raw_result("session.getRevision"), '{"revision":%d}' % revision)
            self.assertEqual(engine.close(), 0)

    def test_revision_starts_in_range_and_differs_between_runs(self):
        revisions = []
        for _ in range(2):
            with Engine() as engine:
                result = engine.result("session.getRevision")
                self.assertEqual(set(result), {"revision"})
                revision = result["revision"]
                self.assertIsInstance(revision, int)
                self.assertGreaterEqual(revision, 1)
                self.assertLessEqual(revision, 1073741824)
                revisions.append(revision)
                self.assertEqual(engine.close(), 0)
        # Two independent draws from 2^30 values coincide with chance 2^-30.
        self.assertNotEqual(revisions[0], revisions[1])


if __name__ == "__main__":
    unittest.main()
