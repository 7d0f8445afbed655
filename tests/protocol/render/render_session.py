"""A known session for render tests, and its mix computed from the definitions:
clip gain, track gain and balance pan (left 1 - p for p > 0, right 1 + p for
p < 0), gain inserts (dB), a bus with its own insert, gain and pan, the master
gain. Clips are 32-bit float files, so every input sample is exact."""

import json
import math
import os
import random

from audio_fixtures import audio_clip, write_wav

RATE = 44100
FRAMES = 5000


def db(x):
    return 10 ** (x / 20)


def pan_gains(p):
    return (1 - p if p > 0 else 1.0), (1 + p if p < 0 else 1.0)


def make_session(directory, rate=RATE):
    """Writes the clip files and the project; returns (project path, expected (left, right) of FRAMES + 300 frames)."""
    dc = [0.5] * FRAMES
    sine_l = [0.6 * math.sin(2 * math.pi * 440 * n / rate) for n in range(FRAMES)]
    sine_r = [0.3 * math.sin(2 * math.pi * 660 * n / rate) for n in range(FRAMES)]
    rng = random.Random(19)
    noise = [rng.uniform(-0.5, 0.5) for _ in range(FRAMES)]
    paths = {name: os.path.join(directory, name + ".wav") for name in ("dc", "sine", "noise")}
    write_wav(paths["dc"], rate, [dc], float32=True)
    write_wav(paths["sine"], rate, [sine_l, sine_r], float32=True)
    write_wav(paths["noise"], rate, [noise], float32=True)

    def clip(cid, name, start, length, offset=0, gain=1.0):
        c = audio_clip(cid, paths[name], start, length, offset)
        c["gain"] = gain
        return c

    def gain_insert(iid, value):
        return {"id": iid, "type": "gain", "params": {"gainDb": value}}

    tracks = [
        {"id": "dc", "gain": 0.5, "pan": -0.5, "clips": [clip("c1", "dc", 1000, 3000, gain=0.8)]},
        {"id": "sine", "gain": 0.7, "pan": 0.25, "output": "bus1", "clips": [clip("c2", "sine", 0, FRAMES)],
         "inserts": [gain_insert("i1", -6.0)]},
        {"id": "noise", "gain": 1.0, "pan": 0.0, "output": "bus1",
         "clips": [clip("c3", "noise", 500, 4000, offset=200, gain=0.5)]},
    ]
    buses = [{"id": "bus1", "gain": 0.9, "pan": 0.1, "inserts": [gain_insert("i2", 3.0)]}]
    master = 0.8
    path = os.path.join(directory, "known.qnl")
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": rate, "tracks": tracks, "buses": buses,
                   "masterGain": master}, f)

    total = FRAMES + 300
    left = [0.0] * total
    right = [0.0] * total
    bus_l = [0.0] * total
    bus_r = [0.0] * total
    dl, dr = pan_gains(-0.5)
    for n in range(1000, 4000):
        left[n] += 0.5 * dl * 0.8 * dc[n - 1000]   # a mono clip feeds both sides of a stereo track
        right[n] += 0.5 * dr * 0.8 * dc[n - 1000]
    sl, sr = pan_gains(0.25)
    for n in range(FRAMES):
        bus_l[n] += 0.7 * sl * db(-6) * sine_l[n]
        bus_r[n] += 0.7 * sr * db(-6) * sine_r[n]
    for n in range(500, 4500):
        bus_l[n] += 0.5 * noise[n - 500 + 200]
        bus_r[n] += 0.5 * noise[n - 500 + 200]
    bl, br = pan_gains(0.1)
    for n in range(total):
        left[n] = master * (left[n] + 0.9 * bl * db(3) * bus_l[n])
        right[n] = master * (right[n] + 0.9 * br * db(3) * bus_r[n])
    return path, (left, right)
