#pragma once
// The transport and mixer settings as the transport commands change them: the
// owner's atomics that the audio thread reads (playing flag and count-in,
// playhead, loop, metronome, preview click, low-latency monitoring) and the
// settings that graph builds read under the core mutex (solo mode, automation
// writing and per-owner modes). References into the owner, which keeps them
// for its whole life.

#include "engine/render/TransportRunState.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace quenlar::engine {

// automationModes: an owner's mode; an owner without an entry reads.
inline constexpr int kAutomationModeWrite = 1;
inline constexpr int kAutomationModeOff = 2;

struct TransportControls {
    TransportRunState& run;
    std::atomic<std::int64_t>& position; // the playhead; the audio thread advances it
    std::atomic<std::int64_t>& loopStart;
    std::atomic<std::int64_t>& loopEnd;
    std::atomic<bool>& loopEnabled;
    std::atomic<bool>& metronomeEnabled;
    std::atomic<float>& metronomeGain;
    std::atomic<int>& metronomeSound; // index into kMetronomeSounds
    std::atomic<std::int64_t>& clickPreviewPosition;
    std::atomic<bool>& lowLatencyMonitor;
    std::string& soloMode;                   // "sip", "afl" or "pfl"; core mutex
    bool& automationWrite;                   // core mutex
    std::map<std::string, int>& automationModes; // owner id -> mode; core mutex
};

// The metronome sounds by index.
inline constexpr const char* kMetronomeSounds[] = {"beep", "click", "wood", "cowbell"};

} // namespace quenlar::engine
