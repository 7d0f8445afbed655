"""A plugin plays what its insert record says, in process and sandboxed,
with the raw test gain and the JUCE test gain (each: 2 * its normalised
"Gain", default 0.5), and with another framework's plugin (DPF's ZamComp,
when zam-plugins are installed: its "Makeup" gain): a setting the record
does not hold is at the plugin's own default. Undo and redo of a fresh plugin's first change, and a load of a
project whose insert stores no values after another session left the reused
instance elsewhere, are heard in playback (test pump) and in a render, read
back from the plugin, and saved. "session.getState" and
"session.getInsertState" show the same settings. So does every other path
that edits or remakes a plugin insert: an add, undo of a remove, undo and
redo of a state, a copy and a move, a rate change, and (sandboxed) a host
held stopped and resumed or ended and replaced, or a move undone and a save
while it is held stopped; with ZamEQ2 too. So does a lane of "Gain" once it is
removed, or undone with its points, and a state given while a load of the
plugin is still on its way, or while the host is held stopped and a lane
drives the setting (the lane's value never becomes the state's); and seeded walks of such steps with the host held
stopped and resumed between them keep the latest value. A state
that is no plugin state is refused with nothing recorded. Through the real
binary."""

import contextlib
import json
import os
import random
import shutil
import signal
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from quenlar_client import encode_frame, request_payload, wait_until

RATE = 44100
FRAMES = RATE // 4
DC = 0.5
SET = 0.25
LANE = 0.1     # a lane's value for the gain setting
PRESET = 0.8   # the gain setting of a state given while the plugin loads
LATEST = 0.733
MODES = {"in process": "0", "sandboxed": None}
# A zam-plugin used here (in tp.ZAM_DIR).
ZAM_EQ2 = "ZamEQ2"

def shown_insert(state, insert_id):
    """The insert's object in a session state, whichever chain holds it."""
    chains = [track["inserts"] for track in state["tracks"] + state.get("buses", [])]
    for chain in chains + [state["masterInserts"]]:
        for insert in chain:
            if insert["id"] == insert_id:
                return insert
    raise AssertionError("no insert %s in the session state" % insert_id)


class PluginSettingsOwnerTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, tp.GAIN]
    PLUGINS = [tp.RAW_NAME, tp.GAIN]
    # The key and name of the setting that sets the plugins' gain: both test
    # gains' "Gain" is their first parameter, listed under its index.
    GAIN_KEY, GAIN_NAME = "0", "Gain"

    def heard(self, settings):
        """The level the DC clip is heard at through the plugin at `settings`."""
        return DC * 2 * settings[self.GAIN_KEY]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * FRAMES], float32=True)

    def engine(self, sandbox):
        return self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=sandbox, QUENLAR_CHAIN_SUSPEND_MS="0")

    def load(self, e, plugin, name="project.qnl", insert=None):
        """Loads a project of one DC track with insert "g" of `plugin` (more of its fields from
        `insert`) and waits for its plugin; the insert's settings as the plugin reports them."""
        path = os.path.join(self.home, name)
        record = {"id": "g", "type": self.plugin(plugin)}
        record.update(insert or {})
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, FRAMES)], "inserts": [record]}])
        return self.load_file(e, path)

    def load_file(self, e, path):
        """Loads `path` and waits for its insert's plugin; its settings as the plugin reports them."""
        e.result("session.load", {"path": path})
        shown = wait_until(lambda: e.result("session.getState")["tracks"][0]["inserts"][0],
                           lambda shown: not shown.get("loading", False))
        self.assertFalse(shown.get("missing", False))
        return self.insert_state(e)["params"]

    def assert_plays(self, e, settings, insert_id="g"):
        """The plugin's own report and both state views hold `settings`; playback and a
        render are heard at the gain its "Gain" gives (once a plugin loading anew is there)."""
        shown = wait_until(lambda: shown_insert(e.result("session.getState"), insert_id),
                           lambda shown: not shown.get("loading", False))["params"]
        reported = self.insert_state(e, insert_id)["params"]
        for view in (reported, shown):
            self.assertEqual(set(view), set(settings))
            for name, value in settings.items():
                self.assertAlmostEqual(view[name], value, places=6, msg=name)
        heard = self.expected_peak(e, settings)
        self.assertAlmostEqual(self.heard_peak(e), heard, places=5)
        out = os.path.join(self.home, "render.wav")
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": FRAMES, "bitDepth": 32},
                 timeout=120)
        for channel in read_audio_file(out)["channels"]:
            self.assertAlmostEqual(max(channel), heard, places=5)
            self.assertAlmostEqual(min(channel), heard, places=5)

    def saved_params(self, e, insert_id="g"):
        path = os.path.join(self.home, "saved.qnl")
        e.result("session.save", {"path": path})
        with open(path) as f:
            return shown_insert(json.load(f), insert_id)["params"]

    def for_each_case(self, check):
        """check(engine, plugin) for each test plugin in each mode, in an engine of its own
        (check.sandbox: the mode's setting, for engines of its own)."""
        for mode, sandbox in MODES.items():
            for plugin in self.PLUGINS:
                with self.subTest(mode=mode, plugin=plugin), self.engine(sandbox) as e:
                    check.sandbox = sandbox
                    check(e, plugin)

    def expected_peak(self, e, settings):
        """The DC clip's level through the plugin at `settings`."""
        return self.heard(settings)

    def set_gain(self, e, value):
        """Sets the gain setting by name; the settings the plugin then reports."""
        e.result("session.setInsertParam", {"insertId": "g", "name": self.GAIN_NAME, "value": value})
        settings = self.insert_state(e)["params"]
        self.assertAlmostEqual(settings[self.GAIN_KEY], value, places=6)
        return settings

    def test_undo_and_redo_of_a_fresh_plugins_first_change(self):
        def check(e, plugin):
            # The plugin's own defaults, as a freshly loaded instance reports them.
            defaults = self.load(e, plugin)
            self.assertNotAlmostEqual(defaults[self.GAIN_KEY], SET, places=3)
            self.assert_plays(e, defaults)
            changed = self.set_gain(e, SET)
            self.assert_plays(e, changed)
            self.assertEqual(e.result("edit.undo")["undone"], "Set insert parameter")
            self.assert_plays(e, defaults)
            saved = self.saved_params(e)
            key = self.GAIN_KEY
            self.assertAlmostEqual(saved.get(key, defaults[key]), defaults[key], places=6)
            self.assertEqual(e.result("edit.redo")["redone"], "Set insert parameter")
            self.assert_plays(e, changed)
            self.assertAlmostEqual(self.saved_params(e)[self.GAIN_KEY], SET, places=6)
        self.for_each_case(check)

    def test_a_load_after_another_session_plays_the_records_values(self):
        def check(e, plugin):
            defaults = self.load(e, plugin, "first.qnl")
            self.assert_plays(e, self.set_gain(e, SET))
            # The same insert id and plugin: the running instance may be reused.
            self.load(e, plugin, "template.qnl")
            self.assert_plays(e, defaults)
            # A project that stores a value plays it, and the template its default again after it.
            self.load(e, plugin, "stored.qnl", {"params": {self.GAIN_KEY: 0.75}})
            self.assert_plays(e, dict(defaults, **{self.GAIN_KEY: 0.75}))
            self.load(e, plugin, "template.qnl")
            self.assert_plays(e, defaults)
            # An instance made from a stored state, then a project without one.
            changed = self.set_gain(e, SET)
            stored = os.path.join(self.home, "stored-state.qnl")
            e.result("session.save", {"path": stored})
            with self.engine(check.sandbox) as other:
                self.load_file(other, stored)
                self.load(other, plugin, "template.qnl")
                self.assert_plays(other, defaults)
                self.load_file(other, stored)
                self.assert_plays(other, changed)
        self.for_each_case(check)

    # Paths that edit, copy, move or remake a plugin insert. Each starts from insert "g" of
    # `plugin` as loaded (its settings `defaults`) with "Gain" set to SET (`changed`), takes
    # its steps and returns the settings each listed insert's record then gives it; the
    # paths a host takes (held stopped, ended) run sandboxed only.
    def add(self, e, plugin, defaults, changed):
        e.result("session.removeInsert", {"insertId": "g"})
        added = e.result("session.addInsert", {"ownerId": "t", "type": self.plugin(plugin)})["insertId"]
        return {added: defaults}

    def undo_remove(self, e, plugin, defaults, changed):
        e.result("session.removeInsert", {"insertId": "g"})
        self.assertEqual(e.result("edit.undo")["undone"], "Remove insert")
        return {"g": changed}

    def undo_and_redo_a_state(self, e, plugin, defaults, changed):
        state = self.insert_state(e)["stateBlob"]
        e.result("edit.undo")
        e.result("session.setInsertState", {"insertId": "g", "stateBlob": state})
        self.assert_plays(e, changed)
        self.assertEqual(e.result("edit.undo")["undone"], "Load preset")
        self.assert_plays(e, defaults)
        self.assertEqual(e.result("edit.redo")["redone"], "Load preset")
        return {"g": changed}

    def copy(self, e, plugin, defaults, changed):
        copied = e.result("session.copyInsert", {"insertId": "g", "ownerId": "master"})["insertId"]
        e.result("session.removeInsert", {"insertId": "g"})
        self.assert_plays(e, changed, copied)
        e.result("edit.undo")
        e.result("edit.undo")
        return {"g": changed}

    def move_and_undo_the_first_change(self, e, plugin, defaults, changed):
        e.result("session.copyInsert", {"insertId": "g", "ownerId": "master", "move": True})
        self.assert_plays(e, changed)
        self.assertEqual(e.result("edit.undo")["undone"], "Move insert")
        self.assert_plays(e, changed)
        self.assertEqual(e.result("edit.undo")["undone"], "Set insert parameter")
        return {"g": defaults}

    def a_project_naming_a_setting_by_its_display_name(self, e, plugin, defaults, changed):
        self.load(e, plugin, "named.qnl", {"params": {self.GAIN_NAME: SET}})
        self.assert_plays(e, changed)
        e.result("session.setInsertParam", {"insertId": "g", "name": self.GAIN_KEY, "value": 0.75})
        self.assertEqual(e.result("edit.undo")["undone"], "Set insert parameter")
        return {"g": changed}

    def rate_change(self, e, plugin, defaults, changed):
        for rate in (48000, RATE):
            e.result("session.setSampleRate", {"rate": rate})
        self.assert_plays(e, changed)
        for _ in range(3):
            e.result("edit.undo")
        return {"g": defaults}

    @contextlib.contextmanager
    def hosts_held_stopped(self, e):
        """The engine's plugin hosts held stopped for the block's steps, then
        resumed; it ends once insert "g" is answered by its host again."""
        pids = tp.host_pids(e)
        self.assertTrue(pids)
        for pid in pids:
            tp.stop(pid)
        try:
            yield
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        wait_until(lambda: self.insert_state(e), lambda state: not state.get("missing", False))

    def host_stopped_and_resumed(self, e, plugin, defaults, changed):
        with self.hosts_held_stopped(e):
            self.assertEqual(e.result("edit.undo")["undone"], "Set insert parameter")
        return {"g": defaults}

    def state_given_while_the_host_is_stopped(self, e, plugin, defaults, changed):
        state = self.insert_state(e)["stateBlob"]
        e.result("edit.undo")
        with self.hosts_held_stopped(e):
            e.result("session.setInsertState", {"insertId": "g", "stateBlob": state})
        return {"g": changed}

    def state_given_while_a_lane_drives_and_the_host_is_stopped(self, e, plugin, defaults, changed):
        key = self.GAIN_KEY
        preset = dict(changed, **self.set_gain(e, PRESET))
        state = self.insert_state(e)["stateBlob"]
        e.result("edit.undo")
        lane = self.automated(e, changed)
        with self.hosts_held_stopped(e):
            e.result("session.setInsertState", {"insertId": "g", "stateBlob": state})
        self.heard_peak(e)
        # The lane's value is heard, never shown, saved or kept as the state's.
        for view in (self.insert_state(e)["params"], shown_insert(e.result("session.getState"), "g")["params"],
                     self.saved_params(e)):
            self.assertNotAlmostEqual(view.get(key, PRESET), LANE, places=6)
        e.result("session.removeAutomationLane", {"laneId": lane})
        return {"g": preset}

    def host_ended_and_replaced(self, e, plugin, defaults, changed):
        saved = os.path.join(self.home, "ended.qnl")
        tp.kill_ended(tp.host_pids(e))
        wait_until(lambda: self.insert_state(e), lambda state: state.get("missing", False))
        e.result("session.save", {"path": saved})
        self.load_file(e, saved)
        return {"g": changed}

    def automated(self, e, changed):
        """A lane of the gain setting at LANE, heard; the state views keep showing the record's
        settings (`changed`). The lane's id."""
        key = self.GAIN_KEY
        lane = e.result("session.addAutomationLane", {"ownerId": "t", "param": "insert:g:" + key})["laneId"]
        e.result("session.setAutomationPoints", {"laneId": lane, "points": [{"timeSample": 0, "value": LANE}]})
        self.assertAlmostEqual(self.heard_peak(e), self.expected_peak(e, dict(changed, **{key: LANE})), places=5)
        for view in (self.insert_state(e)["params"], shown_insert(e.result("session.getState"), "g")["params"]):
            self.assertAlmostEqual(view[key], changed[key], places=6)
        return lane

    def lane_removed(self, e, plugin, defaults, changed):
        e.result("session.removeAutomationLane", {"laneId": self.automated(e, changed)})
        return {"g": changed}

    def lane_and_its_points_undone(self, e, plugin, defaults, changed):
        self.automated(e, changed)
        self.assertEqual(e.result("edit.undo")["undone"], "Set automation shape")
        self.assertEqual(e.result("edit.undo")["undone"], "Add automation lane")
        return {"g": changed}

    def state_given_while_the_plugin_loads(self, e, plugin, defaults, changed):
        key = self.GAIN_KEY
        e.result("session.setInsertParam", {"insertId": "g", "name": self.GAIN_NAME, "value": PRESET})
        preset = self.insert_state(e)["stateBlob"]
        # An insert of its own: the running instance of "g" could be reused without a load.
        path = os.path.join(self.home, "stored-%s.qnl" % SET)
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, FRAMES)],
                              "inserts": [{"id": "p", "type": self.plugin(plugin), "params": {key: SET}}]}])
        # In one write: the engine takes all three before it next looks for finished loads.
        requests = [("session.load", {"path": path}),
                    ("session.setInsertState", {"insertId": "p", "stateBlob": preset}),
                    ("session.getState", {})]
        ids = [e.new_id() for _ in requests]
        e.write(b"".join(encode_frame(request_payload(rid, method, params))
                         for rid, (method, params) in zip(ids, requests)))
        answers = [e.response(rid) for rid in ids]
        for answer in answers:
            self.assertTrue(answer["ok"], answer)
        self.assertTrue(shown_insert(answers[2]["result"], "p")["loading"])
        return {"p": dict(changed, **{key: PRESET})}

    def move_undone_and_saved_while_the_host_is_stopped(self, e, plugin, defaults, changed):
        e.result("session.copyInsert", {"insertId": "g", "ownerId": "master", "move": True})
        latest = self.set_gain(e, LATEST)
        with self.hosts_held_stopped(e):
            e.result("session.copyInsert", {"insertId": "g", "ownerId": "t", "move": True})
            self.assertEqual(e.result("edit.undo")["undone"], "Move insert")
            self.assertAlmostEqual(self.saved_params(e)[self.GAIN_KEY], LATEST, places=6)
        self.assert_plays(e, latest)
        self.assertAlmostEqual(self.saved_params(e)[self.GAIN_KEY], LATEST, places=6)
        return {"g": latest}

    PATHS = [(add, True), (undo_remove, True), (undo_and_redo_a_state, True), (copy, True),
             (move_and_undo_the_first_change, True), (a_project_naming_a_setting_by_its_display_name, True),
             (rate_change, True), (lane_removed, True), (lane_and_its_points_undone, True),
             (state_given_while_the_plugin_loads, True),
             (host_stopped_and_resumed, False), (state_given_while_the_host_is_stopped, False),
             (state_given_while_a_lane_drives_and_the_host_is_stopped, False),
             (host_ended_and_replaced, False), (move_undone_and_saved_while_the_host_is_stopped, False)]

    def test_every_path_puts_the_plugin_where_its_record_says(self):
        def check(e, plugin):
            for path, in_process in self.PATHS:
                if check.sandbox is not None and not in_process:
                    continue
                with self.subTest(path=path.__name__):
                    defaults = self.load(e, plugin)
                    changed = self.set_gain(e, SET)
                    for insert_id, settings in path(self, e, plugin, defaults, changed).items():
                        self.assert_plays(e, settings, insert_id)
        self.for_each_case(check)

    def test_walks_with_hosts_held_stopped_keep_the_latest_value(self):
        """Sandboxed, seeded walks of moves, changes, undo, redo, lanes that come
        and go and saves, with the plugin host held stopped and resumed between
        them: every save holds the value the record shows, and at the end, the
        host running and no lane left, the plugin reports it and plays it."""
        key = self.GAIN_KEY
        steps = ["move", "set", "set", "host", "undo", "undo", "redo", "save", "lane"]
        for seed in (1, 2, 4, 5):
            with self.subTest(seed=seed), self.engine(None) as e:
                self.sandbox = None
                rng = random.Random(seed)
                self.load(e, self.PLUGINS[0])
                pids, walked = [], []
                record = lambda: shown_insert(e.result("session.getState"), "g")["params"].get(key)
                for _ in range(40):
                    step = rng.choice(steps)
                    walked.append(step)
                    if step == "move":
                        e.result("session.copyInsert", {"insertId": "g", "ownerId": rng.choice(["t", "master"]),
                                                        "move": True})
                    elif step == "set":
                        e.result("session.setInsertParam", {"insertId": "g", "name": key,
                                                            "value": round(rng.random(), 3)})
                    elif step == "host":
                        pids = self.hold_or_resume_hosts(e, pids)
                    elif step in ("undo", "redo"):
                        e.request("edit." + step)
                    elif step == "save":
                        self.assertEqual(self.saved_params(e).get(key), record(), walked)
                    elif lanes := e.result("session.getState")["automationLanes"]:
                        e.result("session.removeAutomationLane", {"laneId": lanes[0]["id"]})
                    else:
                        lane = e.result("session.addAutomationLane", {"ownerId": "t", "param": "insert:g:" + key})
                        e.result("session.setAutomationPoints", {"laneId": lane["laneId"], "points": [
                            {"timeSample": 0, "value": round(rng.random(), 3)}]})
                        self.heard_peak(e)
                if pids:
                    self.hold_or_resume_hosts(e, pids)
                for shown in e.result("session.getState")["automationLanes"]:
                    e.result("session.removeAutomationLane", {"laneId": shown["id"]})
                latest = record()
                if latest is None:
                    continue
                self.assertAlmostEqual(self.saved_params(e)[key], latest, places=6, msg=walked)
                self.assertAlmostEqual(self.insert_state(e)["params"][key], latest, places=6, msg=walked)
                heard = self.expected_peak(e, dict(self.insert_state(e)["params"]))
                self.assertAlmostEqual(self.heard_peak(e), heard, places=5, msg=walked)

    def hold_or_resume_hosts(self, e, held):
        """Holds the engine's plugin hosts stopped when `held` is empty, else resumes
        those and waits until insert "g" is answered again; the hosts now held."""
        if not held:
            held = tp.host_pids(e)
            for pid in held:
                tp.stop(pid)
            return held
        for pid in held:
            os.kill(pid, signal.SIGCONT)
        wait_until(lambda: self.insert_state(e), lambda state: not state.get("missing", False))
        return []

    def test_a_state_that_is_no_state_is_refused_with_nothing_recorded(self):
        noise = random.Random(73)
        texts = {"plain words": "not a plugin state",
                 "random bytes": tp.memory_block_text(bytes(noise.randrange(256) for _ in range(200))),
                 "empty": ""}
        def check(e, plugin):
            self.load(e, plugin)
            changed = self.set_gain(e, SET)
            good = self.insert_state(e)["stateBlob"]
            history = e.result("edit.getHistory")
            revision = e.result("session.getState")["revision"]
            for what, text in texts.items():
                with self.subTest(state=what):
                    error = e.error("session.setInsertState", {"insertId": "g", "stateBlob": text})
                    self.assertEqual(error["code"], "QNL-PLUGIN-0001")
                    self.assertEqual(e.result("edit.getHistory"), history)
                    self.assertEqual(e.result("session.getState")["revision"], revision)
                    self.assertEqual(self.insert_state(e)["stateBlob"], good)
            self.assert_plays(e, changed)
            # A state the plugin gave is taken.
            e.result("session.setInsertState", {"insertId": "g", "stateBlob": good})
            self.assertEqual(e.result("edit.getHistory")["undo"][-1], "Load preset")
        self.for_each_case(check)


