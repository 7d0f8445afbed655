"""Transport and mixer-settings commands without a device: their results, every
refusal, the clamps, and that none of them edits the project (the revision
moves only for arming, and the session's dirty flag never)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quenlar_client import Engine  # noqa: E402

BAD = "QNL-BRIDGE-0004"
LOCATE_USAGE = "transportLocate requires positionSamples: integer."
LOOP_USAGE = "transportSetLoop requires enabled: boolean, startSample: integer, endSample: integer."
METRONOME_USAGE = ("setMetronome requires enabled: boolean, gain: number (0..2), sound: string, "
                   "and/or preview: true.")
SOUND_USAGE = "setMetronome sound must be one of beep, click, wood, cowbell."
INITIAL = {"state": "stopped", "positionSamples": 0, "recording": False, "countInRemainingSamples": 0,
           "metronome": False, "metronomeGain": 1.0, "metronomeSound": "beep", "automationWrite": False,
           "automationModes": {}, "loop": {"enabled": False, "startSample": 0, "endSample": 0}}


def refusal(code, message):
    return {"code": code, "message": message, "recoverable": True}


class TransportTest(unittest.TestCase):
    def setUp(self):
        self.e = Engine()
        self.addCleanup(self.e.close)

    def revision(self):
        return self.e.result("session.getRevision")["revision"]

    def test_initial_state(self):
        self.assertEqual(self.e.result("transport.getState"), INITIAL)

    def test_commands_store_values_and_leave_the_project_alone(self):
        before = self.e.result("session.getState")
        rev = self.revision()
        self.assertEqual(self.e.result("transport.play")["state"], "playing")
        self.assertEqual(self.e.result("transport.play")["state"], "playing")
        self.assertEqual(self.e.result("transport.locate", {"positionSamples": 48000})["positionSamples"], 48000)
        self.assertEqual(self.e.result("transport.stop")["state"], "stopped")
        # Stopping while stopped answers the unchanged state.
        self.assertEqual(self.e.result("transport.stop"), self.e.result("transport.getState"))
        self.assertEqual(self.e.result("transport.getState")["positionSamples"], 48000)
        self.e.result("transport.setLoop", {"enabled": True, "startSample": 0, "endSample": 1000})
        self.e.result("transport.setMetronome", {"enabled": True, "gain": 0.5, "sound": "wood"})
        self.e.result("transport.setAutomationWrite", {"enabled": True})
        self.e.result("transport.setSoloMode", {"mode": "pfl"})
        self.e.result("transport.setLowLatencyMonitor", {"enabled": True})
        self.assertEqual(self.revision(), rev)
        self.assertEqual(self.e.result("session.getState"), before)

    def test_locate(self):
        # Positions beyond 2^61 (95,000 years at 768 kHz) are clamped there, so the
        # playback path can add to them without overflowing.
        cases = [(-5, 0), (0, 0), (123456789, 123456789), (2 ** 61, 2 ** 61), (2 ** 61 + 1, 2 ** 61),
                 (2 ** 63 - 1, 2 ** 61), (2 ** 64 - 1, 2 ** 61), (-2 ** 63, 0)]
        for value, stored in cases:
            with self.subTest(positionSamples=value):
                self.assertEqual(self.e.result("transport.locate", {"positionSamples": value})["positionSamples"],
                                 stored)
        self.e.result("transport.locate", {"positionSamples": 77})
        for params in ({"positionSamples": 12.0}, {"positionSamples": "12"}, {"positionSamples": True}, {}):
            with self.subTest(params=params):
                self.assertEqual(self.e.error("transport.locate", params), refusal(BAD, LOCATE_USAGE))
        self.assertEqual(self.e.result("transport.getState")["positionSamples"], 77)

    def test_set_loop(self):
        cases = [
            ((True, 1000, 1000), (False, 1000, 1000)),
            ((True, 2000, 1000), (False, 2000, 2000)),
            ((True, -100, 50), (True, 0, 50)),
            ((True, -100, -50), (True, 0, -50)),
            ((False, 0, 48000), (False, 0, 48000)),
            ((True, 48000, 96000), (True, 48000, 96000)),
        ]
        for (enabled, start, end), (on, s, e) in cases:
            with self.subTest(enabled=enabled, start=start, end=end):
                state = self.e.result("transport.setLoop", {"enabled": enabled, "startSample": start,
                                                            "endSample": end})
                self.assertEqual(state["loop"], {"enabled": on, "startSample": s, "endSample": e})
        for params in ({"enabled": True, "startSample": 0},
                       {"enabled": 1, "startSample": 0, "endSample": 10},
                       {"enabled": True, "startSample": 0.0, "endSample": 10},
                       {"enabled": True, "startSample": 0, "endSample": "10"}):
            with self.subTest(params=params):
                self.assertEqual(self.e.error("transport.setLoop", params), refusal(BAD, LOOP_USAGE))
        self.assertEqual(self.e.result("transport.getState")["loop"],
                         {"enabled": True, "startSample": 48000, "endSample": 96000})

    def test_metronome_settings(self):
        cases = [
            ({"gain": 5}, {"metronomeGain": 2.0}),
            ({"gain": -1}, {"metronomeGain": 0.0}),
            ({"gain": 0.9}, {"metronomeGain": 0.8999999761581421}),
            ({"sound": "click"}, {"metronomeSound": "click"}),
            ({"sound": "cowbell", "enabled": True}, {"metronomeSound": "cowbell", "metronome": True}),
            ({"enabled": False, "gain": "loud"}, {"metronome": False}),
            ({"preview": True}, {}),
        ]
        for params, changed in cases:
            with self.subTest(params=params):
                before = self.e.result("transport.getState")
                after = self.e.result("transport.setMetronome", params)
                self.assertEqual(after, dict(before, **changed))
        for params, message in (({}, METRONOME_USAGE), ({"gain": "loud"}, METRONOME_USAGE),
                                ({"preview": False}, METRONOME_USAGE), ({"enabled": "on"}, METRONOME_USAGE),
                                ({"enabled": True, "sound": "gong"}, SOUND_USAGE),
                                ({"sound": "Beep"}, SOUND_USAGE)):
            with self.subTest(params=params):
                before = self.e.result("transport.getState")
                self.assertEqual(self.e.error("transport.setMetronome", params), refusal(BAD, message))
                self.assertEqual(self.e.result("transport.getState"), before)

    def test_solo_and_low_latency(self):
        for mode in ("afl", "pfl", "sip"):
            state = self.e.result("transport.setSoloMode", {"mode": mode})
            self.assertEqual(state.pop("soloMode"), mode)
            self.assertEqual(state, self.e.result("transport.getState"))
        self.assertEqual(self.e.error("transport.setSoloMode", {"mode": "AFL"}),
                         refusal("QNL-SESSION-0006", "mode must be sip, afl or pfl."))
        for params in ({}, {"mode": 1}):
            self.assertEqual(self.e.error("transport.setSoloMode", params),
                             refusal(BAD, "setSoloMode requires mode: sip|afl|pfl."))
        for value in (True, False):
            self.assertEqual(self.e.result("transport.setLowLatencyMonitor", {"enabled": value})["lowLatencyMonitor"],
                             value)
        self.assertEqual(self.e.error("transport.setLowLatencyMonitor", {"enabled": "yes"}),
                         refusal(BAD, "setLowLatencyMonitor requires enabled: boolean."))

    def test_automation_write_and_modes(self):
        self.assertEqual(self.e.result("transport.setAutomationWrite", {"enabled": True})["automationWrite"], True)
        self.assertEqual(self.e.error("transport.setAutomationWrite", {"enabled": 0}),
                         refusal(BAD, "transportSetAutomationWrite requires enabled: boolean."))
        self.assertEqual(self.e.result("transport.getState")["automationWrite"], True)

        a = self.e.result("session.addTrack", {"name": "a"})["trackId"]
        b = self.e.result("session.addTrack", {"name": "b"})["trackId"]
        rev = self.revision()
        steps = [({"ownerId": a, "mode": "write"}, {a: "write"}),
                 ({"ownerId": b, "mode": "off"}, {a: "write", b: "off"}),
                 ({"ownerId": a, "mode": "read"}, {b: "off"}),
                 ({"ownerId": a, "mode": "read"}, {b: "off"})]
        for params, modes in steps:
            self.assertEqual(self.e.result("transport.setAutomationMode", params)["automationModes"], modes)
        self.assertEqual(self.revision(), rev)
        for params, expected in (
                ({"ownerId": "track-none", "mode": "write"},
                 refusal("QNL-SESSION-0001", "Unknown automation owner: track-none")),
                ({"ownerId": "master", "mode": "off"}, refusal("QNL-SESSION-0001", "Unknown automation owner: master")),
                ({"ownerId": a, "mode": "touch"}, refusal(BAD, "transportSetAutomationMode mode must be read, write, or off.")),
                ({"ownerId": a}, refusal(BAD, "transportSetAutomationMode requires ownerId, mode.")),
                ({"ownerId": 5, "mode": "off"}, refusal(BAD, "transportSetAutomationMode requires ownerId, mode."))):
            with self.subTest(params=params):
                self.assertEqual(self.e.error("transport.setAutomationMode", params), expected)
        self.assertEqual(self.e.result("transport.getState")["automationModes"], {b: "off"})

    def test_arming(self):
        track = self.e.result("session.addTrack", {"name": "vox"})["trackId"]
        dirty = self.e.result("session.getState")["metadata"]["dirty"]

        def find(state):
            return [t for t in state["tracks"] if t["id"] == track][0]

        rev = self.revision()
        steps = [({"armed": True, "inputChannel": 3.0}, (True, 0)),
                 ({"armed": True, "inputChannel": -7}, (True, -7)),
                 ({"armed": False, "inputChannel": "2"}, (False, -7)),
                 ({"armed": True, "inputChannel": 1}, (True, 1))]
        for i, (params, (armed, channel)) in enumerate(steps, 1):
            with self.subTest(params=params):
                state = self.e.result("session.setTrackArmed", dict(params, trackId=track))
                self.assertEqual((find(state)["armed"], find(state)["inputChannel"]), (armed, channel))
                self.assertEqual(state["revision"], rev + i)
                self.assertEqual(state["metadata"]["dirty"], dirty)
        rev = self.revision()
        for params, expected in (
                ({"trackId": "track-x", "armed": True}, refusal("QNL-SESSION-0001", "Unknown track: track-x")),
                ({"trackId": track, "armed": "yes"},
                 refusal(BAD, "sessionSetTrackArmed requires trackId: string, armed: boolean.")),
                ({"armed": True}, refusal(BAD, "sessionSetTrackArmed requires trackId: string, armed: boolean."))):
            with self.subTest(params=params):
                self.assertEqual(self.e.error("session.setTrackArmed", params), expected)
        self.assertEqual(self.revision(), rev)

    def test_insert_meter_refusals(self):
        self.assertEqual(self.e.error("session.getInsertMeter", {"insertId": 3}),
                         refusal(BAD, "getInsertMeter requires insertId: string."))
        self.assertEqual(self.e.error("session.getInsertMeter", {"insertId": "insert-none"}),
                         refusal("QNL-SESSION-0001", "Unknown insert (or not yet active)."))


if __name__ == "__main__":
    unittest.main()
