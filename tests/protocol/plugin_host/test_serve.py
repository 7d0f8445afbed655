"""quenlar-plugin-host in serve mode, driven as the engine drives it: control
frames over its pipes and audio through shared-memory exchange blocks laid out
from the block's fixed offsets (tests/support/exchange_block.py, no engine
code). Covers processing by the test gain effect, parameter rings, resets, the
block's transport state as the plugin's play head, the "plug." requests with
their refusals, exit codes and the log lines."""

import array
import json
import math
import os
import resource
import shutil
import struct
import tempfile
import time
import unittest

import exchange_block as xb
import test_plugins as tp
from x_display import start_xvfb, stop_xvfb
from quenlar_client import Engine, encode_frame, plugin_host_path, request_payload

SERVING = {"component": "plugin-host", "level": "info", "msg": "plugin host serving (multi-instance, ADR-0039)"}
STDIN_CLOSED = {"component": "plugin-host", "level": "info", "msg": "stdin closed; plugin host shutting down."}
USAGE = "Usage: quenlar-plugin-host --serve [--sem <name>] | --scan-file <path> --format <fmt>"


def f32(values):
    """The values as the block stores them (single precision)."""
    return list(array.array("f", values))


def sine(n, freq, amplitude=0.5, rate=48000.0):
    return f32(amplitude * math.sin(2 * math.pi * freq * i / rate) for i in range(n))


PROMOTION_REFUSED = "serve thread realtime promotion failed"