@tp.needs_zam(tp.ZAM_COMP)
class ZamSettingsOwnerTest(PluginSettingsOwnerTest):
    """The same with a plugin of another framework: DPF's ZamComp, whose
    "Makeup" adds 0 to 30 dB (linear in its value) to the DC clip, which lies
    below its threshold at the plugin's defaults."""
    VARIANTS = []
    ZAM = [tp.ZAM_COMP]
    PLUGINS = [tp.ZAM_COMP]
    GAIN_KEY, GAIN_NAME = "8", "Makeup"

    def heard(self, settings):
        return DC * 10 ** (tp.ZAM_MAKEUP_DB * settings[self.GAIN_KEY] / 20)


@tp.needs_zam(ZAM_EQ2)
class ZamEqSettingsOwnerTest(PluginSettingsOwnerTest):
    """Every path with DPF's ZamEQ2, whose "Master Gain" the tests change. Its
    level for a setting is heard from a new engine that loads a project storing
    that setting: a plugin made from nothing but its record."""
    VARIANTS = []
    ZAM = [ZAM_EQ2]
    PLUGINS = [ZAM_EQ2]
    GAIN_KEY, GAIN_NAME = "13", "Master Gain"
    # The tests of the test gains' own numbers and states.
    test_undo_and_redo_of_a_fresh_plugins_first_change = None
    test_a_load_after_another_session_plays_the_records_values = None
    test_a_state_that_is_no_state_is_refused_with_nothing_recorded = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.references = {}

    def expected_peak(self, e, settings):
        key = (self.sandbox, json.dumps(settings, sort_keys=True))
        if key not in self.references:
            with self.engine(self.sandbox) as fresh:
                self.load(fresh, self.PLUGINS[0], "reference.qnl", {"params": settings})
                self.references[key] = self.heard_peak(fresh)
        return self.references[key]

    def for_each_case(self, check):
        def checked(e, plugin):
            check.sandbox = self.sandbox = checked.sandbox
            check(e, plugin)
        super().for_each_case(checked)


if __name__ == "__main__":
    unittest.main()
