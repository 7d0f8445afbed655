#!/usr/bin/env python3
"""MP3 export of one stereo track of 60 s (44.1 kHz) by the engine ("render.export" with format "mp3")
beside lame alone encoding the 16-bit dithered WAV export of the same session at the same bitrate,
and that WAV export alone. The runs take turns; one run, medians, ratios.

Usage: bench/offline/mp3_export_bench.py [--build build] [--runs 5]
Needs a release build (RelWithDebInfo), sox and lame (Debian packages)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

SECONDS = 60
RATE = 44100


def seconds_of(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    os.environ["QUENLAR_ENGINE"] = os.path.abspath(os.path.join(args.build, "engine", "quenlar-engine"))
    from quenlar_client import Engine

    work = tempfile.mkdtemp(prefix="qnl-mp3-bench-")
    try:
        source = os.path.join(work, "source.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "32", "-e", "floating-point", source,
                        "synth", str(SECONDS), "sine", "220", "pinknoise", "vol", "0.3"], check=True)
        wav = os.path.join(work, "mix16.wav")
        times = {"engine mp3": [], "wav export": [], "lame": []}
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(work, "cache")}) as e:
            e.result("session.setSampleRate", {"rate": RATE})
            track = e.result("session.addTrack", {"name": "a"})["trackId"]
            e.result("session.addClip", {"trackId": track, "filePath": source, "timelineStartSample": 0})
            mp3 = {"outPath": os.path.join(work, "mix.mp3"), "format": "mp3"}
            kbps = e.result("render.export", mp3, timeout=600)["bitrateKbps"]  # warms the asset cache
            export_wav = {"outPath": wav, "format": "wav", "bitDepth": 16, "dither": True}
            e.result("render.export", export_wav, timeout=600)
            peer = ["lame", "--silent", "-b", str(kbps), wav, os.path.join(work, "lame.mp3")]
            for _ in range(args.runs):
                times["engine mp3"].append(seconds_of(lambda: e.result("render.export", mp3, timeout=600)))
                times["wav export"].append(seconds_of(lambda: e.result("render.export", export_wav, timeout=600)))
                times["lame"].append(seconds_of(lambda: subprocess.run(peer, check=True)))
        medians = {k: statistics.median(v) for k, v in times.items()}
        print("%d s stereo at %d Hz, %d kbit/s, median of %d runs" % (SECONDS, RATE, kbps, args.runs))
        for name in ("engine mp3", "wav export", "lame"):
            print("  %-11s %8.3f s  %5.2fx lame" % (name, medians[name], medians[name] / medians["lame"]))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
