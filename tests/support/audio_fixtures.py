"""Tiny audio fixtures for the protocol tests, made in the test run.

WAV files are written here byte by byte; the other formats are converted from
them with sox, lame and ffmpeg.
"""

import array
import json
import math
import os
import struct
import subprocess


def sine(frequency, rate, frames, amplitude=0.5):
    return [amplitude * math.sin(2 * math.pi * frequency * n / rate) for n in range(frames)]


def write_wav(path, rate, channels, float32):
    """Planar channels (lists of floats) as 16-bit PCM or 32-bit float WAV."""
    frames = len(channels[0])
    bits = 32 if float32 else 16
    block = len(channels) * bits // 8
    interleaved = [ch[n] for n in range(frames) for ch in channels]
    if float32:
        data = struct.pack("<%df" % len(interleaved), *interleaved)
    else:
        data = struct.pack("<%dh" % len(interleaved),
                           *(int(round(max(-1.0, min(1.0, v)) * 32767)) for v in interleaved))
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3 if float32 else 1, len(channels), rate, rate * block, block, bits)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + bytes(data))


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_formats(directory, rate=48000, frames=4800):
    """One stereo sine file per format, all `frames` long at `rate`. Returns {label: path}."""
    base = os.path.join(directory, "base16.wav")
    write_wav(base, rate, [sine(440, rate, frames), sine(660, rate, frames, 0.25)], float32=False)
    paths = {"wav16": base}
    paths["wavFloat"] = os.path.join(directory, "float.wav")
    write_wav(paths["wavFloat"], rate, [sine(440, rate, frames), sine(660, rate, frames, 0.25)], float32=True)
    for label, name in (("aiff", "sine.aiff"), ("flac", "sine.flac"), ("ogg", "sine.ogg")):
        paths[label] = os.path.join(directory, name)
        run("sox", base, paths[label])
    paths["mp3"] = os.path.join(directory, "sine.mp3")
    run("lame", "--quiet", "--resample", str(rate // 1000), base, paths["mp3"])
    return paths


def read_cache_file(path):
    """(channels, frames, rate, [samples of each channel]) of a ".qnac" asset cache file."""
    with open(path, "rb") as f:
        data = f.read()
    magic, version, channels, _, frames, rate = struct.unpack("<IIIIqd", data[:32])
    assert (magic, version) == (0x514E4143, 1), (magic, version)
    samples = array.array("f")
    samples.frombytes(data[32:32 + channels * frames * 4])
    return channels, frames, rate, [samples[c * frames:(c + 1) * frames] for c in range(channels)]


def audio_clip(cid, path, start, length, offset=0):
    """A project file's audio clip: `length` samples of `path` from `offset`, at timeline `start`."""
    return {"id": cid, "kind": "audio", "filePath": path, "timelineStartSample": start,
            "sourceOffsetSamples": offset, "lengthSamples": length}


def write_project(path, tracks, rate=44100):
    """A project file holding `tracks` (project-file track objects) at `rate`."""
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": rate, "tracks": tracks}, f)
