"""The child-process check of Ogg Vorbis and FFmpeg files through the real
engine, against files changed under it and checkers held stopped. Signals go
only to this test's own engine's children, by pid.
- A checked Ogg file overwritten in place by a damaged one of the same size,
  its modification time set back (as `cp -p`, `rsync --inplace -t` or `tar`
  leave it), is checked again and refused, and the engine lives on.
- A checker server or a checker child held stopped (SIGSTOP) is given up: the
  request is refused, "engine.ping" is answered all the while, and the file's
  next use checks it again and reads it."""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import kills_unchecked_decode, ogg_header_mutations, run, sine, write_wav  # noqa: E402
from quenlar_client import Engine, child_pids, engine_path, wait_until  # noqa: E402

UNREADABLE = "Unsupported or unreadable audio format: "
CHECKER = os.path.join(os.path.dirname(engine_path()), "quenlar-audio-check")
RATE = 22050
# A bound for an answer that comes at once once the checker is given up;
# before, a stopped checker held every request for minutes.
ANSWER_TIMEOUT = 30


def checker_server(engine_pid):
    """The engine's checker server: its child running quenlar-audio-check --serve (None when none)."""
    for pid in child_pids(engine_pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) == b"quenlar-audio-check" and b"--serve" in argv:
            return pid
    return None


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


class DecodeCheckerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qnl-decode-checker-")
        source = os.path.join(cls.dir, "short.wav")
        write_wav(source, RATE, [sine(440, RATE, 8000), sine(660, RATE, 8000, 0.25)], float32=False)
        cls.sound = os.path.join(cls.dir, "sound.ogg")
        run("sox", source, cls.sound)
        with open(cls.sound, "rb") as f:
            cls.sound_bytes = f.read()
        # The same file with one header byte changed so that decoding it kills
        # the decoder (found by the checker run directly): the same size.
        cls.killer_bytes = None
        probe = os.path.join(cls.dir, "candidate.ogg")
        for attempt, (_, mutated) in enumerate(ogg_header_mutations(cls.sound_bytes, 66)):
            if attempt == 500:
                break
            with open(probe, "wb") as f:
                f.write(mutated)
            if kills_unchecked_decode(CHECKER, probe):
                cls.killer_bytes = mutated
                break
        # Long enough that its check runs while the test stops the child.
        cls.long_sound = os.path.join(cls.dir, "long.ogg")
        run("sox", "-n", "-r", str(RATE), "-c", "2", os.path.join(cls.dir, "long.wav"),
            "synth", "90", "sine", "440", "sine", "660")
        run("sox", os.path.join(cls.dir, "long.wav"), cls.long_sound)
        cls.copies = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def fresh_copy(self, source):
        """A copy of `source` under a new name: a file the engine has never checked."""
        DecodeCheckerTest.copies += 1
        path = os.path.join(self.dir, "copy-%d%s" % (self.copies, os.path.splitext(source)[1]))
        shutil.copyfile(source, path)
        return path

    def use(self, e, method, path, track):
        """The answer of one use of the file: (True, channels) when read, (False, message) when refused."""
        if method == "session.probeAudioFiles":
            (entry,) = e.result(method, {"filePaths": [path]}, timeout=ANSWER_TIMEOUT)["files"]
            return ("error" not in entry, entry.get("channels", entry.get("error")))
        res = e.request(method, {"trackId": track, "filePath": path, "timelineStartSample": 0},
                        timeout=ANSWER_TIMEOUT)
        if res["ok"]:
            return (True, res["result"]["assetChannels"])
        self.assertEqual(res["error"]["code"], "QNL-FILE-0002")
        return (False, res["error"]["message"])

    def assert_alive(self, e):
        self.assertEqual(e.result("engine.ping", {"nonce": "alive"}, timeout=ANSWER_TIMEOUT)["nonce"], "alive")

    def test_the_damaged_file_kills_an_unchecked_decode(self):
        # Without it the test below would prove nothing.
        self.assertIsNotNone(self.killer_bytes)
        self.assertEqual(len(self.killer_bytes), len(self.sound_bytes))

    def test_a_checked_file_changed_in_place_is_checked_again(self):
        self.assertIsNotNone(self.killer_bytes)
        cases = [("session.probeAudioFiles", "session.probeAudioFiles"),
                 ("session.addClip", "session.addClip"),
                 ("session.probeAudioFiles", "session.addClip"),
                 ("session.addClip", "session.probeAudioFiles")]
        for first, second in cases:
            with self.subTest(first=first, second=second), Engine() as e:
                path = self.fresh_copy(self.sound)
                track = e.result("session.addTrack")["trackId"]
                self.assertEqual(self.use(e, first, path, track), (True, 2))
                before = os.stat(path)
                with open(path, "r+b") as f:
                    f.write(self.killer_bytes)
                os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
                after = os.stat(path)
                self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns),
                                 (before.st_ino, before.st_size, before.st_mtime_ns))
                # Nothing of the session holds the file's audio any more.
                e.result("session.clear")
                track = e.result("session.addTrack")["trackId"]
                self.assertEqual(self.use(e, second, path, track), (False, UNREADABLE + path))
                self.assert_alive(e)
                self.assertEqual(e.close(), 0)

    def stop_while_checking(self, e, which, method, path, track):
        """Sends `method` for `path`, stops the checker `which` ("server" before the request,
        "child" once the server forked it) and answers the request's response, the pings'
        latencies meanwhile and the stopped pid; None when the check ended before its child
        could be stopped."""
        server = wait_until(lambda: checker_server(e.proc.pid), lambda pid: pid is not None, timeout=10)
        self.assertIsNotNone(server)
        stopped = None
        if which == "server":
            os.kill(server, signal.SIGSTOP)
            stopped = server
        params = ({"filePaths": [path]} if method == "session.probeAudioFiles" else
                  {"trackId": track, "filePath": path, "timelineStartSample": 0})
        rid = e.send(method, params)
        try:
            if which == "child":
                deadline = time.monotonic() + 10
                while stopped is None and time.monotonic() < deadline:
                    for pid in child_pids(server):
                        try:
                            os.kill(pid, signal.SIGSTOP)
                            stopped = pid
                        except ProcessLookupError:
                            continue
                if stopped is None:
                    e.response(rid, timeout=ANSWER_TIMEOUT)
                    return None
            sent = time.monotonic()
            ping = e.send("engine.ping", {"nonce": "while-stopped"})
            response = e.response(rid, timeout=ANSWER_TIMEOUT)
            pong = e.response(ping, timeout=ANSWER_TIMEOUT)
            waited = time.monotonic() - sent
            self.assertEqual(pong["result"]["nonce"], "while-stopped")
            # Reported for the record, never asserted: the bound is ANSWER_TIMEOUT.
            print("%s stopped during %s: ping answered after %.3f s" % (which, method, waited), file=sys.stderr)
            return response, stopped
        finally:
            # The stopped process is the engine's to end; should it still be there, it is let go.
            if stopped is not None and not ended(stopped):
                wait_until(lambda: ended(stopped), lambda gone: gone, timeout=5)
                if not ended(stopped):
                    os.kill(stopped, signal.SIGCONT)

    def test_a_stopped_checker_is_given_up_and_the_file_checked_again(self):
        cases = [("server", "session.addClip"), ("server", "session.probeAudioFiles"),
                 ("child", "session.addClip")]
        for which, method in cases:
            with self.subTest(which=which, method=method), Engine() as e:
                track = e.result("session.addTrack")["trackId"]
                # A first check starts the server.
                self.assertEqual(self.use(e, "session.probeAudioFiles", self.fresh_copy(self.sound), track),
                                 (True, 2))
                outcome = None
                for _ in range(5):
                    path = self.fresh_copy(self.long_sound)
                    outcome = self.stop_while_checking(e, which, method, path, track)
                    if outcome is not None:
                        break
                self.assertIsNotNone(outcome, "the check always ended before its child could be stopped")
                response, stopped = outcome
                if method == "session.probeAudioFiles":
                    self.assertTrue(response["ok"])
                    self.assertEqual(response["result"]["files"][0].get("error"), UNREADABLE + path)
                else:
                    self.assertFalse(response["ok"])
                    self.assertEqual((response["error"]["code"], response["error"]["message"]),
                                     ("QNL-FILE-0002", UNREADABLE + path))
                # The stopped checker was ended by the engine (a stopped server) or its server.
                self.assertTrue(wait_until(lambda: ended(stopped), lambda gone: gone, timeout=10))
                self.assert_alive(e)
                # Refused for the check that did not end, not for the file: its next use reads it.
                self.assertEqual(self.use(e, method, path, track), (True, 2))
                self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
