#!/usr/bin/env python3
"""What keeping audio by its file (and a released file's decoded samples on
disk) costs and saves, through the protocol, for each engine given (typically
the build before a change and the one after), one after the other, each pinned
to the CPUs given:

- an undoable fader edit ("session.setTrackMixer" of one track's gain) on a
  session of FILES clips of FILES distinct tiny WAV files, and of FILES clips of
  one file: milliseconds per request; an edit should cost what it touches, not
  what the session names;
- one "session.applyBatch" of 100 "session.addClip" of unseen 10 s files (WAV,
  MP3 and Ogg Vorbis, decoded by the engine's checked child, and FLAC), each
  round of new copies, beside the peer: ffmpeg decoding ten of the same files
  to 32-bit float, one after the other (one process per file, as the engine
  asks one child per file), in milliseconds per file;
- "edit.undo" of removing a track of ten 3-minute MP3 clips, and of
  "session.reverseClip" on one such clip: the released audio comes back.

Reports medians with the 10th and 90th percentiles, and each engine's medians
over the first engine's. Each engine gets a cache folder of its own.

Usage, from the repository root after release builds:
    python3 bench/project/file_identity_bench.py ENGINE [ENGINE...] [--rounds 5] [--files 2000] [--cpus 2,3]
        [--only TEXT]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)

from audio_fixtures import audio_clip, write_project, write_wav  # noqa: E402
from bench_common import (RATE, SLOW, cpu_set, engines_parser, print_tables, start_engine, summary,  # noqa: E402
                          write_sine_wav)  # noqa: E402


def timed(engine, method, params=None):
    began = time.perf_counter()
    result = engine.result(method, params or {}, timeout=SLOW)
    return (time.perf_counter() - began) * 1000.0, result


def tiny_files(folder, count):
    """`count` distinct 64-frame mono WAV files."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for n in range(count):
        path = os.path.join(folder, "c%05d.wav" % n)
        write_wav(path, RATE, [[(n % 1000 + 1) / 2000.0] * 64], float32=False)
        paths.append(path)
    return paths


def fader_edits(engine, tmp, files, distinct, tag):
    """Milliseconds per undoable gain change (ten of them) on a session of `files` clips."""
    paths = tiny_files(os.path.join(tmp, "tiny"), files if distinct else 1)
    clips = [audio_clip("c%d" % n, paths[n % len(paths)], n * 64, 64) for n in range(files)]
    project = os.path.join(tmp, "edits-%s-%s.qnlp" % ("distinct" if distinct else "one", tag))
    write_project(project, [{"id": "t1", "name": "T", "clips": clips}, {"id": "t2", "name": "F", "clips": []}])
    engine.result("session.load", {"path": project}, timeout=SLOW)
    return [timed(engine, "session.setTrackMixer", {"trackId": "t2", "gain": 0.5 + (n % 2) * 0.25})[0]
            for n in range(10)]


def copies(source, folder, count, tag):
    """`count` unseen copies of source (new names, new files)."""
    os.makedirs(folder, exist_ok=True)
    out = []
    for n in range(count):
        path = os.path.join(folder, "%s-%03d%s" % (tag, n, os.path.splitext(source)[1]))
        shutil.copyfile(source, path)
        out.append(path)
    return out


# Files of each batch the peer decodes (a program start each): its time per file.
PEER_FILES = 10


def batch_import(engine, sources, kind, tag, peer=None, cpus=()):
    """Milliseconds of one batch of 100 imports of unseen copies of the `kind` source; with a
    list `peer`, ffmpeg's time per file for PEER_FILES of the same copies (pinned to `cpus`) is
    appended to it."""
    engine.result("session.clear")
    track = engine.result("session.addTrack", {"name": "I"})["trackId"]
    paths = copies(sources[kind], os.path.join(sources["dir"], "batch-%s" % kind), 100, tag)
    ops = [{"method": "session.addClip",
            "params": {"trackId": track, "filePath": p, "timelineStartSample": n * RATE * 10}}
           for n, p in enumerate(paths)]
    try:
        ms, _ = timed(engine, "session.applyBatch", {"ops": ops})
    except AssertionError as refused:  # a checker given up on a loaded machine: the round counts nothing
        print("refused, not counted:", refused, file=sys.stderr)
        ms = None
    engine.result("session.clear")
    if peer is not None:
        began = time.perf_counter()
        for p in paths[:PEER_FILES]:
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", p, "-f", "f32le", "-y", "/dev/null"],
                           check=True, preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        peer.append((time.perf_counter() - began) * 1000.0 / PEER_FILES)
    for p in paths:
        os.remove(p)
    return [ms] if ms is not None else []


