#!/usr/bin/env python3
""""session.load" of a large project through the protocol beside the floor of
parsing the same file with nlohmann::json and writing it back as compact text
(project_text_floor). The project is the one ProjectBench.cpp generates (64
tracks x 40 clips, every fourth an audio clip of one short sine, the others
MIDI clips sharing 100,000 notes; two inserts and a send per track), saved by
the engine itself so the file is its own text (about 20 MB).

Each round loads the file into every engine given (timed from writing the
request to reading the whole response frame, unparsed), in alternating order,
and runs the floor once; the floor's time is the one it measures itself, so
process start and file reading are not in it. Reports medians, 10th and 90th
percentiles, and each engine's median over the floor's.

Usage, from the repository root after a release build:
    python3 bench/project/protocol_load.py FLOOR ENGINE [ENGINE...] [--rounds 15]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from audio_fixtures import sine, write_wav  # noqa: E402
from quenlar_client import Engine, request_payload  # noqa: E402

TRACKS = 64
CLIPS_PER_TRACK = 40
NOTES = 100000


def make_document(wav):
    """The document of ProjectBench.cpp's makeDocument, element for element."""
    tracks = []
    midi_left = TRACKS * (CLIPS_PER_TRACK - CLIPS_PER_TRACK // 4)
    notes_left = NOTES
    serial = 0
    for t in range(TRACKS):
        clips = []
        for c in range(CLIPS_PER_TRACK):
            serial += 1
            clip = {"id": "clip-%d" % serial, "timelineStartSample": c * 88200, "lengthSamples": 44100}
            if c % 4 == 0:
                clip.update(kind="audio", filePath=wav, lengthSamples=4410)
            else:
                clip["kind"] = "midi"
                count = notes_left // midi_left
                midi_left -= 1
                notes_left -= count
                notes = []
                for n in range(count):
                    serial += 1
                    notes.append({"id": "note-%d" % serial, "start": n * 1000, "length": 900,
                                  "pitch": 36 + n % 48, "velocity": 64 + n % 64})
                clip["notes"] = notes
            clips.append(clip)
        tracks.append({"id": "track-%d" % t, "name": "Track %d" % t, "gain": 0.8,
                       "inserts": [{"id": "ins-a%d" % t, "type": "gain", "params": {"gainDb": -3.0}},
                                   {"id": "ins-b%d" % t, "type": "eq", "params": {}}],
                       "sends": [{"busId": "bus-1", "gain": 0.5}], "clips": clips})
    return {"schemaVersion": 24, "buses": [{"id": "bus-1", "name": "Reverb"}], "tracks": tracks}


def timed_load(engine, path):
    """Seconds from writing the request to reading its whole response frame (not parsed)."""
    payload = request_payload(engine.new_id(), "session.load", {"path": path})
    begin = time.perf_counter()
    engine.send_payload(payload)
    raw = engine.read_raw()
    elapsed = time.perf_counter() - begin
    if b'"ok":true' not in raw:
        raise RuntimeError("session.load failed: %s" % raw[:300])
    return elapsed


def floor_once(floor, path):
    out = subprocess.run([floor, path, "1"], check=True, capture_output=True, text=True).stdout
    return float(out.split()[0]) / 1e3


def summary(samples):
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e3
    return statistics.median(ordered) * 1e3, pick(0.1), pick(0.9)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("floor")
    parser.add_argument("engines", nargs="+")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "tone.wav")
        write_wav(wav, 44100, [sine(440.0, 44100, 4410)], False)
        generated = os.path.join(tmp, "generated.qnl")
        with open(generated, "w") as f:
            json.dump(make_document(wav), f)
        os.environ["QUENLAR_CACHE_DIR"] = os.path.join(tmp, "cache")
        engines = []
        for binary in args.engines:
            os.environ["QUENLAR_ENGINE"] = binary
            engines.append((binary, Engine()))
        project = os.path.join(tmp, "big.qnl")
        try:
            engines[0][1].result("session.load", {"path": generated}, timeout=120)
            engines[0][1].result("session.save", {"path": project}, timeout=120)
            size = os.path.getsize(project)
            times = {name: [] for name, _ in engines}
            times["floor"] = []
            for i in range(args.rounds):
                order = engines if i % 2 == 0 else list(reversed(engines))
                for name, engine in order:
                    times[name].append(timed_load(engine, project))
                times["floor"].append(floor_once(args.floor, project))
        finally:
            for _, engine in engines:
                engine.close()

    print("| %.1f MB project, %d rounds | median ms | p10 ms | p90 ms | median / floor |" % (size / 1e6, args.rounds))
    print("|---|---|---|---|---|")
    floor_median = statistics.median(times["floor"])
    for name in [n for n, _ in engines] + ["floor"]:
        median, p10, p90 = summary(times[name])
        print("| %s | %.1f | %.1f | %.1f | %.2f |" % (name, median, p10, p90,
                                                      statistics.median(times[name]) / floor_median))


if __name__ == "__main__":
    main()
