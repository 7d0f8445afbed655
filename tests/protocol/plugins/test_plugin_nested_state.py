"""A plugin state nested deeper than any parser may recurse, through the real
binary, in process and sandboxed, with the project's test gain and Debian's
ZamComp: "session.setInsertState" refuses it with "QNL-PLUGIN-0001" and
changes nothing, and a project that holds it loads with the insert missing
(its plugin never given the state, the load error saying why); either way the
engine answers the next request, and the plugin plays what it had. The deep
part sits where a VST3 instance reads it: the state's own JUCE binary XML
(50,000 elements, about 470 KB as text, far below the frame limit), a
component chunk under a root of another name or a child named in another case
(JUCE looks children up without regard to case and ignores the root's name),
or the private data JUCE's VST3 wrapper appends to a JUCE-made plugin's chunk
(a binary ValueTree it reads recursively). A state of a few levels with the
same wrapping is taken, and so is a real state whose names are outside ASCII."""

import os
import re
import unittest

import test_plugins as tp
from audio_fixtures import write_project

MODES = {"in process": "0", "sandboxed": None}
LEVELS = 50_000
TREE_LEVELS = 200_000
UNCHECKED = "State nests deeper than 256 levels, or is written in a way the engine cannot check, for "


def binary_xml(xml):
    xml += b"\0"
    return b"VC2!" + len(xml).to_bytes(4, "little") + xml


def nested_xml(levels):
    return b"<a>" * levels + b"</a>" * levels


def wrapped(root, child, chunk):
    """A state whose root `root` holds `chunk` as the child `child`, in the text form states are written in."""
    text = tp.memory_block_text(chunk).encode()
    return tp.memory_block_text(binary_xml(b'<?xml version="1.0" encoding="UTF-8"?>\n<%s><%s>%s</%s></%s>' % (
        root, child, text, child, root)))


def value_tree(levels):
    """JUCE's binary ValueTree form: `levels` trees named "a", each without properties holding the next."""
    return b"a\0\x00\x01\x01" * (levels - 1) + b"a\0\x00\x00"


def juce_chunk(levels):
    """A JUCE-made plugin's component chunk: its own state, then the VST3 wrapper's private data (a tree
    `levels` deep), that data's size and the wrapper's name for it."""
    tree = value_tree(levels)
    return (binary_xml(b'<QuenlarTestState gain="1.0"/>') + bytes(8) + tree + len(tree).to_bytes(8, "little") +
            b"JUCEPrivateData")


def vst3_state(levels):
    """A VST3 state in the text form states are written in, nesting `levels` elements inside its root."""
    return tp.memory_block_text(binary_xml(b'<?xml version="1.0" encoding="UTF-8"?>\n<VST3PluginState>' +
                                           nested_xml(levels) + b"</VST3PluginState>"))


def states(levels, tree_levels):
    """The deep part at each place a VST3 instance reads one, `levels` (a tree: `tree_levels`) deep."""
    chunk = binary_xml(nested_xml(levels))
    return {
        "the state": vst3_state(levels),
        "a chunk under another root": wrapped(b"State", b"IComponent", chunk),
        "a chunk named in lower case": wrapped(b"q:VST3PluginState", b"icomponent", chunk),
        "JUCE's private data": wrapped(b"VST3PluginState", b"IComponent", juce_chunk(tree_levels)),
    }


