"""The plugin database file as several engines write it, through the real
binary, in process and sandboxed, with the project's test plugins and
Debian's ZamComp:

- Two engines share one database (two front-end windows): engine B scans
  and finds new plugins (and, sandboxed, blocks one whose probe crashes);
  engine A, started before that scan, then makes the first load of a class
  whose parameters the file lacks, and writes them behind the load. A third
  engine still lists B's plugins and blocks, and A's class parameters.
- In-process scans over three plugins that end the engine while they are
  probed (one aborts, one calls exit(), one _exit(0)) complete after at most
  one restart per such plugin, all blocked; no engine ended by a plugin
  exits with 0 (the exit() and _exit() ones end it with 3). Sandboxed, one
  scan blocks all three.
- Engines scanning one database in process at once keep apart what ends
  them: a plugin that ends one engine while it is probed stays blocked for
  the next scan however the other engine's scan goes on, and a scan of
  another database in the same folder leaves it to this one's.
- What ended one engine's in-process scan stays blocked for every engine:
  for another engine while a live engine's journal is the only one naming
  it, for engines whose plugin folders do not hold it (their scans carry it
  on), and past entries named like journals that are no files.
- A plugin's forked child that calls exit(7) ends with 7 and says nothing,
  in both modes; a plugin that calls quick_exit(0) in an in-process probe
  ends the engine with 3.
- While another process holds the database's lock (an engine held stopped
  mid-write; here a process that takes the lock engines take, an flock on
  the database's folder), a scan still answers with what it found and says
  the file was not written ("databaseWritten": false), and its outcome
  reaches the file once the lock goes; an engine asked to shut down then
  gives up the write of class parameters a first load left, logged, rather
  than waiting. A folder or link named like a lock file beside the
  database stops no write."""

import contextlib
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

import test_plugins as tp
from audio_fixtures import write_project
from quenlar_client import Engine, wait_until

MODES = {"in process": "0", "sandboxed": None}
SCAN_TIMEOUT = 120
UNPLANNED_EXIT_CODE = 3
SIGABRT = 6


class SharedDatabaseTest(tp.PluginHomeTest):
    # The database made for the test lists these; the others are found by B's scan.
    VARIANTS = [tp.GAIN]
    ZAM = [tp.ZAM_COMP] if tp.zam_installed(tp.ZAM_COMP) else []
    FOUND_BY_SCAN = [tp.DELAY, tp.SYNTH]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        tp.install(cls.home, cls.FOUND_BY_SCAN + [tp.CRASH_ON_PROBE])

    def engine(self, sandbox):
        return self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=sandbox, QUENLAR_PLUGIN_ASYNC_LOAD="0")

    def database(self):
        with open(self.db, "rb") as f:
            return json.loads(f.read())

    def test_a_load_in_one_engine_keeps_what_a_scan_in_another_wrote(self):
        for loaded in [tp.GAIN] + self.ZAM:
            for mode, sandbox in MODES.items():
                with self.subTest(loaded=loaded, mode=mode):
                    shutil.copyfile(self.made_db, self.db)
                    self.one_round(loaded, sandbox)

    def one_round(self, loaded, sandbox):
        identifier = self.plugins[loaded]["identifier"]
        with self.engine(sandbox) as a:
            self.assertEqual(len(a.result("plugins.list")["plugins"]), len(self.plugins))
            with self.engine(sandbox) as b:
                # In process a probe that crashes would end B: only the others are scanned there.
                crash = os.path.join(self.home, ".vst3", tp.CRASH_ON_PROBE + ".vst3")
                params = {"dbPath": self.db, "nameFilter": os.path.join(self.home, ".vst3")}
                if sandbox == "0":
                    os.rename(crash, crash + ".off")
                try:
                    scanned = b.result("plugins.scan", params, timeout=SCAN_TIMEOUT)
                finally:
                    if sandbox == "0":
                        os.rename(crash + ".off", crash)
            found = {p["name"] for p in scanned["plugins"]}
            self.assertTrue(set(self.FOUND_BY_SCAN) <= found, found)
            blocked = [entry["path"] for entry in scanned["blocked"]]
            self.assertEqual(blocked, [] if sandbox == "0" else [crash])
            self.assertNotIn(identifier, {c["identifier"] for c in self.database().get("classParameters", [])})
            # A's first load of the class: its parameters are written behind it.
            path = os.path.join(self.home, "shared.qnl")
            write_project(path, [{"id": "t", "inserts": [{"id": "g", "type": "plugin:" + identifier}]}])
            self.assertFalse(a.result("session.load", {"path": path}, timeout=60)["tracks"][0]["inserts"][0]["missing"])
            kept = wait_until(lambda: self.database().get("classParameters", []),
                              lambda c: identifier in {entry["identifier"] for entry in c}, timeout=20)
            self.assertIn(identifier, {entry["identifier"] for entry in kept})
        with self.engine(sandbox) as c:
            listed = c.result("plugins.list", {"dbPath": self.db})
        self.assertEqual({p["name"] for p in listed["plugins"]}, found)
        self.assertEqual([entry["path"] for entry in listed["blocked"]], blocked)


