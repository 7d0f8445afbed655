#pragma once
// The bounds of the session's records, shared by the commands that set a value
// and the project reader that takes one from a file, so a session read back
// holds exactly what the commands could have made. Plain constants and pure
// functions; any thread.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

namespace quenlar::engine {

// Buses of a session; far above what real sessions use, low enough that the
// mix scratch of every bus stays small.
inline constexpr std::size_t kMaxBuses = 32;
// Inserts of one chain (a track's, a bus's or the master's) and sends of one strip.
inline constexpr std::size_t kMaxInsertsPerChain = 32;
inline constexpr std::size_t kMaxSendsPerList = 16;
// Inserts of the whole session, every chain together: a few times what a large
// real session holds, so a small file cannot ask for thousands of processors.
inline constexpr std::size_t kMaxInsertsPerSession = 1024;

// Names a front end gives (tracks, buses, fader groups, markers, take lanes,
// the project) in bytes of UTF-8: room for any real name, not for megabytes
// repeated in every session state.
inline constexpr std::size_t kMaxNameBytes = 256;

// A name read from a file, held to kMaxNameBytes: cut before the first UTF-8
// character that would not fit whole.
inline std::string heldName(std::string name) {
    if (name.size() <= kMaxNameBytes)
        return name;
    std::size_t end = kMaxNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end; // name[end] continues a character that began before it
    name.resize(end);
    return name;
}

// Fader, send, master and clip gains (linear) and pans.
inline constexpr double kMaxGain = 4.0;
inline constexpr double kMinPan = -1.0;
inline constexpr double kMaxPan = 1.0;

// Held to [low, high] in double before it is narrowed, so a huge value stores
// the bound rather than infinity; NaN reads as `low`.
inline float clampedFloat(double value, double low, double high) {
    if (std::isnan(value))
        return static_cast<float>(low);
    return static_cast<float>(std::clamp(value, low, high));
}

inline float clampedGain(double value) { return clampedFloat(value, 0.0, kMaxGain); }
inline float clampedPan(double value) { return clampedFloat(value, kMinPan, kMaxPan); }

// Tempo and time signature.
inline constexpr double kMinBpm = 20.0;
inline constexpr double kMaxBpm = 400.0;
inline constexpr int kMaxSigNumerator = 32;

inline bool bpmInRange(double bpm) { return bpm >= kMinBpm && bpm <= kMaxBpm; }
// A tempo read from a file, held to the range the commands accept.
inline double heldBpm(double bpm) { return std::isnan(bpm) ? kMinBpm : std::clamp(bpm, kMinBpm, kMaxBpm); }
inline bool sigDenominatorAllowed(int denominator) {
    return denominator == 1 || denominator == 2 || denominator == 4 || denominator == 8 || denominator == 16;
}

} // namespace quenlar::engine
