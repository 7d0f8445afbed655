"""Insert edits through the protocol: the refusals of every insert command with
their exact codes and texts (a refusal changes nothing), where inserts land,
what they store (clamped), their undo labels and the undo of each, copies and
moves with key sources, and what is heard: bypass at once and through undo and
redo, and a parameter set inside a batch that rolls back leaves the sound as
it was."""

import json
import os
import unittest

from audio_fixtures import write_wav
from edit_session import RATE, EditSessionTest, stable

BAD = "QNL-BRIDGE-0004"
UNKNOWN = "QNL-SESSION-0001"
FORBIDDEN = "QNL-SESSION-0006"
PLUGIN = "QNL-PLUGIN-0001"
DC = 0.5


def chain(state, owner):
    if owner == "master":
        return state["masterInserts"]
    for group in ("tracks", "buses"):
        for item in state[group]:
            if item["id"] == owner:
                return item["inserts"]
    raise KeyError(owner)


def ids(state, owner):
    return [i["id"] for i in chain(state, owner)]


class InsertEditsTest(EditSessionTest):
    engine_env = {"QUENLAR_TEST_MODE": "1"}

    def setUp(self):
        super().setUp()
        self.bus = self.e.result("session.addBus", {"name": "Bus"})["busId"]

    def add(self, owner, type_="gain", **params):
        return self.e.result("session.addInsert", dict(ownerId=owner, type=type_, **params))["insertId"]

    def test_refusals(self):
        t, b = self.trackA, self.bus
        g = self.add(t)
        cases = [
            ("addInsert", {"ownerId": t}, BAD, "addInsert requires ownerId: string, type: string."),
            ("addInsert", {"ownerId": 1, "type": "gain"}, BAD, "addInsert requires ownerId: string, type: string."),
            ("addInsert", {"ownerId": t, "type": "gain", "slot": "1"}, BAD, "addInsert slot must be a number."),
            ("addInsert", {"ownerId": t, "type": "nope"}, UNKNOWN, "Unknown processor type: nope"),
            ("addInsert", {"ownerId": t, "type": "plugin"}, UNKNOWN, "Unknown processor type: plugin"),
            ("addInsert", {"ownerId": t, "type": "gain", "params": []}, BAD, "addInsert params must be an object."),
            ("addInsert", {"ownerId": t, "type": "gain", "params": {"volume": 1}}, BAD,
             "Unknown parameter for gain: volume"),
            ("addInsert", {"ownerId": t, "type": "gain", "params": {"gainDb": "1"}}, BAD,
             "Unknown parameter for gain: gainDb"),
            ("addInsert", {"ownerId": t, "type": "plugin:x.y", "params": {}}, BAD,
             "addInsert params are for built-in processors; a plugin's state is set with setInsertState "
             "after it loads."),
            ("addInsert", {"ownerId": "nobody", "type": "gain"}, UNKNOWN, "Unknown track or bus: nobody"),
            ("addInsert", {"ownerId": t, "type": "gain", "keySource": 3}, BAD,
             "addInsert keySource must be a string."),
            ("addInsert", {"ownerId": t, "type": "gain", "keySource": t}, FORBIDDEN,
             "An insert cannot key from its own track."),
            ("addInsert", {"ownerId": t, "type": "gain", "keySource": b}, UNKNOWN,
             "Key source must be an existing track (or empty)."),
            ("addInsert", {"ownerId": t, "type": "plugin:com.example.None"}, PLUGIN,
             "Plugin not in database (run plugins.scan): com.example.None"),
            ("copyInsert", {"insertId": g}, BAD, "copyInsert requires insertId: string, ownerId: string."),
            ("copyInsert", {"insertId": g, "ownerId": b, "slot": None}, BAD, "copyInsert slot must be a number."),
            ("copyInsert", {"insertId": g, "ownerId": b, "move": 1}, BAD, "copyInsert move must be a boolean."),
            ("copyInsert", {"insertId": "i", "ownerId": b}, UNKNOWN, "Unknown insert: i"),
            ("copyInsert", {"insertId": g, "ownerId": "o"}, UNKNOWN, "Unknown track or bus: o"),
            ("setInsertBypass", {"insertId": g}, BAD, "setInsertBypass requires bypassed: boolean."),
            ("setInsertBypass", {"insertId": g, "bypassed": 1}, BAD, "setInsertBypass requires bypassed: boolean."),
            ("setInsertParam", {"insertId": g, "name": "gainDb"}, BAD,
             "setInsertParam requires name: string, value: number."),
            ("setInsertParam", {"insertId": g, "name": "volume", "value": 1}, BAD,
             "Unknown parameter for gain: volume"),
            ("setInsertKeySource", {"insertId": g}, BAD, "setInsertKeySource requires keySource: string."),
            ("setInsertKeySource", {"insertId": g, "keySource": "master"}, UNKNOWN,
             "Key source must be an existing track (or empty)."),
            ("setInsertState", {"insertId": g, "stateBlob": 5}, BAD, "setInsertState requires stateBlob: string."),
        ]
        for name in ("removeInsert", "setInsertBypass", "setInsertParam", "setInsertKeySource", "getInsertState",
                     "setInsertState"):
            cases.append((name, {}, BAD, name + " requires insertId: string."))
            cases.append((name, {"insertId": 7}, BAD, name + " requires insertId: string."))
            cases.append((name, {"insertId": "gone"}, UNKNOWN, "Unknown insert: gone"))
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, code, message)

    def test_a_chain_holds_32_inserts(self):
        full = [self.add(self.trackA) for _ in range(32)]
        other = self.add(self.trackB)
        limit = "Insert limit reached (32 per chain)."
        self.refused("session.addInsert", {"ownerId": self.trackA, "type": "gain"}, FORBIDDEN, limit)
        self.refused("session.copyInsert", {"insertId": other, "ownerId": self.trackA}, FORBIDDEN, limit)
        self.refused("session.copyInsert", {"insertId": full[0], "ownerId": self.trackA}, FORBIDDEN, limit)
        # Moving within the full chain is allowed: the last goes first.
        moved = self.applied("session.copyInsert", {"insertId": full[-1], "ownerId": self.trackA, "move": True,
                                                    "slot": 0}, "Move insert")
        self.assertEqual((moved["insertId"], moved["slot"]), (full[-1], 0))
        self.assertEqual(ids(moved, self.trackA), [full[-1]] + full[:-1])

    def test_slots_place_inserts_in_the_chain(self):
        t = self.trackA
        first, second, third = self.add(t), self.add(t), self.add(t)
        cases = [(-5, 0), (99, 3), (3, 3), (1.9, 1), (-0.5, 0)]
        for slot, index in cases:
            with self.subTest(slot=slot):
                state = self.applied("session.addInsert", {"ownerId": t, "type": "utility", "slot": slot},
                                     "Add insert")
                self.assertEqual(ids(state, t).index(state["insertId"]), index)
                self.assertEqual(len(ids(state, t)), 4)
                self.e.result("edit.undo")
        self.assertEqual(ids(self.state(), t), [first, second, third])
        for owner in (self.bus, "master"):
            state = self.applied("session.addInsert", {"ownerId": owner, "type": "eq"}, "Add insert")
            self.assertEqual(ids(state, owner), [state["insertId"]])

    def test_add_stores_every_parameter_as_the_processor_clamped_it(self):
        state = self.applied("session.addInsert", {"ownerId": self.trackA, "type": "gain",
                                                   "params": {"gainDb": 100}}, "Add insert")
        (insert,) = chain(state, self.trackA)
        self.assertEqual(insert["params"], {"gainDb": 24.0})
        self.assertEqual((insert["bypassed"], insert["keySource"], insert["loading"], insert["missing"]),
                         (False, "", False, False))
        self.assertTrue(insert["id"].startswith("insert-"))

    def test_each_edit_and_its_undo(self):
        t, u = self.trackA, self.trackB
        g = self.add(t, params={"gainDb": -6})
        cases = [
            ("setInsertBypass", {"bypassed": True}, "Bypass insert", lambda i: i["bypassed"], True),
            ("setInsertParam", {"name": "gainDb", "value": -80}, "Set insert parameter",
             lambda i: i["params"]["gainDb"], -60.0),
            # Unlike addInsert, the own track may key it.
            ("setInsertKeySource", {"keySource": t}, "Set sidechain key", lambda i: i["keySource"], t),
            ("setInsertKeySource", {"keySource": u}, "Set sidechain key", lambda i: i["keySource"], u),
            ("setInsertState", {"stateBlob": "3.abcd"}, "Load preset", lambda i: saved_blob(self, i["id"]),
             "3.abcd"),
        ]
        for method, params, label, read, value in cases:
            with self.subTest(method=method, params=params):
                before = stable(self.state())
                state = self.applied("session." + method, dict(insertId=g, **params), label)
                self.assertEqual(read(chain(state, t)[0]), value)
                self.e.result("edit.undo")
                self.assertEqual(stable(self.state()), before)
        removed = self.applied("session.removeInsert", {"insertId": g}, "Remove insert")
        self.assertEqual(chain(removed, t), [])

    def test_a_transient_parameter_records_no_history(self):
        g = self.add(self.trackA)
        history = self.e.result("edit.getHistory")
        revision = self.state()["revision"]
        state = self.e.result("session.setInsertParam", {"insertId": g, "name": "gainDb", "value": 3,
                                                         "transient": True})
        self.assertEqual(state["revision"], revision + 1)
        self.assertEqual(chain(state, self.trackA)[0]["params"]["gainDb"], 3.0)
        self.assertEqual(self.e.result("edit.getHistory"), history)

    def test_copies_and_moves(self):
        t, u = self.trackA, self.trackB
        keyed = self.add(t, "compressor", keySource=u)
        self.e.result("session.setInsertParam", {"insertId": keyed, "name": "thresholdDb", "value": -30})
        copy = self.applied("session.copyInsert", {"insertId": keyed, "ownerId": "master"}, "Copy insert")
        copied = chain(copy, "master")[0]
        self.assertNotEqual(copy["insertId"], keyed)
        self.assertEqual((copied["id"], copy["slot"]), (copy["insertId"], 0))
        self.assertEqual(copied["params"], chain(copy, t)[0]["params"])
        self.assertEqual(copied["keySource"], u)
        # Copied or moved onto its key source, the insert keys from nothing.
        onto = self.applied("session.copyInsert", {"insertId": keyed, "ownerId": u}, "Copy insert")
        self.assertEqual(chain(onto, u)[0]["keySource"], "")
        self.assertEqual(chain(onto, t)[0]["keySource"], u)
        moved = self.applied("session.copyInsert", {"insertId": keyed, "ownerId": u, "move": True, "slot": 0},
                             "Move insert")
        self.assertEqual((moved["insertId"], moved["slot"]), (keyed, 0))
        self.assertEqual([i["keySource"] for i in chain(moved, u)], ["", ""])
        self.assertEqual(chain(moved, t), [])

    def test_get_insert_state_changes_nothing(self):
        g = self.add(self.trackA, params={"gainDb": -3})
        self.e.result("session.save", {"path": os.path.join(self.dir, "clean.qnl")})
        before = self.state()
        history = self.e.result("edit.getHistory")
        reply = self.e.result("session.getInsertState", {"insertId": g})
        # A built-in processor keeps no state beyond its parameters.
        self.assertEqual(reply, {"insertId": g, "type": "gain", "params": {"gainDb": -3.0}})
        self.assertEqual(self.state(), before)
        self.assertFalse(before["metadata"]["dirty"])
        self.assertEqual(self.e.result("edit.getHistory"), history)

    # --- what is heard ---------------------------------------------------

    def level(self):
        """The track's steady level: the peak of the last of 20 pumped blocks from the start."""
        self.e.result("transport.locate", {"positionSamples": 0})
        self.e.result("transport.play")
        self.e.result("audio.testPump", {"blocks": 19})
        peak = self.e.result("audio.testPump", {"blocks": 1})["channelPeaks"][0]
        self.e.result("transport.stop")
        return peak

    def dc_track(self):
        path = os.path.join(self.dir, "dc.wav")
        write_wav(path, RATE, [[DC] * RATE], float32=True)
        track = self.e.result("session.addTrack", {"name": "DC"})["trackId"]
        self.e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0})
        for other in (self.trackA, self.trackB):
            self.e.result("session.setTrackMixer", {"trackId": other, "mute": True})
        return track

    def test_bypass_is_heard_at_once_and_through_undo_and_redo(self):
        track = self.dc_track()
        g = self.add(track, params={"gainDb": -6})
        quiet = DC * 10 ** (-6 / 20)
        self.assertAlmostEqual(self.level(), quiet, places=5)
        self.e.result("session.setInsertBypass", {"insertId": g, "bypassed": True})
        self.assertAlmostEqual(self.level(), DC, places=5)
        self.e.result("edit.undo")
        self.assertAlmostEqual(self.level(), quiet, places=5)
        self.e.result("edit.redo")
        self.assertAlmostEqual(self.level(), DC, places=5)

    def test_a_rolled_back_batch_leaves_the_parameter_unheard(self):
        track = self.dc_track()
        g = self.add(track, params={"gainDb": -6})
        quiet = DC * 10 ** (-6 / 20)
        self.assertAlmostEqual(self.level(), quiet, places=5)
        failed = self.e.error("session.applyBatch", {"label": "Louder", "ops": [
            {"method": "session.setInsertParam", "params": {"insertId": g, "name": "gainDb", "value": 0}},
            {"method": "session.removeInsert", "params": {"insertId": "gone"}}]})
        self.assertEqual(failed["code"], UNKNOWN)
        self.assertEqual(chain(self.state(), track)[0]["params"], {"gainDb": -6.0})
        self.assertAlmostEqual(self.level(), quiet, places=5)
        self.assertEqual(self.e.result("session.getInsertState", {"insertId": g})["params"], {"gainDb": -6.0})


def saved_blob(test, insert_id):
    """An insert's stored plugin state as the project document holds it."""
    path = os.path.join(test.dir, "blob.qnl")
    test.e.result("session.save", {"path": path})
    with open(path) as f:
        doc = json.load(f)
    for owner in doc["tracks"] + doc.get("buses", []):
        for insert in owner.get("inserts", []):
            if insert["id"] == insert_id:
                return insert.get("stateBlob", "")
    return None


if __name__ == "__main__":
    unittest.main()