def log_lines(host, promotion=False):
    """Every standard-error line as JSON; each must be a compact object of exactly component, level,
    msg. Refused real-time promotions (a machine without the right) are left out unless asked for."""
    out = []
    for line in host.stderr_lines():
        text = line.rstrip("\n")
        entry = json.loads(text)
        assert list(entry) == ["component", "level", "msg"], text
        assert text == json.dumps(entry, separators=(",", ":"), ensure_ascii=False), text
        if promotion or not entry["msg"].startswith(PROMOTION_REFUSED):
            out.append(entry)
    return out


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qnl-serve-")
        bundles = tp.install(cls.home, [tp.GAIN, tp.SYNTH, tp.DELAY, tp.SURROUND, tp.NO_EDITOR, tp.NOISY, tp.RAW,
                                        tp.RAW_LOOKAHEAD])
        cls.plugins = tp.make_database(os.path.join(cls.home, "plugins.json"), bundles)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, True)

    def setUp(self):
        self.blocks = []
        self.sem = xb.WakeSemaphore()

    def tearDown(self):
        for block in self.blocks:
            block.close()
        self.sem.close()

    def host(self, args=None, env=None, preexec_fn=None):
        full_env = {"HOME": self.home}
        full_env.update(env or {})
        argv = [plugin_host_path()] + (["--serve", "--sem", self.sem.name] if args is None else args)
        return Engine(argv=argv, env=full_env, preexec_fn=preexec_fn)

    def block(self, **kwargs):
        block = xb.ExchangeBlock(**kwargs)
        self.blocks.append(block)
        return block

    def load(self, host, instance_id, variant=tp.GAIN, block=None, **extra):
        block = block or self.block()
        params = {"instanceId": instance_id, "description": self.plugins[variant], "shmName": block.name}
        params.update(extra)
        return block, host.result("plug.load", params)

    def exchange(self, block, channels, **kwargs):
        seq = block.post(channels, **kwargs)
        self.sem.post()
        block.wait_done(seq)
        return [block.audio(ch, len(channels[0]) if channels else 0) for ch in range(2)]

    # --- audio through the block ---------------------------------------------

    def test_the_gain_effect_processes_blocks_in_place(self):
        with self.host() as h:
            block, loaded = self.load(h, "1")
            self.assertEqual(block.u32(xb.READY), 0, "not ready before plug.prepare")
            self.assertEqual(h.result("plug.prepare", {"instanceId": "1", "sampleRate": 48000, "maxBlock": 512}),
                             {"latency": 0})
            self.assertEqual(block.u32(xb.READY), 1)

            left, right = sine(512, 440.0), sine(512, 1000.0, 0.25)
            out = self.exchange(block, [left, right])
            self.assertEqual(out, [left, right], "the default gain is 1")

            # The test gain is linear 0..2, its normalised value half the gain; the host
            # looks a change up by key ("0") or by name ("Gain").
            for ring, name, value, gain in [(xb.MESSAGE_RING, "Gain", 0.25, 0.5), (xb.OTHER_RING, "0", 0.75, 1.5)]:
                with self.subTest(name=name):
                    self.assertTrue(block.push_param(name, value, ring))
                    out = self.exchange(block, [left, right])
                    self.assertEqual(out, [f32(gain * x for x in left), f32(gain * x for x in right)])
                    self.assertTrue(block.ring_empty(ring))

            with self.subTest("one channel leaves audio1 alone in both directions"):
                marker = f32([0.125] * 256)
                block.set_audio(1, marker)
                out = self.exchange(block, [left[:256]])
                self.assertEqual(out[0], f32(1.5 * x for x in left[:256]))
                self.assertEqual(out[1], marker)

            with self.subTest("an empty block is still answered"):
                seq = block.post([[]])
                self.sem.post()
                block.wait_done(seq)
                self.assertEqual(block.u64(xb.DONE_SEQ), seq)

            with self.subTest("a reset request is taken and cleared without an audio block"):
                block.set_u32(xb.RESET, 1)
                self.sem.post()
                block.wait_until(lambda: block.u32(xb.RESET) == 0, "reset flag not cleared")

            with self.subTest("samples beyond the prepared block size pass through"):
                long = sine(1024, 60.0)
                out = self.exchange(block, [long, long])
                self.assertEqual(out[0], f32(1.5 * x for x in long[:512]) + long[512:])

            with self.subTest("counts beyond the block are held to it"):
                self.assertEqual(h.result("plug.prepare", {"instanceId": "1", "maxBlock": 8192}), {"latency": 0})
                full = sine(xb.MAX_SAMPLES, 50.0)
                junk = [(1 << 30, 255, 255, 1, 0)] * 4
                out = self.exchange(block, [full, full], samples=100_000, channel_count=7, events=junk,
                                    has_midi=True, event_count=1 << 30)
                self.assertEqual(out[0], f32(1.5 * x for x in full))
                self.assertEqual(out[1], f32(1.5 * x for x in full))
                self.assertEqual(h.result("plug.params", {"instanceId": "1"})["params"]["0"], 0.75)

    def test_the_instrument_plays_the_blocks_midi(self):
        # A held note sounds a sine of peak 0.25 * velocity / 127 * level (level 1) at its pitch.
        with self.host() as h:
            block, loaded = self.load(h, "s", tp.SYNTH)
            self.assertTrue(loaded["isInstrument"])
            h.result("plug.prepare", {"instanceId": "s", "sampleRate": 48000, "maxBlock": 1024})
            silence = [0.0] * 1024
            out = self.exchange(block, [silence, silence], events=[(0, 69, 127, 1, 0)], has_midi=True)
            self.assertAlmostEqual(max(abs(x) for x in out[0]), 0.25, delta=0.001)
            self.assertEqual(out[0], out[1])
            # Without hasMidi the events are not delivered: the note-off below is ignored.
            out = self.exchange(block, [silence, silence], events=[(0, 69, 0, 0, 0)], has_midi=False)
            self.assertAlmostEqual(max(abs(x) for x in out[0]), 0.25, delta=0.001)
            # A note-off (noteOn 0, not a controller) whatever its value.
            self.exchange(block, [silence, silence], events=[(0, 69, 99, 0, 0)], has_midi=True)
            out = self.exchange(block, [silence, silence])
            self.assertEqual(max(abs(x) for x in out[0]), 0.0)

    def test_params_and_state_report_changes_still_waiting_in_the_rings(self):
        with self.host() as h:
            block, _ = self.load(h, "1")
            # Not prepared, so no worker drains the rings: the requests must.
            self.assertTrue(block.push_param("Gain", 0.125))
            self.assertEqual(h.result("plug.params", {"instanceId": "1"})["params"]["0"], 0.125)
            self.assertTrue(block.push_param("Gain", 0.375, xb.OTHER_RING))
            state = h.result("plug.getState", {"instanceId": "1"})["stateBase64"]
            # A second instance loaded with that state reports the value.
            _, second = self.load(h, "2", stateBase64=state)
            self.assertEqual(second["params"]["0"], 0.375)
            h.result("plug.prepare", {"instanceId": "1"})
            for value in (0.0, 0.5, 1.0, 0.25):
                block.push_param("0", value, xb.OTHER_RING)
                self.sem.post()
                self.assertEqual(h.result("plug.params", {"instanceId": "1"})["params"]["0"], value)

    def test_a_change_over_the_pipe_outlasts_an_older_one_a_worker_took_from_a_ring(self):
        # A worker takes the ring's change, then "plug.setParams" brings a newer
        # one: the newer stays the plugin's, also once the plugin's controller
        # has heard every change (a state read sends it those still waiting).
        # The JUCE-built gain's controller sets its processor's parameter, so
        # an older value reaching the controller last would be played.
        with self.host() as h:
            block, _ = self.load(h, "1")
            h.result("plug.prepare", {"instanceId": "1", "sampleRate": 48000, "maxBlock": 512})
            level = [0.5] * 64
            # (the ring's change, the pipe's change after it)
            for ring_value, pipe_value in [(0.75, 0.25), (0.625, 0.125), (0.875, 0.375), (1.0, 0.0),
                                           (0.5, 0.25), (0.75, 0.625)]:
                with self.subTest(ring=ring_value, pipe=pipe_value):
                    self.assertTrue(block.push_param("Gain", ring_value))
                    self.sem.post()
                    block.wait_until(lambda: block.ring_empty(xb.MESSAGE_RING), "the ring's change not taken")
                    h.result("plug.setParams", {"instanceId": "1",
                                                "changes": [{"name": "Gain", "value": pipe_value}]})
                    h.result("plug.getState", {"instanceId": "1"})
                    self.assertEqual(h.result("plug.params", {"instanceId": "1"})["params"]["0"], pipe_value)
                    out = self.exchange(block, [level, level])
                    self.assertEqual(out[0], f32(2 * pipe_value * x for x in level))

    def test_the_blocks_transport_state_is_what_the_plugin_hears(self):
        # The raw gain writes what it hears into a silent block.
        cases = [
            ("playing, recording, looped", (48000.0, 150.0, 9.5, 9.0, (4.0, 12.0), 182400, (3, 4),
                                            xb.PLAYING | xb.RECORDING | xb.LOOPING | xb.CONTEXT_VALID),
             {"tempo": 150.0, "quarters": 9.5, "barStart": 9.0, "loopStart": 4.0, "loopEnd": 12.0,
              "samples": 182400, "numerator": 3, "denominator": 4, "playing": 1, "recording": 1, "looping": 1}),
            ("stopped", (48000.0, 90.0, 2.25, 0.0, (0.0, 0.0), 72000, (6, 8), xb.CONTEXT_VALID),
             {"tempo": 90.0, "quarters": 2.25, "barStart": 0.0, "loopStart": 0.0, "loopEnd": 0.0,
              "samples": 72000, "numerator": 6, "denominator": 8, "playing": 0, "recording": 0, "looping": 0}),
            # Not marked valid: a stopped transport at 120 bpm in 4/4 at the start.
            ("none given", (48000.0, 150.0, 9.5, 9.0, (4.0, 12.0), 182400, (3, 4), xb.PLAYING),
             {"tempo": 120.0, "quarters": 0.0, "barStart": 0.0, "loopStart": 0.0, "loopEnd": 0.0,
              "samples": 0, "numerator": 4, "denominator": 4, "playing": 0, "recording": 0, "looping": 0}),
        ]
        with self.host() as h:
            block, _ = self.load(h, "1", tp.RAW_NAME)
            h.result("plug.prepare", {"instanceId": "1", "sampleRate": 48000, "maxBlock": 512})
            for label, context, expected in cases:
                with self.subTest(label):
                    block.set_context(*context)
                    left, right = self.exchange(block, [[0.0] * 64] * 2)
                    self.assertEqual(left, right)
                    (report,) = tp.context_reports(left)
                    for field, value in expected.items():
                        self.assertAlmostEqual(report[field], value, delta=1e-7 * max(1.0, abs(value)),
                                               msg=field)

    def test_a_run_of_blocks_is_processed_block_by_block_with_its_changes_and_transport(self):
        def same(got, expected):
            # Counts mismatches: a failing comparison of long lists must not spend minutes in difflib.
            self.assertEqual(len(got), len(expected))
            bad = [i for i, (x, y) in enumerate(zip(got, expected)) if x != y]
            self.assertEqual(bad[:1], [], "%d mismatches, first at %s: %s != %s" %
                             (len(bad), bad[:1], got[bad[0]] if bad else "", expected[bad[0]] if bad else ""))

        def run(block, blocks, **kwargs):
            seq = block.post_run(blocks, **kwargs)
            self.sem.post()
            block.wait_done(seq)
            total = sum(len(b["channels"][0]) for b in blocks)
            return [block.run_audio(ch, total) for ch in range(2)]

        with self.host() as h:
            block, _ = self.load(h, "1")
            h.result("plug.prepare", {"instanceId": "1", "sampleRate": 48000, "maxBlock": 512})
            a, b, c, d = sine(256, 440.0), sine(512, 330.0), sine(100, 1000.0), sine(600, 50.0)
            # Changes come right before their block and hold until the next; a
            # block longer than the prepared size passes its tail through.
            out = run(block, [{"channels": [a, a], "params": [("0", 0.25)]}, {"channels": [b, b]},
                              {"channels": [c, c], "params": [("Gain", 0.75)]},
                              {"channels": [d, d], "params": [("0", 1.0)]}])
            expected = f32(0.5 * x for x in a + b) + f32(1.5 * x for x in c) + f32(2.0 * x for x in d[:512]) + d[512:]
            same(out[0], expected)
            same(out[1], expected)
            self.assertEqual(h.result("plug.params", {"instanceId": "1"})["params"]["0"], 1.0)

            with self.subTest("a single block after a run is a plain request again"):
                out = self.exchange(block, [a, a])
                same(out[0] + out[1], f32(2.0 * x for x in a) * 2)

            with self.subTest("damaged counts are held to the block"):
                # 2^30 blocks read as 256, a paramEnd past paramCount as paramCount, a negative paramCount
                # as none, lengths past the run's audio arrays as what is left of them.
                blocks = [{"channels": [[0.25] * 128] * 2, "params": [("0", 0.125)], "param_end": 1 << 30}]
                blocks += [{"channels": [[0.25] * 128] * 2} for _ in range(xb.MAX_RUN_BLOCKS - 1)]
                out = run(block, blocks, block_count=1 << 30, param_count=1)
                same(out[0], f32([0.25 * 0.25] * xb.RUN_SAMPLES))
                blocks = [{"channels": [[0.5] * 8000] * 2} for _ in range(4)]
                blocks.append({"channels": [[0.5] * 768] * 2, "samples": 5000})
                run(block, blocks, param_count=-5)
                processed, passed = f32([0.5 * 0.25] * 512), [0.5] * 7488
                same(block.run_audio(0, xb.RUN_SAMPLES), (processed + passed) * 4 + processed + [0.5] * 256)

        with self.host() as h:
            block, _ = self.load(h, "2", tp.RAW_NAME)
            h.result("plug.prepare", {"instanceId": "2", "sampleRate": 48000, "maxBlock": 512})
            contexts = [(48000.0, 90.0 + 30 * k, 4.0 * k, 3.0 * k, (0.0, 0.0), 1000 * k, (3, 4),
                         xb.PLAYING | xb.CONTEXT_VALID) for k in range(3)]
            left, _ = run(block, [{"channels": [[0.0] * 64] * 2, "context": ctx} for ctx in contexts])
            reports = tp.context_reports(left)
            self.assertEqual([r["at"] for r in reports], [0, 64, 128])
            for k, r in enumerate(reports):
                self.assertAlmostEqual(r["tempo"], 90.0 + 30 * k, places=4)
                self.assertAlmostEqual(r["quarters"], 4.0 * k, places=4)
                self.assertAlmostEqual(r["samples"], 1000 * k, delta=0.05)

    def test_an_offline_run_is_answered_from_the_cpu_the_engine_names(self):
        usable = sorted(os.sched_getaffinity(0))
        if len(usable) < 2:
            self.skipTest("needs two CPUs")
        # Two CPUs for the host and, where there is one, a CPU it may not use.
        inside, outside = usable[:2], (usable[2] if len(usable) > 2 else None)

        def threads_on(pid):
            """{tid: (last CPU, scheduling policy)} of the host's threads."""
            found = {}
            for tid in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                found[int(tid)] = (int(fields[36]), int(fields[38]))
            return found

        def answer(block, engine_cpu):
            seq = block.post_run([{"channels": [[0.5] * 512] * 2}], engine_cpu=engine_cpu)
            self.sem.post()
            block.wait_done(seq)
            self.assertEqual(block.run_audio(0, 512), f32([0.5 * 0.25] * 512))

        # One serve worker, which then answers every request.
        with self.host(env={"QUENLAR_PLUGIN_HOST_THREADS": "1"},
                       preexec_fn=lambda: os.sched_setaffinity(0, set(inside))) as h:
            block, _ = self.load(h, "1", offline=True)
            h.result("plug.prepare", {"instanceId": "1", "sampleRate": 48000, "maxBlock": 512})
            block.push_param("0", 0.125)
            pid = h.proc.pid
            for target in inside * 3:
                with self.subTest(target=target):
                    answer(block, target + 1)
                    threads = threads_on(pid)
                    # The serve worker is the real-time thread where it could be made so.
                    worker = [cpu for cpu, policy in threads.values() if policy == 1] or \
                        [cpu for cpu, _ in threads.values()]
                    self.assertIn(target, worker)
            # The named CPU is outside input: one the host may not use, none, or nonsense changes nothing.
            for engine_cpu in ([] if outside is None else [outside + 1]) + [0, -7, 1 << 30]:
                with self.subTest(engine_cpu=engine_cpu):
                    answer(block, engine_cpu)
                    threads = threads_on(pid)
                    if outside is not None:
                        self.assertNotIn(outside, [cpu for cpu, _ in threads.values()])
                    for tid in threads:
                        self.assertEqual(os.sched_getaffinity(tid), set(inside), "thread %d keeps its mask" % tid)

    # --- requests ---------------------------------------------------------

    def test_requests_and_their_results(self):
        with self.host() as h:
            block, loaded = self.load(h, "a")
            self.assertEqual(loaded["name"], tp.GAIN)
            self.assertFalse(loaded["isInstrument"])
            self.assertEqual(loaded["latency"], 0)
            self.assertEqual(loaded["params"]["0"], 0.5)

            self.load(h, "d", tp.DELAY)
            self.assertEqual(h.result("plug.prepare", {"instanceId": "d"}), {"latency": 256})

            _, junk_state = self.load(h, "j", stateBase64="%%% not base64 %%%")
            self.assertEqual(junk_state["params"]["0"], 0.5, "an invalid state leaves the default")

            block.push_param("Gain", 0.75)
            state = h.result("plug.getState", {"instanceId": "a"})["stateBase64"]
            self.assertEqual(h.result("plug.setState", {"instanceId": "j", "stateBase64": state}), {"latency": 0})
            self.assertEqual(h.result("plug.params", {"instanceId": "j"})["params"]["0"], 0.75)
            self.assertEqual(h.result("plug.setState", {"instanceId": "j", "stateBase64": "!!"}), {"latency": 0})

            # Two requests in one write are answered in order.
            h.write(encode_frame(request_payload("x1", "plug.params", {"instanceId": "a"})) +
                    encode_frame(request_payload("x2", "plug.unload", {"instanceId": "d"})))
            self.assertEqual(h.read_message()["id"], "x1")
            second = h.read_message()
            self.assertEqual((second["id"], second["result"]), ("x2", {"unloaded": True}))
            self.assertEqual(h.error("plug.params", {"instanceId": "d"})["code"], "QNL-PLUGIN-0002")

            # A plugin printing on standard output at load cannot corrupt the frames.
            _, noisy = self.load(h, "n", tp.NOISY)
            self.assertEqual(noisy["name"], tp.NOISY)
            self.assertEqual(h.result("plug.closeEditor", {"instanceId": "a"}), {"open": False})
            self.assertEqual(h.result("plug.shutdown"), {"willExit": True})
            self.assertEqual(h.wait(), 0)
            self.assertIn("test plugin chatter on standard output\n", h.stderr_lines())

    def test_every_answer_carries_the_plugins_latency(self):
        with self.host() as h:
            block, _ = self.load(h, "d", tp.DELAY)
            self.assertEqual(h.result("plug.prepare", {"instanceId": "d"}), {"latency": 256})
            self.exchange(block, [sine(64, 440.0)] * 2)
            self.assertEqual(block.u32(xb.LATENCY), 256)

            # The lookahead's parameter sets its latency: plug.reset hands a change still
            # in the rings over at once and answers the new latency.
            look, _ = self.load(h, "l", tp.RAW_LOOKAHEAD_NAME)
            latency = lambda value: round(value * tp.RAW_LOOKAHEAD_MAX)
            self.assertEqual(h.result("plug.prepare", {"instanceId": "l"}), {"latency": latency(0.5)})
            look.push_param("0", 0.25)
            self.assertEqual(h.result("plug.reset", {"instanceId": "l"}), {"latency": latency(0.25)})
            self.assertTrue(look.ring_empty(xb.MESSAGE_RING))
            # A change taken with a block, which the plugin announces from the worker's
            # thread, reaches the answers once the host's main thread has taken it.
            look.push_param("0", 0.75)
            for _ in range(100):
                self.exchange(look, [sine(64, 440.0)] * 2)
                if look.u32(xb.LATENCY) == latency(0.75):
                    break
                time.sleep(0.02)
            self.assertEqual(look.u32(xb.LATENCY), latency(0.75))
            self.assertEqual(h.result("plug.reset", {"instanceId": "l"}), {"latency": latency(0.75)})

    def test_refusals(self):
        with self.host() as h:
            self.load(h, "a")
            wrong_magic = self.block(magic=0x12345678)
            short = self.block(size=64)
            description = self.plugins[tp.GAIN]
            audio_unit = dict(description, format="AudioUnit", fileOrIdentifier="AudioUnit:aufx,gain,qnlt")
            missing_file = dict(description, fileOrIdentifier=os.path.join(self.home, "gone.vst3"))
            bad = "QNL-BRIDGE-0004"
            load_requires = "plug.load requires instanceId, description and shmName."

            def load(**params):
                return ("plug.load", dict({"instanceId": "b", "description": description,
                                           "shmName": self.block().name}, **params))

            cases = [
                (load(instanceId=""), bad, load_requires),
                (load(description="gain"), bad, load_requires),
                (load(shmName=7), bad, load_requires),
                (("plug.load", {"instanceId": "b", "description": description}), bad, load_requires),
                (load(instanceId=5), bad, "plug.load requires instanceId: string."),
                (load(description=dict(description, numInputs="two")), bad,
                 "plug.load description has a member of the wrong type."),
                (load(instanceId="a"), bad, "Duplicate instanceId: a"),
                (load(shmName="/qnp-no-such-block"), "QNL-PLUGIN-0001", "shm_open failed for /qnp-no-such-block"),
                (load(shmName=wrong_magic.name), "QNL-PLUGIN-0001", "shm region has wrong magic."),
                (load(shmName=short.name), "QNL-PLUGIN-0001", "mmap failed for " + short.name),
                (load(description=audio_unit), "QNL-PLUGIN-0001",
                 "Plugin failed to load: Audio Unit plugins cannot be loaded on this platform."),
                (load(description=self.plugins[tp.SURROUND]), "QNL-PLUGIN-0001",
                 "Plugin cannot run on a stereo bus (surround-only variant?): " + tp.SURROUND),
                (("plug.params", {"instanceId": "nope"}), "QNL-PLUGIN-0002",
                 "No such instance (call plug.load first): nope"),
                (("plug.frobnicate", {"instanceId": "nope"}), "QNL-PLUGIN-0002",
                 "No such instance (call plug.load first): nope"),
                (("plug.prepare", {}), "QNL-PLUGIN-0002", "No such instance (call plug.load first): "),
                (("plug.frobnicate", {"instanceId": "a"}), "QNL-BRIDGE-0002", "Unknown method: plug.frobnicate."),
                (("plug.setState", {"instanceId": "a"}), bad, "plug.setState requires stateBase64: string."),
                (("plug.setState", {"instanceId": "a", "stateBase64": 3}), bad,
                 "plug.setState requires stateBase64: string."),
                (("plug.prepare", {"instanceId": "a", "sampleRate": "fast"}), bad,
                 "plug.prepare requires sampleRate: positive number."),
                (("plug.prepare", {"instanceId": "a", "sampleRate": 0}), bad,
                 "plug.prepare requires sampleRate: positive number."),
                (("plug.prepare", {"instanceId": "a", "maxBlock": 1.5}), bad,
                 "plug.prepare requires maxBlock: integer from 1 to 65536."),
                (("plug.prepare", {"instanceId": "a", "maxBlock": 1 << 40}), bad,
                 "plug.prepare requires maxBlock: integer from 1 to 65536."),
            ]
            for (method, params), code, message in cases:
                with self.subTest(method=method, params=params):
                    self.assertEqual(h.error(method, params), {"code": code, "message": message, "recoverable": True})
            failed_load = h.error(*load(description=missing_file))
            self.assertEqual(failed_load["code"], "QNL-PLUGIN-0001")
            self.assertTrue(failed_load["message"].startswith("Plugin failed to load: "), failed_load)

            # A malformed envelope is answered with the parser's refusal; serving goes on.
            h.send_payload(b'{"v":1,"id":"m1","kind":"req"}')
            refused = h.read_message()
            self.assertEqual((refused["id"], refused["ok"], refused["error"]["recoverable"]), ("m1", False, True))
            self.assertEqual(h.result("plug.params", {"instanceId": "a"})["params"]["0"], 0.5,
                             "the loaded instance is untouched by the refusals")

    def test_a_full_host_refuses_the_257th_prepared_instance(self):
        with self.host(env={"QUENLAR_PLUGIN_HOST_THREADS": "1"}) as h:
            blocks = {}
            for i in range(257):
                blocks[i], _ = self.load(h, str(i))
            for i in range(256):
                h.result("plug.prepare", {"instanceId": str(i)})
            # Preparing again does not take a second slot.
            h.result("plug.prepare", {"instanceId": "0", "sampleRate": 96000})
            self.assertEqual(h.error("plug.prepare", {"instanceId": "256"}),
                             {"code": "QNL-PLUGIN-0001", "message": "Plugin host is full (too many instances).",
                              "recoverable": True})
            self.assertEqual(blocks[256].u32(xb.READY), 0)
            x = sine(64, 100.0)
            self.assertEqual(self.exchange(blocks[255], [x])[0], x)
            # Unloading one frees its slot for the next prepare.
            h.result("plug.unload", {"instanceId": "17"})
            self.assertEqual(blocks[17].u32(xb.READY), 0)
            h.result("plug.prepare", {"instanceId": "256"})
            self.assertEqual(blocks[256].u32(xb.READY), 1)
            blocks[256].push_param("Gain", 0.25)
            self.assertEqual(self.exchange(blocks[256], [x])[0], f32(0.5 * v for v in x))

    def test_editor_windows(self):
        no_display = "Plugin editors need a display: no X display is available (DISPLAY unset or unreachable)."
        # An X display nobody serves (JUCE tries ":0.0" when DISPLAY is unset).
        with self.host(env={"DISPLAY": ":32767"}) as h:
            self.load(h, "a")
            self.assertEqual(h.error("plug.openEditor", {"instanceId": "a"}),
                             {"code": "QNL-PLUGIN-0003", "message": no_display, "recoverable": True})

        xvfb, display = start_xvfb()
        try:
            with self.host(env={"DISPLAY": display}) as h:
                self.load(h, "a")
                self.load(h, "n", tp.NO_EDITOR)
                anchor = {"x": 900, "y": 300, "width": 200, "height": 100}
                for request in ({"instanceId": "a", "anchor": anchor}, {"instanceId": "a"}):
                    self.assertEqual(h.result("plug.openEditor", request), {"open": True})
                self.assertEqual(h.result("plug.closeEditor", {"instanceId": "a"}), {"open": False})
                self.assertEqual(h.result("plug.openEditor", {"instanceId": "a"}), {"open": True})
                self.assertEqual(h.error("plug.openEditor", {"instanceId": "n"}),
                                 {"code": "QNL-PLUGIN-0003", "message": "Plugin has no editor.", "recoverable": True})
                # Unloading with the window open deletes the window before the plugin.
                self.load(h, "b")
                self.assertEqual(h.result("plug.openEditor", {"instanceId": "b"}), {"open": True})
                self.assertEqual(h.result("plug.unload", {"instanceId": "b"}), {"unloaded": True})
                self.assertEqual(h.result("plug.shutdown"), {"willExit": True})
                self.assertEqual(h.wait(), 0)
        finally:
            stop_xvfb(xvfb)

    # --- endings, exit codes, log lines --------------------------------------

    def test_exit_codes_and_log_lines(self):
        with self.subTest("no mode: usage, 2"):
            h = self.host(args=[])
            self.assertEqual(h.wait(), 2)
            self.assertEqual(log_lines(h), [{"component": "plugin-host", "level": "error", "msg": USAGE}])

        with self.subTest("end of input unloads every instance, 0"):
            h = self.host()
            block, _ = self.load(h, "1")
            h.result("plug.prepare", {"instanceId": "1"})
            self.assertEqual(h.close(), 0)
            self.assertEqual(block.u32(xb.READY), 0, "unloaded at the end")
            self.assertEqual(log_lines(h), [SERVING, STDIN_CLOSED])

        with self.subTest("plug.shutdown answers only itself, 0"):
            h = self.host()
            h.write(encode_frame(request_payload("s", "plug.shutdown")) +
                    encode_frame(request_payload("p", "plug.params", {"instanceId": "x"})))
            self.assertEqual(h.read_message(), {"id": "s", "kind": "res", "ok": True,
                                                "result": {"willExit": True}, "v": 1})
            with self.assertRaises(EOFError):
                h.read_message(timeout=30)
            self.assertEqual(h.wait(), 0)
            self.assertEqual(log_lines(h), [SERVING])

        with self.subTest("oversized frame: no answer, 2"):
            h = self.host()
            h.write(struct.pack(">I", 64 * 1024 * 1024 + 1))
            with self.assertRaises(EOFError):
                h.read_message(timeout=30)
            self.assertEqual(h.wait(), 2)
            self.assertEqual(log_lines(h), [SERVING, {"component": "plugin-host", "level": "error",
                                                      "msg": "Oversized control frame; exiting."}])

        with self.subTest("plug.testCrash: one frame with an empty id, 43"):
            h = self.host()
            self.load(h, "1")
            h.send("plug.testCrash", {"instanceId": "1"}, rid="t")
            self.assertEqual(h.read_message(), {"id": "", "kind": "res", "ok": True,
                                                "result": {"crashing": True}, "v": 1})
            with self.assertRaises(EOFError):
                h.read_message(timeout=30)
            self.assertEqual(h.wait(), 43)

    def test_without_a_semaphore_the_workers_poll(self):
        cases = [
            ("--sem as the last argument", ["--serve", "--sem"], []),
            ("a semaphore that does not exist", ["--serve", "--sem", "/qnh-no-such-sem"],
             [{"component": "plugin-host", "level": "warn",
               "msg": "sem_open failed for /qnh-no-such-sem; serve pool falls back to polling."}]),
        ]
        for label, args, warnings in cases:
            with self.subTest(label), self.host(args=args) as h:
                block, _ = self.load(h, "1")
                h.result("plug.prepare", {"instanceId": "1"})
                block.push_param("Gain", 0.25)
                x = sine(128, 300.0)
                seq = block.post([x, x])  # nobody posts a semaphore
                block.wait_done(seq)
                self.assertEqual(block.audio(0, 128), f32(0.5 * v for v in x))
                self.assertEqual(h.close(), 0)
                self.assertEqual(log_lines(h), [SERVING] + warnings + [STDIN_CLOSED])

    def test_refused_realtime_promotion_is_logged_once_per_worker(self):
        # Without CAP_SYS_NICE and with no real-time priority allowed, SCHED_FIFO is refused (EPERM).
        def no_realtime():
            resource.setrlimit(resource.RLIMIT_RTPRIO, (0, 0))

        args = ["--serve", "--sem", self.sem.name]
        argv = [plugin_host_path()] + args
        if os.geteuid() == 0:
            argv = ["setpriv", "--bounding-set", "-sys_nice", "--inh-caps", "-sys_nice"] + argv
        h = Engine(argv=argv, env={"HOME": self.home, "QUENLAR_PLUGIN_HOST_THREADS": "3"}, preexec_fn=no_realtime)
        with h:
            block, _ = self.load(h, "1")
            h.result("plug.prepare", {"instanceId": "1"})
            x = sine(64, 200.0)
            self.assertEqual(self.exchange(block, [x])[0], x, "serving goes on at normal priority")
            self.assertEqual(h.close(), 0)
        warning = {"component": "plugin-host", "level": "warn",
                   "msg": "serve thread realtime promotion failed (kern_return 1); audio may glitch under load"}
        lines = log_lines(h, promotion=True)
        self.assertEqual(lines.count(warning), 3)
        self.assertEqual([line for line in lines if line != warning], [SERVING, STDIN_CLOSED])


if __name__ == "__main__":
    unittest.main()
