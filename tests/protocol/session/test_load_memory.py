"""Loads that need more memory than there is: refused with the out-of-memory
error, the session, its history and what only the running session holds
(arming, automation modes, transport) exactly as before, and the engine keeps
serving. Delay lines cost memory only once they are written."""

import json
import os
import resource
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tracks"))

from audio_fixtures import sine, write_wav  # noqa: E402
from quenlar_client import Engine, address_space_limit  # noqa: E402

SANITIZED = os.environ.get("QUENLAR_SANITIZED") == "1"
OUT_OF_MEMORY = {"code": "QNL-SESSION-0006", "message": "Not enough memory for this command.", "recoverable": True}


def bus_project(buses, delays, tracks=()):
    """A project of `buses` buses with `delays` delay inserts each (each delay
    holds 2 x 2.2 s of line at its rate)."""
    return {"schemaVersion": 1, "name": "Delays", "sampleRate": 44100, "tracks": list(tracks),
            "buses": [{"id": "bus-%d" % b, "inserts": [{"type": "delay", "params": {"timeMs": 500 + d}}
                                                       for d in range(delays)]} for b in range(buses)]}


def vm_bytes(pid):
    """The address space the process maps now (VmSize)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize for %d" % pid)


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class LoadMemoryTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-loadmem-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = self.path("tone.wav")
        write_wav(self.wav, 44100, [sine(440, 44100, 4410)], float32=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, doc):
        with open(self.path(name), "w", encoding="utf-8") as f:
            json.dump(doc, f)
        return self.path(name)

    def engine(self, limit=None):
        e = Engine(env={"QUENLAR_CACHE_DIR": self.path("cache")},
                   preexec_fn=address_space_limit(limit) if limit else None)
        self.addCleanup(e.close)
        return e

    @unittest.skipIf(SANITIZED, "a sanitized build has no address-space limit and aborts instead of throwing")
    def test_a_load_that_runs_out_of_memory_changes_nothing(self):
        e = self.engine()
        track = {"id": "track-a", "name": "A", "clips": [{"id": "clip-a", "filePath": self.wav,
                                                          "timelineStartSample": 100, "lengthSamples": 4000}]}
        e.result("session.load", {"path": self.write("small.qnl", bus_project(2, 2, [track]))})
        e.result("session.setTrackArmed", {"trackId": "track-a", "armed": True, "inputChannel": 4})
        e.result("transport.setAutomationMode", {"ownerId": "bus-1", "mode": "off"})
        e.result("session.moveClip", {"clipId": "clip-a", "timelineStartSample": 300})
        e.result("session.addTrack", {"name": "B"})
        e.result("transport.locate", {"positionSamples": 777})
        e.result("transport.setLoop", {"enabled": True, "startSample": 10, "endSample": 5000})
        state = e.result("session.getState")
        history = e.result("edit.getHistory")
        transport = e.result("transport.getState")
        self.assertEqual(history["undo"], ["Move clip", "Add track"])

        # 200 buses x 32 delays, of which the session keeps its limits (32 buses, 1024
        # inserts): 1024 delay lines of 2 x 2.2 s, about 800 MB beyond what the engine
        # has mapped now. Its own size depends on its thread count (one mix thread per
        # usable CPU), so the limit is set from it: 384 MiB more than it now maps.
        resource.prlimit(e.proc.pid, resource.RLIMIT_AS, (vm_bytes(e.proc.pid) + (384 << 20),) * 2)
        huge = self.write("huge.qnl", bus_project(200, 32))
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                self.assertEqual(e.error("session.load", {"path": huge}, timeout=120), OUT_OF_MEMORY)
                self.assertEqual(e.result("session.getState"), state)
                self.assertEqual(e.result("edit.getHistory"), history)
                self.assertEqual(e.result("transport.getState"), transport)

        # Still serving: an edit, its undo, and a load that fits.
        self.assertIn("undone", e.result("edit.undo"))
        loaded = e.result("session.load", {"path": self.write("other.qnl", bus_project(1, 1))})
        self.assertEqual([b["id"] for b in loaded["buses"]], ["bus-0"])
        self.assertEqual(e.result("edit.getHistory"), {"undo": [], "redo": []})

    def test_delay_lines_take_memory_only_when_written(self):
        # 25 buses x 32 delays at 48 kHz: 800 x 2 x 2.2 s x 4 bytes, about 675 MB if
        # the lines were filled when made; loaded, they hold nothing yet.
        e = self.engine()
        doc = bus_project(25, 32)
        doc["sampleRate"] = 48000
        before = rss_bytes(e.proc.pid)
        loaded = e.result("session.load", {"path": self.write("delays.qnl", doc)}, timeout=120)
        self.assertEqual(sum(len(b["inserts"]) for b in loaded["buses"]), 800)
        grown = rss_bytes(e.proc.pid) - before
        self.assertLess(grown, 128 << 20, "loading 800 delays grew the engine by %d bytes" % grown)


if __name__ == "__main__":
    unittest.main(verbosity=2)
