"""A plugin state nested deeper than any parser may recurse, through the real
binary, in process and sandboxed, with the project's test gain and Debian's
ZamComp: "session.setInsertState" refuses it with "QNL-PLUGIN-0001" and
changes nothing, and a project that holds it loads with the insert missing
(its plugin never given the state); either way the engine answers the next
request, and the plugin plays what it had. The state is JUCE's binary XML,
50,000 elements deep (about 470 KB as text, far below the frame limit); a
state of a few levels with the same wrapping is taken."""

import os
import unittest

import test_plugins as tp
from audio_fixtures import write_project

MODES = {"in process": "0", "sandboxed": None}
LEVELS = 50_000
UNCHECKED = "State nests deeper than 256 levels, or is written in a way the engine cannot check, for "


def vst3_state(levels):
    """A VST3 state in the text form states are written in, nesting `levels` elements inside its root."""
    xml = (b'<?xml version="1.0" encoding="UTF-8"?>\n<VST3PluginState>' + b"<a>" * levels + b"</a>" * levels +
           b"</VST3PluginState>\0")
    return tp.memory_block_text(b"VC2!" + len(xml).to_bytes(4, "little") + xml)


class NestedStateTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN]
    ZAM = [tp.ZAM_COMP] if tp.zam_installed(tp.ZAM_COMP) else []

    def engine(self, sandbox):
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox)

    def plugins_under_test(self):
        return [tp.GAIN] + self.ZAM

    def project(self, plugin, state):
        path = os.path.join(self.home, "nested.qnl")
        insert = {"id": "g", "type": self.plugin(plugin)}
        if state is not None:
            insert["stateBlob"] = state
        write_project(path, [{"id": "t", "inserts": [insert]}])
        return path

    def test_a_request_with_a_nested_state_is_refused_and_the_engine_goes_on(self):
        deep = vst3_state(LEVELS)
        self.assertLess(len(deep), 500_000)
        for plugin in self.plugins_under_test():
            for mode, sandbox in MODES.items():
                with self.subTest(plugin=plugin, mode=mode), self.engine(sandbox) as e:
                    loaded = e.result("session.load", {"path": self.project(plugin, None)}, timeout=60)
                    self.assertFalse(loaded["tracks"][0]["inserts"][0]["missing"])
                    before = self.insert_state(e)
                    revision = e.result("session.getRevision")["revision"]
                    error = e.error("session.setInsertState", {"insertId": "g", "stateBlob": deep}, timeout=60)
                    self.assertEqual((error["code"], error["message"]),
                                     ("QNL-PLUGIN-0001", UNCHECKED + self.plugin(plugin)))
                    self.assertEqual(e.result("session.getRevision")["revision"], revision, "nothing recorded")
                    after = self.insert_state(e)
                    self.assertEqual((after["params"], after["stateBlob"]), (before["params"], before["stateBlob"]))
                    # A state of a few levels in the same wrapping is a state: taken.
                    e.result("session.setInsertState", {"insertId": "g", "stateBlob": vst3_state(3)}, timeout=60)
                    self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")

    def test_a_project_with_a_nested_state_loads_with_the_insert_missing(self):
        deep = vst3_state(LEVELS)
        for plugin in self.plugins_under_test():
            for mode, sandbox in MODES.items():
                with self.subTest(plugin=plugin, mode=mode), self.engine(sandbox) as e:
                    loaded = e.result("session.load", {"path": self.project(plugin, deep)}, timeout=60)
                    insert = loaded["tracks"][0]["inserts"][0]
                    self.assertTrue(insert["missing"])
                    self.assertIn("State could not be handed to the plugin", insert["loadError"])
                    # The engine goes on: the same plugin without the state loads and plays.
                    again = e.result("session.load", {"path": self.project(plugin, None)}, timeout=60)
                    self.assertFalse(again["tracks"][0]["inserts"][0]["missing"])
                    self.assertIn("stateBlob", self.insert_state(e))


if __name__ == "__main__":
    unittest.main()
