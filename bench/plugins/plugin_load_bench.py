#!/usr/bin/env python3
"""What loading and editing plugins costs, for engine builds taking turns, in
process and sandboxed:

  load ...      "session.load" of a project: 16 tracks with two JUCE test
                gains each, 8 tracks each playing the JUCE test synth (to which
                JUCE's VST3 wrapper adds 2,080 parameters), 8 tracks each with
                one of the zam-plugins in /usr/lib/vst3
  addInsert     "session.addInsert" of a test gain on an empty track: the first
                of its class in the engine, then others
  undo/redo     "edit.undo" and "edit.redo" of a test gain's parameter change,
                then of the removal of that insert; "edit.undo" of the first
                change of an insert just added
  getState      "session.getState" just after an undo of a parameter change

Each round starts a fresh engine per build and mode (so every load starts its
plugin hosts and reads its plugins' classes anew) with background loading off
(an answer comes once its plugins are loaded and prepared), and times each
request from writing it to reading its answer (the edits after the first
insert --repeats times a round), and the CPU time the engine and
its plugin hosts spent meanwhile (which a busy machine disturbs less). Prints
the medians of the rounds per case and build, and each build's ratio to the
first.

    python3 bench/plugins/plugin_load_bench.py BUILD [BUILD...] [--rounds 5] [--repeats 8] [--no-warm] [--plugins BUILD]

A BUILD is a build directory holding engine/quenlar-engine and
engine/quenlar-plugin-host; the test plugins and their database tool come from
the first one (or --plugins BUILD)."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from audio_fixtures import write_project  # noqa: E402
from quenlar_client import Engine, child_pids  # noqa: E402

GAIN, SYNTH = "QuenlarTestGain", "QuenlarTestSynth"
ZAMS = ["ZamComp", "ZamEQ2", "ZamCompX2", "ZamGate", "ZamTube", "ZamAutoSat", "ZamDelay", "ZamDynamicEQ"]
ZAM_DIR = "/usr/lib/vst3"
MODES = [("in process", "0"), ("sandboxed", "1")]


def projects(home, plugins):
    def kind(name):
        return "plugin:" + plugins[name]["identifier"]

    made = {}
    path = os.path.join(home, "gains.qnl")
    write_project(path, [{"id": "t%d" % t, "inserts": [{"id": "g%d_%d" % (t, i), "type": kind(GAIN)}
                                                       for i in range(2)]} for t in range(16)])
    made["load 16 tracks x 2 test gains"] = path
    path = os.path.join(home, "synths.qnl")
    write_project(path, [{"id": "t%d" % t, "instrument": kind(SYNTH)} for t in range(8)])
    made["load 8 test synths"] = path
    path = os.path.join(home, "zams.qnl")
    write_project(path, [{"id": "t%d" % t, "inserts": [{"id": "z%d" % t, "type": kind(name)}]}
                         for t, name in enumerate(ZAMS)])
    made["load 8 zam-plugins"] = path
    path = os.path.join(home, "empty.qnl")
    write_project(path, [{"id": "t0"}])
    made["empty"] = path
    return made


def engine(build, env):
    os.environ["QUENLAR_ENGINE"] = os.path.join(build, "engine", "quenlar-engine")
    return Engine(env=env)


def cpu_ms(pid):
    """CPU time of the process and every process below it, in ms: each
    running thread's to the nanosecond (an edit takes well under the clock
    tick the process totals count in), those ended and waited for in ticks."""
    total = 0.0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    total += int(f.read().split()[0]) / 1e6
            except OSError:
                pass  # a thread that ended meanwhile
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += sum(int(x) for x in fields[13:15]) * 1000.0 / os.sysconf("SC_CLK_TCK")
        return total + sum(cpu_ms(child) for child in child_pids(pid))
    except OSError:
        return total


def timed(e, method, params):
    """Wall and CPU ms of a request, and its result."""
    cpu = cpu_ms(e.proc.pid)
    begin = time.perf_counter()
    reply = e.request(method, params, timeout=300)
    took = (time.perf_counter() - begin) * 1000
    assert reply.get("ok"), (method, reply)
    return (took, cpu_ms(e.proc.pid) - cpu), reply["result"]


def load_round(build, env, path):
    with engine(build, env) as e:
        took, result = timed(e, "session.load", {"path": path})
        tracks = result["tracks"]
        assert not any(i["missing"] for t in tracks for i in t["inserts"]), "a plugin did not load"
        assert not any(t.get("instrumentMissing") for t in tracks), "an instrument did not load"
    return {"": [took]}


def edit_round(build, env, empty, gain, repeats):
    """The addInsert, undo and redo timings of one engine: each edit after
    the first addInsert `repeats` times."""
    out = {}

    def note(case, took):
        out.setdefault(case, []).append(took)

    with engine(build, env) as e:
        timed(e, "session.load", {"path": empty})
        took, result = timed(e, "session.addInsert", {"ownerId": "t0", "type": gain})
        note("addInsert (first of its class)", took)
        first = result["insertId"]
        for _ in range(repeats):
            took, result = timed(e, "session.addInsert", {"ownerId": "t0", "type": gain})
            note("addInsert (another)", took)
            timed(e, "session.setInsertParam", {"insertId": result["insertId"], "name": "Gain", "value": 0.25})
            note("undo of an added insert's first change", timed(e, "edit.undo", {})[0])
            timed(e, "session.setInsertParam", {"insertId": first, "name": "Gain", "value": 0.25})
            note("undo of a parameter change", timed(e, "edit.undo", {})[0])
            note("getState after an undo", timed(e, "session.getState", {})[0])
            note("redo of a parameter change", timed(e, "edit.redo", {})[0])
            timed(e, "session.removeInsert", {"insertId": first})
            note("undo of an insert removal", timed(e, "edit.undo", {})[0])
            note("redo of an insert removal", timed(e, "edit.redo", {})[0])
            timed(e, "edit.undo", {})
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=8)
    parser.add_argument("--no-warm", action="store_true",
                        help="no plugin hosts made ready for renders (their start-ups then count in no request)")
    parser.add_argument("--plugins")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    plugin_build = os.path.abspath(args.plugins or builds[0])
    os.environ["QUENLAR_TEST_PLUGIN_DIR"] = os.path.join(plugin_build, "test_plugins")
    os.environ["QUENLAR_MAKE_TEST_PLUGIN_DB"] = os.path.join(plugin_build, "tests", "plugins", "make_test_plugin_db")
    import test_plugins as tp
    home = tempfile.mkdtemp(prefix="qnl-plugin-load-")
    try:
        db = os.path.join(home, "plugins.json")
        bundles = tp.install(home, [GAIN, SYNTH]) + [os.path.join(ZAM_DIR, z + ".vst3") for z in ZAMS]
        plugins = tp.make_database(db, bundles)
        made = projects(home, plugins)
        empty = made.pop("empty")
        gain = "plugin:" + plugins[GAIN]["identifier"]
        times = {}  # (mode, case) -> build -> [ms]
        for mode, sandbox in MODES:
            env = {"HOME": home, "QUENLAR_PLUGIN_DB": db, "QUENLAR_PLUGIN_ASYNC_LOAD": "0",
                   "QUENLAR_PLUGIN_SANDBOX": sandbox, "QUENLAR_CACHE_DIR": os.path.join(home, "cache")}
            if args.no_warm:
                env["QUENLAR_PLUGIN_HOST_WARM"] = "0"
            for _ in range(args.rounds):
                for b in builds:
                    runs = [(label, load_round(b, env, path)) for label, path in made.items()]
                    runs.append(("", edit_round(b, env, empty, gain, args.repeats)))
                    for label, found in runs:
                        for case, ms in found.items():
                            times.setdefault((mode, label or case), {}).setdefault(b, []).extend(ms)
        names = [os.path.basename(os.path.dirname(b)) or b for b in builds]
        for which, title in enumerate(["wall", "CPU (engine and hosts)"]):
            print("\nmedian ms of %d rounds (edits after the first insert: %d a round), %s" % (
                args.rounds, args.repeats, title))
            print("%-46s" % "" + "".join("%14s" % n[-13:] for n in names))
            for (mode, case), by_build in times.items():
                medians = [statistics.median(t[which] for t in by_build[b]) for b in builds]
                ratios = " ".join("%.2fx" % (m / medians[0]) if medians[0] else "-" for m in medians[1:])
                print("%-46s" % ("%s, %s" % (case, mode)) + "".join("%14.1f" % m for m in medians) + "   " + ratios)
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
