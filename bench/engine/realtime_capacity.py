#!/usr/bin/env python3
"""Real-time capacity of the engine on a dummy JACK server: for each buffer size
and mix-thread setting, the largest number of tracks (each playing the same
looping one-second clip, optionally through an insert) that plays for a whole
run without a new xrun, beside the JACK server's own DSP load.

An xrun here is an engine block that overran its own duration (the "xruns"
count of "audio.meters": the device callback, mix included, took longer than
the buffer lasts). With --strict, a cycle that jackd reports the engine's
client did not finish in time ("JackEngine::XRun") counts too. Without
real-time scheduling (the dummy server here runs with --no-realtime) jackd
reports such cycles even for one idle track whenever the client thread is woken
late, so they measure the machine's scheduling more than the engine's work;
they are shown for every run, as are the dummy driver's own late wake-ups
("JackTimedDriver::Process XRun"), which happen with no client at all.

The search doubles the track count in short probe runs, halves the interval
between the last good and the first bad count down to a quarter of the good one,
and confirms the result with a full run (halving the count until a full run is
clean, so the figure is within a factor of two below the true one when a
confirmation fails). A probe with an
xrun is run once more before it counts as bad, since on a shared machine
without real-time scheduling a single late wake-up can end a short run.

On a virtual machine whose host now and then stops a CPU for a few
milliseconds, no run of more than a few percent load is free of overruns, and
the search above measures luck. --ladder gives a figure that holds there: for
each buffer size it runs every track count of the ladder with each mix-thread
setting, interleaved, --repeats times, and reports the median overruns per
minute; a setting holds a count while that median is at most --allowance. An
idle machine shows the noise floor: the same allowance for every setting.

Not part of the test suite (a full search takes tens of minutes). Usage, from
the repository root after building:
    python3 bench/engine/realtime_capacity.py [--seconds 60] [--probe-seconds 5]
        [--buffers 64,128,256] [--threads 1,default] [--insert compressor]
        [--max-tracks 2048] [--strict] [--realtime]
        [--ladder 32,64,128,256,512,1024 --repeats 3 --allowance 6]
The engine comes from QUENLAR_ENGINE or build/engine/quenlar-engine.
"""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from audio_fixtures import audio_clip, sine, write_project, write_wav  # noqa: E402
from jack_server import JackServer  # noqa: E402
from quenlar_client import Engine  # noqa: E402

RATE = 44100
CLIP = RATE  # one second, looped by the transport
WARM_UP = 1.0  # seconds after "transport.play" that do not count (loading, first blocks)


