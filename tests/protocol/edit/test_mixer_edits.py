"""Mixer, bus, send and routing edits through the protocol: what each one
stores (clamped), its undo label, routes and their refusals, feedback, limits,
path names, and a bus removal that leaves nothing pointing at it."""

import unittest

from edit_session import EditSessionTest

BAD = "QNL-BRIDGE-0004"
UNKNOWN = "QNL-SESSION-0001"
FORBIDDEN = "QNL-SESSION-0006"
FEEDBACK = (FORBIDDEN, "Routing rejected: would create a feedback cycle.")


def track_of(state, track_id):
    return next(t for t in state["tracks"] if t["id"] == track_id)


def bus_of(state, bus_id):
    return next(b for b in state["buses"] if b["id"] == bus_id)


def hw_refusal(method, route):
    return (BAD, "%s output 'hw:<n>' requires an even base in 0..14 (got '%s')." % (method, route))


class MixerEditsTest(EditSessionTest):
    def setUp(self):
        super().setUp()
        # busC sends to busA, busA is routed to busB
        self.busA = self.e.result("session.addBus", {"name": "A"})["busId"]
        self.busB = self.e.result("session.addBus")["busId"]
        self.busC = self.e.result("session.addBus")["busId"]
        self.e.result("session.setBusMixer", {"busId": self.busA, "output": self.busB})
        self.e.result("session.setSend", {"trackId": self.busC, "busId": self.busA, "gain": 1})

    def test_refusals(self):
        t, a = self.trackA, self.busA
        malformed = ["hw:16", "hw:3", "hw:", "hw:-2", "hw:+2", "hw:2a", "hw:2 ", "hw:99999999999999999999998"]
        cases = [
            ("setTrackMixer", {}, BAD, "setTrackMixer requires trackId: string."),
            ("setTrackMixer", {"trackId": 1}, BAD, "setTrackMixer requires trackId: string."),
            ("setTrackMixer", {"trackId": "x", "gain": 1}, UNKNOWN, "Unknown track: x"),
            ("setTrackMixer", {"trackId": t, "output": 5}, BAD, "setTrackMixer output must be a string."),
            ("setTrackMixer", {"trackId": t, "output": "HW:2"}, UNKNOWN, "Unknown bus: HW:2"),
            ("setTrackMixer", {"trackId": t, "output": "bus-x"}, UNKNOWN, "Unknown bus: bus-x"),
            ("setTrackMixer", {"trackId": t, "name": ""}, BAD, "setTrackMixer name must be a non-empty string."),
            ("setTrackMixer", {"trackId": t, "name": 3}, BAD, "setTrackMixer name must be a non-empty string."),
            ("setTrackMixer", {"trackId": t, "channels": 3}, BAD, "setTrackMixer channels must be 1 (mono) or 2 (stereo)."),
            ("setTrackMixer", {"trackId": t, "channels": 2.0}, BAD,
             "setTrackMixer channels must be 1 (mono) or 2 (stereo)."),
            # the route is checked before the name
            ("setTrackMixer", {"trackId": t, "name": "", "output": "hw:1"}) + hw_refusal("setTrackMixer", "hw:1"),
            ("setBusMixer", {"busId": 7}, BAD, "setBusMixer requires busId: string."),
            ("setBusMixer", {"busId": "x"}, UNKNOWN, "Unknown bus: x"),
            ("setBusMixer", {"busId": a, "output": "nope"}, UNKNOWN, "Unknown bus: nope"),
            ("setBusMixer", {"busId": a, "name": ""}, BAD, "setBusMixer name must be a non-empty string."),
            ("setBusMixer", {"busId": a, "channels": 0}, BAD, "setBusMixer channels must be 1 (mono) or 2 (stereo)."),
            ("setMaster", {}, BAD, "setMaster requires gain: number."),
            ("setMaster", {"gain": "1"}, BAD, "setMaster requires gain: number."),
            ("removeBus", {}, BAD, "removeBus requires busId: string."),
            ("removeBus", {"busId": t}, UNKNOWN, "Unknown bus: " + t),
            ("setSend", {"trackId": t}, BAD, "setSend requires trackId: string, busId: string."),
            ("setSend", {"trackId": "x", "busId": a, "gain": 1}, UNKNOWN, "Unknown track: x"),
            ("setSend", {"trackId": t, "busId": t, "gain": 1}, UNKNOWN, "Unknown bus: " + t),
            ("setSend", {"trackId": t, "busId": a}, BAD, "setSend requires gain: number."),
            ("setSend", {"trackId": t, "busId": a, "gain": True}, BAD, "setSend requires gain: number."),
            ("removeSend", {"busId": a}, BAD, "removeSend requires trackId: string, busId: string."),
            ("removeSend", {"trackId": t, "busId": "y"}, UNKNOWN, "Unknown bus: y"),
            ("setOutputPathName", {"base": 3, "name": "x"}, BAD,
             "setOutputPathName requires base: even integer in 0..14."),
            ("setOutputPathName", {"base": 16, "name": "x"}, BAD,
             "setOutputPathName requires base: even integer in 0..14."),
            ("setOutputPathName", {"base": -2, "name": "x"}, BAD,
             "setOutputPathName requires base: even integer in 0..14."),
            ("setOutputPathName", {"base": 2.0, "name": "x"}, BAD,
             "setOutputPathName requires base: even integer in 0..14."),
            ("setOutputPathName", {"base": 2}, BAD,
             "setOutputPathName requires name: string (max 64 chars; '' clears)."),
            ("setOutputPathName", {"base": 2, "name": "x" * 65}, BAD,
             "setOutputPathName requires name: string (max 64 chars; '' clears)."),
            # 33 two-byte characters: 66 bytes
            ("setOutputPathName", {"base": 2, "name": "\u00e9" * 33}, BAD,
             "setOutputPathName requires name: string (max 64 chars; '' clears)."),
            ("setInputPathName", {"channel": 64, "name": "x"}, BAD, "setInputPathName requires channel: integer in 0..63."),
            ("setInputPathName", {"channel": "1", "name": "x"}, BAD,
             "setInputPathName requires channel: integer in 0..63."),
            ("setInputPathName", {"channel": 1, "name": None}, BAD,
             "setInputPathName requires name: string (max 64 chars; '' clears)."),
        ]
        for route in malformed:
            cases.append(("setTrackMixer", {"trackId": t, "output": route}) + hw_refusal("setTrackMixer", route))
            cases.append(("setBusMixer", {"busId": a, "output": route}) + hw_refusal("setBusMixer", route))
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, code, message)

    def test_feedback(self):
        a, b, c = self.busA, self.busB, self.busC
        cases = [
            ("setBusMixer", {"busId": a, "output": a}),  # itself
            ("setBusMixer", {"busId": b, "output": a}),  # a feeds b by its output
            ("setBusMixer", {"busId": a, "output": c}),  # c sends to a
            ("setBusMixer", {"busId": b, "output": c}),  # c -> a -> b
            ("setSend", {"trackId": a, "busId": a, "gain": 1}),
            ("setSend", {"trackId": b, "busId": c, "gain": 1}),
            ("setSend", {"trackId": a, "busId": c, "gain": 1}),
        ]
        for method, params in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, *FEEDBACK)
        # Forward edges are fine, and a track may send anywhere.
        self.applied("session.setSend", {"trackId": c, "busId": b, "gain": 1}, "Set send")
        self.applied("session.setBusMixer", {"busId": c, "output": b}, "Route output")
        for bus in (a, b, c):
            self.applied("session.setSend", {"trackId": self.trackA, "busId": bus, "gain": 1}, "Set send")

    def test_edits_store_clamped_values_under_their_labels(self):
        t, a = self.trackA, self.busA
        # (method, params, label, record getter, expected fields)
        track = lambda s: track_of(s, t)
        bus = lambda s: bus_of(s, a)
        cases = [
            ("setTrackMixer", {"trackId": t, "name": "Lead", "gain": 7.5}, "Rename track", track,
             {"name": "Lead", "gain": 4.0}),
            ("setTrackMixer", {"trackId": t, "pan": -3, "panL": 2, "panR": -0.25, "gain": 1e300, "mute": "yes",
                               "solo": True}, "Track mixer change", track,
             {"pan": -1.0, "panL": 1.0, "panR": -0.25, "gain": 4.0, "mute": False, "solo": True}),
            ("setTrackMixer", {"trackId": t, "group": "drums", "channels": 1}, "Set track format", track,
             {"group": "drums", "channels": 1}),
            # group of another type is ignored, yet picks the label
            ("setTrackMixer", {"trackId": t, "group": 5, "gain": -2, "mute": True}, "Fader group", track,
             {"group": "drums", "gain": 0.0, "mute": True}),
            ("setTrackMixer", {"trackId": t, "output": "hw:002", "pan": "left"}, "Route output", track,
             {"output": "hw:002", "pan": -1.0}),
            ("setTrackMixer", {"trackId": t, "output": "hw:14"}, "Route output", track, {"output": "hw:14"}),
            ("setTrackMixer", {"trackId": t, "output": a}, "Route output", track, {"output": a}),
            ("setTrackMixer", {"trackId": t, "output": ""}, "Route output", track, {"output": ""}),
            ("setBusMixer", {"busId": a, "name": "Verb", "channels": 1, "gain": 0.5}, "Rename bus", bus,
             {"name": "Verb", "channels": 1, "gain": 0.5}),
            ("setBusMixer", {"busId": a, "channels": 2, "pan": 9}, "Set bus format", bus, {"channels": 2, "pan": 1.0}),
            # an output that is no string is ignored here (unlike setTrackMixer), yet picks the label
            ("setBusMixer", {"busId": a, "output": 5, "mute": True}, "Route output", bus,
             {"output": self.busB, "mute": True}),
            ("setBusMixer", {"busId": a, "output": "hw:0", "panL": -7, "panR": 0.5}, "Route output", bus,
             {"output": "hw:0", "panL": -1.0, "panR": 0.5}),
            ("setBusMixer", {"busId": a, "gain": 3.25, "mute": 1}, "Bus mixer change", bus,
             {"gain": 3.25, "mute": True}),
            ("setMaster", {"gain": 9}, "Master change", lambda s: s, {"masterGain": 4.0}),
            ("setMaster", {"gain": -1}, "Master change", lambda s: s, {"masterGain": 0.0}),
            ("setMaster", {"gain": 0.75, "transient": "true"}, "Master change", lambda s: s, {"masterGain": 0.75}),
        ]
        for method, params, label, record, expected in cases:
            with self.subTest(method=method, params=params):
                state = self.applied("session." + method, params, label)
                got = record(state)
                self.assertEqual({k: got[k] for k in expected}, expected)

    def test_transient_moves_record_no_history(self):
        for method, params, read in [
            ("setTrackMixer", {"trackId": self.trackA, "gain": 0.5}, lambda s: track_of(s, self.trackA)["gain"]),
            ("setBusMixer", {"busId": self.busA, "gain": 0.5}, lambda s: bus_of(s, self.busA)["gain"]),
            ("setMaster", {"gain": 0.5}, lambda s: s["masterGain"]),
        ]:
            with self.subTest(method=method):
                history = self.e.result("edit.getHistory")
                revision = self.state()["revision"]
                state = self.e.result("session." + method, dict(params, transient=True))
                self.assertEqual((read(state), state["revision"], state["metadata"]["dirty"]),
                                 (0.5, revision + 1, True))
                self.assertEqual(self.e.result("edit.getHistory"), history)

    def test_sends(self):
        t, a, b = self.trackA, self.busA, self.busB
        sends = lambda s: track_of(s, t)["sends"]
        state = self.applied("session.setSend", {"trackId": t, "busId": a, "gain": 5, "preFader": True}, "Set send")
        self.assertEqual(sends(state), [{"busId": a, "gain": 4.0, "preFader": True}])
        # updated in place; a preFader of another type keeps the flag
        state = self.applied("session.setSend", {"trackId": t, "busId": a, "gain": 0.5, "preFader": 1}, "Set send")
        self.assertEqual(sends(state), [{"busId": a, "gain": 0.5, "preFader": True}])
        state = self.applied("session.setSend", {"trackId": t, "busId": b, "gain": -1}, "Set send")
        self.assertEqual(sends(state), [{"busId": a, "gain": 0.5, "preFader": True},
                                        {"busId": b, "gain": 0.0, "preFader": False}])
        state = self.applied("session.removeSend", {"trackId": t, "busId": a}, "Remove send")
        self.assertEqual(sends(state), [{"busId": b, "gain": 0.0, "preFader": False}])
        # a send that is not there: still an edit
        state = self.applied("session.removeSend", {"trackId": t, "busId": a}, "Remove send")
        self.assertEqual(sends(state), [{"busId": b, "gain": 0.0, "preFader": False}])

    def test_limits(self):
        # 16 sends per source: the 17th target is refused, an existing one still updates
        buses = [self.busA, self.busB, self.busC]
        buses += [self.e.result("session.addBus")["busId"] for _ in range(14)]
        for bus in buses[:16]:
            self.e.result("session.setSend", {"trackId": self.trackA, "busId": bus, "gain": 1})
        self.refused("session.setSend", {"trackId": self.trackA, "busId": buses[16], "gain": 1},
                     FORBIDDEN, "Send limit reached (16 per track).")
        self.applied("session.setSend", {"trackId": self.trackA, "busId": buses[15], "gain": 0.5}, "Set send")
        self.refused("session.addBus", {"sends": [{"trackId": self.trackB, "gain": 1},
                                                  {"trackId": self.trackA, "gain": 1}]},
                     FORBIDDEN, "Send limit reached (16 per track) on %s." % self.trackA)
        # 32 buses
        for _ in range(32 - len(buses)):
            self.e.result("session.addBus")
        self.assertEqual(len(self.state()["buses"]), 32)
        self.refused("session.addBus", {}, FORBIDDEN, "Bus limit reached (32 buses).")

    def test_add_bus(self):
        state = self.applied("session.addBus", {}, "Add bus")
        self.assertEqual(bus_of(state, state["busId"]), {
            "id": state["busId"], "name": state["busId"], "gain": 1.0, "pan": 0.0, "panL": -1.0, "panR": 1.0,
            "mute": False, "output": "", "channels": 2, "sends": [], "inserts": []})
        self.assertNotIn("insertIds", state)
        self.assertNotIn("sends", state)

        state = self.applied("session.addBus", {
            "name": "FX", "channels": 1,
            "inserts": [{"type": "gain", "params": {"gainDb": -6}}, {"type": "gain"}],
            "sends": [{"trackId": self.trackB, "gain": 9}, {"trackId": self.busA, "gain": 0.5, "preFader": True}]},
            "Add bus")
        bus = bus_of(state, state["busId"])
        self.assertEqual((bus["name"], bus["channels"], state["sends"]), ("FX", 1, 2))
        self.assertEqual([i["id"] for i in bus["inserts"]], state["insertIds"])
        self.assertEqual([i["params"]["gainDb"] for i in bus["inserts"]], [-6.0, 0.0])
        # the complete parameter object of the processor, not only the given keys
        self.assertEqual(set(bus["inserts"][0]["params"]), set(bus["inserts"][1]["params"]))
        self.assertEqual(track_of(state, self.trackB)["sends"], [{"busId": bus["id"], "gain": 4.0, "preFader": False}])
        self.assertEqual(bus_of(state, self.busA)["sends"], [{"busId": bus["id"], "gain": 0.5, "preFader": True}])

        gain = lambda **extra: dict({"type": "gain"}, **extra)
        cases = [
            ({"name": 5}, BAD, "addBus name must be a string."),
            ({"channels": 3}, BAD, "addBus channels must be 1 (mono) or 2 (stereo)."),
            ({"inserts": {}}, BAD, "addBus inserts must be an array of { type, params? }."),
            ({"inserts": [gain()] * 33}, FORBIDDEN, "Insert limit reached (32 per chain)."),
            ({"inserts": [gain(), {"params": {}}]}, BAD, "addBus inserts entries need type: string."),
            ({"inserts": ["gain"]}, BAD, "addBus inserts entries need type: string."),
            ({"inserts": [{"type": "plugin:x"}]}, BAD,
             "addBus inserts are built-in processors; add a plugin to the new bus with addInsert once it exists."),
            ({"inserts": [{"type": "fuzz"}]}, UNKNOWN, "Unknown processor type: fuzz"),
            ({"inserts": [gain(params=[1])]}, BAD, "addBus inserts params must be an object."),
            ({"inserts": [gain(params={"gainDb": "-6"})]}, BAD, "Unknown parameter for gain: gainDb"),
            ({"inserts": [gain(params={"volume": 1})]}, BAD, "Unknown parameter for gain: volume"),
            ({"sends": {}}, BAD, "addBus sends must be an array of { trackId, gain, preFader? }."),
            ({"sends": [{"trackId": self.trackA}]}, BAD,
             "addBus sends entries need trackId: string, gain: number (preFader: boolean optional)."),
            ({"sends": [{"trackId": self.trackA, "gain": 1, "preFader": "yes"}]}, BAD,
             "addBus sends entries need trackId: string, gain: number (preFader: boolean optional)."),
            ({"sends": [{"trackId": self.trackA, "gain": 1}, {"trackId": self.trackA, "gain": 2}]}, BAD,
             "addBus sends name %s twice." % self.trackA),
            ({"sends": [{"trackId": "who", "gain": 1}]}, UNKNOWN, "Unknown track: who"),
        ]
        for params, code, message in cases:
            with self.subTest(params=params):
                self.refused("session.addBus", params, code, message)

    def test_remove_bus_detaches_what_fed_it(self):
        a = self.busA
        self.e.result("session.setTrackMixer", {"trackId": self.trackA, "output": a})
        self.e.result("session.setSend", {"trackId": self.trackB, "busId": a, "gain": 1})
        self.e.result("session.setSend", {"trackId": self.trackB, "busId": self.busB, "gain": 1})
        lane = self.e.result("session.addAutomationLane", {"ownerId": a, "param": "gain"})["laneId"]
        before = self.state()
        state = self.applied("session.removeBus", {"busId": a}, "Delete bus")
        self.assertEqual([b["id"] for b in state["buses"]], [self.busB, self.busC])
        self.assertEqual(track_of(state, self.trackA)["output"], "")
        self.assertEqual(track_of(state, self.trackB)["sends"], [{"busId": self.busB, "gain": 1.0, "preFader": False}])
        self.assertEqual(bus_of(state, self.busC)["sends"], [])
        self.assertEqual([l["id"] for l in state["automationLanes"]], [lane])
        undone = self.e.result("edit.undo")
        for key in ("tracks", "buses", "automationLanes"):
            self.assertEqual(undone[key], before[key])

    def test_batches_bind_new_buses_and_lanes(self):
        ops = [
            {"method": "session.addBus", "as": "fx", "params": {"name": "FX"}},
            {"method": "session.setSend", "params": {"trackId": self.trackA, "busId": "fx", "gain": 0.5}},
            {"method": "session.addAutomationLane", "as": "lane", "params": {"ownerId": "fx", "param": "gain"}},
            {"method": "session.setAutomationPoint", "params": {"laneId": "lane", "timeSample": 0, "value": 0.5}},
        ]
        before = self.state()
        # a refused last step rolls every step back
        refused = ops + [{"method": "session.setBusMixer", "params": {"busId": "fx", "output": "fx"}}]
        self.assertEqual(self.e.error("session.applyBatch", {"label": "FX", "ops": refused}),
                         {"code": FEEDBACK[0], "recoverable": True,
                          "message": "applyBatch op 4 (session.setBusMixer) failed: " + FEEDBACK[1]})
        self.assertEqual(self.state()["buses"], before["buses"])
        state = self.e.result("session.applyBatch", {"label": "FX", "ops": ops})
        fx, lane = state["bound"]["fx"], state["bound"]["lane"]
        self.assertEqual(track_of(state, self.trackA)["sends"], [{"busId": fx, "gain": 0.5, "preFader": False}])
        self.assertEqual(next(l for l in state["automationLanes"] if l["id"] == lane),
                         {"id": lane, "ownerId": fx, "param": "gain", "enabled": True,
                          "points": [{"time": 0, "value": 0.5}]})
        self.assertEqual(self.e.result("edit.getHistory")["undo"][-1], "FX")

    def test_path_names(self):
        cases = [
            ("setOutputPathName", {"base": 4, "name": "Phones"}, "outputPaths", [{"base": 4, "name": "Phones"}]),
            ("setOutputPathName", {"base": 0, "name": "x" * 64}, "outputPaths",
             [{"base": 0, "name": "x" * 64}, {"base": 4, "name": "Phones"}]),
            ("setOutputPathName", {"base": 4, "name": "\u00e9" * 32}, "outputPaths",
             [{"base": 0, "name": "x" * 64}, {"base": 4, "name": "\u00e9" * 32}]),
            ("setOutputPathName", {"base": 14, "name": ""}, "outputPaths",
             [{"base": 0, "name": "x" * 64}, {"base": 4, "name": "\u00e9" * 32}]),
            ("setOutputPathName", {"base": 0, "name": ""}, "outputPaths", [{"base": 4, "name": "\u00e9" * 32}]),
            ("setInputPathName", {"channel": 63, "name": "Mic"}, "inputPaths", [{"channel": 63, "name": "Mic"}]),
            ("setInputPathName", {"channel": 1, "name": "DI"}, "inputPaths",
             [{"channel": 1, "name": "DI"}, {"channel": 63, "name": "Mic"}]),
        ]
        for method, params, key, expected in cases:
            with self.subTest(method=method, params=params):
                label = "Rename output path" if method == "setOutputPathName" else "Rename input path"
                self.assertEqual(self.applied("session." + method, params, label)[key], expected)


if __name__ == "__main__":
    unittest.main()
