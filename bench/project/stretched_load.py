#!/usr/bin/env python3
""""session.load" of projects with stretched clips, each load in a fresh engine
(renderings and decoded files are never shared between rounds):

- stretched: one 20 s stereo file and 250 clips of it end to end on one
  track, each with a factor of its own from 0.25 to 4 (about 3.7 GB of
  renderings, were every clip made; a file of about 60 KB);
- ordinary: 8 tracks of 10 clips, each track's clips cut from a 20 s stereo
  file of its own, and 4 clips stretched (1.5, 0.75, 2 and 1.25, two of them
  warped).

Each round loads both projects into every engine given, in alternating order,
timed from writing the request to reading the whole response frame; the
engine's peak resident memory (VmHWM) after the load, the clips marked missing
and the warnings are reported with the medians, 10th and 90th percentiles.

Usage, from the repository root after a release build:
    python3 bench/project/stretched_load.py ENGINE [ENGINE...] [--rounds 5] [--cpus 2,3] [--only ordinary]
"""

import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)

from bench_common import RATE, cpu_set, engines_parser, start_engine, summary, write_sine_wav  # noqa: E402
from quenlar_client import request_payload  # noqa: E402

SECONDS = 20
FRAMES = SECONDS * RATE


def clip(cid, path, start, length, offset=0, **extra):
    return dict({"id": cid, "kind": "audio", "filePath": path, "timelineStartSample": start,
                 "sourceOffsetSamples": offset, "lengthSamples": length}, **extra)


def stretched(cid, path, start, factor, mode="repitch"):
    return clip(cid, path, start, int(round(factor * FRAMES)), stretch=factor, stretchMode=mode,
                origOffsetSamples=0, origLengthSamples=FRAMES)


def write_project(path, tracks):
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, f)


def write_projects(tmp):
    """{name: project path}."""
    projects = {}
    take = os.path.join(tmp, "take.wav")
    write_sine_wav(take, SECONDS)
    clips, start = [], 0
    for n in range(250):
        c = stretched("c%d" % n, take, start, 0.25 + 3.75 * n / 249)
        clips.append(c)
        start += c["lengthSamples"]
    projects["stretched"] = os.path.join(tmp, "stretched.qnl")
    write_project(projects["stretched"], [{"id": "t", "clips": clips}])

    tracks = []
    factors = {0: (1.5, "repitch"), 2: (0.75, "warp"), 4: (2.0, "repitch"), 6: (1.25, "warp")}
    for t in range(8):
        wav = os.path.join(tmp, "track%d.wav" % t)
        write_sine_wav(wav, SECONDS, period_frames=90 + t)
        part = FRAMES // 10
        clips = [clip("t%dc%d" % (t, c), wav, c * part, part, offset=c * part) for c in range(10)]
        if t in factors:
            factor, mode = factors[t]
            clips = [stretched("t%ds" % t, wav, 0, factor, mode)]
            clips += [clip("t%dc%d" % (t, c), wav, 2 * FRAMES + c * part, part, offset=c * part)
                      for c in range(1, 10)]
        tracks.append({"id": "t%d" % t, "clips": clips})
    projects["ordinary"] = os.path.join(tmp, "ordinary.qnl")
    write_project(projects["ordinary"], tracks)
    return projects


def vm_hwm_mb(engine):
    with open("/proc/%d/status" % engine.proc.pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024.0


def load_once(binary, project, cpus, env):
    """(seconds, VmHWM in MB, clips missing, warnings) of one load in a fresh engine."""
    with start_engine(binary, cpus, env) as engine:
        payload = request_payload(engine.new_id(), "session.load", {"path": project})
        begin = time.perf_counter()
        engine.send_payload(payload)
        raw = engine.read_raw(timeout=900)
        elapsed = time.perf_counter() - begin
        answer = json.loads(raw)
        if not answer.get("ok"):
            raise RuntimeError("session.load failed: %s" % raw[:300])
        result = answer["result"]
        missing = sum(c["missingAsset"] for t in result["tracks"] for c in t["clips"])
        return elapsed, vm_hwm_mb(engine), missing, len(result["warnings"])


def main():
    parser = engines_parser(__doc__, 5)
    parser.add_argument("--only", choices=["stretched", "ordinary"], help="time one of the projects")
    args = parser.parse_args()
    cpus = cpu_set(args.cpus)
    with tempfile.TemporaryDirectory(prefix="qnl-stretched-load-bench-") as tmp:
        projects = write_projects(tmp)
        if args.only:
            projects = {args.only: projects[args.only]}
        env = {"QUENLAR_CACHE_DIR": os.path.join(tmp, "cache")}
        samples = {(e, p): [] for e in args.engines for p in projects}
        for r in range(args.rounds):
            order = args.engines if r % 2 == 0 else list(reversed(args.engines))
            for binary in order:
                for name, project in projects.items():
                    samples[(binary, name)].append(load_once(binary, project, cpus, env))
        for name in projects:
            print(name)
            for binary in args.engines:
                runs = samples[(binary, name)]
                median, p10, p90 = summary([s[0] for s in runs])
                print("  %-60s load %8.1f ms (p10 %.1f, p90 %.1f)  VmHWM %6.0f MB  missing %d  warnings %d" % (
                    binary, median * 1e3, p10 * 1e3, p90 * 1e3, statistics.median(s[1] for s in runs),
                    runs[-1][2], runs[-1][3]))


if __name__ == "__main__":
    main()