class ReleasedUndo:
    """A track of ten 3-minute MP3 clips in one engine; each round times the
    undo of removing the track and the undo of reversing its first clip."""

    def __init__(self, engine, sources, tag):
        self.engine = engine
        engine.result("session.clear")
        self.track = engine.result("session.addTrack", {"name": "M"})["trackId"]
        paths = copies(sources["long"], os.path.join(sources["dir"], "long"), 10, tag)
        self.clips = [engine.result("session.addClip", {"trackId": self.track, "filePath": p,
                                                        "timelineStartSample": n * RATE * 200},
                                    timeout=SLOW)["clipId"] for n, p in enumerate(paths)]
        self.out = os.path.join(sources["dir"], "reversed")
        os.makedirs(self.out, exist_ok=True)

    def removed(self):
        self.engine.result("session.removeTrack", {"trackId": self.track}, timeout=SLOW)
        return [timed(self.engine, "edit.undo")[0]]

    def reversed(self):
        self.engine.result("session.reverseClip", {"clipId": self.clips[0], "outDir": self.out}, timeout=SLOW)
        return [timed(self.engine, "edit.undo")[0]]


def make_sources(tmp):
    base = os.path.join(tmp, "ten.wav")
    write_sine_wav(base, 10)
    mp3 = os.path.join(tmp, "ten.mp3")
    subprocess.run(["lame", "--quiet", base, mp3], check=True)
    ogg = os.path.join(tmp, "ten.ogg")
    flac = os.path.join(tmp, "ten.flac")
    for out in (ogg, flac):
        subprocess.run(["sox", base, out], check=True)
    long_wav = os.path.join(tmp, "long.wav")
    write_sine_wav(long_wav, 180, period_frames=441)
    long_mp3 = os.path.join(tmp, "long.mp3")
    subprocess.run(["lame", "--quiet", long_wav, long_mp3], check=True)
    os.remove(long_wav)
    return {"dir": tmp, "wav": base, "mp3": mp3, "ogg": ogg, "flac": flac, "long": long_mp3}


def main():
    parser = engines_parser(__doc__, 5)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--only", default="", help="run only the measures whose name holds one of these "
                        "comma-separated texts")
    args = parser.parse_args()
    cpus = cpu_set(args.cpus)
    with tempfile.TemporaryDirectory(prefix="qnl-identity-bench-") as tmp:
        sources = make_sources(tmp)
        # Every engine runs from the start, each with a cache folder of its own;
        # each round measures them one after the other, so that they share the
        # machine's load minute by minute.
        engines = [start_engine(binary, cpus, env={"QUENLAR_CACHE_DIR": os.path.join(tmp, "cache-%d" % k)})
                   for k, binary in enumerate(args.engines)]
        values = [{} for _ in engines]
        try:
            peers = {}

            def batch(kind):
                def measure(e, k, r):
                    # The peer decodes the files of the first engine's batch once per round.
                    peer = peers.setdefault(kind, []) if k == 0 else None
                    return batch_import(e, sources, kind, "%d-%d" % (k, r), peer, cpus)
                return measure

            measures = [
                ("fader edit, %d clip files (ms)" % args.files,
                 lambda e, k, r: fader_edits(e, tmp, args.files, True, "%d-%d" % (k, r))),
                ("fader edit, %d clips of one file (ms)" % args.files,
                 lambda e, k, r: fader_edits(e, tmp, args.files, False, "%d-%d" % (k, r))),
            ] + [("batch of 100 unseen 10 s %s imports (ms)" % label, batch(kind))
                 for kind, label in (("wav", "WAV"), ("mp3", "MP3"), ("ogg", "Ogg Vorbis"), ("flac", "FLAC"))]
            wanted = lambda name: any(text in name for text in args.only.split(","))
            for name, measure in [m for m in measures if wanted(m[0])]:
                for r in range(args.rounds):
                    for k, engine in enumerate(engines):
                        values[k].setdefault(name, []).extend(measure(engine, k, r))
            undo = [ReleasedUndo(engine, sources, "e%d" % k) for k, engine in enumerate(engines)] \
                if wanted("undo of") else []
            for r in range(args.rounds if undo else 0):
                for k, u in enumerate(undo):
                    values[k].setdefault("undo of removing a track of ten 3-min MP3 clips (ms)", []).extend(
                        u.removed())
                    values[k].setdefault("undo of a reverse of a 3-min MP3 clip (ms)", []).extend(u.reversed())
        finally:
            for engine in engines:
                engine.close()
    print_tables(list(zip(args.engines, values)))
    if peers:
        print("\n| peer: ffmpeg decoding files of the batch, one after the other | median | p10 | p90 |")
        print("|---|---|---|---|")
    for kind, times in peers.items():
        print("| %s (ms per file) | %.2f | %.2f | %.2f |" % ((kind,) + summary(times)))


if __name__ == "__main__":
    main()
