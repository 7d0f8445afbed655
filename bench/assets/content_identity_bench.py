#!/usr/bin/env python3
"""What telling a file's content from its status costs on the routine paths,
through the protocol, for each engine given (typically the build before a
change and the one after), one after the other, each pinned to the CPUs given.
A file whose decoded asset stays in memory is hashed once, from the page
cache the decode filled (a compressed file decoded in the checked child is
hashed too); an asset cache file records its source's status and hash and is
checked against the source before it is mapped.

- import of an unseen 10 s WAV (a new copy each round): "session.addClip";
- import of an unseen 6 min WAV (127 MB of samples, above the streaming size:
  decoded, hashed, written to its asset cache file);
- import of an unseen 60 s FLAC and of an unseen 60 s Ogg Vorbis (decoded by
  the checked child);
- import of an unseen 10 s WAV with 1000 other sources' cache files in the
  cache folder (the load looks for cache files of the source it supersedes);
- "session.load" in a new engine of a project naming the 6 min WAV and the
  Ogg whose asset cache files an earlier engine made (mapped, nothing
  decoded), and the same after a chmod of both (each hashed once);
- "edit.undo" of removing the 6 min WAV's and the Ogg's clips, their audio
  let go (mapped again from their cache files);
- "edit.undo" of removing a clip of a 10 s WAV whose audio was let go (read
  again from the unchanged file);
- "edit.undo" of the same after a chmod of the file (hashed again: the
  status changed; an engine that took a metadata change for a new content
  answers with a missing clip instead).

Reports medians with the 10th and 90th percentiles in milliseconds, and each
engine's medians over the first engine's. Each engine gets a cache folder of
its own.

Usage, from the repository root after release builds:
    python3 bench/assets/content_identity_bench.py ENGINE [ENGINE...] [--rounds 7] [--cpus 2,3]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "project"))

from bench_common import SLOW, cpu_set, engines_parser, print_tables, start_engine, write_sine_wav  # noqa: E402


def timed(engine, method, params=None):
    began = time.perf_counter()
    result = engine.result(method, params or {}, timeout=SLOW)
    return (time.perf_counter() - began) * 1000.0, result


def fresh_copy(src, folder, tag):
    path = os.path.join(folder, "%s-%s" % (tag, os.path.basename(src)))
    shutil.copyfile(src, path)
    return path


def add_clip(engine, path):
    track = engine.result("session.addTrack", {"name": "T"})["trackId"]
    return timed(engine, "session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0})


def one_round(binary, cpus, material, work, n):
    out = {}
    cache = os.path.join(work, "cache")
    env = {"QUENLAR_CACHE_DIR": cache}
    e = start_engine(binary, cpus, env)
    try:
        for label, key in (("import 10 s WAV", "small"), ("import 6 min WAV", "large"), ("import 60 s FLAC", "flac"),
                           ("import 60 s Ogg", "ogg")):
            out[label], _ = add_clip(e, fresh_copy(material[key], work, "r%d" % n))
            e.result("session.clear")
        os.makedirs(cache, exist_ok=True)
        for i in range(1000):
            with open(os.path.join(cache, "%016x-%016x.qnac" % (i, n)), "wb") as f:
                f.write(b"\0" * 96)
        out["import 10 s WAV beside 1000 cache files"], _ = add_clip(e, fresh_copy(material["small"], work, "m%d" % n))
        e.result("session.clear")
        large = fresh_copy(material["large"], work, "load%d" % n)
        ogg = fresh_copy(material["ogg"], work, "load%d" % n)
        for label, path in (("6 min WAV", large), ("60 s Ogg", ogg)):
            _, added = add_clip(e, path)
            e.result("session.removeClip", {"clipId": added["clipId"]})
            out["undo of a removal, " + label], undone = timed(e, "edit.undo")
            if undone.get("warnings"):
                out["undo of a removal, %s (clip missing)" % label] = out.pop("undo of a removal, " + label)
        project = os.path.join(work, "p%d.qnlp" % n)
        e.result("session.save", {"path": project})
        for label, change in (("undo of a removal", None), ("undo of a removal after chmod", "chmod")):
            e.result("session.clear")
            small = fresh_copy(material["small"], work, "u%d-%s" % (n, change))
            _, added = add_clip(e, small)
            e.result("session.removeClip", {"clipId": added["clipId"]})
            time.sleep(0.05)
            if change:
                os.chmod(small, 0o600)
            out[label], undone = timed(e, "edit.undo")
            if undone.get("warnings"):
                out[label + " (clip missing)"] = out.pop(label)
    finally:
        e.close()
    for label in ("load in a new engine, 6 min WAV and Ogg cached",
                  "load in a new engine, 6 min WAV and Ogg cached, after a chmod"):
        if "chmod" in label:
            time.sleep(0.05)
            os.chmod(large, 0o600)
            os.chmod(ogg, 0o600)
        fresh = start_engine(binary, cpus, env)
        try:
            out[label], _ = timed(fresh, "session.load", {"path": project})
        finally:
            fresh.close()
    return out


def main():
    parser = engines_parser(__doc__, rounds=7)
    args = parser.parse_args()
    cpus = cpu_set(args.cpus)
    root = tempfile.mkdtemp(prefix="qnl-content-bench-")
    try:
        material = {"small": os.path.join(root, "small.wav"), "large": os.path.join(root, "large.wav"),
                    "flac": os.path.join(root, "m.flac"), "ogg": os.path.join(root, "m.ogg")}
        write_sine_wav(material["small"], 10, 100)
        write_sine_wav(material["large"], 360, 101)
        write_sine_wav(os.path.join(root, "m.wav"), 60, 97)
        subprocess.run(["sox", os.path.join(root, "m.wav"), material["flac"]], check=True)
        subprocess.run(["sox", os.path.join(root, "m.wav"), material["ogg"]], check=True)
        results = [(b, {}) for b in args.engines]
        for n in range(args.rounds):
            for binary, values in results:   # engines take turns
                work = tempfile.mkdtemp(dir=root)
                for key, value in one_round(binary, cpus, material, work, n).items():
                    values.setdefault(key, []).append(value)
                shutil.rmtree(work, True)
        for binary, values in results:
            for key in list(values):
                if any(key not in v for _, v in results):
                    print("%s: %s in %d rounds" % (binary, key, len(values[key])))
        common = [k for k in results[0][1] if all(k in v for _, v in results)]
        print_tables([(b, {k: v[k] for k in common}) for b, v in results])
    finally:
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
