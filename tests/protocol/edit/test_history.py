"""The undo history through the protocol: "edit.undo", "edit.redo" and
"edit.getHistory", the 100-entry limit, redo clearing, and what load and
clear do to the history."""

import json
import os
import shutil
import tempfile
import unittest

from quenlar_client import Engine


def comparable(state):
    state = json.loads(json.dumps(state))
    for key in ("revision", "undone", "redone", "warnings", "trackId"):
        state.pop(key, None)
    state["metadata"].pop("dirty")
    return state


class HistoryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-history-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)

    def history(self):
        return self.e.result("edit.getHistory")

    def revision(self):
        return self.e.result("session.getRevision")["revision"]

    def test_empty_history_refuses_and_changes_nothing(self):
        self.assertEqual(self.history(), {"undo": [], "redo": []})
        rev = self.revision()
        self.assertEqual(self.e.error("edit.undo"),
                         {"code": "QNL-SESSION-0004", "message": "Nothing to undo.", "recoverable": True})
        self.assertEqual(self.e.error("edit.redo"),
                         {"code": "QNL-SESSION-0005", "message": "Nothing to redo.", "recoverable": True})
        self.assertEqual(self.revision(), rev)
        self.assertFalse(self.e.result("session.getState")["metadata"]["dirty"])

    def test_undo_redo_restore_states_and_lists(self):
        states = [self.e.result("session.getState")]
        for name in ("a", "b", "c"):
            states.append(self.e.result("session.addTrack", {"name": name}))
        self.assertEqual(self.history(), {"undo": ["Add track"] * 3, "redo": []})

        rev = self.revision()
        undone = self.e.result("edit.undo")
        self.assertEqual(undone["undone"], "Add track")
        self.assertEqual(undone["revision"], rev + 1)
        self.assertTrue(undone["metadata"]["dirty"])
        self.assertEqual(comparable(undone), comparable(states[2]))
        self.assertEqual(comparable(self.e.result("edit.undo")), comparable(states[1]))
        self.assertEqual(self.history(), {"undo": ["Add track"], "redo": ["Add track", "Add track"]})

        redone = self.e.result("edit.redo")
        self.assertEqual(redone["redone"], "Add track")
        self.assertEqual(comparable(redone), comparable(states[2]))
        self.assertEqual(self.history(), {"undo": ["Add track"] * 2, "redo": ["Add track"]})

        # A new change empties the redo list.
        self.e.result("session.addTrack", {"name": "d"})
        self.assertEqual(self.history(), {"undo": ["Add track"] * 3, "redo": []})
        self.assertEqual([t["name"] for t in self.e.result("session.getState")["tracks"]], ["a", "b", "d"])

    def test_labels_of_different_commands_and_the_redo_order(self):
        self.e.result("session.addTrack")
        self.e.result("session.clear")
        self.e.result("session.addTrack")
        self.assertEqual(self.history()["undo"], ["Add track", "New project", "Add track"])
        self.e.result("edit.undo")
        second = self.e.result("edit.undo")
        self.assertEqual(second["undone"], "New project")
        self.assertEqual(len(second["tracks"]), 1)
        self.assertEqual(self.history(), {"undo": ["Add track"], "redo": ["Add track", "New project"]})
        self.assertEqual(self.e.result("edit.redo")["redone"], "New project")
        self.assertEqual(self.history(), {"undo": ["Add track", "New project"], "redo": ["Add track"]})

    def test_hundred_entries_at_most(self):
        # 102 steps: the clear and the first addition fall off the front.
        self.e.result("session.clear")
        for i in range(101):
            self.e.result("session.addTrack", {"name": "t%d" % i})
        self.assertEqual(self.history()["undo"], ["Add track"] * 100)
        for _ in range(100):
            self.e.result("edit.undo")
        self.assertEqual(self.e.error("edit.undo")["code"], "QNL-SESSION-0004")
        self.assertEqual([t["name"] for t in self.e.result("session.getState")["tracks"]], ["t0"])
        self.assertEqual(len(self.history()["redo"]), 100)

    def test_load_empties_the_history_and_clear_does_not(self):
        self.e.result("session.addTrack")
        path = os.path.join(self.dir, "p.qnl")
        self.e.result("session.save", {"path": path})
        self.e.result("session.clear")
        self.assertEqual(self.history()["undo"], ["Add track", "New project"])
        self.e.result("edit.undo")
        self.e.result("session.load", {"path": path})
        self.assertEqual(self.history(), {"undo": [], "redo": []})


if __name__ == "__main__":
    unittest.main()
