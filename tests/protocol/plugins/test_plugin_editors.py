"""Plugin editor windows through the engine under a private X server: an
in-process plugin's editor opens centred on the anchor inside the screen,
is raised rather than doubled, closes on request and reopens, and goes when
its instance goes; a sandboxed plugin's editor opens the same way in its host
process; a plugin still loading is refused; the crash test ends a sandboxed
plugin's host; the refusals of the editor and crash-test requests."""

import os
import unittest

import test_plugins as tp
from audio_fixtures import write_project
from quenlar_client import wait_until
from x_display import SCREEN, start_xvfb, stop_xvfb, viewable_windows

BAD = "QNL-BRIDGE-0004"
NO_DISPLAY = "Plugin editors need a display: no X display is available (DISPLAY unset or unreachable)."


def placed(anchor, width, height):
    """Where a width x height window centred on the anchor lands on the screen."""
    x = anchor["x"] + int(anchor["width"] / 2) - int(width / 2)
    y = anchor["y"] + int(anchor["height"] / 2) - int(height / 2)
    return (min(max(x, 0), max(0, SCREEN[0] - width)), min(max(y, 0), max(0, SCREEN[1] - height)))


class PluginEditorsTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN, tp.NO_EDITOR]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.project = os.path.join(cls.home, "editors.qnl")
        inserts = [{"id": "g", "type": "plugin:" + cls.plugins[tp.GAIN]["identifier"]},
                   {"id": "n", "type": "plugin:" + cls.plugins[tp.NO_EDITOR]["identifier"]},
                   {"id": "e", "type": "eq"}]
        write_project(cls.project, [{"id": "t", "clips": [], "inserts": inserts}])
        cls.xvfb, cls.display = start_xvfb()

    @classmethod
    def tearDownClass(cls):
        stop_xvfb(cls.xvfb)
        super().tearDownClass()

    def engine(self, display=None, test_mode="1", sandbox="0", **env):
        return self.plugin_engine(**{"QUENLAR_TEST_MODE": test_mode, "QUENLAR_PLUGIN_ASYNC_LOAD": "0",
                                     "QUENLAR_PLUGIN_SANDBOX": sandbox, "DISPLAY": display or self.display, **env})

    def listed_insert(self, e, insert_id):
        return {i["id"]: i for i in e.result("session.getState")["tracks"][0]["inserts"]}[insert_id]

    def windows(self, expected_count):
        """The gain editor's viewable windows once X shows `expected_count` of them."""
        found = wait_until(lambda: viewable_windows(self.display, tp.GAIN), lambda f: len(f) == expected_count,
                           timeout=30, pause=0.05)
        if len(found) == expected_count:
            return found
        self.fail("expected %d editor windows, X shows %r" % (expected_count, found))

    def test_an_editor_opens_near_its_anchor_closes_and_reopens(self):
        with self.engine() as e:
            e.result("session.load", {"path": self.project}, timeout=120)
            anchors = [{"x": 1500, "y": 850, "width": 60, "height": 40},  # pushed inside the screen
                       {"x": 100, "y": 200, "width": 300, "height": 100}]
            for anchor in anchors:
                with self.subTest(anchor=anchor):
                    self.assertEqual(e.result("plugins.openEditor", {"insertId": "g", "anchor": anchor}),
                                     {"open": True})
                    [(x, y, width, height)] = self.windows(1)
                    self.assertEqual((x, y), placed(anchor, width, height))
                    self.assertEqual(e.result("plugins.closeEditor", {"insertId": "g"}), {"open": False})
                    self.windows(0)
            # Opening twice raises the one window; another display's anchor would move it, this one does not.
            e.result("plugins.openEditor", {"insertId": "g", "anchor": anchors[1]})
            e.result("plugins.openEditor", {"insertId": "g", "anchor": anchors[0]})
            [(x, y, width, height)] = self.windows(1)
            self.assertEqual((x, y), placed(anchors[1], width, height))
            # Without an anchor a new window is centred on the screen (JUCE rounds an odd half pixel).
            e.result("plugins.closeEditor", {"insertId": "g"})
            e.result("plugins.openEditor", {"insertId": "g"})
            [(x, y, width, height)] = self.windows(1)
            self.assertLessEqual(abs(x - (SCREEN[0] - width) / 2), 0.5)
            self.assertLessEqual(abs(y - (SCREEN[1] - height) / 2), 0.5)
            # The window goes with its instance.
            e.result("session.clear")
            self.windows(0)
            self.assertEqual(e.result("plugins.closeEditor", {"insertId": "g"}), {"open": False})
            self.assertEqual(e.result("engine.ping", {"nonce": "n"})["nonce"], "n")

    def test_a_sandboxed_editor_opens_in_its_host_and_the_crash_test_ends_the_host(self):
        anchor = {"x": 1200, "y": 100, "width": 100, "height": 100}
        with self.engine(sandbox="1") as e:
            e.result("session.load", {"path": self.project}, timeout=120)
            for _ in range(2):
                self.assertEqual(e.result("plugins.openEditor", {"insertId": "g", "anchor": anchor}), {"open": True})
                [(x, y, width, height)] = self.windows(1)
                self.assertEqual((x, y), placed(anchor, width, height))
                self.assertEqual(e.result("plugins.closeEditor", {"insertId": "g"}), {"open": False})
                self.windows(0)
            self.assertEqual(e.request("plugins.openEditor", {"insertId": "n"})["error"],
                             {"code": "QNL-PLUGIN-0003", "message": "Plugin has no editor.", "recoverable": True})
            self.assertFalse(self.listed_insert(e, "g")["missing"])
            self.assertEqual(e.result("plugins.testCrashSandbox", {"insertId": "g"}), {"crashed": True})
            # The host is gone: the insert is reported missing once liveness is asked again.
            self.assertTrue(wait_until(lambda: self.listed_insert(e, "g"), lambda insert: insert["missing"],
                                       timeout=30, pause=0.05)["missing"])
            self.assertEqual(e.result("engine.ping", {"nonce": "n"})["nonce"], "n")

    def test_an_editor_of_a_plugin_still_loading_is_refused(self):
        stall = os.path.join(self.control, "%s.prepare.stall" % tp.GAIN)
        open(stall, "w").close()
        try:
            with self.engine(sandbox="1", QUENLAR_PLUGIN_ASYNC_LOAD=None) as e:
                e.result("session.load", {"path": self.project}, timeout=120)
                self.assertTrue(self.listed_insert(e, "g")["loading"])
                self.assertEqual(e.request("plugins.openEditor", {"insertId": "g"})["error"],
                                 {"code": "QNL-SESSION-0006", "message": "Plugin is still loading: g",
                                  "recoverable": True})
                os.remove(stall)
                # Waited for in time, not in tries: a loaded machine takes longer.
                loaded = wait_until(lambda: self.listed_insert(e, "g"), lambda insert: not insert["loading"],
                                    timeout=60, pause=0.05)
                self.assertEqual((loaded["loading"], loaded["missing"]), (False, False))
                self.assertEqual(e.result("plugins.openEditor", {"insertId": "g"}), {"open": True})
                self.windows(1)
                e.result("plugins.closeEditor", {"insertId": "g"})
        finally:
            if os.path.exists(stall):
                os.remove(stall)

    def test_refusals(self):
        cases = [
            ("plugins.openEditor", {}, BAD, "pluginsOpenEditor requires insertId: string."),
            ("plugins.openEditor", {"insertId": 7}, BAD, "pluginsOpenEditor requires insertId: string."),
            ("plugins.openEditor", {"insertId": "g", "anchor": {"x": "1"}}, BAD,
             "pluginsOpenEditor requires anchor.x: number."),
            ("plugins.openEditor", {"insertId": "e"}, "QNL-SESSION-0001", "No live plugin instance for insert: e"),
            ("plugins.openEditor", {"insertId": "zz"}, "QNL-SESSION-0001", "No live plugin instance for insert: zz"),
            ("plugins.openEditor", {"insertId": "n"}, "QNL-PLUGIN-0003", "Plugin has no editor."),
            ("plugins.closeEditor", {"insertId": None}, BAD, "pluginsCloseEditor requires insertId: string."),
            ("plugins.testCrashSandbox", {}, BAD, "plugins.testCrashSandbox requires insertId: string."),
            ("plugins.testCrashSandbox", {"insertId": "g"}, "QNL-SESSION-0001",
             "Insert has no sandboxed plugin instance."),
        ]
        with self.engine() as e:
            e.result("session.load", {"path": self.project}, timeout=120)
            for method, params, code, message in cases:
                with self.subTest(method=method, params=params):
                    self.assertEqual(e.request(method, params)["error"],
                                     {"code": code, "message": message, "recoverable": True})
            self.assertEqual(e.result("plugins.closeEditor", {"insertId": "zz"}), {"open": False})
            self.windows(0)
        with self.engine(test_mode="0") as e:
            self.assertEqual(e.request("plugins.testCrashSandbox", {})["error"],
                             {"code": "QNL-BRIDGE-0002", "message": "plugins.testCrashSandbox requires QUENLAR_TEST_MODE=1.",
                              "recoverable": True})
        # An X display nobody serves.
        with self.engine(display=":32767") as e:
            e.result("session.load", {"path": self.project}, timeout=120)
            self.assertEqual(e.request("plugins.openEditor", {"insertId": "g"})["error"],
                             {"code": "QNL-PLUGIN-0003", "message": NO_DISPLAY, "recoverable": True})


if __name__ == "__main__":
    unittest.main()
