#!/usr/bin/env python3
"""First imports of Ogg Vorbis files, one stream and chained, and an MP3 export, through the real
engine beside ffmpeg (decode) and lame (encode), for one or two builds.

- one stream: a --minutes long 44.1 kHz stereo Ogg (sox: pink noise and a tone, quality 3);
- chain: the same audio as --links links of equal length, each with a serial number of its own;
- same serial: those links joined with one serial number for all (as `cat` of files an encoder
  numbered alike makes them);
- import: "session.probeAudioFiles" then "session.addClip", a fresh copy each round (no verdict,
  no cache file counts); ffmpeg: `ffmpeg -i f -f f32le /dev/null`;
- MP3 export: "render.export" (mp3, 192 kbit/s) of --export-seconds of a WAV clip; lame: a
  16-bit WAV of the same length encoded by `lame -b 192`.
Medians of --runs rounds, and each build's ratio to the peer.

Usage: bench/assets/chain_import_bench.py --build build [--build /work/main/build] [--runs 5]"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

RATE = 44100


def pages(data):
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        yield at, size
        at += size


def crc(page):
    # The Ogg checksum: CRC-32 with polynomial 0x04c11db7, no reflection, no final xor.
    value = 0
    for byte in page:
        value ^= byte << 24
        for _ in range(8):
            value = ((value << 1) ^ 0x04C11DB7) if value & 0x80000000 else value << 1
            value &= 0xFFFFFFFF
    return value


def with_serial(data, serial):
    out = []
    for at, size in pages(data):
        page = bytearray(data[at:at + size])
        page[14:18] = struct.pack("<I", serial)
        page[22:26] = b"\0\0\0\0"
        page[22:26] = struct.pack("<I", crc(bytes(page)))
        out.append(bytes(page))
    return b"".join(out)


def seconds_of(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def make_files(work, minutes, links):
    one = os.path.join(work, "one.ogg")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-C", "3", one, "synth", str(minutes * 60),
                    "pinknoise", "sine", "440", "gain", "-10"], check=True)
    link = os.path.join(work, "link.ogg")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-C", "3", link, "synth", str(minutes * 60 / links),
                    "pinknoise", "sine", "440", "gain", "-10"], check=True)
    with open(link, "rb") as f:
        data = f.read()
    files = {"one stream": one}
    for label, serials in (("chain", range(100, 100 + links)), ("same serial", [7] * links)):
        path = os.path.join(work, label.replace(" ", "-") + ".ogg")
        with open(path, "wb") as f:
            f.write(b"".join(with_serial(data, s) for s in serials))
        files[label] = path
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--links", type=int, default=5)
    parser.add_argument("--export-seconds", type=int, default=60)
    args = parser.parse_args()
    import quenlar_client

    work = tempfile.mkdtemp(prefix="qnl-chain-bench-")
    try:
        files = make_files(work, args.minutes, args.links)
        clip = os.path.join(work, "clip.wav")
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", clip, "synth",
                        str(args.export_seconds), "pinknoise", "sine", "440", "gain", "-10"], check=True)
        times = {}
        n = [0]

        def fresh(source):
            n[0] += 1
            path = os.path.join(work, "fresh-%d.ogg" % n[0])
            shutil.copyfile(source, path)
            return path

        for _ in range(args.runs):
            for build in args.build:
                os.environ["QUENLAR_ENGINE"] = os.path.abspath(os.path.join(build, "engine", "quenlar-engine"))
                with quenlar_client.Engine(env={"QUENLAR_CACHE_DIR": os.path.join(work, "cache")}) as e:
                    e.result("session.probeAudioFiles", {"filePaths": [fresh(files["one stream"])]}, timeout=600)
                    for label, source in files.items():
                        path = fresh(source)

                        def engine_import():
                            e.result("session.probeAudioFiles", {"filePaths": [path]}, timeout=600)
                            track = e.result("session.addTrack")["trackId"]
                            e.result("session.addClip", {"trackId": track, "filePath": path,
                                                         "timelineStartSample": 0}, timeout=600)
                        times.setdefault((label, build), []).append(seconds_of(engine_import))
                        e.result("session.clear")
                        os.remove(path)
                    track = e.result("session.addTrack")["trackId"]
                    e.result("session.addClip", {"trackId": track, "filePath": clip, "timelineStartSample": 0})
                    out = os.path.join(work, "out.mp3")
                    times.setdefault(("MP3 export", build), []).append(seconds_of(lambda: e.result(
                        "render.export", {"outPath": out, "format": "mp3", "bitrateKbps": 192}, timeout=600)))
                    e.close()
            for label, source in files.items():
                times.setdefault((label, "peer"), []).append(seconds_of(lambda: subprocess.run(
                    ["ffmpeg", "-nostdin", "-v", "error", "-i", source, "-f", "f32le", "-y", "/dev/null"],
                    check=True)))
            times.setdefault(("MP3 export", "peer"), []).append(seconds_of(lambda: subprocess.run(
                ["lame", "--silent", "-b", "192", clip, os.path.join(work, "lame.mp3")], check=True)))
        med = statistics.median
        print("Medians of %d runs (s); %g-minute Ogg files, %d links; %d s MP3 export. Peer: ffmpeg decode, lame"
              % (args.runs, args.minutes, args.links, args.export_seconds))
        print("| what | " + " | ".join(args.build) + " | peer | " + " | ".join("%s / peer" % b for b in args.build) + " |")
        print("|---" * (2 + 2 * len(args.build)) + "|")
        for label in list(files) + ["MP3 export"]:
            peer = med(times[(label, "peer")])
            row = [med(times[(label, b)]) for b in args.build]
            print("| %s | %s | %.3f | %s |" % (label, " | ".join("%.3f" % t for t in row), peer,
                                              " | ".join("%.2f" % (t / peer) for t in row)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
