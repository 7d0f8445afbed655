#!/usr/bin/env python3
"""Digests of what the engine writes for a fixed set of sessions: offline renders, WAV, AIFF and MP3
exports, stems, a freeze, a MIDI export and the saved project file. Two builds that print the same
digests wrote the same bytes. Project files carry random identifiers, so each distinct identifier is
replaced by its order of first appearance before hashing; everything else is hashed as written.

Usage: bench/digests/session_digests.py [--build build] [--work /tmp/qnl-digests]
The work folder is emptied first and must be the same path for runs that are compared (file paths are
part of the project file)."""

import argparse
import hashlib
import math
import os
import re
import shutil
import struct
import sys
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

RATE = 48000
ID = re.compile(rb'([a-z]+)-[0-9a-f]{12}-([0-9]+)')


def write_wav(path, frames, channels, sample):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(RATE)
        data = bytearray()
        for n in range(frames):
            for c in range(channels):
                data += struct.pack("<h", max(-32767, min(32767, int(sample(n, c) * 32767))))
        w.writeframes(bytes(data))


def make_sources(work):
    seed = [12345]

    def noise(n, c):
        seed[0] = (seed[0] * 1103515245 + 12345) & 0x7FFFFFFF
        return (seed[0] / 0x7FFFFFFF - 0.5) * 0.6

    files = {
        "sine": (lambda n, c: 0.5 * math.sin(2 * math.pi * (220 + 110 * c) * n / RATE), 2),
        "noise": (noise, 2),
        "saw": (lambda n, c: 0.4 * (((n * 330 / RATE) % 1.0) * 2 - 1), 1),
    }
    paths = {}
    for name, (fn, ch) in files.items():
        paths[name] = os.path.join(work, name + ".wav")
        write_wav(paths[name], RATE * 2, ch, fn)
    return paths


def normalized(data):
    order = {}

    def repl(m):
        key = m.group(0)
        if key not in order:
            order[key] = len(order) + 1
        return b'%s-id-%d' % (m.group(1), order[key])
    return ID.sub(repl, data)


def digest(path, project=False):
    with open(path, "rb") as f:
        data = f.read()
    if project:
        data = normalized(data)
    return hashlib.sha256(data).hexdigest()[:16]


def build_mix(e, src):
    """Three audio tracks through built-in inserts, a bus with a reverb fed by sends, a MIDI track with
    an instrument, automation, tempo and a marker."""
    tracks = {}
    clips = {}
    for name, path in src.items():
        t = e.result("session.addTrack", {"name": name})["trackId"]
        clips[name] = e.result("session.addClip", {"trackId": t, "filePath": path, "timelineStartSample": 1000})["clipId"]
        tracks[name] = t
    e.result("session.setClipStretch", {"clipId": clips["saw"], "stretch": 1.5})
    inserts = [("sine", "eq", {}), ("sine", "saturator", {}), ("noise", "filter", {}), ("noise", "phaser", {}),
               ("saw", "chorus", {}), ("saw", "delay", {}), ("saw", "compressor", {})]
    for owner, kind, params in inserts:
        e.result("session.addInsert", dict(ownerId=tracks[owner], type=kind, **params))
    bus = e.result("session.addBus", {"name": "FX"})["busId"]
    e.result("session.addInsert", {"ownerId": bus, "type": "reverb"})
    for name in ("sine", "saw"):
        e.result("session.setSend", {"trackId": tracks[name], "busId": bus, "gain": 0.5})
    e.result("session.setTrackMixer", {"trackId": tracks["noise"], "gain": 0.5})
    e.result("session.setTrackMixer", {"trackId": tracks["saw"], "pan": -0.4})
    midi = e.result("session.addTrack", {"name": "keys"})["trackId"]
    e.result("session.setTrackInstrument", {"trackId": midi, "instrument": "synth"})
    clip = e.result("session.addMidiClip", {"trackId": midi, "timelineStartSample": 0, "lengthSamples": RATE * 2})
    clip_id = clip["clipId"]
    for i, pitch in enumerate((60, 64, 67, 72)):
        e.result("session.addNote", {"clipId": clip_id, "pitch": pitch, "velocity": 90 + i,
                                     "startSample": i * RATE // 4, "lengthSamples": RATE // 3})
    e.result("session.setTempo", {"bpm": 132})
    e.result("session.addMarker", {"positionSamples": RATE})
    return tracks, midi


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--work", default="/tmp/qnl-digests")
    args = parser.parse_args()
    os.environ["QUENLAR_ENGINE"] = os.path.abspath(os.path.join(args.build, "engine", "quenlar-engine"))
    from quenlar_client import Engine

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    out = os.path.join(args.work, "out")
    os.makedirs(out)
    src = make_sources(args.work)
    e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(args.work, "cache"), "QUENLAR_PLUGIN_SANDBOX": "0"})
    rows = []
    try:
        e.result("session.setSampleRate", {"rate": RATE})
        tracks, midi = build_mix(e, src)
        jobs = [
            ("render.offline", {"outPath": os.path.join(out, "offline.wav"), "startSample": 0, "lengthSamples": 3 * RATE},
             "offline.wav"),
            ("render.export", {"outPath": os.path.join(out, "mix24.wav")}, "mix24.wav"),
            ("render.export", {"outPath": os.path.join(out, "mix16.aiff"), "format": "aiff", "bitDepth": 16},
             "mix16.aiff"),
            ("render.export", {"outPath": os.path.join(out, "mix44.wav"), "sampleRate": 44100, "bitDepth": 16},
             "mix44.wav"),
            ("render.export", {"outPath": os.path.join(out, "mix.mp3"), "format": "mp3"}, "mix.mp3"),
            ("session.exportMidi", {"outPath": os.path.join(out, "notes.mid")}, "notes.mid"),
        ]
        for method, params, name in jobs:
            e.result(method, params, timeout=300)
            rows.append((name, digest(os.path.join(out, name))))
        stems = os.path.join(out, "stems")
        e.result("render.exportStems", {"outDir": stems}, timeout=300)
        for name in sorted(os.listdir(stems)):
            rows.append(("stems/" + name, digest(os.path.join(stems, name))))
        frozen = e.result("session.freezeTrack", {"trackId": tracks["noise"], "outDir": os.path.join(out, "frozen")},
                          timeout=300)["frozenPath"]
        rows.append(("frozen", digest(frozen)))
        project = os.path.join(out, "mix.qnl")
        e.result("session.save", {"path": project})
        rows.append(("mix.qnl", digest(project, project=True)))
        e.result("session.load", {"path": project})
        again = os.path.join(out, "again.qnl")
        e.result("session.save", {"path": again})
        rows.append(("again.qnl", digest(again, project=True)))
        e.result("render.offline", {"outPath": os.path.join(out, "reloaded.wav"), "startSample": 0,
                                     "lengthSamples": 3 * RATE}, timeout=300)
        rows.append(("reloaded.wav", digest(os.path.join(out, "reloaded.wav"))))
    finally:
        e.close()
    for name, d in rows:
        print("%-28s %s" % (name, d))


if __name__ == "__main__":
    main()
