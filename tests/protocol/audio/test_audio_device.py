"""The audio device service on a real JACK device: each test starts its own dummy
JACK server (no sound card, non-real-time) and an engine that reaches it.

Covered: "audio.getDevices", "audio.getState", "audio.start" (twice, and again
after no device could be opened), "audio.stop", the refusals of
"audio.configure", the test tone as JACK records it and as "audio.meters"
reports it, and the refusal of "audio.testPump" while the device runs."""

import json
import math
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from jack_server import JackServer, unique_server_name  # noqa: E402
from quenlar_client import Engine  # noqa: E402

EVEN_MESSAGE = "outputChannel must be an even integer >= 0 (the first channel of a hardware output pair)."
DEVICE = "system"  # the dummy driver's ports belong to the client "system"


def refusal(code, message):
    return {"code": code, "message": message, "recoverable": True}


def engine_ports(server):
    """The engine's JACK output ports, in channel order."""
    outs = [p for p in server.ports() if ":out_" in p and not p.startswith("system:")]
    return sorted(outs, key=lambda p: int(p.rsplit("_", 1)[1]))


class DeviceTest(unittest.TestCase):
    outputs = 4

    def setUp(self):
        self.server = JackServer(outputs=self.outputs)
        self.addCleanup(self.server.stop)
        self.e = Engine(env=self.server.engine_env(QUENLAR_TEST_MODE="1"))
        self.addCleanup(self.e.close)

    def meters(self, count, timeout=20):
        """The next `count` "audio.meters" events."""
        self.e.events = [m for m in self.e.events if m.get("event") != "audio.meters"]
        return [self.e.wait_event("audio.meters", timeout)["data"] for _ in range(count)]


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
        time.sleep(0.5)  # the tone's ramp is long over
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
        self.assertEqual(left, right)

    def test_pump_is_refused_while_the_device_runs(self):
        self.e.result("audio.start")
        err = self.e.error("audio.testPump", {"blocks": 1})
        self.assertEqual(err["code"], "QNL-AUDIO-0003")
        self.assertIn("audio.stop", err["message"])
        self.e.result("audio.stop")
        self.assertEqual(self.e.result("audio.testPump", {"blocks": 1})["blocks"], 1)

    def test_edits_after_stop_do_not_wait_for_the_device(self):
        self.e.result("audio.start")
        time.sleep(0.2)
        self.e.result("audio.stop")
        track = self.e.result("session.addTrack", {"name": "t"})["trackId"]
        for i in range(50):
            self.e.result("session.setTrackArmed", {"trackId": track, "armed": i % 2 == 0})


class HardwarePairsBeforeTheDevice(DeviceTest):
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
        out3, out4 = self.server.record(ports[2:4], 1)
        self.assertAlmostEqual(max(abs(v) for v in out3[len(out3) // 2:]), 0.1, delta=0.001)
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
