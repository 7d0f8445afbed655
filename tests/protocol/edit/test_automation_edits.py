"""Automation lanes and points through the protocol, and fader moves written
as points at the playhead while the transport plays (moved by the test pump),
only for owners whose automation mode allows it."""

import unittest

from edit_session import EditSessionTest

BAD = "QNL-BRIDGE-0004"
UNKNOWN = "QNL-SESSION-0001"
FORBIDDEN = "QNL-SESSION-0006"
BLOCK = 512


def lane_of(state, lane_id):
    return next(l for l in state["automationLanes"] if l["id"] == lane_id)


def points(*pairs):
    return [{"time": t, "value": v} for t, v in pairs]


class AutomationLanesTest(EditSessionTest):
    def setUp(self):
        super().setUp()
        self.bus = self.e.result("session.addBus")["busId"]
        self.lane = self.e.result("session.addAutomationLane", {"ownerId": self.trackA, "param": "gain"})["laneId"]

    def test_refusals(self):
        lane = self.lane
        cases = [
            ("addAutomationLane", {"ownerId": self.trackA}, BAD,
             "addAutomationLane requires ownerId: string, param: string."),
            ("addAutomationLane", {"ownerId": self.trackA, "param": 1}, BAD,
             "addAutomationLane requires ownerId: string, param: string."),
            ("addAutomationLane", {"ownerId": "master", "param": "gain"}, UNKNOWN, "Unknown track or bus: master"),
            ("addAutomationLane", {"ownerId": self.trackA, "param": "gain"}, FORBIDDEN,
             "Lane already exists for this target."),
            ("setAutomationLaneEnabled", {"enabled": True}, BAD, "setAutomationLaneEnabled requires laneId: string."),
            ("setAutomationLaneEnabled", {"laneId": lane, "enabled": 1}, BAD, "enabled: boolean required."),
            ("removeAutomationLane", {"laneId": 3}, BAD, "removeAutomationLane requires laneId: string."),
            ("removeAutomationLane", {"laneId": "lane-x"}, UNKNOWN, "Unknown lane: lane-x"),
            ("setAutomationPoint", {"laneId": "lane-x", "timeSample": 0, "value": 1}, UNKNOWN, "Unknown lane: lane-x"),
            ("setAutomationPoint", {"laneId": lane, "timeSample": 1.0, "value": 1}, BAD,
             "setAutomationPoint requires timeSample: integer, value: number."),
            ("setAutomationPoint", {"laneId": lane, "timeSample": 1}, BAD,
             "setAutomationPoint requires timeSample: integer, value: number."),
            # a value single precision cannot hold would play as infinity
            ("setAutomationPoint", {"laneId": lane, "timeSample": 1, "value": 1e39}, BAD,
             "setAutomationPoint requires timeSample: integer, value: number."),
            ("setAutomationPoints", {"laneId": lane, "points": []}, BAD,
             "setAutomationPoints requires a non-empty points array of { timeSample, value }."),
            ("setAutomationPoints", {"laneId": lane, "points": {"timeSample": 0, "value": 1}}, BAD,
             "setAutomationPoints requires a non-empty points array of { timeSample, value }."),
            ("setAutomationPoints", {"laneId": lane, "points": [{"timeSample": 0, "value": 1}, 5]}, BAD,
             "setAutomationPoints point 1 requires timeSample: integer, value: number."),
            ("setAutomationPoints", {"laneId": lane, "points": [{"timeSample": 0, "value": 1},
                                                                {"timeSample": 2, "value": 1},
                                                                {"timeSample": 3.5, "value": 1}]}, BAD,
             "setAutomationPoints point 2 requires timeSample: integer, value: number."),
            ("removeAutomationPoint", {"laneId": lane}, BAD, "timeSample: integer required."),
            ("removeAutomationPoint", {"laneId": lane, "timeSample": "0"}, BAD, "timeSample: integer required."),
        ]
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, code, message)

    def test_lanes(self):
        state = self.applied("session.addAutomationLane", {"ownerId": self.trackB, "param": "gain"},
                             "Add automation lane")
        other = state["laneId"]
        self.assertEqual(lane_of(state, other),
                         {"id": other, "ownerId": self.trackB, "param": "gain", "enabled": True, "points": []})
        # a bus owns lanes too; the param is stored as given
        state = self.applied("session.addAutomationLane", {"ownerId": self.bus, "param": "insert:nope:x"},
                             "Add automation lane")
        self.assertEqual(lane_of(state, state["laneId"])["param"], "insert:nope:x")
        state = self.applied("session.setAutomationLaneEnabled", {"laneId": other, "enabled": False},
                             "Toggle automation lane")
        self.assertFalse(lane_of(state, other)["enabled"])
        busLane = state["automationLanes"][2]["id"]
        state = self.applied("session.removeAutomationLane", {"laneId": other}, "Remove automation lane")
        self.assertEqual([l["id"] for l in state["automationLanes"]], [self.lane, busLane])

    def test_points(self):
        lane = self.lane
        # (method, params, label, points afterwards, further reply keys)
        cases = [
            ("setAutomationPoint", {"timeSample": 100, "value": 0.5}, "Set automation point",
             points((100, 0.5)), {}),
            ("setAutomationPoint", {"timeSample": 100, "value": 0.25}, "Set automation point",
             points((100, 0.25)), {}),
            ("setAutomationPoint", {"timeSample": -5, "value": 7}, "Set automation point",
             points((-5, 7.0), (100, 0.25)), {}),
            ("setAutomationPoints", {"points": [{"timeSample": 1001, "value": 1}, {"timeSample": 100, "value": 0.5},
                                                {"timeSample": 0, "value": 2}, {"timeSample": 100, "value": 0.75}]},
             "Set automation shape", points((-5, 7.0), (0, 2.0), (100, 0.75), (1001, 1.0)),
             {"pointsWritten": 4, "pointsInLane": 4}),
            ("setAutomationPoints", {"points": [{"timeSample": 1000, "value": 3}], "replaceFromSample": 0},
             "Set automation shape", points((-5, 7.0), (0, 2.0), (100, 0.75), (1000, 3.0), (1001, 1.0)),
             {"pointsWritten": 1, "pointsInLane": 5}),
            # both ends included; 1001 stays
            ("setAutomationPoints", {"points": [{"timeSample": 500, "value": 0}], "replaceFromSample": 0,
                                     "replaceToSample": 1000},
             "Set automation shape", points((-5, 7.0), (500, 0.0), (1001, 1.0)), {"pointsWritten": 1, "pointsInLane": 3}),
            ("setAutomationPoints", {"points": [{"timeSample": 1, "value": 1}], "replaceFromSample": 600,
                                     "replaceToSample": 400},
             "Set automation shape", points((-5, 7.0), (1, 1.0), (500, 0.0), (1001, 1.0)),
             {"pointsWritten": 1, "pointsInLane": 4}),
            ("setAutomationPoints", {"points": [{"timeSample": 2, "value": 1}], "replaceFromSample": -10,
                                     "replaceToSample": 1.5},
             "Set automation shape", points((-5, 7.0), (1, 1.0), (2, 1.0), (500, 0.0), (1001, 1.0)),
             {"pointsWritten": 1, "pointsInLane": 5}),
            ("removeAutomationPoint", {"timeSample": 500}, "Remove automation point",
             points((-5, 7.0), (1, 1.0), (2, 1.0), (1001, 1.0)), {}),
            ("removeAutomationPoint", {"timeSample": 500}, "Remove automation point",
             points((-5, 7.0), (1, 1.0), (2, 1.0), (1001, 1.0)), {}),
        ]
        for method, params, label, expected, reply in cases:
            with self.subTest(method=method, params=params):
                state = self.applied("session." + method, dict(params, laneId=lane), label)
                self.assertEqual(lane_of(state, lane)["points"], expected)
                self.assertEqual({k: state[k] for k in reply}, reply)


