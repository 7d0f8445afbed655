"""The engine process through its real binary: start-up, handshake, the engine
methods, framing limits, malformed envelopes, shutdown paths and the log."""

import json
import os
import signal
import struct
import time
import unittest

from quenlar_client import Engine, encode_frame, request_payload

LIMIT = 67108864


def envelope(rid, method, params=None):
    return request_payload(rid, method, params)


class StartAndHandshake(unittest.TestCase):
    def test_started_event_comes_first(self):
        with Engine(hello=False, env={"QUENLAR_PLUGIN_DB": "/nonexistent/plugins.json"}) as e:
            self.assertEqual(e.started, {"v": 1, "kind": "evt", "event": "engine.started",
                                         "data": {"engineVersion": "0.2.0", "protocolVersion": 1}})
            e.close()
            log = [json.loads(l) for l in e.stderr_lines()]
            self.assertIn({"component": "engine.main", "level": "info",
                           "msg": "plugin database loaded from /nonexistent/plugins.json: 0 plugins"}, log)

    def test_hello_cases_and_gate(self):
        with Engine(hello=False) as e:
            err = e.error("engine.ping", {"nonce": "n"})
            self.assertEqual(err, {"code": "QNL-BRIDGE-0006", "recoverable": True,
                                   "message": "engine.hello must complete before calling engine.ping."})
            for versions in ([1.0], ["1"], [], [2, -1]):
                err = e.error("engine.hello", {"protocolVersions": versions})
                self.assertEqual(err, {"code": "QNL-BRIDGE-0003", "recoverable": False,
                                       "message": "No mutually supported protocol version; engine supports v1."})
            for params in (None, {"protocolVersions": {"a": 1}}, {"protocolVersions": 1}):
                err = e.error("engine.hello", params)
                self.assertEqual(err, {"code": "QNL-BRIDGE-0004", "recoverable": True,
                                       "message": "engine.hello requires protocolVersions: number[]."})
            # Still gated after failed hellos.
            self.assertEqual(e.error("session.getState")["code"], "QNL-BRIDGE-0006")
            expected = {"capabilities": [], "engineName": "quenlar-engine", "engineVersion": "0.2.0",
                        "protocolVersion": 1}
            self.assertEqual(e.result("engine.hello", {"protocolVersions": [2, 1]}), expected)
            # A failed hello later does not close the gate again.
            e.error("engine.hello", {"protocolVersions": [7]})
            self.assertEqual(e.result("engine.ping", {"nonce": "x"})["nonce"], "x")
            self.assertEqual(e.result("engine.hello", {"protocolVersions": [1]}), expected)

    def test_ping_and_echo(self):
        with Engine() as e:
            before = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000)
            r = e.result("engine.ping", {"nonce": "abc"})
            after = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000)
            self.assertEqual(r["nonce"], "abc")
            self.assertIsInstance(r["engineTimeMs"], int)
            self.assertTrue(before <= r["engineTimeMs"] <= after)
            for params in (None, {"nonce": 5}):
                self.assertEqual(e.error("engine.ping", params),
                                 {"code": "QNL-BRIDGE-0004", "recoverable": True,
                                  "message": "engine.ping requires nonce: string."})
            self.assertEqual(e.result("engine.echo"), {"payload": {}})
            params = {"b": [1, 2.5, None], "a": {"ü": "ok"}}
            self.assertEqual(e.result("engine.echo", params), {"payload": params})
            # The response text is compact, with sorted keys, starting with id and ending with v.
            rid = e.send("engine.echo", {"z": 1, "a": 2})
            raw = e.read_raw()
            self.assertEqual(raw, b'{"id":"%s","kind":"res","ok":true,"result":{"payload":{"a":2,"z":1}},"v":1}'
                             % rid.encode())


