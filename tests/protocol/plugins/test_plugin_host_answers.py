"""What a plugin host answers is checked before the engine uses it, through
the real binary with a stand-in plugin host: the engine is copied beside a
small program under the host's name that runs the real plugin host and
passes every frame through, except the answers to one request, which it
changes as the test says. A malformed answer (an `ok` that is no boolean, a
member of another type than its request gives it) counts as that host
failing: the plugin fails to load, or is given up (shown missing), or the
render it was made for fails, and the engine goes on
answering. A latency the host reports out of range is held to the engine's
bound (0 to 2^24 samples)."""

import json
import os
import shutil
import stat
import sys
import unittest

import test_plugins as tp
from audio_fixtures import write_project
from quenlar_client import Engine, engine_path, plugin_host_path, wait_until

MAX_LATENCY = 1 << 24
CHANGES_ENV = "QUENLAR_TEST_HOST_ANSWER_CHANGES"
# A file the stand-in host appends the method of each request to, one a line.
REQUESTS_ENV = "QUENLAR_TEST_HOST_REQUEST_LOG"

# The stand-in host: runs the real host (its path in argv[1] of the wrapper's
# own command line is the engine's), reads the requests to know each id's
# method (and logs it when asked), and merges the changes for that method into
# its answers: top-level members replace the answer's, "result" members
# replace the result's.
STAND_IN = r'''#!%(python)s
import json, os, struct, subprocess, sys, threading
changes = json.loads(os.environ.get("%(env)s", "{}"))
log = os.environ.get("%(log)s")
host = subprocess.Popen([%(host)r] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
methods = {}

def frames(stream):
    while True:
        head = stream.read(4)
        if len(head) < 4:
            return
        (n,) = struct.unpack(">I", head)
        yield stream.read(n)

def requests():
    for payload in frames(sys.stdin.buffer):
        try:
            message = json.loads(payload)
            methods[message.get("id")] = message.get("method")
            if log:
                with open(log, "a") as f:
                    f.write("%%s\n" %% message.get("method"))
        except Exception:
            pass
        host.stdin.write(struct.pack(">I", len(payload)) + payload)
        host.stdin.flush()
    host.stdin.close()

threading.Thread(target=requests, daemon=True).start()
for payload in frames(host.stdout):
    try:
        message = json.loads(payload)
        change = changes.get(methods.get(message.get("id")), {})
        for key, value in change.items():
            if key == "result" and isinstance(value, dict) and isinstance(message.get("result"), dict):
                message["result"].update(value)
            else:
                message[key] = value
        payload = json.dumps(message).encode()
    except Exception:
        pass
    sys.stdout.buffer.write(struct.pack(">I", len(payload)) + payload)
    sys.stdout.buffer.flush()
host.wait()
'''


class HostAnswersTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The engine finds its plugin host beside its own binary.
        cls.bin = os.path.join(cls.home, "bin")
        os.makedirs(cls.bin)
        cls.engine_bin = os.path.join(cls.bin, "quenlar-engine")
        try:
            os.link(engine_path(), cls.engine_bin)
        except OSError:
            shutil.copy2(engine_path(), cls.engine_bin)
        stand_in = os.path.join(cls.bin, "quenlar-plugin-host")
        with open(stand_in, "w") as f:
            f.write(STAND_IN % {"python": sys.executable, "env": CHANGES_ENV, "log": REQUESTS_ENV,
                                "host": plugin_host_path()})
        os.chmod(stand_in, os.stat(stand_in).st_mode | stat.S_IXUSR)

    def stand_in_engine(self, changes, **env):
        settings = {"QUENLAR_TEST_MODE": "1", "HOME": self.home, "QUENLAR_PLUGIN_DB": self.db,
                    "QUENLAR_CACHE_DIR": os.path.join(self.home, "cache"), "QUENLAR_PLUGIN_SANDBOX": None,
                    CHANGES_ENV: json.dumps(changes)}
        settings.update(env)
        # The client starts the binary QUENLAR_ENGINE names.
        saved = os.environ.get("QUENLAR_ENGINE")
        os.environ["QUENLAR_ENGINE"] = self.engine_bin
        try:
            return Engine(env=settings)
        finally:
            if saved is None:
                os.environ.pop("QUENLAR_ENGINE")
            else:
                os.environ["QUENLAR_ENGINE"] = saved

    def add_gain(self, e):
        track = e.result("session.addTrack", {"name": "t"})["trackId"]
        reply = e.request("session.addInsert", {"ownerId": track, "type": self.plugin(tp.RAW_NAME)})
        return reply

    def insert(self, e):
        inserts = e.result("session.getState")["tracks"][0]["inserts"]
        return inserts[0] if inserts else None

    def loaded(self, e):
        """The insert once no longer loading in the background (None when it was refused)."""
        return wait_until(lambda: self.insert(e), lambda i: i is None or not i.get("loading"))

    def assert_running(self, e):
        self.assertIsNone(e.proc.poll(), "the engine ended")
        self.assertIn("tracks", e.result("session.getState"))

    def test_a_malformed_load_answer_fails_the_load_and_the_engine_goes_on(self):
        # Every member a load answer carries, each in a type it may not have.
        cases = [{"ok": 1}, {"ok": "true"}, {"result": []}, {"error": "refused"},
                 {"result": {"isInstrument": "no"}}, {"result": {"latency": "256"}},
                 {"result": {"latency": [256]}}, {"result": {"params": [0.5]}},
                 {"result": {"parameters": {"0": "Gain"}}}, {"result": {"name": 7}}]
        for change in cases:
            for loading in ("0", "1"):
                with self.subTest(change=change, async_load=loading), \
                        self.stand_in_engine({"plug.load": change}, QUENLAR_PLUGIN_ASYNC_LOAD=loading) as e:
                    reply = self.add_gain(e)
                    insert = self.loaded(e)
                    if reply.get("ok"):
                        self.assertTrue(insert["missing"], insert)
                    else:
                        self.assertEqual(reply["error"]["code"], "QNL-PLUGIN-0001")
                        self.assertIsNone(insert)
                    self.assert_running(e)

    def test_a_malformed_later_answer_gives_the_plugin_up_and_the_engine_goes_on(self):
        # (method, changed answer, whether the request that meets it gives the plugin up:
        # the prepare after the load, a state read, a state set)
        cases = [("plug.prepare", {"result": {"latency": None}}, True), ("plug.prepare", {"ok": "yes"}, True),
                 ("plug.prepare", {"result": {"latency": {"samples": 64}}}, True),
                 ("plug.params", {"ok": None}, True), ("plug.params", {"result": {"params": [0.5]}}, True),
                 ("plug.params", {"result": {"readOnly": 1}}, True),
                 ("plug.getState", {"result": {"stateBase64": 7}}, True), ("plug.getState", {"result": "x"}, True),
                 ("plug.setState", {"ok": [True]}, True), ("plug.setState", {"result": {"latency": "0"}}, True),
                 # After the insert is gone: the engine goes on.
                 ("plug.unload", {"ok": 1}, False), ("plug.unload", {"result": 5}, False)]
        for method, change, given_up in cases:
            with self.subTest(method=method, change=change), \
                    self.stand_in_engine({method: change}, QUENLAR_PLUGIN_ASYNC_LOAD="0") as e:
                self.assertTrue(self.add_gain(e)["ok"])
                insert_id = self.insert(e)["id"]
                e.request("session.setInsertParam", {"insertId": insert_id, "name": "0", "value": 0.25})
                state = e.request("session.getInsertState", {"insertId": insert_id})
                blob = state["result"].get("stateBlob") if state.get("ok") else None
                e.request("session.setInsertState", {"insertId": insert_id, "stateBlob": blob or
                                                     tp.empty_plugin_state()})
                # The host counts as failing: its plugin is given up (shown missing).
                self.assertEqual(self.insert(e)["missing"], given_up)
                self.assert_running(e)
                e.request("session.save", {"path": os.path.join(self.home, "saved.qnl")})
                e.result("session.removeInsert", {"insertId": insert_id})
                e.result("session.clear")
                self.assert_running(e)
                self.assertEqual(e.close(), 0)

    def test_a_malformed_answer_to_a_render_fails_the_render_and_the_engine_goes_on(self):
        # A render's own instance is prepared and then reset by its host before the job's first block.
        project = os.path.join(self.home, "render.qnl")
        write_project(project, [{"id": "t", "inserts": [{"id": "g", "type": self.plugin(tp.RAW_NAME)}]}])
        out = os.path.join(self.home, "render.wav")
        cases = [("plug.reset", {"ok": 1}), ("plug.reset", {"result": {"latency": "0"}}),
                 ("plug.prepare", {"result": {"latency": True}})]
        for method, change in cases:
            with self.subTest(method=method, change=change), \
                    self.stand_in_engine({method: change}, QUENLAR_PLUGIN_ASYNC_LOAD="0") as e:
                e.result("session.load", {"path": project})
                # A malformed prepare reaches the live instance first, at load: the insert is shown
                # missing, and a render leaves it out as playback does, naming it.
                self.assertEqual(self.insert(e)["missing"], method == "plug.prepare")
                if method == "plug.prepare":
                    done = e.result("render.offline", {"outPath": out, "startSample": 0,
                                                       "lengthSamples": 4096}, timeout=120)
                    self.assertEqual([p.get("insertId") for p in done["leftOutPlugins"]], ["g"])
                else:
                    error = e.error("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": 4096},
                                    timeout=120)
                    self.assertEqual(error["code"], "QNL-PLUGIN-0004")
                    self.assertIn("its plugin host gave a malformed answer", error["message"])
                self.assert_running(e)
                self.assertEqual(e.close(), 0)

    def test_a_latency_out_of_range_is_held_to_the_bound(self):
        # (A load's latency stands only until the prepare that follows it answers.)
        cases = [("plug.prepare", (1 << 31) + 7, MAX_LATENCY), ("plug.prepare", -5, 0),
                 ("plug.prepare", (1 << 64) - 1, MAX_LATENCY), ("plug.prepare", MAX_LATENCY - 1, MAX_LATENCY - 1),
                 ("plug.setState", 1 << 33, MAX_LATENCY), ("plug.setState", -1.0, 0)]
        for method, reported, held in cases:
            with self.subTest(method=method, reported=reported), \
                    self.stand_in_engine({method: {"result": {"latency": reported}}},
                                         QUENLAR_PLUGIN_ASYNC_LOAD="0") as e:
                self.assertTrue(self.add_gain(e)["ok"])
                insert_id = self.insert(e)["id"]
                if method == "plug.setState":
                    blob = e.result("session.getInsertState", {"insertId": insert_id})["stateBlob"]
                    e.result("session.setInsertParam", {"insertId": insert_id, "name": "0", "value": 0.25})
                    e.result("session.setInsertState", {"insertId": insert_id, "stateBlob": blob})
                insert = self.insert(e)
                self.assertFalse(insert["missing"])
                self.assertEqual(insert["latencySamples"], held)
                self.assert_running(e)

    def test_a_load_asks_no_values_its_answer_gave(self):
        # A plugin made without a state reports its values with its load: its
        # host is not asked for them again before the plugin plays, and it
        # holds what its record says.
        project = os.path.join(self.home, "three-gains.qnl")
        write_project(project, [{"id": "t", "inserts": [
            {"id": "g0", "type": self.plugin(tp.RAW_NAME), "params": {"0": 0.25}},
            {"id": "g1", "type": self.plugin(tp.RAW_NAME)}, {"id": "g2", "type": self.plugin(tp.RAW_NAME)}]}])
        for loading in ("0", "1"):
            log = os.path.join(self.home, "requests-%s.log" % loading)
            with self.subTest(async_load=loading), \
                    self.stand_in_engine({}, QUENLAR_PLUGIN_ASYNC_LOAD=loading, **{REQUESTS_ENV: log}) as e:
                e.result("session.load", {"path": project})
                wait_until(lambda: e.result("session.getState")["tracks"][0]["inserts"],
                           lambda inserts: not any(i.get("loading") or i["missing"] for i in inserts))
                with open(log) as f:
                    methods = f.read().split()
                self.assertEqual(methods.count("plug.load"), 3, methods)
                self.assertEqual(methods.count("plug.params"), 0, methods)
                held = e.result("session.getInsertState", {"insertId": "g0"})["params"]
                self.assertEqual(held["0"], 0.25)


if __name__ == "__main__":
    unittest.main()
