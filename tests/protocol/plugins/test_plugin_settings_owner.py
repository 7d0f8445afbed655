"""A plugin plays what its insert record says, in process and sandboxed,
with the raw test gain and the JUCE test gain (each: 2 * its normalised
"Gain", default 0.5), and with another framework's plugin (DPF's ZamComp,
when zam-plugins are installed: its "Makeup" gain): a setting the record
does not hold is at the plugin's own default. Undo and redo of a fresh plugin's first change, and a load of a
project whose insert stores no values after another session left the reused
instance elsewhere, are heard in playback (test pump) and in a render, read
back from the plugin, and saved. "session.getState" and
"session.getInsertState" show the same settings. A state that is no plugin
state is refused with nothing recorded. Through the real binary."""

import json
import os
import random
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from quenlar_client import wait_until

RATE = 44100
FRAMES = RATE // 4
DC = 0.5
SET = 0.25
MODES = {"in process": "0", "sandboxed": None}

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

    def assert_plays(self, e, settings):
        """The plugin's own report and both state views hold `settings`; playback and a
        render are heard at the gain its "Gain" gives."""
        reported = self.insert_state(e)["params"]
        shown = e.result("session.getState")["tracks"][0]["inserts"][0]["params"]
        for view in (reported, shown):
            self.assertEqual(set(view), set(settings))
            for name, value in settings.items():
                self.assertAlmostEqual(view[name], value, places=6, msg=name)
        heard = self.heard(settings)
        self.assertAlmostEqual(self.heard_peak(e), heard, places=5)
        out = os.path.join(self.home, "render.wav")
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": FRAMES, "bitDepth": 32},
                 timeout=120)
        for channel in read_audio_file(out)["channels"]:
            self.assertAlmostEqual(max(channel), heard, places=5)
            self.assertAlmostEqual(min(channel), heard, places=5)

    def saved_params(self, e):
        path = os.path.join(self.home, "saved.qnl")
        e.result("session.save", {"path": path})
        with open(path) as f:
            return json.load(f)["tracks"][0]["inserts"][0]["params"]

    def for_each_case(self, check):
        """check(engine, plugin) for each test plugin in each mode, in an engine of its own
        (check.sandbox: the mode's setting, for engines of its own)."""
        for mode, sandbox in MODES.items():
            for plugin in self.PLUGINS:
                with self.subTest(mode=mode, plugin=plugin), self.engine(sandbox) as e:
                    check.sandbox = sandbox
                    check(e, plugin)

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


if __name__ == "__main__":
    unittest.main()