class Framing(unittest.TestCase):
    def test_two_requests_in_one_write_and_one_split_over_many(self):
        with Engine() as e:
            e.write(encode_frame(envelope("a", "engine.ping", {"nonce": "1"})) +
                    encode_frame(envelope("b", "engine.ping", {"nonce": "2"})))
            self.assertEqual(e.response()["id"], "a")
            self.assertEqual(e.response()["id"], "b")
            frame = encode_frame(envelope("c", "engine.ping", {"nonce": "3"}))
            for i in range(len(frame)):
                e.write(frame[i:i + 1])
                if i % 7 == 0:
                    time.sleep(0.001)
            self.assertEqual(e.response()["result"]["nonce"], "3")

    def test_frame_at_the_limit_is_accepted(self):
        with Engine() as e:
            head = b'{"v":1,"id":"big","kind":"req","method":"engine.ping","params":{"nonce":"n"},"pad":"'
            payload = head + b"x" * (LIMIT - len(head) - 2) + b'"}'
            self.assertEqual(len(payload), LIMIT)
            e.write(encode_frame(payload))
            r = e.response(timeout=120)
            self.assertEqual((r["id"], r["ok"]), ("big", True))

    def test_oversized_frame_ends_the_engine_with_code_2(self):
        with Engine() as e:
            e.write(struct.pack(">I", LIMIT + 1))
            r = e.response()
            self.assertEqual(r, {"v": 1, "id": "", "kind": "res", "ok": False,
                                 "error": {"code": "QNL-BRIDGE-0005", "message": r["error"]["message"],
                                           "recoverable": False}})
            self.assertEqual(e.wait(), 2)
            self.assertIn({"component": "engine.main", "level": "error", "msg": "Oversized frame received; exiting."},
                          [json.loads(l) for l in e.stderr_lines()])

    def test_oversized_header_behind_a_frame_is_acted_on_without_more_bytes(self):
        with Engine() as e:
            rid = e.new_id()
            # One write: a whole ping, then a header over the limit; nothing follows it.
            e.write(encode_frame(request_payload(rid, "engine.ping", {"nonce": "n"})) + struct.pack(">I", LIMIT + 1))
            self.assertEqual(e.response(rid)["result"]["nonce"], "n")
            self.assertEqual(e.response(timeout=10)["error"]["code"], "QNL-BRIDGE-0005")
            self.assertEqual(e.wait(timeout=10), 2)

    def test_response_over_the_limit_is_refused_not_sent(self):
        with Engine() as e:
            # 1e9 is written back as 1000000000.0: 32 MiB of request become over 100 MiB of answer.
            rid = e.new_id()
            e.send_payload(b'{"v":1,"id":"%s","kind":"req","method":"engine.echo","params":{"a":[' % rid.encode()
                           + b"1e9," * (8 << 20) + b'1]}}')
            r = e.response(rid, timeout=120)
            self.assertFalse(r["ok"])
            self.assertTrue(r["error"]["recoverable"])
            self.assertEqual(e.result("engine.ping", {"nonce": "after"})["nonce"], "after")

    def test_malformed_envelopes(self):
        cases = [
            (b"", "QNL-BRIDGE-0001", "Frame payload is not a JSON object.", ""),
            (b"[1]", "QNL-BRIDGE-0001", "Frame payload is not a JSON object.", ""),
            (b"{bad json", "QNL-BRIDGE-0001", "Frame payload is not a JSON object.", ""),
            (b'{"v":1,"id":"s\xff","kind":"req","method":"engine.ping"}', "QNL-BRIDGE-0001",
             "Frame payload is not a JSON object.", ""),
            (b'{"v":2,"id":"a","kind":"req","method":"engine.ping"}', "QNL-BRIDGE-0003",
             "Message version missing or unsupported; expected v=1.", "a"),
            (b'{"v":1,"id":5,"kind":"req","method":"engine.ping"}', "QNL-BRIDGE-0001",
             'Request requires string id, kind="req" and string method.', ""),
            (b'{"v":1,"id":"p","kind":"req","method":"engine.ping","params":[1]}', "QNL-BRIDGE-0004",
             "params must be a JSON object when present.", "p"),
            # Valid JSON that the engine cannot hold still carries its id back.
            (b'{"v":1,"id":"big","kind":"req","method":"engine.ping","params":{"nonce":1e400}}',
             "QNL-BRIDGE-0001", "Frame payload is not a JSON object.", "big"),
            (b'{"v":1,"id":"sur","kind":"req","method":"engine.ping","params":{"nonce":"\\ud800"}}',
             "QNL-BRIDGE-0001", "Frame payload is not a JSON object.", "sur"),
        ]
        with Engine() as e:
            for payload, code, message, rid in cases:
                with self.subTest(payload=payload):
                    e.send_payload(payload)
                    r = e.response()
                    self.assertEqual(r, {"v": 1, "id": rid, "kind": "res", "ok": False,
                                         "error": {"code": code, "message": message, "recoverable": True}})
            # Nesting far beyond any real request is refused, not a crash.
            deep = (b'{"v":1,"id":"deep","kind":"req","method":"engine.echo","params":{"x":' +
                    b"[" * 200000 + b"]" * 200000 + b"}}")
            e.send_payload(deep)
            r = e.response()
            self.assertEqual((r["id"], r["error"]["code"], r["error"]["recoverable"]),
                             ("deep", "QNL-BRIDGE-0004", True))
            self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")

    def test_unknown_methods_in_every_family(self):
        with Engine() as e:
            for method in ("nope", "", "engine.nope", "audio.nope", "session.nope", "transport.nope",
                           "render.nope", "edit.nope", "plugins.nope", "analysis.nope", "session",
                           "Engine.ping", "plug.load"):
                with self.subTest(method=method):
                    self.assertEqual(e.error(method), {"code": "QNL-BRIDGE-0002", "recoverable": True,
                                                       "message": "Unknown method: %s." % method})

    def test_signals_that_interrupt_the_wait_do_not_end_the_engine(self):
        with Engine() as e:
            for _ in range(20):
                e.proc.send_signal(signal.SIGSTOP)
                e.proc.send_signal(signal.SIGCONT)
                time.sleep(0.005)
            self.assertEqual(e.result("engine.ping", {"nonce": "still"})["nonce"], "still")


