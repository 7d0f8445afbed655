#!/usr/bin/env python3
"""How long the project's test client (tests/support/quenlar_client.py) takes
to read one large answer frame, with its reader (one buffer of the frame's
size filled in place, from a pipe of 1 MiB) beside the reader it had before
(which grew its buffer chunk by chunk and asked the system for the whole rest
of the frame on every read, from the system's 64 KiB pipe), in one run,
alternating:

- an 8 MB frame written by `cat` into the client's pipe: timed from the
  moment its first bytes can be read to the whole frame read, so only the
  reading is measured; also the processor time the reading thread spent;
- with --engine: "session.getState" of the project of bench_common.py
  (64 tracks x 40 clips, 100,000 notes; an answer of about 8 MB) through the
  engine, timed from writing the request to reading the whole answer.

Reports medians with the 10th and 90th percentiles, and the new reader's
median over the old one's.

Usage, from the repository root (after a release build for --engine):
    python3 bench/engine/client_read.py [--rounds 15] [--mb 8] [--engine ENGINE] [--cpus 6,7]
"""

import argparse
import json
import os
import select
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "project"))

from audio_fixtures import sine, write_wav  # noqa: E402
from bench_common import make_document  # noqa: E402
from quenlar_client import Engine, encode_frame, request_payload  # noqa: E402

SLOW = 600


class OldReader(Engine):
    """The client with the reader it had before, word for word, and the pipe the system gives."""

    pipe_bytes = 0

    def _read_exact(self, n, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while len(self._buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from the engine in time")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, max(n - len(self._buf), 1 << 16))
            if not chunk:
                raise EOFError("engine closed its output")
            self._buf += chunk
        data = bytes(self._buf[:n])
        del self._buf[:n]
        return data


def read_piped_frame(kind, frame_file, size, cpus):
    """Seconds to read the frame `cat` writes, from its first readable bytes, and
    the processor seconds the reading thread spent on it (which a busy machine
    does not stretch)."""
    client = kind(argv=["cat", frame_file], preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    try:
        select.select([client.proc.stdout.fileno()], [], [], SLOW)
        begin = time.perf_counter()
        cpu = time.thread_time()
        payload = client.read_raw(SLOW)
        cpu = time.thread_time() - cpu
        elapsed = time.perf_counter() - begin
        if len(payload) != size:
            raise RuntimeError("read %d bytes of %d" % (len(payload), size))
        return elapsed, cpu
    finally:
        client.proc.wait()


def timed_state(client):
    payload = request_payload(client.new_id(), "session.getState", {})
    begin = time.perf_counter()
    client.send_payload(payload)
    raw = client.read_raw(SLOW)
    return time.perf_counter() - begin, len(raw)


def summary(samples):
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e3
    return statistics.median(ordered) * 1e3, pick(0.1), pick(0.9)


def table(title, times):
    print("\n| %s | median ms | p10 ms | p90 ms | median / old |" % title)
    print("|---|---|---|---|---|")
    base = statistics.median(times["old reader"])
    for name, values in times.items():
        median, p10, p90 = summary(values)
        print("| %s | %.1f | %.1f | %.1f | %.3f |" % (name, median, p10, p90, statistics.median(values) / base))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--mb", type=float, default=8.0)
    parser.add_argument("--engine", default="")
    parser.add_argument("--cpus", default="")
    args = parser.parse_args()
    cpus = {int(c) for c in args.cpus.split(",") if c}
    if cpus:
        os.sched_setaffinity(0, cpus)
    readers = (("old reader", OldReader), ("new reader", Engine))

    with tempfile.TemporaryDirectory() as tmp:
        size = int(args.mb * 1e6)
        body = json.dumps({"id": "r1", "kind": "res", "ok": True,
                           "result": {"text": "x" * (size - 60)}, "v": 1}, separators=(",", ":")).encode()
        size = len(body)
        frame_file = os.path.join(tmp, "frame.bin")
        with open(frame_file, "wb") as f:
            f.write(encode_frame(body))
        piped = {name: [] for name, _ in readers}
        piped_cpu = {name: [] for name, _ in readers}
        for i in range(args.rounds):
            for name, kind in (readers if i % 2 == 0 else tuple(reversed(readers))):
                elapsed, cpu = read_piped_frame(kind, frame_file, size, cpus)
                piped[name].append(elapsed)
                piped_cpu[name].append(cpu)
        table("a %.1f MB frame from a pipe, %d rounds" % (size / 1e6, args.rounds), piped)
        table("the same reads: processor time of the reading thread", piped_cpu)

        if args.engine:
            wav = os.path.join(tmp, "tone.wav")
            write_wav(wav, 44100, [sine(440.0, 44100, 4410)], False)
            generated = os.path.join(tmp, "generated.qnl")
            with open(generated, "w") as f:
                json.dump(make_document(wav), f)
            os.environ["QUENLAR_ENGINE"] = args.engine
            os.environ["QUENLAR_CACHE_DIR"] = os.path.join(tmp, "cache")
            clients = []
            try:
                for name, kind in readers:
                    clients.append((name, kind()))
                    clients[-1][1].result("session.load", {"path": generated}, timeout=SLOW)
                state = {name: [] for name, _ in readers}
                answer = 0
                for i in range(args.rounds):
                    for name, client in (clients if i % 2 == 0 else list(reversed(clients))):
                        elapsed, answer = timed_state(client)
                        state[name].append(elapsed)
            finally:
                for _, client in clients:
                    client.close(timeout=SLOW)
            table("\"session.getState\" answer of %.1f MB through the engine, %d rounds" % (answer / 1e6, args.rounds),
                  state)


if __name__ == "__main__":
    main()
