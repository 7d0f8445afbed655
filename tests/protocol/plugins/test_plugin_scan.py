"""Plugin scans through the real engine and plugin host program, over the
project's test plugins and their failure variants: the database a scan writes
(working plugins listed, failures blocked with their reasons), the progress
events, the probe cache across engine runs, the in-process scan's crash
journal, and the host program's scan mode."""

import json
import os
import resource
import shutil
import subprocess
import tempfile
import unittest

import test_plugins as tp
from quenlar_client import Engine, built_file
from system_plugins import hiding_system_plugins

MARKER = "QUENLAR-SCAN-RESULT "
WORKING = [tp.GAIN, tp.SYNTH, tp.DELAY, tp.NOISY, tp.SURROUND, tp.NO_EDITOR]
FAILING = {tp.CRASH_ON_PROBE: "crash", tp.HANG_ON_PROBE: "timeout", tp.SILENT_EXIT: "unreadable"}
SCAN_TIMEOUT = 120
# The probe time limit for the hanging plugin: a sanitized plugin host starts and
# probes several times slower, and under load missed 1500 ms for working plugins.
PROBE_LIMIT_MS = "6000" if os.environ.get("QUENLAR_SANITIZED") == "1" else "1500"


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def host_program():
    return built_file("QUENLAR_PLUGIN_HOST", "engine", "quenlar-plugin-host")


def binary_of(bundle):
    name = os.path.splitext(os.path.basename(bundle))[0]
    return os.path.join(bundle, "Contents", "x86_64-linux", name + ".so")


def mtime_ms(path):
    return os.stat(path).st_mtime_ns // 1_000_000


def by_name(plugins):
    return sorted(plugins, key=lambda p: p["name"])


class PluginScanTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qnl-scan-")
        self.db = os.path.join(self.home, "db", "plugins.json")
        self.control = os.path.join(self.home, "control")
        os.makedirs(self.control)

    def tearDown(self):
        shutil.rmtree(self.home, True)

    def engine(self, **env):
        full = {"HOME": self.home, tp.CONTROL_ENV: self.control, "QUENLAR_PLUGIN_SCAN_TIMEOUT_MS": None,
                "QUENLAR_PLUGIN_SANDBOX": None}
        full.update(env)
        return Engine(env=full, preexec_fn=no_core_files, prefix=hiding_system_plugins())

    def scan(self, e, **params):
        params.setdefault("dbPath", self.db)
        e.events.clear()
        reply = e.result("plugins.scan", params, timeout=SCAN_TIMEOUT)
        progress = [m["data"] for m in e.events if m.get("event") == "plugins.scanProgress"]
        return reply, progress

    def copy_in(self, variant):
        """A private copy of a bundle (not a link), so its binary can be touched."""
        path = os.path.join(self.home, ".vst3", variant + ".vst3")
        shutil.copytree(os.path.join(tp.plugin_dir(), variant + ".vst3"), path)
        return path

    def reference(self, bundles):
        """The bundles' descriptions, probed in process by the test database maker."""
        return tp.make_database(os.path.join(self.home, "reference.json"), bundles)

    def test_a_sandboxed_scan_lists_working_plugins_and_blocks_failures(self):
        bundles = dict(zip(WORKING + list(FAILING), tp.install(self.home, WORKING + list(FAILING))))
        expected_plugins = by_name(self.reference([bundles[v] for v in WORKING]).values())
        self.assertEqual(len(expected_plugins), len(WORKING))

        with self.engine(QUENLAR_PLUGIN_SCAN_TIMEOUT_MS=PROBE_LIMIT_MS) as e:
            reply, progress = self.scan(e)

        # The chatty plugin's fake and broken result lines come before the host's own.
        self.assertEqual(by_name(reply["plugins"]), expected_plugins)
        blocked = sorted(reply["blocked"], key=lambda b: b["name"])
        self.assertEqual(blocked, sorted(({"path": bundles[v], "format": "VST3", "name": v, "reason": r,
                                           "attempts": 1} for v, r in FAILING.items()),
                                         key=lambda b: b["name"]))
        self.assertEqual(reply["blacklist"], [b["path"] for b in reply["blocked"]])

        total = len(bundles)
        self.assertEqual(progress[0], {"phase": "start", "done": 0, "total": total})
        probes = progress[1:-1]
        self.assertEqual([p["done"] for p in probes], list(range(1, total + 1)))
        self.assertEqual(sorted(p["name"] for p in probes), sorted(bundles))
        self.assertTrue(all(p == {"phase": "probe", "done": p["done"], "total": total, "name": p["name"],
                                  "format": "VST3"} for p in probes))
        # Blocked entries follow the probing order.
        order = [p["name"] for p in probes]
        self.assertEqual([b["name"] for b in reply["blocked"]], [n for n in order if n in FAILING])
        self.assertEqual(progress[-1], {"phase": "done", "done": total, "total": total, "found": len(WORKING),
                                        "blocked": len(FAILING), "reused": 0, "probed": total})

        # The database file: the reply with the probe cache of every file that
        # answered; a scan reads no class's parameters (a load reads them).
        with open(self.db, "rb") as f:
            text = f.read()
        self.assertTrue(text.endswith(b"}") and b"\r\n" in text)
        document = json.loads(text)
        self.assertEqual(document.pop("classParameters"), [])
        self.assertIs(reply.pop("databaseWritten"), True)
        cache = [{"path": bundles[v], "source": binary_of(bundles[v]), "mtime": mtime_ms(binary_of(bundles[v])),
                  "size": os.path.getsize(binary_of(bundles[v])), "version": 0} for v in WORKING]
        self.assertEqual(document, dict(reply, probeCache=sorted(cache, key=lambda c: c["path"].encode())))

    def test_the_probe_cache_spares_unchanged_files_across_runs(self):
        gain, delay = self.copy_in(tp.GAIN), self.copy_in(tp.DELAY)
        tp.install(self.home, [tp.SYNTH])
        with self.engine() as e:
            reply, progress = self.scan(e)
        self.assertEqual(sorted(p["name"] for p in reply["plugins"]), sorted([tp.GAIN, tp.DELAY, tp.SYNTH]))
        self.assertEqual(progress[-1]["probed"], 3)

        # A new engine reads the cache from the database. Any probe would now
        # crash and be blocked: none runs.
        open(os.path.join(self.control, "load.crash"), "w").close()
        with self.engine() as e:
            reply, progress = self.scan(e)
        self.assertEqual(reply["blocked"], [])
        self.assertEqual(len(reply["plugins"]), 3)
        self.assertEqual([p["phase"] for p in progress], ["start", "probe", "probe", "probe", "done"])
        self.assertEqual((progress[-1]["reused"], progress[-1]["probed"]), (3, 0))

        # A changed binary is probed again; the unchanged ones still are not
        # (they would crash).
        os.remove(os.path.join(self.control, "load.crash"))
        for variant in (tp.DELAY, tp.SYNTH):
            open(os.path.join(self.control, variant + ".load.crash"), "w").close()
        stat = os.stat(binary_of(gain))
        os.utime(binary_of(gain), ns=(stat.st_atime_ns, stat.st_mtime_ns - 3_000_000_000))
        with self.engine() as e:
            reply, progress = self.scan(e)
        self.assertEqual(reply["blocked"], [])
        self.assertEqual((progress[-1]["reused"], progress[-1]["probed"]), (2, 1))
        with open(self.db, "rb") as f:
            cache = {c["path"]: c for c in json.loads(f.read())["probeCache"]}
        self.assertEqual(cache[gain]["mtime"], mtime_ms(binary_of(gain)))
        self.assertIn(delay, cache)

    def test_an_in_process_probe_that_ends_the_engine_is_blocked_next_run(self):
        gain, crash = tp.install(self.home, [tp.GAIN, tp.CRASH_ON_PROBE])
        with self.engine(QUENLAR_PLUGIN_SANDBOX="0") as e:
            e.send("plugins.scan", {"dbPath": self.db})
            with self.assertRaises(EOFError):
                e.response(timeout=SCAN_TIMEOUT)
            self.assertNotEqual(e.wait(), 0)
            # The engine's own journal, named for the database and the engine's process and a random part.
            prefix = "%s.%d-" % (os.path.basename(self.db), e.proc.pid)
        named = [n for n in os.listdir(os.path.dirname(self.db)) if n.startswith(prefix) and n.endswith(".scan-journal")]
        self.assertEqual(len(named), 1)
        journal = os.path.join(os.path.dirname(self.db), named[0])
        with open(journal, "rb") as f:
            self.assertEqual(f.read().decode(), crash)

        with self.engine(QUENLAR_PLUGIN_SANDBOX="0") as e:
            reply, progress = self.scan(e)
        self.assertEqual(reply["blocked"], [{"path": crash, "format": "", "name": "", "reason": "crash",
                                             "attempts": 1}])
        self.assertEqual(reply["blacklist"], [crash])
        self.assertEqual([p["name"] for p in reply["plugins"]], [tp.GAIN])
        self.assertFalse(os.path.exists(journal))
        # The blocked file is no candidate; in process nothing is reused or counted as probed.
        self.assertEqual(progress[0]["total"], 1)
        self.assertEqual(progress[-1], {"phase": "done", "done": 1, "total": 1, "found": 1, "blocked": 1,
                                        "reused": 0, "probed": 0})

    def test_scan_parameters(self):
        tp.install(self.home, [tp.GAIN])
        with self.engine() as e:
            # One string counts as a list of it; a number as no list (every format).
            for formats, total in [("AudioUnit", 0), (["AudioUnit", 5], 0), ("VST3", 1), (5, 1)]:
                with self.subTest(formats=formats):
                    _, progress = self.scan(e, formats=formats, dbPath="")
                    self.assertEqual(progress[0]["total"], total)
            self.assertFalse(os.path.exists(os.path.dirname(self.db)))
            for params, message in [
                ({"dbPath": 5}, "pluginsScan dbPath must be a string."),
                ({"nameFilter": []}, "pluginsScan nameFilter must be a string."),
                ({"fullRescan": "yes"}, "pluginsScan fullRescan must be a boolean."),
                ({"retryBlocked": 1}, "pluginsScan retryBlocked must be a boolean."),
            ]:
                with self.subTest(params=params):
                    error = e.error("plugins.scan", params)
                    self.assertEqual((error["code"], error["message"]), ("QNL-BRIDGE-0004", message))


class HostScanModeTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qnl-hostscan-")

    def tearDown(self):
        shutil.rmtree(self.home, True)

    def run_host(self, *args):
        return subprocess.run([host_program()] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60, env=dict(os.environ, HOME=self.home))

    def test_a_probe_prints_one_result_line(self):
        gain = tp.install(self.home, [tp.GAIN])[0]
        expected = list(tp.make_database(os.path.join(self.home, "ref.json"), [gain]).values())
        not_a_plugin = os.path.join(self.home, "empty.vst3")
        with open(not_a_plugin, "w") as f:
            f.write("not a plugin")
        # A file the loader refuses gives no plugin, and the loader's reason
        # on a line of its own before the result.
        refused = "QUENLAR-SCAN-LOAD-ERROR " + not_a_plugin + ": file too short\n"
        for label, args, lines, before in [
            ("a plugin", ["--scan-file", gain, "--format", "VST3"], expected, ""),
            ("no plugin in the file", ["--scan-file", not_a_plugin, "--format", "VST3"], [], refused),
            ("the later mode wins", ["--serve", "--scan-file", gain, "--format", "VST3"], expected, ""),
        ]:
            with self.subTest(label):
                done = self.run_host(*args)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout.decode(),
                                 before + MARKER + json.dumps(lines, sort_keys=True, separators=(",", ":")) + "\n")

    def test_a_wrong_command_line_exits_with_2(self):
        usage = "Usage: quenlar-plugin-host --serve [--sem <name>] | --scan-file <path> --format <fmt>"
        for args, message in [
            ([], usage),
            (["--scan-file", "/x.vst3"], usage),
            (["--format", "VST3"], usage),
            (["--scan-file", "/x.vst3", "--format", "Bogus"], "Unknown plugin format: Bogus"),
        ]:
            with self.subTest(args=args):
                done = self.run_host(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(json.loads(done.stderr.decode().strip().splitlines()[-1]),
                                 {"component": "plugin-host", "level": "error", "msg": message})


if __name__ == "__main__":
    unittest.main()
