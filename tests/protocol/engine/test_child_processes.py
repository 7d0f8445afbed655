"""The engine's children end with it, however it ends: after a kill -9 of the
engine the MP3 encoder of a running export, the probe of a plugin scan and a
plugin host stuck inside a plugin are gone at once, not left to finish on their
own; and the next export to the same target removes what the killed one left."""

import math
import os
import shutil
import signal
import tempfile
import time
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, write_project, write_wav
from quenlar_client import Engine, child_pids

RATE = 44100
# Ten minutes: the encoder needs many seconds for it, far longer than the wait below.
LONG_EXPORT = 600 * RATE
# How long a child may take to be gone once its parent was killed: the kernel
# kills it at once, and reaping it is all that remains.
GONE_WITHIN_S = 5.0


def children(pid):
    """{child pid: its command line} of every thread of process pid."""
    found = {}
    for child in child_pids(pid):
        try:
            with open("/proc/%d/cmdline" % child, "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if argv:  # empty while the child is being started or already gone
            found[child] = argv
    return found


def alive(pid):
    """Whether pid runs (a zombie waiting for its reaper has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.02)
    return condition()


def kill_engine_and_expect_gone(test, engine, child, what="the child"):
    """Kills the engine with SIGKILL and asserts that `child` ends within GONE_WITHIN_S (killing it if not)."""
    test.assertTrue(alive(child))
    engine.proc.send_signal(signal.SIGKILL)
    engine.proc.wait(10)
    ended = wait_for(lambda: not alive(child), GONE_WITHIN_S)
    if not ended:
        os.kill(child, signal.SIGKILL)
    test.assertTrue(ended, "%s outlived the engine" % what)


class ChildrenEndWithTheEngine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-children-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}

    def child_of(self, engine, match, timeout=120):
        """The pid of the first child of the engine whose command line matches."""
        found = wait_for(lambda: [p for p, argv in children(engine.proc.pid).items() if match(argv)], timeout)
        self.assertTrue(found, "no such child of the engine")
        return found[0]


    def test_the_encoder_dies_with_the_engine_and_the_next_export_clears_its_files(self):
        if shutil.which("lame") is None:
            self.skipTest("no lame encoder installed")
        wav = os.path.join(self.dir, "sine.wav")
        write_wav(wav, RATE, [[0.5 * math.sin(2 * math.pi * 440 * n / RATE) for n in range(RATE)]] * 2,
                  float32=True)
        project = os.path.join(self.dir, "sine.qnl")
        write_project(project, [{"id": "t", "clips": [audio_clip("c", wav, 0, RATE)]}])
        out = os.path.join(self.dir, "out")
        os.makedirs(out)
        target = os.path.join(out, "song.mp3")

        victim = Engine(env=self.env)
        self.addCleanup(victim.kill)
        victim.result("session.load", {"path": project})
        victim.send("render.export", {"outPath": target, "format": "mp3", "startSample": 0,
                                      "lengthSamples": LONG_EXPORT})
        encoder = self.child_of(victim, lambda argv: os.path.basename(argv[0]) == "lame")
        kill_engine_and_expect_gone(self, victim, encoder)
        # The intermediate WAV and the MP3's temporary file stay on disk ...
        left = sorted(os.listdir(out))
        self.assertTrue(left and all(n.startswith("song.mp3.tmp-") for n in left), left)

        # ... until the next export to the same target.
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            e.result("render.export", {"outPath": target, "format": "mp3", "startSample": 0,
                                       "lengthSamples": RATE}, timeout=120)
        self.assertEqual(os.listdir(out), ["song.mp3"])

    def test_a_plugin_probe_dies_with_the_engine(self):
        tp.install(self.dir, [tp.HANG_ON_PROBE])
        victim = Engine(env=dict(self.env, HOME=self.dir, QUENLAR_PLUGIN_SANDBOX=None,
                                 QUENLAR_PLUGIN_SCAN_TIMEOUT_MS="600000"))
        self.addCleanup(victim.kill)
        victim.send("plugins.scan", {"dbPath": os.path.join(self.dir, "plugins.json"), "formats": ["VST3"]})
        probe = self.child_of(victim, lambda argv: "--scan-file" in argv)
        kill_engine_and_expect_gone(self, victim, probe)


class PluginHostEndsWithTheEngine(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN]

    def test_a_host_stuck_in_a_plugin_dies_with_the_engine(self):
        # Stuck while it prepares the plugin, the host does not read its input,
        # so it would not see the engine's end there.
        stall = os.path.join(self.control, "%s.prepare.stall" % tp.GAIN)
        with open(stall, "w"):
            pass
        victim = self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=None)
        self.addCleanup(victim.kill)
        track = victim.result("session.addTrack", {})["trackId"]
        victim.result("session.addInsert", {"ownerId": track, "type": self.plugin(tp.GAIN)})
        found = wait_for(lambda: [p for p, argv in children(victim.proc.pid).items()
                                  if os.path.basename(argv[0]) == "quenlar-plugin-host"], 60)
        self.assertTrue(found)
        # Give the host time to reach the stalled prepare.
        time.sleep(1.0)
        kill_engine_and_expect_gone(self, victim, found[0], "the plugin host")


if __name__ == "__main__":
    unittest.main()
