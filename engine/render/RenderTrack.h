#pragma once
// Part of the immutable playback graph, read by the mixer and the mix workers.

#include "engine/render/KeyDelayLine.h"
#include "engine/render/MidiChaseIndex.h"
#include "engine/render/RenderClip.h"
#include "engine/render/RenderSend.h"
#include "engine/render/TimedMidiEvent.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

class IDsp;
struct AutomationCurve;
struct FaderRamp;
struct ChainSuspendState;
class MidiCarry;

// One session track as the mixer plays it: clips, MIDI events, processors,
// fader values, routing resolved to indices and its latency compensation.
struct RenderTrack {
    using TimedMidiEvent = quenlar::engine::TimedMidiEvent;

    std::string id;
    std::int32_t channels = 2; // 1 mono, 2 stereo
    float gain = 1.0f;
    float pan = 0.0f;
    float panL = -1.0f;
    float panR = 1.0f;
    bool mute = false;
    bool solo = false;
    std::int32_t outBus = -1; // index in GraphSnapshot::buses, or -1
    std::int32_t hwPair = -1; // hardware output pair 0..7, or -1; both -1: the master
    std::vector<RenderSend> sends;
    std::vector<std::shared_ptr<IDsp>> inserts; // never holds an empty pointer
    std::vector<std::int32_t> insertKeySources; // per insert: index in tracks of its key source, or -1
    // Per insert (may be shorter): index in GraphSnapshot::keyDelays of its
    // key's delay, or -1 (the key source's signal of the same block).
    std::vector<std::int32_t> insertKeyDelays;
    std::vector<std::int32_t> keyDelaysFed; // the keyDelays whose lines this track's signal fills
    // A key source whose key a processor needs earlier than the track's own
    // chain does is read this much further ahead (part of readAheadSamples);
    // its signal then waits that long in `aheadLine` before its chain.
    std::int64_t keyAhead = 0;
    // Live graphs keep it for a track that had one, even at keyAhead 0, so
    // that a change of hold-back plays on without a gap (KeyDelayLine::follow).
    std::shared_ptr<KeyDelayLine> aheadLine;
    std::shared_ptr<const AutomationCurve> gainCurve; // empty: the static fader value applies
    std::shared_ptr<const AutomationCurve> panCurve;
    std::shared_ptr<const AutomationCurve> panLCurve;
    std::shared_ptr<const AutomationCurve> panRCurve;
    std::vector<RenderClip> clips; // ascending timelineStartSample
    std::int64_t readAheadSamples = 0; // clips and MIDI are read this far ahead of the block

    // The read-ahead the track runs with in the current block: its aheadLine's
    // hold-back (once followed for a block) in place of keyAhead.
    std::int64_t readAheadNow() const noexcept {
        return aheadLine && aheadLine->running() >= 0 ? readAheadSamples - keyAhead + aheadLine->running()
                                                      : readAheadSamples;
    }
    // Offline jobs: samples the track runs before a job's start as the whole
    // session has it, carried by a graph cut from the session's; -1: as its
    // path in this graph needs (PathPreroll).
    std::int64_t preroll = -1;
    bool liveMidiInput = false; // armed with an instrument: gets the block's device MIDI
    std::int32_t inputChannel = -1; // monitored device input of an armed audio track, or -1
    std::shared_ptr<IDsp> instrument;
    // Live graphs, a track with an instrument: the events its last block could
    // not give the instrument, for the next block (kept across rebuilds).
    std::shared_ptr<MidiCarry> midiCarry;
    bool midiOut = false;
    std::vector<TimedMidiEvent> midiEvents; // in TimedMidiEvent::before order, then spreadCrowdedSamples
    MidiChaseIndex midiIndex;               // built from midiEvents (buildMidiIndex)
    std::shared_ptr<FaderRamp> ramp;
    std::shared_ptr<ChainSuspendState> suspend; // empty in a fresh build
};

} // namespace quenlar::engine
