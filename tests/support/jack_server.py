"""A private JACK server with the dummy driver for tests that need a real audio device.

JackServer(outputs=4) starts `jackd -d dummy` (synchronous with sync=True) under
a server name of its own (JACK_DEFAULT_SERVER), waits for it with jack_wait and
stops it by its process id. It runs without real-time scheduling, so it works
where that is refused (realtime=True asks for it, where the machine grants it:
for benchmarks, and for tests that play through it on a loaded machine as a
device would). A synchronous server then runs at its slowest client's pace,
and each of its clients' threads waits for a time slice behind every busy
program at each cycle: on a loaded machine a second of audio takes several.
`env` is what an engine (or a JACK tool) needs to reach this server.
take() records ports with the tests' own recorder (jack_take), which loses no
sample however late the machine runs it and reports the server's own faults.
"""

import os
import signal
import threading
import subprocess
import tempfile
import time
import wave
import struct
import uuid


class JackServer:
    def __init__(self, outputs=4, inputs=2, rate=44100, period=256, name=None, sync=False, realtime=False):
        self.name = name or unique_server_name()
        self.rate = rate
        self.env = dict(os.environ)
        self.env["JACK_DEFAULT_SERVER"] = self.name
        self.env.pop("JACK_NO_START_SERVER", None)
        command = (
            # A long client time-out: on a loaded machine a late client must not be thrown out.
            # sync: every client finishes each cycle before the next one starts, so on a
            # loaded machine a late client delays the graph instead of missing a cycle.
            ["jackd", "--realtime" if realtime else "--no-realtime"] + (["--sync"] if sync else []) +
            ["-t", "10000", "-n", self.name, "-d", "dummy", "-r", str(rate), "-p", str(period),
             "-P", str(outputs), "-C", str(inputs)])
        # A loaded machine can take long to bring a server up. JACK runs few
        # servers on a machine at once (jackd ends at once, "Too many servers
        # already active"), and other tests' servers may hold them all: the
        # server is started again until one of them ends.
        deadline = time.monotonic() + 180
        while True:
            self.log = tempfile.TemporaryFile()
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=subprocess.STDOUT, env=self.env)
            while self.proc.poll() is None and time.monotonic() < deadline:
                if subprocess.call(["jack_wait", "-s", self.name, "-w", "-t", "1"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0:
                    return
            self.log.seek(0)
            said = self.log.read().decode(errors="replace")
            self.stop()
            if "Too many servers" not in said or time.monotonic() >= deadline:
                raise RuntimeError("jackd did not come up:\n" + said[-2000:])
            time.sleep(0.5)

    def engine_env(self, **extra):
        env = {"JACK_DEFAULT_SERVER": self.name}
        env.update(extra)
        return env

    def run(self, *args, timeout=30):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=timeout)

    def query(self, *args, timeout=60):
        """The output of a JACK tool run against this server. On a loaded machine the tool's
        client can fail to open (the server answered too late); such a run is tried again."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                done = self.run(*args, timeout=max(deadline - time.monotonic(), 1))
                if done.returncode == 0 or time.monotonic() > deadline:
                    return done.stdout
            except subprocess.TimeoutExpired:
                if time.monotonic() > deadline:
                    raise
            time.sleep(0.1)

    def ports(self):
        return [p for p in self.query("jack_lsp").splitlines() if p]

    def connections(self):
        """{port: [connected ports]} from `jack_lsp -c`."""
        result, current = {}, None
        for line in self.query("jack_lsp", "-c").splitlines():
            if not line.strip():
                continue
            if line[0].isspace():
                result.setdefault(current, []).append(line.strip())
            else:
                current = line.strip()
                result.setdefault(current, [])
        return result

    def record(self, ports, seconds):
        """Records the given output ports with jack_rec; returns one list of floats per port."""
        fd, path = tempfile.mkstemp(suffix=".wav")
        os.close(fd)
        try:
            # A recorder whose client could not open is started again. A
            # synchronous server runs no faster than its slowest client, so on a
            # loaded machine a recording can take several times its length: the
            # limit only guards against a recorder that hangs.
            deadline = time.monotonic() + 60
            while self.run("jack_rec", "-f", path, "-d", str(seconds), "-b", "32", *ports,
                           timeout=seconds * 10 + 60).returncode != 0 and time.monotonic() < deadline:
                time.sleep(0.1)
            return read_wav(path)
        finally:
            os.unlink(path)

    def said(self):
        """The end of what the server has written so far."""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-3000:]

    def take(self, ports, seconds):
        """Starts recording `ports` for `seconds` with jack_take and returns a
        JackTake once it records: every port connected, from a cycle's start."""
        fd, path = tempfile.mkstemp(suffix=".wav")
        os.close(fd)
        # On a loaded machine the recorder's client can fail to open (the
        # server answered too late): it is started again.
        deadline = time.monotonic() + 60
        while True:
            proc = subprocess.Popen([jack_take_path(), path, str(int(seconds * self.rate))] + list(ports),
                                    env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            if proc.stdout.readline().strip() == "armed":
                return JackTake(proc, path)
            proc.wait()
            proc.stdout.close()
            said = proc.stderr.read()
            proc.stderr.close()
            if time.monotonic() >= deadline:
                os.unlink(path)
                raise RuntimeError("jack_take did not record: " + said)
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                release_registry_slot(self.proc.pid)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class JackTake:
    """A recording in progress (JackServer.take). finish() waits for its end and
    gives the channels (lists of floats); then `xruns` holds the cycles the
    server reported late, `skipped` the frames it passed over unrecorded,
    `longest` the longest time between two cycles, in seconds, and `stalls`
    the cycles that came more than a second after the one before: (their
    first frame in the take, the seconds since the cycle before)."""

    def __init__(self, proc, path):
        self.proc, self.path = proc, path
        self.xruns = self.skipped = self.longest = None
        self.stalls = []
        self._report = []
        # The report is read as it comes, so the recorder never blocks on a full pipe.
        self._reader = threading.Thread(target=lambda: self._report.extend(proc.stdout.read().splitlines()))
        self._reader.start()

    def running(self):
        return self.proc.poll() is None

    def finish(self, timeout=600):
        try:
            self.proc.wait(timeout)
            self._reader.join()
            if self.proc.returncode != 0:
                raise RuntimeError("jack_take failed: " + self.proc.stderr.read())
            lines = [line.split() for line in self._report]
            self.stalls = [(int(at), int(us) / 1e6) for word, at, us in (w for w in lines if w[0] == "stall")]
            report = lines[-1]
            report = dict(zip(report[0::2], report[1::2]))
            self.xruns, self.skipped = int(report["xruns"]), int(report["skipped"])
            self.longest = int(report["longest"]) / 1e6
            return read_wav(self.path)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self._reader.join()
            self.proc.stdout.close()
            self.proc.stderr.close()
            os.unlink(self.path)


def jack_take_path():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("QUENLAR_JACK_TAKE") or os.path.join(here, "..", "..", "build", "tests", "support",
                                                                  "jack_take")


# JACK lists its running servers in a registry of eight slots that a server
# frees as it ends; a killed one keeps its slot, and JACK gives a slot back only
# to a server of the same name. Tests name every server afresh, so each killed
# server would take a slot for good, until no server could start on the machine.
REGISTRY = "/dev/shm/jack-shm-registry"
REGISTRY_HEADER = 24
REGISTRY_SLOT = 264  # pid_t and a name of 257 bytes, aligned


def release_registry_slot(pid):
    """Frees the registry slot of the ended server `pid`, if it kept one."""
    try:
        with open(REGISTRY, "r+b") as f:
            for slot in range(8):
                at = REGISTRY_HEADER + slot * REGISTRY_SLOT
                f.seek(at)
                if struct.unpack("<i", f.read(4))[0] == pid:
                    f.seek(at)
                    f.write(bytes(REGISTRY_SLOT))
    except OSError:
        pass


def unique_server_name():
    return "qnl-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])


def read_wav(path):
    """Channels of a WAV file as lists of floats (32-bit float, or 16/24/32-bit integer)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, fmt, frames = 12, None, b""
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif tag == b"data":
            frames = body
        pos += 8 + size + (size & 1)
    kind, channels, _, _, _, bits = fmt
    width = bits // 8
    count = len(frames) // width
    if kind == 3 or (kind == 0xFFFE and bits == 32 and _is_float_extensible(data)):
        values = struct.unpack("<%df" % count, frames[:count * 4])
    elif bits == 16:
        values = [v / 32768.0 for v in struct.unpack("<%dh" % count, frames[:count * 2])]
    elif bits == 32:
        values = [v / 2147483648.0 for v in struct.unpack("<%di" % count, frames[:count * 4])]
    else:
        values = []
        for i in range(count):
            b = frames[i * 3:i * 3 + 3]
            values.append(int.from_bytes(b, "little", signed=True) / 8388608.0)
    return [list(values[c::channels]) for c in range(channels)]


def _is_float_extensible(data):
    # WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the format code (3 = float).
    i = data.find(b"fmt ")
    return i >= 0 and len(data) > i + 8 + 26 and struct.unpack("<H", data[i + 8 + 24:i + 8 + 26])[0] == 3
