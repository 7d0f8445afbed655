"""A plugin bundle whose binary the system's loader refuses (it links a shared
library that is not installed) is reported by "plugins.scan", in both scan
modes: blocked with reason "unloadable" and the loader's words, kept in the
database, logged, while the working plugin beside it is listed. Fixtures: the
bundle is compiled here with the system's C compiler."""

import os
import shutil
import subprocess
import tempfile
import unittest

import test_plugins as tp
from quenlar_client import Engine
from system_plugins import hiding_system_plugins

SCAN_TIMEOUT = 180
GONE_LIBRARY = "libqnlgone.so"
MODES = {"in process": "0", "sandboxed": None}


def build_unloadable_bundle(folder, vst3):
    """A VST3 bundle whose binary needs libqnlgone.so, which only existed while
    it was linked. Returns the bundle's path."""
    lib_dir = os.path.join(folder, "gone")
    os.makedirs(lib_dir)
    lib_src = os.path.join(lib_dir, "gone.c")
    with open(lib_src, "w") as f:
        f.write("int qnl_gone(void) { return 1; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(lib_dir, GONE_LIBRARY), lib_src], check=True)
    bundle = os.path.join(vst3, "QuenlarGone.vst3")
    binaries = os.path.join(bundle, "Contents", "x86_64-linux")
    os.makedirs(binaries)
    plugin_src = os.path.join(folder, "plugin.c")
    with open(plugin_src, "w") as f:
        f.write("extern int qnl_gone(void);\n"
                "__attribute__((visibility(\"default\"))) void *GetPluginFactory(void) {\n"
                "    return (void *)(long)qnl_gone();\n}\n"
                "__attribute__((visibility(\"default\"))) int ModuleEntry(void *h) { return h != 0; }\n"
                "__attribute__((visibility(\"default\"))) int ModuleExit(void) { return 1; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(binaries, "QuenlarGone.so"), plugin_src,
                    "-L" + lib_dir, "-lqnlgone"], check=True)
    shutil.rmtree(lib_dir)
    return bundle


class UnloadableBundleScanTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qnl-unloadable-")
        self.addCleanup(shutil.rmtree, self.home, True)
        (self.raw,) = tp.install(self.home, [tp.RAW])
        self.gone = build_unloadable_bundle(self.home, os.path.join(self.home, ".vst3"))

    def test_the_scan_blocks_it_with_the_loaders_reason(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode):
                db = os.path.join(self.home, mode.replace(" ", "-"), "plugins.json")
                env = {"HOME": self.home, "QUENLAR_PLUGIN_SANDBOX": sandbox, "QUENLAR_PLUGIN_SCAN_TIMEOUT_MS": None}
                with Engine(env=env, prefix=hiding_system_plugins()) as e:
                    reply = e.result("plugins.scan", {"dbPath": db}, timeout=SCAN_TIMEOUT)
                    self.assertEqual([p["name"] for p in reply["plugins"]], [tp.RAW_NAME])
                    self.assertEqual(len(reply["blocked"]), 1, reply["blocked"])
                    entry = dict(reply["blocked"][0])
                    message = entry.pop("message")
                    self.assertEqual(entry, {"path": self.gone, "format": "VST3", "name": "QuenlarGone",
                                             "reason": "unloadable", "attempts": 1})
                    self.assertIn(GONE_LIBRARY, message)
                    self.assertEqual(reply["blacklist"], [self.gone])
                    # Kept in the database and listed again.
                    listed = e.result("plugins.list", {"dbPath": db})
                    self.assertEqual(listed["blocked"], reply["blocked"])
                    # A retry probes it again: still refused, one attempt more.
                    again = e.result("plugins.scan", {"dbPath": db, "retryBlocked": True}, timeout=SCAN_TIMEOUT)
                    self.assertEqual([(b["reason"], b["attempts"]) for b in again["blocked"]], [("unloadable", 2)])
                logged = [line for line in e.stderr_lines() if "Plugin file could not be loaded" in line]
                self.assertTrue(any(self.gone in line and GONE_LIBRARY in line for line in logged), logged)


if __name__ == "__main__":
    unittest.main()
