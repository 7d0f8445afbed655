#!/usr/bin/env python3
"""Overruns of the real engine on a real JACK device with the test gain effect
as a track insert, run in process and sandboxed (in the plugin host), per block
size.

For each block size the script starts its own `jackd -d dummy -r 48000 -p <size>`
(by process id, stopped the same way), and for each mode an engine whose session
holds one instrument track playing a held note through the gain insert. It
starts the device, plays for the given seconds and reads "audio.getState": the
engine counts an overrun ("xruns") for each device callback that took longer
than its block, and the callbacks it ran. The modes take turns per round.

  python3 bench/sandbox/jack_overruns.py --build build-release --seconds 30 --rounds 2

The build needs quenlar-engine, quenlar-plugin-host, make_test_plugin_db and the
test plugins. Under root (or with a real-time limit) --realtime runs the server
and its clients with real-time scheduling, as an audio device would.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

RATE = 48000
MODES = (("in process", "0"), ("sandboxed", "1"))


def configure_build(build):
    """Points the client helpers at the programs of the given build folder."""
    build = os.path.abspath(build)
    os.environ["QUENLAR_ENGINE"] = os.path.join(build, "engine", "quenlar-engine")
    os.environ["QUENLAR_PLUGIN_HOST"] = os.path.join(build, "engine", "quenlar-plugin-host")
    os.environ["QUENLAR_TEST_PLUGIN_DIR"] = os.path.join(build, "test_plugins")
    os.environ["QUENLAR_MAKE_TEST_PLUGIN_DB"] = os.path.join(build, "tests", "plugins", "make_test_plugin_db")


def insert_loaded(state, track, insert):
    """Whether the track's insert has loaded (a failed load raises)."""
    for t in state["tracks"]:
        for i in t["inserts"] if t["id"] == track else []:
            if i["id"] == insert:
                if i.get("missing"):
                    raise RuntimeError("the gain insert failed to load: %s" % i.get("loadError"))
                return not i["loading"]
    raise KeyError(insert)


def play_once(engine_class, server, home, db, gain_type, sandbox, seconds, mix_threads):
    """(overruns, callbacks) of one engine playing for `seconds`."""
    env = server.engine_env(HOME=home, QUENLAR_PLUGIN_DB=db, QUENLAR_PLUGIN_SANDBOX=sandbox,
                            QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_CACHE_DIR=os.path.join(home, "cache"),
                            QUENLAR_MIX_THREADS=str(mix_threads))
    e = engine_class(env=env)
    try:
        length = int((seconds + 10) * RATE)
        track = e.result("session.addTrack", {"instrument": "synth", "midiClip": {
            "timelineStartSample": 0, "lengthSamples": length,
            "notes": [{"startSample": 0, "lengthSamples": length - 1, "pitch": 57, "velocity": 100}]}})["trackId"]
        insert = e.result("session.addInsert", {"ownerId": track, "type": gain_type})["insertId"]
        deadline = time.monotonic() + 60
        while not insert_loaded(e.result("session.getState"), track, insert):
            if time.monotonic() > deadline:
                raise RuntimeError("the gain insert did not load: %s" % "".join(e.stderr_lines()[-5:]))
            time.sleep(0.1)
        started = e.result("audio.start")
        if started.get("bufferSize") != server.period or started.get("sampleRate") != float(RATE):
            raise RuntimeError("unexpected device: %s" % started)
        time.sleep(1.0)  # the device and the plugin host settle; not counted
        before = e.result("audio.getState")
        e.result("transport.play")
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            # Reading a response also reads the meter events queued meanwhile.
            time.sleep(min(0.5, max(0.0, end - time.monotonic())))
            e.result("engine.ping", {"nonce": "x"})
            e.events = []
        after = e.result("audio.getState")
        e.result("audio.stop")
        return after["xruns"] - before["xruns"], after["callbacks"] - before["callbacks"]
    finally:
        e.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-release")
    parser.add_argument("--sizes", default="64,128,512")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--mix-threads", type=int, default=2)
    parser.add_argument("--realtime", action="store_true")
    args = parser.parse_args()
    configure_build(args.build)

    import test_plugins as tp
    from jack_server import JackServer
    from quenlar_client import Engine

    home = tempfile.mkdtemp(prefix="qnl-jack-overruns-")
    try:
        db = os.path.join(home, "plugins.json")
        gain = "plugin:" + tp.make_database(db, tp.install(home, [tp.GAIN]))[tp.GAIN]["identifier"]
        totals = {}
        for size in (int(s) for s in args.sizes.split(",")):
            server = JackServer(outputs=2, rate=RATE, period=size, realtime=args.realtime)
            server.period = size
            try:
                for round_index in range(args.rounds):
                    order = MODES if round_index % 2 == 0 else MODES[::-1]
                    for label, sandbox in order:
                        xruns, callbacks = play_once(Engine, server, home, db, gain, sandbox, args.seconds,
                                                             args.mix_threads)
                        entry = totals.setdefault((size, label), [0, 0])
                        entry[0] += xruns
                        entry[1] += callbacks
                        print("size %4d  %-10s  round %d: %d overruns in %d callbacks" %
                              (size, label, round_index + 1, xruns, callbacks), flush=True)
            finally:
                server.stop()
        print()
        print("%6s  %-10s  %9s  %9s  %8s" % ("block", "insert", "overruns", "callbacks", "per 10k"))
        for (size, label), (xruns, callbacks) in sorted(totals.items()):
            print("%6d  %-10s  %9d  %9d  %8.2f" % (size, label, xruns, callbacks,
                                                   1e4 * xruns / callbacks if callbacks else 0.0))
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
