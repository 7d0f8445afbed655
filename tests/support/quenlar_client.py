"""A small client for the engine's control protocol, used by scripts and protocol tests.

Frames are a 4-byte big-endian payload length and a UTF-8 JSON payload. Engine(...)
starts the real binary (QUENLAR_ENGINE, or build/engine/quenlar-engine), reads its
"engine.started" event, and offers request/response helpers. Events that arrive
while waiting for a response are kept in .events.
"""

import fcntl
import json
import os
import select
import struct
import subprocess
import threading
import time

DEFAULT_TIMEOUT = 30.0
READ_AHEAD = 1 << 16  # bytes read at a time for frames shorter than this
PIPE_BYTES = 1 << 20


def built_file(env_name, *parts):
    """A built program: the path in the environment variable env_name, or its place under build/."""
    path = os.environ.get(env_name)
    if path:
        return path
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", "build", *parts)


def engine_path():
    return built_file("QUENLAR_ENGINE", "engine", "quenlar-engine")


def plugin_host_path():
    return built_file("QUENLAR_PLUGIN_HOST", "engine", "quenlar-plugin-host")


def address_space_limit(limit):
    """A preexec_fn capping the engine's address space, for tests that feed it hostile input: a
    regression then ends in a refused allocation, not a swapping machine. A sanitized build
    (QUENLAR_SANITIZED=1) reserves terabytes of shadow memory, so there the cap is the sanitizer's
    own allocation limit (see the sanitizer test configuration) and this returns None."""
    if os.environ.get("QUENLAR_SANITIZED") == "1":
        return None

    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def child_pids(pid):
    """The processes started by any thread of process pid, as the system lists them now."""
    found = []
    task_dir = "/proc/%d/task" % pid
    for task in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, task, "children")) as f:
                found.extend(int(p) for p in f.read().split())
        except OSError:
            continue
    return sorted(set(found))


def encode_frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload


def request_payload(rid, method, params=None) -> bytes:
    env = {"v": 1, "id": rid, "kind": "req", "method": method}
    if params is not None:
        env["params"] = params
    return json.dumps(env, separators=(",", ":")).encode()


