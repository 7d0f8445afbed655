#pragma once
// The transport service: the run state, the playhead, the loop, the count-in,
// the metronome and the preview click as named atomics that the audio thread
// reads, the metronome's beat grid, and the settings graph builds read under the
// core mutex. Owned by the engine core for its whole life; the block path, the
// transport and recording commands and the MIDI capture take it by name.
//
// Who writes and who reads, field by field:
//  - run: commands change it only through play(), stop() and startCountIn();
//    the audio thread counts a count-in down by compare-and-swap, so a command
//    landing in between always wins.
//  - position: commands store a locate (release); the audio thread advances it
//    by compare-and-swap (acq_rel), so a locate stored meanwhile wins. Any
//    thread reads it (acquire).
//  - loop, metronome, lowLatencyMonitor: commands and the project reader store
//    (release) under the core mutex; the audio thread and graph builds load
//    (acquire). The loop's three values are stored start, end, enabled.
//  - countIn: stored by "transport.record" (release) before run.startCountIn(),
//    read by the audio thread when the count-in runs.
//  - clickPreview: a command stores 0 to start a preview click; the audio
//    thread advances it by compare-and-swap and stores -1 at its end.
//  - mixerActiveWhileStopped: written by the audio thread in every block
//    (relaxed), read by the meter thread.
//  - tempo: written whole by updateClickTiming (core mutex held), read by the
//    audio thread through its sequence lock.
//  - settings: the core mutex guards them; only graph builds and the transport
//    commands touch them.
// Lock-free and allocation-free on the audio thread's side.

#include "engine/render/TempoTable.h"
#include "engine/render/TransportRunState.h"
#include "engine/render/TransportSettings.h"

#include <atomic>
#include <cstdint>

namespace quenlar::engine {

struct Session;

// The loop range as the transport holds it.
struct TransportLoop {
    std::atomic<std::int64_t> start{0};
    std::atomic<std::int64_t> end{0};
    std::atomic<bool> enabled{false};
};

// The count-in the audio thread runs before a recording starts to play.
struct TransportCountIn {
    std::atomic<std::int64_t> total{0};
    std::atomic<double> samplesPerBeat{0.0};
};

// The metronome while playing and counting in, and the preview click.
struct TransportMetronome {
    std::atomic<bool> enabled{false};
    std::atomic<float> gain{1.0f};
    std::atomic<int> sound{0}; // index into kMetronomeSounds
    // Samples of the preview click already played; -1 when none is running.
    std::atomic<std::int64_t> previewPosition{-1};
};

// The metronome sounds by index.
inline constexpr const char* kMetronomeSounds[] = {"beep", "click", "wood", "cowbell"};

class Transport {
public:
    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    TransportRunState run;
    std::atomic<std::int64_t> position{0}; // the playhead
    TransportLoop loop;
    TransportCountIn countIn;
    TransportMetronome metronome;
    std::atomic<bool> lowLatencyMonitor{false};
    std::atomic<bool> mixerActiveWhileStopped{false};
    TempoTable tempo; // the metronome's beat grid
    TransportSettings settings; // core mutex

    // Rebuilds the metronome's beat grid from the session's tempo map, time
    // signature and sample rate. Called after every change of those, by
    // "transport.setMetronome" and before a count-in is computed. Core mutex held.
    void updateClickTiming(const Session& session) noexcept;
};

} // namespace quenlar::engine