def with_component_text(state, edit):
    """The state `state` (text form) with its component chunk's own XML text changed by `edit`."""
    xml = tp.memory_block_bytes(state)[8:].rstrip(b"\0")
    found = re.search(rb"<IComponent>(.*?)</IComponent>", xml, re.S)
    chunk = tp.memory_block_bytes(found.group(1).decode())
    length = int.from_bytes(chunk[4:8], "little")
    inner = binary_xml(edit(chunk[8:8 + length].rstrip(b"\0")))
    text = tp.memory_block_text(inner + chunk[8 + length:]).encode()
    return tp.memory_block_text(binary_xml(xml[:found.start(1)] + text + xml[found.end(1):]))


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
        deep = states(LEVELS, TREE_LEVELS)
        self.assertLess(len(deep["the state"]), 500_000)
        shallow = states(3, 3)
        for plugin in self.plugins_under_test():
            for mode, sandbox in MODES.items():
                with self.subTest(plugin=plugin, mode=mode), self.engine(sandbox) as e:
                    loaded = e.result("session.load", {"path": self.project(plugin, None)}, timeout=60)
                    self.assertFalse(loaded["tracks"][0]["inserts"][0]["missing"])
                    before = self.insert_state(e)
                    revision = e.result("session.getRevision")["revision"]
                    for place, state in deep.items():
                        with self.subTest(place=place):
                            error = e.error("session.setInsertState", {"insertId": "g", "stateBlob": state},
                                            timeout=60)
                            self.assertEqual((error["code"], error["message"]),
                                             ("QNL-PLUGIN-0001", UNCHECKED + self.plugin(plugin)))
                    self.assertEqual(e.result("session.getRevision")["revision"], revision, "nothing recorded")
                    after = self.insert_state(e)
                    self.assertEqual((after["params"], after["stateBlob"]), (before["params"], before["stateBlob"]))
                    # A state of a few levels in the same wrapping is a state: taken.
                    for place, state in shallow.items():
                        with self.subTest(place=place, levels=3):
                            e.result("session.setInsertState", {"insertId": "g", "stateBlob": state}, timeout=60)
                    self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")

    def test_a_project_with_a_nested_state_loads_with_the_insert_missing(self):
        deep = states(LEVELS, TREE_LEVELS)
        for plugin in self.plugins_under_test():
            for mode, sandbox in MODES.items():
                with self.subTest(plugin=plugin, mode=mode), self.engine(sandbox) as e:
                    for place, state in deep.items():
                        with self.subTest(place=place):
                            loaded = e.result("session.load", {"path": self.project(plugin, state)}, timeout=60)
                            insert = loaded["tracks"][0]["inserts"][0]
                            self.assertTrue(insert["missing"])
                            self.assertEqual(insert["loadError"], UNCHECKED + self.plugin(plugin))
                    # The engine goes on: the same plugin without the state loads and plays.
                    again = e.result("session.load", {"path": self.project(plugin, None)}, timeout=60)
                    self.assertFalse(again["tracks"][0]["inserts"][0]["missing"])
                    self.assertIn("stateBlob", self.insert_state(e))

    def test_a_state_with_names_outside_ascii_is_taken(self):
        # JUCE writes and reads such names: the gain's own state with an
        # attribute and a child element named with letters outside ASCII.
        edits = {
            "attribute": lambda xml: xml.replace(b"<QuenlarTestState ", "<QuenlarTestState Lautstärke=\"1\" ".encode()),
            "element": lambda xml: xml.replace(b"/>", "><Vorwärts/></QuenlarTestState>".encode(), 1),
        }
        for mode, sandbox in MODES.items():
            with self.subTest(mode=mode), self.engine(sandbox) as e:
                e.result("session.load", {"path": self.project(tp.GAIN, None)}, timeout=60)
                real = self.insert_state(e)["stateBlob"]
                for name, edit in edits.items():
                    with self.subTest(name=name):
                        state = with_component_text(real, edit)
                        self.assertNotEqual(state, real)
                        revision = e.result("session.getRevision")["revision"]
                        e.result("session.setInsertState", {"insertId": "g", "stateBlob": state}, timeout=60)
                        self.assertGreater(e.result("session.getRevision")["revision"], revision, "recorded")
                        loaded = e.result("session.load", {"path": self.project(tp.GAIN, state)}, timeout=60)
                        self.assertFalse(loaded["tracks"][0]["inserts"][0]["missing"])


if __name__ == "__main__":
    unittest.main()