def cpu_load_samples(server, seconds):
    """Starts jack_cpu_load for about `seconds`; returns the process (its output: one "jack DSP load" a second)."""
    # jack_cpu_load does not always end on SIGTERM: killed two seconds later.
    return subprocess.Popen(["timeout", "-k", "2", str(seconds), "jack_cpu_load"], env=server.env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def dsp_loads(proc):
    out = proc.communicate(timeout=30)[0]
    return [float(v) for v in re.findall(r"jack DSP load ([0-9.eE+-]+)", out)]


def server_log(server):
    server.log.seek(0)
    return server.log.read().decode("utf-8", "replace")


def xrun_lines(text):
    """(client xruns, driver late wake-ups) in a stretch of jackd's log."""
    client = sum(1 for line in text.splitlines() if "XRun" in line and "JackTimedDriver" not in line)
    driver = text.count("JackTimedDriver::Process XRun")
    return client, driver


class Trial:
    def __init__(self, folder, buffer, threads, insert, strict, realtime):
        self.folder, self.buffer, self.threads, self.insert = folder, buffer, threads, insert
        self.strict, self.realtime = strict, realtime
        self.wav = os.path.join(folder, "loop.wav")
        if not os.path.exists(self.wav):
            write_wav(self.wav, RATE, [sine(441, RATE, CLIP, 0.2), sine(662, RATE, CLIP, 0.2)], float32=True)

    def project(self, tracks):
        path = os.path.join(self.folder, "tracks-%d.qnl" % tracks)
        inserts = [{"id": "fx", "type": self.insert, "params": {}}] if self.insert else []
        write_project(path, [{"id": "t%d" % i, "gain": 1.0 / tracks,
                              "clips": [audio_clip("c%d" % i, self.wav, 0, CLIP)],
                              "inserts": [dict(x, id="fx%d" % i) for x in inserts]} for i in range(tracks)])
        return path

    def run(self, tracks, seconds):
        env = {"QUENLAR_CACHE_DIR": os.path.join(self.folder, "cache")}
        if self.threads != "default":
            env["QUENLAR_MIX_THREADS"] = str(self.threads)
        load_before = os.getloadavg()[0]
        with JackServer(outputs=2, inputs=0, period=self.buffer, realtime=self.realtime) as server:
            with Engine(env=server.engine_env(**env)) as e:
                e.result("session.load", {"path": self.project(tracks)}, timeout=120)
                e.result("transport.setLoop", {"enabled": True, "startSample": 0, "endSample": CLIP})
                e.result("audio.start")
                e.result("transport.play")
                end_warm = time.monotonic() + WARM_UP
                while time.monotonic() < end_warm:
                    e.wait_event("audio.meters", 5)
                first = e.wait_event("audio.meters", 5)["data"]
                log_start = len(server_log(server))
                loads = cpu_load_samples(server, int(seconds))
                engine_cpu = []
                last = first
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    last = e.wait_event("audio.meters", 5)["data"]
                    e.events.clear()
                    engine_cpu.append(last["cpuLoad"])
                e.result("transport.stop")
                e.result("audio.stop")
                dsp = dsp_loads(loads)
            client_xruns, driver_late = xrun_lines(server_log(server)[log_start:])
        engine_xruns = last["xruns"] - first["xruns"]
        return {"tracks": tracks, "seconds": seconds, "ok": engine_xruns == 0 and (client_xruns == 0 or not self.strict),
                "engineXruns": engine_xruns, "jackClientXruns": client_xruns, "driverLateWakeups": driver_late,
                "jackDspLoad": (sum(dsp) / len(dsp)) if dsp else float("nan"),
                "jackDspLoadMax": max(dsp) if dsp else float("nan"),
                "engineCpuLoad": sum(engine_cpu) / max(1, len(engine_cpu)),
                "loadavg": (load_before, os.getloadavg()[0])}


def idle_server_load(buffer, realtime, seconds=5):
    with JackServer(outputs=2, inputs=0, period=buffer, realtime=realtime) as server:
        return dsp_loads(cpu_load_samples(server, seconds))


def report(label, r):
    print("  %-8s %4d tracks %3d s: %s engine xruns %d, jack client xruns %d, driver late %d, "
          "jack DSP load %.1f%% (max %.1f%%), engine cpu %.1f%%, load average %.1f -> %.1f"
          % (label, r["tracks"], r["seconds"], "clean" if r["ok"] else "XRUN", r["engineXruns"],
             r["jackClientXruns"], r["driverLateWakeups"], r["jackDspLoad"], r["jackDspLoadMax"],
             100 * r["engineCpuLoad"], r["loadavg"][0], r["loadavg"][1]), flush=True)


def capacity(trial, probe_seconds, seconds, max_tracks):
    def probe(n):
        for _ in range(2):
            r = trial.run(n, probe_seconds)
            report("probe", r)
            if r["ok"]:
                return True
        return False

    good, bad = 0, None
    n = 1
    while n <= max_tracks:
        if not probe(n):
            bad = n
            break
        good, n = n, n * 2
    if bad is None:
        bad = max_tracks + 1
    while bad - good > max(1, good // 4):
        mid = (good + bad) // 2
        if probe(mid):
            good = mid
        else:
            bad = mid
    while good >= 1:
        r = trial.run(good, seconds)
        report("confirm", r)
        if r["ok"]:
            return r
        good //= 2
    return None


def ladder(folder, buffer, threads, counts, args):
    """Median overruns per minute for each (count, threads), runs interleaved."""
    runs = {}
    for _ in range(args.repeats):
        for n in counts:
            for t in threads:
                r = Trial(folder, buffer, t, args.insert, args.strict, args.realtime).run(n, args.seconds)
                report("%s thr" % t, r)
                runs.setdefault((n, t), []).append(60.0 * (r["engineXruns"] + (r["jackClientXruns"] if args.strict else 0))
                                                   / r["seconds"])
    return {key: sorted(v)[len(v) // 2] for key, v in runs.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--probe-seconds", type=float, default=5)
    ap.add_argument("--buffers", default="64,128,256")
    ap.add_argument("--threads", default="1,default")
    ap.add_argument("--insert", default="", help="an insert type on every track, e.g. compressor")
    ap.add_argument("--max-tracks", type=int, default=2048)
    ap.add_argument("--strict", action="store_true", help="jackd's client xruns count as xruns too")
    ap.add_argument("--realtime", action="store_true",
                    help="run jackd (and so the engine's JACK thread) with real-time scheduling, where it is granted")
    ap.add_argument("--ladder", default="", help="track counts to compare the settings at, instead of a search")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--allowance", type=float, default=6.0, help="overruns per minute a count may have and hold")
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="qnl-capacity-")
    try:
        print("cores %d, load average %.2f %.2f %.2f, insert %s, %s, jackd %s" %
              ((os.cpu_count(),) + os.getloadavg() + (args.insert or "none", "strict" if args.strict else "engine overruns",
                                                      "real-time" if args.realtime else "not real-time")),
              flush=True)
        if args.ladder:
            counts = [int(n) for n in args.ladder.split(",")]
            threads = args.threads.split(",")
            for buffer in [int(b) for b in args.buffers.split(",")]:
                print("buffer %d (%.2f ms), %g s runs, median of %d" % (buffer, 1000.0 * buffer / RATE, args.seconds,
                                                                        args.repeats), flush=True)
                medians = ladder(folder, buffer, threads, counts, args)
                print("  overruns per minute (median)\n  %8s" % "tracks" + "".join("%12s" % t for t in threads))
                for n in counts:
                    print("  %8d" % n + "".join("%12.1f" % medians[(n, t)] for t in threads))
                holds = {t: max([0] + [n for n in counts if all(medians[(m, t)] <= args.allowance
                                                                for m in counts if m <= n)]) for t in threads}
                print("  holds (at most %g per minute up to it): %s" %
                      (args.allowance, ", ".join("%s thr %d tracks" % (t, holds[t]) for t in threads)), flush=True)
            return
        results = []
        for buffer in [int(b) for b in args.buffers.split(",")]:
            idle = idle_server_load(buffer, args.realtime)
            print("buffer %d (%.2f ms): idle jack DSP load %.1f%%" %
                  (buffer, 1000.0 * buffer / RATE, sum(idle) / max(1, len(idle))), flush=True)
            for threads in args.threads.split(","):
                trial = Trial(folder, buffer, threads, args.insert, args.strict, args.realtime)
                r = capacity(trial, args.probe_seconds, args.seconds, args.max_tracks)
                results.append((buffer, threads, r))
        print("\nbuffer  mix threads  tracks  jack DSP load  engine cpu  jack client xruns  load average")
        for buffer, threads, r in results:
            if r is None:
                print("%6d  %11s  none" % (buffer, threads))
            else:
                print("%6d  %11s  %6d  %12.1f%%  %9.1f%%  %17d  %.1f -> %.1f" %
                      (buffer, threads, r["tracks"], r["jackDspLoad"], 100 * r["engineCpuLoad"],
                       r["jackClientXruns"], r["loadavg"][0], r["loadavg"][1]))
    finally:
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