@contextlib.contextmanager
def lock_held(db):
    """Another process holding the lock engines take to write `db`, until the block ends."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\ntime.sleep(600)",
         os.path.dirname(os.path.realpath(db))], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        yield
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()


class LockedDatabaseTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN]
    FOUND_BY_SCAN = [tp.DELAY]
    GIVEN_UP = "the engine is stopping: plugin class parameters not written to the database"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        tp.install(cls.home, cls.FOUND_BY_SCAN)

    def engine(self, sandbox):
        return self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=sandbox, QUENLAR_PLUGIN_ASYNC_LOAD="0")

    def listed(self):
        with open(self.db, "rb") as f:
            return {p["name"] for p in json.loads(f.read())["plugins"]}

    def scan(self, e):
        return e.result("plugins.scan", {"dbPath": self.db, "nameFilter": os.path.join(self.home, ".vst3")},
                        timeout=SCAN_TIMEOUT)

    def test_a_scan_kept_out_by_the_lock_says_so_and_its_outcome_lands_once_the_lock_goes(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode=mode), self.engine(sandbox) as e:
                shutil.copyfile(self.made_db, self.db)
                with lock_held(self.db):
                    scanned = self.scan(e)
                    self.assertIs(scanned["databaseWritten"], False)
                    self.assertTrue(set(self.FOUND_BY_SCAN) <= {p["name"] for p in scanned["plugins"]})
                    self.assertEqual(self.listed(), {tp.GAIN})
                landed = wait_until(self.listed, lambda names: set(self.FOUND_BY_SCAN) <= names, timeout=20)
                self.assertEqual(landed, {tp.GAIN} | set(self.FOUND_BY_SCAN))
                self.assertIs(self.scan(e)["databaseWritten"], True)

    def test_shutdown_gives_up_a_write_behind_that_the_lock_keeps_out(self):
        path = os.path.join(self.home, "first.qnl")
        write_project(path, [{"id": "t", "inserts": [{"id": "g", "type": self.plugin(tp.GAIN)}]}])
        for mode, sandbox in MODES.items():
            with self.subTest(mode=mode):
                shutil.copyfile(self.made_db, self.db)
                with lock_held(self.db), self.engine(sandbox) as e:
                    self.assertFalse(e.result("session.load", {"path": path}, timeout=60)["tracks"][0]["inserts"][0]["missing"])
                    e.send("engine.shutdown")
                    self.assertEqual(e.wait(timeout=60), 0)
                    self.assertTrue(any(self.GIVEN_UP in line for line in e.stderr_lines()), e.stderr_lines()[-5:])
                with open(self.db, "rb") as f:
                    self.assertNotIn("classParameters", json.loads(f.read()))

    def test_a_folder_or_link_named_like_a_lock_file_stops_no_write(self):
        lock = self.db + ".lock"
        makers = {"folder": lambda: os.mkdir(lock), "link": lambda: os.symlink("/nonexistent/plugins.lock", lock),
                  "link to a folder": lambda: os.symlink(self.home, lock)}
        for kind, make in makers.items():
            for mode, sandbox in MODES.items():
                with self.subTest(kind=kind, mode=mode):
                    shutil.copyfile(self.made_db, self.db)
                    make()
                    try:
                        with self.engine(sandbox) as e:
                            self.assertIs(self.scan(e)["databaseWritten"], True)
                        self.assertEqual(self.listed(), {tp.GAIN} | set(self.FOUND_BY_SCAN))
                    finally:
                        os.rmdir(lock) if os.path.isdir(lock) and not os.path.islink(lock) else os.unlink(lock)


class ScansThatEndTheEngineTest(unittest.TestCase):
    BAD = {tp.CRASH_ON_PROBE: -SIGABRT, tp.EXIT_ON_PROBE: UNPLANNED_EXIT_CODE, tp.SILENT_EXIT: UNPLANNED_EXIT_CODE}

    def setUp(self):
        self.home = os.path.realpath(tempfile.mkdtemp(prefix="qnl-scan-ends-"))
        self.db = os.path.join(self.home, "db", "plugins.json")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.paths = dict(zip([tp.GAIN] + list(self.BAD), tp.install(self.home, [tp.GAIN] + list(self.BAD))))

    def engine(self, sandbox):
        return Engine(env={"HOME": self.home, "QUENLAR_PLUGIN_SANDBOX": sandbox, "QUENLAR_PLUGIN_SCAN_TIMEOUT_MS": None},
                      preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def scan_until_done(self, sandbox, attempts):
        """Scans in a new engine each time the last one ended; returns (reply, [(plugin probed last, exit code)])."""
        ended = []
        for _ in range(attempts):
            with self.engine(sandbox) as e:
                e.events.clear()
                e.send("plugins.scan", {"dbPath": self.db, "nameFilter": os.path.join(self.home, ".vst3")})
                try:
                    return e.response(timeout=SCAN_TIMEOUT)["result"], ended
                except EOFError:
                    probes = [m["data"]["name"] for m in e.events
                              if m.get("event") == "plugins.scanProgress" and m["data"]["phase"] == "probe"]
                    ended.append((probes[-1], e.wait()))
        self.fail("no scan completed in %d attempts; engines ended: %s" % (attempts, ended))

    def test_each_plugin_that_ends_a_scan_stays_blocked_until_the_database_holds_it(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode=mode):
                shutil.rmtree(os.path.dirname(self.db), True)
                # Two more attempts than needed, so that a scan that forgets shows as such.
                reply, ended = self.scan_until_done(sandbox, len(self.BAD) + 3)
                if sandbox == "0":
                    self.assertEqual(sorted(ended), sorted(self.BAD.items()))
                    reasons = {self.paths[name]: "crash" for name in self.BAD}
                else:
                    self.assertEqual(ended, [])
                    reasons = {self.paths[tp.CRASH_ON_PROBE]: "crash", self.paths[tp.EXIT_ON_PROBE]: "unreadable",
                               self.paths[tp.SILENT_EXIT]: "unreadable"}
                self.assertEqual({b["path"]: b["reason"] for b in reply["blocked"]}, reasons)
                self.assertEqual([p["name"] for p in reply["plugins"]], [tp.GAIN])
                with open(self.db, "rb") as f:
                    self.assertEqual(sorted(json.loads(f.read())["blacklist"]), sorted(reasons))
                self.assertEqual(journals(self.db), [])


def journals(db):
    """The scan journals of every engine beside the database `db` (regular files named so)."""
    folder = os.path.dirname(db)
    return [name for name in os.listdir(folder)
            if name.endswith(".scan-journal") and os.path.isfile(os.path.join(folder, name))]


class TwoEnginesScanningTest(unittest.TestCase):
    """Engine B scans one database and is held while it opens a plugin (the
    delay stalls at load); meanwhile engine A scans the same database and a
    plugin ends A while it is probed; then B's probe ends and B's scan
    completes. The plugin that ended A is still blocked by the next scan, which
    completes, while a scan of another database in the same folder neither
    blocks it nor takes A's journal."""

    def setUp(self):
        self.home = os.path.realpath(tempfile.mkdtemp(prefix="qnl-scan-two-"))
        self.db = os.path.join(self.home, "db", "plugins.json")
        self.other_db = os.path.join(self.home, "db", "other.json")
        self.control = os.path.join(self.home, "control")
        os.makedirs(self.control)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.gain, self.delay, self.crash = tp.install(self.home, [tp.GAIN, tp.DELAY, tp.CRASH_ON_PROBE])

    def engine(self, sandbox):
        return Engine(env={"HOME": self.home, "QUENLAR_PLUGIN_SANDBOX": sandbox, "QUENLAR_PLUGIN_SCAN_TIMEOUT_MS": None,
                           tp.CONTROL_ENV: self.control},
                      preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def scan(self, e, db, name_filter):
        return e.result("plugins.scan", {"dbPath": db, "nameFilter": name_filter}, timeout=SCAN_TIMEOUT)

    def fired(self):
        return [name for name in os.listdir(self.control) if name.startswith("fired-")]

    def test_a_plugin_that_ends_one_engine_stays_blocked_whatever_another_engine_scans(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode=mode):
                shutil.rmtree(os.path.dirname(self.db), True)
                for name in os.listdir(self.control):
                    os.remove(os.path.join(self.control, name))
                stall = os.path.join(self.control, tp.DELAY + ".load.stall")
                open(stall, "w").close()
                with self.engine(sandbox) as b:
                    b.send("plugins.scan", {"dbPath": self.db, "nameFilter": self.delay})
                    self.assertTrue(wait_until(self.fired, bool, timeout=60), "B never opened the delay")
                    with self.engine(sandbox) as a:
                        if sandbox == "0":
                            a.send("plugins.scan", {"dbPath": self.db, "nameFilter": self.crash})
                            with self.assertRaises(EOFError):
                                a.response(timeout=SCAN_TIMEOUT)
                            self.assertEqual(a.wait(), -SIGABRT)
                        else:
                            blocked = self.scan(a, self.db, self.crash)["blocked"]
                            self.assertEqual([entry["path"] for entry in blocked], [self.crash])
                    os.remove(stall)
                    scanned = b.response(timeout=SCAN_TIMEOUT)["result"]
                    self.assertEqual([p["name"] for p in scanned["plugins"]], [tp.DELAY])
                # Another database in the folder: its scan neither blocks the crasher nor takes A's journal.
                with self.engine(sandbox) as d:
                    other = self.scan(d, self.other_db, self.gain)
                self.assertEqual(other["blocked"], [])
                # The next scan of this database (the crasher and the gain) completes, the crasher blocked.
                with self.engine(sandbox) as c:
                    c.send("plugins.scan", {"dbPath": self.db, "nameFilter": os.path.join(self.home, ".vst3")})
                    try:
                        reply = c.response(timeout=SCAN_TIMEOUT)["result"]
                    except EOFError:
                        self.fail("the next scan was ended again, with %s" % c.wait())
                self.assertEqual({b["path"]: b["reason"] for b in reply["blocked"]}, {self.crash: "crash"})
                self.assertEqual(sorted(p["name"] for p in reply["plugins"]), sorted([tp.GAIN, tp.DELAY]))
                self.assertEqual(journals(self.db), [])


class OtherEnginesJournalsTest(unittest.TestCase):
    """In-process scans (only they keep journals) of one database by engines
    whose plugin folders are their homes' ".vst3"."""

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="qnl-scan-journals-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.db = os.path.join(self.root, "db", "plugins.json")
        self.home = os.path.join(self.root, "a")
        self.control = os.path.join(self.root, "control")
        os.makedirs(self.control)
        self.gain, self.delay, self.crash = tp.install(self.home, [tp.GAIN, tp.DELAY, tp.CRASH_ON_PROBE])

    def engine(self, home=None):
        return Engine(env={"HOME": home or self.home, "QUENLAR_PLUGIN_SANDBOX": "0",
                           "QUENLAR_PLUGIN_SCAN_TIMEOUT_MS": None, tp.CONTROL_ENV: self.control},
                      preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))

    def scan(self, name_filter, home=None):
        """A scan in a new engine; its reply, or None when the engine ended."""
        with self.engine(home) as e:
            e.send("plugins.scan", {"dbPath": self.db, "nameFilter": name_filter})
            try:
                return e.response(timeout=SCAN_TIMEOUT)["result"]
            except EOFError:
                self.assertEqual(e.wait(), -SIGABRT)
                return None

    def end_a_scan_on_the_crasher(self):
        self.assertIsNone(self.scan(self.crash), "the crasher did not end the scan")
        self.assertEqual(len(journals(self.db)), 1)

    def assert_blocks_only_the_crasher(self, reply):
        self.assertIsNotNone(reply, "the crasher ended this scan too")
        self.assertEqual({b["path"]: b["reason"] for b in reply["blocked"]}, {self.crash: "crash"})

    def test_a_crasher_named_only_in_a_live_engines_journal_is_blocked_for_another(self):
        self.end_a_scan_on_the_crasher()
        # C takes the journal over and is held while it opens the delay.
        stall = os.path.join(self.control, tp.DELAY + ".load.stall")
        open(stall, "w").close()
        with self.engine() as c:
            c.send("plugins.scan", {"dbPath": self.db, "nameFilter": self.delay})
            self.assertTrue(wait_until(lambda: [n for n in os.listdir(self.control) if n.startswith("fired-")], bool,
                                       timeout=60), "C never opened the delay")
            held = journals(self.db)
            self.assertEqual(len(held), 1)
            self.assert_blocks_only_the_crasher(self.scan(self.crash))
            # C's journal is read, not taken.
            self.assertIn(held[0], journals(self.db))
            os.remove(stall)
            self.assertEqual([p["name"] for p in c.response(timeout=SCAN_TIMEOUT)["result"]["plugins"]], [tp.DELAY])
        self.assertEqual(journals(self.db), [])

    def test_a_scan_of_other_folders_carries_the_crasher_on(self):
        other = os.path.join(self.root, "b")
        tp.install(other, [tp.SYNTH])
        self.end_a_scan_on_the_crasher()
        reply = self.scan(os.path.join(other, ".vst3"), home=other)
        self.assertEqual(reply["blocked"], [])
        self.assertEqual(len(journals(self.db)), 1)
        self.assert_blocks_only_the_crasher(self.scan(os.path.join(self.home, ".vst3")))
        self.assertEqual(journals(self.db), [])

    def test_entries_named_like_journals_that_are_no_files_do_not_crowd_out_a_real_one(self):
        os.makedirs(os.path.dirname(self.db))
        junk = []
        for k in range(64):
            junk += [self.db + ".0%d.scan-journal" % (2 * k), self.db + ".0%d.scan-journal" % (2 * k + 1)]
            os.mkdir(junk[-2])
            os.mkfifo(junk[-1])
        self.end_a_scan_on_the_crasher()
        self.assert_blocks_only_the_crasher(self.scan(os.path.join(self.home, ".vst3")))
        self.assertTrue(all(os.path.exists(name) for name in junk))
        self.assertEqual(journals(self.db), [])

    def test_engines_with_one_process_id_keep_their_own_journals(self):
        """Each engine in a pid namespace of its own (process id 1 in both)."""
        namespace = ["unshare", "-rpf", "--kill-child"]
        if subprocess.run(namespace + ["true"], capture_output=True).returncode != 0:
            self.skipTest("no pid namespaces here")
        hang, = tp.install(self.home, [tp.HANG_ON_PROBE])
        os.makedirs(os.path.dirname(self.db))
        env = {"HOME": self.home, "QUENLAR_PLUGIN_SANDBOX": "0", "QUENLAR_PLUGIN_SCAN_TIMEOUT_MS": None}
        a = Engine(env=env, prefix=namespace)
        try:
            a.send("plugins.scan", {"dbPath": self.db, "nameFilter": hang})
            self.assertTrue(wait_until(lambda: journals(self.db), bool, timeout=60), "A wrote no journal")
            with Engine(env=env, prefix=namespace) as b:
                b.result("plugins.scan", {"dbPath": self.db, "nameFilter": self.gain, "fullRescan": True},
                         timeout=SCAN_TIMEOUT)
        finally:
            a.proc.kill()
            a.proc.wait()
        # The plugin A hung in is blocked by the next scan, which completes.
        with self.engine() as e:
            e.send("plugins.scan", {"dbPath": self.db, "nameFilter": hang})
            try:
                reply = e.response(timeout=SCAN_TIMEOUT)["result"]
            except TimeoutError:
                self.fail("the next scan hangs in the plugin again")
        self.assertEqual({b["path"]: b["reason"] for b in reply["blocked"]}, {hang: "crash"})


class ExitsOfPluginsTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN]

    def scan(self, sandbox):
        with self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=sandbox) as e:
            e.send("plugins.scan", {"dbPath": self.db, "nameFilter": tp.GAIN, "fullRescan": True})
            try:
                return e.response(timeout=SCAN_TIMEOUT)["result"], None, []
            except EOFError:
                return None, e.wait(), e.stderr_lines()

    def test_a_forked_child_ends_as_it_asks(self):
        asked = os.path.join(self.control, tp.GAIN + ".load.forkexit")
        open(asked, "w").close()
        for mode, sandbox in MODES.items():
            with self.subTest(mode=mode):
                for name in ("forkexit.status", "forkexit.stderr"):
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(os.path.join(self.control, name))
                reply, code, _ = self.scan(sandbox)
                self.assertIsNotNone(reply, "the engine ended with %s" % code)
                self.assertEqual([p["name"] for p in reply["plugins"]], [tp.GAIN])
                with open(os.path.join(self.control, "forkexit.status")) as f:
                    self.assertEqual(f.read(), "exited=1 code=7")
                self.assertEqual(os.path.getsize(os.path.join(self.control, "forkexit.stderr")), 0)

    def test_quick_exit_in_an_in_process_probe_ends_the_engine_with_3(self):
        asked = os.path.join(self.control, tp.GAIN + ".load.quickexit")
        open(asked, "w").close()
        reply, code, log = self.scan("0")
        self.assertIsNone(reply)
        self.assertEqual(code, UNPLANNED_EXIT_CODE)
        self.assertTrue(any(tp.GAIN + ".vst3" in line and "probed in process" in line for line in log), log)


if __name__ == "__main__":
    unittest.main()