class Stopping(unittest.TestCase):
    def test_shutdown_answers_only_itself(self):
        with Engine() as e:
            e.write(encode_frame(envelope("s", "engine.shutdown")) +
                    encode_frame(envelope("after", "engine.ping", {"nonce": "x"})))
            self.assertEqual(e.response(), {"v": 1, "id": "s", "kind": "res", "ok": True,
                                            "result": {"willExit": True}})
            self.assertEqual(e._buf + os.read(e.proc.stdout.fileno(), 1), b"")  # nothing more is written
            self.assertEqual(e.wait(), 0)
            self.assertIn({"component": "engine.main", "level": "info",
                           "msg": "Shutdown requested via engine.shutdown."},
                          [json.loads(l) for l in e.stderr_lines()])

    def test_end_of_input_exits_cleanly_and_every_log_line_is_one_object(self):
        e = Engine(env={"QUENLAR_PLUGIN_DB": b"/tmp/\xff\xfe-not-utf8.json"})
        e.result("engine.ping", {"nonce": "x"})
        self.assertEqual(e.close(), 0)
        lines = e.stderr_lines()
        self.assertTrue(lines)
        for line in lines:
            obj = json.loads(line)
            self.assertEqual(sorted(obj), ["component", "level", "msg"])
            self.assertTrue(all(isinstance(v, str) for v in obj.values()))
            self.assertTrue(line.endswith("\n") and not line.endswith("\r\n"))
        msgs = [json.loads(l)["msg"] for l in lines]
        self.assertEqual(msgs[0], "quenlar-engine starting, version 0.2.0")
        self.assertEqual(msgs[-1], "stdin closed; shutting down cleanly.")

    def test_test_crash_setting(self):
        started = time.monotonic()
        e = Engine(env={"QUENLAR_TEST_CRASH_AFTER_MS": " +250"})
        self.assertEqual(e.wait(10), 42)
        self.assertGreaterEqual(time.monotonic() - started, 0.2)
        self.assertIn({"component": "engine.main", "level": "warning",
                       "msg": "QUENLAR_TEST_CRASH_AFTER_MS set; will crash for test purposes."},
                      [json.loads(l) for l in e.stderr_lines()])
        for value in ("0", "-5", "abc", "x1"):
            with self.subTest(value=value):
                e = Engine(env={"QUENLAR_TEST_CRASH_AFTER_MS": value})
                time.sleep(0.4)
                self.assertEqual(e.result("engine.ping", {"nonce": "x"})["nonce"], "x")
                self.assertEqual(e.close(), 0)
        # A number too large for any integer saturates instead of wrapping to a short delay.
        e = Engine(env={"QUENLAR_TEST_CRASH_AFTER_MS": "99999999999999999999999999"})
        time.sleep(0.4)
        self.assertEqual(e.result("engine.ping", {"nonce": "x"})["nonce"], "x")
        self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
