#!/usr/bin/env bash
# Times sox applying effects comparable to the built-in processors to a
# 30-second stereo 48 kHz float signal (two tones plus quiet noise, like the
# benchmark's), and prints nanoseconds per stereo frame. A run of sox without
# any effect is measured too and subtracted, so file I/O and format conversion
# do not count. Best of $RUNS runs per effect.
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

sox -n "${fmt[@]}" "$input" synth "$SECONDS_LONG" sine 220 sine 331 vol 0.3 \
    && sox "${fmt[@]}" "$input" "${fmt[@]}" "$work/noise.f32" synth whitenoise vol 0.05 \
    && sox -m "${fmt[@]}" "$input" "${fmt[@]}" "$work/noise.f32" "${fmt[@]}" "$work/mix.f32" \
    && mv "$work/mix.f32" "$input"

# Best wall time in nanoseconds of sox reading the input and running the given effects.
best_ns() {
    local best=""
    for _ in $(seq "$RUNS"); do
        local t0 t1
        t0=$(date +%s%N)
        sox "${fmt[@]}" "$input" "${fmt[@]}" "$work/out.f32" "$@" 2>/dev/null
        t1=$(date +%s%N)
        local d=$((t1 - t0))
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
