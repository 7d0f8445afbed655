#pragma once
// What the transport says about one processed block: tempo, time signature,
// position and the playing, recording and loop state. Hosted plugins hand it
// on (VST3's process context); built-in processors ignore it.

#include <cstdint>

namespace quenlar::engine {

// Made by the mixer per block (or per piece of a block), without allocation.
struct PlayContext {
    double sampleRate = 44100.0;
    double tempo = 120.0;                // beats per minute at the block's first sample
    int numerator = 4;                   // time signature
    int denominator = 4;
    std::int64_t positionSamples = 0;    // timeline sample of the block's first sample
    double positionQuarters = 0.0;       // the same in quarter notes from the timeline's start
    double barStartQuarters = 0.0;       // the start of the bar that holds it, in quarter notes
    bool playing = false;
    bool recording = false;
    bool looping = false;                // the loop is on (and its range valid)
    double loopStartQuarters = 0.0;
    double loopEndQuarters = 0.0;
};

} // namespace quenlar::engine