class AutomationWritingTest(EditSessionTest):
    engine_env = {"QUENLAR_TEST_MODE": "1"}

    def setUp(self):
        super().setUp()
        self.bus = self.e.result("session.addBus")["busId"]

    def lanes(self):
        return {(l["ownerId"], l["param"]): l["points"] for l in self.state()["automationLanes"]}

    def play_to(self, blocks):
        """Plays from 0 and pumps `blocks` blocks: the playhead stands at blocks x 512."""
        self.e.result("transport.locate", {"positionSamples": 0})
        self.e.result("transport.play")
        self.e.result("audio.testPump", {"blocks": blocks, "blockSize": BLOCK})
        self.assertEqual(self.e.result("transport.getState")["positionSamples"], blocks * BLOCK)

    def test_written_only_where_the_mode_allows(self):
        # (global switch, per-owner modes, playing, owners whose moves are written)
        cases = [
            (False, {}, True, set()),
            (True, {}, True, {"track", "bus"}),
            (True, {"track": "off"}, True, {"bus"}),
            (False, {"bus": "write"}, True, {"bus"}),
            (True, {"track": "write", "bus": "read"}, False, set()),
        ]
        for n, (switch, modes, playing, written) in enumerate(cases):
            with self.subTest(switch=switch, modes=modes, playing=playing):
                self.e.result("session.clear")
                owners = {"track": self.e.result("session.addTrack")["trackId"],
                          "bus": self.e.result("session.addBus")["busId"]}
                self.e.result("transport.setAutomationWrite", {"enabled": switch})
                for owner, mode in modes.items():
                    self.e.result("transport.setAutomationMode", {"ownerId": owners[owner], "mode": mode})
                if playing:
                    self.play_to(n + 1)
                at = (n + 1) * BLOCK
                t, b = owners["track"], owners["bus"]
                self.e.result("session.setTrackMixer", {"trackId": t, "gain": 0.5, "pan": -2, "mute": True})
                self.e.result("session.setBusMixer", {"busId": b, "panL": 0.25, "panR": 0.5, "gain": 9})
                self.e.result("transport.stop")
                expected = {}
                if "track" in written:
                    expected[(t, "gain")] = points((at, 0.5))
                    expected[(t, "pan")] = points((at, -1.0))
                if "bus" in written:
                    expected[(b, "gain")] = points((at, 4.0))
                    expected[(b, "panL")] = points((at, 0.25))
                    expected[(b, "panR")] = points((at, 0.5))
                self.assertEqual(self.lanes(), expected)

    def test_writing_follows_the_playhead_and_undoes_with_the_move(self):
        t = self.trackA
        self.e.result("transport.setAutomationWrite", {"enabled": True})
        self.play_to(2)
        self.applied("session.setTrackMixer", {"trackId": t, "gain": 0.5}, "Track mixer change")
        # the same time again: the point takes the new value; the master is never written
        self.e.result("session.setTrackMixer", {"trackId": t, "gain": 0.25, "transient": True})
        self.e.result("session.setMaster", {"gain": 0.5})
        self.assertEqual(self.lanes(), {(t, "gain"): points((2 * BLOCK, 0.25))})
        self.e.result("audio.testPump", {"blocks": 1, "blockSize": BLOCK})
        self.e.result("session.setTrackMixer", {"trackId": t, "gain": 1, "transient": True})
        self.e.result("audio.testPump", {"blocks": 2, "blockSize": BLOCK})
        self.e.result("session.setTrackMixer", {"trackId": t, "gain": 0})
        self.e.result("transport.stop")
        self.assertEqual(self.lanes(), {(t, "gain"): points((2 * BLOCK, 0.25), (3 * BLOCK, 1.0), (5 * BLOCK, 0.0))})
        # undoing the last recorded move takes its point, and nothing written before it
        self.e.result("edit.undo")
        self.assertEqual(self.lanes(), {(t, "gain"): points((2 * BLOCK, 0.25), (3 * BLOCK, 1.0))})
        # undo restores the whole project as the master change found it
        self.e.result("edit.undo")
        self.assertEqual(self.lanes(), {(t, "gain"): points((2 * BLOCK, 0.25))})
        # undoing the first move takes the lane it made
        self.e.result("edit.undo")
        self.assertEqual(self.lanes(), {})


if __name__ == "__main__":
    unittest.main()