class Engine:
    """One running engine process."""

    pipe_bytes = PIPE_BYTES  # the capacity asked for the pipe of its output; 0 leaves the system's

    def __init__(self, env=None, hello=True, cwd=None, preexec_fn=None, argv=None, prefix=()):
        """argv starts another program that speaks the protocol (the plugin host) instead of the
        engine: it sends no "engine.started" event and gets no hello. prefix is a command that
        execs the engine (its pid stays the engine's)."""
        full_env = dict(os.environb)
        full_env = {k.decode("utf-8", "surrogateescape"): v for k, v in full_env.items()}
        if env:
            for k, v in env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v if isinstance(v, bytes) else str(v)
        self.proc = subprocess.Popen(argv or [*prefix, engine_path()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd, preexec_fn=preexec_fn)
        # A large answer crosses the pipe in fewer, larger pieces (the default holds 64 KiB).
        if self.pipe_bytes:
            try:
                fcntl.fcntl(self.proc.stdout.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), self.pipe_bytes)
            except OSError:
                pass
        self._buf = bytearray()  # read ahead of the frames taken; frames leave from the front
        self._stderr = []
        self._stderr_thread = threading.Thread(target=self._drain_stderr, daemon=True)
        self._stderr_thread.start()
        self.events = []
        self._next_id = 1
        try:
            self.started = None if argv else self.read_message()
            if hello and not argv:
                self.hello()
        except BaseException:
            # A start that never answers leaves no engine running behind the test.
            self.kill()
            raise

    # --- raw bytes -------------------------------------------------------
    def _drain_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode("utf-8", "replace"))

    def write(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send_payload(self, payload: bytes):
        self.write(encode_frame(payload))

    def _read_some(self, into, deadline):
        """Reads what the engine has written (at least one byte) into the writable view `into`:
        the number of bytes read."""
        fd = self.proc.stdout.fileno()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from the engine in time")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                break
        got = os.readv(fd, [into])
        if not got:
            raise EOFError("engine closed its output")
        return got

    def _read_exact(self, n, timeout):
        """The next n bytes of the engine's output. A short read (a frame header, a small answer)
        reads ahead in chunks, kept in _buf for the next; a long one takes what was read ahead and
        reads the rest straight into one buffer of its size, never past its end."""
        deadline = time.monotonic() + timeout
        if 0 < n - len(self._buf) < READ_AHEAD:
            chunk = memoryview(bytearray(READ_AHEAD))
            while len(self._buf) < n:
                got = self._read_some(chunk, deadline)
                self._buf += chunk[:got]
        if len(self._buf) >= n:
            data = bytes(self._buf[:n])
            del self._buf[:n]
            return data
        out = bytearray(n)
        view = memoryview(out)
        have = len(self._buf)
        view[:have] = self._buf
        self._buf.clear()
        while have < n:
            have += self._read_some(view[have:], deadline)
        return bytes(out)

    def read_raw(self, timeout=DEFAULT_TIMEOUT) -> bytes:
        size = struct.unpack(">I", self._read_exact(4, timeout))[0]
        return self._read_exact(size, timeout)

    def read_message(self, timeout=DEFAULT_TIMEOUT):
        return json.loads(self.read_raw(timeout))

    # --- requests --------------------------------------------------------
    def new_id(self):
        rid = "r%d" % self._next_id
        self._next_id += 1
        return rid

    def send(self, method, params=None, rid=None):
        rid = rid or self.new_id()
        self.send_payload(request_payload(rid, method, params))
        return rid

    def response(self, rid=None, timeout=DEFAULT_TIMEOUT):
        """The next response (with the given id when one is named); events are kept aside."""
        while True:
            msg = self.read_message(timeout)
            if msg.get("kind") == "evt":
                self.events.append(msg)
                continue
            if rid is None or msg.get("id") == rid:
                return msg

    def request(self, method, params=None, timeout=DEFAULT_TIMEOUT):
        return self.response(self.send(method, params), timeout)

    def result(self, method, params=None, timeout=DEFAULT_TIMEOUT):
        res = self.request(method, params, timeout)
        if not res.get("ok"):
            raise AssertionError("%s failed: %s" % (method, res.get("error")))
        return res["result"]

    def raw_result(self, method, params=None, timeout=DEFAULT_TIMEOUT) -> str:
        """The result text of a successful request exactly as the engine wrote it."""
        rid = self.send(method, params)
        while True:
            raw = self.read_raw(timeout).decode("utf-8")
            message = json.loads(raw)
            if message.get("kind") == "res" and message.get("id") == rid:
                break
        prefix = '{"id":"%s","kind":"res","ok":true,"result":' % rid
        suffix = ',"v":1}'
        if not (raw.startswith(prefix) and raw.endswith(suffix)):
            raise AssertionError("unexpected response text: " + raw)
        return raw[len(prefix):-len(suffix)]

    def error(self, method, params=None, timeout=DEFAULT_TIMEOUT):
        """The error object of a request that must fail."""
        res = self.request(method, params, timeout)
        if res.get("ok"):
            raise AssertionError("%s succeeded but should have failed" % method)
        return res["error"]

    def hello(self):
        return self.result("engine.hello", {"protocolVersions": [1]})

    def wait_event(self, name, timeout=DEFAULT_TIMEOUT):
        for i, e in enumerate(self.events):
            if e.get("event") == name:
                return self.events.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            msg = self.read_message(max(0.01, deadline - time.monotonic()))
            if msg.get("kind") == "evt" and msg.get("event") == name:
                return msg
            self.events.append(msg)

    # --- ending ----------------------------------------------------------
    def close(self, timeout=30):
        """Closes standard input and returns the exit code."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        return self.wait(timeout)

    def wait(self, timeout=30):
        """Waits for the process to end and returns its exit code. What it still writes meanwhile
        (events of a stopping engine) is read into the buffer: a full pipe would block its writer,
        and a writer the engine joins while stopping would keep it from ending."""
        deadline = time.monotonic() + timeout
        out = self.proc.stdout
        reading = out is not None and not out.closed
        while self.proc.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
            if not reading:
                time.sleep(min(left, 0.05))
                continue
            ready, _, _ = select.select([out.fileno()], [], [], min(left, 0.1))
            if ready:
                chunk = os.read(out.fileno(), 1 << 20)
                if chunk:
                    self._buf += chunk
                else:
                    reading = False
        code = self.proc.wait()
        self._stderr_thread.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()

    def stderr_lines(self):
        return list(self._stderr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.close(10)
            except Exception:
                self.kill()
        return False


def wait_until(fetch, done, timeout=DEFAULT_TIMEOUT, pause=0.01):
    """Calls fetch() every `pause` seconds until done(value) holds, and returns that value;
    past `timeout` seconds it returns the last value, for the caller's assertion to report.
    A wait measured in time, not in attempts, holds however slowly the engine is scheduled."""
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if done(value) or time.monotonic() >= deadline:
            return value
        time.sleep(pause)
