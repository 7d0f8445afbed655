#!/usr/bin/env bash
# Times sox applying effects comparable to the built-in processors to the
# benchmark's own test signal (bench/dsp/DspBenchmarks.cpp: two tones plus quiet
# noise, 64 blocks of 512 stereo frames at 48 kHz, reproduced here sample for
# sample and repeated to 30 seconds of raw 32-bit float), and prints nanoseconds
# per stereo frame. A run of sox without any effect is measured too and
# subtracted, so file I/O and format conversion do not count. Least CPU time of
# $RUNS runs per effect.
#
# Usage: bench/dsp/sox_peers.sh [runs]
set -euo pipefail

RUNS=${1:-5}
RATE=48000
SECONDS_LONG=30
FRAMES=$((RATE * SECONDS_LONG))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input="$work/in.f32"
fmt=(-t f32 -r "$RATE" -c 2)

python3 - "$input" "$FRAMES" <<'PY'
import math, struct, sys

def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]

path, frames = sys.argv[1], int(sys.argv[2])
block_frames = 512 * 64
c03, c005 = f32(0.3), f32(0.05)
u = 7
frames_out = bytearray()
for i in range(block_frames):
    u = (u * 1664525 + 1013904223) & 0xFFFFFFFF
    noise = f32(f32(f32(f32(u) / 2147483648.0) - 1.0) * c005)
    left = f32(f32(c03 * f32(math.sin(i * 2 * math.pi * 220 / 48000.0))) + noise)
    right = f32(f32(c03 * f32(math.sin(i * 2 * math.pi * 331 / 48000.0))) - noise)
    frames_out += struct.pack("<ff", left, right)
with open(path, "wb") as out:
    whole, rest = divmod(frames, block_frames)
    for _ in range(whole):
        out.write(frames_out)
    out.write(frames_out[: rest * 8])
PY

# Least CPU time (user + system) in nanoseconds of sox reading the input and
# running the given effects. CPU time rather than wall time, so other work on
# the machine does not count.
best_ns() {
    local best=""
    for _ in $(seq "$RUNS"); do
        local used
        used=$( { TIMEFORMAT='%3U %3S'; time sox "${fmt[@]}" "$input" "${fmt[@]}" "$work/out.f32" "$@" 2>/dev/null; } 2>&1 )
        local d
        d=$(echo "$used" | awk '{ printf "%d", ($1 + $2) * 1e9 }')
        if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
    done
    echo "$best"
}

baseline=$(best_ns)
printf '%-14s %-52s %10s\n' "processor" "sox effect" "ns/frame"
printf '%-14s %-52s %10.2f\n' "(baseline)" "(no effect: I/O only, not subtracted)" "$(echo "$baseline / $FRAMES" | bc -l)"

peer() {
    local name=$1
    shift
    local t
    t=$(best_ns "$@")
    printf '%-14s %-52s %10.2f\n' "$name" "$*" "$(echo "($t - $baseline) / $FRAMES" | bc -l)"
}

peer gain        vol 6dB
peer utility     remix 1v0.5,2v0.5 1v0.5,2v0.5
peer eq          bass +6 120 equalizer 1000 0.9q +6 treble +6 8000
peer filter-lp   lowpass 1000 0.7q
peer filter-hp   highpass 1000 0.7q
peer filter-bp   bandpass -c 1000 0.7q
peer compressor  compand 0.01,0.12 6:-18,-18,0,-13.5 0 -90 0
peer gate        compand 0.001,0.1 -80,-inf,-50.1,-inf,-50,-50,0,0 0 -90 0
peer limiter     compand 0,0.08 -0.3,-0.3,0,-0.3 0 -90 0
peer saturator   overdrive 6 0
peer delay       echo 1 1 350 0.35
peer reverb      reverb 50 40
peer chorus      chorus 0.7 0.9 55 0.4 0.25 2 -s
peer phaser      phaser 0.89 0.85 1 0.24 2 -s
peer tremolo     tremolo 5 50
peer latency     delay 0.01 0.01
peer loudness    stats
