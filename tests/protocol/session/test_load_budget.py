"""The memory budget of a load counts every record the file would give and the
text of its numbers, and refuses before building them: a small file of a
million tracks, a file holding one number hundreds of megabytes long, and files
whose parameter values or tags fit the budget once but not with the copy their
records make are refused as too large to load, the engine's peak resident memory (VmHWM, read
from /proc) stays under 1 GiB, and what the refused load took is given back to
the system. A project of a few hundred tracks still loads."""

import os
import shutil
import tempfile
import unittest

from process_status import status_bytes
from quenlar_client import Engine

GIB = 1 << 30
MIB = 1 << 20
# A sanitized build keeps freed memory in its quarantine, so the resident memory
# after a refused load does not show what the engine gave back.
SANITIZED = os.environ.get("QUENLAR_SANITIZED") == "1"
TOO_LARGE = "Project file is too large to load (it would take more than 512 MiB of memory): "


def write_tracks(path, count):
    with open(path, "w") as f:
        f.write('{"schemaVersion":24,"tracks":[')
        f.write(",".join('{"id":"t%d"}' % i for i in range(count)))
        f.write("]}")


def write_insert_params(path, count):
    """One insert whose parameter values hold an array of `count` numbers: its
    tree alone fits the budget, the insert's copy of it does not."""
    with open(path, "w") as f:
        f.write('{"schemaVersion":24,"tracks":[{"id":"t","inserts":[{"type":"gain","params":{"list":[')
        f.write(",".join(["0"] * count))
        f.write("]}}]}]}")


def write_tags(path, count):
    """A project of `count` tags of 16 characters: their tree alone fits the
    budget, the session's copy of them does not."""
    with open(path, "w") as f:
        f.write('{"schemaVersion":24,"tracks":[],"tags":[')
        f.write(",".join(['"%016d"' % i for i in range(count)]))
        f.write("]}")


def write_long_number(path, digits):
    with open(path, "w") as f:
        f.write('{"schemaVersion":24,"tracks":[],"masterGain":0.')
        chunk = "5" * MIB
        for _ in range(digits // MIB):
            f.write(chunk)
        f.write("}")


class LoadBudgetTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-load-budget-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def engine(self):
        e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache"), "QUENLAR_PLUGIN_DB": None})
        self.addCleanup(e.close)
        return e

    def test_files_whose_records_or_numbers_pass_the_budget_are_refused_within_it(self):
        # (case, writer of the file)
        cases = [
            ("a million tracks", lambda p: write_tracks(p, 1000000)),
            ("a number of 200 MiB", lambda p: write_long_number(p, 200 * MIB)),
            ("parameter values of 9 million numbers", lambda p: write_insert_params(p, 9000000)),
            ("4.5 million tags", lambda p: write_tags(p, 4500000)),
        ]
        for name, write in cases:
            with self.subTest(case=name):
                path = os.path.join(self.dir, "huge.qnl")
                write(path)
                e = self.engine()
                state = e.result("session.getState")
                before = status_bytes(e.proc.pid, "VmRSS")
                error = e.error("session.load", {"path": path}, timeout=300)
                self.assertEqual(error, {"code": "QNL-SESSION-0003", "message": TOO_LARGE + path,
                                         "recoverable": True})
                peak = status_bytes(e.proc.pid, "VmHWM")
                self.assertLess(peak, GIB, "the refused load peaked at %d bytes" % peak)
                if not SANITIZED:
                    after = status_bytes(e.proc.pid, "VmRSS")
                    self.assertLess(after - before, 64 * MIB,
                                    "the refused load kept %d bytes" % (after - before))
                self.assertEqual(e.result("session.getState"), state)
                os.remove(path)
                e.close()

    def test_a_project_of_hundreds_of_tracks_loads(self):
        path = os.path.join(self.dir, "tracks.qnl")
        write_tracks(path, 300)
        e = self.engine()
        self.assertEqual(len(e.result("session.load", {"path": path})["tracks"]), 300)


if __name__ == "__main__":
    unittest.main(verbosity=2)
