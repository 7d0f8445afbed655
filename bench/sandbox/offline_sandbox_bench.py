#!/usr/bin/env python3
"""Offline renders through the test gain effect run in plugin hosts
(sandboxed) beside the same renders with the effect in process, in one run:
two successive "render.offline" of 60 s in one engine, of sessions with 1, 2,
4 and 8 tracks each carrying one gain insert, and of one track carrying four.
The engine readies a host per sandboxed insert (the plugin's code started in
it) when the session loads, so a render takes hosts that wait for it; the
second render takes the hosts the first left warm. The first render is timed
twice, in engines of their own: at once after "session.load" returns (it
waits for the readying under way) and a second after the readied hosts run (a
user's pause after loading; the in-process engine and the one that readies
nothing pause as long). A third mode, sandboxed with QUENLAR_PLUGIN_HOST_WARM=0,
starts and ends the hosts with every render, as the engine did before it kept
them warm or readied them.
The modes take turns per run; medians of the runs, each whole render (host
start-up included) and its ratio to in process, and a check that every
render of every mode wrote the same bytes.
Each table is made on two CPUs (the engine and every plugin host pinned to
CPUs 0 and 1, as `taskset -c 0,1` pins them) and on all CPUs.

  python3 bench/sandbox/offline_sandbox_bench.py --build build-rel --runs 5

The renders are written under TMPDIR: TMPDIR=/dev/shm keeps the disk (the
same bytes written and synced in both modes) out of the figures.

The build needs quenlar-engine, quenlar-plugin-host, make_test_plugin_db and
the test plugins (a Release build: cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release).
QUENLAR_MIX_THREADS is 1 unless --mix-threads says otherwise."""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

RATE = 48000
SECONDS = 60
# (label, QUENLAR_PLUGIN_SANDBOX, QUENLAR_PLUGIN_HOST_WARM)
MODES = (("in process", "0", None), ("sandboxed", "1", None), ("sandboxed, none warm", "1", "0"))
RENDERS = 2
# (label, tracks, inserts per track)
SESSIONS = (("1 track", 1, 1), ("2 tracks", 2, 1), ("4 tracks", 4, 1), ("8 tracks", 8, 1),
            ("1 track, 4 inserts", 1, 4))


def configure_build(build, plugin_build):
    """The engine and plugin host of `build`; the test plugins and their database tool of `plugin_build`."""
    build, plugin_build = os.path.abspath(build), os.path.abspath(plugin_build or build)
    os.environ["QUENLAR_ENGINE"] = os.path.join(build, "engine", "quenlar-engine")
    os.environ["QUENLAR_PLUGIN_HOST"] = os.path.join(build, "engine", "quenlar-plugin-host")
    os.environ["QUENLAR_TEST_PLUGIN_DIR"] = os.path.join(plugin_build, "test_plugins")
    os.environ["QUENLAR_MAKE_TEST_PLUGIN_DB"] = os.path.join(plugin_build, "tests", "plugins",
                                                              "make_test_plugin_db")


def write_session(path, clip, gain_type, tracks, inserts):
    frames = SECONDS * RATE
    rows = []
    for t in range(tracks):
        rows.append({"id": "t%d" % t, "gain": 1.0 / tracks, "clips": [
            {"id": "c%d" % t, "kind": "audio", "filePath": clip, "timelineStartSample": 0,
             "sourceOffsetSamples": 0, "lengthSamples": frames}],
            "inserts": [{"id": "g%d_%d" % (t, i), "type": gain_type, "params": {"Gain": 0.3 + 0.05 * i}}
                        for i in range(inserts)]})
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": rows}, f)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def wait_readied(e, hosts):
    """Waits (up to 10 s) until `hosts` plugin hosts for offline work run beside the engine's live ones,
    then a second more for the plugin's code to start in each (a user's pause after loading)."""
    import test_plugins as tp
    deadline = time.monotonic() + 10
    while len(tp.host_pids(e, "offline")) < hosts and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(1)


