"""What the plugin-failure tests share: a session of two sandboxed test plugins
(a gain effect on an audio track "Drums", a sine instrument on a track "Keys"),
the table of faults, and one case run through the real binary: the fault is
set up with the test plugins' control files, the job runs, and the engine must
answer "QNL-PLUGIN-0004" naming the track and the insert or instrument, within
the plugin deadline plus a few seconds (a minute under the sanitizers), keep
nothing under the job's final name, answer "engine.ping" right after, and, once
the fault is gone and "plugins.scan" has run, render the session exactly as
before the fault.

A fault acts at the start of the job (the job's own instance loading) or in
its middle (a block after the first ones). A stall shorter than the deadline
is no failure: the job succeeds with the right audio."""

import os
import signal
import time

import test_plugins as tp
from test_plugins import ended, host_pids
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav

RATE = 44100
SECONDS = 4
LENGTH = SECONDS * RATE
DC = 0.5
GAIN_UP = 0.75  # the test gain's normalised value: 0.75 of its 0..2 range scales by 1.5
PITCH = 69      # 440 Hz: a whole number of periods in LENGTH
SINE_PEAK = 0.25  # the test synth's sine at velocity 127
SANITIZED = os.environ.get("QUENLAR_SANITIZED") == "1"
# The plugin deadline of the jobs: each block, the load and the prepare. A
# sanitized plugin host starts and loads a plugin several times slower, and
# under load took longer than 4 s for a healthy plugin's load.
DEADLINE_MS = 20000 if SANITIZED else 4000
# How much later than the deadline a failing job answers at most: the job's
# plugins load before its blocks run, which takes seconds in a sanitized host.
ANSWER_SLACK_S = 60 if SANITIZED else 10
SHORT_STALL_MS = 1000
MIDDLE_BLOCK = 10  # a block well inside every job (the largest job block is 4096 samples)

EFFECT = ("Drums", "fx", tp.GAIN)
INSTRUMENT = ("Keys", None, tp.SYNTH)

# (fault, plugin): each job runs every one, at the start or in the middle.
FAULTS = [(fault, plugin) for fault in ("crash", "kill", "stall", "short stall")
          for plugin in (EFFECT, INSTRUMENT)]


class PluginFailureTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN, tp.SYNTH]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * LENGTH], float32=True)
        cls.out = os.path.join(cls.home, "out")
        os.makedirs(cls.out)

    def setUp(self):
        super().setUp()
        for name in os.listdir(self.out):
            os.remove(os.path.join(self.out, name))

    def engine(self):
        # A "load" fault acts when a host loads the plugin's binary; a host kept
        # warm after a job has it loaded already, so every job here starts its
        # hosts afresh (what a first render meets). The plugins run sandboxed
        # whatever the run's setting: the faults end or stop their hosts.
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None,
                                  QUENLAR_PLUGIN_OFFLINE_TIMEOUT_MS=str(DEADLINE_MS),
                                  QUENLAR_PLUGIN_HOST_WARM="0")

    def load_session(self, e):
        """Drums: DC through the gain effect (x1.5); Keys: the sine instrument
        holding one note over the whole range. Returns the track ids by name."""
        path = os.path.join(self.home, "failures.qnl")
        write_project(path, [{"id": "drums", "name": "Drums", "clips": [audio_clip("c", self.dc, 0, LENGTH)],
                              "inserts": [{"id": "fx", "type": self.plugin(tp.GAIN),
                                           "params": {"Gain": GAIN_UP}}]}])
        e.result("session.load", {"path": path})
        keys = e.result("session.addTrack", {"name": "Keys", "instrument": self.plugin(tp.SYNTH), "midiClip": {
            "timelineStartSample": 0, "lengthSamples": LENGTH,
            "notes": [{"startSample": 0, "lengthSamples": LENGTH, "pitch": PITCH, "velocity": 127}]}})["trackId"]
        return {"Drums": "drums", "Keys": keys}

    def render(self, e, name="mix.wav"):
        path = os.path.join(self.home, name)
        reply = e.result("render.offline", {"outPath": path, "startSample": 0, "lengthSamples": LENGTH},
                         timeout=120)
        self.assertEqual(reply["leftOutPlugins"], [])
        channels = read_audio_file(path)["channels"]
        os.remove(path)
        return channels

    def check_reference(self, channels):
        """The healthy mix from its definition: DC x 1.5 plus a 440 Hz sine of
        peak 0.25 (a whole number of periods, so its mean is 0)."""
        left = channels[0]
        mean = sum(left) / len(left)
        self.assertAlmostEqual(mean, DC * 1.5, delta=1e-3)
        self.assertAlmostEqual(max(left) - mean, SINE_PEAK, delta=2e-3)

    # -- faults ---------------------------------------------------------------

    def arm(self, fault, plugin, start):
        """Writes the control file of the fault for the plugin's variant."""
        stage = "load" if start else "block"
        action = "crash" if fault == "crash" else "stall"
        content = ""
        if not start:
            content += "after=%d " % MIDDLE_BLOCK
        if fault == "short stall":
            content += "ms=%d" % SHORT_STALL_MS
        with open(os.path.join(self.control, "%s.%s.%s" % (plugin[2], stage, action)), "w") as f:
            f.write(content)

    def fired_pid(self, timeout):
        """The process id of the plugin host where a fault acted, once it has."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for name in os.listdir(self.control):
                if name.startswith("fired-"):
                    return int(name[len("fired-"):])
            time.sleep(0.01)
        self.fail("the fault never acted")

    def clear_controls(self):
        for name in os.listdir(self.control):
            os.remove(os.path.join(self.control, name))

    # -- one case -------------------------------------------------------------

    def run_case(self, e, tracks, reference, job, fault, plugin, start):
        """Runs `job` (method, params, files(reply) -> final names, check(reply))
        under the fault and checks the answer, the files and the recovery."""
        method, params, final_names, check_ok = job
        track_name, insert_id, _ = plugin
        self.arm(fault, plugin, start)
        history = len(e.result("analysis.history")["reports"])
        rid = e.send(method, params)
        if fault == "kill":
            pid = self.fired_pid(60)
            self.assertIn(pid, host_pids(e, "all"), "only the engine's own plugin hosts are killed")
            os.kill(pid, signal.SIGKILL)
        if fault == "short stall":
            reply = e.response(rid, timeout=120)
            self.assertTrue(reply.get("ok"), reply)
            self.assertTrue(os.path.exists(os.path.join(self.control, "fired-%d" % self.fired_pid(1))))
            check_ok(reply["result"])
        else:
            # Bounded: the deadline (a stall) or at once (a crash or kill), plus slack.
            reply = e.response(rid, timeout=DEADLINE_MS / 1000 + ANSWER_SLACK_S)
            self.assertFalse(reply.get("ok"), reply)
            error = reply["error"]
            self.assertEqual(error["code"], "QNL-PLUGIN-0004", error)
            self.assertIn('track "%s" (%s)' % (track_name, tracks[track_name]), error["message"])
            self.assertIn("insert " + insert_id if insert_id else "instrument", error["message"])
            for path in final_names():
                self.assertFalse(os.path.exists(path), path)
            # The failed instance's host does not outlive the job.
            pid = self.fired_pid(1)
            deadline = time.monotonic() + 10
            while not ended(pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(ended(pid), "the failed plugin's host still runs")
            self.assertEqual(len(e.result("analysis.history")["reports"]), history)
        self.assertEqual(e.result("engine.ping", {"nonce": "after"})["nonce"], "after")
        self.clear_controls()
        e.result("plugins.scan", timeout=300)
        self.assertEqual(self.render(e), reference)
        for name in os.listdir(self.out):
            os.remove(os.path.join(self.out, name))

    def run_table(self, job_for, parity):
        """Every fault of the table for one kind of job, in one engine; `parity`
        shifts which cases act at the start, so that the jobs share the work."""
        with self.engine() as e:
            tracks = self.load_session(e)
            reference = self.render(e, "reference.wav")
            self.check_reference(reference)
            self.reference = reference
            for index, (fault, plugin) in enumerate(FAULTS):
                start = (index + parity) % 2 == 0
                with self.subTest(fault=fault, plugin=plugin[2], start=start):
                    try:
                        self.run_case(e, tracks, reference, job_for(e, tracks, plugin), fault, plugin, start)
                    finally:
                        self.clear_controls()


