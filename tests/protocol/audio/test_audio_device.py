"""The audio device service on a real JACK device: each test starts its own dummy
JACK server (no sound card, non-real-time) and an engine that reaches it.

Covered: "audio.getDevices", "audio.getState", "audio.start" (twice, and again
after no device could be opened), "audio.stop", the refusals of
"audio.configure", the test tone as JACK records it and as "audio.meters"
reports it, the refusal of "audio.testPump" while the device runs, a clip as
JACK records it with the strip meters while it plays, and a track routed to a
hardware pair heard on that pair only."""

import json
import math
import os
import random
import shutil
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import audio_clip, write_project, write_wav  # noqa: E402
from jack_server import JackServer, unique_server_name  # noqa: E402
from quenlar_client import Engine  # noqa: E402

EVEN_MESSAGE = "outputChannel must be an even integer >= 0 (the first channel of a hardware output pair)."
DEVICE = "system"  # the dummy driver's ports belong to the client "system"
RATE = 44100
CLIP_FRAMES = 3 * RATE


def refusal(code, message):
    return {"code": code, "message": message, "recoverable": True}


def connected_parts(first, second):
    """The two recorded channels from where both had been connected: jack_rec connects its
    ports one after the other (on a loaded machine, far apart), and a port not yet
    connected records silence. The tone never rests at 0 long, so the later of the
    first non-zero samples marks the point."""
    start = max(next(i for i, v in enumerate(ch) if v != 0.0) for ch in (first, second))
    return first[start:], second[start:]


def engine_ports(server):
    """The engine's JACK output ports, in channel order."""
    outs = [p for p in server.ports() if ":out_" in p and not p.startswith("system:")]
    return sorted(outs, key=lambda p: int(p.rsplit("_", 1)[1]))


class DeviceTest(unittest.TestCase):
    outputs = 4
    sync = False

    def setUp(self):
        self.server = JackServer(outputs=self.outputs, sync=self.sync)
        self.addCleanup(self.server.stop)
        self.e = Engine(env=self.server.engine_env(QUENLAR_TEST_MODE="1"))
        self.addCleanup(self.e.close)

    def meters(self, count, timeout=20):
        """The next `count` "audio.meters" events."""
        self.e.events = [m for m in self.e.events if m.get("event") != "audio.meters"]
        return [self.e.wait_event("audio.meters", timeout)["data"] for _ in range(count)]

    def next_meters(self, condition, most=100):
        """Reads "audio.meters" events up to the first that meets `condition` (among the next `most`)."""
        self.e.events = [m for m in self.e.events if m.get("event") != "audio.meters"]
        for _ in range(most):
            data = self.e.wait_event("audio.meters", 20)["data"]
            if condition(data):
                return data
        self.fail("no meter event met the condition")