def render_times(engine_class, env, session, out, renders, readied=0, pause=False):
    """The wall time of each of `renders` successive renders of one engine, and the digest of each file;
    with `pause`, the first waits for `readied` readied hosts and a second more."""
    with engine_class(env=env) as e:
        e.result("session.load", {"path": session}, timeout=600)
        if pause:
            wait_readied(e, readied)
        times, digests = [], []
        for _ in range(renders):
            started = time.perf_counter()
            e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": SECONDS * RATE},
                     timeout=900)
            times.append(time.perf_counter() - started)
            digests.append(digest(out))
        return times, digests


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-rel")
    parser.add_argument("--plugin-build", default=None, help="where the test plugins are built (default: --build)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mix-threads", type=int, default=1)
    parser.add_argument("--cpus", default="pinned,all", help="pinned, all or both (comma-separated)")
    parser.add_argument("--sessions", default=",".join(str(i) for i in range(len(SESSIONS))),
                        help="indexes into the session list")
    args = parser.parse_args()
    configure_build(args.build, args.plugin_build)

    import test_plugins as tp
    from quenlar_client import Engine

    home = tempfile.mkdtemp(prefix="qnl-offline-sandbox-")
    every_cpu = os.sched_getaffinity(0)
    try:
        db = os.path.join(home, "plugins.json")
        gain = "plugin:" + tp.make_database(db, tp.install(home, [tp.GAIN]))[tp.GAIN]["identifier"]
        clip = os.path.join(home, "tone.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "32", "-e", "floating-point", clip,
                        "synth", str(SECONDS), "sine", "441", "sine", "882", "vol", "0.5"], check=True)
        out = os.path.join(home, "out.wav")
        for cpus in args.cpus.split(","):
            mask = {0, 1} if cpus == "pinned" else every_cpu
            os.sched_setaffinity(0, mask)  # the engine and its plugin hosts inherit it
            print("\n%s (CPUs %s), QUENLAR_MIX_THREADS=%d, medians of %d runs" %
                  ("2 pinned CPUs" if cpus == "pinned" else "all CPUs", ",".join(map(str, sorted(mask))),
                   args.mix_threads, args.runs), flush=True)
            print("| session | render | in process ms | sandboxed ms | ratio | sandboxed, none warm ms | "
                  "ratio | same bytes |")
            print("|---|---|---|---|---|---|---|---|")
            rows = ("first, at once after load", "first, hosts readied", "second")
            for index in (int(i) for i in args.sessions.split(",")):
                label, tracks, inserts = SESSIONS[index]
                session = os.path.join(home, "s%d.qnl" % index)
                write_session(session, clip, gain, tracks, inserts)
                times = {m[0]: [[] for _ in rows] for m in MODES}
                digests = set()
                for run in range(args.runs):
                    for mode, sandbox, warm in (MODES if run % 2 == 0 else MODES[::-1]):
                        env = {"HOME": home, "QUENLAR_PLUGIN_DB": db, "QUENLAR_PLUGIN_SANDBOX": sandbox,
                               "QUENLAR_PLUGIN_ASYNC_LOAD": "0", "QUENLAR_CACHE_DIR": os.path.join(home, "cache"),
                               "QUENLAR_MIX_THREADS": str(args.mix_threads)}
                        if warm is not None:
                            env["QUENLAR_PLUGIN_HOST_WARM"] = warm
                        got, written = render_times(Engine, env, session, out, RENDERS)
                        times[mode][0].append(got[0])
                        times[mode][2].append(got[1])
                        digests.update(written)
                        readied = tracks * inserts if sandbox == "1" and warm is None else 0
                        got, written = render_times(Engine, env, session, out, 1, readied, pause=True)
                        times[mode][1].append(got[0])
                        digests.update(written)
                for i, row in enumerate(rows):
                    med = {m: 1000 * statistics.median(v[i]) for m, v in times.items()}
                    ip = med["in process"]
                    print("| %s | %s | %.0f | %.0f | %.2fx | %.0f | %.2fx | %s |" %
                          (label, row, ip, med["sandboxed"], med["sandboxed"] / ip,
                           med["sandboxed, none warm"], med["sandboxed, none warm"] / ip,
                           "yes" if len(digests) == 1 else "NO"), flush=True)
        os.sched_setaffinity(0, every_cpu)
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
