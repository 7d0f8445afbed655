#pragma once
// The one interface through which the engine drives every audio processor:
// the built-in effects and instruments and the hosted plugins.

#include "engine/dsp/BlockRun.h"
#include "engine/dsp/MidiEventCompact.h"
#include "engine/dsp/NoteStart.h"
#include "engine/dsp/PlayContext.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

// A processor is created by type, prepared once on the main thread (or a plugin
// loader thread), then processed by one thread at a time (audio thread, a mix
// worker, or the main thread for renders) while control threads set parameters
// and read meters. process, processMidi, setKeyInput and setParam never lock,
// block or allocate.
class IDsp {
public:
    virtual ~IDsp() = default;

    // The insert's bypass switch. Written by the snapshot builder and the bypass
    // edit (sequentially consistent), read by the mixer, which skips a bypassed insert.
    std::atomic<bool> bypassed{false};

    // The type string ("gain", "reverb", ..., "plugin" for hosted plugins); static storage.
    virtual const char* type() const = 0;
    // Main thread or loader thread, once, before the processor is reachable from a graph.
    virtual void prepare(double sampleRate, int maxBlock) = 0;
    // Processing thread: works in place on numChannels buffers of numSamples samples.
    virtual void process(float* const* channels, int numChannels, int numSamples) = 0;
    // Main thread: clears filter memories, delay lines, voices and envelopes and snaps
    // every smoothed parameter to its current value.
    virtual void reset() = 0;
    // Main thread: the delay in samples this processor adds to its path.
    virtual int latencySamples() const { return 0; }
    // Processing thread: renders the block with the events applied at their offsets.
    virtual void processMidi(float* const* channels, int numChannels, int numSamples,
                             const MidiEventCompact* events, int numEvents) {
        (void)events;
        (void)numEvents;
        process(channels, numChannels, numSamples);
    }
    virtual bool isInstrument() const { return false; }
    // A note that sounds for ever (one never released, on an instrument that holds it).
    static constexpr std::int64_t kSoundsOn = std::numeric_limits<std::int64_t>::max();
    // The offline note chase (the job's thread, between blocks): which of
    // `notes` (every note-on before `at`, in playback order) still sound at
    // `at`, with the instrument's parameters now. The default takes each note
    // to sound noteSoundSamples after its note-on, on as many voices as it needs;
    // the built-in polyphonic instruments and the drum kit run their own voice
    // allocation and envelopes over the notes.
    virtual std::vector<bool> notesSoundingAt(const std::vector<NoteStart>& notes, std::int64_t at,
                                              double sampleRate) const;
    // Samples from a note-on until the instrument is silent again for that
    // note, when its note-off comes `heldSamples` after the note-on (kSoundsOn:
    // none comes). The default, for instruments that cannot say (plugins),
    // takes the sound to end two seconds after the note-off.
    virtual std::int64_t noteSoundSamples(int note, std::int64_t heldSamples, double sampleRate) const;
    // Audio thread, first block after the transport stops: releases every sounding note.
    virtual void allNotesOff() {}
    // Processing thread, right before process or processMidi: the transport's
    // state for that one call. The reference is valid only during the call.
    virtual void setPlayContext(const PlayContext& context) noexcept { (void)context; }
    // Processing thread, right before process: key (side-chain) channels for that one call.
    virtual void setKeyInput(const float* const* keyChannels, int numSamples) {
        (void)keyChannels;
        (void)numSamples;
    }
    // Any thread, concurrently with processing: sets one parameter; false for an unknown name.
    virtual bool setParam(const std::string& name, float value) = 0;
    // Offline renders: how many consecutive blocks of up to blockSamples one
    // processRun call takes; 0 when the processor gains nothing from runs
    // (it then gets its blocks one by one).
    virtual int runBlocks(int blockSamples) const noexcept {
        (void)blockSamples;
        return 0;
    }
    // Processing thread: the blocks of a run in order, each in place, exactly as
    // setParam for its changes, setPlayContext and process would give them one
    // by one (which is what this does). At most runBlocks(longest block) blocks.
    virtual void processRun(const BlockRunBlock* blocks, int count, const BlockRunParam* params, int numChannels) {
        int param = 0;
        for (int i = 0; i < count; ++i) {
            for (; param < blocks[i].paramEnd; ++param)
                setParam(*params[param].name, params[param].value);
            setPlayContext(blocks[i].play);
            process(blocks[i].channels, numChannels, blocks[i].numSamples);
        }
    }
    // Processing thread: processRun that may return before the blocks are
    // done; finishRun, on the same thread and before any other call of this
    // processor, completes it and leaves the blocks processed. The blocks,
    // changes and channels must stay valid in between. By default startRun
    // does the whole work.
    virtual void startRun(const BlockRunBlock* blocks, int count, const BlockRunParam* params, int numChannels) {
        processRun(blocks, count, params, numChannels);
    }
    virtual void finishRun() {}
    // Offline renders: where a caller may lay the audio of a run for this
    // processor (channel 0 or 1, runBlocks(blockSamples) blocks of up to
    // blockSamples one after another), or null. A block whose channel lies
    // there at the block's own offset in the run (the lengths of the run's
    // blocks before it) is processed in place, without a copy each way. The
    // memory is the processor's for its life and holds one run: a caller that
    // keeps its runs there lays the next only once it is done with the last.
    virtual float* runAudio(int channel) noexcept {
        (void)channel;
        return nullptr;
    }
    // Any thread: why the processor stopped working for good during an offline
    // job (its host ended, it missed a block's deadline, it did not load or
    // prepare), as a short phrase in static storage, or null while it works.
    // Its blocks pass through from then on; the job that runs it fails.
    virtual const char* failure() const noexcept { return nullptr; }
    // Main thread: every parameter's current value, by name.
    virtual json params() const = 0;
    // Main thread, concurrently with processing: a small object of measurements, or null.
    virtual json meter() const { return nullptr; }
};

} // namespace quenlar::engine