class StartStopTest(DeviceTest):
    def test_devices_and_state_before_and_after_start(self):
        devices = self.e.result("audio.getDevices")
        jack = [t for t in devices["deviceTypes"] if t["type"] == "JACK"]
        self.assertEqual(len(jack), 1)
        self.assertIn(DEVICE, jack[0]["outputs"])
        self.assertEqual(devices["current"], {"outputDevice": "", "inputDevice": ""})

        state = self.e.result("audio.getState")
        self.assertEqual(state["deviceOpen"], False)
        self.assertEqual(state["running"], False)
        self.assertNotIn("deviceName", state)
        self.assertEqual(state["testTone"], {"enabled": False, "frequencyHz": 440.0})

        first = self.e.result("audio.start")
        self.assertEqual(first["running"], True)
        self.assertEqual(first["deviceOpen"], True)
        self.assertEqual(first["deviceName"], DEVICE)
        self.assertEqual((first["sampleRate"], first["bufferSize"]), (44100.0, 256))
        self.assertEqual(first["availableSampleRates"], [44100.0])
        self.assertEqual(first["availableBufferSizes"], [256])
        # The default device: two outputs, no inputs.
        self.assertEqual((first["outputChannels"], first["inputChannels"]), (2, 0))
        self.assertEqual(first["totalOutputChannels"], self.outputs)
        self.assertEqual(first["outputChannelNames"], ["playback_%d" % (i + 1) for i in range(self.outputs)])
        self.assertEqual(first["activeOutputPairs"], [0])
        self.assertEqual(first["outputChannel"], 0)

        second = self.e.result("audio.start")
        self.assertEqual(second["running"], True)
        self.assertEqual(second["outputChannels"], 2)
        connections = self.server.connections()
        ports = engine_ports(self.server)
        self.assertEqual(connections[ports[0]], ["system:playback_1"])
        self.assertEqual(connections[ports[1]], ["system:playback_2"])
        self.assertEqual(connections[ports[2]], [])

        self.assertEqual(self.e.result("audio.getDevices")["current"]["outputDevice"], DEVICE)

        stopped = self.e.result("audio.stop")
        self.assertEqual((stopped["running"], stopped["deviceOpen"]), (False, True))

    def test_meter_events_run_from_start_to_stop(self):
        self.e.result("audio.start")
        self.e.result("audio.setTestTone", {"enabled": True})
        # Events built before the first block with the tone may still be on their way.
        self.next_meters(lambda data: data["outPeak"][0] > 0)
        for data in self.meters(5):
            self.assertEqual(set(data), {"outPeak", "outRms", "inPeak", "cpuLoad", "xruns", "transport"})
            # No session is playing and nothing is armed: no strip meters.
            self.assertNotIn("mixer", data)
            self.assertEqual(data["transport"]["state"], "stopped")
            for peak in data["outPeak"]:
                self.assertAlmostEqual(peak, 0.1, delta=0.002)
            # One 256-sample block holds about 2.55 periods of 440 Hz: its RMS lies near 0.1 / sqrt(2).
            for rms in data["outRms"]:
                self.assertAlmostEqual(rms, 0.1 / math.sqrt(2), delta=0.01)
            self.assertEqual(data["inPeak"], [0.0, 0.0])

        self.e.result("audio.stop")
        time.sleep(0.3)  # an event built just before the stop may still be on its way
        self.e.result("engine.ping", {"nonce": "x"})
        self.e.events = []
        with self.assertRaises(TimeoutError):
            self.e.wait_event("audio.meters", timeout=0.6)

    def test_tone_is_what_the_device_plays(self):
        self.e.result("audio.start")
        self.e.result("audio.setTestTone", {"enabled": True})
        time.sleep(0.3)
        ports = engine_ports(self.server)
        left, right = self.server.record(ports[:2], 2)
        self.assertGreater(len(left), 44100)
        tail = left[len(left) // 2:]  # well after the ramp, whenever the recorder started
        self.assertAlmostEqual(max(abs(v) for v in tail), 0.1, delta=0.001)
        crossings = sum(1 for a, b in zip(tail, tail[1:]) if a < 0 <= b)
        self.assertAlmostEqual(crossings / (len(tail) / 44100.0), 440.0, delta=3.0)
        left, right = connected_parts(left, right)
        self.assertGreater(len(left), 44100 // 2)
        self.assertEqual(left, right)

    def test_pump_is_refused_while_the_device_runs(self):
        self.e.result("audio.start")
        err = self.e.error("audio.testPump", {"blocks": 1})
        self.assertEqual(err["code"], "QNL-AUDIO-0003")
        self.assertIn("audio.stop", err["message"])
        self.e.result("audio.stop")
        self.assertEqual(self.e.result("audio.testPump", {"blocks": 1})["blocks"], 1)

    def test_edits_after_stop_do_not_wait_for_the_device(self):
        # That each edit frees the graph it replaces after "audio.stop" is asserted in
        # ServiceWithEngineTest; this runs the same edits against a real device.
        self.e.result("audio.start")
        time.sleep(0.2)
        self.e.result("audio.stop")
        track = self.e.result("session.addTrack", {"name": "t"})["trackId"]
        for i in range(50):
            self.e.result("session.setTrackArmed", {"trackId": track, "armed": i % 2 == 0})


def patterned_clip():
    """A stereo clip that never rests at 0: random values of 0.05..0.4 of either sign,
    with +0.5 and -0.5 every 100 samples on the left; the right is the left at -0.5 times."""
    rng = random.Random(8)
    left = [rng.choice((-1, 1)) * rng.uniform(0.05, 0.4) for _ in range(CLIP_FRAMES)]
    for i in range(0, CLIP_FRAMES, 100):
        left[i], left[i + 50] = 0.5, -0.5
    return left, [-0.5 * v for v in left]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class ClipDeviceTest(DeviceTest):
    """A session whose first track plays the patterned clip from timeline 0, on a
    synchronous server: the recorder gets every cycle the engine plays, however late."""
    sync = True

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="qnl-dev-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.clip = patterned_clip()
        wav = os.path.join(self.dir, "pattern.wav")
        # Float samples: the engine plays exactly these values.
        write_wav(wav, RATE, list(self.clip), float32=True)
        self.clip = tuple([f32(v) for v in ch] for ch in self.clip)
        self.track = dict(id="clip", clips=[audio_clip("c", wav, 0, CLIP_FRAMES)])

    def load(self, **track):
        path = os.path.join(self.dir, "clip.qnl")
        write_project(path, [dict(self.track, **track)])
        self.e.result("session.load", {"path": path})

    def play_and_record(self, ports, seconds):
        """Starts recording `ports`, plays once the recorder is connected, and returns the recording."""
        recording = {}
        recorder = threading.Thread(target=lambda: recording.update(take=self.server.record(ports, seconds)))
        recorder.start()
        for _ in range(200):
            if all(any(not c.startswith("system:") for c in self.server.connections().get(p, [])) for p in ports):
                break
            time.sleep(0.05)
        self.e.result("transport.play")
        recorder.join()
        return recording["take"]

    def assert_plays_the_clip(self, left, right):
        """The recording holds the clip from its first sample, faded in over 256 samples, then silence."""
        start = next(k for k, v in enumerate(left) if v != 0.0)
        # The first played sample is faded to 0: the first audible one is clip sample 1.
        start -= 1
        self.assertGreater(start, 0, "the recorder started after the playback")
        covered = min(CLIP_FRAMES, len(left) - start)
        self.assertGreater(covered, RATE)
        for side, recorded, clip in (("left", left, self.clip[0]), ("right", right, self.clip[1])):
            for i in range(covered):
                expected = f32(clip[i] * min(f32(i / 256), 1.0))
                if abs(recorded[start + i] - expected) > 1e-6:
                    self.fail("%s sample %d of the clip is %r, not %r" % (side, i, recorded[start + i], expected))
            self.assertLessEqual(set(recorded[:start]) | set(recorded[start + CLIP_FRAMES:]), {0.0})


class ClipThroughTheDevice(ClipDeviceTest):
    outputs = 2

    def test_clip_is_what_the_device_plays_and_the_strips_meter_it(self):
        self.load()
        self.e.result("audio.start")
        time.sleep(0.2)
        for data in self.meters(3):
            self.assertNotIn("mixer", data)
        left, right = self.play_and_record(engine_ports(self.server)[:2], 5)
        self.assert_plays_the_clip(left, right)

        # Playing again from the start: every block of the clip peaks at 0.5 on the left
        # and 0.25 on the right, on the track's strip and on the master.
        self.e.result("transport.locate", {"positionSamples": 0})
        # Events from before the locate may still be on their way: start a few blocks after it.
        self.next_meters(lambda data: 2048 <= data["transport"]["positionSamples"] < RATE)
        for data in self.meters(4):
            self.assertEqual(data["transport"]["state"], "playing")
            self.assertLess(data["transport"]["positionSamples"], CLIP_FRAMES - 8192)
            self.assertEqual(data["mixer"], {"clip": [0.5, 0.25], "master": [0.5, 0.25]})
        self.e.result("transport.stop")
        # The stop tail ends once the clips have faded out and the output is silent; from
        # then on the idle mixer is left out.
        self.next_meters(lambda data: "mixer" not in data)
        for data in self.meters(4):
            self.assertEqual(data["transport"]["state"], "stopped")
            self.assertNotIn("mixer", data)


class HardwarePairsBeforeTheDevice(ClipDeviceTest):
    outputs = 4

    def test_pairs_routed_before_the_device_opens_are_enabled_when_it_does(self):
        # A track routed to hardware pair 1 ("hw:2") while no device is open.
        self.e.result("session.addTrack", {"name": "monitor"})
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "routed.json")
            self.e.result("session.save", {"path": path})
            with open(path) as f:
                project = json.load(f)
            project["tracks"][0]["output"] = "hw:2"
            with open(path, "w") as f:
                json.dump(project, f)
            self.e.result("session.load", {"path": path})
        self.assertEqual(self.e.result("audio.getState")["deviceOpen"], False)

        state = self.e.result("audio.start")
        self.assertEqual(state["activeOutputPairs"], [0, 2])
        ports = engine_ports(self.server)
        connections = self.server.connections()
        self.assertEqual([connections[p] for p in ports],
                         [["system:playback_%d" % (i + 1)] for i in range(4)])

    def test_routed_track_sounds_on_its_pair_only(self):
        self.load(output="hw:2")
        self.assertEqual(self.e.result("audio.start")["activeOutputPairs"], [0, 2])
        ports = engine_ports(self.server)
        connections = self.server.connections()
        self.assertEqual(connections["system:playback_3"], [ports[2]])
        self.assertEqual(connections["system:playback_4"], [ports[3]])
        out1, out2, out3, out4 = self.play_and_record(ports, 4)
        self.assert_plays_the_clip(out3, out4)
        self.assertEqual(set(out1) | set(out2), {0.0})


class ConfigureFourOutputs(DeviceTest):
    outputs = 4

    def test_refusals(self):
        for value in (3, -2, 2.0, "2", 1):
            with self.subTest(outputChannel=value):
                self.assertEqual(self.e.error("audio.configure", {"outputChannel": value}),
                                 refusal("QNL-AUDIO-0003", EVEN_MESSAGE))
        # A refused outputChannel is checked before any device opens.
        self.assertEqual(self.e.result("audio.getState")["deviceOpen"], False)

        for params, message in (({"outputDevice": 5}, "outputDevice must be a string."),
                                ({"inputDevice": False}, "inputDevice must be a string."),
                                ({"sampleRate": "44100"}, "sampleRate must be a number."),
                                ({"bufferSize": 256.0}, "bufferSize must be an integer.")):
            with self.subTest(params=params):
                self.assertEqual(self.e.error("audio.configure", params), refusal("QNL-AUDIO-0003", message))

        self.assertEqual(self.e.error("audio.configure", {"outputChannel": 6}),
                         refusal("QNL-AUDIO-0003",
                                 "outputChannel 6 is out of range: '%s' has 4 output channels." % DEVICE))
        self.assertEqual(self.e.result("audio.getState")["outputChannel"], 0)

        # JACK fixes the rate: another one is refused with both rates as integers.
        self.assertEqual(self.e.error("audio.configure", {"sampleRate": 96000.0}),
                         refusal("QNL-AUDIO-0003",
                                 "Device '%s' refused 96000 Hz and is running at 44100 Hz." % DEVICE))
        self.assertEqual(self.e.error("audio.configure", {"sampleRate": 48000.9}),
                         refusal("QNL-AUDIO-0003",
                                 "Device '%s' refused 48000 Hz and is running at 44100 Hz." % DEVICE))
        self.assertEqual(self.e.result("audio.configure", {"sampleRate": 44100.5})["sampleRate"], 44100.0)

    def test_main_pair_moves_to_the_requested_channels(self):
        state = self.e.result("audio.configure", {"outputChannel": 2})
        self.assertEqual(state["outputChannel"], 2)
        self.assertEqual(state["activeOutputPairs"], [2])
        self.e.result("audio.start")
        self.e.result("audio.setTestTone", {"enabled": True})
        ports = engine_ports(self.server)
        connections = self.server.connections()
        self.assertEqual(connections[ports[2]], ["system:playback_3"])
        self.assertEqual(connections[ports[3]], ["system:playback_4"])
        self.assertEqual(connections[ports[0]], [])
        time.sleep(0.3)
        out3, out4 = self.server.record(ports[2:4], 2)
        self.assertAlmostEqual(max(abs(v) for v in out3[len(out3) // 2:]), 0.1, delta=0.001)
        out3, out4 = connected_parts(out3, out4)
        self.assertGreater(len(out3), 44100 // 2)
        self.assertEqual(out3, out4)


class ConfigureThreeOutputs(DeviceTest):
    outputs = 3

    def test_second_pair_does_not_fit(self):
        self.assertEqual(self.e.error("audio.configure", {"outputChannel": 2}),
                         refusal("QNL-AUDIO-0003",
                                 "outputChannel 2 is out of range: '%s' has 3 output channels." % DEVICE))
        self.assertEqual(self.e.result("audio.getState")["outputChannel"], 0)


class ConfigureOneOutput(DeviceTest):
    outputs = 1

    def test_channel_zero_is_a_one_channel_main_pair(self):
        state = self.e.result("audio.configure", {"outputChannel": 0})
        self.assertEqual((state["outputChannel"], state["outputChannels"]), (0, 1))
        self.assertEqual(state["activeOutputPairs"], [0])
        self.assertEqual(self.e.error("audio.configure", {"outputChannel": 2}),
                         refusal("QNL-AUDIO-0003",
                                 "outputChannel 2 is out of range: '%s' has 1 output channels." % DEVICE))
        self.assertEqual(self.e.result("audio.start")["running"], True)


class NoServerTest(unittest.TestCase):
    def test_start_tries_again_once_a_server_answers(self):
        name = unique_server_name()
        with Engine(env={"JACK_DEFAULT_SERVER": name}) as e:
            jack = [t for t in e.result("audio.getDevices")["deviceTypes"] if t["type"] == "JACK"]
            self.assertEqual(jack[0]["outputs"], [])
            self.assertEqual(e.result("audio.configure", {})["deviceOpen"], False)
            self.assertEqual(e.error("audio.start"), refusal("QNL-AUDIO-0002", "No audio device is open."))
            with JackServer(outputs=2, name=name):
                state = e.result("audio.start")
                self.assertEqual((state["running"], state["deviceName"]), (True, DEVICE))
                e.result("audio.stop")


if __name__ == "__main__":
    unittest.main()
