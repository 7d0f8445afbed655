#!/usr/bin/env python3
"""Resident memory after long runs of the edits that write audio, for each
engine given (typically the build before a change and the one after), each in
a fresh engine per run, pinned to the CPUs given, the engines alternating:

- 300 edits of each kind on one 60 s stereo clip (44.1 kHz, 16-bit WAV; 21 MB
  decoded): "session.reverseClip", "session.consolidateRange" of the whole
  clip, "session.setClipStretch" in warp and in repitch mode (300 different
  factors from 0.5 to 2, so no two share a rendering), "session.freezeTrack"
  (each followed by "session.unfreezeTrack", untimed), and an import
  ("session.addClip") then "session.removeClip" cycling over 40 different 60 s
  files;
- the same import-then-remove after its first 40 cycles (every file once).

Memory is VmRSS from /proc after the last edit. Every edit stays in the undo
history (the last 100 of them). Files the edits write are deleted as the run
goes (none is read again: nothing is undone). An engine whose memory passes
--cap-mb is stopped there, so a build that keeps every edit's audio does not
take the machine down: its row then reads "stopped at N edits" with the
memory it had reached.

Reports medians with the 10th and 90th percentiles over the rounds, and the
median milliseconds of one edit.

Usage, from the repository root after release builds:
    python3 bench/project/audio_memory.py ENGINE [ENGINE...] [--rounds 5] [--edits 300] [--cpus 6,7]
"""

import glob
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

sys.path.insert(0, HERE)

from bench_common import RATE, SLOW, cpu_set, engines_parser, rss_mb, start_engine, write_sine_wav  # noqa: E402

SECONDS = 60
FILES = 40


class Run:
    """One engine with one track and the 60 s clip."""

    def __init__(self, binary, cpus, cache, wav, out):
        self.engine = start_engine(binary, cpus, {"QUENLAR_CACHE_DIR": cache})
        self.out = out
        self.track = self.engine.result("session.addTrack", {"name": "t"})["trackId"]
        self.clip = self.add(wav)

    def add(self, path):
        return self.engine.result("session.addClip", {"trackId": self.track, "filePath": path,
                                                      "timelineStartSample": 0}, timeout=SLOW)["clipId"]

    def tidy(self):
        """Deletes the files edits wrote but the newest two."""
        made = sorted(glob.glob(os.path.join(self.out, "*.wav")), key=os.path.getmtime)
        for path in made[:-2]:
            os.remove(path)

    def close(self):
        self.engine.close(timeout=SLOW)


def edit_once(run, kind, i, files):
    e = run.engine
    if kind == "reverse":
        e.result("session.reverseClip", {"clipId": run.clip, "outDir": run.out}, timeout=SLOW)
    elif kind == "consolidate":
        run.clip = e.result("session.consolidateRange", {"trackId": run.track, "startSample": 0,
                                                         "endSample": SECONDS * RATE, "outDir": run.out},
                            timeout=SLOW)["clipId"]
    elif kind in ("warp", "repitch"):
        e.result("session.setClipStretch", {"clipId": run.clip, "stretch": 0.5 + 1.5 * i / 300.0,
                                             "mode": kind}, timeout=SLOW)
    elif kind == "freeze":
        e.result("session.freezeTrack", {"trackId": run.track, "outDir": run.out}, timeout=SLOW)
    elif kind == "import":
        clip = run.add(files[i % len(files)])
        e.result("session.removeClip", {"clipId": clip}, timeout=SLOW)


def after_edit(run, kind):
    if kind == "freeze":
        run.engine.result("session.unfreezeTrack", {"trackId": run.track}, timeout=SLOW)
    if kind in ("reverse", "consolidate", "freeze"):
        run.tidy()


def one_run(binary, cpus, cache, wav, files, kind, edits, cap, tmp):
    """{measure: value} of one fresh engine doing `edits` edits of `kind`."""
    out = tempfile.mkdtemp(dir=tmp)
    run = Run(binary, cpus, cache, wav, out)
    result = {}
    times = []
    try:
        for i in range(edits):
            begin = time.perf_counter()
            edit_once(run, kind, i, files)
            times.append((time.perf_counter() - begin) * 1e3)
            after_edit(run, kind)
            if kind == "import" and i + 1 == len(files):
                result["RSS after %d imports removed again MB" % len(files)] = rss_mb(run.engine)
            rss = rss_mb(run.engine)
            if rss > cap:
                result["stopped at edit"] = i + 1
                break
        result["RSS after %d %s edits MB" % (edits, kind)] = rss_mb(run.engine)
        result["%s edit ms" % kind] = statistics.median(times)
    finally:
        run.close()
        shutil.rmtree(out, True)
    return result


def main():
    parser = engines_parser(__doc__, 5)
    parser.add_argument("--edits", type=int, default=300)
    parser.add_argument("--cap-mb", type=float, default=3000.0)
    parser.add_argument("--kinds", default="reverse,consolidate,warp,repitch,freeze,import")
    args = parser.parse_args()
    cpus = cpu_set(args.cpus)
    kinds = args.kinds.split(",")

    with tempfile.TemporaryDirectory() as tmp:
        cache = os.path.join(tmp, "cache")
        wav = os.path.join(tmp, "clip.wav")
        write_sine_wav(wav, SECONDS)
        files = []
        for k in range(FILES):
            files.append(os.path.join(tmp, "file-%02d.wav" % k))
            write_sine_wav(files[-1], SECONDS, 101 + k)
        results = {binary: {} for binary in args.engines}
        for r in range(args.rounds):
            for kind in kinds:
                order = args.engines if r % 2 == 0 else list(reversed(args.engines))
                for binary in order:
                    got = one_run(binary, cpus, cache, wav, files, kind, args.edits, args.cap_mb, tmp)
                    stopped = got.pop("stopped at edit", None)
                    for key, value in got.items():
                        if stopped is not None and key.startswith("RSS after %d" % args.edits):
                            key = key.replace("%d %s edits" % (args.edits, kind),
                                              "%d %s edits (stopped at the cap)" % (args.edits, kind))
                            results[binary].setdefault("%s: edits done before the cap" % kind, []).append(stopped)
                        results[binary].setdefault(key, []).append(value)
                    print("round %d %s %s: %s%s" % (r + 1, kind, binary, got,
                                                   "" if stopped is None else " (stopped at edit %d)" % stopped),
                          file=sys.stderr, flush=True)

    keys = []
    for binary in args.engines:
        keys += [k for k in results[binary] if k not in keys]
    print("%d rounds, %d edits of each kind on a %d s stereo clip, cap %.0f MB" %
          (args.rounds, args.edits, SECONDS, args.cap_mb))
    for key in keys:
        print("\n| %s | median | p10 | p90 | runs |" % key)
        print("|---|---|---|---|---|")
        for binary in args.engines:
            values = sorted(results[binary].get(key, []))
            if not values:
                print("| %s | - | - | - | 0 |" % binary)
                continue
            pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
            print("| %s | %.1f | %.1f | %.1f | %d |" % (binary, statistics.median(values), pick(0.1), pick(0.9),
                                                        len(values)))


if __name__ == "__main__":
    main()
